// Every registration dialog runs its engine in a worker thread: a run started
// from the dialog reports its steps while the dialog's event loop keeps
// turning, Stop ends it after the current step with a message and no result
// file left, a second Run then goes to the end, and closing the window during
// a run asks first and stops it. One table over the three dialogs, each on a
// tiny group written in code.
#include "AtlasFixtures.h"
#include "DialogRun.h"
#include "DialogTestHelpers.h"
#include "GroupFixtures.h"
#include "OutputNames.h"
#include "ProcessScope.h"
#include "ScriptedPrompts.h"
#include "TempDir.h"
#include "groupmean_gui.h"
#include "long_gui.h"
#include "tamarind_gui.h"

#include <QComboBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Kind = ScriptedPrompts::Kind;

namespace {

// One dialog with its inputs added and short settings, the answers one Run
// asks for, and the result files a finished run leaves.
struct DialogCase {
    // Owns the dialog that run points to. Moving a case moves only this pointer, not the dialog,
    // so run stays valid when a builder returns the case.
    std::unique_ptr<QDialog> dialog;
    std::function<int()> run;
    // Queues the replies for a single Run, so a test calls it again before a second one.
    std::function<void(ScriptedPrompts &)> answers;
    std::vector<std::string> results;
};

// The paths are queued before the click because click() returns only after the button's slot has
// asked for the files.
void addThroughButton(ScriptedPrompts &p, QDialog *d, const QStringList &paths)
{
    p.answerOpenFileNames(paths);
    child<QPushButton>(d, "pushButton_Add")->click();
}

// Writes one subject and returns its header path. The shift also sets the stretch, so subjects
// differ in place and in width: a shift of -1 gives 1 - 0.03 = 0.97, a shift of 1 gives 1.03.
QString header(const std::string &stem, float shift)
{
    SubjectShape s;
    s.shiftX = shift;
    s.stretch = 1.0f + 0.03f * shift;
    return QString::fromStdString(WriteSubject(stem, s));
}

DialogCase groupwiseCase(ScriptedPrompts &p, const TempDir &dir)
{
    DialogCase c;
    auto *d = new Tamarind_GUI;
    c.dialog.reset(d);
    addThroughButton(p, d,
                     {header(dir.file("g1"), -1.0f), header(dir.file("g2"), 0.0f), header(dir.file("g3"), 1.0f)});
    // Short, but the run must still report at least two steps, because the stop test presses Stop
    // in the second one.
    child<QSpinBox>(d, "spinBox_Iterations")->setValue(3);
    c.run = [d] { return d->Run(); };
    c.answers = [](ScriptedPrompts &q) {
        q.answerExec(int(QDialog::Accepted));
        q.answerItem("Segment-based Groupwise");
    };
    c.results = GroupwiseOutputFiles(3);
    return c;
}

DialogCase groupMeanCase(ScriptedPrompts &p, const HeadGroup &heads)
{
    DialogCase c;
    auto *d = new GroupMean_GUI;
    c.dialog.reset(d);
    d->setToolLocations(ToolLocations{"", ORVANE_TOOLS_DIR});
    QStringList paths;
    for (const std::string &h : heads.headers)
        paths << QString::fromStdString(h);
    addThroughButton(p, d, paths);
    child<QSpinBox>(d, "spinBox_IterationNum")->setValue(2);
    child<QSpinBox>(d, "spinBox_Demons_Low")->setValue(4);
    child<QSpinBox>(d, "spinBox_Demons_Mid")->setValue(2);
    child<QSpinBox>(d, "spinBox_Demons_High")->setValue(1);
    c.run = [d] { return d->Run(); };
    c.answers = [](ScriptedPrompts &q) { q.answerExec(int(QDialog::Accepted)); };
    c.results = {kGroupMeanImageName};
    // Subject numbers in the output names start at 1. With the mean image this makes 1 + 3 * 2 = 7
    // files.
    for (int n = 1; n <= 3; ++n) {
        c.results.push_back(WarpedImageName(n));
        c.results.push_back(GroupMeanFieldName(n));
    }
    return c;
}

DialogCase longitudinalCase(ScriptedPrompts &p, const TempDir &dir)
{
    DialogCase c;
    auto *d = new long_gui(2);
    c.dialog.reset(d);
    d->engine().LongitudinalEngine().SetPairwiseIterations(2, 2);
    child<QSpinBox>(d, "spinBox_IterationNum")->setValue(2);
    QComboBox *combo = child<QComboBox>(d, "comboBox_SequenceID");
    // Sequences of unequal length, two and three time points, so that the subject numbering cannot
    // rely on a common count.
    const std::vector<std::vector<std::string>> stems = {{"a_t1", "a_t2"}, {"b_t1", "b_t2", "b_t3"}};
    for (int s = 0; s < 2; ++s) {
        combo->setCurrentIndex(s);
        // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so
        // the signal is sent by hand before this sequence gets its subjects.
        emit combo->activated(s);
        QStringList paths;
        float shift = 0.0f;
        for (const std::string &stem : stems[static_cast<size_t>(s)]) {
            // The shift grows by 0.5 from one time point to the next and starts 0.7 higher in the
            // second sequence: 0 and 0.5, then 0.7, 1.2 and 1.7.
            paths << header(dir.file(stem), shift + 0.7f * static_cast<float>(s));
            shift += 0.5f;
        }
        addThroughButton(p, d, paths);
    }
    c.run = [d] { return d->Run(); };
    c.answers = [](ScriptedPrompts &q) { q.answerExec(int(QDialog::Accepted)); };
    for (const auto &sequence : stems)
        for (const std::string &stem : sequence) {
            c.results.push_back(stem + "_warped.hdr");
            c.results.push_back(stem + "_deform_Common2Subj");
        }
    return c;
}

// Stops at the first file found and puts its name in which for the failure message; which stays as
// it was when none exists. Relative names are looked up in the working directory.
bool anyExists(const std::vector<std::string> &files, std::string *which)
{
    for (const std::string &f : files)
        if (QFileInfo::exists(QString::fromStdString(f))) {
            *which = f;
            return true;
        }
    return false;
}

} // namespace

