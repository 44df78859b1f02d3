// What a run reports while it works, and the one question it asks: the
// stages of a run (the resolution levels of a groupwise run), each step of a
// stage (an iteration), the time each phase took, every output file once it is
// complete, and whether to stop. A front end passes the observer that suits it
// (a console progress line, per-phase timings, nothing for a dialog that
// follows the engine's signals); ObserverList passes the reports to several.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

struct RunStage {
    int index = 0;     // from 0
    int count = 0;     // stages in the run
    std::string name;  // "LOW", "MID", "HIGH"
    int X = 0, Y = 0, Z = 0; // grid of the stage
    int steps = 0;     // iterations of the stage
};

struct PhaseTime {
    const char *name; // "dense field"
    const char *key;  // "dense_field"
    double seconds;
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void stageStarted(const RunStage &) {}
    // step counts from 1 to stage.steps.
    virtual void stepDone(const RunStage &, int /*step*/) {}
    virtual void stageFinished(const RunStage &, double /*seconds*/, const std::vector<PhaseTime> &) {}
    // A file of the run's results, written completely.
    virtual void outputWritten(const std::string & /*path*/) {}
    // Asked after every step; true ends the run with RunCancelled.
    virtual bool cancelRequested() { return false; }
};

// Adds the wall time of its scope to one phase counter (seconds).
class PhaseClock {
public:
    explicit PhaseClock(double &sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
    ~PhaseClock() { sink_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    PhaseClock(const PhaseClock &) = delete;
    PhaseClock &operator=(const PhaseClock &) = delete;

private:
    double &sink_;
    std::chrono::steady_clock::time_point start_;
};

// The run stopped because its observer asked it to.
class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("the run was cancelled") {}
};

// Hands every report to each of its observers in turn; cancels when any asks to.
class ObserverList : public RunObserver {
public:
    explicit ObserverList(std::vector<RunObserver *> observers) : observers_(std::move(observers)) {}
    void stageStarted(const RunStage &s) override
    {
        for (auto *o : observers_)
            o->stageStarted(s);
    }
    void stepDone(const RunStage &s, int step) override
    {
        for (auto *o : observers_)
            o->stepDone(s, step);
    }
    void stageFinished(const RunStage &s, double seconds, const std::vector<PhaseTime> &phases) override
    {
        for (auto *o : observers_)
            o->stageFinished(s, seconds, phases);
    }
    void outputWritten(const std::string &path) override
    {
        for (auto *o : observers_)
            o->outputWritten(path);
    }
    bool cancelRequested() override
    {
        bool cancel = false;
        for (auto *o : observers_)
            cancel = o->cancelRequested() || cancel;
        return cancel;
    }

private:
    std::vector<RunObserver *> observers_;
};
