// A mirror: --existing changed keeps OUT as IN is, --delete removes what IN
// no longer holds. Each change is made to IN once, then mirrored by the
// program and by rsync -a --delete into an OUT each; rsync -aAXHn then finds
// nothing left to do in the program's OUT.

#include "attributes_fixture.h"
#include "command_line_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

namespace vantro::test {
using support::Child;
namespace {

const std::vector<std::string> kMirror = {"--existing", "changed", "--delete"};

// What rsync -aAXHn -i --delete would still do to make out as in is.
std::string rsyncWouldDo(const fs::path& in, const fs::path& out)
{
    const ChildResult check =
        runChild("/usr/bin/rsync", {"-aAXHn", "-i", "--delete", in.native() + "/", out.native() + "/"});
    return check.exited && check.status == 0 ? check.out : "rsync failed: " + check.err;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool hasXattrSupport(const fs::path& path)
{
    return ::setxattr(path.c_str(), "user.probe", "1", 1, 0) == 0 && ::removexattr(path.c_str(), "user.probe") == 0;
}

class Mirror : public CommandLine {
protected:
    // IN as the first mirror finds it, with old times throughout, so that
    // a change made by the test always moves a time.
    void writeFirstTree()
    {
        writeFile("a.txt", "hello", kMiddle);
        writeFile("sub/b.txt", "bee", kMiddle);
        writeFile("sub/deep/c.txt", "sea", kMiddle);
        writeFile("gone/g.txt", "gee", kMiddle);
        fs::create_symlink("a.txt", src / "link");
        for (const char* folder : {"sub/deep", "sub", "gone"})
            setModifiedTime(src / folder, kMiddle);
    }

    fs::path rsyncOut() const { return root / "rsync-out"; }
    fs::path log() const { return root / "run.log"; }

    ChildResult mirror(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = kMirror;
        args.insert(args.end(), more.begin(), more.end());
        return runChild(kProgram, pair(args));
    }

    void rsyncMirror()
    {
        const ChildResult done =
            runChild("/usr/bin/rsync", {"-a", "--delete", src.native() + "/", rsyncOut().native() + "/"});
        ASSERT_TRUE(done.exited && done.status == 0) << done.err;
    }

    // The dry run's step lines, then the real run's log lines.
    std::pair<std::vector<std::string>, std::vector<std::string>> dryRunThenRun()
    {
        const ChildResult planned = mirror({"--dry-run"});
        EXPECT_TRUE(planned.exited && planned.status == 0) << planned.out << planned.err;
        fs::remove(log());
        const ChildResult done = mirror({"--log", log().native()});
        EXPECT_TRUE(done.exited && done.status == 0) << done.out << done.err;
        return {stepLines(planned.out), itemLinesOfLog(readFile(log()))};
    }
};

// ------------------------------------------------------------ changes, against rsync

struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& in)> change;
    std::vector<std::string> told;  // among the log's lines
    bool needsRoot = false;
    bool needsXattrs = false;
};

void rewriteSameSizeTimeBack(const fs::path& file)
{
    std::ofstream(file, std::ios::trunc) << "HELLO";
    setModifiedTime(file, kOld);
}

void replaceFileByFolder(const fs::path& in)
{
    fs::remove(in / "a.txt");
    fs::remove(in / "link");
    fs::create_directory(in / "a.txt");
    std::ofstream(in / "a.txt/inner") << "inner";
}

void replaceFolderByFile(const fs::path& in)
{
    fs::remove_all(in / "gone");
    std::ofstream(in / "gone") << "a file now";
}

const ChangeCase kChanges[] = {
    {"content_of_the_same_size_with_its_time_set_back", [](const fs::path& in) { rewriteSameSizeTimeBack(in / "a.txt"); },
     {"置換 a.txt"}},
    {"mode_only", [](const fs::path& in) { fs::permissions(in / "a.txt", fs::perms(0600)); }, {"属性 a.txt"}},
    {"extended_attribute_only", [](const fs::path& in) { setAttribute(in / "a.txt", "user.note", "kept"); },
     {"属性 a.txt"}, false, true},
    {"acl_only", [](const fs::path& in) { setAttribute(in / "a.txt", "system.posix_acl_access", kFileAcl); },
     {"属性 a.txt"}, false, true},
    {"owner_only", [](const fs::path& in) { ASSERT_EQ(::lchown((in / "a.txt").c_str(), 1234, 1234), 0); },
     {"属性 a.txt"}, true},
    {"folder_mode_only", [](const fs::path& in) { fs::permissions(in / "sub/deep", fs::perms(0700)); },
     {"属性 sub/deep/"}},
    {"link_to_another_target",
     [](const fs::path& in) {
         fs::remove(in / "link");
         fs::create_symlink("b.txt", in / "link");
     },
     {"置換 link"}},
    {"removed_file", [](const fs::path& in) { fs::remove(in / "sub/b.txt"); }, {"削除 sub/b.txt", "属性 sub/"}},
    {"removed_folder", [](const fs::path& in) { fs::remove_all(in / "gone"); }, {"削除 gone/g.txt", "削除 gone/"}},
    {"file_replaced_by_a_folder", replaceFileByFolder,
     {"削除 a.txt", "作成 a.txt/", "コピー a.txt/inner", "削除 link"}},
    {"folder_replaced_by_a_file", replaceFolderByFile, {"削除 gone/g.txt", "削除 gone/", "コピー gone"}},
};

class MirrorChanges : public Mirror, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(MirrorChanges, LeaveNothingForRsyncToDoAndTellEachChange)
{
    const ChangeCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file another owner";
    if (c.needsXattrs && !hasXattrSupport(root))
        GTEST_SKIP() << "the test folder's filesystem holds no extended attributes";
    writeFirstTree();
    ASSERT_EQ(mirror().status, 0);
    rsyncMirror();
    ASSERT_EQ(rsyncWouldDo(src, dst), "");

