// The program started with arguments that it refuses, telling why on
// standard error and creating nothing, and its start-up: OUT created with
// its missing chain, the window without a display and with Qt's own
// arguments, --help and --version.

#include "child_process.h"
#include "command_line_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <sstream>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's folder
    const char* message;
};

class Refusals : public CommandLine, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreToldOnStandardErrorAndCreateNothing)
{
    const RefusalCase& c = GetParam();
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    writeFile("blocker", "a file where OUT's folder would go", 0, dst);
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (const std::size_t at = arg.find('@'); at != std::string::npos)
            arg.replace(at, 1, root.native());
        args.push_back(arg);
    }
    const Tree before = treeOf(root);
    const ChildResult result = runChild(kProgram, args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_EQ(treeOf(root), before);
}

INSTANTIATE_TEST_SUITE_P(
    , Refusals,
    ::testing::Values(
        RefusalCase{"in_missing", {"--in", "@/none", "--out", "@/dst"}, "INフォルダが存在しません。\nIN: "},
        RefusalCase{"in_is_a_file", {"--in", "@/src/a.txt", "--out", "@/dst"}, "INはフォルダではありません。\nIN: "},
        RefusalCase{"in_is_a_device", {"--in", "/dev/null", "--out", "@/dst"}, "INはフォルダではありません。\nIN: /dev/null"},
        RefusalCase{"out_is_in", {"--in", "@/src", "--out", "@/src/"},
                    "OUTフォルダがINフォルダと同じか、その中にあります。"},
        RefusalCase{"out_inside_in_even_to_be_created",
                    {"--in", "@/src", "--out", "@/src/sub/new/deeper", "--create-out"},
                    "OUTフォルダがINフォルダと同じか、その中にあります。"},
        RefusalCase{"dated_out_inside_in", {"--in", "@/src", "--out", "@/src", "--dated", "day"},
                    "OUTフォルダがINフォルダと同じか、その中にあります。"},
        RefusalCase{"out_is_a_file", {"--in", "@/src", "--out", "@/dst/blocker"}, "OUTはフォルダではありません。\nOUT: "},
        RefusalCase{"out_is_a_device", {"--in", "@/src", "--out", "/dev/null", "--create-out"},
                    "OUTはフォルダではありません。\nOUT: /dev/null"},
        RefusalCase{"dated_under_a_file", {"--in", "@/src", "--out", "@/dst/blocker", "--dated", "day"},
                    "OUTはフォルダではありません。"},
        RefusalCase{"link_previous_without_dated", {"--in", "@/src", "--out", "@/dst", "--link-previous"},
                    "--link-previous には --dated が必要です。"},
        RefusalCase{"keep_zero", {"--in", "@/src", "--out", "@/dst", "--dated", "day", "--keep", "0"},
                    "--keep の値が正しくありません: 0"},
        RefusalCase{"keep_without_dated", {"--in", "@/src", "--out", "@/dst", "--keep", "3"},
                    "--keep には --dated が必要です。"},
        RefusalCase{"argument_after_the_options", {"--in", "@/src", "--out", "@/dst", "--", "@/dst"},
                    "不明な引数です: "},
        RefusalCase{"out_missing", {"--in", "@/src", "--out", "@/none/out"},
                    "OUTフォルダが存在しません。\nOUT: "},
        RefusalCase{"dated_under_a_missing_out", {"--in", "@/src", "--out", "@/none", "--dated", "second"},
                    "OUTフォルダが存在しません。"},
        RefusalCase{"out_cannot_be_created", {"--in", "@/src", "--out", "@/dst/blocker/out", "--create-out"},
                    "OUTフォルダを作成できませんでした。\n"},
        RefusalCase{"unknown_option", {"--in", "@/src", "--out", "@/dst", "--fast"},
                    "不明なオプションです: --fast\n使い方は vantro --help で表示します。"},
        RefusalCase{"unknown_argument", {"@/src", "@/dst"}, "不明な引数です: "},
        RefusalCase{"bad_mode", {"--in", "@/src", "--out", "@/dst", "--mode", "copie"},
                    "--mode の値が正しくありません: copie"},
        RefusalCase{"bad_existing", {"--in", "@/src", "--out", "@/dst", "--existing", "maybe"},
                    "--existing の値が正しくありません: maybe"},
        RefusalCase{"bad_dated", {"--in", "@/src", "--out", "@/dst", "--dated", "week"},
                    "--dated の値が正しくありません: week"},
        RefusalCase{"tab_out_of_range", {"--run", "6"}, "--run の値が正しくありません: 6"},
        RefusalCase{"tab_and_pair", {"--run", "1", "--in", "@/src"}, "--run と --in、--out は同時に指定できません。"},
        RefusalCase{"no_out", {"--in", "@/src"}, "--out を指定してください。"},
        RefusalCase{"empty_in", {"--in", "", "--out", "@/dst"}, "--in のフォルダが空です。"},
        RefusalCase{"nothing_to_run", {"--quiet"}, "--in と --out、または --run を指定してください。"},
        RefusalCase{"value_missing", {"--in", "@/src", "--out"}, "--out には値が必要です。"},
        RefusalCase{"given_twice", {"--in", "@/src", "--in", "@/src", "--out", "@/dst"},
                    "--in が2回指定されています。"}),
    caseName<RefusalCase>);

