/*
 * Finds the affine transform that best overlays an input image on a reference, and applies or
 * inverts such a transform. RegisterAffine builds an image pyramid for both volumes, tries a grid
 * of rotations on the coarsest level, refines the best three there with all parameters free, then
 * carries the winner down to full resolution. Optimise proposes each step from the normal
 * equations that Evaluate sums over reference voxels, and Evaluate reads the input through
 * SampleLevel. Parameters are kept in millimetres relative to two fixed centres of mass, so they
 * stay valid from one level to the next. Gradients must be computed after smoothing and before any
 * evaluation that asks for derivatives.
 */
#include "AffineRegistration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr int kParams = 12;  // A (3x3, row by row), then t (3)
using Params = std::array<double, kParams>;

// One pyramid level of an image: smoothed values, and for the moving image
// also the gradient in intensity per millimetre. Voxel (i, j, k) sits at
// org + (i, j, k) * sp millimetres.
struct Level {
    Grid grid;
    // Moves with each halving, because a block's centre lies between its voxels: from spacing 1
    // and origin 0, the next level has spacing 2 and origin 0.5, the one after spacing 4 and
    // origin 1.5.
    std::array<double, 3> org{{0.0, 0.0, 0.0}};
    // The gradients stay empty on reference levels, so SampleLevel may be asked for them only on a
    // level that went through ComputeGradient.
    std::vector<float> v, gx, gy, gz;
};

// Halves a grid by averaging 2x2x2 blocks (partial blocks at odd ends).
Level Downsample(const Level &in)
{
    Level out;
    for (int a = 0; a < 3; ++a) {
        // Rounds up so that an odd last voxel keeps a block of its own: 5 voxels give 3 blocks,
        // the last holding one voxel along this axis.
        out.grid.n[a] = (in.grid.n[a] + 1) / 2;
        out.grid.sp[a] = in.grid.sp[a] * 2.0;
        out.org[a] = in.org[a] + 0.5 * in.grid.sp[a];
    }
    out.v.assign(out.grid.count(), 0.0f);
    const Grid &g = in.grid;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < out.grid.n[2]; ++k)
        for (int j = 0; j < out.grid.n[1]; ++j)
            for (int i = 0; i < out.grid.n[0]; ++i) {
                double sum = 0.0;
                int count = 0;
                for (int dk = 0; dk < 2; ++dk)
                    for (int dj = 0; dj < 2; ++dj)
                        for (int di = 0; di < 2; ++di) {
                            const int ii = 2 * i + di, jj = 2 * j + dj, kk = 2 * k + dk;
                            if (ii < g.n[0] && jj < g.n[1] && kk < g.n[2]) {
                                sum += in.v[g.index(ii, jj, kk)];
                                ++count;
                            }
                        }
                // Dividing by the voxels actually found keeps partial blocks from darkening. The
                // count is at least 1, since 2 * i never exceeds n - 1.
                out.v[out.grid.index(i, j, k)] = static_cast<float>(sum / count);
            }
    return out;
}

// Separable [1 2 1] / 4 smoothing along the three axes (edges replicated).
std::vector<float> Smooth121(const Grid &g, const std::vector<float> &src)
{
    std::vector<float> a = src, b(src.size());
    const size_t stride[3] = {1, static_cast<size_t>(g.n[0]), static_cast<size_t>(g.n[0]) * g.n[1]};
    for (int axis = 0; axis < 3; ++axis) {
        const int n = g.n[axis];
#pragma omp parallel for schedule(static)
        for (int k = 0; k < g.n[2]; ++k)
            for (int j = 0; j < g.n[1]; ++j)
                for (int i = 0; i < g.n[0]; ++i) {
                    const int pos = axis == 0 ? i : (axis == 1 ? j : k);
                    const size_t e = g.index(i, j, k);
                    // At either end the voxel stands in for its missing neighbour, so the weights
                    // still sum to 1: a row starting 0, 4 gives 0.25 * 0 + 0.5 * 0 + 0.25 * 4 = 1
                    // at its first voxel.
                    const size_t lo = pos > 0 ? e - stride[axis] : e;
                    const size_t hi = pos < n - 1 ? e + stride[axis] : e;
                    b[e] = 0.25f * a[lo] + 0.5f * a[e] + 0.25f * a[hi];
                }
        // The result of this axis becomes the source of the next, so after the third swap the
        // finished image is in a.
        std::swap(a, b);
    }
    return a;
}

