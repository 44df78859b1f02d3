/*
 * Reads and writes Analyze pairs, samples volumes and fields, and warps and composes through
 * displacement fields. Voxels of whatever supported type are decoded to float on reading and
 * encoded to the requested type on writing, so the sampling code deals with floats alone.
 * WarpThroughField and ComposeFields walk a grid, turn millimetres into continuous indices and
 * hand these to a sampler: one that gives 0 outside for images, one that clamps for fields.
 * Failures travel as exceptions up to RunTool, which turns them into a message and an exit status.
 */
#include "ToolSupport.h"

#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

namespace {

bool EndsWith(const std::string &s, const std::string &suffix)
{
    // The length test comes first because the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reverses the bytes of one value: a 32-bit 348 (0x0000015C) read in the wrong order shows as
// 0x5C010000 and becomes 348 again.
template <typename T>
void SwapInPlace(T &value)
{
    unsigned char *b = reinterpret_cast<unsigned char *>(&value);
    std::reverse(b, b + sizeof(T));
}

// Converts every numeric field of a header written in the other byte order.
void SwapHeader(dsr &h)
{
    // Each multi-byte number needs its own call, as swapping the struct as a whole would scramble
    // it. Single-byte fields have no byte order.
    SwapInPlace(h.hk.sizeof_hdr);
    SwapInPlace(h.hk.extents);
    SwapInPlace(h.hk.session_error);
    for (auto &d : h.dime.dim)
        SwapInPlace(d);
    SwapInPlace(h.dime.unused1);
    SwapInPlace(h.dime.datatype);
    SwapInPlace(h.dime.bitpix);
    SwapInPlace(h.dime.dim_un0);
    for (auto &p : h.dime.pixdim)
        SwapInPlace(p);
    SwapInPlace(h.dime.vox_offset);
    SwapInPlace(h.dime.funused1);
    SwapInPlace(h.dime.funused2);
    SwapInPlace(h.dime.funused3);
    SwapInPlace(h.dime.cal_max);
    SwapInPlace(h.dime.cal_min);
    SwapInPlace(h.dime.compressed);
    SwapInPlace(h.dime.verified);
    SwapInPlace(h.dime.glmax);
    SwapInPlace(h.dime.glmin);
    SwapInPlace(h.hist.views);
    SwapInPlace(h.hist.vols_added);
    SwapInPlace(h.hist.start_field);
    SwapInPlace(h.hist.field_skip);
    SwapInPlace(h.hist.omax);
    SwapInPlace(h.hist.omin);
    SwapInPlace(h.hist.smax);
    SwapInPlace(h.hist.smin);
}

// The caller sizes out first, and raw must hold out.size() * sizeof(T) bytes. Large 32-bit
// integers and doubles lose precision in float: 16777217 becomes 16777216.
template <typename T>
void DecodeValues(const std::vector<unsigned char> &raw, bool swap, std::vector<float> &out)
{
    const size_t n = out.size();
    for (size_t e = 0; e < n; ++e) {
        T value;
        std::memcpy(&value, raw.data() + e * sizeof(T), sizeof(T));
        // The swap has to happen on the stored type, before the conversion to float gives the
        // value a different bit pattern.
        if (swap)
            SwapInPlace(value);
        out[e] = static_cast<float>(value);
    }
}

template <typename T>
void EncodeValues(const std::vector<float> &in, std::vector<unsigned char> &raw)
{
    const size_t n = in.size();
    raw.resize(n * sizeof(T));
    for (size_t e = 0; e < n; ++e) {
        T value;
        if constexpr (std::numeric_limits<T>::is_integer) {
            // Rounds halves up, so 2.5 gives 3 and -2.5 gives -2.
            double r = std::floor(static_cast<double>(in[e]) + 0.5);
            // Written as a negated comparison so that NaN also lands on the lowest value. Casting
            // NaN or an out-of-range number to an integer is undefined, so both limits must be
            // applied before the cast: for uint8_t, 300.2 rounds to 300 and is stored as 255.
            if (!(r >= static_cast<double>(std::numeric_limits<T>::lowest())))
                r = static_cast<double>(std::numeric_limits<T>::lowest());
            if (r > static_cast<double>(std::numeric_limits<T>::max()))
                r = static_cast<double>(std::numeric_limits<T>::max());
            value = static_cast<T>(r);
        } else {
            value = static_cast<T>(in[e]);
        }
        std::memcpy(raw.data() + e * sizeof(T), &value, sizeof(T));
    }
}

}  // namespace

// ReadAnalyze and WriteAnalyze both use the 0 to refuse a type before their own switches, so a new
// type needs a case here and in both of those.
int AnalyzeTypeBits(int datatype)
{
    switch (datatype) {
    case kTypeUChar:
    case kTypeSChar:
        return 8;
    case kTypeShort:
    case kTypeUShort:
        return 16;
    case kTypeInt:
    case kTypeFloat:
        return 32;
    case kTypeDouble:
        return 64;
    default:
        return 0;
    }
}

AnalyzePair AnalyzePairFor(const std::string &path)
{
    std::string stem = path;
    // Only these two lower-case endings are removed; "scan.nii" names the pair scan.nii.hdr and
    // scan.nii.img.
    if (EndsWith(path, ".hdr") || EndsWith(path, ".img"))
        stem = path.substr(0, path.size() - 4);
    return {stem + ".hdr", stem + ".img"};
}

bool Grid::sameShape(const Grid &o, double spacingTolerance) const
{
    for (int a = 0; a < 3; ++a) {
        if (n[a] != o.n[a])
            return false;
        // The tolerance is relative for spacings above 1 and absolute below: at 1e-4, a spacing of
        // 3 may differ by 0.0003 and one of 0.5 by 0.0001.
        if (std::fabs(sp[a] - o.sp[a]) > spacingTolerance * std::max(1.0, std::fabs(sp[a])))
            return false;
    }
    return true;
}

Volume ReadAnalyze(const std::string &path)
{
    const AnalyzePair pair = AnalyzePairFor(path);
    Volume vol;
    AnalyzeFileIO io;
    io.ReadHeaderFile(pair.header.c_str(), &vol.header);
    bool swap = false;
    // The size field doubles as a byte-order mark. The swap is tried on a copy and kept only if it
    // yields 348; the flag then makes the voxel data be swapped too.
    if (vol.header.hk.sizeof_hdr != 348) {
        dsr swapped = vol.header;
        SwapHeader(swapped);
        if (swapped.hk.sizeof_hdr != 348)
            throw ToolError(pair.header + ": not an Analyze header (size field is not 348)");
        vol.header = swapped;
        swap = true;
    }
    const image_dimension &d = vol.header.dime;
    for (int a = 0; a < 3; ++a) {
        // dim[0] holds the number of dimensions, so the axis sizes start at dim[1].
        vol.grid.n[a] = d.dim[a + 1];
        if (vol.grid.n[a] < 1)
            throw ToolError(pair.header + ": dimension " + std::to_string(a + 1) + " is " +
                            std::to_string(vol.grid.n[a]));
        const double s = d.pixdim[a + 1];
        // A zero, negative or non-finite voxel size becomes 1, because warping divides by it. The
        // header copy keeps the original number.
        vol.grid.sp[a] = (std::isfinite(s) && s > 0.0) ? s : 1.0;
    }
    if (d.dim[0] > 3 && d.dim[4] > 1)
        throw ToolError(pair.header + ": only single 3D volumes are supported (dim[4] = " +
                        std::to_string(d.dim[4]) + ")");
    vol.datatype = d.datatype;
    const int bits = AnalyzeTypeBits(vol.datatype);
    if (bits == 0)
        throw ToolError(pair.header + ": unsupported data type " + std::to_string(vol.datatype));

    // The sizes were checked to be at least 1 above, so the count cannot be zero or negative here.
    const size_t count = vol.grid.count();
    std::vector<unsigned char> raw(count * static_cast<size_t>(bits / 8));
    {
        FileHandle f(pair.image.c_str(), "rb");
        // The offset is stored as a float; zero or less leaves the read at the start of the image
        // file.
        const long offset = static_cast<long>(d.vox_offset);
        if (offset > 0 && std::fseek(f.get(), offset, SEEK_SET) != 0)
            throw FileError::fromErrno(pair.image);
        f.readExactly(raw.data(), raw.size());
    }
    vol.v.resize(count);
    switch (vol.datatype) {
    case kTypeUChar: DecodeValues<uint8_t>(raw, swap, vol.v); break;
    case kTypeSChar: DecodeValues<int8_t>(raw, swap, vol.v); break;
    case kTypeShort: DecodeValues<int16_t>(raw, swap, vol.v); break;
    case kTypeUShort: DecodeValues<uint16_t>(raw, swap, vol.v); break;
    case kTypeInt: DecodeValues<int32_t>(raw, swap, vol.v); break;
    case kTypeFloat: DecodeValues<float>(raw, swap, vol.v); break;
    case kTypeDouble: DecodeValues<double>(raw, swap, vol.v); break;
    default: break;
    }
    return vol;
}

void WriteAnalyze(const std::string &path, const dsr &headerTemplate, int datatype, const Grid &grid,
                  const std::vector<float> &values)
{
    // Type, value count and grid size are checked and the voxels encoded before a file is opened,
    // so a refused call leaves existing files as they were.
    const int bits = AnalyzeTypeBits(datatype);
    if (bits == 0)
        throw ToolError("cannot write data type " + std::to_string(datatype));
    if (values.size() != grid.count())
        throw ToolError("internal error: " + std::to_string(values.size()) + " values for a grid of " +
                        std::to_string(grid.count()) + " voxels");
    // Analyze stores sizes as 16-bit signed integers, which limits each axis to 32767 voxels.
    for (int a = 0; a < 3; ++a)
        if (grid.n[a] > std::numeric_limits<int16_t>::max())
            throw ToolError("image too large for an Analyze header");

    std::vector<unsigned char> raw;
    switch (datatype) {
    case kTypeUChar: EncodeValues<uint8_t>(values, raw); break;
    case kTypeSChar: EncodeValues<int8_t>(values, raw); break;
    case kTypeShort: EncodeValues<int16_t>(values, raw); break;
    case kTypeUShort: EncodeValues<uint16_t>(values, raw); break;
    case kTypeInt: EncodeValues<int32_t>(values, raw); break;
    case kTypeFloat: EncodeValues<float>(values, raw); break;
    case kTypeDouble: EncodeValues<double>(values, raw); break;
    default: break;
    }

    // Fields not set below are inherited from the template, such as its history block. The struct
    // is written as it lies in memory, hence in machine byte order.
    dsr h = headerTemplate;
    h.hk.sizeof_hdr = 348;
    h.hk.regular = 'r';
    // Declares four dimensions with a fourth of length 1, which ReadAnalyze accepts as a single
    // volume.
    h.dime.dim[0] = 4;
    for (int a = 0; a < 3; ++a) {
        h.dime.dim[a + 1] = static_cast<int16_t>(grid.n[a]);
        h.dime.pixdim[a + 1] = static_cast<float>(grid.sp[a]);
    }
    h.dime.dim[4] = 1;
    for (int a = 5; a < 8; ++a)
        h.dime.dim[a] = 0;
    h.dime.datatype = static_cast<int16_t>(datatype);
    h.dime.bitpix = static_cast<int16_t>(bits);
    h.dime.vox_offset = 0.0f;
    float lo = 0.0f, hi = 0.0f;
    if (!values.empty()) {
        auto mm = std::minmax_element(values.begin(), values.end());
        lo = *mm.first;
        hi = *mm.second;
    }
    const bool integral = datatype != kTypeFloat && datatype != kTypeDouble;
    // Integer types round as EncodeValues does; floating types widen outwards to whole numbers, so
    // a range of 0.2 to 3.4 is recorded as 0 to 4.
    h.dime.glmin = static_cast<int32_t>(integral ? std::floor(lo + 0.5f) : std::floor(lo));
    h.dime.glmax = static_cast<int32_t>(integral ? std::floor(hi + 0.5f) : std::ceil(hi));
    if (integral && datatype == kTypeUChar) {
        h.dime.glmin = std::clamp(h.dime.glmin, 0, 255);
        h.dime.glmax = std::clamp(h.dime.glmax, 0, 255);
    }

    const AnalyzePair pair = AnalyzePairFor(path);
    {
        FileHandle f(pair.header.c_str(), "wb");
        f.writeExactly(&h, sizeof h);
        f.finish();
    }
    FileHandle f(pair.image.c_str(), "wb");
    f.writeExactly(raw.data(), raw.size());
    f.finish();
}

namespace {

// Splits a position into a cell start i0 and a fraction t, or returns false when it lies outside.
// The last voxel belongs to the cell before it: with n = 5, x = 4 gives i0 = 3 and t = 1, so that
// i0 + 1 stays a valid index.
inline bool InsideAxis(double x, int n, int &i0, double &t)
{
    // Absorbs rounding errors from the millimetre conversion: x = -5e-7 is accepted, and the
    // clamps below turn it into i0 = 0, t = 0.
    const double eps = 1e-6;
    if (x < -eps || x > (n - 1) + eps)
        return false;
    // One voxel makes no cell, and the limit n - 2 below would become -1.
    if (n == 1) {
        i0 = 0;
        t = 0.0;
        return true;
    }
    double f = std::floor(x);
    if (f < 0.0)
        f = 0.0;
    if (f > n - 2)
        f = n - 2;
    i0 = static_cast<int>(f);
    t = std::clamp(x - f, 0.0, 1.0);
    return true;
}

// Splits a position as InsideAxis does but refuses none: with n = 5, x = 7.3 is moved to 4 and
// gives i0 = 3, t = 1. Infinities go to the first voxel as NaN does, whatever their sign.
inline void ClampAxis(double x, int n, int &i0, double &t)
{
    // A position that is no number samples the first voxel, never outside the grid.
    if (!std::isfinite(x))
        x = 0.0;
    if (n == 1) {
        i0 = 0;
        t = 0.0;
        return;
    }
    x = std::clamp(x, 0.0, static_cast<double>(n - 1));
    double f = std::floor(x);
    if (f > n - 2)
        f = n - 2;
    i0 = static_cast<int>(f);
    t = x - f;
}

}  // namespace

float SampleTrilinear(const Volume &vol, double x, double y, double z)
{
    const Grid &g = vol.grid;
    int i0, j0, k0;
    double tx, ty, tz;
    if (!InsideAxis(x, g.n[0], i0, tx) || !InsideAxis(y, g.n[1], j0, ty) || !InsideAxis(z, g.n[2], k0, tz))
        return 0.0f;
    // An axis of one voxel gets step 0, so its upper neighbour is the same voxel. A weight of 0
    // alone would not do, since the neighbour is still read and could lie past the end of the
    // data.
    const int di = g.n[0] > 1 ? 1 : 0;
    const size_t dj = g.n[1] > 1 ? static_cast<size_t>(g.n[0]) : 0;
    const size_t dk = g.n[2] > 1 ? static_cast<size_t>(g.n[0]) * g.n[1] : 0;
    const float *p = vol.v.data() + g.index(i0, j0, k0);
    // Blends along x, then y, then z; the digits in the names are the y and z corners. Values 10
    // and 20 with tx = 0.25 give 12.5.
    const double c00 = p[0] * (1 - tx) + p[di] * tx;
    const double c10 = p[dj] * (1 - tx) + p[dj + di] * tx;
    const double c01 = p[dk] * (1 - tx) + p[dk + di] * tx;
    const double c11 = p[dk + dj] * (1 - tx) + p[dk + dj + di] * tx;
    const double c0 = c00 * (1 - ty) + c10 * ty;
    const double c1 = c01 * (1 - ty) + c11 * ty;
    return static_cast<float>(c0 * (1 - tz) + c1 * tz);
}

float SampleNearest(const Volume &vol, double x, double y, double z)
{
    const Grid &g = vol.grid;
    const double c[3] = {x, y, z};
    int idx[3];
    for (int a = 0; a < 3; ++a) {
        const double r = std::floor(c[a] + 0.5);
        // The negated test also rejects NaN. Unlike the trilinear sampler, this one reaches half a
        // voxel past the outer centres: with n = 5, -0.5 gives voxel 0 and 4.4 gives voxel 4,
        // while 4.5 rounds to 5 and is outside.
        if (!(r >= 0.0) || r > g.n[a] - 1)
            return 0.0f;
        idx[a] = static_cast<int>(r);
    }
    return vol.v[g.index(idx[0], idx[1], idx[2])];
}

std::array<float, 3> SampleFieldClamped(const Field &f, double x, double y, double z)
{
    const Grid &g = f.grid;
    int i0, j0, k0;
    double tx, ty, tz;
    ClampAxis(x, g.n[0], i0, tx);
    ClampAxis(y, g.n[1], j0, ty);
    ClampAxis(z, g.n[2], k0, tz);
    // ClampAxis keeps i0 at n - 2 or below on longer axes, so the minimum takes effect only where
    // an axis has a single voxel.
    const int i1 = std::min(i0 + 1, g.n[0] - 1);
    const int j1 = std::min(j0 + 1, g.n[1] - 1);
    const int k1 = std::min(k0 + 1, g.n[2] - 1);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
        auto at = [&](int i, int j, int k) { return static_cast<double>(f.u[3 * g.index(i, j, k) + c]); };
        const double c00 = at(i0, j0, k0) * (1 - tx) + at(i1, j0, k0) * tx;
        const double c10 = at(i0, j1, k0) * (1 - tx) + at(i1, j1, k0) * tx;
        const double c01 = at(i0, j0, k1) * (1 - tx) + at(i1, j0, k1) * tx;
        const double c11 = at(i0, j1, k1) * (1 - tx) + at(i1, j1, k1) * tx;
        out[c] = static_cast<float>((c00 * (1 - ty) + c10 * ty) * (1 - tz) + (c01 * (1 - ty) + c11 * ty) * tz);
    }
    return out;
}

