/*
 * Generates synthetic brain volumes together with the deformation fields that produced them. A
 * seed fixes one analytic anatomy, which can be asked for the tissue at any point in millimetres;
 * a subject transform maps grid points into that anatomy. The mapping is first stored as a voxel
 * displacement field, and the labels are then looked up through that stored field, so the two
 * agree. Grey images are derived from the finished labels by blur, bias and noise. Every random
 * sequence starts from a seed mixed from the group seed and a stream number, so results can be
 * recomputed on demand instead of being kept.
 */
#include "Phantom.h"

#include "AnalyzeFileIO.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Field of view of the default grid (mm); kept when only the size is given.
constexpr double kFovX = 240.0, kFovY = 240.0, kFovZ = 192.0;

// Stream numbers of the independent random sequences of a group.
constexpr uint64_t kAnatomyStream = 1;
// The subject's number is added to the base, so subject 3 draws from stream 103 however many
// subjects the group has.
constexpr uint64_t kSubjectStream = 100;
constexpr uint64_t kSubjectIntensityStream = 200;
constexpr uint64_t kSequenceStream = 1000;
constexpr uint64_t kRepositionStream = 2000;
constexpr uint64_t kPoseStream = 3000;
constexpr uint64_t kSequenceIntensityStream = 3000;

// The SplitMix64 step: the additions and multiplications wrap modulo 2^64 by design, and different
// inputs give different outputs.
uint64_t splitmix(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Uniform in (0, 1) from 53 bits of a hash.
double hashUniform(uint64_t h)
{
    // The added half keeps the result above 0 even for a hash of 0, so intensityFor can take its
    // logarithm.
    return (static_cast<double>(h >> 11) + 0.5) / 9007199254740992.0;
}

// Angles are in radians. A point is turned about x first, then y, then z; T holds the first two
// turns.
void rotation(double a, double b, double c, double R[3][3])
{
    // R = Rz(c) * Ry(b) * Rx(a)
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    const double Rx[3][3] = {{1, 0, 0}, {0, ca, -sa}, {0, sa, ca}};
    const double Ry[3][3] = {{cb, 0, sb}, {0, 1, 0}, {-sb, 0, cb}};
    const double Rz[3][3] = {{cc, -sc, 0}, {sc, cc, 0}, {0, 0, 1}};
    double T[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            T[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                T[i][j] += Ry[i][k] * Rx[k][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                R[i][j] += Rz[i][k] * T[k][j];
        }
}

void identity(double M[3][3], double t[3])
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            M[i][j] = i == j ? 1.0 : 0.0;
        t[i] = 0.0;
    }
}

// Puts the millimetre origin at the middle of the grid: with X = 256, cx is 127.5 and voxels 127
// and 128 lie half a voxel to either side. It keeps a reference to the grid, which must therefore
// outlive it.
struct GridMapper {
    const PhantomGrid &g;
    double cx, cy, cz;
    explicit GridMapper(const PhantomGrid &grid)
        : g(grid), cx((grid.X - 1) / 2.0), cy((grid.Y - 1) / 2.0), cz((grid.Z - 1) / 2.0) {}
    void toMm(int x, int y, int z, double &px, double &py, double &pz) const
    {
        px = (x - cx) * g.vx;
        py = (y - cy) * g.vy;
        pz = (z - cz) * g.vz;
    }
};

std::string joinPath(const std::string &dir, const std::string &name)
{
    return (std::filesystem::path(dir) / name).string();
}

// An empty total gives 0.00% instead of a division by zero.
std::string percent(long long n, long long total)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", total > 0 ? 100.0 * static_cast<double>(n) / total : 0.0);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// Grid

PhantomGrid PhantomGrid::defaultSize()
{
    return PhantomGrid{};
}

// Covers 240 x 240 x 186 mm, a little less in z than the 192 mm that withSize() spreads over its
// slices.
PhantomGrid PhantomGrid::fullSize()
{
    PhantomGrid g;
    g.X = 256;
    g.Y = 256;
    g.Z = 124;
    g.vx = 0.9375f;
    g.vy = 0.9375f;
    g.vz = 1.5f;
    return g;
}

// More voxels make smaller ones, not a larger view: X = 128 gives 1.875 mm. The sizes are divisors
// and must be positive.
PhantomGrid PhantomGrid::withSize(int X, int Y, int Z)
{
    PhantomGrid g;
    g.X = X;
    g.Y = Y;
    g.Z = Z;
    g.vx = static_cast<float>(kFovX / X);
    g.vy = static_cast<float>(kFovY / Y);
    g.vz = static_cast<float>(kFovZ / Z);
    return g;
}

// ---------------------------------------------------------------------------
// Random numbers

uint64_t PhantomMix(uint64_t seed, uint64_t stream)
{
    // The seed is scrambled before the stream number enters and the result once more, so
    // neighbouring seeds or stream numbers do not give related sequences.
    return splitmix(splitmix(seed) ^ (stream * 0xD1B54A32D192ED03ULL + 0x8CB92BA72F3D8DD7ULL));
}

// Folds the upper half of the seed into the lower, since mt19937 takes only 32 bits of it.
PhantomRandom::PhantomRandom(uint64_t seed)
    : gen_(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32)))
{
}

