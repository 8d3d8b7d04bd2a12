#pragma once

// A private X server, so that nothing runs on the caller's desktop.

#include "background_process.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vantro::support {

// Xvfb (-nolisten tcp) on a display number it picks itself among the free
// ones, up and answering once start returns. Stopped when this goes.
class PrivateDisplay {
public:
    // screen as Xvfb takes it, e.g. "1280x1024x24"; the server's output goes
    // to logFile. Nothing, with the reason in why, when Xvfb is not installed
    // or does not come up.
    static std::unique_ptr<PrivateDisplay> start(const std::filesystem::path& logFile, const std::string& screen,
                                                 std::string& why);

    const std::string& name() const { return name_; }  // ":N", for DISPLAY

private:
    PrivateDisplay(std::unique_ptr<BackgroundProcess> server, std::string name)
        : server_(std::move(server)), name_(std::move(name))
    {
    }

    std::unique_ptr<BackgroundProcess> server_;
    std::string name_;
};

} // namespace vantro::support
