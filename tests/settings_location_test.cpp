// Where the settings file lives.

#include "case_names.h"
#include "settings_file.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <filesystem>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

struct PathCase {
    const char* name;
    const char* folder;
    const char* path;
};

class SettingsFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SettingsFilePathTest, BuildsThePathInTheFolder)
{
    EXPECT_EQ(settings::settingsFilePath(GetParam().folder), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFilePathTest,
                         ::testing::Values(
                             PathCase{"plain_folder", "/opt/vantro", "/opt/vantro/Vantro.ini"},
                             PathCase{"trailing_slash", "/opt/vantro/", "/opt/vantro/Vantro.ini"},
                             PathCase{"root_folder", "/", "/Vantro.ini"},
                             PathCase{"japanese_folder", "/home/山田/bin", "/home/山田/bin/Vantro.ini"}),
                         [](const auto& info) { return std::string(info.param.name); });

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
