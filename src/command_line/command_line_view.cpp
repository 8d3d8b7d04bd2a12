#include "command_line_view.h"

#include "confirmation.h"
#include "progress_texts.h"
#include "terminal_text.h"
#include "run_types.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace vantro::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The progress line is redrawn this often: readable, and cheap on a slow
// terminal.
constexpr auto kDrawInterval = std::chrono::milliseconds(250);

void writeError(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A button of a question: the key that answers it on the terminal.
struct Choice {
    char key;
    int button;
    const char* caption;
};

const std::vector<Choice> kFolderChoices = {
    {'y', FOLDER_YES, kYesCaption}, {'a', FOLDER_ALL, kAllCaption},
    {'n', FOLDER_NO, kNoCaption}, {'c', FOLDER_CANCEL, kCancelCaption}};
const std::vector<Choice> kFileChoices = {
    {'y', FILE_YES, kYesCaption}, {'a', FILE_ALL, kAllCaption}, {'u', FILE_IF_NEWER, kIfNewerCaption},
    {'n', FILE_NO, kNoCaption}, {'c', FILE_CANCEL, kCancelCaption}};

// "はい(&Y)" and "いいえ（&N)" without their access keys, which a key of
// their own replaces here.
std::string withoutAccessKey(std::string caption)
{
    for (const char* bracket : {"(&", "（&"}) {
        if (const std::size_t at = caption.find(bracket); at != std::string::npos)
            return caption.substr(0, at);
    }
    return caption;
}

std::string promptOf(const std::vector<Choice>& choices)
{
    std::string prompt;
    for (const Choice& choice : choices)
        prompt += std::string(1, choice.key) + ": " + withoutAccessKey(choice.caption) + "  ";
    return prompt + "> ";
}

// One line from standard input. Nothing at its end, or once a stop signal
// has come.
std::optional<std::string> readAnswerLine(int stopDescriptor)
{
    std::string line;
    for (;;) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (watched[1].revents & POLLIN)
            return std::nullopt;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

// The answer without spaces and line ends, in lower case.
std::string normalized(const std::string& line)
{
    std::string answer;
    for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\r')
            answer += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return answer;
}

// Asks until one of the keys is typed; Enter alone is "はい", the default
// button. The button's index, or nothing when the question was closed (the
// end of input, a stop signal): a cancel.
std::optional<int> askOnTerminal(const std::string& question, const std::vector<Choice>& choices,
                                 int stopDescriptor)
{
    writeError(question + promptOf(choices));
    for (;;) {
        const std::optional<std::string> line = readAnswerLine(stopDescriptor);
        if (!line) {
            writeError("\n");
            return std::nullopt;
        }
        const std::string answer = normalized(*line);
        if (answer.empty())
            return choices.front().button;
        for (const Choice& choice : choices) {
            if (answer.size() == 1 && answer[0] == choice.key)
                return choice.button;
        }
        writeError(promptOf(choices));
    }
}

} // namespace

CommandLineView::CommandLineView(bool showProgress, int stopDescriptor)
    : showProgress_(showProgress), stopDescriptor_(stopDescriptor)
{
}

void CommandLineView::countingFolder(const std::string& path)
{
    status_ = kCheckingStatusPrefix + printable(path);
}

void CommandLineView::pathInHand(const std::string& path)
{
    status_ = printable(path);
}

void CommandLineView::percentHandled(int percent)
{
    percent_ = percentText(percent);
}

// A new percent is drawn at once: at most a hundred times a run.
void CommandLineView::processEvents()
{
    const auto now = Clock::now();
    if (showProgress_ && (now - lastDrawn_ >= kDrawInterval || percentShown() != shownPercent_)) {
        lastDrawn_ = now;
        drawProgress();
    }
}

// "1.5 GiB": a size in binary units, one decimal above bytes.
std::string sizeText(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    for (; bytes >= 1024 && unit + 1 < std::size(units); ++unit)
        bytes /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// "1:05" or "2:01:05".
std::string durationText(double seconds)
{
    const long total = std::lround(seconds);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::int64_t bytesHandled(const RunResult& result)
{
    return result.bytesWritten.load() + result.bytesPassed.load();
}

// "034%": the share of the counted bytes handled, written or passed over
// (skipped, linked); of the files where no bytes were counted.
std::string CommandLineView::percentShown() const
{
    if (result_ && result_->totalFiles > 0) {
        if (const std::optional<int> percent = percentOfBytes(bytesHandled(*result_), result_->totalBytes))
            return percentText(*percent);
    }
    return percent_;
}

// "1.2 GiB/3.4 GiB 120.0 MiB/s 残り 0:19 ": the bytes handled of all that
// was counted, which moves inside a large file too, the bytes written a
// second since the transfer began, and the time left at the pace of the
// bytes handled.
std::string CommandLineView::bytesText()
{
    if (!result_ || result_->totalFiles == 0)
        return {};
    const auto now = Clock::now();
    if (!transferStarted_)
        transferStarted_ = now;
    const double handled = static_cast<double>(bytesHandled(*result_));
    const double written = static_cast<double>(result_->bytesWritten.load());
    const double total = static_cast<double>(result_->totalBytes.load());
    std::string text = sizeText(handled) + "/" + sizeText(total) + " ";
    const double seconds = std::chrono::duration<double>(now - *transferStarted_).count();
    if (seconds < 0.3 || handled <= 0)
        return text;  // too soon for a rate worth showing
    if (written > 0)
        text += sizeText(written / seconds) + "/s ";
    if (total > handled)
        text += "残り " + durationText((total - handled) * seconds / handled) + " ";
    return text;
}

void CommandLineView::drawProgress()
{
    const std::size_t columns = terminalColumns(STDERR_FILENO) - 1;  // the last column would wrap
    shownPercent_ = percentShown();
    std::string line = (shownPercent_.empty() ? std::string() : shownPercent_ + " ") + bytesText();
    const std::size_t used = columnsOf(line);
    line += fittedFromEnd(status_, columns > used ? columns - used : 0);
    if (lineShown_ && line == shownLine_)
        return;
    writeError("\r" + line + "\x1b[K");
    shownLine_ = line;
    lineShown_ = true;
}

void CommandLineView::endProgress()
{
    if (lineShown_)
        writeError("\r\x1b[K");
    lineShown_ = false;
}

FolderAnswer CommandLineView::askFolderQuestion(const FolderQuestion& question)
{
    endProgress();
    const std::string text = std::string(kFolderQuestionTitle) + "\n" + folderQuestionText(printable(question.relativePath)) + "\n"
                             + kFolderQuestionLine1 + "\n" + kFolderQuestionLine2 + "\n";
    return folderAnswerOf(askOnTerminal(text, kFolderChoices, stopDescriptor_).value_or(FOLDER_CANCEL));
}

FileAnswer CommandLineView::askFileQuestion(const FileQuestion& question)
{
    endProgress();
    const std::string name = printable(question.name);
    const std::string text = std::string(kFileQuestionTitle) + "\n" + kFileQuestionLine0 + "\n  " + name + "\n  "
                             + stampLine(question.dest.stamp) + "\n" + kFileQuestionLine3 + "\n  " + name + "\n  "
                             + stampLine(question.source.stamp) + "\n";
    return fileAnswerOf(askOnTerminal(text, kFileChoices, stopDescriptor_).value_or(FILE_CANCEL));
}

} // namespace vantro::cli
