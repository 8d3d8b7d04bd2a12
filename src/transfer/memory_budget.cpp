#include "memory_budget.h"

#include <algorithm>
#include <optional>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace vantro {
namespace {

// Workers copy through the kernel and hold no file data on their stacks; a
// Qt thread needs less still.
constexpr std::size_t kThreadStackBytes = 256 << 10;

// About 0.5 to 1 KB of stack for each level of a tree: 64 MB reach beyond
// 60,000 levels, far past any real tree.
constexpr std::size_t kWalkStackMost = 64 << 20;
// The default stack of a thread, which a limit on the address space must
// still leave to the walk.
constexpr std::size_t kWalkStackLeast = 2 << 20;

// The calls of one worker rarely meet in malloc: a second arena keeps the
// walk's thread from waiting on theirs, more would only reserve space.
constexpr int kArenas = 2;

// The limit on the address space; none where there is none.
std::optional<std::size_t> addressSpaceLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

bool builtWithAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

void keepMemoryWithinBudget()
{
    if (builtWithAddressSanitizer())
        return;  // its own allocator and its larger frames
    // Under a limit, one arena: each further one reserves 64 MB.
    ::mallopt(M_ARENA_MAX, addressSpaceLimit() ? 1 : kArenas);
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return;
    if (::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0)
        ::pthread_setattr_default_np(&attributes);
    ::pthread_attr_destroy(&attributes);
}

std::size_t walkStackBytes()
{
    if (builtWithAddressSanitizer())
        return kWalkStackMost;
    // The libraries alone take some 85 MB of it.
    const std::optional<std::size_t> limit = addressSpaceLimit();
    if (!limit)
        return kWalkStackMost;
    return std::clamp(*limit / 32, kWalkStackLeast, kWalkStackMost);
}

SizedThread::~SizedThread()
{
    join();
}

bool SizedThread::start(std::function<void()> body, std::size_t stackBytes)
{
    body_ = std::move(body);
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    started_ = ::pthread_create(&thread_, &attributes, &SizedThread::run, this) == 0;
    ::pthread_attr_destroy(&attributes);
    return started_;
}

void SizedThread::join()
{
    if (!started_)
        return;
    ::pthread_join(thread_, nullptr);
    started_ = false;
}

void* SizedThread::run(void* self)
{
    try {
        static_cast<SizedThread*>(self)->body_();
    } catch (...) {
        // The body catches what it can tell; anything else ends this thread
        // alone.
    }
    return nullptr;
}

} // namespace vantro
