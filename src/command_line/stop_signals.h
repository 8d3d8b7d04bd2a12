#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vantro::cli {

// SIGINT, SIGTERM and SIGHUP stop a run as the cancel button does. The handler only
// writes the signal's number into a pipe; a notifier on the main thread,
// which waits in its event loop while the run goes on in its own thread,
// reads it and calls onStop.
class StopSignals : public QObject {
public:
    explicit StopSignals(std::function<void()> onStop);  // installs the handlers
    ~StopSignals() override;  // puts the default handlers back

    // Readable for good once a signal has been taken: a question waiting on
    // the terminal ends there.
    int stoppedDescriptor() const;

    // Takes a signal that has come, if any, and calls onStop.
    void takeSignal();

    // Waits at most timeoutMs for a signal, outside any event loop, and
    // takes it; true once one has been taken.
    bool waitForSignal(int timeoutMs);

    // The last signal taken; 0 while none came.
    int signalNumber() const { return signal_; }

private:
    std::function<void()> onStop_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int stopped_[2] = {-1, -1};
    int signal_ = 0;
};

} // namespace vantro::cli
