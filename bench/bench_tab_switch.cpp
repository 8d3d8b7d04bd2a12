// A tab switch while a large file is copied: the window's thread must take
// the key at once, whatever the disk is doing meanwhile.

#include "bench_tab_switch.h"

#include "application_setup.h"
#include "form1.h"
#include "later_writes.h"
#include "settings_file.h"
#include "tab_strip.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vantro::bench {
namespace {

// The pace also bounds the idle phase: ten presses at 500 ms take about 5 s, well inside the 20 s
// that idlePresses waits.
constexpr int kPressIntervalMs = 500;
constexpr int kIdlePresses = 10;
constexpr std::int64_t kLargeFileBytes = std::int64_t{4} << 30;
// The median goal becomes the goal of the row; the slowest one is only printed in its note.
constexpr double kMedianGoalMs = 50;
constexpr double kSlowestGoalMs = 150;

// Ctrl+Tab as a keyboard gives it, on a connection of its own.
class CtrlTab {
public:
    CtrlTab() : display_(XOpenDisplay(nullptr))
    {
        // A throw from the constructor means the destructor never runs, so XCloseDisplay is not
        // reached with a null display.
        if (!display_)
            throw std::runtime_error("no X display for the key presses");
    }
    ~CtrlTab() { XCloseDisplay(display_); }
    CtrlTab(const CtrlTab&) = delete;
    CtrlTab& operator=(const CtrlTab&) = delete;

    void press()
    {
        const KeyCode control = XKeysymToKeycode(display_, XStringToKeysym("Control_L"));
        const KeyCode tab = XKeysymToKeycode(display_, XStringToKeysym("Tab"));
        // Control goes down before Tab and up after it, as a hand would do it; in another order
        // the window would see a plain Tab. Xlib buffers requests, so without the flush the keys
        // could stay in this process while the clock already runs.
        XTestFakeKeyEvent(display_, control, True, CurrentTime);
        XTestFakeKeyEvent(display_, tab, True, CurrentTime);
        XTestFakeKeyEvent(display_, tab, False, CurrentTime);
        XTestFakeKeyEvent(display_, control, False, CurrentTime);
        XFlush(display_);
    }

private:
    Display* display_;
};

// Presses every interval while told to, and times each press to the change.
class Presser : public QObject {
public:
    Presser(Form1& form, std::function<bool()> keepOn) : form_(form), keepOn_(std::move(keepOn))
    {
        // Only a change that follows a press is timed. The clock is made invalid afterwards, which
        // both lets pressAgain send the next press and keeps a change that no press caused out of
        // the times.
        connect(form.TabStrip1->tabBar(), &QTabBar::currentChanged, this, [this] {
            if (pressed_.isValid())
                times.push_back(pressed_.nsecsElapsed() / 1e6);
            pressed_.invalidate();
        });
        connect(&timer_, &QTimer::timeout, this, &Presser::pressAgain);
        timer_.start(kPressIntervalMs);
    }

    std::vector<double> times;

private:
    void pressAgain()
    {
        // Once keepOn_ says no, the timer stops for good; nothing starts it again, even if the
        // condition would hold later.
        if (!keepOn_()) {
            timer_.stop();
            return;
        }
        // One press at a time is under way, so each change belongs to a known press. A switch that
        // takes 1200 ms gives one time of 1200 ms, and the ticks that come meanwhile send nothing:
        // a slow window gives fewer times, not overlapping ones.
        if (pressed_.isValid())
            return;  // the last one has not come through yet
        // The clock starts before the keys are sent, so the time includes their way through the X
        // server.
        pressed_.start();
        keys_.press();
    }

    Form1& form_;
    std::function<bool()> keepOn_;
    CtrlTab keys_;
    QTimer timer_;
    QElapsedTimer pressed_;
};

// Answers the final message as soon as it shows.
void answerTheFinalMessage()
{
    // A polling timer works here because a modal box runs an event loop of its own, in which the
    // timer still fires. The text is not looked at: the active message box is answered whatever it
    // says, up to about 20 ms after it shows, and run_ms includes that wait.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Ok)->click();
    });
    timer->start(20);
}

