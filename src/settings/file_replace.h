#pragma once

// Whole-file reads and crash-safe replacement, on POSIX calls.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantro::settings {

// A settings file beyond this is not ours: reads see nothing, writes leave it
// alone, and no call can run the machine out of memory on it.
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

enum class ReadResult {
    Read,
    Missing,   // nothing has that name
    Unusable,  // a folder, a device, unreadable, or beyond kMaxFileBytes
};

// What kept a file from being read (ReadResult::Unusable): an errno value,
// EISDIR for a folder, EFBIG beyond kMaxFileBytes, or this for anything else
// that is not a regular file (a FIFO, a device, a socket).
inline constexpr int kNotARegularFile = -1;

// Reads a regular file whole into bytes. A link is followed. Where given,
// reason tells why an unusable file could not be read.
ReadResult readWholeFile(const std::string& path, std::string& bytes, int* reason = nullptr);

// Whether this user may write the existing file at path, a link followed.
// The kernel is asked with the effective ids and rights (AT_EACCESS), those a
// write would use. Root passes that check for any file, so a file whose write
// bits are all clear counts as read-only for everyone: whoever cleared them
// meant it.
bool mayWrite(const std::string& path);

// Replaces (or creates) the file with the pieces, one after the other. They
// go to a hidden temporary file in the same folder, which is flushed to disk
// and then renamed over the file in one step, so that the file is always
// either the old one or the new one. An existing file keeps its owner and
// permission bits, and one we may not write (mayWrite) is left alone. On
// failure the file is as it was and no temporary remains.
bool replaceFile(const std::string& path, std::initializer_list<std::string_view> pieces);

} // namespace vantro::settings
