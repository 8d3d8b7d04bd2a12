#pragma once

// The trees the benchmark copies. Every tree comes from a fixed seed, so two
// runs of the benchmark measure the same bytes in the same layout.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantro::bench {

namespace fs = std::filesystem;

struct TreeShape {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// What a file carries beside its bytes.
enum class FileXattr {
    None,
    OneUser,  // kBenchXattr, 32 bytes, as a desktop's tags would be
};
inline constexpr char kBenchXattr[] = "user.vantro.bench";

// fileCount files of 0.5 to 16 KB spread over folderCount folders, which
// form a random tree below root. The same seed gives the same tree whatever
// the files carry.
TreeShape makeSmallFileTree(const fs::path& root, int fileCount, int folderCount,
                            std::uint64_t seed, FileXattr xattr = FileXattr::None);

// fileCount files of 0 to 512 bytes in the same kind of tree.
TreeShape makeTinyFileTree(const fs::path& root, int fileCount, int folderCount, std::uint64_t seed);

// fileCount empty files, filesPerFolder in each of the folders directly
// below root.
TreeShape makeEmptyFileTree(const fs::path& root, int fileCount, int filesPerFolder);

// fileCount files of fileSize bytes each, directly in root.
TreeShape makeLargeFileTree(const fs::path& root, int fileCount, std::int64_t fileSize,
                            std::uint64_t seed);

// Where a sparse file holds data: offset and length of each range, in bytes.
using DataRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A file of size bytes that holds data only in rangeCount ranges of
// rangeBytes each, spread evenly with a hole before the first and after the
// last, so that a copy must also set the size itself.
DataRanges makeSparseFile(const fs::path& path, std::int64_t size, int rangeCount, std::int64_t rangeBytes,
                          std::uint64_t seed);

// The bytes the filesystem gave the file (st_blocks), not its size.
std::int64_t allocatedBytes(const fs::path& path);

// The regular files below root and their total size.
TreeShape measureTree(const fs::path& root);

// What in dest is not a whole copy of the same path in source: an entry
// that source lacks (a temporary left behind), one of another kind, a file
// of another size (a partial one under its real name) and, for files of at
// most contentsUpTo bytes, one with other bytes. Files that dest lacks are
// no fault: a stopped run leaves some out. Each fault is a line.
std::vector<std::string> copyFaults(const fs::path& source, const fs::path& dest, std::int64_t contentsUpTo);

} // namespace vantro::bench
