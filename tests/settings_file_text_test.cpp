// The settings file layer on real files in a temporary program folder: the
// text it reads and writes, in every line ending, encoding and size, and
// around garbage.

#include "file_replace.h"
#include "ini_text.h"
#include "settings_file.h"
#include "settings_file_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QByteArrayView>
#include <QString>

#include <fstream>
#include <random>
#include <string>

namespace vantro::test {
namespace {

// Old Windows files: "[Folder1]", IN = C:\表\ソフト\ﾃﾞｰﾀ, OUT = D:\漢字, CRLF.
// 表 and ソ end in the byte of a backslash, which must not split them.
const std::string kShiftJisFile = "[Folder1]\r\n"
                                  "IN=C:\\\x95\x5c\\\x83\x5c\x83\x74\x83\x67\\\xc3\xde\xb0\xc0\r\n"
                                  "OUT=D:\\\x8a\xbf\x8e\x9a\r\n";
const QString kShiftJisIn = QStringLiteral(u"C:\\表\\ソフト\\ﾃﾞｰﾀ");
const QString kShiftJisOut = QStringLiteral(u"D:\\漢字");

// Bytes up to the end of the literal, NULs included.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    // The length is passed because a string built from the bare pointer would stop at the first
    // NUL. N counts the literal's terminator too, so a literal of three bytes with a NUL in the
    // middle has N = 4 and gives a string of three.
    return std::string(text, N - 1);
}

// Starts with a NUL, so its length has to come from sizeof, less one for the terminator. The bytes
// 0xFF and 0xFE occur in no valid UTF-8, yet the section between the garbage has to be found.
const char kGarbageAround[] = "\0\xff\xfe\x80\x01junk\n[A]\nIN=1\n\x81";

// One file and one lookup in it. An empty expected value stands for a key stored without a value
// as well as for a key or section that is not there: getIni gives an empty string for each.
struct ReadCase {
    const char* scenario;
    // A std::string and not a plain pointer, since some of the files hold NUL bytes.
    std::string file;
    const char* section;
    const char* key;
    QString expected;
};

class SettingsReadTest : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, ReadsTheStoredValue)
{
    writeIni(GetParam().file);
    EXPECT_EQ(getIni(GetParam().section, GetParam().key), GetParam().expected);
    // Reading has to leave old bytes as they are: the Shift_JIS file, for one, is turned into
    // UTF-8 by a write and not by a lookup.
    EXPECT_EQ(ini(), GetParam().file) << "reading changed the file";
}

