#pragma once

#include "command_line_options.h"
#include "transfer_view.h"

#include <chrono>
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

    void setStatusText(const std::string& text) override;
    void setPercentText(const std::string& text) override;
    void setCaption(const std::string&) override {}
    bool isMinimized() const override { return false; }
    std::string textOf(const std::string& pathBytes) const override;
    void processEvents() override;
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override;
    FileAnswer askFileQuestion(const FileQuestion& question) override;

    // Removes the progress line, so that what follows starts on a clean line.
    void endProgress();

private:
    void drawProgress();

    bool showProgress_;
    int stopDescriptor_;
    bool lineShown_ = false;
    std::string shownLine_;
    std::string status_;
    std::string percent_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

} // namespace vantro::cli
