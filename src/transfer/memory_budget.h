#pragma once

// The run's address space within a budget, so that a limit on it (ulimit -v)
// still leaves room for a tree of any size: glibc's malloc otherwise keeps up
// to eight arenas of 64 MB per processor, and every thread a stack of the
// size of the main one's limit (8 MB by default). Both are reserved address
// space, which such a limit counts, even where they are never used.

#include <cstddef>
#include <functional>

#include <pthread.h>

namespace vantro {

// Malloc's arenas and the stacks of threads started from now on, sized for
// the run's workers. Once at the program's start, before any thread.
void keepMemoryWithinBudget();

// The stack of the run's own thread: the walk goes one call deeper for each
// level of the tree, so it gets the room the limit leaves.
std::size_t walkStackBytes();

// Whether the program is built with AddressSanitizer, whose shadow memory
// needs terabytes of address space and larger stacks.
bool builtWithAddressSanitizer();

// A thread with a stack of the given size. Nothing thrown in body leaves it:
// an exception escaping a thread would end the program. False where no
// thread could start; body has not run then.
class SizedThread {
public:
    SizedThread() = default;
    ~SizedThread();
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;

    bool start(std::function<void()> body, std::size_t stackBytes);
    bool joinable() const { return started_; }
    void join();

private:
    static void* run(void* self);

    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
};

} // namespace vantro
