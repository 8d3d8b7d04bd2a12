#pragma once

#include "form1.h"
#include "modal_script.h"
#include "test_support.h"
#include "x_input.h"

#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace vantro::test {

// Steps taken in order while the program runs, each once its condition
// holds. A timer looks every few milliseconds, so steps are taken inside a
// run's event points too.
class Steps {
public:
    Steps();
    Steps& when(std::function<bool()> condition, std::function<void()> action);
    bool done() const { return steps_.empty(); }

private:
    struct Step {
        std::function<bool()> condition;
        std::function<void()> action;
    };
    void poll();

    std::deque<Step> steps_;
    QTimer timer_;
};

// The main window on the private X server, shown and active, with real input
// to it; each test skips with the reason when there is no X server.
class DesktopTest : public TransferTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Waits, letting events through, until the condition holds; false when it
    // did not within the limit.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

    // Waits until the X server has given the window the keyboard focus, as
    // Qt learns from the server's focus event. Not QWindow::isActive: that
    // counts a dialog as active while its parent still holds the focus.
    static bool waitForKeyboardFocus(const QWidget& window, int timeoutMs = 5000);

    bool idle() const;

    std::unique_ptr<Form1> form;
    std::unique_ptr<XInput> input;
    ModalScript script;
};

} // namespace vantro::test
