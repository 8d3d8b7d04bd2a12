#pragma once

#include "transfer_view.h"

#include <QTimer>

#include <atomic>
#include <mutex>
#include <string>

namespace vantro {

class Form1;

// The transfer core's view of the main window, called from the run's own
// thread. The texts it is given wait here and reach the window (and a screen
// reader) once a frame of the window's screen, on the window's thread,
// since repainting after every file would cost more than copying it. A
// question is shown on the window's thread, and the run waits for its
// answer. A question or the end of the run shows the latest texts at once.
class WindowTransferView : public TransferView {
public:
    // On the window's thread.
    explicit WindowTransferView(Form1& form);

    void setStatusText(const std::string& text) override;
    void setPercentText(const std::string& text) override;
    void setCaption(const std::string& text) override;
    bool isMinimized() const override;
    void processEvents() override {}
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override;
    FileAnswer askFileQuestion(const FileQuestion& question) override;

    // On the window's thread: puts the latest texts on the window.
    void flush();

private:
    template <typename Question>
    void onWindowThread(Question question);

    struct PendingText {
        std::string text;
        bool changed = false;
        void set(const std::string& value);
    };

    Form1& form_;
    QTimer frames_;
    std::atomic<bool> minimized_;
    std::mutex mutex_;
    PendingText status_;   // guarded by mutex_
    PendingText percent_;  // guarded by mutex_
    PendingText caption_;  // guarded by mutex_
};

} // namespace vantro
