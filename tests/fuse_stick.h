#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantro::test {

// A USB stick's filesystem: a fresh exFAT image (mkfs.exfat) mounted through
// FUSE (mount.exfat-fuse), both in a folder of the test. The destructor
// unmounts it and removes the image. mounted() is false, with reason(), where
// that cannot be done: not root, no FUSE, a tool missing, or a step failed.
class FuseStick {
public:
    static constexpr std::uintmax_t kDefaultBytes = std::uintmax_t{256} << 20;

    // The image and the mount point go into folder, which must exist.
    explicit FuseStick(const std::filesystem::path& folder, std::uintmax_t bytes = kDefaultBytes);
    ~FuseStick();
    FuseStick(const FuseStick&) = delete;
    FuseStick& operator=(const FuseStick&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    // Whether its daemon still answers: it may die under a test.
    bool answers() const;
    // The stick's top folder while mounted.
    const std::filesystem::path& path() const { return mountPoint_; }

private:
    bool mount(std::uintmax_t bytes);
    void release();

    std::filesystem::path image_;
    std::filesystem::path mountPoint_;
    std::string device_;  // the loop device while attached
    bool mountTried_ = false;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace vantro::test
