/*
 * Runs a callback once the X server has reported its present time through a property change on the
 * window. withCurrentXTime starts a waiter before it sends the append, so the notify finds the
 * event filter in place. The notify and a one-second timer both lead to finish(), which runs the
 * callback once and deletes the waiter. Without X, a window id or an atom, the callback runs
 * directly.
 */
#include "current_x_time.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace vantro {
namespace {

#if QT_CONFIG(xcb)

// Waits for the PropertyNotify of the append, then lets Qt handle it before
// then() runs, so that Qt has taken its time.
class PropertyNotifyWait : public QObject, public QAbstractNativeEventFilter {
public:
    PropertyNotifyWait(QWidget& window, xcb_atom_t atom, std::function<void()> then)
        : QObject(&window), window_(static_cast<xcb_window_t>(window.winId())), atom_(atom), then_(std::move(then))
    {
        qApp->installNativeEventFilter(this);
        QTimer::singleShot(1000, this, &PropertyNotifyWait::finish);
    }
    ~PropertyNotifyWait() override { qApp->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit only marks events sent by another client: 0x9c & 0x7f gives 0x1c, 28,
        // PropertyNotify.
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
        if (notify->window == window_ && notify->atom == atom_)
            QTimer::singleShot(0, this, &PropertyNotifyWait::finish);
        // False even on a match, since true would keep the event, and its time, from Qt.
        return false;
    }

private:
    void finish()
    {
        // Whichever of notify and timer comes second finds then_ empty.
        if (!then_)
            return;
        const std::function<void()> then = std::move(then_);
        // A moved-from function has an unspecified state, so only this makes the check above
        // reliable.
        then_ = nullptr;
        deleteLater();
        then();
    }

    xcb_window_t window_;
    xcb_atom_t atom_;
    std::function<void()> then_;
};

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

#endif

} // namespace

void withCurrentXTime(QWidget& window, std::function<void()> then)
{
#if QT_CONFIG(xcb)
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        xcb_connection_t* connection = x11->connection();
        const xcb_atom_t atom = internAtom(connection, "_VANTRO_TIMESTAMP");
        if (atom != XCB_ATOM_NONE && window.winId()) {
            new PropertyNotifyWait(window, atom, std::move(then));
            xcb_change_property(connection, XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(window.winId()), atom,
                                XCB_ATOM_INTEGER, 32, 0, nullptr);
            // xcb buffers requests; unflushed, the append could wait while the timer runs out.
            xcb_flush(connection);
            return;
        }
    }
#endif
    then();
}

} // namespace vantro
