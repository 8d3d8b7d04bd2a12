// A run on the command line ends as it should whatever it was started in:
// with output that nobody reads, with no output at all, and with too little
// address space for all of its threads.

#include "command_line_fixture.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

namespace vantro::test {
using support::ChildResult;
using support::ChildOutput;
using support::ChildSetup;
using support::Child;
namespace {

using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class Surroundings : public TransferTest {
protected:
    // Files to copy, and one in the way of a folder in OUT, which is always
    // listed as a failure.
    Tree writeTreeWithAFailure()
    {
        Tree tree;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "sub" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt";
            writeFile(name, "content " + std::to_string(i));
            tree[name] = "content " + std::to_string(i);
            tree["sub" + std::to_string(i % 4)] = "<dir>";
        }
        writeUncopyable("fifo");
        tree["fifo"] = "<dir>";
        return tree;
    }

    ChildResult runWith(const ChildSetup& setup, std::chrono::milliseconds limit = 2min)
    {
        Child child(kProgram, {"--in", src.native(), "--out", dst.native()}, setup);
        return child.finish(limit);
    }
};

// Output that nobody reads, or none at all: the printing ends, the run does
// not. No file the run opens may take the number of a closed output and get
// the messages written into it.
struct OutputCase {
    const char* name;
    ChildOutput output;
};

class SurroundingOutput : public Surroundings, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(SurroundingOutput, EndsOnlyThePrinting)
{
    const Tree copied = writeTreeWithAFailure();
    const ChildResult result = runWith({GetParam().output, std::nullopt, std::nullopt});
    ASSERT_TRUE(result.exited) << "ended by a signal";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(treeOf(dst), copied);
}

INSTANTIATE_TEST_SUITE_P(, SurroundingOutput,
                         ::testing::Values(OutputCase{"unread", ChildOutput::Unread},
                                           OutputCase{"closed", ChildOutput::Closed}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a small address space some threads cannot map their stacks; the run
// goes on with fewer and ends. The limit is one at which the program still
// loads but not every worker can start.
TEST_F(Surroundings, ThreadsThatCannotStartEndNoRun)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a limited address space";
    Tree copied = writeTreeWithAFailure();
    ::unlink((src / "fifo").c_str());
    const ChildResult result = runWith({ChildOutput::Captured, rlim_t{100'000} * 1024, std::nullopt}, 30s);
    if (result.exited && result.status == 127)
        GTEST_SKIP() << "the program does not load within the limit: " << result.err;
    ASSERT_TRUE(result.exited) << "killed at the time limit: the run hung";
    EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), copied);
}

// A tree far deeper than the descriptors a process may hold, with a file on
// every level, for a copy and for a move.
TEST_F(Surroundings, ATreeDeeperThanTheDescriptorLimitArrivesWhole)
{
    constexpr rlim_t kOpenFiles = 1024;
    constexpr int kLevels = 1500;
    fs::path folder;
    for (int level = 0; level < kLevels; ++level) {
        folder /= "d";
        writeFile((folder / ("file" + std::to_string(level))).native(), std::to_string(level));
    }
    const Tree before = treeOf(src);
    for (const char* mode : {"copy", "move"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dst);
        Child child(kProgram, {"--in", src.native(), "--out", dst.native(), "--create-out", "--mode", mode},
                    {ChildOutput::Captured, std::nullopt, kOpenFiles});
        const ChildResult result = child.finish(2min);
        ASSERT_TRUE(result.exited) << "killed at the time limit";
        EXPECT_EQ(result.status, 0) << result.err.substr(result.err.size() - std::min<std::size_t>(result.err.size(), 600));
        EXPECT_EQ(treeOf(dst), before);
    }
    EXPECT_EQ(fs::exists(src / "d" / "file0"), false) << "the move left its sources";
}

} // namespace
} // namespace vantro::test
