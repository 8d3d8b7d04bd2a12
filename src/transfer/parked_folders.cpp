#include "parked_folders.h"

#include "durable_run.h"
#include "worker_count.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <sys/resource.h>

namespace vantro {
namespace {

constexpr int kMostLevelsHeldOpen = 32;
// A level holds its source, its destination and its place in an earlier
// backup.
constexpr int kDescriptorsPerLevel = 3;
// A worker holds a source, a copy and, for a replace, the file it replaces.
constexpr int kDescriptorsPerWorker = 3;
// The standard streams, the log, the roots of IN, OUT and an earlier backup,
// and a few for the moment.
constexpr int kSpareDescriptors = 12;
// The batches that can be under way at once.
constexpr int kBatchesUnderWay = 3;

// The descriptor limit is the process's, as are the levels that fit in it.
std::atomic<int> levelsFittingTheLimit{kMostLevelsHeldOpen};

int descriptorsInUse()
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

} // namespace

int levelsHeldOpen()
{
    return levelsFittingTheLimit.load(std::memory_order_relaxed);
}

bool fewDescriptors()
{
    return levelsHeldOpen() < kMostLevelsHeldOpen;
}

void sizeLevelsHeldOpen()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > 1 << 20) {
        levelsFittingTheLimit = kMostLevelsHeldOpen;
        return;
    }
    const long left = static_cast<long>(limit.rlim_cur) - descriptorsInUse() - kSpareDescriptors
                      - kBatchesUnderWay * static_cast<long>(batchDescriptors())
                      - kDescriptorsPerWorker * std::max(workerCount(), 1);
    levelsFittingTheLimit = static_cast<int>(std::clamp<long>(left / kDescriptorsPerLevel, 2, kMostLevelsHeldOpen));
}

std::optional<ParkedPair> parkParent(FolderPair& parent, const FolderPair& child)
{
    if (parent.depth < levelsHeldOpen() || !child.source || (parent.dest && !child.dest))
        return std::nullopt;
    fso::FolderRef source = parent.source, dest = parent.dest;
    std::optional<fso::ParkedFolder> parkedSource = fso::park(source);
    if (!parkedSource)
        return std::nullopt;
    std::optional<fso::ParkedFolder> parkedDest;
    if (dest && !(parkedDest = fso::park(dest)))
        return std::nullopt;
    parent.source.reset();
    parent.dest.reset();
    return ParkedPair{std::move(*parkedSource), std::move(parkedDest)};
}

void unparkParent(FolderPair& parent, const FolderPair& child, const ParkedPair& parked)
{
    const auto unpark = [&parent](const fso::FolderRef& childFolder, const fso::ParkedFolder& parkedFolder,
                                  fso::FolderRef& folder) {
        const std::error_code error = childFolder ? fso::unparkFromChild(*childFolder, parkedFolder, folder)
                                                  : fso::FsError::FolderMoved;
        if (error && !parent.lost)
            parent.lost = error;
    };
    unpark(child.source, parked.source, parent.source);
    if (parked.dest)
        unpark(child.dest, *parked.dest, parent.dest);
    if (!parent.source)
        parent.dest.reset();
}

} // namespace vantro