// Central differences of l.v, which must already be smoothed so that the slopes belong to the
// values the cost compares. With spacing 2 and the value 10 in the first two voxels of a row, the
// first gradient is (10 - 0) / 4 = 2.5.
void ComputeGradient(Level &l)
{
    const Grid &g = l.grid;
    l.gx.assign(g.count(), 0.0f);
    l.gy.assign(g.count(), 0.0f);
    l.gz.assign(g.count(), 0.0f);
#pragma omp parallel for schedule(static)
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const size_t e = g.index(i, j, k);
                // Outside the grid the image is 0, as in the cost.
                auto at = [&](int ii, int jj, int kk) -> double {
                    if (ii < 0 || jj < 0 || kk < 0 || ii >= g.n[0] || jj >= g.n[1] || kk >= g.n[2])
                        return 0.0;
                    return l.v[g.index(ii, jj, kk)];
                };
                l.gx[e] = static_cast<float>((at(i + 1, j, k) - at(i - 1, j, k)) / (2.0 * g.sp[0]));
                l.gy[e] = static_cast<float>((at(i, j + 1, k) - at(i, j - 1, k)) / (2.0 * g.sp[1]));
                l.gz[e] = static_cast<float>((at(i, j, k + 1) - at(i, j, k - 1)) / (2.0 * g.sp[2]));
            }
}

// Trilinear sample of up to four volumes with zero outside the grid.
struct Sample {
    double v = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
};

// Takes x, y and z as voxel indices of this level, not millimetres. Corners outside the grid are
// skipped and so count as 0, which lets the image fade out over one voxel: at x = -0.25 the floor
// is -1, tx is 0.75, and voxel 0 enters with weight 0.75.
inline Sample SampleLevel(const Level &l, double x, double y, double z, bool withGradient)
{
    Sample s;
    const Grid &g = l.grid;
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    // Tested on the doubles, before the casts, because a far-off coordinate might not fit in an
    // int.
    if (fx < -1.0 || fy < -1.0 || fz < -1.0 || fx > g.n[0] - 1 || fy > g.n[1] - 1 || fz > g.n[2] - 1)
        return s;
    const int i0 = static_cast<int>(fx), j0 = static_cast<int>(fy), k0 = static_cast<int>(fz);
    const double tx = x - fx, ty = y - fy, tz = z - fz;
    for (int dk = 0; dk < 2; ++dk) {
        const int kk = k0 + dk;
        if (kk < 0 || kk >= g.n[2])
            continue;
        const double wz = dk ? tz : 1.0 - tz;
        for (int dj = 0; dj < 2; ++dj) {
            const int jj = j0 + dj;
            if (jj < 0 || jj >= g.n[1])
                continue;
            const double wyz = wz * (dj ? ty : 1.0 - ty);
            for (int di = 0; di < 2; ++di) {
                const int ii = i0 + di;
                if (ii < 0 || ii >= g.n[0])
                    continue;
                const double w = wyz * (di ? tx : 1.0 - tx);
                const size_t e = g.index(ii, jj, kk);
                s.v += w * l.v[e];
                if (withGradient) {
                    s.gx += w * l.gx[e];
                    s.gy += w * l.gy[e];
                    s.gz += w * l.gz[e];
                }
            }
        }
    }
    return s;
}

// What one evaluation works on. The level pointers are borrowed from the pyramids in
// RegisterAffine, which must outlive it; they and the stride change per level, while the centres
// stay fixed so that the parameters keep their meaning.
struct Problem {
    const Level *ref = nullptr;
    const Level *in = nullptr;
    std::array<double, 3> cRef{}, cIn{};
    int stride = 1;  // every stride-th reference voxel along each axis
};

// Reference voxels sampled per evaluation are kept to about this many.
constexpr double kMaxSamples = 200000.0;

// Smallest stride that brings the sample count under the limit: a 128 x 128 x 128 grid has 2097152
// voxels, stride 2 still leaves 262144, and stride 3 leaves about 77672, so 3 is used.
int SamplingStride(const Grid &g)
{
    int stride = 1;
    while (static_cast<double>(g.count()) / (static_cast<double>(stride) * stride * stride) > kMaxSamples)
        ++stride;
    return stride;
}

