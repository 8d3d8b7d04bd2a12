/*
 * Checks the naming, listing and pruning of dated folders on a real folder tree, plus the keep
 * rule alone on plain lists. The fixture's helpers build marked snapshots, a user's unmarked
 * folders and look-alikes; prune() then runs the removal and collects what its two callbacks
 * report. Tests compare those records with what is left in OUT and, where links or mounts are
 * involved, with the untouched tree beside it. Everything has to be in place before prune(),
 * except in the tests that swap a folder for a link while the removal is under way.
 */
#include "dated_snapshots.h"
#include "folder_lock.h"
#include "snapshot_marks.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vantro::test {
namespace {

// OUT is the fixture's dst; "outside" lies beside it, where no removal may reach.
class DatedSnapshots : public TransferTest {
protected:
    // The base class is built first, so dst and root are ready here. The files give a wrongly
    // followed link something to destroy; outsideTree lists the same entries and has to change
    // with them.
    DatedSnapshots() : out(dst), outside(root / "outside")
    {
        put("outside/kept.txt", "outside");
        put("outside/sub/deep.txt", "outside too");
    }
    // The hook outlives the test that sets it, and the one set below captures that test's
    // variables by reference. Clearing it here also covers a test left early by an ASSERT.
    ~DatedSnapshots() override { setSnapshotRemovalHookForTesting({}); }

    // Writes a file below the temporary folder, making its folders.
    void put(const fs::path& relative, const std::string& content) { writeFile(relative, content, 0, root); }

    // A dated folder with a file and a subfolder holding one, as a run of
    // ours names it.
    void makeSnapshot(const std::string& name, bool withFailures = false)
    {
        makeUsersOwn(name);
        // The mark is what sets a snapshot of ours apart from a user's folder, and it is made
        // after the folder. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_FALSE(markSnapshot(out, name, withFailures));
    }

    // The same, made by the user: no mark.
    void makeUsersOwn(const std::string& name)
    {
        // Each file holds its folder's name, so a tree left in place can be told from that of
        // another date.
        put("dst/" + name + "/file.txt", name);
        put("dst/" + name + "/sub/inner.txt", name);
    }

    // Things in OUT that only look like snapshots, and must outlive every removal.
    void makeLookAlikes()
    {
        // A link and a plain file whose names are valid dates: only a look at the entry's type,
        // without following the link, tells them from a snapshot.
        fs::create_directory_symlink(outside, out / "20261201");
        put("dst/20261202", "a file with a dated name");
        // Seven digits, nine digits, month 13, 30 February, 29 February in a common year, twelve
        // digits, second 60, and no digits at all.
        for (const char* name : {"2026122", "202612201", "20261301", "20260230", "20250229", "202612201530",
                                 "20261220153060", "notes"})
            put(fs::path("dst") / name / "keep.txt", name);
    }

    // Both callbacks append, so the order of removal is kept, and a second call within a test
    // would add to the first one's records.
    void prune(int keep, const std::string& thisRun)
    {
        pruneSnapshots(
            out, keep, thisRun, [this](const std::string& name) { removed.push_back(name); },
            [this](const std::string& path, std::error_code error) { failures.emplace_back(path, error); });
    }

    // An error while listing fails the test without stopping it; the names come back in the order
    // datedFoldersIn gave them.
    std::vector<std::string> datedFolders()
    {
        std::error_code error;
        std::vector<std::string> names = datedFoldersIn(out, error);
        EXPECT_FALSE(error) << error.message();
        return names;
    }

    std::string failureText() const
    {
        std::string text;
        for (const auto& [path, error] : failures)
            text += path + ": " + error.message() + "\n";
        return text;
    }

    fs::path out;
    fs::path outside;
    // What treeOf must find in the outside folder after a removal: names, folders and contents, so
    // a deleted or a rewritten file would both show.
    const std::map<std::string, std::string> outsideTree{{"kept.txt", "outside"},
                                                         {"sub", "<dir>"},
                                                         {"sub/deep.txt", "outside too"}};
    // Names of the removed folders, in the order they were reported.
    std::vector<std::string> removed;
    // The full path that could not be removed, which may lie deep inside a snapshot, with its
    // error.
    std::vector<std::pair<std::string, std::error_code>> failures;
};

// --- names -------------------------------------------------------------------

struct NameCase {
    const char* name;
    bool dated;
};

class DatedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DatedNames, OnlyValidDatesAndTimesOfExactlyEightOrFourteenDigitsAreDated)
{
    EXPECT_EQ(isDatedFolderName(GetParam().name), GetParam().dated) << GetParam().name;
}

