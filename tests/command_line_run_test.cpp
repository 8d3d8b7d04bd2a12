// The command line's runs of a stored tab, into dated folders, with copies
// read back, and stopped by signals.

#include "command_line_fixture.h"
#include "child_process.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "snapshot_marks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vantro::test {
using support::ChildResult;
using support::Child;
using support::runChild;
namespace {

using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// The same command line, with a hook that spoils each copy named "corrupt*"
// between its write and its read-back.
const fs::path kVerifyRunner = VANTRO_VERIFY_RUNNER;

// GoogleTest appends this to the test's name, so the name of a case must be unique within its
// table and hold only letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Read in binary so that the CR LF line ends of a legacy settings file compare byte for byte. A
// file that cannot be opened yields an empty string.
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The struct starts zeroed, so a failed stat gives time 0, which cannot pass for the time that
// writeSettings() sets.
struct timespec modifiedTimeOf(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// The program under its own name in a folder of the test, so that the
// settings file beside it is the test's.
class StoredTab : public TransferTest {
protected:
    // The members are initialised in the order of their declaration, so bin must stay declared
    // before the two paths built from it.
    StoredTab() : bin(root / "bin"), program(bin / "vantro"), settingsFile(bin / "Vantro.ini")
    {
        fs::create_directory(bin);
        std::error_code error;
        // A hard link gives the program a second path without copying its bytes. The error_code
        // overload keeps a refused link, as between two filesystems, from throwing, and the copy
        // below takes over.
        fs::create_hard_link(kProgram, program, error);
        if (error)
            fs::copy_file(kProgram, program);
    }

    // The fixed past time makes a rewrite with identical bytes visible too: it would move the
    // modification time to the present, which expectSettingsUntouched() checks. Call this before
    // the run, and pass the same bytes to both methods.
    void writeSettings(const std::string& bytes)
    {
        std::ofstream(settingsFile, std::ios::binary) << bytes;
        setModifiedTime(settingsFile, 1'500'000'000);
    }

    // The settings file is read, never written.
    void expectSettingsUntouched(const std::string& bytes)
    {
        // Three checks together: the bytes are the same, the time was not moved, and nothing such
        // as a temporary or a backup was left beside the program. The list is in byte order, where
        // "V" sorts before "v".
        EXPECT_EQ(bytesOf(settingsFile), bytes);
        EXPECT_EQ(modifiedTimeOf(settingsFile).tv_sec, 1'500'000'000);
        EXPECT_EQ(namesIn(bin), (std::vector<std::string>{"Vantro.ini", "vantro"}));
    }

    fs::path bin;
    fs::path program;
    fs::path settingsFile;
};

// One stored tab and the run made from it. The settings are the file's whole text, so that a case
// controls its line ends and encoding as well as its keys.
struct TabCase {
    const char* name;
    std::string settings;  // "@" stands for the test's folder
    std::vector<std::string> args;
    const char* in;        // the stored IN below the test's folder
    bool moved;            // the stored or given mode moved the files
};

// 表ソフト in Shift-JIS, as the old Windows program stored it; its 0x5C
// trail bytes are no path separators.
const char kShiftJisName[] = "\x95\x5c\x83\x5c\x83\x74\x83\x67";
const char kUtf8Name[] = "表ソフト";

// Joins the fixture with the table, so that each case gets a fresh folder and its own settings
// file.
class StoredTabs : public StoredTab, public ::testing::WithParamInterface<TabCase> {};

TEST_P(StoredTabs, RunWithTheStoredPairAndModeAndLeaveTheSettingsAlone)
{
    const TabCase& c = GetParam();
    std::string settings = c.settings;
    for (std::size_t at; (at = settings.find('@')) != std::string::npos;)
        settings.replace(at, 1, root.native());
    writeSettings(settings);
    const fs::path in = root / c.in;
    writeFile("a.txt", "a", 0, in);
    writeFile("sub/b.txt", "b", 0, in);
    const ChildResult result = runChild(program, c.args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSeconds(result.out),
              std::string("処理を完了しました。\n")
                  + (c.moved ? "集計 移動 2 件、置換 0 件、スキップ 0 件、失敗 0 件、0 バイト\n"
                             : "集計 コピー 2 件、置換 0 件、スキップ 0 件、失敗 0 件、2 バイト\n"));
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}}));
    EXPECT_EQ(fs::exists(in / "a.txt"), !c.moved);
    expectSettingsUntouched(settings);
}

