#include "parallel_steps.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace vantro {

ParallelSteps::ParallelSteps(int threads) : threads_(std::max(threads, 1)) {}

ParallelSteps::~ParallelSteps()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    jobReady_.notify_all();
    for (std::thread& helper : helpers_)
        helper.join();
}

void ParallelSteps::run(std::size_t count, const Step& step)
{
    if (count > 1 && !helpersStarted_)
        startHelpers();
    if (count > 1 && !helpers_.empty()) {
        runSideBySide(count, step);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            takeStep(step, i);
    }
    std::unique_lock lock(mutex_);
    if (std::exception_ptr thrown = std::exchange(thrown_, nullptr)) {
        lock.unlock();
        std::rethrow_exception(thrown);
    }
}

void ParallelSteps::runSideBySide(std::size_t count, const Step& step)
{
    {
        std::lock_guard lock(mutex_);
        step_ = &step;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        ++generation_;
    }
    jobReady_.notify_all();
    takeSteps(step);
    // Every step is taken by now; a helper may still be inside its last one.
    std::unique_lock lock(mutex_);
    helperLeft_.wait(lock, [this] { return busyHelpers_ == 0; });
    step_ = nullptr;
}

void ParallelSteps::startHelpers()
{
    helpersStarted_ = true;
    for (int t = 1; t < threads_; ++t) {
        try {
            helpers_.emplace_back([this] { helperLoop(); });
        } catch (const std::system_error&) {
            break;  // the others take its share
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

void ParallelSteps::takeSteps(const Step& step)
{
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
        takeStep(step, i);
}

// What a step throws waits for the caller: out of a helper it would end the
// program, and out of the caller's own step it would leave the helpers in
// steps of a job whose caller has gone.
void ParallelSteps::takeStep(const Step& step, std::size_t i)
{
    try {
        step(i);
    } catch (...) {
        keepThrown(std::current_exception());
    }
}

void ParallelSteps::keepThrown(std::exception_ptr thrown)
{
    std::lock_guard lock(mutex_);
    if (!thrown_)
        thrown_ = std::move(thrown);
}

void ParallelSteps::helperLoop()
{
    unsigned seen = 0;
    for (;;) {
        const Step* step = nullptr;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [&] { return stopping_ || (step_ && generation_ != seen); });
            if (stopping_)
                return;
            seen = generation_;
            step = step_;
            ++busyHelpers_;
        }
        takeSteps(*step);
        {
            std::lock_guard lock(mutex_);
            --busyHelpers_;
        }
        helperLeft_.notify_all();
    }
}

} // namespace vantro
