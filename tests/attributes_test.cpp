/*
 * Builds small source trees, sends them through a copy or a move, and reads the results back. The
 * typical path is: fill src, call run(), let copiedByCp() make the reference, check that state()
 * lists no failures, then compare modes, owners, times, links, blocks and attributes. Tests of a
 * copy in progress act from a callback of fso::copyFile or from view.onEvents, between two pieces
 * of the work. Small scope objects change the umask, the naming of temporaries or the mounts and
 * undo it at their end. Cases that need root or a mount skip themselves where they cannot have it.
 */
#include "confirmation.h"
#include "file_system_object.h"
#include "test_support.h"
#include "worker_count.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

extern char** environ;

// What a run keeps of its sources: holes, hard links, extended attributes
// and ACLs, owners, folder modes and times, each compared with what cp -a
// makes of the same tree where that makes sense. And a copy while it is
// written: its mode, a source that changes under it, the umask.

namespace vantro::test {
namespace {

// Plain numbers, so that chown and setuid need no entry in the user database.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr std::time_t kOldTime = 1'600'000'000;

RunRecord& state()
{
    return lastRun();
}

// The run's failures, one a line, for a test that expects none.
std::string failuresText()
{
    std::string text;
    for (const TransferFailure& failure : state().failures.entries())
        text += describeFailure(failure) + "\n";
    return text;
}

struct stat statOf(const fs::path& path)
{
    // lstat describes a symbolic link itself, not its target, which the owner tests need for a
    // dangling link. On failure the test is marked as failed and a zeroed structure comes back, so
    // callers can go on.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

mode_t modeOf(const fs::path& path)
{
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    return statOf(path).st_mode & 07777;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs `cp -a from to` and tells whether it succeeded.
bool copyWithCp(const fs::path& from, const fs::path& to)
{
    // "--" ends the options, so a path that starts with a dash is still taken as a path.
    const char* argv[] = {"cp", "-a", "--", from.c_str(), to.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs body in a child process as nobody:nogroup and returns its exit
// status; 125 when the child could not become nobody, -1 when it did not
// exit. The child only reports; the parent checks.
int exitStatusAsNobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. _exit is used so that the child does not run the test program's exit handlers or
        // flush its copied output buffers.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

using AttributeMap = std::map<std::string, std::string>;

void setAttribute(const fs::path& path, const char* name, const std::string& value)
{
    // The size is passed along, so values with zero bytes, such as the ACLs, are written whole.
    // Flags of 0 create the attribute or replace it. The assertion returns from this helper alone;
    // the calling test goes on.
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
        << name << " on " << path << ": " << std::strerror(errno);
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access and
// system.posix_acl_default: a version, then entries sorted by tag and id.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    // Needed for a named user or group; owner, owning group, mask and others have no id and keep
    // this value.
    std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};

// The entries go out in the order given, so callers must list them sorted as the kernel expects.
// The header takes 4 bytes and an entry 8: the five entries of kFileAcl make 4 + 5 * 8 = 44 bytes.
std::string aclValue(std::initializer_list<AclEntry> entries)
{
    std::string value;
    const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
    value.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (const AclEntry& entry : entries) {
        const posix_acl_xattr_entry raw{entry.tag, entry.permissions, entry.id};
        value.append(reinterpret_cast<const char*>(&raw), sizeof raw);
    }
    return value;
}

constexpr std::uint16_t kRead = ACL_READ, kWrite = ACL_WRITE, kExecute = ACL_EXECUTE;

// Owner rw, nobody rw, group r, others nothing: the file's mode becomes 0660.
const std::string kFileAcl = aclValue({{ACL_USER_OBJ, kRead | kWrite},
                                       {ACL_USER, kRead | kWrite, kNobody},
                                       {ACL_GROUP_OBJ, kRead},
                                       {ACL_MASK, kRead | kWrite},
                                       {ACL_OTHER, 0}});
// What new entries of a folder inherit: nobody may read and enter.
const std::string kFolderDefaultAcl = aclValue({{ACL_USER_OBJ, kRead | kWrite | kExecute},
                                                {ACL_USER, kRead | kExecute, kNobody},
                                                {ACL_GROUP_OBJ, kRead | kExecute},
                                                {ACL_MASK, kRead | kExecute},
                                                {ACL_OTHER, 0}});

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
    // The line reads like "Umask:", a tab and "0027": substr(6) skips the label, stoul skips the
    // tab and reads base 8, giving 027. Without such a line the result is -1, which matches no
    // mask a test sets.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(-1);
}

// The umask for the lifetime of this, and the old one again afterwards.
class UmaskScope {
public:
    // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so it holds for other threads too while this lives.
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Copies go under a hidden temporary name while this lives, so that a test
// can look at them while they are written.
class VisibleTemporaries {
public:
    // The end of the scope switches unnamed files on, whatever was set before, so two of these
    // should not overlap.
    VisibleTemporaries() { fso::setUnnamedFilesForTesting(false); }
    ~VisibleTemporaries() { fso::setUnnamedFilesForTesting(true); }
};

// A ramfs of its own: a filesystem that holds no extended attributes at all.
class RamFilesystem {
public:
    explicit RamFilesystem(const fs::path& at) : at_(at)
    {
        fs::create_directories(at);
        // Without the right to mount this fails and mounted_ stays false; the folder is then an
        // ordinary one, so a test has to ask mounted() before it relies on it.
        mounted_ = ::mount("vantro-test", at.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~RamFilesystem()
    {
        // MNT_DETACH takes the mount out of the tree even when something still has it in use, so
        // the folder above it can be removed.
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// A file with blocks but no data written: cheap to make and to read, and
// copied byte by byte, since nothing tells it from a written one.
void allocateFile(const fs::path& path, off_t bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Mode 0 reserves the blocks and also extends the file's size to bytes.
    EXPECT_EQ(::fallocate(fd, 0, 0, bytes), 0) << std::strerror(errno);
    ::close(fd);
}

class KeptAttributes : public TransferTest {
protected:
    // What cp -a makes of src, beside dst.
    fs::path copiedByCp()
    {
        // The folder must not exist yet: then cp makes root/cp itself the counterpart of src. A
        // second call in the same test would put the copy at root/cp/src, and the comparisons
        // would look in the wrong place.
        const fs::path byCp = root / "cp";
        EXPECT_TRUE(copyWithCp(src, byCp));
        return byCp;
    }

    // Every path below src, relative to it.
    std::vector<fs::path> sourceEntries()
    {
        std::vector<fs::path> entries;
        // Reads src as it is now, so it suits runs that copy, not those that move the sources
        // away.
        for (const auto& entry : fs::recursive_directory_iterator(src))
            entries.push_back(entry.path().lexically_relative(src));
        return entries;
    }

    // user.* attributes and ACLs on files and folders; a read-only file with
    // an attribute; a file that inherited its folder's default ACL.
    void writeTreeWithAttributes()
    {
        const fs::path plain = writeFile("plain", "plain");
        setAttribute(plain, "user.comment", "コメント");
        // Present but without a value: a copy that treats an empty value as no attribute would
        // lose it.
        setAttribute(plain, "user.empty", "");
        const fs::path withAcl = writeFile("with-acl", "acl");
        setAttribute(withAcl, "system.posix_acl_access", kFileAcl);
        const fs::path readOnly = writeFile("read-only", "read-only");
        // Set before the chmod, since user.* attributes need write access and an ordinary user
        // would be refused afterwards.
        setAttribute(readOnly, "user.note", "読み取り専用");
        ::chmod(readOnly.c_str(), 0444);
        fs::create_directory(src / "shared");
        setAttribute(src / "shared", "user.tag", "folder");
        // Has to come before the entries below it are made: a default ACL is inherited at creation
        // and does not reach what already exists.
        setAttribute(src / "shared", "system.posix_acl_default", kFolderDefaultAcl);
        writeFile("shared/inherits", "inherits");
        fs::create_directories(src / "shared" / "sub");
    }
};

// --- holes -------------------------------------------------------------------

constexpr off_t kMiB = off_t{1} << 20;

struct DataRange {
    // A range covers the bytes from offset up to, but not including, offset + length.
    off_t offset;
    off_t length;
};

struct HolesCase {
    const char* name;
    // May lie beyond the last range, in which case the file ends in a hole.
    off_t size;
    std::vector<DataRange> data;  // everything else is a hole
};

// Never zero, so that a range read back as a hole shows.
char patternAt(off_t offset)
{
    // The values run from 1 to 251: offset 0 gives 1, offset 1 gives 132, offset 4096 gives 191.
    // The period of 251 does not divide a block, and offset / 4096 adds a further shift per block,
    // so data written at a wrong offset is likely to show as well.
    return static_cast<char>(1 + (offset * 131 + offset / 4096) % 251);
}

// What the file holds from `from` on: the pattern in its data ranges, zeros
// elsewhere.
std::string expectedBytes(const HolesCase& c, off_t from, off_t length)
{
    // Starts as zeros and fills in the part of each range that overlaps the window. For a window
    // of 8192 bytes from 4096 and a range {0, 6144}, the loop runs from 4096 to 6144: 2048 bytes
    // of pattern, then 6144 zeros.
    std::string bytes(static_cast<std::size_t>(length), '\0');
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
    // Cut to what was really read, so that a file that is too short or cannot be opened gives a
    // shorter string; the zeros it was filled with would otherwise pass for a hole.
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
        // Fails once no data follows, which ends the loop. SEEK_HOLE from inside data does find an
        // end, as the end of the file counts as a hole. A filesystem that does not track holes
        // reports the whole file as one range.
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        ranges.push_back({data, hole - data});
        at = hole;
    }
    ::close(fd);
    return ranges;
}

void writeWithHoles(const fs::path& path, const HolesCase& c)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const DataRange& range : c.data) {
        const std::string bytes = expectedBytes(c, range.offset, range.length);
        // Writing at an offset past the end leaves the bytes before it unwritten, and that gap
        // becomes the hole.
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), range.offset), static_cast<ssize_t>(bytes.size()));
    }
    // Gives the file its full size without writing: this makes the hole at the end and, for the
    // case without data, the entire 64 MiB.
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
    // The size alone cannot tell a hole from written zeros; the block count can. In the gigabyte
    // case the data is 1 + 2 + 1 + 1 = 5 MiB, about 10240 blocks, while a filled file would take
    // over two million.
    EXPECT_LE(copied.st_blocks, original.st_blocks + kBlockSlack);
    EXPECT_NEAR(static_cast<double>(copied.st_blocks), static_cast<double>(copiedByCpA.st_blocks), kBlockSlack);
    for (const DataRange& range : c.data)
        EXPECT_EQ(readAt(copy, range.offset, range.length), expectedBytes(c, range.offset, range.length))
            << "data at " << range.offset;
    // The loop above checks what should be data; this one checks everything the copy stores, so
    // stray bytes where the source has a hole are found too. Zeros stored there are accepted,
    // within the block limit above.
    for (const DataRange& range : dataRangesOf(copy))
        EXPECT_EQ(readAt(copy, range.offset, range.length), expectedBytes(c, range.offset, range.length))
            << "what the copy holds at " << range.offset;
}

// The third range of the first case starts 4096 bytes past a MiB boundary, so the data does not
// line up with large chunks. The others put the hole at the end, at the start and everywhere; the
// last has no ranges, so size and blocks carry its checks.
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

    // Checked in cp's tree as well, which shows that the expectation holds for the reference and
    // not just for the run.
    for (const auto& [a, b] : {std::pair{"one/first", "one/second"}, std::pair{"left/name", "right/name"}}) {
        for (const fs::path& tree : {dst, byCp}) {
            SCOPED_TRACE(tree / a);
            const struct stat sa = statOf(tree / a), sb = statOf(tree / b);
            EXPECT_EQ(sa.st_ino, sb.st_ino);
            // Exactly two: a leftover third name, such as a temporary one, would raise the count.
            EXPECT_EQ(sa.st_nlink, 2u);
            EXPECT_NE(sa.st_ino, statOf(src / a).st_ino) << "a link to the source itself";
        }
    }
}

TEST_F(KeptAttributes, AHardLinkToAFileOutsideInArrivesAsAPlainFile)
{
    const fs::path outside = writeFile("outside", "shared with a file outside IN", 0, root);
    // The source's link count is 2 although src holds a single one of the names, so a run that
    // waits for or expects a second name inside the tree would go wrong here.
    fs::create_hard_link(outside, src / "inside");
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(readFile(dst / "inside"), "shared with a file outside IN");
    EXPECT_EQ(statOf(dst / "inside").st_nlink, 1u);
    EXPECT_EQ(statOf(byCp / "inside").st_nlink, 1u);
    // Still the two names made above: the copy has not been linked to the source's inode.
    EXPECT_EQ(statOf(outside).st_nlink, 2u);
}

TEST_F(KeptAttributes, AMoveAcrossFilesystemsBringsBothNamesLinkedAndRemovesBoth)
{
    const fs::path other = root / "other";
    // A mount of its own makes this a different filesystem, where neither rename nor link can
    // reach from src; the move has to copy and then remove.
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
    // Both names must share one new inode. Copying the names separately would give equal contents
    // but two inodes with a count of 1.
    const struct stat sa = statOf(other / "a" / "first"), sb = statOf(other / "b" / "second");
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_nlink, 2u);
}

// --- extended attributes and ACLs --------------------------------------------------

TEST_F(KeptAttributes, UserAttributesAndAclsArriveOnFilesAndFolders)
{
    writeTreeWithAttributes();
    // A precondition of the test: on a filesystem without ACLs the comparisons below would have
    // nothing inherited to compare.
    ASSERT_EQ(attributesOf(src / "shared" / "inherits").count("system.posix_acl_access"), 1u)
        << "the default ACL was not inherited";
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(treeOf(dst), treeOf(src));
    for (const fs::path& entry : sourceEntries()) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(attributesOf(dst / entry), attributesOf(src / entry));
        EXPECT_EQ(attributesOf(dst / entry), attributesOf(byCp / entry));
        EXPECT_EQ(modeOf(dst / entry), modeOf(src / entry));
    }
    // Compared with fixed values because the equalities above would also hold if an attribute were
    // missing on both sides.
    EXPECT_EQ(attributesOf(dst / "with-acl").at("system.posix_acl_access"), kFileAcl);
    EXPECT_EQ(attributesOf(dst / "shared").at("system.posix_acl_default"), kFolderDefaultAcl);
    EXPECT_EQ(attributesOf(dst / "plain").at("user.comment"), "コメント");
}

TEST_F(KeptAttributes, WhereOutHoldsNoAttributesTheFilesArriveWithoutThem)
{
    const fs::path ram = root / "ram";
    RamFilesystem ramfs(ram);
    if (!ramfs.mounted())
        GTEST_SKIP() << "cannot mount a ramfs here";
    writeTreeWithAttributes();
    run(MODE_COPY, src, ram);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(treeOf(ram), treeOf(src));
    for (const fs::path& entry : sourceEntries()) {
        SCOPED_TRACE(entry);
        // The missing attributes are not reported as failures, yet the modes must still arrive,
        // including the one that writing the ACL gave to with-acl.
        EXPECT_TRUE(attributesOf(ram / entry).empty());
        EXPECT_EQ(modeOf(ram / entry), modeOf(src / entry));
    }
}

// A copy has the source's ACLs and no others: none that OUT would pass on to
// what is made in it, which could let someone read a copy who may not read
// its source.
TEST_F(KeptAttributes, AFileWithoutAclsArrivesWithoutThemWhereOutPassesOneOn)
{
    writeFile("private", "others may not read this");
    // With kFolderDefaultAcl on OUT, a file created there with mode 0640 inherits an entry for
    // nobody, and its mask becomes r from the group bits, so nobody could read it. The source's
    // 0640 gives others nothing. The copy therefore has to shed what it inherited.
    ASSERT_EQ(::chmod((src / "private").c_str(), 0640), 0);
    writeFile("sub/inside", "nor this");
    ASSERT_EQ(::chmod((src / "sub" / "inside").c_str(), 0600), 0);
    // cp gets an output folder of its own with the same default ACL, so that both copies are made
    // under the same conditions.
    const fs::path cpOut = root / "cp-out";
    fs::create_directory(cpOut);
    for (const fs::path& out : {dst, cpOut})
        setAttribute(out, "system.posix_acl_default", kFolderDefaultAcl);
    run(MODE_COPY);
    ASSERT_TRUE(copyWithCp(src, cpOut / "src"));
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    for (const fs::path& entry : sourceEntries()) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(attributesOf(dst / entry), attributesOf(src / entry));
        EXPECT_EQ(attributesOf(dst / entry), attributesOf(cpOut / "src" / entry));
        EXPECT_EQ(modeOf(dst / entry), modeOf(src / entry));
    }
    if (::geteuid() != 0)
        return;
    // nobody must be able to pass through the test's root folder, or the refusals below would come
    // from that folder and say nothing about the files.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const auto nobodyMayRead = [](const fs::path& path) {
        // access() judges by the real user id, which the child has changed along with the
        // effective one.
        return exitStatusAsNobody([&] { return ::access(path.c_str(), R_OK) == 0 ? 0 : 1; }) == 0;
    };
    EXPECT_FALSE(nobodyMayRead(src / "private"));
    EXPECT_FALSE(nobodyMayRead(dst / "private"));
}

