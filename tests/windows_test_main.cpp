#include "application_setup.h"
#include "later_writes.h"
#include "settings_file.h"
#include "test_support.h"
#include "worker_count.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

QtMessageHandler qtHandler = nullptr;

// The offscreen platform says these of every window and run; they tell
// nothing here.
void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains("propagateSizeHints") || message.contains("XDG_RUNTIME_DIR"))
        return;
    if (qtHandler)
        qtHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char* argv[])
{
    qtHandler = qInstallMessageHandler(quietMessages);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // No run here tells the caller's desktop that it ended.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantro-tests-have-no-session-bus");
    QApplication app(argc, argv);
    vantro::setUpApplication(app);
    // Every window reads and writes its settings in a folder of this run's own:
    // the program folder holds no file, so they go to the config folder there.
    QTemporaryDir settingsFolder;
    vantro::settings::setSettingsFolderForTesting(settingsFolder.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsFolder.path()));
    // Runs through the window copy with workers on every machine alike.
    vantro::setWorkerCountOverride(vantro::test::kTestWorkers);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vantro::settings::waitUntilStored();  // before the folder goes
    return result;
}
