// One window per user session: the real program started twice on the private
// X server, with no window manager, seen through the server's own records.

#include "child_process.h"
#include "private_session.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Child;
using support::ChildResult;
using support::ChildSetup;

const fs::path kProgram = VANTRO_PROGRAM;

// The X server's view of the top-level windows, from a connection of the
// test's own, doing what a window manager or another program would.
class XScreen {
public:
    explicit XScreen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~XScreen()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool open() const { return display_ != nullptr; }

    // The program's main window: the top-level window with its pid and a
    // class (Qt's client leader and selection window have none). 0 if none.
    Window windowOf(pid_t pid)
    {
        for (Window window : topLevels())
            if (pidOf(window) == static_cast<long>(pid) && hasClass(window))
                return window;
        return 0;
    }

    bool viewable(Window window)
    {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // Above every other mapped top-level window.
    bool onTop(Window window)
    {
        const std::vector<Window> windows = topLevels();  // bottom to top
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if (viewable(*it))
                return *it == window;
        return false;
    }

    bool hasFocus(Window window)
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        for (; focus != 0 && focus != PointerRoot; focus = parentOf(focus))
            if (focus == window)
                return true;
        return false;
    }

    // A window of another program over the whole screen, with the focus.
    Window coverTheScreen()
    {
        const int screen = DefaultScreen(display_);
        const Window cover = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                                 DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0,
                                                 0, WhitePixel(display_, screen));
        XMapRaised(display_, cover);
        XSync(display_, False);
        eventually([&] { return viewable(cover); });
        XSetInputFocus(display_, cover, RevertToParent, CurrentTime);
        XSync(display_, False);
        return cover;
    }

    // What a window manager does to minimize a window (ICCCM 4.1.4): it
    // unmaps the window and marks it iconic in WM_STATE.
    void iconify(Window window)
    {
        const Atom wmState = XInternAtom(display_, "WM_STATE", False);
        const long state[2] = {IconicState, 0};
        XChangeProperty(display_, window, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
        XUnmapWindow(display_, window);
        XSync(display_, False);
    }

    // What `xdotool windowclose` does: the window goes, without being asked.
    void destroy(Window window)
    {
        XDestroyWindow(display_, window);
        XSync(display_, False);
    }

    // A click of the first button at a point of the window, through XTEST.
    void clickAt(Window window, int x, int y)
    {
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

private:
    std::vector<Window> topLevels()
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        XSync(display_, False);
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return {};
        std::vector<Window> windows(children, children + count);
        XFree(children);
        return windows;
    }

    Window parentOf(Window window)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count))
            return 0;
        XFree(children);
        return parent == root ? 0 : parent;
    }

    long pidOf(Window window)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom netWmPid = XInternAtom(display_, "_NET_WM_PID", False);
        long pid = -1;
        if (XGetWindowProperty(display_, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success && data && items == 1)
            pid = *reinterpret_cast<long*>(data);
        XFree(data);
        return pid;
    }

    bool hasClass(Window window)
    {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint))
            return false;
        XFree(hint.res_name);
        XFree(hint.res_class);
        return true;
    }

    Display* display_;
};

// The program on the private display, in a runtime folder of the test's own,
// so that each test is a session of its own.
class SingleWindow : public TransferTest {
protected:
    void SetUp() override
    {
        PrivateSession& session = privateSession();
        if (!session.hasDisplay())
            GTEST_SKIP() << session.whyNoDisplay();
        screen = std::make_unique<XScreen>(session.displayName());
        ASSERT_TRUE(screen->open());
        runtime = root / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setup.env = {"DISPLAY=" + session.displayName(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime.native()};
    }

    std::unique_ptr<Child> startWindow() const { return std::make_unique<Child>(kProgram, std::vector<std::string>{}, setup); }

    // Waits until the child's main window is on the screen; 0 if it is not.
    Window windowShownBy(Child& child)
    {
        Window window = 0;
        eventually([&] { return (window = screen->windowOf(child.pid())) != 0 && screen->viewable(window); });
        return window;
    }

    std::unique_ptr<XScreen> screen;
    fs::path runtime;
    ChildSetup setup;
};

enum class Before { Covered, Minimized };

struct RaiseCase {
    const char* name;
    Before before;
};

class SecondStart : public SingleWindow, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(SecondStart, BringsTheFirstWindowToTheFrontAndEnds)
{
    const std::unique_ptr<Child> first = startWindow();
    const Window window = windowShownBy(*first);
    ASSERT_NE(window, 0u) << "the first window did not appear";
    screen->coverTheScreen();
    ASSERT_FALSE(screen->onTop(window));
    if (GetParam().before == Before::Minimized) {
        screen->iconify(window);
        ASSERT_FALSE(screen->viewable(window));
        // The window sees its WM_STATE change long before a second program
        // is up; this only keeps a loaded machine from reordering the two.
        std::this_thread::sleep_for(300ms);
    }

