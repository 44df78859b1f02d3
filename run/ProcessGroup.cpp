/*
 * Splits subjects into contiguous shares by arithmetic alone, so a process can work out another's
 * share without a message. agree turns the local outcome of a step into one decision for the
 * group, and broadcastStrings builds a variable-length transfer from broadcasts of known size.
 * Both are collective: every process must reach them in the same order, or some wait for a call
 * that never comes.
 */
#include "ProcessGroup.h"

#include <chrono>
#include <stdexcept>

GroupStopped::GroupStopped(int failedRank)
    : OrvaneError("stopped: process " + std::to_string(failedRank) + " failed"), failedRank_(failedRank)
{
}

SubjectShare ProcessGroup::Share(int subjects, int processes, int rank)
{
    SubjectShare s;
    // Invalid arguments give the empty share, which owns no subject.
    if (processes < 1 || rank < 0 || rank >= processes || subjects < 0)
        return s;
    const int base = subjects / processes, extra = subjects % processes;
    // Each lower rank that took an extra subject pushes the start up by one. With 5 subjects on 2
    // processes, base is 2 and extra 1: rank 0 gets first 0 and count 3, rank 1 gets first 1 * 2 +
    // 1 = 3 and count 2.
    s.first = rank * base + (rank < extra ? rank : extra);
    s.count = base + (rank < extra ? 1 : 0);
    return s;
}

int ProcessGroup::ownerOf(int subject, int subjects) const
{
    // Shares do not overlap, so the first match is the only one; a subject outside [0, subjects)
    // falls through to the throw.
    for (int r = 0; r < size(); ++r)
        if (Share(subjects, size(), r).owns(subject))
            return r;
    throw std::out_of_range("subject " + std::to_string(subject) + " belongs to no process");
}

std::string ProcessGroup::describeShares(int subjects) const
{
    std::string text;
    for (int r = 0; r < size(); ++r) {
        const SubjectShare s = Share(subjects, size(), r);
        if (!text.empty())
            text += ", ";
        // first counts from 0 and the text from 1, while end(), one past the last, already equals
        // the last number in the text: first 3 and count 2 print "4-5".
        if (s.count == 0)
            text += "none";
        else if (s.count == 1)
            text += "subject " + std::to_string(s.first + 1);
        else
            text += "subjects " + std::to_string(s.first + 1) + "-" + std::to_string(s.end());
        text += " on process " + std::to_string(r);
    }
    return text;
}

void ProcessGroup::agree(std::exception_ptr failure)
{
    const auto start = std::chrono::steady_clock::now();
    // Blocks until the group has an answer, hence the timing around it.
    const int first = lowestFailed(failure != nullptr);
    counters.waitingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (first >= size())
        return;
    // Set before either throw, so whoever catches the exception can tell an agreed failure from a
    // purely local one.
    failureAgreed_ = true;
    if (first == rank())
        std::rethrow_exception(failure);
    throw GroupStopped(first);
}

void ProcessGroup::broadcastStrings(std::vector<std::string> &strings, int root)
{
    if (size() == 1)
        return;
    // Lengths first, then the characters end to end.
    std::vector<unsigned long long> lengths(1, strings.size());
    // Receivers do not know how many strings come, so the count travels alone and sizes the next
    // broadcast. For {"ab", "", "c"} the three broadcasts carry 3, then 2, 0, 1, then "abc".
    broadcast(lengths.data(), sizeof(unsigned long long), root);
    lengths.resize(1 + lengths[0]);
    if (rank() == root)
        for (size_t i = 0; i < strings.size(); ++i)
            lengths[1 + i] = strings[i].size();
    broadcast(lengths.data() + 1, sizeof(unsigned long long) * (lengths.size() - 1), root);
    std::string all;
    if (rank() == root)
        for (const std::string &s : strings)
            all += s;
    unsigned long long total = 0;
    for (size_t i = 1; i < lengths.size(); ++i)
        total += lengths[i];
    // Makes room on the receivers; on the root the text already has this length.
    all.resize(total);
    broadcast(all.data(), all.size(), root);
    strings.assign(lengths.size() - 1, std::string());
    size_t at = 0;
    for (size_t i = 0; i < strings.size(); ++i) {
        strings[i] = all.substr(at, lengths[1 + i]);
        at += lengths[1 + i];
    }
}

void SerialProcessGroup::send(const void *, size_t, int to)
{
    throw std::logic_error("a single process has no process " + std::to_string(to) + " to send to");
}

void SerialProcessGroup::receive(void *, size_t, int from)
{
    throw std::logic_error("a single process has no process " + std::to_string(from) + " to receive from");
}
