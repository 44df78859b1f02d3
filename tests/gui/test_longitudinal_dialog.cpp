// The longitudinal dialog and the sequence-number question driven headless:
// time points are added per sequence through a scripted file chooser, every
// box and check list answers from a script, and every test runs in its own
// temporary working directory (the engines write there).
#include "DialogTestHelpers.h"
#include "GroupFixtures.h"
#include "RunProgram.h"
#include "ScriptedPrompts.h"
#include "TempDir.h"
#include "inputsubjectnumdiag.h"
#include "long_gui.h"

#include <QCheckBox>
#include <algorithm>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

using Kind = ScriptedPrompts::Kind;

namespace {

QStringList tableRows(QWidget *d)
{
    QTableWidget *t = child<QTableWidget>(d, "tableWidget_Input");
    QStringList rows;
    for (int i = 0; i < t->rowCount(); ++i)
        rows << (t->item(i, 0) ? t->item(i, 0)->text() : QString());
    return rows;
}

// "S#1: None" or "S#2: 1 a.hdr, 2 b.hdr" per top-level item of the tree.
QStringList tree(QWidget *d)
{
    QTreeWidget *t = child<QTreeWidget>(d, "treeWidget_ListAll");
    QStringList out;
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        QTreeWidgetItem *top = t->topLevelItem(i);
        QStringList kids;
        for (int k = 0; k < top->childCount(); ++k)
            kids << (top->child(k)->text(1).isEmpty() ? top->child(k)->text(0)
                                                      : top->child(k)->text(0) + " " + top->child(k)->text(1));
        out << top->text(0) + ": " + kids.join(", ");
    }
    return out;
}

int subjectTotal(QWidget *d)
{
    return child<QSpinBox>(d, "spinBox_SubjNum")->value();
}

QStringList panelLines(QWidget *d)
{
    return child<QTextBrowser>(d, "textBrowser_Output")->toPlainText().split('\n');
}

// A flirt on the search path that copies its input to its output (or fails).
void writeFlirt(const std::filesystem::path &bin, bool fail)
{
    std::filesystem::create_directories(bin);
    const std::string path = (bin / "flirt").string();
    std::ofstream(path) << "#!/bin/sh\n"
                        << (fail ? "echo 'cannot read image' >&2\nexit 1\n"
                                 : "while [ $# -gt 0 ]; do\n"
                                   "  case \"$1\" in -in) in=\"$2\"; shift;; -out) out=\"$2\"; shift;; esac\n"
                                   "  shift\n"
                                   "done\n"
                                   "cp \"$in\" \"$out\" && cp \"${in%.hdr}.img\" \"${out%.hdr}.img\"\n");
    ::chmod(path.c_str(), 0755);
}

QJsonObject readJson(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

} // namespace

class TestLongitudinalDialog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempDir> dir_;
    QString previousDir_;
    QByteArray previousPath_;

    // Time point t of a sequence: the phantom shifted a little more at every time point.
    QString writeTimePoint(const QString &name, int t, SubjectShape s = SubjectShape())
    {
        s.shiftX += 0.5f * static_cast<float>(t);
        s.stretch = 1.0f + 0.02f * static_cast<float>(t);
        return QString::fromStdString(WriteSubject(dir_->file(name.toStdString()), s));
    }
    QStringList writeSequence(const QString &prefix, int n, SubjectShape s = SubjectShape())
    {
        QStringList out;
        for (int t = 0; t < n; ++t)
            out << writeTimePoint(prefix + "_t" + QString::number(t + 1), t, s);
        return out;
    }
    // Chooses sequence index (0-based) and adds paths through the Add button.
    static void add(ScriptedPrompts &p, long_gui &d, int sequence, const QStringList &paths)
    {
        QComboBox *combo = child<QComboBox>(&d, "comboBox_SequenceID");
        combo->setCurrentIndex(sequence);
        emit combo->activated(sequence);
        p.answerOpenFileNames(paths);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Add"), Qt::LeftButton);
    }
    // A quick run: few iterations everywhere.
    static void quick(long_gui &d)
    {
        child<QSpinBox>(&d, "spinBox_IterationNum")->setValue(1);
        d.engine().LongitudinalEngine().SetPairwiseIterations(2, 2);
    }

