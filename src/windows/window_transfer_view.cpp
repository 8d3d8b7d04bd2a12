#include "window_transfer_view.h"

#include "form1.h"
#include "frm_msg.h"
#include "display_text.h"
#include "progress_texts.h"
#include "transfer_run.h"
#include "window_thread.h"

#include <QCoreApplication>
#include <QLabel>
#include <QScreen>

#include <algorithm>
#include <chrono>

namespace vantro {
namespace {

// One frame of the screen the window is on; 60 Hz where the screen does not
// say, and never slower than 20 Hz, which would make the window feel stuck.
std::chrono::milliseconds frameIntervalOf(const QWidget& window)
{
    const QScreen* screen = window.screen();
    const double rate = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60.0;
    // The fraction is dropped: 60 Hz gives 16 ms, and a screen at 10 Hz is counted as 20 and gives
    // 50 ms.
    return std::chrono::milliseconds(static_cast<int>(1000.0 / std::max(rate, 20.0)));
}

} // namespace

std::optional<std::string> runCaption(bool minimized, bool counting, const std::string& shownPath,
                                      std::optional<int> percent)
{
    if (!minimized)
        return kProgramTitle;
    if (counting) {
        const std::size_t slash = shownPath.rfind('/');
        return "Check:" + (slash == std::string::npos ? shownPath : shownPath.substr(slash));
    }
    if (percent)
        return "Vntro:" + percentText(*percent);
    return std::nullopt;
}

WindowTransferView::WindowTransferView(Form1& form) : form_(form), announcer_({form.Label1, form.Label4})
{
    frames_.setInterval(frameIntervalOf(form));
    QObject::connect(&frames_, &QTimer::timeout, &form_, [this] { flush(); });
    frames_.start();
}

void WindowTransferView::countingFolder(const std::string& path)
{
    std::lock_guard lock(mutex_);
    told_.counting = true;
    told_.path = path;
    told_.pathChanged = true;
}

void WindowTransferView::pathInHand(const std::string& path)
{
    std::lock_guard lock(mutex_);
    told_.counting = false;
    told_.path = path;
    told_.pathChanged = true;
}

void WindowTransferView::percentHandled(int percent)
{
    std::lock_guard lock(mutex_);
    told_.counting = false;
    told_.percent = percent;
    told_.percentChanged = true;
}

void WindowTransferView::flush()
{
    Told told;
    {
        std::lock_guard lock(mutex_);
        told = told_;
        told_.pathChanged = told_.percentChanged = false;
    }
    const std::string shownPath = displayText(told.path);
    if (told.pathChanged)
        form_.Label4->setText(QString::fromUtf8(told.counting ? kCheckingStatusPrefix + shownPath : shownPath));
    if (told.percentChanged)
        form_.Label1->setText(QString::fromUtf8(percentText(*told.percent)));
    const std::optional<std::string> caption =
        runCaption(form_.isMinimized(), told.counting, shownPath, told.percent);
    if (caption && form_.windowTitle() != QString::fromUtf8(*caption))
        form_.setWindowTitle(QString::fromUtf8(*caption));
    announcer_.announceChanges();
}

void WindowTransferView::announceTheEnd()
{
    flush();
    announcer_.announceNow();
}

// A cancel that came after the question was posted and before it shows (a
// close request, the button) answers it, without a window: the user has
// asked for no more questions. The button's click reaches Command1_Click
// through a call queued behind the question's, so the window's own queued
// calls go first.
template <typename Answer, typename Show>
Answer WindowTransferView::ask(Show show)
{
    return onWindowThread(form_, [&] {
        QCoreApplication::sendPostedEvents(&form_, QEvent::MetaCall);
        const TransferRun* run = form_.currentRun();
        if (run && run->cancelled())
            return Answer::Cancel;
        flush();
        return show();
    });
}

FolderAnswer WindowTransferView::askFolderQuestion(const FolderQuestion& question)
{
    return ask<FolderAnswer>([&] { return frmMSG::ask(&form_, question); });
}

FileAnswer WindowTransferView::askFileQuestion(const FileQuestion& question)
{
    return ask<FileAnswer>([&] { return frmMSG2::ask(&form_, question); });
}

} // namespace vantro
