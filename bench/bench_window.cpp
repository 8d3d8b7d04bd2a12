#include "bench_window.h"

#include "application_setup.h"
#include "bench_child.h"
#include "form1.h"
#include "later_writes.h"
#include "settings_file.h"
#include "transfer_run.h"
#include "worker_count.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace vantro::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The first lines of the messages that end a run.
const QString kDoneText = QStringLiteral("処理を完了しました。");
const QString kCancelledText = QStringLiteral("処理をキャンセルしました。");

// How long a run may take before the child gives up on it.
constexpr int kDefaultTimeoutSeconds = 1800;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

QByteArray describe(QWidget* window)
{
    if (auto* box = qobject_cast<QMessageBox*>(window))
        return box->text().toUtf8();
    return window->metaObject()->className() + QByteArray(" ") + window->objectName().toUtf8();
}

// N of the line "処理できなかった項目が N 件あります。", 0 without it.
int failureCount(const QString& message)
{
    static const QRegularExpression line(QStringLiteral("処理できなかった項目が (\\d+) 件"));
    const QRegularExpressionMatch match = line.match(message);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// A timeout of a 1 ms timer is a moment the window handled input, so the
// longest wait between two of them is how long a click could go unanswered.
// The same timer answers the message that ends the run, and only that ends
// the event loop: GO may run the transfer inside its click or queue it for
// later, and the run is over either way only once its final message shows.
class RunWatcher {
public:
    RunWatcher()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }

    void goPressed()
    {
        go_ = last_ = Clock::now();
        running_ = true;
    }
    void counted() { counted_ = Clock::now(); }
    void stopPressed() { stop_ = Clock::now(); }
    // A stop from another process: the time it made its call, on the clock both share.
    void stopPressedAt(Clock::time_point at) { stop_ = at; }

    bool ended() const { return ended_; }
    bool cancelled() const { return message_.startsWith(kCancelledText); }
    bool isCounted() const { return counted_ != Clock::time_point{}; }
    bool isStopPressed() const { return stop_ != Clock::time_point{}; }
    int unexpected() const { return unexpected_; }
    const QString& message() const { return message_; }
    long ticks() const { return ticks_; }
    Clock::time_point go() const { return go_; }
    double runMs() const { return ended_ ? millisecondsBetween(go_, end_) : 0; }
    double countMs() const { return isCounted() ? millisecondsBetween(go_, counted_) : 0; }
    double stopMs() const { return ended_ && isStopPressed() ? millisecondsBetween(stop_, end_) : 0; }
    double maxGapMs() const { return std::chrono::duration<double, std::milli>(maxGap_).count(); }

private:
    void tick()
    {
        const auto now = Clock::now();
        if (running_) {
            maxGap_ = std::max(maxGap_, now - last_);
            last_ = now;
            ++ticks_;
        }
        QWidget* window = QApplication::activeModalWidget();
        if (window && window->isVisible())
            answer(window, now);
    }

    static bool isFinalMessage(const QMessageBox& box)
    {
        return box.text().startsWith(kDoneText) || box.text().startsWith(kCancelledText);
    }

    void answer(QWidget* window, Clock::time_point now)
    {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (!running_ || !box || !isFinalMessage(*box)) {
            // A question or a refusal: the run is not what was meant to be timed.
            std::fprintf(stderr, "vantro_bench: unexpected window: %s\n", describe(window).constData());
            ++unexpected_;
            window->close();
            return;
        }
        running_ = false;
        ended_ = true;
        end_ = now;
        message_ = box->text();
        box->button(QMessageBox::Ok)->click();
        // exit(), not quit(), which may first ask the main window to close.
        QCoreApplication::exit(0);
    }

    QTimer timer_;
    bool running_ = false;
    bool ended_ = false;
    int unexpected_ = 0;
    QString message_;
    long ticks_ = 0;
    Clock::time_point go_{}, last_{}, end_{}, counted_{}, stop_{};
    Clock::duration maxGap_{};
};