INSTANTIATE_TEST_SUITE_P(
    , StoredTabs,
    ::testing::Values(
        TabCase{"stored_move", "[Folder2]\nIN=@/src\nOUT=@/dst/\nMODE=1\n", {"--run", "2"}, "src", true},
        TabCase{"stored_mode_overridden", "[Folder2]\nIN=@/src\nOUT=@/dst\nMODE=1\n", {"--run", "2", "--mode", "copy"},
                "src", false},
        TabCase{"legacy_shift_jis_file",
                std::string("[Folder4]\r\nIN=@/") + kShiftJisName + "\r\nOUT=@/dst\r\nMODE=0\r\n[Folder5]\r\nIN=\r\n",
                {"--run", "4"}, kUtf8Name, false}),
    caseName<TabCase>);

// The file can be read and holds another tab, with only its IN. Asking for tab 3 must end with
// status 2 and name both the missing tab and the settings file that was searched.
TEST_F(StoredTab, ATabWithNothingStoredIsRefused)
{
    const std::string settings = "[Folder1]\nIN=/somewhere\n";
    writeSettings(settings);
    const ChildResult result = runChild(program, {"--run", "3"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("設定ファイルにタブ Folder3 のINフォルダとOUTフォルダがありません。\n"
                                       "設定ファイル: " + settingsFile.native()))
        << result.err;
    expectSettingsUntouched(settings);
}

// A settings file that cannot be read is named as such, with the reason,
// rather than taken for one without the tab.
struct UnreadableCase {
    const char* name;
    // Puts the unreadable thing at the given path. It runs inside the test, once the fixture's
    // folder exists, not when the table is built.
    std::function<void(const fs::path&)> make;
    const char* reason;
};

class UnreadableSettings : public StoredTab, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableSettings, AreRefusedWithTheReason)
{
    const UnreadableCase& c = GetParam();
    // Root passes the permission check on reading, so this case could not produce its error there.
    // The other cases do not depend on the user and still run.
    if (std::string(c.name) == "no_read_permission" && ::geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000";
    c.make(settingsFile);
    const ChildResult result = runChild(program, {"--run", "1"});
    EXPECT_EQ(result.status, 2);
    // The reason is followed by the path of the settings file, so that the user can tell which
    // file to look at.
    EXPECT_TRUE(result.err.starts_with(std::string("設定ファイルを読めません (") + c.reason + ")。\n"
                                       "設定ファイル: " + settingsFile.native()))
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    , UnreadableSettings,
    ::testing::Values(
        UnreadableCase{"a_folder", [](const fs::path& p) { fs::create_directory(p); }, "ファイルではなくフォルダです"},
        UnreadableCase{"a_fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "通常のファイルではありません"},
        UnreadableCase{"no_read_permission",
                       [](const fs::path& p) {
                           // The content is a complete, valid tab, so that the missing permission
                           // is the only thing left to refuse.
                           std::ofstream(p) << "[Folder1]\nIN=/a\nOUT=/b\n";
                           ::chmod(p.c_str(), 0);
                       },
                       "アクセスが拒否されました"}),
    caseName<UnreadableCase>);

// Without a Vantro.ini beside the program the tab is read from the config
// folder, as the window would have stored it there.
TEST_F(StoredTab, ATabStoredInTheConfigFolderIsRunWhenNoneIsBesideTheProgram)
{
    // No writeSettings() here: the folder beside the program must stay without a settings file, or
    // the config folder would not be consulted.
    const fs::path config = root / "config";
    fs::create_directories(config / "Vantro");
    const std::string settings = "[Folder1]\nIN=" + src.native() + "\nOUT=" + dst.native() + "\nMODE=0\n";
    std::ofstream(config / "Vantro" / "Vantro.ini") << settings;
    writeFile("a.txt", "a");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The variable is set in this process for the child to inherit and removed straight after the
    // run, before the checks, so that later tests in the same process do not see it.
    const ChildResult result = runChild(program, {"--run", "1"});
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "a"}}));
    EXPECT_EQ(namesIn(bin), std::vector<std::string>{"vantro"}) << "nothing is made beside the program";
    EXPECT_EQ(readFile(config / "Vantro" / "Vantro.ini"), settings);
}

