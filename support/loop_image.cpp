#include "loop_image.h"

#include "system_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// Older headers lack the generic names; ext4 answers the same number.
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef FS_GOING_DOWN_NOLOGFLUSH
#define FS_GOING_DOWN_NOLOGFLUSH 0x2
#endif

namespace vantro::support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Empty when the tool exited 0, else what went wrong with what it printed.
std::string failureOf(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s)
{
    const ToolResult result = runTool(args, limit);
    return result.status == 0 ? std::string() : args[0] + " failed: " + result.output;
}

bool within(const std::string& path, const fs::path& folder)
{
    const std::string& root = folder.native();
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

bool linkWithin(const std::string& link, const fs::path& folder)
{
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && within(std::string(target, static_cast<std::size_t>(length)), folder);
}

// Kills every other process that has a file, its working folder or its root
// below folder: a killed run's leftovers, which would keep it mounted.
void killUsers(const fs::path& folder)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return;
    while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        bool uses = linkWithin(base + "/cwd", folder) || linkWithin(base + "/root", folder);
        if (DIR* files = !uses ? ::opendir((base + "/fd").c_str()) : nullptr) {
            while (const dirent* file = ::readdir(files))
                uses = uses || (file->d_name[0] != '.' && linkWithin(base + "/fd/" + file->d_name, folder));
            ::closedir(files);
        }
        if (uses)
            ::kill(pid, SIGKILL);
    }
    ::closedir(processes);
}

} // namespace

LoopImage::LoopImage(const fs::path& dir, const std::string& name, std::uint64_t imageBytes, std::uint64_t inodes)
    : image_(dir / (name + ".img")), mountPoint_(dir / name), imageBytes_(imageBytes)
{
    if (::geteuid() != 0) {
        why_ = "mounting a loop image needs root";
        return;
    }
    std::error_code error;
    fs::create_directories(mountPoint_, error);
    if (error) {
        why_ = "no mount point " + mountPoint_.native() + ": " + error.message();
        return;
    }
    // 4 KiB blocks as on a real disk, and the inode tables and journal
    // written now, so that no background initialisation writes during a test.
    why_ = failureOf({"truncate", "-s", std::to_string(imageBytes), image_.native()});
    std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
    if (inodes > 0)
        mkfs.insert(mkfs.end(), {"-N", std::to_string(inodes)});
    mkfs.push_back(image_.native());
    if (why_.empty())
        why_ = failureOf(mkfs);
    if (why_.empty())
        mount();
}

LoopImage::~LoopImage()
{
    unmount();
    std::error_code ignored;
    fs::remove(image_, ignored);
    fs::remove(mountPoint_, ignored);
}

bool LoopImage::mount()
{
    why_ = failureOf({"mount", "-o", "loop", image_.native(), mountPoint_.native()});
    mounted_ = why_.empty();
    return mounted_;
}

bool LoopImage::unmount()
{
    if (!mounted_)
        return true;
    mounted_ = false;
    // Whatever a killed run left holding it goes first; a process that is
    // still dying lets go within moments.
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        if (::umount2(mountPoint_.c_str(), 0) == 0)
            return true;
        if (errno != EBUSY || Clock::now() >= deadline)
            break;
        killUsers(mountPoint_);
        ::usleep(10'000);
    }
    // Detached lazily, the image could not be mounted again safely.
    why_ = "could not unmount " + mountPoint_.native() + ": " + std::strerror(errno);
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    return false;
}

bool LoopImage::cutPower()
{
    if (!mounted_) {
        why_ = "not mounted";
        return false;
    }
    const int root = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        why_ = "cannot open " + mountPoint_.native() + ": " + std::strerror(errno);
        return false;
    }
    __u32 how = FS_GOING_DOWN_NOLOGFLUSH;
    const bool cut = ::ioctl(root, FS_IOC_SHUTDOWN, &how) == 0;
    if (!cut)
        why_ = std::string("the filesystem refused to shut down: ") + std::strerror(errno);
    ::close(root);
    return cut;
}

bool LoopImage::remount()
{
    return unmount() && mount();
}

} // namespace vantro::support
