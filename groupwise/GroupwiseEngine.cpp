#include "GroupwiseEngine.h"

#include "common.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

inline int roundHalfUp(float v)
{
    return static_cast<int>(static_cast<double>(v) + 0.5);
}

inline bool inVolume(int x, int y, int z, int X, int Y, int Z)
{
    return x >= 0 && x < X && y >= 0 && y < Y && z >= 0 && z < Z;
}

} // namespace

// The index volume read through its row pointers (as handed in) ...
struct GroupwiseEngine::PointerIndex {
    int ***v;
    int operator()(int z, int x, int y) const { return v[z][x][y]; }
};

// ... or through one contiguous copy, built once per correspondence step for
// the hot loops (one address computation instead of two dependent loads).
struct GroupwiseEngine::FlatIndex {
    FlatIndex(int ***v, int X, int Y, int Z) : X_(X), Y_(Y), data_(static_cast<size_t>(X) * Y * Z)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                std::copy(v[z][x], v[z][x] + Y, data_.begin() + (static_cast<size_t>(z) * X + x) * Y);
    }
    int operator()(int z, int x, int y) const { return data_[(static_cast<size_t>(z) * X_ + x) * Y_ + y]; }
    int X_, Y_;
    std::vector<int> data_;
};

namespace {

// Keeps the mapped position of voxel (x, y, z) inside the volume, axis by axis.
inline void clampDisplacement(Fvector3d &d, int x, int y, int z, int X, int Y, int Z)
{
    if (x + d.x < 0)
        d.x = static_cast<float>(-x);
    if (y + d.y < 0)
        d.y = static_cast<float>(-y);
    if (z + d.z < 0)
        d.z = static_cast<float>(-z);
    if (x + d.x >= X - 1)
        d.x = static_cast<float>(X - 1 - x);
    if (y + d.y >= Y - 1)
        d.y = static_cast<float>(Y - 1 - y);
    if (z + d.z >= Z - 1)
        d.z = static_cast<float>(Z - 1 - z);
}

// Dense field from a per-brain-point list: entry k at brain point k, zero elsewhere.
void scatterToVolume(Fvector3d ***vol, const Fvector3d *list, const Ivector3d *brainPoints, int n, int X, int Y,
                     int Z)
{
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            std::memset(vol[z][x], 0, sizeof(Fvector3d) * static_cast<size_t>(Y));
    for (int k = 0; k < n; ++k) {
        const Ivector3d &p = brainPoints[k];
        vol[p.z][p.x][p.y] = list[k];
    }
}

void gatherFromVolume(Fvector3d *list, Fvector3d ***vol, const Ivector3d *brainPoints, int n)
{
    for (int k = 0; k < n; ++k) {
        const Ivector3d &p = brainPoints[k];
        list[k] = vol[p.z][p.x][p.y];
    }
}

// Sums of the 26-neighbourhood (neighbours outside the volume skipped).
template <typename Visit>
inline void forEachNeighbour(int x, int y, int z, int X, int Y, int Z, Visit visit)
{
    for (int dz = -1; dz <= 1; ++dz) {
        const int zz = z + dz;
        if (zz < 0 || zz >= Z)
            continue;
        for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx;
            if (xx < 0 || xx >= X)
                continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= Y)
                    continue;
                if (dx == 0 && dy == 0 && dz == 0)
                    continue;
                visit(xx, yy, zz);
            }
        }
    }
}

inline bool isVentricleBoundary(const ImgAttribute &a)
{
    return a.Edge == 100 || a.Edge == 180;
}

} // namespace

// ---------------------------------------------------------------------------
// Affine fit

// True when the homogeneous positions (columns of the 4 x n matrix P) span
// 3D space: the covariance of the points is far from singular relative to its size.
bool DrivingPointsSpanSpace(MatrixStruct *P, int n)
{
    if (n < 4)
        return false;
    double mean[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 3; ++r)
            mean[r] += P->data[r][i];
    for (double &m : mean)
        m /= n;
    double c[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < n; ++i) {
        const double d[3] = {P->data[0][i] - mean[0], P->data[1][i] - mean[1], P->data[2][i] - mean[2]};
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q)
                c[r][q] += d[r] * d[q];
    }
    const double trace = c[0][0] + c[1][1] + c[2][2];
    if (!(trace > 0.0))
        return false;
    const double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                       c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
                       c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    const double scale = trace / 3.0;
    return det > 1e-6 * scale * scale * scale;
}

// ---------------------------------------------------------------------------
// Attribute comparison

const AttributeComparer::Factors &AttributeComparer::factors()
{
    static const Factors table = [] {
        Factors f;
        for (int d = 0; d < 256; ++d) {
            f.tissue[d] = 1.0 - d / 255.0;
            f.intensity[d] = (255.0 - d) / 255.0;
        }
        return f;
    }();
    return table;
}

// ---------------------------------------------------------------------------
// DrivingSet

void DrivingSet::resize(int subjects)
{
    points.assign(static_cast<size_t>(subjects), {});
    refresh();
}

void DrivingSet::refresh()
{
    lists.resize(points.size());
    counts.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        lists[i] = points[i].data();
        counts[i] = static_cast<int>(points[i].size());
    }
}

// ---------------------------------------------------------------------------
// Construction

