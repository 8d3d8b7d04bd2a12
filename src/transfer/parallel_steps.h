#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantro {

// Threads that take the steps of one job side by side, the calling thread
// among them, and wait for the next job in between. They start with the
// first job that has more than one step and live as long as this object:
// a run names thousands of batches, and a thread started for each cost more
// than naming a small batch.
class ParallelSteps {
public:
    using Step = std::function<void(std::size_t)>;

    // threads: how many take steps at once, the caller counted.
    explicit ParallelSteps(int threads);
    ~ParallelSteps();
    ParallelSteps(const ParallelSteps&) = delete;
    ParallelSteps& operator=(const ParallelSteps&) = delete;

    // Runs step(i) for every i below count and returns once all have run.
    // Where a thread cannot start, the others take its share. What a step
    // throws is thrown here, the first of them, once every step has run.
    void run(std::size_t count, const Step& step);

private:
    void startHelpers();
    void runSideBySide(std::size_t count, const Step& step);
    void takeSteps(const Step& step);
    void takeStep(const Step& step, std::size_t i);
    void keepThrown(std::exception_ptr thrown);
    void helperLoop();

    const int threads_;
    bool helpersStarted_ = false;  // the caller's
    std::mutex mutex_;
    std::condition_variable jobReady_;
    std::condition_variable helperLeft_;
    const Step* step_ = nullptr;  // the job under way; guarded by mutex_
    std::size_t count_ = 0;       // its steps; set under mutex_ before helpers see the job
    std::atomic<std::size_t> next_{0};
    unsigned generation_ = 0;     // guarded by mutex_
    int busyHelpers_ = 0;         // guarded by mutex_
    bool stopping_ = false;       // guarded by mutex_
    std::exception_ptr thrown_;   // the first a step of the job threw; guarded by mutex_
    std::vector<std::thread> helpers_;
};

} // namespace vantro
