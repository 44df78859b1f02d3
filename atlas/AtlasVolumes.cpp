/*
 * Works voxel by voxel on volumes the caller has allocated: it averages byte subjects into a float
 * mean, scores how far images lie apart, turns floats into bytes and combines displacement fields.
 * Nothing is kept between calls, so the order of steps is up to the caller. For the centred mean,
 * fields are added up with AddField, their average is inverted by InverseDisplacement, and
 * ComposeAfter joins that inverse with each subject's field. FieldLengthOver measures how long a
 * field's displacements are inside a mask.
 */
#include "AtlasVolumes.h"

#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

unsigned char ToByte(float v)
{
    // Written as a negated test so that NaN also ends up as 0; converting NaN to int would be
    // undefined.
    if (!(v > 0.0f))
        return 0;
    if (v >= 255.0f)
        return 255;
    // The fraction is dropped, not rounded: 254.9 becomes 254.
    return static_cast<unsigned char>(static_cast<int>(v));
}

// Sums the subjects voxel by voxel in subject order, each times its weight
// (1 without weights), then divides by divisor.
void SumSubjects(const std::vector<unsigned char ***> &subjects, const float *w, float divisor, float ***mean,
                 int X, int Y, int Z)
{
    const int n = static_cast<int>(subjects.size());
#pragma omp parallel for schedule(static)
    // Each thread owns whole z slices of the mean, so no two threads write the same row and no
    // locking is needed.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x) {
            float *m = mean[z][x];
            for (int y = 0; y < Y; ++y)
                m[y] = 0.0f;
            // Subjects are added one after another in list order. Float addition depends on order,
            // so adding them in parallel could change the last digits.
            for (int i = 0; i < n; ++i) {
                const unsigned char *s = subjects[i][z][x];
                if (w) {
                    const float wi = w[i];
                    for (int y = 0; y < Y; ++y)
                        m[y] += wi * static_cast<float>(s[y]);
                } else {
                    for (int y = 0; y < Y; ++y)
                        m[y] += static_cast<float>(s[y]);
                }
            }
            // The plain mean divides here: values 10, 20 and 40 sum to 70 and give 23.33. The
            // weighted mean passes 1 and skips the step, so its weights must already sum to 1.
            if (divisor != 1.0f)
                for (int y = 0; y < Y; ++y)
                    m[y] /= divisor;
        }
}

} // namespace

void PlainMean(const std::vector<unsigned char ***> &subjects, float ***mean, int X, int Y, int Z)
{
    // With no subjects the mean is left as it was, which avoids dividing 0 by 0.
    if (!subjects.empty())
        SumSubjects(subjects, nullptr, static_cast<float>(subjects.size()), mean, X, Y, Z);
}

void WeightedMean(const std::vector<unsigned char ***> &subjects, const float *w, float ***mean, int X, int Y, int Z)
{
    // An empty list clears the mean to 0 here, unlike PlainMean, which leaves it untouched.
    SumSubjects(subjects, w, 1.0f, mean, X, Y, Z);
}

double DistanceToMean(float ***mean, unsigned char ***subject, int X, int Y, int Z)
{
    double sum = 0.0;
    int64_t count = 0;
    // Per-slice partial sums added in slice order keep the result independent
    // of the thread count.
    std::vector<double> sliceSum(Z, 0.0);
    std::vector<int64_t> sliceCount(Z, 0);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z) {
        double s = 0.0;
        int64_t c = 0;
        for (int x = 0; x < X; ++x) {
            const float *m = mean[z][x];
            const unsigned char *v = subject[z][x];
            // Voxels that are blank in both volumes are not counted, so the size of the background
            // does not dilute the distance. A mean of 51 against a subject value of 0 gives d =
            // 0.2 and adds 0.04.
            for (int y = 0; y < Y; ++y)
                if (m[y] > 0.01f || static_cast<float>(v[y]) > 0.01f) {
                    const double d = (static_cast<double>(m[y]) - v[y]) / 255.0;
                    s += d * d;
                    ++c;
                }
        }
        sliceSum[z] = s;
        sliceCount[z] = c;
    }
    // Runs on one thread after the parallel loop, because the order of these double additions
    // affects the rounding.
    for (int z = 0; z < Z; ++z) {
        sum += sliceSum[z];
        count += sliceCount[z];
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

float ImageDistance(unsigned char ***a, unsigned char ***b, int X, int Y, int Z)
{
    int64_t sum = 0, count = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x) {
            const unsigned char *p = a[z][x];
            const unsigned char *q = b[z][x];
            int64_t s = 0, c = 0;
            for (int y = 0; y < Y; ++y) {
                // The difference stays within -255..255, so its square is at most 65025 and fits
                // an int before it is added to the 64-bit sum.
                const int d = static_cast<int>(p[y]) - static_cast<int>(q[y]);
                s += d * d;
                // The bitwise or is non-zero when either byte is. For the voxel pairs (3, 0) and
                // (0, 0) the sum is 9 and the count 1, so the distance is 9 and not 4.5.
                c += (p[y] | q[y]) != 0;
            }
            sum += s;
            count += c;
        }
    if (count == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(count));
}