// Leap years set several rows apart: 2024 and 2000 have a 29 February, 2025 and 2100 do not, as a
// century is a leap year only when 400 divides it. Year 0000, minute 60 and hour 24 are refused.
// "+2026122" has eight characters and would read as a number, so neither length nor a number
// parser is enough.
INSTANTIATE_TEST_SUITE_P(, DatedNames,
                         ::testing::Values(NameCase{"20261220", true}, NameCase{"20261220153000", true},
                                           NameCase{"20261231235959", true}, NameCase{"20240229", true},
                                           NameCase{"20000229", true}, NameCase{"2026122", false},
                                           NameCase{"202612201", false}, NameCase{"20261301", false},
                                           NameCase{"20261200", false}, NameCase{"20260230", false},
                                           NameCase{"20250229", false}, NameCase{"21000229", false},
                                           NameCase{"00000101", false}, NameCase{"202612201530", false},
                                           NameCase{"20261220153060", false}, NameCase{"20261220156000", false},
                                           NameCase{"20261220240000", false}, NameCase{"2026122a", false},
                                           NameCase{"+2026122", false}, NameCase{"notes", false},
                                           NameCase{"", false}));

// --- listing -----------------------------------------------------------------

TEST_F(DatedSnapshots, ListsRealDatedFoldersOldestFirstWithDaysAtMidnight)
{
    makeLookAlikes();
    // Made out of order, so the listing cannot just echo the order of creation. A day comes
    // directly before its own midnight: 20261220, then 20261220000000. Comparing the names as text
    // gives this order; comparing them as numbers would put every fourteen-digit name after every
    // eight-digit one.
    for (const char* name : {"20261221", "20261220153000", "20261220000000", "20261220", "20261219235959"})
        makeSnapshot(name);
    EXPECT_EQ(datedFolders(), (std::vector<std::string>{"20261219235959", "20261220", "20261220000000",
                                                        "20261220153000", "20261221"}));
}

TEST_F(DatedSnapshots, ListingAMissingOutFails)
{
    std::error_code error;
    // An unreadable OUT gives an empty list as well, so the error is what tells it from an OUT
    // without snapshots.
    EXPECT_TRUE(datedFoldersIn(root / "missing", error).empty());
    EXPECT_TRUE(error);
}

struct PreviousCase {
    const char* name;
    const char* thisRun;
    // Empty when no snapshot lies before this run.
    std::optional<std::string> previous;
};

class PreviousSnapshots : public DatedSnapshots, public ::testing::WithParamInterface<PreviousCase> {};

TEST_P(PreviousSnapshots, IsTheNewestRealDatedFolderBeforeThisRun)
{
    makeLookAlikes();
    // Newer than the real snapshots, so a run named 20261231 meets this link first and has to pass
    // over it to 20261205093000.
    fs::create_directory_symlink(outside, out / "20261230");
    for (const char* name : {"20261201120000", "20261204", "20261204000000", "20261205093000", "20261125"})
        makeSnapshot(name);
    EXPECT_EQ(previousSnapshot(out, GetParam().thisRun), GetParam().previous);
}

// "Before" is strict and goes by the order of the listing. For 20261204, its midnight twin comes
// later and the folder itself does not count, which leaves 20261201120000. For 20261203, the
// nearest earlier name, 20261202, is a plain file and is skipped. "latest" sorts after the digits
// as text, yet must yield nothing rather than the newest snapshot.
INSTANTIATE_TEST_SUITE_P(
    , PreviousSnapshots,
    ::testing::Values(PreviousCase{"SecondsAfterADay", "20261204093000", "20261204000000"},
                      PreviousCase{"ADayAfterSeconds", "20261205", "20261204000000"},
                      PreviousCase{"ADayBeforeItsMidnightTwin", "20261204", "20261201120000"},
                      PreviousCase{"MidnightAfterItsDayTwin", "20261204000000", "20261204"},
                      PreviousCase{"ThisRunExistsAlready", "20261205093000", "20261204000000"},
                      PreviousCase{"SkipsAFileWithADatedName", "20261203", "20261201120000"},
                      PreviousCase{"NewerThanAllSkipsALinkWithADatedName", "20261231", "20261205093000"},
                      PreviousCase{"OlderThanAll", "20261124235959", std::nullopt},
                      PreviousCase{"TheOldestItself", "20261125", std::nullopt},
                      PreviousCase{"NotADatedName", "latest", std::nullopt}));