// Ends the process when the run has not shown its final message in time,
// also when the run stopped letting events through, which no timer of the
// event loop would notice.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] { watch(std::chrono::seconds(seconds)); })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; }))
            return;
        std::fprintf(stderr, "vantro_bench: no final message within %lld s; the run failed\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(5);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

bool isOnScreen(const Form1& form)
{
    return form.isVisible() && form.windowHandle() && form.windowHandle()->isExposed();
}

// The accessibility bridge was asked to be on, so GO waits for it to be up.
bool wantsAccessibility() { return !qEnvironmentVariableIsEmpty("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"); }

// Presses GO from a zero timer, as a click would come from the event loop:
// the run's own event points are then the only chances the window gets to
// handle input. Waits for the window to be exposed first, which the platform
// reports through the event loop, and for the accessibility bridge where it
// was asked for; gives up after a second, five seconds for the bridge.
class GoPress {
public:
    GoPress(Form1& form, RunWatcher& watcher) : form_(form), watcher_(watcher) { waited_.start(); }

    bool shown() const { return shown_; }
    bool accessible() const { return accessible_; }
    void schedule() { QTimer::singleShot(0, &form_, [this] { tryPress(); }); }

private:
    void tryPress()
    {
        shown_ = isOnScreen(form_);
        accessible_ = QAccessible::isActive();
        const bool ready = shown_ && (accessible_ || !wantsAccessibility());
        const int limit = wantsAccessibility() ? 5000 : 1000;
        if (!ready && waited_.elapsed() < limit) {
            schedule();
            return;
        }
        // A user's click leaves the focus on GO, which is then キャンセル.
        form_.Command1->setFocus(Qt::MouseFocusReason);
        watcher_.goPressed();
        form_.Command1->click();
    }

    Form1& form_;
    RunWatcher& watcher_;
    QElapsedTimer waited_;
    bool shown_ = false;
    bool accessible_ = false;
};

// How the user stops a run under way.
enum class StopBy {
    None,
    Space,  // a Space key press on the focused キャンセル button
    Close,  // a close request of the main window, as its title bar sends it
    Atspi,  // the action of the キャンセル button, done by an assistive tool through AT-SPI
};

// The assistive tool, in a process of its own as a screen reader is. Its
// questions are answered by the window's event loop, so waiting for its end
// lets events through.
class AtspiProbe {
public:
    AtspiProbe() { process_.setProcessChannelMode(QProcess::ForwardedErrorChannel); }

    void start(const char* mode)
    {
        process_.start(QStringLiteral(ATSPI_PROBE_PATH),
                       {QString::fromLatin1(mode), QString::fromUtf8(kRunningCaption)});
        started_ = true;
    }

    // Ends its input, which ends a watch, and returns what it printed; empty
    // when it was never started, failed, or took over 10 s.
    QByteArray finish()
    {
        if (!started_)
            return {};
        process_.closeWriteChannel();
        QElapsedTimer waited;
        waited.start();
        while (process_.state() != QProcess::NotRunning && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit ||
            process_.exitCode() != 0) {
            std::fprintf(stderr, "vantro_bench: the AT-SPI probe failed\n");
            process_.kill();
            process_.waitForFinished();
            return {};
        }
        return process_.readAllStandardOutput().trimmed();
    }

private:
    QProcess process_;
    bool started_ = false;
};

// The press_ns that the probe printed, on the steady clock.
std::optional<Clock::time_point> pressTime(const QByteArray& probeSaid)
{
    const int at = probeSaid.indexOf("press_ns=");
    if (at < 0)
        return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(probeSaid.mid(at + 9).toLongLong()));
}

// Once the run has been going for a while, counted and in its running
// state, stops it the way a user would: the events go into the window's
// queue as the platform's own would, and are handled when the run lets
// events through; or starts the probe that does the button's action. With
// watch, starts the probe that reads the tree and asks for the button's
// extents over the run.
class StopPress {
public:
    StopPress(Form1& form, RunWatcher& watcher, StopBy by, int afterMs, bool watch)
        : form_(form), watcher_(watcher), by_(by), afterMs_(afterMs), watch_(watch)
    {
        if (by_ == StopBy::None && !watch_)
            return;
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tryPress(); });
        timer_.start();
    }

    bool focused() const { return focused_; }
    QByteArray probeSaid() { return probe_.finish(); }

