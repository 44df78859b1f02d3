// Renders the start-up window, as shown, into a PNG file:
//   startup_screenshot out.png
#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "StartUp.h"

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(Tamarind_GUI);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_screenshot out.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    StartUp_GUI window;
    window.show();
    // Stays a failure if the event loop ends before the picture is saved.
    int status = 1;
    // The timer fires only once exec() runs, and the delay gives the window time to be laid out
    // and painted before it is grabbed.
    QTimer::singleShot(300, [&] {
        status = window.grab().save(out) ? 0 : 1;
        std::printf("%s %s\n", status == 0 ? "wrote" : "could not write", qPrintable(out));
        app.quit();
    });
    app.exec();
    return status;
}
