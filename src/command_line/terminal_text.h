#pragma once

// Text on a terminal: how wide it is, and the part of it that fits a line.

#include <cstddef>
#include <string>

namespace vantro::cli {

// Columns the UTF-8 text takes: two for each wide East Asian character, one
// for any other (half-width katakana included).
std::size_t columnsOf(const std::string& text);

// The text as it is when it fits into columns; otherwise "..." and as much
// of its end as fits, since the end of a path says most.
std::string fittedFromEnd(const std::string& text, std::size_t columns);

// The text as a terminal shows it without acting on any of it: each control
// character (line breaks, tabs, ESC, BEL, DEL and the C1 controls) written
// as "\n", "\r", "\t" or "\x1b", and each byte that is not valid UTF-8 as
// "\xff". So a name can neither break a line of output in two nor retitle
// the terminal or change its colours.
std::string printable(const std::string& text);

// The same for a message of several lines: each line printable, the line
// breaks between them kept.
std::string printableLines(const std::string& text);

// The columns of the terminal on the descriptor; 80 where it does not say.
std::size_t terminalColumns(int fd);

} // namespace vantro::cli