private:
    void tryPress()
    {
        if (watcher_.ended()) {
            timer_.stop();
            return;
        }
        const bool underWay = watcher_.go() != Clock::time_point{} && watcher_.isCounted() &&
                              form_.Command1->text() == QString::fromUtf8(kRunningCaption);
        if (!underWay)
            return;
        if (watch_) {
            timer_.stop();
            probe_.start("--watch");
            return;
        }
        if (millisecondsBetween(watcher_.go(), Clock::now()) < afterMs_)
            return;
        timer_.stop();
        QWindow* window = form_.windowHandle();
        focused_ = form_.focusWidget() == form_.Command1;
        watcher_.stopPressed();
        if (by_ == StopBy::Space) {
            QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
            QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "));
        } else if (by_ == StopBy::Close) {
            QCoreApplication::postEvent(window, new QCloseEvent);
        } else {
            probe_.start("--press");
        }
    }

    Form1& form_;
    RunWatcher& watcher_;
    StopBy by_;
    int afterMs_;
    bool watch_;
    AtspiProbe probe_;
    QTimer timer_;
    bool focused_ = false;
};

// The offscreen platform warns about every fixed-size window and XDG_RUNTIME_DIR
// is unset outside a desktop session; neither says anything about the run.
void dropPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("XDG_RUNTIME_DIR")))
        return;
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
}

} // namespace

namespace {

// What run-window was asked to do beyond its mode and folders.
struct WindowRunOptions {
    StopBy stopBy = StopBy::None;
    int stopAfterMs = 0;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    bool watchAtspi = false;
};

// A count of at least zero, or nothing.
std::optional<int> countIn(const char* text)
{
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || count < 0 || count > 1000000000)
        return std::nullopt;
    return static_cast<int>(count);
}

bool takeCount(int& argc, char** argv, const char* name, int& count)
{
    const char* value = nullptr;
    if (!takeOption(argc, argv, name, value))
        return false;
    if (!value)
        return true;
    const std::optional<int> parsed = countIn(value);
    if (parsed)
        count = *parsed;
    return parsed.has_value();
}

bool takeStopOption(int& argc, char** argv, StopBy& stopBy)
{
    const char* value = nullptr;
    if (!takeOption(argc, argv, "--stop", value))
        return false;
    if (!value)
        return true;
    if (std::strcmp(value, "space") == 0)
        stopBy = StopBy::Space;
    else if (std::strcmp(value, "close") == 0)
        stopBy = StopBy::Close;
    else if (std::strcmp(value, "atspi") == 0)
        stopBy = StopBy::Atspi;
    else
        return false;
    return true;
}

bool takeFlag(int& argc, char** argv, const char* name)
{
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0)
            continue;
        for (int j = i; j + 1 <= argc; ++j)
            argv[j] = argv[j + 1];  // argv[argc] stays null
        --argc;
        return true;
    }
    return false;
}

// The watch and a stop each have a probe of their own to start; one at a time.
bool takeWindowOptions(int& argc, char** argv, WindowRunOptions& options)
{
    options.watchAtspi = takeFlag(argc, argv, "--watch-atspi");
    return takeWorkersOption(argc, argv) && takeStopOption(argc, argv, options.stopBy) &&
           takeCount(argc, argv, "--stop-after-ms", options.stopAfterMs) &&
           takeCount(argc, argv, "--timeout-s", options.timeoutSeconds) && options.timeoutSeconds > 0 &&
           !(options.watchAtspi && options.stopBy != StopBy::None);
}

// What the probe said, with the time of its press taken as the stop's.
bool takeProbeResult(const QByteArray& probeSaid, const WindowRunOptions& options, RunWatcher& watcher)
{
    if (options.stopBy == StopBy::Atspi) {
        const std::optional<Clock::time_point> pressed = pressTime(probeSaid);
        if (pressed)
            watcher.stopPressedAt(*pressed);
        return pressed.has_value();
    }
    return !options.watchAtspi || !probeSaid.isEmpty();
}

