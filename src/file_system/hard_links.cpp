// The hard links among the files of a run: the first name is copied, or
// linked to an earlier backup's copy, and the later ones are linked to it.
// Names are one file where their sources are (device and inode in IN);
// what the destination reports as inode numbers is never relied on.

#include "file_system_detail.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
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
        bool inEarlierBackup = false;  // the first name is a link to an earlier backup's copy
        std::string folder;            // the first name's folder, relative to destRoot
        std::string name;
        off_t size = 0;                // what the first name was given
        time_t modified = 0;
    };

    FolderRef destRoot;
    std::function<void()> nameSooner;
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::pair<dev_t, ino_t>, Entry> entries;

    // Makes dest a link to the first name, if that still holds what was put
    // there.
    bool linkToFirst(const Entry& first, const Place& dest, Replace replace, const DiskStepObserver* steps)
    {
        FileHandle beneath(openBeneath(destRoot->fd(), first.folder));
        const int folder = beneath.get();
        struct stat st;
        if (folder < 0 || ::fstatat(folder, first.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode) || st.st_size != first.size || st.st_mtim.tv_sec != first.modified)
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
    if (!t.linkToFirst(first, dest, replace, steps))
        return Claim::CopyAlone;
    return first.inEarlierBackup ? Claim::LinkedToEarlier : Claim::Linked;
}

// Without memory for the first name's place, the later names are copied
// on their own: a link not kept, never a file lost.
void HardLinks::settle(dev_t device, ino_t inode, const Place& dest, const struct stat& source, FirstName outcome)
{
    {
        std::lock_guard lock(table_->mutex);
        Table::Entry& entry = table_->entries[{device, inode}];
        try {
            entry.folder = dest.folder->relative();
            entry.name = dest.name;
        } catch (const std::bad_alloc&) {
            outcome = FirstName::Failed;
        }
        entry.state = outcome == FirstName::Failed ? Table::State::Failed : Table::State::Committed;
        entry.inEarlierBackup = outcome == FirstName::LinkedToEarlier;
        entry.size = source.st_size;
        entry.modified = source.st_mtim.tv_sec;
    }
    table_->settled.notify_all();
}

LinkClaim::LinkClaim(HardLinks& links, const struct stat& st, Place dest)
    : links_(links), source_(st), dest_(std::move(dest))
{
}

LinkClaim::~LinkClaim()
{
    links_.settle(source_.st_dev, source_.st_ino, dest_, source_, outcome_);
}

} // namespace vantro::fso
