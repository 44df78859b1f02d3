// Edge detection: kernels, the 2D pass (border, thinning, orientation, dump)
// and the combination of slice orientations.
#include "Alg_CannyEdgeDetection.h"
#include "IntensityTestSupport.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Image = std::vector<unsigned char>;

// All three images hold W * H bytes in row-major order, so pixel (row, col) sits at row * W + col,
// the layout the tests index directly.
struct PassResult {
    Image magnitude, edge, orientation;
};

// Runs one 2D pass with a detector of its own, so calls from several threads share no object. The
// pass also writes diagnostics/canny2D.img relative to the current directory, which is why the
// callers run under the temporary directory fixture.
PassResult RunPass(float sigma, int W, int H, const Image &image)
{
    // The vectors start out zeroed, so a pixel that the pass leaves unwritten reads as 0 and not
    // as garbage.
    PassResult r{Image(W * H), Image(W * H), Image(W * H)};
    Alg_CannyEdgeDetection canny;
    canny.Canny_core(sigma, W, H, image.data(), r.magnitude.data(), r.edge.data(), r.orientation.data());
    return r;
}

// Reinterprets the whole file as floats in the machine's own byte order. A file that cannot be
// opened yields an empty vector rather than an error, so callers must check the size before
// indexing.
std::vector<float> ReadFloats(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division rounds down: a trailing partial float is left out of the copy and then reported
    // by the remainder check below.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(bytes.size() % sizeof(float), 0u);
    return values;
}

// Deterministic pseudo-random bytes.
Image NoiseImage(int W, int H, uint32_t seed)
{
    Image img(W * H);
    for (auto &b : img) {
        // A linear congruential step that relies on uint32_t wrapping modulo 2^32. The pixel takes
        // the top byte because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return img;
}

// Owns a volume with square N by N slices, addressed as v[z][x][y]. Copying is disabled because
// two copies would free the same memory.
struct VolumeBox {
    unsigned char ***v;
    int N, Z;
    VolumeBox(int N_, int Z_) : v(UCalloc3d(N_, N_, Z_)), N(N_), Z(Z_) {}
    // The argument order differs between the pair: allocation takes x, y, z sizes, while the
    // release takes the z size first and then the x size.
    ~VolumeBox() { UCfree3d(v, Z, N); }
    VolumeBox(const VolumeBox &) = delete;
    VolumeBox &operator=(const VolumeBox &) = delete;
    int nonZero() const
    {
        int c = 0;
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    c += v[z][x][y] != 0;
        return c;
    }
};

} // namespace

// ---------------------------------------------------------------- kernels

TEST(CannyKernels, Sigma15MatchesTheKnownFigures)
{
    double g[Alg_CannyEdgeDetection::MaxKernelLength] = {};
    double d[Alg_CannyEdgeDetection::MaxKernelLength] = {};
    // Only one side of each kernel is stored, with index 0 at the centre. Length 5 therefore means
    // offsets 0 to 4, or 9 taps once mirrored.
    ASSERT_EQ(Alg_CannyEdgeDetection::BuildKernels(1.5f, g, d), 5);
    const double gExpected[] = {0.514, 0.419, 0.225, 0.080, 0.019};
    const double dExpected[] = {0.0, -0.363, -0.382, -0.196, -0.058};
    // The expected figures are rounded to three decimals, so the tolerance has to be wider than
    // 0.0005.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(g[i], gExpected[i], 0.0015) << "g[" << i << "]";
        EXPECT_NEAR(d[i], dExpected[i], 0.0015) << "d[" << i << "]";
    }
}

TEST(CannyKernels, LengthAndNormalisationForSeveralWidths)
{
    struct Case {
        float sigma;
        int n;
    };
    // 0.3 and 0.5: G(2) is already below 0.005, the length still is 2.
    const Case cases[] = {{0.3f, 2}, {0.5f, 2}, {1.0f, 4}, {1.5f, 5}, {3.0f, 10}, {10.0f, 20}};
    // For widths 1.0, 1.5 and 3.0 the length agrees with the first i at which exp(-i*i /
    // (2*sigma*sigma)) falls below 0.005. With 1.5 that is 0.0286 at i = 4 and 0.0039 at i = 5,
    // hence 5.
    for (const Case &c : cases) {
        double g[Alg_CannyEdgeDetection::MaxKernelLength] = {};
        double d[Alg_CannyEdgeDetection::MaxKernelLength] = {};
        const int n = Alg_CannyEdgeDetection::BuildKernels(c.sigma, g, d);
        EXPECT_EQ(n, c.n) << "sigma " << c.sigma;
        // The centre tap counts half because it belongs to both sides. A half sum of 1 means that
        // the mirrored smoothing kernel sums to 2, a factor the edge strength figures further down
        // depend on.
        double half = 0.5 * g[0], abs = 0.0;
        for (int i = 1; i < n; ++i) {
            half += g[i];
            abs += std::fabs(d[i]);
            EXPECT_LT(d[i], 0.0) << "sigma " << c.sigma << " d[" << i << "]";
        }
        EXPECT_NEAR(half, 1.0, 1e-12) << "sigma " << c.sigma;
        EXPECT_NEAR(abs, 1.0, 1e-12) << "sigma " << c.sigma;
        EXPECT_EQ(d[0], 0.0);
    }
}

