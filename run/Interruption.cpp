/*
 * Ends the process in order on a signal: one thread waits for the signals, ends running tools,
 * runs the registered cleanups, prints one message and leaves. The steps share one State, whose
 * endMutex decides between that path and a normal exit. InstallInterruptHandling has to run before
 * other threads start, because they inherit the blocked signal mask. Cancelling is separate:
 * request() sets a flag and ends tools, and ThrowIfCancelled turns an observer's request into an
 * exception.
 */
#include "Interruption.h"

#include "ExternalTools.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

// Never destroyed: the signal thread may use them while the process ends.
struct State {
    std::mutex programMutex;
    std::string program = "orvane";
    std::mutex cleanupMutex;
    std::map<int, std::function<std::string()>> cleanups;
    int nextId = 0;
    std::mutex commitMutex;
    // Held for good by whichever comes first: the normal end of the process
    // (at exit) or the handling of a signal. The other then waits forever.
    std::mutex endMutex;
    std::atomic<bool> interrupted{false};
};

State &state()
{
    static State *s = new State;
    return *s;
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void endNormally()
{
    state().endMutex.lock(); // never released: a late signal no longer turns the end around
}

[[noreturn]] void handleInterrupt(int sig)
{
    State &s = state();
    s.endMutex.lock();
    // Set before the tools are ended, so a thread whose tool dies under it can already see the
    // interruption in HoldIfInterrupted.
    s.interrupted = true;
    std::vector<std::string> lines;
    const std::vector<std::string> tools = TerminateRunningTools(true);
    for (const std::string &t : tools)
        lines.push_back("ended " + t);
    {
        // Waits for a running commit to finish, so cleanups don't cut into one. A cleanup must not
        // create or destroy an InterruptCleanup: that would lock cleanupMutex again on this
        // thread.
        std::lock_guard<std::mutex> commit(s.commitMutex);
        std::lock_guard<std::mutex> hold(s.cleanupMutex);
        for (auto &entry : s.cleanups) {
            std::string line;
            try {
                line = entry.second();
            } catch (const std::exception &e) {
                line = e.what();
            }
            if (!line.empty())
                lines.push_back(line);
        }
    }
    std::string program;
    {
        std::lock_guard<std::mutex> hold(s.programMutex);
        program = s.program;
    }
    std::string message = program + ": interrupted (" + signalName(sig) + ")";
    for (const std::string &l : lines)
        message += "; " + l;
    message += "\n";
    std::fflush(stdout);
    if (::isatty(STDERR_FILENO))
        message = "\n" + message;
    std::fputs(message.c_str(), stderr);
    // exit() would run endNormally, which would wait forever on the endMutex this thread holds;
    // hence _exit, after flushing by hand. The status is 128 plus the signal, 130 for SIGINT.
    std::fflush(stderr);
    ::_exit(128 + sig);
}

} // namespace

void InstallInterruptHandling(const std::string &program)
{
    SetInterruptProgramName(program);
    static std::once_flag once;
    // Later calls change just the program name.
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, sig);
        // Every thread started from now on inherits the blocked set; the
        // signals reach only the thread that waits for them.
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            int sig = 0;
            while (::sigwait(&set, &sig) != 0) {
            }
            handleInterrupt(sig);
        }).detach();
        std::atexit(endNormally);
    });
}

void SetInterruptProgramName(const std::string &program)
{
    std::lock_guard<std::mutex> hold(state().programMutex);
    state().program = program;
}

bool InterruptInProgress()
{
    return state().interrupted;
}

void HoldIfInterrupted()
{
    if (!InterruptInProgress())
        return;
    // Parks the caller until the signal thread ends the process.
    for (;;)
        ::pause();
}

InterruptCleanup::InterruptCleanup(std::function<std::string()> cleanup)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.cleanupMutex);
    id_ = s.nextId++;
    s.cleanups[id_] = std::move(cleanup);
}

InterruptCleanup::~InterruptCleanup()
{
    State &s = state();
    // Blocks while the handler is running cleanups, so the owner can't go on to destroy what a
    // cleanup uses in the middle of its call.
    std::lock_guard<std::mutex> hold(s.cleanupMutex);
    s.cleanups.erase(id_);
}

CommitLock::CommitLock() : lock_(state().commitMutex) {}

void RunCancellation::request()
{
    // The flag goes up first, so code that sees its tool ended finds the request already made.
    requested_ = true;
    TerminateRunningTools(false);
}

void ThrowIfCancelled(RunObserver *observer)
{
    if (observer && observer->cancelRequested())
        throw RunCancelled();
}
