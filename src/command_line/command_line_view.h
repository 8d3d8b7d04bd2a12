#pragma once

#include "command_line_options.h"
#include "run_types.h"
#include "transfer_view.h"

#include <chrono>
#include <optional>
#include <string>

namespace vantro::cli {

// The transfer core's view on a terminal, or on no terminal at all. Progress
// goes to standard error as one line, redrawn a few times a second, and only
// where standard error is a terminal; the questions that no policy answers
// are asked on the terminal with the windows' texts and buttons. Used from
// the run's thread.
class CommandLineView : public TransferView {
public:
    // stopDescriptor becomes readable when a stop signal came: a question
    // waiting for its answer then ends as a window closed without a button.
    CommandLineView(bool showProgress, int stopDescriptor);

    void countingFolder(const std::string& path) override;
    void pathInHand(const std::string& path) override;
    void percentHandled(int percent) override;
    void processEvents() override;
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override;
    FileAnswer askFileQuestion(const FileQuestion& question) override;

    // The status before the run tells one of its own.
    void setStatusText(const std::string& text) { status_ = text; }

    // Removes the progress line, so that what follows starts on a clean line.
    void endProgress();

    // The run whose bytes the progress line shows: the share handled, the
    // rate and the time left; before the run starts.
    void showBytesOf(const RunResult* result) { result_ = result; }

private:
    void drawProgress();
    std::string percentShown() const;
    std::string bytesText();

    bool showProgress_;
    int stopDescriptor_;
    bool lineShown_ = false;
    std::string shownLine_;
    std::string status_;
    std::string percent_;  // of the files, where no bytes were counted
    std::string shownPercent_;
    std::chrono::steady_clock::time_point lastDrawn_;
    const RunResult* result_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> transferStarted_;
};

} // namespace vantro::cli
