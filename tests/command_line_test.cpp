// The program started with arguments, as a child process with no display: it
// runs without a window, prints in Japanese and tells by its exit status how
// the run went.

#include "child_process.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

namespace vantro::test {
using support::ChildResult;
using support::TerminalChild;
using support::runChild;
using support::occurrences;
namespace {

using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

// The build supplies the macro as the path of the executable, and the tests in this file start
// that program as a child process.
const fs::path kProgram = VANTRO_PROGRAM;

// Three times 100 million seconds apart, about three years, so no file system's time resolution
// can blur which copy is older. Files in IN mostly get kMiddle, which leaves room for a copy in
// OUT on either side of it.
constexpr std::time_t kOld = 1'600'000'000;
constexpr std::time_t kMiddle = 1'700'000'000;
constexpr std::time_t kNew = 1'800'000'000;

// Adds to the transfer fixture what a run by arguments needs. The fixture's folders src and dst
// both lie under root, so one look at root covers everything a run could touch there.
class CommandLine : public TransferTest {
protected:
    // Puts the two folders first and the test's own options after them. Tests that need another
    // OUT, or leave a folder out, build their argument list themselves instead of calling this.
    std::vector<std::string> pair(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> args = {"--in", src.native(), "--out", dst.native()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // OUT holds an older copy of older.txt and sub/older.txt and a newer one
    // of newer.txt; fresh.txt and sub/fresh.txt are not there yet.
    void writeOlderAndNewer()
    {
        // Each file in IN holds the two bytes "in", and the copies in OUT hold "out". The content
        // left in OUT thus tells which side won, and the byte totals in the summaries are twice
        // the number of files written.
        for (const char* name : {"older.txt", "newer.txt", "fresh.txt", "sub/older.txt", "sub/fresh.txt"})
            writeFile(name, "in", kMiddle);
        writeFile("older.txt", "out", kOld, dst);
        writeFile("sub/older.txt", "out", kOld, dst);
        writeFile("newer.txt", "out", kNew, dst);
    }
};

// Names each instance after its case. GoogleTest requires these names to be unique within a suite
// and to consist of ASCII letters, digits and underscores, so a new case's name must keep to that.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ---------------------------------------------------------------- modes

struct ModeCase {
    const char* name;
    // Appended to the folder pair; an empty list leaves the choice of mode to the program's
    // default.
    std::vector<std::string> option;
    Tree dst;
    // What IN must hold after the run, so that a copy is shown to leave its source alone and a
    // move to take the files away.
    Tree srcAfter;
    // The summary line as withoutSeconds leaves it, since the elapsed time differs from run to
    // run.
    const char* summary;
};

// A tree maps each path, relative to its folder, to the file's content, or to "<dir>" for a
// folder. A comparison of two trees therefore finds missing, extra and changed items at once.
const Tree kModeTree = {{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}, {"sub/empty", "<dir>"}};
// Serves two cases: what a move leaves behind in IN, where the files go but the folders stay, and
// what the folders mode creates in OUT.
const Tree kFoldersOnly = {{"sub", "<dir>"}, {"sub/empty", "<dir>"}};
// Two files of one byte each, a.txt and sub/b.txt, make the 2 bytes; folders are not counted as
// copied items.
constexpr char kTwoCopied[] = "集計 コピー 2 件、置換 0 件、スキップ 0 件、失敗 0 件、2 バイト";

class Modes : public CommandLine, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, EachModeOfTheListRunsWithoutAWindow)
{
    const ModeCase& c = GetParam();
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    // No file lies in this folder, so it reaches OUT only if the run creates folders for their own
    // sake and not just on the way to a file.
    fs::create_directory(src / "sub/empty");
    const ChildResult result = runChild(kProgram, pair(c.option));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    // The whole of standard output is compared, so an additional line would fail the test too.
    EXPECT_EQ(withoutSeconds(result.out), std::string("処理を完了しました。\n") + c.summary + "\n");
    EXPECT_EQ(result.err, "");  // no terminal: no progress
    EXPECT_EQ(treeOf(dst), c.dst);
    EXPECT_EQ(treeOf(src), c.srcAfter);
}

// The option's value is given both as a separate argument and joined with "=", so both spellings
// are covered. The move reports 0 bytes although two files arrive, because files moved by a rename
// within one file system have no content written.
INSTANTIATE_TEST_SUITE_P(, Modes,
                         ::testing::Values(ModeCase{"copy_by_default", {}, kModeTree, kModeTree, kTwoCopied},
                                           ModeCase{"copy", {"--mode", "copy"}, kModeTree, kModeTree, kTwoCopied},
                                           ModeCase{"move", {"--mode=move"}, kModeTree, kFoldersOnly,
                                                    "集計 移動 2 件、置換 0 件、スキップ 0 件、失敗 0 件、0 バイト"},
                                           ModeCase{"folders", {"--mode", "folders"}, kFoldersOnly, kModeTree,
                                                    "集計 コピー 0 件、置換 0 件、スキップ 0 件、失敗 0 件、0 バイト"}),
                         caseName<ModeCase>);

// ---------------------------------------------------------------- existing items

struct PolicyCase {
    const char* name;
    std::vector<std::string> option;
    // OUT after the run: "in" marks a file that was copied or replaced, "out" one that kept its
    // older or newer copy.
    Tree dst;
    const char* summary;
};

// The two fresh files are copied at 2 bytes each, which makes 4; older.txt, newer.txt and
// sub/older.txt exist already and are skipped.
constexpr char kSkipped[] = "集計 コピー 2 件、置換 0 件、スキップ 3 件、失敗 0 件、4 バイト";

class Policies : public CommandLine, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policies, AnswerEveryQuestionTheWindowWouldAsk)
{
    const PolicyCase& c = GetParam();
    writeOlderAndNewer();
    const ChildResult result = runChild(kProgram, pair(c.option));
    ASSERT_TRUE(result.exited);
    // A skipped file is not a failure, so each policy ends with status 0.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSeconds(result.out), std::string("処理を完了しました。\n") + c.summary + "\n");
    EXPECT_EQ(treeOf(dst), c.dst);
}

// With "newer", older.txt and sub/older.txt are replaced and newer.txt is skipped: 2 copied and 2
// replaced files of 2 bytes give 8. With "all", the three existing files are replaced as well as
// the two fresh ones copied, which gives 10.
INSTANTIATE_TEST_SUITE_P(
    , Policies,
    ::testing::Values(
        // Existing folders are entered; only the existing files stay.
        PolicyCase{"skip_by_default_without_a_terminal",
                   {},
                   {{"older.txt", "out"}, {"newer.txt", "out"}, {"fresh.txt", "in"}, {"sub", "<dir>"},
                    {"sub/older.txt", "out"}, {"sub/fresh.txt", "in"}},
                   kSkipped},
        PolicyCase{"skip",
                   {"--existing", "skip"},
                   {{"older.txt", "out"}, {"newer.txt", "out"}, {"fresh.txt", "in"}, {"sub", "<dir>"},
                    {"sub/older.txt", "out"}, {"sub/fresh.txt", "in"}},
                   kSkipped},
        PolicyCase{"all",
                   {"--existing", "all"},
                   {{"older.txt", "in"}, {"newer.txt", "in"}, {"fresh.txt", "in"}, {"sub", "<dir>"},
                    {"sub/older.txt", "in"}, {"sub/fresh.txt", "in"}},
                   "集計 コピー 2 件、置換 3 件、スキップ 0 件、失敗 0 件、10 バイト"},
        PolicyCase{"newer",
                   {"--existing=newer"},
                   {{"older.txt", "in"}, {"newer.txt", "out"}, {"fresh.txt", "in"}, {"sub", "<dir>"},
                    {"sub/older.txt", "in"}, {"sub/fresh.txt", "in"}},
                   "集計 コピー 2 件、置換 2 件、スキップ 1 件、失敗 0 件、8 バイト"}),
    caseName<PolicyCase>);

// A re-run that finds everything done writes nothing: no file, and no
// folder's attributes set again (which would move their change times).
TEST_F(CommandLine, ARerunWithNothingToDoWritesNothing)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    // Two levels of folders, so that attributes set again on a nested folder would show up as
    // well.
    writeFile("sub/deeper/c.txt", "c");
    // The first run fills OUT; the runs compared below then find all three files in place.
    ASSERT_EQ(runChild(kProgram, pair()).status, 0);
    // Uses the change time, which the kernel moves on any change to an item's content or
    // attributes and which a program cannot set back. The modification time would not do, as a
    // rewrite could restore it. Keyed by path, the map also differs when an item appears or
    // disappears.
    const auto changeTimes = [this] {
        std::map<std::string, std::int64_t> times;
        for (const auto& entry : fs::recursive_directory_iterator(dst)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            // Seconds and nanoseconds are joined in one 64-bit number. Today's times come to about
            // 1.7e18, well below the limit of about 9.2e18.
            times[entry.path().native()] = st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec;
        }
        return times;
    };
    // Taken once, before both re-runs: neither may change anything, so the same state must hold
    // after the second as after the first.
    const auto before = changeTimes();
    for (const char* policy : {"skip", "newer"}) {
        const ChildResult result = runChild(kProgram, pair({"--existing", policy}));
        EXPECT_EQ(result.status, 0) << result.err;
        // All three files count as skipped. Under "newer" this also means that a source must not
        // count as newer than the copy just made from it.
        EXPECT_NE(result.out.find("集計 コピー 0 件、置換 0 件、スキップ 3 件、失敗 0 件、0 バイト"), std::string::npos)
            << result.out;
        EXPECT_EQ(changeTimes(), before) << policy;
    }
}

// ---------------------------------------------------------------- exclusions

struct ExcludeCase {
    const char* name;
    std::vector<std::string> patterns;
    // Paths relative to IN. A folder listed here stands for everything below it.
    std::vector<std::string> left;  // what is not copied
};

class Exclude : public CommandLine, public ::testing::WithParamInterface<ExcludeCase> {};

// Excluded items are neither copied nor counted; an excluded folder is not
// entered, and in a move it stays where it was.
TEST_P(Exclude, LeavesOutWhatMatches)
{
    const ExcludeCase& c = GetParam();
    // The names are chosen to tell the pattern rules apart: cache is a folder at the top but a
    // file in sub, log files lie at three depths, and one name starts with a dot.
    const std::vector<std::string> files = {"top.txt", "a.tmp", ".hidden.tmp", "cache/big.bin", "sub/cache",
                                            "sub/x.log", "sub/deeper/y.log", "x.log"};
    for (const std::string& name : files)
        writeFile(name, "1");
    // The added slash keeps a match to whole path components: "cache" covers cache/big.bin, but
    // neither sub/cache nor a name that merely begins with cache.
    const auto isLeft = [&c](const std::string& name) {
        return std::any_of(c.left.begin(), c.left.end(),
                           [&](const std::string& l) { return name == l || name.starts_with(l + "/"); });
    };
    Tree expected;  // the files not left out, and every folder not left out
    for (const std::string& name : files) {
        if (!isLeft(name))
            expected[name] = "1";
        // Climbs from the file to the top: sub/deeper/y.log yields sub/deeper and then sub, whose
        // parent path is empty and ends the loop. This runs for left-out files too, because their
        // folder is still created when it is not excluded itself.
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
            if (!isLeft(folder.native()))
                expected[folder.native()] = "<dir>";
    }
    // A move shows more than a copy would: an excluded item must be missing from OUT and also
    // still stand in IN.
    std::vector<std::string> args = {"--mode", "move"};
    // The option is repeated once for each pattern, and the patterns add up.
    for (const std::string& pattern : c.patterns)
        args.insert(args.end(), {"--exclude", pattern});
    const ChildResult result = runChild(kProgram, pair(args));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), expected);
    for (const std::string& name : c.left)
        EXPECT_TRUE(fs::exists(src / name)) << name;
    // Folders are in the expected tree but not in the count of moved items. In the case
    // "repeated", six of the eight files are left out, so the summary must say 2, for top.txt and
    // .hidden.tmp.
    const auto movedFiles = std::count_if(expected.begin(), expected.end(), [](const auto& e) { return e.second != "<dir>"; });
    // The text ends before the byte count and the time, which this test does not look at.
    const std::string moved = "集計 移動 " + std::to_string(movedFiles) + " 件、置換 0 件、スキップ 0 件、失敗 0 件";
    EXPECT_NE(result.out.find(moved), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    , Exclude,
    ::testing::Values(ExcludeCase{"name_glob_hidden_names_too", {"*.tmp"}, {"a.tmp", ".hidden.tmp"}},
                      ExcludeCase{"a_folder_and_a_file_of_that_name", {"cache"}, {"cache", "sub/cache"}},
                      ExcludeCase{"folders_only", {"cache/"}, {"cache"}},
                      ExcludeCase{"path_glob_stays_within_a_level", {"sub/*.log"}, {"sub/x.log"}},
                      ExcludeCase{"anchored_path", {"/top.txt"}, {"top.txt"}},
                      ExcludeCase{"repeated", {"*.log", "[a-c]*"}, {"x.log", "sub/x.log", "sub/deeper/y.log",
                                                                    "a.tmp", "cache", "sub/cache"}}),
    caseName<ExcludeCase>);

