// A link's owner and times, set on the link itself and never on what it
// points to.

#include "file_system_detail.h"

#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// The kernel sets a link's own attributes on every filesystem of its own.
// A user-space one gets the request for the link and may pass it on by path
// to a server that follows links there: sshfs's SETSTAT does, so that the
// times and owner of a link reach its target, even one outside OUT.
bool userSpaceFilesystem(int folder)
{
    struct statfs info;
    return ::fstatfs(folder, &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

// In the folder, a link to nothing is given its own times: where that is
// passed on to what it points to, the server finds nothing there. So no
// file's times are needed to tell, which its cache might show stale. A
// probe that cannot be made counts as reaching the target, the safe answer.
bool probeReachesTarget(int folder)
{
    const std::string link = randomTempName();
    const std::string nothing = randomTempName();
    if (::symlinkat(nothing.c_str(), folder, link.c_str()) != 0)
        return true;
    struct stat st;
    const bool reaches = ::fstatat(folder, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                         || ::utimensat(folder, link.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0;
    ::unlinkat(folder, link.c_str(), 0);
    return reaches;
}

// What each filesystem showed, so that it is asked once: on sshfs a look at
// the filesystem is a round trip, where a look at the folder is not.
class ProbedFilesystems {
public:
    bool reachesTarget(int folder)
    {
        struct stat st;
        if (::fstat(folder, &st) != 0)
            return true;
        std::lock_guard lock(mutex_);
        const auto known = reaches_.find(st.st_dev);
        if (known != reaches_.end())
            return known->second;
        return reaches_[st.st_dev] = userSpaceFilesystem(folder) && probeReachesTarget(folder);
    }

private:
    std::mutex mutex_;
    std::map<dev_t, bool> reaches_;
};

} // namespace

bool linkAttributesReachTarget(int folder)
{
    static ProbedFilesystems probed;
    return probed.reachesTarget(folder);
}

std::error_code setLinkAttributes(int folder, const std::string& name, const struct stat& st,
                                  const CopySettings& settings)
{
    if (linkAttributesReachTarget(folder)) {
        if (settings.notes)
            settings.notes->linkAttributesLeftAsMade = true;
        return {};
    }
    if (settings.keepAttributes) {
        // Where we may; the link is ours otherwise.
        [[maybe_unused]] const int given = ::fchownat(folder, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return {};
}

} // namespace vantro::fso