TEST_F(DatedSnapshots, NoPreviousSnapshotInAMissingOut)
{
    // Here a missing OUT is no error to the caller: it simply has no earlier snapshot, as on a
    // first run.
    EXPECT_EQ(previousSnapshot(root / "missing", "20261220"), std::nullopt);
}

// --- which folders go --------------------------------------------------------

struct PruneCase {
    const char* name;
    int keep;
    const char* thisRun;
    std::vector<std::string> removed;  // oldest first
    // Leaves out the user's own 20261105, which is in OUT in all the cases and is added by the
    // test.
    std::vector<std::string> left;
};

class PruneSnapshots : public DatedSnapshots, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(PruneSnapshots, RemovesTheOldestBeyondTheNewestAndNothingElse)
{
    makeLookAlikes();
    for (const char* name : {"20261101", "20261110120000", "20261120", "20301231"})
        makeSnapshot(name);
    // Older than three of the four snapshots, so it would be among the first to go if unmarked
    // folders were counted.
    makeUsersOwn("20261105");
    // Taken before the removal: everything that is no snapshot, judged by the first part of its
    // path. The three prefixes bring back entries with a valid date that are still not ours: the
    // link, the plain file and the user's folder. Names starting with ".vantro-" are kept out of
    // the comparison.
    const std::map<std::string, std::string> lookAlikes = [&] {
        std::map<std::string, std::string> tree;
        for (const auto& [path, content] : treeOf(out))
            if ((!isDatedFolderName(fs::path(path).begin()->native()) && !path.starts_with(".vantro-"))
                || path.starts_with("20261201") || path.starts_with("20261202") || path.starts_with("20261105"))
                tree[path] = content;
        return tree;
    }();

    prune(GetParam().keep, GetParam().thisRun);

    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, GetParam().removed);
    std::vector<std::string> left = GetParam().left;  // and the user's own, in its place
    // Puts the user's folder at its sorted place, before the first later name: {20301231} becomes
    // {20261105, 20301231}, while a list starting with 20261101 gets it second.
    left.insert(std::find_if(left.begin(), left.end(), [](const std::string& name) { return name > "20261105"; }),
                "20261105");
    EXPECT_EQ(datedFolders(), left);
    std::map<std::string, std::string> after = treeOf(out);
    // Drops what was not recorded before, such as surviving snapshots. A look-alike that vanished
    // or changed still makes the two maps differ.
    std::erase_if(after, [&](const auto& entry) { return !lookAlikes.contains(entry.first); });
    EXPECT_EQ(after, lookAlikes);
    EXPECT_EQ(treeOf(outside), outsideTree);
}

// This run takes one of the places even if its folder does not exist yet: with keep 1 and run
// 20261231, all three older snapshots go. Names later than this run stay and take no place, so
// with run 20261120 and keep 1 that folder stays beside 20301231. With run 20261101 nothing is
// older, so nothing goes. A keep of 0 turns pruning off instead of removing everything.
INSTANTIATE_TEST_SUITE_P(
    , PruneSnapshots,
    ::testing::Values(
        PruneCase{"KeepOne", 1, "20301231", {"20261101", "20261110120000", "20261120"}, {"20301231"}},
        PruneCase{"KeepTwo", 2, "20301231", {"20261101", "20261110120000"}, {"20261120", "20301231"}},
        PruneCase{"KeepThree", 3, "20301231", {"20261101"}, {"20261110120000", "20261120", "20301231"}},
        PruneCase{"KeepMoreThanThereAre", 9, "20301231", {}, {"20261101", "20261110120000", "20261120", "20301231"}},
        PruneCase{"ThisRunBeforeAFutureFolder", 1, "20261120", {"20261101", "20261110120000"},
                  {"20261120", "20301231"}},
        PruneCase{"ThisRunTheOldest", 2, "20261101", {}, {"20261101", "20261110120000", "20261120", "20301231"}},
        PruneCase{"ThisRunNotMadeYet", 1, "20261231", {"20261101", "20261110120000", "20261120"}, {"20301231"}},
        PruneCase{"KeepNothingRemovesNothing", 0, "20301231", {},
                  {"20261101", "20261110120000", "20261120", "20301231"}}));