GroupwiseEngine::GroupwiseEngine()
{
    for (int j = 0; j < 500; ++j)
        gaussianTable_[0][j] = 0.0f;
    for (int i = 1; i < 100; ++i)
        for (int j = 0; j < 500; ++j)
            gaussianTable_[i][j] = static_cast<float>(std::exp(-static_cast<double>(j * j) / (2.0 * i * i)));
}

GroupwiseEngine::~GroupwiseEngine() = default;

// ---------------------------------------------------------------------------
// Attribute vectors and driving voxels

void GroupwiseEngine::PrepareSubjectFeature(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                            Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z,
                                            float xres, float yres, float zres)
{
    ::PrepareSubjectFeature(images, attributes, subjectNum, brainPoints, brainPointNum, R, X, Y, Z, xres, yres,
                            zres);
}

void GroupwiseEngine::Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(ImgAttribute ***volume, int X, int Y, int Z)
{
    ::Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(volume, X, Y, Z);
}

void GroupwiseEngine::Compute_GeometricFeatures_Groupwise(ImgAttribute ***volume, int R, int X, int Y, int Z,
                                                          float xres, float yres, float zres)
{
    ::Compute_GeometricFeatures_Groupwise(volume, R, X, Y, Z, xres, yres, zres);
}

float GroupwiseEngine::SimilarityBetweenTwoGMIs(ImgAttribute a, ImgAttribute b)
{
    return ::SimilarityBetweenTwoGMIs(a, b);
}

void GroupwiseEngine::calculate_hood_byIncreasingRadius(Ivector3d *hood, int size, int *count, float xres,
                                                        float yres, float zres)
{
    ::calculate_hood_byIncreasingRadius(hood, size, count, xres, yres, zres);
}

int GroupwiseEngine::SetupMaskImage(unsigned char ****images, int subjectNum, int ***index, Ivector3d *brainPoints,
                                    int X, int Y, int Z, int e)
{
    return ::SetupMaskImage(images, subjectNum, index, brainPoints, X, Y, Z, e);
}

int GroupwiseEngine::ComputeSubjectDrivingPointNum(ImgAttribute *attributes, Threshold t, int brainPointNum,
                                                   bool dump)
{
    return ::ComputeSubjectDrivingPointNum(attributes, t, brainPointNum, dump);
}

int GroupwiseEngine::SelectSubjectDrivingPoint(Ivector3d *driving, ImgAttribute *attributes, Threshold t,
                                               Ivector3d *brainPoints, int brainPointNum, int X, int Y, int Z,
                                               bool dump)
{
    return ::SelectSubjectDrivingPoint(driving, attributes, t, brainPoints, brainPointNum, X, Y, Z, dump);
}

// ---------------------------------------------------------------------------
// Faces: default hooks (console only)

void GroupwiseEngine::ReportStatus(const char *) {}

void GroupwiseEngine::ReportBanner(const char *text)
{
    std::printf("%s", text);
}

void GroupwiseEngine::ReportProgressStep() {}

void GroupwiseEngine::ReportReading(const char *) {}

void GroupwiseEngine::PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                             Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y,
                                             int Z, Definition_of_Groupwise *)
{
    PrepareSubjectFeature(images, attributes, subjectNum, brainPoints, brainPointNum, R, X, Y, Z, 1.0f, 1.0f,
                          1.0f);
}

void GroupwiseEngine::SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes,
                                          int subjectNum, int *** /*index*/, Ivector3d *brainPoints,
                                          int brainPointNum, int X, int Y, int Z, Definition_of_Groupwise *,
                                          DrivingSet &driving)
{
    const bool initial = iteration < 0;
    const Threshold t = initial ? InitialDrivingThreshold() : LateDrivingThreshold(previousRatio);
    for (int i = 0; i < subjectNum; ++i) {
        const int count = ComputeSubjectDrivingPointNum(attributes[i], t, brainPointNum, false);
        driving.points[i].assign(static_cast<size_t>(count), Ivector3d{0, 0, 0});
        SelectSubjectDrivingPoint(driving.points[i].data(), attributes[i], t, brainPoints, brainPointNum, X, Y, Z,
                                  false);
        if (initial && printDrivingCounts_)
            std::printf("%d: %d\n", i, count);
    }
    driving.refresh();
}

void GroupwiseEngine::SetIterationSimilarity(float threshold)
{
    pointSimilarity_ = threshold;
}

void GroupwiseEngine::BeginLevel(int) {}
void GroupwiseEngine::EndLevel() {}

// ---------------------------------------------------------------------------
// Correspondence detection

float GroupwiseEngine::GaussianWeight(float sigma, Ivector3d h) const
{
    const float D = static_cast<float>(std::abs(h.x) + std::abs(h.y) + std::abs(h.z)) / 3.0f;
    if (sigma < 100.0f && D < 500.0f)
        return gaussianTable_[static_cast<int>(sigma)][static_cast<int>(D)];
    const float negD2 = -D * D;
    return static_cast<float>(std::exp(negD2 / (2.0 * static_cast<double>(sigma) * sigma)));
}

