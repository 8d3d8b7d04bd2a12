#pragma once

// The system's own tools (mkfs, losetup, mount, dbus-send), run as fixtures
// need them: with an argument vector, never through a shell, every wait
// bounded.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantro::support {

// Where a tool is: on PATH, or in sbin, which a non-login root's PATH may lack.
std::optional<std::filesystem::path> findTool(const std::string& name);

struct ToolResult {
    int status = -1;     // the exit status; -1 when it could not start or did not end in time
    std::string output;  // standard output and error together, on one line
};

// Runs a tool with standard input from /dev/null, at most limit; one still
// running then is killed. Only the tool itself is waited for: a daemon it
// leaves behind may keep the output pipe open.
ToolResult runTool(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace vantro::support