// Returns a value in [0, 1) from 27 + 26 bits. The two draws are separate statements because their
// order would be unspecified inside one expression, and results could then differ between
// compilers.
double PhantomRandom::uniform()
{
    const uint32_t a = static_cast<uint32_t>(gen_()) >> 5;
    const uint32_t b = static_cast<uint32_t>(gen_()) >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

double PhantomRandom::uniform(double lo, double hi)
{
    return lo + (hi - lo) * uniform();
}

// Box-Muller transform, using the cosine value only, so each call consumes two uniform numbers.
// Since uniform() can return 0 but not 1, taking 1 - uniform() keeps the logarithm finite.
double PhantomRandom::gaussian()
{
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

double PhantomRandom::sign()
{
    return uniform() < 0.5 ? -1.0 : 1.0;
}

// ---------------------------------------------------------------------------
// Anatomy

AnatomyState AnatomyState::atTimePoint(int tp)
{
    // Time point 1, and anything below it, is the unchanged anatomy. Time point 4 gives k = 3:
    // ventricles scaled by 1.21, brain by 0.988, sulci widened by 0.36 mm on each side and the
    // cortex thinned by 0.24 mm.
    const double k = std::max(0, tp - 1);
    AnatomyState s;
    s.ventricleScale = 1.0 + 0.07 * k;
    s.brainScale = 1.0 - 0.004 * k;
    s.sulcusWidening = 0.12 * k;
    s.cortexThinning = 0.08 * k;
    return s;
}

// Draws the whole anatomy from one generator in a fixed order. Inserting, removing or moving a
// draw changes everything drawn after it, and with it every volume of a given seed. Lengths are in
// millimetres from the brain's centre.
PhantomAnatomy::PhantomAnatomy(uint64_t seed)
{
    PhantomRandom r(PhantomMix(seed, kAnatomyStream));
    auto jitter = [&r](double mm) { return r.uniform(-mm, mm); };
    ax = 84.0 + jitter(3.0);
    ay = 68.0 + jitter(2.5);
    az = 64.0 + jitter(2.5);
    csfLayer = 2.5;
    cortex = 3.0;
    sulcusHalfWidth = 1.0;
    sulcusDepthMin = 7.0;
    sulcusDepthMax = 24.0;
    for (int i = 0; i < 12; ++i) {
        // Three normal numbers scaled to unit length give a direction with no preferred axis.
        double dx = r.gaussian(), dy = r.gaussian(), dz = r.gaussian();
        double n = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Guards the division below against a vector of almost no length, which is replaced by the
        // x direction.
        if (n < 1e-9) {
            dx = 1.0;
            n = 1.0;
        }
        // The drawn number is a wavelength: 20 mm gives k of about 0.314 radians per millimetre.
        const double k = 2.0 * kPi / r.uniform(16.0, 24.0);
        folds.push_back({k * dx / n, k * dy / n, k * dz / n, r.uniform(0.0, 2.0 * kPi)});
    }
    // Longer waves than the folds, so the sulcal depth changes slowly along a sulcus.
    for (int i = 0; i < 2; ++i) {
        double dx = r.gaussian(), dy = r.gaussian(), dz = r.gaussian();
        double n = std::max(1e-9, std::sqrt(dx * dx + dy * dy + dz * dz));
        const double k = 2.0 * kPi / r.uniform(25.0, 40.0);
        depthWaves.push_back({k * dx / n, k * dy / n, k * dz / n, r.uniform(0.0, 2.0 * kPi)});
    }
    for (double &b : bendPhase)
        b = r.uniform(0.0, 2.0 * kPi);
    fissureOffset = jitter(1.5);
    // Elements of a braced list are evaluated from left to right, which fixes the order of the
    // jitter draws; function arguments in parentheses would not promise that.
    for (double side : {-1.0, 1.0}) {
        // thalamus, then the lentiform nucleus with the head of the caudate
        nuclei.push_back({-9.0 + jitter(1.5), side * (11.0 + jitter(1.0)), -3.0 + jitter(1.5),
                          14.0 + jitter(1.5), 8.5 + jitter(0.8), 10.0 + jitter(1.0)});
        nuclei.push_back({9.0 + jitter(1.5), side * (21.0 + jitter(1.5)), -2.0 + jitter(1.5),
                          16.0 + jitter(1.5), 7.0 + jitter(0.8), 11.0 + jitter(1.0)});
    }
    ventX = -4.0 + jitter(2.0);
    ventZ = 10.0 + jitter(2.0);
    ventHalfLength = 32.0 + jitter(3.0);
    ventGap = 5.5 + jitter(0.8);
    ventSpread = 10.0 + jitter(2.0);
    ventDrop = 14.0 + jitter(2.0);
    ventRy = 6.0 + jitter(0.6);
    ventRz = 9.5 + jitter(1.0);
}

// Returns the smallest normalised squared distance to the tube's ellipsoids, not millimetres:
// below 1 is inside. The scale widens the tube but leaves its centre line in place.
double PhantomAnatomy::ventricleDistance(double x, double y, double z, double scale) const
{
    // Each ventricle is a tube around a curved centre line: the horns diverge from
    // the midline and bend downwards at both ends (a crescent seen from the side,
    // an X seen from above). The tube is the union of ellipsoids along the line.
    const double side = y >= 0.0 ? 1.0 : -1.0;
    // Skips the sampling for points well beyond both ends; the large value simply reads as
    // outside.
    if (std::fabs(x - ventX) > ventHalfLength + 12.0)
        return 1e9;
    constexpr int kSamples = 41;
    // Makes the ellipsoids long enough to overlap. With a half length of 32 mm the samples are 1.6
    // mm apart in x and this half axis is 3.76 mm before the taper, so no gaps open between them.
    const double along = 2.2 * ventHalfLength / (kSamples - 1) + 2.0;
    double best = 1e9;
    for (int j = 0; j < kSamples; ++j) {
        const double t = -1.0 + 2.0 * j / (kSamples - 1);
        // Full thickness in the middle, 0.55 of it at both ends.
        const double taper = 1.0 - 0.45 * t * t;
        const double cx = ventX + ventHalfLength * t;
        const double cy = side * (ventGap + ventSpread * t * t);
        const double cz = ventZ - ventDrop * t * t;
        const double ry = ventRy * scale * taper;
        const double rz = ventRz * scale * taper;
        const double rx = along * scale * taper;
        const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
        best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    return best;
}

// Classifies one point by a series of tests in which the first match wins: outside, surface fluid,
// deep structures, fissure, sulci, cortex, and white matter for what remains. Reordering them
// changes which tissue wins where shapes overlap.
unsigned char PhantomAnatomy::labelAt(double x, double y, double z, const AnatomyState &s) const
{
    // Brain outline: an egg-shaped ellipsoid, narrower at the front, flatter below.
    const double bx = ax * s.brainScale;
    // The width falls by 10% towards the front and grows by 10% towards the back. The clamp stops
    // points beyond the outline from stretching it further.
    const double by = ay * s.brainScale * (1.0 - 0.10 * std::clamp(x / bx, -1.0, 1.0));
    const double bz = az * s.brainScale * (z < 0.0 ? 0.85 : 1.0);
    const double r = std::sqrt((x / bx) * (x / bx) + (y / by) * (y / by) + (z / bz) * (z / bz));
    // len / r estimates how far out the surface lies in this direction: a point at 40 mm with r =
    // 0.5 has it at 80 mm, so its depth is 40. Negative depth is outside the brain. At the centre
    // r is almost 0, so a huge depth is used instead of dividing.
    const double len = std::sqrt(x * x + y * y + z * z);
    // Depth below the outer surface, measured along the ray from the centre.
    const double depth = r > 1e-9 ? len / r - len : 1e9;
    if (depth < -csfLayer)
        return TissueLabel::Background;
    if (depth < 0.0)
        return TissueLabel::CSF;

    // Ageing enters here: the grooves get wider and the grey ribbon thinner, both applied to the
    // fissure and the sulci alike.
    const double halfW = sulcusHalfWidth + s.sulcusWidening;
    const double ribbon = cortex - s.cortexThinning;

    // Deep structures are looked for only below 20 mm, which saves the ventricle sampling for the
    // cortex. Ventricles come first and so win over a nucleus they overlap.
    if (depth > 20.0) {
        if (ventricleDistance(x, y, z, s.ventricleScale) < 1.0)
            return TissueLabel::Ventricle;
        for (const auto &e : nuclei) {
            const double dx = (x - e.cx) / e.rx, dy = (y - e.cy) / e.ry, dz = (z - e.cz) / e.rz;
            if (dx * dx + dy * dy + dz * dz < 1.0)
                return TissueLabel::GreyMatter;
        }
    }

    // Interhemispheric fissure: deep at the poles, down to the corpus callosum on
    // top, absent at the base in the middle.
    const double xr = x / bx;
    // In the upper part this runs from 22 mm in the middle to 52 mm at the poles; below z = -20
    // the middle gets 0.
    const double fissureDepth = (z > -20.0 ? 22.0 : 0.0) + 30.0 * xr * xr;
    const double dsF = std::fabs(y - fissureOffset);
    if (depth <= fissureDepth && dsF < halfW)
        return TissueLabel::CSF;
    // Distance past the floor of the fissure, so that the grey lining rounds its bottom instead of
    // ending square. The result is kept for the last test, which lets a sulcus crossing the lining
    // stay fluid.
    const double overF = std::max(0.0, depth - fissureDepth);
    const bool greyF = dsF * dsF + overF * overF < (halfW + ribbon) * (halfW + ribbon);

    // No sulcus or its grey lining reaches deeper than this, 28 mm for the baseline, so the wave
    // sums are skipped further in.
    if (depth < sulcusDepthMax + ribbon + halfW) {
        // Sulci: the zero set of a sum of plane waves evaluated on a sphere of
        // radius kFoldRadius (the point's direction), so every sulcal sheet runs
        // radially into the brain like a real sulcus. The distance to the sheet is
        // estimated by |s| / |tangential grad s|, rescaled to the point's radius.
        constexpr double kFoldRadius = 70.0;
        const double rad = std::max(len, 1e-6);
        const double ux = x / rad, uy = y / rad, uz = z / rad;
        // Sulci bend as they run inwards: the sampling point drifts sideways with depth.
        const double bend = 0.8 * std::min(depth, 30.0);
        const double sx = ux * kFoldRadius + bend * std::sin(depth / 7.0 + bendPhase[0]);
        const double sy = uy * kFoldRadius + bend * std::sin(depth / 8.0 + bendPhase[1]);
        const double sz = uz * kFoldRadius + bend * std::sin(depth / 9.0 + bendPhase[2]);
        double sum = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
        for (const auto &w : folds) {
            const double a = w.kx * sx + w.ky * sy + w.kz * sz + w.phase;
            sum += std::sin(a);
            const double c = std::cos(a);
            gx += w.kx * c;
            gy += w.ky * c;
            gz += w.kz * c;
        }
        // Takes the radial part out of the gradient. What remains is the change along the sphere,
        // the direction in which the distance to a sheet is measured.
        const double gr = gx * ux + gy * uy + gz * uz;
        gx -= gr * ux;
        gy -= gr * uy;
        gz -= gr * uz;
        // The floor avoids dividing by almost nothing where the waves' slopes cancel out.
        const double g = std::max(std::sqrt(gx * gx + gy * gy + gz * gz), 0.05);
        // The estimate holds on the 70 mm sphere; at a radius of 35 mm the same angle spans half
        // the distance.
        const double ds = std::fabs(sum) / g * (rad / kFoldRadius);
        // Sulcal depth varies along the sheets (two waves over the direction).
        double dw = 0.0;
        for (const auto &w : depthWaves)
            dw += 0.5 * std::sin(w.kx * sx + w.ky * sy + w.kz * sz + w.phase);
        // The two half-amplitude waves keep dw within -1 and 1, so the depth spans 7 to 24 mm; dw
        // = 0 gives 15.5 mm.
        const double sulcusDepth =
            sulcusDepthMin + (sulcusDepthMax - sulcusDepthMin) * std::clamp(0.5 + 0.5 * dw, 0.0, 1.0);
        if (depth <= sulcusDepth && ds < halfW)
            return TissueLabel::CSF;
        // Zero beside the sulcus and positive below its floor, giving the lining the same rounded
        // end as in the fissure.
        const double over = std::max(0.0, depth - sulcusDepth);
        if (ds * ds + over * over < (halfW + ribbon) * (halfW + ribbon))
            return TissueLabel::GreyMatter;
    }
    if (depth < ribbon || greyF)
        return TissueLabel::GreyMatter;
    return TissueLabel::WhiteMatter;
}

// ---------------------------------------------------------------------------
// Subject transforms

SubjectTransform::SubjectTransform()
{
    // A new transform maps each point to itself; the factories and the add methods replace only
    // the parts they need.
    identity(A_, t_);
    identity(pre_, preT_);
}

SubjectTransform SubjectTransform::shift(double tx, double ty, double tz)
{
    SubjectTransform s;
    s.t_[0] = tx;
    s.t_[1] = ty;
    s.t_[2] = tz;
    return s;
}

// Builds the lasting shape of one subject: random spline coefficients, then rotation, scaling and
// shift. The coefficients are drawn first and only for a positive deformationMm, so switching the
// deformation on or off also changes the affine part of the same seed. affineScale is applied
// after drawing and does not disturb the sequence.
SubjectTransform SubjectTransform::random(uint64_t seed, double deformationMm, double affineScale)
{
    SubjectTransform s;
    PhantomRandom r(seed);
    if (deformationMm > 0.0) {
        // Choi and Lee: a cubic B-spline map stays one-to-one while every coefficient
        // stays below spacing / 2.48; the clamp keeps a margin.
        const double limit = 0.35 * kSpacing;
        // Three components per lattice node, in the node order in which map() indexes them. The
        // limit of 0.35 spacings lies below 1 / 2.48, about 0.40.
        s.coef_.resize(static_cast<size_t>(kNodes) * kNodes * kNodes * 3);
        for (double &c : s.coef_)
            c = std::clamp(r.gaussian() * deformationMm, -limit, limit);
    }
    const double deg = kPi / 180.0;
    const double a = r.uniform(-4.0, 4.0) * deg * affineScale;
    const double b = r.uniform(-4.0, 4.0) * deg * affineScale;
    const double c = r.uniform(-4.0, 4.0) * deg * affineScale;
    double R[3][3];
    rotation(a, b, c, R);
    double scale[3];
    for (double &v : scale)
        v = 1.0 + r.uniform(-0.04, 0.04) * affineScale;
    // Multiplying the columns means that the scaling acts along the original axes, before the
    // rotation.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s.A_[i][j] = R[i][j] * scale[j];
    // The sign and the size are separate, so x and y shift by at least 2 mm at full affineScale; z
    // may stay near 0.
    s.t_[0] = r.sign() * r.uniform(2.0, 5.0) * affineScale;
    s.t_[1] = r.sign() * r.uniform(2.0, 5.0) * affineScale;
    s.t_[2] = r.uniform(-4.0, 4.0) * affineScale;
    return s;
}

// Sets the rigid motion that map() applies before everything else. It overwrites pre_ and preT_,
// as addHeadPose() does, so of several calls on one transform only the last one counts.
void SubjectTransform::addRepositioning(uint64_t seed, double maxDegrees, double maxMm)
{
    PhantomRandom r(seed);
    const double deg = kPi / 180.0;
    const double a = r.uniform(-maxDegrees, maxDegrees) * deg;
    const double b = r.uniform(-maxDegrees, maxDegrees) * deg;
    const double c = r.uniform(-maxDegrees, maxDegrees) * deg;
    rotation(a, b, c, pre_);
    for (double &v : preT_)
        v = r.uniform(-maxMm, maxMm);
}

void SubjectTransform::addHeadPose(uint64_t seed, double degrees, double mm)
{
    PhantomRandom r(seed);
    const double deg = kPi / 180.0;
    double angle[3];
    // Every axis turns by 40% to 100% of the given angle in either direction: with 10 degrees,
    // between 4 and 10. No axis is left almost unturned, unlike in addRepositioning().
    for (double &a : angle)
        a = r.sign() * r.uniform(0.4, 1.0) * degrees * deg;
    rotation(angle[0], angle[1], angle[2], pre_);
    for (double &v : preT_)
        v = r.sign() * r.uniform(0.4, 1.0) * mm;
}

// Takes a grid point p in millimetres to the anatomy point q it shows: first the rigid pre-motion,
// then the spline displacement if there is one, then the affine map. It changes no state, so the
// parallel loop in field() can share one transform.
void SubjectTransform::map(double px, double py, double pz, double &qx, double &qy, double &qz) const
{
    const double p[3] = {px, py, pz};
    double w[3];
    for (int i = 0; i < 3; ++i)
        w[i] = pre_[i][0] * p[0] + pre_[i][1] * p[1] + pre_[i][2] * p[2] + preT_[i];
    if (!coef_.empty()) {
        int base[3];
        double B[3][4];
        // Finds the four lattice nodes around the point on each axis and their cubic B-spline
        // weights, which add up to 1. On a node (f = 0) they are 1/6, 4/6, 1/6 and 0. floor is
        // needed because a plain cast would round negative positions towards zero and make f
        // negative.
        for (int i = 0; i < 3; ++i) {
            const double t = (w[i] - kOrigin) / kSpacing;
            const double fl = std::floor(t);
            const double f = t - fl;
            base[i] = static_cast<int>(fl) - 1;
            B[i][0] = (1 - f) * (1 - f) * (1 - f) / 6.0;
            B[i][1] = (3 * f * f * f - 6 * f * f + 4) / 6.0;
            B[i][2] = (-3 * f * f * f + 3 * f * f + 3 * f + 1) / 6.0;
            B[i][3] = f * f * f / 6.0;
        }
        double u[3] = {0, 0, 0};
        for (int a = 0; a < 4; ++a) {
            // Beyond the lattice the border coefficients are repeated, which keeps the index valid
            // and the displacement continuous.
            const int ia = std::clamp(base[0] + a, 0, kNodes - 1);
            for (int b = 0; b < 4; ++b) {
                const int ib = std::clamp(base[1] + b, 0, kNodes - 1);
                const double wab = B[0][a] * B[1][b];
                for (int c = 0; c < 4; ++c) {
                    const int ic = std::clamp(base[2] + c, 0, kNodes - 1);
                    const double wt = wab * B[2][c];
                    const double *k = &coef_[((static_cast<size_t>(ia) * kNodes + ib) * kNodes + ic) * 3];
                    u[0] += wt * k[0];
                    u[1] += wt * k[1];
                    u[2] += wt * k[2];
                }
            }
        }
        for (int i = 0; i < 3; ++i)
            w[i] += u[i];
    }
    qx = A_[0][0] * w[0] + A_[0][1] * w[1] + A_[0][2] * w[2] + t_[0];
    qy = A_[1][0] * w[0] + A_[1][1] * w[1] + A_[1][2] * w[2] + t_[1];
    qz = A_[2][0] * w[0] + A_[2][1] * w[1] + A_[2][2] * w[2] + t_[2];
}

// ---------------------------------------------------------------------------
// Generator

PhantomGenerator::PhantomGenerator(const PhantomGroupOptions &options)
    : opt_(options), anatomy_(options.seed)
{
}

// Rebuilt from the seed at each call and never stored; subjectLabels() and subjectField() agree
// because equal arguments give equal transforms.
SubjectTransform PhantomGenerator::subjectTransform(int subject) const
{
    SubjectTransform t = SubjectTransform::random(
        PhantomMix(opt_.seed, kSubjectStream + static_cast<uint64_t>(subject)), opt_.deformationMm,
        opt_.affineScale);
    // With both settings at 0 the pre-motion stays the identity.
    if (opt_.poseDegrees != 0.0 || opt_.poseMm != 0.0)
        t.addHeadPose(PhantomMix(opt_.seed, kPoseStream + static_cast<uint64_t>(subject)), opt_.poseDegrees,
                      opt_.poseMm);
    return t;
}

// The shape depends on the sequence alone, so all its time points show the same subject. From the
// second time point on, a small repositioning with a stream of its own is added: sequence 1 at
// time point 3 uses stream 2103.
SubjectTransform PhantomGenerator::sequenceTransform(int sequence, int timepoint) const
{
    SubjectTransform t = SubjectTransform::random(
        PhantomMix(opt_.seed, kSequenceStream + static_cast<uint64_t>(sequence)), opt_.deformationMm,
        opt_.affineScale);
    if (timepoint > 1)
        t.addRepositioning(
            PhantomMix(opt_.seed, kRepositionStream + 100ULL * static_cast<uint64_t>(sequence) +
                                      static_cast<uint64_t>(timepoint)),
            1.0 * opt_.affineScale, 1.5 * opt_.affineScale);
    return t;
}

// Goes through the float field instead of calling map() for each voxel, so the labels match what a
// user of the written field would compute, rounding included.
unsigned char ***PhantomGenerator::render(const SubjectTransform &t, const AnatomyState &state) const
{
    const PhantomGrid &g = opt_.grid;
    FieldVolume f(field(t), g.Z, g.X);
    return renderThrough(f, state);
}

// Fills a newly allocated volume that passes to the caller. Each voxel is computed from its own
// field entry alone, so the split between threads does not affect the result.
unsigned char ***PhantomGenerator::renderThrough(Fvector3d ***f, const AnatomyState &state) const
{
    const PhantomGrid &g = opt_.grid;
    unsigned char ***v = UCalloc3d(g.X, g.Y, g.Z);
    const GridMapper m(g);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                // the anatomy point the field names, in millimetres
                const Fvector3d d = f[z][x][y];
                // Widened to double before adding, so the sum with the voxel index is not rounded
                // to float.
                const double qx = (static_cast<double>(d.x) + x - m.cx) * g.vx;
                const double qy = (static_cast<double>(d.y) + y - m.cy) * g.vy;
                const double qz = (static_cast<double>(d.z) + z - m.cz) * g.vz;
                v[z][x][y] = anatomy_.labelAt(qx, qy, qz, state);
            }
    return v;
}

// The field runs from the output grid to the anatomy: voxel w shows the anatomy at w + f(w). Every
// output voxel thus gets exactly one value, without holes. The array passes to the caller.
Fvector3d ***PhantomGenerator::field(const SubjectTransform &t) const
{
    const PhantomGrid &g = opt_.grid;
    Fvector3d ***f = Fvector3dalloc3d(g.X, g.Y, g.Z);
    const GridMapper m(g);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                double px, py, pz, qx, qy, qz;
                m.toMm(x, y, z, px, py, pz);
                t.map(px, py, pz, qx, qy, qz);
                // anatomy voxel position minus this voxel's position
                f[z][x][y].x = static_cast<float>(qx / g.vx + m.cx - x);
                f[z][x][y].y = static_cast<float>(qy / g.vy + m.cy - y);
                f[z][x][y].z = static_cast<float>(qz / g.vz + m.cz - z);
            }
    return f;
}

unsigned char ***PhantomGenerator::commonLabels() const
{
    return render(SubjectTransform(), AnatomyState());
}

unsigned char ***PhantomGenerator::subjectLabels(int subject) const
{
    return render(subjectTransform(subject), AnatomyState());
}

Fvector3d ***PhantomGenerator::subjectField(int subject) const
{
    return field(subjectTransform(subject));
}

unsigned char ***PhantomGenerator::sequenceLabels(int sequence, int timepoint) const
{
    return render(sequenceTransform(sequence, timepoint), AnatomyState::atTimePoint(timepoint));
}

// Holds the subject's shape and repositioning only. The ageing of atTimePoint() changes the
// anatomy that is looked up, so it shows in sequenceLabels() but not in this field.
Fvector3d ***PhantomGenerator::sequenceField(int sequence, int timepoint) const
{
    return field(sequenceTransform(sequence, timepoint));
}

// Gives each tissue a grey level, blurs the borders between tissues, applies a slow brightness
// drift and adds noise. labels must have the size of the generator's grid; stream selects the bias
// and noise, so images of equal labels can still differ.
unsigned char ***PhantomGenerator::intensityFor(unsigned char ***labels, uint64_t stream) const
{
    const PhantomGrid &g = opt_.grid;
    const int X = g.X, Y = g.Y, Z = g.Z;
    const size_t n = static_cast<size_t>(g.voxels());
    // Widens to size_t before multiplying, so large grids do not overflow int. The order matches
    // the [z][x][y] arrays.
    auto idx = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };

    std::vector<float> a(n), b(n);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                float v = 0.0f;
                switch (labels[z][x][y]) {
                case TissueLabel::WhiteMatter: v = 200.0f; break;
                case TissueLabel::GreyMatter: v = 130.0f; break;
                case TissueLabel::Ventricle: v = 40.0f; break;
                case TissueLabel::CSF: v = 40.0f; break;
                default: v = 0.0f; break;
                }
                a[idx(z, x, y)] = v;
            }
    // Partial-volume blur: separable [0.15 0.7 0.15] along each axis, edges repeated.
    auto blur = [&](const std::vector<float> &in, std::vector<float> &out, int axis) {
#pragma omp parallel for schedule(static)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    int lo[3] = {z, x, y}, hi[3] = {z, x, y};
                    const int size[3] = {Z, X, Y};
                    // At the border the voxel stands in for its missing neighbour, so the weights
                    // still sum to 1 and edges are not darkened.
                    lo[axis] = std::max(0, lo[axis] - 1);
                    hi[axis] = std::min(size[axis] - 1, hi[axis] + 1);
                    out[idx(z, x, y)] = 0.15f * in[idx(lo[0], lo[1], lo[2])] + 0.7f * in[idx(z, x, y)] +
                                        0.15f * in[idx(hi[0], hi[1], hi[2])];
                }
    };
    // Each pass needs an input apart from its output, so the buffers swap roles. Three passes,
    // along x, y and z, leave the result in b, which the loop below reads.
    blur(a, b, 1);
    blur(b, a, 2);
    blur(a, b, 0);

    // Smooth multiplicative bias field: three long plane waves, about +-10%.
    const uint64_t seed = PhantomMix(opt_.seed, stream);
    PhantomRandom r(seed);
    struct BiasWave { double kx, ky, kz, phase, amp; };
    BiasWave bias[3];
    for (auto &w : bias) {
        double dx = r.gaussian(), dy = r.gaussian(), dz = r.gaussian();
        const double len = std::max(1e-9, std::sqrt(dx * dx + dy * dy + dz * dz));
        const double k = 2.0 * kPi / r.uniform(250.0, 400.0);
        // The three amplitudes sum to at most 0.18, so the factor applied to the tissue stays
        // between 0.82 and 1.18.
        w = {k * dx / len, k * dy / len, k * dz / len, r.uniform(0.0, 2.0 * kPi), r.uniform(0.03, 0.06)};
    }
    const uint64_t noiseA = PhantomMix(seed, 1), noiseB = PhantomMix(seed, 2);

    unsigned char ***out = UCalloc3d(X, Y, Z);
    const GridMapper m(g);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const size_t i = idx(z, x, y);
                // Noise is hashed from the voxel index instead of being drawn from a shared
                // generator, so it is the same for any number of threads. The two seeds supply the
                // two independent inputs of the Box-Muller formula.
                const double u1 = hashUniform(PhantomMix(noiseA, i));
                const double u2 = hashUniform(PhantomMix(noiseB, i));
                const double noise = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
                double v;
                // Background far from tissue gets weak positive noise, capped at 5, and no bias. A
                // background voxel with one fluid neighbour has already received 0.15 * 40 = 6
                // from the blur, so it takes the tissue branch.
                if (b[i] < 1.0f) {
                    v = std::min(5.0, std::fabs(2.0 * noise));
                } else {
                    double px, py, pz;
                    m.toMm(x, y, z, px, py, pz);
                    double field = 1.0;
                    for (const auto &w : bias)
                        field += w.amp * std::cos(w.kx * px + w.ky * py + w.kz * pz + w.phase);
                    v = b[i] * field + 5.0 * noise;
                }
                // Rounds to the nearest whole number and limits the range first, because
                // converting an out-of-range double to unsigned char is undefined.
                v = std::clamp(std::floor(v + 0.5), 0.0, 255.0);
                out[z][x][y] = static_cast<unsigned char>(v);
            }
    return out;
}