// ---------------------------------------------------------------- dated folders

std::string localNow(const char* format)
{
    // Local time, because the names of the dated folders are compared with it.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Room for the longest format used here, 14 digits, and its terminating null.
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

struct DatedCase {
    const char* name;
    const char* option;
    const char* format;
    // The exact length of the folder's name: 8 for a day, 14 for a second. It catches a name in
    // the other format, which could otherwise sort between the two bounds.
    std::size_t digits;
    bool outMissing;  // OUT itself is made with --create-out
};

class DatedFolders : public StoredTab, public ::testing::WithParamInterface<DatedCase> {};

TEST_P(DatedFolders, AreMadeUnderOutAsTheDateButtonNamesThem)
{
    const DatedCase& c = GetParam();
    const fs::path out = c.outMissing ? root / "new/out" : dst;
    const std::string settings = "[Folder1]\nIN=" + src.native() + "\nOUT=" + out.native() + "\nMODE=0\n";
    writeSettings(settings);
    writeFile("a.txt", "a");
    std::vector<std::string> args = {"--run", "1", "--dated", c.option};
    if (c.outMissing)
        args.push_back("--create-out");
    const std::string before = localNow(c.format);
    const ChildResult result = runChild(program, args);
    const std::string after = localNow(c.format);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> names = namesIn(out);
    // Beside it, its mark: the run ended.
    EXPECT_EQ(std::erase_if(names, [](const std::string& name) { return name.starts_with(".vantro-ended-"); }), 1u);
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names.front();
    EXPECT_EQ(name.size(), c.digits);
    EXPECT_TRUE(name >= before && name <= after) << before << " " << name << " " << after;
    EXPECT_EQ(treeOf(out / name), (Tree{{"a.txt", "a"}}));
    expectSettingsUntouched(settings);
}

INSTANTIATE_TEST_SUITE_P(, DatedFolders,
                         ::testing::Values(DatedCase{"day", "day", "%Y%m%d", 8, false},
                                           DatedCase{"second", "second", "%Y%m%d%H%M%S", 14, false},
                                           DatedCase{"day_under_a_created_out", "day", "%Y%m%d", 8, true}),
                         caseName<DatedCase>);

// ---------------------------------------------------------------- backups that cost only what changed

ino_t inodeOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DatedBackups : public TransferTest {
protected:
    // A first backup, as an earlier day's run left it.
    void backUpOnAnEarlierDay(const std::string& name)
    {
        const ChildResult first = runChild(kProgram, {"--in", src.native(), "--out", dst.native(), "--dated", "day"});
        ASSERT_EQ(first.status, 0) << first.err;
        fs::rename(dst / localNow("%Y%m%d"), dst / name);
    }
    // A snapshot as a run of ours left it on an earlier day.
    void madeEarlier(const std::string& name)
    {
        writeFile(name + "/kept.txt", "x", 0, dst);
        ASSERT_FALSE(markSnapshot(dst, name, false));
    }
    ChildResult backUpToday(std::vector<std::string> more)
    {
        std::vector<std::string> args = {"--in", src.native(), "--out", dst.native(), "--dated", "day"};
        args.insert(args.end(), more.begin(), more.end());
        return runChild(kProgram, args);
    }
};

TEST_F(DatedBackups, LinkPreviousSharesTheUnchangedFilesAndCopiesTheChangedOnes)
{
    writeFile("same.txt", "same", kOld);
    writeFile("sub/same.txt", "same too", kOld);
    writeFile("changed.txt", "before", kOld);
    writeFile("touched.txt", "same bytes", kOld);
    backUpOnAnEarlierDay("20200101");
    writeFile("changed.txt", "after, longer", kOld);  // another size
    setModifiedTime(src / "touched.txt", kNew);
    ::chmod((src / "sub/same.txt").c_str(), 0600);
    writeFile("new.txt", "new", kOld);
    const ChildResult result = backUpToday({"--link-previous"});
    EXPECT_EQ(result.status, 0) << result.err;
    const fs::path today = dst / localNow("%Y%m%d"), earlier = dst / "20200101";
    EXPECT_EQ(treeOf(today), treeOf(src));
    EXPECT_EQ(inodeOf(today / "same.txt"), inodeOf(earlier / "same.txt"));
    for (const char* name : {"sub/same.txt", "changed.txt", "touched.txt"})
        EXPECT_NE(inodeOf(today / name), inodeOf(earlier / name)) << name;
    EXPECT_EQ(readFile(earlier / "changed.txt"), "before");
    EXPECT_NE(withoutSeconds(result.out).find("集計 コピー 4 件、置換 0 件、リンク 1 件、スキップ 0 件、失敗 0 件、"),
              std::string::npos)
        << result.out;
}

// Where the earlier backup lies on another filesystem (here a mount in OUT),
// no link can reach it, and every file is copied.
TEST_F(DatedBackups, LinkPreviousCopiesWhereNoLinkCanBeMade)
{
    writeFile("same.txt", "same", kOld);
    backUpOnAnEarlierDay("20200101");
    fs::create_directory(dst / "20200102");
    ScratchFilesystem elsewhere(dst / "20200102", "1m");
    if (!elsewhere.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    fs::copy(dst / "20200101/same.txt", dst / "20200102/same.txt");
    setModifiedTime(dst / "20200102/same.txt", kOld);
    const ChildResult result = backUpToday({"--link-previous"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst / localNow("%Y%m%d")), treeOf(src));
    EXPECT_NE(result.out.find("集計 コピー 1 件、置換 0 件、リンク 0 件"), std::string::npos) << result.out;
}

// A dry run names the folders --keep would remove, and removes none.
TEST_F(DatedBackups, ADryRunNamesWhatKeepWouldRemove)
{
    writeFile("a.txt", "a");
    for (const char* name : {"20200101", "20200102", "20200103"})
        madeEarlier(name);
    const ChildResult result = backUpToday({"--keep", "2", "--dry-run"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "コピー a.txt\n削除 20200101/\n削除 20200102/\n何も変更していません (--dry-run)。\n");
    EXPECT_EQ(namesIn(dst), (std::vector<std::string>{".vantro-ended-20200101", ".vantro-ended-20200102",
                                                        ".vantro-ended-20200103", "20200101", "20200102", "20200103"}));
}

// ---------------------------------------------------------------- the README's scheduled lines

// The command of a scheduled line of the README: the crontab line after its
// five time fields, or the unit's ExecStart.
std::string scheduledCommand(const std::string& readme, const std::string& start)
{
    // The first line with the prefix wins, and the prefix is cut off. No match gives an empty
    // string, which the caller turns into a failure, so a reworded README does not pass unnoticed.
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(start))
            return line.substr(start.size());
    return {};
}

struct ScheduledCase {
    const char* name;
    // Includes the indentation of the README's code block, so that a mention of the same words in
    // running text is not taken.
    const char* start;  // what the line starts with before its command
};

class ReadmeLines : public StoredTab, public ::testing::WithParamInterface<ScheduledCase> {};

// Run as written, with cron's bare environment, on a tab whose stored mode
// is 移動: IN stays whole, each day is a whole snapshot that links what did
// not change, and the log grows.
TEST_P(ReadmeLines, BackUpAsTheyPromise)
{
    std::string command = scheduledCommand(readFile(VANTRO_README), GetParam().start);
    ASSERT_FALSE(command.empty()) << GetParam().start;
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"/usr/bin/vantro", program},
                                             {"%h", (root / "home").native()}})
        for (std::size_t at; (at = command.find(placeholder)) != std::string::npos;)
            command.replace(at, placeholder.size(), value);
    fs::create_directory(root / "home");
    writeSettings("[Folder1]\nIN=" + src.native() + "\nOUT=" + dst.native() + "\nMODE=1\n");
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    const auto runAsCron = [&] {
        return runChild("/usr/bin/env", {"-i", "HOME=" + (root / "home").native(), "LOGNAME=root", "SHELL=/bin/sh",
                                         "PATH=/usr/bin:/bin", "/bin/sh", "-c", command});
    };
    const ChildResult first = runAsCron();
    EXPECT_EQ(first.status, 0) << command << "\n" << first.err;
    EXPECT_EQ(first.out, "");
    const fs::path today = dst / localNow("%Y%m%d");
    EXPECT_EQ(treeOf(today), treeOf(src));
    EXPECT_EQ(treeOf(src), (Tree{{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}}));
    fs::rename(today, dst / "20200101");
    const ChildResult second = runAsCron();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(inodeOf(today / "sub/b.txt"), inodeOf(dst / "20200101/sub/b.txt"));
    const std::string log = readFile(root / "home/vantro-backup.log");
    EXPECT_EQ(support::occurrences(log, " 開始 IN="), 2u) << log;
    EXPECT_NE(log.find(" リンク sub/b.txt\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(, ReadmeLines,
                         ::testing::Values(ScheduledCase{"crontab", "    30 2 * * * "},
                                           ScheduledCase{"systemd_unit", "    ExecStart="}),
                         caseName<ScheduledCase>);

// ---------------------------------------------------------------- read back

struct VerifyCase {
    const char* name;
    std::vector<std::string> options;
    bool acrossFilesystems;  // IN on another filesystem, so that a move copies
    int status;
    // What OUT must hold afterwards. A spoiled copy must be absent, not left there with wrong
    // bytes.
    Tree dst;
    Tree srcAfter;
};

class ReadBack : public TransferTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(ReadBack, CatchesACopyThatDiffersOnTheDisk)
{
    const VerifyCase& c = GetParam();
    fs::path in = src;
    // Set only when a folder outside the test's own was created, which then has to be removed by
    // hand.
    std::optional<fs::path> shared;
    if (c.acrossFilesystems) {
        char pattern[] = "/dev/shm/vantro-verify-XXXXXX";
        if (!::mkdtemp(pattern))
            GTEST_SKIP() << "no /dev/shm here";
        shared = in = pattern;
        struct stat a {}, b {};
        ::stat(in.c_str(), &a);
        ::stat(dst.c_str(), &b);
        // Within one filesystem a move renames the file and nothing is copied, so there would be
        // nothing to read back. The device numbers tell whether the case can be tested at all.
        if (a.st_dev == b.st_dev) {
            fs::remove_all(in);
            GTEST_SKIP() << "/dev/shm is on the same filesystem as the temporary folder";
        }
    }
    // The name triggers the hook, which inverts the first byte of the copy. The size does not
    // change, so only reading the 3 MiB back can reveal the difference.
    writeFile("corrupt.bin", std::string(3 << 20, 'c'), 0, in);
    writeFile("good.bin", "good", 0, in);
    std::vector<std::string> args = {"--in", in.native(), "--out", dst.native()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ChildResult result = runChild(kVerifyRunner, args);
    // IN is recorded and the shared folder removed before the first ASSERT, which would otherwise
    // return and leave the folder behind.
    const Tree srcAfter = treeOf(in);
    if (shared)
        fs::remove_all(*shared);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(treeOf(dst), c.dst);
    EXPECT_EQ(srcAfter, c.srcAfter);
    if (c.status == 1) {
        // The move case passes three options and the copy case one, which is enough to tell them
        // apart. The whole of standard error is compared, so good.bin must not be reported.
        const FailedStep step = c.options.size() > 1 ? FailedStep::MoveFile : FailedStep::CopyFile;
        EXPECT_EQ(result.err, describeFailure({step, in / "corrupt.bin", fso::FsError::CopyMismatch}) + "\n");
    }
}

// Equal to what the test writes to corrupt.bin, 3 × 1,048,576 bytes.
const std::string kCorrupt(3 << 20, 'c');

INSTANTIATE_TEST_SUITE_P(
    , ReadBack,
    ::testing::Values(
        VerifyCase{"copy", {"--verify"}, false, 1, {{"good.bin", "good"}}, {{"corrupt.bin", kCorrupt}, {"good.bin", "good"}}},
        // The source of a copy that failed stays.
        VerifyCase{"move_across_filesystems", {"--verify", "--mode", "move"}, true, 1, {{"good.bin", "good"}},
                   {{"corrupt.bin", kCorrupt}}},
        // Without the option nothing is read back, and the hook never runs.
        VerifyCase{"not_asked_for", {}, false, 0, {{"corrupt.bin", kCorrupt}, {"good.bin", "good"}},
                   {{"corrupt.bin", kCorrupt}, {"good.bin", "good"}}}),
    caseName<VerifyCase>);

// ---------------------------------------------------------------- signals

constexpr std::size_t kLargeBytes = std::size_t{2} << 30;

// 2 GiB of data that no filesystem can skip as holes, written once for the
// suite.
class StopSignal : public TransferTest, public ::testing::WithParamInterface<int> {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/vantro-large-XXXXXX";
        largeFolder() = ::mkdtemp(pattern);
        std::ofstream out(largeFolder() / "large.bin", std::ios::binary);
        std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
        std::mt19937_64 random(42);
        for (std::uint64_t& word : block)
            word = random();
        // One random block, each copy of it with its own number at its
        // start: no two blocks are alike, without drawing 2 GiB of numbers.
        for (std::size_t written = 0; written < kLargeBytes; written += block.size() * sizeof(std::uint64_t)) {
            block.front() = written;
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
        }
        out.close();
        largeFileWritten() = out.good();
    }
    static bool& largeFileWritten()
    {
        static bool written = false;
        return written;
    }
    static void TearDownTestSuite() { fs::remove_all(largeFolder()); }
    static fs::path& largeFolder()
    {
        static fs::path folder;
        return folder;
    }
};

// The size of the copy that the child has open in dst, not yet named; -1
// while it has none.
long long unnamedCopySize(pid_t pid, const fs::path& dst)
{
    std::error_code error;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // Each entry in this folder is a link to a file the child has open. With the error_code, a
    // child that is already gone gives an empty listing instead of an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(fds, error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).native();
        // A descriptor may be closed between the listing and this read, and is then passed over.
        // The added slash keeps out dst itself and any sibling whose name merely begins the same.
        if (linkError || !target.starts_with(dst.native() + "/"))
            continue;
        struct stat st {};
        // stat follows the link to the open file itself, so it works even when the file has no
        // name in the folder. Open folders are left out by the type check.
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return st.st_size;
    }
    return -1;
}

