// Stopping work before it is finished, in one place for every front end:
//
// - An interrupted process (SIGINT, SIGTERM, SIGHUP) ends its external tools,
//   removes what an unfinished run wrote, says so and exits with status
//   128 + the signal's number. InstallInterruptHandling, called first thing
//   in main (before any other thread exists), blocks those signals in every
//   thread and waits for them in a thread of its own, so the work is handled
//   in ordinary code, never inside a signal handler.
// - A run that is asked to stop (RunCancellation, the Stop of a dialog whose
//   engine runs in a worker thread) ends its running tools at once and stops
//   at its next check: after every iteration (RunObserver::cancelRequested)
//   and after every tool run. It unwinds with RunCancelled, and what it wrote
//   is removed as for any failure (StagedRun).
#pragma once

#include "RunObserver.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// Installs the handling for the process; program names it in the message
// ("orvane-cli groupwise: interrupted (SIGINT); ..."). When a signal arrives,
// in this order: every running tool is ended (TerminateRunningTools) and no
// new one starts; a commit in progress is waited for (CommitLock); every
// registered InterruptCleanup runs; the message goes to standard error,
// followed by what was ended and cleaned up; the process ends with _exit.
// A second call changes only the program name.
void InstallInterruptHandling(const std::string &program);
void SetInterruptProgramName(const std::string &program);

// True once a signal is being handled. A thread that meets a failure caused
// by the interruption (a tool it waited for was ended) calls
// HoldIfInterrupted before reporting it: while the process is being
// interrupted the report is not made and the thread waits for the end.
bool InterruptInProgress();
void HoldIfInterrupted();

// Work to undo if the process is interrupted while the object lives, such as
// removing a run's unfinished files. The function returns a line for the
// message ("the unfinished run was removed; ...") or "".
class InterruptCleanup {
public:
    explicit InterruptCleanup(std::function<std::string()> cleanup);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup &) = delete;
    InterruptCleanup &operator=(const InterruptCleanup &) = delete;

private:
    int id_;
};

// Held while a run moves its finished results into place: an interruption
// waits until the move is complete rather than leave it half done.
class CommitLock {
public:
    CommitLock();
    CommitLock(const CommitLock &) = delete;
    CommitLock &operator=(const CommitLock &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// A request to stop a run, made from any thread. request() also ends the
// tools that run at that moment, so that a run waiting for flirt sees it end.
class RunCancellation {
public:
    void request();
    void reset() { requested_ = false; }
    bool requested() const { return requested_; }

private:
    std::atomic<bool> requested_{false};
};

// An observer that asks the run to stop once the cancellation was requested
// (combine it with a front end's own observer through ObserverList).
class CancellationObserver : public RunObserver {
public:
    explicit CancellationObserver(const RunCancellation &cancellation) : cancellation_(cancellation) {}
    bool cancelRequested() override { return cancellation_.requested(); }

private:
    const RunCancellation &cancellation_;
};

// Throws RunCancelled when the observer (if any) asks to stop: the check a
// step between iterations makes, such as a loop over tool runs.
void ThrowIfCancelled(RunObserver *observer);
