/*
 * Moves data between the processes of an MPI job and times the transfers. One object serves the
 * whole job: its constructor starts MPI and its destructor ends it. Broadcast, row gathering and
 * the failure check are collective, so every process has to make these calls in the same order and
 * with matching sizes, or the job may hang; a send needs its matching receive on the other rank.
 * Transfers add their wall time to the group's counters, and bytes are counted on the side that
 * receives them.
 */
#include "MpiProcessGroup.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Transfers larger than this go in pieces (MPI counts are ints).
constexpr size_t kPiece = size_t(1) << 30;

// Adds the lifetime of the object to sink, so a transfer is timed up to the end of its scope
// however that scope is left.
class Stopwatch {
public:
    explicit Stopwatch(double &sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() { sink_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    double &sink_;
    std::chrono::steady_clock::time_point start_;
};

class MpiProcessGroup : public ProcessGroup {
public:
    MpiProcessGroup()
    {
        int provided = 0;
        // Only the thread that runs the engine calls MPI.
        MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
        MPI_Comm_size(MPI_COMM_WORLD, &size_);
    }
    ~MpiProcessGroup() override
    {
        // Flushed by hand, since MPI_Abort may end the process without the usual emptying of the
        // stdio buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        if (abandoned_)
            MPI_Abort(MPI_COMM_WORLD, 1);
        MPI_Finalize();
    }

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    void abandon() override { abandoned_ = true; }

    void broadcast(void *data, size_t bytes, int root) override
    {
        Stopwatch clock(counters.transferSeconds);
        auto *p = static_cast<char *>(data);
        // The piece sizes follow from bytes alone, so equal bytes on all ranks give matching
        // calls: 2.5 GiB goes as 1, 1 and 0.5 GiB.
        for (size_t done = 0; done < bytes; done += kPiece)
            MPI_Bcast(p + done, static_cast<int>(std::min(kPiece, bytes - done)), MPI_BYTE, root, MPI_COMM_WORLD);
        if (rank_ != root)
            counters.bytesReceived += static_cast<double>(bytes);
    }

    void gatherRows(void *block, size_t rowBytes, int rows, bool everyone) override
    {
        if (rowBytes == 0 || rows == 0)
            return;
        if (rowBytes > static_cast<size_t>(INT_MAX))
            throw std::length_error("a row of " + std::to_string(rowBytes) + " bytes is too long to exchange");
        Stopwatch clock(counters.transferSeconds);
        // Counts and displacements are given in rows, not bytes, so the whole block may exceed
        // INT_MAX bytes although one row may not.
        MPI_Datatype row;
        MPI_Type_contiguous(static_cast<int>(rowBytes), MPI_BYTE, &row);
        MPI_Type_commit(&row);
        std::vector<int> counts(static_cast<size_t>(size_)), firsts(static_cast<size_t>(size_));
        for (int r = 0; r < size_; ++r) {
            const SubjectShare s = shareOf(rows, r);
            counts[r] = s.count;
            firsts[r] = s.first;
        }
        const SubjectShare mine = share(rows);
        char *base = static_cast<char *>(block);
        // With MPI_IN_PLACE a receiver's own rows must already stand at their final place in
        // block.
        if (everyone) {
            MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, base, counts.data(), firsts.data(), row,
                           MPI_COMM_WORLD);
            counters.bytesReceived += static_cast<double>(rows - mine.count) * static_cast<double>(rowBytes);
        } else if (rank_ == 0) {
            MPI_Gatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, base, counts.data(), firsts.data(), row, 0,
                        MPI_COMM_WORLD);
            counters.bytesReceived += static_cast<double>(rows - mine.count) * static_cast<double>(rowBytes);
        } else {
            MPI_Gatherv(base + static_cast<size_t>(mine.first) * rowBytes, mine.count, row, nullptr, nullptr,
                        nullptr, row, 0, MPI_COMM_WORLD);
        }
        MPI_Type_free(&row);
    }

    void send(const void *data, size_t bytes, int to) override
    {
        Stopwatch clock(counters.transferSeconds);
        const auto *p = static_cast<const char *>(data);
        for (size_t done = 0; done < bytes; done += kPiece)
            MPI_Send(p + done, static_cast<int>(std::min(kPiece, bytes - done)), MPI_BYTE, to, 0, MPI_COMM_WORLD);
    }

    void receive(void *data, size_t bytes, int from) override
    {
        Stopwatch clock(counters.transferSeconds);
        auto *p = static_cast<char *>(data);
        for (size_t done = 0; done < bytes; done += kPiece)
            MPI_Recv(p + done, static_cast<int>(std::min(kPiece, bytes - done)), MPI_BYTE, from, 0, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
        counters.bytesReceived += static_cast<double>(bytes);
    }

protected:
    int lowestFailed(bool failed) override
    {
        // Healthy processes offer size_, which is above any rank, so size_ comes back when none
        // failed. With 4 processes of which 1 and 3 failed, the minimum of 4, 1, 4 and 3 is 1.
        int mine = failed ? rank_ : size_, lowest = size_;
        MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        return lowest;
    }

private:
    int rank_ = 0, size_ = 1;
    bool abandoned_ = false;
};

} // namespace

bool StartedByMpiLauncher()
{
    for (const char *name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
        if (std::getenv(name))
            return true;
    return false;
}

ProcessGroup &MpiWorld()
{
    static MpiProcessGroup world;
    return world;
}
