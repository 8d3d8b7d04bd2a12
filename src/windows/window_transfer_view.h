#pragma once

#include "readout_label.h"
#include "transfer_view.h"

#include <QTimer>

#include <mutex>
#include <optional>
#include <string>

namespace vantro {

class Form1;

// The caption of the main window during a run: while it is minimized, the
// folder being counted ("Check:/photos") or the percent figure
// ("Vntro:034%"); otherwise the program's title. None where nothing was
// handled yet after the count: the caption keeps its text.
std::optional<std::string> runCaption(bool minimized, bool counting, const std::string& shownPath,
                                      std::optional<int> percent);

// The transfer core's view of the main window, called from the run's own
// thread. What it is told waits here and reaches the window (and a screen
// reader) once a frame of the window's screen, on the window's thread,
// since repainting after every file would cost more than copying it; the
// texts and the caption are made then, so the caption follows the window
// being minimized or restored. A question is shown on the window's thread,
// and the run waits for its answer. A question or the end of the run shows
// the latest texts at once.
class WindowTransferView : public TransferView {
public:
    // On the window's thread.
    explicit WindowTransferView(Form1& form);

    void countingFolder(const std::string& path) override;
    void pathInHand(const std::string& path) override;
    void percentHandled(int percent) override;
    void processEvents() override {}
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override;
    FileAnswer askFileQuestion(const FileQuestion& question) override;

    // On the window's thread: puts the latest texts on the window.
    void flush();
    // On the window's thread, at the run's end: the last texts are told to
    // a screen reader at once.
    void announceTheEnd();

private:
    // Shows a question on the window's thread, unless the run was cancelled
    // before it could show.
    template <typename Answer, typename Show>
    Answer ask(Show show);

    // What the run told last.
    struct Told {
        bool counting = false;
        std::string path;
        std::optional<int> percent;
        bool pathChanged = false;
        bool percentChanged = false;
    };

    Form1& form_;
    PoliteAnnouncer announcer_;
    QTimer frames_;
    std::mutex mutex_;
    Told told_;  // guarded by mutex_
};

} // namespace vantro
