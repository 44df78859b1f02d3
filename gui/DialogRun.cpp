/*
 * Runs a long piece of work for a dialog and keeps its widgets in step with it. A caller may give
 * a plan first, then calls run, or runStaged when the results are to be committed from a staging
 * folder. run locks the inputs, hands the work to worker_ and unlocks on every way out, while the
 * worker's signals come back through showStep, showStage and showWork to the progress bar's text.
 * A stop request or an agreed close ends in RunCancelled, which run turns into a message and a
 * false result.
 */
#include "DialogRun.h"

#include "DialogStaging.h" // ToolTimeLimitField
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "UserPrompts.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <string>

DialogRun::DialogRun(QDialog *dialog, const char *context, QProgressBar *progress, QPushButton *stop,
                     std::vector<QWidget *> lockedWhileRunning, std::function<void(const QString &)> panel,
                     StepNames names, double growth)
    : QObject(dialog), dialog_(dialog), context_(context), progress_(progress), stop_(stop),
      locked_(std::move(lockedWhileRunning)), panel_(std::move(panel)), names_(std::move(names)), worker_(growth)
{
    stop_->setEnabled(false);
    connect(stop_, &QPushButton::clicked, this, &DialogRun::stop);
    connect(&worker_, &WorkerRun::stepDone, this, &DialogRun::showStep);
    connect(&worker_, &WorkerRun::stageStarted, this, &DialogRun::showStage);
    connect(&worker_, &WorkerRun::workDone, this, &DialogRun::showWork);
}

void DialogRun::setPlan(WorkPlan plan)
{
    // Read before the move below, which may leave plan empty.
    planned_ = !plan.empty();
    worker_.setPlan(std::move(plan));
}

QString DialogRun::say(const char *text) const
{
    return QCoreApplication::translate(context_, text);
}

void DialogRun::post(const QString &text)
{
    // Queued, so panel_ runs later in the thread this object lives in, whichever thread calls
    // post; the lambda holds its own copy of the text.
    QMetaObject::invokeMethod(this, [this, text] { panel_(text); }, Qt::QueuedConnection);
}

void DialogRun::useToolTimeLimit(ToolTimeLimitField *field)
{
    toolTimeLimit_ = field;
    if (field)
        locked_.push_back(field->box());
}

LinearToolWait DialogRun::toolWait()
{
    LinearToolWait wait;
    // The limit stored by lock(true) when the run began, so the field itself is not read here.
    wait.timeoutSeconds = toolTimeout_;
    wait.running = [this](const std::string &what, double seconds) {
        // Tools reported at under two seconds leave the bar's text alone.
        if (seconds < 2.0)
            return;
        const QString text = QStringLiteral("%p% - ") + say("%1 running for %2 s")
                                                            .arg(QString::fromLocal8Bit(what.c_str()))
                                                            .arg(static_cast<long long>(seconds));
        QMetaObject::invokeMethod(this, [this, text] { progress_->setFormat(text); }, Qt::QueuedConnection);
    };
    return wait;
}

std::vector<ToolChoice> DialogRun::announceTools(const std::vector<std::string> &names, const ToolLocations &where)
{
    return AnnounceTools(names, where, [this](const std::string &line) { post(QString::fromLocal8Bit(line.c_str())); });
}

void DialogRun::lock(bool running)
{
    if (running)
        toolTimeout_ = toolTimeLimit_ ? toolTimeLimit_->seconds() : 0;
    for (QWidget *w : locked_)
        w->setEnabled(!running);
    stop_->setEnabled(running);
    if (!running) {
        progress_->setFormat(QStringLiteral("%p%"));
        // A plan serves one run only: without a new setPlan the next run shows the bar's own
        // percentage and the per-step time estimates.
        planned_ = false;
    }
}

