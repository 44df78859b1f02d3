// Runs the group-mean dialog on three tiny generated heads through the
// bundled tools (beside this program) and renders it after the run, with its
// result lines, and the Check Result list, into PNG files, for checking the
// layout by eye:
//   groupmean_dialog_screenshot <dialog.png> <result-list.png>
#include "AtlasFixtures.h"
#include "Dlg_Check.h"
#include "ProcessScope.h"
#include "ScriptedPrompts.h"
#include "groupmean_gui.h"

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dialog.png> <result-list.png>\n", argv[0]);
        return 2;
    }
    const QString dialogPng = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const QString listPng = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();

    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    ScriptedPrompts prompts;

    GroupMean_GUI dialog;
    dialog.show();
    dialog.findChild<QRadioButton *>("radioButton_Sharp")->click();
    dialog.findChild<QSpinBox *>("spinBox_IterationNum")->setValue(2);
    QStringList headers;
    for (const std::string &h : group.headers)
        headers << QString::fromStdString(h);
    prompts.answerOpenFileNames(headers);
    dialog.findChild<QPushButton *>("pushButton_Add")->click();

    prompts.answerExec(QDialog::Accepted); // the parameter list
    if (dialog.Run() != 1) {
        std::fprintf(stderr, "the run did not finish cleanly\n");
        return 1;
    }
    app.processEvents();
    bool saved = dialog.grab().save(dialogPng);

    prompts.answerExec([&](QDialog *list) {
        list->show();
        app.processEvents();
        saved = list->grab().save(listPng) && saved;
        return int(QDialog::Rejected);
    });
    dialog.CheckResult();
    if (!saved) {
        std::fprintf(stderr, "cannot write the pictures\n");
        return 1;
    }
    return 0;
}