// Mean squared difference; with H and b also the Gauss-Newton normal
// equations (J^T J and J^T r, upper triangle of H filled).
double Evaluate(const Problem &pb, const Params &p, double *H, double *b)
{
    const Level &R = *pb.ref;
    const Level &I = *pb.in;
    const Grid &g = R.grid;
    // H decides for both outputs, so a caller that passes H must pass b as well.
    const bool derivs = H != nullptr;
    const int st = pb.stride;
    double total = 0.0;
    long samples = 0;
    std::vector<double> Hsum(derivs ? kParams * kParams : 0, 0.0), bsum(derivs ? kParams : 0, 0.0);
    // Small passes (the search runs hundreds of them) stay on one thread:
    // starting a team costs more than they do, above all on a busy machine.
    const double planned = static_cast<double>(g.count()) / (static_cast<double>(st) * st * st);
#pragma omp parallel if (planned > 100000.0)
    {
        // Each thread sums into its own buffers and merges them once at the end, which keeps the
        // voxel loop free of locking.
        std::vector<double> Hl(derivs ? kParams * kParams : 0, 0.0), bl(derivs ? kParams : 0, 0.0);
        double cost = 0.0;
        long used = 0;
        double J[kParams];
#pragma omp for schedule(static)
        for (int k = 0; k < g.n[2]; k += st)
            for (int j = 0; j < g.n[1]; j += st)
                for (int i = 0; i < g.n[0]; i += st) {
                    // Offsets are taken from the reference centre of mass. With A the identity and
                    // t zero, that centre lands exactly on the input's centre, and a change of A
                    // turns or scales the head about it instead of about the grid corner.
                    const double d[3] = {R.org[0] + i * g.sp[0] - pb.cRef[0], R.org[1] + j * g.sp[1] - pb.cRef[1],
                                         R.org[2] + k * g.sp[2] - pb.cRef[2]};
                    double q[3];
                    for (int a = 0; a < 3; ++a)
                        q[a] = p[3 * a] * d[0] + p[3 * a + 1] * d[1] + p[3 * a + 2] * d[2] + pb.cIn[a] + p[9 + a];
                    const Sample s = SampleLevel(I, (q[0] - I.org[0]) / I.grid.sp[0], (q[1] - I.org[1]) / I.grid.sp[1],
                                                 (q[2] - I.org[2]) / I.grid.sp[2], derivs);
                    // A point that falls outside the input has s.v = 0 and still counts, so a
                    // transform cannot lower the mean merely by moving voxels out of view.
                    const double r = s.v - R.v[g.index(i, j, k)];
                    cost += r * r;
                    ++used;
                    if (!derivs)
                        continue;
                    const double gr[3] = {s.gx, s.gy, s.gz};
                    // A zero gradient makes the whole row of J zero, so nothing would be added to
                    // H or b; the cost was already counted above.
                    if (gr[0] == 0.0 && gr[1] == 0.0 && gr[2] == 0.0)
                        continue;
                    for (int a = 0; a < 3; ++a) {
                        // Chain rule: q[a] changes by d[c] per unit of A[a][c] and by 1 per unit
                        // of t[a], each multiplied by the image slope along axis a.
                        for (int c = 0; c < 3; ++c)
                            J[3 * a + c] = gr[a] * d[c];
                        J[9 + a] = gr[a];
                    }
                    for (int m = 0; m < kParams; ++m) {
                        bl[m] += J[m] * r;
                        double *row = &Hl[m * kParams];
                        for (int n = m; n < kParams; ++n)
                            row[n] += J[m] * J[n];
                    }
                }
#pragma omp critical(orvane_affine_sum)
        {
            // Threads arrive here in no fixed order, so the last digits of the sums can differ
            // between parallel runs.
            total += cost;
            samples += used;
            for (size_t e = 0; e < Hsum.size(); ++e)
                Hsum[e] += Hl[e];
            for (size_t e = 0; e < bsum.size(); ++e)
                bsum[e] += bl[e];
        }
    }
    const double count = static_cast<double>(std::max(samples, 1L));
    if (derivs) {
        // H and b are divided by the same count, which leaves the undamped step unchanged and
        // makes their size independent of the number of samples.
        for (int e = 0; e < kParams * kParams; ++e)
            H[e] = Hsum[e] / count;
        for (int e = 0; e < kParams; ++e)
            b[e] = bsum[e] / count;
    }
    return total / count;
}