bool DialogRun::run(const std::function<void(RunObserver &)> &work)
{
    // Unlocks in its destructor, so the widgets also come back when work throws something other
    // than RunCancelled, which passes on to the caller.
    struct Unlock {
        DialogRun &run;
        ~Unlock() { run.lock(false); }
    } unlock{*this};
    lock(true);
    lastName_.clear();
    stepLine_.clear();
    planLeft_ = -1.0;
    planFraction_ = 0.0;
    try {
        worker_.run(work);
        return true;
    } catch (const RunCancelled &) {
    }
    const int step = worker_.lastStep();
    const QString text = say("The registration was stopped %1. Its unfinished result files were removed.")
                             .arg(names_.stoppedAfter(worker_.lastStage(), lastName_, step > 0 ? step : 0));
    panel_(text);
    UserPrompts::current().information(dialog_, say("Stopped"), text);
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        dialog_->close();
    }
    return false;
}

bool DialogRun::runStaged(const std::string &directory, const std::vector<std::string> &inputs, RunRecord &record,
                          const std::function<void(RunObserver &)> &work, const std::function<void()> &beforeWork)
{
    StagedRunOptions options;
    options.inputs = inputs;
    StagedRun staged(directory, options);
    const double timeout = toolTimeLimit_ ? toolTimeLimit_->seconds() : 0;
    if (timeout > 0)
        record.setParameter("tool_timeout", timeout);
    bool finished = false;
    {
        // Back in the earlier working directory before the staging folder goes.
        ScopedWorkingDirectory cwd(staged.staging());
        if (beforeWork)
            beforeWork();
        finished = run([&](RunObserver &observer) {
            ObserverList both({&observer, &record});
            work(both);
        });
    }
    // A stopped run returns before the commit; the staged results are committed only after work
    // has returned normally.
    if (!finished)
        return false;
    record.setFrontEnd("workbench dialog");
    staged.commit(record);
    return true;
}

bool DialogRun::closeIfAsked()
{
    // Needed when the work completes although a close was agreed to: run then returns true with
    // the flag still set, and only its cancelled path closes the dialog itself.
    if (!closeAfterRun_)
        return false;
    closeAfterRun_ = false;
    dialog_->close();
    return true;
}

void DialogRun::stop()
{
    if (!worker_.running())
        return;
    worker_.requestStop();
    // Stays disabled until the next lock(true), so one run takes one click.
    stop_->setEnabled(false);
    panel_(say("Stopping after the current iteration..."));
}

void DialogRun::showStep(int stage, const QString &name, int step, int steps, double secondsLeft)
{
    lastName_ = name;
    stepLine_ = names_.progress(stage, name, step, steps);
    // With a plan, the time left is the one from the latest showWork, and the step's own estimate
    // is ignored.
    showLine(planned_ ? planLeft_ : secondsLeft);
}

void DialogRun::showStage(int stage, int /*count*/, const QString &name, int steps)
{
    if (!planned_)
        return;
    stepLine_ = names_.progress(stage, name, 0, steps);
    showLine(planLeft_);
}

void DialogRun::showWork(double fraction, double secondsLeft)
{
    if (!planned_)
        return;
    planLeft_ = secondsLeft;
    planFraction_ = fraction;
    const int start = progress_->minimum(), end = progress_->maximum();
    // Scales to the bar's own range: with 0 to 200, a fraction of 0.254 gives 50.8, set as 51.
    progress_->setValue(start + static_cast<int>(std::lround(fraction * (end - start))));
    showLine(secondsLeft);
}

void DialogRun::showLine(double secondsLeft)
{
    // With a plan the bar and its line give the share of the work done.
    QString text = (planned_ ? QString::number(std::lround(planFraction_ * 100)) + QStringLiteral("% - ")
                             : QStringLiteral("%p% - ")) +
                   stepLine_;
    const std::string left = TimeLeftEstimate::Describe(secondsLeft);
    if (!left.empty())
        text += ", " + QString::fromStdString(left);
    progress_->setFormat(text);
}

bool DialogRun::mayClose()
{
    if (!worker_.running())
        return true;
    // Once a close is agreed to, further attempts are refused without asking again.
    if (!closeAfterRun_ &&
        UserPrompts::current().question(dialog_, say("Warning"),
                                        say("A registration is running. Stop it and close the window?"))) {
        closeAfterRun_ = true;
        stop();
    }
    return false; // closes when the run has ended
}
