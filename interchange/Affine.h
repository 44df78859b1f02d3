// Voxel-to-world geometry of images: 4x4 affine matrices (last row 0 0 0 1)
// mapping a voxel index (i, j, k), i the fastest axis of the image file, to
// millimetres in the RAS+ world of NIfTI (x towards the subject's right,
// y anterior, z superior).
#pragma once

#include <array>
#include <string>

using Vec3 = std::array<double, 3>;

struct Affine {
    // Row-major; m[3] is always {0, 0, 0, 1}.
    std::array<std::array<double, 4>, 4> m{{{{1, 0, 0, 0}}, {{0, 1, 0, 0}}, {{0, 0, 1, 0}}, {{0, 0, 0, 1}}}};

    static Affine identity() { return Affine(); }
    Vec3 apply(const Vec3 &p) const;
    // The linear part only: the image of a direction or displacement.
    Vec3 applyLinear(const Vec3 &v) const;
    // Throws std::invalid_argument when the linear part is singular.
    Affine inverse() const;
    Affine operator*(const Affine &o) const;
    double determinant() const;
    bool finite() const;
    // Length of the world step of one voxel along axis a (column norm).
    double voxelSize(int a) const;
    // The closest axis letters, one per voxel axis: "LAS", "LIA", "RAS" ...
    std::string axisCodes() const;
};

// The world axis (0 x, 1 y, 2 z) closest to voxel axis a, and the sign of the
// step along it.
struct AxisMatch {
    int world = 0;
    int sign = 1;
};
std::array<AxisMatch, 3> ClosestWorldAxes(const Affine &a);
