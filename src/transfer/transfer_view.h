#pragma once

#include "confirmation.h"
#include "display_text.h"

#include <string>

namespace vantro {

// The texts of the folder question, as its window shows them.
struct FolderQuestion {
    std::string label0;  // "このフォルダには既に'…'フォルダが既に存在します。"
};

// The texts of the file question. Labels 1 and 2 describe the existing
// destination file, labels 4 and 5 the source file that would replace it.
struct FileQuestion {
    std::string label4;  // the file's name
    std::string label5;  // "更新日時: " and the source file's time stamp
    std::string label1;  // the file's name
    std::string label2;  // "更新日時: " and the destination file's time stamp
};

// All that the transfer core needs of its front end: the main window and
// its two questions, or the terminal. Every call comes from the run's
// thread. Texts are UTF-8.
class TransferView {
public:
    virtual ~TransferView() = default;

    virtual void setStatusText(const std::string& text) = 0;   // the status line
    virtual void setPercentText(const std::string& text) = 0;  // the percent label
    virtual void setCaption(const std::string& text) = 0;      // the main window's caption
    virtual bool isMinimized() const = 0;

    // A path (its bytes) as the view shows it: for the window, valid UTF-8
    // with U+FFFD for any byte that is not.
    virtual std::string textOf(const std::string& pathBytes) const { return displayText(pathBytes); }

    // An event point of the run: a view on the run's own thread lets its
    // pending events be handled here (the cancel button, a close request).
    virtual void processEvents() = 0;

    // Shows the question and returns its answer; the run waits meanwhile.
    virtual FolderAnswer askFolderQuestion(const FolderQuestion& question) = 0;
    virtual FileAnswer askFileQuestion(const FileQuestion& question) = 0;
};

} // namespace vantro
