// Nightly snapshots with --link-previous: a file is linked to its copy in the
// snapshot before only where everything cp -a keeps is unchanged, a file
// with several names is linked as one group, and the summary counts the
// bytes written, once per file.

#include "attributes_fixture.h"
#include "command_line_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <utility>

namespace vantro::test {
namespace {

ino_t inodeOf(const fs::path& path)
{
    return statOf(path).st_ino;
}

// The room every file below folder takes on the disk, each file once
// however many names it has: what du tells of the whole set of snapshots.
std::uintmax_t roomTakenBelow(const fs::path& folder)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return bytes;
}

// The bytes figure of a run's summary line; -1 where there is none.
long long summaryBytes(const std::string& out)
{
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("集計 .*、([0-9]+) バイト")))
        return -1;
    return std::stoll(match[1]);
}

class Snapshots : public CommandLine {
protected:
    // One nightly run into a dated folder, which is then given the night's
    // own name, so that the next run links to it.
    ChildResult snapshot(const std::string& night, const std::vector<std::string>& more = {"--link-previous"})
    {
        const std::set<std::string> before = visibleIn(dst);
        std::vector<std::string> args = pair({"--dated", "day"});
        args.insert(args.end(), more.begin(), more.end());
        ChildResult result = runChild(kProgram, args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        for (const std::string& name : visibleIn(dst))
            if (!before.contains(name))
                fs::rename(dst / name, dst / night);
        return result;
    }

    static std::set<std::string> visibleIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const std::string& name : namesIn(folder))
            if (!name.starts_with("."))
                names.insert(name);
        return names;
    }
};

// --- what counts as a change --------------------------------------------------

struct ChangeCase {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path&)> prepare;  // before the first night
    std::function<void(const fs::path&)> change;   // between the two nights; none: nothing changes
};

class ChangeSinceTheLastNight : public Snapshots, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeSinceTheLastNight, IsCopiedAndWhatIsUnchangedIsLinked)
{
    const ChangeCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file another owner";
    const fs::path file = writeFile("file", "the same bytes every night", kOld);
    writeFile("untouched", "untouched", kOld);
    setAttribute(file, "user.note", "first");
    if (c.prepare)
        c.prepare(file);
    setModifiedTime(file, kOld);
    snapshot("20200101");
    if (c.change)
        c.change(file);
    setModifiedTime(file, kOld);  // the change moved nothing but the inode's change time
    const ChildResult second = snapshot("20200102");

    const fs::path earlier = dst / "20200101", latest = dst / "20200102";
    EXPECT_EQ(inodeOf(latest / "untouched"), inodeOf(earlier / "untouched"));
    if (c.change)
        EXPECT_NE(inodeOf(latest / "file"), inodeOf(earlier / "file"));
    else
        EXPECT_EQ(inodeOf(latest / "file"), inodeOf(earlier / "file"));
    EXPECT_EQ(attributesOf(latest / "file"), attributesOf(file));
    const struct stat copied = statOf(latest / "file"), source = statOf(file);
    EXPECT_EQ(copied.st_mode, source.st_mode);
    EXPECT_EQ(copied.st_uid, source.st_uid);
    EXPECT_EQ(copied.st_gid, source.st_gid);
    const std::string counts = c.change ? "コピー 1 件、置換 0 件、リンク 1 件" : "コピー 0 件、置換 0 件、リンク 2 件";
    EXPECT_NE(second.out.find("集計 " + counts), std::string::npos) << second.out;
}

void setNote(const fs::path& file, const std::string& note)
{
    setAttribute(file, "user.note", note);
}

INSTANTIATE_TEST_SUITE_P(
    , ChangeSinceTheLastNight,
    ::testing::Values(
        ChangeCase{"nothing", false, {}, {}},
        ChangeCase{"an_extended_attribute_changed", false, {}, [](const fs::path& f) { setNote(f, "second"); }},
        ChangeCase{"an_extended_attribute_added", false, {},
                   [](const fs::path& f) { setAttribute(f, "user.added", "new"); }},
        ChangeCase{"an_extended_attribute_removed", false, {},
                   [](const fs::path& f) { ::removexattr(f.c_str(), "user.note"); }},
        // The ACL leaves the mode as it was: its mask is the group's bits.
        ChangeCase{"an_acl_given", false, [](const fs::path& f) { ::chmod(f.c_str(), 0660); },
                   [](const fs::path& f) { setAttribute(f, "system.posix_acl_access", kFileAcl); }},
        ChangeCase{"the_mode_changed", false, {}, [](const fs::path& f) { ::chmod(f.c_str(), 0600); }},
        ChangeCase{"the_owner_changed", true, {}, [](const fs::path& f) { ASSERT_EQ(::lchown(f.c_str(), kNobody, -1), 0); }},
        ChangeCase{"the_group_changed", true, {}, [](const fs::path& f) { ASSERT_EQ(::lchown(f.c_str(), -1, kNobody), 0); }}),
    caseName<ChangeCase>);

