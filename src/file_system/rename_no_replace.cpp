// Renames, and the ways a filesystem without RENAME_NOREPLACE still lets a
// name be taken without replacing another file.

#include "file_system_detail.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// How a filesystem lets a name be taken without replacing one that is
// there. Most have RENAME_NOREPLACE; some have only hard links; FUSE
// drivers of sticks and phones often have neither, and are left with a look
// before a plain rename: a name that turns up in between is replaced, a
// race that every copy tool meets there.
enum class NoReplaceWay : unsigned char { Unknown, HardLink, LookThenRename };

bool featureMissing(int error)
{
    return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// What worked on each filesystem without RENAME_NOREPLACE, so that the
// fallback is found once.
class NoReplaceWays {
public:
    NoReplaceWay of(dev_t device)
    {
        std::lock_guard lock(mutex_);
        const auto it = ways_.find(device);
        return it == ways_.end() ? NoReplaceWay::Unknown : it->second;
    }
    void learn(dev_t device, NoReplaceWay way)
    {
        std::lock_guard lock(mutex_);
        ways_[device] = way;
    }

private:
    std::mutex mutex_;
    std::map<dev_t, NoReplaceWay> ways_;
};

NoReplaceWays& noReplaceWays()
{
    static NoReplaceWays ways;
    return ways;
}

dev_t deviceOf(int folder)
{
    struct stat st;
    return ::fstat(folder, &st) == 0 ? st.st_dev : 0;
}

int tryNoReplace(NoReplaceWay way, int fromDir, const char* from, int toDir, const char* to)
{
    switch (way) {
    case NoReplaceWay::HardLink:
        if (::linkat(fromDir, from, toDir, to, 0) != 0)
            return -1;
        ::unlinkat(fromDir, from, 0);
        return 0;
    case NoReplaceWay::LookThenRename: {
        struct stat st;
        if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromDir, from, toDir, to);
    }
    case NoReplaceWay::Unknown:
        break;
    }
    errno = EINVAL;
    return -1;
}

// Renames without ever replacing what is at the destination name
// (std::errc::file_exists then), in the safest way the filesystem allows.
// Until a filesystem without RENAME_NOREPLACE has been met, that is all it
// costs; from then on each rename looks up the way its filesystem takes.
std::error_code renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    static std::atomic<bool> fallbacksMet{false};
    const dev_t device = fallbacksMet.load(std::memory_order_relaxed) ? deviceOf(toDir) : 0;
    const NoReplaceWay known = device ? noReplaceWays().of(device) : NoReplaceWay::Unknown;
    if (known != NoReplaceWay::Unknown) {
        if (tryNoReplace(known, fromDir, from.c_str(), toDir, to.c_str()) == 0)
            return {};
        return featureMissing(errno) && known == NoReplaceWay::LookThenRename ? make_error_code(FsError::NoSafeRename)
                                                                              : lastError();
    }
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (!featureMissing(errno))
        return lastError();
    for (NoReplaceWay way : {NoReplaceWay::HardLink, NoReplaceWay::LookThenRename}) {
        if (tryNoReplace(way, fromDir, from.c_str(), toDir, to.c_str()) == 0) {
            noReplaceWays().learn(deviceOf(toDir), way);
            fallbacksMet = true;
            return {};
        }
        if (!featureMissing(errno))
            return lastError();
    }
    return FsError::NoSafeRename;
}

} // namespace

std::error_code renameEntry(int fromDir, const std::string& from, int toDir, const std::string& to, Replace replace)
{
    if (replace == Replace::Yes)
        return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? std::error_code{} : lastError();
    return renameNoReplace(fromDir, from, toDir, to);
}

std::error_code nameTemporary(int folder, const std::string& temp, const std::string& name, Replace replace,
                              const DiskStepObserver* steps)
{
    if (std::error_code error = renameEntry(folder, temp, folder, name, replace))
        return error;
    report(steps, replace == Replace::Yes ? DiskStep::Replaced : DiskStep::Committed, name);
    return {};
}

} // namespace vantro::fso
