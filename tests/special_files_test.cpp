// FIFOs, sockets and device nodes: made in OUT as cp -a makes them, with
// their mode, owner, ACLs and times; moved as files are; a device node that
// the process may not make is a failure that says so.

#include "attributes_fixture.h"
#include "test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace vantro::test {
namespace {

// A socket as a server leaves it: bound, then closed, its node left behind.
bool makeSocketNode(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

struct NodeCase {
    const char* name;
    bool needsRoot;
    std::function<bool(const fs::path&)> make;
};

class SpecialFile : public KeptAttributes, public ::testing::WithParamInterface<NodeCase> {
protected:
    // The node, with an ACL, a mode of its own, an old time and, as root,
    // another owner.
    fs::path makeNode(const NodeCase& c, const fs::path& at)
    {
        EXPECT_TRUE(c.make(at)) << at << ": " << std::strerror(errno);
        setAttribute(at, "system.posix_acl_access", kFileAcl);
        if (::geteuid() == 0) {
            EXPECT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
        }
        setModifiedTime(at, kOldTime);
        return at;
    }

    void skipWithoutRoot(const NodeCase& c)
    {
        if (c.needsRoot && ::geteuid() != 0)
            GTEST_SKIP() << "only root may make a device node";
    }
};

void expectTheSameNode(const fs::path& copy, const fs::path& byCp)
{
    SCOPED_TRACE(copy);
    const struct stat ours = statOf(copy), theirs = statOf(byCp);
    EXPECT_EQ(ours.st_mode, theirs.st_mode);
    EXPECT_EQ(ours.st_rdev, theirs.st_rdev);
    EXPECT_EQ(ours.st_uid, theirs.st_uid);
    EXPECT_EQ(ours.st_gid, theirs.st_gid);
    EXPECT_EQ(ours.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
    EXPECT_EQ(ours.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec);
    EXPECT_EQ(attributesOf(copy), attributesOf(byCp));
}

TEST_P(SpecialFile, IsMadeAsCpMakesIt)
{
    const NodeCase& c = GetParam();
    skipWithoutRoot(c);
    makeNode(c, src / "node");
    fs::create_directories(src / "sub");
    makeNode(c, src / "sub" / "node");
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(state().copiedFiles, 2);
    for (const char* name : {"node", "sub/node"})
        expectTheSameNode(dst / name, byCp / name);
    EXPECT_EQ(namesIn(dst), namesIn(src));
}

TEST_P(SpecialFile, MovedAcrossFilesystemsIsMadeThereAndItsSourceRemoved)
{
    const NodeCase& c = GetParam();
    skipWithoutRoot(c);
    const fs::path other = root / "other";
    ScratchFilesystem scratch(other, "1m");
    if (!scratch.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path node = makeNode(c, src / "node");
    const fs::path byCp = root / "cp-node";
    ASSERT_TRUE(copyWithCp(node, byCp));
    run(MODE_MOVE, src, other);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_FALSE(fs::exists(fs::symlink_status(node)));
    expectTheSameNode(other / "node", byCp);
}

INSTANTIATE_TEST_SUITE_P(
    , SpecialFile,
    ::testing::Values(NodeCase{"fifo", false, [](const fs::path& p) { return ::mkfifo(p.c_str(), 0640) == 0; }},
                      NodeCase{"socket", false, makeSocketNode},
                      NodeCase{"character_device", true,
                               [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 3)) == 0; }},
                      NodeCase{"block_device", true,
                               [](const fs::path& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An ordinary user may make FIFOs but no device node: the device is a
// failure that says why, and the rest is copied.
TEST_F(KeptAttributes, ADeviceNodeThatMayNotBeMadeIsAFailureThatSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make the device node to copy";
    ASSERT_EQ(::mknod((src / "device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    for (const fs::path& folder : {root, src, dst})
        ::chmod(folder.c_str(), 0777);
    const int status = runAsNobody([&] {
        run(MODE_COPY);
        const auto& failures = state().failures.entries();
        const bool fifoMade = fs::is_fifo(fs::symlink_status(dst / "fifo"));
        const bool deviceRefused = failures.size() == 1 && failures[0].path == src / "device"
                                   && failures[0].error == fso::FsError::DeviceNotAllowed;
        return fifoMade && deviceRefused && !fs::exists(fs::symlink_status(dst / "device")) ? 0 : 1;
    });
    if (status == kCouldNotBecomeNobody)
        GTEST_SKIP() << "cannot run as nobody here";
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace vantro::test
