/*
 * Checks the failure list from two sides: how a FailureLog limits what it keeps while it goes on
 * counting, and how a failure becomes one line of text made of path, failed step and bracketed
 * reason. The log tests call record in loops sized around kKept and compare entries, totalCount
 * and omittedCount. The text tests pass error codes through describeFailure, where reasonShown
 * cuts away path and step so that the reason alone is compared. The paths are plain values and
 * need not exist on disk.
 */
#include "case_names.h"
#include "failure_log.h"
#include "file_system_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// Taken from the class, so the loops below stay at or just past the limit when it changes.
constexpr std::size_t kKept = FailureLog::kKeptEntries;
const std::error_code kNoSpace = std::make_error_code(std::errc::no_space_on_device);

// Gives each index a path of its own, such as /full/0 and /full/1, so that a test can tell which
// failures were kept and whether a folder was reported before.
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
    ASSERT_EQ(log.entries().size(), kKept);
    // Kept and omitted entries add up to the total.
    EXPECT_EQ(log.omittedCount(), 1'000'000u - kKept);
    EXPECT_EQ(log.entries().front().path, numbered("/full", 0));
    // The last entry is number kKept - 1: once the list is full, later failures are dropped and do
    // not push out earlier ones.
    EXPECT_EQ(log.entries().back().path, numbered("/full", kKept - 1));
    EXPECT_EQ(log.entries().back().error, std::errc::no_space_on_device);
}

TEST(FailureLog, AFolderThatCannotBeListedIsCountedOnceAlsoWhenTheListIsFull)
{
    FailureLog log;
    // Fills the list with other failures first, so /locked gets no entry and its second report
    // cannot be recognised by looking through the entries.
    for (std::size_t i = 0; i < kKept; ++i)
        log.record(FailedStep::CopyFile, numbered("/f", i), kNoSpace);
    log.record(FailedStep::ListFolder, "/locked", std::make_error_code(std::errc::permission_denied));
    log.record(FailedStep::ListFolder, "/locked", std::make_error_code(std::errc::permission_denied));
    // The first report of /locked adds one to the total and one to the omitted; the second adds
    // nothing.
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
    // The first pass counts kKept + 5 different folders and remembers kKept of them. The second
    // recognises those and counts just the last 5 again, hence kKept + 5 + 5.
    EXPECT_EQ(log.totalCount(), kKept + 5 + 5);
    EXPECT_EQ(log.entries().size(), kKept);
}

TEST(FailureLog, ClearForgetsKeptCountedAndRememberedFailures)
{
    FailureLog log;
    // Three past the limit, so that clear has kept, omitted and remembered failures to forget.
    for (std::size_t i = 0; i < kKept + 3; ++i)
        log.record(FailedStep::ListFolder, numbered("/locked", i), kNoSpace);
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.totalCount(), 0u);
    EXPECT_EQ(log.omittedCount(), 0u);
    // Folder 0 was remembered before the clear. If it still were, this report would be taken for a
    // repeat and the total would stay 0.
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
    // The reason is handed in as text, so the error code in the failure does not show up in the
    // line.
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

// --- reasons in Japanese whatever the locale ---------------------------------

std::error_code systemError(int value)
{
    // Uses the system category, as errors taken from errno do. std::make_error_code(std::errc)
    // gives the generic category instead, and both must lead to the same words.
    return {value, std::system_category()};
}

// The reason as the failure list shows it, between the brackets.
std::string reasonShown(std::error_code error)
{
    const std::string text = describeFailure(TransferFailure{FailedStep::CopyFile, "/out/a", error});
    const std::string prefix = "/out/a: ファイルをコピーできませんでした (";
    // A text of another form comes back whole behind a marker, so the comparison fails and shows
    // it. The marker's Latin letters also make the hasLatinLetter check fail.
    if (!text.starts_with(prefix) || !text.ends_with(")"))
        return "unexpected form: " + text;
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

// Works byte by byte: in UTF-8 the bytes of a Japanese character lie outside the ASCII range, so
// none is mistaken for a letter.
bool hasLatinLetter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

struct ReasonCase {
    const char* name;
    int value;
    const char* reason;
};

class SystemReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(SystemReasons, AreWordedInJapanese)
{
    EXPECT_EQ(reasonShown(systemError(GetParam().value)), GetParam().reason);
    // The same number in the generic category, asked for directly and not through describeFailure.
    EXPECT_EQ(japaneseReason(std::make_error_code(static_cast<std::errc>(GetParam().value))), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SystemReasons,
    ::testing::Values(ReasonCase{"exists", EEXIST, "同じ名前のファイルまたはフォルダが既にあります"},
                      ReasonCase{"denied", EACCES, "アクセスが拒否されました"},
                      ReasonCase{"not_permitted", EPERM, "操作が許可されていません"},
                      ReasonCase{"missing", ENOENT, "ファイルまたはフォルダが見つかりません"},
                      ReasonCase{"disk_full", ENOSPC, "ディスクの空き領域が足りません"},
                      ReasonCase{"read_only", EROFS, "読み取り専用のファイルシステムです"},
                      ReasonCase{"name_too_long", ENAMETOOLONG, "ファイル名またはパスが長すぎます"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemReasons, EveryValueACopyOrMoveCanMeetHasWordsOfItsOwn)
{
    // ENOTSUP and EOPNOTSUPP are one number on Linux, so that value simply runs twice.
    const int values[] = {ENOENT, EACCES, EPERM, EEXIST, ENOTDIR, EISDIR, ENOSPC, EDQUOT, EROFS, EIO,
                          EMFILE, ENFILE, ENAMETOOLONG, ELOOP, EXDEV, ENOTEMPTY, EBUSY, ETXTBSY, EFBIG,
                          EINVAL, ENOTSUP, EOPNOTSUPP, ENOMEM, EAGAIN, EINTR, ESTALE, ENXIO, ENODEV,
                          ETIMEDOUT, ECONNRESET, EBADF, EOVERFLOW, ENODATA, EMLINK, ENOSYS, EPIPE,
                          ENOTCONN, EHOSTUNREACH, ENETUNREACH, ECONNREFUSED, EREMOTEIO, EUCLEAN,
                          ENOMEDIUM, ENOLCK, EDEADLK, EILSEQ, ECANCELED};
    for (const int value : values) {
        SCOPED_TRACE(value);
        const std::string reason = reasonShown(systemError(value));
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(hasLatinLetter(reason)) << reason;
        // These words mark the fallback for a number without a wording, as the next test shows.
        EXPECT_EQ(reason.find("エラー番号"), std::string::npos) << reason;
    }
}

TEST(SystemReasons, AValueWithoutWordsIsShownAsItsNumber)
{
    EXPECT_EQ(reasonShown(systemError(4000)), "システムエラー (エラー番号 4000)");
}

TEST(SystemReasons, OurOwnReasonsKeepTheirWords)
{
    // These codes belong to a category of their own, so their numbers must not be looked up as
    // errno values.
    EXPECT_EQ(reasonShown(fso::make_error_code(fso::FsError::SameFile)), "移動元と移動先が同じファイルです");
    EXPECT_EQ(japaneseReason(fso::make_error_code(fso::FsError::NotAFolder)), "フォルダではなく、ファイルかリンクです");
}

// Steps keep their numbers: new ones come last.
static_assert(static_cast<int>(FailedStep::ReadTimeStamp) == 4);
// A step inserted before these would shift their numbers and stop the build here.
static_assert(static_cast<int>(FailedStep::SetFolderAttributes) == 5);
static_assert(static_cast<int>(FailedStep::FlushToDisk) == 6);

} // namespace
} // namespace vantro::test
