#include "exclusions.h"

#include <algorithm>

namespace vantro {
namespace {

// Where a pattern that is not anchored may begin in "/" + path: after each
// "/", so that it matches whole names at the end; and where it starts with
// "**", at that first "/" too, which lets "**/x" match x at the top.
std::vector<std::size_t> nameStarts(const std::string& slashAndPath, bool leadingStars)
{
    std::vector<std::size_t> starts;
    if (leadingStars)
        starts.push_back(0);
    for (std::size_t i = 0; i < slashAndPath.size(); ++i)
        if (slashAndPath[i] == '/')
            starts.push_back(i + 1);
    return starts;
}

} // namespace

bool Exclusions::read(std::string pattern, Rule& rule, std::string& problem)
{
    if (pattern.ends_with("/***"))
        pattern.resize(pattern.size() - 3);  // the folder and all in it: the folder
    rule.foldersOnly = pattern.ends_with('/');
    if (rule.foldersOnly)
        pattern.pop_back();
    rule.anchored = pattern.starts_with('/');
    if (rule.anchored)
        pattern.erase(0, 1);
    if (pattern.empty()) {
        problem = "名前がありません";
        return false;
    }
    if (pattern.starts_with('/') || pattern.ends_with('/') || pattern.find("//") != std::string::npos) {
        problem = "/ と / の間に名前がありません";
        return false;
    }
    rule.leadingStars = pattern.starts_with("**");
    rule.onPath = rule.anchored || pattern.find('/') != std::string::npos || pattern.find("**") != std::string::npos;
    return rule.glob.read(pattern, problem);
}

std::string Exclusions::problemOf(const std::string& pattern)
{
    Rule rule;
    std::string problem;
    return read(pattern, rule, problem) ? std::string() : problem;
}

Exclusions::Exclusions(const std::vector<std::string>& patterns)
{
    for (const std::string& pattern : patterns) {
        Rule rule;
        if (std::string problem; read(pattern, rule, problem))
            rules_.push_back(std::move(rule));
    }
}

// slashAndPath: "/" and the item's path below IN.
bool Exclusions::matches(const Rule& rule, const std::string& name, const std::string& slashAndPath)
{
    if (!rule.onPath)
        return rule.glob.matches(name);
    if (rule.anchored)
        return rule.glob.matches(slashAndPath.substr(1));
    return rule.glob.matchesFrom(slashAndPath, nameStarts(slashAndPath, rule.leadingStars));
}

bool Exclusions::excludes(const std::string& relativeFolder, const std::string& name, bool isFolder) const
{
    const std::string slashAndPath = "/" + (relativeFolder.empty() ? name : relativeFolder + "/" + name);
    return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& rule) {
        return (isFolder || !rule.foldersOnly) && matches(rule, name, slashAndPath);
    });
}

void Exclusions::filter(const std::string& relativeFolder, fso::FolderListing& listing) const
{
    if (rules_.empty())
        return;
    std::erase_if(listing.files,
                  [&](const fso::FileEntry& file) { return excludes(relativeFolder, file.name, false); });
    std::erase_if(listing.subFolderNames,
                  [&](const std::string& name) { return excludes(relativeFolder, name, true); });
}

} // namespace vantro
