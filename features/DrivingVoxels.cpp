#include "DrivingVoxels.h"
#include "OutputNames.h"

#include "common.h"

#include <vector>

int SetupMaskImage(unsigned char ****images, int subjectNum, int ***index, Ivector3d *brainPoints, int X, int Y,
                   int Z, int e)
{
    // Tissue in any subject (the sum of the labels is positive exactly there).
    const size_t total = static_cast<size_t>(X) * Y * Z;
    auto at = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };
    std::vector<unsigned char> mask(total, 0);
    for (int s = 0; s < subjectNum; ++s)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    if (images[s][z][x][y] > 0)
                        mask[at(z, x, y)] = 1;

    // A voxel is a brain point when the cube of half-width e around it, clipped
    // to the volume, holds tissue. The cube test separates into three 1D window
    // tests (y, then x, then z), each answering "any hit within e along this axis".
    auto dilateAxis = [&](int n, auto indexOf, int outerA, int outerB) {
        std::vector<unsigned char> line(static_cast<size_t>(n));
        for (int a = 0; a < outerA; ++a)
            for (int b = 0; b < outerB; ++b) {
                int last = -1000000; // position of the latest hit seen so far
                for (int i = 0; i < n; ++i)
                    line[i] = mask[indexOf(a, b, i)];
                // Forward pass: distance to the nearest hit at or before i.
                std::vector<int> fwd(static_cast<size_t>(n)), bwd(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) {
                    if (line[i])
                        last = i;
                    fwd[i] = i - last;
                }
                last = 1000000;
                for (int i = n - 1; i >= 0; --i) {
                    if (line[i])
                        last = i;
                    bwd[i] = last - i;
                }
                for (int i = 0; i < n; ++i)
                    mask[indexOf(a, b, i)] = (fwd[i] <= e || bwd[i] <= e) ? 1 : 0;
            }
    };
    dilateAxis(Y, [&](int z, int x, int y) { return at(z, x, y); }, Z, X);
    dilateAxis(X, [&](int z, int y, int x) { return at(z, x, y); }, Z, Y);
    dilateAxis(Z, [&](int x, int y, int z) { return at(z, x, y); }, X, Y);

    int k = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                if (mask[at(z, x, y)]) {
                    index[z][x][y] = k;
                    brainPoints[k] = {x, y, z};
                    ++k;
                } else {
                    index[z][x][y] = -1;
                }
            }
    return k;
}

bool IsDrivingPoint(const ImgAttribute &a, const Threshold &t)
{
    if (a.Edge == 0)
        return false;
    const int bandLow = static_cast<int>(t.GeomBand_UP / 1.1);
    return a.Geom > t.Geom_UP || (a.Geom < t.GeomBand_UP && a.Geom > bandLow) || a.VNvlm > t.VNvlm_UP ||
           a.CSFBG > t.CSFBG_UP;
}

int ComputeSubjectDrivingPointNum(ImgAttribute *attributes, Threshold t, int brainPointNum, bool /*dump*/)
{
    int n = 0;
    for (int k = 0; k < brainPointNum; ++k)
        n += IsDrivingPoint(attributes[k], t);
    return n;
}

int SelectSubjectDrivingPoint(Ivector3d *driving, ImgAttribute *attributes, Threshold t, Ivector3d *brainPoints,
                              int brainPointNum, int X, int Y, int Z, bool dump)
{
    int n = 0;
    for (int k = 0; k < brainPointNum; ++k)
        if (IsDrivingPoint(attributes[k], t))
            driving[n++] = brainPoints[k];
    if (dump) {
        UCVolume marks(UCalloc3d(X, Y, Z), Z, X);
        for (int i = 0; i < n; ++i)
            marks[driving[i].z][driving[i].x][driving[i].y] = 255;
        WriteUCImg(DiagnosticPath("", "Obj_Driving_Point.img").c_str(), marks, X, Y, Z);
    }
    return n;
}

Threshold InitialDrivingThreshold()
{
    return Threshold{229, 102, 21, 0, 63};
}

Threshold LateDrivingThreshold(float r)
{
    Threshold t{};
    t.Geom_UP = static_cast<unsigned char>(static_cast<int>((1.0 - r) * 229.5));
    t.GeomBand_UP = static_cast<unsigned char>(static_cast<int>(2.0 * r * 102));
    t.VNvlm_UP = 63;
    t.CSFBG_UP = 63;
    return t;
}