float GroupwiseEngine::SubVolumnMatching_Groupwise_FreeStyle(ImgAttribute *attr_i, Fvector3d *list_i,
                                                             ImgAttribute *attr_j, Fvector3d *c2s_j,
                                                             Ivector3d position, Fvector3d offset,
                                                             Ivector3d *subOffsets, int offsetCount, int ***index,
                                                             Structure_Definition_of_SubVolumnParm *parm)
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    const int step = parm->SampleStep > 0 ? parm->SampleStep : 1;
    float sum = 0.0f;
    int count = 0;
    for (int e = 0; e < offsetCount; e += step) {
        const Ivector3d &h = subOffsets[e];
        const int px = position.x + h.x, py = position.y + h.y, pz = position.z + h.z;
        if (!inVolume(px, py, pz, X, Y, Z))
            continue;
        const int w = index[pz][px][py];
        if (w < 0)
            continue;
        const float g = GaussianWeight(parm->SubVolumeSize, h);
        const Fvector3d &lw = list_i[w];
        const int qx = roundHalfUp((static_cast<float>(px) + lw.x) + g * offset.x);
        const int qy = roundHalfUp((static_cast<float>(py) + lw.y) + g * offset.y);
        const int qz = roundHalfUp((static_cast<float>(pz) + lw.z) + g * offset.z);
        if (!inVolume(qx, qy, qz, X, Y, Z))
            continue;
        const int k = index[qz][qx][qy];
        if (k < 0)
            continue;
        const int rx = static_cast<int>(static_cast<float>(qx) + c2s_j[k].x);
        const int ry = static_cast<int>(static_cast<float>(qy) + c2s_j[k].y);
        const int rz = static_cast<int>(static_cast<float>(qz) + c2s_j[k].z);
        if (!inVolume(rx, ry, rz, X, Y, Z))
            continue;
        const int t = index[rz][rx][ry];
        if (t < 0)
            continue;
        float U = comparer_(attr_i[w], attr_j[t]);
        if (parm->YoungBrain && attr_i[w].Edge == 0 && U < 0.6f)
            U = 0.0f;
        ++count;
        if (attr_i[w].Edge == 0)
            sum += U;
        else
            sum += static_cast<float>(std::min(1.2 * U, 0.99));
    }
    return count > 0 ? sum / count : 0.0f;
}

namespace {

// One sampled neighbour of a driving voxel in sub-volume matching: its
// brain-point number, its current common-space position and its Gaussian
// weight. None of these depends on the candidate offset, so they are formed
// once per search instead of once per candidate.
struct SubVolumeSample {
    float bx, by, bz;
    float g;
    int w;
    // The last moved position looked at and what it gave: neighbouring
    // candidates often move a weakly weighted sample onto the same voxel.
    int qx, qy, qz;
    bool counted;
    float contribution;
};

} // namespace

