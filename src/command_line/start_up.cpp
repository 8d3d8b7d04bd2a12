/*
 * Sorts a start into window or command line from the arguments and the environment alone, without
 * connecting to a display. Both checks reduce "-name=value" to its name first, so either spelling
 * of an option is recognised.
 */
#include "start_up.h"

#include <cstdlib>
#include <set>

namespace vantro::cli {
namespace {

// Qt's own arguments (QGuiApplication's, QApplication's and those of the X11
// platform), with or without a value that follows them.
const std::set<std::string> kQtWithValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin",   "-qwindowgeometry", "-qwindowicon",
    "-qwindowtitle", "-session", "-style", "-stylesheet", "-display", "-geometry", "-font", "-fn",
    "-background", "-bg", "-foreground", "-fg", "-button", "-btn", "-name", "-title", "-visual",
    "-qmljsdebugger"};
const std::set<std::string> kQtSwitches = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

// "-style=Fusion" as "-style".
std::string nameOf(const std::string& argument)
{
    return argument.substr(0, argument.find('='));
}

bool isSet(const char* variable)
{
    const char* value = std::getenv(variable);
    // A variable set to an empty string counts as unset.
    return value && *value;
}

} // namespace

// No arguments at all also gives true.
bool onlyWindowArguments(const std::vector<std::string>& args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string name = nameOf(args[i]);
        // Switches are compared whole, so "-sync=1" is not taken for one.
        if (kQtSwitches.contains(args[i]))
            continue;
        if (!kQtWithValue.contains(name))
            return false;
        // Without "=", the value is the next argument and is stepped over unchecked: "-style
        // Fusion -sync" passes, a lone "-style" does not.
        if (name == args[i] && ++i == args.size())
            return false;  // the value is missing
    }
    return true;
}

bool windowCanBeTried(const std::vector<std::string>& args)
{
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"))
        return true;
    for (const std::string& argument : args) {
        if (nameOf(argument) == "-platform")
            return true;
    }
    return false;
}

} // namespace vantro::cli
