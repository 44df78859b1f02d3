/*
 * Turns grey-value volumes into per-voxel attribute vectors and picks from them the driving voxels
 * of each subject. Preparation runs per subject in a fixed order: sphere statistics, Canny edge
 * strength, minimal edge value, normalisation, threshold search, then a copy into a row with one
 * entry per brain point. The byte fields hold intensity (Tiss), local mean (Geom), local standard
 * deviation (Edge), local contrast (VNvlm) and edge strength (CSFBG). The thresholds found by the
 * search decide which row entries go into the driving lists, and in later iterations the refocus
 * step lowers the edge floor, raises the wanted share and rebuilds those lists from the same rows.
 */
#include "IntensityAttributes.h"
#include "OutputNames.h"

#include "Alg_CannyEdgeDetection.h"
#include "common.h"
#include "errors.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Serialises the writing of "Canny.img": subjects run in parallel, and the
// file must always hold one whole edge volume.
std::mutex cannyVolumeDumpLock;

// Only the upper end is capped, so v must not be negative: -1 would wrap to 255. The callers pass
// means, deviations and contrasts, which are zero or more.
unsigned char CapByte(int v)
{
    return static_cast<unsigned char>(std::min(255, v));
}

// b * 255 / max in double precision, capped at 255 in single precision, truncated.
unsigned char NormalisedByte(unsigned char b, int max)
{
    // max must be at least 1. With b = 100 and max = 200 the value is 127.5, stored as 127; b =
    // max gives 255.
    const float scaled = std::min(255.0f, static_cast<float>(b * 255.0 / max));
    return static_cast<unsigned char>(scaled);
}

// Shared core of both threshold searches. visit(f) calls f(attribute) for every
// visited voxel, in the same order each time.
template <typename Visit>
void SearchThresholdCore(Visit visit, IntensityKESTRAAttributeThreshold &threshold, float fraction)
{
    long tissue = 0;
    long edgeHistogram[256] = {};
    visit([&](const ImgAttribute &a) {
        if (a.Tiss != 0)
            ++tissue;
        // Edge counts take in every visited voxel, while the share they are measured against is
        // taken of the voxels with non-zero Tiss only.
        ++edgeHistogram[a.CSFBG];
    });

    if (tissue == 0) {
        // Nothing to drive: no brain point passes either test.
        threshold.CannyEdge_UP = 255;
        threshold.Variance_UP = 255;
        return;
    }
    const float D = static_cast<float>(tissue);

    // Strongest edges first.
    long C = 0;
    // After each step C is the number of visited voxels with CSFBG > v, the same strict test
    // IsIntensityDrivingVoxel applies. With 1000 tissue voxels, a fraction of 0.1, 60 voxels at
    // 255 and 50 at 254, v = 254 gives 0.06 and v = 253 gives 0.11, so the threshold becomes 253.
    // The minimal edge value is the lowest threshold tried, however small the share still is.
    for (int v = 254; v >= static_cast<int>(threshold.CannyMinimalRequiredEdgeValue); --v) {
        threshold.CannyEdge_UP = static_cast<unsigned char>(v);
        C += edgeHistogram[v + 1];
        if (static_cast<float>(C) / D > fraction)
            break;
    }

    // Then the highest-variance points among the rest.
    threshold.Variance_UP = 255;
    // Reached with a smaller share only when the edge search ran down to its floor. Otherwise
    // Variance_UP stays 255, which no byte exceeds, so edges alone decide.
    if (fraction > static_cast<float>(C) / D) {
        long varianceHistogram[256] = {};
        const unsigned char edgeUp = threshold.CannyEdge_UP;
        // Voxels already passing the edge test are left out, so C + C2 counts each voxel once,
        // although the driving test joins both conditions with "or".
        visit([&](const ImgAttribute &a) {
            if (a.CSFBG <= edgeUp)
                ++varianceHistogram[a.Edge];
        });
        long C2 = 0;
        for (int u = 254; u >= 0; --u) {
            threshold.Variance_UP = static_cast<unsigned char>(u);
            C2 += varianceHistogram[u + 1];
            if (static_cast<float>(C + C2) / D > fraction)
                break;
        }
    }
}