// The order of the steps on a value shows in the quote and NUL cases. One pair of quotes goes
// first, then the value is cut at a NUL, then spaces are trimmed. For "/x, NUL, y" in quotes this
// gives /x; cutting first would leave a lone quote in front, which is kept. Tabs are not trimmed,
// and names match in either letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadTest,
    ::testing::Values(
        ReadCase{"value_under_its_section", "[Folder1]\nIN=/home/a\nOUT=/home/b\n", "Folder1", "OUT", "/home/b"},
        ReadCase{"names_in_another_letter_case", "[folder1]\nin=/x\n", "FOLDER1", "In", "/x"},
        ReadCase{"spaces_around_names_and_value", "  [ Folder1 ]  \n  IN  =  /x y  \n", "Folder1", "IN", "/x y"},
        ReadCase{"spaces_inside_the_value_stay", "[A]\nIN=a  b\n", "A", "IN", "a  b"},
        ReadCase{"one_pair_of_quotes_removed", "[A]\nIN=\"\"q\"\"\n", "A", "IN", "\"q\""},
        ReadCase{"spaces_inside_quotes_trimmed", "[A]\nIN=\"  q  \"\n", "A", "IN", "q"},
        ReadCase{"lone_quote_kept", "[A]\nIN=\"q\n", "A", "IN", "\"q"},
        ReadCase{"tabs_around_value_kept", "[A]\nIN=\t/x\t\n", "A", "IN", "\t/x\t"},
        ReadCase{"equals_sign_inside_value", "[A]\nIN=a=b\n", "A", "IN", "a=b"},
        ReadCase{"first_of_two_equal_keys_wins", "[A]\nIN=1\nin=2\n", "A", "IN", "1"},
        ReadCase{"key_of_another_section_not_seen", "[A]\nIN=1\n[B]\nX=2\n", "B", "IN", ""},
        ReadCase{"key_before_any_section_not_seen", "IN=1\n[A]\n", "A", "IN", ""},
        ReadCase{"section_named_twice", "[A]\nX=1\n[B]\n[a]\nIN=2\n", "A", "IN", "2"},
        ReadCase{"comment_is_not_a_key", "[A]\n;IN=1\n  ; IN=2\n", "A", "IN", ""},
        ReadCase{"header_without_bracket_is_no_section", "[A\nIN=1\n", "A", "IN", ""},
        ReadCase{"missing_key", "[A]\nX=1\n", "A", "IN", ""},
        ReadCase{"missing_section", "[A]\nIN=1\n", "B", "IN", ""},
        ReadCase{"empty_value", "[A]\nIN=\n", "A", "IN", ""},
        ReadCase{"crlf_line_ends", "[A]\r\nIN=x\r\nOUT=y\r\n", "A", "IN", "x"},
        ReadCase{"crlf_last_line_cut_short", "[A]\r\nIN=x\r", "A", "IN", "x"},
        ReadCase{"no_line_end_at_all", "[A]\nIN=x", "A", "IN", "x"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[A]\nIN=1\n", "A", "IN", "1"},
        ReadCase{"utf8_japanese_path", "[A]\nIN=/home/山田/書類\n", "A", "IN", QStringLiteral(u"/home/山田/書類")},
        ReadCase{"shift_jis_file", kShiftJisFile, "Folder1", "IN", kShiftJisIn},
        ReadCase{"shift_jis_file_second_key", kShiftJisFile, "Folder1", "OUT", kShiftJisOut},
        ReadCase{"empty_file", "", "A", "IN", ""},
        ReadCase{"nul_ends_the_value", bytes("[A]\nIN=/home/a\0/damaged\nOUT=/b\n"), "A", "IN", "/home/a"},
        ReadCase{"key_after_a_nul_still_read", bytes("[A]\nIN=/home/a\0/damaged\nOUT=/b\n"), "A", "OUT", "/b"},
        ReadCase{"spaces_before_the_nul_trimmed", bytes("[A]\nIN= /x  \0y\n"), "A", "IN", "/x"},
        ReadCase{"nul_first_reads_empty", bytes("[A]\nIN=\0/x\n"), "A", "IN", ""},
        ReadCase{"quotes_removed_before_the_nul", bytes("[A]\nIN=\"/x\0y\"\n"), "A", "IN", "/x"},
        ReadCase{"garbage_around_a_section", std::string(kGarbageAround, sizeof kGarbageAround - 1), "A", "IN", "1"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// Both before and after are whole files, so a case also fails when a write changes a byte it had
// no business with. For names that cannot be stored the two are the same.
struct WriteCase {
    const char* scenario;
    std::string before;
    const char* section;
    const char* key;
    QString value;
    std::string after;
};

class SettingsWriteTest : public SettingsFileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SettingsWriteTest, StoresTheValueAndKeepsTheRest)
{
    writeIni(GetParam().before);
    putIni(GetParam().section, GetParam().key, GetParam().value);
    EXPECT_EQ(ini(), GetParam().after);
    // The ini file has to be the folder's one entry, so a temporary left by the write would fail
    // here.
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsWriteTest,
    ::testing::Values(
        WriteCase{"empty_file_gets_section_and_key", "", "Folder1", "IN", "/a", "[Folder1]\nIN=/a\n"},
        WriteCase{"replaces_in_place_and_keeps_the_rest",
                  "; top\n[Folder1]\nIN=old\nOUT=o\n\n[Location]\nLeft=1\n", "Folder1", "IN", "new",
                  "; top\n[Folder1]\nIN=new\nOUT=o\n\n[Location]\nLeft=1\n"},
        WriteCase{"replace_keeps_spacing_before_the_value", "[A]\nIN = old  \nX=1\n", "A", "IN", "new",
                  "[A]\nIN = new\nX=1\n"},
        WriteCase{"replace_keeps_the_file_s_letter_case", "[folder1]\nin=old\n", "Folder1", "IN", "new",
                  "[folder1]\nin=new\n"},
        WriteCase{"replace_first_of_two_equal_keys", "[A]\nIN=1\nIN=2\n", "A", "IN", "3", "[A]\nIN=3\nIN=2\n"},
        WriteCase{"new_key_after_the_section_s_last_key", "[A]\nX=1\n\n; about B\n[B]\nY=2\n", "A", "IN", "v",
                  "[A]\nX=1\nIN=v\n\n; about B\n[B]\nY=2\n"},
        WriteCase{"new_key_in_a_section_without_keys", "[A]\n[B]\n", "A", "IN", "v", "[A]\nIN=v\n[B]\n"},
        WriteCase{"new_key_in_first_of_two_equal_sections", "[A]\nX=1\n[B]\n[A]\nY=2\n", "A", "IN", "v",
                  "[A]\nX=1\nIN=v\n[B]\n[A]\nY=2\n"},
        WriteCase{"new_key_where_the_last_line_has_no_end", "[A]\nX=1", "A", "IN", "v", "[A]\nX=1\nIN=v\n"},
        WriteCase{"new_section_at_the_end_after_a_blank_line", "[A]\nX=1\n", "B", "IN", "v",
                  "[A]\nX=1\n\n[B]\nIN=v\n"},
        WriteCase{"new_section_where_a_blank_line_is_already", "[A]\nX=1\n\n", "B", "IN", "v",
                  "[A]\nX=1\n\n[B]\nIN=v\n"},
        WriteCase{"new_section_where_the_last_line_has_no_end", "; note", "B", "IN", "v", "; note\n\n[B]\nIN=v\n"},
        WriteCase{"crlf_kept_for_new_key", "[A]\r\nX=1\r\n", "A", "IN", "v", "[A]\r\nX=1\r\nIN=v\r\n"},
        WriteCase{"crlf_kept_for_new_section", "[A]\r\nX=1\r\n", "B", "IN", "v", "[A]\r\nX=1\r\n\r\n[B]\r\nIN=v\r\n"},
        WriteCase{"crlf_kept_on_replace", "[A]\r\nIN=old\r\n", "A", "IN", "new", "[A]\r\nIN=new\r\n"},
        WriteCase{"crlf_file_cut_short_is_finished", "[A]\r\nX=1\r", "A", "IN", "v", "[A]\r\nX=1\r\nIN=v\r\n"},
        WriteCase{"comments_and_unknown_lines_kept", ";c\n[A]\n  ;c2\njunk line\nX=1\n", "A", "IN", "v",
                  ";c\n[A]\n  ;c2\njunk line\nX=1\nIN=v\n"},
        WriteCase{"spaces_around_the_value_not_stored", "[A]\n", "A", "IN", "  v w  ", "[A]\nIN=v w\n"},
        WriteCase{"value_in_quotes_and_spaces", "[A]\n", "A", "IN", "  \"q\"  ", "[A]\nIN=\"\"q\"\"\n"},
        WriteCase{"value_in_quotes_gets_quotes_of_its_own", "[A]\n", "A", "IN", "\"q\"", "[A]\nIN=\"\"q\"\"\n"},
        WriteCase{"empty_value_keeps_the_key", "[A]\nIN=old\n", "A", "IN", "", "[A]\nIN=\n"},
        WriteCase{"line_breaks_in_value_become_spaces", "[A]\n", "A", "IN", "a\r\nb\nc", "[A]\nIN=a  b c\n"},
        WriteCase{"names_written_without_their_spaces", "", " B ", "\tIN ", "v", "[B]\nIN=v\n"},
        WriteCase{"utf8_bytes_kept", "; 日本語\n[A]\nX=値\n", "A", "IN", QStringLiteral(u"山田"),
                  "; 日本語\n[A]\nX=値\nIN=山田\n"},
        WriteCase{"byte_order_mark_kept", "\xEF\xBB\xBF[A]\nX=1\n", "a", "IN", "v", "\xEF\xBB\xBF[A]\nX=1\nIN=v\n"},
        WriteCase{"shift_jis_file_rewritten_in_utf8", kShiftJisFile, "Folder1", "MODE", "1",
                  "[Folder1]\r\nIN=C:\\表\\ソフト\\ﾃﾞｰﾀ\r\nOUT=D:\\漢字\r\nMODE=1\r\n"},
        WriteCase{"key_holding_an_equals_sign_is_not_written", "[A]\n", "A", "I=N", "v", "[A]\n"},
        WriteCase{"section_holding_a_bracket_is_not_written", "[A]\n", "A]", "IN", "v", "[A]\n"},
        WriteCase{"empty_key_is_not_written", "[A]\n", "A", "  ", "v", "[A]\n"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// Without a file in the program folder the first write goes to the config folder, and the program
// folder stays empty. A read alone creates no file there.
TEST_F(SettingsFileTest, NoFileReadsEmptyAndFirstWriteCreatesItWithLfInTheConfigFolder)
{
    EXPECT_EQ(getIni("Folder1", "IN"), "");
    EXPECT_FALSE(fs::exists(iniPath()));
    putIni("Folder1", "IN", "/a");
    EXPECT_EQ(readFile(configIni()), "[Folder1]\nIN=/a\n");
    EXPECT_EQ(getIni("Folder1", "IN"), "/a");
    EXPECT_TRUE(programEntries().empty());
}

TEST_F(SettingsFileTest, ProfilesAndLocationWrittenInTurn)
{
    // An empty file is enough to keep the writes in the program folder; with none there they would
    // go to the config folder.
    writeIni("");
    putIni("Location", "Left", "1500");
    putIni("Location", "Top", "-45");
    putIni("Folder1", "IN", "/in");
    putIni("Folder1", "OUT", "/out");
    putIni("Folder1", "MODE", "0");
    // Left is there already, so 1500 becomes 30 on its own line. Appending instead would put it
    // below Top, and the first of two equal keys would still read 1500.
    putIni("Location", "Left", "30");
    EXPECT_EQ(ini(), "[Location]\nLeft=30\nTop=-45\n\n[Folder1]\nIN=/in\nOUT=/out\nMODE=0\n");
}

// A write converts the whole file, not just the line it touches, so OUT has to survive although
// only IN is stored. The CRLF line ends stay through the change of encoding.
TEST_F(SettingsFileTest, ShiftJisFileReadsTheSameAfterItsFirstWrite)
{
    writeIni(kShiftJisFile);
    // Stores the value just read, so the text stays the same and only its encoding differs
    // afterwards.
    putIni("Folder1", "IN", getIni("Folder1", "IN"));
    EXPECT_EQ(ini(), "[Folder1]\r\nIN=C:\\表\\ソフト\\ﾃﾞｰﾀ\r\nOUT=D:\\漢字\r\n");
    EXPECT_EQ(getIni("Folder1", "IN"), kShiftJisIn);
    EXPECT_EQ(getIni("Folder1", "OUT"), kShiftJisOut);
}

// Each value goes through the same key and so replaces the one before it, whatever quotes, spaces
// or NUL that one had. A remainder of an earlier value would show in the next comparison.
TEST_F(SettingsFileTest, WrittenValuesReadBackTrimmed)
{
    const QString values[] = {
        "/plain",
        "  spaces around  ",
        "\ttabs\t",
        "\"quoted\"",
        "  \"quoted with spaces\"  ",
        "\"",
        "\"\"",
        "a;b [c] d=e",
        QStringLiteral(u"/home/ユーザー/デスクトップ/ﾃﾞｰﾀ"),
        QStringLiteral(u"emoji \U0001F600 and \u00e9"),
        QStringLiteral(u"\u3000ideographic space stays\u3000"),
        QStringLiteral(u"\uFEFFbyte-order mark first"),
        "line\nbreak",
        QString("before a NUL ") + QChar(0) + " after it",
        "",
    };
    for (const QString& value : values) {
        putIni("A", "IN", value);
        // Compared with what readBackOf foretells and not with the value itself, since outer
        // spaces, line breaks and NULs do not come back as they were given.
        EXPECT_EQ(getIni("A", "IN"), ini::readBackOf(value)) << value.toStdString();
    }
}

// Storing a value again must not add quotes, spaces or a second line. The first round adds the key
// and later rounds replace it, so both ways of writing are repeated.
TEST_F(SettingsFileTest, SameWriteTwiceLeavesTheSameBytes)
{
    writeIni("[A]\r\nX = 1\r\n");
    for (const QString value : {"  spaced  ", "\"quoted\"", "", "\t", "plain"}) {
        putIni("A", "IN", value);
        const std::string once = ini();
        // The names come in the other letter case on purpose: they have to find the line just
        // written instead of adding a section or key beside it.
        putIni("a", "in", value);
        EXPECT_EQ(ini(), once) << value.toStdString();
    }
}

// No length limit may cut a value short. The character takes three bytes in UTF-8, so the longest
// value, 1,048,576 characters, is 3 MiB in the file.
TEST_F(SettingsFileTest, LongValueComesBackWhole)
{
    for (const int length : {511, 600, 100'000, 1 << 20}) {
        const QString value(length, u'長');
        putIni("Folder1", "IN", value);
        EXPECT_EQ(getIni("Folder1", "IN"), value) << length;
    }
}

TEST_F(SettingsFileTest, MegabyteLineOfGarbageDoesNotDisturb)
{
    // A line with neither a bracket nor an equals sign, so it is no section and no key and has to
    // be carried along untouched.
    const std::string garbage((1 << 20), 'x');
    writeIni("[A]\n" + garbage + "\nX=1\n" + garbage);
    EXPECT_EQ(getIni("A", "X"), "1");
    putIni("A", "IN", "v");
    // The new key follows X=1, the last key, and not the last line. The garbage after it still
    // ends without a line break, since nothing was added behind it.
    EXPECT_EQ(ini(), "[A]\n" + garbage + "\nX=1\nIN=v\n" + garbage);
}

TEST_F(SettingsFileTest, EnormousFileReadAndWritten)
{
    {
        // Streamed to disk instead of built in memory. The surrounding block closes the stream,
        // without which the size taken next could miss data still in its buffer.
        std::ofstream out(iniPath(), std::ios::binary);
        for (int section = 0; section < 1'500'000; ++section)
            out << "[S" << section << "]\nKEY=some value of no interest " << section << "\n\n";
        out << "[Last]\nIN=found\n";
    }
    const auto sizeBefore = fs::file_size(iniPath());
    // Guards the test's own premise: the loop writes about 72.8 million bytes, and 64 MiB are
    // about 67.1 million. With shorter lines or fewer sections the test would stop here.
    ASSERT_GT(sizeBefore, 64u << 20);
    EXPECT_EQ(getIni("last", "in"), "found");
    EXPECT_EQ(getIni("S123456", "KEY"), "some value of no interest 123456");
    // S0 is the first section, so the new line moves nearly the whole file. The size may grow by
    // just the six bytes of that line.
    putIni("S0", "OUT", "v");
    EXPECT_EQ(fs::file_size(iniPath()), sizeBefore + std::string("OUT=v\n").size());
    EXPECT_EQ(getIni("S0", "OUT"), "v");
    EXPECT_EQ(getIni("Last", "IN"), "found");
}

TEST_F(SettingsFileTest, FileBeyondTheLimitIsLeftAlone)
{
    writeIni("[A]\nIN=1\n");
    fs::resize_file(iniPath(), settings::kMaxFileBytes + 1);  // sparse: costs no disk
    // The key is plainly there in the first bytes, but one byte over the limit makes the whole
    // file read as if it held nothing.
    EXPECT_EQ(getIni("A", "IN"), "");
    putIni("A", "IN", "2");
    EXPECT_EQ(fs::file_size(iniPath()), settings::kMaxFileBytes + 1);
    // Nine bytes are the length of the text written at the start. Only these are read back, as the
    // rest is the NULs that resizing added.
    std::string start(9, '\0');
    std::ifstream(iniPath(), std::ios::binary).read(start.data(), 9);
    EXPECT_EQ(start, "[A]\nIN=1\n");
    EXPECT_EQ(programEntries(), std::vector<std::string>{"Vantro.ini"});
}

TEST_F(SettingsFileTest, BinaryGarbageKeepsWhatCanBeReadAndTakesAWrite)
{
    // A fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 generator(7);
    std::string garbage(4096, '\0');
    for (char& c : garbage)
        c = static_cast<char>(generator());
    // The line break after the garbage puts the header on a line of its own. The last piece needs
    // its length given, as it begins with NULs.
    const std::string file = garbage + "\n[A]\nX=1\n" + garbage + std::string("\0\0\n", 3);
    writeIni(file);
    const QString before = getIni("A", "X");
    EXPECT_EQ(before, "1");
    putIni("B", "IN", "v");
    EXPECT_EQ(getIni("A", "X"), before);
    EXPECT_EQ(getIni("B", "IN"), "v");
    const std::string once = ini();
    // Random bytes are not valid UTF-8, but the file written from them has to be.
    EXPECT_TRUE(QByteArrayView(once.data(), qsizetype(once.size())).isValidUtf8());
    // Were the converted garbage decoded in another way the second time, it would change again
    // with each write.
    putIni("B", "IN", "v");
    EXPECT_EQ(ini(), once) << "the same write again changes nothing";
}

} // namespace
} // namespace vantro::test
