// Where the settings file lives.

#include "case_names.h"
#include "settings_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <filesystem>
#include <fstream>
#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// Checks which Vantro.ini the program picks: the one beside the executable or the one under the
// configuration folder that the environment names. The choice hangs on state shared by the whole
// process, namely environment variables and the folder given to setSettingsFolderForTesting, so
// each test that asks settingsPath arranges that state first and puts it back afterwards.
// ScopedEnvironment and TemporaryFolder undo their part when they go out of scope, while the
// folder override has to be reset with an empty value. The last suite also varies who owns the
// folder and the file, and who runs the program.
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

// A slash is added only where the folder does not end in one, so "/opt/vantro/" gives no double
// slash and "/" gives "/Vantro.ini".
INSTANTIATE_TEST_SUITE_P(Cases, SettingsFilePathTest,
                         ::testing::Values(
                             PathCase{"plain_folder", "/opt/vantro", "/opt/vantro/Vantro.ini"},
                             PathCase{"trailing_slash", "/opt/vantro/", "/opt/vantro/Vantro.ini"},
                             PathCase{"root_folder", "/", "/Vantro.ini"},
                             PathCase{"japanese_folder", "/home/山田/bin", "/home/山田/bin/Vantro.ini"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes the native bytes the way Qt decodes file names, so that a std::filesystem path can be
// compared with the QString from settingsPath.
QString text(const fs::path& path)
{
    return QFile::decodeName(path.c_str());
}

// Sets or unsets one environment variable for its lifetime.
class ScopedEnvironment {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object; the
    // callers pass string literals.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The old value is copied before set() runs, because setenv may invalidate the pointer
        // that getenv returned. A variable that was not set leaves old_ empty, and the destructor
        // then unsets it again.
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~ScopedEnvironment() { set(old_); }
    // A copy would restore the old value a second time, possibly over a newer setting.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        // An empty string and no value are different here: "" sets the variable to nothing,
        // nullopt removes it. The config_home_empty and config_home_unset cases need both.
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

    const char* name_;
    std::optional<std::string> old_;
};

// A folder of the test's own, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vantro-location-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TemporaryFolder()
    {
        // The overload with an error code reports a failed removal there instead of throwing,
        // which in a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// One test for everything that looks at the folder of this very executable,
// since the tests run in parallel and the file put beside it is seen by all.
TEST(SettingsLocationTest, TheExecutablesFolderHoldsTheFileOnlyWhenOneIsThere)
{
    // The path is asked for both without and with an application object. Qt allows one at a time,
    // so none may exist before the one made below.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    TemporaryFolder config;
    // Declared after the folder, so the variable is restored before the folder it names is
    // removed.
    const ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path.native());
    const fs::path executableFolder = fs::canonical("/proc/self/exe").parent_path();
    const fs::path besideExecutable = executableFolder / "Vantro.ini";
    const QString inConfigFolder = text(config.path / "Vantro" / "Vantro.ini");
    // Stops before removeAfterwards exists, so a file found here is reported and not deleted.
    ASSERT_FALSE(fs::exists(besideExecutable)) << "left over from an earlier run";

    EXPECT_EQ(settings::settingsPath(), inConfigFolder);
    Module1::putIni("A", "IN", "v");
    EXPECT_FALSE(fs::exists(besideExecutable)) << "a write never creates the file beside the program";
    EXPECT_EQ(readFile(config.path / "Vantro" / "Vantro.ini"), "[A]\nIN=v\n");

    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // settingsPath looks.
    std::ofstream(besideExecutable) << "[A]\nIN=carried\n";
    // Takes the file away on every return from the test, since a file left there would change the
    // result of the next run.
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove(path); }
    } removeAfterwards{besideExecutable};
    EXPECT_EQ(settings::settingsPath(), text(besideExecutable)) << "without an application";
    {
        // QCoreApplication keeps references to argc and argv, so they are declared before it and
        // outlive it.
        int argc = 1;
        char name[] = "settings_tests";
        char* argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        EXPECT_EQ(settings::settingsPath(), text(besideExecutable)) << "with an application";
        // The configuration folder still holds IN=v from the write above, so "carried" proves that
        // the value came from the file beside the executable.
        EXPECT_EQ(Module1::getIni("A", "IN"), "carried");
    }

    // The override takes the place of the executable's folder. This folder has its Vantro.ini one
    // level down, in "Vantro", so nothing counts as lying beside the program.
    settings::setSettingsFolderForTesting(text(config.path));
    EXPECT_EQ(settings::settingsPath(), inConfigFolder) << "the testing folder holds no file";
    // An empty folder ends the override, and the executable's own folder counts again.
    settings::setSettingsFolderForTesting({});
    EXPECT_EQ(settings::settingsPath(), text(besideExecutable));
}

// Asks the password database by effective user id, so the answer does not depend on the HOME that
// a case has changed. Without an entry it is empty.
std::string passwordHome()
{
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_dir : "";
}

// Which configuration folder the environment names, with no file beside the
// program. "@" stands for a temporary folder, "~" for $HOME's.
struct ConfigHomeCase {
    const char* name;
    std::optional<std::string> configHome;  // XDG_CONFIG_HOME
    std::optional<std::string> home;        // HOME
    std::string expected;                   // "" for the password database's home
};

class ConfigHomeTest : public ::testing::TestWithParam<ConfigHomeCase> {};

// Works on its own copy and replaces only a leading "@": with /tmp/x as the folder, "@/home"
// becomes "/tmp/x/home". No value, "" and the relative "config" come back unchanged.
std::optional<std::string> expand(std::optional<std::string> value, const fs::path& temporary)
{
    if (value && value->starts_with('@'))
        value->replace(0, 1, temporary.native());
    return value;
}

TEST_P(ConfigHomeTest, SettingsGoWhereTheEnvironmentSays)
{
    const ConfigHomeCase& c = GetParam();
    TemporaryFolder program;
    TemporaryFolder temporary;
    // An empty program folder rules out a file beside the program, so only the environment
    // decides.
    settings::setSettingsFolderForTesting(text(program.path));
    const ScopedEnvironment configHome("XDG_CONFIG_HOME", expand(c.configHome, temporary.path));
    const ScopedEnvironment home("HOME", expand(c.home, temporary.path));
    const std::string base = c.expected.empty() ? passwordHome() + "/.config/Vantro" : *expand(c.expected, temporary.path);
    EXPECT_EQ(settings::settingsPath(), text(fs::path(base) / "Vantro.ini"));
    settings::setSettingsFolderForTesting({});
}

// A configuration folder that is unset, empty or relative falls back to .config under HOME, and a
// HOME that is unset or relative falls back to the password database.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigHomeTest,
    ::testing::Values(
        ConfigHomeCase{"config_home_named", "@/config", "@/home", "@/config/Vantro"},
        ConfigHomeCase{"config_home_unset", std::nullopt, "@/home", "@/home/.config/Vantro"},
        ConfigHomeCase{"config_home_empty", "", "@/home", "@/home/.config/Vantro"},
        ConfigHomeCase{"config_home_relative_is_ignored", "config", "@/home", "@/home/.config/Vantro"},
        ConfigHomeCase{"home_unset_takes_the_password_database_s", std::nullopt, std::nullopt, ""},
        ConfigHomeCase{"home_relative_takes_the_password_database_s", std::nullopt, "home", ""}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Runner { TestsUser, Nobody };  // the test's own user is root in CI
enum class Owner { Runner, Other };       // relative to whoever runs the program
// Counted from the runner too: when nobody runs the program, Others means the test's own user.
enum class File { None, Runners, Others };
enum class Place { BesideProgram, ConfigFolder };

// A program folder and what it holds, who starts the program, and where the
// settings then go.
struct FolderCase {
    const char* name;
    Runner runner;
    Owner folderOwner;
    File file;
    Place used;
};

class SettingsPlaceForAFolderTest : public ::testing::TestWithParam<FolderCase> {
protected:
    SettingsPlaceForAFolderTest()
        : program(temporary.path / "bin"),
          config(temporary.path / "config"),
          besideProgram(program / "Vantro.ini"),
          configHome("XDG_CONFIG_HOME", config.native())
    {
        // mkdtemp gives access to the owner alone. The added execute bits let nobody pass through
        // to the folders inside without being able to list this one.
        fs::permissions(temporary.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(program);
        fs::create_directory(config);
    }

    // Runs after a skip or a failed assertion as well, so the override does not reach the next
    // test.
    ~SettingsPlaceForAFolderTest() override { settings::setSettingsFolderForTesting({}); }

    uid_t runnerUid() const { return GetParam().runner == Runner::Nobody ? kNobody : ::geteuid(); }
    uid_t otherUid() const { return GetParam().runner == Runner::Nobody ? ::geteuid() : kNobody; }
    uid_t uidOf(Owner owner) const { return owner == Owner::Runner ? runnerUid() : otherUid(); }

    // Giving something to another user or becoming one takes root. A case with the test's own
    // user, folder and file needs neither.
    bool needsRoot() const
    {
        const FolderCase& c = GetParam();
        return c.runner == Runner::Nobody || c.folderOwner == Owner::Other || c.file == File::Others;
    }

    // The folder as an installation or a stick leaves it, readable by all.
    void lay()
    {
        // A failed ASSERT leaves only this method, so the caller wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        const FolderCase& c = GetParam();
        ASSERT_EQ(::chown(program.c_str(), uidOf(c.folderOwner), uidOf(c.folderOwner)), 0);
        ASSERT_EQ(::chown(config.c_str(), runnerUid(), runnerUid()), 0);
        if (c.file == File::None)
            return;
        std::ofstream(besideProgram) << "[A]\nIN=beside\n";
        const uid_t owner = c.file == File::Runners ? runnerUid() : otherUid();
        ASSERT_EQ(::chown(besideProgram.c_str(), owner, owner), 0);
        // Set explicitly so that the umask has no say: everyone can read the file, but an ordinary
        // user who does not own it cannot write it.
        ASSERT_EQ(::chmod(besideProgram.c_str(), 0644), 0);
    }

    // What the program started by the runner finds and writes; 0 when its
    // settings went to the expected place and nothing was made beside it.
    int startAsRunner()
    {
        const fs::path expected = GetParam().used == Place::BesideProgram ? besideProgram
                                                                           : config / "Vantro" / "Vantro.ini";
        // Reports by number, because the result has to come back through runAsNobody, which can
        // also answer kCouldNotBecomeNobody.
        const auto start = [&] {
            if (settings::settingsPath() != text(expected))
                return 1;
            Module1::putIni("A", "OUT", "written");
            if (GetParam().used == Place::ConfigFolder && Module1::getIni("A", "OUT") != "written")
                return 2;
            return 0;
        };
        return GetParam().runner == Runner::Nobody ? runAsNobody(start) : start();
    }

    // The order of these members matters: each path is built from the ones above it, and on
    // destruction the variable is restored before the folder is removed.
    TemporaryFolder temporary;
    fs::path program;
    fs::path config;
    fs::path besideProgram;
    ScopedEnvironment configHome;
};

TEST_P(SettingsPlaceForAFolderTest, UsesAFileBesideTheProgramOnlyWhenItIsTheRunnersAndCreatesNoneThere)
{
    const FolderCase& c = GetParam();
    if (needsRoot() && ::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a folder or a file to another user, or become one";
    ASSERT_NO_FATAL_FAILURE(lay());
    settings::setSettingsFolderForTesting(text(program));
    // Taken after lay(), so a Vantro.ini put there by the case is part of the expected names.
    const std::vector<std::string> before = namesIn(program);
    const int result = startAsRunner();
    if (result == kCouldNotBecomeNobody)
        GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(result, 0) << "1: another place; 2: the value written was lost";
    EXPECT_EQ(namesIn(program), before) << "nothing is made beside the program";
    // Equal names would not reveal a changed file, so its text is compared too.
    if (c.file != File::None && c.used == Place::ConfigFolder) {
        EXPECT_EQ(readFile(besideProgram), "[A]\nIN=beside\n") << "someone else's file is left alone";
    }
    if (c.used == Place::BesideProgram) {
        EXPECT_TRUE(fs::is_empty(config)) << "the config folder is not touched";
    }
}

// All twelve combinations of runner, folder owner and file. The folder's owner never changes the
// outcome: without a file the settings go to the config folder, with the runner's own file they
// stay beside the program, and with another's file they stay there only for root, who can write
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPlaceForAFolderTest,
    ::testing::Values(
        FolderCase{"own_folder_without_a_file", Runner::TestsUser, Owner::Runner, File::None, Place::ConfigFolder},
        FolderCase{"own_folder_with_an_own_file", Runner::TestsUser, Owner::Runner, File::Runners,
                   Place::BesideProgram},
        FolderCase{"own_folder_with_another_user_s_file_root_may_replace", Runner::TestsUser, Owner::Runner,
                   File::Others, Place::BesideProgram},
        FolderCase{"another_user_s_folder_without_a_file", Runner::TestsUser, Owner::Other, File::None,
                   Place::ConfigFolder},
        FolderCase{"another_user_s_folder_with_an_own_file", Runner::TestsUser, Owner::Other, File::Runners,
                   Place::BesideProgram},
        FolderCase{"another_user_s_folder_and_file_root_may_replace", Runner::TestsUser, Owner::Other,
                   File::Others, Place::BesideProgram},
        FolderCase{"ordinary_user_s_own_folder_without_a_file", Runner::Nobody, Owner::Runner, File::None,
                   Place::ConfigFolder},
        FolderCase{"ordinary_user_s_own_folder_with_their_file", Runner::Nobody, Owner::Runner, File::Runners,
                   Place::BesideProgram},
        FolderCase{"ordinary_user_s_own_folder_with_root_s_file", Runner::Nobody, Owner::Runner, File::Others,
                   Place::ConfigFolder},
        FolderCase{"installed_by_root_without_a_file", Runner::Nobody, Owner::Other, File::None, Place::ConfigFolder},
        FolderCase{"installed_by_root_with_the_user_s_file", Runner::Nobody, Owner::Other, File::Runners,
                   Place::BesideProgram},
        FolderCase{"installed_by_root_with_root_s_file", Runner::Nobody, Owner::Other, File::Others,
                   Place::ConfigFolder}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
