#pragma once

// The profile file format on text held in memory: finding a value, and the
// smallest change that stores one. Nothing here touches a file.

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::ini {

// The file's bytes as UTF-8 text. A file that is not valid UTF-8 was written
// by the old Windows program in Shift-JIS (code page 932); a byte that is not
// Shift-JIS either stands for the Latin-1 character of its value, so nothing
// is dropped.
std::string toUtf8(std::string bytes);

// The value stored under section and key, with the spaces around it and one
// pair of double quotes removed, and cut at its first NUL; nothing when the
// section or key is missing.
// Names match without regard to letter case; the first of two equal keys wins.
std::optional<QString> findValue(std::string_view text, const QString& section, const QString& key);

// Replacing the bytes [from, to) of the text with insert stores a value.
struct Edit {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string insert;
};

// The change that stores value under section and key: in place when the key
// exists, after the section's last key when only the section exists, else a
// new section at the end. Nothing when a name cannot be written as a line.
std::optional<Edit> planWrite(std::string_view text, const QString& section, const QString& key,
                              const QString& value);

// Names that a profile line can hold: not empty after trimming spaces and
// tabs, no line break, and nothing that would end the name early.
bool isUsableSection(const QString& section);
bool isUsableKey(const QString& key);

// Removes leading and trailing spaces (character 32 only; tabs stay).
QString trimSpaces(const QString& text);

// What reading back a stored value gives: line breaks, which a line cannot
// hold, become spaces, a NUL ends it, and the spaces around it go.
QString readBackOf(const QString& value);

} // namespace vantro::ini
