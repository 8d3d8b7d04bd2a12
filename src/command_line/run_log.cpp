/*
 * Builds the text lines that tell what a run did and appends them to a log file. RunLog keeps the
 * descriptor, the two roots and the first error: itemDone and failed shorten a path by the roots,
 * build the line with the free functions here and hand it to write. Before a successful open,
 * write and flush do nothing. After an error in either, both do nothing more, and the error stays
 * in writeError_ for the caller to ask for.
 */
#include "run_log.h"

#include "run_checks.h"
#include "terminal_text.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vantro::cli {
namespace {

// An outcome without a case here would give an empty word, and its line would start with a space.
const char* wordOf(ItemOutcome outcome)
{
    switch (outcome) {
    case ItemOutcome::FolderCreated: return "作成";
    case ItemOutcome::FolderEntered: return "既存";
    case ItemOutcome::Copied: return "コピー";
    case ItemOutcome::Replaced: return "置換";
    case ItemOutcome::Moved: return "移動";
    case ItemOutcome::MovedReplacing: return "移動 (置換)";
    case ItemOutcome::Linked: return "リンク";
    case ItemOutcome::Skipped: return "スキップ";
    case ItemOutcome::AttributesUpdated:
    case ItemOutcome::FolderAttributesUpdated: return "属性";
    case ItemOutcome::Removed:
    case ItemOutcome::FolderRemoved: return "削除";
    }
    return "";
}

// "2026-12-20 02:30:00 [4711] ", the local time and the run's process id.
std::string linePrefix()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    return text + ("[" + std::to_string(::getpid()) + "] ");
}

// The file is opened without blocking, so that a FIFO with no reader
// cannot hold up the start; a pipe's reader is then waited for here.
bool waitUntilWritable(int fd)
{
    // The wait has no time limit, so a pipe whose reader stays but stops reading holds the run
    // here.
    pollfd watched{fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&watched, 1, -1);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (watched.revents & POLLOUT);
}

} // namespace

std::string relativeTo(const std::string& root, const std::string& path)
{
    // The slash at the end of the prefix keeps a sibling from counting as below: with root
    // "/data", "/data/x" gives "x", while "/data2/x" comes back whole. A root of "/" gets no
    // second slash. The root itself comes back unchanged.
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

std::string itemLine(ItemOutcome outcome, const std::string& shownRelativePath)
{
    // The slash at the end tells apart outcomes that share a word: a removed folder gives "削除
    // sub/", a removed file "削除 sub".
    const bool folder = outcome == ItemOutcome::FolderCreated || outcome == ItemOutcome::FolderEntered
                        || outcome == ItemOutcome::FolderAttributesUpdated || outcome == ItemOutcome::FolderRemoved;
    return std::string(wordOf(outcome)) + " " + shownRelativePath + (folder ? "/" : "");
}

bool changes(ItemOutcome outcome)
{
    return outcome != ItemOutcome::Skipped && outcome != ItemOutcome::FolderEntered;
}

// The path below IN, or below OUT; "." for either itself.
std::string belowInOrOut(const std::string& in, const std::string& out, const std::string& path)
{
    // IN is tried first, so where OUT lies inside it a path in OUT is shown below IN: with "/a"
    // and "/a/b", "/a/b/c" gives "b/c". The root needs its own test, since relativeTo returns it
    // unchanged, just as it does a path that lies elsewhere.
    for (const std::string& root : {in, out}) {
        if (path == root)
            return ".";
        if (const std::string below = relativeTo(root, path); below != path)
            return below;
    }
    return path;
}

std::string failureLine(const TransferFailure& failure, const std::string& in, const std::string& out)
{
    return "失敗 " + describeFailureAt(printable(belowInOrOut(in, out, failure.path.native())), failure);
}

std::string summaryLine(const RunResult& result, TransferMode mode, bool linksCounted,
                        std::chrono::steady_clock::duration took)
{
    const auto count = [](const char* word, std::int64_t n) { return std::string(word) + " " + std::to_string(n) + " 件、"; };
    std::string line = "集計 ";
    if (mode == MODE_MOVE)
        line += count("移動", result.movedFiles);
    if (mode != MODE_MOVE || result.copiedFiles > 0)
        line += count("コピー", result.copiedFiles);
    line += count("置換", result.replacedFiles);
    if (result.attributeUpdates > 0)
        line += count("属性", result.attributeUpdates);
    if (linksCounted)
        line += count("リンク", result.linkedFiles);
    line += count("スキップ", result.skippedFiles);
    if (result.removedItems > 0)
        line += count("削除", result.removedItems);
    line += count("失敗", static_cast<std::int64_t>(result.failures.totalCount()));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", std::chrono::duration<double>(took).count());
    return line + std::to_string(result.bytesWritten) + " バイト、" + seconds + " 秒";
}

std::vector<std::string> noteLines(const fso::RunNotes& notes)
{
    std::vector<std::string> lines;
    if (notes.linkAttributesLeftAsMade)
        lines.emplace_back("注意 出力先のファイルシステムはリンクの時刻と所有者をリンク先に設定するため、"
                           "リンクは作成されたときの時刻と所有者のままです");
    if (const std::int64_t removed = notes.leftoversRemoved; removed > 0)
        lines.push_back("注意 以前の実行が残した一時ファイル " + std::to_string(removed) + " 件を削除しました");
    return lines;
}

// Closing neither syncs the file nor reports an error, so flush has to be called, and writeError
// read, before the object goes away.
RunLog::~RunLog()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RunLog::open(const std::filesystem::path& path, std::error_code& error)
{
    // O_NONBLOCK stays set on the descriptor, which is why write has to deal with EAGAIN. A FIFO
    // without a reader makes this open fail at once.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd_ < 0) {
        error.assign(errno, std::system_category());
        return false;
    }
    return true;
}

void RunLog::write(const std::string& text)
{
    if (fd_ < 0 || writeError_)
        return;
    const std::string line = linePrefix() + printable(text) + "\n";
    // O_APPEND puts each write at the end as one piece.
    for (std::size_t done = 0; done < line.size();) {
        // A write may take a part of the line; the loop then goes on with the rest. Of 100 bytes
        // with 60 taken, the next call gets the last 40.
        const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN && waitUntilWritable(fd_))
            continue;  // a pipe whose reader is behind
        if (written <= 0) {
            // A write that takes nothing without an error is a full disk too.
            writeError_.assign(written < 0 ? errno : ENOSPC, std::system_category());
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

void RunLog::itemDone(ItemOutcome outcome, const std::string& sourcePath)
{
    // A path that is not below IN is logged whole, since relativeTo then returns it unchanged.
    if (all_ || changes(outcome))
        write(itemLine(outcome, printable(relativeTo(in_, sourcePath))));
}

void RunLog::failed(const TransferFailure& failure)
{
    // Failures are logged whatever all_ says.
    write(failureLine(failure, in_, out_));
}

void RunLog::flush()
{
    if (fd_ < 0 || writeError_)
        return;
    // EINVAL: a terminal or a pipe, which has no disk to be put on.
    if (::fsync(fd_) != 0 && errno != EINVAL)
        writeError_.assign(errno, std::system_category());
}

} // namespace vantro::cli
