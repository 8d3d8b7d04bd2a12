#pragma once

// What the files of the file system layer share among themselves. The rest
// of the program includes file_system_object.h only.

#include "file_system_object.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vantro::fso {

// errno as an error code; to be called right after the failed call, before
// anything else can change errno.
inline std::error_code lastError()
{
    return {errno, std::system_category()};
}

// A file descriptor that is closed on every way out.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() { if (fd_ >= 0) ::close(fd_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held and holds fd instead.
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// --- switches (file_system_switches.cpp) ---------------------------------------

// Whether owners, extended attributes, ACLs, holes and hard links are kept.
bool keeping();
// Whether a copy may be made as a file without a name (O_TMPFILE).
bool unnamedFilesAllowed();
// Tells the test observer, if any, of a step that makes data durable or
// destroys a name.
void report(DiskStep step, const std::string& name);

// --- temporary names (temporary_names.cpp) ------------------------------------

// A fresh hidden name for a file on its way to its real one.
std::string randomTempName();
// True for a name randomTempName could have given.
bool isTempName(const char* name);

// --- folders (open_folders.cpp) ------------------------------------------------

// A descriptor of the folder at relative below root, or -1 with errno set.
// No link is followed and no step leads out of root.
int openBeneath(int root, const std::string& relative);

// The extended attribute that holds a folder's default ACL.
inline constexpr char kDefaultAcl[] = "system.posix_acl_default";

// --- renames (rename_no_replace.cpp) -------------------------------------------

// Renames an entry; links are not followed. What has the name to is replaced
// only with Replace::Yes; otherwise that fails with std::errc::file_exists,
// in the safest way the filesystem allows.
std::error_code renameEntry(int fromDir, const std::string& from, int toDir, const std::string& to,
                            Replace replace);
// Gives a finished temporary in folder its final name in one step, and
// reports it as committed or replaced.
std::error_code nameTemporary(int folder, const std::string& temp, const std::string& name, Replace replace);

} // namespace vantro::fso
