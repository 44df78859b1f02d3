// Runs the longitudinal dialog on the sequences of a folder written by
// 'orvane-cli sample' (seq1_seg.txt, seq2_seg.txt, ...) and renders the
// dialog with the finished run's result list into a PNG file, for checking the
// layout by eye (not a test):
//   longitudinal_dialog_screenshot <sample-dir> <out.png> [S T N]
// S, T: iterations a level of the pairwise registrations to the baseline and
// between time points (default 50 30); N: groupwise iterations a level (20).
// The results are written into the working directory.
#include "ScriptedPrompts.h"
#include "long_gui.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: %s <sample-dir> <out.png> [S T N]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QList<QStringList> sequences;
    for (int k = 1;; ++k) {
        QFile list(dir + QString("/seq%1_seg.txt").arg(k));
        if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
            break;
        QStringList paths;
        QTextStream in(&list);
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (!line.isEmpty())
                paths << line;
        }
        sequences << paths;
    }
    if (sequences.isEmpty() || sequences.size() > long_gui::kMaxSequences) {
        std::fprintf(stderr, "%s holds no sequence lists (seq1_seg.txt, ...)\n", argv[1]);
        return 1;
    }

    ScriptedPrompts prompts;
    long_gui dialog(static_cast<int>(sequences.size()));
    if (argc == 6) {
        dialog.engine().LongitudinalEngine().SetPairwiseIterations(std::atoi(argv[3]), std::atoi(argv[4]));
        dialog.findChild<QSpinBox *>("spinBox_IterationNum")->setValue(std::atoi(argv[5]));
    }
    dialog.show();
    auto *combo = dialog.findChild<QComboBox *>("comboBox_SequenceID");
    for (int s = 0; s < sequences.size(); ++s) {
        combo->setCurrentIndex(s);
        emit combo->activated(s);
        prompts.answerOpenFileNames(sequences[s]);
        dialog.LoadFromFile();
    }
    prompts.answerExec(int(QDialog::Accepted));
    const int result = dialog.Run();
    app.processEvents();
    if (result != 1) {
        for (const auto &c : prompts.calls())
            if (c.kind == ScriptedPrompts::Kind::Warning)
                std::fprintf(stderr, "%s\n", qPrintable(c.text));
        return 1;
    }
    if (!dialog.grab().save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
