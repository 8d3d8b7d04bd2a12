#pragma once

#include "file_system_object.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace vantro {

// The names a destination folder held when the walk came to it, looked up in
// memory instead of asking the filesystem once for every file. Only where
// the filesystem compares names byte for byte: one that ignores case finds a
// name under another spelling, which a set would miss, so there each name is
// asked as before. A name that turns up after the listing is not replaced
// unasked: the copy's commit refuses to take an existing name.
//
// Made for a destination folder that existed: listing it also removes what
// a killed run left there (fso::removeLeftoverTemporaries), so that the
// folder is listed once; a dry run removes nothing (removeLeftovers false).
class DestinationNames {
public:
    DestinationNames(const fso::OpenFolder& folder, bool removeLeftovers);

    fso::Occupant occupantOf(const fso::Place& place) const;
    // How many leftovers the listing removed.
    std::size_t leftoversRemoved() const { return leftoversRemoved_; }

    // Where the filesystem ignores case: asks it, before this run writes in
    // the folder, which of the files' names are free. A name free then and
    // taken later was taken by this run under another spelling (ǆ by Ǆ on
    // exFAT), whatever a table of cases would say: the filesystem answers.
    void noteFreeNames(const fso::FolderRef& folder, const std::vector<fso::FileEntry>& files);
    // Whether the name was free before this run wrote in the folder; false
    // where the folder was listed instead.
    bool wasFree(const std::string& name) const { return freeAtEntry_.contains(name); }

private:
    bool listed_ = false;
    std::size_t leftoversRemoved_ = 0;
    std::unordered_set<std::string> freeAtEntry_;
    std::unordered_set<std::string> files_;
    std::unordered_set<std::string> folders_;
};

} // namespace vantro
