#include "failure_log.h"

#include "display_text.h"

namespace vantro {
namespace {

const char* stepText(FailedStep step)
{
    switch (step) {
    case FailedStep::CreateFolder: return "フォルダを作成できませんでした";
    case FailedStep::ListFolder: return "フォルダを読み取れませんでした";
    case FailedStep::CopyFile: return "ファイルをコピーできませんでした";
    case FailedStep::MoveFile: return "ファイルを移動できませんでした";
    case FailedStep::ReadTimeStamp: return "更新日時を読み取れませんでした";
    }
    return "";
}

} // namespace

std::string describeFailure(const TransferFailure& failure)
{
    return describeFailure(failure, failure.error.message());
}

std::string describeFailure(const TransferFailure& failure, const std::string& reason)
{
    return displayText(failure.path) + ": " + stepText(failure.step) + " (" + reason + ")";
}

void FailureLog::record(FailedStep step, const std::filesystem::path& path, std::error_code error)
{
    if (step == FailedStep::ListFolder && !unlistedFolders_.insert(path.native()).second)
        return;
    entries_.push_back({step, path, error});
}

void FailureLog::clear()
{
    entries_.clear();
    unlistedFolders_.clear();
}

} // namespace vantro
