/*
 * Measures how well label volumes agree by counting matching voxels, first for two volumes and
 * then averaged over a group.
 */
#include "overlap.h"

#include <cstddef>

double DiceOverlap(unsigned char ***a, unsigned char ***b, int X, int Y, int Z, unsigned char label)
{
    long long na = 0, nb = 0, both = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x) {
            const unsigned char *ra = a[z][x];
            const unsigned char *rb = b[z][x];
            for (int y = 0; y < Y; ++y) {
                const bool ia = ra[y] == label, ib = rb[y] == label;
                na += ia;
                nb += ib;
                both += ia && ib;
            }
        }
    // Avoids dividing zero by zero when neither volume has the label.
    if (na + nb == 0)
        return 1.0;
    // With counts 4 and 6 and 3 shared voxels this gives 6 / 10 = 0.6.
    return 2.0 * static_cast<double>(both) / static_cast<double>(na + nb);
}

PairwiseDice MeanPairwiseDice(const std::vector<unsigned char ***> &volumes, int X, int Y, int Z,
                              unsigned char label)
{
    PairwiseDice r;
    double sum = 0.0;
    for (std::size_t i = 0; i < volumes.size(); ++i)
        for (std::size_t j = i + 1; j < volumes.size(); ++j) {
            sum += DiceOverlap(volumes[i], volumes[j], X, Y, Z, label);
            ++r.pairs;
        }
    if (r.pairs > 0)
        r.mean = sum / r.pairs;
    return r;
}
