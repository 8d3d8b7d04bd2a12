// The program run as a child process with OUT on a USB stick's filesystem:
// exFAT through FUSE, which keeps times to 2 s, refuses hard links and
// no-replace renames, and takes names that differ only by case for one.

#include "command_line_fixture.h"
#include "child_process.h"
#include "fuse_stick.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace vantro::test {
using support::ChildResult;
using support::runChild;
namespace {

using namespace std::chrono_literals;

// exFAT keeps modification times in steps of 2 s (10 ms with its extra field).
constexpr std::time_t kTimeSlack = 2;

constexpr char kCaseReason[] = "大文字と小文字だけが違う名前の項目と重なります";

std::string folded(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::time_t modifiedTime(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

void setModifiedTimeWithNanoseconds(const fs::path& path, std::time_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Every file below folder, by its path relative to it.
std::map<std::string, fs::path> filesBelow(const fs::path& folder)
{
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files[entry.path().lexically_relative(folder).native()] = entry.path();
    return files;
}

std::vector<std::string> temporariesBelow(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().native();
        if (isHiddenTemporary(name))
            found.push_back(entry.path().lexically_relative(folder).native());
    }
    return found;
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

// The first lines of a long stream of failures.
std::string head(const std::string& text, std::size_t lines = 5)
{
    std::istringstream in(text);
    std::string shown;
    std::size_t count = 0;
    for (std::string line; std::getline(in, line); ++count)
        if (count < lines)
            shown += line + "\n";
    if (count > lines)
        shown += "(" + std::to_string(count) + " lines in all)\n";
    return shown;
}

std::string keysOf(const std::map<std::string, fs::path>& files)
{
    std::string keys;
    for (const auto& [key, path] : files)
        keys += key + "\n";
    return keys;
}

// OUT is a folder on a fresh stick, IN a folder on the test's own disk.
class OnAStick : public TransferTest {
protected:
    void SetUp() override
    {
        if (!stick.mounted())
            GTEST_SKIP() << stick.reason();
        out = stick.path() / "backup";
        fs::create_directory(out);
    }

    void TearDown() override
    {
        if (stick.mounted()) {
            EXPECT_TRUE(stick.answers()) << "the stick's FUSE daemon has gone";
        }
    }

    ChildResult vantro(const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {"--in", src.native(), "--out", out.native()};
        args.insert(args.end(), more.begin(), more.end());
        return runChild(kProgram, args, 60s);
    }

    FuseStick stick{root};
    fs::path out;
};

// ---------------------------------------------------------------- a small tree

struct SourceFile {
    std::string content;
    std::time_t mtime;
};

// About thirty files in nested folders, names with spaces and Japanese among
// them, an empty file and one of 3 MiB; odd seconds and nanoseconds in the
// times, which the stick must round.
std::map<std::string, SourceFile> writeSmallTree(const fs::path& src)
{
    const std::vector<std::string> names = {
        "readme.txt", "メモ.txt", "docs/letter.odt", "docs/2023/report.pdf", "docs/2023/march/notes.txt",
        "docs/2023/march/budget.ods", "docs/2023/march/plan b.txt", "docs/2024/report.pdf", "docs/2024/summary.txt",
        "photos/cover.jpg", "photos/trip/day 1/001.jpg", "photos/trip/day 1/002.jpg", "photos/trip/day 1/003.jpg",
        "photos/trip/day 2/004.jpg", "photos/trip/day 2/005.jpg", "photos/trip/写真.jpg", "music/track01.ogg",
        "music/track02.ogg", "music/playlist.m3u", "notes/todo.txt", "notes/ideas.md", "notes/old/2019.txt",
        "notes/old/2020.txt", "deep/a/b/c/d/e/bottom.txt", "deep/a/b/c/d/middle.txt", "deep/a/top.txt",
        "code/main.cpp", "code/util.h", "code/build/out.log"};
    std::map<std::string, SourceFile> tree;
    std::time_t mtime = kOld + 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string content;
        for (std::size_t line = 0; line <= i * 7; ++line)
            content += names[i] + " line " + std::to_string(line) + "\n";
        tree[names[i]] = {content, mtime += 86'401};
    }
    tree["notes/empty.txt"] = {"", mtime += 7};
    std::string large(3u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    tree["photos/trip/video.bin"] = {large, mtime += 11};

    long nanoseconds = 123'456'789;
    for (const auto& [relative, file] : tree) {
        const fs::path path = src / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.content;
        setModifiedTimeWithNanoseconds(path, file.mtime, nanoseconds = (nanoseconds + 98'765'432) % 1'000'000'000);
    }
    return tree;
}

void expectArrived(const std::map<std::string, SourceFile>& tree, const fs::path& out)
{
    const std::map<std::string, fs::path> arrived = filesBelow(out);
    std::map<std::string, fs::path> expected;
    for (const auto& [relative, file] : tree)
        expected[relative] = out / relative;
    EXPECT_EQ(keysOf(arrived), keysOf(expected));
    for (const auto& [relative, file] : tree) {
        const fs::path copy = out / relative;
        if (!fs::exists(copy))
            continue;
        const std::string content = readFile(copy);
        EXPECT_TRUE(content == file.content)
            << relative << ": " << content.size() << " bytes, not the source's " << file.content.size();
        EXPECT_LE(std::abs(modifiedTime(copy) - file.mtime), kTimeSlack) << relative;
    }
    EXPECT_EQ(temporariesBelow(out), std::vector<std::string>{});
}

TEST_F(OnAStick, ACopyArrivesWithContentAndTimes)
{
    const auto tree = writeSmallTree(src);
    const ChildResult result = vantro({"--mode", "copy"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << head(result.err);
    EXPECT_TRUE(result.err.empty());
    expectArrived(tree, out);
    EXPECT_EQ(filesBelow(src).size(), tree.size());
}

TEST_F(OnAStick, AMoveArrivesAndTakesItsSourcesAway)
{
    const auto tree = writeSmallTree(src);
    const ChildResult result = vantro({"--mode", "move"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << head(result.err);
    EXPECT_TRUE(result.err.empty());
    expectArrived(tree, out);
    EXPECT_EQ(keysOf(filesBelow(src)), "");
}

// A FIFO the stick cannot hold is one failure, and leaves nothing behind:
// its driver makes an empty file under the refused name before it says no.
TEST_F(OnAStick, AFifoItCannotHoldIsAFailureThatLeavesNoTemporary)
{
    writeFile("kept.txt", "kept");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    const ChildResult result = vantro({});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << head(result.err);
    EXPECT_EQ(linesWith(result.err, "pipe").size(), 1u) << head(result.err);
    EXPECT_EQ(keysOf(filesBelow(out)), "kept.txt\n");
    EXPECT_EQ(temporariesBelow(out), std::vector<std::string>{});
}

// The dry run meets the same twins as the run: it prints the lines the run
// then logs, the twin's failure among them, whether OUT is empty or holds a
// name already (a stick whose driver is known only by its block device).
TEST_F(OnAStick, ADryRunTellsTheCaseTwinsTheRunThenReports)
{
    writeFile("A.txt", "upper");
    writeFile("a.txt", "lower");
    writeFile("b.txt", "b");
    writeFile("X/same", "upper");
    writeFile("x/same", "lower");
    writeFile("x/only", "only");
    writeFile("P/q/f", "upper");
    writeFile("p/q/f", "lower");
    for (const bool outHoldsAName : {false, true}) {
        SCOPED_TRACE(outHoldsAName ? "OUT holds a name" : "OUT is empty");
        fs::remove_all(out);
        fs::create_directory(out);
        if (outHoldsAName)
            writeFile("Kept.txt", "kept", 0, out);
        const ChildResult planned = vantro({"--existing", "skip", "--dry-run"});
        const fs::path log = root / "stick.log";
        fs::remove(log);
        const ChildResult done = vantro({"--existing", "skip", "--log", log.native()});
        ASSERT_TRUE(planned.exited && done.exited);
        EXPECT_EQ(planned.status, 1);
        EXPECT_EQ(done.status, 1);
        const std::vector<std::string> told = itemLinesOfLog(readFile(log));
        EXPECT_EQ(stepLines(planned.out), told) << planned.out << "\n" << readFile(log);
        EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const std::string& l) { return l.starts_with("失敗 "); }),
                  3);
    }
}

// A stick takes no hard links: the dry run of a second snapshot says what
// the run does, a copy of each file.
TEST_F(OnAStick, ADryRunOfASecondSnapshotCopiesAsTheRunDoes)
{
    writeFile("same.txt", "unchanged");
    writeFile("sub/same.txt", "unchanged");
    const ChildResult first = runChild(kProgram, {"--in", src.native(), "--out", (out / "20200101000000").native(),
                                                  "--create-out"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> second = {"--dated", "second", "--link-previous"};
    std::vector<std::string> dry = second;
    dry.push_back("--dry-run");
    const ChildResult planned = vantro(dry);
    const fs::path log = root / "stick.log";
    std::vector<std::string> real = second;
    real.insert(real.end(), {"--log", log.native()});
    const ChildResult done = vantro(real);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(stepLines(planned.out), itemLinesOfLog(readFile(log))) << planned.out;
    EXPECT_EQ(stepLines(planned.out),
              (std::vector<std::string>{"コピー same.txt", "作成 sub/", "コピー sub/same.txt"}));
}

// ---------------------------------------------------------------- a second run

struct ReplaceCase {
    const char* name;
    const char* answer;
    std::map<std::string, std::string> out;  // after the second run
};

class SecondRunOnAStick : public OnAStick, public ::testing::WithParamInterface<ReplaceCase> {};

// The first run copies four files; then two of them change and get newer,
// one changes but gets an older time than its copy, one stays as it was.
TEST_P(SecondRunOnAStick, AnswersWhatOutAlreadyHolds)
{
    const ReplaceCase& c = GetParam();
    for (const char* name : {"newer.txt", "sub/newer.txt", "older.txt", "same.txt"})
        writeFile(name, std::string("first ") + name, kOld);
    const ChildResult first = vantro({"--mode", "copy"});
    ASSERT_TRUE(first.exited);
    ASSERT_EQ(first.status, 0) << head(first.err);

    writeFile("newer.txt", "second, longer than the first", kNew);
    writeFile("sub/newer.txt", "second", kNew);
    writeFile("older.txt", "second", kOld - 100'000);
    const ChildResult second = vantro({"--mode", "copy", "--existing", c.answer});
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 0) << head(second.err);
    EXPECT_TRUE(second.err.empty());
    std::map<std::string, std::string> contents;
    for (const auto& [relative, path] : filesBelow(out))
        contents[relative] = readFile(path);
    EXPECT_EQ(contents, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    , SecondRunOnAStick,
    ::testing::Values(
        ReplaceCase{"all",
                    "all",
                    {{"newer.txt", "second, longer than the first"}, {"sub/newer.txt", "second"},
                     {"older.txt", "second"}, {"same.txt", "first same.txt"}}},
        ReplaceCase{"skip",
                    "skip",
                    {{"newer.txt", "first newer.txt"}, {"sub/newer.txt", "first sub/newer.txt"},
                     {"older.txt", "first older.txt"}, {"same.txt", "first same.txt"}}},
        ReplaceCase{"newer",
                    "newer",
                    {{"newer.txt", "second, longer than the first"}, {"sub/newer.txt", "second"},
                     {"older.txt", "first older.txt"}, {"same.txt", "first same.txt"}}}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- names that differ only by case

struct CaseClash {
    const char* name;
    std::vector<std::pair<std::string, std::string>> upper;  // path -> content, the older of each pair
    std::vector<std::pair<std::string, std::string>> lower;  // the same paths in lower case, the newer
    std::vector<std::pair<std::string, std::string>> alone;  // no twin: must arrive whatever happens
};

const CaseClash kClashes[] = {
    {"folders", {{"X/same", "upper"}}, {{"x/same", "lower"}}, {{"x/onlyx", "only in x"}}},
    // Different lengths: a copy written over the other would show.
    {"files", {{"A.txt", std::string(3000, 'A')}}, {{"a.txt", std::string(2000, 'a')}}, {}},
    {"nested", {{"P/q/f", std::string(3000, 'P')}}, {{"p/q/f", std::string(2000, 'p')}}, {}},
};

struct ClashRun {
    std::string name;
    CaseClash clash;
    std::string mode;
    std::string answer;
};

void PrintTo(const ClashRun& run, std::ostream* out)
{
    *out << run.name;
}

// Every case under both modes and every answer.
std::vector<ClashRun> clashRuns()
{
    std::vector<ClashRun> runs;
    for (const CaseClash& clash : kClashes)
        for (const char* mode : {"copy", "move"})
            for (const char* answer : {"skip", "all", "newer"})
                runs.push_back({std::string(clash.name) + "_" + mode + "_" + answer, clash, mode, answer});
    return runs;
}

class CaseClashOnAStick : public OnAStick, public ::testing::WithParamInterface<ClashRun> {};

// Each pair ends as one file in OUT with the whole content of one of the
// two; the other is reported and, in a move, kept in IN. The lower-case one
// is the newer, so that newer has a reason to replace.
TEST_P(CaseClashOnAStick, NothingIsLostOrSkippedSilently)
{
    const ClashRun& run = GetParam();
    const CaseClash& c = run.clash;
    const bool move = run.mode == "move";
    for (const auto& [path, content] : c.upper)
        writeFile(path, content, kOld);
    for (const auto& [path, content] : c.lower)
        writeFile(path, content, kNew);
    for (const auto& [path, content] : c.alone)
        writeFile(path, content, kOld);

    const ChildResult result = vantro({"--mode", run.mode, "--existing", run.answer});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << head(result.err);
    EXPECT_EQ(temporariesBelow(out), std::vector<std::string>{});

    std::map<std::string, std::vector<fs::path>> arrived;  // by folded path
    for (const auto& [relative, path] : filesBelow(out))
        arrived[folded(relative)].push_back(path);
    std::set<std::string> expectedKeys;
    const std::vector<std::string> reasonLines = linesWith(result.err, kCaseReason);
    EXPECT_EQ(reasonLines.size(), c.upper.size()) << head(result.err);

    for (std::size_t i = 0; i < c.upper.size(); ++i) {
        const auto& [upperPath, upperContent] = c.upper[i];
        const auto& [lowerPath, lowerContent] = c.lower[i];
        const std::string key = folded(upperPath);
        expectedKeys.insert(key);
        ASSERT_EQ(arrived[key].size(), 1u) << key;
        const std::string content = readFile(arrived[key].front());
        ASSERT_TRUE(content == upperContent || content == lowerContent)
            << key << " holds neither source whole: " << content.size() << " bytes";
        const bool upperArrived = content == upperContent;
        const std::string& reported = upperArrived ? lowerPath : upperPath;
        const std::string& reportedContent = upperArrived ? lowerContent : upperContent;
        const std::string& kept = upperArrived ? upperPath : lowerPath;

        const bool named = std::any_of(reasonLines.begin(), reasonLines.end(), [&](const std::string& line) {
            return line.find((src / reported).native() + ":") != std::string::npos
                   || line.find((out / reported).native() + ":") != std::string::npos;
        });
        EXPECT_TRUE(named) << reported << " not reported in:\n" << head(result.err);

        if (move) {
            EXPECT_TRUE(fs::exists(src / reported) && readFile(src / reported) == reportedContent)
                << reported << " lost from IN";
            EXPECT_FALSE(fs::exists(src / kept)) << kept;
        } else {
            EXPECT_TRUE(fs::exists(src / reported) && fs::exists(src / kept));
        }
    }
    for (const auto& [path, content] : c.alone) {
        const std::string key = folded(path);
        expectedKeys.insert(key);
        ASSERT_EQ(arrived[key].size(), 1u) << path << " did not arrive";
        EXPECT_EQ(readFile(arrived[key].front()), content);
        EXPECT_EQ(fs::exists(src / path), !move) << path;
    }
    std::set<std::string> arrivedKeys;
    for (const auto& [key, paths] : arrived)
        if (!paths.empty())
            arrivedKeys.insert(key);
    EXPECT_EQ(arrivedKeys, expectedKeys);
}

INSTANTIATE_TEST_SUITE_P(, CaseClashOnAStick, ::testing::ValuesIn(clashRuns()),
                         [](const ::testing::TestParamInfo<ClashRun>& info) { return info.param.name; });

// OUT holds X/same from an earlier run; x/same of IN is reported again on
// every re-run, and never takes its place.
class CaseClashOnARerun : public OnAStick, public ::testing::WithParamInterface<const char*> {};

TEST_P(CaseClashOnARerun, ReportsTheTwinAgain)
{
    // Debian 12's exfat-fuse 1.3.0 aborts ("unable to cleanup a node with 1
    // references") in most runs when a rename replaces X/same here; the
    // stick is then gone, whatever the run does.
    if (std::string(GetParam()) == "all")
        GTEST_SKIP() << "exfat-fuse 1.3.0 aborts on this replace";
    writeFile("X/same", "upper", kOld);
    writeFile("x/same", "lower", kNew);
    writeFile("x/onlyx", "only in x", kOld);
    writeFile("X/same", "upper", kOld, out);

    const ChildResult result = vantro({"--mode", "copy", "--existing", GetParam()});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << head(result.err);
    const std::vector<std::string> reasonLines = linesWith(result.err, kCaseReason);
    ASSERT_EQ(reasonLines.size(), 1u) << head(result.err);
    EXPECT_TRUE(reasonLines[0].find((src / "x/same").native() + ":") != std::string::npos
                || reasonLines[0].find((out / "x/same").native() + ":") != std::string::npos)
        << reasonLines[0];

    std::map<std::string, std::string> contents;  // by folded path
    for (const auto& [relative, path] : filesBelow(out))
        contents[folded(relative)] = readFile(path);
    EXPECT_EQ(contents, (std::map<std::string, std::string>{{"x/same", "upper"}, {"x/onlyx", "only in x"}}));
    EXPECT_EQ(temporariesBelow(out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, CaseClashOnARerun, ::testing::Values("skip", "all", "newer"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace vantro::test