// 0 when the run went as asked; otherwise what went wrong is on stderr.
int exitCodeOf(const RunWatcher& watcher, const WindowRunOptions& options, int failures)
{
    if (!watcher.ended() || watcher.unexpected() != 0) {
        std::fprintf(stderr, "vantro_bench: the run did not go from GO to its final message alone\n");
        return 4;
    }
    const bool wantsStop = options.stopBy != StopBy::None;
    if (watcher.cancelled() != wantsStop || watcher.isStopPressed() != wantsStop) {
        std::fprintf(stderr, "vantro_bench: the run %s\n",
                     wantsStop ? "ended before it could be stopped" : "was cancelled");
        return 4;
    }
    if (failures == 0)
        return 0;
    std::fprintf(stderr, "vantro_bench: %s\n", watcher.message().toUtf8().constData());
    return 3;
}

} // namespace

int runWindowCommand(int argc, char** argv)
{
    WindowRunOptions options;
    if (!takeWindowOptions(argc, argv, options) || argc != 5 ||
        (std::strcmp(argv[2], "copy") != 0 && std::strcmp(argv[2], "move") != 0)) {
        std::fprintf(stderr, "usage: vantro_bench run-window [--workers N] [--stop space|close|atspi] "
                             "[--stop-after-ms N] [--watch-atspi] [--timeout-s N] copy|move SRC DST\n");
        return 2;
    }
    const TransferMode mode = std::strcmp(argv[2], "copy") == 0 ? MODE_COPY : MODE_MOVE;
    const int workers = workerCount();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropPlatformNoise);
    int qtArgc = 1;  // SRC and DST are not Qt's options
    QApplication app(qtArgc, argv);
    setUpApplication(app);
    // The window stores its profile on GO; that goes here, not beside the binary.
    QTemporaryDir settingsFolder;
    if (!settingsFolder.isValid()) {
        std::fprintf(stderr, "vantro_bench: no temporary settings folder\n");
        return 1;
    }
    settings::setSettingsFolderForTesting(settingsFolder.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsFolder.path()));

    Form1 form;
    form.show();
    form.activateWindow();
    form.Text1[0]->setText(QFile::decodeName(argv[3]));
    form.Text1[1]->setText(QFile::decodeName(argv[4]));
    form.Combo1->setCurrentIndex(mode);

    RunWatcher watcher;
    int files = 0;
    setRunHookForTesting([&watcher, &form, &files] {
        watcher.counted();
        files = form.currentRun() ? form.currentRun()->result().totalFiles.load() : 0;
    });
    GoPress go(form, watcher);
    StopPress stop(form, watcher, options.stopBy, options.stopAfterMs, options.watchAtspi);
    QByteArray probeSaid;
    {
        const Watchdog watchdog(options.timeoutSeconds);
        go.schedule();
        QApplication::exec();
        probeSaid = stop.probeSaid();
    }
    settings::waitUntilStored();  // before the settings folder goes
    setRunHookForTesting({});
    if (!takeProbeResult(probeSaid, options, watcher)) {
        std::fprintf(stderr, "vantro_bench: the AT-SPI probe gave no result\n");
        return 4;
    }

    const int failures = failureCount(watcher.message());
    std::printf("run_ms=%.3f count_ms=%.3f input_gap_ms=%.3f ticks=%ld files=%d failures=%d unexpected=%d "
                "shown=%d a11y=%d stop_ms=%.3f stop_focused=%d cancelled=%d workers=%d platform=%s %s\n",
                watcher.runMs(), watcher.countMs(), watcher.maxGapMs(), watcher.ticks(), files,
                failures, watcher.unexpected(), go.shown() ? 1 : 0, go.accessible() ? 1 : 0, watcher.stopMs(),
                stop.focused() ? 1 : 0, watcher.cancelled() ? 1 : 0, workers,
                QGuiApplication::platformName().toUtf8().constData(), probeSaid.constData());
    std::fflush(stdout);
    return exitCodeOf(watcher, options, failures);
}

} // namespace vantro::bench
