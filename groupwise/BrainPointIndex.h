// Two ways of reading the index volume (voxel -> brain-point number, negative
// outside the brain points) in the hot loops of correspondence detection:
// through its row pointers as handed in, or through one contiguous copy made
// once per correspondence step (one address computation instead of two
// dependent loads). Both answer index(z, x, y).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

struct PointerIndex {
    int ***v;
    int operator()(int z, int x, int y) const { return v[z][x][y]; }
    void prefetch(int, int, int) const {}
};

class FlatIndex {
public:
    FlatIndex(int ***v, int X, int Y, int Z) : X_(X), Y_(Y), data_(static_cast<size_t>(X) * Y * Z)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                std::copy(v[z][x], v[z][x] + Y, data_.begin() + (static_cast<size_t>(z) * X + x) * Y);
    }
    int operator()(int z, int x, int y) const { return data_[(static_cast<size_t>(z) * X_ + x) * Y_ + y]; }
    // Asks the processor to start loading the entry of (z, x, y) (a voxel of
    // the volume); answers nothing.
    void prefetch(int z, int x, int y) const
    {
        __builtin_prefetch(&data_[(static_cast<size_t>(z) * X_ + x) * Y_ + y]);
    }

private:
    int X_, Y_;
    std::vector<int> data_;
};

#include "mvcd.h"

#include <cstring>

// A dense field from a per-brain-point list: entry k at brain point k, the
// zero vector at every other voxel.
inline void ScatterToVolume(Fvector3d ***vol, const Fvector3d *list, const Ivector3d *brainPoints, int n, int X,
                            int Y, int Z)
{
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            std::memset(vol[z][x], 0, sizeof(Fvector3d) * static_cast<size_t>(Y));
    for (int k = 0; k < n; ++k) {
        const Ivector3d &p = brainPoints[k];
        vol[p.z][p.x][p.y] = list[k];
    }
}

// The per-brain-point list of a dense field: entry k from brain point k.
inline void GatherFromVolume(Fvector3d *list, Fvector3d ***vol, const Ivector3d *brainPoints, int n)
{
    for (int k = 0; k < n; ++k) {
        const Ivector3d &p = brainPoints[k];
        list[k] = vol[p.z][p.x][p.y];
    }
}
