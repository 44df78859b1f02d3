// Correspondence detection: for every third driving voxel of a subject (every
// n-th when the record asks for another stride), the best-matching
// displacement in every other subject, the group consensus of those
// displacements, and the sub-volume deformation towards it.
#include "GroupwiseEngine.h"

#include "BrainPointIndex.h"
#include "CorrespondenceSearch.h"
#include "QuickPartners.h"
#include "SubVolumeDeformation.h"
#include "SubVolumeMatching.h"
#include "TissueAttributes.h"
#include "VoxelNeighbourhood.h"
#include "errors.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <vector>

// Scores one given offset without searching. Subject i's samples around position are gathered
// first, and match then compares them with subject j's attributes, read at that offset through
// c2s_j. Values are pulled on demand, so no table over all brain points is built for a single
// call.
float GroupwiseEngine::SubVolumnMatching_Groupwise_FreeStyle(ImgAttribute *attr_i, Fvector3d *list_i,
                                                             ImgAttribute *attr_j, Fvector3d *c2s_j,
                                                             Ivector3d position, Fvector3d offset,
                                                             Ivector3d *subOffsets, int offsetCount, int ***index,
                                                             Structure_Definition_of_SubVolumnParm *parm)
{
    const PointerIndex pointers{index};
    SubVolumeSamples<PointerIndex, AttributeComparer> samples(pointers, comparer_, gaussian_);
    samples.gather(attr_i, list_i, position, subOffsets, offsetCount, *parm);
    const PulledOnDemand<PointerIndex> pulled(attr_j, c2s_j, pointers, parm->ImageX, parm->ImageY, parm->ImageZ);
    return samples.match(offset.x, offset.y, offset.z, pulled);
}

// Runs the search for one voxel against one subject, where DetermineCorrespondence_Top_GUI
// searches against all partners at once. parm is written as well as read (MinDist before the
// search, BestSimilarity after it), so threads must not share one block.
Ivector3d GroupwiseEngine::CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(
    ImgAttribute *attr_i, Fvector3d *list_i, ImgAttribute *attr_j, Fvector3d *c2s_j, Ivector3d position,
    int ***index, Fvector3d *out, Ivector3d *subOffsets, int offsetCount, Structure_Definition_of_SubVolumnParm *parm)
{
    const PointerIndex pointers{index};
    parm->MinDist = 1.0e9f;
    // The voxel's row in the per-brain-point arrays; a negative value means the voxel is no brain
    // point. The assert is gone in NDEBUG builds, so callers must keep this precondition
    // themselves.
    const int c = pointers(position.z, position.x, position.y);
    assert(c >= 0 && "a driving voxel is always a brain point");
    CorrespondenceSearch<PointerIndex, AttributeComparer> search(pointers, comparer_, gaussian_);
    search.prepare(attr_i, list_i, position, c, subOffsets, offsetCount, *parm);
    const PulledOnDemand<PointerIndex> pulled(attr_j, c2s_j, pointers, parm->ImageX, parm->ImageY, parm->ImageZ);
    const float best = search.search(attr_j, c2s_j, pulled, *out);
    // The reported similarity is capped: 1.0 is stored as 0.99, while 0.7 stays 0.7. The offset in
    // out is not affected.
    parm->BestSimilarity = static_cast<float>(std::min(static_cast<double>(best), 0.99));
    // The offset counts from the search's own start position, not from the integer voxel: a start
    // of 10.2 with an offset of 1.4 gives 11.6, returned as 12.
    const float *q0 = search.position();
    return {RoundHalfUp(q0[0] + out->x), RoundHalfUp(q0[1] + out->y), RoundHalfUp(q0[2] + out->z)};
}

// Spreads one force over the neighbourhood of position and changes list_i in place. The deformer
// is built anew on each call, so a loop over many voxels should keep one, as the detection step
// below does.
void GroupwiseEngine::WarpSubVolume_Groupwise(Fvector3d *list_i, Fvector3d force, Ivector3d position,
                                              Ivector3d *wideOffsets, int ***index, int cubeCount, int M,
                                              float ratio, Structure_Definition_of_SubVolumnParm *parm)
{
    BrainPointSubVolumeDeformer deformer(wideOffsets, cubeCount, static_cast<float>(M), gaussian_);
    const bool print = printCorrespondenceLines_;
    deformer.apply(list_i, PointerIndex{index}, force, position, ratio, *parm, [print](int x, int y, int z) {
        if (print)
            std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", x, y, z, 0);
    });
}

