// The run control: the Click of GO, which checks both folders, runs the
// count and the transfer, and reports how it went; during a run the same
// button asks the run to stop.

#include "form1.h"
#include "message_box.h"
#include "file_system_object.h"
#include "folder_lock.h"
#include "path_text.h"
#include "run_notification.h"
#include "run_checks.h"
#include "transfer_run.h"
#include "progress_texts.h"
#include "window_transfer_view.h"
#include "window_thread.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>
#include <functional>

namespace vantro {
namespace {

namespace fs = std::filesystem;

fs::path pathOf(const QString& text)
{
    return fs::path(QFile::encodeName(text).toStdString());
}

// Removes one trailing separator from the box, except from the root "/".
QString cutTrailingSeparator(QLineEdit* box)
{
    const QString text = withoutTrailingSeparator(box->text());
    if (text != box->text())
        box->setText(text);
    return text;
}

QString reasonText(std::error_code error)
{
    return QString::fromStdString(japaneseReason(error));
}

// IN must be a folder; OUT must not be IN or lie inside it, and is created on
// request. False when the run cannot start; the user has been told why.
bool checkFolders(QWidget* parent, const fs::path& in, const fs::path& out)
{
    FolderRefusal refusal = checkRunFolders(in, out);
    if (refusal == FolderRefusal::OutNotAFolder)
        refusal = FolderRefusal::OutMissing;  // and creating it then says why not
    if (refusal == FolderRefusal::InNotAFolder)
        refusal = FolderRefusal::InMissing;
    if (refusal == FolderRefusal::None)
        return true;
    const QString text = QString::fromUtf8(refusalText(refusal));
    if (refusal != FolderRefusal::OutMissing) {
        showMessage(parent, text);
        return false;
    }
    if (!askYesNo(parent, text + "\n" + kCreateOutQuestion))
        return false;
    if (const std::error_code error = fso::createFolderChain(out)) {
        showMessage(parent, QString(kOutNotCreatedText) + "\n" + reasonText(error));
        return false;
    }
    return true;
}

QString failureDetail(const FailureLog& failures)
{
    QStringList lines;
    for (const TransferFailure& failure : failures.entries())
        lines << QString::fromStdString(describeFailure(failure));
    if (failures.omittedCount() > 0)
        lines << QString::fromUtf8(omittedFailuresText(failures.omittedCount()));
    return lines.join('\n');
}

std::function<void()>& runHook()
{
    static std::function<void()> hook;
    return hook;
}

// The hook, called from the run's thread, run on the window's.
std::function<void()> onWindowThread(Form1& form, std::function<void()> hook)
{
    if (!hook)
        return {};
    return [&form, hook = std::move(hook)] { vantro::onWindowThread(form, hook); };
}

// An application that exits ends every event loop, and any started later
// at once, this run's too. The run is cancelled, and this thread goes on
// answering until it has ended: a question it posted meanwhile is answered
// cancel. The run's end wakes the wait, through the call it posts.
void endAfterTheApplicationExit(TransferRun& transfer)
{
    transfer.cancel();
    while (!transfer.ended())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The count and the transfer on the run's own thread, with the window
// already in its running state. Meanwhile this thread only draws and
// answers, in an event loop of its own, as a modal window's.
void countAndTransfer(Form1& form, TransferRun& transfer, WindowTransferView& view)
{
    QEventLoop loop;
    transfer.start(onWindowThread(form, runHook()),
                   [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    loop.exec();
    if (!transfer.ended())
        endAfterTheApplicationExit(transfer);
    transfer.wait();
    view.announceTheEnd();
}

// What the user is told when a run stopped on an exception; `what` is its
// own text where it has one.
QString internalErrorText(const char* what)
{
    QString text = kInternalErrorText;
    if (what && *what)
        text += "\n" + QString::fromLocal8Bit(what);
    return text;
}

// What was thrown out of the run, in words.
QString thrownText(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return internalErrorText(error.what());
    } catch (...) {
        return internalErrorText(nullptr);
    }
}

} // namespace

// The window is in its running state from construction to destruction, so
// that every way out of a run, an exception too, leaves it idle.
class Form1::RunningScope {
public:
    RunningScope(Form1& form, TransferRun& run) : form_(form)
    {
        form_.run_ = &run;
        form_.setRunning(true);
    }
    ~RunningScope()
    {
        form_.run_ = nullptr;
        form_.setRunning(false);
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    Form1& form_;
};

void Form1::Command1_Click()
{
    if (Command1->text() != kIdleCaption) {
        cancelRun();
        return;
    }
    saveProfile();  // as typed, also when the run is then refused
    const QString in = cutTrailingSeparator(Text1[0]);
    const QString out = cutTrailingSeparator(Text1[1]);
    const fs::path source = pathOf(in);
    const fs::path dest = pathOf(out);
    if (!checkFolders(this, source, dest))
        return;
    // A run of the command line into the same OUT, a nightly backup, and
    // this one would undo each other's work.
    FolderLock outLock;
    if (outLock.tryToTake(dest) == LockOutcome::InUse) {
        showMessage(this, QString(kOutInUseText) + "\n終わってから、もう一度実行してください。");
        return;
    }

    Label4->setText(kCheckingFoldersStatus);
    WindowTransferView view(*this);
    RunOptions options;
    options.mode = static_cast<TransferMode>(Combo1->currentIndex());
    TransferRun transfer(source, dest, options, view);
    QElapsedTimer took;
    took.start();
    {
        const RunningScope running(*this, transfer);
        countAndTransfer(*this, transfer, view);
    }
    const QString message = transfer.thrown()
                                ? thrownText(transfer.thrown())
                                : QString::fromUtf8(finalMessageText(transfer.cancelled(), transfer.result().failures));
    tellTheDesktopIfUnseen(std::chrono::milliseconds(took.elapsed()), message);
    if (transfer.thrown())
        showMessage(this, message);
    else
        showMessage(this, message, failureDetail(transfer.result().failures));
    Label1->clear();
    Label4->clear();
}

// Someone who turned to other work meanwhile learns that a long run is over;
// the message box waits in the window.
void Form1::tellTheDesktopIfUnseen(std::chrono::milliseconds took, const QString& message)
{
    if (took < longRun_ || isActiveWindow())
        return;
    notifyDesktop(QString::fromUtf8(kProgramTitle), message.section('\n', 0, 0));
}

void Form1::setRunning(bool running)
{
    const std::array<QWidget*, 5> inputs = {Combo1, Text1[0], Text1[1], Command2[0], Command2[1]};
    for (QWidget* control : inputs)
        control->setEnabled(!running);
    Command1->setText(running ? kRunningCaption : kIdleCaption);
}

void setRunHookForTesting(std::function<void()> hook)
{
    runHook() = std::move(hook);
}

} // namespace vantro
