// The settings file layer on real files in a temporary program folder: what
// stands in place of the file, read-only files and folders, a full disk,
// permission bits, links and owners, and so where reads and writes go, for
// root and for an ordinary user.

#include "settings_file.h"
#include "settings_file_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vantro::test {
namespace {

// Each test lays out a program folder, puts something at or near Vantro.ini, then sends the one
// key IN of section A through putIni and getIni. What counts is what is left on disk: the exact
// bytes, the names in the program folder, the mode and owner, and whether the config folder came
// into being. Single tests come first; two tables of cases then cover who owns the file, the link
// and the folder. Setup that needs root or the write bit has to come before the privileges are
// lowered, and a test skips where the machine cannot provide its conditions.
TEST_F(SettingsFileTest, FolderInPlaceOfTheFileReadsEmptyAndStaysUntouched)
{
    fs::create_directory(iniPath());
    EXPECT_EQ(getIni("A", "IN"), "");
    putIni("A", "IN", "v");
    EXPECT_TRUE(fs::is_directory(iniPath()));
    EXPECT_TRUE(fs::is_empty(iniPath()));
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
    // The write is dropped, not diverted: a folder under the file's name does not send settings to
    // the config folder.
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(SettingsFileTest, FifoInPlaceOfTheFileDoesNotHang)
{
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of this
    // entry would stop the test here.
    ASSERT_EQ(::mkfifo(iniPath().c_str(), 0644), 0);
    EXPECT_EQ(getIni("A", "IN"), "");
    putIni("A", "IN", "v");
    EXPECT_TRUE(fs::is_fifo(iniPath()));
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

TEST_F(SettingsFileTest, ReadOnlyFileIsNotWritten)
{
    writeIni("[A]\nIN=old\n");
    fs::permissions(iniPath(), fs::perms::owner_read | fs::perms::group_read);
    // Root passes over permission bits, so the refusal must be made real for it too. The object
    // lives to the end of the test, which keeps the write and the reads after it under the same
    // conditions.
    PermissionsBind bind;
    if (!bind.ok())
        GTEST_SKIP() << "permission bits cannot be made to bind here";
    putIni("A", "IN", "new");
    EXPECT_EQ(ini(), "[A]\nIN=old\n");
    EXPECT_EQ(getIni("A", "IN"), "old");
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

TEST_F(SettingsFileTest, ReadOnlyFolderKeepsItsFileAndNoTemporary)
{
    writeIni("[A]\nIN=old\n");
    // Without the folder's write bit no temporary can be created or renamed here, though the file
    // itself may still be writable. The old text must survive even so, which rules out writing in
    // place as a way round. The fixture's destructor gives the owner's bits back so that the
    // folder can be removed.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec);
    PermissionsBind bind;
    if (!bind.ok())
        GTEST_SKIP() << "permission bits cannot be made to bind here";
    putIni("A", "IN", "new");
    EXPECT_EQ(getIni("A", "IN"), "old");
    EXPECT_EQ(ini(), "[A]\nIN=old\n");
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
    EXPECT_FALSE(fs::exists(config)) << "a file beside the program is used even when read-only";
}

TEST_F(SettingsFileTest, ProgramInstalledForAllUsersUsesTheConfigFolder)
{
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec);
    PermissionsBind bind;
    if (!bind.ok())
        GTEST_SKIP() << "permission bits cannot be made to bind here";
    EXPECT_EQ(settings::settingsPath(), QString::fromStdString(configIni().native()));
    EXPECT_EQ(getIni("A", "IN"), "");
    // The fixture only names the config folder and does not create it, so this write has to make
    // both that folder and Vantro inside it.
    putIni("A", "IN", "v");
    EXPECT_EQ(readFile(configIni()), "[A]\nIN=v\n");
    EXPECT_EQ(getIni("A", "IN"), "v");
    EXPECT_TRUE(programEntries().empty());
}

TEST_F(SettingsFileTest, FullDiskLeavesTheOldFileAndNoTemporary)
{
    // This comes before writeIni because a mount hides whatever the folder held until then.
    ScratchFilesystem disk(program, "64k");
    if (!disk.mounted())
        GTEST_SKIP() << "no scratch filesystem can be mounted here";
    writeIni("[A]\nIN=old\n");
    // 200,000 characters take at least 200,000 bytes, about three times the 65,536 of the disk, so
    // the write fails partway, after the old file has been stored.
    putIni("A", "IN", QString(200'000, u'x'));
    EXPECT_EQ(ini(), "[A]\nIN=old\n");
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

TEST_F(SettingsFileTest, PermissionBitsKeptOverAWrite)
{
    writeIni("[A]\nIN=old\n");
    // The mode is 0640. A fresh file under the common umask 022 would get 0644, so a write that
    // swaps in a new file has to carry the old bits over.
    fs::permissions(iniPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    putIni("A", "IN", "new");
    EXPECT_EQ(fs::status(iniPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SettingsFileTest, NewFileTakesItsBitsFromTheUmask)
{
    // The umask belongs to the whole process, so it is put back as soon as the write is done.
    const mode_t previous = ::umask(027);
    putIni("A", "IN", "v");
    ::umask(previous);
    // 0666 without the bits of 027 is 0640. The file is in the config folder although the program
    // folder is writable, because no file stood beside the program.
    EXPECT_EQ(fs::status(configIni()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SettingsFileTest, LinkedFileIsWrittenThroughItsLink)
{
    fs::create_directory(root / "dotfiles");
    std::ofstream(root / "dotfiles" / "vantro.ini") << "[A]\nIN=old\n";
    fs::create_symlink(root / "dotfiles" / "vantro.ini", iniPath());
    putIni("A", "IN", "new");
    // A rename onto the link's own path would leave a regular file here and the old text in
    // dotfiles.
    EXPECT_TRUE(fs::is_symlink(iniPath()));
    EXPECT_EQ(readFile(root / "dotfiles" / "vantro.ini"), "[A]\nIN=new\n");
    EXPECT_EQ(getIni("A", "IN"), "new");
}

// Uses lstat, so a link reports its own owner and not its target's. A missing path gives
// uid_t(-1), which matches neither user, so the comparison fails instead of passing by chance.
uid_t ownerOf(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

enum class Entry { File, LinkToFile, LinkToNothing };
enum class Owner { Me, Nobody };
enum class Place { BesideProgram, ConfigFolder };

// One Vantro.ini as someone left it, and where this user's settings then go.
struct PlaceCase {
    const char* name;
    Place at;         // where the entry is; a link to nothing sits beside the program otherwise
    Entry entry;
    // This and the mode have no effect for LinkToNothing, where no file is made.
    Owner fileOwner;  // of the file the entry is or names
    fs::perms mode;
    // Read for links alone; rows with a plain file put Me here, as Nobody would make the test skip
    // without root.
    Owner linkOwner;
    bool bound;       // root's override lowered, as for an ordinary user
    Place used;       // where reads and writes go
    // Counts when used equals at. In rows that are diverted, the write is expected to land
    // whatever stands here.
    bool written;     // whether a write lands there
};

class SettingsPlaceTest : public SettingsFileTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
    fs::path placePath(Place place) const { return place == Place::BesideProgram ? iniPath() : configIni(); }
    static uid_t uidOf(Owner owner) { return owner == Owner::Me ? ::geteuid() : kNobody; }
};

// Builds the entry with full privileges, lowers them if the row asks, makes one write, and then
// checks the place, the value read back and that the entry kept its kind, owner and mode.
TEST_P(SettingsPlaceTest, ReadsAndWritesWhereTheFileIsTheUsers)
{
    const PlaceCase& c = GetParam();
    if ((c.fileOwner == Owner::Nobody || c.linkOwner == Owner::Nobody) && ::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another user";
    const fs::path entry = placePath(c.at);
    // For links the real file lies in a third folder, so neither settings folder shows it except
    // through the link.
    const fs::path file = c.entry == Entry::File ? entry : root / "elsewhere" / "vantro.ini";
    fs::create_directories(entry.parent_path());
    if (c.entry != Entry::LinkToNothing) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "[A]\nIN=old\n";
        ASSERT_EQ(::chown(file.c_str(), uidOf(c.fileOwner), uidOf(c.fileOwner)), 0);
        // Set after the text is written, since an ordinary user could not open a 0444 file for
        // writing. It also makes the mode exact whatever the umask.
        fs::permissions(file, c.mode);
    }
    if (c.entry != Entry::File) {
        fs::create_symlink(file, entry);
        // lchown changes the link itself; chown would follow it and change the file's owner
        // instead.
        ASSERT_EQ(::lchown(entry.c_str(), uidOf(c.linkOwner), uidOf(c.linkOwner)), 0);
    }
    if (c.at == Place::ConfigFolder)
        fs::create_symlink(root / "nothing", iniPath());
    // Optional because unbound rows must keep root's override, and built this late because the
    // chown calls above need it. It stays in force until the test ends.
    std::optional<PermissionsBind> bind;
    if (c.bound && !bind.emplace().ok())
        GTEST_SKIP() << "permission bits cannot be made to bind here";

    EXPECT_EQ(settings::settingsPath(), QString::fromStdString(placePath(c.used).native()));
    putIni("A", "IN", "new");
    // An own read-only file has used equal to at and written false, so "old" is read back. Another
    // user's read-only file diverts to the config folder, so "new" is read from there.
    const bool landed = c.used != c.at || c.written;
    EXPECT_EQ(getIni("A", "IN"), landed ? "new" : "old");
    if (c.used == c.at && c.entry != Entry::LinkToNothing) {
        EXPECT_EQ(readFile(file), c.written ? "[A]\nIN=new\n" : "[A]\nIN=old\n");
    }
    // On a diversion the new value goes into the config folder and the file that was passed over
    // keeps its text.
    if (c.used != c.at) {
        EXPECT_EQ(readFile(configIni()), "[A]\nIN=new\n");
        if (c.entry != Entry::LinkToNothing) {
            EXPECT_EQ(readFile(file), "[A]\nIN=old\n");
        }
    }
    if (c.used == Place::BesideProgram) {
        EXPECT_FALSE(fs::exists(config));
    }
    if (c.entry != Entry::File) {
        EXPECT_TRUE(fs::is_symlink(entry)) << "the link stays";
    }
    if (c.entry != Entry::LinkToNothing) {
        // When root replaces another user's file, the new one would belong to root unless its
        // owner is set back.
        EXPECT_EQ(ownerOf(file), uidOf(c.fileOwner));
        EXPECT_EQ(fs::status(file).permissions(), c.mode);
    }
}

// The three modes are 0644, 0444 and 0666.
constexpr auto kReadWrite = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                            | fs::perms::others_read;
constexpr auto kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr auto kOpenToAll = kReadWrite | fs::perms::group_write | fs::perms::others_write;

// Neighbouring rows mostly differ in one column, which shows the rule. Beside the program, an own
// file is used even when read-only, and then not written. Another user's 0644 file is written by
// root but sends a bound user to the config folder, while 0666 is shared. A link is followed there
// when both it and its file are the user's own, so even a 0666 target of someone else is refused.
// In the config folder there is no further place to turn to, so such a link is still read but not
// written.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPlaceTest,
    ::testing::Values(
        PlaceCase{"own_file_is_written", Place::BesideProgram, Entry::File, Owner::Me, kReadWrite, Owner::Me,
                  false, Place::BesideProgram, true},
        PlaceCase{"a_read_only_file_is_never_replaced", Place::BesideProgram, Entry::File, Owner::Me, kReadOnly,
                  Owner::Me, false, Place::BesideProgram, false},
        PlaceCase{"a_read_only_file_is_never_replaced_by_an_ordinary_user", Place::BesideProgram, Entry::File,
                  Owner::Me, kReadOnly, Owner::Me, true, Place::BesideProgram, false},
        PlaceCase{"root_replaces_another_user_s_file_and_keeps_its_owner", Place::BesideProgram, Entry::File,
                  Owner::Nobody, kReadWrite, Owner::Me, false, Place::BesideProgram, true},
        PlaceCase{"another_user_s_read_only_file_sends_root_to_the_config_folder", Place::BesideProgram,
                  Entry::File, Owner::Nobody, kReadOnly, Owner::Me, false, Place::ConfigFolder, true},
        PlaceCase{"another_user_s_file_sends_an_ordinary_user_to_the_config_folder", Place::BesideProgram,
                  Entry::File, Owner::Nobody, kReadWrite, Owner::Me, true, Place::ConfigFolder, true},
        PlaceCase{"a_file_open_to_all_is_shared", Place::BesideProgram, Entry::File, Owner::Nobody, kOpenToAll,
                  Owner::Me, true, Place::BesideProgram, true},
        PlaceCase{"a_link_to_an_own_file_is_written_through", Place::BesideProgram, Entry::LinkToFile, Owner::Me,
                  kReadWrite, Owner::Me, false, Place::BesideProgram, true},
        PlaceCase{"a_link_to_an_own_read_only_file_is_never_written_through", Place::BesideProgram,
                  Entry::LinkToFile, Owner::Me, kReadOnly, Owner::Me, false, Place::BesideProgram, false},
        PlaceCase{"a_link_to_another_user_s_file_is_not_written_through", Place::BesideProgram, Entry::LinkToFile,
                  Owner::Nobody, kOpenToAll, Owner::Me, false, Place::ConfigFolder, true},
        PlaceCase{"another_user_s_link_to_an_own_file_is_not_followed", Place::BesideProgram, Entry::LinkToFile,
                  Owner::Me, kReadWrite, Owner::Nobody, false, Place::ConfigFolder, true},
        PlaceCase{"a_link_to_nothing_sends_settings_to_the_config_folder", Place::BesideProgram,
                  Entry::LinkToNothing, Owner::Me, kReadWrite, Owner::Me, false, Place::ConfigFolder, true},
        PlaceCase{"own_file_in_the_config_folder_is_written", Place::ConfigFolder, Entry::File, Owner::Me,
                  kReadWrite, Owner::Me, false, Place::ConfigFolder, true},
        PlaceCase{"a_read_only_file_in_the_config_folder_is_left_alone", Place::ConfigFolder, Entry::File,
                  Owner::Me, kReadOnly, Owner::Me, false, Place::ConfigFolder, false},
        PlaceCase{"a_link_in_the_config_folder_to_an_own_file_is_written_through", Place::ConfigFolder,
                  Entry::LinkToFile, Owner::Me, kReadWrite, Owner::Me, false, Place::ConfigFolder, true},
        PlaceCase{"a_link_in_the_config_folder_to_another_user_s_file_is_read_not_written", Place::ConfigFolder,
                  Entry::LinkToFile, Owner::Nobody, kOpenToAll, Owner::Me, false, Place::ConfigFolder, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a child that has become nobody found; Ok when all went as expected.
enum ChildResult {
    Ok,
    WrongPlace,
    ReadSomeoneElses,
    ValueLost,
    // These two come from runAsNobody and not from the test's own steps. Their values must stay
    // apart from 0 to 3 above, or a failed start would pass for a finding.
    CouldNotBecomeNobody = kCouldNotBecomeNobody,
    NoChild = kNoChild
};

// The program folder as an installation leaves it, and where an ordinary
// user's settings then go.
struct OrdinaryUserCase {
    const char* name;
    // Decides who owns the program folder, and with it whether the child could create a file
    // there.
    bool folderIsTheirs;  // a copy of their own rather than one installed by root
    std::optional<fs::perms> rootsFile;  // root's Vantro.ini beside the program, if any
    Place used;
};

class SettingsAsOrdinaryUserTest : public SettingsFileTest,
                                   public ::testing::WithParamInterface<OrdinaryUserCase> {};

// Root prepares the folders, a child that has become nobody uses the settings, and root then
// inspects the files that are left.
TEST_P(SettingsAsOrdinaryUserTest, KeepsTheirSettings)
{
    const OrdinaryUserCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can become another user";
    // mkdtemp makes the folder 0700, which would keep nobody out of everything below it; this
    // opens it to 0755.
    fs::permissions(root, kReadWrite | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(config);
    // The child has to create Vantro in here, which it could not do in a folder owned by root.
    ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
    if (c.folderIsTheirs) {
        ASSERT_EQ(::chown(program.c_str(), kNobody, kNobody), 0);
    }
    if (c.rootsFile) {
        writeIni("[A]\nIN=root's\n");
        fs::permissions(iniPath(), *c.rootsFile);
    }
    const fs::path used = c.used == Place::BesideProgram ? iniPath() : config / "Vantro" / "Vantro.ini";
    // The child reports through its result code, and the order of the steps tells the failures
    // apart: first the path, then a read before any write, then the round trip.
    const int result = runAsNobody([&] {
        if (settings::settingsPath() != QString::fromStdString(used.native()))
            return WrongPlace;
        // Root's file holds a value for this key, so anything but an empty answer was read from a
        // file that is not this user's.
        if (!getIni("A", "IN").isEmpty())
            return ReadSomeoneElses;
        putIni("A", "IN", "mine");
        return getIni("A", "IN") == "mine" ? Ok : ValueLost;
    });
    if (result == CouldNotBecomeNobody) {
        GTEST_SKIP() << "cannot become nobody here";
    }
    EXPECT_EQ(result, Ok);
    EXPECT_EQ(readFile(used), "[A]\nIN=mine\n");
    // The owner shows that the child itself created the file.
    EXPECT_EQ(ownerOf(used), kNobody);
    if (c.rootsFile && c.used != Place::BesideProgram) {
        EXPECT_EQ(ini(), "[A]\nIN=root's\n");
        EXPECT_EQ(ownerOf(iniPath()), 0u);
    }
}

// Root's file is passed over at 0644, 0444 and even 0666. The 0666 row differs from the shared
// file in the table above in that the folder here belongs to root as well. The last row shows that
// owning a writable program folder is not enough: without a file in it, settings go to the config
// folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsAsOrdinaryUserTest,
    ::testing::Values(
        OrdinaryUserCase{"a_root_owned_file_beside_the_program_sends_an_ordinary_user_to_the_config_folder", false,
                         kReadWrite, Place::ConfigFolder},
        OrdinaryUserCase{"root_s_read_only_file_beside_the_program_sends_an_ordinary_user_to_the_config_folder",
                         false, kReadOnly, Place::ConfigFolder},
        OrdinaryUserCase{"root_s_file_open_to_all_in_root_s_folder_sends_an_ordinary_user_to_the_config_folder",
                         false, kOpenToAll, Place::ConfigFolder},
        OrdinaryUserCase{"a_program_installed_for_all_users_uses_the_config_folder", false, std::nullopt,
                         Place::ConfigFolder},
        OrdinaryUserCase{"an_ordinary_user_s_own_copy_without_a_file_uses_the_config_folder", true, std::nullopt,
                         Place::ConfigFolder}),
    [](const auto& info) { return std::string(info.param.name); });

// Place and content must be looked up afresh on each call. The first write goes to the config
// folder, a file then appearing beside the program takes over, and removing it brings "one" back;
// a remembered path or value would fail one of these steps.
TEST_F(SettingsFileTest, EachCallSeesChangesMadeBetweenCalls)
{
    putIni("A", "IN", "one");
    writeIni("[A]\nIN=two\n");
    EXPECT_EQ(getIni("A", "IN"), "two");
    fs::remove(iniPath());
    EXPECT_EQ(getIni("A", "IN"), "one") << "the config folder's file again";
    fs::remove(configIni());
    EXPECT_EQ(getIni("A", "IN"), "");
}

} // namespace
} // namespace vantro::test
