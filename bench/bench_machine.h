#pragma once

// What the machine under the benchmark is: its CPUs, the disk and the
// filesystem of the benchmark's folder, and how much the page cache may hold
// dirty before writers must wait.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantro::bench {

// What nproc prints: the CPUs this process may run on.
int cpuCount();

// The CPUs this process may run on, lowest first.
std::vector<int> allowedCpus();

// cpus as taskset -c takes them, runs of neighbours as ranges: "0-3,6".
std::string cpuList(const std::vector<int>& cpus);

// As findmnt names it, or the statfs magic where findmnt cannot say.
std::string filesystemType(const std::filesystem::path& dir);

struct DiskFacts {
    std::string device = "none";      // the block device's name in /sys/block, e.g. vda
    std::string rotational = "-";     // what its queue/rotational says
};

// The disk that holds dir: a partition's whole disk, "none" for a
// filesystem on no block device (tmpfs, overlay).
DiskFacts diskOf(const std::filesystem::path& dir);

// The block device that holds dir as /proc/diskstats counts it: a
// partition's own line, not its disk's.
struct DeviceWrites {
    std::string device;       // its name there, e.g. vda1; empty when dir is on no block device
    std::int64_t writes = 0;  // writes completed since boot, the line's 8th column
};
DeviceWrites deviceWrites(const std::filesystem::path& dir);

// MemAvailable of /proc/meminfo, in bytes; 0 when it cannot be read.
std::int64_t memAvailableBytes();

// The dirty page limit: vm.dirty_bytes where it is set, vm.dirty_ratio of
// MemAvailable otherwise, which is what the kernel counts as dirtyable
// memory near enough. rule says which of the two it came from.
std::int64_t dirtyLimitBytes(std::string& rule);

// The bytes free to us on the filesystem of dir.
std::int64_t freeBytes(const std::filesystem::path& dir);

// The lines under a table that say what machine it was measured on: the
// cores, the disk and filesystem of dir, MemAvailable, the dirty page limit
// and the automatic worker count.
void printMachine(const std::filesystem::path& dir);

} // namespace vantro::bench
