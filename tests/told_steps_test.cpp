// What a run tells is what it did. The dry run goes through the run's own
// decisions and prints, line for line and in the same order, the item lines
// that the real run then writes to its log; a stopped run tells exactly what
// took effect, no more and no less.

#include "command_line_fixture.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace vantro::test {
using support::Child;
using support::ChildResult;
using support::runChild;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class ToldSteps : public TransferTest {
protected:
    // The dry run's lines, then the real run's log lines, with the same
    // arguments after IN and OUT.
    void expectTheDryRunToldWhatTheRunDid(const fs::path& out, const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {"--in", src.native(), "--out", out.native()};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        const ChildResult planned = runChild(kProgram, dry);
        ASSERT_TRUE(planned.exited) << planned.err;
        const fs::path log = root / "run.log";
        fs::remove(log);
        args.insert(args.end(), {"--log", log.native()});
        const ChildResult done = runChild(kProgram, args);
        ASSERT_TRUE(done.exited) << done.err;
        EXPECT_EQ(planned.status, done.status) << planned.out << done.err;
        const std::vector<std::string> toldDone = itemLinesOfLog(readFile(log));
        EXPECT_FALSE(toldDone.empty());
        EXPECT_EQ(joined(stepLines(planned.out)), joined(toldDone));
    }

    // OUT holds an older and a newer copy of two files of IN.
    void writeOlderAndNewer()
    {
        writeFile("f1", "in", kMiddle);
        writeFile("f2", "in", kMiddle);
        writeFile("f3", "in", kMiddle);
        writeFile("sub/g1", "in", kMiddle);
        writeFile("sub/deeper/h", "in", kMiddle);
        writeFile("f2", "out", kOld, dst);
        writeFile("sub/g1", "out", kNew, dst);
    }
};

struct ToldCase {
    const char* name;
    std::vector<std::string> options;
};

class DryRunAndLog : public ToldSteps, public ::testing::WithParamInterface<ToldCase> {};

TEST_P(DryRunAndLog, TellTheSameStepsInTheSameOrder)
{
    writeOlderAndNewer();
    writeFile("skip.tmp", "in", kMiddle);
    writeFile("sub/cache/x", "in", kMiddle);
    writeFile("sub/deeper", "a file where a folder goes", kOld, dst);
    expectTheDryRunToldWhatTheRunDid(dst, GetParam().options);
}

