// Phases of the level procedure on their own: the removal of the group's mean
// displacement, with its exchanges, spread over processes that are threads of
// this test (an in-memory process group), against one process.
#include "GroupwiseLevel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Processes as threads: every message goes into the mailbox of its (sender,
// receiver) pair and is taken out in the order sent, as the process group
// promises; sends never wait.
class ThreadProcessGroup : public ProcessGroup {
public:
    struct Hub {
        explicit Hub(int processes) : size(processes) {}
        const int size;
        std::mutex m;
        std::condition_variable cv;
        std::map<std::pair<int, int>, std::deque<std::vector<char>>> boxes;
    };

    ThreadProcessGroup(Hub &hub, int rank) : hub_(hub), rank_(rank) {}
    int rank() const override { return rank_; }
    int size() const override { return hub_.size; }

    void send(const void *data, size_t bytes, int to) override
    {
        const auto *p = static_cast<const char *>(data);
        std::lock_guard<std::mutex> lock(hub_.m);
        hub_.boxes[{rank_, to}].emplace_back(p, p + bytes);
        hub_.cv.notify_all();
    }
    void receive(void *data, size_t bytes, int from) override
    {
        std::unique_lock<std::mutex> lock(hub_.m);
        auto &box = hub_.boxes[{from, rank_}];
        hub_.cv.wait(lock, [&] { return !box.empty(); });
        const std::vector<char> message = std::move(box.front());
        box.pop_front();
        if (message.size() != bytes)
            throw std::logic_error("a message of another size than the one expected");
        std::memcpy(data, message.data(), bytes);
    }
    void broadcast(void *data, size_t bytes, int root) override
    {
        if (rank_ == root) {
            for (int r = 0; r < size(); ++r)
                if (r != root)
                    send(data, bytes, r);
        } else {
            receive(data, bytes, root);
        }
    }
    void gatherRows(void *block, size_t rowBytes, int rows, bool everyone) override
    {
        char *b = static_cast<char *>(block);
        const SubjectShare mine = share(rows);
        for (int r = 0; r < size(); ++r)
            if (r != rank_ && (everyone || r == 0))
                send(b + mine.first * rowBytes, mine.count * rowBytes, r);
        if (!everyone && rank_ != 0)
            return;
        for (int r = 0; r < size(); ++r) {
            const SubjectShare s = shareOf(rows, r);
            if (r != rank_)
                receive(b + s.first * rowBytes, s.count * rowBytes, r);
        }
    }

protected:
    int lowestFailed(bool failed) override
    {
        const char flag = failed ? 1 : 0;
        for (int r = 0; r < size(); ++r)
            if (r != rank_)
                send(&flag, 1, r);
        int lowest = failed ? rank_ : size();
        for (int r = 0; r < size(); ++r) {
            if (r == rank_)
                continue;
            char other = 0;
            receive(&other, 1, r);
            if (other && r < lowest)
                lowest = r;
        }
        return lowest;
    }

private:
    Hub &hub_;
    int rank_;
};

// Displacements of very different sizes, so that the order of the float
// additions shows in the result.
std::vector<std::vector<Fvector3d>> GroupRows(int subjects, int n)
{
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int>(state >> 8) % 2001 - 1000) / 997.0f;
    };
    std::vector<std::vector<Fvector3d>> rows(static_cast<size_t>(subjects), std::vector<Fvector3d>(n));
    for (int i = 0; i < subjects; ++i) {
        const float scale = (i % 2 == 0) ? 3.0e5f : 0.37f;
        for (Fvector3d &d : rows[i])
            d = Fvector3d{next() * scale, next() * scale * 0.5f, next() * scale * 2.0f};
    }
    return rows;
}

bool SameBytes(const std::vector<Fvector3d> &a, const std::vector<Fvector3d> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(Fvector3d) * a.size()) == 0;
}

struct MeanCase {
    int subjects;
    int processes;
};

void PrintTo(const MeanCase &c, std::ostream *os)
{
    *os << c.subjects << " subjects over " << c.processes << " processes";
}

