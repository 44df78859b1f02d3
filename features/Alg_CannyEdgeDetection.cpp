/*
 * Finds edges in a volume by running a 2D Canny-style detector over its slices along all three
 * axes and keeping the strongest response at each voxel. For each slice, Canny_core has
 * BuildKernels make the smoothing and derivative kernels, smooths, differentiates, and keeps the
 * pixels whose gradient is a local maximum along its own direction; there is no thresholding step.
 * The volume routine owns the slice buffers and clears the edge buffer between passes, since
 * Canny_core writes to it only at edges. Passes may run at once for several subjects; what they
 * share is the diagnostic file canny2D.img, guarded by a mutex.
 */
#include "Alg_CannyEdgeDetection.h"
#include "OutputNames.h"

#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double Pi = 3.14159265358979323846;

// Serialises the writing of "canny2D.img": passes of several subjects may run
// at once, and the file must always hold one whole pass.
std::mutex canny2DDumpLock;

// Not normalised: the peak at x = 0 is 1, which makes the cut-off in BuildKernels a fraction of
// the peak.
float Gauss(float x, float sigma)
{
    return std::exp(-x * x / (2.0f * sigma * sigma));
}

// The images come from calloc, so they must be released with free and not with delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using FloatImage = std::unique_ptr<float, FreeDeleter>;

// Zero-filled working image; names the array on standard error before failing.
FloatImage WorkingImage(size_t count, const char *failureText)
{
    // calloc may return null for a size of zero, so at least one element is requested; null then
    // always means that memory ran out.
    float *p = static_cast<float *>(std::calloc(count > 0 ? count : 1, sizeof(float)));
    if (!p) {
        std::fputs(failureText, stderr);
        throw std::bad_alloc();
    }
    return FloatImage(p);
}

} // namespace

bool CannySlicesAreSquare(int X, int Y)
{
    return X == Y;
}

// The volume routine takes a single N for both x and y, so unequal sizes would make it read past a
// row or miss part of it. Callers can use this check to stop with a message instead.
void RequireSquareCannySlices(int X, int Y)
{
    if (!CannySlicesAreSquare(X, Y))
        throw std::invalid_argument("The intensity-based registration needs square slices (X = Y), but the volumes are "
                                    + std::to_string(X) + " x " + std::to_string(Y) + " voxels in-plane.");
}

// Fills one half of each kernel, centre at index 0, and returns the number n of entries used; the
// full kernel spans 2n - 1 pixels. Both arrays must hold MaxKernelLength values. With sigma 1 the
// Gaussian is 0.011 at 3 and 0.0003 at 4, so n is 4 if the maximum length allows it.
int Alg_CannyEdgeDetection::BuildKernels(float sigma, double *g, double *d)
{
    // The negated comparison also refuses NaN; the second test refuses infinity.
    if (!(sigma > 0.0f) || !std::isfinite(sigma))
        throw std::invalid_argument("The Gaussian width of the edge detection must be a positive number.");
    int n = MaxKernelLength;
    for (int i = 0; i < MaxKernelLength; ++i) {
        const float fi = static_cast<float>(i);
        // The tail ends where the Gaussian falls to 0.005 of its peak, but never before index 2,
        // so that even a very narrow kernel has a neighbour to differentiate with. If the limit is
        // not reached, n stays at the maximum.
        if (Gauss(fi, sigma) <= 0.005f && i >= 2) {
            n = i;
            break;
        }
        // Averages the Gaussian at the pixel's centre and its two borders. The constant factor in
        // g cancels in the division by gsum below. d is 0 at the centre by symmetry and not
        // positive beyond it.
        const float sum3 = Gauss(fi, sigma) + Gauss(fi - 0.5f, sigma) + Gauss(fi + 0.5f, sigma);
        g[i] = (sum3 / 3.0) / (6.283185 * sigma * sigma);
        d[i] = Gauss(fi + 0.5f, sigma) - Gauss(fi - 0.5f, sigma);
    }

    // The centre counts half because the sum covers one side only. After the division the full
    // two-sided kernel adds up to 2, so a flat area of 100 smooths to 200; the scale of the
    // magnitudes includes this factor.
    double gsum = 0.5 * g[0];
    for (int i = 1; i < n; ++i)
        gsum += g[i];
    double dsum = 0.0;
    for (int i = 1; i < n; ++i)
        dsum += std::fabs(d[i]);
    for (int i = 0; i < n; ++i) {
        g[i] /= gsum;
        // A width so small that the derivative kernel vanishes finds no edges.
        if (dsum > 0.0)
            d[i] /= dsum;
    }
    return n;
}

