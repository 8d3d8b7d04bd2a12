#pragma once

// What a run without a window writes down as it goes: the log file of
// --log, and the counts of the summary line.

#include "run_types.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantro::cli {

// The line of an item done, as the log and a dry run show it: what became
// of it and its path below IN ("コピー sub/a.txt", "作成 sub/").
std::string itemLine(ItemOutcome outcome, const std::string& shownRelativePath);

// Whether an item changed something; the others (skipped files, folders
// that were there) are logged with --log-all only.
bool changes(ItemOutcome outcome);

// The line of a failure: "失敗 sub/a.txt: ... (reason)", its path below IN,
// or below OUT where it lies there.
std::string failureLine(const TransferFailure& failure, const std::string& in, const std::string& out);

// The summary line after the final message: items by what became of them,
// the failures, the bytes written and the seconds the run took. It starts
// with "集計", never with a word of an item's line.
std::string summaryLine(const RunResult& result, TransferMode mode, bool linksCounted,
                        std::chrono::steady_clock::duration took);

// The lines of what the run met once rather than item by item ("注意 ..."),
// for the log before its end: links left with the times and owner they were
// made with, leftovers of an earlier run removed.
std::vector<std::string> noteLines(const fso::RunNotes& notes);

// A log file that every run appends to, a line at a time, each line behind
// the local time and the run's process id, so that two jobs writing one log
// can be told apart; nothing it held before is ever shortened. Each line
// goes out in one write, whole.
class RunLog : public RunJournal {
public:
    RunLog() = default;
    ~RunLog() override;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Opens (or creates) the file to append to; false with the reason.
    bool open(const std::filesystem::path& path, std::error_code& error);
    bool isOpen() const { return fd_ >= 0; }

    // Below IN and OUT, for the items' paths; with all, unchanged items too.
    void setRoots(const std::string& in, const std::string& out, bool all)
    {
        in_ = in;
        out_ = out;
        all_ = all;
    }

    void write(const std::string& text);
    void itemDone(ItemOutcome outcome, const std::string& sourcePath) override;
    void failed(const TransferFailure& failure);
    // Puts what was written on the disk.
    void flush();

    // Why a line could not be written or the file not put on the disk, as on
    // a full disk; none while all went well. Nothing more is written after
    // that, so that the log never has a gap in the middle.
    std::error_code writeError() const { return writeError_; }

private:
    int fd_ = -1;
    std::error_code writeError_;
    std::string in_;
    std::string out_;
    bool all_ = false;
};

// path below root ("sub/a.txt"); the path itself when it is not below it.
std::string relativeTo(const std::string& root, const std::string& path);

} // namespace vantro::cli
