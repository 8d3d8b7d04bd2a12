#include "profile_numbers.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <string>

namespace vantro {
namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

qsizetype skipDigits(const QString& text, qsizetype at)
{
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at;
}

// from_chars, unlike strtod, ignores the locale that Qt sets for the process,
// which could expect a comma.
double parseUnsigned(const std::string& digits, bool hasWholePart)
{
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                        std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range)
        return hasWholePart ? DBL_MAX : 0.0;  // too large, or too small to tell from 0
    return value;
}

} // namespace

double numberAtStart(const QString& text)
{
    qsizetype at = 0;
    while (at < text.size() && text[at] == u' ')
        ++at;
    const bool negative = at < text.size() && text[at] == u'-';
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+'))
        ++at;
    const qsizetype wholeEnd = skipDigits(text, at);
    const QString whole = text.mid(at, wholeEnd - at);
    QString fraction;
    if (wholeEnd < text.size() && text[wholeEnd] == u'.')
        fraction = text.mid(wholeEnd + 1, skipDigits(text, wholeEnd + 1) - wholeEnd - 1);
    if (whole.isEmpty() && fraction.isEmpty())
        return 0;
    const bool hasWholePart = std::any_of(whole.begin(), whole.end(), [](QChar c) { return c != u'0'; });
    std::string digits = whole.isEmpty() ? "0" : whole.toStdString();
    if (!fraction.isEmpty())
        digits += '.' + fraction.toStdString();
    const double value = parseUnsigned(digits, hasWholePart);
    return negative ? -value : value;
}

int modeFromText(const QString& text)
{
    // nearbyint rounds a half to even in the default rounding mode, which
    // nothing in the program changes.
    const double rounded = std::nearbyint(numberAtStart(text));
    return rounded >= -1 && rounded <= 2 ? static_cast<int>(rounded) : 0;
}

QString modeText(int index)
{
    return QString::number(index);
}

QString coordinateText(float twips)
{
    if (!std::isfinite(twips) || twips == 0)
        return QStringLiteral("0");  // also keeps -0 from being stored as "-0"
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, twips, std::chars_format::fixed);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

double coordinateFromText(const QString& text, bool& present)
{
    present = !text.isEmpty();
    return present ? numberAtStart(text) : 0;
}

} // namespace vantro
