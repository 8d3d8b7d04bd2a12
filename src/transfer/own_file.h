#pragma once

// A file of the run's own inside IN, such as its log: the walk leaves it
// where it is, never copied and never moved by the run that writes it. It is
// known by its identity, so that another path to IN or to it changes
// nothing.

#include "file_system_object.h"

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace vantro {

class OwnFile {
public:
    // Nothing is left out where path is empty or cannot be found.
    explicit OwnFile(const std::filesystem::path& path);

    // Takes it out of the listing of a folder of IN, if it lies there.
    void leaveOut(const fso::OpenFolder& folder, fso::FolderListing& listing) const;

private:
    std::optional<fso::FolderIdentity> folder_;  // the folder it lies in
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace vantro
