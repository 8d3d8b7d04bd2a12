#pragma once

// ext4 in an image file, loop-mounted below a temporary folder, whose
// power can be cut: after cutPower() nothing more reaches its disk, and
// remount() shows only what had reached it, the journal replayed. Needs root,
// truncate, mkfs.ext4 and mount; every step is bounded in time.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantro::support {

class LoopImage {
public:
    // Makes dir/name.img of imageBytes (sparse until written) and mounts it
    // at dir/name; inodes 0 leaves their number to mkfs.ext4.
    LoopImage(const std::filesystem::path& dir, const std::string& name,
              std::uint64_t imageBytes = std::uint64_t{256} << 20, std::uint64_t inodes = 0);
    // Unmounts (killing what still holds it) and removes the image.
    ~LoopImage();
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    // False where it could not be made or mounted; why() says why.
    bool mounted() const { return mounted_; }
    // Why the last step that failed did, or empty.
    const std::string& why() const { return why_; }
    // Where it is mounted.
    const std::filesystem::path& root() const { return mountPoint_; }
    std::uint64_t imageBytes() const { return imageBytes_; }

    // The power cut: the filesystem shuts down without flushing its journal,
    // and every later write to it fails. False, with why(), if refused.
    bool cutPower();
    // Unmounts and mounts the same image again. False, with why(), if either
    // fails; then it is left unmounted.
    bool remount();

private:
    bool mount();
    bool unmount();

    std::filesystem::path image_;
    std::filesystem::path mountPoint_;
    std::uint64_t imageBytes_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace vantro::support
