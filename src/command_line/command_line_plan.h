#pragma once

// What a command line asks for, as a run: the folders and the mode, from the
// options or from a stored tab, and the options the transfer is given.

#include "command_line_options.h"
#include "run_types.h"
#include "snapshot_run.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vantro::cli {

// The folders and the mode of one run. out holds the dated folder, if any;
// outGiven is OUT as given.
struct RunPlan {
    std::filesystem::path in;
    std::filesystem::path out;
    std::filesystem::path outGiven;
    std::string datedName;  // the dated folder's name, if any
    TransferMode mode = MODE_COPY;
};

// The plan of the run the options ask for; false with the refusal's text in
// error where they cannot make one.
bool planRun(const CommandLineOptions& options, RunPlan& plan, std::string& error);

// The options of the transfer that writes into the destination.
RunOptions runOptionsOf(const RunPlan& plan, const CommandLineOptions& options, const Destination& destination);

// The log's first line of a run: what was asked, as given.
std::string startLine(const RunPlan& plan, const std::vector<std::string>& args);

// A path in a dated run's hidden folder, as it is shown: where it will be.
std::string shownPath(const std::filesystem::path& path, const RunPlan& plan, const Destination& destination);

} // namespace vantro::cli