private slots:
    void init()
    {
        previousDir_ = QDir::currentPath();
        previousPath_ = qgetenv("PATH");
        dir_ = std::make_unique<TempDir>();
        QVERIFY(QDir::setCurrent(QString::fromStdString(dir_->path().string())));
    }

    void cleanup()
    {
        QDir::setCurrent(previousDir_);
        qputenv("PATH", previousPath_);
        dir_.reset();
    }

    void sequenceNumberQuestion()
    {
        InputSubjectNumDiag q;
        QCOMPARE(q.objectName(), QString("DialogInputSequenceNumber"));
        QCOMPARE(q.windowTitle(), QString("Input Sequence Number"));
        // A fixed size: 400 x 84, wider when the question needs it.
        QCOMPARE(q.minimumSize(), q.maximumSize());
        QCOMPARE(q.minimumSize(), QSize(400, 84).expandedTo(q.minimumSizeHint()));
        QCOMPARE(q.minimumSize().height(), 84);
        QComboBox *c = child<QComboBox>(&q, "comboBoxInput");
        QCOMPARE(c->count(), 10);
        QCOMPARE(c->itemText(0), QString("1"));
        QCOMPARE(c->itemText(9), QString("10"));
        QCOMPARE(q.GetSeqNum(), 1); // OK without touching the box
        emit c->activated(2);
        QCOMPARE(q.GetSeqNum(), 3);
    }

    void formShowsTheValuesARunUses()
    {
        long_gui d(3);
        QCOMPARE(d.objectName(), QString("DialogLong"));
        QCOMPARE(d.windowTitle(), QString("Longitudinal Image Sequences Registration"));
        QCOMPARE(d.minimumSize(), QSize(916, 646));
        QComboBox *combo = child<QComboBox>(&d, "comboBox_SequenceID");
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->itemText(2), QString("3"));
        QCOMPARE(tree(&d), QStringList({"S#1: None", "S#2: None", "S#3: None"}));
        QTableWidget *t = child<QTableWidget>(&d, "tableWidget_Input");
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QString("File name"));
        QCOMPARE(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        // A run cannot be stopped, so Stop is not offered.
        QVERIFY(!child<QPushButton>(&d, "pushButton_Stop")->isEnabled());
        // Totals of up to 10 sequences of 100 time points fit the box.
        QVERIFY(child<QSpinBox>(&d, "spinBox_SubjNum")->maximum() >= 1000);
        // The form's ranges and starting values.
        struct Range {
            const char *widget;
            double low, high, value;
        };
        for (const Range &r : {Range{"spinBox_IterationNum", 0, 99, 20}, Range{"doubleSpinBox_PointSim", 0, 1, 0.8},
                               Range{"doubleSpinBox_RegionSim", 0, 1, 0.6}, Range{"doubleSpinBox_DeformRate", 0, 1, 0.05},
                               Range{"horizontalSlider_SpatialSmooth", 0, 99, 50},
                               Range{"horizontalSlider_TemporalSmooth", 0, 99, 50}}) {
            QWidget *w = child<QWidget>(&d, r.widget);
            QCOMPARE(w->property("minimum").toDouble(), r.low);
            QCOMPARE(w->property("maximum").toDouble(), r.high);
            QCOMPARE(w->property("value").toDouble(), r.value);
        }
        QVERIFY(!child<QCheckBox>(&d, "checkBox_Linear")->isChecked());

        // The parameter list reports the similarities the boxes show.
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_PointSim")->value(), 0.8);
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_RegionSim")->value(), 0.6);
        QStringList list;
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list.mid(0, 9), QStringList({"Image size is 0x0x0\n", "Iteration number is 20\n",
                                              "Point-wise Similarity is 0.800000\n",
                                              "Region-wise Similarity is 0.600000\n",
                                              "Deformation rate is 0.050000\n", "Smoothness is 0.500000\n",
                                              "Temporal smoothness is 0.100000\n",
                                              "will not do the linear registration\n",
                                              "Below is the subject file name information: \n"}));
        // What the user sets is what a run uses.
        child<QDoubleSpinBox>(&d, "doubleSpinBox_PointSim")->setValue(0.7);
        child<QDoubleSpinBox>(&d, "doubleSpinBox_RegionSim")->setValue(0.55);
        child<QSlider>(&d, "horizontalSlider_TemporalSmooth")->setValue(99);
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list[2], QString("Point-wise Similarity is 0.700000\n"));
        QCOMPARE(list[3], QString("Region-wise Similarity is 0.550000\n"));
        QCOMPARE(list[6], QString("Temporal smoothness is 0.200000\n"));
        d.SetDefaultValue();
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_PointSim")->value(), 0.8);
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list[2], QString("Point-wise Similarity is 0.800000\n"));
    }

    // Sequences keep their own lists; the total follows every change.
    void sequencesTreeAndTotals()
    {
        ScriptedPrompts p;
        long_gui d(3);
        const QStringList a = writeSequence("a", 1), b = writeSequence("b", 2);
        add(p, d, 1, b);
        add(p, d, 0, a);
        QCOMPARE(subjectTotal(&d), 3);
        QCOMPARE(tableRows(&d), a);
        QCOMPARE(tree(&d), QStringList({"S#1: 1 a_t1.hdr", "S#2: 1 b_t1.hdr, 2 b_t2.hdr", "S#3: None"}));
        QCOMPARE(child<QSpinBox>(&d, "spinBox_X_Size")->value(), 32);
        QVERIFY(panelLines(&d).contains(a[0] + "is selected."));
        QVERIFY(panelLines(&d).contains("Size matched."));

        // Choosing a sequence shows its rows.
        emit child<QComboBox>(&d, "comboBox_SequenceID")->activated(1);
        QCOMPARE(tableRows(&d), b);

        // Too few time points stop the run after the parameter list.
        QStringList shown;
        p.answerExec(acceptAndRecord(&shown));
        QCOMPARE(d.Run(), -1);
        QVERIFY(shown.join("\n").contains("Sequence # 2"));
        QVERIFY(shown.contains("$2: " + b[1]));
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("Insufficient subject in sequence"));
        QCOMPARE(child<QProgressBar>(&d, "progressBar")->maximum(), 5);

        // Delete and Clear keep the total in step.
        child<QTableWidget>(&d, "tableWidget_Input")->setCurrentCell(0, 0);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Delete"), Qt::LeftButton);
        QCOMPARE(tableRows(&d), QStringList({b[1]}));
        QCOMPARE(subjectTotal(&d), 2);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Clear"), Qt::LeftButton);
        QCOMPARE(subjectTotal(&d), 1);
        QCOMPARE(tree(&d), QStringList({"S#1: 1 a_t1.hdr", "S#2: None", "S#3: None"}));
        QVERIFY(panelLines(&d).contains("All subjects have been removed"));
        const int warnings = p.count(Kind::Warning);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Delete"), Qt::LeftButton);
        QCOMPARE(p.count(Kind::Warning), warnings + 1);
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("No file exist."));
    }

    // Add refuses what the run could not use: paths too long for their
    // aligned names, more than 100 time points; sizes that differ within one
    // Add leave the rows for the user.
    void addRefusesWhatARunCannotUse()
    {
        ScriptedPrompts p;
        long_gui d(2);
        const QStringList a = writeSequence("a", 2);
        add(p, d, 0, a);
        struct Case {
            const char *what;
            int sequence;
            QStringList paths;
            const char *message;
        };
        const QString longDir = QString::fromStdString(dir_->file(std::string(150, 'd') + "/" + std::string(120, 'e')));
        QVERIFY(QDir().mkpath(longDir));
        const QString longName = QString::fromStdString(
            WriteSubject((longDir + "/" + QString(40, 'n')).toStdString(), SubjectShape()));
        QStringList many;
        for (int i = 0; i < 99; ++i)
            many << QString("m%1.hdr").arg(i);
        const Case cases[] = {
            {"a name too long once aligned", 1, {longName}, "longer than 292 characters"},
            {"more than 100 time points", 0, many, "At most 100"},
        };
        for (const Case &c : cases) {
            add(p, d, c.sequence, c.paths);
            QVERIFY2(p.callsOf(Kind::Warning).back().text.contains(c.message),
                     qPrintable(QString(c.what) + ": " + p.callsOf(Kind::Warning).back().text));
            QCOMPARE(subjectTotal(&d), 2);
            QCOMPARE(d.sequenceFiles(1), QStringList());
        }
        QCOMPARE(d.sequenceFiles(0), a);

        // Sizes differ within one pass: the rows stay, the counts do not change.
        SubjectShape small;
        small.Z = 16;
        add(p, d, 1, {writeTimePoint("e", 0), writeTimePoint("f", 1, small)});
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("The image size does not match."));
        QCOMPARE(tableRows(&d).size(), 2);
        QCOMPARE(subjectTotal(&d), 2);
    }

    // At Run every header of every sequence is read again: sizes that differ
    // between sequences, or a file changed since it was added, stop the run
    // before any work, with a warning, and the dialog stays usable.
    void runRereadsEveryHeader()
    {
        ScriptedPrompts p;
        long_gui d(2);
        SubjectShape other;
        other.Z = 40;
        const QStringList a = writeSequence("a", 2), b = writeSequence("b", 2, other);
        add(p, d, 0, a);
        add(p, d, 1, b);
        QCOMPARE(p.count(Kind::Warning), 0);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), -1);
        QVERIFY2(p.callsOf(Kind::Warning).back().text.contains("The image size does not match."),
                 qPrintable(p.callsOf(Kind::Warning).back().text));

        // Sequence 2 replaced by volumes of the right size, then one of them
        // rewritten at another size after it was added.
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Clear"), Qt::LeftButton);
        const QStringList c = writeSequence("c", 2);
        add(p, d, 1, c);
        writeTimePoint("c_t2", 1, other);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), -1);
        QVERIFY2(p.callsOf(Kind::Warning).back().text.contains("The image size does not match."),
                 qPrintable(p.callsOf(Kind::Warning).back().text));
        // A missing image is a file error of the run, not the end of the program.
        writeTimePoint("c_t2", 1);
        QVERIFY(QFile::remove(c[1].left(c[1].size() - 4) + ".img"));
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), -1);
        QVERIFY2(p.callsOf(Kind::Warning).back().text.contains("c_t2.img"),
                 qPrintable(p.callsOf(Kind::Warning).back().text));
        QCOMPARE(p.count(Kind::Information), 0);
        QVERIFY(!QFile::exists("na12_deform.img"));
        QVERIFY(!child<QPushButton>(&d, "pushButton_CheckResult")->isEnabled());
    }

    // A run of two sequences: the engine gets every time point, the progress
    // runs to S + 2, and the result list names the files written.
    void runListsTheFilesItWrote()
    {
        ScriptedPrompts p;
        long_gui d(2);
        quick(d);
        const QStringList a = writeSequence("a", 2), b = writeSequence("b", 3);
        add(p, d, 0, a);
        add(p, d, 1, b);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), 1);
        QCOMPARE(p.callsOf(Kind::Information).back().title, QString("DONE"));
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        QCOMPARE(bar->maximum(), 4);
        QCOMPARE(bar->value(), 4);
        QVERIFY(child<QPushButton>(&d, "pushButton_CheckResult")->isEnabled());
        QCOMPARE(d.definition().PointSimilarity, 0.8f);
        QCOMPARE(d.definition().iter[2], 1);

        QStringList list;
        d.CheckWarpResult(list);
        QCOMPARE(list.size(), 1 + 2 + 5);
        QCOMPARE(list[0], QString("Please go through the output infomation panel for detail."));
        QCOMPARE(list[1], QString("\nSequence #1\n"));
        const QString cwd = QDir::currentPath();
        QCOMPARE(list[6], QString(" $2--%1/b_t2_warped.hdr--%1/b_t2_deform_Common2Subj\n").arg(cwd));
        for (const char *name : {"a_t1", "a_t2", "b_t1", "b_t2", "b_t3"}) {
            const QString stem = name;
            QVERIFY(QFile::exists(stem + "_warped.hdr"));
            QVERIFY(QFile::exists(stem + "_deform_Common2Subj"));
        }
        QVERIFY(panelLines(&d).contains(" $2--" + cwd + "/b_t2_warped.hdr--" + cwd + "/b_t2_deform_Common2Subj"));
        QVERIFY(panelLines(&d).contains("DONE."));

        // Check Result shows the same list; a second run counts its progress afresh.
        QStringList shown;
        p.answerExec(acceptAndRecord(&shown));
        QCOMPARE(d.CheckResult(), 1);
        for (const QString &line : list)
            QVERIFY2(shown.join("\n").contains(line.trimmed()), qPrintable(line));
        QList<int> values;
        connect(bar, &QProgressBar::valueChanged, [&values](int v) { values << v; });
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), 1);
        // Set to 1 before the registrations, then the share of the predicted
        // work done: from 0 to 4, never back.
        const QList<int> run = values.mid(values.lastIndexOf(0));
        QVERIFY2(!run.isEmpty() && run.last() == 4 && std::is_sorted(run.begin(), run.end()),
                 qPrintable(QString::number(values.size())));
    }

    // With linear pre-registration the engine reads the aligned time points,
    // and the result list names the outputs of those names.
    void linearPreRegistrationListsTheAlignedNames()
    {
        ScriptedPrompts p;
        writeFlirt(dir_->path() / "bin", false);
        qputenv("PATH", QByteArray::fromStdString((dir_->path() / "bin").string()) + ":" + previousPath_);
        long_gui d(1);
        quick(d);
        add(p, d, 0, writeSequence("a", 2));
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_Linear"), Qt::LeftButton);
        QVERIFY(panelLines(&d).contains("do the linear registration first."));
        // Into an output folder away from the working directory.
        const QString out = QString::fromStdString(dir_->file("out"));
        p.answerExistingDirectory(out);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_OutputFolder"), Qt::LeftButton);
        const QStringList before = QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), 1);
        QStringList list;
        d.CheckWarpResult(list);
        QCOMPARE(list.size(), 4);
        QCOMPARE(list[3], QString(" $2--%1/02_a_t2_linear_warped.hdr--%1/02_a_t2_linear_deform_Common2Subj\n").arg(out));
        QVERIFY(QFile::exists(out + "/02_a_t2_linear_warped.hdr"));
        QVERIFY(QFile::exists(out + "/linear/02_a_t2_linear.img"));
        QVERIFY(QFile::exists(out + "/run.json"));
        QVERIFY(!QFile::exists(out + "/a_t2_warped.hdr"));
        QVERIFY(!QFile::exists(dir_->file("a_t2_linear.hdr").c_str()));
        QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList(before + QStringList{"out"}));
    }

    // Time points of one file name in different folders write into
    // sub-folders of their own (sequence and time point), the same files, in
    // the same places, with the same record of the settings as the command
    // line's on the same inputs.
    void sameNamedTimePointsOfTwoFoldersAreKeptApart()
    {
        ScriptedPrompts p;
        long_gui d(2);
        quick(d);
        QVERIFY(QDir().mkpath("d1") && QDir().mkpath("d2"));
        SubjectShape other;
        other.shiftY = 0.75f;
        const QStringList a = {writeTimePoint("d1/t1", 0), writeTimePoint("d1/t2", 1)};
        const QStringList b = {writeTimePoint("d2/t1", 0, other), writeTimePoint("d2/t2", 1, other)};
        add(p, d, 0, a);
        add(p, d, 1, b);
        QCOMPARE(p.count(Kind::Warning), 0);
        QCOMPARE(subjectTotal(&d), 4);
        const QString out = QDir::current().absoluteFilePath("out");
        p.answerExistingDirectory(out);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_OutputFolder"), Qt::LeftButton);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), 1);

        const char *const places[] = {"seq1_tp1/t1", "seq1_tp2/t2", "seq2_tp1/t1", "seq2_tp2/t2"};
        QStringList list;
        d.CheckWarpResult(list);
        QCOMPARE(list.size(), 1 + 2 + 4);
        QCOMPARE(list[6], QString(" $2--%1/seq2_tp2/t2_warped.hdr--%1/seq2_tp2/t2_deform_Common2Subj\n").arg(out));
        for (const char *name : {"t1_warped.hdr", "t2_warped.img", "t1_deform_Common2Subj"})
            QVERIFY2(!QFileInfo::exists(out + "/" + name), name);

        std::vector<std::string> args = {ORVANE_CLI_PATH, "longitudinal", "--iterations", "1", "--pairwise-iterations",
                                         "2", "2", "--out", "cli", "--sequence"};
        for (const QString &s : a)
            args.push_back(s.toStdString());
        args.push_back("--sequence");
        for (const QString &s : b)
            args.push_back(s.toStdString());
        const ProgramRun cli = RunProgram(*dir_, args);
        QVERIFY2(cli.status == 0, cli.err.c_str());
        for (const char *place : places)
            for (const char *ending : {"_warped.hdr", "_warped.img", "_deform_Common2Subj", "_4d_deform.img"}) {
                const QString name = QString(place) + ending;
                QFile mine(out + "/" + name), theirs("cli/" + name);
                QVERIFY2(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly), qPrintable(name));
                QVERIFY2(mine.readAll() == theirs.readAll(), qPrintable(name));
            }
        const QJsonObject dialogRecord = readJson(out + "/run.json");
        const QJsonObject cliRecord = readJson("cli/run.json");
        QCOMPARE(dialogRecord.value("parameters"), cliRecord.value("parameters"));
        const QJsonArray subjects = dialogRecord.value("subjects").toArray();
        QCOMPARE(subjects.size(), 4);
        for (int k = 0; k < 4; ++k)
            QCOMPARE(subjects[k].toObject().value("outputs"),
                     cliRecord.value("subjects").toArray()[k].toObject().value("outputs"));
        QCOMPARE(subjects[2].toObject().value("outputs").toObject().value("warped_image").toString(),
                 QString("seq2_tp1/t1_warped.img"));
    }

    // A time point lying in the output folder under the name of another time
    // point's result is refused before any work, and stays as it was.
    void timePointsAmongTheResultsAreRefused()
    {
        ScriptedPrompts p;
        long_gui d(2);
        quick(d);
        const QStringList a = writeSequence("a", 2);
        add(p, d, 0, a);
        // Sequence 2 starts with a copy of a_t1 named like a_t2's warped labels.
        const QString clash = QDir::current().absoluteFilePath("a_t2_warped.hdr");
        QVERIFY(QFile::copy(a[0], clash) && QFile::copy(QString::fromStdString(dir_->file("a_t1.img")),
                                                         QDir::current().absoluteFilePath("a_t2_warped.img")));
        add(p, d, 1, {clash, writeTimePoint("b_t2", 1)});
        QCOMPARE(p.count(Kind::Warning), 0);
        const QStringList before = QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), -1);
        const QString warning = p.callsOf(Kind::Warning).back().text;
        QVERIFY2(warning.contains("would overwrite its input " + clash), qPrintable(warning));
        QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QCOMPARE(p.count(Kind::Information), 0);
    }

    // NIfTI time points are listed as they are and prepared as label maps
    // into the working directory's "prepared" folder when Run starts (one
    // question for their numbering, for every sequence); the results are
    // named after them.
    void niftiTimePointsArePreparedAtRun()
    {
        ScriptedPrompts p;
        long_gui d(2);
        quick(d);
        SubjectShape shifted;
        shifted.shiftX = 0.5f;
        const QString a1 = QString::fromStdString(dir_->file("a_t1.nii.gz")), b2 = QString::fromStdString(dir_->file("b_t2.nii"));
        WriteNiftiSubject(a1.toStdString(), SubjectShape());
        WriteNiftiSubject(b2.toStdString(), shifted);
        add(p, d, 0, {a1, writeTimePoint("a_t2", 1)});
        add(p, d, 1, {writeTimePoint("b_t1", 0), b2});
        QCOMPARE(p.count(Kind::Warning), 0);
        QCOMPARE(subjectTotal(&d), 4);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Tissue codes (250 WM, 150 GM, 50 ventricle, 10 CSF)");
        QCOMPARE(d.Run(), 1);
        QCOMPARE(p.count(Kind::GetItem), 1);
        for (const char *name : {"a_t1.hdr", "a_t1.img", "b_t2.hdr", "b_t2.img", "prepare.json"})
            QVERIFY2(QFile::exists(QString("prepared/") + name), name);
        for (const char *name : {"a_t1", "a_t2", "b_t1", "b_t2"})
            QVERIFY2(QFile::exists(QString(name) + "_warped.hdr"), name);
        QVERIFY(!QFile::exists(dir_->file("a_t1.hdr").c_str()));
    }

    // A flirt that fails ends the run with a warning; no "DONE".
    void failedAlignmentIsReported()
    {
        ScriptedPrompts p;
        writeFlirt(dir_->path() / "bin", true);
        qputenv("PATH", QByteArray::fromStdString((dir_->path() / "bin").string()) + ":" + previousPath_);
        long_gui d(1);
        quick(d);
        add(p, d, 0, writeSequence("a", 2));
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_Linear"), Qt::LeftButton);
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Information), 0);
        const QString warning = p.callsOf(Kind::Warning).back().text;
        QVERIFY2(warning.contains("linear pre-registration of subject 1") && warning.contains("exited with status 1"),
                 qPrintable(warning));
        QVERIFY(!QFile::exists("na12_deform.img"));
        QVERIFY(!child<QPushButton>(&d, "pushButton_CheckResult")->isEnabled());
    }
};

QTEST_MAIN(TestLongitudinalDialog)
#include "test_longitudinal_dialog.moc"