class TestDialogRuns : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HeadGroup> heads_; // its run folder is the working directory
    std::unique_ptr<ScopedWorkingDirectory> cwd_;

    DialogCase make(const QString &which, ScriptedPrompts &p)
    {
        if (which == "group mean")
            return groupMeanCase(p, *heads_);
        if (which == "longitudinal")
            return longitudinalCase(p, heads_->dir);
        return groupwiseCase(p, heads_->dir);
    }

    // Rows shared by both tests. The names must match those compared in make(), where any other
    // name falls through to the groupwise dialog.
    static void dialogs()
    {
        QTest::addColumn<QString>("which");
        for (const char *which : {"groupwise", "group mean", "longitudinal"})
            QTest::newRow(which) << QString(which);
    }

private slots:
    // Qt Test calls this before each data row, so every dialog starts in a new run folder and
    // cannot find the results of the row before.
    void init()
    {
        heads_ = std::make_unique<HeadGroup>(ThreeHeads());
        cwd_ = std::make_unique<ScopedWorkingDirectory>(heads_->run());
    }

    void cleanup()
    {
        // The working directory is given up before the group that holds the run folder is
        // released.
        cwd_.reset();
        heads_.reset();
    }

    void stopEndsTheRunAndASecondRunFinishes_data() { dialogs(); }
    // Presses Stop from inside the second step report, checks what the stopped run leaves behind,
    // then runs the same dialog again to show that the stop did not stick.
    void stopEndsTheRunAndASecondRunFinishes()
    {
        QFETCH(QString, which);
        ScriptedPrompts p;
        DialogCase c = make(which, p);
        QDialog *d = c.dialog.get();
        auto *control = d->findChild<DialogRun *>();
        QVERIFY(control);
        QPushButton *stop = child<QPushButton>(d, "pushButton_Stop");
        QPushButton *run = child<QPushButton>(d, "pushButton_Run");
        QVERIFY(!stop->isEnabled());

        // The event loop keeps turning: a timer of the dialog's thread ticks.
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start(5);
        // stepsAfterStop is -1 until Stop has been pressed and counts from 0 after that, so a
        // negative value at the end means that the second step never came.
        int steps = 0, stepsAfterStop = -1, ticksAtStop = 0;
        QString lineAtStop;
        // With the test object as context the handler runs in the test's own thread, where
        // touching widgets is allowed. A QVERIFY that fails in here marks the test as failed but
        // leaves only the handler.
        auto onStep = connect(&control->worker(), &WorkerRun::stepDone, this, [&] {
            ++steps;
            if (stepsAfterStop >= 0)
                ++stepsAfterStop;
            if (steps == 2) {
                QVERIFY(stop->isEnabled());
                QVERIFY(!run->isEnabled());
                ticksAtStop = ticks;
                lineAtStop = child<QProgressBar>(d, "progressBar")->format();
                QTest::mouseClick(stop, Qt::LeftButton);
                // Set after the increment above, so the step that pressed Stop is not counted; the
                // third step would make it 1.
                stepsAfterStop = 0;
            }
        });
        c.answers(p);
        QCOMPARE(c.run(), 0);
        // The counters describe the stopped run only, so the second run must not reach the
        // handler.
        disconnect(onStep);
        QVERIFY2(ticksAtStop > 0, "the event loop did not run during the run");
        QVERIFY2(lineAtStop.contains(" left"), qPrintable(lineAtStop));
        // Registrations that run side by side each end after their current iteration.
        QVERIFY2(stepsAfterStop >= 0 && stepsAfterStop <= std::max(1, QThread::idealThreadCount()),
                 qPrintable(QString::number(stepsAfterStop)));
        QVERIFY(!control->running());
        const QStringList informed = texts(p.callsOf(Kind::Information));
        QCOMPARE(informed.filter(QRegularExpression("^Stopped\\|The registration was stopped after ")).size(), 1);
        // This filter is a plain substring, so the bar between title and text needs no escape
        // here, unlike in the expression above.
        QCOMPARE(informed.filter("DONE|").size(), 0);
        std::string left;
        QVERIFY2(!anyExists(c.results, &left), left.c_str());
        QVERIFY(run->isEnabled());
        QVERIFY(!stop->isEnabled());

        // A second Run goes to the end and writes every result.
        c.answers(p);
        QCOMPARE(c.run(), 1);
        // The recorded calls pile up over both runs. The count was 0 after the stopped run, so
        // this box comes from the second.
        QCOMPARE(texts(p.callsOf(Kind::Information)).filter("DONE|").size(), 1);
        for (const std::string &f : c.results)
            QVERIFY2(QFileInfo::exists(QString::fromStdString(f)), f.c_str());
    }

    void closingDuringARunAsksAndStops_data() { dialogs(); }
    // Tries to close the window twice within the first step report, refusing once and agreeing
    // once.
    void closingDuringARunAsksAndStops()
    {
        QFETCH(QString, which);
        ScriptedPrompts p;
        DialogCase c = make(which, p);
        QDialog *d = c.dialog.get();
        // The window has to be visible first, or the check at the end that it is hidden would
        // prove nothing.
        d->show();
        bool asked = false;
        connect(&d->findChild<DialogRun *>()->worker(), &WorkerRun::stepDone, this, [&] {
            if (asked)
                return;
            // Set before the prompts, so later step reports do not ask again; the test expects
            // exactly two questions.
            asked = true;
            p.answerQuestion(false);
            QVERIFY(!d->close()); // No: the run goes on
            p.answerQuestion(true);
            QVERIFY(!d->close()); // Yes: closes once the run has stopped
        });
        c.answers(p);
        QCOMPARE(c.run(), 0);
        QCOMPARE(p.count(Kind::Question), 2);
        // Both close() calls returned false, so the window can only have gone away later, by the
        // time Run returned.
        QVERIFY(!d->isVisible());
        std::string left;
        QVERIFY2(!anyExists(c.results, &left), left.c_str());
    }
};

QTEST_MAIN(TestDialogRuns)
#include "test_dialog_runs.moc"
