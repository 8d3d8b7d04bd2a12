// The program run as a child process with OUT on a share: an sshfs mount of
// a private sshd on this machine, which passes a link's times and owner on
// to what it points to, gives inode numbers of its own, and may lose its
// connection; some cases go through a proxy that delays each packet, as a
// network does.

#include "command_line_fixture.h"
#include "child_process.h"
#include "file_system_object.h"
#include "share_leftovers.h"
#include "ssh_share.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantro::test {
using support::Child;
using support::ChildResult;
using support::runChild;
using support::SshShare;
using support::SshShareSetup;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kLinksLeftAsMade[] = "リンクは作成されたときの時刻と所有者のままです";
constexpr char kLeftoversRemoved[] = "以前の実行が残した一時ファイル";

struct stat lstatOf(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> temporariesBelow(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (isHiddenTemporary(entry.path().filename().native()))
            found.push_back(entry.path().lexically_relative(folder).native());
    return found;
}

// OUT is a folder on the share, IN a folder on the test's own disk.
class ShareTest : public TransferTest {
protected:
    explicit ShareTest(const SshShareSetup& setup = {}) : share(root, setup) {}

    void SetUp() override
    {
        if (!share.mounted())
            GTEST_SKIP() << share.reason();
        out = share.path() / "backup";
        fs::create_directory(out);
        log = root / "run.log";
    }

    void TearDown() override
    {
        if (share.mounted()) {
            EXPECT_TRUE(share.answers()) << "the share's sshfs has gone";
        }
    }

    std::vector<std::string> args(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> all = {"--in", src.native(), "--out", out.native(), "--log", log.native()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    ChildResult vantro(const std::vector<std::string>& more = {}) { return runChild(kProgram, args(more), 120s); }

    // Small files in several folders, so that a stop or a lost connection
    // comes while the walk has made folders ahead of the workers.
    void writeFolders(int folders, int filesEach)
    {
        for (int folder = 0; folder < folders; ++folder)
            for (int file = 0; file < filesEach; ++file)
                writeFile("d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                          "file " + std::to_string(file) + " of folder " + std::to_string(folder));
    }

    // OUT as the server holds it: sshfs shows inode numbers of its own, and
    // refuses to read a link whose target is an absolute path.
    fs::path servedOut() const { return share.served() / "backup"; }

    SshShare share;
    fs::path out;
    fs::path log;
};

class OnAShare : public ShareTest {};

// ---------------------------------------------------------------- links

struct LinkCase {
    std::string name;
    std::string target;
};

class LinkOnAShare : public OnAShare, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkOnAShare, ArrivesAsTheSameLink)
{
    writeFile("a.txt", "a", kNew);
    writeFile("sub/b.txt", "b", kNew);
    fs::create_symlink(GetParam().target, src / "link");
    setModifiedTime(src / "link", kOld);

    const ChildResult result = vantro();

    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(out / "link")));
    EXPECT_EQ(fs::read_symlink(servedOut() / "link"), GetParam().target);
    EXPECT_EQ(lstatOf(out / "a.txt").st_mtim.tv_sec, kNew) << "the link's times reached the file it points to";
    EXPECT_EQ(temporariesBelow(out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, LinkOnAShare,
                         ::testing::Values(LinkCase{"dangling", "nowhere/nothing.txt"},
                                           LinkCase{"dangling_absolute", "/nonexistent/nothing.txt"},
                                           LinkCase{"to_a_file_of_the_run", "a.txt"},
                                           LinkCase{"to_a_folder_of_the_run", "sub"}),
                         [](const auto& info) { return info.param.name; });

// A link in IN to a file outside IN and OUT: the server follows it when a
// link's times or owner are set, so the copy keeps the times and owner it
// was made with, the log says so once, and the outside file stays as it was.
TEST_F(OnAShare, ALinkToAFileOutsideLeavesThatFileAlone)
{
    const fs::path outside = writeFile("kept.txt", "not ours", kNew, root / "outside");
    ASSERT_EQ(::chown(outside.c_str(), 4321, 4321), 0);
    const struct stat before = lstatOf(outside);
    for (const char* name : {"to-outside", "again-to-outside"}) {
        fs::create_symlink(outside, src / name);
        setModifiedTime(src / name, kOld);
    }

    const ChildResult result = vantro();

    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    EXPECT_EQ(fs::read_symlink(servedOut() / "to-outside"), outside);
    EXPECT_EQ(fs::read_symlink(servedOut() / "again-to-outside"), outside);
    const struct stat after = lstatOf(outside);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "something was set on the outside file";
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(linesWith(readFile(log), kLinksLeftAsMade).size(), 1u) << readFile(log);
}

// Two names of one file are one file with two names in OUT, as the server
// holds it; sshfs gives each name an inode number of its own, and changes
// a copy's after its temporary name goes: the names are linked by the
// identity of their sources, not of their first copy.
TEST_F(OnAShare, HardLinksArriveAsOneFileWithTwoNames)
{
    writeFile("a/first.txt", "one file, two names", kOld);
    fs::create_directories(src / "b");
    fs::create_hard_link(src / "a/first.txt", src / "b/second.txt");

    const ChildResult result = vantro();

    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    const struct stat first = lstatOf(servedOut() / "a/first.txt");
    const struct stat second = lstatOf(servedOut() / "b/second.txt");
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_EQ(readFile(out / "b/second.txt"), "one file, two names");
}

// ---------------------------------------------------------------- large files

// A large file of its own content: the same bytes as the others, then its
// name, so that one arriving under another's name or cut short shows.
void writeLargeFileOfItsOwn(const fs::path& path, std::size_t bytes)
{
    writeLargeFile(path, bytes);
    std::ofstream(path, std::ios::app) << path.filename().native();
}

// Several large files go one after another or side by side, the next one's
// data under way while the one before is flushed and named: each arrives
// whole, under its own name, with its mode, times and owner.
TEST_F(OnAShare, LargeFilesArriveWholeWithTheirModesTimesAndOwner)
{
    struct Large {
        std::string name;
        fs::perms mode;
        std::time_t modified;
    };
    const std::vector<Large> files = {{"a.bin", fs::perms(0640), kOld},
                                      {"b.bin", fs::perms(0755), kNew},
                                      {"c.bin", fs::perms(0600), kOld + 1}};
    for (const Large& file : files) {
        writeLargeFileOfItsOwn(src / file.name, fso::kLargeFileBytes + (1 << 20));
        fs::permissions(src / file.name, file.mode);
        setModifiedTime(src / file.name, file.modified);
    }

    const ChildResult result = vantro();

    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    for (const Large& file : files) {
        SCOPED_TRACE(file.name);
        const struct stat copy = lstatOf(servedOut() / file.name);
        EXPECT_EQ(readFile(servedOut() / file.name), readFile(src / file.name));
        EXPECT_EQ(copy.st_mode & 07777, static_cast<mode_t>(file.mode));
        EXPECT_EQ(copy.st_mtim.tv_sec, file.modified);
        EXPECT_EQ(copy.st_uid, lstatOf(src / file.name).st_uid);
        EXPECT_EQ(copy.st_nlink, 1u);
    }
    EXPECT_EQ(temporariesBelow(servedOut()), std::vector<std::string>{});
}

// ---------------------------------------------------------------- a stop

// 40 ms a round trip, as a share across a city or a slow VPN.
class FarAwayShare : public ShareTest {
protected:
    FarAwayShare() : ShareTest({.oneWay = 20ms}) {}

};

// The copies a run's log tells, one line each, and the count of its summary.
struct CopiesTold {
    std::size_t lines = 0;
    std::size_t summary = 0;
};

CopiesTold copiesToldIn(const std::string& log)
{
    CopiesTold told{linesWith(log, "] コピー ").size(), 0};
    const std::vector<std::string> summary = linesWith(log, "集計 コピー ");
    if (summary.size() == 1)
        told.summary = std::stoul(summary[0].substr(summary[0].find("集計 コピー ") + std::string("集計 コピー ").size()));
    return told;
}

// When the stop comes: once this many copies have their names.
struct StopMoment {
    const char* name;
    std::size_t namedBefore;
};

class StopOnAFarAwayShare : public FarAwayShare, public ::testing::WithParamInterface<StopMoment> {};

// The folders of OUT that hold fewer files than their sources and yet have
// their sources' modification times: attributes given after a stop.
std::vector<std::string> unfinishedWithSourceTimes(const fs::path& servedOut, const fs::path& src)
{
    std::vector<std::string> wrong;
    for (const auto& entry : fs::directory_iterator(servedOut)) {
        const fs::path source = src / entry.path().filename();
        if (entry.is_directory() && namesIn(entry.path()).size() < namesIn(source).size()
            && lstatOf(entry.path()).st_mtim.tv_sec == lstatOf(source).st_mtim.tv_sec)
            wrong.push_back(entry.path().filename().native());
    }
    return wrong;
}

// A stop among small files: every file in OUT is whole, neither a temporary
// nor a folder made ahead of the workers is left there, and the log tells
// each copy that has its name, and no other. On a share the temporaries and
// the folders go in the closing processes, which may still be at work when
// the program has ended. A folder the stop left unfinished is given no
// attributes: they would cost round trips the stop waits for.
TEST_P(StopOnAFarAwayShare, LeavesWholeCopiesOnlyAndTellsEach)
{
    constexpr int kFolders = 12, kFilesEach = 8;
    writeFolders(kFolders, kFilesEach);
    for (const auto& folder : fs::directory_iterator(src))
        setModifiedTime(folder.path(), kOld);
    Child child(kProgram, args());
    ASSERT_TRUE(
        eventually([&] { return namedCopiesIn(servedOut()) >= GetParam().namedBefore || !child.running(); }, 60s));
    ::kill(child.pid(), SIGINT);
    const auto stopped = Clock::now();
    const ChildResult result = child.finish(60s);
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()
              << " ms after the stop\n";

    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_TRUE(result.status == 128 + SIGINT || result.status == 0) << result.status << result.out << result.err;
    std::vector<std::string> wrong;
    EXPECT_TRUE(eventually([&] { return (wrong = leftBehind(servedOut(), src)).empty(); }, 30s)) << firstFew(wrong);
    const std::size_t named = namedCopiesIn(servedOut());
    EXPECT_LT(named, std::size_t{kFolders * kFilesEach}) << "the run ended before the stop";
    const CopiesTold told = copiesToldIn(readFile(log));
    EXPECT_EQ(told.lines, named) << readFile(log);
    EXPECT_EQ(told.summary, named) << readFile(log);
    EXPECT_EQ(unfinishedWithSourceTimes(servedOut(), src), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, StopOnAFarAwayShare,
                         ::testing::Values(StopMoment{"AmongTheFirstCopies", 3}, StopMoment{"HalfWay", 48}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder made ahead goes in the last closing process, once the earlier
// ones have removed the copies they were given in it: each removal is a
// round trip, and the folder cannot go before the last. The copies let go
// of within a moment go to one process; one let go of alone goes at once.
TEST_F(FarAwayShare, AFolderMadeAheadGoesOnceTheCopiesInItHave)
{
    fs::create_directory(out / "ahead");
    fso::FolderRef root, ahead;
    ASSERT_FALSE(fso::openRootFolder(out, root));
    ASSERT_FALSE(fso::openSubFolder(root, "ahead", ahead));
    std::vector<std::pair<int, std::string>> copies;
    for (int copy = 0; copy < 4; ++copy) {
        const std::string temporary = ".vantro-00000000000000b" + std::to_string(copy) + ".tmp";
        const int fd = ::openat(ahead->fd(), temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        copies.emplace_back(fd, temporary);
    }
    {
        fso::DiscardedCopies discarded;  // as after a stop
        for (const auto& [fd, temporary] : copies) {
            // The last one comes after a pause, and takes the two before it
            // to a process of their own.
            if (fd == copies.back().first)
                std::this_thread::sleep_for(300ms);
            discarded.discard(fd, *ahead, temporary);
        }
        discarded.removeEmptyFolder(*root, "ahead");
    }
    ahead.reset();

    EXPECT_TRUE(eventually([&] { return !fs::exists(servedOut() / "ahead"); }, 30s))
        << firstFew(namesIn(servedOut() / "ahead"));
}

// ---------------------------------------------------------------- temporary names

// The names made in some folders as the server sees them, from the moment
// of watching on; read once what watched them has ended.
class NamesMade {
public:
    explicit NamesMade(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const fs::path& folder : folders)
            if (::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
                ADD_FAILURE() << "cannot watch " << folder;
    }
    ~NamesMade() { ::close(fd_); }

    std::vector<std::string> take()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0)
                    names.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        return names;
    }

private:
    int fd_;
};

// FUSE gives a file that loses its last name while open a hidden name of
// its own until the close: a copy's temporary goes without one, so that a
// connection lost meanwhile leaves none behind.
TEST_F(OnAShare, ACopysTemporaryNameGoesWithoutPassingThroughAHiddenName)
{
    constexpr int kFolders = 3;
    writeFolders(kFolders, 4);
    std::vector<fs::path> watched = {servedOut()};
    for (int folder = 0; folder < kFolders; ++folder)
        watched.push_back(servedOut() / ("d" + std::to_string(folder)));
    for (const fs::path& folder : watched)
        fs::create_directories(folder);
    NamesMade made(watched);

    const ChildResult result = vantro();

    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    const std::vector<std::string> names = made.take();
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), isHiddenTemporary)) << "no temporary was seen";
    for (const std::string& name : names)
        EXPECT_FALSE(name.starts_with(".fuse_hidden")) << name;
    EXPECT_EQ(temporariesBelow(servedOut()), std::vector<std::string>{});
    EXPECT_EQ(namedCopiesIn(servedOut()), std::size_t{kFolders * 4});
}

// A stop while a large file's data is under way, and others wait their
// turn with their copies made: no copy is left cut short, and no
// temporary stays once the closing process is done.
TEST_F(FarAwayShare, AStopWithinLargeFilesLeavesNoPartialFile)
{
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        writeLargeFileOfItsOwn(src / name, 3 * fso::kLargeFileBytes);
    const auto dataUnderWay = [this] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(servedOut(), error))
            if (isHiddenTemporary(entry.path().filename().native()) && entry.file_size(error) > 0)
                return true;
        return false;
    };
    Child child(kProgram, args());
    ASSERT_TRUE(eventually([&] { return dataUnderWay() || !child.running(); }, 60s));
    ::kill(child.pid(), SIGINT);
    const ChildResult result = child.finish(60s);

    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_TRUE(result.status == 128 + SIGINT || result.status == 0) << result.status << result.out << result.err;
    std::vector<std::string> wrong;
    EXPECT_TRUE(eventually([&] { return (wrong = leftBehind(servedOut(), src)).empty(); }, 30s)) << firstFew(wrong);
}