    const auto started = Clock::now();
    const ChildResult second = Child(kProgram, {}, setup).finish(20s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(second.exited) << second.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_LT(took, 5s);
    std::cout << "second start ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    EXPECT_TRUE(eventually([&] { return screen->viewable(window); })) << "not shown normal again";
    EXPECT_TRUE(eventually([&] { return screen->onTop(window); })) << "not raised";
    EXPECT_TRUE(eventually([&] { return screen->hasFocus(window); })) << "not activated";
    EXPECT_TRUE(first->running()) << "the first window went";
}

INSTANTIATE_TEST_SUITE_P(, SecondStart,
                         ::testing::Values(RaiseCase{"covered_by_another_window", Before::Covered},
                                           RaiseCase{"minimized", Before::Minimized}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleWindow, AKilledWindowDoesNotStopTheNextStart)
{
    {
        const std::unique_ptr<Child> killed = startWindow();
        ASSERT_NE(windowShownBy(*killed), 0u);
        ::kill(killed->pid(), SIGKILL);
        killed->finish(10s);
    }
    const std::unique_ptr<Child> next = startWindow();
    const Window window = windowShownBy(*next);
    EXPECT_NE(window, 0u) << "no window after the killed one";
    EXPECT_TRUE(next->running());

    screen->coverTheScreen();
    const ChildResult third = Child(kProgram, {}, setup).finish(20s);
    EXPECT_EQ(third.status, 0) << "the new window answers: " << third.err;
    EXPECT_TRUE(eventually([&] { return screen->onTop(window); }));
}

// The window's GO button, in pixels of its client area, as the layout places it.
constexpr int kGoX = 205;
constexpr int kGoY = 101;

// A window destroyed by another client, idle or during a run: the program
// ends as a close ends it, and the next start opens a window of its own.
class DestroyedWindow : public SingleWindow {
protected:
    void SetUp() override
    {
        SingleWindow::SetUp();
        config = root / "config";
        fs::create_directories(config / "Vantro");
        setup.env.push_back("XDG_CONFIG_HOME=" + config.native());
    }

    std::string settingsText() const { return readFile(config / "Vantro" / "Vantro.ini"); }

    void expectTheNextStartOpensAWindow()
    {
        const std::unique_ptr<Child> next = startWindow();
        EXPECT_NE(windowShownBy(*next), 0u) << "no window after the destroyed one";
        EXPECT_TRUE(next->running());
    }

    fs::path config;
};

TEST_F(DestroyedWindow, WhileIdleTheProgramStoresItsPlaceAndEnds)
{
    const std::unique_ptr<Child> first = startWindow();
    const Window window = windowShownBy(*first);
    ASSERT_NE(window, 0u);
    screen->destroy(window);
    const ChildResult ended = first->finish(20s);
    ASSERT_TRUE(ended.exited) << "still running without its window";
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(settingsText().find("[Location]"), std::string::npos) << settingsText();
    expectTheNextStartOpensAWindow();
}

TEST_F(DestroyedWindow, DuringARunTheRunStopsWithWholeFilesAndTheProgramEnds)
{
    constexpr int kFiles = 48;
    const std::string block(8 << 20, 'v');
    for (int i = 0; i < kFiles; ++i)
        writeFile("f" + std::to_string(i), block);
    std::ofstream(config / "Vantro" / "Vantro.ini")
        << "[Folder1]\nIN=" << src.native() << "\nOUT=" << dst.native() << "\nMODE=0\n";
    const std::unique_ptr<Child> first = startWindow();
    const Window window = windowShownBy(*first);
    ASSERT_NE(window, 0u);
    screen->clickAt(window, kGoX, kGoY);
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(dst); }, 20s)) << "the run did not start";
    screen->destroy(window);
    const ChildResult ended = first->finish(60s);
    ASSERT_TRUE(ended.exited) << "still running without its window";
    EXPECT_EQ(ended.status, 0) << ended.err;
    int copied = 0;
    for (const auto& entry : fs::directory_iterator(dst)) {
        EXPECT_EQ(entry.path().filename().native().front(), 'f') << "left behind: " << entry.path();
        EXPECT_EQ(fs::file_size(entry.path()), block.size()) << entry.path();
        ++copied;
    }
    EXPECT_LT(copied, kFiles) << "the run was not stopped";
    std::cout << copied << " of " << kFiles << " files copied before the stop\n";
    expectTheNextStartOpensAWindow();
}