std::vector<double> idlePresses(Form1& form)
{
    int left = kIdlePresses;
    // The countdown is read before it is lowered, so it says yes for 10 down to 1 and no at 0.
    Presser presser(form, [&left] { return left-- > 0; });
    QElapsedTimer waited;
    waited.start();
    // The time limit ends the wait when presses get lost, for example because another window has
    // the focus; the result then holds fewer than ten times.
    while (presser.times.size() < kIdlePresses && waited.elapsed() < 20'000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return presser.times;
}

void printTimes(const char* prefix, const std::vector<double>& times)
{
    std::printf("%s_median_ms=%.3f %s_max_ms=%.3f ", prefix, median(times), prefix, maxOf(times));
}

} // namespace

int runTabSwitchCommand(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantro_bench run-tab-switches SRC DST\n");
        return 2;
    }
    // Qt sees only the program name, so SRC and DST cannot be taken for its own options.
    // QApplication keeps a reference to this int, which therefore has to live as long as app.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    setUpApplication(app);
    // Declared before the form, so the folder is deleted only after the window is gone.
    QTemporaryDir settingsFolder;
    settings::setSettingsFolderForTesting(settingsFolder.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsFolder.path()));

    Form1 form;
    form.show();
    form.activateWindow();
    QElapsedTimer shown;
    shown.start();
    // The faked keys go to whatever window has the focus, so presses wait for the form to be
    // active. After 10 s it goes on regardless.
    while (!form.isActiveWindow() && shown.elapsed() < 10'000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const std::vector<double> idle = idlePresses(form);
    form.Text1[0]->setText(QFile::decodeName(argv[2]));
    form.Text1[1]->setText(QFile::decodeName(argv[3]));

    answerTheFinalMessage();
    // The first tick comes 500 ms from here, and one that finds no current run ends the pressing.
    // The click queued below has to have started the run by then.
    Presser presser(form, [&form] { return form.currentRun() != nullptr; });
    // Every switch then stores a changed profile, the most the settings
    // file is ever written.
    QObject::connect(form.TabStrip1->tabBar(), &QTabBar::currentChanged, &form, [&form](int index) {
        form.Text1[1]->setText(form.Text1[1]->text() + QString::number(index));
    });
    QElapsedTimer run;
    // The whole run and its message, then the end.
    QTimer::singleShot(0, &form, [&] {
        run.start();
        form.Command1_Click();
        QApplication::quit();
    });
    QApplication::exec();
    // Later writes still need the temporary settings folder, which goes when this function
    // returns.
    settings::waitUntilStored();
    printTimes("idle", idle);
    std::printf("switches=%zu ", presser.times.size());
    printTimes("run", presser.times);
    std::printf("run_ms=%lld\n", static_cast<long long>(run.elapsed()));
    // Without a single timed switch there is no median to report; the 4 makes the calling
    // benchmark throw.
    return presser.times.empty() ? 4 : 0;
}

std::vector<Headline> tabSwitchesDuringALargeCopy(Desk& desk, std::int64_t chosenBytes)
{
    const std::int64_t bytes = chosenBytes > 0 ? chosenBytes : kLargeFileBytes;
    char name[64];
    std::snprintf(name, sizeof name, "Ctrl+Tab during 1 x %.1f GB", static_cast<double>(bytes) / (1 << 30));
    const fs::path source = desk.dir / "tab-src";
    const StopFile file = makeStopFile(source, bytes);
    if (!file.why.empty())
        return {skippedRow(name, file.why)};
    const fs::path dest = desk.dir / "tab-dst";
    fs::create_directories(dest);
    const ChildResult result =
        runChild({selfPath().native(), "run-tab-switches", source.native(), dest.native()}, desk.xcb);
    // Both folders go before the status is looked at, so a failed child does not leave gigabytes
    // behind.
    fs::remove_all(source);
    fs::remove_all(dest);
    if (result.status != 0)
        throw std::runtime_error("run-tab-switches failed: " + result.err);
    Headline row;
    row.name = name;
    row.against = "-";
    row.figure = field(result.out, "run_median_ms");
    row.unit = Unit::Milliseconds;
    row.goal = kMedianGoalMs;
    char note[200];
    std::snprintf(note, sizeof note, "median of %.0f presses; slowest %.1f ms (goal %.0f); idle median %.1f ms, "
                  "slowest %.1f ms; the run %.1f s", field(result.out, "switches"), field(result.out, "run_max_ms"),
                  kSlowestGoalMs, field(result.out, "idle_median_ms"), field(result.out, "idle_max_ms"),
                  field(result.out, "run_ms") / 1000);
    row.notes.emplace_back(note);
    return {row};
}

} // namespace vantro::bench
