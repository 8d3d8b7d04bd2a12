#pragma once

#include "memory_budget.h"
#include "run_types.h"
#include "transfer_view.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>

namespace vantro {

// One run with a thread of its own: the count, the walk, every decision and
// the hand-over to the workers happen there. Its front end meanwhile only
// draws and answers, through the view, whose every call comes from that
// thread; it reaches the run through cancel() and result().
class TransferRun {
public:
    TransferRun(std::filesystem::path in, std::filesystem::path out, RunOptions options, TransferView& view);
    // Cancels a run still going and waits for its thread.
    ~TransferRun();
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    // Before the start: who hears of each item done, and of each failure as
    // it is recorded (on the run's thread).
    void listen(RunJournal* journal, std::function<void(const TransferFailure&)> onFailure);

    // Starts the thread. afterCount runs on it between the count and the
    // transfer, onEnded once the run has ended. Where no thread can start,
    // the run goes on the calling thread before this returns.
    void start(std::function<void()> afterCount = {}, std::function<void()> onEnded = {});
    // Waits for the end of a started run.
    void wait();
    // Whether a started run has ended; from any thread.
    bool ended() const { return ended_.load(); }

    // From any thread.
    void cancel() { cancel_.cancel(); }
    bool cancelled() const { return cancel_.cancelled(); }
    const RunResult& result() const { return result_; }

    // What was thrown out of the run and ended it, once it has ended; empty
    // when it ran to its end.
    std::exception_ptr thrown() const { return thrown_; }

private:
    void recordOutOfMemory() noexcept;
    static void tellEnded(const std::function<void()>& onEnded) noexcept;

    const std::filesystem::path in_;
    const std::filesystem::path out_;
    const RunOptions options_;
    TransferView& view_;
    CancelToken cancel_;
    RunResult result_;
    std::exception_ptr thrown_;
    std::atomic<bool> ended_{false};
    SizedThread thread_;
};

} // namespace vantro
