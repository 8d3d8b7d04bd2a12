#pragma once

// How the program starts: with a window, or on the command line.

#include <string>
#include <vector>

namespace vantro::cli {

// Whether the arguments that follow the program's name are all Qt's own
// (-platform xcb, -session ID, -style=Fusion ...), which a window takes, as
// a desktop session restoring its windows gives them. Anything else,
// unknown words included, belongs to the command line.
bool onlyWindowArguments(const std::vector<std::string>& args);

// Whether a window can be tried at all: a display, a Wayland socket or a
// platform chosen by QT_QPA_PLATFORM or -platform.
bool windowCanBeTried(const std::vector<std::string>& args);

// What a start without a display prints before it ends with exit status 2.
inline constexpr char kNoDisplayText[] =
    "画面に接続できないため、ウィンドウを開けません。\n"
    "ウィンドウなしで使うには vantro --help を参照してください。";

} // namespace vantro::cli
