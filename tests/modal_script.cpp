/*
 * Drives modal windows from a timer, so that a test can go on while the code under test is blocked
 * inside one. Each tick looks at the active modal window, records what it shows and hands it to
 * the next queued answer. The factories at the end build those answers. They only act on the
 * window; poll() notices on later ticks whether it went away.
 */
#include "modal_script.h"

#include "frm_msg.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace vantro::test {

constexpr int kAnswerTimeoutMs = 3000;

ModalScript::ModalScript()
{
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalScript& ModalScript::then(Answer answer)
{
    answers_.push_back(std::move(answer));
    return *this;
}

void ModalScript::poll()
{
    QWidget* window = QApplication::activeModalWidget();
    if (!window || !window->isVisible())
        return;
    // An answered window gets no second answer. If it is still open after more than 3000 ms, it is
    // counted and closed.
    if (window == answered_) {
        if (answeredFor_.elapsed() > kAnswerTimeoutMs) {
            ++unexpected;
            window->close();
        }
        return;
    }
    // Set before the answer runs, because a click may open another modal window whose event loop
    // calls poll() again.
    answered_ = window;
    answeredFor_.start();
    // Keys and mnemonics reach only the active window.
    QApplication::setActiveWindow(window);
    seen << describeModal(window);
    if (answers_.empty()) {
        ++unexpected;
        window->close();
        return;
    }
    // Taken off the queue before the call, so a nested poll() finds the next answer, not this one.
    const Answer answer = std::move(answers_.front());
    answers_.pop_front();
    answer(window);
}

QString describeModal(QWidget* window)
{
    if (auto* box = qobject_cast<QMessageBox*>(window)) {
        QString text = box->windowTitle() + ": " + box->text();
        if (!box->detailedText().isEmpty())
            text += "\n--\n" + box->detailedText();
        return text;
    }
    return window->objectName();
}

ModalScript::Answer pressMessageButton(int standardButton)
{
    return [standardButton](QWidget* window) {
        auto* box = qobject_cast<QMessageBox*>(window);
        // A failed ASSERT leaves only this lambda; the window stays open until poll() times it
        // out.
        ASSERT_NE(box, nullptr) << "expected a message box, got " << window->objectName().toStdString();
        QAbstractButton* button = box->button(static_cast<QMessageBox::StandardButton>(standardButton));
        ASSERT_NE(button, nullptr);
        button->click();
    };
}

ModalScript::Answer pressCommand(int index)
{
    return [index](QWidget* window) {
        auto* dialog = qobject_cast<ConfirmationWindow*>(window);
        ASSERT_NE(dialog, nullptr) << "expected a confirmation window";
        QTest::mouseClick(dialog->Command1.at(index), Qt::LeftButton);
    };
}

ModalScript::Answer pressEnter()
{
    return [](QWidget* window) { QTest::keyClick(window, Qt::Key_Return); };
}

ModalScript::Answer pressEscapeThen(ModalScript::Answer next)
{
    return [next](QWidget* window) {
        QTest::keyClick(window, Qt::Key_Escape);
        // If Esc closed the window, next must not run on it.
        ASSERT_TRUE(window->isVisible()) << "Esc closed the window";
        next(window);
    };
}

ModalScript::Answer closeFromTitleBar()
{
    return [](QWidget* window) { window->close(); };
}

} // namespace vantro::test
