// What a run keeps of a file's layout on the disk: its holes, and hard links
// within IN, to a file outside it and across filesystems, each compared with
// what cp -a makes of the same tree.

#include "attributes_fixture.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vantro::test {
namespace {

// --- holes -------------------------------------------------------------------

struct DataRange {
    // Offset and length are both in bytes, counted from the start of the file.
    off_t offset;
    off_t length;
};

// The ranges have to lie within size, because writeWithHoles sets the length last and would cut
// off what reaches past it.
struct HolesCase {
    const char* name;
    off_t size;
    std::vector<DataRange> data;  // everything else is a hole
};

// Never zero, so that a range read back as a hole shows.
char patternAt(off_t offset)
{
    // The remainder is 0 to 250, so adding one gives 1 to 251 and no offset yields a zero byte.
    // The second term moves the pattern on by one at each 4096-byte block. Offset 4096 gives
    // (536576 + 1) % 251 = 190, so the byte is 191.
    return static_cast<char>(1 + (offset * 131 + offset / 4096) % 251);
}

// What the file holds from `from` on: the pattern in its data ranges, zeros
// elsewhere.
std::string expectedBytes(const HolesCase& c, off_t from, off_t length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // Each range is clipped to the window asked for. With data in the first 2 MiB, a window of 2
    // MiB from offset 1 MiB is filled from 1 to 2 MiB, and its second half stays zero.
    for (const DataRange& range : c.data)
        for (off_t at = std::max(from, range.offset); at < std::min(from + length, range.offset + range.length); ++at)
            bytes[static_cast<std::size_t>(at - from)] = patternAt(at);
    return bytes;
}

std::string readAt(const fs::path& path, off_t offset, off_t length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), offset);
    if (fd >= 0)
        ::close(fd);
    // A failed open or read gives an empty string and a short read a shorter one, so the caller's
    // comparison fails on its own.
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return bytes;
}

// The ranges the filesystem holds data for; the rest reads as zeros.
std::vector<DataRange> dataRangesOf(const fs::path& path)
{
    std::vector<DataRange> ranges;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ranges;
    for (off_t at = 0;;) {
        // SEEK_DATA fails once no data lies at or after the position. That ends the loop, at the
        // first call when the file is nothing but a hole.
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        // The end of the file counts as a hole, so this finds one after the last data too, and the
        // next search starts further on.
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        ranges.push_back({data, hole - data});
        at = hole;
    }
    ::close(fd);
    return ranges;
}

// Returns void because the ASSERT inside needs it. A failed ASSERT leaves only this helper, not
// the test that called it.
void writeWithHoles(const fs::path& path, const HolesCase& c)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Only the data ranges are written, each at its own offset. The gaps between them are never
    // touched, which is what leaves them as holes.
    for (const DataRange& range : c.data) {
        const std::string bytes = expectedBytes(c, range.offset, range.length);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), range.offset), static_cast<ssize_t>(bytes.size()));
    }
    // Extends the file to its full size without writing. A hole at the end, or a file that is only
    // a hole, exists through this call alone.
    EXPECT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
}

// Room for the filesystem's own bookkeeping: a MiB, in 512-byte blocks.
constexpr blkcnt_t kBlockSlack = 2048;

class KeptHoles : public KeptAttributes, public ::testing::WithParamInterface<HolesCase> {};

TEST_P(KeptHoles, TakeNoMoreRoomThanInTheSourceAndReadTheSame)
{
    const HolesCase& c = GetParam();
    const fs::path source = src / "sparse";
    writeWithHoles(source, c);
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();

    const fs::path copy = dst / "sparse";
    const struct stat original = statOf(source), copied = statOf(copy), copiedByCpA = statOf(byCp / "sparse");
    EXPECT_EQ(copied.st_size, c.size);
    // st_blocks counts the room taken, not the length. The gigabyte case holds 5 MiB of data,
    // about 10240 blocks, while a copy with its holes filled in would take 2097152, far beyond the
    // slack.
    EXPECT_LE(copied.st_blocks, original.st_blocks + kBlockSlack);
    // This bound works both ways, so a copy taking much less room than the one by cp fails as
    // well.
    EXPECT_NEAR(static_cast<double>(copied.st_blocks), static_cast<double>(copiedByCpA.st_blocks), kBlockSlack);
    // Checks that the source's data arrived, even where the copy wrongly has a hole, which would
    // read as zeros.
    for (const DataRange& range : c.data)
        EXPECT_EQ(readAt(copy, range.offset, range.length), expectedBytes(c, range.offset, range.length))
            << "data at " << range.offset;
    // Checks the other direction: whatever the copy stores must be right, including zeros stored
    // where the source has a hole. What lies outside these ranges reads as zeros anyway, so the
    // full gigabyte need not be read.
    for (const DataRange& range : dataRangesOf(copy))
        EXPECT_EQ(readAt(copy, range.offset, range.length), expectedBytes(c, range.offset, range.length))
            << "what the copy holds at " << range.offset;
}

