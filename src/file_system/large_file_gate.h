#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vantro {

// How many large files a run copies at once where the disk may seek or the
// filesystem may be a network away. The first ones go one at a time, then two
// at once; where two deliver clearly more bytes a second than one did, every
// worker may take one from then on, otherwise they go on one at a time. What
// the disk says of itself (the rotational flag of a virtual disk, say) is
// not trusted alone. The rates are taken from the copies' progress where
// they tell it, so that the second file starts once the first has shown its
// rate, not once it has ended: files of gigabytes would otherwise go one by
// one for most of a run that could have copied them side by side.
class LargeFileGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit LargeFileGate(std::function<Clock::time_point()> now = Clock::now);
    LargeFileGate(const LargeFileGate&) = delete;
    LargeFileGate& operator=(const LargeFileGate&) = delete;

    // Held while one large file is copied.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        // The file's bytes are all copied; only such passes are measured,
        // where they told no progress.
        void copied(std::int64_t bytes) { copiedBytes_ = bytes; }
        // More of the file's bytes are copied.
        void progressed(std::int64_t bytes);

    private:
        friend class LargeFileGate;
        Pass(LargeFileGate& gate, Clock::time_point entered) : gate_(&gate), entered_(entered) {}
        LargeFileGate* gate_;
        Clock::time_point entered_;
        std::optional<std::int64_t> copiedBytes_;
        bool toldProgress_ = false;
        std::int64_t toldBytes_ = 0;
    };

    // Waits until one more large file may be copied.
    Pass enter();

    // How many large files may be copied at once now; 0 for any number.
    int streams() const;
    // How many wait in enter() to be let in.
    int waiting() const;

private:
    enum class Phase { MeasuringOne, MeasuringTwo, AllAtOnce, OneAtATime };

    void leave(const Pass& pass);
    void progressed(const Pass& pass, std::int64_t bytes);
    void endOfToldPassLocked(const Pass& pass, Clock::time_point now);
    void tellLocked(const Pass& pass, std::int64_t bytes, Clock::time_point now);
    void measureOne(std::int64_t bytes, Clock::duration took);
    void measureTwo(std::int64_t bytes, Clock::time_point now);
    void decide(double twoRate);
    int streamsLocked() const;

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::MeasuringOne;
    int active_ = 0;
    int waiting_ = 0;
    std::int64_t oneBytes_ = 0;
    Clock::duration oneTook_{};
    std::int64_t twoBytes_ = 0;
    int twoFiles_ = 0;
    std::optional<Clock::time_point> twoStarted_;
    std::int64_t oneProgress_ = 0;       // the bytes told by the passes measured alone
    Clock::duration oneProgressTook_{};  // and the time of those of them that have ended
};

} // namespace vantro
