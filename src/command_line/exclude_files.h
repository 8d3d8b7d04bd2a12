#pragma once

// The files of --exclude-from: one pattern a line, as rsync reads them.

#include "command_line_options.h"

#include <string>

namespace vantro::cli {

// Adds the patterns of each file of options.excludeFiles to
// options.excluded. Blank lines and lines that start with "#" are passed
// over; a line may end in "\r\n". False with the message when a file cannot
// be read or holds a pattern that cannot be used.
bool readExcludeFiles(CommandLineOptions& options, std::string& error);

} // namespace vantro::cli
