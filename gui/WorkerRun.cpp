/*
 * Runs a function in a worker thread while a local event loop keeps the calling thread responsive.
 * The nested Relay receives the work's reports in the worker and emits them as the owner's
 * signals. State read from both threads is atomic or held under outputsMutex_.
 */
#include "WorkerRun.h"

#include <QEventLoop>
#include <QThread>

#include <exception>
#include <memory>

// The observer the engine talks to, in the worker thread.
class WorkerRun::Relay : public RunObserver {
public:
    // Without a plan the time left is estimated from the growth factor alone.
    explicit Relay(WorkerRun &owner)
        : owner_(owner), left_(owner.plan_.empty() ? TimeLeftEstimate(owner.growth_) : TimeLeftEstimate(owner.plan_))
    {
    }

    void stageStarted(const RunStage &s) override
    {
        left_.stageStarted(s);
        emit owner_.stageStarted(s.index, s.count, QString::fromStdString(s.name), s.steps);
        reportWork();
    }
    void stepDone(const RunStage &s, int step) override
    {
        left_.stepDone(s, step);
        owner_.lastStage_ = s.index;
        owner_.lastStep_ = step;
        emit owner_.stepDone(s.index, QString::fromStdString(s.name), step, s.steps, left_.secondsLeft());
        reportWork();
    }
    void outputWritten(const std::string &path) override
    {
        std::lock_guard<std::mutex> hold(owner_.outputsMutex_);
        owner_.outputs_.push_back(path);
    }
    bool cancelRequested() override { return owner_.stop_; }

private:
    void reportWork()
    {
        if (left_.planned())
            emit owner_.workDone(left_.fractionDone(), left_.secondsLeft());
    }

    WorkerRun &owner_;
    TimeLeftEstimate left_;
};

WorkerRun::WorkerRun(double growth, QObject *parent) : QObject(parent), growth_(growth) {}

WorkerRun::~WorkerRun() = default;

void WorkerRun::requestStop()
{
    stop_ = true;
}

std::vector<std::string> WorkerRun::outputsWritten() const
{
    std::lock_guard<std::mutex> hold(outputsMutex_);
    return outputs_;
}

void WorkerRun::run(const std::function<void(RunObserver &)> &work)
{
    stop_ = false;
    lastStage_ = -1;
    lastStep_ = -1;
    {
        std::lock_guard<std::mutex> hold(outputsMutex_);
        outputs_.clear();
    }
    running_ = true;
    std::exception_ptr failure;
    Relay relay(*this);
    QEventLoop loop;
    // Queued: every signal the work sent before it ended is delivered first.
    connect(this, &WorkerRun::workEnded, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work(relay);
        } catch (...) {
            failure = std::current_exception();
        }
        emit workEnded();
    }));
    thread->start();
    loop.exec();
    // The worker uses relay, loop and failure on this stack frame, so it must be over before they
    // go; only then is failure read.
    thread->wait();
    running_ = false;
    // Cleared before the rethrow, so a failed run does not leave its plan to the next one.
    plan_ = WorkPlan();
    if (failure)
        std::rethrow_exception(failure);
}
