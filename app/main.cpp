// ORVANE: the workbench's entry. Shows the start-up window and runs the Qt
// event loop until the window is closed.
#include <QApplication>

#include "PipelineDialogs.h"
#include "StartUp.h"

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(Tamarind_GUI);

    QApplication app(argc, argv);

    StartUp_GUI window;
    RegisterPipelineDialogs(window);
    window.show();

    return app.exec();
}
