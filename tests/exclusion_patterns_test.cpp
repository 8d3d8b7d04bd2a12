// What --exclude and --exclude-from leave out, row by row beside what rsync
// leaves out of the same tree, and the patterns and files that are refused
// before anything is done.

#include "command_line_fixture.h"
#include "system_tool.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vantro::test {
namespace {

using support::findTool;
using support::runTool;

// Names that the rows tell apart: the same name at several depths, a
// folder and a file of one name, names with wildcard characters in them.
const std::vector<std::string> kFiles = {
    "tmp.o",     "a/tmp.o",     "a/b/c/tmp.o", "a/b/c/d.txt", "sub/x.log", "sub/deeper/y.log", "x/sub/z.log",
    "cache/big", "x/cache/big", "sub/cache",   "x/a/b/q",     "x/a/q",     "a*b",              "a\\b",
    "top.txt",   ".hidden.tmp", "[a",          "]",           "2024.log"};

struct PatternCase {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<std::string> left;  // the items not copied, everything in them with them
};

// IN holds kFiles.
class ExclusionTree : public CommandLine {
protected:
    void SetUp() override
    {
        for (const std::string& name : kFiles)
            writeFile(name, "1");
    }

    // The tree of IN without the items left out and all they hold.
    Tree withoutLeft(const std::vector<std::string>& left) const
    {
        Tree tree = treeOf(src);
        std::erase_if(tree, [&left](const auto& entry) {
            return std::any_of(left.begin(), left.end(), [&](const std::string& l) {
                return entry.first == l || entry.first.starts_with(l + "/");
            });
        });
        return tree;
    }

