// The process-wide switches and test seams of the file system layer.

#include "file_system_detail.h"

#include <atomic>
#include <fstream>
#include <string>
#include <utility>

namespace vantro::fso {
namespace {

std::atomic<bool> unnamedFiles{true};
DiskStepObserver diskStepObserver;

} // namespace

bool unnamedFilesAllowed()
{
    return unnamedFiles.load(std::memory_order_relaxed);
}

void report(DiskStep step, const std::string& name)
{
    if (diskStepObserver)
        diskStepObserver(step, name);
}

mode_t currentUmask()
{
    // Setting the umask to read it would change it, for that moment, for
    // every thread of the process.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

void setUnnamedFilesForTesting(bool allowed)
{
    unnamedFiles = allowed;
}

void setDiskStepObserver(DiskStepObserver observer)
{
    diskStepObserver = std::move(observer);
}

} // namespace vantro::fso
