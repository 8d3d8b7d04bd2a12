// What a run cut short leaves behind. IN and OUT on ext4 in loop images
// whose power is cut in the middle of a run, while another process keeps
// writing and fsyncing a file beside the run, as editors and databases do:
// each of its fsyncs commits the journal, and with it whatever the run has
// done to that filesystem so far. After a remount only what reached the disk
// is there. And kill -9 of a replace, on an ordinary folder.

#include "child_process.h"
#include "loop_image.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::Child;
using support::runChild;
using support::LoopImage;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = VANTRO_PROGRAM;

constexpr std::time_t kOld = 1'600'000'000;
constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

// Files (relative path -> content) and folders of a tree.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
};

// Random bytes, none of them zero, so that a zero-filled copy shows.
std::string randomContent(std::mt19937_64& random, std::size_t size)
{
    std::string content(size, '\0');
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i, bits >>= 8) {
        if (i % 8 == 0)
            bits = random();
        content[i] = static_cast<char>((bits & 0xff) ? (bits & 0xff) : 1);
    }
    return content;
}

// smallFiles of 1-16 KiB, 100 to a folder (every third folder puts half of
// them in a subfolder), and largeFiles of 4 MiB at the top. The names depend
// only on the counts, the contents on the seed too.
Tree seededTree(std::uint64_t seed, int smallFiles, int largeFiles)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> size(1024, 16384);
    Tree tree;
    char name[64];
    for (int i = 0; i < smallFiles; ++i) {
        std::snprintf(name, sizeof name, "d%02d", i / 100);
        std::string folder = name;
        tree.folders.insert(folder);
        if ((i / 100) % 3 == 0 && i % 2) {
            folder += "/sub";
            tree.folders.insert(folder);
        }
        std::snprintf(name, sizeof name, "/f%04d.bin", i);
        tree.files[folder + name] = randomContent(random, size(random));
    }
    for (int i = 0; i < largeFiles; ++i) {
        std::snprintf(name, sizeof name, "large%d.bin", i);
        tree.files[name] = randomContent(random, kLargeBytes);
    }
    return tree;
}

void writeTree(const Tree& tree, const fs::path& at, std::time_t mtime = 0)
{
    for (const std::string& folder : tree.folders)
        fs::create_directories(at / folder);
    for (const auto& [name, content] : tree.files) {
        std::ofstream(at / name, std::ios::binary) << content;
        if (mtime)
            setModifiedTime(at / name, mtime);
    }
}

std::string whatIsWrong(const std::string& content, const std::string& expected)
{
    if (content.empty())
        return "empty, " + std::to_string(expected.size()) + " bytes expected";
    if (std::all_of(content.begin(), content.end(), [](char c) { return c == '\0'; }))
        return "zero-filled (" + std::to_string(content.size()) + " bytes)";
    if (content.size() < expected.size())
        return "short: " + std::to_string(content.size()) + " of " + std::to_string(expected.size()) + " bytes";
    return "other content (" + std::to_string(content.size()) + " bytes)";
}

// What a folder holds after a cut, against what it may hold.
struct Findings {
    std::set<std::string> named;  // the tree's files that are there, whole or not
    std::set<std::string> whole;  // those with one of their allowed contents
    std::vector<std::string> wrong;
    std::vector<std::string> temporaries;

    std::string report() const
    {
        std::string text = std::to_string(wrong.size()) + " wrong:\n";
        for (std::size_t i = 0; i < wrong.size() && i < 12; ++i)
            text += "  " + wrong[i] + "\n";
        if (wrong.size() > 12)
            text += "  and " + std::to_string(wrong.size() - 12) + " more\n";
        return text;
    }
};

// Every file under its real name must hold its content in tree (or in old,
// when given); the only other names allowed are the tree's folders and
// hidden temporaries.
Findings examine(const fs::path& folder, const Tree& tree, const Tree* old = nullptr)
{
    Findings found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).native();
        const std::string name = entry.path().filename().native();
        if (entry.is_symlink()) {
            found.wrong.push_back(relative + ": a link");
        } else if (entry.is_directory()) {
            if (!tree.folders.contains(relative))
                found.wrong.push_back(relative + ": a folder that IN does not have");
        } else if (isHiddenTemporary(name)) {
            found.temporaries.push_back(relative);
        } else if (const auto expected = tree.files.find(relative); expected == tree.files.end()) {
            found.wrong.push_back(relative + ": a name that IN does not have");
        } else {
            found.named.insert(relative);
            const std::string content = readFile(entry.path());
            if (content == expected->second || (old && content == old->files.at(relative)))
                found.whole.insert(relative);
            else
                found.wrong.push_back(relative + ": " + whatIsWrong(content, expected->second));
        }
    }
    return found;
}

