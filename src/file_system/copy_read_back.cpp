// The check of a finished copy against its source, read back from the disk.

#include "file_system_detail.h"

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

constexpr std::size_t kCompareBytes = 1 << 20;

// Compares from..end of the copy with the source, a chunk at a time. Where
// the source ends first, sourceEnded is set: the check after the copy tells.
std::error_code compareData(int source, int copy, off_t from, off_t end, const ChunkHook& hook, bool& sourceEnded)
{
    // One pair of buffers per thread: small files would otherwise map and
    // unmap a megabyte each.
    thread_local std::vector<char> fromSource(kCompareBytes), fromCopy(kCompareBytes);
    for (off_t at = from; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, kCompareBytes));
        std::size_t sourceBytes = 0, copyBytes = 0;
        if (std::error_code error = readAt(source, fromSource.data(), want, at, sourceBytes))
            return error;
        if (std::error_code error = readAt(copy, fromCopy.data(), want, at, copyBytes))
            return error;
        if (sourceBytes != copyBytes || std::memcmp(fromSource.data(), fromCopy.data(), copyBytes) != 0)
            return FsError::CopyMismatch;
        if (sourceBytes < want) {
            sourceEnded = true;
            return {};
        }
        at += static_cast<off_t>(want);
        if (hook && !hook(0))
            return FsError::Cancelled;
    }
    return {};
}

// Reads from..end of the copy, which must be all zeros.
std::error_code compareWithZeros(int copy, off_t from, off_t end, const ChunkHook& hook)
{
    static const std::vector<char> zeros(kCompareBytes);
    thread_local std::vector<char> fromCopy(kCompareBytes);
    for (off_t at = from; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, kCompareBytes));
        std::size_t got = 0;
        if (std::error_code error = readAt(copy, fromCopy.data(), want, at, got))
            return error;
        if (std::memcmp(fromCopy.data(), zeros.data(), got) != 0)
            return FsError::CopyMismatch;
        if (got < want)
            return {};  // the copy is short; its size tells
        at += static_cast<off_t>(want);
        if (hook && !hook(0))
            return FsError::Cancelled;
    }
    return {};
}

// The copy must read as zeros from..end, where the source has a hole. Its
// own holes there are zeros without a read; what it holds data for, as on a
// filesystem without holes, is read.
std::error_code expectZeros(int copy, off_t from, off_t end, const ChunkHook& hook)
{
    for (off_t at = from; at < end;) {
        off_t data = ::lseek(copy, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return {};  // a hole up to its end
        if (data < 0)
            data = at;  // no way to tell: read it all
        if (data >= end)
            return {};
        off_t hole = ::lseek(copy, data, SEEK_HOLE);
        if (hole <= data || hole > end)
            hole = end;
        if (std::error_code error = compareWithZeros(copy, data, hole, hook))
            return error;
        at = hole;
    }
    return {};
}

// Compares the copy with its source, size bytes and nothing beyond. The
// source's data is compared byte for byte; its holes, which the copy was
// given too, are not read from the source, so that a file of a terabyte
// with a few megabytes in it is checked as fast as it was copied.
std::error_code compareWithSource(int source, int copy, off_t size, const ChunkHook& hook)
{
    bool sourceEnded = false;
    for (off_t at = 0; at < size && !sourceEnded;) {
        off_t data = ::lseek(source, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            data = size;  // a hole up to the end
        else if (data < 0)
            data = at;  // no way to tell: all of it is data
        data = std::min(data, size);
        if (std::error_code error = expectZeros(copy, at, data, hook))
            return error;
        if (data == size)
            break;
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        if (hole <= data || hole > size)
            hole = size;
        if (std::error_code error = compareData(source, copy, data, hole, hook, sourceEnded))
            return error;
        at = hole;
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
