#include "AffineBlend.h"

#include "GroupwiseEngine.h"
#include "VoxelNeighbourhood.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <algorithm>
#include <cmath>

void FitAffineMap(const Fvector3d *from, const Fvector3d *to, int n, MatrixStruct *A, bool printSteps)
{
    const int cols = std::max(n, 1);
    MatrixOwner F(4, cols), T(4, cols), Ft(cols, 4), TFt(4, 4), FFt(4, 4), FFtInv(4, 4);
    for (int i = 0; i < n; ++i) {
        T->data[0][i] = to[i].x;
        T->data[1][i] = to[i].y;
        T->data[2][i] = to[i].z;
        T->data[3][i] = 1.0;
        F->data[0][i] = from[i].x;
        F->data[1][i] = from[i].y;
        F->data[2][i] = from[i].z;
        F->data[3][i] = 1.0;
        for (int r = 0; r < 4; ++r)
            Ft->data[i][r] = F->data[r][i];
    }
    // Positions that do not span space (fewer than four, or all on one plane
    // or line) leave F Ft singular. Single-precision elimination rarely meets
    // an exact zero pivot then and would hand back a meaningless fit, so the
    // degenerate spread is caught here and reported as the singular matrix it is.
    if (!DrivingPointsSpanSpace(F, n))
        throw NumericalError("gaussj: Singular Matrix-2");
    Mat_A_equal_BxC(FFt, F, Ft);
    Mat_A_equal_BxC(TFt, T, Ft);
    if (printSteps) {
        Mat_Print(FFt);
        Mat_Print(TFt);
    }
    Mat_Inverse(FFt, FFtInv);
    if (printSteps)
        Mat_Print(FFtInv);
    Mat_A_equal_BxC(A, TFt, FFtInv);
}

void BlendTowardsAffine(Fvector3d ***current, Fvector3d ***reference, MatrixStruct *A, float ratio, int X, int Y,
                        int Z, AffineBlendRounding rounding, unsigned char ***mask)
{
    BlendTowardsAffineAt(
        current, [reference](int z, int x, int y) -> const Fvector3d & { return reference[z][x][y]; }, A, ratio, X,
        Y, Z, rounding, mask);
}
