/*
 * Fills a table of Gaussian weights once at construction and answers later queries from it, or
 * from the formula when the width or distance lies beyond the table.
 */
#include "GaussianWeights.h"

#include <cmath>
#include <cstdlib>

GaussianWeightTable::GaussianWeightTable()
{
    // The formula would divide by zero for width 0; a positive sigma below 1 therefore gets weight
    // 0.
    for (int j = 0; j < kDistances; ++j)
        table_[0][j] = 0.0f;
    for (int i = 1; i < kWidths; ++i)
        for (int j = 0; j < kDistances; ++j)
            table_[i][j] = static_cast<float>(std::exp(-static_cast<double>(j * j) / (2.0 * i * i)));
}

float GaussianWeightTable::weight(float sigma, const Ivector3d &h) const
{
    const float D = static_cast<float>(std::abs(h.x) + std::abs(h.y) + std::abs(h.z)) / 3.0f;
    if (fromTable(sigma, D))
        return table_[static_cast<int>(sigma)][static_cast<int>(D)];
    const float negD2 = -D * D;
    return static_cast<float>(std::exp(negD2 / (2.0 * static_cast<double>(sigma) * sigma)));
}