void WriteSampleVolume(const std::string &dir, const std::string &stem, unsigned char ***v, const PhantomGrid &g)
{
    const std::string header = joinPath(dir, stem + ".hdr");
    AnalyzeFileIO io;
    if (!io.WriteHeaderFile(header.c_str(), "CHAR", g.X, g.Y, g.Z, g.vx, g.vy, g.vz))
        throw FileError(header, "cannot write the Analyze header");
    WriteUCImg(joinPath(dir, stem + ".img").c_str(), v, g.X, g.Y, g.Z);
}

void WriteSampleList(const std::string &path, const std::vector<std::string> &lines)
{
    // Binary mode keeps the line ends as a single newline on every platform.
    FileHandle f(path.c_str(), "wb");
    for (const auto &l : lines) {
        const std::string row = l + "\n";
        f.writeExactly(row.data(), row.size());
    }
    f.finish();
}

// Shares are of the whole grid, background included, so the four percentages normally add up to
// less than 100.
std::string TissueSummary(unsigned char ***labels, const PhantomGrid &g)
{
    TissueCounts c = CountTissues(labels, g.X, g.Y, g.Z);
    long long n = g.voxels();
    return "WM " + percent(c.white, n) + ", GM " + percent(c.grey, n) + ", ventricles " +
           percent(c.ventricle, n) + ", CSF " + percent(c.csf, n);
}