// Zero is the boundary case: it must be refused just like a negative width, and with the same
// exception type.
TEST(CannyKernels, NonPositiveWidthIsRejected)
{
    double g[Alg_CannyEdgeDetection::MaxKernelLength] = {};
    double d[Alg_CannyEdgeDetection::MaxKernelLength] = {};
    EXPECT_THROW(Alg_CannyEdgeDetection::BuildKernels(0.0f, g, d), std::invalid_argument);
    EXPECT_THROW(Alg_CannyEdgeDetection::BuildKernels(-1.5f, g, d), std::invalid_argument);
}

// ---------------------------------------------------------------- 2D pass

using CannyPass = InWorkingDirectory;

// Covers both ends of the byte range as well as values between them. Only the edge image is
// checked, so the test promises nothing about magnitude or orientation on flat input.
TEST_F(CannyPass, ConstantImagesHaveNoEdgePixels)
{
    for (int value : {0, 1, 100, 255}) {
        const PassResult r = RunPass(1.5f, 30, 26, Image(30 * 26, static_cast<unsigned char>(value)));
        for (size_t p = 0; p < r.edge.size(); ++p)
            ASSERT_EQ(r.edge[p], 0) << "value " << value << " pixel " << p;
    }
}

TEST_F(CannyPass, NoEdgePixelWithinKernelLengthOfTheBorder)
{
    struct Case {
        float sigma;
        int n, W, H;
    };
    // Here n is the kernel length for that sigma and must agree with the lengths in the kernel
    // test, since it sets the width of the empty border.
    const Case cases[] = {{1.5f, 5, 40, 30}, {1.0f, 4, 25, 33}, {0.5f, 2, 16, 16}};
    for (const Case &c : cases) {
        const PassResult r = RunPass(c.sigma, c.W, c.H, NoiseImage(c.W, c.H, 7u));
        int inside = 0;
        for (int row = 0; row < c.H; ++row)
            for (int col = 0; col < c.W; ++col) {
                const int p = row * c.W + col;
                // With H = 30 and n = 5 the border is rows 0 to 4 and 25 to 29, which leaves rows
                // 5 to 24 free to hold edges.
                const bool border = row < c.n || row >= c.H - c.n || col < c.n || col >= c.W - c.n;
                if (border) {
                    EXPECT_EQ(r.edge[p], 0) << "sigma " << c.sigma << " at " << row << "," << col;
                    EXPECT_EQ(r.magnitude[p], 0) << "sigma " << c.sigma << " at " << row << "," << col;
                    EXPECT_EQ(r.orientation[p], 0) << "sigma " << c.sigma << " at " << row << "," << col;
                } else {
                    inside += r.edge[p] != 0;
                }
            }
        // Without this check a pass that returned nothing but zeros would satisfy every border
        // expectation.
        EXPECT_GT(inside, 0) << "noise must produce some edges, sigma " << c.sigma;
    }
}

