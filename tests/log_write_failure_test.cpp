// A --log file that cannot be written, as on a full disk: the run goes on
// and ends as it would, and the log's failure makes its exit status 1.

#include "command_line_fixture.h"
#include "loop_image.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vantro::test {
namespace {

using support::LoopImage;

constexpr int kFiles = 1000;
constexpr char kLogFailure[] = "ログファイルに書き込めませんでした (ディスクの空き領域が足りません)。\nログファイル: ";

// Fills the filesystem of folder up to its last room bytes. ext4 holds back
// room for data not yet on the disk, and gives some of it back once it is:
// the file grows until even a write after a flush finds none.
void fillUpTo(const fs::path& folder, off_t room)
{
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    off_t size = 0;
    for (bool grew = true; grew;) {
        grew = false;
        for (ssize_t written; (written = ::write(fd, chunk.data(), chunk.size())) > 0; grew = true)
            size += written;
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::fsync(fd), 0);
    }
    ASSERT_EQ(::ftruncate(fd, size > room ? size - room : 0), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

struct FullLogCase {
    const char* name;
    std::optional<off_t> room;  // left on a small filesystem; none: /dev/full
};

class FullLog : public CommandLine, public ::testing::WithParamInterface<FullLogCase> {
protected:
    // Where the log goes: on a filesystem that has only room bytes left, or
    // /dev/full. Empty where no such filesystem can be mounted here.
    fs::path logPath()
    {
        if (!GetParam().room)
            return "/dev/full";
        disk.emplace(root, "log-disk", std::uint64_t{8} << 20);
        if (!disk->mounted())
            return {};
        fillUpTo(disk->root(), *GetParam().room);
        return disk->root() / "run.log";
    }

    std::optional<LoopImage> disk;
};

TEST_P(FullLog, FailsTheRunWhichGoesOnToItsEnd)
{
    for (int i = 0; i < kFiles; ++i)
        writeFile("sub/file" + std::to_string(i) + ".txt", "data");
    const fs::path log = logPath();
    if (log.empty())
        GTEST_SKIP() << "needs root, to mount a small ext4: " << disk->why();
    ASSERT_FALSE(HasFatalFailure());
    const ChildResult result = runChild(kProgram, pair({"--log", log.native()}));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(occurrences(result.err, kLogFailure), 1u) << result.err;
    EXPECT_NE(result.out.find("処理を完了しました。\n集計 コピー " + std::to_string(kFiles) + " 件"), std::string::npos)
        << result.out;
    EXPECT_EQ(treeOf(dst), treeOf(src));
    if (GetParam().room > 0) {
        const std::string written = readFile(log);
        EXPECT_NE(written.find(" 開始 IN="), std::string::npos) << "the lines before the disk was full";
        EXPECT_EQ(written.find(" 終了 "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(, FullLog,
                         ::testing::Values(FullLogCase{"full_from_the_start", 0},
                                           FullLogCase{"full_after_some_lines", 4096},
                                           FullLogCase{"dev_full", std::nullopt}),
                         caseName<FullLogCase>);

} // namespace
} // namespace vantro::test
