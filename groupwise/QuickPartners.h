// The quick mode's choice of the subjects one subject is compared with.
//
// With S subjects, subject i's others in cyclic order are i+1, i+2, ...,
// i+S-1 (mod S). At each iteration subject i takes a window of K consecutive
// others; the window starts at an offset that depends on the level (a fixed
// seed, so runs repeat exactly) and moves on by K every iteration, so that
// within ceil((S-1)/K) iterations every pair of subjects has met. With S-1 <= K
// (or K <= 0) every other subject is taken, as in the default mode.
#pragma once

#include <vector>

// partner[j] != 0 for the subjects i is compared with at this iteration
// (partner[i] is always 0).
inline void ChooseQuickPartners(int i, int S, int K, int iteration, int level, std::vector<char> &partner)
{
    partner.assign(static_cast<size_t>(S), 0);
    const int others = S - 1;
    if (K <= 0 || others <= K) {
        for (int j = 0; j < S; ++j)
            partner[j] = j != i;
        return;
    }
    const long long seed = 7919LL * (level + 1); // fixed per level
    const int start = static_cast<int>((seed + static_cast<long long>(iteration) * K) % others);
    for (int m = 0; m < K; ++m) {
        const int step = (start + m) % others; // 0 ... others-1
        partner[(i + 1 + step) % S] = 1;
    }
}
