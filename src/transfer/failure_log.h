#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace vantro {

// The step of a run that could not be done.
enum class FailedStep {
    CreateFolder,
    ListFolder,
    CopyFile,
    MoveFile,
    ReadTimeStamp,
};

struct TransferFailure {
    FailedStep step;
    std::filesystem::path path;  // the folder or file the step was about
    std::error_code error;       // the system's reason
};

// "path: what failed (reason)", ready to be shown to the user. The reason is
// the error's own message unless the caller has a better-worded one.
std::string describeFailure(const TransferFailure& failure);
std::string describeFailure(const TransferFailure& failure, const std::string& reason);

// What a run could not do. A run goes on past each failure; the list is shown
// when it ends.
class FailureLog {
public:
    void record(FailedStep step, const std::filesystem::path& path, std::error_code error);
    void clear();

    const std::vector<TransferFailure>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<TransferFailure> entries_;
    // The counting pass and the transfer both list every folder; a folder
    // that cannot be listed is reported once.
    std::unordered_set<std::string> unlistedFolders_;
};

} // namespace vantro
