#pragma once

// The arguments of a run without a window.

#include "run_types.h"

#include <optional>
#include <string>
#include <vector>

namespace vantro::cli {

// The dated folder appended to OUT, as the date button appends it.
enum class DatedName { None, Day, Second };

enum class Action { Run, Help, Version };

struct CommandLineOptions {
    Action action = Action::Run;
    std::string in;                          // bytes as given; empty with a profile
    std::string out;
    int profile = 0;                         // 1 to 5 for --run N, otherwise 0
    std::optional<TransferMode> mode;        // unset: copy, or the stored mode with --run
    std::optional<ExistingPolicy> existing;  // unset: ask on a terminal, skip otherwise
    bool createOut = false;
    DatedName dated = DatedName::None;
    bool verify = false;
    bool quiet = false;
    bool dryRun = false;                   // only say what the run would do
    std::vector<std::string> excluded;     // glob patterns, on names or on paths below IN
    std::vector<std::string> excludeFiles; // files of more patterns, a line each (see readExcludeFiles)
    std::string logFile;                   // appended to; empty: none
    bool logAll = false;                   // the log has a line for unchanged items too
    bool linkPrevious = false;             // unchanged files become links into the previous dated folder
    bool deleteExtraneous = false;         // --delete: what IN no longer holds goes from OUT
    int keep = 0;                          // snapshots kept after a dated run that ended; 0: all
    bool wait = false;                     // wait while another run uses OUT, instead of refusing
};

// Reads the arguments that follow the program's name. False on bad input,
// with the reason in error.
bool parseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options, std::string& error);

// What --help prints.
std::string helpText();

// The line that follows the reason for bad arguments.
inline constexpr char kHelpHint[] = "使い方は vantro --help で表示します。";

} // namespace vantro::cli
