/*
 * Parses shell patterns once and then tests folder entries against them with fnmatch. filter edits
 * a listing in place by asking excludes about each entry; the first matching pattern decides, and
 * no pattern can bring an entry back.
 */
#include "exclusions.h"

#include <algorithm>

#include <fnmatch.h>

namespace vantro {

Exclusions::Exclusions(const std::vector<std::string>& patterns)
{
    for (std::string glob : patterns) {
        Pattern pattern;
        // The size check keeps a lone "/" from being a folder pattern; it ends as an empty glob,
        // which matches no name.
        pattern.foldersOnly = glob.size() > 1 && glob.ends_with('/');
        if (pattern.foldersOnly)
            glob.pop_back();
        // Looked for after the trailing "/" is gone but before the leading one goes: "build/"
        // matches a folder at any depth, "/build" only directly below IN.
        pattern.onPath = glob.find('/') != std::string::npos;
        if (glob.starts_with('/'))
            glob.erase(0, 1);
        pattern.glob = glob;
        patterns_.push_back(pattern);
    }
}

bool Exclusions::excludes(const std::string& relativeFolder, const std::string& name, bool isFolder) const
{
    for (const Pattern& pattern : patterns_) {
        if (pattern.foldersOnly && !isFolder)
            continue;
        // For "a.tmp" in folder "cache" a path pattern sees "cache/a.tmp", a name pattern just
        // "a.tmp".
        const std::string subject =
            pattern.onPath ? (relativeFolder.empty() ? name : relativeFolder + "/" + name) : name;
        if (::fnmatch(pattern.glob.c_str(), subject.c_str(), pattern.onPath ? FNM_PATHNAME : 0) == 0)
            return true;
    }
    return false;
}

void Exclusions::filter(const std::string& relativeFolder, fso::FolderListing& listing) const
{
    if (patterns_.empty())
        return;
    std::erase_if(listing.files,
                  [&](const fso::FileEntry& file) { return excludes(relativeFolder, file.name, false); });
    std::erase_if(listing.subFolderNames,
                  [&](const std::string& name) { return excludes(relativeFolder, name, true); });
}

} // namespace vantro