// The third range of the first case starts 4096 bytes past a MiB boundary, and its last one ends
// exactly at the file's size.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptHoles,
    ::testing::Values(
        HolesCase{"a_gigabyte_with_a_few_megabytes_in_a_few_places", 1024 * kMiB,
                  {{0, kMiB}, {300 * kMiB, 2 * kMiB}, {700 * kMiB + 4096, kMiB}, {1023 * kMiB, kMiB}}},
        HolesCase{"ends_in_a_hole", 256 * kMiB, {{0, 2 * kMiB}}},
        HolesCase{"starts_with_a_hole", 256 * kMiB, {{255 * kMiB, kMiB}}},
        HolesCase{"nothing_but_a_hole", 64 * kMiB, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- hard links ----------------------------------------------------------------

TEST_F(KeptAttributes, HardLinksInOneFolderAndAcrossTwoStayLinked)
{
    const fs::path first = writeFile("one/first", "in one folder");
    fs::create_hard_link(first, src / "one" / "second");
    const fs::path left = writeFile("left/name", "across two folders");
    fs::create_directories(src / "right");
    fs::create_hard_link(left, src / "right" / "name");
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(treeOf(dst), treeOf(src));

    for (const auto& [a, b] : {std::pair{"one/first", "one/second"}, std::pair{"left/name", "right/name"}}) {
        // The same checks run on the tree made by cp, so an expectation that cp itself does not
        // meet shows up too.
        for (const fs::path& tree : {dst, byCp}) {
            SCOPED_TRACE(tree / a);
            const struct stat sa = statOf(tree / a), sb = statOf(tree / b);
            // Equal inode numbers within one tree mean two names for one file; equal contents
            // alone would not show that.
            EXPECT_EQ(sa.st_ino, sb.st_ino);
            EXPECT_EQ(sa.st_nlink, 2u);
            EXPECT_NE(sa.st_ino, statOf(src / a).st_ino) << "a link to the source itself";
        }
    }
}

TEST_F(KeptAttributes, AHardLinkToAFileOutsideInArrivesAsAPlainFile)
{
    // Written under root instead of src, so only one of the file's two names is part of what gets
    // copied.
    const fs::path outside = writeFile("outside", "shared with a file outside IN", 0, root);
    fs::create_hard_link(outside, src / "inside");
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(readFile(dst / "inside"), "shared with a file outside IN");
    EXPECT_EQ(statOf(dst / "inside").st_nlink, 1u);
    EXPECT_EQ(statOf(byCp / "inside").st_nlink, 1u);
    // Still its two original names: a copy made by linking to the source would have raised this to
    // 3.
    EXPECT_EQ(statOf(outside).st_nlink, 2u);
}

TEST_F(KeptAttributes, AMoveAcrossFilesystemsBringsBothNamesLinkedAndRemovesBoth)
{
    const fs::path other = root / "other";
    // A rename cannot cross into another filesystem, so the move has to copy the data and then
    // remove the source.
    ScratchFilesystem scratch(other, "16m");
    if (!scratch.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path first = writeFile("a/first", "one file, two names");
    fs::create_directories(src / "b");
    fs::create_hard_link(first, src / "b" / "second");
    run(MODE_MOVE, src, other);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_FALSE(fs::exists(src / "a" / "first"));
    EXPECT_FALSE(fs::exists(src / "b" / "second"));
    EXPECT_EQ(readFile(other / "a" / "first"), "one file, two names");
    const struct stat sa = statOf(other / "a" / "first"), sb = statOf(other / "b" / "second");
    // Hard links cannot span filesystems either, so the pair must have been linked anew on the
    // destination.
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_nlink, 2u);
}

} // namespace
} // namespace vantro::test
