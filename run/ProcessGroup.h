// The processes that share one run, and what they exchange.
//
// A run spread over several processes (one per machine or core group, started
// by mpirun or srun) gives every process a contiguous share of the subjects.
// Every process holds what all of them read (the group's attributes and
// common-to-subject fields), computes its share, and the processes exchange
// the new per-subject state where a step reads another subject's new state.
// One process, the root (rank 0), reads and writes every file.
//
// Failures: every piece of work between two exchanges runs as a step
// (step or agree). After a step the processes agree on whether any of them
// failed; if one did, all of them leave the run with an exception: the
// lowest-ranked failed process with its own failure (so its message is the
// one shown, once), every other process with GroupStopped, which prints
// nothing. No process is left waiting for another.
//
// The serial group (one process) makes every exchange a no-op; it is the
// group of every run that was not started by an MPI launcher.
// All calls come from one thread (the one that runs the engine).
#pragma once

#include "errors.h"

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

// Subjects [first, first + count) of one process.
struct SubjectShare {
    int first = 0;
    int count = 0;
    int end() const { return first + count; }
    bool owns(int subject) const { return subject >= first && subject < first + count; }
};

// Time spent in exchanges and agreements, and bytes this process received.
struct ExchangeCounters {
    double transferSeconds = 0; // moving state between processes
    double waitingSeconds = 0;  // agreements after a step: waiting for the slowest process
    double bytesReceived = 0;
};

// A process leaves the run because another one failed (that one reports).
class GroupStopped : public OrvaneError {
public:
    explicit GroupStopped(int failedRank);
    int failedRank() const { return failedRank_; }
    void printReport() const override {}

private:
    int failedRank_;
};

class ProcessGroup {
public:
    virtual ~ProcessGroup() = default;

    virtual int rank() const = 0;
    virtual int size() const = 0;
    bool isRoot() const { return rank() == 0; }

    // Contiguous shares in rank order; the first subjects % processes
    // processes take one subject more.
    static SubjectShare Share(int subjects, int processes, int rank);
    SubjectShare share(int subjects) const { return Share(subjects, size(), rank()); }
    SubjectShare shareOf(int subjects, int rank) const { return Share(subjects, size(), rank); }
    int ownerOf(int subject, int subjects) const;
    // "subjects 1-3 on process 0, 4-5 on process 1".
    std::string describeShares(int subjects) const;

    // Collective. Returns when no process failed; otherwise throws on every
    // process as described above.
    void agree(std::exception_ptr failure);
    template <class Work>
    void step(Work &&work)
    {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        agree(failure);
    }
    // True once agree has thrown: every process knows the run has failed.
    bool failureAgreed() const { return failureAgreed_; }
    // An exception leaves the run without the others knowing (it did not
    // come from agree): the run must end by force rather than wait.
    virtual void abandon() {}

    // Collective transfers, in place (sizes in bytes).
    virtual void broadcast(void *data, size_t bytes, int root) = 0;
    // The root's strings on every process.
    void broadcastStrings(std::vector<std::string> &strings, int root);
    // block holds `rows` rows of rowBytes bytes, row i owned by process
    // ownerOf(i, rows). Afterwards every process (everyone) or only the root
    // holds every row.
    virtual void gatherRows(void *block, size_t rowBytes, int rows, bool everyone) = 0;
    // Point to point, matched in call order.
    virtual void send(const void *data, size_t bytes, int to) = 0;
    virtual void receive(void *data, size_t bytes, int from) = 0;

    ExchangeCounters counters;

protected:
    // The lowest rank whose `failed` is true, or size() when none is.
    virtual int lowestFailed(bool failed) = 0;

private:
    bool failureAgreed_ = false;
};

// One process: nothing to exchange.
class SerialProcessGroup : public ProcessGroup {
public:
    int rank() const override { return 0; }
    int size() const override { return 1; }
    void broadcast(void *, size_t, int) override {}
    void gatherRows(void *, size_t, int, bool) override {}
    void send(const void *, size_t, int) override;
    void receive(void *, size_t, int) override;

protected:
    int lowestFailed(bool failed) override { return failed ? 0 : 1; }
};