// A share that keeps times to the second (sshfs) gave the earlier copy the
// source's time without its nanoseconds: that is what a copy would get
// again, so the file is linked; another second is a change.
TEST_F(Snapshots, AnEarlierCopyWhoseTimeWasKeptToTheSecondIsLinked)
{
    const fs::path same = writeFile("same", "same"), later = writeFile("later", "same size");
    const struct timespec withNanoseconds[2] = {{kOld, 123'456'789}, {kOld, 123'456'789}};
    for (const fs::path& file : {same, later})
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), withNanoseconds, AT_SYMLINK_NOFOLLOW), 0);
    snapshot("20200101");
    setModifiedTime(dst / "20200101/same", kOld);  // as the share kept it
    setModifiedTime(dst / "20200101/later", kOld + 1);
    snapshot("20200102");
    EXPECT_EQ(inodeOf(dst / "20200102/same"), inodeOf(dst / "20200101/same"));
    EXPECT_NE(inodeOf(dst / "20200102/later"), inodeOf(dst / "20200101/later"));
}

// --- a file with two names ----------------------------------------------------

// A file of two names over five nights, changed before the fourth: each
// night holds it as one file of two names; the nights it did not change
// share the night before's file, and it is written (and counted) once per
// change, not once per name.
TEST_F(Snapshots, AFileWithTwoNamesIsOneFileInEachNightAndWrittenOnlyWhenItChanges)
{
    constexpr off_t kSize = 16 * kMiB;
    fs::create_directories(src / "store");
    fs::create_directories(src / "project");
    writeLargeFile(src / "store/blob", kSize);
    fs::create_hard_link(src / "store/blob", src / "project/blob");
    setModifiedTime(src / "store/blob", kOld);
    writeFile("single", "one name", kOld);

    std::vector<ChildResult> nights;
    for (int night = 1; night <= 5; ++night) {
        if (night == 4) {
            writeLargeFile(src / "store/blob.new", kSize);
            fs::rename(src / "store/blob.new", src / "store/blob");  // a new file: the second name goes with the old
            fs::remove(src / "project/blob");
            fs::create_hard_link(src / "store/blob", src / "project/blob");
            setModifiedTime(src / "store/blob", kMiddle);
        }
        nights.push_back(snapshot("2020010" + std::to_string(night)));
    }

    for (int night = 1; night <= 5; ++night) {
        const fs::path folder = dst / ("2020010" + std::to_string(night));
        EXPECT_EQ(inodeOf(folder / "store/blob"), inodeOf(folder / "project/blob")) << folder;
        EXPECT_EQ(treeOf(folder), treeOf(src)) << folder;
    }
    for (int night : {2, 3, 5}) {
        const fs::path folder = dst / ("2020010" + std::to_string(night));
        const fs::path before = dst / ("2020010" + std::to_string(night - 1));
        EXPECT_EQ(inodeOf(folder / "store/blob"), inodeOf(before / "store/blob")) << folder;
        EXPECT_EQ(summaryBytes(nights[night - 1].out), 0) << nights[night - 1].out;
        EXPECT_NE(nights[night - 1].out.find("集計 コピー 0 件、置換 0 件、リンク 3 件"), std::string::npos)
            << nights[night - 1].out;
    }
    EXPECT_NE(inodeOf(dst / "20200104/store/blob"), inodeOf(dst / "20200103/store/blob"));
    EXPECT_EQ(summaryBytes(nights[0].out), kSize + 8) << nights[0].out;
    EXPECT_EQ(summaryBytes(nights[3].out), kSize) << nights[3].out;
    // Two versions of the file, and room for the folders.
    EXPECT_LT(roomTakenBelow(dst), static_cast<std::uintmax_t>(2 * kSize + kMiB));
}

// The dry run tells the group's names as the run then links them.
TEST_F(Snapshots, TheDryRunTellsBothNamesOfAnUnchangedFileAsLinked)
{
    writeFile("store/blob", "shared", kOld);
    fs::create_directories(src / "project");
    fs::create_hard_link(src / "store/blob", src / "project/blob");
    snapshot("20200101");
    const ChildResult planned = runChild(kProgram, pair({"--dated", "day", "--link-previous", "--dry-run"}));
    EXPECT_EQ(planned.status, 0) << planned.err;
    const std::vector<std::string> lines = stepLines(planned.out);
    for (const char* name : {"store/blob", "project/blob"})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with("リンク ") && line.ends_with(name);
                                }),
                  1)
            << name << "\n" << planned.out;
}

// Without an earlier night the names of one file are still one file, and
// the file's bytes are counted once.
TEST_F(Snapshots, TheBytesOfAFileWithSeveralNamesAreCountedOnce)
{
    writeFile("a", std::string(1000, 'a'));
    for (const char* name : {"b", "c", "sub/d"}) {
        fs::create_directories((src / name).parent_path());
        fs::create_hard_link(src / "a", src / name);
    }
    const ChildResult result = runChild(kProgram, pair());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summaryBytes(result.out), 1000) << result.out;
    for (const char* name : {"b", "c", "sub/d"})
        EXPECT_EQ(inodeOf(dst / name), inodeOf(dst / "a")) << name;
}

} // namespace
} // namespace vantro::test
