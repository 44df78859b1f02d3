// What every dialog's Run does around its engine: the engine works in a
// worker thread (WorkerRun) while the window stays alive; the buttons that
// change the input are locked and Stop is offered; the progress bar's line
// names the current step with an estimate of the time left; Stop asks the
// engine to end after its current step, and a stopped run removes what it
// left under its result names, says so in the panel and in a box; closing
// the window during a run asks first, stops the run and closes when it has
// ended.
//
// The dialog keeps its own widgets and texts; it passes the progress bar, the
// Stop button, the buttons to lock, its output panel and how a step is named.
#pragma once

#include "WorkerRun.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QDialog;
class QProgressBar;
class QPushButton;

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
              std::vector<QPushButton *> lockedWhileRunning, std::function<void(const QString &)> panel,
              StepNames names, double growth);

    bool running() const { return worker_.running(); }
    WorkerRun &worker() { return worker_; }

    // Runs work in the worker thread with the input buttons locked and Stop
    // offered. Returns true when the work finished. When it was stopped:
    // removeUnfinished() runs, the panel and an information box "Stopped" say
    // where the run ended, a window whose closing was asked for closes, and
    // false is returned. Other failures of the work pass through.
    bool run(const std::function<void(RunObserver &)> &work, const std::function<void()> &removeUnfinished);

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
    void lock(bool running);
    QString say(const char *text) const;

    QDialog *dialog_;
    const char *context_;
    QProgressBar *progress_;
    QPushButton *stop_;
    std::vector<QPushButton *> locked_;
    std::function<void(const QString &)> panel_;
    StepNames names_;
    WorkerRun worker_;
    bool closeAfterRun_ = false;
    QString lastName_; // of the last step reported
};