template <class Index>
Ivector3d GroupwiseEngine::searchCorrespondence(ImgAttribute *attr_i, Fvector3d *list_i, ImgAttribute *attr_j,
                                                Fvector3d *c2s_j, Ivector3d position, const Index &index,
                                                Fvector3d *out, Ivector3d *subOffsets, int offsetCount,
                                                Structure_Definition_of_SubVolumnParm *parm)
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    parm->MinDist = 1.0e9f;
    const int c = index(position.z, position.x, position.y);
    assert(c >= 0 && "a driving voxel is always a brain point");
    const Fvector3d d = list_i[c];
    const float q0x = static_cast<float>(position.x) + d.x;
    const float q0y = static_cast<float>(position.y) + d.y;
    const float q0z = static_cast<float>(position.z) + d.z;
    const ImgAttribute ai = attr_i[c];

    // The sub-volume samples, as SubVolumnMatching_Groupwise_FreeStyle walks them.
    thread_local std::vector<SubVolumeSample> samples;
    samples.clear();
    const int sampleStep = parm->SampleStep > 0 ? parm->SampleStep : 1;
    for (int e = 0; e < offsetCount; e += sampleStep) {
        const Ivector3d &h = subOffsets[e];
        const int px = position.x + h.x, py = position.y + h.y, pz = position.z + h.z;
        if (!inVolume(px, py, pz, X, Y, Z))
            continue;
        const int w = index(pz, px, py);
        if (w < 0)
            continue;
        const Fvector3d &lw = list_i[w];
        samples.push_back({static_cast<float>(px) + lw.x, static_cast<float>(py) + lw.y,
                           static_cast<float>(pz) + lw.z, GaussianWeight(parm->SubVolumeSize, h), w, INT_MIN, 0,
                           0, false, 0.0f});
    }
    const bool youngBrain = parm->YoungBrain;
    // What one sample adds at moved position (qx, qy, qz): nothing when it
    // leaves the volume or the brain, in subject j or in common space.
    auto contribution = [&](const SubVolumeSample &smp, int qx, int qy, int qz, float &value) -> bool {
        if (!inVolume(qx, qy, qz, X, Y, Z))
            return false;
        const int k = index(qz, qx, qy);
        if (k < 0)
            return false;
        const Fvector3d &back = c2s_j[k];
        const int rx = static_cast<int>(static_cast<float>(qx) + back.x);
        const int ry = static_cast<int>(static_cast<float>(qy) + back.y);
        const int rz = static_cast<int>(static_cast<float>(qz) + back.z);
        if (!inVolume(rx, ry, rz, X, Y, Z))
            return false;
        const int t = index(rz, rx, ry);
        if (t < 0)
            return false;
        const ImgAttribute &aw = attr_i[smp.w];
        float U = comparer_(aw, attr_j[t]);
        if (youngBrain && aw.Edge == 0 && U < 0.6f)
            U = 0.0f;
        value = aw.Edge == 0 ? U : static_cast<float>(std::min(1.2 * U, 0.99));
        return true;
    };
    auto match = [&](float ox, float oy, float oz) -> float {
        float sum = 0.0f;
        int count = 0;
        for (SubVolumeSample &smp : samples) {
            const int qx = roundHalfUp(smp.bx + smp.g * ox);
            const int qy = roundHalfUp(smp.by + smp.g * oy);
            const int qz = roundHalfUp(smp.bz + smp.g * oz);
            if (qx != smp.qx || qy != smp.qy || qz != smp.qz) {
                smp.qx = qx;
                smp.qy = qy;
                smp.qz = qz;
                smp.counted = contribution(smp, qx, qy, qz, smp.contribution);
            }
            if (smp.counted) {
                ++count;
                sum += smp.contribution;
            }
        }
        return count > 0 ? sum / count : 0.0f;
    };

    float best = 0.0f;
    *out = {0.0f, 0.0f, 0.0f};
    const int R = parm->SearchRadius;
    const int S = parm->SearchStep > 0 ? parm->SearchStep : 1;
    for (int a = -R; a <= R; a += S) {
        const float qx = q0x + static_cast<float>(a);
        const int vx = roundHalfUp(qx);
        if (vx < 0 || vx >= X)
            continue;
        for (int b = -R; b <= R; b += S) {
            const float qy = q0y + static_cast<float>(b);
            const int vy = roundHalfUp(qy);
            if (vy < 0 || vy >= Y)
                continue;
            for (int e = -R; e <= R; e += S) {
                const float qz = q0z + static_cast<float>(e);
                const int vz = roundHalfUp(qz);
                if (vz < 0 || vz >= Z)
                    continue;
                const int k = index(vz, vx, vy);
                if (k < 0)
                    continue;
                const int tx = roundHalfUp(qx + c2s_j[k].x);
                const int ty = roundHalfUp(qy + c2s_j[k].y);
                const int tz = roundHalfUp(qz + c2s_j[k].z);
                if (!inVolume(tx, ty, tz, X, Y, Z))
                    continue;
                const int t = index(tz, tx, ty);
                if (t < 0)
                    continue;
                const ImgAttribute &aj = attr_j[t];
                const float ps = comparer_(ai, aj);
                if (!(ps > parm->SimilarityThreshold || (parm->BigVentricle && ai.VNvlm > 0 && aj.VNvlm > 0)))
                    continue;
                const float m = match(static_cast<float>(a), static_cast<float>(b), static_cast<float>(e));
                if (m > best) {
                    best = m;
                    *out = {static_cast<float>(a), static_cast<float>(b), static_cast<float>(e)};
                }
            }
        }
    }
    parm->BestSimilarity = static_cast<float>(std::min(static_cast<double>(best), 0.99));
    return {roundHalfUp(q0x + out->x), roundHalfUp(q0y + out->y), roundHalfUp(q0z + out->z)};
}

Ivector3d GroupwiseEngine::CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(
    ImgAttribute *attr_i, Fvector3d *list_i, ImgAttribute *attr_j, Fvector3d *c2s_j, Ivector3d position,
    int ***index, Fvector3d *out, Ivector3d *subOffsets, int offsetCount, Structure_Definition_of_SubVolumnParm *parm)
{
    return searchCorrespondence(attr_i, list_i, attr_j, c2s_j, position, PointerIndex{index}, out, subOffsets,
                                offsetCount, parm);
}

template <class Index>
void GroupwiseEngine::warpSubVolume(Fvector3d *list_i, Fvector3d force, Ivector3d position, Ivector3d *wideOffsets,
                                    const Index &index, int cubeCount, int M, float ratio,
                                    Structure_Definition_of_SubVolumnParm *parm)
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    const float rate = parm->DeformRate + static_cast<float>(0.005 * ratio);
    const float sf = parm->smoothFactor;
    const float width = static_cast<float>(M);
    for (int e = 0; e < cubeCount; ++e) {
        const Ivector3d &h = wideOffsets[e];
        const int qx = position.x + h.x, qy = position.y + h.y, qz = position.z + h.z;
        if (!inVolume(qx, qy, qz, X, Y, Z))
            continue;
        const int k = index(qz, qx, qy);
        if (k < 0)
            continue;
        const float g = GaussianWeight(width, h);
        Fvector3d mean = {0.0f, 0.0f, 0.0f};
        int num = 0;
        for (int n = 1; n <= 26; ++n) {
            const Ivector3d &hn = wideOffsets[n];
            const int nx = qx + hn.x, ny = qy + hn.y, nz = qz + hn.z;
            if (!inVolume(nx, ny, nz, X, Y, Z))
                continue;
            const int kn = index(nz, nx, ny);
            if (kn < 0)
                continue;
            mean.x += list_i[kn].x;
            mean.y += list_i[kn].y;
            mean.z += list_i[kn].z;
            ++num;
        }
        if (num > 0) {
            mean.x /= num;
            mean.y /= num;
            mean.z /= num;
        } else if (printCorrespondenceLines_) {
            std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", qx, qy, qz, num);
        }
        Fvector3d &L = list_i[k];
        L.x = L.x + rate * (force.x * g + (mean.x - L.x) * sf);
        L.y = L.y + rate * (force.y * g + (mean.y - L.y) * sf);
        L.z = L.z + rate * (force.z * g + (mean.z - L.z) * sf);
    }
}

