// A log that lies inside IN belongs to the run that writes it: it is never
// copied or moved by that run, whatever the mode.

#include "command_line_fixture.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantro::test {
using support::Child;
using support::ChildResult;
namespace {

using namespace std::chrono_literals;

struct LogCase {
    const char* name;
    const char* mode;
    const char* log;  // below IN
};

class LogInsideIn : public TransferTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogInsideIn, StaysWhereItIsAndGrows)
{
    const LogCase& c = GetParam();
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    const fs::path log = src / c.log;
    fs::create_directories(log.parent_path());
    Child child(kProgram, {"--in", src.native(), "--out", dst.native(), "--mode", c.mode, "--log", log.native()});
    const ChildResult result = child.finish(1min);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dst / "a.txt"), "a");
    EXPECT_EQ(readFile(dst / "sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(dst / c.log)) << "the log went to OUT";
    ASSERT_TRUE(fs::exists(log)) << "the log left IN";
    const std::string text = readFile(log);
    EXPECT_NE(text.find("終了 処理を完了しました。"), std::string::npos) << text;
    for (const std::string& line : itemLinesOfLog(text))
        EXPECT_EQ(line.find(fs::path(c.log).filename().native()), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(, LogInsideIn,
                         ::testing::Values(LogCase{"MoveWithinOneFilesystem", "move", "run.log"},
                                           LogCase{"MoveFromASubfolder", "move", "sub/run.log"},
                                           LogCase{"Copy", "copy", "run.log"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