// Fills row and threshold for subject s. Everything else it writes is local or behind the dump
// lock, so subjects can run side by side as long as each has its own row and threshold.
void PrepareOneSubject(int s, unsigned char ***image, ImgAttribute *row, IntensityKESTRAAttributeThreshold &threshold,
                       Ivector3d *brainPoints, int brainPointCount, int R, int X, int Y, int Z,
                       const IntensityFeatureSettings &settings)
{
    std::printf("Processing subject feature on No. %d subject with No. %d CPU\n", s + 1, omp_get_thread_num());
    std::printf("Preparing the features for subject %d\n", s + 1);

    AttributeVolume attr(ImgAttributealloc3d(X, Y, Z), Z, X);
    ComputeIntensityStatistics(image, attr, R, X, Y, Z);

    // Edge strength.
    UCVolume edgeInput(UCalloc3d(X, Y, Z), Z, X);
    UCVolume edges(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                edgeInput[z][x][y] = attr[z][x][y].Tiss;
    Alg_CannyEdgeDetection canny;
    // X stands for the slice size N in both directions, which relies on the X == Y check made
    // before the parallel loop.
    canny.Cubic_edgeDetectionBythree2DcannyMethod(edgeInput, edges, settings.CannySigma, settings.CannyYSliceSwitch,
                                                  X, Z);
    {
        std::lock_guard<std::mutex> hold(cannyVolumeDumpLock);
        WriteUCImg(DiagnosticPath("", "Canny.img").c_str(), edges, X, Y, Z);
    }

    // Taken from the raw edge volume, before normalisation rescales CSFBG. The search below reads
    // this value as its floor, so it must be set first.
    threshold.CannyMinimalRequiredEdgeValue = MinimalRequiredEdgeValue(edges, X, Y, Z, settings.EdgeQuantile);
    std::printf("FeatureThreshold.CannyMinimalRequiredEdgeValue=%d\n", threshold.CannyMinimalRequiredEdgeValue);

    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                attr[z][x][y].CSFBG = edges[z][x][y];

    // Must follow the copy of the edges into CSFBG, because that field is scaled too, and must
    // precede the search, whose thresholds are later compared with the scaled bytes in row.
    NormaliseIntensityAttributes(attr, R, X, Y, Z);

    std::printf("Searching the top x percentage driving voxels.\n");
    SearchThresholdForObtainingTopXPercentOfDrivingVoxels(attr, threshold, settings.TopPercentInitial, X, Y, Z);
    std::printf("Searching done.\n");

    // Entry k of row belongs to brainPoints[k]. The driving lists and the index volume depend on
    // this shared numbering.
    for (int k = 0; k < brainPointCount; ++k) {
        const Ivector3d &p = brainPoints[k];
        row[k] = attr[p.z][p.x][p.y];
    }

    std::printf("MdlThreshold.Variance_UP=%d, MdlThreshold.CannyEdge_UP=%d, "
                "MdlThreshold.CannyMinimalRequiredEdgeValue=%d\n",
                threshold.Variance_UP, threshold.CannyEdge_UP, threshold.CannyMinimalRequiredEdgeValue);
}

} // namespace