// Solves the m x m system in place by Gaussian elimination with partial
// pivoting; false when it is singular.
bool Solve(std::vector<double> &A, std::vector<double> &x, int m)
{
    // A is destroyed, and x goes in as the right-hand side and comes out as the solution. On false
    // both are left half reduced, so the caller has to rebuild them.
    for (int c = 0; c < m; ++c) {
        int piv = c;
        for (int r = c + 1; r < m; ++r)
            if (std::fabs(A[r * m + c]) > std::fabs(A[piv * m + c]))
                piv = r;
        // Written as a negated comparison so that a NaN pivot is refused too.
        if (!(std::fabs(A[piv * m + c]) > 1e-300))
            return false;
        if (piv != c) {
            for (int e = 0; e < m; ++e)
                std::swap(A[c * m + e], A[piv * m + e]);
            std::swap(x[c], x[piv]);
        }
        for (int r = c + 1; r < m; ++r) {
            const double f = A[r * m + c] / A[c * m + c];
            for (int e = c; e < m; ++e)
                A[r * m + e] -= f * A[c * m + e];
            x[r] -= f * x[c];
        }
    }
    for (int c = m - 1; c >= 0; --c) {
        double s = x[c];
        for (int e = c + 1; e < m; ++e)
            s -= A[c * m + e] * x[e];
        x[c] = s / A[c * m + c];
    }
    return true;
}

// Levenberg-Marquardt over the active parameters; returns the final cost.
double Optimise(const Problem &pb, Params &p, const std::array<bool, kParams> &active, int maxIterations)
{
    // Maps the rows of the reduced system to full parameter numbers: with only translations active
    // it holds 9, 10, 11 and m is 3.
    std::vector<int> idx;
    for (int e = 0; e < kParams; ++e)
        if (active[e])
            idx.push_back(e);
    const int m = static_cast<int>(idx.size());
    double H[kParams * kParams], b[kParams];
    double cost = Evaluate(pb, p, H, b);
    double lambda = 1e-3;
    for (int it = 0; it < maxIterations; ++it) {
        bool accepted = false;
        double newCost = cost;
        Params trial = p;
        // Retries from the same p with ever stronger damping, reusing H and b. Starting at 1e-3,
        // about 13 failures in a row end the search. Lambda carries over to the next iteration, so
        // a hard region is not probed from scratch.
        while (lambda < 1e10) {
            std::vector<double> A(m * m), x(m);
            for (int r = 0; r < m; ++r) {
                for (int c = 0; c < m; ++c) {
                    // Evaluate fills the upper triangle alone, hence the smaller index is used as
                    // the row.
                    const int a = std::min(idx[r], idx[c]), bb = std::max(idx[r], idx[c]);
                    A[r * m + c] = H[a * kParams + bb];
                }
                A[r * m + r] *= 1.0 + lambda;
                if (A[r * m + r] <= 0.0)
                    A[r * m + r] = 1e-12;
                x[r] = -b[idx[r]];
            }
            if (!Solve(A, x, m)) {
                lambda *= 10.0;
                continue;
            }
            trial = p;
            for (int r = 0; r < m; ++r)
                trial[idx[r]] += x[r];
            // A trial needs its cost alone; the costlier derivatives are computed at the end of
            // the iteration, once a step has been accepted.
            newCost = Evaluate(pb, trial, nullptr, nullptr);
            if (newCost < cost) {
                accepted = true;
                // Less damping after a success moves towards plain Gauss-Newton steps. The floor
                // lets lambda climb back within a few factors of ten.
                lambda = std::max(lambda * 0.3, 1e-7);
                break;
            }
            lambda *= 10.0;
        }
        if (!accepted)
            break;
        // Relative gain, so the stopping rule does not depend on the intensity scale; the lower
        // bound avoids dividing by a zero cost.
        const double gain = (cost - newCost) / std::max(cost, 1e-12);
        // The step is kept before the test below, so p and the returned cost belong together even
        // when the loop stops here.
        p = trial;
        cost = newCost;
        if (gain < 1e-6)
            break;
        cost = Evaluate(pb, p, H, b);
    }
    return cost;
}

// Intensity-weighted centre in millimetres, with voxel 0 at 0 as on the finest pyramid level. When
// the weights sum to 0, as in an image of zeros, the middle of the grid is used: 64 voxels of 2 mm
// give 63.
std::array<double, 3> CentreOfMass(const Volume &vol)
{
    const Grid &g = vol.grid;
    // Starts at 0, so only images with negative values are shifted: -100 and 300 become weights 0
    // and 400. Negative weights could push the centre outside the grid.
    float lo = 0.0f;
    for (float v : vol.v)
        lo = std::min(lo, v);
    double w = 0.0, s[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const double v = vol.v[g.index(i, j, k)] - lo;
                w += v;
                s[0] += v * i * g.sp[0];
                s[1] += v * j * g.sp[1];
                s[2] += v * k * g.sp[2];
            }
    std::array<double, 3> c;
    for (int a = 0; a < 3; ++a)
        c[a] = w > 0.0 ? s[a] / w : 0.5 * (g.n[a] - 1) * g.sp[a];
    return c;
}

