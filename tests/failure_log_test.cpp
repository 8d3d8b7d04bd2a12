#include "failure_log.h"

#include <gtest/gtest.h>

#include <string>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKept = FailureLog::kKeptEntries;
const std::error_code kNoSpace = std::make_error_code(std::errc::no_space_on_device);

fs::path numbered(const char* folder, std::size_t i)
{
    return fs::path(folder) / std::to_string(i);
}

TEST(FailureLog, AMillionFailuresKeepTheFirstEntriesAndCountTheRest)
{
    FailureLog log;
    for (std::size_t i = 0; i < 1'000'000; ++i)
        log.record(FailedStep::CopyFile, numbered("/full", i), kNoSpace);
    EXPECT_EQ(log.totalCount(), 1'000'000u);
    EXPECT_EQ(log.size(), log.totalCount());
    ASSERT_EQ(log.entries().size(), kKept);
    EXPECT_EQ(log.omittedCount(), 1'000'000u - kKept);
    EXPECT_EQ(log.entries().front().path, numbered("/full", 0));
    EXPECT_EQ(log.entries().back().path, numbered("/full", kKept - 1));
    EXPECT_EQ(log.entries().back().error, std::errc::no_space_on_device);
}

TEST(FailureLog, AFolderThatCannotBeListedIsCountedOnceAlsoWhenTheListIsFull)
{
    FailureLog log;
    for (std::size_t i = 0; i < kKept; ++i)
        log.record(FailedStep::CopyFile, numbered("/f", i), kNoSpace);
    log.record(FailedStep::ListFolder, "/locked", std::make_error_code(std::errc::permission_denied));
    log.record(FailedStep::ListFolder, "/locked", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(log.totalCount(), kKept + 1);
    EXPECT_EQ(log.omittedCount(), 1u);
}

TEST(FailureLog, OnlyAsManyUnlistedFoldersAreRememberedAsEntriesAreKept)
{
    // Past the remembered ones, the second pass over a folder counts it again.
    FailureLog log;
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < kKept + 5; ++i)
            log.record(FailedStep::ListFolder, numbered("/locked", i), denied);
    }
    EXPECT_EQ(log.totalCount(), kKept + 5 + 5);
    EXPECT_EQ(log.entries().size(), kKept);
}

TEST(FailureLog, ClearForgetsKeptCountedAndRememberedFailures)
{
    FailureLog log;
    for (std::size_t i = 0; i < kKept + 3; ++i)
        log.record(FailedStep::ListFolder, numbered("/locked", i), kNoSpace);
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.totalCount(), 0u);
    EXPECT_EQ(log.omittedCount(), 0u);
    log.record(FailedStep::ListFolder, numbered("/locked", 0), kNoSpace);
    EXPECT_EQ(log.totalCount(), 1u);
}

struct StepCase {
    const char* name;
    FailedStep step;
    const char* text;
};

class StepTexts : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepTexts, NameWhatFailed)
{
    const TransferFailure failure{GetParam().step, "/out/a", kNoSpace};
    EXPECT_EQ(describeFailure(failure, "reason"), std::string("/out/a: ") + GetParam().text + " (reason)");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTexts,
    ::testing::Values(StepCase{"create_folder", FailedStep::CreateFolder, "フォルダを作成できませんでした"},
                      StepCase{"list_folder", FailedStep::ListFolder, "フォルダを読み取れませんでした"},
                      StepCase{"copy_file", FailedStep::CopyFile, "ファイルをコピーできませんでした"},
                      StepCase{"move_file", FailedStep::MoveFile, "ファイルを移動できませんでした"},
                      StepCase{"read_time_stamp", FailedStep::ReadTimeStamp, "更新日時を読み取れませんでした"},
                      StepCase{"set_folder_attributes", FailedStep::SetFolderAttributes,
                               "フォルダの属性を設定できませんでした"},
                      StepCase{"flush_to_disk", FailedStep::FlushToDisk, "ディスクへの書き込みを確定できませんでした"}),
    [](const auto& info) { return std::string(info.param.name); });

// Steps keep their numbers: new ones come last.
static_assert(static_cast<int>(FailedStep::ReadTimeStamp) == 4);
static_assert(static_cast<int>(FailedStep::SetFolderAttributes) == 5);
static_assert(static_cast<int>(FailedStep::FlushToDisk) == 6);

} // namespace
} // namespace vantro::test
