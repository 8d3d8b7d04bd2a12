#pragma once

// What a run without a window writes down as it goes: the log file of
// --log, and the counts of the summary line.

#include "run_types.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantro::cli {

// The line of an item done, as the log and a dry run show it: what became
// of it and its path below IN ("コピー sub/a.txt", "作成 sub/").
std::string itemLine(ItemOutcome outcome, const std::string& shownRelativePath);

// The summary line after the final message: items by what became of them,
// the failures, the bytes written and the seconds the run took.
std::string summaryLine(const RunResult& result, TransferMode mode, bool linksCounted,
                        std::chrono::steady_clock::duration took);

// A log file that every run appends to, a line at a time, each line behind
// the local time; nothing it held before is ever shortened. Lines come from
// any of the run's threads: each goes out in one write, whole.
class RunLog : public RunJournal {
public:
    RunLog() = default;
    ~RunLog() override;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Opens (or creates) the file to append to; false with the reason.
    bool open(const std::filesystem::path& path, std::error_code& error);
    bool isOpen() const { return fd_ >= 0; }

    // Below IN, for the items' paths.
    void setSourceRoot(const std::string& in) { in_ = in; }

    void write(const std::string& text);
    void itemDone(ItemOutcome outcome, const std::string& sourcePath) override;
    // Puts what was written on the disk.
    void flush();

private:
    int fd_ = -1;
    std::string in_;
};

// path below root ("sub/a.txt"); the path itself when it is not below it.
std::string relativeTo(const std::string& root, const std::string& path);

} // namespace vantro::cli
