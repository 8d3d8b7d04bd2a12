#pragma once

// A private X server for the window's runs on the xcb platform.

#include <filesystem>
#include <memory>
#include <string>

namespace vantro::bench {

// Xvfb on a display number it picks itself among the free ones, up and
// answering once start returns. Killed when this goes, however the benchmark
// ends; the server also dies with the benchmark if that is killed outright.
class VirtualDisplay {
public:
    // Nothing, with the reason in why, when Xvfb is not installed or does not come up.
    static std::unique_ptr<VirtualDisplay> start(const std::filesystem::path& logFile, std::string& why);

    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N", for DISPLAY

private:
    VirtualDisplay(int pid, std::string name) : pid_(pid), name_(std::move(name)) {}

    int pid_;
    std::string name_;
};

} // namespace vantro::bench