// ---------------------------------------------------------------- dry runs

struct DryRunCase {
    const char* name;
    std::vector<std::string> options;
    std::string lines;  // what it prints before its last line
};

class DryRun : public CommandLine, public ::testing::WithParamInterface<DryRunCase> {};

// A dry run says what the run would do, in the run's order, and changes
// nothing anywhere: no file, no folder, no time.
TEST_P(DryRun, SaysWhatTheRunWouldDoAndDoesNothing)
{
    const DryRunCase& c = GetParam();
    // OUT gets an older old.txt and a newer newer.txt below, while a.txt and sub/b.txt have no
    // copy there. The policies therefore give different lists of steps.
    writeFile("a.txt", "in", kMiddle);
    writeFile("old.txt", "in", kMiddle);
    writeFile("newer.txt", "in", kMiddle);
    writeFile("sub/b.txt", "in", kMiddle);
    writeFile("old.txt", "out", kOld, dst);
    writeFile("newer.txt", "out", kNew, dst);
    // Records the modification time of each item below a folder. A folder's own time moves when an
    // entry is added or removed, so even a file that was created and deleted again would be
    // noticed.
    const auto stateOf = [](const fs::path& folder) {
        std::vector<std::pair<std::string, std::int64_t>> state;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            state.emplace_back(entry.path().native(), st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
        }
        // The order in which a directory is iterated is unspecified; sorting makes two readings of
        // the same state equal.
        std::sort(state.begin(), state.end());
        return state;
    };
    // Covers root and thereby IN as well as OUT, and anything the run might create beside them.
    const auto before = stateOf(root);
    std::vector<std::string> options = {"--dry-run"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    std::vector<std::string> args = pair(options);
    const ChildResult result = runChild(kProgram, args);
    EXPECT_EQ(result.status, 0) << result.err;
    // The output must match completely: the steps and the closing line, with no message of
    // completion and no summary.
    EXPECT_EQ(result.out, c.lines + "何も変更していません (--dry-run)。\n");
    EXPECT_EQ(stateOf(root), before);
}

// The files of a folder come in order of name before its subfolders. Skipped files are not listed,
// whereas "ask" lists both existing files as questions. A dated folder would be new, so even the
// files already in OUT itself appear as plain copies. In "excluded", sub and a.txt are left out
// and the other two files are skipped, so just the closing line remains.
INSTANTIATE_TEST_SUITE_P(
    , DryRun,
    ::testing::Values(
        DryRunCase{"skip_without_a_terminal", {}, "コピー a.txt\n作成 sub/\nコピー sub/b.txt\n"},
        DryRunCase{"newer", {"--existing", "newer"}, "コピー a.txt\n置換 old.txt\n作成 sub/\nコピー sub/b.txt\n"},
        DryRunCase{"move_over_all",
                   {"--mode", "move", "--existing", "all"},
                   "移動 a.txt\n移動 (置換) newer.txt\n移動 (置換) old.txt\n作成 sub/\n移動 sub/b.txt\n"},
        DryRunCase{"ask", {"--existing", "ask"}, "コピー a.txt\n確認 newer.txt\n確認 old.txt\n作成 sub/\nコピー sub/b.txt\n"},
        DryRunCase{"folders_only", {"--mode", "folders"}, "作成 sub/\n"},
        DryRunCase{"excluded", {"--exclude", "sub", "--exclude", "a.*"}, ""},
        DryRunCase{"into_a_dated_folder_not_made", {"--dated", "second", "--keep", "1"},
                   "コピー a.txt\nコピー newer.txt\nコピー old.txt\n作成 sub/\nコピー sub/b.txt\n"}),
    caseName<DryRunCase>);

TEST_F(CommandLine, ADryRunNamesWhatTheRunWouldFailAtAndEndsWith1)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    // A file in OUT has the name of a folder in IN, so the run could not create that folder.
    writeFile("sub", "a file where the folder goes", 0, dst);
    const ChildResult result = runChild(kProgram, pair({"--dry-run", "--create-out"}));
    // A dry run that foresees a failure ends with the status of a run that had one. sub/b.txt is
    // not listed in the output below, since its folder could not be made.
    EXPECT_EQ(result.status, 1);
    // The failure stands among the steps, as the run's log would have it.
    EXPECT_EQ(result.out, "コピー a.txt\n失敗 sub: フォルダを作成できませんでした (フォルダではなく、ファイルかリンクです)\n"
                          "何も変更していません (--dry-run)。\n");
    // OUT does not exist here, but --create-out allows that, so the dry run is accepted and must
    // still not create the folder.
    const ChildResult missingOut =
        runChild(kProgram, {"--in", src.native(), "--out", (root / "new").native(), "--create-out", "--dry-run"});
    EXPECT_EQ(missingOut.status, 0) << missingOut.err;
    EXPECT_FALSE(fs::exists(root / "new"));
}

