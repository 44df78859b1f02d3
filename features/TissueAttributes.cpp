/*
 * Turns tissue label volumes into per-voxel attribute bytes and builds a list of cube offsets
 * ordered from the centre outwards. For a subject the labels go into Tiss, the edge pass derives
 * Edge from Tiss, and the feature pass then fills Geom, VNvlm and CSFBG where Edge is set, so this
 * order must hold. The feature pass counts labels over a sphere, by running sums where the
 * truncated offsets form unbroken rows and offset by offset otherwise; both ways give the same
 * counts. Subjects run in parallel, each in its own volume, and the bytes at the brain points are
 * gathered into the subject's row.
 */
#include "TissueAttributes.h"

#include "TissueLabels.h"
#include "errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>

namespace {

constexpr unsigned char kWM = TissueLabel::WhiteMatter;
constexpr unsigned char kGM = TissueLabel::GreyMatter;
constexpr unsigned char kVN = TissueLabel::Ventricle;
constexpr unsigned char kCSFBG = TissueLabel::CSF; // CSF and background are tested together: label <= CSF

} // namespace

void Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(ImgAttribute ***v, int X, int Y, int Z)
{
    // The passes below skip the outermost layer, because they read all six face neighbours, so
    // border voxels keep the value set here.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                v[z][x][y].Edge = EdgeCode::None;

    auto tiss = [v](int z, int x, int y) { return v[z][x][y].Tiss; };

    // White matter next to grey matter or ventricle.
    for (int z = 1; z <= Z - 2; ++z)
        for (int x = 1; x <= X - 2; ++x)
            for (int y = 1; y <= Y - 2; ++y) {
                if (tiss(z, x, y) != kWM)
                    continue;
                const unsigned char n[6] = {tiss(z - 1, x, y), tiss(z + 1, x, y), tiss(z, x - 1, y),
                                            tiss(z, x + 1, y), tiss(z, x, y - 1), tiss(z, x, y + 1)};
                // The larger count decides and a tie goes to the ventricle: two grey and two
                // ventricle neighbours give the ventricle code, one grey and none of the other
                // gives the grey code. With neither, the voxel keeps None.
                int g = 0, vn = 0;
                for (unsigned char l : n) {
                    g += l == kGM;
                    vn += l == kVN;
                }
                if (g > vn)
                    v[z][x][y].Edge = EdgeCode::WhiteNextToGrey;
                else if (vn > 0)
                    v[z][x][y].Edge = EdgeCode::WhiteNextToVentricle;
            }
    // Grey matter next to CSF or background.
    for (int z = 1; z <= Z - 2; ++z)
        for (int x = 1; x <= X - 2; ++x)
            for (int y = 1; y <= Y - 2; ++y) {
                if (tiss(z, x, y) != kGM)
                    continue;
                if (tiss(z - 1, x, y) <= kCSFBG || tiss(z + 1, x, y) <= kCSFBG || tiss(z, x - 1, y) <= kCSFBG ||
                    tiss(z, x + 1, y) <= kCSFBG || tiss(z, x, y - 1) <= kCSFBG || tiss(z, x, y + 1) <= kCSFBG)
                    v[z][x][y].Edge = EdgeCode::GreyNextToCsf;
            }
    // Grey matter next to ventricle (wins over 120).
    for (int z = 1; z <= Z - 2; ++z)
        for (int x = 1; x <= X - 2; ++x)
            for (int y = 1; y <= Y - 2; ++y) {
                // This has to stay after the CSF pass, since it overwrites that code where both
                // apply. The passes test Tiss alone, so codes already written never influence a
                // neighbour.
                if (tiss(z, x, y) != kGM)
                    continue;
                if (tiss(z - 1, x, y) == kVN || tiss(z + 1, x, y) == kVN || tiss(z, x - 1, y) == kVN ||
                    tiss(z, x + 1, y) == kVN || tiss(z, x, y - 1) == kVN || tiss(z, x, y + 1) == kVN)
                    v[z][x][y].Edge = EdgeCode::GreyNextToVentricle;
            }
}

