/*
 * Does the arithmetic that places voxels in the world: applying, inverting and chaining affine
 * maps, and naming the axes they point along. The inverse scales its cofactors by the determinant
 * and throws on a singular matrix, and the axis letters are read off a greedy matching of voxel
 * axes to world axes. No method changes the matrix it is called on; results come back as new
 * values.
 */
#include "Affine.h"

#include <cmath>
#include <stdexcept>

Vec3 Affine::apply(const Vec3 &p) const
{
    Vec3 r{};
    for (int i = 0; i < 3; ++i)
        r[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3];
    return r;
}

Vec3 Affine::applyLinear(const Vec3 &v) const
{
    Vec3 r{};
    for (int i = 0; i < 3; ++i)
        r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

double Affine::determinant() const
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Affine Affine::inverse() const
{
    const double det = determinant();
    // Written as a negated comparison so that a NaN determinant is refused too. The limit is
    // absolute and so depends on spacing: 0.00005 on each axis gives 1.25e-13 and throws.
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det))
        throw std::invalid_argument("singular voxel-to-world matrix");
    Affine r;
    // Inverse of the 3x3 part by cofactors.
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    // Needs the finished 3x3 part above, since the new offset is minus that part times the old
    // one. Spacing 2 with offset 10 inverts to 0.5 and -5.
    for (int i = 0; i < 3; ++i)
        r.m[i][3] = -(r.m[i][0] * m[0][3] + r.m[i][1] * m[1][3] + r.m[i][2] * m[2][3]);
    return r;
}

Affine Affine::operator*(const Affine &o) const
{
    // The right operand acts first: (a * b).apply(p) equals a.apply(b.apply(p)).
    Affine r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k)
                s += m[i][k] * o.m[k][j];
            r.m[i][j] = s;
        }
    return r;
}

bool Affine::finite() const
{
    for (const auto &row : m)
        for (double v : row)
            if (!std::isfinite(v))
                return false;
    return true;
}

double Affine::voxelSize(int a) const
{
    return std::sqrt(m[0][a] * m[0][a] + m[1][a] * m[1][a] + m[2][a] * m[2][a]);
}

std::array<AxisMatch, 3> ClosestWorldAxes(const Affine &a)
{
    // Greedy: the voxel axis with the most dominant component claims its world
    // axis first, so that oblique matrices still give a permutation.
    std::array<AxisMatch, 3> out{};
    bool voxelDone[3] = {false, false, false}, worldUsed[3] = {false, false, false};
    for (int round = 0; round < 3; ++round) {
        double best = -1.0;
        int bv = 0, bw = 0;
        for (int v = 0; v < 3; ++v) {
            if (voxelDone[v])
                continue;
            const double len = a.voxelSize(v);
            for (int w = 0; w < 3; ++w) {
                if (worldUsed[w])
                    continue;
                // Dividing by the column length compares directions, not spacings. A zero column
                // scores 0, still above the starting -1, so it gets a free axis.
                const double share = len > 0 ? std::fabs(a.m[w][v]) / len : 0.0;
                if (share > best) {
                    best = share;
                    bv = v;
                    bw = w;
                }
            }
        }
        voxelDone[bv] = true;
        worldUsed[bw] = true;
        out[bv] = {bw, a.m[bw][bv] < 0 ? -1 : 1};
    }
    return out;
}

std::string Affine::axisCodes() const
{
    static const char positive[3] = {'R', 'A', 'S'}, negative[3] = {'L', 'P', 'I'};
    std::string s;
    // A diagonal of -2, 2, 2 gives "LAS".
    for (const AxisMatch &m : ClosestWorldAxes(*this))
        s += m.sign > 0 ? positive[m.world] : negative[m.world];
    return s;
}