void GroupwiseEngine::WarpSubVolume_Groupwise(Fvector3d *list_i, Fvector3d force, Ivector3d position,
                                              Ivector3d *wideOffsets, int ***index, int cubeCount, int M,
                                              float ratio, Structure_Definition_of_SubVolumnParm *parm)
{
    warpSubVolume(list_i, force, position, wideOffsets, PointerIndex{index}, cubeCount, M, ratio, parm);
}

void GroupwiseEngine::DetermineCorrespondence_Top_GUI(ImgAttribute **attr, Fvector3d **s2c, Fvector3d **c2s,
                                                      Fvector3d ** /*previous*/, Ivector3d **driving, int *count,
                                                      int ***index, Ivector3d * /*brainPoints*/, int brainPointNum,
                                                      int searchRange, int /*iteration*/, float ratio,
                                                      int /*samplingStep*/, int X, int Y, int Z,
                                                      Definition_of_Groupwise *record)
{
    const int S = record->SubjectNumber;
    const int half = searchRange / 2;
    const int hr = std::max(1, half);
    const int M = 2 * hr + 3;
    const std::vector<Ivector3d> subOffsets = HoodByIncreasingRadius(M);
    const std::vector<Ivector3d> wide = HoodByIncreasingRadius(41);
    const int nm = static_cast<int>(subOffsets.size());
    const int cubeCount = M * M * M;
    const FlatIndex flat(index, X, Y, Z);

    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < S; ++i) {
        failure.run([&] {
            std::vector<Fvector3d> L(s2c[i], s2c[i] + brainPointNum);
            if (printCorrespondenceLines_)
                std::printf("Processing correspondence detection on No. %d subject with No. %d CPU\n", i + 1,
                            omp_get_thread_num());
            if (printCorrespondenceLines_)
                std::printf("Subvolume num:%d with rad %d\n", 41, static_cast<int>(wide.size()));

            Structure_Definition_of_SubVolumnParm parm{};
            parm.SearchRadius = half;
            parm.SearchStep = std::max(1, hr / 3);
            parm.SimilarityThreshold = pointSimilarity_;
            parm.BigVentricle = record->BigVentricle;
            parm.SampleStep = std::max(1, nm / 20);
            parm.ImageX = X;
            parm.ImageY = Y;
            parm.ImageZ = Z;
            parm.SubVolumeSize = static_cast<float>(M);
            parm.YoungBrain = record->YoungBrain;
            parm.BestSimilarity = 0.0f;
            parm.MinDist = 9999.9f;
            parm.smoothFactor = record->smoothFactor;
            parm.DeformRate = record->Deform_RATE[record->ResolutionLevel];
            parm.ResolutionLevel = record->ResolutionLevel;
            parm.RegionSimilarity = record->MatchingDegreeOfMdlOnImgEdge;

            std::vector<float> similarity(static_cast<size_t>(S));
            std::vector<Fvector3d> offset(static_cast<size_t>(S));
            int moved = 0, visited = 0;
            for (int v = 0; v < count[i]; v += 3) {
                const Ivector3d p = driving[i][v];
                ++visited;
                for (int j = 0; j < S; ++j) {
                    if (j == i) {
                        similarity[j] = 0.0f;
                        offset[j] = {0.0f, 0.0f, 0.0f};
                        continue;
                    }
                    parm.BestSimilarity = 0.0f;
                    parm.MinDist = 9999.9f;
                    searchCorrespondence(attr[i], L.data(), attr[j], c2s[j], p, flat, &offset[j],
                                         const_cast<Ivector3d *>(subOffsets.data()), nm, &parm);
                    similarity[j] = parm.BestSimilarity;
                }
                float W = 0.0f;
                Fvector3d sum = {0.0f, 0.0f, 0.0f};
                for (int j = 0; j < S; ++j) {
                    if (similarity[j] < parm.RegionSimilarity)
                        continue;
                    W += similarity[j];
                    sum.x += offset[j].x * similarity[j];
                    sum.y += offset[j].y * similarity[j];
                    sum.z += offset[j].z * similarity[j];
                }
                Fvector3d force = {0.0f, 0.0f, 0.0f};
                if (W > 0.0f)
                    force = {sum.x / W, sum.y / W, sum.z / W};
                if (Fvector3dmag(force) > 0.0) {
                    warpSubVolume(L.data(), force, p, const_cast<Ivector3d *>(wide.data()), flat, cubeCount, M,
                                  ratio, &parm);
                    ++moved;
                }
            }
            if (printCorrespondenceLines_)
                std::printf("%d/%d in this round\n", moved, visited);
            std::copy(L.begin(), L.end(), s2c[i]);
        });
    }
    failure.rethrow();
}

// ---------------------------------------------------------------------------
// Dense field, smoothing, inversion