std::vector<float> WarpThroughField(const Volume &image, const Field &field)
{
    const Grid &g = field.grid;
    std::vector<float> out(g.count(), 0.0f);
#pragma omp parallel for schedule(static)
    // Each pass writes only its own out[e] and reads shared data, so the slices can run in
    // parallel without locks.
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const size_t e = g.index(i, j, k);
                // The image may have another grid than the field; the two meet in millimetres,
                // both starting at 0. With i = 10, a field spacing of 2 and a displacement of 3
                // the point is 23 mm, which is index 46 in an image of spacing 0.5.
                const double px = i * g.sp[0] + field.u[3 * e];
                const double py = j * g.sp[1] + field.u[3 * e + 1];
                const double pz = k * g.sp[2] + field.u[3 * e + 2];
                out[e] = SampleTrilinear(image, px / image.grid.sp[0], py / image.grid.sp[1],
                                         pz / image.grid.sp[2]);
            }
    return out;
}

Field ComposeFields(const Field &outer, const Field &inner)
{
    // Thrown before the parallel loop, because an exception must not leave an OpenMP region.
    if (!outer.grid.sameShape(inner.grid))
        throw ToolError("the two fields do not lie on the same grid");
    const Grid &g = inner.grid;
    Field out(g);
#pragma omp parallel for schedule(static)
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const size_t e = g.index(i, j, k);
                const float *b = &inner.u[3 * e];
                // Displacements are divided by the spacing to get voxel steps: 3 mm at spacing 2
                // moves 1.5 voxels. Clamping lets a point pushed over the border take the outer
                // field's border displacement instead of dropping to 0.
                const std::array<float, 3> a = SampleFieldClamped(
                    outer, i + b[0] / g.sp[0], j + b[1] / g.sp[1], k + b[2] / g.sp[2]);
                // Both terms are millimetres, so they add directly: an inner 3 and an outer 1
                // sampled at the moved point give 4.
                for (int c = 0; c < 3; ++c)
                    out.u[3 * e + c] = b[c] + a[c];
            }
    return out;
}

int RunTool(const char *tool, int (*body)(int argc, char **argv), int argc, char **argv)
{
    try {
        // Without an exception the body's own return value becomes the exit status.
        return body(argc, argv);
    } catch (const FileError &e) {
        // Handlers are tried in order, so this one must stay ahead of the general one to report
        // the path and the system's text separately.
        std::fprintf(stderr, "%s: %s: %s\n", tool, e.path().c_str(), e.systemText().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
    }
    return 1;
}