// Moves each subject of this process towards the consensus of its partners. The c2s fields stay
// fixed throughout, so subjects can run in parallel. Within a subject the driving voxels run in
// sequence, because each one starts from the field that the earlier ones have already deformed;
// changing their order or stride changes the result.
void GroupwiseEngine::DetermineCorrespondence_Top_GUI(ImgAttribute **attr, Fvector3d **s2c, Fvector3d **c2s,
                                                      Fvector3d ** /*previous*/, Ivector3d **driving, int *count,
                                                      int ***index, Ivector3d *brainPoints, int brainPointNum,
                                                      int searchRange, int iteration, float ratio,
                                                      int /*samplingStep*/, int X, int Y, int Z,
                                                      Definition_of_Groupwise *record)
{
    const int S = record->SubjectNumber;
    const int n = brainPointNum;
    // With searchRange 12, half and hr are 6, M is 15 and cubeCount is 3375. With searchRange 1,
    // half is 0 but hr is raised to 1, so M is still 5 and cubeCount 125. cubeCount grows with the
    // cube of M while wide keeps its width of 41, so a much larger range needs a wider hood too.
    const int half = searchRange / 2;
    const int hr = std::max(1, half);
    const int M = 2 * hr + 3;
    const std::vector<Ivector3d> subOffsets = HoodByIncreasingRadius(M);
    const std::vector<Ivector3d> wide = HoodByIncreasingRadius(41);
    const int nm = static_cast<int>(subOffsets.size());
    const int cubeCount = M * M * M;
    const FlatIndex flat(index, X, Y, Z);

    // What every subject shows at every common-space brain point, read back
    // through its common-to-subject field, which this step does not change.
    PulledRows pulled;
    pulled.build(attr, c2s, S, brainPoints, n, flat, X, Y, Z);

    // Subjects are independent here; a dynamic schedule keeps both cores busy
    // when their driving voxels differ in number. A process of a group
    // updates its own subjects.
    const SubjectShare mine = processGroup().share(S);
    // An exception must not leave an OpenMP region, so each loop body runs inside failure.run and
    // the error is raised again after the loop.
    ParallelFailure failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = mine.first; i < mine.end(); ++i) {
        failure.run([&] {
            // Work happens on a private copy of the subject's rows, copied back only at the end; a
            // subject that fails halfway keeps its old field.
            std::vector<Fvector3d> L(s2c[i], s2c[i] + n);
            if (printCorrespondenceLines_)
                std::printf("Processing correspondence detection on No. %d subject with No. %d CPU\n", i + 1,
                            omp_get_thread_num());
            if (printCorrespondenceLines_)
                std::printf("Subvolume num:%d with rad %d\n", 41, static_cast<int>(wide.size()));

            // One block per subject, declared inside the loop so that no two threads write to the
            // same one.
            Structure_Definition_of_SubVolumnParm parm{};
            parm.SearchRadius = half;
            // A third of the radius, but at least 1: hr = 6 gives 2, and hr = 2 gives 0, raised to
            // 1.
            parm.SearchStep = std::max(1, hr / 3);
            // The engine's threshold for the current iteration, which must be set before this step
            // is called.
            parm.SimilarityThreshold = pointSimilarity_;
            parm.BigVentricle = record->BigVentricle;
            // Thins the sub-volume to about twenty samples: 1000 offsets give a step of 50, and
            // fewer than 40 give 1, so small hoods are used whole.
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
            // The limit a partner's best similarity must reach to take part in the consensus
            // below.
            parm.RegionSimilarity = record->MatchingDegreeOfMdlOnImgEdge;

            CorrespondenceSearch<FlatIndex, AttributeComparer> search(flat, comparer_, gaussian_);
            BrainPointSubVolumeDeformer deformer(wide.data(), cubeCount, static_cast<float>(M), gaussian_);
            const bool print = printCorrespondenceLines_;
            auto onIsolated = [print](int x, int y, int z) {
                if (print)
                    std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", x, y, z, 0);
            };
            // Every other subject, or in the quick mode a few chosen for this iteration.
            std::vector<char> partner;
            // The loops below read partner for all S subjects and do not test for j == i, so this
            // choice decides who may vote.
            ChooseQuickPartners(i, S, record->QuickPartners, iteration, record->ResolutionLevel, partner);
            std::vector<float> similarity(static_cast<size_t>(S));
            std::vector<Fvector3d> offset(static_cast<size_t>(S));
            int moved = 0, visited = 0;
            // The lower bound of 1 keeps the loop advancing when the record holds 0. A stride of 3
            // over 7 driving voxels visits entries 0, 3 and 6.
            const int stride = std::max(1, record->DrivingVoxelStride[record->ResolutionLevel]);
            for (int v = 0; v < count[i]; v += stride) {
                const Ivector3d p = driving[i][v];
                ++visited;
                const int c = flat(p.z, p.x, p.y);
                assert(c >= 0 && "a driving voxel is always a brain point");
                // Reads the working copy L, so the search starts from the moves already made for
                // this subject. It must come before searchAll, which uses what is prepared here.
                search.prepare(attr[i], L.data(), p, c, subOffsets.data(), nm, parm);
                // Both arrays are reused from voxel to voxel; without this reset a subject left
                // out would vote with old values. A zero similarity adds nothing to the sums, even
                // if the limit is 0.
                for (int j = 0; j < S; ++j)
                    if (!partner[j]) {
                        similarity[j] = 0.0f;
                        offset[j] = {0.0f, 0.0f, 0.0f};
                    }
                search.searchAll(attr, c2s, pulled, partner, similarity.data(), offset.data());
                float W = 0.0f;
                Fvector3d sum = {0.0f, 0.0f, 0.0f};
                // The consensus is a mean weighted by similarity. With a limit of 0.5, x offsets 2
                // and -1 at similarities 0.9 and 0.6 give (1.8 - 0.6) / 1.5 = 0.8, while a partner
                // at 0.3 is skipped.
                for (int j = 0; j < S; ++j) {
                    if (similarity[j] < parm.RegionSimilarity)
                        continue;
                    W += similarity[j];
                    sum.x += offset[j].x * similarity[j];
                    sum.y += offset[j].y * similarity[j];
                    sum.z += offset[j].z * similarity[j];
                }
                // Stays zero when no partner reaches the limit, which also avoids dividing by a
                // zero weight; the voxel is then visited but not moved.
                Fvector3d force = {0.0f, 0.0f, 0.0f};
                if (W > 0.0f)
                    force = {sum.x / W, sum.y / W, sum.z / W};
                if (Fvector3dmag(force) > 0.0) {
                    deformer.apply(L.data(), flat, force, p, ratio, parm, onIsolated);
                    ++moved;
                }
            }
            if (printCorrespondenceLines_)
                std::printf("%d/%d in this round\n", moved, visited);
            std::copy(L.begin(), L.end(), s2c[i]);
        });
    }
    // Must stay after the parallel loop, on the calling thread; without it a failed subject would
    // go unnoticed.
    failure.rethrow();
}
