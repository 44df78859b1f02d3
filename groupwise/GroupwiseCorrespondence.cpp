// Correspondence detection: for every third driving voxel of a subject (every
// n-th when the record asks for another stride), the best-matching
// displacement in every other subject, the group consensus of those
// displacements, and the sub-volume deformation towards it.
#include "GroupwiseEngine.h"

#include "BrainPointIndex.h"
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

float GroupwiseEngine::SubVolumnMatching_Groupwise_FreeStyle(ImgAttribute *attr_i, Fvector3d *list_i,
                                                             ImgAttribute *attr_j, Fvector3d *c2s_j,
                                                             Ivector3d position, Fvector3d offset,
                                                             Ivector3d *subOffsets, int offsetCount, int ***index,
                                                             Structure_Definition_of_SubVolumnParm *parm)
{
    std::vector<SubVolumeSample> samples;
    const PointerIndex pointers{index};
    SubVolumeMatcher<PointerIndex, AttributeComparer> matcher(attr_i, list_i, attr_j, c2s_j, position, pointers,
                                                              subOffsets, offsetCount, *parm, gaussian_, comparer_,
                                                              samples);
    return matcher.match(offset.x, offset.y, offset.z);
}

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

    // The sub-volume samples, gathered once for all candidates.
    thread_local std::vector<SubVolumeSample> samples;
    SubVolumeMatcher<Index, AttributeComparer> matcher(attr_i, list_i, attr_j, c2s_j, position, index, subOffsets,
                                                       offsetCount, *parm, gaussian_, comparer_, samples);

    float best = 0.0f;
    *out = {0.0f, 0.0f, 0.0f};
    const int R = parm->SearchRadius;
    const int S = parm->SearchStep > 0 ? parm->SearchStep : 1;
    for (int a = -R; a <= R; a += S) {
        const float qx = q0x + static_cast<float>(a);
        const int vx = RoundHalfUp(qx);
        if (vx < 0 || vx >= X)
            continue;
        for (int b = -R; b <= R; b += S) {
            const float qy = q0y + static_cast<float>(b);
            const int vy = RoundHalfUp(qy);
            if (vy < 0 || vy >= Y)
                continue;
            for (int e = -R; e <= R; e += S) {
                const float qz = q0z + static_cast<float>(e);
                const int vz = RoundHalfUp(qz);
                if (vz < 0 || vz >= Z)
                    continue;
                const int k = index(vz, vx, vy);
                if (k < 0)
                    continue;
                const int tx = RoundHalfUp(qx + c2s_j[k].x);
                const int ty = RoundHalfUp(qy + c2s_j[k].y);
                const int tz = RoundHalfUp(qz + c2s_j[k].z);
                if (!InVolume(tx, ty, tz, X, Y, Z))
                    continue;
                const int t = index(tz, tx, ty);
                if (t < 0)
                    continue;
                const ImgAttribute &aj = attr_j[t];
                const float ps = comparer_(ai, aj);
                if (!(ps > parm->SimilarityThreshold || (parm->BigVentricle && ai.VNvlm > 0 && aj.VNvlm > 0)))
                    continue;
                const float m = matcher.match(static_cast<float>(a), static_cast<float>(b), static_cast<float>(e));
                if (m > best) {
                    best = m;
                    *out = {static_cast<float>(a), static_cast<float>(b), static_cast<float>(e)};
                }
            }
        }
    }
    parm->BestSimilarity = static_cast<float>(std::min(static_cast<double>(best), 0.99));
    return {RoundHalfUp(q0x + out->x), RoundHalfUp(q0y + out->y), RoundHalfUp(q0z + out->z)};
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
    const bool print = printCorrespondenceLines_;
    WarpSubVolume(
        [&](int x, int y, int z) -> Fvector3d * {
            const int k = index(z, x, y);
            return k < 0 ? nullptr : &list_i[k];
        },
        force, position, wideOffsets, cubeCount, static_cast<float>(M), ratio, *parm, gaussian_,
        [print](int x, int y, int z) {
            if (print)
                std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", x, y, z, 0);
        });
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
            const int stride = std::max(1, record->DrivingVoxelStride[record->ResolutionLevel]);
            for (int v = 0; v < count[i]; v += stride) {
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

