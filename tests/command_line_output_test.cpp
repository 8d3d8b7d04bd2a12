// What the program started with arguments prints and logs when items fail:
// every failure on a line of its own, however many there are, names escaped
// in a pipe and on a terminal, a log appended to, and --quiet.

#include "command_line_fixture.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- failures

TEST_F(CommandLine, AFailureIsReportedOnItsOwnLineAndTheRestIsDone)
{
    writeFile("a.txt", "a");
    writeUncopyable("pipe");
    const ChildResult result = runChild(kProgram, pair());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(withoutSeconds(result.out), "処理を完了しました。\n処理できなかった項目が 1 件あります。\n"
                                          "集計 コピー 1 件、置換 0 件、スキップ 0 件、失敗 1 件、1 バイト\n");
    // "…/pipe: ファイルをコピーできませんでした (…)"
    EXPECT_EQ(result.err,
              describeFailure({FailedStep::CopyFile, src / "pipe", std::make_error_code(std::errc::file_exists)})
                  + "\n");
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "a"}, {"pipe", "<dir>"}}));
}

// A name's bytes as every line of output shows them: nothing in a name can
// break a line, retitle the terminal or change its colours.
struct ShownNameCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

class ShownNames : public CommandLine, public ::testing::WithParamInterface<ShownNameCase> {};

TEST_P(ShownNames, AreEscapedInAPipe)
{
    const ShownNameCase& c = GetParam();
    writeUncopyable(c.bytes);
    const ChildResult result = runChild(kProgram, pair());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(occurrences(result.err, "\n"), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with(src.native() + "/" + c.shown + ": ")) << result.err;
}

TEST_P(ShownNames, AreEscapedOnATerminal)
{
    const ShownNameCase& c = GetParam();
    writeFile(c.bytes + "/a.txt", "a");
    writeFile(c.bytes, "a file where the folder goes", 0, dst);
    TerminalChild child(kProgram, pair());
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find(dst.native() + "/" + c.shown + ": "), std::string::npos) << result.out;
    std::string withoutOwnControls = result.out;
    for (const std::string own : {"\x1b[K", "\r", "\n"})
        for (std::size_t at; (at = withoutOwnControls.find(own)) != std::string::npos;)
            withoutOwnControls.erase(at, own.size());
    EXPECT_EQ(withoutOwnControls.find_first_of("\x1b\x07\xff"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    , ShownNames,
    ::testing::Values(ShownNameCase{"line_break", "two\nlines", "two\\nlines"},
                      ShownNameCase{"terminal_title", "a\x1b]0;owned\x07" "b", "a\\x1b]0;owned\\x07b"},
                      ShownNameCase{"colour", "\x1b[31mred", "\\x1b[31mred"},
                      ShownNameCase{"c1_control", "x\xc2\x9by", "x\\xc2\\x9by"},
                      ShownNameCase{"invalid_utf8", "bad\xff\xfename", "bad\\xff\\xfename"},
                      ShownNameCase{"japanese_kept", "表ソフト\tタブ", "表ソフト\\tタブ"}),
    caseName<ShownNameCase>);

// Every failure is named, on standard error and in the log, however many
// there are; the window's list keeps only the first 10,000.
TEST_F(CommandLine, EveryFailureIsNamedOnStandardErrorAndInTheLog)
{
    constexpr int kFailures = 12'000;
    for (int i = 0; i < kFailures; ++i)
        writeUncopyable("pipe" + std::to_string(i));
    const fs::path log = root / "run.log";
    const ChildResult result = runChild(kProgram, pair({"--log", log.native()}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(occurrences(result.err, "\n"), std::size_t{kFailures});
    EXPECT_EQ(occurrences(result.err, ": ファイルをコピーできませんでした ("), std::size_t{kFailures});
    EXPECT_EQ(occurrences(readFile(log), "] 失敗 pipe"), std::size_t{kFailures});
    EXPECT_NE(result.out.find("処理できなかった項目が 12000 件あります。"), std::string::npos) << result.out;
}

TEST_F(CommandLine, TheLogIsAppendedToWithEachItemAndTheSummary)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "bb");
    writeFile("old.txt", "new", kNew);
    writeFile("old.txt", "old", kOld, dst);
    writeUncopyable("pipe");
    const fs::path log = root / "backup.log";
    writeFile("backup.log", "what an earlier run wrote\n", 0, root);
    const ChildResult result = runChild(kProgram, pair({"--existing", "newer", "--log", log.native()}));
    EXPECT_EQ(result.status, 1);
    const std::string text = readFile(log);
    EXPECT_TRUE(text.starts_with("what an earlier run wrote\n")) << text;
    // The local time and the run's process id.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] ";
    for (const std::string& line :
         {"開始 IN=" + src.native() + " OUT=" + dst.native() + " モード=copy 引数: --in .* --existing newer --log .*",
          std::string("コピー a\\.txt"), std::string("作成 sub/"), std::string("コピー sub/b\\.txt"),
          std::string("置換 old\\.txt"), std::string("失敗 pipe: ファイルをコピーできませんでした .*"),
          std::string("終了 処理を完了しました。"), std::string("処理できなかった項目が 1 件あります。"),
          std::string("集計 コピー 2 件、置換 1 件、スキップ 0 件、失敗 1 件、6 バイト、[0-9.]+ 秒")})
        EXPECT_TRUE(std::regex_search(text, std::regex("\n" + stamp + line + "\n"))) << line << "\n" << text;
    const ChildResult again = runChild(kProgram, pair({"--log", log.native()}));
    EXPECT_TRUE(readFile(log).starts_with(text));
    EXPECT_EQ(occurrences(readFile(log), " 開始 IN="), 2u);
}

TEST_F(CommandLine, ALogThatCannotBeOpenedRefusesTheRun)
{
    writeFile("a.txt", "a");
    const ChildResult result = runChild(kProgram, pair({"--log", (root / "none/run.log").native()}));
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("ログファイルを開けません (ファイルまたはフォルダが見つかりません)。")) << result.err;
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(CommandLine, QuietPrintsOnlyTheFailures)
{
    writeFile("a.txt", "a");
    writeUncopyable("pipe");
    const ChildResult result = runChild(kProgram, pair({"--quiet"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(occurrences(result.err, "\n"), 1u) << result.err;
    EXPECT_NE(result.err.find("ファイルをコピーできませんでした"), std::string::npos);
}

} // namespace
} // namespace vantro::test
