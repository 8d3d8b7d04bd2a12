// What a stick's filesystem cannot hold: names with characters that FAT and
// exFAT refuse, control characters among them, are told as such before any
// data is written, while a name that exFAT keeps as spelt (a trailing dot)
// arrives; and a set-uid or set-gid file is copied without those bits, with
// a note, as cp does. On exFAT through FUSE and on FAT in a loop image.

#include "command_line_fixture.h"
#include "child_process.h"
#include "fuse_stick.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::runChild;
namespace {

using namespace std::chrono_literals;

constexpr char kRefusedReason[] = "OUTのファイルシステムではこの名前を使えません";
constexpr char kModeNote[] = "ファイルのアクセス権を保てませんでした";

// A FAT image made by mkfs.vfat and mounted through a loop device.
class FatImage {
public:
    explicit FatImage(const fs::path& folder) : image_(folder / "fat.img"), mountPoint_(folder / "fat")
    {
        fs::create_directories(mountPoint_);
        writeSparse();
        if (runChild("mkfs.vfat", {image_.native()}, 30s).exitCode() != 0) {
            reason_ = "mkfs.vfat is missing or failed (dosfstools)";
            return;
        }
        const ChildResult mounted = runChild("mount", {"-o", "loop", image_.native(), mountPoint_.native()}, 30s);
        mounted_ = mounted.exitCode() == 0;
        if (!mounted_)
            reason_ = "cannot mount FAT here (root and the kernel's vfat needed): " + mounted.err;
    }
    ~FatImage()
    {
        if (mounted_)
            runChild("umount", {mountPoint_.native()}, 30s);
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const fs::path& path() const { return mountPoint_; }

private:
    void writeSparse() const
    {
        std::FILE* file = std::fopen(image_.c_str(), "w");
        if (file) {
            EXPECT_EQ(::ftruncate(::fileno(file), 32 << 20), 0);
            std::fclose(file);
        }
    }

    fs::path image_;
    fs::path mountPoint_;
    bool mounted_ = false;
    std::string reason_;
};

enum class Stick { ExFatThroughFuse, Fat };

struct StickRun {
    std::string name;
    Stick stick;
    const char* mode;
};

std::vector<StickRun> stickRuns()
{
    std::vector<StickRun> runs;
    for (const auto& [stickName, stick] : {std::pair{"exfat", Stick::ExFatThroughFuse}, std::pair{"fat", Stick::Fat}})
        for (const char* mode : {"copy", "move"})
            runs.push_back({std::string(stickName) + "_" + mode, stick, mode});
    return runs;
}

class OnEitherStick : public TransferTest, public ::testing::WithParamInterface<StickRun> {
protected:
    void SetUp() override
    {
        if (GetParam().stick == Stick::ExFatThroughFuse) {
            exFat = std::make_unique<FuseStick>(root);
            if (!exFat->mounted())
                GTEST_SKIP() << exFat->reason();
            out = exFat->path() / "backup";
        } else {
            fat = std::make_unique<FatImage>(root);
            if (!fat->mounted())
                GTEST_SKIP() << fat->reason();
            out = fat->path() / "backup";
        }
        fs::create_directory(out);
    }

    ChildResult vantro()
    {
        return runChild(kProgram, {"--in", src.native(), "--out", out.native(), "--mode", GetParam().mode}, 60s);
    }

    bool moves() const { return std::string(GetParam().mode) == "move"; }