// Rotation by rx about axis 0, then ry about axis 1, then rz about axis 2 (degrees).
std::array<double, 9> Rotation(double rx, double ry, double rz)
{
    const double d = M_PI / 180.0;
    const double cx = std::cos(rx * d), sx = std::sin(rx * d);
    const double cy = std::cos(ry * d), sy = std::sin(ry * d);
    const double cz = std::cos(rz * d), sz = std::sin(rz * d);
    const double X[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const double Y[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const double Z[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    double ZY[9];
    std::array<double, 9> out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            ZY[3 * r + c] = 0.0;
            for (int e = 0; e < 3; ++e)
                ZY[3 * r + c] += Z[3 * r + e] * Y[3 * e + c];
        }
    // The matrix acts on column vectors, so the rightmost factor is applied first. For rz = 90
    // alone, (1, 0, 0) goes to (0, 1, 0).
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int e = 0; e < 3; ++e)
                out[3 * r + c] += ZY[3 * r + e] * X[3 * e + c];
    return out;
}

// Angles from lo to hi, both ends included, about 10 degrees apart but never more than 7 of them:
// a range of 25 gives 3 steps and 4 angles, while -90 to 90 is capped at 6 steps of 30 degrees.
// Reversed bounds are swapped, and an empty range gives a single angle.
std::vector<double> SearchAngles(double lo, double hi)
{
    if (hi < lo)
        std::swap(lo, hi);
    if (hi - lo < 1e-9)
        return {lo};
    // The small subtraction keeps rounding noise in a range such as 30 from adding a fourth step.
    const int steps = std::min(6, std::max(1, static_cast<int>(std::ceil((hi - lo) / 10.0 - 1e-9))));
    std::vector<double> out;
    for (int s = 0; s <= steps; ++s)
        out.push_back(lo + (hi - lo) * s / steps);
    return out;
}

// Returns the levels finest first. Halving works on the unsmoothed images and smoothing follows,
// so each level is smoothed once; smoothing before the halving would pile up blur towards the
// coarse end.
std::vector<Level> Pyramid(const Volume &vol, int levels, bool gradients)
{
    std::vector<Level> raw(1);
    raw[0].grid = vol.grid;
    raw[0].v = vol.v;
    for (int l = 1; l < levels; ++l)
        raw.push_back(Downsample(raw.back()));
    for (Level &l : raw) {
        l.v = Smooth121(l.grid, l.v);
        if (gradients)
            ComputeGradient(l);
    }
    return raw;
}

// Between 1 and 3 levels, halving only while every axis keeps at least 8 voxels. A 64 x 64 x 32
// grid passes through 32 x 32 x 16 to 16 x 16 x 8 and gets 3; one axis of 14 would shrink to 7, so
// such a grid stays at 1.
int LevelCount(const Grid &g)
{
    int levels = 1;
    std::array<int, 3> n = g.n;
    while (levels < 3) {
        bool ok = true;
        for (int a = 0; a < 3; ++a)
            ok = ok && (n[a] + 1) / 2 >= 8;
        if (!ok)
            break;
        for (int a = 0; a < 3; ++a)
            n[a] = (n[a] + 1) / 2;
        ++levels;
    }
    return levels;
}

}  // namespace

