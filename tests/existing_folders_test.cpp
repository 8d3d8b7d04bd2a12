// Every folder a run enters below OUT ends with its source folder's mode,
// time, owner, ACL and extended attributes once its content is done, whether
// the run made it or found it: a folder an earlier run left private, or one
// the user made, is no different. OUT itself keeps its own mode.

#include "command_line_fixture.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::Child;
using support::runChild;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr gid_t kNogroup = 65534;
constexpr mode_t kOutMode = 0711;
constexpr int kFolders = 30;
constexpr int kFilesPerFolder = 25;

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

// Owner all, nobody may read and enter, group and others too.
std::string folderAcl()
{
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
    };
    const Entry entries[] = {{ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE},
                             {ACL_USER, ACL_READ | ACL_EXECUTE, kNobody},
                             {ACL_GROUP_OBJ, ACL_READ | ACL_EXECUTE},
                             {ACL_MASK, ACL_READ | ACL_EXECUTE},
                             {ACL_OTHER, ACL_READ | ACL_EXECUTE}};
    const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
    std::string value(reinterpret_cast<const char*>(&header), sizeof header);
    for (const Entry& entry : entries) {
        const posix_acl_xattr_entry raw{entry.tag, entry.permissions, entry.id};
        value.append(reinterpret_cast<const char*>(&raw), sizeof raw);
    }
    return value;
}

struct ExistingFolderCase {
    const char* name;
    bool outHasTheFolders;  // every folder of IN is in OUT already, private and old
    bool killedFirst;       // a first run is killed half-way; the next must finish the folders
};

class ExistingFolders : public TransferTest, public ::testing::WithParamInterface<ExistingFolderCase> {
protected:
    // IN: kFolders folders, each with a subfolder, kFilesPerFolder files in
    // each; every folder with a mode, a time to the nanosecond, an extended
    // attribute of its own and, as root, every other one given to nobody;
    // every third with an ACL.
    void writeSource()
    {
        const mode_t modes[] = {0755, 0750, 0775};
        for (int i = 0; i < kFolders; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "d%02d", i);
            folders.push_back(name);
            folders.push_back(std::string(name) + "/sub");
        }
        for (const std::string& folder : folders)
            for (int j = 0; j < kFilesPerFolder; ++j)
                writeFile(folder + "/f" + std::to_string(j), std::string(2048, static_cast<char>('a' + j % 26)));
        const bool root = ::geteuid() == 0;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const fs::path path = src / folders[i];
            const std::string note = "note on " + folders[i];
            ::setxattr(path.c_str(), "user.vantro.note", note.data(), note.size(), 0);
            if (i % 3 == 0) {
                const std::string acl = folderAcl();
                ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
            }
            if (root && i % 2) {
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0) << std::strerror(errno);
            }
            ASSERT_EQ(::chmod(path.c_str(), modes[i % 3]), 0);
            const long nanoseconds = 1000 * static_cast<long>(i) + 1;
            const struct timespec times[2] = {{kMiddle, nanoseconds}, {kMiddle + static_cast<long>(i), nanoseconds}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
        setModifiedTime(src, kMiddle);
    }

    // Every folder of IN made in OUT, private to its owner, with an old time.
    void writeOldFolders()
    {
        for (const std::string& folder : folders)
            fs::create_directories(dst / folder);
        for (const std::string& folder : folders) {
            ASSERT_EQ(::chmod((dst / folder).c_str(), 0700), 0);
            setModifiedTime(dst / folder, kOld);
        }
    }

    // How each folder in OUT differs from its source, one a line.
    std::vector<std::string> differences() const
    {
        std::vector<std::string> found;
        for (const std::string& folder : folders) {
            struct stat from {}, to {};
            if (::lstat((src / folder).c_str(), &from) != 0 || ::lstat((dst / folder).c_str(), &to) != 0) {
                found.push_back(folder + ": not there");
                continue;
            }
            if ((to.st_mode & 07777) != (from.st_mode & 07777))
                found.push_back(folder + ": mode " + octal(to.st_mode & 07777) + ", not "
                                + octal(from.st_mode & 07777));
            if (to.st_mtim.tv_sec != from.st_mtim.tv_sec || to.st_mtim.tv_nsec != from.st_mtim.tv_nsec)
                found.push_back(folder + ": modified " + std::to_string(to.st_mtim.tv_sec) + "."
                                + std::to_string(to.st_mtim.tv_nsec) + ", not " + std::to_string(from.st_mtim.tv_sec)
                                + "." + std::to_string(from.st_mtim.tv_nsec));
            if (::geteuid() == 0 && (to.st_uid != from.st_uid || to.st_gid != from.st_gid))
                found.push_back(folder + ": owner " + std::to_string(to.st_uid) + ":" + std::to_string(to.st_gid)
                                + ", not " + std::to_string(from.st_uid) + ":" + std::to_string(from.st_gid));
            if (attributesOf(dst / folder) != attributesOf(src / folder))
                found.push_back(folder + ": other extended attributes or ACL");
        }
        return found;
    }

    std::vector<std::string> arguments() const
    {
        return {"--in", src.native(), "--out", dst.native(), "--quiet", "--existing", "skip"};
    }

    // Starts a run and kills it once it has made a few folders.
    void killHalfWay()
    {
        Child run(kProgram, arguments());
        const auto deadline = Clock::now() + 20s;
        auto entries = [&] {
            std::error_code ignored;
            return std::distance(fs::directory_iterator(dst, ignored), fs::directory_iterator());
        };
        while (entries() < 3 && run.running() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const bool going = run.running();
        ::kill(run.pid(), SIGKILL);
        run.finish(10s);
        ASSERT_TRUE(going) << "the first run ended before it could be killed";
        std::printf("the killed run left %zu differences in the folders\n", differences().size());
    }

    std::vector<std::string> folders;
};

TEST_P(ExistingFolders, EndWithTheirSourcesAttributesAndOutKeepsItsMode)
{
    const ExistingFolderCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeSource());
    ASSERT_EQ(::chmod(dst.c_str(), kOutMode), 0);
    if (c.outHasTheFolders) {
        ASSERT_NO_FATAL_FAILURE(writeOldFolders());
    }
    if (c.killedFirst) {
        ASSERT_NO_FATAL_FAILURE(killHalfWay());
    }

    const ChildResult result = runChild(kProgram, arguments(), 60s);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(treeOf(dst) == treeOf(src)) << "OUT does not hold what IN holds";
    const std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << found.size() << " differences:\n" << firstFew(found);
    struct stat out {};
    ASSERT_EQ(::lstat(dst.c_str(), &out), 0);
    EXPECT_EQ(octal(out.st_mode & 07777), octal(kOutMode)) << "OUT keeps its own mode";
}

INSTANTIATE_TEST_SUITE_P(, ExistingFolders,
                         ::testing::Values(ExistingFolderCase{"folders_out_already_has", true, false},
                                           ExistingFolderCase{"rerun_after_a_killed_run", false, true},
                                           ExistingFolderCase{"folders_the_run_makes", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
