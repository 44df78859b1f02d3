// Photographs a registration dialog during a run (progress, time left, Stop)
// and after it (for the groupwise dialog: group means, Show report), for
// looking at by eye:
//   dialog_run_screenshot groupwise|groupmean <during.png> <after.png> <iterations|rounds> SUBJECT.hdr ...
// The working directory (the dialog's output folder) receives the run's
// results; the group-mean dialog's tools are looked up on the search path,
// then beside this program. Prompts are answered from a script (check list
// accepted, segment-based method).
#include "DialogRun.h"
#include "ScriptedPrompts.h"
#include "groupmean_gui.h"
#include "tamarind_gui.h"

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool groupMean = argc > 1 && std::strcmp(argv[1], "groupmean") == 0;
    if (argc < 7 || (!groupMean && std::strcmp(argv[1], "groupwise") != 0)) {
        std::fprintf(stderr, "usage: %s groupwise|groupmean <during.png> <after.png> <iterations|rounds> SUBJECT.hdr ...\n",
                     argv[0]);
        return 2;
    }
    // Absolute: during the run the working directory is the run's staging folder.
    const QString during = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath(),
                  after = QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath();
    const int steps = QString::fromLocal8Bit(argv[4]).toInt();
    QStringList subjects;
    for (int i = 5; i < argc; ++i)
        subjects << QString::fromLocal8Bit(argv[i]);

    ScriptedPrompts prompts;
    std::unique_ptr<QDialog> dialog;
    std::function<int()> run;
    if (groupMean) {
        auto *d = new GroupMean_GUI;
        dialog.reset(d);
        run = [d] { return d->Run(); };
    } else {
        auto *d = new Tamarind_GUI;
        dialog.reset(d);
        run = [d] { return d->Run(); };
    }
    dialog->show();
    prompts.answerOpenFileNames(subjects);
    dialog->findChild<QPushButton *>("pushButton_Add")->click();
    dialog->findChild<QSpinBox *>(groupMean ? "spinBox_IterationNum" : "spinBox_Iterations")->setValue(steps);
    prompts.answerExec(int(QDialog::Accepted));
    if (!groupMean)
        prompts.answerItem("Segment-based Groupwise");

    // During the run: once the second level (or round) has measured a step.
    bool shot = false;
    QObject::connect(&dialog->findChild<DialogRun *>()->worker(), &WorkerRun::stepDone, dialog.get(),
                     [&](int stage, const QString &, int, int, double left) {
                         if (!shot && stage >= 1 && left >= 0) {
                             shot = true;
                             app.processEvents();
                             dialog->grab().save(during);
                         }
                     });
    const int result = run();
    app.processEvents();
    if (!dialog->grab().save(after) || !shot) {
        std::fprintf(stderr, "no picture (run result %d)\n", result);
        return 1;
    }
    return result == 1 ? 0 : 1;
}
