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

// The text with each line break written as "\n" or "\r", so that a name
// holding one cannot break a line of output in two.
std::string oneLine(const std::string& text);

// The columns of the terminal on the descriptor; 80 where it does not say.
std::size_t terminalColumns(int fd);

} // namespace vantro::cli
