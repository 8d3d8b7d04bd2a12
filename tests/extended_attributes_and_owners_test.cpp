// What a run keeps of its sources' extended attributes, ACLs and owners,
// compared with what cp -a makes of the same tree: where OUT holds no
// attributes or passes an ACL on, as root and as an ordinary user.

#include "attributes_fixture.h"
#include "test_support.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vantro::test {
namespace {

constexpr gid_t kNogroup = 65534;

// Runs body in a child process as nobody:nogroup and returns its exit
// status; 125 when the child could not become nobody, -1 when it did not
// exit. The child only reports; the parent checks.
int exitStatusAsNobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A ramfs of its own: a filesystem that holds no extended attributes at all.
class RamFilesystem {
public:
    explicit RamFilesystem(const fs::path& at) : at_(at)
    {
        fs::create_directories(at);
        mounted_ = ::mount("vantro-test", at.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~RamFilesystem()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// --- extended attributes and ACLs --------------------------------------------------

TEST_F(KeptAttributes, UserAttributesAndAclsArriveOnFilesAndFolders)
{
    writeTreeWithAttributes();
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
    ASSERT_EQ(::chmod((src / "private").c_str(), 0640), 0);
    writeFile("sub/inside", "nor this");
    ASSERT_EQ(::chmod((src / "sub" / "inside").c_str(), 0600), 0);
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
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const auto nobodyMayRead = [](const fs::path& path) {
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
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path program = writeFile("program", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 06755), 0);
    // user.* needs write access, which the copy's own mode does not give.
    const fs::path readOnly = writeFile("read-only", "read-only");
    setAttribute(readOnly, "user.note", "読み取り専用");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    const fs::path byCp = root / "cp";
    fs::create_directory(byCp);
    ASSERT_EQ(::chown(dst.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chown(byCp.c_str(), kNobody, kNogroup), 0);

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
    EXPECT_EQ(modeOf(dst / "program"), 0755u);
    EXPECT_EQ(modeOf(dst / "read-only"), 0444u);
}

} // namespace
} // namespace vantro::test
