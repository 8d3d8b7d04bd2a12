/*
 * Lowers a name in one left-to-right pass that builds a new string. ASCII letters are shifted by
 * arithmetic; at any other byte decodeAt reads a code point, the C library lowers it, and encode
 * writes it back as UTF-8. The locale handle is the one piece of shared state, made on first use
 * and kept for the life of the process.
 */
#include "case_fold.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace vantro {
namespace {

// The C.UTF-8 locale knows the case of every Unicode letter, whatever the
// process's own locale.
locale_t unicodeLocale()
{
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The code point that starts at text[at], and its length in bytes; a
// length of 0 where the text is not UTF-8 there.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length)
{
    length = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t extra = lead >= 0xF0 && lead < 0xF5   ? 3
                              : lead >= 0xE0 && lead < 0xF0 ? 2
                              : lead >= 0xC2 && lead < 0xE0 ? 1
                                                            : 0;
    // The last continuation byte must lie inside the text: C3 at the very end has extra 1, so at +
    // 1 equals the size and the length stays 0.
    if (extra == 0 || at + extra >= text.size())
        return 0;
    // The mask keeps the lead's payload bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = lead & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    length = extra + 1;
    return code;
}

void encode(char32_t code, std::string& out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

std::string foldCase(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    const locale_t locale = unicodeLocale();
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        if (c < 0x80) {
            folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++at;
            continue;
        }
        std::size_t length = 0;
        const char32_t code = decodeAt(name, at, length);
        // Copying a single byte keeps the loop moving and lets decoding resume at the next byte.
        // Without the locale, ASCII letters are still lowered.
        if (length == 0 || !locale) {
            folded += name[at];
            ++at;
            continue;
        }
        encode(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), locale)), folded);
        // Steps by the bytes read, not written, as the two can differ: the three-byte Kelvin sign
        // becomes a one-byte k.
        at += length;
    }
    return folded;
}

} // namespace vantro
