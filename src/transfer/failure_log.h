#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace vantro {

// The step of a run that could not be done. New steps go at the end.
enum class FailedStep {
    CreateFolder,
    ListFolder,
    CopyFile,
    MoveFile,
    ReadTimeStamp,
    SetFolderAttributes,  // mode, times, owner or extended attributes, once the content was done
    FlushToDisk,          // the final flush of what the run wrote to OUT's disk
    RemoveOldBackup,      // an old dated folder beyond those to be kept
    UpdateAttributes,     // a mirror's existing copy, given its source's attributes
    RemoveExtraneous,     // a mirror's item of OUT that IN no longer holds
    NameSnapshot,         // the dated name or the mark of a snapshot whose run ended
    KeepFileMode,         // a note: the file was copied, but not all of its mode could be kept
};

struct TransferFailure {
    FailedStep step;
    std::filesystem::path path;  // the folder or file the step was about
    std::error_code error;       // the system's reason
};

// The reason of a failure in Japanese words, whatever the system's language:
// the system's errno values in words of our own (a number that has none is
// shown as its number), our own reasons in their own words.
std::string japaneseReason(std::error_code error);

// "path: what failed (reason)", ready to be shown to the user. The reason is
// japaneseReason() of the error unless the caller has a better-worded one.
std::string describeFailure(const TransferFailure& failure);
std::string describeFailure(const TransferFailure& failure, const std::string& reason);
// The same with the path as the caller shows it.
std::string describeFailureAt(const std::string& shownPath, const TransferFailure& failure);

// What a run could not do. A run goes on past each failure; the list is shown
// when it ends.
//
// Only the first kKeptEntries failures are kept; the rest are only counted. A
// full disk fails every file of the tree, and a million kept entries took a
// gigabyte and stopped the window for seconds while the final message was
// built, for a list no one reads to its end.
class FailureLog {
public:
    static constexpr std::size_t kKeptEntries = 10'000;

    void record(FailedStep step, const std::filesystem::path& path, std::error_code error);
    void clear();

    // Hears of every failure as it is recorded, kept or not, on the thread
    // that records it: the run's own.
    void setListener(std::function<void(const TransferFailure&)> listener) { listener_ = std::move(listener); }

    // The first failures recorded, at most kKeptEntries.
    const std::vector<TransferFailure>& entries() const { return entries_; }
    // Every failure recorded, kept or not.
    std::size_t totalCount() const { return entries_.size() + omitted_; }
    // Recorded but not kept.
    std::size_t omittedCount() const { return omitted_; }
    bool empty() const { return totalCount() == 0; }

private:
    bool isUnlistedAgain(const std::string& folder);

    std::vector<TransferFailure> entries_;
    std::size_t omitted_ = 0;
    std::function<void(const TransferFailure&)> listener_;
    // The counting pass and the transfer both list every folder; a folder
    // that cannot be listed is reported once. Only kKeptEntries folders are
    // remembered: past them a folder may be counted twice, once by each pass,
    // which is a fair price for a set that would otherwise grow with the tree.
    std::unordered_set<std::string> unlistedFolders_;
};

} // namespace vantro
