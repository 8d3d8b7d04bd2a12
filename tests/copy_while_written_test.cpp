// A copy while it is written: the mode of its temporary, a source that
// changes under it, in a copy and in a move, and the umask, which a run
// leaves as it found it.

#include "attributes_fixture.h"
#include "file_system_object.h"
#include "test_support.h"
#include "worker_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

std::vector<fs::path> hiddenTemporariesIn(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (isHiddenTemporary(entry.path().filename().native()))
            found.push_back(entry.path());
    return found;
}

// The process's umask as /proc tells it: asking umask() would set it.
mode_t umaskFromProc()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(-1);
}

// The umask for the lifetime of this, and the old one again afterwards.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Copies go under a hidden temporary name while this lives, so that a test
// can look at them while they are written.
class VisibleTemporaries {
public:
    VisibleTemporaries() { fso::setUnnamedFilesForTesting(false); }
    ~VisibleTemporaries() { fso::setUnnamedFilesForTesting(true); }
};

// A file with blocks but no data written: cheap to make and to read, and
// copied byte by byte, since nothing tells it from a written one.
void allocateFile(const fs::path& path, off_t bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fallocate(fd, 0, 0, bytes), 0) << std::strerror(errno);
    ::close(fd);
}

// --- a copy while it is written ------------------------------------------------------

constexpr std::size_t kLargeBytes = 8u << 20;  // a few chunks, and the hook between them

struct TemporaryModeCase {
    const char* name;
    mode_t mode;
};

class TemporaryModes : public KeptAttributes, public ::testing::WithParamInterface<TemporaryModeCase> {};

// With no umask to narrow it, only the copy itself keeps its bits within the
// source's.
TEST_P(TemporaryModes, NeverGiveMoreThanTheSourceDoes)
{
    const TemporaryModeCase& c = GetParam();
    const fs::path source = src / "large";
    writeLargeFile(source, kLargeBytes);
    ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
    UmaskScope noUmask(0);
    VisibleTemporaries visible;
    std::vector<mode_t> seen;
    const auto lookAtTheTemporary = [&](off_t) {
        for (const fs::path& temporary : hiddenTemporariesIn(dst))
            seen.push_back(modeOf(temporary));
        return true;
    };
    const fso::CopySettings settings{.umask = 0};
    ASSERT_FALSE(fso::copyFile(fso::Place{folderAt(src), "large"}, fso::Place{folderAt(dst), "large"},
                               lookAtTheTemporary, settings));
    ASSERT_FALSE(seen.empty());
    for (const mode_t mode : seen)
        EXPECT_EQ(mode & ~c.mode, 0u) << std::oct << mode;
    EXPECT_EQ(modeOf(dst / "large"), c.mode);
    EXPECT_TRUE(hiddenTemporariesIn(dst).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryModes,
                         ::testing::Values(TemporaryModeCase{"private", 0600},
                                           TemporaryModeCase{"group_may_read", 0640},
                                           TemporaryModeCase{"read_only", 0400},
                                           TemporaryModeCase{"set_user_id", 04755}),
                         [](const auto& info) { return std::string(info.param.name); });

void truncateToOneMiB(const fs::path& path)
{
    ASSERT_EQ(::truncate(path.c_str(), kMiB), 0);
}

void appendALine(const fs::path& path)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << "one more line\n";
}

void overwriteTheFirstByte(const fs::path& path)
{
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << 'X';
}

struct ChangedSourceCase {
    const char* name;
    void (*change)(const fs::path&);
    bool hiddenTemporary;  // the copy has a name before it is complete
};

class ChangedSources : public KeptAttributes, public ::testing::WithParamInterface<ChangedSourceCase> {};

TEST_P(ChangedSources, FailTheCopyAndLeaveNothingAtTheDestination)
{
    const ChangedSourceCase& c = GetParam();
    const fs::path source = src / "large";
    writeLargeFile(source, kLargeBytes);
    setModifiedTime(source, kOldTime);  // a change within the same clock tick still shows
    std::optional<VisibleTemporaries> visible;
    if (c.hiddenTemporary)
        visible.emplace();
    int chunks = 0;
    const auto changeAfterTheFirstChunk = [&](off_t) {
        if (++chunks == 1)
            c.change(source);
        return true;
    };
    EXPECT_EQ(fso::copyFile(placeAt(source), placeAt(dst / "large"), changeAfterTheFirstChunk, {}),
              fso::FsError::ChangedWhileCopied);
    EXPECT_TRUE(namesIn(dst).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedSources,
    ::testing::Values(ChangedSourceCase{"truncated", truncateToOneMiB, false},
                      ChangedSourceCase{"appended_to", appendALine, false},
                      ChangedSourceCase{"overwritten_in_place", overwriteTheFirstByte, false},
                      ChangedSourceCase{"truncated_under_a_hidden_name", truncateToOneMiB, true},
                      ChangedSourceCase{"appended_to_under_a_hidden_name", appendALine, true},
                      ChangedSourceCase{"overwritten_in_place_under_a_hidden_name", overwriteTheFirstByte, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Large enough that the calling thread lets events through during its copy.
constexpr off_t kSlowCopyBytes = 256 * kMiB;

TEST_F(KeptAttributes, AMoveKeepsASourceThatGrowsWhileItIsCopied)
{
    const fs::path other = root / "other";
    ScratchFilesystem scratch(other, "300m");
    if (!scratch.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    setWorkerCountOverride(0);
    VisibleTemporaries visible;  // shows when the copy is under way
    const fs::path source = src / "large";
    allocateFile(source, kSlowCopyBytes);
    setModifiedTime(source, kOldTime);
    bool appended = false;
    view.onEvents = [&] {
        if (!appended && !hiddenTemporariesIn(other).empty()) {
            appendALine(source);
            appended = true;
        }
    };
    run(MODE_MOVE, src, other);
    ASSERT_TRUE(appended) << "no events came through during the copy";
    ASSERT_EQ(state().failures.totalCount(), 1u);
    const TransferFailure& failure = state().failures.entries().front();
    EXPECT_EQ(failure.step, FailedStep::MoveFile);
    EXPECT_EQ(failure.path, source);
    EXPECT_EQ(failure.error, fso::FsError::ChangedWhileCopied);
    EXPECT_EQ(fs::file_size(source), static_cast<std::uintmax_t>(kSlowCopyBytes) + 14);
    EXPECT_TRUE(hiddenTemporariesIn(other).empty());
}

// --- the umask -----------------------------------------------------------------

TEST_F(KeptAttributes, ARunLeavesTheUmaskAsItFoundIt)
{
    UmaskScope mask(027);
    for (int i = 0; i < 20; ++i)
        writeFile("small/" + std::to_string(i), "small");
    writeLargeFile(src / "large-1", kLargeBytes);
    writeLargeFile(src / "large-2", kLargeBytes);
    std::vector<mode_t> seen;
    view.onEvents = [&] { seen.push_back(umaskFromProc()); };
    run(MODE_COPY);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](mode_t mask) { return mask == 027; }));
    EXPECT_EQ(umaskFromProc(), 027u);
}

} // namespace
} // namespace vantro::test
