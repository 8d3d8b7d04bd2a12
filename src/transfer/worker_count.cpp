#include "worker_count.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vantro {
namespace {

namespace fs = std::filesystem;

std::optional<int> countOverride;

int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

// Filesystems whose every call goes over the network. sshfs and most other
// network mounts come through FUSE; a local FUSE filesystem then merely
// copies with one thread.
bool isNetworkFilesystem(const fs::path& path)
{
    struct statfs info{};
    if (::statfs(path.c_str(), &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x65735546:  // FUSE
        return true;
    default:
        return false;
    }
}

bool readsOne(const std::string& file)
{
    std::ifstream in(file);
    char value = 0;
    return in >> value && value == '1';
}

// The block device's own queue says whether it spins; a partition has none
// and takes its disk's, one level up.
bool isOnRotationalDisk(const fs::path& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const std::string device =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return readsOne(device + "/queue/rotational") || readsOne(device + "/../queue/rotational");
}

bool seeksOrRoundTrips(const fs::path& path)
{
    return isNetworkFilesystem(path) || isOnRotationalDisk(path);
}

} // namespace

int workerCount()
{
    if (countOverride)
        return *countOverride;
    // With a single CPU a worker would only add two thread switches a file.
    const int cpus = usableCpus();
    if (cpus <= 1)
        return 0;
    return std::min(cpus, kMaxWorkers);
}

bool largeFilesOneAtATime(const fs::path& source, const fs::path& dest)
{
    return seeksOrRoundTrips(source) || seeksOrRoundTrips(dest);
}

std::size_t workersPerFolder(const fs::path& dest)
{
    return isNetworkFilesystem(dest) ? 2 : 0;
}

void setWorkerCountOverride(std::optional<int> count)
{
    countOverride = count;
}

} // namespace vantro
