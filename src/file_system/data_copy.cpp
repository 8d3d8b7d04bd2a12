// A file's data, copied chunk by chunk, with its holes left as holes.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Small enough that a chunk takes a few milliseconds even when the kernel
// slows writers down, so that events get through between chunks.
constexpr off_t kChunkBytes = 2 << 20;

bool copyRangeUnsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

std::error_code copyRangeByReadWrite(int in, int out, off_t& done, off_t end)
{
    std::vector<char> buffer(1u << 20);
    while (done < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - done, buffer.size()));
        const ssize_t got = ::pread(in, buffer.data(), want, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return lastError();
        if (got == 0)
            return {};  // the file shrank; the check after the copy tells
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::pwrite(out, buffer.data() + written, static_cast<std::size_t>(got - written),
                                         done + written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return lastError();
            written += put;
        }
        done += got;
    }
    return {};
}

// The chunks of a large file that may be on their way to the disk at once.
// Each is handed to the disk as soon as it is written, and the writer waits
// for the one before it: so a large copy holds a few megabytes that are not
// on the disk yet, never gigabytes, and a stop, a flush of the whole
// filesystem or the removal of an abandoned copy never waits for them to be
// written. Its pages go from the cache once on the disk, on both sides, so
// that a copy of many gigabytes does not push out what others use.
class WriteOut {
public:
    WriteOut(int in, int out) : in_(in), out_(out) {}

    void chunkWritten(off_t from, off_t to)
    {
        ::sync_file_range(out_, from, to - from, SYNC_FILE_RANGE_WRITE);
        if (previousTo_ > previousFrom_) {
            ::sync_file_range(out_, previousFrom_, previousTo_ - previousFrom_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(out_, previousFrom_, previousTo_ - previousFrom_, POSIX_FADV_DONTNEED);
            ::posix_fadvise(in_, previousFrom_, previousTo_ - previousFrom_, POSIX_FADV_DONTNEED);
        }
        previousFrom_ = from;
        previousTo_ = to;
    }

private:
    const int in_;
    const int out_;
    off_t previousFrom_ = 0;
    off_t previousTo_ = 0;
};

// Copies the bytes from..end in chunks, the hook running between them; the
// kernel clones extents itself where the filesystem can. Where it cannot copy
// between the two files at all, read and write. A large file is written out
// as it goes (WriteOut); small files go to the disk together, in the flush
// that precedes their names, since one write request per small file would
// throttle the writers.
std::error_code copyRange(int in, int out, off_t from, off_t end, const ChunkHook& hook, bool writeOutChunks)
{
    WriteOut writeOut(in, out);
    off_t done = from;
    while (done < end) {
        const off_t chunkStart = done;
        off_t inOffset = done, outOffset = done;
        const ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset,
                                                 static_cast<std::size_t>(std::min(kChunkBytes, end - done)), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && copyRangeUnsupported(errno)) {
            const off_t chunkEnd = std::min(done + kChunkBytes, end);
            if (std::error_code error = copyRangeByReadWrite(in, out, done, chunkEnd))
                return error;
            if (done < chunkEnd)
                return {};
        } else if (copied < 0) {
            return lastError();
        } else if (copied == 0) {
            return {};  // the file shrank; the check after the copy tells
        } else {
            done += copied;
        }
        if (writeOutChunks)
            writeOut.chunkWritten(chunkStart, done);
        if (done < end && hook && !hook(done - chunkStart))
            return FsError::Cancelled;
    }
    return {};
}

// Copies only the data of a file with holes, and leaves the holes as holes.
std::error_code copySparse(int in, int out, off_t size, const ChunkHook& hook, bool writeOutChunks)
{
    off_t position = 0;
    while (position < size) {
        const off_t data = ::lseek(in, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // nothing but a hole up to the end
        if (data < 0)
            return copyRange(in, out, position, size, hook, writeOutChunks);
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        if (std::error_code error = copyRange(in, out, data, hole, hook, writeOutChunks))
            return error;
        position = hole;
    }
    return ::ftruncate(out, size) == 0 ? std::error_code{} : lastError();
}

// Fewer blocks than its size needs: it may have holes.
bool mayHaveHoles(const struct stat& st)
{
    return st.st_blocks * 512 < st.st_size;
}

} // namespace

std::error_code copyData(int in, int out, const struct stat& st, const ChunkHook& hook, bool keepHoles)
{
    const bool writeOutChunks = st.st_size >= kLargeFileBytes;
    if (keepHoles && mayHaveHoles(st))
        return copySparse(in, out, st.st_size, hook, writeOutChunks);
    return copyRange(in, out, 0, st.st_size, hook, writeOutChunks);
}

} // namespace vantro::fso
