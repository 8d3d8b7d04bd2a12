// The program started with arguments on a terminal: it asks the questions
// of the window's buttons there and takes their answers, and shows its
// progress on one line.

#include "command_line_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- asking on a terminal

struct AskCase {
    const char* name;
    std::vector<std::string> answers;  // typed at each prompt in turn
    int status;
    const char* message;
    Tree dst;
};

constexpr char kFilePrompt[] = "u: 日付が新しければ上書き  n: いいえ  c: キャンセル  > ";
constexpr char kPromptEnd[] = "c: キャンセル  > ";

class AskOnTerminal : public CommandLine, public ::testing::WithParamInterface<AskCase> {};

// IN: a.txt, b.txt, c.txt and sub/d.txt, all newer than the copies that OUT
// holds of each. The questions come in the order of the walk: the three
// files, the folder sub, then sub/d.txt.
TEST_P(AskOnTerminal, TakesTheAnswersOfTheWindowsButtons)
{
    const AskCase& c = GetParam();
    for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) {
        writeFile(name, "in", kMiddle);
        writeFile(name, "out", kOld, dst);
    }
    TerminalChild child(kProgram, pair());  // ask is the default on a terminal
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        ASSERT_TRUE(child.waitFor(kPromptEnd, i + 1, 30s)) << "prompt " << i + 1 << " missing in:\n" << child.output();
        child.type(c.answers[i]);
    }
    const ChildResult result = child.finish(60s);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_EQ(occurrences(result.out, kPromptEnd), c.answers.size()) << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    EXPECT_EQ(treeOf(dst), c.dst);
}

TEST_F(CommandLine, QuestionsOnTheTerminalShowTheWindowsTexts)
{
    writeFile("sub/a.txt", "in", kMiddle);
    writeFile("sub/a.txt", "out", kOld, dst);
    TerminalChild child(kProgram, pair({"--existing", "ask"}));
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(child.waitFor(kPromptEnd, 1, 30s)) << child.output();
    EXPECT_NE(child.output().find("フォルダの上書きの確認\r\n"
                                  "このフォルダには既に'sub'フォルダが既に存在します。\r\n"
                                  "現在のフォルダのファイルと移動またはコピーしようとしているフォルダのファイルが同じ\r\n"
                                  "名前の場合、新しいファイルで上書きされます。フォルダを移動またはコピーしますか？\r\n"
                                  "y: はい  a: すべて上書き  n: いいえ  c: キャンセル  > "),
              std::string::npos)
        << child.output();
    child.type("y\n");
    ASSERT_TRUE(child.waitFor(kFilePrompt, 1, 30s)) << child.output();
    EXPECT_NE(child.output().find("ファイルの上書きの確認\r\n現在のフィル\r\n  a.txt\r\n  更新日時: "), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("に次の新しいファイルを上書きしますか？\r\n  a.txt\r\n  更新日時: "), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("y: はい  a: すべて上書き  u: 日付が新しければ上書き  n: いいえ  c: キャンセル  > "),
              std::string::npos);
    child.type("n\n");
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(readFile(dst / "sub/a.txt"), "out");
}

const Tree kAllOut = {{"a.txt", "out"}, {"b.txt", "out"}, {"c.txt", "out"}, {"sub", "<dir>"}, {"sub/d.txt", "out"}};

