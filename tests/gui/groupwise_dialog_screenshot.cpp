// Renders the groupwise registration dialog with each tab of its parameter
// tab widget in front into a PNG file, for checking the layout by eye:
//   groupwise_dialog_screenshot <basic-tab.png> <advance-tab.png>
#include "tamarind_gui.h"

#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextBrowser>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <basic-tab.png> <advance-tab.png>\n", argv[0]);
        return 2;
    }
    Tamarind_GUI dialog;
    // A few rows and lines so that the list and the panel show their look.
    auto *table = dialog.findChild<QTableWidget *>("tableWidget_InputInfo");
    for (const char *name : {"/data/group/subject01.hdr", "/data/group/subject02.hdr"}) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(QString::fromLatin1(name)));
    }
    auto *panel = dialog.findChild<QTextBrowser *>("textBrowser_OutputInfo");
    panel->append("/data/group/subject01.hdris selected.");
    panel->append("/data/group/subject02.hdris selected.");
    panel->append("Size matched.");
    dialog.show();
    auto *tabs = dialog.findChild<QTabWidget *>("tabWidget");
    for (int i = 0; i < 2; ++i) {
        tabs->setCurrentIndex(i);
        app.processEvents();
        if (!dialog.grab().save(QString::fromLocal8Bit(argv[1 + i]))) {
            std::fprintf(stderr, "cannot write %s\n", argv[1 + i]);
            return 1;
        }
    }
    return 0;
}
