#include "copy_read_back.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

VerifyTamper verifyTamper;

std::error_code lastError()
{
    return {errno, std::system_category()};
}

// Reads up to want bytes at offset at; fewer only at the end of the file.
std::error_code readAt(int fd, char* buffer, std::size_t want, off_t at, std::size_t& got)
{
    got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buffer + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return lastError();
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Compares the copy with its source, size bytes and nothing beyond.
std::error_code compareWithSource(int source, int copy, off_t size, const ChunkHook& hook)
{
    constexpr std::size_t kCompareBytes = 1 << 20;
    // One pair of buffers per thread: small files would otherwise map and
    // unmap a megabyte each.
    thread_local std::vector<char> fromSource(kCompareBytes), fromCopy(kCompareBytes);
    for (off_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - at, kCompareBytes));
        std::size_t sourceBytes = 0, copyBytes = 0;
        if (std::error_code error = readAt(source, fromSource.data(), want, at, sourceBytes))
            return error;
        if (std::error_code error = readAt(copy, fromCopy.data(), want, at, copyBytes))
            return error;
        if (sourceBytes != copyBytes || std::memcmp(fromSource.data(), fromCopy.data(), copyBytes) != 0)
            return FsError::CopyMismatch;
        if (sourceBytes < want)
            return {};  // the source shrank; the check after the copy tells
        at += static_cast<off_t>(want);
        if (at < size && hook && !hook())
            return FsError::Cancelled;
    }
    struct stat written;
    if (::fstat(copy, &written) != 0)
        return lastError();
    return written.st_size == size ? std::error_code{} : FsError::CopyMismatch;
}

} // namespace

// The copy's data is flushed first, which leaves its cached pages clean, and
// those are then dropped, so that the read has to go to the disk.
std::error_code readBackAndCompare(int source, int copy, off_t size, const std::string& name,
                                   const ChunkHook& hook)
{
    if (verifyTamper)
        verifyTamper(copy, name);
    if (::fdatasync(copy) != 0)
        return lastError();
    ::posix_fadvise(copy, 0, 0, POSIX_FADV_DONTNEED);
    return compareWithSource(source, copy, size, hook);
}

void setVerifyTamperForTesting(VerifyTamper tamper)
{
    verifyTamper = std::move(tamper);
}

} // namespace vantro::fso
