// The process-wide test seams of the file system layer, and the umask.

#include "file_system_detail.h"

#include <atomic>
#include <fstream>
#include <string>

namespace vantro::fso {
namespace {

std::atomic<bool> unnamedFiles{true};
std::atomic<bool> noReplaceRenames{true};

} // namespace

bool unnamedFilesAllowed()
{
    return unnamedFiles.load(std::memory_order_relaxed);
}

bool noReplaceRenamesAllowed()
{
    return noReplaceRenames.load(std::memory_order_relaxed);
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

void setNoReplaceRenamesForTesting(bool allowed)
{
    noReplaceRenames = allowed;
}

} // namespace vantro::fso
