// The number texts of the profiles.

#include "case_names.h"
#include "profile_numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vantro::test {
namespace {

// Pins down how profile texts become numbers and how numbers become profile texts. One table of
// texts drives three tests, so each text is read as a plain number, as a mode and as a coordinate,
// and the differences between the readers show side by side. The remaining tests go the other way:
// they check the written form of modes and coordinates, then feed it to the readers and expect the
// same value back.
struct NumberCase {
    const char* scenario;
    QString text;
    double number;   // numberAtStart
    int mode;        // modeFromText
    // False only for the empty text. A text without a number, such as "abc", still counts as
    // present and reads as 0.
    bool present;    // coordinateFromText
};

class ProfileNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ProfileNumberTest, ReadsTheNumberAtTheStart)
{
    EXPECT_EQ(numberAtStart(GetParam().text), GetParam().number);
}

TEST_P(ProfileNumberTest, ReadsTheMode)
{
    EXPECT_EQ(modeFromText(GetParam().text), GetParam().mode);
}

TEST_P(ProfileNumberTest, ReadsTheCoordinate)
{
    // Starts as the opposite of the expected answer, so the test fails if coordinateFromText
    // leaves it unset.
    bool present = !GetParam().present;
    const double value = coordinateFromText(GetParam().text, present);
    EXPECT_EQ(present, GetParam().present);
    EXPECT_EQ(value, GetParam().present ? GetParam().number : 0.0);
    EXPECT_TRUE(std::isfinite(value));
}

// About 10^400, well above DBL_MAX at roughly 1.8 * 10^308, so reading it has to clamp.
const QString kFourHundredDigits = QString(400, u'9');