// ---------------------------------------------------------------- a lost connection

struct SecondNameCase {
    std::string name;
    std::string secondName;
};

class SecondNameOnAShare : public OnAShare, public ::testing::WithParamInterface<SecondNameCase> {};

// What a lost removal leaves: a finished copy that still has its temporary
// name too, or the hidden name FUSE gave that temporary when it was removed
// while open; sshfs shows each with a link count of one. The next run
// removes that name, says so once, and keeps the copy.
TEST_P(SecondNameOnAShare, GoesInTheNextRun)
{
    writeFile("a/kept.txt", "finished before the connection went", kOld);
    writeFile("a/other.txt", "finished before the connection went too", kOld);
    ASSERT_EQ(vantro().exitCode(), 0);
    const fs::path second = servedOut() / "a" / GetParam().secondName;
    fs::create_hard_link(servedOut() / "a/kept.txt", second);
    fs::remove(log);

    const ChildResult next = vantro();

    EXPECT_EQ(next.exitCode(), 0) << next.out << next.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
    EXPECT_EQ(readFile(servedOut() / "a/kept.txt"), "finished before the connection went");
    EXPECT_EQ(lstatOf(servedOut() / "a/kept.txt").st_nlink, 1u);
    const std::vector<std::string> told = linesWith(readFile(log), kLeftoversRemoved);
    ASSERT_EQ(told.size(), 1u) << readFile(log);
    EXPECT_NE(told[0].find(" 1 件"), std::string::npos) << told[0];
}

