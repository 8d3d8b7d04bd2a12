/*
 * Writes files of pseudo-random bytes below a root, tallies what it wrote, and measures or
 * compares such trees afterwards. Small and tiny trees share one builder that cuts each file out
 * of a single megabyte of noise, while large and sparse files get fresh noise for each chunk or
 * range. One generator runs through a whole tree, so the order of its draws is part of the layout:
 * a draw added, dropped or moved changes everything after it. The builders throw when a system
 * call fails; the comparison collects its findings as text and goes on.
 */
#include "bench_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace vantro::bench {

namespace {

// Has to stay larger than the largest small or tiny file, since makeFileTree draws an offset below
// the difference.
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::int64_t kSmallMin = 512;
constexpr std::int64_t kSmallMax = 16 * 1024;
constexpr std::int64_t kTinyMax = 512;

// splitmix64: cheap, and good enough that ext4 cannot tell the bytes from noise.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        // The state only steps by an odd constant and wraps at 2^64, so it passes through every
        // value before it repeats, and a seed of 0 is as good as another.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // n must not be 0. The result is 0 to n - 1; the slight bias of the remainder does not matter
    // for numbers this small.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

void fill(std::vector<std::uint64_t>& words, Random& random)
{
    for (auto& w : words)
        w = random.next();
}

std::string numberedName(const char* prefix, int number, const char* suffix)
{
    char name[32];
    // The number is padded, not cut: "f", 7 and ".bin" give f000007.bin. Prefix and suffix must be
    // short, as the whole name has to fit in 31 characters.
    std::snprintf(name, sizeof name, "%s%06d%s", prefix, number, suffix);
    return name;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path)
{
    // Reads errno, so it has to be called straight after the failed call, before another one can
    // change it.
    throw std::system_error(errno, std::generic_category(), what + " " + path.native());
}

void writeAllAt(int fd, const char* data, std::size_t size, off_t offset, const fs::path& path)
{
    while (size > 0) {
        // pwrite may take fewer bytes than asked for, and it does not move the file position;
        // offset is therefore carried along by hand.
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwErrno("write", path);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwErrno("write", path);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int createFile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throwErrno("create", path);
    return fd;
}

void closeFile(int fd, const fs::path& path)
{
    // Some filesystems report a failed write only at close, so the result counts as much as that
    // of the write.
    if (::close(fd) != 0)
        throwErrno("close", path);
}

// Folder 0 is root; each further folder hangs below a random earlier one.
std::vector<fs::path> makeFolders(const fs::path& root, int folderCount, Random& random)
{
    std::vector<fs::path> folders{root};
    folders.reserve(static_cast<std::size_t>(folderCount) + 1);
    fs::create_directories(root);
    for (int i = 0; i < folderCount; ++i) {
        // The parent comes from the folders made so far, so it exists and one create_directory is
        // enough. The first folder can only land in root; i is unique in the whole tree, so names
        // never clash.
        fs::path folder = folders[random.below(folders.size())] / numberedName("d", i, "");
        fs::create_directory(folder);
        folders.push_back(std::move(folder));
    }
    return folders;
}

// 32 bytes of the file's own noise, so no two values are alike.
void setUserXattr(int fd, const char* value, const fs::path& path)
{
    if (::fsetxattr(fd, kBenchXattr, value, 32, 0) != 0)
        throwErrno("setxattr", path);
}

// fileCount files of minBytes to maxBytes in a random tree of folderCount folders.
TreeShape makeFileTree(const fs::path& root, int fileCount, int folderCount, std::uint64_t seed,
                       std::int64_t minBytes, std::int64_t maxBytes, FileXattr xattr)
{
    Random random(seed);
    const std::vector<fs::path> folders = makeFolders(root, folderCount, random);

    std::vector<std::uint64_t> noise(kBufferBytes / sizeof(std::uint64_t));
    fill(noise, random);
    const char* bytes = reinterpret_cast<const char*>(noise.data());

    TreeShape shape;
    for (int i = 0; i < fileCount; ++i) {
        const fs::path path = folders[random.below(folders.size())] / numberedName("f", i, ".bin");
        // Both bounds can occur: for small files 512 + below(15873) gives 512 to 16384.
        const auto size = static_cast<std::size_t>(
            minBytes + static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(maxBytes - minBytes + 1))));
        // Files share the noise but start at different places in it. A file of 16384 bytes starts
        // at 0 to 1032191, so it ends inside the buffer.
        const std::size_t offset = random.below(kBufferBytes - size);
        const int fd = createFile(path);
        writeAll(fd, bytes + offset, size, path);
        // Reuses the offset already drawn instead of drawing again, which keeps the tree the same
        // with and without the attribute. The 32 bytes stay inside the buffer because files that
        // carry it have at least 512.
        if (xattr == FileXattr::OneUser)
            setUserXattr(fd, bytes + offset, path);
        closeFile(fd, path);
        ++shape.files;
        shape.bytes += static_cast<std::int64_t>(size);
    }
    return shape;
}

std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TreeShape makeSmallFileTree(const fs::path& root, int fileCount, int folderCount,
                            std::uint64_t seed, FileXattr xattr)
{
    return makeFileTree(root, fileCount, folderCount, seed, kSmallMin, kSmallMax, xattr);
}

