// The options that choose what a run of the program started with arguments
// does, as a child process with no display: its mode, what it does with
// existing items, what it leaves out, and a dry run that only says so.

#include "command_line_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vantro::test {
namespace {

// ---------------------------------------------------------------- modes

struct ModeCase {
    const char* name;
    std::vector<std::string> option;
    Tree dst;
    Tree srcAfter;
    const char* summary;
};

const Tree kModeTree = {{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}, {"sub/empty", "<dir>"}};
const Tree kFoldersOnly = {{"sub", "<dir>"}, {"sub/empty", "<dir>"}};
constexpr char kTwoCopied[] = "集計 コピー 2 件、置換 0 件、スキップ 0 件、失敗 0 件、2 バイト";

class Modes : public CommandLine, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, EachModeOfTheListRunsWithoutAWindow)
{
    const ModeCase& c = GetParam();
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    fs::create_directory(src / "sub/empty");
    const ChildResult result = runChild(kProgram, pair(c.option));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSeconds(result.out), std::string("処理を完了しました。\n") + c.summary + "\n");
    EXPECT_EQ(result.err, "");  // no terminal: no progress
    EXPECT_EQ(treeOf(dst), c.dst);
    EXPECT_EQ(treeOf(src), c.srcAfter);
}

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
    Tree dst;
    const char* summary;
};

constexpr char kSkipped[] = "集計 コピー 2 件、置換 0 件、スキップ 3 件、失敗 0 件、4 バイト";

class Policies : public CommandLine, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policies, AnswerEveryQuestionTheWindowWouldAsk)
{
    const PolicyCase& c = GetParam();
    writeOlderAndNewer();
    const ChildResult result = runChild(kProgram, pair(c.option));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSeconds(result.out), std::string("処理を完了しました。\n") + c.summary + "\n");
    EXPECT_EQ(treeOf(dst), c.dst);
}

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
    writeFile("sub/deeper/c.txt", "c");
    ASSERT_EQ(runChild(kProgram, pair()).status, 0);
    const auto changeTimes = [this] {
        std::map<std::string, std::int64_t> times;
        for (const auto& entry : fs::recursive_directory_iterator(dst)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            times[entry.path().native()] = st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec;
        }
        return times;
    };
    const auto before = changeTimes();
    for (const char* policy : {"skip", "newer"}) {
        const ChildResult result = runChild(kProgram, pair({"--existing", policy}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("集計 コピー 0 件、置換 0 件、スキップ 3 件、失敗 0 件、0 バイト"), std::string::npos)
            << result.out;
        EXPECT_EQ(changeTimes(), before) << policy;
    }
}

// ---------------------------------------------------------------- exclusions

struct ExcludeCase {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<std::string> left;  // what is not copied
};

class Exclude : public CommandLine, public ::testing::WithParamInterface<ExcludeCase> {};

// Excluded items are neither copied nor counted; an excluded folder is not
// entered, and in a move it stays where it was.
TEST_P(Exclude, LeavesOutWhatMatches)
{
    const ExcludeCase& c = GetParam();
    const std::vector<std::string> files = {"top.txt", "a.tmp", ".hidden.tmp", "cache/big.bin", "sub/cache",
                                            "sub/x.log", "sub/deeper/y.log", "x.log"};
    for (const std::string& name : files)
        writeFile(name, "1");
    const auto isLeft = [&c](const std::string& name) {
        return std::any_of(c.left.begin(), c.left.end(),
                           [&](const std::string& l) { return name == l || name.starts_with(l + "/"); });
    };
    Tree expected;  // the files not left out, and every folder not left out
    for (const std::string& name : files) {
        if (!isLeft(name))
            expected[name] = "1";
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
            if (!isLeft(folder.native()))
                expected[folder.native()] = "<dir>";
    }
    std::vector<std::string> args = {"--mode", "move"};
    for (const std::string& pattern : c.patterns)
        args.insert(args.end(), {"--exclude", pattern});
    const ChildResult result = runChild(kProgram, pair(args));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), expected);
    for (const std::string& name : c.left)
        EXPECT_TRUE(fs::exists(src / name)) << name;
    const auto movedFiles = std::count_if(expected.begin(), expected.end(), [](const auto& e) { return e.second != "<dir>"; });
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
    writeFile("a.txt", "in", kMiddle);
    writeFile("old.txt", "in", kMiddle);
    writeFile("newer.txt", "in", kMiddle);
    writeFile("sub/b.txt", "in", kMiddle);
    writeFile("old.txt", "out", kOld, dst);
    writeFile("newer.txt", "out", kNew, dst);
    const auto stateOf = [](const fs::path& folder) {
        std::vector<std::pair<std::string, std::int64_t>> state;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            state.emplace_back(entry.path().native(), st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
        }
        std::sort(state.begin(), state.end());
        return state;
    };
    const auto before = stateOf(root);
    std::vector<std::string> options = {"--dry-run"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    std::vector<std::string> args = pair(options);
    const ChildResult result = runChild(kProgram, args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.lines + "何も変更していません (--dry-run)。\n");
    EXPECT_EQ(stateOf(root), before);
}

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
    writeFile("sub", "a file where the folder goes", 0, dst);
    const ChildResult result = runChild(kProgram, pair({"--dry-run", "--create-out"}));
    EXPECT_EQ(result.status, 1);
    // The failure stands among the steps, as the run's log would have it.
    EXPECT_EQ(result.out, "コピー a.txt\n失敗 sub: フォルダを作成できませんでした (フォルダではなく、ファイルかリンクです)\n"
                          "何も変更していません (--dry-run)。\n");
    const ChildResult missingOut =
        runChild(kProgram, {"--in", src.native(), "--out", (root / "new").native(), "--create-out", "--dry-run"});
    EXPECT_EQ(missingOut.status, 0) << missingOut.err;
    EXPECT_FALSE(fs::exists(root / "new"));
}

} // namespace
} // namespace vantro::test
