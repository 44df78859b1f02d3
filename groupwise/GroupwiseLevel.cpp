// The level procedure shared by every groupwise face.
#include "GroupwiseEngine.h"
#include "OutputNames.h"

#include "BrainPointIndex.h"

#include "common.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Per-subject lists over the brain points, released on every exit path.
struct SubjectLists {
    SubjectLists(int subjects, int n)
        : attributes(ImgAttributealloc2d(subjects, n), subjects), s2c(Fvector3dalloc2d(subjects, n), subjects),
          c2s(Fvector3dalloc2d(subjects, n), subjects), previous(Fvector3dalloc2d(subjects, n), subjects)
    {
    }
    AttributeRows attributes;
    FieldRows s2c;
    FieldRows c2s;
    FieldRows previous;
};

} // namespace

void GroupwiseEngine::RunGroupwiseLevel(Definition_of_Groupwise *record, char **names)
{
    const int S = record->SubjectNumber;
    if (S < 1 || S > kMaxSubjects)
        throw std::invalid_argument("the groupwise engine handles 1 to 100 subjects");
    const int L = record->ResolutionLevel;
    const int X = record->ImageSizeX, Y = record->ImageSizeY, Z = record->ImageSizeZ;
    const int Xl = X >> (2 - L), Yl = Y >> (2 - L), Zl = Z >> (2 - L);
    const int s = static_cast<int>(record->SamplingFactor);
    const int R = std::max(3, static_cast<int>(7.0 / record->SamplingFactor));
    const char *outDir = record->OutputDirectory;

    // The check before any work runs the start of level 0 silently.
    auto status = [this](const char *text) {
        if (!checkOnly_)
            ReportStatus(text);
    };
    status("Allocating Memory...");
    UCVolume full(UCalloc3d(X, Y, Z), Z, X);
    std::vector<unsigned char ***> labels(static_cast<size_t>(S), nullptr);
    struct LabelRelease {
        std::vector<unsigned char ***> &v;
        int Z, X;
        ~LabelRelease()
        {
            for (auto *p : v)
                if (p)
                    UCfree3d(p, Z, X);
        }
    } labelRelease{labels, Zl, Xl};
    for (int i = 0; i < S; ++i)
        labels[i] = UCalloc3d(Xl, Yl, Zl);
    IVolume index(Ialloc3d(Xl, Yl, Zl), Zl, Xl);
    std::vector<Ivector3d> brainPoints(static_cast<size_t>(Xl) * Yl * Zl);
    FieldVolume fieldVol(Fvector3dalloc3d(Xl, Yl, Zl), Zl, Xl);

    BeginLevel(S);
    struct LevelGuard {
        GroupwiseEngine *engine;
        ~LevelGuard() { engine->EndLevel(); }
    } levelGuard{this};

    status("Prepare the image attribute feature of template and subjects");
    std::optional<PhaseClock> clock;
    clock.emplace(phaseTimes_.reading);
    for (int i = 0; i < S; ++i) {
        const std::string img = ImagePathFromHeader(names[i]);
        if (!checkOnly_)
            ReportReading(img.c_str());
        ReadUCImg(img.c_str(), full, X, Y, Z);
        for (int z = 0; z < Zl; ++z)
            for (int x = 0; x < Xl; ++x)
                for (int y = 0; y < Yl; ++y)
                    labels[i][z][x][y] = full[z * s][x * s][y * s];
    }

    clock.emplace(phaseTimes_.attributes);
    const int n = ::SetupMaskImage(labels.data(), S, index, brainPoints.data(), Xl, Yl, Zl, 5);
    SubjectLists lists(S, n);

    if (record->ReadFieldFromFile) {
        clock.emplace(phaseTimes_.reading);
        for (int i = 0; i < S; ++i) {
            const std::string f = Subj2CommonFieldName(outDir, i + 1);
            OpenDeformationField(f.c_str(), fieldVol, Xl, Yl, Zl, record, false);
            GatherFromVolume(lists.s2c[i], fieldVol, brainPoints.data(), n);
            const std::string g = Common2SubjFieldName(outDir, i + 1);
            OpenDeformationField(g.c_str(), fieldVol, Xl, Yl, Zl, record, false);
            GatherFromVolume(lists.c2s[i], fieldVol, brainPoints.data(), n);
        }
    }

    clock.emplace(phaseTimes_.attributes);
    status("Computing the geometric features using OPENMP");
    PrepareLevelAttributes(labels.data(), lists.attributes, S, brainPoints.data(), n, R, Xl, Yl, Zl, record);
    if (printBrainPointTotal_) {
        const int total = Xl * Yl * Zl;
        std::printf("Total brain point number is %d (%d-->%f%%)\n", n, total,
                    static_cast<double>(100.0f * n / total));
    }

    status("Select the driving points.");
    DrivingSet driving;
    driving.resize(S);
    SelectDrivingPoints(-1, 0.0f, lists.attributes, S, index, brainPoints.data(), n, Xl, Yl, Zl, record,
                        driving);
    if (checkOnly_) {
        for (int i = 0; i < S; ++i) {
            const int count = driving.counts[i];
            MatrixOwner P(4, std::max(count, 1));
            for (int k = 0; k < count; ++k) {
                const Ivector3d &v = driving.lists[i][k];
                P->data[0][k] = v.x;
                P->data[1][k] = v.y;
                P->data[2][k] = v.z;
                P->data[3][k] = 1.0;
            }
            if (!DrivingPointsSpanSpace(P, count)) {
                int labelled = 0;
                for (int z = 0; z < Zl; ++z)
                    for (int x = 0; x < Xl; ++x)
                        for (int y = 0; y < Yl; ++y)
                            labelled += labels[i][z][x][y] != 0;
                throw DrivingVoxelError(i + 1, names[i], L, 0, record->iter[L], Xl, Yl, Zl, count, labelled);
            }
        }
        return;
    }

    clock.reset();
    const int T = record->iter[L];
    float previousRatio = 0.0f;
    char banner[256];
    for (int it = 0; it < T; ++it) {
        if (previousRatio > 0.5f) {
            PhaseClock choosing(phaseTimes_.attributes);
            SelectDrivingPoints(it, previousRatio, lists.attributes, S, index, brainPoints.data(), n, Xl, Yl,
                                Zl, record, driving);
        }
        const float r = static_cast<float>(it) / static_cast<float>(T);
        const float r2 = r * r;
        const int range = std::max(
            1, static_cast<int>(std::exp(-static_cast<double>(r2) * 0.5 / 0.36) * record->search_resolution[L]));
        std::snprintf(banner, sizeof banner,
                      "****************iter = %d: (%s)  resolution = %d  ratio_iteration = %f************", it,
                      L == 0 ? "LOW" : (L == 1 ? "MID" : "HIGH"), range, static_cast<double>(r));
        ReportBanner(banner);

        const float thr = static_cast<float>((1.0f - r) * record->PointSimilarity + 0.001);
        SetIterationSimilarity(thr);

        for (int i = 0; i < S; ++i)
            std::memcpy(lists.previous[i], lists.s2c[i], sizeof(Fvector3d) * static_cast<size_t>(n));

        ReportStatus("Determine the correspondence with OPENMP.");
        clock.emplace(phaseTimes_.correspondence);
        DetermineCorrespondence_Top_GUI(lists.attributes, lists.s2c, lists.c2s, lists.previous,
                                        driving.lists.data(), driving.counts.data(), index, brainPoints.data(), n,
                                        range, it, r, s, Xl, Yl, Zl, record);

        ReportStatus("Step3. Generate the whole deformation field by Gaussian and interpolate the new subject "
                     "image. ");
        clock.emplace(phaseTimes_.denseField);
        {
            ParallelFailure failure;
#pragma omp parallel for schedule(static)
            for (int i = 0; i < S; ++i) {
                failure.run([&] {
                    std::vector<Fvector3d> out(static_cast<size_t>(n));
                    try {
                        EmployGaussian_OPENMP(out.data(), labels[i], i, lists.attributes[i], lists.s2c[i],
                                              lists.previous[i], driving.lists[i], driving.counts[i], index,
                                              brainPoints.data(), r, Xl, Yl, Zl, n, record);
                    } catch (const NumericalError &) {
                        // The affine fit of the subject's driving voxels is singular.
                        throw DrivingVoxelError(i + 1, names[i], L, it + 1, T, Xl, Yl, Zl, driving.counts[i]);
                    }
                    std::copy(out.begin(), out.end(), lists.s2c[i]);
                });
            }
            failure.rethrow();
        }

        clock.emplace(phaseTimes_.meanRemoval);
        if (S >= 2 && r < 0.6f) {
            for (int k = 0; k < n; ++k) {
                Fvector3d m = {0.0f, 0.0f, 0.0f};
                for (int i = 0; i < S; ++i) {
                    m.x += lists.s2c[i][k].x;
                    m.y += lists.s2c[i][k].y;
                    m.z += lists.s2c[i][k].z;
                }
                m.x /= static_cast<float>(S);
                m.y /= static_cast<float>(S);
                m.z /= static_cast<float>(S);
                for (int i = 0; i < S; ++i) {
                    lists.s2c[i][k].x -= m.x;
                    lists.s2c[i][k].y -= m.y;
                    lists.s2c[i][k].z -= m.z;
                }
            }
        }

        ReportStatus("Reverse the deformation of last iteration");
        clock.emplace(phaseTimes_.inversion);
        {
            ParallelFailure failure;
#pragma omp parallel for schedule(static)
            for (int i = 0; i < S; ++i) {
                failure.run([&] {
                    ReverseDeformationField_OPENMP(lists.s2c[i], lists.c2s[i], i, s, brainPoints.data(), index, n,
                                                   Xl, Yl, Zl, record);
                });
            }
            failure.rethrow();
        }
        clock.reset();
        ReportProgressStep();
        previousRatio = r;
        if (observer_) {
            observer_->stepDone(stage_, it + 1);
            if (observer_->cancelRequested())
                throw RunCancelled();
        }
    }

    auto putAtBrainPoints = [&](Fvector3d *list) {
        ScatterToVolume(fieldVol, list, brainPoints.data(), n, Xl, Yl, Zl);
    };
    PhaseClock writing(phaseTimes_.writing);
    for (int i = 0; i < S; ++i) {
        putAtBrainPoints(lists.s2c[i]);
        const std::string f = Subj2CommonFieldName(outDir, i + 1);
        WriteDeformationField(f.c_str(), fieldVol, Xl, Yl, Zl, false);
        if (observer_)
            observer_->outputWritten(f);
    }
    for (int i = 0; i < S; ++i) {
        putAtBrainPoints(lists.c2s[i]);
        const std::string g = Common2SubjFieldName(outDir, i + 1);
        WriteDeformationField(g.c_str(), fieldVol, Xl, Yl, Zl, false);
        if (observer_)
            observer_->outputWritten(g);
        if (L == 2) {
            const std::string w = WarpedImageName(i + 1);
            SaveCurrentWarpingResultOnSegmentedObj(w.c_str(), labels[i], fieldVol, Xl, Yl, Zl);
            if (observer_)
                observer_->outputWritten(w);
        }
    }
}
