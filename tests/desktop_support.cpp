/*
 * Runs the main window on the private X server for the desktop tests, with a timer that takes
 * queued steps while the program works. SetUp needs the display before it can open the input, and
 * the input before the window is shown. The waits let events through, so timers and the window
 * keep working meanwhile.
 */
#include "desktop_support.h"

#include "private_session.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace vantro::test {

Steps::Steps()
{
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

Steps& Steps::when(std::function<bool()> condition, std::function<void()> action)
{
    steps_.push_back({std::move(condition), std::move(action)});
    return *this;
}

void Steps::poll()
{
    if (steps_.empty() || !steps_.front().condition())
        return;
    // The step leaves the queue before its action runs: the action may let events through, and a
    // nested poll() would otherwise find the same step in front again.
    const std::function<void()> action = std::move(steps_.front().action);
    steps_.pop_front();
    action();
}

void DesktopTest::SetUp()
{
    PrivateSession& session = privateSession();
    if (!session.hasDisplay())
        GTEST_SKIP() << session.whyNoDisplay();
    std::string why;
    input = XInput::open(session.displayName(), why);
    ASSERT_TRUE(input) << why;
    form = std::make_unique<Form1>();
    form->show();
    form->activateWindow();  // no window manager gives it the focus
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get(), 5000)) << "the main window did not become active";
}

void DesktopTest::TearDown()
{
    // TearDown also runs after a skipped SetUp, when there is no input yet.
    if (input)
        input->moveTo({0, 0});  // away from every control of the next window
    form.reset();
}

bool DesktopTest::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

bool DesktopTest::waitForKeyboardFocus(const QWidget& window, int timeoutMs)
{
    return waitFor([&] { return window.windowHandle() && QGuiApplication::focusWindow() == window.windowHandle(); },
                   timeoutMs);
}

bool DesktopTest::idle() const
{
    return form->Command1->text() == kIdleCaption && form->Text1[0]->isEnabled() && form->Combo1->isEnabled();
}

} // namespace vantro::test
