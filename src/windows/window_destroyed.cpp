#include "window_destroyed.h"

#include "form1.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>

#include <xcb/xcb.h>

namespace vantro {
namespace {

// Qt's own top-level windows ask for structure events, of which the
// window's destruction is one; Qt itself does nothing with it. A window
// that Qt destroys itself goes with its widget, before its event comes.
class DestroyWatch : public QObject, public QAbstractNativeEventFilter {
public:
    explicit DestroyWatch(Form1& form) : QObject(&form), form_(&form)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~DestroyWatch() override
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || !form_ || form_->internalWinId() == 0)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
            return false;
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (destroyed->window == form_->internalWinId())
            QMetaObject::invokeMethod(form_, &Form1::endAsClosed, Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<Form1> form_;
};

} // namespace

void endWhenDestroyedFromOutside(Form1& form)
{
    new DestroyWatch(form);
}

} // namespace vantro