// Tiss is set for the whole volume, but Geom, Edge and VNvlm only for tissue voxels far enough
// from the border. The sphere around such a voxel also counts its zero-valued neighbours.
void ComputeIntensityStatistics(unsigned char ***image, ImgAttribute ***attr, int R, int X, int Y, int Z)
{
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                attr[z][x][y].Tiss = image[z][x][y];

    std::printf("Compute geometric features for each edge voxel.\n");
    const std::vector<Fvector3d> bubble = BuildIntensityBubble(R);
    const int N = static_cast<int>(bubble.size());
    std::printf("bubble_size=%d, pixelNumInBubble=%d\n", R, N);

    // Offsets as used (truncated towards zero), as steps in a flat copy of
    // the volume.
    const size_t plane = static_cast<size_t>(X) * Y;
    std::vector<unsigned char> flat(plane * Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            std::copy(image[z][x], image[z][x] + Y, flat.begin() + (static_cast<size_t>(z) * X + x) * Y);
    // Because z offsets are truncated, several sphere entries can land on one voxel and weigh it
    // more. For R = 1 the entries with k = -1, 0 and 1 all fall on the centre, so it counts three
    // times among the 7 entries.
    std::vector<ptrdiff_t> steps(bubble.size());
    for (size_t e = 0; e < bubble.size(); ++e)
        steps[e] = (static_cast<ptrdiff_t>(bubble[e].z) * X + static_cast<ptrdiff_t>(bubble[e].x)) * Y +
                   static_cast<ptrdiff_t>(bubble[e].y);

    // The statistics box keeps the whole sphere inside the volume.
    //
    // The sums run in integers. A single-precision sum of whole numbers is
    // exact while every partial sum stays within 2^24, so the intensity sums
    // (at most N * 255) are the integer sums, and so is the sum of squared
    // deviations whenever its total stays within 2^24 (its terms are not
    // negative, so no partial sum exceeds the total). Only above that is it
    // added up in single precision, term by term in sphere order.
    constexpr long long kExactFloat = 1LL << 24;
    const int marginXY = R;
    // The largest z offset in use is R / 1.5 truncated, for example 2 for R = 4, so the z margin
    // can be narrower than the in-plane one without reading outside flat.
    const int marginZ = static_cast<int>(R / 1.5);
    std::vector<int> values(steps.size());
    for (int z = marginZ; z < Z - marginZ; ++z) {
        for (int x = marginXY; x < X - marginXY; ++x) {
            for (int y = marginXY; y < Y - marginXY; ++y) {
                ImgAttribute &a = attr[z][x][y];
                if (a.Tiss == 0)
                    continue;
                const unsigned char *centre = &flat[(static_cast<size_t>(z) * X + x) * Y + y];
                int sum = 0;
                for (int e = 0; e < N; ++e) {
                    values[e] = centre[steps[e]];
                    sum += values[e];
                }
                // The mean is truncated to a whole number, and both the deviations and the
                // above/below split use that whole number. For the values 10, 10, 20, 20 it is 15,
                // the deviation 5 and the contrast 20 - 10 = 10.
                const int mean = static_cast<int>(static_cast<float>(sum) / static_cast<float>(N));
                a.Geom = CapByte(mean);

                long long squares = 0;
                int above = 0, aboveCount = 0;
                for (int e = 0; e < N; ++e) {
                    const int v = values[e];
                    squares += (v - mean) * (v - mean);
                    const bool up = v > mean;
                    aboveCount += up;
                    above += up ? v : 0;
                }
                float squareSum = static_cast<float>(squares);
                if (squares > kExactFloat) {
                    squareSum = 0.0f;
                    for (int e = 0; e < N; ++e)
                        squareSum += static_cast<float>((values[e] - mean) * (values[e] - mean));
                }
                const float variance = squareSum / static_cast<float>(N);
                a.Edge = CapByte(static_cast<int>(std::sqrt(static_cast<double>(variance))));

                // A sphere of one intensity has nothing above its mean: no contrast.
                if (aboveCount > 0) {
                    const int atOrBelowCount = N - aboveCount;
                    float aboveMean = static_cast<float>(above) / static_cast<float>(aboveCount);
                    float atOrBelowMean = static_cast<float>(sum - above);
                    if (atOrBelowCount > 0)
                        atOrBelowMean /= static_cast<float>(atOrBelowCount);
                    a.VNvlm = CapByte(static_cast<int>(std::floor(aboveMean - atOrBelowMean)));
                } else {
                    a.VNvlm = 0;
                }
            }
        }
    }
}

// Returns the smallest non-zero edge value at which the running share of non-zero edge voxels
// reaches edgeQuantile. With 10 voxels at 1, 30 at 2 and 60 at 5, a quantile of 0.3 gives 2.
// Without any edge the result is 0, which lets the threshold search go all the way down.
unsigned char MinimalRequiredEdgeValue(unsigned char ***edges, int X, int Y, int Z, float edgeQuantile)
{
    long histogram[256] = {};
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                ++histogram[edges[z][x][y]];
    long nonZero = 0;
    for (int v = 1; v < 256; ++v)
        nonZero += histogram[v];
    const float total = static_cast<float>(nonZero);
    std::printf("total=%f\n", total);
    if (nonZero == 0)
        return 0;
    long cumulative = 0;
    for (int v = 1; v < 256; ++v) {
        cumulative += histogram[v];
        if (static_cast<float>(cumulative) / total >= edgeQuantile)
            return static_cast<unsigned char>(v);
    }
    return 0;
}

// Stretches each field separately so that its largest value among the box's tissue voxels becomes
// 255. The maxima start at 1, so a field that is zero throughout stays zero and nothing is divided
// by zero. They must be complete before the second loop overwrites the values they come from.
void NormaliseIntensityAttributes(ImgAttribute ***attr, int R, int X, int Y, int Z)
{
    const int marginXY = R;
    const int marginZ = static_cast<int>(R / 1.5);
    // Normalisation of the tissue voxels of the statistics box.
    int maxTiss = 1, maxEdge = 1, maxGeom = 1, maxVNvlm = 1, maxCSFBG = 1;
    for (int z = marginZ; z < Z - marginZ; ++z)
        for (int x = marginXY; x < X - marginXY; ++x)
            for (int y = marginXY; y < Y - marginXY; ++y) {
                const ImgAttribute &a = attr[z][x][y];
                if (a.Tiss == 0)
                    continue;
                maxTiss = std::max(maxTiss, static_cast<int>(a.Tiss));
                maxEdge = std::max(maxEdge, static_cast<int>(a.Edge));
                maxGeom = std::max(maxGeom, static_cast<int>(a.Geom));
                maxVNvlm = std::max(maxVNvlm, static_cast<int>(a.VNvlm));
                maxCSFBG = std::max(maxCSFBG, static_cast<int>(a.CSFBG));
            }
    std::printf("MaxAttribute.Tiss=%d\n", maxTiss);
    std::printf("MaxAttribute.Edge=%d\n", maxEdge);
    std::printf("MaxAttribute.Geom=%d\n", maxGeom);
    std::printf("MaxAttribute.VNvlm=%d\n", maxVNvlm);
    std::printf("MaxAttribute.CSFBG=%d\n", maxCSFBG);
    for (int z = marginZ; z < Z - marginZ; ++z)
        for (int x = marginXY; x < X - marginXY; ++x)
            for (int y = marginXY; y < Y - marginXY; ++y) {
                ImgAttribute &a = attr[z][x][y];
                if (a.Tiss == 0)
                    continue;
                // No maximum exceeds 255, so scaling never lowers a value: non-zero Tiss stays
                // non-zero and the tissue count used by the threshold search does not change.
                a.Tiss = NormalisedByte(a.Tiss, maxTiss);
                a.Edge = NormalisedByte(a.Edge, maxEdge);
                a.Geom = NormalisedByte(a.Geom, maxGeom);
                a.VNvlm = NormalisedByte(a.VNvlm, maxVNvlm);
                a.CSFBG = NormalisedByte(a.CSFBG, maxCSFBG);
            }
}

// Lists the points of an index-space sphere with z shrunk by 1.5. The i, j, k order matters, since
// the single-precision sum of squares adds its terms in this order.
std::vector<Fvector3d> BuildIntensityBubble(int R)
{
    std::vector<Fvector3d> bubble;
    for (int i = -R; i <= R; ++i)
        for (int j = -R; j <= R; ++j)
            for (int k = -R; k <= R; ++k)
                if (i * i + j * j + k * k <= R * R)
                    bubble.push_back({static_cast<float>(i), static_cast<float>(j), static_cast<float>(k / 1.5)});
    return bubble;
}

void PrepareIntensitySubjectFeature(unsigned char ****images, ImgAttribute **attributes,
                                    IntensityKESTRAAttributeThreshold *thresholds, int subjectCount,
                                    Ivector3d *brainPoints, int brainPointCount, int R, int X, int Y, int Z,
                                    const IntensityFeatureSettings &settings)
{
    RequireSquareCannySlices(X, Y);

    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (int s = 0; s < subjectCount; ++s) {
        // An exception must not leave an OpenMP parallel region, so each subject runs through
        // failure, and rethrow() is called only after the loop has ended.
        failure.run([&] {
            PrepareOneSubject(s, images[s], attributes[s], thresholds[s], brainPoints, brainPointCount, R, X, Y, Z,
                              settings);
        });
    }
    failure.rethrow();
}

// Searches over the full volume, so voxels that are no brain points count as well.
void SearchThresholdForObtainingTopXPercentOfDrivingVoxels(ImgAttribute ***attributes,
                                                           IntensityKESTRAAttributeThreshold &threshold,
                                                           float fraction, int X, int Y, int Z)
{
    auto visit = [&](auto &&f) {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    f(attributes[z][x][y]);
    };
    SearchThresholdCore(visit, threshold, fraction);
}

// Searches over brain points only, reading the rows through index, where a negative entry marks a
// voxel without a row entry. Walking the volume in a fixed order gives both passes of the core the
// same voxels.
void SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(ImgAttribute *row, int ***index,
                                                            IntensityKESTRAAttributeThreshold &threshold,
                                                            float fraction, int X, int Y, int Z)
{
    auto visit = [&](auto &&f) {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    const int k = index[z][x][y];
                    if (k >= 0)
                        f(row[k]);
                }
    };
    SearchThresholdCore(visit, threshold, fraction);
}