// ---------------------------------------------------------------- asking on a terminal

struct AskCase {
    const char* name;
    // There must be as many answers as prompts, with a question asked again counted as a further
    // prompt.
    std::vector<std::string> answers;  // typed at each prompt in turn
    int status;
    const char* message;
    Tree dst;
};

// Only the question about a file offers "u", so this text tells it from the question about a
// folder.
constexpr char kFilePrompt[] = "u: 日付が新しければ上書き  n: いいえ  c: キャンセル  > ";
// Both kinds of question end this way, so counting this text counts all prompts.
constexpr char kPromptEnd[] = "c: キャンセル  > ";

class AskOnTerminal : public CommandLine, public ::testing::WithParamInterface<AskCase> {};

// IN: a.txt, b.txt, c.txt and sub/d.txt, all newer than the copies that OUT
// holds of each. The questions come in the order of the walk: the three
// files, the folder sub, then sub/d.txt.
TEST_P(AskOnTerminal, TakesTheAnswersOfTheWindowsButtons)
{
    const AskCase& c = GetParam();
    // Each file in IN is newer than its copy in OUT, so answering "if newer" to one of them means
    // a replacement.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) {
        writeFile(name, "in", kMiddle);
        writeFile(name, "out", kOld, dst);
    }
    TerminalChild child(kProgram, pair());  // ask is the default on a terminal
    // Where the system provides no pseudo-terminal the test is skipped and not failed, as nothing
    // can be said about the program there.
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        // Waits for prompt number i + 1 in all the output so far, so an answer is typed only when
        // its question stands on the terminal. The assertion ends the test if a prompt stays away,
        // instead of typing into the wrong question.
        ASSERT_TRUE(child.waitFor(kPromptEnd, i + 1, 30s)) << "prompt " << i + 1 << " missing in:\n" << child.output();
        child.type(c.answers[i]);
    }
    const ChildResult result = child.finish(60s);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, c.status) << result.out;
    // Together with the loop above this shows that there was no further question: an answer that
    // should settle later files really did so.
    EXPECT_EQ(occurrences(result.out, kPromptEnd), c.answers.size()) << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    EXPECT_EQ(treeOf(dst), c.dst);
}

