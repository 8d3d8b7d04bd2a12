#include "bench_window.h"

#include "application_setup.h"
#include "bench_child.h"
#include "form1.h"
#include "settings_file.h"
#include "transfer_state.h"
#include "worker_count.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vantro::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The first line of the message that ends a run which was not cancelled.
const QString kDoneText = QStringLiteral("処理を完了しました。");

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
// The same timer answers the message that ends the run.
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

    bool ended() const { return ended_; }
    int unexpected() const { return unexpected_; }
    const QString& message() const { return message_; }
    long ticks() const { return ticks_; }
    double runMs() const { return ended_ ? millisecondsBetween(go_, end_) : 0; }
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

    void answer(QWidget* window, Clock::time_point now)
    {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (!running_ || !box || !box->text().startsWith(kDoneText)) {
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
    }

    QTimer timer_;
    bool running_ = false;
    bool ended_ = false;
    int unexpected_ = 0;
    QString message_;
    long ticks_ = 0;
    Clock::time_point go_{}, last_{}, end_{};
    Clock::duration maxGap_{};
};

bool isOnScreen(const Form1& form)
{
    return form.isVisible() && form.windowHandle() && form.windowHandle()->isExposed();
}

// Presses GO from a zero timer, as a click would come from the event loop:
// the run's own event points are then the only chances the window gets to
// handle input. Waits for the window to be exposed first, which the platform
// reports through the event loop; gives up after a second.
class GoPress {
public:
    GoPress(Form1& form, RunWatcher& watcher) : form_(form), watcher_(watcher) { waited_.start(); }

    bool shown() const { return shown_; }
    void schedule() { QTimer::singleShot(0, &form_, [this] { tryPress(); }); }

private:
    void tryPress()
    {
        shown_ = isOnScreen(form_);
        if (!shown_ && waited_.elapsed() < 1000) {
            schedule();
            return;
        }
        watcher_.goPressed();
        form_.Command1_Click();  // returns when the run and its final message are over
        QApplication::quit();
    }

    Form1& form_;
    RunWatcher& watcher_;
    QElapsedTimer waited_;
    bool shown_ = false;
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

int runWindowCommand(int argc, char** argv)
{
    if (!takeWorkersOption(argc, argv) || argc != 5 ||
        (std::strcmp(argv[2], "copy") != 0 && std::strcmp(argv[2], "move") != 0)) {
        std::fprintf(stderr, "usage: vantro_bench run-window [--workers N] copy|move SRC DST\n");
        return 2;
    }
    const TransferMode mode = std::strcmp(argv[2], "copy") == 0 ? MODE_COPY : MODE_MOVE;
    const int workers = workerCountFor(argv[3], argv[4]);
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

    Form1 form;
    form.show();
    form.Text1[0]->setText(QFile::decodeName(argv[3]));
    form.Text1[1]->setText(QFile::decodeName(argv[4]));
    form.Combo1->setCurrentIndex(mode);

    RunWatcher watcher;
    GoPress go(form, watcher);
    go.schedule();
    QApplication::exec();

    const int failures = failureCount(watcher.message());
    std::printf("run_ms=%.3f input_gap_ms=%.3f ticks=%ld files=%d failures=%d unexpected=%d shown=%d "
                "workers=%d platform=%s\n",
                watcher.runMs(), watcher.maxGapMs(), watcher.ticks(), transferState().totalFiles, failures,
                watcher.unexpected(), go.shown() ? 1 : 0, workers,
                QGuiApplication::platformName().toUtf8().constData());
    if (!watcher.ended() || watcher.unexpected() != 0) {
        std::fprintf(stderr, "vantro_bench: the run did not go from GO to its final message alone\n");
        return 4;
    }
    if (failures == 0)
        return 0;
    std::fprintf(stderr, "vantro_bench: %s\n", watcher.message().toUtf8().constData());
    return 3;
}

} // namespace vantro::bench