    c.change(src);
    const auto [planned, done] = dryRunThenRun();
    EXPECT_EQ(planned, done) << "the dry run tells what the run does";
    for (const std::string& line : c.told)
        EXPECT_TRUE(contains(done, line)) << line << " missing from:\n" << firstFew(done);
    rsyncMirror();
    EXPECT_EQ(rsyncWouldDo(src, dst), "");
    EXPECT_EQ(treeOf(dst), treeOf(rsyncOut()));
}

INSTANTIATE_TEST_SUITE_P(, MirrorChanges, ::testing::ValuesIn(kChanges), caseName<ChangeCase>);

TEST_F(Mirror, AllChangesAtOnceAreSummedUp)
{
    writeFirstTree();
    ASSERT_EQ(mirror().status, 0);
    rewriteSameSizeTimeBack(src / "a.txt");
    fs::permissions(src / "sub/b.txt", fs::perms(0600));
    fs::remove_all(src / "gone");
    const ChildResult done = mirror();
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 0) << done.err;
    // sub/ lost nothing, but its file's mode is not its own: only b.txt.
    EXPECT_NE(done.out.find("置換 1 件、属性 1 件、スキップ 2 件、削除 2 件、失敗 0 件"), std::string::npos) << done.out;
    EXPECT_EQ(rsyncWouldDo(src, dst), "");
}

// ------------------------------------------------------------ equal items

struct stat statOrEmpty(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST_F(Mirror, LeavesEqualFilesAndFoldersWithoutAWrite)
{
    writeFirstTree();
    if (hasXattrSupport(root)) {
        setAttribute(src / "a.txt", "user.note", "same");
        setAttribute(src / "sub", "system.posix_acl_default", kFolderDefaultAcl);
    }
    ASSERT_EQ(mirror().status, 0);
    std::map<std::string, struct timespec> changed;
    for (const auto& [path, kind] : treeOf(dst))
        changed[path] = statOrEmpty(dst / path).st_ctim;
    changed["."] = statOrEmpty(dst).st_ctim;

    ASSERT_EQ(mirror({"--log", log().native()}).status, 0);
    const std::vector<std::string> told = itemLinesOfLog(readFile(log()));
    EXPECT_TRUE(told.empty()) << firstFew(told);
    for (const auto& [path, ctime] : changed) {
        const struct timespec now = statOrEmpty(path == "." ? dst : dst / path).st_ctim;
        EXPECT_TRUE(now.tv_sec == ctime.tv_sec && now.tv_nsec == ctime.tv_nsec) << path << " was written";
    }
}

// ------------------------------------------------------------ what --delete keeps

TEST_F(Mirror, KeepsExcludedNamesAndNeverFollowsALink)
{
    writeFirstTree();
    const fs::path outside = root / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "precious") << "not OUT's";
    writeFile("build.o", "excluded", 0, dst);
    writeFile("cache/x", "excluded folder", 0, dst);
    writeFile("stray.txt", "extra", 0, dst);
    fs::create_symlink(outside, dst / "to-outside");
    fs::create_directory(dst / "extra");
    fs::create_symlink(outside, dst / "extra/inner-link");

    const ChildResult done = mirror({"--exclude", "*.o", "--exclude", "cache/", "--log", log().native()});
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(fs::exists(dst / "build.o"));
    EXPECT_TRUE(fs::exists(dst / "cache/x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "stray.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "to-outside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "extra")));
    EXPECT_EQ(treeOf(outside), (Tree{{"precious", "not OUT's"}}));
    const std::vector<std::string> told = itemLinesOfLog(readFile(log()));
    for (const char* line : {"削除 stray.txt", "削除 to-outside", "削除 extra/inner-link", "削除 extra/"})
        EXPECT_TRUE(contains(told, line)) << line << " missing from:\n" << firstFew(told);
}

TEST_F(Mirror, NeverEntersAFilesystemMountedInsideOut)
{
    writeFirstTree();
    fs::create_directory(dst / "mnt");
    ScratchFilesystem mounted(dst / "mnt", "1m");
    if (!mounted.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    std::ofstream(dst / "mnt/on-another-filesystem") << "not OUT's";
    const ChildResult done = mirror();
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 1) << "the mount point stays, told as a failure";
    EXPECT_NE(done.err.find("mnt"), std::string::npos) << done.err;
    EXPECT_TRUE(fs::exists(dst / "mnt/on-another-filesystem"));
}

TEST_F(Mirror, DryRunRemovesNothing)
{
    writeFirstTree();
    writeFile("stray/deeper/x", "extra", 0, dst);
    const Tree before = treeOf(dst);
    const ChildResult planned = mirror({"--dry-run"});
    ASSERT_TRUE(planned.exited);
    EXPECT_EQ(planned.status, 0) << planned.err;
    const std::vector<std::string> lines = stepLines(planned.out);
    for (const char* line : {"削除 stray/deeper/x", "削除 stray/deeper/", "削除 stray/"})
        EXPECT_TRUE(contains(lines, line)) << line << " missing from:\n" << planned.out;
    EXPECT_EQ(treeOf(dst), before);
}

// ------------------------------------------------------------ refusals

TEST_F(Mirror, IsRefusedWithAnEmptyIn)
{
    writeFile("precious", "kept", 0, dst);
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--dry-run"}}) {
        const ChildResult refused = mirror(more);
        ASSERT_TRUE(refused.exited);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("INフォルダが空です"), std::string::npos) << refused.err;
        EXPECT_EQ(treeOf(dst), (Tree{{"precious", "kept"}}));
    }
}