TEST_F(CommandLine, QuestionsOnTheTerminalShowTheWindowsTexts)
{
    // The folder sub and the file in it both exist in OUT, so the run asks twice, first about the
    // folder and then about the file.
    writeFile("sub/a.txt", "in", kMiddle);
    writeFile("sub/a.txt", "out", kOld, dst);
    TerminalChild child(kProgram, pair({"--existing", "ask"}));
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(child.waitFor(kPromptEnd, 1, 30s)) << child.output();
    // The terminal turns each line feed of the program into a carriage return and a line feed,
    // hence "\r\n" here, where output to a pipe has "\n".
    EXPECT_NE(child.output().find("フォルダの上書きの確認\r\n"
                                  "このフォルダには既に'sub'フォルダが既に存在します。\r\n"
                                  "現在のフォルダのファイルと移動またはコピーしようとしているフォルダのファイルが同じ\r\n"
                                  "名前の場合、新しいファイルで上書きされます。フォルダを移動またはコピーしますか？\r\n"
                                  "y: はい  a: すべて上書き  n: いいえ  c: キャンセル  > "),
              std::string::npos)
        << child.output();
    child.type("y\n");
    // Waits for the file question's own text, which the folder question already on the screen
    // cannot satisfy.
    ASSERT_TRUE(child.waitFor(kFilePrompt, 1, 30s)) << child.output();
    // The expected text stops before the date, whose form depends on the local time zone.
    EXPECT_NE(child.output().find("ファイルの上書きの確認\r\n現在のフィル\r\n  a.txt\r\n  更新日時: "), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("に次の新しいファイルを上書きしますか？\r\n  a.txt\r\n  更新日時: "), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("y: はい  a: すべて上書き  u: 日付が新しければ上書き  n: いいえ  c: キャンセル  > "),
              std::string::npos);
    child.type("n\n");
    const ChildResult result = child.finish(60s);
    // Declining a file is a decision and not a failure, so the run still ends with 0.
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(readFile(dst / "sub/a.txt"), "out");
}

