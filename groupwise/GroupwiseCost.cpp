#include "GroupwiseCost.h"

#include "Groupwise_Def.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// A rate that depends on the level's grid: (voxels, rate) points, joined
// linearly in log(voxels), constant beyond the ends.
struct RatePoint {
    double voxels, rate;
};

template <size_t N>
double RateAt(const RatePoint (&points)[N], double voxels)
{
    if (voxels <= points[0].voxels)
        return points[0].rate;
    for (size_t i = 1; i < N; ++i) {
        if (voxels <= points[i].voxels) {
            const double t = std::log(voxels / points[i - 1].voxels) / std::log(points[i].voxels / points[i - 1].voxels);
            return points[i - 1].rate + t * (points[i].rate - points[i - 1].rate);
        }
    }
    return points[N - 1].rate;
}

// Measured with 2 threads, in seconds per million units.
// Correspondence, per level: unit = level voxel x (partners + 1) x
// ceil(subjects / 2) x iteration (the subjects are shared out between the
// threads; each meets its partners and deforms its own field). The driving
// voxels lie on tissue boundaries: the finer the grid, the fewer per voxel.
const RatePoint kCorrespondence0[] = {{2048, 0.14}, {4000, 0.31}, {16384, 0.44}};
const RatePoint kCorrespondence1[] = {{131072, 0.215}, {1015808, 0.15}};
const RatePoint kCorrespondence2[] = {{256000, 0.152}, {1048576, 0.092}, {8126464, 0.037}};
// The intensity-based similarity over its longer attribute vectors, relative
// to the tissue-based one, per level.
const double kIntensityCorrespondence[3] = {2.8, 3.6, 5.5};
// Dense field, mean removal and inversion: unit = level voxel x subject x
// iteration (parallel over the voxels).
const RatePoint kFieldWork0[] = {{4000, 0.85}, {16384, 0.65}, {126976, 0.43}};
const RatePoint kFieldWork1[] = {{32000, 0.46}, {131072, 0.34}, {1015808, 0.245}};
const RatePoint kFieldWork2[] = {{131072, 0.26}, {256000, 0.23}, {1048576, 0.16}, {8126464, 0.13}};
const double kIntensityFieldWork[3] = {1.2, 1.65, 2.55};
// A level's first iterations cost more than its later ones, whatever the
// number of iterations (a level of 5 iterations takes about as long as one of
// 14 at the rate of a level of 20): the extra work counts as this many more
// iterations, in full from 5 iterations on, and falls on the first half.
const double kExtraIterationsCorrespondence[3] = {0.0, 4.0, 9.0};
const double kExtraIterationsField[3] = {0.0, 1.3, 5.0};
const double kFullExtraFrom = 5.0;
// Reading, attributes and writing of a level: unit = full-size voxel x subject.
const double kLevelSetup[3] = {0.02, 0.03, 0.12};
const double kIntensityLevelSetup = 4.0;
// One refinement round at full size, and its closing inversion and writing:
// unit = full-size voxel x subject.
const double kRefineRound = 0.21;
const double kRefineFinish = 0.26;
// At the finest level the default visits every 3rd driving voxel; every one
// (stride 1) cost 2.1 times as much (the extra voxels are easier matches).
const double kDefaultStride = 3.0;
const double kStrideExponent = 0.68;

} // namespace

GroupwiseCostInput GroupwiseCostOf(const Definition_of_Groupwise &record, bool intensity, int threads)
{
    GroupwiseCostInput in;
    in.X = record.ImageSizeX;
    in.Y = record.ImageSizeY;
    in.Z = record.ImageSizeZ;
    in.subjects = record.SubjectNumber;
    std::copy(std::begin(record.iter), std::end(record.iter), std::begin(in.iterations));
    in.partners = record.QuickPartners;
    in.finestDrivingStride = record.DrivingVoxelStride[2];
    in.edgePreservingPasses = record.EdgePreservingSmthTimes;
    in.refineRounds = record.RefinementRounds;
    in.intensity = intensity;
    in.threads = threads > 0 ? threads : omp_get_max_threads();
    return in;
}

WorkPlan GroupwiseWorkPlan(const GroupwiseCostInput &in)
{
    WorkPlan plan;
    const int S = std::max(0, in.subjects);
    if (S == 0 || in.X <= 0 || in.Y <= 0 || in.Z <= 0)
        return plan;
    const int threads = std::max(1, in.threads);
    const double full = static_cast<double>(in.X) * in.Y * in.Z;
    // Each thread takes whole subjects (rounds of the subjects' loop); the
    // rates count rounds of 2 threads.
    const double rounds = std::ceil(static_cast<double>(S) / threads);
    const double voxelShare = 2.0 / threads; // the voxel loops, relative to 2 threads
    const int others = S - 1;
    const int partners = in.partners > 0 && others > in.partners ? in.partners : others;

    for (int level = 0; level < 3; ++level) {
        const int shift = 2 - level;
        const double voxels =
            static_cast<double>(in.X >> shift) * static_cast<double>(in.Y >> shift) * static_cast<double>(in.Z >> shift);
        double correspondence = level == 0 ? RateAt(kCorrespondence0, voxels)
                                : level == 1 ? RateAt(kCorrespondence1, voxels)
                                             : RateAt(kCorrespondence2, voxels);
        double field = level == 0 ? RateAt(kFieldWork0, voxels)
                       : level == 1 ? RateAt(kFieldWork1, voxels)
                                    : RateAt(kFieldWork2, voxels);
        double setup = kLevelSetup[level];
        if (in.intensity) {
            correspondence *= kIntensityCorrespondence[level];
            field *= kIntensityFieldWork[level];
            setup *= kIntensityLevelSetup;
        }
        if (level == 2)
            correspondence *= std::pow(kDefaultStride / std::max(1, in.finestDrivingStride), kStrideExponent);
        const int T = std::max(0, in.iterations[level]);
        const double extraShare = std::min(1.0, T / kFullExtraFrom);
        const double perIteration = 1e-6 * voxels *
                                    (correspondence * (partners + 1) * rounds + field * S * voxelShare);
        const double extra = 1e-6 * voxels * extraShare *
                             (correspondence * (partners + 1) * rounds * kExtraIterationsCorrespondence[level] +
                              field * S * voxelShare * kExtraIterationsField[level]);
        WorkPlan::Stage stage;
        stage.setup = 1e-6 * setup * full * S * voxelShare * 0.5;
        stage.finish = stage.setup;
        // The extra work falls on the first half of the iterations.
        const int early = (T + 1) / 2;
        for (int i = 0; i < T; ++i)
            stage.steps.push_back(perIteration + (i < early ? extra / early : 0.0));
        plan.stages.push_back(stage);
    }
    if (in.refineRounds > 0) {
        WorkPlan::Stage stage;
        stage.steps.assign(static_cast<size_t>(in.refineRounds), 1e-6 * kRefineRound * full * S * voxelShare);
        stage.finish = 1e-6 * kRefineFinish * full * S * voxelShare;
        plan.stages.push_back(stage);
    }
    return plan;
}