void GroupwiseEngine::GenerateDeformationFieldFromDrivingPoint(ImgAttribute *** /*attributes*/, Ivector3d *driving,
                                                               int drivingNum, Fvector3d ***current,
                                                               Fvector3d ***reference, float ratio, int X, int Y,
                                                               int Z, Definition_of_Groupwise * /*record*/)
{
    const int n = drivingNum;
    MatrixOwner P(4, n), C(4, n), Pt(n, 4), CPt(4, 4), PPt(4, 4), PPtInv(4, 4), A(4, 4);
    for (int i = 0; i < n; ++i) {
        const Ivector3d &v = driving[i];
        const Fvector3d &d = current[v.z][v.x][v.y];
        const Fvector3d &s = reference[v.z][v.x][v.y];
        C->data[0][i] = static_cast<float>(v.x) + d.x;
        C->data[1][i] = static_cast<float>(v.y) + d.y;
        C->data[2][i] = static_cast<float>(v.z) + d.z;
        C->data[3][i] = 1.0;
        P->data[0][i] = static_cast<float>(v.x) + s.x;
        P->data[1][i] = static_cast<float>(v.y) + s.y;
        P->data[2][i] = static_cast<float>(v.z) + s.z;
        P->data[3][i] = 1.0;
        for (int r = 0; r < 4; ++r)
            Pt->data[i][r] = P->data[r][i];
    }
    Mat_A_equal_BxC(CPt, C, Pt);
    Mat_A_equal_BxC(PPt, P, Pt);
    // Driving points that do not span space (fewer than four, or all on one
    // plane or line) leave P Pt singular. Single-precision elimination rarely
    // meets an exact zero pivot then and would hand back a meaningless fit, so
    // the degenerate spread is caught here and reported as the singular matrix it is.
    if (!DrivingPointsSpanSpace(P, n))
        throw NumericalError("gaussj: Singular Matrix-2");
    Mat_Inverse(PPt, PPtInv);
    Mat_A_equal_BxC(A, CPt, PPtInv);
    Mat_Print(A);

    const float lambda =
        static_cast<float>((0.25 + 0.65 * std::exp(-8.0 * (ratio - 1.0) * (ratio - 1.0))) / 1.2);
    float src[4], dst[4];
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                Fvector3d &d = current[z][x][y];
                const Fvector3d &s = reference[z][x][y];
                src[0] = static_cast<float>(x) + s.x;
                src[1] = static_cast<float>(y) + s.y;
                src[2] = static_cast<float>(z) + s.z;
                src[3] = 1.0f;
                Mat_times_Vector(dst, A, src);
                const float ax = dst[0] - static_cast<float>(x);
                const float ay = dst[1] - static_cast<float>(y);
                const float az = dst[2] - static_cast<float>(z);
                d.x = ax + (d.x - ax) * lambda;
                d.y = ay + (d.y - ay) * lambda;
                d.z = az + (d.z - az) * lambda;
                clampDisplacement(d, x, y, z, X, Y, Z);
            }
}

void GroupwiseEngine::SmoothDeformationField(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z,
                                             int E, int P, float f)
{
    for (int pass = 0; pass < P; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    forEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        m.x += n.x;
                        m.y += n.y;
                        m.z += n.z;
                        ++num;
                    });
                    if (num > 0) {
                        m.x /= num;
                        m.y /= num;
                        m.z /= num;
                    }
                    Fvector3d &d = field[z][x][y];
                    if (E < 2 || !isVentricleBoundary(attributes[z][x][y])) {
                        d.x = d.x + (m.x - d.x) * f;
                        d.y = d.y + (m.y - d.y) * f;
                        d.z = d.z + (m.z - d.z) * f;
                    } else {
                        Fvector3d s = {(m.x - d.x) * f, (m.y - d.y) * f, (m.z - d.z) * f};
                        const double len = Fvector3dmag(s);
                        if (len > 3.0) {
                            const float scale = static_cast<float>(len / 3.0);
                            s = {s.x / scale, s.y / scale, s.z / scale};
                        }
                        d.x += s.x;
                        d.y += s.y;
                        d.z += s.z;
                    }
                    clampDisplacement(d, x, y, z, X, Y, Z);
                }
}

void GroupwiseEngine::SmoothDeformationFieldWithEdgePreserving_OPENMP(Ivector3d * /*driving*/, int /*drivingNum*/,
                                                                      Fvector3d ***field,
                                                                      ImgAttribute ***attributes, int X, int Y,
                                                                      int Z, float ratio, int E)
{
    const float w = static_cast<float>(0.75 - 0.25 * static_cast<double>(ratio) * ratio);
    for (int pass = 0; pass < E; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    if (attributes[z][x][y].Tiss == 0)
                        continue;
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    forEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        const int times = (E > 1 && isVentricleBoundary(attributes[zz][xx][yy])) ? 2 : 1;
                        for (int t = 0; t < times; ++t) {
                            m.x += n.x;
                            m.y += n.y;
                            m.z += n.z;
                        }
                        num += times;
                    });
                    if (num > 0) {
                        m.x /= num;
                        m.y /= num;
                        m.z /= num;
                    }
                    Fvector3d &d = field[z][x][y];
                    const float k = (E < 2 || !isVentricleBoundary(attributes[z][x][y])) ? w : w / 100.0f;
                    d.x = d.x + (m.x - d.x) * k;
                    d.y = d.y + (m.y - d.y) * k;
                    d.z = d.z + (m.z - d.z) * k;
                    clampDisplacement(d, x, y, z, X, Y, Z);
                }
}

