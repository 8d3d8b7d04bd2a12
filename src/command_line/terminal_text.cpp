#include "terminal_text.h"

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
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size())
        length = 1;
    if (length == 1)
        return lead;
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
    for (auto c = characters.rbegin(); c != characters.rend() && used + c->columns <= columns; ++c) {
        used += c->columns;
        start = c->start;
    }
    return "..." + text.substr(start);
}

std::string oneLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

std::size_t terminalColumns(int fd)
{
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace vantro::cli