// OUT as the test sets it up. It is the expected result where the first question already ends the
// run.
const Tree kAllOut = {{"a.txt", "out"}, {"b.txt", "out"}, {"c.txt", "out"}, {"sub", "<dir>"}, {"sub/d.txt", "out"}};

// In "each_button" the answers go to a.txt, b.txt, c.txt and the folder. "A" shows that capitals
// count, and that "all" for files does not answer for folders, since sub is still asked about. In
// the third case "x" makes the question for b.txt come twice, so four questions need five answers.
// "\x04" is Ctrl+D, which on an empty line ends the input. The interrupted run ends with 128 + 2 =
// 130, the shells' convention for SIGINT.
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
    // "\r" returns to the start of the line and "\x1b[K" erases from the cursor to its end, so a
    // shorter text leaves no remains of a longer one.
    EXPECT_NE(result.out.find("\rﾌｫﾙﾀﾞをﾁｪｯｸしています > \x1b[K"), std::string::npos) << result.out;
    // The progress line is erased just before the closing message, which therefore starts on an
    // empty line.
    EXPECT_NE(result.out.find("\r\x1b[K処理を完了しました。\r\n集計 コピー 1 件、"), std::string::npos) << result.out;
    // The two line feeds belong to the closing message and the summary; the progress adds none, so
    // it never leaves its line.
    EXPECT_EQ(occurrences(result.out, "\n"), 2u) << result.out;
}