// A step between two flat regions: every edge pixel lies on the step, the
// ridge is one pixel wide across the step, and away from the border (where the
// zero margins of the smoothed images dominate the gradient) it is unbroken.
TEST_F(CannyPass, StepEdgeGivesAOnePixelRidge)
{
    const int W = 36, H = 36, n = 5;
    // With n = 5 and H = 36 this gives 8 to 27, which is symmetric about the middle. One range
    // serves rows and columns alike because the image is square.
    const int firstClear = 2 * n - 2, lastClear = H - 2 * n + 1;
    enum Kind { AlongColumns, AlongRows, Diagonal, AntiDiagonal };
    for (Kind kind : {AlongColumns, AlongRows, Diagonal, AntiDiagonal}) {
        Image img(W * H);
        auto high = [&](int r, int c) {
            switch (kind) {
            case AlongColumns: return c >= 18;
            case AlongRows: return r >= 18;
            case Diagonal: return r + c >= 36;
            default: return c - r >= 0;
            }
        };
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                img[r * W + c] = high(r, c) ? 200 : 50;
        const PassResult res = RunPass(1.5f, W, H, img);

        // Offset of one step across the edge (the gradient direction).
        const int dr = (kind == AlongColumns) ? 0 : 1;
        // The resulting (dr, dc) are (0, 1), (1, 0), (1, 1) and (1, -1) in the order of the enum.
        // On the diagonals one offset changes r + c or c - r by 2, so both pixel diagonals on
        // either side of the step count as lying on it.
        const int dc = (kind == AlongRows) ? 0 : (kind == AntiDiagonal ? -1 : 1);
        // Staying n pixels away from the border also keeps the neighbours at plus and minus (dr,
        // dc) inside the image.
        for (int r = n; r < H - n; ++r)
            for (int c = n; c < W - n; ++c) {
                // Pixels without an edge are skipped, so this loop alone would accept an empty
                // result. The loop over the clear range below is what demands that the ridge
                // exists.
                if (!res.edge[r * W + c])
                    continue;
                const bool onStep = high(r, c) != high(r + dr, c + dc) || high(r, c) != high(r - dr, c - dc);
                EXPECT_TRUE(onStep) << "kind " << kind << " at " << r << "," << c;
                EXPECT_EQ(res.edge[(r + dr) * W + c + dc], 0) << "kind " << kind << " at " << r << "," << c;
                EXPECT_EQ(res.edge[(r - dr) * W + c - dc], 0) << "kind " << kind << " at " << r << "," << c;
            }

        for (int i = firstClear; i <= lastClear; ++i) {
            if (kind == AlongColumns) {
                // Equal gradients on both sides of the step: the last low column wins.
                for (int c = 0; c < W; ++c)
                    EXPECT_EQ(res.edge[i * W + c] != 0, c == 17) << "row " << i << " column " << c;
            } else if (kind == AlongRows) {
                // Across rows the first high row wins.
                for (int r = 0; r < H; ++r)
                    EXPECT_EQ(res.edge[r * W + i] != 0, r == 18) << "column " << i << " row " << r;
            } else {
                // A diagonal ridge may move sideways in a staircase, so its exact column is not
                // fixed. One or two pixels per row still rules out both gaps and thick lines.
                int inRow = 0;
                for (int c = 0; c < W; ++c)
                    inRow += res.edge[i * W + c] != 0;
                EXPECT_GE(inRow, 1) << "kind " << kind << " row " << i;
                EXPECT_LE(inRow, 2) << "kind " << kind << " row " << i;
            }
        }
    }
}

TEST_F(CannyPass, EdgeStrengthAndOrientationOfAStraightStep)
{
    const int W = 32, H = 32;
    Image columns(W * H), rows(W * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            // The same step is laid once across the columns and once across the rows, so that the
            // strengths of the two directions can be compared.
            columns[r * W + c] = c >= 16 ? 200 : 50;
            rows[r * W + c] = r >= 16 ? 200 : 50;
        }
    const PassResult across = RunPass(1.5f, W, H, columns);
    const PassResult down = RunPass(1.5f, W, H, rows);
    // The ridge sits on the last low column, or on the first high row; the
    // smoothing kernel sums to 2, so the step of 150 becomes a derivative of
    // 300 there, and 1.5 times that is capped at 255.
    for (int r = 10; r < 22; ++r) {
        // Rows 10 to 21 lie inside the clear range 2n - 2 = 8 to H - 2n + 1 = 23. Index p is
        // column 15 of row r, while q below is row 16 of column r.
        const int p = r * W + 15;
        ASSERT_NE(across.edge[p], 0) << "row " << r;
        // A surviving edge pixel keeps its gradient strength instead of a plain marker, which is
        // what lets the 3D combination take maxima.
        EXPECT_EQ(across.edge[p], across.magnitude[p]);
        EXPECT_EQ(across.edge[p], 255);
        EXPECT_EQ(across.orientation[p], 113); // atan2(a > 0, 0) = pi/2
        const int q = 16 * W + r;
        ASSERT_NE(down.edge[q], 0) << "column " << r;
        EXPECT_EQ(down.orientation[q], 75); // atan2(0, b > 0) = 0
        EXPECT_EQ(down.edge[q], across.edge[p]);
    }
}