class GroupMeanRemoval : public ::testing::TestWithParam<MeanCase> {};

TEST_P(GroupMeanRemoval, EveryProcessRemovesTheMeanOneProcessWould)
{
    const MeanCase c = GetParam();
    const int S = c.subjects, n = 9;
    const std::vector<std::vector<Fvector3d>> input = GroupRows(S, n);

    // The rule: the sum over the subjects in subject order, in single
    // precision, divided by S, taken from every subject.
    std::vector<std::vector<Fvector3d>> expected = input;
    for (int k = 0; k < n; ++k) {
        Fvector3d sum{0.0f, 0.0f, 0.0f};
        for (int i = 0; i < S; ++i) {
            sum.x += input[i][k].x;
            sum.y += input[i][k].y;
            sum.z += input[i][k].z;
        }
        const Fvector3d m{sum.x / static_cast<float>(S), sum.y / static_cast<float>(S), sum.z / static_cast<float>(S)};
        for (int i = 0; i < S; ++i) {
            expected[i][k].x -= m.x;
            expected[i][k].y -= m.y;
            expected[i][k].z -= m.z;
        }
    }

    // Every process holds its own subjects' rows only; the others' are NaN,
    // so that a process reading them shows.
    ThreadProcessGroup::Hub hub(c.processes);
    std::vector<std::vector<std::vector<Fvector3d>>> held(static_cast<size_t>(c.processes));
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(static_cast<size_t>(c.processes));
    for (int p = 0; p < c.processes; ++p) {
        held[p] = input;
        const SubjectShare mine = ProcessGroup::Share(S, c.processes, p);
        for (int i = 0; i < S; ++i)
            if (!mine.owns(i))
                held[p][i].assign(n, Fvector3d{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
        threads.emplace_back([&, p, mine] {
            try {
                ThreadProcessGroup group(hub, p);
                std::vector<Fvector3d *> rows;
                for (auto &r : held[p])
                    rows.push_back(r.data());
                std::vector<Fvector3d> scratch;
                RemoveGroupMean(group, rows.data(), mine, S, n, scratch);
            } catch (...) {
                failures[p] = std::current_exception();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int p = 0; p < c.processes; ++p) {
        ASSERT_FALSE(failures[p]) << "process " << p;
        const SubjectShare mine = ProcessGroup::Share(S, c.processes, p);
        for (int i = mine.first; i < mine.end(); ++i)
            EXPECT_TRUE(SameBytes(held[p][i], expected[i])) << "subject " << i + 1 << " on process " << p;
    }
    // Nothing left unread: every message had its receiver.
    for (const auto &box : hub.boxes)
        EXPECT_TRUE(box.second.empty()) << "from " << box.first.first << " to " << box.first.second;
}

INSTANTIATE_TEST_SUITE_P(Shares, GroupMeanRemoval,
                         ::testing::Values(MeanCase{5, 1}, MeanCase{5, 2}, MeanCase{5, 3}, MeanCase{4, 4},
                                           MeanCase{3, 5}),
                         [](const auto &info) {
                             return std::to_string(info.param.subjects) + "subjects" +
                                    std::to_string(info.param.processes) + "processes";
                         });

// The fixture's values make the order of the additions matter: a mean built
// from per-process partial sums would differ from the subject-order sum, so
// the comparison above catches it.
TEST(GroupMeanFixture, PartialSumsPerProcessWouldGiveOtherBytes)
{
    const int S = 5, n = 9;
    const std::vector<std::vector<Fvector3d>> rows = GroupRows(S, n);
    int differing = 0;
    for (int k = 0; k < n; ++k) {
        float inOrder = 0.0f, first = 0.0f, second = 0.0f;
        for (int i = 0; i < S; ++i)
            inOrder += rows[i][k].x;
        for (int i = 0; i < 3; ++i)
            first += rows[i][k].x;
        for (int i = 3; i < S; ++i)
            second += rows[i][k].x;
        differing += (first + second) != inOrder;
    }
    EXPECT_GT(differing, 0);
}

} // namespace