std::vector<Fvector3d> SphereOffsets(int R, float xres, float yres, float zres)
{
    // The radius test uses the undivided integer steps, so the number of entries depends on R
    // alone and not on the factors. A factor above 1 can send several entries to one voxel once
    // truncated: with zres 1.5, z = -1, 0 and 1 all become 0.
    std::vector<Fvector3d> offsets;
    for (int x = -R; x <= R; ++x)
        for (int y = -R; y <= R; ++y)
            for (int z = -R; z <= R; ++z)
                if (x * x + y * y + z * z <= R * R)
                    offsets.push_back({x / xres, y / yres, z / zres});
    return offsets;
}

namespace {

// The shares of one edge voxel from its counts over the sphere of N voxels.
void writeShares(ImgAttribute &a, int nOther, int nVn, int nCb, int N)
{
    // The gain of 1.2 makes a byte saturate once its share reaches 5/6. With N = 33 and nOther =
    // 10 the share is 0.303, which gives 92.7 and is stored as 92. Geom passes through single
    // precision and the other two do not, so the order of operations matters where a result lies
    // close to a whole number.
    const float share = static_cast<float>(nOther) / static_cast<float>(N);
    const int geom = static_cast<int>(static_cast<double>(share * 255.0f) * 1.2);
    const int vn = static_cast<int>(nVn * 255 * 1.2 / N);
    const int cb = static_cast<int>(nCb * 255 * 1.2 / N);
    a.Geom = static_cast<unsigned char>(std::min(255, geom));
    a.VNvlm = static_cast<unsigned char>(std::min(255, vn));
    a.CSFBG = static_cast<unsigned char>(std::min(255, cb));
}

// One row of the sphere: the voxels (dz, dx, lo ... hi) around the centre.
struct SphereRow {
    // Both ends are inclusive and are truncated voxel steps, not the fractional offsets.
    int dz, dx, lo, hi;
};

// The sphere's voxel offsets as rows along y, when every offset is a
// distinct voxel and each (dz, dx) holds one unbroken run of them, all within
// the margins; false otherwise (the offsets are then counted one by one).
bool sphereAsRows(const std::vector<Fvector3d> &sphere, int mx, int my, int mz, std::vector<SphereRow> &rows)
{
    std::vector<std::tuple<int, int, int>> voxels;
    voxels.reserve(sphere.size());
    for (const Fvector3d &o : sphere) {
        const int dz = static_cast<int>(o.z), dx = static_cast<int>(o.x), dy = static_cast<int>(o.y);
        // Keeping offsets within the margins bounds the later table reads: a row never leaves the
        // slices held in the ring or the x and y range of the volume.
        if (std::abs(dz) > mz || std::abs(dx) > mx || std::abs(dy) > my)
            return false;
        voxels.emplace_back(dz, dx, dy);
    }
    // Sorting by dz, then dx, then dy puts the voxels of a row next to each other in rising dy, so
    // one pass can extend the last row or open a new one.
    std::sort(voxels.begin(), voxels.end());
    rows.clear();
    for (const auto &[dz, dx, dy] : voxels) {
        if (!rows.empty() && rows.back().dz == dz && rows.back().dx == dx) {
            // A repeat must be refused because a difference of running counts sees a voxel once,
            // while the sphere's N counts it each time. A gap would add voxels that are not in the
            // sphere.
            if (dy != rows.back().hi + 1)
                return false; // a repeated voxel or a gap
            rows.back().hi = dy;
        } else {
            rows.push_back({dz, dx, dy, dy});
        }
    }
    return true;
}

// Counts of the three kinds of label (not white matter, ventricle, CSF or
// background) packed in one word, 21 bits each, so that sums and differences
// of counts below 2^21 work on all three at once.
constexpr int kCountBits = 21;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
inline uint64_t labelCounts(unsigned char l)
{
    // White matter adds 0, grey matter 1, a ventricle voxel 1 + 2^21, and CSF or background 1 +
    // 2^42.
    return static_cast<uint64_t>(l != kWM) | static_cast<uint64_t>(l == kVN) << kCountBits |
           static_cast<uint64_t>(l <= kCSFBG) << (2 * kCountBits);
}

void geometricFeatures(ImgAttribute ***v, int R, int X, int Y, int Z, float xres, float yres, float zres, int mx,
                       int my, int mz)
{
    const std::vector<Fvector3d> sphere = SphereOffsets(R, xres, yres, zres);
    const int N = static_cast<int>(sphere.size());
    // No slice lies mz away from both z borders; for example Z = 4 with mz = 2 leaves nothing to
    // visit.
    if (mz >= Z - mz)
        return;
    // Where the sphere is rows of distinct voxels, each voxel's counts are
    // sums over the rows of differences of running counts along y, kept for
    // the 2 mz + 1 slices around the voxel's slice in a ring (slice s at
    // s mod (2 mz + 1)); otherwise the sphere's voxels are counted one by one.
    std::vector<SphereRow> rows;
    // Only N needs the 21-bit bound, not the running counts. Word subtraction and addition are
    // exact modulo 2^64, so the final sum is the packed triple of sphere counts, and none of these
    // exceeds N.
    const bool byRows = static_cast<uint64_t>(N) <= kCountMask && sphereAsRows(sphere, mx, my, mz, rows);
    const int W = 2 * mz + 1;
    // The extra entry per row holds the leading zero, so that run[k] is the count over y < k.
    const size_t rowLength = static_cast<size_t>(Y) + 1, sliceLength = rowLength * X;
    std::vector<uint64_t> ring(byRows ? sliceLength * W : 0);
    // The slices in use, z - mz to z + mz, are W consecutive numbers and therefore fall into
    // distinct slots.
    auto slice = [&](int s) { return ring.data() + sliceLength * static_cast<size_t>(s % W); };
    int next = 0; // the next slice to count
    for (int z = mz; z < Z - mz; ++z) {
        // The first z fills slices 0 to 2 mz; each later z adds one, which replaces the slice that
        // has just dropped out of reach. With mz = 2, slice 5 takes the slot of slice 0 at z = 3,
        // where the lowest slice needed is 1.
        for (; byRows && next <= z + mz; ++next) {
            uint64_t *to = slice(next);
            for (int x = 0; x < X; ++x) {
                uint64_t *run = to + rowLength * x;
                const ImgAttribute *from = v[next][x];
                run[0] = 0;
                for (int y = 0; y < Y; ++y)
                    run[y + 1] = run[y] + labelCounts(from[y].Tiss);
            }
        }
        // Voxels inside the margins are not visited and keep the Geom, VNvlm and CSFBG bytes they
        // had.
        for (int x = mx; x < X - mx; ++x)
            for (int y = my; y < Y - my; ++y) {
                ImgAttribute &a = v[z][x][y];
                if (a.Edge == 0) {
                    a.Geom = a.VNvlm = a.CSFBG = 0;
                    continue;
                }
                int nOther = 0, nVn = 0, nCb = 0;
                if (byRows) {
                    uint64_t sum = 0;
                    for (const SphereRow &r : rows) {
                        // The pointer already includes y, so the offsets index it directly. With y
                        // = 5, lo = -2 and hi = 2 the difference is the count over y < 8 minus the
                        // count over y < 3, which covers y = 3 to 7.
                        const uint64_t *run = slice(z + r.dz) + rowLength * (x + r.dx) + y;
                        sum += run[r.hi + 1] - run[r.lo];
                    }
                    nOther = static_cast<int>(sum & kCountMask);
                    nVn = static_cast<int>(sum >> kCountBits & kCountMask);
                    nCb = static_cast<int>(sum >> (2 * kCountBits) & kCountMask);
                } else {
                    // An offset that repeats a voxel counts it again, in step with N, which is the
                    // number of offsets and not of distinct voxels.
                    for (const Fvector3d &o : sphere) {
                        const unsigned char l =
                            v[z + static_cast<int>(o.z)][x + static_cast<int>(o.x)][y + static_cast<int>(o.y)].Tiss;
                        nOther += l != kWM;
                        nVn += l == kVN;
                        nCb += l <= kCSFBG;
                    }
                }
                writeShares(a, nOther, nVn, nCb, N);
            }
    }
}

} // namespace