void GroupwiseEngine::EmployGaussian_OPENMP(Fvector3d *output, unsigned char *** /*image*/, int /*subject*/,
                                            ImgAttribute *attributes, Fvector3d *current, Fvector3d *reference,
                                            Ivector3d *driving, int drivingNum, int *** /*index*/,
                                            Ivector3d *brainPoints, float ratio, int X, int Y, int Z,
                                            int brainPointNum, Definition_of_Groupwise *record)
{
    AttributeVolume attrVol(ImgAttributealloc3d(X, Y, Z), Z, X);
    FieldVolume cur(Fvector3dalloc3d(X, Y, Z), Z, X);
    FieldVolume ref(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &p = brainPoints[k];
        attrVol[p.z][p.x][p.y] = attributes[k];
    }
    scatterToVolume(cur, current, brainPoints, brainPointNum, X, Y, Z);
    scatterToVolume(ref, reference, brainPoints, brainPointNum, X, Y, Z);

    GenerateDeformationFieldFromDrivingPoint(attrVol, driving, drivingNum, cur, ref, ratio, X, Y, Z, record);
    const int E = record->EdgePreservingSmthTimes;
    SmoothDeformationField(cur, attrVol, X, Y, Z, E, record->DfmSmthTimes, record->DfmSmthCoeff);
    if (E > 0)
        SmoothDeformationFieldWithEdgePreserving_OPENMP(driving, drivingNum, cur, attrVol, X, Y, Z, ratio, E);
    gatherFromVolume(output, cur, brainPoints, brainPointNum);
}

namespace {

// Four floats handled as one value: (x, y, z, weight) of the inversion. Every
// lane is computed with the same single-precision operations as scalar code.
typedef float Float4 __attribute__((vector_size(16)));

// Trilinear weights of the 8 corners of a cell, in (z, x, y) corner order,
// each the product (x factor * y factor) * z factor.
inline void cornerWeights(float fx, float fy, float fz, float w[8])
{
    const float wx[2] = {1.0f - fx, fx};
    const float wy[2] = {1.0f - fy, fy};
    const float wz[2] = {1.0f - fz, fz};
    int n = 0;
    for (int cz = 0; cz < 2; ++cz)
        for (int cx = 0; cx < 2; ++cx)
            for (int cy = 0; cy < 2; ++cy)
                w[n++] = wx[cx] * wy[cy] * wz[cz];
}

} // namespace

void GroupwiseEngine::ReverseDeformationField_OPENMP(Fvector3d *current, Fvector3d *inverse, int /*subject*/,
                                                     int /*samplingStep*/, Ivector3d *brainPoints, int *** /*index*/,
                                                     int brainPointNum, int X, int Y, int Z,
                                                     Definition_of_Groupwise * /*record*/)
{
    // Dense current field as one contiguous block ([z][x][y], y fastest),
    // each vector padded to four floats (x, y, z, 1).
    auto at = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };
    std::vector<Float4> D(static_cast<size_t>(X) * Y * Z, Float4{0.0f, 0.0f, 0.0f, 1.0f});
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &p = brainPoints[k];
        const Fvector3d &c = current[k];
        D[at(p.z, p.x, p.y)] = Float4{c.x, c.y, c.z, 1.0f};
    }

    // Splatting volume padded by 2 on every axis: accumulated displacement in
    // the first three lanes, accumulated weight in the fourth.
    const int PX = X + 4, PY = Y + 4, PZ = Z + 4;
    std::vector<Float4> splat(static_cast<size_t>(PX) * PY * PZ, Float4{0.0f, 0.0f, 0.0f, 0.0f});
    auto pat = [PX, PY](int z, int x, int y) { return (static_cast<size_t>(z) * PX + x) * PY + y; };

    float w[8];
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &v = brainPoints[k];
        for (int i = -2; i <= 2; ++i)
            for (int j = -2; j <= 2; ++j)
                for (int l = -2; l <= 2; ++l) {
                    const float qx = static_cast<float>(v.x) + 0.2f * static_cast<float>(i);
                    const float qy = static_cast<float>(v.y) + 0.2f * static_cast<float>(j);
                    const float qz = static_cast<float>(v.z) + 0.2f * static_cast<float>(l);

                    // Trilinear interpolation; the cell index is the truncated
                    // coordinate (a sub-sample just below 0 extrapolates from the
                    // first cell). At the last index of an axis the cell has no
                    // upper corner and the lower corner's vector is taken.
                    const int x0 = static_cast<int>(qx), y0 = static_cast<int>(qy), z0 = static_cast<int>(qz);
                    Float4 d;
                    if (x0 >= X - 1 || y0 >= Y - 1 || z0 >= Z - 1) {
                        d = D[at(std::min(z0, Z - 1), std::min(x0, X - 1), std::min(y0, Y - 1))];
                    } else {
                        cornerWeights(qx - x0, qy - y0, qz - z0, w);
                        d = Float4{0.0f, 0.0f, 0.0f, 0.0f};
                        int n = 0;
                        for (int cz = 0; cz < 2; ++cz)
                            for (int cx = 0; cx < 2; ++cx) {
                                const Float4 *row = &D[at(z0 + cz, x0 + cx, y0)];
                                d += w[n] * row[0];
                                d += w[n + 1] * row[1];
                                n += 2;
                            }
                    }
                    d[3] = 1.0f;

                    const float tx = qx + d[0], ty = qy + d[1], tz = qz + d[2];
                    const float flx = std::floor(tx), fly = std::floor(ty), flz = std::floor(tz);
                    const int cx = static_cast<int>(flx) + 2, cy = static_cast<int>(fly) + 2,
                              cz = static_cast<int>(flz) + 2;
                    if (cx < 0 || cy < 0 || cz < 0 || cx > X + 2 || cy > Y + 2 || cz > Z + 2)
                        continue;
                    cornerWeights(tx - flx, ty - fly, tz - flz, w);
                    int n = 0;
                    for (int oz = 0; oz < 2; ++oz)
                        for (int ox = 0; ox < 2; ++ox) {
                            Float4 *row = &splat[pat(cz + oz, cx + ox, cy)];
                            row[0] += w[n] * d;
                            row[1] += w[n + 1] * d;
                            n += 2;
                        }
                }
    }
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &v = brainPoints[k];
        const Float4 &a = splat[pat(v.z + 2, v.x + 2, v.y + 2)];
        if (a[3] > 0.0f)
            inverse[k] = {-a[0] / a[3], -a[1] / a[3], -a[2] / a[3]};
        else
            inverse[k] = {0.0f, 0.0f, 0.0f};
    }
}