// Inverts the 3x3 part by cofactors over the determinant. The last row of m is not read and is
// taken to be 0 0 0 1. Throws ToolError when the determinant is within 1e-12 of zero or NaN.
Affine InvertAffine(const Affine &m)
{
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (!(std::fabs(det) > 1e-12))
        throw ToolError("the affine transform is singular");
    double inv[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                        {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                        {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    Affine out{};
    for (int r = 0; r < 3; ++r) {
        double t = 0.0;
        for (int cc = 0; cc < 3; ++cc) {
            out[r][cc] = inv[r][cc];
            // From q = A p + t follows p = inv(A) q - inv(A) t, so the new translation is -inv(A)
            // t.
            t -= inv[r][cc] * m[cc][3];
        }
        out[r][3] = t;
    }
    out[3] = {0.0, 0.0, 0.0, 1.0};
    return out;
}

AffineResult RegisterAffine(const Volume &reference, const Volume &input, const AffineSearchRanges &ranges)
{
    // Both pyramids need the same depth, because level l of one is always compared with level l of
    // the other.
    const int levels = std::min(LevelCount(reference.grid), LevelCount(input.grid));
    const std::vector<Level> refPyr = Pyramid(reference, levels, false);
    const std::vector<Level> inPyr = Pyramid(input, levels, true);

    Problem pb;
    pb.cRef = CentreOfMass(reference);
    pb.cIn = CentreOfMass(input);

    // Coarsest level: rotation grid search with translations optimised.
    pb.ref = &refPyr[levels - 1];
    pb.in = &inPyr[levels - 1];
    pb.stride = SamplingStride(refPyr[levels - 1].grid);
    std::array<bool, kParams> translationOnly{};
    for (int a = 9; a < kParams; ++a)
        translationOnly[a] = true;
    std::array<bool, kParams> all;
    all.fill(true);

    struct Candidate {
        double cost;
        Params p;
    };
    std::vector<Candidate> candidates;
    for (double rx : SearchAngles(ranges.lo[0], ranges.hi[0]))
        for (double ry : SearchAngles(ranges.lo[1], ranges.hi[1]))
            for (double rz : SearchAngles(ranges.lo[2], ranges.hi[2])) {
                Params p{};
                const std::array<double, 9> R = Rotation(rx, ry, rz);
                for (int e = 0; e < 9; ++e)
                    p[e] = R[e];
                // Four iterations are enough to rank the starts, and p comes back with its fitted
                // translation. The default ranges give 7 * 7 * 7 = 343 of these runs, which is why
                // they stay on the coarsest level.
                const double cost = Optimise(pb, p, translationOnly, 4);
                candidates.push_back({cost, p});
            }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.cost < b.cost; });
    if (candidates.size() > 3)
        candidates.resize(3);
    const int coarseIterations = levels > 1 ? 40 : 30;
    // Several candidates are refined because the order found with translations alone can change
    // once rotation, scale and shear are free.
    for (Candidate &c : candidates)
        c.cost = Optimise(pb, c.p, all, coarseIterations);
    const Candidate best = *std::min_element(
        candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) { return a.cost < b.cost; });

    Params p = best.p;
    double cost = best.cost;
    // Each level starts from the result of the coarser one. With a single level the loop does not
    // run, and the coarse result is already the full-resolution one.
    for (int l = levels - 2; l >= 0; --l) {
        pb.ref = &refPyr[l];
        pb.in = &inPyr[l];
        pb.stride = SamplingStride(refPyr[l].grid);
        cost = Optimise(pb, p, all, l == 0 ? 12 : 20);
    }

    AffineResult result;
    result.cost = cost;
    result.levels = levels;
    Affine &T = result.referenceToInput;
    for (int r = 0; r < 3; ++r) {
        // Expands A (p - cRef) + cIn + t into a matrix and one translation, cIn + t - A cRef. With
        // A the identity, cRef = 60, cIn = 70 and t = 2, the translation is 12.
        double t = pb.cIn[r] + p[9 + r];
        for (int c = 0; c < 3; ++c) {
            T[r][c] = p[3 * r + c];
            t -= p[3 * r + c] * pb.cRef[c];
        }
        T[r][3] = t;
    }
    T[3] = {0.0, 0.0, 0.0, 1.0};
    return result;
}

// Walks the output voxels and pulls each value from the input, so no output voxel is left unfilled
// and T is used as RegisterAffine returns it, without inversion.
std::vector<float> ResampleAffine(const Grid &g, const Volume &input, const Affine &T, bool nearest)
{
    std::vector<float> out(g.count());
#pragma omp parallel for schedule(static)
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const double p[3] = {i * g.sp[0], j * g.sp[1], k * g.sp[2]};
                double q[3];
                // Dividing by the input's spacing turns millimetres into an input voxel index: 30
                // mm at 2 mm spacing is index 15.
                for (int a = 0; a < 3; ++a)
                    q[a] = (T[a][0] * p[0] + T[a][1] * p[1] + T[a][2] * p[2] + T[a][3]) / input.grid.sp[a];
                out[g.index(i, j, k)] = nearest ? SampleNearest(input, q[0], q[1], q[2])
                                                : SampleTrilinear(input, q[0], q[1], q[2]);
            }
    return out;
}