TreeShape makeTinyFileTree(const fs::path& root, int fileCount, int folderCount, std::uint64_t seed)
{
    return makeFileTree(root, fileCount, folderCount, seed, 0, kTinyMax, FileXattr::None);
}

TreeShape makeEmptyFileTree(const fs::path& root, int fileCount, int filesPerFolder)
{
    TreeShape shape;
    // Folders are added until the count is reached, and the last may be partly filled: 10 files at
    // 4 per folder give 4, 4 and 2. filesPerFolder must be at least 1, or the loop would not end.
    for (int folder = 0; shape.files < fileCount; ++folder) {
        const fs::path path = root / numberedName("d", folder, "");
        fs::create_directories(path);
        for (int i = 0; i < filesPerFolder && shape.files < fileCount; ++i, ++shape.files)
            closeFile(createFile(path / numberedName("e", i, "")), path);
    }
    return shape;
}

TreeShape makeLargeFileTree(const fs::path& root, int fileCount, std::int64_t fileSize,
                            std::uint64_t seed)
{
    Random random(seed);
    fs::create_directories(root);
    std::vector<std::uint64_t> noise(kBufferBytes / sizeof(std::uint64_t));
    const char* bytes = reinterpret_cast<const char*>(noise.data());

    TreeShape shape;
    for (int i = 0; i < fileCount; ++i) {
        const fs::path path = root / numberedName("large", i, ".bin");
        const int fd = createFile(path);
        for (std::int64_t left = fileSize; left > 0;) {
            // Fresh noise per megabyte, so no two blocks are alike.
            fill(noise, random);
            // The last chunk is what remains: 2.5 MiB is written as 1, 1 and 0.5 MiB. A size of 0
            // leaves an empty file.
            const auto chunk = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(kBufferBytes)));
            writeAll(fd, bytes, chunk, path);
            left -= static_cast<std::int64_t>(chunk);
        }
        closeFile(fd, path);
        ++shape.files;
        shape.bytes += fileSize;
    }
    return shape;
}

DataRanges makeSparseFile(const fs::path& path, std::int64_t size, int rangeCount, std::int64_t rangeBytes,
                          std::uint64_t seed)
{
    Random random(seed);
    fs::create_directories(path.parent_path());
    // One word more than the division gives, so a range that is not a multiple of 8 bytes is still
    // covered.
    std::vector<std::uint64_t> noise(static_cast<std::size_t>(rangeBytes) / sizeof(std::uint64_t) + 1);
    const char* bytes = reinterpret_cast<const char*>(noise.data());
    const int fd = createFile(path);
    // Sets the full size first, as one hole; the ranges are then written into it.
    if (::ftruncate(fd, size) != 0)
        throwErrno("truncate", path);

    DataRanges ranges;
    constexpr std::int64_t kBlock = 4096;  // ranges on block bounds, so holes are whole blocks
    for (int i = 0; i < rangeCount; ++i) {
        // Each range starts in the middle of its equal share of the file, rounded down to a block.
        // With 100000 bytes and 2 ranges the middles 25000 and 75000 become 24576 and 73728. A
        // hole remains after the last only while rangeBytes is less than about half a share.
        const std::int64_t offset = (2 * i + 1) * size / (2 * rangeCount) / kBlock * kBlock;
        fill(noise, random);
        writeAllAt(fd, bytes, static_cast<std::size_t>(rangeBytes), offset, path);
        ranges.emplace_back(offset, rangeBytes);
    }
    closeFile(fd, path);
    return ranges;
}

std::int64_t allocatedBytes(const fs::path& path)
{
    // lstat measures a symbolic link itself, not its target.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        throwErrno("stat", path);
    return static_cast<std::int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

TreeShape measureTree(const fs::path& root)
{
    TreeShape shape;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so a link to a file has to be ruled out separately. A
        // file with two names counts twice.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            ++shape.files;
            shape.bytes += static_cast<std::int64_t>(entry.file_size());
        }
    }
    return shape;
}

std::vector<std::string> copyFaults(const fs::path& source, const fs::path& dest, std::int64_t contentsUpTo)
{
    std::vector<std::string> faults;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        const fs::path relative = entry.path().lexically_relative(dest);
        const fs::path original = source / relative;
        // The status of the entry itself, not of a link's target: a dangling link in the source
        // still counts as there.
        const fs::file_status there = fs::symlink_status(original);
        if (!fs::exists(there)) {
            faults.push_back(relative.native() + ": not in the source");
            continue;
        }
        const fs::file_type kind = entry.symlink_status().type();
        if (kind != there.type()) {
            faults.push_back(relative.native() + ": of another kind than in the source");
            continue;
        }
        // Folders and links are compared by kind only; where a link points is not checked.
        if (kind != fs::file_type::regular)
            continue;
        const auto size = static_cast<std::int64_t>(entry.file_size());
        const auto expected = static_cast<std::int64_t>(fs::file_size(original));
        // Sizes come first, so contents are read only where they can match. Both files are then
        // held in memory whole, which contentsUpTo keeps within bounds; a negative value turns the
        // reading off.
        if (size != expected)
            faults.push_back(relative.native() + ": " + std::to_string(size) + " bytes of " +
                             std::to_string(expected));
        else if (size <= contentsUpTo && contentsOf(entry.path()) != contentsOf(original))
            faults.push_back(relative.native() + ": other bytes than the source's");
    }
    return faults;
}

} // namespace vantro::bench