TEST_F(Mirror, IsRefusedWhereInLiesInsideOut)
{
    writeFile("in/a.txt", "a", 0, dst);
    writeFile("beside.txt", "kept", 0, dst);
    const Tree before = treeOf(dst);
    const ChildResult refused = runChild(kProgram, {"--in", (dst / "in").native(), "--out", dst.native(),
                                                    "--existing", "changed", "--delete"});
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("OUTフォルダの中にあります"), std::string::npos) << refused.err;
    EXPECT_EQ(treeOf(dst), before);
}

// /etc/fstab with one more line for the test's life, as it was afterwards.
class FstabLine {
public:
    explicit FstabLine(const std::string& line)
    {
        hadFile_ = fs::exists(kPath);
        if (hadFile_)
            before_ = readFile(kPath);
        std::ofstream(kPath, std::ios::app) << line << "\n";
    }
    ~FstabLine()
    {
        if (hadFile_)
            std::ofstream(kPath, std::ios::trunc) << before_;
        else
            fs::remove(kPath);
    }

private:
    static constexpr const char* kPath = "/etc/fstab";
    bool hadFile_ = false;
    std::string before_;
};

TEST_F(Mirror, IsRefusedWhereInIsAMountPointThatIsNotMounted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can mount IN and list it in /etc/fstab";
    writeFirstTree();
    const fs::path point = root / "disk";
    fs::create_directory(point);
    writeFile("precious", "kept", 0, dst);
    const FstabLine listed(src.native() + " " + point.native() + " none bind,noauto 0 0");
    {
        const BindMount plugged(src, point);
        if (!plugged.error().empty())
            GTEST_SKIP() << plugged.error();
        const ChildResult mirrored = runChild(kProgram, {"--in", point.native(), "--out", dst.native(), "--existing",
                                                         "changed", "--delete"});
        EXPECT_EQ(mirrored.status, 0) << mirrored.err;
        EXPECT_FALSE(fs::exists(dst / "precious"));
    }
    writeFile("precious", "kept", 0, dst);
    const Tree before = treeOf(dst);
    // Unmounted, the empty folder and a stray file in it alike.
    for (const bool stray : {false, true}) {
        if (stray)
            std::ofstream(point / "stray") << "left on the mount point";
        const ChildResult refused = runChild(kProgram, {"--in", point.native(), "--out", dst.native(),
                                                        "--existing", "changed", "--delete"});
        ASSERT_TRUE(refused.exited);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("マウントされていません"), std::string::npos) << refused.err;
        EXPECT_EQ(treeOf(dst), before);
    }
}

struct OptionRefusal {
    const char* name;
    std::vector<std::string> options;
    const char* said;
};

class MirrorOptions : public Mirror, public ::testing::WithParamInterface<OptionRefusal> {};