    // What rsync -a copies of IN with the same options; nothing where it is
    // not installed.
    std::optional<Tree> rsyncCopy(const std::vector<std::string>& options) const
    {
        const std::optional<fs::path> rsync = findTool("rsync");
        if (!rsync)
            return std::nullopt;
        std::vector<std::string> args = {rsync->native(), "-a"};
        args.insert(args.end(), options.begin(), options.end());
        const fs::path out = root / "rsync-out";
        args.insert(args.end(), {src.native() + "/", out.native() + "/"});
        const support::ToolResult result = runTool(args);
        EXPECT_EQ(result.status, 0) << result.output;
        return treeOf(out);
    }
};

class ExclusionPatterns : public ExclusionTree, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(ExclusionPatterns, LeaveOutWhatRsyncLeavesOut)
{
    const PatternCase& c = GetParam();
    std::vector<std::string> options;
    for (const std::string& pattern : c.patterns)
        options.push_back("--exclude=" + pattern);
    const ChildResult result = runChild(kProgram, pair(options));
    EXPECT_EQ(result.status, 0) << result.err;
    const Tree copied = treeOf(dst);
    EXPECT_EQ(copied, withoutLeft(c.left));
    if (const std::optional<Tree> rsync = rsyncCopy(options)) {
        EXPECT_EQ(copied, *rsync) << "rsync leaves out otherwise";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ExclusionPatterns,
    ::testing::Values(
        PatternCase{"double_star_at_every_depth", {"**/tmp.o"}, {"tmp.o", "a/tmp.o", "a/b/c/tmp.o"}},
        PatternCase{"double_star_inside_takes_a_folder_at_least", {"a/**/tmp.o"}, {"a/b/c/tmp.o"}},
        PatternCase{"anchored_double_star_not_at_the_top", {"/**/tmp.o"}, {"a/tmp.o", "a/b/c/tmp.o"}},
        PatternCase{"everything_below_a_folder_of_that_name", {"b/**"}, {"a/b/c", "x/a/b/q"}},
        PatternCase{"a_folder_and_all_in_it", {"a/***"}, {"a", "x/a"}},
        PatternCase{"a_path_matches_its_end_at_any_depth", {"sub/*.log"}, {"sub/x.log", "x/sub/z.log"}},
        PatternCase{"a_path_with_a_leading_slash_from_in", {"/sub/*.log"}, {"sub/x.log"}},
        PatternCase{"star_stays_within_a_name", {"*/tmp.o"}, {"a/tmp.o", "a/b/c/tmp.o"}},
        PatternCase{"a_name_at_every_depth", {"cache"}, {"cache", "x/cache", "sub/cache"}},
        PatternCase{"trailing_slash_folders_only", {"cache/"}, {"cache", "x/cache"}},
        PatternCase{"anchored_name_at_the_top_only", {"/cache"}, {"cache"}},
        PatternCase{"hidden_names_too", {"*.tmp"}, {".hidden.tmp"}},
        PatternCase{"question_mark_one_character_never_a_slash", {"a?b"}, {"a*b", "a\\b"}},
        PatternCase{"negated_range", {"[!a-z]*"}, {".hidden.tmp", "[a", "]", "2024.log"}},
        PatternCase{"named_class", {"[[:digit:]]*"}, {"2024.log"}},
        PatternCase{"closing_bracket_first_in_a_set", {"[]]"}, {"]"}},
        PatternCase{"escaped_wildcard", {"a\\*b"}, {"a*b"}},
        PatternCase{"backslash_as_it_is_without_wildcards", {"a\\b"}, {"a\\b"}},
        PatternCase{"double_star_alone_everything", {"**"}, {"a", "cache", "sub", "x", "tmp.o", "a*b", "a\\b",
                                                             "top.txt", ".hidden.tmp", "[a", "]", "2024.log"}},
        PatternCase{"several", {"*.log", "/x/"}, {"sub/x.log", "sub/deeper/y.log", "2024.log", "x"}}),
    caseName<PatternCase>);

// A file of patterns is read as rsync reads it: comments, blank lines and
// the ends of lines written on Windows.
TEST_F(ExclusionTree, AFileOfPatternsIsReadLineByLine)
{
    const fs::path patterns = root / "patterns.txt";
    std::ofstream(patterns) << "# build output\n\n**/tmp.o\r\n/cache/\r\nsub/*.log\n#x\n";
    const ChildResult result = runChild(kProgram, pair({"--exclude-from", patterns.native(), "--exclude", "]"}));
    EXPECT_EQ(result.status, 0) << result.err;
    const Tree copied = treeOf(dst);
    EXPECT_EQ(copied, withoutLeft({"tmp.o", "a/tmp.o", "a/b/c/tmp.o", "cache", "sub/x.log", "x/sub/z.log", "]"}));
    if (const std::optional<Tree> rsync = rsyncCopy({"--exclude-from=" + patterns.native(), "--exclude=]"})) {
        EXPECT_EQ(copied, *rsync);
    }
}

// "?" and a set take one character, also one written in several bytes.
TEST_F(CommandLine, AWildcardCharacterIsAWholeCharacter)
{
    for (const char* name : {"あ.txt", "い.txt", "ab.txt"})
        writeFile(name, "1");
    const ChildResult result = runChild(kProgram, pair({"--exclude", "?.txt", "--exclude", "[い]*"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), (Tree{{"ab.txt", "1"}}));
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> options;  // "@" is the temporary folder
    std::string patternsFile;          // written to @/patterns.txt where not empty
    const char* message;
};

class RefusedPatterns : public CommandLine, public ::testing::WithParamInterface<RefusedCase> {};

// Refused with exit status 2 before anything is done: no OUT made, no log
// begun.
TEST_P(RefusedPatterns, StopTheRunBeforeItStarts)
{
    const RefusedCase& c = GetParam();
    writeFile("a.txt", "a");
    if (!c.patternsFile.empty())
        std::ofstream(root / "patterns.txt") << c.patternsFile;
    const fs::path out = root / "new-out";
    const fs::path log = root / "run.log";
    std::vector<std::string> args = {"--in", src.native(), "--out", out.native(), "--create-out", "--log", log.native()};
    for (std::string option : c.options) {
        if (const std::size_t at = option.find('@'); at != std::string::npos)
            option.replace(at, 1, root.native());
        args.push_back(option);
    }
    const ChildResult result = runChild(kProgram, args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(log));
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedPatterns,
    ::testing::Values(
        RefusedCase{"unclosed_bracket", {"--exclude", "[a"}, "",
                    "--exclude のパターンが正しくありません: [a ([ に対応する ] がありません)"},
        RefusedCase{"slash_alone", {"--exclude=/"}, "", "--exclude のパターンが正しくありません: / (名前がありません)"},
        RefusedCase{"empty", {"--exclude="}, "", "--exclude のパターンが空です。"},
        RefusedCase{"empty_name_between_slashes", {"--exclude", "a//b"}, "",
                    "--exclude のパターンが正しくありません: a//b (/ と / の間に名前がありません)"},
        RefusedCase{"unknown_class", {"--exclude", "[[:kanji:]]"}, "",
                    "--exclude のパターンが正しくありません: [[:kanji:]] ([:kanji:] という文字クラスはありません)"},
        RefusedCase{"backslash_at_the_end", {"--exclude", "*.o\\"}, "",
                    "--exclude のパターンが正しくありません: *.o\\ (最後の \\ の後に文字がありません)"},
        RefusedCase{"in_a_file_with_its_line", {"--exclude-from", "@/patterns.txt"}, "# ok\n*.o\n\n[x\n",
                    "--exclude-from のパターンが正しくありません: [x ([ に対応する ] がありません)\nファイル: "},
        RefusedCase{"file_missing", {"--exclude-from", "@/none.txt"}, "",
                    "--exclude-from のファイルを読めません ("},
        RefusedCase{"file_is_a_folder", {"--exclude-from", "@"}, "", "--exclude-from のファイルを読めません ("}),
    caseName<RefusedCase>);

} // namespace
} // namespace vantro::test