INSTANTIATE_TEST_SUITE_P(
    , AskOnTerminal,
    ::testing::Values(
        // "if newer" decides c.txt at once, and sub/d.txt without a question.
        AskCase{"each_button",
                {"y\n", "n\n", "u\n", "y\n"},
                0,
                "処理を完了しました。",
                {{"a.txt", "in"}, {"b.txt", "out"}, {"c.txt", "in"}, {"sub", "<dir>"}, {"sub/d.txt", "in"}}},
        AskCase{"all_files_then_cancel_at_the_folder",
                {"A\n", "c\n"},
                1,
                "処理をキャンセルしました。",
                {{"a.txt", "in"}, {"b.txt", "in"}, {"c.txt", "in"}, {"sub", "<dir>"}, {"sub/d.txt", "out"}}},
        // Enter alone is the default button; an unknown key asks again; no
        // to a folder leaves its files alone.
        AskCase{"enter_is_yes_and_no_to_the_folder",
                {"\n", "x\n", "n\n", "n\n", "n\n"},
                0,
                "処理を完了しました。",
                {{"a.txt", "in"}, {"b.txt", "out"}, {"c.txt", "out"}, {"sub", "<dir>"}, {"sub/d.txt", "out"}}},
        // Like a window closed without a button.
        AskCase{"end_of_input_cancels", {"\x04"}, 1, "処理をキャンセルしました。", kAllOut},
        // Ctrl+C sends SIGINT, which closes the question as a cancel does.
        AskCase{"ctrl_c_at_a_question", {"\x03"}, 128 + SIGINT, "処理をキャンセルしました。", kAllOut}),
    caseName<AskCase>);

// ---------------------------------------------------------------- progress

TEST_F(CommandLine, ProgressOnATerminalIsOneLineRedrawnAndClearedAtTheEnd)
{
    writeFile("a.txt", "a");
    TerminalChild child(kProgram, pair());
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("\rﾌｫﾙﾀﾞをﾁｪｯｸしています > \x1b[K"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\r\x1b[K処理を完了しました。\r\n集計 コピー 1 件、"), std::string::npos) << result.out;
    EXPECT_EQ(occurrences(result.out, "\n"), 2u) << result.out;
}

struct BytePercentCase {
    const char* name;
    std::vector<std::string> firstRun;  // a run without a terminal before, if any
    std::vector<std::string> options;
    const char* partialLine;  // drawn on the way where the files are counted down in order; or empty
};

class BytePercent : public CommandLine, public ::testing::WithParamInterface<BytePercentCase> {};

// The percent on a terminal is of the bytes handled, also where none are
// written, and agrees with the bytes beside it: 3 of 4 KB once a.bin is
// done, where 1 of 2 files would be 050%. A new percent is drawn at once.
TEST_P(BytePercent, IsTheShareOfTheBytesHandled)
{
    writeFile("a.bin", std::string(3000, 'a'));
    writeFile("b.txt", std::string(1000, 'b'));
    if (!GetParam().firstRun.empty()) {
        ASSERT_EQ(runChild(kProgram, pair(GetParam().firstRun)).status, 0);
    }
    TerminalChild child(kProgram, pair(GetParam().options));
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::map<std::string, std::string> percentOfBytes = {
        {"0 B", "000%"}, {"1000 B", "025%"}, {"2.9 KiB", "075%"}, {"3.9 KiB", "100%"}};
    const std::regex drawn("\r([0-9]{3}%) ([0-9.]+ K?i?B)/3\\.9 KiB ");
    for (auto line = std::sregex_iterator(result.out.begin(), result.out.end(), drawn);
         line != std::sregex_iterator(); ++line)
        EXPECT_EQ((*line)[1], percentOfBytes.at((*line)[2])) << (*line)[0];
    EXPECT_NE(result.out.find("\r100% 3.9 KiB/3.9 KiB "), std::string::npos) << result.out;
    if (*GetParam().partialLine) {
        EXPECT_NE(result.out.find(GetParam().partialLine), std::string::npos) << result.out;
    }
    EXPECT_EQ(result.out.find("050%"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    , BytePercent,
    ::testing::Values(BytePercentCase{"skipped_files", {"--mode", "copy"}, {"--existing", "skip"}, "\r075% 2.9 KiB/3.9 KiB "},
                      BytePercentCase{"moved_by_renames", {}, {"--mode", "move"}, ""}),
    caseName<BytePercentCase>);

TEST_F(CommandLine, QuietShowsNoProgressOnATerminal)
{
    writeFile("a.txt", "a");
    TerminalChild child(kProgram, pair({"--quiet"}));
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace vantro::test
