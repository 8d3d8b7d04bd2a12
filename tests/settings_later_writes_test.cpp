// Values stored for later: seen at once, written on the settings layer's own
// thread with one replacement of the file per batch, the last value winning.

#include "file_replacements.h"
#include "later_writes.h"
#include "settings_file_fixture.h"

#include <gtest/gtest.h>

namespace vantro::test {
namespace {

using settings::storeLater;
using settings::waitUntilStored;

// Starts each test with one stored value in the program folder, and ends it only when nothing
// waits to be written.
class LaterWrites : public SettingsFileTest {
protected:
    LaterWrites() { writeIni("[Folder1]\nIN=/old\n"); }
    // Runs before the base fixture is destroyed, so the writing thread is done with the file by
    // then, also when a test failed early.
    ~LaterWrites() override { waitUntilStored(); }

    QString path() const { return QString::fromStdString(iniPath().native()); }
};

TEST_F(LaterWrites, AValueStoredLaterIsReadAtOnceAndIsOnTheDiskOnceWaitedFor)
{
    storeLater({{"Folder1", "IN", "  /new  "}, {"Folder2", "OUT", "/two"}});
    // Asked before the wait, so the answer must be right whether or not the thread has written
    // yet, and already trimmed.
    EXPECT_EQ(getIni("folder1", "in"), "/new");
    waitUntilStored();
    EXPECT_EQ(settings::unwrittenValue(path(), "Folder1", "IN"), std::nullopt);
    EXPECT_EQ(ini(), "[Folder1]\nIN=/new\n\n[Folder2]\nOUT=/two\n");
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

TEST_F(LaterWrites, AProfileOfThreeValuesIsOneReplacementOfTheFile)
{
    // Has to watch before anything is stored, or a quick replacement would go uncounted.
    FileReplacements replacements(program.native(), "Vantro.ini");
    ASSERT_TRUE(replacements.watching());
    storeLater({{"Folder1", "IN", "/in"}, {"Folder1", "OUT", "/out"}, {"Folder1", "MODE", "1"}});
    waitUntilStored();
    EXPECT_EQ(replacements.count(), 1);
    EXPECT_EQ(getIni("Folder1", "MODE"), "1");
}

TEST_F(LaterWrites, TheLastValueStoredForAKeyIsTheOneOnTheDisk)
{
    FileReplacements replacements(program.native(), "Vantro.ini");
    constexpr int kStores = 200;
    for (int i = 0; i < kStores; ++i) {
        storeLater({{"Folder1", "IN", QString("/in%1").arg(i)}});
        EXPECT_EQ(getIni("Folder1", "IN"), QString("/in%1").arg(i));
    }
    waitUntilStored();
    EXPECT_EQ(ini(), "[Folder1]\nIN=/in199\n");
    // Stores that come while others wait may share a batch, so the count can be lower than 200 but
    // not higher.
    EXPECT_LE(replacements.count(), kStores);
}

TEST_F(LaterWrites, PutIniWritesAfterWhatWaitsSoThatItsValueIsTheLast)
{
    storeLater({{"Folder1", "IN", "/later"}});
    // Were the waiting value written after this one, /later would end up on the disk.
    putIni("Folder1", "IN", "/now");
    EXPECT_EQ(settings::unwrittenValue(path(), "Folder1", "IN"), std::nullopt);
    EXPECT_EQ(ini(), "[Folder1]\nIN=/now\n");
}

TEST_F(LaterWrites, NamesThatNoLineCanHoldAreNotStored)
{
    storeLater({{"Fol]der", "IN", "/x"}, {"Folder1", "", "/x"}});
    // A refused name must not show up as a waiting value either.
    EXPECT_EQ(getIni("Fol]der", "IN"), "");
    waitUntilStored();
    EXPECT_EQ(ini(), "[Folder1]\nIN=/old\n");
}

} // namespace
} // namespace vantro::test
