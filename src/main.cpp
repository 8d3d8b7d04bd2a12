#include "application_setup.h"
#include "command_line_run.h"
#include "durable_run.h"
#include "form1.h"

#include <QApplication>

// With arguments the program runs without a window, and needs no display.
int main(int argc, char* argv[])
{
    if (argc > 1)
        return vantro::cli::commandLineMain(argc, argv);
    QApplication app(argc, argv);
    vantro::setUpApplication(app);
    vantro::Form1 window;
    window.show();
    const int status = app.exec();
    vantro::waitForRunsBehind();
    return status;
}