// --- owners --------------------------------------------------------------------

enum class Entry { File, Folder, Link };

struct OwnerCase {
    const char* name;
    Entry entry;
    uid_t owner;
    gid_t group;
    mode_t mode;  // not for a link
};

class KeptOwners : public KeptAttributes, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(KeptOwners, ArriveWithTheModeWhenRootCopies)
{
    const OwnerCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    const fs::path item = src / "item";
    if (c.entry == Entry::File)
        writeFile("item", "owned");
    else if (c.entry == Entry::Folder)
        writeFile("item/inside", "inside");
    else
        fs::create_symlink("somewhere", item);
    // lchown changes the link itself; chown would follow it to "somewhere", which does not exist.
    ASSERT_EQ(::lchown(item.c_str(), c.owner, c.group), 0);
    if (c.entry != Entry::Link) {
        ASSERT_EQ(::chmod(item.c_str(), c.mode), 0);  // after the owner, which clears set-id bits
    }
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();

    const struct stat copied = statOf(dst / "item"), copiedByCpA = statOf(byCp / "item");
    EXPECT_EQ(copied.st_uid, c.owner);
    EXPECT_EQ(copied.st_gid, c.group);
    // The whole st_mode is compared, so the kind of entry is checked together with its permission
    // and set-id bits.
    EXPECT_EQ(copied.st_mode, statOf(item).st_mode);
    EXPECT_EQ(copied.st_uid, copiedByCpA.st_uid);
    EXPECT_EQ(copied.st_gid, copiedByCpA.st_gid);
    EXPECT_EQ(copied.st_mode, copiedByCpA.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptOwners,
    ::testing::Values(OwnerCase{"set_id_file_of_nobody", Entry::File, kNobody, kNogroup, 06755},
                      OwnerCase{"set_group_id_file_of_root_in_nogroup", Entry::File, 0, kNogroup, 02750},
                      OwnerCase{"set_group_id_folder_of_nobody", Entry::Folder, kNobody, kNogroup, 02775},
                      OwnerCase{"link_of_nobody", Entry::Link, kNobody, kNogroup, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeptAttributes, AsAnOrdinaryUserACopyOfRootsSetIdFileHasNoSetIdBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can become another user";
    // Lets the child pass through root to reach src, dst and cp, which are below it.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path program = writeFile("program", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 06755), 0);
    // user.* needs write access, which the copy's own mode does not give.
    const fs::path readOnly = writeFile("read-only", "read-only");
    setAttribute(readOnly, "user.note", "読み取り専用");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    const fs::path byCp = root / "cp";
    fs::create_directory(byCp);
    // The child creates entries in both output folders as nobody, so they have to belong to it.
    ASSERT_EQ(::chown(dst.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chown(byCp.c_str(), kNobody, kNogroup), 0);

    // The run happens in the child's copy of the memory, so its record of failures is not visible
    // here; the exit status carries the verdict across.
    EXPECT_EQ(exitStatusAsNobody([&] {
                  run(MODE_COPY);
                  return state().failures.empty() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(exitStatusAsNobody([&] { return copyWithCp(src, byCp / "src") ? 0 : 1; }), 0);

    for (const char* name : {"program", "read-only"}) {
        SCOPED_TRACE(name);
        const struct stat copied = statOf(dst / name), copiedByCpA = statOf(byCp / "src" / name);
        EXPECT_EQ(readFile(dst / name), readFile(src / name));
        EXPECT_EQ(copied.st_uid, kNobody);
        EXPECT_EQ(copied.st_gid, kNogroup);
        EXPECT_EQ(copied.st_mode, copiedByCpA.st_mode);
        EXPECT_EQ(attributesOf(dst / name), attributesOf(src / name));
        EXPECT_EQ(attributesOf(dst / name), attributesOf(byCp / "src" / name));
    }
    // From 06755 the set-id bits are gone and 0755 remains. Kept, they would make a program run
    // with the rights of nobody, who now owns the copy, and not of root, whose file it was.
    EXPECT_EQ(modeOf(dst / "program"), 0755u);
    EXPECT_EQ(modeOf(dst / "read-only"), 0444u);
}

// --- folders -------------------------------------------------------------------

struct FolderModeCase {
    const char* name;
    mode_t mode;
};

class KeptFolderModes : public KeptAttributes, public ::testing::WithParamInterface<FolderModeCase> {};

// Permission bits bind here as they bind an ordinary user: a folder made
// with its final mode at once could not be filled.
TEST_P(KeptFolderModes, ArriveOnceTheFolderIsFilled)
{
    const FolderModeCase& c = GetParam();
    // The folders are filled before the chmod below, because an ordinary user could not add
    // anything to one of mode 0555.
    writeFile("folder/file", "file");
    writeFile("folder/sub/deeper", "deeper");
    ASSERT_EQ(::chmod((src / "folder" / "sub").c_str(), c.mode), 0);
    ASSERT_EQ(::chmod((src / "folder").c_str(), c.mode), 0);
    {
        // The block limits this to the run: the reference copy and the checks come after it has
        // ended.
        PermissionsBind bind;
        if (!bind.ok())
            GTEST_SKIP() << "cannot make permissions bind root";
        run(MODE_COPY);
    }
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(treeOf(dst), treeOf(src));
    for (const char* folder : {"folder", "folder/sub"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(modeOf(dst / folder), c.mode);
        EXPECT_EQ(modeOf(dst / folder), modeOf(byCp / folder));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptFolderModes,
                         ::testing::Values(FolderModeCase{"private_folder", 0700},
                                           FolderModeCase{"read_only_folder", 0555},
                                           FolderModeCase{"sticky_folder_open_to_all", 01777},
                                           FolderModeCase{"set_group_id_folder", 02755}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeptAttributes, EveryFolderKeepsItsModificationTimeToTheNanosecond)
{
    writeFile("a/b/c/file", "deep");
    writeFile("d/file", "d");
    fs::create_directories(src / "e");
    // Goes up by 111'111 for each folder, so the five times differ and one folder's time given to
    // another shows; so does a time cut to seconds or microseconds.
    long nanoseconds = 123'456'789;
    for (const char* folder : {"a/b/c", "a/b", "a", "d", "e"}) {
        const struct timespec times[2] = {{kOldTime, nanoseconds}, {kOldTime, nanoseconds}};
        // Done after all entries are made, since creating something in a folder moves its
        // modification time. Setting a child's times leaves the parent's alone, so the order among
        // the folders is free.
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / folder).c_str(), times, 0), 0);
        nanoseconds += 111'111;
    }
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    for (const char* folder : {"a/b/c", "a/b", "a", "d", "e"}) {
        SCOPED_TRACE(folder);
        const struct timespec source = statOf(src / folder).st_mtim;
        const struct timespec copied = statOf(dst / folder).st_mtim;
        EXPECT_TRUE(sameTime(copied, source)) << copied.tv_sec << "." << copied.tv_nsec;
        EXPECT_TRUE(sameTime(copied, statOf(byCp / folder).st_mtim));
    }
}

// A folder that existed in OUT is made like its source once its content is
// done, as one the run makes; one the user answered no about is left as it
// was.
TEST_F(KeptAttributes, AFolderThatExistedAlreadyTakesItsSourcesModeAndTimesUnlessAnsweredNo)
{
    for (const int button : {FOLDER_YES, FOLDER_NO}) {
        SCOPED_TRACE(button == FOLDER_YES ? "yes" : "no");
        // Each answer starts with a fresh folder in OUT; what the yes round left there would
        // otherwise count as existing.
        fs::remove_all(dst / "a");
        writeFile("a/file", "new", 1'500'000'000);
        writeFile("a/new/file", "in a new folder");
        ASSERT_EQ(::chmod((src / "a" / "new").c_str(), 0750), 0);
        ASSERT_EQ(::chmod((src / "a").c_str(), 0700), 0);
        // Comes after the writes into a, which move its time. The source's 1'400'000'000 and OUT's
        // 1'300'000'000 differ, as do the modes 0700 and 0775, so it shows whose values the folder
        // ended up with.
        setModifiedTime(src / "a", 1'400'000'000);
        fs::create_directory(dst / "a");
        ASSERT_EQ(::chmod((dst / "a").c_str(), 0775), 0);
        setModifiedTime(dst / "a", 1'300'000'000);
        const struct stat before = statOf(dst / "a");
        view.folderButtons = {button};
        run(MODE_COPY);
        EXPECT_TRUE(state().failures.empty()) << failuresText();
        const struct stat after = statOf(dst / "a");
        if (button == FOLDER_YES) {
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            EXPECT_EQ(after.st_mtim.tv_sec, 1'400'000'000);
            EXPECT_EQ(readFile(dst / "a" / "file"), "new");
        } else {
            EXPECT_EQ(after.st_mode, before.st_mode);  // its time moved: a new folder was made in it
        }
        EXPECT_EQ(modeOf(dst / "a" / "new"), 0750u) << "a folder the run made gets its source's mode";
    }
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
    // Runs between chunks, while the temporary still has its hidden name; returning true lets the
    // copy go on.
    const auto lookAtTheTemporary = [&](off_t) {
        for (const fs::path& temporary : hiddenTemporariesIn(dst))
            seen.push_back(modeOf(temporary));
        return true;
    };
    // The umask is given in the settings as well and has to agree with the process's, which is 0
    // here.
    const fso::CopySettings settings{.umask = 0};
    ASSERT_FALSE(fso::copyFile(fso::Place{folderAt(src), "large"}, fso::Place{folderAt(dst), "large"},
                               lookAtTheTemporary, settings));
    // Without this the loop below would pass on an empty list, for instance if the temporary had
    // no name to be found by.
    ASSERT_FALSE(seen.empty());
    // What is left after masking are bits the source lacks: for a source of 0640, a temporary of
    // 0600 leaves 0, one of 0644 leaves 04 and fails.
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
    ::truncate(path.c_str(), kMiB);
}

void appendALine(const fs::path& path)
{
    // Adds 14 bytes, a number that the test of a growing source counts on.
    std::ofstream(path, std::ios::binary | std::ios::app) << "one more line\n";
}

void overwriteTheFirstByte(const fs::path& path)
{
    // Opened for reading and writing, so the file is not emptied. The size stays the same, and
    // with it any check that looks at the size alone; the modification time is what gives this
    // change away.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << 'X';
}

struct ChangedSourceCase {
    const char* name;
    // Gets the source's path and is called once, in the middle of the copy.
    void (*change)(const fs::path&);
    bool hiddenTemporary;  // the copy has a name before it is complete
};

class ChangedSources : public KeptAttributes, public ::testing::WithParamInterface<ChangedSourceCase> {};

TEST_P(ChangedSources, FailTheCopyAndLeaveNothingAtTheDestination)
{
    const ChangedSourceCase& c = GetParam();
    const fs::path source = src / "large";
    writeLargeFile(source, kLargeBytes);
    // The change sets the time to now, far from kOldTime. With a fresh file, both times could be
    // equal on a coarse clock.
    setModifiedTime(source, kOldTime);  // a change within the same clock tick still shows
    std::optional<VisibleTemporaries> visible;
    if (c.hiddenTemporary)
        visible.emplace();
    int chunks = 0;
    // Acting at the first call means that part of the source has been dealt with and the copy
    // still has chunks to go, as 8 MiB take more than one.
    const auto changeAfterTheFirstChunk = [&](off_t) {
        if (++chunks == 1)
            c.change(source);
        return true;
    };
    EXPECT_EQ(fso::copyFile(placeAt(source), placeAt(dst / "large"), changeAfterTheFirstChunk, {}),
              fso::FsError::ChangedWhileCopied);
    // Lists all names, so a finished file and a forgotten temporary would both fail the test.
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
    // 300 MiB hold the copy of 256 MiB, so a full disk cannot be the reason for the failure.
    ScratchFilesystem scratch(other, "300m");
    if (!scratch.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    setWorkerCountOverride(0);
    VisibleTemporaries visible;  // shows when the copy is under way
    const fs::path source = src / "large";
    allocateFile(source, kSlowCopyBytes);
    setModifiedTime(source, kOldTime);
    bool appended = false;
    // The hidden temporary in OUT is the sign that copying has begun. The flag makes the append
    // happen once, so that the size checked at the end is known.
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
    // The source is still there with its 14 added bytes; a move that removed it after copying the
    // old length would have lost them.
    EXPECT_EQ(fs::file_size(source), static_cast<std::uintmax_t>(kSlowCopyBytes) + 14);
    EXPECT_TRUE(hiddenTemporariesIn(other).empty());
}

// --- the umask -----------------------------------------------------------------

TEST_F(KeptAttributes, ARunLeavesTheUmaskAsItFoundIt)
{
    // Declared before the files are written, so sources and copies are made under the same mask.
    UmaskScope mask(027);
    for (int i = 0; i < 20; ++i)
        writeFile("small/" + std::to_string(i), "small");
    writeLargeFile(src / "large-1", kLargeBytes);
    writeLargeFile(src / "large-2", kLargeBytes);
    std::vector<mode_t> seen;
    // Samples the mask in the midst of the run, since one that is changed and put back would not
    // show at the end. It is read from /proc because calling umask() would itself disturb what is
    // measured.
    view.onEvents = [&] { seen.push_back(umaskFromProc()); };
    run(MODE_COPY);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    // all_of is true for an empty list, so at least one sample is required first.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](mode_t mask) { return mask == 027; }));
    EXPECT_EQ(umaskFromProc(), 027u);
}

} // namespace
} // namespace vantro::test
