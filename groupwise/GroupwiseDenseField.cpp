// The dense field of one subject in one iteration: the per-brain-point field
// as a volume, pulled towards the affine fit of its driving points' motion,
// then smoothed.
#include "GroupwiseEngine.h"

#include "AffineBlend.h"

#include "BrainPointIndex.h"
#include "ContiguousVolume.h"
#include "FieldSmoothing.h"
#include "VoxelNeighbourhood.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <cmath>
#include <vector>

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

namespace {

// The affine fit of the driving points' motion (from the reference to the
// current field), printed, and the blend of the current dense field towards
// it; reference(z, x, y) gives the reference vector of a voxel.
template <class ReferenceAt>
void BlendDrivingAffine(Ivector3d *driving, int drivingNum, Fvector3d ***current, const ReferenceAt &reference,
                        float ratio, int X, int Y, int Z)
{
    const int n = drivingNum;
    std::vector<Fvector3d> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Ivector3d &v = driving[i];
        const Fvector3d &d = current[v.z][v.x][v.y];
        const Fvector3d &s = reference(v.z, v.x, v.y);
        to[i] = {static_cast<float>(v.x) + d.x, static_cast<float>(v.y) + d.y, static_cast<float>(v.z) + d.z};
        from[i] = {static_cast<float>(v.x) + s.x, static_cast<float>(v.y) + s.y, static_cast<float>(v.z) + s.z};
    }
    MatrixOwner A(4, 4);
    FitAffineMap(from.data(), to.data(), n, A, false);
    Mat_Print(A);
    BlendTowardsAffineAt(current, reference, A, ratio, X, Y, Z, AffineBlendRounding::WeightOverOnePointTwo);
}

} // namespace

void GroupwiseEngine::GenerateDeformationFieldFromDrivingPoint(ImgAttribute *** /*attributes*/, Ivector3d *driving,
                                                               int drivingNum, Fvector3d ***current,
                                                               Fvector3d ***reference, float ratio, int X, int Y,
                                                               int Z, Definition_of_Groupwise * /*record*/)
{
    BlendDrivingAffine(
        driving, drivingNum, current,
        [reference](int z, int x, int y) -> const Fvector3d & { return reference[z][x][y]; }, ratio, X, Y, Z);
}

void GroupwiseEngine::EmployGaussian_OPENMP(Fvector3d *output, unsigned char *** /*image*/, int /*subject*/,
                                            ImgAttribute *attributes, Fvector3d *current, Fvector3d *reference,
                                            Ivector3d *driving, int drivingNum, int ***index,
                                            Ivector3d *brainPoints, float ratio, int X, int Y, int Z,
                                            int brainPointNum, Definition_of_Groupwise *record)
{
    // The attribute and current volumes in one block each (released whole at
    // the end); the reference is read at the brain points through the index
    // volume, zero elsewhere, as its dense volume would give it.
    ContiguousVolume<ImgAttribute> attrVol(X, Y, Z);
    ContiguousVolume<Fvector3d> cur(X, Y, Z);
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &p = brainPoints[k];
        attrVol.at(p.x, p.y, p.z) = attributes[k];
        cur.at(p.x, p.y, p.z) = current[k];
    }
    static const Fvector3d zero = {0.0f, 0.0f, 0.0f};
    auto referenceAt = [index, reference](int z, int x, int y) -> const Fvector3d & {
        const int k = index[z][x][y];
        return k >= 0 ? reference[k] : zero;
    };
    BlendDrivingAffine(driving, drivingNum, cur.rows(), referenceAt, ratio, X, Y, Z);
    const int E = record->EdgePreservingSmthTimes;
    SmoothDeformationField(cur.rows(), attrVol.rows(), X, Y, Z, E, record->DfmSmthTimes, record->DfmSmthCoeff);
    if (E > 0)
        SmoothDeformationFieldWithEdgePreserving_OPENMP(driving, drivingNum, cur.rows(), attrVol.rows(), X, Y, Z,
                                                        ratio, E);
    GatherFromVolume(output, cur.rows(), brainPoints, brainPointNum);
}