TEST_P(MirrorOptions, AreRefusedOutsideACopy)
{
    writeFirstTree();
    const ChildResult refused = runChild(kProgram, pair(GetParam().options));
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(GetParam().said), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(dst));
}

INSTANTIATE_TEST_SUITE_P(
    , MirrorOptions,
    ::testing::Values(OptionRefusal{"delete_in_a_move", {"--mode", "move", "--delete"}, "--delete"},
                      OptionRefusal{"delete_with_folders_only", {"--mode", "folders", "--delete"}, "--delete"},
                      OptionRefusal{"changed_in_a_move", {"--mode", "move", "--existing", "changed"}, "changed"}),
    caseName<OptionRefusal>);

// ------------------------------------------------------------ a stop

TEST_F(Mirror, StoppedWhileRemovingTellsOnlyWhatIsGone)
{
    writeFile("kept.txt", "in");
    constexpr int kFolders = 40, kFilesEach = 500;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = dst / ("old" + std::to_string(f));
        fs::create_directory(folder);
        for (int i = 0; i < kFilesEach; ++i)
            std::ofstream(folder / std::to_string(i));
    }
    std::vector<std::string> args = pair(kMirror);
    args.insert(args.end(), {"--log", log().native()});
    Child run(kProgram, args);
    ASSERT_TRUE(eventually([&] { return readFile(log()).find("削除 ") != std::string::npos || !run.running(); }));
    ::kill(run.pid(), SIGINT);
    const ChildResult stopped = run.finish(std::chrono::seconds(60));
    ASSERT_TRUE(stopped.exited);
    EXPECT_EQ(stopped.status, 130);
    const std::vector<std::string> told = itemLinesOfLog(readFile(log()));
    std::size_t removals = 0;
    for (const std::string& line : told) {
        if (!line.starts_with("削除 "))
            continue;
        ++removals;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / line.substr(std::string("削除 ").size()))))
            << line << " is still there";
    }
    EXPECT_GT(removals, 0u);
    EXPECT_TRUE(fs::exists(dst / "old39")) << "the stop ended the removals";
    EXPECT_TRUE(fs::exists(dst / "kept.txt"));
}

// ------------------------------------------------------------ the README's line

TEST_F(Mirror, ReadmeLineKeepsAMirror)
{
    std::string command;
    std::istringstream readme(readFile(VANTRO_README));
    const std::string start = "    0 3 * * * ";
    for (std::string line; std::getline(readme, line);)
        if (line.starts_with(start))
            command = line.substr(start.size());
    ASSERT_FALSE(command.empty()) << "no line starts with '" << start << "'";
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"/usr/bin/vantro", kProgram.native()},
          {"/srv/data", src.native()}, {"/mnt/mirror/data", dst.native()}, {"/var/log/vantro-mirror.log", log().native()}})
        for (std::size_t at; (at = command.find(placeholder)) != std::string::npos;)
            command.replace(at, placeholder.size(), value);
    const auto runAsCron = [&] {
        return runChild("/usr/bin/env", {"-i", "HOME=" + root.native(), "PATH=/usr/bin:/bin", "/bin/sh", "-c", command});
    };
    writeFirstTree();
    ASSERT_EQ(runAsCron().status, 0);
    fs::remove_all(src / "gone");
    rewriteSameSizeTimeBack(src / "a.txt");
    const ChildResult second = runAsCron();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(rsyncWouldDo(src, dst), "");
    const std::vector<std::string> told = itemLinesOfLog(readFile(log()));
    for (const char* line : {"置換 a.txt", "削除 gone/g.txt", "削除 gone/"})
        EXPECT_TRUE(contains(told, line)) << line << " missing from:\n" << firstFew(told);
}

// ------------------------------------------------------------ dated runs

TEST_F(Mirror, SecondDatedRunOfTheDayBringsItsFolderUpToDate)
{
    writeFirstTree();
    const ChildResult first = runChild(kProgram, pair({"--dated", "day"}));
    ASSERT_EQ(first.status, 0) << first.err;
    rewriteSameSizeTimeBack(src / "a.txt");
    fs::permissions(src / "sub/b.txt", fs::perms(0600));
    const ChildResult second = runChild(kProgram, pair({"--dated", "day", "--log", log().native()}));
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<fs::path> dated = [&] {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(dst))
            if (entry.is_directory() && !entry.path().filename().native().starts_with("."))
                folders.push_back(entry.path());
        return folders;
    }();
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(readFile(dated.front() / "a.txt"), "HELLO");
    const std::vector<std::string> told = itemLinesOfLog(readFile(log()));
    EXPECT_TRUE(contains(told, "置換 a.txt")) << firstFew(told);
    EXPECT_TRUE(contains(told, "属性 sub/b.txt")) << firstFew(told);
}

} // namespace
} // namespace vantro::test
