#pragma once

// A second real filesystem for the moves that cross filesystems: ext4 in an
// image file, mounted through a loop device.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantro::bench {

// Unmounted, and its image and mount point removed, when this goes, however
// the benchmark ends; killed outright, it leaves the mount behind under the
// name it printed.
class LoopFilesystem {
public:
    // An image of imageBytes (sparse until written) with room for inodes
    // files and folders, at image, mounted at mountPoint. Nothing, with the
    // reason in why, when we are not root or mkfs.ext4 or mount fails.
    static std::unique_ptr<LoopFilesystem> mount(const std::filesystem::path& image,
                                                 const std::filesystem::path& mountPoint, std::int64_t imageBytes,
                                                 std::int64_t inodes, std::string& why);

    // An image inside dir with room for files of bytes in all and folders,
    // in whole blocks twice over, and an inode for each of them; mounted at
    // dir/other.
    static std::unique_ptr<LoopFilesystem> mountRoomFor(const std::filesystem::path& dir, std::int64_t files,
                                                        std::int64_t bytes, std::int64_t folders, std::string& why);

    ~LoopFilesystem();
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;

    const std::filesystem::path& root() const { return mountPoint_; }
    std::int64_t imageBytes() const { return imageBytes_; }

private:
    LoopFilesystem(std::filesystem::path image, std::filesystem::path mountPoint, std::int64_t imageBytes)
        : image_(std::move(image)), mountPoint_(std::move(mountPoint)), imageBytes_(imageBytes)
    {
    }

    std::filesystem::path image_;
    std::filesystem::path mountPoint_;
    std::int64_t imageBytes_;
};

} // namespace vantro::bench
