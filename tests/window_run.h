#pragma once

#include "form1.h"
#include "transfer_run.h"

#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

namespace vantro::test {

// Whether the window's run is past its count, with files to transfer.
inline bool countDone(const Form1& form)
{
    const TransferRun* run = form.currentRun();
    return run && run->result().totalFiles > 0;
}

// Does its action once, on the window's thread, right before the first
// queued call to the window after the count is delivered: without a run
// hook, a question that the run's thread posted. As a user's cancel that
// comes after the question was posted and before it shows.
class BeforeThePostedCall : public QObject {
public:
    BeforeThePostedCall(Form1& form, std::function<void()> action) : form_(form), action_(std::move(action))
    {
        form_.installEventFilter(this);
    }
    ~BeforeThePostedCall() override { form_.removeEventFilter(this); }
    bool done() const { return !action_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall && countDone(form_) && action_)
            std::exchange(action_, nullptr)();
        return false;
    }

private:
    Form1& form_;
    std::function<void()> action_;
};

} // namespace vantro::test
