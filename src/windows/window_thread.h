#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

namespace vantro {

// Runs work on the thread of the window (context) and waits for it, from
// the run's thread; directly where it is called on that thread already.
// What work returns comes back here, and what it throws is thrown here, so
// that a question that fails ends the run rather than leaving it waiting.
template <typename Work>
auto onWindowThread(QObject& context, Work work) -> std::invoke_result_t<Work>
{
    using Result = std::invoke_result_t<Work>;
    if (QThread::currentThread() == context.thread())
        return work();
    std::promise<Result> done;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    done.set_value();
                } else {
                    done.set_value(work());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    return done.get_future().get();
}

} // namespace vantro