TEST_F(CommandLine, CreateOutMakesTheMissingChain)
{
    writeFile("a.txt", "a");
    const ChildResult result = runChild(kProgram, {"--in", src.native(), "--out", (root / "x/y/z").native(),
                                                   "--create-out"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(root / "x/y/z"), (Tree{{"a.txt", "a"}}));
}

// ---------------------------------------------------------------- start-up

// Started without options of ours, the program is the window: Qt's own
// arguments go to it, and where no display can be had it says so.
TEST_F(CommandLine, WithoutADisplayTheWindowEndsWithAMessage)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 std::vector<std::string>{"-display", ":64999"}}) {
        const ChildResult result = runChild(kProgram, args, 30s);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.ends_with("画面に接続できないため、ウィンドウを開けません。\n"
                                         "ウィンドウなしで使うには vantro --help を参照してください。\n"))
            << result.err;
    }
}

// The calls an event loop sleeps in: Qt's own dispatcher takes ppoll, glib's
// poll.
const std::vector<long> kEventLoopCalls = {
    SYS_ppoll,
#ifdef SYS_poll
    SYS_poll,
#endif
};

TEST_F(CommandLine, QtsOwnArgumentsOpenTheWindow)
{
    support::Child window(kProgram, {"-platform", "offscreen", "-session", "restored", "-style=Fusion"});
    // The window is shown before the program first waits in its event loop.
    const bool waitingInTheWindow = window.waitUntilAsleepIn(kEventLoopCalls, 30s);
    ::kill(window.pid(), SIGTERM);
    const ChildResult result = window.finish(30s);
    EXPECT_TRUE(waitingInTheWindow) << result.err;
}

// Columns on a terminal: two for a wide (CJK) character, one for the rest,
// half-width katakana included.
std::size_t terminalColumnsOf(const std::string& line)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        columns += code >= 0x2E80 && !(code >= 0xFF61 && code <= 0xFF9F) ? 2 : 1;
        i += length;
    }
    return columns;
}

TEST_F(CommandLine, HelpFitsATerminalOf80Columns)
{
    const ChildResult help = runChild(kProgram, {"--help"});
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(terminalColumnsOf(line), 79u) << line;
}

TEST_F(CommandLine, HelpAndVersionNeedNoFolders)
{
    const ChildResult help = runChild(kProgram, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("使い方:\n  vantro --in DIR --out DIR")) << help.out;
    EXPECT_NE(help.out.find("  --exclude PATTERN"), std::string::npos);
    EXPECT_EQ(runChild(kProgram, {"-h"}).out, help.out);
    EXPECT_EQ(runChild(kProgram, {"--", "--help"}).status, 2);
    const ChildResult version = runChild(kProgram, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Vantro Version " VANTRO_PROJECT_VERSION "\n");
}

} // namespace
} // namespace vantro::test