// Both tests are strict, so a threshold of 255 switches its test off; a subject without tissue
// gets 255 for both and has no driving voxels.
bool IsIntensityDrivingVoxel(const ImgAttribute &a, const IntensityKESTRAAttributeThreshold &threshold)
{
    return a.Edge > threshold.Variance_UP || a.CSFBG > threshold.CannyEdge_UP;
}

void ComputeDrivingVoxel_Intensity(int &count, ImgAttribute *row, const IntensityKESTRAAttributeThreshold &threshold,
                                   Ivector3d * /*brainPoints*/, int brainPointCount, int /*X*/, int /*Y*/,
                                   int /*Z*/)
{
    std::printf("Selecting the driving voxel base one the canny selection result.\n");
    count = 0;
    for (int k = 0; k < brainPointCount; ++k)
        if (IsIntensityDrivingVoxel(row[k], threshold))
            ++count;
    std::printf("There are %d focused edge points in model image!\n", count);
}

// list needs room for the count ComputeDrivingVoxel_Intensity gives for the same row and
// thresholds. Points keep brain-point order.
int SelectrivingVoxel_Intensity(Ivector3d *list, ImgAttribute *row, const IntensityKESTRAAttributeThreshold &threshold,
                                Ivector3d *brainPoints, int brainPointCount, int /*X*/, int /*Y*/, int /*Z*/)
{
    std::printf("Selecting the driving voxel base one the canny selection result.\n");
    int written = 0;
    for (int k = 0; k < brainPointCount; ++k)
        if (IsIntensityDrivingVoxel(row[k], threshold))
            list[written++] = brainPoints[k];
    return written;
}

