#include "application_setup.h"
#include "settings_file.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vantro::setUpApplication(app);
    // Every window reads and writes its settings in a folder of this run's own.
    QTemporaryDir settingsFolder;
    vantro::settings::setSettingsFolderForTesting(settingsFolder.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
