// Tissue overlap of label volumes (Dice coefficient), for evaluation of a group.
#pragma once

#include <vector>

// Dice overlap 2|A and B| / (|A| + |B|) of the voxels carrying label in a and in b
// (both X x Y x Z, addressed v[z][x][y]). Two volumes without the label agree
// completely: the result is then 1.
double DiceOverlap(unsigned char ***a, unsigned char ***b, int X, int Y, int Z, unsigned char label);

struct PairwiseDice {
    double mean = 0.0;  // mean Dice over all pairs (0 when there is no pair)
    int pairs = 0;      // n (n - 1) / 2
};

// Mean Dice over every unordered pair of the given volumes.
PairwiseDice MeanPairwiseDice(const std::vector<unsigned char ***> &volumes, int X, int Y, int Z,
                              unsigned char label);
