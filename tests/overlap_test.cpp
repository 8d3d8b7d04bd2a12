// OUT equal to IN or inside it is refused however it is reached: a bind
// mount, a link, another spelling. The folders are told apart by their
// identities, and a run that meets OUT's own folder inside IN does not enter
// it.

#include "command_line_fixture.h"
#include "child_process.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "run_checks.h"
#include "test_support.h"
#include "tree_transfer.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::runChild;
namespace {

using Tree = std::map<std::string, std::string>;

const std::string kOutInsideIn = "OUTフォルダがINフォルダと同じか、その中にあります。";

// How OUT comes to lead into IN.
enum class Way { BindOfSub, BindOfIn, LinkToIn, Spelling };

struct OverlapCase {
    const char* name;
    Way way;
    std::vector<std::string> args;  // "@" stands for the test's folder
};

// IN holds a file and a subfolder; root/b and root/link are the second ways
// in. The mount goes before the fixture removes the folders.
class Overlap : public TransferTest, public ::testing::WithParamInterface<OverlapCase> {
protected:
    void SetUp() override
    {
        writeFile("a.txt", "a");
        writeFile("sub/b.txt", "b");
        fs::create_directory(root / "b");
        fs::create_directory_symlink(src, root / "link");
        const Way way = GetParam().way;
        if (way == Way::BindOfSub || way == Way::BindOfIn) {
            mount_ = std::make_unique<BindMount>(way == Way::BindOfSub ? src / "sub" : src, root / "b");
            if (!mount_->error().empty())
                GTEST_SKIP() << mount_->error();
        }
    }
    void TearDown() override { mount_.reset(); }

    std::vector<std::string> arguments() const
    {
        std::vector<std::string> args;
        for (std::string arg : GetParam().args) {
            if (const std::size_t at = arg.find('@'); at != std::string::npos)
                arg.replace(at, 1, root.native());
            args.push_back(arg);
        }
        return args;
    }

    std::unique_ptr<BindMount> mount_;
};

TEST_P(Overlap, IsRefusedBeforeAnythingIsCreated)
{
    const Tree before = treeOf(root);
    const ChildResult result = runChild(kProgram, arguments());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(kOutInsideIn)) << result.err;
    EXPECT_EQ(treeOf(root), before);
}

// The window checks the folders of its boxes the same way.
TEST_P(Overlap, IsRefusedForTheWindowToo)
{
    const std::vector<std::string> args = arguments();
    const auto out = std::find(args.begin(), args.end(), "--out");
    ASSERT_NE(out, args.end());
    EXPECT_EQ(checkRunFolders(src, *(out + 1)), FolderRefusal::OutInsideIn);
}

INSTANTIATE_TEST_SUITE_P(
    , Overlap,
    ::testing::Values(
        OverlapCase{"out_a_bind_of_a_subfolder_copy", Way::BindOfSub, {"--in", "@/src", "--out", "@/b"}},
        OverlapCase{"out_a_bind_of_a_subfolder_move", Way::BindOfSub,
                    {"--in", "@/src", "--out", "@/b", "--mode", "move"}},
        OverlapCase{"out_a_bind_of_a_subfolder_folders", Way::BindOfSub,
                    {"--in", "@/src", "--out", "@/b", "--mode", "folders"}},
        OverlapCase{"out_missing_under_a_bind_of_a_subfolder", Way::BindOfSub,
                    {"--in", "@/src", "--out", "@/b/new/deeper", "--create-out"}},
        OverlapCase{"out_dated_under_a_bind_of_a_subfolder", Way::BindOfSub,
                    {"--in", "@/src", "--out", "@/b", "--dated", "day"}},
        OverlapCase{"out_missing_under_a_bind_of_a_subfolder_spelled", Way::BindOfSub,
                    {"--in", "@/src", "--out", "@/b/new/../new2", "--create-out"}},
        OverlapCase{"out_is_in_by_a_bind", Way::BindOfIn, {"--in", "@/src", "--out", "@/b"}},
        OverlapCase{"in_by_a_bind_out_inside_it", Way::BindOfIn, {"--in", "@/b", "--out", "@/src/sub"}},
        OverlapCase{"out_is_in_by_a_link", Way::LinkToIn, {"--in", "@/src", "--out", "@/link"}},
        OverlapCase{"out_missing_inside_in_by_a_link", Way::LinkToIn,
                    {"--in", "@/src", "--out", "@/link/sub/new", "--create-out"}},
        OverlapCase{"out_missing_past_a_missing_folder", Way::LinkToIn,
                    {"--in", "@/src", "--out", "@/b/none/../../link/new", "--create-out"}},
        OverlapCase{"out_inside_in_spelled_otherwise", Way::Spelling,
                    {"--in", "@/src", "--out", "@/src/./sub/..//sub"}},
        OverlapCase{"in_spelled_otherwise_out_inside_it", Way::Spelling,
                    {"--in", "@/b/../src/", "--out", "@/src/sub"}}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

class Beside : public TransferTest {};

TEST_F(Beside, OutBesideInIsStillAccepted)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    EXPECT_EQ(checkRunFolders(src, dst), FolderRefusal::None);
    EXPECT_EQ(checkRunFolders(src, root), FolderRefusal::None);  // IN inside OUT is fine
    EXPECT_EQ(checkRunFolders(src, root / "new"), FolderRefusal::OutMissing);
    const ChildResult result = runChild(kProgram, {"--in", src.native(), "--out", dst.native()});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}}));
}

// The mount table writes a space in a path as \040.
TEST_F(Beside, ABindMountIsFoundAlsoWhereItsPathsHoldSpaces)
{
    writeFile("with space/a.txt", "a");
    fs::create_directory(root / "b c");
    const BindMount mount(src / "with space", root / "b c");
    if (!mount.error().empty())
        GTEST_SKIP() << mount.error();
    EXPECT_EQ(checkRunFolders(src, root / "b c"), FolderRefusal::OutInsideIn);
    EXPECT_EQ(checkRunFolders(src / "with space", root / "b c" / "new"), FolderRefusal::OutInsideIn);
    EXPECT_EQ(checkRunFolders(src / "with space", dst), FolderRefusal::None);
}

// OUT mounted onto a folder of IN after the checks: the walk meets OUT's own
// folder inside IN, says so and does not enter it.
TEST_F(Beside, AWalkDoesNotEnterOutsOwnFolder)
{
    writeFile("a.txt", "a");
    writeFile("sub/b.txt", "b");
    std::unique_ptr<BindMount> mount;
    RunRecord& s = lastRun();
    Module1::countAndCopyTree(src, dst, s.options, s.cancelFlag, s, view,
                              [&] { mount = std::make_unique<BindMount>(src / "sub", dst); });
    ASSERT_TRUE(mount);
    const std::string mountError = mount->error();
    const Tree inAfter = treeOf(src);
    const std::vector<TransferFailure> failures = s.failures.entries();
    mount.reset();
    if (!mountError.empty())
        GTEST_SKIP() << mountError;
    EXPECT_EQ(inAfter, (Tree{{"a.txt", "a"}, {"sub", "<dir>"}, {"sub/a.txt", "a"}, {"sub/b.txt", "b"}}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].step, FailedStep::ListFolder);
    EXPECT_EQ(failures[0].path, src / "sub");
    EXPECT_EQ(failures[0].error, fso::FsError::OutFolderItself);
    EXPECT_NE(describeFailure(failures[0]).find("OUTフォルダそのものなので入りません"), std::string::npos)
        << describeFailure(failures[0]);
}

} // namespace
} // namespace vantro::test
