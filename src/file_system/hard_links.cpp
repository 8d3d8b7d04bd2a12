// The hard links among the files of a run: the first name is copied, the
// later ones are linked to its copy.

#include "file_system_detail.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {

struct HardLinks::Table {
    enum class State { Copying, Committed, Failed };
    struct Entry {
        State state = State::Copying;
        std::string folder;  // the first copy's folder, relative to destRoot
        std::string name;
        ino_t inode = 0;     // the first copy's own inode
    };

    FolderRef destRoot;
    std::function<void()> nameSooner;
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::pair<dev_t, ino_t>, Entry> entries;

    // Makes dest a link to the first copy, if that is still where it was put.
    bool linkToFirst(const Entry& first, const Place& dest, Replace replace, const DiskStepObserver* steps)
    {
        FileHandle beneath(openBeneath(destRoot->fd(), first.folder));
        const int folder = beneath.get();
        struct stat st;
        if (folder < 0 || ::fstatat(folder, first.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode) || st.st_ino != first.inode)
            return false;
        const int to = dest.folder->fd();
        if (replace == Replace::No) {
            if (::linkat(folder, first.name.c_str(), to, dest.name.c_str(), 0) != 0)
                return false;
            report(steps, DiskStep::Committed, dest.name);
            return true;
        }
        const std::string tempName = randomTempName();
        if (::linkat(folder, first.name.c_str(), to, tempName.c_str(), 0) != 0)
            return false;
        if (nameTemporary(to, tempName, dest.name, Replace::Yes, steps)) {
            ::unlinkat(to, tempName.c_str(), 0);
            return false;
        }
        return true;
    }
};

HardLinks::HardLinks(FolderRef destRoot, std::function<void()> nameSooner) : table_(std::make_unique<Table>())
{
    table_->destRoot = std::move(destRoot);
    table_->nameSooner = std::move(nameSooner);
}

HardLinks::~HardLinks() = default;

HardLinks::Claim HardLinks::claim(dev_t device, ino_t inode, const Place& dest, Replace replace,
                                  const DiskStepObserver* steps)
{
    Table& t = *table_;
    std::unique_lock lock(t.mutex);
    auto [it, inserted] = t.entries.try_emplace({device, inode});
    if (inserted)
        return Claim::CopyFirst;
    // The first copy may be waiting for its name in a batch that is not full:
    // it is asked for now and then while this one waits.
    while (!t.settled.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return it->second.state != Table::State::Copying; })) {
        if (t.nameSooner) {
            lock.unlock();
            t.nameSooner();
            lock.lock();
        }
    }
    if (it->second.state == Table::State::Failed) {
        it->second.state = Table::State::Copying;  // this name takes over as the first
        return Claim::CopyFirst;
    }
    const Table::Entry first = it->second;
    lock.unlock();
    return t.linkToFirst(first, dest, replace, steps) ? Claim::Linked : Claim::CopyAlone;
}

void HardLinks::settle(dev_t device, ino_t inode, const Place& dest, ino_t destInode, bool committed)
{
    {
        std::lock_guard lock(table_->mutex);
        Table::Entry& entry = table_->entries[{device, inode}];
        entry.state = committed ? Table::State::Committed : Table::State::Failed;
        entry.folder = dest.folder->relative();
        entry.name = dest.name;
        entry.inode = destInode;
    }
    table_->settled.notify_all();
}

LinkClaim::LinkClaim(HardLinks& links, const struct stat& st, Place dest)
    : links_(links), device_(st.st_dev), inode_(st.st_ino), dest_(std::move(dest))
{
}

LinkClaim::~LinkClaim()
{
    links_.settle(device_, inode_, dest_, committedInode_, committed_);
}

void LinkClaim::committed(ino_t inode)
{
    committed_ = true;
    committedInode_ = inode;
}

} // namespace vantro::fso
