#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>

// A path as the text a user types into a box.
inline QString pathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.native());
}

// Readable Qt strings in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace vantro::test {

// Answers the modal windows that the code under test opens, in order, as a
// user would. A modal window that comes when no answer is left, or that an
// answer did not close, is counted as unexpected and closed, so that a test
// fails instead of hanging.
class ModalScript {
public:
    using Answer = std::function<void(QWidget* window)>;

    ModalScript();

    ModalScript& then(Answer answer);
    bool done() const { return answers_.empty(); }

    // What each modal window showed: a message box's text (with its detail
    // text after a line "--"), or a confirmation window's object name.
    QStringList seen;
    int unexpected = 0;

private:
    void poll();

    std::deque<Answer> answers_;
    QPointer<QWidget> answered_;
    QElapsedTimer answeredFor_;
    QTimer timer_;
};

// Answers for message boxes and confirmation windows.
ModalScript::Answer pressMessageButton(int standardButton);  // QMessageBox::StandardButton
ModalScript::Answer pressCommand(int index);                 // Command1[index] of a confirmation window
ModalScript::Answer pressEnter();
ModalScript::Answer pressEscapeThen(ModalScript::Answer next);
ModalScript::Answer closeFromTitleBar();

// Text of the message box or confirmation window, as recorded in `seen`.
QString describeModal(QWidget* window);

} // namespace vantro::test
