// A run's long work in a worker thread (QThread) while the dialog's window
// stays alive: it repaints, moves and takes the Stop button. run() starts the
// work and waits for it in a local event loop, so a dialog's Run reads from
// top to bottom as before; the work's reports arrive as queued signals, and a
// failure of the work is thrown again in the dialog's thread when run()
// returns.
//
// The work gets a RunObserver to hand to the engine: it turns the engine's
// stages and iterations into the signals below (with the time left, see
// TimeLeft.h) and answers the engine's question whether to stop with the
// dialog's Stop. The engine then ends after its current iteration with
// RunCancelled.
#pragma once

#include "RunObserver.h"
#include "TimeLeft.h"
#include "WorkPlan.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class WorkerRun : public QObject {
    Q_OBJECT
public:
    // growth: the cost of an iteration of a stage relative to the stage before.
    explicit WorkerRun(double growth, QObject *parent = nullptr);
    ~WorkerRun() override;

    // The predicted work of the next run (cleared when it ends): its time left
    // and share done then follow the plan (TimeLeft.h), and workDone reports
    // the share after every stage start and step.
    void setPlan(WorkPlan plan) { plan_ = std::move(plan); }

    // Runs work(observer) in a new thread and returns when it has ended,
    // rethrowing what it threw. Not reentrant.
    void run(const std::function<void(RunObserver &)> &work);
    bool running() const { return running_; }

    // Asks the work to end after its current iteration (any thread).
    void requestStop();
    bool stopRequested() const { return stop_; }

    // Files the engine reported complete during the last run.
    std::vector<std::string> outputsWritten() const;
    // The last iteration reported (stage index, step); -1 before any.
    int lastStage() const { return lastStage_; }
    int lastStep() const { return lastStep_; }

signals:
    void stageStarted(int index, int count, const QString &name, int steps);
    // secondsLeft < 0 while unknown.
    void stepDone(int stage, const QString &name, int step, int steps, double secondsLeft);
    void workEnded();
    // With a plan: the share of the predicted work done (0 to 1) and the
    // seconds left (< 0 while unknown).
    void workDone(double fraction, double secondsLeft);

private:
    class Relay;

    double growth_;
    WorkPlan plan_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> lastStage_{-1}, lastStep_{-1};
    mutable std::mutex outputsMutex_;
    std::vector<std::string> outputs_;
};