void ImageDistanceMatrix(const std::vector<unsigned char ***> &volumes, float **dist, int X, int Y, int Z)
{
    const int n = static_cast<int>(volumes.size());
    // The upper triangle is flattened into one list so that a single parallel loop can share it
    // out; 4 volumes give 6 pairs.
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            dist[i][j] = 0.0f;
        for (int j = i + 1; j < n; ++j)
            pairs.emplace_back(i, j);
    }
    const int count = static_cast<int>(pairs.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int k = 0; k < count; ++k) {
        const int i = pairs[k].first, j = pairs[k].second;
        const float d = ImageDistance(volumes[i], volumes[j], X, Y, Z);
        // The two mirrored cells belong to this pair alone, so threads never write the same
        // element.
        dist[i][j] = d;
        dist[j][i] = d;
    }
}

void FloatsToBytes(float ***in, unsigned char ***out, int X, int Y, int Z)
{
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                out[z][x][y] = ToByte(in[z][x][y]);
}

void WriteFloatVolumeAsBytes(const char *path, float ***v, int X, int Y, int Z)
{
    // The conversion goes into a temporary byte volume, leaving the caller's floats unchanged.
    UCVolume bytes(UCalloc3d(X, Y, Z), Z, X);
    FloatsToBytes(v, bytes, X, Y, Z);
    WriteUCImg(path, bytes, X, Y, Z);
}

// ---------------------------------------------------------------- the centred mean

void AddField(Fvector3d ***field, Fvector3d ***sum, int X, int Y, int Z)
{
#pragma omp parallel for schedule(static)
    // Only adds: the caller clears sum before the first field and divides by the number of fields
    // afterwards to get an average.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                sum[z][x][y].x += field[z][x][y].x;
                sum[z][x][y].y += field[z][x][y].y;
                sum[z][x][y].z += field[z][x][y].z;
            }
}

// The field a must not share storage with v, since v is overwritten first while a is still sampled
// in later steps. The iteration settles when a changes by less than one voxel from a voxel to its
// neighbour.
void InverseDisplacement(Fvector3d ***a, Fvector3d ***v, int X, int Y, int Z, int steps)
{
    FieldVolume next(Fvector3dalloc3d(X, Y, Z), Z, X);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                v[z][x][y].x = -a[z][x][y].x;
                v[z][x][y].y = -a[z][x][y].y;
                v[z][x][y].z = -a[z][x][y].z;
            }
    // The starting guess counts as the first step, so steps = 1 returns plain -a. In one dimension
    // with a(x) = 0.1x, at x = 10 the guess is -1, the second step gives -0.9 and the third -0.91,
    // closing in on -0.909.
    for (int s = 1; s < steps; ++s) {
        Fvector3d ***n = next.get();
#pragma omp parallel for schedule(static)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    const Fvector3d d = v[z][x][y];
                    const Fvector3d at = SampleFieldTrilinear(a, X, Y, Z, static_cast<float>(x) + d.x,
                                                              static_cast<float>(y) + d.y,
                                                              static_cast<float>(z) + d.z);
                    n[z][x][y].x = -at.x;
                    n[z][x][y].y = -at.y;
                    n[z][x][y].z = -at.z;
                }
#pragma omp parallel for schedule(static)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    v[z][x][y] = n[z][x][y];
    }
}

// The result may be written over v, because each voxel reads only its own v before writing. It
// must not be written over u, which is sampled at other voxels.
void ComposeAfter(Fvector3d ***u, Fvector3d ***v, Fvector3d ***out, int X, int Y, int Z)
{
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = v[z][x][y];
                const Fvector3d at = SampleFieldTrilinear(u, X, Y, Z, static_cast<float>(x) + d.x,
                                                          static_cast<float>(y) + d.y, static_cast<float>(z) + d.z);
                // If v moves a voxel by 1 along x and u at the shifted point adds 2, the composed
                // displacement is 3.
                out[z][x][y] = {d.x + at.x, d.y + at.y, d.z + at.z};
            }
}

FieldLength FieldLengthOver(Fvector3d ***field, float ***mask, int X, int Y, int Z)
{
    FieldLength r;
    double sum = 0.0;
    long long count = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                // A NaN in the mask fails the comparison and is skipped too.
                if (!(mask[z][x][y] > 0.01f))
                    continue;
                const Fvector3d d = field[z][x][y];
                const double len = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                                             static_cast<double>(d.z) * d.z);
                sum += len;
                r.largest = std::max(r.largest, len);
                ++count;
            }
    r.mean = count ? sum / static_cast<double>(count) : 0.0;
    return r;
}
