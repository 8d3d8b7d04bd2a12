// A run within limits that cp keeps to: a small address space (ulimit -v)
// and few descriptors (ulimit -n), each set in the child before the program
// starts; and an OUT without room.

#include "command_line_fixture.h"
#include "child_process.h"
#include "memory_budget.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace vantro::test {
using support::Child;
using support::ChildOutput;
using support::ChildResult;
namespace {

using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

// The end of the program's error output, where its summary and last
// failures are.
std::string tailOf(const std::string& text)
{
    return text.substr(text.size() - std::min<std::size_t>(text.size(), 600));
}

struct MemoryCase {
    const char* name;
    rlim_t addressSpaceBytes;
};

class RunInLittleMemory : public TransferTest, public ::testing::WithParamInterface<MemoryCase> {
protected:
    // 2,000 files in 20 folders, and 8,000 empty ones in one more folder.
    Tree writeManyFiles()
    {
        Tree tree;
        for (int i = 0; i < 2000; ++i) {
            const std::string folder = "sub" + std::to_string(i % 20);
            const std::string name = folder + "/file" + std::to_string(i) + ".txt";
            writeFile(name, "content " + std::to_string(i));
            tree[name] = "content " + std::to_string(i);
            tree[folder] = "<dir>";
        }
        for (int i = 0; i < 8000; ++i) {
            const std::string name = "many/empty" + std::to_string(i);
            writeFile(name, "");
            tree[name] = "";
        }
        tree["many"] = "<dir>";
        return tree;
    }
};

TEST_P(RunInLittleMemory, CopiesEveryFile)
{
    if (builtWithAddressSanitizer())
        GTEST_SKIP() << "AddressSanitizer's shadow memory needs terabytes of address space";
    const Tree tree = writeManyFiles();
    Child child(kProgram, {"--in", src.native(), "--out", dst.native()},
                {ChildOutput::Captured, GetParam().addressSpaceBytes, std::nullopt});
    const ChildResult result = child.finish(2min);
    if (result.exited && result.status == 127)
        GTEST_SKIP() << "the program does not load within the limit: " << result.err;
    ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << tailOf(result.err);
    EXPECT_EQ(result.status, 0) << tailOf(result.err);
    EXPECT_EQ(treeOf(dst), tree);
}

INSTANTIATE_TEST_SUITE_P(, RunInLittleMemory,
                         ::testing::Values(MemoryCase{"Within400MB", rlim_t{400} << 20},
                                           MemoryCase{"Within100MB", rlim_t{100} << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Limits on the address space from a little below what the program needs
// to load up to where it has room: wherever memory runs out in a run, the
// run ends as a failure that says so, never by a signal; every file in OUT
// is whole and told as copied, and every file told as copied is in OUT.
class RunOutOfMemory : public TransferTest {
protected:
    static constexpr rlim_t kFirstLimit = rlim_t{64} << 20;
    static constexpr rlim_t kLastLimit = rlim_t{104} << 20;
    static constexpr rlim_t kStep = rlim_t{2} << 20;

    // What disagrees between OUT, IN and the items the log tells as copied.
    std::vector<std::string> disagreements(const std::string& log) const
    {
        std::vector<std::string> wrong;
        std::set<std::string> told;
        for (const std::string& line : itemLinesOfLog(log))
            if (line.starts_with("コピー "))
                told.insert(line.substr(std::string("コピー ").size()));
        for (const auto& [relative, content] : treeOf(dst)) {
            if (content == "<dir>")
                continue;
            if (isHiddenTemporary(fs::path(relative).filename().native()))
                wrong.push_back(relative + ": a temporary left");
            else if (content != readFile(src / relative))
                wrong.push_back(relative + ": not whole");
            else if (!told.contains(relative))
                wrong.push_back(relative + ": in OUT, not told");
        }
        for (const std::string& relative : told)
            if (!fs::exists(dst / relative))
                wrong.push_back(relative + ": told as copied, not in OUT");
        return wrong;
    }
};

TEST_F(RunOutOfMemory, WhereverItRunsOutTheRunEndsAsAFailureThatSaysSo)
{
    if (builtWithAddressSanitizer())
        GTEST_SKIP() << "AddressSanitizer's shadow memory needs terabytes of address space";
    for (int folder = 0; folder < 10; ++folder)
        for (int file = 0; file < 100; ++file)
            writeFile("d" + std::to_string(folder) + "/f" + std::to_string(file), "file " + std::to_string(file));
    const fs::path log = root / "run.log";
    int ranOut = 0;
    for (rlim_t limit = kFirstLimit; limit <= kLastLimit; limit += kStep) {
        SCOPED_TRACE(std::to_string(limit >> 20) + " MB");
        fs::remove_all(dst);
        fs::remove(log);
        Child child(kProgram, {"--in", src.native(), "--out", dst.native(), "--create-out", "--log", log.native()},
                    {ChildOutput::Captured, limit, std::nullopt});
        const ChildResult result = child.finish(2min);
        if (result.exited && result.status == 127)
            continue;  // the program does not load within this limit
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << tailOf(result.err);
        ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << tailOf(result.err);
        if (result.status == 1) {
            ++ranOut;
            EXPECT_NE(result.err.find("メモリが足りません"), std::string::npos) << tailOf(result.err);
        }
        EXPECT_EQ(firstFew(disagreements(readFile(log))), firstFew({}));
    }
    std::cout << "memory ran out under " << ranOut << " of the limits\n";
}

struct DescriptorCase {
    const char* name;
    rlim_t openFiles;  // soft and hard, as ulimit -n sets them
    int levels;
};

class RunWithFewDescriptors : public TransferTest, public ::testing::WithParamInterface<DescriptorCase> {};

// A tree far deeper than the descriptors the program may hold, with a file
// on every tenth level, for a copy and for a move.
TEST_P(RunWithFewDescriptors, ADeepTreeArrivesWhole)
{
    const DescriptorCase& c = GetParam();
    fs::path folder;
    for (int level = 0; level < c.levels; ++level) {
        folder /= "d";
        if (level % 10 == 0 || level == c.levels - 1)
            writeFile((folder / ("file" + std::to_string(level))).native(), std::to_string(level));
    }
    const Tree before = treeOf(src);
    for (const char* mode : {"copy", "move"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dst);
        Child child(kProgram, {"--in", src.native(), "--out", dst.native(), "--create-out", "--mode", mode},
                    {ChildOutput::Captured, std::nullopt, c.openFiles});
        const ChildResult result = child.finish(2min);
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal;
        EXPECT_EQ(result.status, 0) << tailOf(result.err);
        EXPECT_EQ(treeOf(dst), before);
    }
    EXPECT_FALSE(fs::exists(src / "d" / "file0")) << "the move left its sources";
}

INSTANTIATE_TEST_SUITE_P(, RunWithFewDescriptors,
                         ::testing::Values(DescriptorCase{"Only64", 64, 2000}, DescriptorCase{"Only100", 100, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run may hold as many descriptors as the hard limit allows: it raises
// the soft limit to it at its start. In a child of the test's own, whose
// soft limit is set low first.
class SoftLimitOnDescriptors : public TransferTest {
protected:
    // The child's exit status: 0 where the run raised the limit and copied.
    int softLimitAfterARun(rlim_t soft)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(soft, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 2;
        run(MODE_COPY);
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        std::fprintf(stderr, "soft %llu, hard %llu\n", static_cast<unsigned long long>(after.rlim_cur),
                     static_cast<unsigned long long>(after.rlim_max));
        return after.rlim_cur == after.rlim_max && readFile(dst / "sub/a.txt") == "a" ? 0 : 1;
    }
};

TEST_F(SoftLimitOnDescriptors, IsRaisedToTheHardOneWhenARunStarts)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves no room above a soft one of 64";
    writeFile("sub/a.txt", "a");
    EXPECT_EXIT(std::_Exit(softLimitAfterARun(64)), ::testing::ExitedWithCode(0), "");
}

// OUT on a filesystem with room for a few entries only: each folder that
// cannot be made says so once, for lack of space, and none of its files is
// told as missing.
class FullOut : public TransferTest {};

TEST_F(FullOut, AFolderWithoutRoomIsToldOnceAndItsFilesNotAtAll)
{
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 5; ++file)
            writeFile("d" + std::to_string(folder) + "/f" + std::to_string(file), "x");
    ScratchFilesystem full(dst, "1m,nr_inodes=12");
    if (!full.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
    const ChildResult result = support::runChild(kProgram, {"--in", src.native(), "--out", dst.native()});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << result.err;
    int foldersNotMade = 0;
    for (int folder = 0; folder < 20; ++folder) {
        const std::string name = "d" + std::to_string(folder);
        if (fs::exists(dst / name))
            continue;
        ++foldersNotMade;
        const std::string told = (dst / name).native() + ": フォルダを作成できませんでした (ディスクの空き領域が足りません)";
        EXPECT_EQ(support::occurrences(result.err, told), 1) << result.err;
        EXPECT_EQ(result.err.find((src / name).native() + "/"), std::string::npos) << result.err;
    }
    EXPECT_GT(foldersNotMade, 0) << "the filesystem had room for every folder";
    EXPECT_EQ(result.err.find("見つかりません"), std::string::npos) << result.err;
}

} // namespace
} // namespace vantro::test
