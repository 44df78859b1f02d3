// Photographs the groupwise dialog during a run (progress and time left) and
// after it (group means, Show report), for looking at by eye:
//   groupwise_run_screenshot <during.png> <after.png> <iterations> SUBJECT.hdr ...
// The working directory receives the run's results. Prompts are answered
// from a script (check list accepted, segment-based method).
#include "ScriptedPrompts.h"
#include "tamarind_gui.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <during.png> <after.png> <iterations> SUBJECT.hdr ...\n", argv[0]);
        return 2;
    }
    const QString during = QString::fromLocal8Bit(argv[1]), after = QString::fromLocal8Bit(argv[2]);
    QStringList subjects;
    for (int i = 4; i < argc; ++i)
        subjects << QString::fromLocal8Bit(argv[i]);

    ScriptedPrompts prompts;
    Tamarind_GUI dialog;
    dialog.show();
    prompts.answerOpenFileNames(subjects);
    dialog.findChild<QPushButton *>("pushButton_Add")->click();
    dialog.findChild<QSpinBox *>("spinBox_Iterations")->setValue(QString::fromLocal8Bit(argv[3]).toInt());
    prompts.answerExec(int(QDialog::Accepted));
    prompts.answerItem("Segment-based Groupwise");

    // During the run: once the second level has measured an iteration.
    bool shot = false;
    QObject::connect(dialog.findChild<QProgressBar *>("progressBar"), &QProgressBar::valueChanged, &dialog, [&] {
        const QString f = dialog.findChild<QProgressBar *>("progressBar")->format();
        if (!shot && f.contains("level 1") && f.contains("left")) {
            shot = true;
            dialog.grab().save(during);
        }
    });
    const int result = dialog.Run();
    app.processEvents();
    if (!dialog.grab().save(after) || !shot) {
        std::fprintf(stderr, "no picture (run result %d)\n", result);
        return 1;
    }
    return result == 1 ? 0 : 1;
}
