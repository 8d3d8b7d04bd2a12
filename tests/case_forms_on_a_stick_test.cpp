// Names that exFAT may or may not take for one: a digraph in its three case
// forms, Greek and full-width letters, ß and ẞ, İ and i, a ligature, and a
// precomposed letter beside its combining form. Whatever the stick decides,
// no source is lost and no copy holds another name's content.

#include "command_line_fixture.h"
#include "child_process.h"
#include "fuse_stick.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::runChild;
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kCaseForms = {
    "Ǆ", "ǅ", "ǆ", "Ǉ", "ǈ", "ǉ", "Ω", "ω", "Ｚ", "ｚ", "ß", "ẞ", "İ", "i", "ﬃ", "ffi", "é", "e\xcc\x81", "A", "a"};

struct FormsRun {
    std::string name;
    const char* mode;
    const char* answer;
};

std::vector<FormsRun> formsRuns()
{
    std::vector<FormsRun> runs;
    for (const char* mode : {"copy", "move"})
        for (const char* answer : {"skip", "all", "newer"})
            runs.push_back({std::string(mode) + "_" + answer, mode, answer});
    return runs;
}

class CaseFormsOnAStick : public TransferTest, public ::testing::WithParamInterface<FormsRun> {
protected:
    void SetUp() override
    {
        if (!stick.mounted())
            GTEST_SKIP() << stick.reason();
        out = stick.path() / "backup";
        fs::create_directory(out);
    }

    FuseStick stick{root};
    fs::path out;
};

TEST_P(CaseFormsOnAStick, EveryFormArrivesOrIsReportedAndKept)
{
    const FormsRun& run = GetParam();
    for (const std::string& name : kCaseForms)
        writeFile(name, "content of " + name);
    const ChildResult result =
        runChild(kProgram, {"--in", src.native(), "--out", out.native(), "--mode", run.mode, "--existing", run.answer},
                 60s);
    ASSERT_TRUE(result.exited);
    for (const std::string& name : kCaseForms) {
        SCOPED_TRACE(name);
        const bool arrived = fs::exists(out / name) && readFile(out / name) == "content of " + name;
        const bool reported = result.err.find((src / name).native() + ":") != std::string::npos;
        EXPECT_TRUE(arrived || reported) << "neither arrived nor reported:\n" << result.err;
        if (std::string(run.mode) == "copy" || reported) {
            ASSERT_TRUE(fs::exists(src / name)) << "lost from IN";
            EXPECT_EQ(readFile(src / name), "content of " + name);
        }
    }
    for (const auto& [relative, content] : treeOf(out))
        EXPECT_EQ(content, "content of " + relative) << "a copy holds another name's content";
    EXPECT_EQ(result.status, result.err.empty() ? 0 : 1) << result.err;
}

INSTANTIATE_TEST_SUITE_P(, CaseFormsOnAStick, ::testing::ValuesIn(formsRuns()),
                         [](const ::testing::TestParamInfo<FormsRun>& info) { return info.param.name; });

} // namespace
} // namespace vantro::test