INSTANTIATE_TEST_SUITE_P(
    , DryRunAndLog,
    ::testing::Values(ToldCase{"skip", {"--existing", "skip"}}, ToldCase{"all", {"--existing", "all"}},
                      ToldCase{"newer", {"--existing", "newer"}},
                      ToldCase{"move_newer", {"--mode", "move", "--existing", "newer"}},
                      ToldCase{"folders_only", {"--mode", "folders"}},
                      ToldCase{"exclusions", {"--exclude", "*.tmp", "--exclude", "sub/cache/"}},
                      ToldCase{"every_item", {"--existing", "newer", "--log-all"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToldSteps, ASecondSnapshotLinksWhatTheDryRunSaidItWouldLink)
{
    writeFile("same.txt", "unchanged", kOld);
    writeFile("sub/same.txt", "unchanged", kOld);
    writeFile("changed.txt", "before", kOld);
    writeFile("pair/a", "one file, two names", kOld);
    fs::create_hard_link(src / "pair/a", src / "pair/b");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const ChildResult first = runChild(kProgram, {"--in", src.native(), "--out", (dst / "20200101000000").native(),
                                                  "--create-out"});
    ASSERT_EQ(first.status, 0) << first.err;
    writeFile("changed.txt", "after", kNew);
    writeFile("new.txt", "new", kNew);
    expectTheDryRunToldWhatTheRunDid(dst, {"--dated", "second", "--link-previous"});
    for (const char* line : {"] リンク sub/same.txt\n", "] リンク pair/a\n", "] リンク pair/b\n", "] コピー pipe\n"})
        EXPECT_NE(readFile(root / "run.log").find(line), std::string::npos) << line;
}

TEST_F(ToldSteps, OutMetInsideInThroughABindMountIsRefusedInBoth)
{
    writeFile("a.txt", "a");
    writeFile("b/c.txt", "c");
    fs::create_directory(src / "mirror");
    const BindMount mount(dst, src / "mirror");
    if (!mount.error().empty())
        GTEST_SKIP() << mount.error();
    expectTheDryRunToldWhatTheRunDid(dst, {});
    EXPECT_NE(readFile(root / "run.log").find("] 失敗 mirror: "), std::string::npos);
}

// A folder that cannot be made is one failure: the files inside it are not
// tried, nor told again one by one.
TEST_F(ToldSteps, EachFolderInTheWayOfAFileIsOneFailure)
{
    constexpr int kFolders = 40;
    for (int i = 0; i < kFolders; ++i) {
        writeFile("d" + std::to_string(i) + "/a", "a");
        writeFile("d" + std::to_string(i) + "/b", "b");
        writeFile("d" + std::to_string(i), "a file where the folder goes", 0, dst);
    }
    const ChildResult result = runChild(kProgram, {"--in", src.native(), "--out", dst.native()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("処理できなかった項目が 40 件あります。"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("失敗 40 件"), std::string::npos) << result.out;
    EXPECT_EQ(support::occurrences(result.err, "\n"), std::size_t{kFolders}) << result.err;
}

// ---------------------------------------------------------------- a stopped run

class StoppedRun : public ToldSteps {
protected:
    // Small files in a few folders, enough that a stop lands in the middle.
    void writeTree()
    {
        for (int i = 0; i < kFiles; ++i)
            writeFile("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "content " + std::to_string(i));
    }

    // Starts the run, stops it with the signal once its log holds at least
    // linesBefore lines, and returns the log's item lines.
    std::vector<std::string> stoppedRun(const fs::path& out, const std::vector<std::string>& more, int signal,
                                        std::size_t linesBefore, ChildResult& result)
    {
        const fs::path log = root / "stopped.log";
        fs::remove(log);
        std::vector<std::string> args = {"--in", src.native(), "--out", out.native(), "--log", log.native()};
        args.insert(args.end(), more.begin(), more.end());
        Child child(kProgram, args);
        const auto deadline = Clock::now() + 30s;
        while (child.running() && Clock::now() < deadline && linesIn(log) < linesBefore)
            std::this_thread::sleep_for(1ms);
        ::kill(child.pid(), signal);
        result = child.finish(60s);
        return itemLinesOfLog(readFile(log));
    }

    static std::size_t linesIn(const fs::path& file)
    {
        std::ifstream in(file);
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }

    // The files of a tree, by their path below it.
    static std::set<std::string> filesBelow(const fs::path& folder)
    {
        std::set<std::string> files;
        for (const auto& [path, content] : treeOf(folder))
            if (content != "<dir>")
                files.insert(path);
        return files;
    }

    // The paths of the lines that start with the word.
    static std::set<std::string> pathsOf(const std::vector<std::string>& lines, const std::string& word)
    {
        std::set<std::string> paths;
        for (const std::string& line : lines)
            if (line.starts_with(word + " "))
                paths.insert(line.substr(word.size() + 1));
        return paths;
    }

    static std::vector<std::string> difference(const std::set<std::string>& a, const std::set<std::string>& b)
    {
        std::vector<std::string> only;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
        return only;
    }

    static std::int64_t summaryCount(const std::string& out, const std::string& word)
    {
        const std::size_t at = out.find(" " + word + " ");
        return at == std::string::npos ? 0 : std::stoll(out.substr(at + word.size() + 2));
    }

    static constexpr int kFiles = 3000;
};

class StoppedMove : public StoppedRun, public ::testing::WithParamInterface<std::size_t> {};

// Moved to another filesystem, so that each file is copied, named and only
// then removed from IN.
TEST_P(StoppedMove, TellsEachFileGoneFromInAndNoOther)
{
    const ScratchFilesystem other(root / "other", "200m");
    if (!other.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeTree();
    const std::set<std::string> before = filesBelow(src);
    ChildResult result;
    const std::vector<std::string> told =
        stoppedRun(root / "other", {"--mode", "move"}, SIGTERM, GetParam(), result);
    // The stop may come after the last name, as the run ends, or even once
    // the run is over and only the program's end is left, which the signal
    // then ends as it would any program.
    EXPECT_TRUE(result.exitCode() == 128 + SIGTERM || result.exitCode() == 0) << result.exitCode();

    std::set<std::string> gone;
    const std::set<std::string> left = filesBelow(src);
    std::set_difference(before.begin(), before.end(), left.begin(), left.end(), std::inserter(gone, gone.end()));
    const std::set<std::string> moved = pathsOf(told, "移動");
    const std::set<std::string> copied = pathsOf(told, "コピー");
    EXPECT_EQ(moved, gone) << "told, not gone: " << joined(difference(moved, gone))
                           << "gone, not told: " << joined(difference(gone, moved)) << result.out;
    EXPECT_EQ(summaryCount(result.out, "移動"), static_cast<std::int64_t>(gone.size())) << result.out;
    // A copy whose source the stop kept is told as a copy; OUT holds exactly
    // the files told.
    std::set<std::string> toldInOut = moved;
    toldInOut.insert(copied.begin(), copied.end());
    EXPECT_EQ(filesBelow(root / "other"), toldInOut);
    for (const std::string& path : copied)
        EXPECT_TRUE(fs::exists(src / path)) << path;
}

INSTANTIATE_TEST_SUITE_P(AfterLogLines, StoppedMove, ::testing::Values(1, 200, 1500, 2500));

class StoppedCopy : public StoppedRun, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StoppedCopy, TellsEveryNameInOutAndNoOther)
{
    writeTree();
    ChildResult result;
    const std::vector<std::string> told = stoppedRun(dst, {}, SIGINT, GetParam(), result);
    EXPECT_TRUE(result.exitCode() == 128 + SIGINT || result.exitCode() == 0) << result.exitCode();
    const std::set<std::string> copied = pathsOf(told, "コピー");
    EXPECT_EQ(filesBelow(dst), copied);
    EXPECT_EQ(summaryCount(result.out, "コピー"), static_cast<std::int64_t>(copied.size())) << result.out;
    for (const std::string& path : copied)
        EXPECT_EQ(readFile(dst / path), readFile(src / path)) << path;
}

INSTANTIATE_TEST_SUITE_P(AfterLogLines, StoppedCopy, ::testing::Values(1, 200, 1500, 2500));

// The log reads in the order of the walk, as the dry run does: a folder's
// files before its subfolders, each list by name.
TEST_F(ToldSteps, TheLogFollowsTheWalk)
{
    for (const char* name : {"f3", "f1", "f2", "sub/g3", "sub/g1", "sub/g2", "a/x"})
        writeFile(name, name);
    const fs::path log = root / "run.log";
    const ChildResult result = runChild(kProgram, {"--in", src.native(), "--out", dst.native(), "--log", log.native()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(joined(itemLinesOfLog(readFile(log))),
              "コピー f1\nコピー f2\nコピー f3\n作成 a/\nコピー a/x\n作成 sub/\nコピー sub/g1\nコピー sub/g2\nコピー sub/g3\n");
}

} // namespace
} // namespace vantro::test