TEST_F(CannyPass, ColumnDerivativeIsDumpedAsFloats)
{
    const int W = 24, H = 20;
    Image img(W * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            img[r * W + c] = c >= 12 ? 180 : 20;
    // The returned images are ignored because this test is about the file that the pass leaves
    // behind.
    RunPass(1.5f, W, H, img);
    const std::vector<float> dc = ReadFloats("diagnostics/canny2D.img");
    ASSERT_EQ(dc.size(), static_cast<size_t>(W * H));
    for (int r = 0; r < H; ++r) {
        // Nothing is computed in the first n - 1 columns.
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(dc[r * W + c], 0.0f);
        // With n = 5 the rows 0 to 3 and 16 to 19 stay zero, and rows 4 to 15 carry values.
        if (r >= 4 && r <= H - 5) {
            // By the reckoning of the straight step test the difference of 160 gives about 320
            // here, so 100 is a loose lower bound. Columns 11 and 12 match because every non-zero
            // offset around either one pairs a high pixel with a low one.
            EXPECT_GT(dc[r * W + 11], 100.0f) << "row " << r;
            EXPECT_FLOAT_EQ(dc[r * W + 11], dc[r * W + 12]) << "row " << r;
        } else {
            EXPECT_EQ(dc[r * W + 11], 0.0f) << "row " << r;
        }
    }
}

TEST_F(CannyPass, ConcurrentPassesLeaveOneWholeDump)
{
    const int Wa = 40, Ha = 36, Wb = 28, Hb = 24;
    const Image a = NoiseImage(Wa, Ha, 3u), b = NoiseImage(Wb, Hb, 11u);
    // The single runs give the reference dumps. Their sizes differ, 40 * 36 against 28 * 24
    // floats, so a file mixed from both passes could match neither.
    RunPass(1.5f, Wa, Ha, a);
    const std::vector<float> dumpA = ReadFloats("diagnostics/canny2D.img");
    RunPass(1.5f, Wb, Hb, b);
    const std::vector<float> dumpB = ReadFloats("diagnostics/canny2D.img");
    ASSERT_NE(dumpA.size(), dumpB.size());

    // The thread count is saved and put back so that later tests in the same process are not
    // affected.
    const int before = omp_get_max_threads();
    omp_set_num_threads(2);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < 16; ++i) {
        if (i % 2)
            RunPass(1.5f, Wa, Ha, a);
        else
            RunPass(1.5f, Wb, Hb, b);
    }
    omp_set_num_threads(before);
    const std::vector<float> last = ReadFloats("diagnostics/canny2D.img");
    // Which pass finishes last is left to the scheduler, so either dump is right as long as it is
    // complete.
    EXPECT_TRUE(last == dumpA || last == dumpB);
}

// ---------------------------------------------------------------- 3D combination

using CannyVolume = InWorkingDirectory;

TEST_F(CannyVolume, ConstantVolumeGivesNoEdges)
{
    for (int value : {0, 90, 255}) {
        VolumeBox in(24, 16), out(24, 16);
        for (int z = 0; z < 16; ++z)
            for (int x = 0; x < 24; ++x)
                for (int y = 0; y < 24; ++y)
                    in.v[z][x][y] = static_cast<unsigned char>(value);
        Alg_CannyEdgeDetection canny;
        // Switching the y-slice pass on means that all three slice orientations are tried on flat
        // input.
        canny.Cubic_edgeDetectionBythree2DcannyMethod(in.v, out.v, 1.5f, Alg_CannyEdgeDetection::YSlicePassOn, 24, 16);
        EXPECT_EQ(out.nonZero(), 0) << "value " << value;
    }
}

TEST_F(CannyVolume, StepAcrossYGivesOneRidgePlane)
{
    const int N = 24, Z = 22, n = 5;
    VolumeBox in(N, Z), out(N, Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                in.v[z][x][y] = y >= 12 ? 200 : 50;
    Alg_CannyEdgeDetection canny;
    canny.Cubic_edgeDetectionBythree2DcannyMethod(in.v, out.v, 1.5f, 0, N, Z);
    // z slices see the step for x away from the border, x slices for z away
    // from the border; the zero margins of the smoothed slices hide it within
    // 2n - 2 of the border.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                // For n = 5 this is x from 8 to 15, or z from 8 to 13. One pass is enough because
                // the results are combined by maximum: (z, x) = (10, 2) is covered through the x
                // slices, while (2, 2) is covered by neither.
                const bool covered = (x >= 2 * n - 2 && x <= N - 2 * n + 1) || (z >= 2 * n - 2 && z <= Z - 2 * n + 1);
                const bool expected = y == 11 && covered;
                EXPECT_EQ(out.v[z][x][y] != 0, expected) << z << "," << x << "," << y;
            }
}