void SelectAllDrivingVoxels_Intensity(ImgAttribute **attributes, const IntensityKESTRAAttributeThreshold *thresholds,
                                      int subjectCount, Ivector3d *brainPoints, int brainPointCount, int X, int Y,
                                      int Z, Ivector3d **drivingPoints, int *drivingCounts)
{
    // Each old pointer must be null or come from malloc. All lists are dropped before any new one
    // is allocated, and the null and zero left behind keep the arrays consistent if an allocation
    // throws.
    for (int s = 0; s < subjectCount; ++s) {
        std::free(drivingPoints[s]);
        drivingPoints[s] = nullptr;
        drivingCounts[s] = 0;
    }
    for (int s = 0; s < subjectCount; ++s) {
        int count = 0;
        ComputeDrivingVoxel_Intensity(count, attributes[s], thresholds[s], brainPoints, brainPointCount, X, Y, Z);
        drivingPoints[s] = Ivector3dalloc1d(count);
        drivingCounts[s] = SelectrivingVoxel_Intensity(drivingPoints[s], attributes[s], thresholds[s], brainPoints,
                                                       brainPointCount, X, Y, Z);
    }
}

// Iterations count from 0, and both 0 and 1 give 0. Iteration 8 of 10 gives 0.7.
float PreviousIterationRatio(int iteration, int iterations)
{
    if (iteration <= 0 || iterations <= 0)
        return 0.0f;
    return static_cast<float>(iteration - 1) / static_cast<float>(iterations);
}