// --- which snapshots --keep takes, by the rules alone ------------------------

struct RuleCase {
    const char* name;
    std::vector<MadeSnapshot> snapshots;  // oldest first
    int keep;
    const char* thisRun;
    std::vector<std::string> removed;
};

class KeepRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(KeepRules, KeepTheNewestAndTheNewestWholeOneAndLeaveFutureNames)
{
    const RuleCase& c = GetParam();
    // The current time is passed in as text, so these cases do not depend on the clock: noon on 30
    // December 2026.
    EXPECT_EQ(snapshotsToRemove(c.snapshots, c.keep, c.thisRun, "20261230120000"), c.removed);
}

// The flag is true when the run that made the snapshot had failures; a whole one has false.
const MadeSnapshot kWhole1{"20261201", false}, kWhole2{"20261202", false}, kFailed3{"20261203", true},
    kFailed4{"20261204", true}, kToday{"20261230", false}, kTodayFailed{"20261230", true};

// In the first row keep 2 covers the failed 20261230 and 20261203, and 20261202 stays on top of
// these as the newest whole one, so only 20261201 goes. If no snapshot is whole, nothing extra is
// kept. In the row with future names, 20261231 and 99991231 use up no place, which leaves the two
// for 20261230 and 20261202. The snapshot of 11:59:59 is before the given noon and so counts as an
// ordinary one.
INSTANTIATE_TEST_SUITE_P(
    , KeepRules,
    ::testing::Values(
        RuleCase{"FailuresDoNotStopThePruning", {kWhole1, kWhole2, kFailed3, kTodayFailed}, 2, "20261230",
                 {"20261201"}},
        RuleCase{"TheNewestWholeOneStaysBeyondTheNewest", {kWhole1, kFailed3, kFailed4, kTodayFailed}, 1, "20261230",
                 {"20261203", "20261204"}},
        RuleCase{"NoWholeOneAtAll", {kFailed3, kFailed4, kTodayFailed}, 1, "20261230", {"20261203", "20261204"}},
        RuleCase{"AWholeRunTodayLetsTheOlderWholeOnesGo", {kWhole1, kWhole2, kToday}, 1, "20261230",
                 {"20261201", "20261202"}},
        RuleCase{"AFutureNameTakesNoPlaceAndStays", {kWhole1, kWhole2, kToday, {"20261231", false}, {"99991231", false}},
                 2, "20261230", {"20261201"}},
        RuleCase{"TheSecondsOfTodayAreNotTheFuture", {kWhole1, {"20261230115959", false}}, 1, "20261230115959",
                 {"20261201"}},
        RuleCase{"ThisRunNotNamedYetCountsAsTheNewest", {kWhole1, kWhole2}, 2, "20261230", {"20261201"}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// A run writing into a snapshot (the window's, into OUT/20261101) holds it.
TEST_F(DatedSnapshots, ASnapshotThatARunHoldsIsLeftWhole)
{
    makeSnapshot("20261101");
    makeSnapshot("20261110");
    makeSnapshot("20261120");
    FolderLock run;
    // Held until the test ends, so the removal finds the oldest snapshot in use.
    ASSERT_EQ(run.tryToTake(out / "20261101"), LockOutcome::Held);

    prune(1, "20261120");

    // A busy snapshot is reported and passed over; the next one still goes.
    EXPECT_EQ(removed, std::vector<std::string>{"20261110"});
    ASSERT_EQ(failures.size(), 1u) << failureText();
    EXPECT_EQ(failures[0].first, (out / "20261101").native());
    EXPECT_EQ(failures[0].second, std::errc::device_or_resource_busy);
    // Nothing inside may be gone either: finding out about the lock after deleting a few files
    // would be too late.
    EXPECT_EQ(treeOf(out / "20261101"), (std::map<std::string, std::string>{
                                            {"file.txt", "20261101"}, {"sub", "<dir>"}, {"sub/inner.txt", "20261101"}}));
}

TEST_F(DatedSnapshots, ARemovedSnapshotLosesItsMarkAndAKeptOneKeepsIt)
{
    makeSnapshot("20261101");
    makeSnapshot("20261110");
    makeSnapshot("20261120", true);
    // The newest place goes to 20261120, which had failures, so 20261110 stays as the newest whole
    // one and just 20261101 is removed, along with its mark.
    prune(1, "20261120");
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(snapshotMarks(out), (std::map<std::string, bool>{{"20261110", false}, {"20261120", true}}));
}

TEST_F(DatedSnapshots, TheMarkOfASnapshotRemovedByHandIsForgottenAndMakesNoLaterFolderOurs)
{
    makeSnapshot("20261101");
    makeSnapshot("20261120");
    fs::remove_all(out / "20261101");
    // The removal has to run between the deletion by hand and the user's new folder: it drops
    // marks whose folder is gone. A stale mark would make the new 20261101 count as ours, and a
    // later run could delete it.
    prune(1, "20261120");
    makeUsersOwn("20261101");
    EXPECT_EQ(snapshotMarks(out), (std::map<std::string, bool>{{"20261120", false}}));
    std::error_code error;
    EXPECT_EQ(snapshotsIn(out, error), (std::vector<MadeSnapshot>{{"20261120", false}}));
}

TEST_F(DatedSnapshots, TheRunBeforeIsTheNewestSnapshotOfOursAndAUsersFolderOnlyWhereNoneIsOurs)
{
    makeUsersOwn("20261110");
    EXPECT_EQ(previousSnapshot(out, "20261120"), "20261110");
    // Older than the user's 20261110, yet chosen from now on: a marked snapshot goes before a
    // later unmarked folder.
    makeSnapshot("20261101");
    EXPECT_EQ(previousSnapshot(out, "20261120"), "20261101");
}

// --- what a snapshot may hold ------------------------------------------------

TEST_F(DatedSnapshots, ALinkInASnapshotIsRemovedAsALinkAndWhatItPointsToStays)
{
    makeSnapshot("20261101");
    fs::create_directory_symlink(outside, out / "20261101/sub/to-folder");
    fs::create_symlink(outside / "kept.txt", out / "20261101/to-file");
    // Resolved from the folder holding the link: up from 20261101 and from dst, then into the
    // outside folder.
    fs::create_symlink("../../outside", out / "20261101/relative");
    fs::create_symlink(root / "missing", out / "20261101/dangling");
    makeSnapshot("20261120");

    prune(1, "20261120");

    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(treeOf(outside), outsideTree);
}

TEST_F(DatedSnapshots, FoldersTheOwnerMayNotWriteOrOpenAreRemovedAllTheSame)
{
    makeSnapshot("20261101");
    put("dst/20261101/read-only/a.txt", "a");
    put("dst/20261101/read-only/inner/b.txt", "b");
    put("dst/20261101/closed/c.txt", "c");
    put("dst/20261101/write-only/d.txt", "d");
    // The files are written first, since these modes would stop an ordinary user from adding them.
    // 0555 forbids deleting entries, 0 forbids listing and entering, 0300 allows entering and
    // deleting but not listing, and 0500 on the snapshot itself protects all of its entries.
    fs::permissions(out / "20261101/read-only/inner", fs::perms(0555));
    fs::permissions(out / "20261101/read-only", fs::perms(0555));
    fs::permissions(out / "20261101/closed", fs::perms(0));
    fs::permissions(out / "20261101/write-only", fs::perms(0300));
    fs::permissions(out / "20261101", fs::perms(0500));
    makeSnapshot("20261120");
    {
        // Root passes over permission bits, so without this the test would prove nothing. The
        // block ends before the results are checked.
        PermissionsBind bind;
        if (!bind.ok())
            GTEST_SKIP() << "cannot make permissions bind root";
        prune(1, "20261120");
    }
    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(datedFolders(), std::vector<std::string>{"20261120"});
}

TEST_F(DatedSnapshots, ReadOnlyOutIsNotMadeWritable)
{
    makeSnapshot("20261101");
    makeSnapshot("20261120");
    fs::permissions(out, fs::perms(0555));
    {
        PermissionsBind bind;
        if (!bind.ok())
            GTEST_SKIP() << "cannot make permissions bind root";
        prune(1, "20261120");
    }
    // Read before the mode is put back, or the check would see the test's own 0755. Putting it
    // back comes before the ASSERT, which may leave the test.
    const fs::perms mode = fs::status(out).permissions();
    fs::permissions(out, fs::perms(0755));
    EXPECT_EQ(mode, fs::perms(0555));
    EXPECT_TRUE(removed.empty());
    ASSERT_EQ(failures.size(), 1u) << failureText();
    EXPECT_EQ(failures[0].first, (out / "20261101").native());
    // Removing a folder needs write permission on its parent. Modes inside a snapshot may be
    // changed to delete it, but OUT belongs to the user, so the refusal is reported.
    EXPECT_EQ(failures[0].second, std::errc::permission_denied);
    EXPECT_TRUE(fs::is_directory(out / "20261101"));
}

// Makes `levels` nested folders below `top`, each holding a file, without
// ever naming a path longer than one level.
void makeDeepTree(const fs::path& top, int levels)
{
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Calls relative to an open folder keep the names one byte long; at 2,000 levels a full path
    // would need about 4,000 bytes on top of that of `top`.
    for (int level = 0; level < levels; ++level) {
        const int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
        // Opened through the current folder, which can be closed only after this. No more than two
        // folders are open at once, however deep the tree.
        const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
    }
    ::close(folder);
}

// The process may hold no more than `count` descriptors while this lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t count)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Only the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again in the destructor.
        const rlimit limit{count, saved_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(DatedSnapshots, ATreeDeeperThanTheDescriptorLimitIsRemoved)
{
    makeSnapshot("20261101");
    makeDeepTree(out / "20261101", 2000);
    makeSnapshot("20261120");
    {
        // With 2,000 levels and 128 descriptors, a removal that kept one folder open per level
        // would run out long before the bottom. The limit covers the removal alone, not the
        // building or the checks.
        DescriptorLimit limit(128);
        prune(1, "20261120");
    }
    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(datedFolders(), std::vector<std::string>{"20261120"});
}

// A folder of another place mounted again below `at`; mounted() is false
// where mounting is not allowed.
class BindMount {
public:
    BindMount(const fs::path& from, const fs::path& at) : at_(at)
    {
        fs::create_directories(at);
        // Mounting usually needs privileges. A refusal is remembered rather than reported, so the
        // test can skip.
        mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        // Detaching works even while the mount is in use. A mount left behind would let whatever
        // deletes the tree below `at` reach the files of `from`.
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(DatedSnapshots, AFilesystemMountedInASnapshotIsLeftAloneAndTheSnapshotStays)
{
    makeSnapshot("20261101");
    makeSnapshot("20261110");
    makeSnapshot("20261120");
    ScratchFilesystem scratch(out / "20261101/sub/mounted", "1m");
    if (!scratch.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Written after mounting, so the file lies on the tmpfs and not in the folder hidden beneath
    // it.
    put("dst/20261101/sub/mounted/on-tmpfs.txt", "tmpfs");

    prune(1, "20261120");

    EXPECT_EQ(removed, std::vector<std::string>{"20261110"});
    ASSERT_EQ(failures.size(), 1u) << failureText();
    // The failure names the mount point, not the snapshot, and the folders above it, which cannot
    // go either, add no failures of their own.
    EXPECT_EQ(failures[0].first, (out / "20261101/sub/mounted").native());
    EXPECT_EQ(failures[0].second, std::errc::cross_device_link);
    EXPECT_EQ(readFile(out / "20261101/sub/mounted/on-tmpfs.txt"), "tmpfs");
    // Unlike a snapshot held by a run, this one is not left whole: file.txt and sub/inner.txt are
    // gone, and just the folders leading to the mount remain.
    EXPECT_EQ(namesIn(out / "20261101"), std::vector<std::string>{"sub"});
    EXPECT_EQ(namesIn(out / "20261101/sub"), std::vector<std::string>{"mounted"});
}

TEST_F(DatedSnapshots, AFolderMountedAgainInASnapshotIsLeftAlone)
{
    makeSnapshot("20261101");
    makeSnapshot("20261120");
    // A bind mount of a folder from the same filesystem has the same device number as its
    // surroundings, so comparing device numbers would not notice it.
    BindMount bound(outside, out / "20261101/sub/bound");
    if (!bound.mounted())
        GTEST_SKIP() << "cannot bind-mount here";

    prune(1, "20261120");

    EXPECT_TRUE(removed.empty());
    ASSERT_EQ(failures.size(), 1u) << failureText();
    EXPECT_EQ(failures[0].first, (out / "20261101/sub/bound").native());
    EXPECT_EQ(failures[0].second, std::errc::cross_device_link);
    EXPECT_EQ(treeOf(outside), outsideTree);
}

TEST_F(DatedSnapshots, AFolderSwappedForALinkDuringTheRemovalIsNotFollowed)
{
    makeSnapshot("20261101");
    put("dst/20261101/sub/swapped/inside.txt", "moved away");
    makeSnapshot("20261120");
    // The hook gets a path relative to OUT. When the chosen folder is reached, it is moved away
    // and a link to the outside folder takes its name, as another process might do in the middle
    // of a removal.
    setSnapshotRemovalHookForTesting([&](const std::string& relative) {
        if (relative != "20261101/sub/swapped")
            return;
        fs::rename(out / relative, root / "moved-away");
        fs::create_directory_symlink(outside, out / relative);
    });

    prune(1, "20261120");

    // The link is deleted as an entry of the snapshot, so the removal completes without a failure,
    // while both the link's target and the folder moved away keep their files.
    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(treeOf(outside), outsideTree);
    EXPECT_EQ(readFile(root / "moved-away/inside.txt"), "moved away");
}

TEST_F(DatedSnapshots, ADatedFolderSwappedForALinkBeforeItsTurnIsLeftAlone)
{
    makeSnapshot("20261101");
    makeSnapshot("20261110");
    makeSnapshot("20261120");
    pruneSnapshots(
        out, 1, "20261120",
        [&](const std::string& name) {
            // The report about 20261101 comes before the turn of 20261110, which makes this
            // callback the moment for the swap: the folder was already chosen for removal when it
            // became a link.
            removed.push_back(name);
            fs::rename(out / "20261110", root / "moved-away");
            fs::create_directory_symlink(outside, out / "20261110");
        },
        [&](const std::string& path, std::error_code error) { failures.emplace_back(path, error); });

    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    ASSERT_EQ(failures.size(), 1u) << failureText();
    EXPECT_EQ(failures[0].first, (out / "20261110").native());
    // A link in place of a whole snapshot stays and is reported, whereas one found inside a
    // snapshot is deleted with it.
    EXPECT_TRUE(fs::is_symlink(out / "20261110"));
    EXPECT_EQ(treeOf(outside), outsideTree);
}

TEST_F(DatedSnapshots, OutGivenAsALinkIsFollowedOnce)
{
    makeSnapshot("20261101");
    makeSnapshot("20261120");
    // The user may give OUT itself as a link, so that one is followed; the dated names below it
    // are still not.
    fs::create_directory_symlink(out, root / "out-link");
    pruneSnapshots(
        root / "out-link", 1, "20261120", [&](const std::string& name) { removed.push_back(name); },
        [&](const std::string& path, std::error_code error) { failures.emplace_back(path, error); });
    EXPECT_TRUE(failures.empty()) << failureText();
    EXPECT_EQ(removed, std::vector<std::string>{"20261101"});
    EXPECT_EQ(datedFolders(), std::vector<std::string>{"20261120"});
}

TEST_F(DatedSnapshots, AMissingOutIsOneFailure)
{
    pruneSnapshots(
        root / "missing", 1, "20261120", [&](const std::string& name) { removed.push_back(name); },
        [&](const std::string& path, std::error_code error) { failures.emplace_back(path, error); });
    EXPECT_TRUE(removed.empty());
    // One failure for OUT as a whole, under the path as it was given, and no report of a removal.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, (root / "missing").native());
    EXPECT_EQ(failures[0].second, std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace vantro::test
