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
    case FailedStep::SetFolderAttributes: return "フォルダの属性を設定できませんでした";
    case FailedStep::FlushToDisk: return "ディスクへの書き込みを確定できませんでした";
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
    if (step == FailedStep::ListFolder && isUnlistedAgain(path.native()))
        return;
    if (entries_.size() < kKeptEntries)
        entries_.push_back({step, path, error});
    else
        ++omitted_;
}

// Whether the folder was reported already; remembers it while there is room.
bool FailureLog::isUnlistedAgain(const std::string& folder)
{
    if (unlistedFolders_.contains(folder))
        return true;
    if (unlistedFolders_.size() < kKeptEntries)
        unlistedFolders_.insert(folder);
    return false;
}

void FailureLog::clear()
{
    entries_.clear();
    omitted_ = 0;
    unlistedFolders_.clear();
}

} // namespace vantro