TEST_F(CommandLine, QuietShowsNoProgressOnATerminal)
{
    writeFile("a.txt", "a");
    TerminalChild child(kProgram, pair({"--quiet"}));
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 0);
    // The output must be entirely empty: no summary, and not even the sequence that would erase a
    // progress line.
    EXPECT_EQ(result.out, "");
}

// ---------------------------------------------------------------- failures

TEST_F(CommandLine, AFifoIsReportedOnItsOwnLineAndTheRestIsDone)
{
    writeFile("a.txt", "a");
    // A named pipe is neither a regular file nor a folder, which gives a failure that does not
    // depend on permissions and so occurs for root too.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const ChildResult result = runChild(kProgram, pair());
    ASSERT_TRUE(result.exited);
    // One failed item is enough for status 1, although a.txt was copied.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(withoutSeconds(result.out), "処理を完了しました。\n処理できなかった項目が 1 件あります。\n"
                                          "集計 コピー 1 件、置換 0 件、スキップ 0 件、失敗 1 件、1 バイト\n");
    // "…/pipe: ファイルをコピーできませんでした (特殊なファイル…)"
    EXPECT_EQ(result.err,
              describeFailure({FailedStep::CopyFile, src / "pipe", fso::FsError::NotRegularFile}) + "\n");
    // The pipe must not appear in OUT in any form, neither as a pipe nor as an empty file.
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "a"}}));
}

// A name's bytes as every line of output shows them: nothing in a name can
// break a line, retitle the terminal or change its colours.
struct ShownNameCase {
    const char* name;
    // The raw bytes of the name on disk. Linux permits any byte except "/" and zero, so they need
    // not be valid UTF-8.
    std::string bytes;
    std::string shown;
};

class ShownNames : public CommandLine, public ::testing::WithParamInterface<ShownNameCase> {};

TEST_P(ShownNames, AreEscapedInAPipe)
{
    const ShownNameCase& c = GetParam();
    // The item is a pipe so that the run fails at it and has to print its name.
    ASSERT_EQ(::mkfifo((src / c.bytes).c_str(), 0600), 0);
    const ChildResult result = runChild(kProgram, pair());
    EXPECT_EQ(result.status, 1);
    // One failure must stay one line even when the name itself contains a line feed.
    EXPECT_EQ(occurrences(result.err, "\n"), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with(src.native() + "/" + c.shown + ": ")) << result.err;
}

TEST_P(ShownNames, AreEscapedOnATerminal)
{
    const ShownNameCase& c = GetParam();
    // Here the name belongs to a folder, and the pipe in it fails, so the escaped name must also
    // be right in the middle of a path.
    writeFile(c.bytes + "/a.txt", "a");
    ASSERT_EQ(::mkfifo((src / c.bytes / "pipe").c_str(), 0600), 0);
    TerminalChild child(kProgram, pair());
    if (!child.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    const ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find(c.shown + "/pipe: "), std::string::npos) << result.out;
    std::string withoutOwnControls = result.out;
    // Takes out the control sequences that the program itself writes for its progress and line
    // ends. An escape, bell or 0xFF byte still present afterwards can only have come from a name.
    for (const std::string own : {"\x1b[K", "\r", "\n"})
        for (std::size_t at; (at = withoutOwnControls.find(own)) != std::string::npos;)
            withoutOwnControls.erase(at, own.size());
    EXPECT_EQ(withoutOwnControls.find_first_of("\x1b\x07\xff"), std::string::npos) << result.out;
}