TEST_F(SingleWindow, ACommandLineRunAndAWindowDoNotWaitForEachOther)
{
    writeFile("a.txt", "a");
    const std::vector<std::string> copy = {"--in", src.native(), "--out", dst.native()};
    const std::unique_ptr<Child> window = startWindow();
    ASSERT_NE(windowShownBy(*window), 0u);
    const ChildResult beside = Child(kProgram, copy, setup).finish(20s);
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(readFile(dst / "a.txt"), "a");
    EXPECT_TRUE(window->running());
    window->finish(0ms);

    // A command-line run held still does not keep a window from opening.
    fs::remove(dst / "a.txt");
    Child held(kProgram, copy, setup);
    ::kill(held.pid(), SIGSTOP);
    const std::unique_ptr<Child> next = startWindow();
    EXPECT_NE(windowShownBy(*next), 0u) << "the window waited for the command line";
    ::kill(held.pid(), SIGCONT);
    const ChildResult resumed = held.finish(20s);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(readFile(dst / "a.txt"), "a");
}

// A runtime folder that another user could enter or own is not used: a socket
// of theirs there could pass for the window. The private folder in /tmp is.
struct RuntimeFolderCase {
    const char* name;
    fs::perms mode;
    bool nobodys;
};

class UnsafeRuntimeFolder : public SingleWindow, public ::testing::WithParamInterface<RuntimeFolderCase> {
protected:
    // The killed window's socket and lock in /tmp, which the next start
    // would clear; no test leaves them.
    void TearDown() override
    {
        const std::string display = privateSession().hasDisplay() ? privateSession().displayName().substr(1) : "";
        const fs::path folder = "/tmp/vantro-" + std::to_string(::geteuid());
        std::error_code ignored;
        for (const char* end : {".socket", ".lock"})
            fs::remove(folder / ("vantro-xcb-_" + display + end), ignored);
    }
};

TEST_P(UnsafeRuntimeFolder, IsNotUsedAndTheWindowIsStillFound)
{
    const RuntimeFolderCase& c = GetParam();
    if (c.nobodys && ::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a folder to another user";
    fs::permissions(runtime, c.mode);
    if (c.nobodys) {
        ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    }
    const std::unique_ptr<Child> first = startWindow();
    const Window window = windowShownBy(*first);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(fs::is_empty(runtime)) << "nothing of the window's in a folder that is not private";
    const ChildResult second = Child(kProgram, {}, setup).finish(20s);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(first->running());
}

INSTANTIATE_TEST_SUITE_P(, UnsafeRuntimeFolder,
                         ::testing::Values(RuntimeFolderCase{"open_to_all", fs::perms::all, false},
                                           RuntimeFolderCase{"readable_by_others",
                                                             fs::perms::owner_all | fs::perms::group_read
                                                                 | fs::perms::group_exec
                                                                 | fs::perms::others_read
                                                                 | fs::perms::others_exec,
                                                             false},
                                           RuntimeFolderCase{"another_user_s", fs::perms::owner_all, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