INSTANTIATE_TEST_SUITE_P(, SecondNameOnAShare,
                         ::testing::Values(SecondNameCase{"temporary", ".vantro-00000000000000aa.tmp"},
                                           SecondNameCase{"hidden_by_fuse", ".fuse_hidden00000aa000000001"}),
                         [](const auto& info) { return info.param.name; });

// A hidden FUSE name that is no second name belongs to a file some program
// still holds open: it is not the run's, and stays, also where it holds
// what a file beside it holds but for a byte.
TEST_F(OnAShare, AHiddenNameOfAFileHeldOpenStays)
{
    writeFile("a/kept.txt", "kept", kOld);
    ASSERT_EQ(vantro().exitCode(), 0);
    const fs::path hidden = servedOut() / "a/.fuse_hidden00000bb000000002";
    std::ofstream(hidden) << "kepT";
    setModifiedTime(hidden, kOld);
    fs::remove(log);

    const ChildResult next = vantro();

    EXPECT_EQ(next.exitCode(), 0) << next.out << next.err;
    EXPECT_EQ(readFile(hidden), "kepT");
    EXPECT_EQ(linesWith(readFile(log), kLeftoversRemoved), std::vector<std::string>{}) << readFile(log);
}

// sshfs -o reconnect through a proxy whose connections can be cut, as a
// network that goes away for a moment.
class ShareThatReconnects : public ShareTest {
protected:
    ShareThatReconnects() : ShareTest({.oneWay = 2ms, .reconnect = true}) {}
};

