#pragma once

// The items of IN that a run leaves out: neither copied, moved nor counted,
// and a folder among them not entered.

#include "file_system_object.h"

#include <string>
#include <vector>

namespace vantro {

// Shell patterns (*, ?, [...]). One without a "/" is matched against each
// name, hidden names included; one with a "/" against the path below IN
// ("cache/*.tmp"; a leading "/" changes nothing), where "*" stays within
// one level. A pattern that ends in "/" matches folders only.
class Exclusions {
public:
    Exclusions() = default;
    explicit Exclusions(const std::vector<std::string>& patterns);

    bool empty() const { return patterns_.empty(); }
    // relativeFolder: the folder's path below IN, empty for IN itself.
    bool excludes(const std::string& relativeFolder, const std::string& name, bool isFolder) const;
    // Takes the excluded entries out of a listing of that folder.
    void filter(const std::string& relativeFolder, fso::FolderListing& listing) const;

private:
    struct Pattern {
        std::string glob;
        bool onPath = false;
        bool foldersOnly = false;
    };
    std::vector<Pattern> patterns_;
};

} // namespace vantro
