// Where the settings file lives.

#include "settings_file.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <filesystem>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

struct PathCase {
    const char* folder;
    const char* path;
};

class SettingsFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SettingsFilePathTest, BuildsThePathInTheFolder)
{
    EXPECT_EQ(settings::settingsFilePath(GetParam().folder), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFilePathTest,
                         ::testing::Values(PathCase{"/opt/vantro", "/opt/vantro/Vantro.ini"},
                                           PathCase{"/opt/vantro/", "/opt/vantro/Vantro.ini"},
                                           PathCase{"/", "/Vantro.ini"},
                                           PathCase{"/home/山田/bin", "/home/山田/bin/Vantro.ini"}));

QString executableFolder()
{
    return QFile::decodeName(fs::canonical("/proc/self/exe").parent_path().native().c_str());
}

TEST(SettingsLocationTest, WithoutAnApplicationTheExecutablesFolderIsUsed)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(settings::settingsPath(), executableFolder() + "/Vantro.ini");
}

TEST(SettingsLocationTest, WithAnApplicationTheExecutablesFolderIsUsed)
{
    int argc = 1;
    char name[] = "settings_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    EXPECT_EQ(settings::settingsPath(), executableFolder() + "/Vantro.ini");
}

TEST(SettingsLocationTest, TestingFolderReplacesTheExecutablesFolder)
{
    settings::setSettingsFolderForTesting("/tmp");
    EXPECT_EQ(settings::settingsPath(), "/tmp/Vantro.ini");
    settings::setSettingsFolderForTesting({});
    EXPECT_EQ(settings::settingsPath(), executableFolder() + "/Vantro.ini");
}

} // namespace
} // namespace vantro::test
