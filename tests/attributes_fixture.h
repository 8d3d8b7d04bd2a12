#pragma once

// What the tests of kept attributes share: a run's failures as text, a stat
// of an entry, cp -a to compare with, attributes and ACLs to set, and the
// fixture that copies a tree both ways.

#include "test_support.h"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vantro::test {

inline constexpr std::time_t kOldTime = 1'600'000'000;

inline constexpr off_t kMiB = off_t{1} << 20;

// The run's failures, one a line, for a test that expects none.
inline std::string failuresText()
{
    std::string text;
    for (const TransferFailure& failure : state().failures.entries())
        text += describeFailure(failure) + "\n";
    return text;
}

inline struct stat statOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

inline mode_t modeOf(const fs::path& path)
{
    return statOf(path).st_mode & 07777;
}

// Runs `cp -a from to` and tells whether it succeeded.
inline bool copyWithCp(const fs::path& from, const fs::path& to)
{
    const char* argv[] = {"cp", "-a", "--", from.c_str(), to.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using AttributeMap = std::map<std::string, std::string>;

inline void setAttribute(const fs::path& path, const char* name, const std::string& value)
{
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
        << name << " on " << path << ": " << std::strerror(errno);
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access and
// system.posix_acl_default: a version, then entries sorted by tag and id.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};

inline std::string aclValue(std::initializer_list<AclEntry> entries)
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

inline constexpr std::uint16_t kRead = ACL_READ, kWrite = ACL_WRITE, kExecute = ACL_EXECUTE;

// Owner rw, nobody rw, group r, others nothing: the file's mode becomes 0660.
inline const std::string kFileAcl = aclValue({{ACL_USER_OBJ, kRead | kWrite},
                                              {ACL_USER, kRead | kWrite, kNobody},
                                              {ACL_GROUP_OBJ, kRead},
                                              {ACL_MASK, kRead | kWrite},
                                              {ACL_OTHER, 0}});
// What new entries of a folder inherit: nobody may read and enter.
inline const std::string kFolderDefaultAcl = aclValue({{ACL_USER_OBJ, kRead | kWrite | kExecute},
                                                       {ACL_USER, kRead | kExecute, kNobody},
                                                       {ACL_GROUP_OBJ, kRead | kExecute},
                                                       {ACL_MASK, kRead | kExecute},
                                                       {ACL_OTHER, 0}});

// A transfer test that can compare its copy with what cp -a makes.
class KeptAttributes : public TransferTest {
protected:
    // What cp -a makes of src, beside dst.
    fs::path copiedByCp()
    {
        const fs::path byCp = root / "cp";
        EXPECT_TRUE(copyWithCp(src, byCp));
        return byCp;
    }

    // Every path below src, relative to it.
    std::vector<fs::path> sourceEntries()
    {
        std::vector<fs::path> entries;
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
        setAttribute(plain, "user.empty", "");
        const fs::path withAcl = writeFile("with-acl", "acl");
        setAttribute(withAcl, "system.posix_acl_access", kFileAcl);
        const fs::path readOnly = writeFile("read-only", "read-only");
        setAttribute(readOnly, "user.note", "読み取り専用");
        ::chmod(readOnly.c_str(), 0444);
        fs::create_directory(src / "shared");
        setAttribute(src / "shared", "user.tag", "folder");
        setAttribute(src / "shared", "system.posix_acl_default", kFolderDefaultAcl);
        writeFile("shared/inherits", "inherits");
        fs::create_directories(src / "shared" / "sub");
    }
};

} // namespace vantro::test
