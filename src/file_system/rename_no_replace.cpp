// Renames, and the ways a filesystem without RENAME_NOREPLACE still lets a
// name be taken without replacing another file.

#include "file_system_detail.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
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
    // Until one has been met, no rename needs to look its filesystem up.
    bool anyMet() const { return met_.load(std::memory_order_relaxed); }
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
        met_ = true;
    }

private:
    std::atomic<bool> met_{false};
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

// What one way did: gave the name (no error) or failed; unsupported when
// the filesystem does not offer it, so that the next may be tried.
struct Attempt {
    std::error_code error;
    bool unsupported = false;
};

Attempt failedStep()
{
    return {lastError(), featureMissing(errno)};
}

// A new link, then the old name goes. When the old name cannot go, the new
// one goes again, so that a failed rename leaves the file as it was; but
// only while the old name still holds the file, which must keep a name.
Attempt linkThenUnlink(int fromDir, const char* from, int toDir, const char* to)
{
    if (::linkat(fromDir, from, toDir, to, 0) != 0)
        return failedStep();
    if (::unlinkat(fromDir, from, 0) == 0)
        return {};
    const std::error_code error = lastError();
    if (sameEntry(fromDir, from, toDir, to))
        ::unlinkat(toDir, to, 0);
    return {error};
}

Attempt tryNoReplace(NoReplaceWay way, int fromDir, const char* from, int toDir, const char* to)
{
    switch (way) {
    case NoReplaceWay::HardLink:
        return linkThenUnlink(fromDir, from, toDir, to);
    case NoReplaceWay::LookThenRename: {
        // Between two workers the look and the rename are one step: else
        // both find Ω and ω free on a stick that takes them for one, and
        // the second rename replaces the first copy. The look is the
        // filesystem's own, so it knows which names are one.
        static std::mutex oneLookAtATime;
        std::lock_guard lock(oneLookAtATime);
        struct stat st;
        if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return {make_error_code(std::errc::file_exists)};
        if (::renameat(fromDir, from, toDir, to) != 0)
            return failedStep();
        return {};
    }
    case NoReplaceWay::Unknown:
        break;
    }
    return {make_error_code(std::errc::invalid_argument), true};
}

// Learning only saves a later rename its attempts: memory that runs out
// here, after the name was given, must not fail that rename.
void learnWay(dev_t device, NoReplaceWay way)
{
    try {
        noReplaceWays().learn(device, way);
    } catch (const std::bad_alloc&) {
    }
}

// The fallbacks in order of safety; the first the filesystem offers is
// learnt for it when asked to.
std::error_code fallBack(int fromDir, const std::string& from, int toDir, const std::string& to, bool learn)
{
    for (NoReplaceWay way : {NoReplaceWay::HardLink, NoReplaceWay::LookThenRename}) {
        const Attempt attempt = tryNoReplace(way, fromDir, from.c_str(), toDir, to.c_str());
        if (attempt.unsupported)
            continue;
        if (!attempt.error && learn)
            learnWay(deviceOf(toDir), way);
        return attempt.error;
    }
    return FsError::NoSafeRename;
}

// Renames without ever replacing what is at the destination name
// (std::errc::file_exists then), in the safest way the filesystem allows.
// Until a filesystem without RENAME_NOREPLACE has been met, that is all it
// costs; from then on each rename looks up the way its filesystem takes, by
// the device the caller knows or, where it does not, a look at the folder.
std::error_code renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                                dev_t toDevice)
{
    const dev_t device = !noReplaceWays().anyMet() ? 0 : toDevice ? toDevice : deviceOf(toDir);
    const NoReplaceWay known = device ? noReplaceWays().of(device) : NoReplaceWay::Unknown;
    if (known != NoReplaceWay::Unknown) {
        const Attempt attempt = tryNoReplace(known, fromDir, from.c_str(), toDir, to.c_str());
        return attempt.unsupported && known == NoReplaceWay::LookThenRename ? make_error_code(FsError::NoSafeRename)
                                                                            : attempt.error;
    }
    // A test that takes RENAME_NOREPLACE away teaches nothing about the filesystem.
    if (!noReplaceRenamesAllowed())
        return fallBack(fromDir, from, toDir, to, false);
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (!featureMissing(errno))
        return lastError();
    return fallBack(fromDir, from, toDir, to, true);
}

} // namespace

bool sameEntry(int dirA, const char* a, int dirB, const char* b)
{
    struct stat sa, sb;
    return ::fstatat(dirA, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 && ::fstatat(dirB, b, &sb, AT_SYMLINK_NOFOLLOW) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::error_code renameEntry(int fromDir, const std::string& from, int toDir, const std::string& to, Replace replace,
                            dev_t toDevice)
{
    if (replace == Replace::Yes)
        return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? std::error_code{} : lastError();
    return renameNoReplace(fromDir, from, toDir, to, toDevice);
}

std::error_code nameTemporary(int folder, const std::string& temp, const std::string& name, Replace replace,
                              const DiskStepObserver* steps, dev_t device)
{
    if (std::error_code error = renameEntry(folder, temp, folder, name, replace, device))
        return error;
    report(steps, replace == Replace::Yes ? DiskStep::Replaced : DiskStep::Committed, name);
    return {};
}

} // namespace vantro::fso
