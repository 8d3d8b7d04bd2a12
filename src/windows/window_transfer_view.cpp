/*
 * Carries texts and questions from the run's thread to the main window. The setters only store a
 * text under the mutex; a timer on the window's thread calls flush(), which applies the texts
 * marked as changed and notes whether the window is minimized, for the run to read. Questions
 * travel as queued calls that the run waits on.
 */
#include "window_transfer_view.h"

#include "form1.h"
#include "frm_msg.h"

#include <QLabel>
#include <QMetaObject>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <future>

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

// Called with the mutex held. A newer text replaces one that has not been shown yet, so texts in
// between may never appear.
void WindowTransferView::PendingText::set(const std::string& value)
{
    text = value;
    changed = true;
}

WindowTransferView::WindowTransferView(Form1& form) : form_(form), minimized_(form.isMinimized())
{
    frames_.setInterval(frameIntervalOf(form));
    QObject::connect(&frames_, &QTimer::timeout, &form_, [this] { flush(); });
    frames_.start();
}

void WindowTransferView::setStatusText(const std::string& text)
{
    std::lock_guard lock(mutex_);
    status_.set(text);
}

void WindowTransferView::setPercentText(const std::string& text)
{
    std::lock_guard lock(mutex_);
    percent_.set(text);
}

void WindowTransferView::setCaption(const std::string& text)
{
    std::lock_guard lock(mutex_);
    caption_.set(text);
}

bool WindowTransferView::isMinimized() const
{
    // Relaxed order is enough, as no other data is read on the strength of this flag; the answer
    // can be a frame old.
    return minimized_.load(std::memory_order_relaxed);
}

void WindowTransferView::flush()
{
    minimized_.store(form_.isMinimized(), std::memory_order_relaxed);
    PendingText status, percent, caption;
    {
        // Copying and clearing the marks under one lock loses no text: one set afterwards is
        // marked again for the next flush. The widgets are changed outside the lock, so the run's
        // setters do not wait for them.
        std::lock_guard lock(mutex_);
        status = status_;
        percent = percent_;
        caption = caption_;
        status_.changed = percent_.changed = caption_.changed = false;
    }
    if (status.changed)
        form_.Label4->setText(QString::fromUtf8(status.text));
    if (percent.changed)
        form_.Label1->setText(QString::fromUtf8(percent.text));
    if (caption.changed)
        form_.setWindowTitle(QString::fromUtf8(caption.text));
}

// Runs the question on the window's thread and waits for it; directly where
// the run could not have a thread of its own.
template <typename Question>
void WindowTransferView::onWindowThread(Question question)
{
    // On the window's own thread the wait below would block the event loop that has to deliver the
    // queued call, and neither would ever end.
    if (QThread::currentThread() == form_.thread()) {
        flush();
        question();
        return;
    }
    std::promise<void> answered;
    QMetaObject::invokeMethod(
        &form_,
        [&] {
            flush();
            question();
            // Set last: the call uses this function's locals by reference, and they last only
            // until the waiting thread goes on.
            answered.set_value();
        },
        Qt::QueuedConnection);
    answered.get_future().wait();
}

FolderAnswer WindowTransferView::askFolderQuestion(const FolderQuestion& question)
{
    // Written on the window's thread before the wait ends, so the answer can be read here without
    // a lock.
    FolderAnswer answer = FolderAnswer::Cancel;
    onWindowThread([&] { answer = frmMSG::ask(&form_, question); });
    return answer;
}

FileAnswer WindowTransferView::askFileQuestion(const FileQuestion& question)
{
    FileAnswer answer = FileAnswer::Cancel;
    onWindowThread([&] { answer = frmMSG2::ask(&form_, question); });
    return answer;
}

} // namespace vantro
