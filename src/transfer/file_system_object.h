#pragma once

// The file-system operations of the transfer, on POSIX calls. Paths are bytes:
// nothing here converts a name to text.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vantro::fso {

namespace fs = std::filesystem;

// Reasons of our own, beside the system's errno values.
enum class FsError {
    SameFile = 1,    // source and destination are one file
    NotRegularFile,  // a FIFO, socket or device: never opened
    Cancelled,       // the chunk hook asked to stop
};
std::error_code make_error_code(FsError e);

// What a file entry is, as its folder listing tells; Unknown makes the copy
// look for itself.
enum class EntryKind : unsigned char { Unknown, Regular, Symlink, Special };

struct FileEntry {
    std::string name;
    EntryKind kind = EntryKind::Unknown;
    bool operator==(const FileEntry&) const = default;
};

struct FolderListing {
    std::vector<FileEntry> files;             // regular files, links, special files
    std::vector<std::string> subFolderNames;  // real folders only, never a link
};

// Lists a folder, hidden entries included, each list sorted by name. A link
// to a folder is a file, so no link can make a walk loop.
std::error_code listFolder(const fs::path& folder, FolderListing& listing);

// The number of file entries, and the sorted subfolder names.
std::error_code countFolder(const fs::path& folder, std::int32_t& fileCount,
                            std::vector<std::string>& subFolderNames);

// True when the path names an existing folder (a link to one counts).
bool isFolder(const fs::path& path);

// Creates one folder. std::errc::file_exists means a folder is already there;
// a file of that name gives std::errc::not_a_directory.
std::error_code createFolder(const fs::path& path);

// Creates the folder and every missing folder above it.
std::error_code createFolderChain(const fs::path& path);

// True when inner is the folder outer or lies below it, as the file system
// resolves both (links followed; missing parts taken as they are written).
bool isSameOrInside(const fs::path& inner, const fs::path& outer);

// True when both paths lie on one filesystem, so that a rename between them
// can work.
bool onOneFilesystem(const fs::path& a, const fs::path& b);

// True when something other than a folder exists there (a dangling link too).
bool fileExists(const fs::path& path);

// "yyyy/mm/dd hh:mm:ss", the local modification time of the file or link.
std::error_code modifiedStampText(const fs::path& path, std::string& stamp);

// Called between the chunks of a large file; returning false abandons it.
using ChunkHook = std::function<bool()>;

// Whether a file may take the place of one already at its destination.
enum class Replace { Yes, No };

// Copies content, permission bits and times; a link is copied as a link. The
// copy appears under the destination name only when complete, replacing what
// was there unless told not to (std::errc::file_exists); on any failure the
// destination stays as it was. The hook is also asked once more just before
// the copy gets its name.
std::error_code copyFile(const fs::path& source, const fs::path& dest, const ChunkHook& hook,
                         EntryKind kind = EntryKind::Unknown, Replace replace = Replace::Yes);

// Moves a file; fails with std::errc::file_exists when the destination exists.
// Across filesystems the source is removed only once its copy is complete.
std::error_code moveFile(const fs::path& source, const fs::path& dest, const ChunkHook& hook);

// Moves a file over an existing destination in one step. Fails with
// FsError::SameFile, touching nothing, when both names are one file.
std::error_code replaceByMove(const fs::path& source, const fs::path& dest, const ChunkHook& hook);

} // namespace vantro::fso

template <>
struct std::is_error_code_enum<vantro::fso::FsError> : std::true_type {};