// The mode is the number rounded to the nearest whole one, with halves going to the even
// neighbour, and kept only from -1 to 2: 1.5 and 2.5 both give 2, 0.5 gives 0, while -3.5 becomes
// -4 and so falls back to 0. Reading stops at the first character that does not fit, which is why
// "1e400" is 1 and "0x10" is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileNumberTest,
    ::testing::Values(
        NumberCase{"empty_means_nothing_stored", "", 0, 0, false},
        NumberCase{"text_without_number_reads_0", "abc", 0, 0, true},
        NumberCase{"exponent_not_read", "1e400", 1, 1, true},
        NumberCase{"negative_half_rounds_to_even_outside_the_list", "-3.5", -3.5, 0, true},
        NumberCase{"leading_spaces_skipped", "  12", 12, 0, true},
        NumberCase{"folders_only", "2", 2, 2, true},
        NumberCase{"one_and_a_half_rounds_to_2", "1.5", 1.5, 2, true},
        NumberCase{"half_rounds_to_0", "0.5", 0.5, 0, true},
        NumberCase{"no_entry_selected", "-1", -1, -1, true},
        NumberCase{"seven_is_no_index", "7", 7, 0, true},
        NumberCase{"beyond_16_bits", "99999", 99999, 0, true},
        NumberCase{"two_and_a_half_rounds_to_2", "2.5", 2.5, 2, true},
        NumberCase{"move", "1", 1, 1, true},
        NumberCase{"explicit_plus_sign", "+2", 2, 2, true},
        NumberCase{"fraction_without_whole_part", ".5", 0.5, 0, true},
        NumberCase{"negative_fraction_near_minus_1", "-0.6", -0.6, -1, true},
        NumberCase{"negative_half_rounds_to_0", "-0.5", -0.5, 0, true},
        NumberCase{"number_then_text", "1.25abc", 1.25, 1, true},
        NumberCase{"comma_ends_the_number", "12,5", 12, 0, true},
        NumberCase{"point_without_digits", "3.", 3, 0, true},
        NumberCase{"sign_alone", "-", 0, 0, true},
        NumberCase{"point_alone", ".", 0, 0, true},
        NumberCase{"tab_is_not_skipped", "\t1", 0, 0, true},
        NumberCase{"hexadecimal_not_read", "0x10", 0, 0, true},
        NumberCase{"space_inside_ends_the_number", "1 2", 1, 1, true},
        NumberCase{"beyond_double_range_clamped", kFourHundredDigits, DBL_MAX, 0, true},
        NumberCase{"below_double_range_clamped", "-" + kFourHundredDigits, -DBL_MAX, 0, true},
        NumberCase{"too_small_to_tell_from_0", "0." + QString(400, u'0') + "1", 0, 0, true},
        NumberCase{"full_width_digits_not_read", QStringLiteral(u"１２"), 0, 0, true}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(ModeTextTest, WritesDecimalDigitsWithMinusSign)
{
    EXPECT_EQ(modeText(0), "0");
    EXPECT_EQ(modeText(1), "1");
    EXPECT_EQ(modeText(2), "2");
    EXPECT_EQ(modeText(-1), "-1");
}

// These four are the modes that can survive the trip, since modeFromText turns others into 0.
TEST(ModeTextTest, EveryModeReadsBackAsItself)
{
    for (const int mode : {-1, 0, 1, 2})
        EXPECT_EQ(modeFromText(modeText(mode)), mode);
}

TEST(CoordinateTextTest, WholeNumbersAsPlainDigits)
{
    EXPECT_EQ(coordinateText(1500), "1500");
    EXPECT_EQ(coordinateText(-45), "-45");
    EXPECT_EQ(coordinateText(0), "0");
    // Negative zero loses its sign in the text.
    EXPECT_EQ(coordinateText(-0.0f), "0");
    EXPECT_EQ(coordinateText(16777216), "16777216");
    EXPECT_EQ(coordinateText(-123456), "-123456");
}

TEST(CoordinateTextTest, FractionsWithAPeriodAndNoExponent)
{
    EXPECT_EQ(coordinateText(1234.5f), "1234.5");
    // 0.1f is really about 0.1000000015, so the text carries just the digits a float needs and not
    // those of the double it widens to.
    EXPECT_EQ(coordinateText(0.1f), "0.1");
    EXPECT_EQ(coordinateText(-7.25f), "-7.25");
    // An exponent would be lost on reading, as numberAtStart stops at the "e". The largest and the
    // smallest float are the likeliest to get one.
    EXPECT_FALSE(coordinateText(FLT_MAX).contains(u'e'));
    EXPECT_FALSE(coordinateText(FLT_TRUE_MIN).contains(u'e'));
}

TEST(CoordinateTextTest, NotANumberAndInfinitiesStoredAsZero)
{
    EXPECT_EQ(coordinateText(std::numeric_limits<float>::quiet_NaN()), "0");
    EXPECT_EQ(coordinateText(std::numeric_limits<float>::infinity()), "0");
    EXPECT_EQ(coordinateText(-std::numeric_limits<float>::infinity()), "0");
}

// The text is read as a double and narrowed to float, the type it was written from. The present
// flag is not looked at.
float readBack(float value)
{
    bool present = false;
    return static_cast<float>(coordinateFromText(coordinateText(value), present));
}

TEST(CoordinateTextTest, EveryScreenCoordinateReadsBackTheSame)
{
    // Whole numbers up to 200,000 lie below 2^24, so each is an exact float and can be compared
    // with ==.
    for (int twips = -200'000; twips <= 200'000; ++twips)
        ASSERT_EQ(readBack(static_cast<float>(twips)), static_cast<float>(twips));
    // Covers -12,500 to 12,500 in steps of 0.0625. Dividing by a power of two is exact here, so a
    // mismatch comes from the text and not from the division.
    for (int sixteenths = -200'000; sixteenths <= 200'000; ++sixteenths)
        ASSERT_EQ(readBack(sixteenths / 16.0f), sixteenths / 16.0f);
}

TEST(CoordinateTextTest, AnyFiniteFloatReadsBackTheSame)
{
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937 generator(1);
    for (int i = 0; i < 300'000; ++i) {
        const std::uint32_t bits = generator();
        float value;
        // Copies the random bits into the float, so very small and very large values turn up as
        // well as ordinary ones.
        std::memcpy(&value, &bits, sizeof value);
        // Infinities are stored as 0, and NaN does not even equal itself, so neither could pass
        // the comparison.
        if (!std::isfinite(value))
            continue;
        ASSERT_EQ(readBack(value), value) << coordinateText(value).toStdString();
    }
}

} // namespace
} // namespace vantro::test
