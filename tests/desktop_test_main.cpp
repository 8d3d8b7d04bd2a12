// The tests of the real window system: the windows on the xcb platform of a
// private X server, driven by real input through it.

#include "application_setup.h"
#include "later_writes.h"
#include "private_session.h"
#include "settings_file.h"
#include "test_support.h"
#include "worker_count.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string_view>

namespace {

bool onlyListing(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--gtest_list_tests")
            return true;
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (onlyListing(argc, argv)) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    // Before the application: the platform plugin and the accessibility
    // bridge connect to the session at start.
    vantro::test::PrivateSession session;
    vantro::test::setPrivateSession(&session);
    // The bridge is on as whenever a screen reader runs.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // Without a display the application still starts, and every test skips.
    qputenv("QT_QPA_PLATFORM", session.hasDisplay() ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    vantro::setUpApplication(app);
    QTemporaryDir settingsFolder;
    vantro::settings::setSettingsFolderForTesting(settingsFolder.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsFolder.path()));
    vantro::setWorkerCountOverride(vantro::test::kTestWorkers);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vantro::settings::waitUntilStored();  // before the folder goes
    return result;
}
