#include "window_transfer_view.h"

#include "form1.h"
#include "frm_msg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QScreen>

#include <algorithm>

namespace vantro {
namespace {

// One frame of the screen the window is on; 60 Hz where the screen does not
// say, and never slower than 20 Hz, which would make the window feel stuck.
std::chrono::steady_clock::duration frameIntervalOf(const QWidget& window)
{
    const QScreen* screen = window.screen();
    const double rate = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60.0;
    const auto frame = std::chrono::duration<double>(1.0 / std::max(rate, 20.0));
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame);
}

} // namespace

void WindowTransferView::PendingText::set(const std::string& value)
{
    text = value;
    changed = true;
}

WindowTransferView::WindowTransferView(Form1& form) : form_(form), frameInterval_(frameIntervalOf(form)) {}

void WindowTransferView::setStatusText(const std::string& text)
{
    status_.set(text);
}

void WindowTransferView::setPercentText(const std::string& text)
{
    percent_.set(text);
}

void WindowTransferView::setCaption(const std::string& text)
{
    caption_.set(text);
}

bool WindowTransferView::isMinimized() const
{
    return form_.isMinimized();
}

void WindowTransferView::processEvents()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEvents_ < frameInterval_)
        return;
    lastEvents_ = now;
    flush();
    QCoreApplication::processEvents();
}

void WindowTransferView::flush()
{
    if (status_.changed)
        form_.Label4->setText(QString::fromUtf8(status_.text));
    if (percent_.changed)
        form_.Label1->setText(QString::fromUtf8(percent_.text));
    if (caption_.changed)
        form_.setWindowTitle(QString::fromUtf8(caption_.text));
    status_.changed = percent_.changed = caption_.changed = false;
}

void WindowTransferView::askFolderQuestion(const FolderQuestion& question)
{
    flush();
    frmMSG::ask(&form_, question);
}

void WindowTransferView::askFileQuestion(const FileQuestion& question)
{
    flush();
    frmMSG2::ask(&form_, question);
}

} // namespace vantro
