#pragma once

// What the tests of the settings file layer share: a program folder and a
// configuration folder of their own, and the file's reads and writes.

#include "later_writes.h"
#include "settings_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vantro::test {

using Module1::getIni;
using Module1::putIni;

// A program folder and a configuration folder of their own, both removed
// afterwards; the real ~/.config is never touched.
class SettingsFileTest : public ::testing::Test {
protected:
    SettingsFileTest()
    {
        char pattern[] = "/tmp/vantro-settings-XXXXXX";
        root = ::mkdtemp(pattern);
        program = root / "program";
        config = root / "config";
        fs::create_directory(program);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(QString::fromStdString(config.native())));
        settings::setSettingsFolderForTesting(QString::fromStdString(program.native()));
    }

    ~SettingsFileTest() override
    {
        settings::waitUntilStored();  // nothing written into the next test's folders
        settings::setSettingsFolderForTesting({});
        qunsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    fs::path iniPath() const { return program / "Vantro.ini"; }
    fs::path configIni() const { return config / "Vantro" / "Vantro.ini"; }
    void writeIni(const std::string& bytes) const { std::ofstream(iniPath(), std::ios::binary) << bytes; }
    std::string ini() const { return readFile(iniPath()); }

    // Every name in the program folder, to see that no temporary stayed.
    std::vector<std::string> programEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(program))
            names.push_back(entry.path().filename().native());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path program;
    fs::path config;
};

} // namespace vantro::test
