#pragma once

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

// All that the transfer core needs of the main window and of the two
// confirmation windows. Texts are UTF-8.
class TransferView {
public:
    virtual ~TransferView() = default;

    virtual void setStatusText(const std::string& text) = 0;   // the status line
    virtual void setPercentText(const std::string& text) = 0;  // the percent label
    virtual void setCaption(const std::string& text) = 0;      // the main window's caption
    virtual bool isMinimized() const = 0;

    // Lets pending window events be handled: the cancel button, a close request.
    virtual void processEvents() = 0;

    // Shows the question modally. The answering window stores its answer in
    // transferState().answer and sets the "all" flag its button names
    // (applyFolderButton / applyFileButton); closing it without a button
    // leaves ANSWER_CANCEL, which the core set before asking.
    virtual void askFolderQuestion(const FolderQuestion& question) = 0;
    virtual void askFileQuestion(const FileQuestion& question) = 0;
};

} // namespace vantro