    std::unique_ptr<FuseStick> exFat;
    std::unique_ptr<FatImage> fat;
    fs::path out;
};

struct RefusedName {
    std::string name;
    std::string shown;  // as the program prints it
};

const std::vector<RefusedName> kRefusedNames = {
    {"a:b", "a:b"},         {"what?", "what?"},         {"star*", "star*"},   {"less<", "less<"},
    {"more>", "more>"},     {"pipe|", "pipe|"},         {"say\"so", "say\"so"}, {"back\\slash", "back\\slash"},
    {"bell\x07", "bell\\x07"}, {"unit\x1f", "unit\\x1f"}};

// Each refused name is told once with its reason and stays in IN; none of
// its bytes were written (the summary counts only the file that fits), and
// no temporary is left behind.
TEST_P(OnEitherStick, ARefusedNameIsToldBeforeItsDataIsWritten)
{
    const std::string kilobyte(1000, 'x');
    for (const RefusedName& refused : kRefusedNames)
        writeFile(refused.name, kilobyte);
    writeFile("fits.txt", "12345");
    writeFile("odd:folder/inside.txt", "inside");
    const ChildResult result = vantro();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << result.err;
    for (const RefusedName& refused : kRefusedNames) {
        SCOPED_TRACE(refused.shown);
        EXPECT_EQ(support::occurrences(result.err, (src / refused.shown).native() + ": "), 1u) << result.err;
        EXPECT_TRUE(fs::exists(src / refused.name)) << "lost from IN";
    }
    EXPECT_EQ(support::occurrences(result.err, kRefusedReason), kRefusedNames.size() + 1) << result.err;
    EXPECT_NE(result.err.find((out / "odd:folder").native() + ": フォルダを作成できませんでした (" + kRefusedReason),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("見つかりません"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("、5 バイト、"), std::string::npos) << result.out;
    EXPECT_EQ(readFile(out / "fits.txt"), "12345");
    EXPECT_EQ(treeOf(out).size(), 1u) << "a temporary or a refused name is left on the stick";
}

// exFAT through FUSE keeps a trailing dot or space as it is spelt, beside the
// name without it (the kernel's FAT driver drops them, which this kernel
// lacks): nothing is refused there that the stick can hold.
TEST_P(OnEitherStick, ATrailingDotOrSpaceArrivesWhereTheStickTakesIt)
{
    if (GetParam().stick != Stick::ExFatThroughFuse)
        GTEST_SKIP() << "the kernel's FAT driver drops trailing dots and spaces";
    const std::vector<std::string> names = {"dot.", "dots..", "space ", "dot and space. ", "plain", "plain."};
    for (const std::string& name : names)
        writeFile(name, "content of " + name);
    writeFile("folder./inside", "inside");
    const ChildResult result = vantro();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& name : names) {
        SCOPED_TRACE("[" + name + "]");
        EXPECT_EQ(readFile(out / name), "content of " + name);
        EXPECT_NE(fs::exists(src / name), moves());
    }
    EXPECT_EQ(readFile(out / "folder./inside"), "inside");
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"dot and space. ", "dot.", "dots..", "folder.", "plain",
                                                      "plain.", "space "}));
}

// Copied as cp copies it: the data and the other bits, and a note.
TEST_P(OnEitherStick, ASetIdFileArrivesWithoutItsBitsAndANote)
{
    writeFile("tool", "#!/bin/sh\n");
    writeFile("shared", "group");
    ASSERT_EQ(::chmod((src / "tool").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((src / "shared").c_str(), 02750), 0);
    const ChildResult result = vantro();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1) << "a note is a failure to keep the mode, as cp's exit says:\n" << result.err;
    for (const char* name : {"tool", "shared"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(result.err.find((src / name).native() + ": " + kModeNote), std::string::npos) << result.err;
        struct stat st {};
        ASSERT_EQ(::stat((out / name).c_str(), &st), 0) << "not copied";
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
        EXPECT_EQ(fs::exists(src / name), !moves());
    }
    EXPECT_EQ(readFile(out / "tool"), "#!/bin/sh\n");
    EXPECT_NE(result.out.find(moves() ? "移動 2 件" : "コピー 2 件"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(, OnEitherStick, ::testing::ValuesIn(stickRuns()),
                         [](const ::testing::TestParamInfo<StickRun>& info) { return info.param.name; });

} // namespace
} // namespace vantro::test