std::vector<std::string> missingFrom(const Tree& tree, const std::set<std::string>& present)
{
    std::vector<std::string> missing;
    for (const auto& [name, content] : tree.files)
        if (!present.contains(name))
            missing.push_back(name);
    return missing;
}

// Writes and fsyncs one file over and over until it goes; after a power cut
// every write fails, and it waits a little between the tries.
class FsyncLoop {
public:
    explicit FsyncLoop(const fs::path& file) : thread_([this, file] { loop(file); }) {}
    ~FsyncLoop()
    {
        stop_ = true;
        thread_.join();
    }
    FsyncLoop(const FsyncLoop&) = delete;
    FsyncLoop& operator=(const FsyncLoop&) = delete;

private:
    void loop(const fs::path& file)
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const std::string block(4096, 'w');
        for (long i = 0; !stop_; ++i) {
            if (::pwrite(fd, block.data(), block.size(), (i % 64) * 4096) < 0 || ::fsync(fd) != 0)
                ::usleep(1000);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct CutCase {
    const char* name;
    std::uint64_t seed;
};

std::string cutCaseName(const ::testing::TestParamInfo<CutCase>& info)
{
    return info.param.name;
}

// IN and OUT, each a folder on its own loop-mounted ext4.
class PowerCut : public TransferTest {
protected:
    void SetUp() override
    {
        inDisk.emplace(root, "in-disk");
        if (!inDisk->mounted())
            GTEST_SKIP() << "no loop-mounted ext4 here: " << inDisk->why();
        outDisk.emplace(root, "out-disk");
        if (!outDisk->mounted())
            GTEST_SKIP() << "no loop-mounted ext4 here: " << outDisk->why();
        in = inDisk->root() / "in";
        out = outDisk->root() / "out";
        fs::create_directory(in);
        fs::create_directory(out);
    }

    std::vector<std::string> arguments(const std::vector<std::string>& more) const
    {
        std::vector<std::string> args = {"--in", in.native(), "--out", out.native(), "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Everything written so far goes to the disks, and out of memory, so
    // that the run reads from them.
    void settle()
    {
        ASSERT_TRUE(inDisk->remount()) << inDisk->why();
        ASSERT_TRUE(outDisk->remount()) << outDisk->why();
    }

    // Starts the program with options and cuts the power of OUT (and of IN
    // too with cutIn) after delay, while a file beside OUT (and IN) is
    // fsynced again and again; then kills the program and remounts both.
    // endedBefore tells whether the run had ended by the cut, and how.
    void cutDuringRun(const std::vector<std::string>& options, std::chrono::milliseconds delay, bool cutIn,
                      std::optional<ChildResult>& endedBefore)
    {
        {
            FsyncLoop outCommits(outDisk->root() / "journal-commits");
            std::optional<FsyncLoop> inCommits;
            if (cutIn)
                inCommits.emplace(inDisk->root() / "journal-commits");
            const auto start = Clock::now();
            Child run(kProgram, arguments(options));
            std::this_thread::sleep_until(start + delay);
            const bool going = run.running();
            // IN first: nothing the run does meanwhile can lose a source.
            if (cutIn) {
                EXPECT_TRUE(inDisk->cutPower()) << inDisk->why();
            }
            EXPECT_TRUE(outDisk->cutPower()) << outDisk->why();
            ::kill(run.pid(), SIGKILL);
            const ChildResult result = run.finish(10s);
            if (!going)
                endedBefore = result;
        }
        if (endedBefore)
            std::printf("the run had ended %s before the cut at %lld ms\n",
                        endedBefore->exited ? ("with status " + std::to_string(endedBefore->status)).c_str()
                                            : "by a signal",
                        static_cast<long long>(delay.count()));
        ASSERT_TRUE(inDisk->remount()) << inDisk->why();
        ASSERT_TRUE(outDisk->remount()) << outDisk->why();
    }

    // How long a copy of IN takes here, into a folder beside OUT that goes
    // again afterwards. IN is still in memory then: a run that reads it from
    // the disk takes longer.
    std::chrono::milliseconds timeACopy()
    {
        const fs::path scratch = outDisk->root() / "timing";
        fs::create_directory(scratch);
        const auto start = Clock::now();
        const ChildResult result =
            runChild(kProgram, {"--in", in.native(), "--out", scratch.native(), "--quiet"}, 60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(result.exited && result.status == 0) << result.err;
        fs::remove_all(scratch);
        return took;
    }

    // A moment from the seed, 20 ms in at the earliest and within the first
    // three quarters of a copy's time, so that the power goes while the run
    // does on a fast machine as on a slow one.
    static std::chrono::milliseconds cutMoment(std::uint64_t seed, std::chrono::milliseconds copyTook)
    {
        std::mt19937_64 random(seed);
        const long long latest = std::max<long long>(21, copyTook.count() * 3 / 4);
        return std::chrono::milliseconds(std::uniform_int_distribution<long long>(20, latest)(random));
    }

    // Writes the trees, times a copy and puts them on the disks; the moment
    // of the cut for seed.
    std::chrono::milliseconds prepare(std::uint64_t seed, const Tree& tree, const Tree* old = nullptr)
    {
        writeTree(tree, in);
        if (old)
            writeTree(*old, out, kOld);
        const auto took = timeACopy();
        settle();
        const auto moment = cutMoment(seed, took);
        std::printf("a copy took %lld ms; the power goes %lld ms after the start\n",
                    static_cast<long long>(took.count()), static_cast<long long>(moment.count()));
        return moment;
    }

    std::optional<LoopImage> inDisk;
    std::optional<LoopImage> outDisk;
    fs::path in;
    fs::path out;
};

class PowerCutDuringACopy : public PowerCut, public ::testing::WithParamInterface<CutCase> {};

// A file gets its name only once its data is on the disk: whatever the
// moment of the cut, a named file is whole, never zero-filled or short.
TEST_P(PowerCutDuringACopy, LeavesOnlyWholeFilesUnderTheirNamesAndARerunCompletesThem)
{
    const std::uint64_t seed = GetParam().seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Tree tree = seededTree(seed, 3000, 3);
    const auto delay = prepare(seed, tree);
    ASSERT_FALSE(HasFatalFailure());
    SCOPED_TRACE("power cut " + std::to_string(delay.count()) + " ms after the start");

    std::optional<ChildResult> endedBefore;
    ASSERT_NO_FATAL_FAILURE(cutDuringRun({}, delay, false, endedBefore));
    const Findings found = examine(out, tree);
    EXPECT_TRUE(found.wrong.empty()) << found.report();
    if (endedBefore && endedBefore->exited && endedBefore->status == 0) {
        EXPECT_EQ(found.whole.size(), tree.files.size()) << "it said done, but not every file reached the disk";
    }

    const ChildResult rerun = runChild(kProgram, arguments({"--existing", "skip"}), 60s);
    ASSERT_TRUE(rerun.exited);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    const Findings after = examine(out, tree);
    EXPECT_TRUE(after.wrong.empty()) << after.report();
    EXPECT_EQ(after.temporaries, std::vector<std::string>{}) << "the rerun leaves no temporary";
    const std::vector<std::string> missing = missingFrom(tree, after.named);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing after the rerun:\n" << firstFew(missing);
}

INSTANTIATE_TEST_SUITE_P(, PowerCutDuringACopy,
                         ::testing::Values(CutCase{"seed_1", 1}, CutCase{"seed_2", 2}, CutCase{"seed_3", 3},
                                           CutCase{"seed_4", 4}, CutCase{"seed_5", 5}, CutCase{"seed_6", 6}),
                         cutCaseName);

class PowerCutDuringAReplace : public PowerCut, public ::testing::WithParamInterface<CutCase> {};

// OUT holds an older version of every file; replaced with --existing all,
// each name holds the whole old file or the whole new one.
TEST_P(PowerCutDuringAReplace, LeavesEveryNameWithItsWholeOldOrWholeNewContent)
{
    const std::uint64_t seed = GetParam().seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Tree tree = seededTree(seed, 2000, 2);
    const Tree old = seededTree(seed + 1000, 2000, 2);
    const auto delay = prepare(seed, tree, &old);
    ASSERT_FALSE(HasFatalFailure());
    SCOPED_TRACE("power cut " + std::to_string(delay.count()) + " ms after the start");

    std::optional<ChildResult> endedBefore;
    ASSERT_NO_FATAL_FAILURE(cutDuringRun({"--existing", "all"}, delay, false, endedBefore));
    const Findings found = examine(out, tree, &old);
    EXPECT_TRUE(found.wrong.empty()) << found.report();
    const std::vector<std::string> missing = missingFrom(tree, found.named);
    EXPECT_TRUE(missing.empty()) << missing.size() << " names gone:\n" << firstFew(missing);
}

INSTANTIATE_TEST_SUITE_P(, PowerCutDuringAReplace,
                         ::testing::Values(CutCase{"seed_11", 11}, CutCase{"seed_12", 12}), cutCaseName);

class PowerCutDuringAMove : public PowerCut, public ::testing::WithParamInterface<CutCase> {};

// A source goes only once its copy is on OUT's disk: after a cut of both,
// every file is whole in IN or in OUT, or in both.
TEST_P(PowerCutDuringAMove, LosesNoFile)
{
    const std::uint64_t seed = GetParam().seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Tree tree = seededTree(seed, 2000, 2);
    const auto delay = prepare(seed, tree);
    ASSERT_FALSE(HasFatalFailure());
    SCOPED_TRACE("power cut " + std::to_string(delay.count()) + " ms after the start");

    std::optional<ChildResult> endedBefore;
    ASSERT_NO_FATAL_FAILURE(cutDuringRun({"--mode", "move"}, delay, true, endedBefore));
    const Findings inOut = examine(out, tree);
    EXPECT_TRUE(inOut.wrong.empty()) << "OUT: " << inOut.report();
    const Findings inIn = examine(in, tree);
    EXPECT_TRUE(inIn.wrong.empty()) << "IN: " << inIn.report();
    std::set<std::string> somewhere = inOut.whole;
    somewhere.insert(inIn.whole.begin(), inIn.whole.end());
    const std::vector<std::string> lost = missingFrom(tree, somewhere);
    EXPECT_TRUE(lost.empty()) << lost.size() << " files lost:\n" << firstFew(lost);
}

INSTANTIATE_TEST_SUITE_P(, PowerCutDuringAMove, ::testing::Values(CutCase{"seed_21", 21}, CutCase{"seed_22", 22}),
                         cutCaseName);

// Done means on the disk, on both sides: a power cut right after a move
// between filesystems has said done brings no source back into IN and takes
// no file from OUT. Nothing else writes beside the run, so only its own
// flushes put anything on the disks.
TEST_F(PowerCut, RightAfterAMoveBetweenFilesystemsSaysDoneLeavesEveryFileMoved)
{
    const Tree tree = seededTree(31, 1000, 1);
    writeTree(tree, in);
    ASSERT_NO_FATAL_FAILURE(settle());

    const ChildResult result = runChild(kProgram, arguments({"--mode", "move"}), 60s);
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(inDisk->cutPower()) << inDisk->why();
    EXPECT_TRUE(outDisk->cutPower()) << outDisk->why();
    ASSERT_TRUE(inDisk->remount()) << inDisk->why();
    ASSERT_TRUE(outDisk->remount()) << outDisk->why();

    const Findings found = examine(out, tree);
    EXPECT_TRUE(found.wrong.empty()) << found.report();
    const std::vector<std::string> missing = missingFrom(tree, found.named);
    EXPECT_TRUE(missing.empty()) << missing.size() << " files not in OUT:\n" << firstFew(missing);
    std::vector<std::string> back;
    for (const auto& entry : fs::recursive_directory_iterator(in))
        if (!entry.is_directory())
            back.push_back(entry.path().lexically_relative(in).native());
    EXPECT_TRUE(back.empty()) << back.size() << " sources back in IN:\n" << firstFew(back);
}

// ---------------------------------------------------------------- kill -9

class KilledReplace : public TransferTest {};

// A replace killed at any moment leaves each name with its whole old or
// whole new content, and at most the one hidden temporary of the replace in
// hand, between its link and its rename, which the next run removes.
TEST_F(KilledReplace, LeavesAtMostOneTemporaryAndEveryNameOldOrNew)
{
    const std::uint64_t seed = 41;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Tree tree = seededTree(seed, 1200, 0);
    const Tree old = seededTree(seed + 1000, 1200, 0);
    writeTree(tree, src);
    writeTree(old, dst, kOld);
    const std::vector<std::string> args = {"--in", src.native(), "--out", dst.native(), "--quiet",
                                           "--existing", "all"};

    // The moments are within the first half of a whole replace here, which
    // took its time to first write the files, so that each kill comes while
    // the run goes.
    const auto start = Clock::now();
    const ChildResult whole = runChild(kProgram, args, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(whole.exited);
    ASSERT_EQ(whole.status, 0) << whole.err;

    std::mt19937_64 random(seed);
    for (int kill = 1; kill <= 4; ++kill) {
        writeTree(old, dst, kOld);
        for (const std::string& left : examine(dst, tree, &old).temporaries)
            fs::remove(dst / left);
        const auto delay = std::chrono::milliseconds(
            std::uniform_int_distribution<long long>(took.count() / 20, took.count() / 2)(random));
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(delay.count()) + " ms of "
                     + std::to_string(took.count()));
        const auto started = Clock::now();
        Child run(kProgram, args);
        std::this_thread::sleep_until(started + delay);
        const bool going = run.running();
        ::kill(run.pid(), SIGKILL);
        run.finish(10s);
        if (!going)
            std::printf("the run had ended before kill %d\n", kill);

        const Findings found = examine(dst, tree, &old);
        EXPECT_TRUE(found.wrong.empty()) << found.report();
        EXPECT_LE(found.temporaries.size(), 1u) << found.temporaries.size() << " temporaries left:\n"
                                                << firstFew(found.temporaries);
        const std::vector<std::string> missing = missingFrom(tree, found.named);
        EXPECT_TRUE(missing.empty()) << missing.size() << " names gone:\n" << firstFew(missing);
    }
}

} // namespace
} // namespace vantro::test
