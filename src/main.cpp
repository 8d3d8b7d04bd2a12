#include "application_setup.h"
#include "command_line_run.h"
#include "form1.h"
#include "later_writes.h"
#include "memory_budget.h"
#include "single_window.h"
#include "start_up.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A start with no display to open the window on ends with words of our own
// rather than Qt's abort.
[[noreturn]] void endWithoutDisplay()
{
    std::fputs(vantro::cli::kNoDisplayText, stderr);
    std::fputc('\n', stderr);
    std::_Exit(vantro::cli::kExitRefused);
}

void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        endWithoutDisplay();
}

} // namespace

// With arguments of its own the program runs without a window, and needs no
// display; Qt's own arguments go to the window.
int main(int argc, char* argv[])
{
    vantro::keepMemoryWithinBudget();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!vantro::cli::onlyWindowArguments(args))
        return vantro::cli::commandLineMain(argc, argv);
    if (!vantro::cli::windowCanBeTried(args))
        endWithoutDisplay();
    const QtMessageHandler qtDefault = qInstallMessageHandler(onQtMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtDefault);
    vantro::setUpApplication(app);
    if (vantro::handedToRunningWindow())
        return 0;
    vantro::Form1 window;
    window.show();
    const int status = app.exec();
    vantro::settings::waitUntilStored();  // the last profile on the disk before the end
    return status;
}
