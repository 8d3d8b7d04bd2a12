#include "fuse_stick.h"

#include "system_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantro::test {
using support::findTool;
using support::runTool;
using support::ToolResult;
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kFuseMagic = 0x65735546;

bool isFuseMount(const fs::path& folder)
{
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

} // namespace

FuseStick::FuseStick(const fs::path& folder, std::uintmax_t bytes)
    : image_(folder / "stick.img"), mountPoint_(folder / "stick")
{
    mounted_ = mount(bytes);
    if (!mounted_)
        release();
}

FuseStick::~FuseStick()
{
    release();
}

bool FuseStick::answers() const
{
    return mounted_ && isFuseMount(mountPoint_);
}

bool FuseStick::mount(std::uintmax_t bytes)
{
    if (::geteuid() != 0) {
        reason_ = "mounting a FUSE filesystem needs root";
        return false;
    }
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        reason_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
        return false;
    }
    ::close(fuse);
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
        if (!findTool(tool)) {
            reason_ = std::string(tool) + " not found (Debian packages exfatprogs, exfat-fuse)";
            return false;
        }
    }

    const int image = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (image < 0 || ::ftruncate(image, static_cast<off_t>(bytes)) != 0) {
        reason_ = "cannot make the image " + image_.native() + ": " + std::strerror(errno);
        if (image >= 0)
            ::close(image);
        return false;
    }
    ::close(image);
    if (const ToolResult made = runTool({"mkfs.exfat", image_.native()}); made.status != 0) {
        reason_ = "mkfs.exfat failed: " + made.output;
        return false;
    }

    // Run as root, mount.exfat-fuse mounts with blkdev and wants a block
    // device, so the image goes through a loop device as a stick would be.
    const ToolResult attached = runTool({"losetup", "--find", "--show", image_.native()});
    if (attached.status != 0 || !attached.output.starts_with("/dev/")) {
        reason_ = "losetup failed: " + attached.output;
        return false;
    }
    device_ = attached.output;

    std::error_code error;
    fs::create_directory(mountPoint_, error);
    if (error) {
        reason_ = "cannot make the mount point: " + error.message();
        return false;
    }
    mountTried_ = true;
    const ToolResult mountedNow = runTool({"mount.exfat-fuse", device_, mountPoint_.native()});
    if (mountedNow.status != 0 || !isFuseMount(mountPoint_)) {
        reason_ = "mount.exfat-fuse failed: " + mountedNow.output;
        return false;
    }
    return true;
}

void FuseStick::release()
{
    if (mountTried_) {
        // Unmounted also when its daemon has died, which statfs cannot see. A
        // file still open keeps it busy for a moment.
        const auto deadline = Clock::now() + 3s;
        int result;
        while ((result = ::umount2(mountPoint_.c_str(), 0)) != 0 && errno == EBUSY && Clock::now() < deadline)
            ::usleep(50'000);
        // Never left mounted where the test's folder is about to be removed.
        if (result != 0 && errno == EBUSY)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mountTried_ = false;
    }
    mounted_ = false;
    if (!device_.empty()) {
        // Still held by a daemon on its way out, the device is let go once it closes.
        runTool({"losetup", "--detach", device_});
        device_.clear();
    }
    std::error_code ignored;
    fs::remove(mountPoint_, ignored);
    fs::remove(image_, ignored);
}

} // namespace vantro::test