TEST_P(StopSignal, InsideALargeFileEndsTheRunAsTheCancelButtonDoes)
{
    if (!largeFileWritten())
        GTEST_SKIP() << "no room for a file of 2 GiB in /tmp";
    const int signal = GetParam();
    const fs::path in = largeFolder();
    Child child(kProgram, {"--in", in.native(), "--out", dst.native()});
    const auto deadline = Clock::now() + 60s;
    bool inside = false;
    while (!inside && child.running() && Clock::now() < deadline) {
        inside = unnamedCopySize(child.pid(), dst) >= (64 << 20);
        if (!inside)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(inside) << "the copy of the large file was never seen under way";
    ::kill(child.pid(), signal);
    const auto signalled = Clock::now();
    const ChildResult result = child.finish(30s);
    const auto stoppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << "stopped " << stoppedAfter.count() << " ms after the signal\n";
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 128 + signal);
    EXPECT_TRUE(result.out.starts_with("処理をキャンセルしました。\n集計 コピー 0 件、")) << result.out;
    EXPECT_TRUE(namesIn(dst).empty());  // no part of the file, no temporary
}

// Inside one large file the progress line moves: the share and the bytes
// written of all that was counted, the rate and the time left.
TEST_F(StopSignal, ProgressOnATerminalShowsTheBytesInsideALargeFile)
{
    if (!largeFileWritten())
        GTEST_SKIP() << "no room for a file of 2 GiB in /tmp";
    support::TerminalChild child(kProgram, {"--in", largeFolder().native(), "--out", dst.native()});
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    // The bytes written so far, at each redraw while the file is copied,
    // behind their share of the 2 GiB.
    std::set<std::string> partial;
    const std::regex bytes("\r([0-9]{3})% ([0-9.]+) (MiB|GiB)/2\\.0 GiB ");
    for (auto match = std::sregex_iterator(result.out.begin(), result.out.end(), bytes);
         match != std::sregex_iterator(); ++match) {
        // Shown with one decimal, the percent rounded up.
        const double unit = (*match)[3] == "MiB" ? 1.0 / 1024 : 1.0;
        const double shownPercent = std::stod((*match)[2]) * unit / 2 * 100;
        EXPECT_NEAR(std::stoi((*match)[1]), shownPercent, 0.05 * unit / 2 * 100 + 1) << (*match)[0];
        if ((*match)[2] != "2.0")
            partial.insert((*match)[2]);
    }
    EXPECT_GE(partial.size(), 2u) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("/2\\.0 GiB [0-9.]+ (MiB|GiB)/s "))) << result.out;
    EXPECT_EQ(result.status, 0);
}

// sigabbrev_np is a GNU extension that gives INT, TERM and HUP, which are valid as test names.
INSTANTIATE_TEST_SUITE_P(, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
} // namespace vantro::test