// The connection goes while a run writes: a request in flight is lost, and
// with it maybe the removal of a copy's temporary name once the copy had
// its own. The next run, over the connection sshfs made anew, copies what
// is missing, removes such leftovers and says so.
TEST_F(ShareThatReconnects, ALostConnectionLeavesNoSecondNameAfterTheNextRun)
{
    constexpr int kFolders = 10, kFilesEach = 8;
    writeFolders(kFolders, kFilesEach);
    {
        Child cut(kProgram, args());
        ASSERT_TRUE(eventually([&] { return namedCopiesIn(servedOut()) >= 5 || !cut.running(); }, 60s));
        share.proxy()->cutConnections();
        const ChildResult first = cut.finish(120s);
        ASSERT_TRUE(first.exited) << first.err;
    }
    std::size_t leftovers = 0;
    for (const auto& entry : fs::recursive_directory_iterator(servedOut()))
        leftovers += isHiddenTemporary(entry.path().filename().native()) || isSecondHiddenName(entry.path());
    fs::remove(log);

    const ChildResult next = vantro();

    EXPECT_EQ(next.exitCode(), 0) << next.out << next.err;
    EXPECT_EQ(leftBehind(servedOut(), src), std::vector<std::string>{});
    EXPECT_EQ(namedCopiesIn(servedOut()), std::size_t{kFolders * kFilesEach});
    const std::vector<std::string> told = linesWith(readFile(log), kLeftoversRemoved);
    if (leftovers == 0) {
        EXPECT_EQ(told, std::vector<std::string>{});
    } else {
        ASSERT_EQ(told.size(), 1u) << readFile(log);
        EXPECT_NE(told[0].find(" " + std::to_string(leftovers) + " 件"), std::string::npos) << told[0];
    }
    std::cout << leftovers << " leftovers after the lost connection; " << share.proxy()->connectionsTaken()
              << " connections\n";
}

} // namespace
} // namespace vantro::test