// Each unwanted byte is shown as an escape. 0xC2 0x9B is valid UTF-8 but encodes the control
// character U+009B, so both bytes are escaped, while Japanese text stays readable. The literal
// "\x07" "b" is split because a hexadecimal escape takes in all hex digits that follow, and "b" is
// one.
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
    // More than the window's list keeps, so a run that printed its failures from a list with that
    // limit would fall short here.
    constexpr int kFailures = 12'000;
    for (int i = 0; i < kFailures; ++i)
        ASSERT_EQ(::mkfifo((src / ("pipe" + std::to_string(i))).c_str(), 0600), 0);
    // Beside IN and OUT and not in them, so the log is neither copied nor found in OUT.
    const fs::path log = root / "run.log";
    const ChildResult result = runChild(kProgram, pair({"--log", log.native()}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(occurrences(result.err, "\n"), std::size_t{kFailures});
    EXPECT_EQ(occurrences(result.err, ": ファイルをコピーできませんでした ("), std::size_t{kFailures});
    // The bracket closes the process id at the end of the line's stamp. The log names the item
    // relative to IN, where standard error gives the full path.
    EXPECT_EQ(occurrences(readFile(log), "] 失敗 pipe"), std::size_t{kFailures});
    EXPECT_NE(result.out.find("処理できなかった項目が 12000 件あります。"), std::string::npos) << result.out;
}

TEST_F(CommandLine, TheLogIsAppendedToWithEachItemAndTheSummary)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "bb");
    // Newer than its copy in OUT, so "newer" replaces it. Its 3 bytes, with 1 from a.txt and 2
    // from sub/b.txt, make the 6 in the summary.
    writeFile("old.txt", "new", kNew);
    writeFile("old.txt", "old", kOld, dst);
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const fs::path log = root / "backup.log";
    // Existing content lets the test tell appending from starting the file afresh.
    writeFile("backup.log", "what an earlier run wrote\n", 0, root);
    const ChildResult result = runChild(kProgram, pair({"--existing", "newer", "--log", log.native()}));
    EXPECT_EQ(result.status, 1);
    const std::string text = readFile(log);
    EXPECT_TRUE(text.starts_with("what an earlier run wrote\n")) << text;
    // The local time and the run's process id.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] ";
    // Each pattern must fill a whole line, from one line feed to the next; the earlier run's line
    // supplies the first. The lines are searched one by one, so their order is not checked here.
    for (const std::string& line :
         {"開始 IN=" + src.native() + " OUT=" + dst.native() + " モード=copy 引数: --in .* --existing newer --log .*",
          std::string("コピー a\\.txt"), std::string("作成 sub/"), std::string("コピー sub/b\\.txt"),
          std::string("置換 old\\.txt"), std::string("失敗 pipe: ファイルをコピーできませんでした .*"),
          std::string("終了 処理を完了しました。"), std::string("処理できなかった項目が 1 件あります。"),
          std::string("集計 コピー 2 件、置換 1 件、スキップ 0 件、失敗 1 件、6 バイト、[0-9.]+ 秒")})
        EXPECT_TRUE(std::regex_search(text, std::regex("\n" + stamp + line + "\n"))) << line << "\n" << text;
    const ChildResult again = runChild(kProgram, pair({"--log", log.native()}));
    // The second run must leave all that the first one logged as it was and add its own start line
    // after it.
    EXPECT_TRUE(readFile(log).starts_with(text));
    EXPECT_EQ(occurrences(readFile(log), " 開始 IN="), 2u);
}

