/*
 * Gathers what a benchmark report says about its machine, from /proc, /sys, system calls and the
 * findmnt command. printMachine pulls the CPU, disk, filesystem and memory lookups into one
 * printed block, while deviceWrites is sampled around each timed run and the two readings
 * subtracted. Nothing is cached, so each call reads the current state. A lookup that finds nothing
 * mostly returns a plain value such as 0, "-" or "unknown", so that the report still prints.
 */
#include "bench_machine.h"

#include "bench_runs.h"
#include "worker_count.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vantro::bench {

namespace fs = std::filesystem;

namespace {

std::string firstWordOf(const fs::path& file)
{
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

// A file that is missing or doesn't start with a number reads as 0, so callers can't tell that
// from a real 0.
std::int64_t numberIn(const fs::path& file)
{
    std::ifstream in(file);
    std::int64_t number = 0;
    return in >> number ? number : 0;
}

} // namespace

int cpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on, which taskset or a cpuset
    // can make fewer than those online.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    // Without a usable mask, assumes that the online CPUs are numbered from 0 without gaps.
    if (cpus.empty()) {
        for (long cpu = 0; cpu < ::sysconf(_SC_NPROCESSORS_ONLN); ++cpu)
            cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

// Joins runs of consecutive numbers: {0, 1, 2, 5, 7, 8} gives "0-2,5,7-8". Runs are found only
// between neighbours, so cpus should be ascending.
std::string cpuList(const std::vector<int>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i)
            text += "-" + std::to_string(cpus[j]);
        // Continues after the run's last CPU, once the loop's ++i is added.
        i = j;
    }
    return text;
}

std::string filesystemType(const fs::path& dir)
{
    const ChildResult found = runChild({"findmnt", "-n", "-o", "FSTYPE", "--target", dir.native()});
    std::string type = found.out.substr(0, found.out.find('\n'));
    if (found.exitCode() == 0 && !type.empty())
        return type;
    // Without findmnt's answer only the statfs magic number is left, and related filesystems can
    // share one.
    struct statfs info{};
    if (::statfs(dir.c_str(), &info) != 0)
        return "unknown";
    char magic[32];
    std::snprintf(magic, sizeof magic, "magic 0x%lx", static_cast<unsigned long>(info.f_type));
    return magic;
}

// /sys/dev/block/MAJ:MIN leads to the device; a partition has no queue of
// its own and takes its disk's, one level up.
DiskFacts diskOf(const fs::path& dir)
{
    struct stat st{};
    // Major 0 marks a filesystem without a block device of its own, such as tmpfs.
    if (::stat(dir.c_str(), &st) != 0 || major(st.st_dev) == 0)
        return {};
    std::error_code error;
    fs::path device = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                        std::to_string(minor(st.st_dev)),
                                    error);
    if (error)
        return {};
    if (fs::exists(device / "partition"))
        device = device.parent_path();
    const std::string rotational = firstWordOf(device / "queue" / "rotational");
    return {device.filename().native(), rotational.empty() ? "-" : rotational};
}

// The count is cumulative, so only the difference between two calls means anything. It is the
// partition's own line that matches here, not the whole disk's as in diskOf. printWrites takes an
// empty device name as "not counted".
DeviceWrites deviceWrites(const fs::path& dir)
{
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || major(st.st_dev) == 0)
        return {};
    std::ifstream in("/proc/diskstats");
    for (std::string line; std::getline(in, line);) {
        std::istringstream columns(line);
        unsigned devMajor = 0, devMinor = 0;
        std::string name;
        std::int64_t readsCompleted = 0, readsMerged = 0, sectorsRead = 0, msReading = 0, writesCompleted = 0;
        if (columns >> devMajor >> devMinor >> name >> readsCompleted >> readsMerged >> sectorsRead >> msReading >>
                writesCompleted &&
            devMajor == major(st.st_dev) && devMinor == minor(st.st_dev))
            return {name, writesCompleted};
    }
    return {};
}

std::int64_t memAvailableBytes()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    std::string unit;
    // Reads in threes of key, number and unit, which holds for the lines up to MemAvailable; some
    // later ones have no unit.
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:")
            return kib * 1024;
    }
    return 0;
}

std::int64_t dirtyLimitBytes(std::string& rule)
{
    const std::int64_t bytes = numberIn("/proc/sys/vm/dirty_bytes");
    // The kernel keeps one of the two settings at 0, so a non-zero dirty_bytes is the one in
    // force.
    if (bytes > 0) {
        rule = "vm.dirty_bytes";
        return bytes;
    }
    const std::int64_t ratio = numberIn("/proc/sys/vm/dirty_ratio");
    rule = "vm.dirty_ratio " + std::to_string(ratio) + " % of MemAvailable";
    return memAvailableBytes() / 100 * ratio;
}

std::int64_t freeBytes(const fs::path& dir)
{
    struct statvfs info{};
    if (::statvfs(dir.c_str(), &info) != 0)
        return 0;
    // f_bavail leaves out the blocks reserved for root, and counts in units of f_frsize.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

void printMachine(const fs::path& dir)
{
    const DiskFacts disk = diskOf(dir);
    std::string rule;
    // Must run before the printf, as it also fills rule and the order in which arguments are
    // evaluated isn't fixed.
    const std::int64_t limit = dirtyLimitBytes(rule);
    const auto megabytes = [](std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
    std::printf("  machine: %d cores usable; %s on disk %s (queue/rotational %s), %s;\n"
                "  MemAvailable %.0f MB; dirty page limit %.0f MB (%s);\n"
                "  the automatic worker count for that folder: %d\n",
                cpuCount(), dir.c_str(), disk.device.c_str(), disk.rotational.c_str(), filesystemType(dir).c_str(),
                megabytes(memAvailableBytes()), megabytes(limit), rule.c_str(), workerCount());
}

} // namespace vantro::bench
