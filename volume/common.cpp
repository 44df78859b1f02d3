/*
 * File access for raw volumes and deformation fields, plus label warping and name helpers.
 * FileHandle picks its route by mode: plain writing goes through a PendingFile and reaches the
 * target only in finish, plain reading accepts regular files only, and other modes use fopen
 * directly. Volumes are stored slice by slice as rows of Y elements, without padding, so readers
 * and writers must agree on X, Y, Z and on the header flag.
 */
#include "common.h"

#include "FileReplace.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

bool readOnly(const char *mode)
{
    return mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

// "w+" is left out because PendingFile opens its descriptor for writing only, and an update stream
// also has to read.
bool replacing(const char *mode)
{
    return mode[0] == 'w' && std::strchr(mode, '+') == nullptr;
}

} // namespace

FILE *myopen(const char *path, const char *mode)
{
    if (readOnly(mode))
        return OpenRegularFileForReading(path, mode);
    errno = 0;
    FILE *f = std::fopen(path, mode);
    if (!f)
        throw FileError::fromErrno(path);
    return f;
}

// With a pending file f_ is only borrowed and the PendingFile closes it; otherwise this handle
// owns the stream. The destructor relies on that difference to avoid closing a stream twice.
FileHandle::FileHandle(const char *path, const char *mode) : path_(path)
{
    if (replacing(mode)) {
        pending_ = std::make_unique<PendingFile>(path, mode);
        f_ = pending_->get();
    } else {
        f_ = myopen(path, mode);
    }
}

FileHandle::~FileHandle()
{
    // An unfinished pending file is removed by its own destructor.
    if (f_ && !pending_)
        std::fclose(f_);
}

void FileHandle::readExactly(void *dst, size_t n)
{
    if (n == 0)
        return;
    errno = 0;
    size_t got = std::fread(dst, 1, n, f_);
    if (got != n) {
        // A short count means either a read error or the end of the file, and only the stream's
        // error flag tells them apart.
        if (std::ferror(f_))
            throw FileError::fromErrno(path_);
        throw FileError(path_, "file is shorter than expected");
    }
}

void FileHandle::writeExactly(const void *src, size_t n)
{
    if (n == 0)
        return;
    errno = 0;
    if (std::fwrite(src, 1, n, f_) != n)
        throw FileError::fromErrno(path_);
}

// Has to be called after the last write: without it a pending file is discarded and the target
// stays as it was. Call it once, since a handle without a pending file passes its stream on to be
// closed.
void FileHandle::finish()
{
    if (pending_) {
        f_ = nullptr;
        pending_->commit();
        return;
    }
    FILE *f = f_;
    // Cleared before the flush because FlushAndClose closes the stream even when it fails, and the
    // destructor must not close it again.
    f_ = nullptr;
    if (const int e = FlushAndClose(f)) {
        errno = e;
        throw FileError::fromErrno(path_);
    }
}

void ReadUCImg(const char *path, unsigned char ***v, int X, int Y, int Z)
{
    FileHandle f(path, "rb");
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            f.readExactly(v[k][i], static_cast<size_t>(Y));
}

void WriteUCImg(const char *path, unsigned char ***v, int X, int Y, int Z)
{
    FileHandle f(path, "wb");
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            f.writeExactly(v[k][i], static_cast<size_t>(Y));
    f.finish();
}

void ReadDeformationField(const char *path, Fvector3d ***fld, int X, int Y, int Z, bool header)
{
    FileHandle f(path, "rb");
    // The two header ints are read to step over them and printed; the arguments alone decide how
    // much is read. A flag that differs from the one used for writing shifts every vector by the
    // size of two ints.
    if (header) {
        int hx = 0, hz = 0;
        f.readExactly(&hx, sizeof hx);
        f.readExactly(&hz, sizeof hz);
        std::printf("image_size=%d ", hx);
        std::printf("z_size=%d\n", hz);
    }
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            f.readExactly(fld[k][i], sizeof(Fvector3d) * static_cast<size_t>(Y));
}

void WriteDeformationField(const char *path, Fvector3d ***fld, int X, int Y, int Z, bool header)
{
    FileHandle f(path, "wb");
    if (header) {
        f.writeExactly(&X, sizeof X);
        f.writeExactly(&Z, sizeof Z);
    }
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            f.writeExactly(fld[k][i], sizeof(Fvector3d) * static_cast<size_t>(Y));
    f.finish();
}

// Divides by the sum, so {1, 3} becomes {0.25, 0.75}. The sum is complete before any entry is
// overwritten, and it must not be 0.
void NormalizeVector(float *v, int n)
{
    if (n < 1)
        return;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += v[i];
    for (int i = 0; i < n; ++i)
        v[i] = v[i] / sum;
}

// Takes the nearest voxel instead of interpolating, because a blend of two labels could be the
// value of a third tissue. The caller takes over the returned volume, as SaveWarpedLabels does by
// handing it to a UCVolume.
unsigned char ***WarpLabelVolume(unsigned char ***labels, Fvector3d ***field, int X, int Y, int Z)
{
    unsigned char ***out = UCalloc3d(X, Y, Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = field[z][x][y];
                float px = d.x + static_cast<float>(x);
                float py = static_cast<float>(y) + d.y;
                float pz = d.z + static_cast<float>(z);
                // Adding 0.5 turns truncation into rounding: x = 3 with d.x = -0.6 gives 2.9 and
                // takes index 2. For X = 10 a position of 9.4 still takes index 9, while 9.5
                // reaches 10 and is skipped. At the low end positions above -1.5 still take index
                // 0.
                const double sx = static_cast<double>(px) + 0.5;
                const double sy = static_cast<double>(py) + 0.5;
                const double sz = static_cast<double>(pz) + 0.5;
                // Truncation toward zero gives an index in [0, n) exactly for
                // sums in (-1, n). Testing the sums first keeps huge and NaN
                // displacements away from the conversion to int.
                if (sx > -1.0 && sx < X && sy > -1.0 && sy < Y && sz > -1.0 && sz < Z)
                    out[z][x][y] = labels[static_cast<int>(sz)][static_cast<int>(sx)][static_cast<int>(sy)];
            }
    return out;
}

long long CountNonFiniteVectors(Fvector3d ***field, int X, int Y, int Z)
{
    long long count = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d &d = field[z][x][y];
                // The negated test adds 1 per vector, however many of its components are infinite
                // or NaN.
                count += !(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z));
            }
    return count;
}

void SaveWarpedLabels(const char *path, unsigned char ***labels, Fvector3d ***field, int X, int Y, int Z)
{
    UCVolume warped(WarpLabelVolume(labels, field, X, Y, Z), Z, X);
    WriteUCImg(path, warped, X, Y, Z);
}

std::string NumberedName(const std::string &prefix, const std::string &stem, int number,
                         const std::string &suffix)
{
    // 9 becomes "09", 10 stays "10" and 123 stays "123", so names sort by number only up to 99.
    std::string n = std::to_string(number);
    if (number <= 9)
        n = "0" + n;
    return prefix + stem + n + suffix;
}

std::string ImagePathFromHeader(const std::string &headerPath)
{
    // The last four characters are dropped without checking that they are an extension:
    // "/d/s7.hdr" gives "/d/s7.img". A shorter path gives just ".img".
    std::string base = headerPath.size() >= 4 ? headerPath.substr(0, headerPath.size() - 4) : std::string();
    return base + ".img";
}
