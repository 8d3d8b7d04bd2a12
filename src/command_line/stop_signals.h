#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vantro::cli {

// SIGINT and SIGTERM stop a run as the cancel button does. The handler only
// writes the signal's number into a pipe; a notifier on the thread that runs
// the core reads it when that thread lets events through, and sets
// cancelFlag there, so the run's state is touched by that thread alone.
class StopSignals : public QObject {
public:
    StopSignals();   // installs the handlers
    ~StopSignals() override;  // puts the default handlers back

    // Readable once a signal has come and not yet been taken.
    int descriptor() const;

    // Takes a signal that has come, if any, and cancels the run.
    void takeSignal();

    // The last signal taken; 0 while none came.
    int signalNumber() const { return signal_; }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    int signal_ = 0;
};

} // namespace vantro::cli