// The combination is the voxel-wise maximum of the slice passes; the y-slice
// pass counts only when the switch is 250.
TEST_F(CannyVolume, CombinationAndYSliceSwitch)
{
    const int N = 28, Z = 18;
    unsigned char ***phantom = MakeEllipsoidPhantom(N, N, Z, 90, 210, 1.5);
    Alg_CannyEdgeDetection canny;

    // The three passes one by one.
    VolumeBox zPass(N, Z), xPass(N, Z), yPass(N, Z);
    // One set of buffers serves both slice shapes, N * N = 784 and N * Z = 504 pixels, so it is
    // sized for the larger.
    const int largest = N * std::max(N, Z);
    Image img(largest), mag(largest), edge(largest), ori(largest);
    for (int z = 0; z < Z; ++z) {
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                img[x * N + y] = phantom[z][x][y];
        // The buffer is reused from slice to slice. Clearing it keeps an edge of the previous
        // slice out of any pixel that the pass does not write.
        std::fill(edge.begin(), edge.end(), 0);
        canny.Canny_core(1.5f, N, N, img.data(), mag.data(), edge.data(), ori.data());
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                zPass.v[z][x][y] = edge[x * N + y];
    }
    for (int x = 0; x < N; ++x) {
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < N; ++y)
                img[z * N + y] = phantom[z][x][y];
        std::fill(edge.begin(), edge.end(), 0);
        // The width is the y extent and the height is Z, matching the z * N + y layout filled
        // above. The y slices use the same shape with x as the column.
        canny.Canny_core(1.5f, N, Z, img.data(), mag.data(), edge.data(), ori.data());
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < N; ++y)
                xPass.v[z][x][y] = edge[z * N + y];
    }
    for (int y = 0; y < N; ++y) {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                img[z * N + x] = phantom[z][x][y];
        std::fill(edge.begin(), edge.end(), 0);
        canny.Canny_core(1.5f, N, Z, img.data(), mag.data(), edge.data(), ori.data());
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                yPass.v[z][x][y] = edge[z * N + x];
    }

    // The neighbours 249 and 251 show that the switch is an exact comparison and not a threshold.
    for (int sw : {0, 1, 249, 250, 251}) {
        VolumeBox out(N, Z);
        // Stale content must be overwritten by the z pass.
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    out.v[z][x][y] = 7;
        canny.Cubic_edgeDetectionBythree2DcannyMethod(phantom, out.v, 1.5f, sw, N, Z);
        int differsFromTwoPasses = 0;
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    unsigned char expected = std::max(zPass.v[z][x][y], xPass.v[z][x][y]);
                    // Kept before the y pass is merged in, so that its contribution can be counted
                    // separately.
                    const unsigned char twoPasses = expected;
                    if (sw == 250)
                        expected = std::max(expected, yPass.v[z][x][y]);
                    ASSERT_EQ(out.v[z][x][y], expected) << "switch " << sw << " at " << z << "," << x << "," << y;
                    differsFromTwoPasses += out.v[z][x][y] != twoPasses;
                }
        if (sw == 250) {
            // If the y slices added nothing here, the loop could not tell whether the switch had
            // any effect.
            EXPECT_GT(differsFromTwoPasses, 0) << "the y-slice pass must add edges on this phantom";
        }
    }
    UCfree3d(phantom, Z, N);
}

TEST(CannySlices, SquareSlicesAreRequired)
{
    EXPECT_TRUE(CannySlicesAreSquare(64, 64));
    EXPECT_FALSE(CannySlicesAreSquare(64, 60));
    EXPECT_NO_THROW(RequireSquareCannySlices(256, 256));
    // The exception is caught by hand because its text matters too: it has to name both sizes so
    // that the user can see which dimensions clash.
    try {
        RequireSquareCannySlices(256, 192);
        FAIL() << "non-square slices must be rejected";
    } catch (const std::invalid_argument &e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("256"), std::string::npos) << text;
        EXPECT_NE(text.find("192"), std::string::npos) << text;
    }
}
