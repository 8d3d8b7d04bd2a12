/*
 * Measures text in terminal columns, shortens it from the front and escapes what a terminal would
 * act on. Measuring and shortening both rest on charactersOf, which takes a byte it cannot decode
 * as a character one column wide. Escaping goes by validSequenceLength instead. A control
 * character counts as one column although its escape takes two or four, so the width of escaped
 * text has to be taken after printable.
 */
#include "terminal_text.h"

#include "display_text.h"

#include <sys/ioctl.h>

#include <vector>

namespace vantro::cli {
namespace {

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The code point of the character that starts at text[i], and its length.
char32_t codePointAt(const std::string& text, std::size_t i, std::size_t& length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // A stray continuation byte such as 0x85 falls through to the last 1.
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the loop below stays inside
    // it.
    if (i + length > text.size())
        length = 1;
    if (length == 1)
        return lead;
    // The shift leaves the lead's payload bits: E3 81 82 has length 3 and mask 0x0F, and goes 0x3,
    // 0xC1, 0x3042.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (!isContinuation(byte(i + k))) {
            length = 1;
            return lead;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    return code;
}

bool isWide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3)
           || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
           || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}

struct Character {
    std::size_t start;
    std::size_t columns;
};

std::vector<Character> charactersOf(const std::string& text)
{
    std::vector<Character> characters;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t code = codePointAt(text, i, length);
        characters.push_back({i, isWide(code) ? 2u : 1u});
        i += length;
    }
    return characters;
}

// "\x1b": a byte written as its value.
std::string hexEscape(unsigned char byte)
{
    constexpr char kDigits[] = "0123456789abcdef";
    return {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// A control character as C writes it where it has a letter, otherwise as
// its value.
std::string controlEscape(unsigned char byte)
{
    switch (byte) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return hexEscape(byte);
    }
}

} // namespace

std::size_t columnsOf(const std::string& text)
{
    std::size_t columns = 0;
    for (const Character& c : charactersOf(text))
        columns += c.columns;
    return columns;
}

std::string fittedFromEnd(const std::string& text, std::size_t columns)
{
    if (columnsOf(text) <= columns)
        return text;
    if (columns < 3)
        return {};
    const std::vector<Character> characters = charactersOf(text);
    std::size_t used = 3;  // the dots
    std::size_t start = text.size();
    // Stops at the first character that would overflow, so a column may stay free: four wide
    // characters in 6 columns give the dots and one character, 5 in all.
    for (auto c = characters.rbegin(); c != characters.rend() && used + c->columns <= columns; ++c) {
        used += c->columns;
        start = c->start;
    }
    return "..." + text.substr(start);
}

std::string printable(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = validSequenceLength(text, i);
        const auto lead = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are valid UTF-8, C2 80 to C2 9F, so only this test catches them.
        const bool c1Control = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1Control) {
            line += hexEscape(lead);
            if (c1Control)
                line += hexEscape(static_cast<unsigned char>(text[i + 1]));
            // After an invalid byte the next one is tried as a start of its own.
            i += length == 0 ? 1 : 2;
            continue;
        }
        if (lead < 0x20 || lead == 0x7F)
            line += controlEscape(lead);
        else
            line.append(text, i, length);
        i += length;
    }
    return line;
}

std::string printableLines(const std::string& text)
{
    std::string lines;
    // A text that ends in a line break yields an empty last piece, so the break is kept and
    // nothing follows it.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines += printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return lines;
        lines += '\n';
        start = end + 1;
    }
}

std::size_t terminalColumns(int fd)
{
    struct winsize size {};
    // A terminal that does not know its size can report 0 columns with success.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace vantro::cli
