#pragma once

#include "transfer_view.h"

#include <QString>

#include <chrono>

namespace vantro {

class Form1;

// The transfer core's view of the main window. The core sets its texts at
// every file; they reach the screen (and a screen reader), and pending events
// are handled, at most once a frame of the window's screen, since repainting
// after every file would cost more than copying it. A question or the end of
// the run shows the latest texts at once.
class WindowTransferView : public TransferView {
public:
    explicit WindowTransferView(Form1& form);

    void setStatusText(const std::string& text) override;
    void setPercentText(const std::string& text) override;
    void setCaption(const std::string& text) override;
    bool isMinimized() const override;
    void processEvents() override;
    void askFolderQuestion(const FolderQuestion& question) override;
    void askFileQuestion(const FileQuestion& question) override;

    // Puts the latest texts on the window.
    void flush();

private:
    struct PendingText {
        std::string text;
        bool changed = false;
        void set(const std::string& value);
    };

    Form1& form_;
    PendingText status_;
    PendingText percent_;
    PendingText caption_;
    std::chrono::steady_clock::duration frameInterval_;
    std::chrono::steady_clock::time_point lastEvents_;
};

} // namespace vantro
