#include "large_file_gate.h"

#include <utility>

namespace vantro {
namespace {

// Bytes each measurement takes in: a few large files, long enough that the
// start of a file weighs little.
constexpr std::int64_t kMeasuredBytes = std::int64_t{256} << 20;

// Bytes of progress each measurement takes in: a few seconds of a slow
// disk, and a start of the file that weighs little.
constexpr std::int64_t kProgressMeasured = std::int64_t{64} << 20;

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
    : gate_(std::exchange(other.gate_, nullptr)),
      entered_(other.entered_),
      copiedBytes_(other.copiedBytes_),
      toldProgress_(other.toldProgress_),
      toldBytes_(other.toldBytes_)
{
}

void LargeFileGate::Pass::progressed(std::int64_t bytes)
{
    toldProgress_ = true;
    if (gate_ && bytes > 0) {
        toldBytes_ += bytes;
        gate_->progressed(*this, bytes);
    }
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
        const Clock::time_point now = now_();
        if (pass.toldProgress_)
            endOfToldPassLocked(pass, now);
        else if (pass.copiedBytes_ && phase_ == Phase::MeasuringOne)
            measureOne(*pass.copiedBytes_, now - pass.entered_);
        else if (pass.copiedBytes_ && phase_ == Phase::MeasuringTwo)
            measureTwo(*pass.copiedBytes_, now);
        --active_;
    }
    changed_.notify_all();
}

// A pass that told its progress tells the rest of its bytes as it ends.
// Measured alone, its time counts with its bytes: where files are smaller
// than a measurement, the rate is taken over several of them, not from the
// bytes of all and the time of the last. A pass abandoned meanwhile takes
// back what it told.
void LargeFileGate::endOfToldPassLocked(const Pass& pass, Clock::time_point now)
{
    if (!pass.copiedBytes_) {
        if (phase_ == Phase::MeasuringOne)
            oneProgress_ -= pass.toldBytes_;
        return;
    }
    tellLocked(pass, *pass.copiedBytes_ - pass.toldBytes_, now);
    if (phase_ == Phase::MeasuringOne)
        oneProgressTook_ += now - pass.entered_;
}

// One pass alone is measured from its start until it has told enough
// progress, with the earlier passes alone that ended before; two at once
// from the second one's start, on what both tell.
void LargeFileGate::progressed(const Pass& pass, std::int64_t bytes)
{
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Phase before = phase_;
        tellLocked(pass, bytes, now_());
        changed = phase_ != before;
    }
    if (changed)
        changed_.notify_all();
}

void LargeFileGate::tellLocked(const Pass& pass, std::int64_t bytes, Clock::time_point now)
{
    if (phase_ == Phase::MeasuringOne) {
        oneProgress_ += bytes;
        if (oneProgress_ >= kProgressMeasured) {
            oneBytes_ = oneProgress_;
            oneTook_ = oneProgressTook_ + (now - pass.entered_);
            phase_ = Phase::MeasuringTwo;
        }
    } else if (phase_ == Phase::MeasuringTwo && twoStarted_ && active_ >= 2) {
        twoBytes_ += bytes;
        if (twoBytes_ >= 2 * kProgressMeasured)
            decide(bytesPerSecond(twoBytes_, now - *twoStarted_));
    }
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
    decide(bytesPerSecond(twoBytes_, now - *twoStarted_));
}

void LargeFileGate::decide(double twoRate)
{
    const double one = bytesPerSecond(oneBytes_, oneTook_);
    phase_ = twoRate >= kClearlyMore * one ? Phase::AllAtOnce : Phase::OneAtATime;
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