// Writes the common anatomy, then the subjects, then the sequences, each with its lists. Files go
// to dir as given, while the lists name absolute paths. A list is written after the volumes it
// names, so a failure on the way does not leave a list pointing to files that were never made.
void PhantomGenerator::writeGroup(const std::string &dir,
                                  const std::function<void(const std::string &)> &report) const
{
    const PhantomGrid &g = opt_.grid;
    const std::string absDir = std::filesystem::absolute(dir).string();
    auto say = [&report](const std::string &line) {
        if (report)
            report(line);
    };
    auto writeLabels = [&](const std::string &stem, unsigned char ***v) { WriteSampleVolume(dir, stem, v, g); };
    auto writeList = [&](const std::string &name, const std::vector<std::string> &lines) {
        WriteSampleList(joinPath(dir, name), lines);
    };

    {
        UCVolume common(commonLabels(), g.Z, g.X);
        writeLabels("common_seg", common);
        say("common anatomy: common_seg.hdr/.img (" + TissueSummary(common, g) + ")");
    }

    std::vector<std::string> segList, t1List;
    for (int s = 1; s <= opt_.subjects; ++s) {
        const std::string stem = NumberedName("", "subject", s, "");
        // One field serves both the labels and the file, which saves computing it twice and makes
        // the written truth exactly the one used.
        FieldVolume f(field(subjectTransform(s)), g.Z, g.X);
        UCVolume labels(renderThrough(f, AnatomyState()), g.Z, g.X);
        writeLabels(stem + "_seg", labels);
        UCVolume grey(intensityFor(labels, kSubjectIntensityStream + static_cast<uint64_t>(s)), g.Z, g.X);
        writeLabels(stem + "_t1", grey);
        WriteDeformationField(joinPath(dir, stem + "_true.field").c_str(), f, g.X, g.Y, g.Z, false);
        segList.push_back(joinPath(absDir, stem + "_seg.hdr"));
        t1List.push_back(joinPath(absDir, stem + "_t1.hdr"));
        say(stem + ": " + stem + "_seg.hdr/.img, " + stem + "_t1.hdr/.img, " + stem + "_true.field (" +
            TissueSummary(labels, g) + ")");
    }
    if (opt_.subjects > 0) {
        writeList("subjects_seg.txt", segList);
        writeList("subjects_t1.txt", t1List);
        say("subject lists: subjects_seg.txt, subjects_t1.txt (" + std::to_string(opt_.subjects) +
            " subjects)");
    }

    for (int k = 1; k <= opt_.sequences; ++k) {
        std::vector<std::string> seqList;
        for (int tp = 1; tp <= opt_.timepoints; ++tp) {
            const std::string stem = "seq" + std::to_string(k) + "_tp" + std::to_string(tp);
            FieldVolume f(field(sequenceTransform(k, tp)), g.Z, g.X);
            UCVolume labels(renderThrough(f, AnatomyState::atTimePoint(tp)), g.Z, g.X);
            writeLabels(stem + "_seg", labels);
            // Sequence 2 at time point 3 uses stream 3203, so every time point has its own bias
            // and noise, as separate scans would.
            UCVolume grey(intensityFor(labels, kSequenceIntensityStream + 100ULL * static_cast<uint64_t>(k) +
                                                   static_cast<uint64_t>(tp)),
                          g.Z, g.X);
            writeLabels(stem + "_t1", grey);
            WriteDeformationField(joinPath(dir, stem + "_true.field").c_str(), f, g.X, g.Y, g.Z, false);
            seqList.push_back(joinPath(absDir, stem + "_seg.hdr"));
            say(stem + ": " + stem + "_seg.hdr/.img, " + stem + "_t1.hdr/.img, " + stem + "_true.field (" +
                TissueSummary(labels, g) + ")");
        }
        const std::string listName = "seq" + std::to_string(k) + "_seg.txt";
        writeList(listName, seqList);
        say("sequence list: " + listName + " (" + std::to_string(opt_.timepoints) + " time points)");
    }
}

TissueCounts CountTissues(unsigned char ***labels, int X, int Y, int Z)
{
    TissueCounts c;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                switch (labels[z][x][y]) {
                case TissueLabel::Background: ++c.background; break;
                case TissueLabel::CSF: ++c.csf; break;
                case TissueLabel::Ventricle: ++c.ventricle; break;
                case TissueLabel::GreyMatter: ++c.grey; break;
                case TissueLabel::WhiteMatter: ++c.white; break;
                // Unknown label values are counted as well, so the six counts add up to X * Y * Z.
                default: ++c.other; break;
                }
            }
    return c;
}