void Compute_GeometricFeatures_Groupwise(ImgAttribute ***v, int R, int X, int Y, int Z, float xres, float yres,
                                         float zres)
{
    // The x factor sets the margin for both x and y here; the per-axis variant gives the same
    // result when xres equals yres.
    const int mxy = static_cast<int>(R / xres);
    geometricFeatures(v, R, X, Y, Z, xres, yres, zres, mxy, mxy, static_cast<int>(R / zres));
}

void Compute_GeometricFeatures_PerAxisMargins(ImgAttribute ***v, int R, int X, int Y, int Z, float xres,
                                              float yres, float zres)
{
    geometricFeatures(v, R, X, Y, Z, xres, yres, zres, static_cast<int>(R / xres), static_cast<int>(R / yres),
                      static_cast<int>(R / zres));
}

void PrepareSubjectFeature(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                           Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z, float xres,
                           float yres, float zres)
{
    // An exception must not leave the body of an OpenMP loop, so the work of a subject runs inside
    // failure.run, and rethrow is called only after the loop has ended.
    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (int s = 0; s < subjectNum; ++s) {
        failure.run([&] {
            // Allocated inside the loop body, so threads share no attribute volume and memory use
            // grows with the number of subjects processed at once.
            AttributeVolume vol(ImgAttributealloc3d(X, Y, Z), Z, X);
            unsigned char ***img = images[s];
            for (int z = 0; z < Z; ++z)
                for (int x = 0; x < X; ++x)
                    for (int y = 0; y < Y; ++y)
                        vol[z][x][y].Tiss = img[z][x][y];
            Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(vol, X, Y, Z);
            Compute_GeometricFeatures_Groupwise(vol, R, X, Y, Z, xres, yres, zres);
            ImgAttribute *row = attributes[s];
            for (int k = 0; k < brainPointNum; ++k) {
                const Ivector3d &p = brainPoints[k];
                // Entry k of a row belongs to brain point k in the rows of all subjects, which
                // lets them be compared by index.
                row[k] = vol[p.z][p.x][p.y];
            }
        });
    }
    failure.rethrow();
}