TEST_F(CommandLine, ALogThatCannotBeOpenedRefusesTheRun)
{
    writeFile("a.txt", "a");
    // The folder for the log does not exist, and the run does not create it.
    const ChildResult result = runChild(kProgram, pair({"--log", (root / "none/run.log").native()}));
    // Status 2 means that the run was refused before it began, in contrast to 1 for a run with
    // failures; accordingly OUT stays empty.
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("ログファイルを開けません (ファイルまたはフォルダが見つかりません)。")) << result.err;
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(CommandLine, QuietPrintsOnlyTheFailures)
{
    writeFile("a.txt", "a");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const ChildResult result = runChild(kProgram, pair({"--quiet"}));
    EXPECT_EQ(result.status, 1);
    // Neither the closing message nor the summary is printed, while the failure still appears on
    // standard error and in the status.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(occurrences(result.err, "\n"), 1u) << result.err;
    EXPECT_NE(result.err.find("ファイルをコピーできませんでした"), std::string::npos);
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's folder
    // Just the beginning of the message is compared, as what follows may contain paths that differ
    // with the test's folder.
    const char* message;
};

class Refusals : public CommandLine, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreToldOnStandardErrorAndCreateNothing)
{
    const RefusalCase& c = GetParam();
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    // A file in OUT for the cases that name it as OUT or as a parent of OUT.
    writeFile("blocker", "a file where OUT's folder would go", 0, dst);
    std::vector<std::string> args;
    // Takes a copy, because the placeholder is replaced in it and the case's own arguments are
    // const. One replacement suffices, as no argument holds more than one "@".
    for (std::string arg : c.args) {
        if (const std::size_t at = arg.find('@'); at != std::string::npos)
            arg.replace(at, 1, root.native());
        args.push_back(arg);
    }
    // Taken of root, so a folder created inside IN, in OUT or beside them before the refusal would
    // be found.
    const Tree before = treeOf(root);
    const ChildResult result = runChild(kProgram, args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_EQ(treeOf(root), before);
}

// Several cases pair a wrong OUT with --create-out or --dated, to show that the folders are
// checked before any is made. OUT within IN is refused even where its path does not exist yet, and
// "@/src/" counts as the same folder as "@/src". After "--" an argument is no longer read as an
// option, so a path there is an unknown argument.
INSTANTIATE_TEST_SUITE_P(
    , Refusals,
    ::testing::Values(
        RefusalCase{"in_missing", {"--in", "@/none", "--out", "@/dst"}, "INフォルダが存在しません。\nIN: "},
        RefusalCase{"in_is_a_file", {"--in", "@/src/a.txt", "--out", "@/dst"}, "INフォルダが存在しません。"},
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
    // None of the three folders x, y and z exists, so a program that created just the last one
    // would fail.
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
    // The second list holds an option of Qt's own, with a single dash; it must reach Qt and not be
    // refused as unknown by the program.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 std::vector<std::string>{"-display", ":64999"}}) {
        const ChildResult result = runChild(kProgram, args, 30s);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 2);
        // Compares the end of the text, because Qt may print messages of its own before the
        // program's.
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
    // The "offscreen" platform draws into memory and needs no display, so the window can open on a
    // machine without one.
    support::Child window(kProgram, {"-platform", "offscreen", "-session", "restored", "-style=Fusion"});
    // The window is shown before the program first waits in its event loop.
    const bool waitingInTheWindow = window.waitUntilAsleepIn(kEventLoopCalls, 30s);
    ::kill(window.pid(), SIGTERM);
    // The signal has been sent whether or not the wait succeeded, so the child does not outlive
    // the test. How it ended is not checked; what counts is that it was seen waiting.
    const ChildResult result = window.finish(30s);
    EXPECT_TRUE(waitingInTheWindow) << result.err;
}

// Columns on a terminal: two for a wide (CJK) character, one for the rest,
// half-width katakana included.
std::size_t terminalColumnsOf(const std::string& line)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII in the
        // comparisons below.
        const auto lead = static_cast<unsigned char>(line[i]);
        // In UTF-8 the first byte gives the length of the character. The text is taken to be
        // valid, so that i stands on a first byte each time.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the bits of the first byte that belong to the character: 0x0F for three
        // bytes. For E4 BD BF it leaves 4, and the two following bytes add six bits each: 0x13D,
        // then 0x4F7F.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        // The second condition stops at the end of the line, should its last character be cut
        // short.
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        // Characters from U+2E80 up count as wide, apart from the half-width katakana U+FF61 to
        // U+FF9F. U+4F7F thus takes two columns and U+FF8C one.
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
    // Both spellings must give the same text, byte for byte.
    EXPECT_EQ(runChild(kProgram, {"-h"}).out, help.out);
    // After "--" the word is an argument and no longer an option, so the program refuses it
    // instead of showing the help.
    EXPECT_EQ(runChild(kProgram, {"--", "--help"}).status, 2);
    const ChildResult version = runChild(kProgram, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Vantro Version 1.0.0\n");
}

} // namespace
} // namespace vantro::test
