#pragma once

// The items of IN that a run leaves out: neither copied, moved nor counted,
// and a folder among them not entered.

#include "file_system_object.h"
#include "glob_pattern.h"

#include <string>
#include <vector>

namespace vantro {

// Patterns as rsync's --exclude takes them (see GlobPattern for "*", "**",
// "?", "[...]"). One without a "/" or "**" is matched against each name,
// hidden names included. One with either is matched against the path below
// IN: against the whole path where it starts with "/", otherwise against its
// end, whole names at any depth ("cache/*.tmp" leaves out a/cache/x.tmp
// too; "**/x" leaves out x itself). A pattern that ends in "/" (or "/***")
// matches folders only.
class Exclusions {
public:
    Exclusions() = default;
    // Patterns that cannot be read (see problemOf) match nothing.
    explicit Exclusions(const std::vector<std::string>& patterns);

    // Why the pattern cannot be used, in words for the user; empty when it
    // can.
    static std::string problemOf(const std::string& pattern);

    bool empty() const { return rules_.empty(); }
    // relativeFolder: the folder's path below IN, empty for IN itself.
    bool excludes(const std::string& relativeFolder, const std::string& name, bool isFolder) const;
    // Takes the excluded entries out of a listing of that folder.
    void filter(const std::string& relativeFolder, fso::FolderListing& listing) const;

private:
    struct Rule {
        GlobPattern glob;
        bool anchored = false;     // matched from IN
        bool onPath = false;       // matched against the path, not the name
        bool leadingStars = false; // starts with "**"
        bool foldersOnly = false;
    };
    static bool read(std::string pattern, Rule& rule, std::string& problem);
    static bool matches(const Rule& rule, const std::string& name, const std::string& slashAndPath);

    std::vector<Rule> rules_;
};

} // namespace vantro
