/*
 * Carries a stop signal from the handler into ordinary code through a non-blocking pipe.
 * takeSignal drains it, called by the notifier in the event loop or by waitForSignal where no loop
 * runs, then marks a second pipe readable and calls onStop. The first pipe and the handlers are
 * process-wide, so two objects must not live at once.
 */
#include "stop_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vantro::cli {
namespace {

// A closed terminal (SIGHUP) stops a run as Ctrl+C and a kill do.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls here.
void onStopSignal(int number)
{
    // write may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The core's calls go on where a signal broke in; the pipe wakes the
    // thread that has to notice.
    action.sa_flags = SA_RESTART;
    for (const int number : kStopSignals)
        ::sigaction(number, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop))
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signalPipe[0] = signalPipe[1] = -1;
    if (::pipe2(stopped_, O_CLOEXEC | O_NONBLOCK) != 0)
        stopped_[0] = stopped_[1] = -1;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { takeSignal(); });
    setHandler(&onStopSignal);
}

StopSignals::~StopSignals()
{
    // Handlers go first: a later signal would otherwise write to a closed or reused descriptor.
    setHandler(SIG_DFL);
    notifier_.reset();
    for (int* fd : {&signalPipe[0], &signalPipe[1], &stopped_[0], &stopped_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

int StopSignals::stoppedDescriptor() const
{
    return stopped_[0];
}

void StopSignals::takeSignal()
{
    unsigned char byte = 0;
    bool taken = false;
    // Signals that piled up end in one onStop call, and the last number stays: SIGINT then SIGTERM
    // leaves 15.
    while (::read(signalPipe[0], &byte, 1) == 1) {
        signal_ = byte;
        taken = true;
    }
    if (!taken)
        return;
    const unsigned char once = 1;
    // The byte is not read here, so the descriptor stays readable; with the write end closed,
    // later signals skip this.
    if (stopped_[1] >= 0 && ::write(stopped_[1], &once, 1) == 1) {
        ::close(stopped_[1]);
        stopped_[1] = -1;
    }
    if (onStop_)
        onStop_();
}

bool StopSignals::waitForSignal(int timeoutMs)
{
    pollfd signalled{signalPipe[0], POLLIN, 0};
    if (::poll(&signalled, 1, timeoutMs) > 0)
        takeSignal();
    return signal_ != 0;
}

} // namespace vantro::cli