// The image holds H rows of W bytes. Results are written only at least n pixels from the border,
// and edge and orientation only where an edge is found, so the caller must clear what earlier
// calls left. A slice narrower than 2n + 1 pixels in either direction gets no results at all.
void Alg_CannyEdgeDetection::Canny_core(float sigma, int W, int H, const unsigned char *image,
                                        unsigned char *magnitude, unsigned char *edge, unsigned char *orientation)
{
    double g[MaxKernelLength] = {};
    double d[MaxKernelLength] = {};
    const int n = BuildKernels(sigma, g, d);

    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(H);
    FloatImage vHolder = WorkingImage(count, "can't alloc gsmooth_x\n");
    FloatImage sHolder = WorkingImage(count, "can't alloc gsmooth_y\n");
    FloatImage dcHolder = WorkingImage(count, "can't alloc x\n");
    FloatImage drHolder = WorkingImage(count, "can't alloc y\n");
    float *V = vHolder.get();
    float *S = sHolder.get();
    float *Dc = dcHolder.get();
    float *Dr = drHolder.get();

    // Separable smoothing: V along the rows index, S along the columns index.
    for (int r = n - 1; r <= H - n; ++r) {
        for (int c = n - 1; c <= W - n; ++c) {
            const long p = static_cast<long>(r) * W + c;
            double v = g[0] * image[p];
            double s = g[0] * image[p];
            for (int k = 1; k < n; ++k) {
                v += g[k] * (image[p - static_cast<long>(k) * W] + image[p + static_cast<long>(k) * W]);
                s += g[k] * (image[p - k] + image[p + k]);
            }
            V[p] = static_cast<float>(v);
            S[p] = static_cast<float>(s);
        }
    }

    // Derivatives: Dc across the columns of V, Dr across the rows of S.
    for (int r = n - 1; r <= H - n; ++r) {
        for (int c = n - 1; c <= W - n; ++c) {
            const long p = static_cast<long>(r) * W + c;
            double sum = 0.0;
            for (int k = 1; k < n; ++k)
                sum += d[k] * (V[p - k] - V[p + k]);
            Dc[p] = static_cast<float>(sum);
        }
        for (int c = n; c <= W - n - 1; ++c) {
            const long p = static_cast<long>(r) * W + c;
            double sum = 0.0;
            for (int k = 1; k < n; ++k)
                sum += d[k] * (S[p - static_cast<long>(k) * W] - S[p + static_cast<long>(k) * W]);
            Dr[p] = static_cast<float>(sum);
        }
    }

    {
        // The lock covers only the file, so the computation of other passes goes on in parallel.
        // Each call overwrites the file with its column derivative as W * H raw floats, and the
        // last pass to get here is the one that remains.
        std::lock_guard<std::mutex> hold(canny2DDumpLock);
        FileHandle dump(DiagnosticPath("", "canny2D.img").c_str(), "wb");
        dump.writeExactly(Dc, count * sizeof(float));
        dump.finish();
    }

    // Gradient magnitude at every pixel (0 where both derivatives are 0).
    std::vector<double> M(count);
    for (size_t p = 0; p < count; ++p)
        M[p] = std::hypot(static_cast<double>(Dc[p]), static_cast<double>(Dr[p]));

    // Scales by 1.5 and caps at 255. A long straight vertical step of 40 gives a derivative of 80
    // beside it, doubled by the smoothing, and so the byte 120; steps above 85 saturate.
    auto toByte = [](double m) {
        return static_cast<unsigned char>(std::min(255.0, std::floor(1.5 * m)));
    };

    // Non-maximum suppression along the gradient direction.
    for (int r = n; r <= H - n - 1; ++r) {
        for (int c = n; c <= W - n - 1; ++c) {
            const long p = static_cast<long>(r) * W + c;
            const double a = Dc[p];
            const double b = Dr[p];
            const double m = M[p];
            magnitude[p] = toByte(m);

            const double up = M[p - W], down = M[p + W], left = M[p - 1], right = M[p + 1];
            const double upLeft = M[p - W - 1], upRight = M[p - W + 1];
            const double downLeft = M[p + W - 1], downRight = M[p + W + 1];

            bool isEdge;
            // Equal signs of a and b mean that the gradient runs along the up-left to down-right
            // diagonal side, otherwise along the other. The larger component tells which two
            // neighbours enclose the point where the gradient line leaves the pixel, and M is
            // interpolated between them. Both sides are multiplied by that component to avoid a
            // division: for a = 3, b = 4, m = 5, down = 4 and downRight = 2 the test is 10 <= 20,
            // that is 2.5 <= 5.
            if (a * b > 0.0) {
                if (std::fabs(b) > std::fabs(a)) {
                    const double t = std::fabs(m * b);
                    // One side admits equality and the other does not, so of two equal neighbours
                    // across an edge only one is kept. Where m is 0 the strict test fails, and
                    // flat areas give no edge.
                    isEdge = std::fabs(downRight * a - down * (a - b)) <= t
                             && std::fabs(upLeft * a - up * (a - b)) < t;
                } else {
                    const double t = std::fabs(m * a);
                    isEdge = std::fabs(right * (a - b) + downRight * b) <= t
                             && std::fabs(left * (a - b) + upLeft * b) < t;
                }
            } else {
                if (std::fabs(b) > std::fabs(a)) {
                    const double t = std::fabs(m * b);
                    isEdge = std::fabs(upRight * a - up * (a + b)) <= t
                             && std::fabs(downLeft * a - down * (a + b)) < t;
                } else {
                    const double t = std::fabs(m * a);
                    isEdge = std::fabs(upRight * b - right * (a + b)) <= t
                             && std::fabs(downLeft * b - left * (a + b)) < t;
                }
            }
            if (isEdge) {
                edge[p] = toByte(m);
                // Turns the angle, from 0 to 2 pi after the shift, into a byte of at most 150. A
                // gradient purely along the columns, a > 0 and b = 0, gives 113.
                orientation[p] = static_cast<unsigned char>(static_cast<int>((std::atan2(a, b) + Pi) * 24.0));
            }
        }
    }
}

