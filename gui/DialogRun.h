// What every dialog's Run does around its engine: the engine works in a
// worker thread (WorkerRun) while the window stays alive, inside a staging
// folder of the run's output folder (StagedRun), so that nothing of the run
// appears under a result name before the run has finished; the widgets that
// change the input are locked and Stop is offered; the progress bar's line
// names the current step with an estimate of the time left; Stop asks the
// engine to end after its current step, the unfinished run is discarded with
// its staging folder (the folder's earlier results stay as they were), and
// the panel and a box say so; a finished run's results are moved into the
// output folder with the record of the run (run.json) last; closing the
// window during a run asks first, stops the run and closes when it has ended.
//
// The dialog keeps its own widgets and texts; it passes the progress bar, the
// Stop button, the widgets to lock, its output panel and how a step is named.
#pragma once

#include "ExternalTools.h"       // ToolChoice, ToolLocations
#include "LinearRegistration.h"  // LinearToolWait
#include "WorkerRun.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QDialog;
class QProgressBar;
class QPushButton;
class QWidget;
class RunRecord;
class ToolTimeLimitField;

class DialogRun : public QObject {
    Q_OBJECT
public:
    // How a dialog names the step the run has reached: for the progress line
    // ("level 0 (LOW), iteration 2/3") and for the message of a stopped run
    // ("after iteration 2 of level 0"). stage, name, step and steps as in
    // WorkerRun::stepDone.
    struct StepNames {
        std::function<QString(int stage, const QString &name, int step, int steps)> progress;
        std::function<QString(int stage, const QString &name, int step)> stoppedAfter;
    };

    DialogRun(QDialog *dialog, const char *context, QProgressBar *progress, QPushButton *stop,
              std::vector<QWidget *> lockedWhileRunning, std::function<void(const QString &)> panel,
              StepNames names, double growth);

    bool running() const { return worker_.running(); }

    // The predicted work of the next run (GroupwiseCost.h and the like): from
    // the engine's first stage on, the progress bar shows the share of the
    // work done over its whole range (a value the dialog set before is
    // replaced), and the time left is the prediction corrected by the pace
    // measured.
    void setPlan(WorkPlan plan);
    WorkerRun &worker() { return worker_; }

    // Runs work in the worker thread with the input widgets locked and Stop
    // offered. Returns true when the work finished. When it was stopped: the
    // panel and an information box "Stopped" say where the run ended, a
    // window whose closing was asked for closes, and false is returned. Other
    // failures of the work pass through.
    bool run(const std::function<void(RunObserver &)> &work);

    // run() inside a staging folder of directory (created when missing): the
    // working directory is the staging folder while the work runs, so the
    // engines' files go there; the record observes the run too. When the work
    // has finished, the results are moved into directory, the files an
    // earlier run recorded there and this one did not write again are
    // removed, and the record (front end "workbench dialog") is written as
    // run.json, last; true is returned. Stopped (false) or failed (the failure
    // passes through): the staging folder goes and directory keeps every
    // file it had. inputs: every file the run reads (never moved over or
    // removed); relative names in work must not name them. beforeWork, when
    // given, runs first, in the dialog's thread but already in the staging
    // folder: the last checks before the work, which may write diagnostics.
    bool runStaged(const std::string &directory, const std::vector<std::string> &inputs, RunRecord &record,
                   const std::function<void(RunObserver &)> &work, const std::function<void()> &beforeWork = {});

    // The dialog's tool time limit: read when a run starts (run, runStaged),
    // locked while it runs, and recorded ("tool_timeout" in run.json) when set.
    void useToolTimeLimit(ToolTimeLimitField *field);
    // The limit of the current run in seconds (0: none).
    double toolTimeout() const { return toolTimeout_; }
    // How the current run's tool runs wait: with that limit, and, once a tool
    // has run for 2 s, the progress line "<tool (subject n)> running for N s"
    // (from any thread).
    LinearToolWait toolWait();
    // Resolves the tools the run uses and puts one line for each on the panel
    // ("Using flirt: ... (found on the search path)", ToolChoiceLine), from any
    // thread; returns the choices for the record (RunRecord::setTools).
    std::vector<ToolChoice> announceTools(const std::vector<std::string> &names, const ToolLocations &where);

    // After a finished run: true (and the window closes) when closing was
    // asked for during it; the dialog then skips its completion messages.
    bool closeIfAsked();

    // Appends a line to the panel from any thread (queued into the dialog's).
    void post(const QString &text);

    // For the dialog's closeEvent and reject: true when the window may close
    // now; during a run asks whether to stop it (the window then closes when
    // the run has ended) and returns false.
    bool mayClose();

public slots:
    // Asks a running engine to end after its current step.
    void stop();

private:
    void showStep(int stage, const QString &name, int step, int steps, double secondsLeft);
    void showStage(int stage, int count, const QString &name, int steps);
    void showWork(double fraction, double secondsLeft);
    void showLine(double secondsLeft);
    void lock(bool running);
    QString say(const char *text) const;

    QDialog *dialog_;
    const char *context_;
    QProgressBar *progress_;
    QPushButton *stop_;
    std::vector<QWidget *> locked_;
    std::function<void(const QString &)> panel_;
    StepNames names_;
    WorkerRun worker_;
    bool closeAfterRun_ = false;
    ToolTimeLimitField *toolTimeLimit_ = nullptr;
    double toolTimeout_ = 0;
    QString lastName_; // of the last step reported
    bool planned_ = false;
    QString stepLine_; // the progress line's step part
    double planLeft_ = -1.0;
    double planFraction_ = 0.0;
};
