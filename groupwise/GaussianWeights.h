// The Gaussian weight of a neighbourhood offset, as correspondence detection
// and sub-volume deformation use it: a precomputed table of 100 widths by 500
// distances, with the formula itself beyond the table.
#pragma once

#include "mvcd.h"

class GaussianWeightTable {
public:
    static constexpr int kWidths = 100;
    static constexpr int kDistances = 500;

    // Row 0 is zero; entry (i, j) = exp(-j^2 / (2 i^2)) for i = 1 ... 99.
    GaussianWeightTable();

    float entry(int i, int j) const { return table_[i][j]; }

    // True when weight(sigma, .) at distance D reads the table.
    static bool fromTable(float sigma, float D) { return sigma < 100.0f && D < 500.0f; }

    // Weight of offset h under width sigma: D = (|h.x| + |h.y| + |h.z|) / 3 in
    // single precision; the table entry at row trunc(sigma), column trunc(D)
    // when sigma < 100 and D < 500, otherwise exp(-D^2 / (2 sigma^2)).
    float weight(float sigma, const Ivector3d &h) const;

private:
    float table_[kWidths][kDistances];
};