// Volumes are indexed [z][x][y] with N voxels along both x and y. Whatever out held before is
// replaced by the first pass, and the later passes can only raise its values, so the Z pass has to
// stay first.
void Alg_CannyEdgeDetection::Cubic_edgeDetectionBythree2DcannyMethod(unsigned char ***in, unsigned char ***out,
                                                                     float sigma, int ySliceSwitch, int N, int Z)
{
    std::printf("\n\nthree 2D Canny edge detector for 3D application, with Guassian sigma=%f\n\n", sigma);

    // Sized for the larger of the N x N and N x Z slices, so that one set of buffers serves all
    // three directions.
    const size_t largest = static_cast<size_t>(N) * static_cast<size_t>(std::max(N, Z));
    std::vector<unsigned char> image(largest), magnitude(largest), edge(largest), orientation(largest);
    auto run = [&](int W, int H) {
        Canny_core(sigma, W, H, image.data(), magnitude.data(), edge.data(), orientation.data());
    };
    // Needed after every pass: edge pixels of the previous slice would otherwise survive wherever
    // the next slice has none.
    auto clearEdge = [&]() { std::fill(edge.begin(), edge.end(), 0); };

    std::printf("\n\nZ dimension\n");
    for (int z = 0; z < Z; ++z) {
        if (z % 10 == 0)
            std::printf("%dth slice\n", z);
        for (int x = 0; x < N; ++x)
            std::memcpy(&image[static_cast<size_t>(x) * N], in[z][x], static_cast<size_t>(N));
        run(N, N);
        for (int x = 0; x < N; ++x)
            std::memcpy(out[z][x], &edge[static_cast<size_t>(x) * N], static_cast<size_t>(N));
        clearEdge();
    }

    std::printf("\n\nX dimension\n");
    for (int x = 0; x < N; ++x) {
        if (x % 10 == 0)
            std::printf("%dth slice\n", x);
        // Here the rows of the slice are z and the columns y, hence a width of N and a height of
        // Z. In a volume too thin in z for the kernel, this pass and the next add no edges.
        for (int z = 0; z < Z; ++z)
            std::memcpy(&image[static_cast<size_t>(z) * N], in[z][x], static_cast<size_t>(N));
        run(N, Z);
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < N; ++y)
                out[z][x][y] = std::max(out[z][x][y], edge[static_cast<size_t>(z) * N + y]);
        clearEdge();
    }

    std::printf("\n\nY dimension\n");
    for (int y = 0; y < N; ++y) {
        if (y % 10 == 0)
            std::printf("%dth slice\n", y);
        // Voxels of one y are not adjacent in memory, so this slice is gathered one by one instead
        // of by rows.
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < N; ++x)
                image[static_cast<size_t>(z) * N + x] = in[z][x][y];
        run(N, Z);
        // The switch decides only whether the edges are merged. The detector has already run
        // either way, so canny2D.img is rewritten by the Y slices even when their edges are
        // dropped.
        if (ySliceSwitch == YSlicePassOn) {
            for (int z = 0; z < Z; ++z)
                for (int x = 0; x < N; ++x)
                    out[z][x][y] = std::max(out[z][x][y], edge[static_cast<size_t>(z) * N + x]);
        }
        clearEdge();
    }
}