// ---------------------------------------------------------------------------
// Level input and output

void GroupwiseEngine::OpenDeformationField(const char *path, Fvector3d ***out, int X, int Y, int Z,
                                           Definition_of_Groupwise *record, bool header)
{
    int Xc = X / 2, Yc = Y / 2, Zc = Z / 2;
    if (header) {
        // A field with a header names its own coarse size (square slices).
        FileHandle f(path, "rb");
        int hx = 0, hz = 0;
        f.readExactly(&hx, sizeof hx);
        f.readExactly(&hz, sizeof hz);
        if (hx <= 0 || hz <= 0)
            throw FileError(path, "field header holds no valid size");
        Xc = Yc = hx;
        Zc = hz;
    }
    FieldVolume coarse(Fvector3dalloc3d(Xc, Yc, Zc), Zc, Xc);
    ReadDeformationField(path, coarse, Xc, Yc, Zc, header);
    const double e = record->EdgePreservingSmthTimes > 3 ? 0.5 : 1.0 - record->ConfidenceOnLastDeformation;
    const float scale = static_cast<float>(e + (1.0 - e) * 2.0);

    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const float cx = 0.5f * static_cast<float>(x);
                const float cy = 0.5f * static_cast<float>(y);
                const float cz = 0.5f * static_cast<float>(z);
                const int xi = static_cast<int>(cx), yi = static_cast<int>(cy), zi = static_cast<int>(cz);
                const float fx = cx - xi, fy = cy - yi, fz = cz - zi;
                Fvector3d d = {0.0f, 0.0f, 0.0f};
                if (xi < Xc - 1 && yi < Yc - 1 && zi < Zc - 1) {
                    float wsum = 0.0f;
                    Fvector3d s = {0.0f, 0.0f, 0.0f};
                    for (int oz = 0; oz < 2; ++oz)
                        for (int ox = 0; ox < 2; ++ox)
                            for (int oy = 0; oy < 2; ++oy) {
                                const float w =
                                    (ox ? fx : 1.0f - fx) * (oy ? fy : 1.0f - fy) * (oz ? fz : 1.0f - fz);
                                const Fvector3d &v = coarse[zi + oz][xi + ox][yi + oy];
                                s.x += w * v.x;
                                s.y += w * v.y;
                                s.z += w * v.z;
                                wsum += w;
                            }
                    d = {s.x / wsum * scale, s.y / wsum * scale, s.z / wsum * scale};
                } else {
                    const int atLast = (xi == Xc - 1) + (yi == Yc - 1) + (zi == Zc - 1);
                    const int below = (xi < Xc - 1) + (yi < Yc - 1) + (zi < Zc - 1);
                    if (atLast == 1 && below == 2) {
                        const Fvector3d &v = coarse[zi][xi][yi];
                        d = {v.x * scale, v.y * scale, v.z * scale};
                    }
                }
                if (x + d.x < 0)
                    d.x = static_cast<float>(-x);
                if (x + d.x >= X - 1)
                    d.x = static_cast<float>(X - 1 - x);
                if (y + d.y < 0)
                    d.y = static_cast<float>(-y);
                if (y + d.y >= Y - 1)
                    d.y = static_cast<float>(Y - 1 - y);
                if (z + d.z < 0)
                    d.z = static_cast<float>(-z);
                if (z + d.z >= Z - 1)
                    d.z = static_cast<float>(Z - 1 - z);
                out[z][x][y] = d;
            }
}

void GroupwiseEngine::SaveCurrentWarpingResultOnSegmentedObj(const char *path, unsigned char ***labels,
                                                             Fvector3d ***field, int X, int Y, int Z)
{
    SaveWarpedLabels(path, labels, field, X, Y, Z);
}
