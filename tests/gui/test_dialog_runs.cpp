// Every registration dialog runs its engine in a worker thread, staged in its
// output folder: a run started from the dialog reports its steps while the
// dialog's event loop keeps turning, Stop ends it after the current step with
// a message and nothing of it left, a second Run then goes to the end and
// puts its results with run.json into the chosen folder, a third one stopped
// leaves those byte for byte, the directory the dialog was started in gets
// nothing, and closing the window during a run asks first and stops it. One
// table over the three dialogs, each on a tiny group written in code. The
// dialogs' tool time limit ends a tool that runs too long, and the panel says
// which tool file was used.
#include "AtlasFixtures.h"
#include "CliRunSafety.h" // ScopedPath, WriteScript
#include "DialogRun.h"
#include "DialogTestHelpers.h"
#include "GroupFixtures.h"
#include "LinearRegistration.h" // ToolTimeoutRange
#include "OutputNames.h"
#include "ProcessScope.h"
#include "ResultsViewer.h"
#include "ScriptedPrompts.h"
#include "TempDir.h"
#include "groupmean_gui.h"
#include "long_gui.h"
#include "tamarind_gui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using Kind = ScriptedPrompts::Kind;

namespace {

// One dialog with its inputs added and short settings, the answers one Run
// asks for, the result files a finished run leaves, and what its run record
// says: the pipeline and one parameter the dialog set.
struct DialogCase {
    std::unique_ptr<QDialog> dialog;
    std::function<int()> run;
    std::function<void(ScriptedPrompts &)> answers;
    std::vector<std::string> results;
    QString pipeline;
    QString parameter;
    int value = 0;
    const char *linearBox = ""; // the check box of the linear pre-registration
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
    child<QSpinBox>(d, "spinBox_Iterations")->setValue(3);
    c.run = [d] { return d->Run(); };
    c.answers = [](ScriptedPrompts &q) {
        q.answerExec(int(QDialog::Accepted));
        q.answerItem("Segment-based Groupwise");
    };
    c.results = GroupwiseOutputFiles(3);
    c.results.push_back("report.html"); // the label volumes were registered
    c.linearBox = "checkBox_LinearReg";
    c.pipeline = "groupwise";
    c.parameter = "iterations";
    c.value = 3;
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
    for (int n = 1; n <= 3; ++n) {
        c.results.push_back(WarpedImageName(n));
        c.results.push_back(GroupMeanFieldName(n));
    }
    c.linearBox = "checkBox_LinearReg";
    c.pipeline = "groupmean";
    c.parameter = "rounds";
    c.value = 2;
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
    const std::vector<std::vector<std::string>> stems = {{"a_t1", "a_t2"}, {"b_t1", "b_t2", "b_t3"}};
    for (int s = 0; s < 2; ++s) {
        combo->setCurrentIndex(s);
        emit combo->activated(s);
        QStringList paths;
        float shift = 0.0f;
        for (const std::string &stem : stems[static_cast<size_t>(s)]) {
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
    c.linearBox = "checkBox_Linear";
    c.pipeline = "longitudinal";
    c.parameter = "iterations";
    c.value = 2;
    return c;
}

// Every file and folder below dir (hidden ones too), with the files' bytes.
std::map<std::string, QByteArray> tree(const fs::path &dir)
{
    std::map<std::string, QByteArray> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        QByteArray bytes = "<folder>";
        if (!e.is_directory()) {
            QFile f(QString::fromStdString(e.path().string()));
            bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
        }
        out[e.path().lexically_relative(dir).string()] = bytes;
    }
    return out;
}

QString names(const std::map<std::string, QByteArray> &files)
{
    QStringList out;
    for (const auto &f : files)
        out << QString::fromStdString(f.first);
    return out.join(", ");
}

// The output panel's lines (every dialog's panel is its only text browser).
QStringList panelLines(QDialog *d)
{
    return d->findChild<QTextBrowser *>()->toPlainText().split('\n');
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

    // Runs the case and presses Stop after the second step: the run ends
    // after at most one more step on each thread, says so once, and the
    // buttons come back.
    void runAndStop(DialogCase &c, ScriptedPrompts &p)
    {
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
        int steps = 0, stepsAfterStop = -1, ticksAtStop = 0;
        QString lineAtStop;
        bool lockedAtStop = false;
        auto onStep = connect(&control->worker(), &WorkerRun::stepDone, this, [&] {
            ++steps;
            if (stepsAfterStop >= 0)
                ++stepsAfterStop;
            if (steps == 2) {
                lockedAtStop = stop->isEnabled() && !run->isEnabled() &&
                               !child<QPushButton>(d, "pushButton_OutputFolder")->isEnabled();
                ticksAtStop = ticks;
                lineAtStop = child<QProgressBar>(d, "progressBar")->format();
                QTest::mouseClick(stop, Qt::LeftButton);
                stepsAfterStop = 0;
            }
        });
        const int stoppedBefore =
            int(texts(p.callsOf(Kind::Information)).filter(QRegularExpression("^Stopped\\|The registration was stopped after ")).size());
        const int doneBefore = int(texts(p.callsOf(Kind::Information)).filter("DONE|").size());
        c.answers(p);
        QCOMPARE(c.run(), 0);
        disconnect(onStep);
        QVERIFY(lockedAtStop);
        QVERIFY2(ticksAtStop > 0, "the event loop did not run during the run");
        QVERIFY2(lineAtStop.contains(" left"), qPrintable(lineAtStop));
        // Registrations that run side by side each end after their current iteration.
        QVERIFY2(stepsAfterStop >= 0 && stepsAfterStop <= std::max(1, QThread::idealThreadCount()),
                 qPrintable(QString::number(stepsAfterStop)));
        QVERIFY(!control->running());
        const QStringList informed = texts(p.callsOf(Kind::Information));
        QCOMPARE(informed.filter(QRegularExpression("^Stopped\\|The registration was stopped after ")).size(),
                 stoppedBefore + 1);
        QCOMPARE(informed.filter("DONE|").size(), doneBefore);
        QVERIFY(run->isEnabled());
        QVERIFY(!stop->isEnabled());
    }

    // The runs of a dialog go to the folder chosen with Browse: one stopped
    // leaves nothing, one finished leaves its results with its record, and one
    // stopped after that leaves them byte for byte. The start directory (the
    // working directory) gets nothing.
    void runsStageInTheChosenFolder_data() { dialogs(); }
    void runsStageInTheChosenFolder()
    {
        QFETCH(QString, which);
        ScriptedPrompts p;
        DialogCase c = make(which, p);
        QDialog *d = c.dialog.get();
        const fs::path start = fs::current_path();
        const fs::path chosen = fs::canonical(heads_->dir.path()) / "chosen";
        fs::create_directories(chosen);

        // The field starts at the working directory; Browse cancelled keeps it.
        QLineEdit *field = child<QLineEdit>(d, "lineEdit_OutputFolder");
        QCOMPARE(field->text(), QString::fromStdString(start.string()));
        QPushButton *browse = child<QPushButton>(d, "pushButton_OutputFolder");
        browse->click();
        QCOMPARE(field->text(), QString::fromStdString(start.string()));
        p.answerExistingDirectory(QString::fromStdString(chosen.string()));
        browse->click();
        QCOMPARE(field->text(), QString::fromStdString(chosen.string()));
        QCOMPARE(p.callsOf(Kind::ExistingDirectory).back().title, QString("Output folder"));

        QPushButton *view = child<QPushButton>(d, "pushButton_ViewResults");
        QCOMPARE(view->text(), QString("View results"));
        QVERIFY(!view->isEnabled());
        // A time limit no tool run reaches is kept in the record.
        child<QDoubleSpinBox>(d, "doubleSpinBox_ToolTimeout")->setValue(600);

        runAndStop(c, p);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(tree(chosen).empty(), qPrintable(names(tree(chosen))));
        QVERIFY(!view->isEnabled()); // a stopped run leaves nothing to look at

        c.answers(p);
        QCOMPARE(c.run(), 1);
        for (const std::string &f : c.results)
            QVERIFY2(fs::exists(chosen / f), f.c_str());
        QFile file(QString::fromStdString((chosen / "run.json").string()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(record.value("pipeline").toString(), c.pipeline);
        QCOMPARE(record.value("front_end").toString(), QString("workbench dialog"));
        QCOMPARE(record.value("status").toString(), QString("complete"));
        QCOMPARE(record.value("output_directory").toString(), QString::fromStdString(chosen.string()));
        QCOMPARE(record.value("parameters").toObject().value(c.parameter).toInt(), c.value);
        QCOMPARE(record.value("parameters").toObject().value("tool_timeout").toDouble(), 600.0);
        if (c.pipeline == "groupmean") {
            // The tools the rounds ran, with their files: here the stand-ins.
            const QJsonObject demons = record.value("tools").toObject().value("DemonsRegistration").toObject();
            QCOMPARE(demons.value("origin").toString(), QString("stand-in"));
            QCOMPARE(demons.value("path").toString(), QString(ORVANE_TOOLS_DIR "/DemonsRegistration"));
            QVERIFY(panelLines(d).contains("Using DemonsRegistration: " ORVANE_TOOLS_DIR
                                           "/DemonsRegistration (ORVANE's stand-in; no DemonsRegistration on the "
                                           "search path)"));
        } else {
            QVERIFY(!record.contains("tools")); // no tool runs without the linear pre-registration
        }
        QStringList listed;
        for (const QJsonValue &o : record.value("outputs").toArray())
            listed << o.toObject().value("path").toString();
        for (const std::string &f : c.results)
            if (f != "report.html") // written after the record, from it
                QVERIFY2(listed.contains(QString::fromStdString(f)), f.c_str());
        QVERIFY(panelLines(d).contains("Results in " + QString::fromStdString(chosen.string())));
        // View results opens the viewer on the folder just written, and it draws.
        QVERIFY(view->isEnabled());
        view->click();
        auto *viewer = d->findChild<ResultsViewer *>();
        QVERIFY(viewer && viewer->isOpen() && viewer->isVisible());
        QCOMPARE(viewer->run().folder(), QString::fromStdString(chosen.string()));
        QCOMPARE(viewer->run().pipeline(), c.pipeline);
        QVERIFY(!viewer->canvas()->panels().empty());
        QVERIFY2(!viewer->statusText().contains("Not shown"), qPrintable(viewer->statusText()));
        delete viewer;
        const std::map<std::string, QByteArray> finished = tree(chosen);

        runAndStop(c, p);
        if (QTest::currentTestFailed())
            return;
        const std::map<std::string, QByteArray> after = tree(chosen);
        QVERIFY2(after.size() == finished.size(), qPrintable(names(after)));
        for (const auto &f : finished)
            QVERIFY2(after.count(f.first) && after.at(f.first) == f.second, f.first.c_str());
        QVERIFY2(tree(start).empty(), qPrintable(names(tree(start))));
    }

    // The tool time limit, as the commands' --tool-timeout: a box on the
    // output folder's row, "none" by default, over the declared range, clear
    // of the field and its button; a flirt that runs past the limit is ended
    // and ends the run with a message naming it, nothing of the run is left,
    // and the panel has said which flirt it was.
    void aToolRunPastTheTimeLimitEndsTheRun_data() { dialogs(); }
    void aToolRunPastTheTimeLimitEndsTheRun()
    {
        QFETCH(QString, which);
        ScriptedPrompts p;
        DialogCase c = make(which, p);
        QDialog *d = c.dialog.get();
        auto *box = child<QDoubleSpinBox>(d, "doubleSpinBox_ToolTimeout");
        auto *label = child<QLabel>(d, "label_ToolTimeout");
        QLineEdit *field = child<QLineEdit>(d, "lineEdit_OutputFolder");
        QPushButton *browse = child<QPushButton>(d, "pushButton_OutputFolder");
        QCOMPARE(box->value(), 0.0);
        QCOMPARE(box->text(), QString("none"));
        QCOMPARE(box->minimum(), ToolTimeoutRange().low);
        QCOMPARE(box->maximum(), ToolTimeoutRange().high);
        d->show(); // the layouts place the widgets
        QCoreApplication::processEvents();
        for (QWidget *w : std::initializer_list<QWidget *>{box, label}) {
            QVERIFY2(w->parentWidget()->rect().contains(w->geometry()), w->objectName().toUtf8().constData());
            QVERIFY(!w->geometry().intersects(field->geometry()));
            QVERIFY(!w->geometry().intersects(browse->geometry()));
        }
        QVERIFY(!box->geometry().intersects(label->geometry()));

        // A flirt first on the search path that would run for half a minute.
        const fs::path tools = heads_->dir.path() / "slowtools";
        WriteScript(tools / "flirt", "exec sleep 30\n");
        ScopedPath path(tools.string() + ":" + std::getenv("PATH"));
        if (auto *groupMean = qobject_cast<GroupMean_GUI *>(d))
            groupMean->setToolLocations(ToolLocations{tools.string(), ORVANE_TOOLS_DIR});
        child<QCheckBox>(d, c.linearBox)->click();
        box->setValue(1);
        const fs::path chosen = fs::canonical(heads_->dir.path()) / "chosen";
        fs::create_directories(chosen);
        field->setText(QString::fromStdString(chosen.string()));

        c.answers(p);
        QCOMPARE(c.run(), -1);
        const QStringList warned = texts(p.callsOf(Kind::Warning));
        QVERIFY2(!warned.filter("flirt: still running after 1 s (the tool time limit), ended").isEmpty(),
                 qPrintable(warned.join("\n")));
        QVERIFY2(panelLines(d).contains("Using flirt: " + QString::fromStdString((tools / "flirt").string()) +
                                        " (found on the search path)"),
                 qPrintable(panelLines(d).join("\n")));
        QVERIFY2(tree(chosen).empty(), qPrintable(names(tree(chosen))));
        QVERIFY(box->isEnabled());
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
