// ORVANE: the workbench's entry. Shows the start-up window and runs the Qt
// event loop until the window is closed.
#include <QApplication>

#include "StartUp.h"

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(Tamarind_GUI);

    QApplication app(argc, argv);

    StartUp_GUI window;
    // The dialogs the window opens are registered on it here, one line each:
    //   window.setGroupwiseDialogFactory(StartUp_GUI::GroupwiseMethod::GroupMean,
    //                                    [] { return new GroupMean_GUI; });
    //   window.setSequenceNumberDialog<InputSubjectNumDiag>();
    //   window.setLongitudinalDialogFactory([](int s) { return new long_gui(s); });
    window.show();

    return app.exec();
}