float IntensityDrivingFraction(float r, float topPercentInitial, float topPercentMax)
{
    return std::min(topPercentMax, topPercentInitial + r * r * (1.0f - topPercentInitial));
}

// The 16th power keeps the floor near m0 until r comes close to 1: m0 = 20 gives 19 at r = 0.7 and
// 16 at r = 0.9.
unsigned char IntensityMinimalEdgeValue(unsigned char m0, float r)
{
    const double value = m0 * (1.0 - std::pow(static_cast<double>(r), 16.0));
    return static_cast<unsigned char>(std::max(0, static_cast<int>(value)));
}

bool RefocusDrivingVoxels_Intensity(int iteration, int iterations, ImgAttribute **attributes, int ***index,
                                    IntensityKESTRAAttributeThreshold *thresholds, const unsigned char *m0,
                                    int subjectCount, Ivector3d *brainPoints, int brainPointCount, int X, int Y,
                                    int Z, const IntensityFeatureSettings &settings, Ivector3d **drivingPoints,
                                    int *drivingCounts)
{
    const float r = PreviousIterationRatio(iteration, iterations);
    // Returning false leaves thresholds and lists untouched. With 10 iterations, iteration 6 gives
    // exactly 0.5 and is still skipped; iteration 7 is the first to refocus.
    if (!(r > 0.5f))
        return false;

    std::printf("focus change!\n");
    for (int s = 0; s < subjectCount; ++s) {
        std::free(drivingPoints[s]);
        drivingPoints[s] = nullptr;
        drivingCounts[s] = 0;
    }
    const float fraction = IntensityDrivingFraction(r, settings.TopPercentInitial, settings.TopPercentMax);
    for (int s = 0; s < subjectCount; ++s) {
        // Computed from the separate m0 values, not from the previous threshold, so the reduction
        // does not build up over iterations. The search reads this floor, and the count and
        // selection read what the search found, so the order is fixed.
        thresholds[s].CannyMinimalRequiredEdgeValue = IntensityMinimalEdgeValue(m0[s], r);
        SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(attributes[s], index, thresholds[s], fraction, X, Y, Z);
        int count = 0;
        ComputeDrivingVoxel_Intensity(count, attributes[s], thresholds[s], brainPoints, brainPointCount, X, Y, Z);
        drivingPoints[s] = Ivector3dalloc1d(count);
        drivingCounts[s] = SelectrivingVoxel_Intensity(drivingPoints[s], attributes[s], thresholds[s], brainPoints,
                                                       brainPointCount, X, Y, Z);
    }
    return true;
}

// Given as G to IntensitySimilarity, this rejects candidates whose edge factor alone already keeps
// the product from exceeding the threshold. For 0.75 the gate is 63.75: a difference of 63 passes,
// while 64 would give a factor of 191 / 255, about 0.749.
float IntensityEdgeDifferenceGate(float similarityThreshold)
{
    return (1.0f - similarityThreshold) * 255.0f;
}