void calculate_hood_byIncreasingRadius(Ivector3d *hood, int size, int *count, float xres, float yres, float zres)
{
    // Even sizes act like the next odd one: 4 and 5 both give h = 2.
    const int h = size / 2;
    int n = 0;
    hood[n++] = {0, 0, 0};
    auto put = [&](int x, int y, int z) {
        hood[n++] = {static_cast<int>(x / xres), static_cast<int>(y / yres), static_cast<int>(z / zres)};
    };
    // Shell r is written as two full z faces, then the x faces without the z ends, then the y
    // faces without the z and x ends, so no edge or corner is written twice. For r = 1 that is 18
    // + 6 + 2 = 26 offsets. Division by factors above 1 can still make stored entries coincide.
    for (int r = 1; r <= h; ++r) {
        // The step of 2 r visits just the two opposite faces, -r and r.
        for (int z = -r; z <= r; z += 2 * r)
            for (int x = -r; x <= r; ++x)
                for (int y = -r; y <= r; ++y)
                    put(x, y, z);
        for (int x = -r; x <= r; x += 2 * r)
            for (int z = -r + 1; z <= r - 1; ++z)
                for (int y = -r; y <= r; ++y)
                    put(x, y, z);
        for (int y = -r; y <= r; y += 2 * r)
            for (int z = -r + 1; z <= r - 1; ++z)
                for (int x = -r + 1; x <= r - 1; ++x)
                    put(x, y, z);
    }
    *count = n;
}

std::vector<Ivector3d> HoodByIncreasingRadius(int size)
{
    // The walk writes without a bounds check, so the full cube is reserved first: size 5 gives w =
    // 5 and 125 entries, matching 1 + 26 + 98.
    const int w = 2 * (size / 2) + 1;
    std::vector<Ivector3d> hood(static_cast<size_t>(w) * w * w);
    int n = 0;
    calculate_hood_byIncreasingRadius(hood.data(), size, &n, 1.0f, 1.0f, 1.0f);
    hood.resize(static_cast<size_t>(n));
    return hood;
}
