#pragma once

// The trees the benchmark copies. Every tree comes from a fixed seed, so two
// runs of the benchmark measure the same bytes in the same layout.

#include <cstdint>
#include <filesystem>

namespace vantro::bench {

namespace fs = std::filesystem;

struct TreeShape {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// fileCount files of 0.5 to 16 KB spread over folderCount folders, which
// form a random tree below root.
TreeShape makeSmallFileTree(const fs::path& root, int fileCount, int folderCount,
                            std::uint64_t seed);

// fileCount files of fileSize bytes each, directly in root.
TreeShape makeLargeFileTree(const fs::path& root, int fileCount, std::int64_t fileSize,
                            std::uint64_t seed);

// The regular files below root and their total size.
TreeShape measureTree(const fs::path& root);

} // namespace vantro::bench
