#include "large_file_gate.h"

#include <utility>

namespace vantro {
namespace {

// Bytes each measurement takes in: a few large files, long enough that the
// start of a file weighs little.
constexpr std::int64_t kMeasuredBytes = std::int64_t{256} << 20;

// How much more two at once must deliver than one: less is noise, and not
// worth the seeks it may cost later.
constexpr double kClearlyMore = 1.25;

double bytesPerSecond(std::int64_t bytes, LargeFileGate::Clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

} // namespace

LargeFileGate::LargeFileGate(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

LargeFileGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), entered_(other.entered_), copiedBytes_(other.copiedBytes_)
{
}

LargeFileGate::Pass::~Pass()
{
    if (gate_)
        gate_->leave(*this);
}

LargeFileGate::Pass LargeFileGate::enter()
{
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return streamsLocked() == 0 || active_ < streamsLocked(); });
    --waiting_;
    ++active_;
    const Clock::time_point now = now_();
    if (phase_ == Phase::MeasuringTwo && !twoStarted_)
        twoStarted_ = now;
    return Pass(*this, now);
}

int LargeFileGate::streams() const
{
    std::lock_guard lock(mutex_);
    return streamsLocked();
}

int LargeFileGate::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

void LargeFileGate::leave(const Pass& pass)
{
    {
        std::lock_guard lock(mutex_);
        --active_;
        const Clock::time_point now = now_();
        if (pass.copiedBytes_ && phase_ == Phase::MeasuringOne)
            measureOne(*pass.copiedBytes_, now - pass.entered_);
        else if (pass.copiedBytes_ && phase_ == Phase::MeasuringTwo)
            measureTwo(*pass.copiedBytes_, now);
    }
    changed_.notify_all();
}

void LargeFileGate::measureOne(std::int64_t bytes, Clock::duration took)
{
    oneBytes_ += bytes;
    oneTook_ += took;
    if (oneBytes_ >= kMeasuredBytes)
        phase_ = Phase::MeasuringTwo;
}

// Two at once are measured from the first one's start to the end of the
// second one done: the rate of the disk with two streams, gaps included.
void LargeFileGate::measureTwo(std::int64_t bytes, Clock::time_point now)
{
    twoBytes_ += bytes;
    ++twoFiles_;
    if (twoFiles_ < 2 || twoBytes_ < kMeasuredBytes)
        return;
    const double one = bytesPerSecond(oneBytes_, oneTook_);
    const double two = bytesPerSecond(twoBytes_, now - *twoStarted_);
    phase_ = two >= kClearlyMore * one ? Phase::AllAtOnce : Phase::OneAtATime;
}

int LargeFileGate::streamsLocked() const
{
    switch (phase_) {
    case Phase::MeasuringOne:
    case Phase::OneAtATime: return 1;
    case Phase::MeasuringTwo: return 2;
    case Phase::AllAtOnce: return 0;
    }
    return 1;
}

} // namespace vantro
