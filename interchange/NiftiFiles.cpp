/*
 * Reads 3D NIfTI volumes into SourceImage and writes volumes, label maps and displacement fields
 * as NIfTI through the nifti2 library. Reading takes the stored header first, refuses unusable
 * ones, then settles the voxel-to-world matrix in millimetres, and only on request loads the
 * voxels as floats and applies the header's scaling. The three writers each build an image in
 * memory, give it the same geometry and intent settings, and hand it to one routine that writes,
 * reads back and renames. Faulty input ends in InputError and a failed write in FileError, both
 * naming the file.
 */
#include "NiftiFiles.h"

#include "FileReplace.h"
#include "errors.h"

#include <nifti2_io.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The library prints its own diagnostics unless told not to; every failure
// is reported here with the file's name instead.
void QuietLibrary()
{
    // The debug level is one setting for the whole process, so it is set a single time even when
    // several threads read or write images.
    static std::once_flag once;
    std::call_once(once, [] { nifti_set_debug_level(0); });
}

// nifti_image_free releases the voxel data and file names along with the struct, so nothing taken
// from nim may be used after its ImagePtr is gone.
struct ImageDeleter {
    void operator()(nifti_image *n) const { nifti_image_free(n); }
};
using ImagePtr = std::unique_ptr<nifti_image, ImageDeleter>;

// The header fields that decide whether a file is usable, as stored (before
// the library adjusts anything).
struct StoredHeader {
    int version = 0;
    // dim[0] is the number of dimensions and dim[1] onwards are the sizes. 64 bits hold both the
    // NIfTI-2 sizes and the 16-bit ones of NIfTI-1.
    int64_t dim[8] = {};
    double pixdim[8] = {};
    int datatype = 0;
    int xyzUnits = 0;
};

// A template because the two header structs share these field names but store them in different
// widths.
template <typename Header>
void CopyFields(const Header &stored, StoredHeader &h)
{
    for (int a = 0; a < 8; ++a) {
        h.dim[a] = stored.dim[a];
        h.pixdim[a] = stored.pixdim[a];
    }
    h.datatype = stored.datatype;
    // The stored code packs the space and time units together; the macro keeps the space part. For
    // example 10 (millimetres 2 + seconds 8) gives 2.
    h.xyzUnits = XYZT_TO_SPACE(stored.xyzt_units);
}

StoredHeader ReadStoredHeader(const std::string &path)
{
    int version = 0;
    // The last argument turns the library's own header check off, so that a bad field reaches
    // CheckHeader and gets a message saying what is wrong. The returned block has the layout of
    // the version found, which is why the version picks the cast below.
    void *raw = nifti_read_header(path.c_str(), &version, 0);
    if (!raw)
        throw InputError(path + ": not a readable NIfTI header (the file is damaged, truncated or of another kind)");
    StoredHeader h;
    h.version = version;
    if (version == 2)
        CopyFields(*static_cast<const nifti_2_header *>(raw), h);
    else
        CopyFields(*static_cast<const nifti_1_header *>(raw), h);
    // The library allocates the raw header with malloc and leaves it to the caller; by now all
    // needed fields are copied.
    std::free(raw);
    return h;
}

// Millimetres per unit of the header's spatial unit code.
double UnitToMm(int code)
{
    switch (code) {
    case NIFTI_UNITS_METER:
        return 1000.0;
    case NIFTI_UNITS_MICRON:
        return 0.001;
    default:
        return 1.0; // millimetres, or unspecified
    }
}

// Complex and RGB types are among those left out. The list must agree with the conversion switch
// in ReadNiftiImage: a type added here needs a case there.
bool SupportedType(int datatype)
{
    switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_INT64:
    case NIFTI_TYPE_UINT64:
    case NIFTI_TYPE_FLOAT32:
    case NIFTI_TYPE_FLOAT64:
        return true;
    default:
        return false;
    }
}

std::string Num(double v)
{
    // Stream formatting keeps small numbers readable: 1e-09 prints as such, where std::to_string
    // would give 0.000000.
    std::ostringstream s;
    s << v;
    return s.str();
}

// Throws InputError at the first field that rules the file out. The order matters: the dimension
// count is checked first because it bounds the loop over dim[4] to dim[nd], and the data type
// comes last.
void CheckHeader(const std::string &path, const StoredHeader &h)
{
    const int64_t nd = h.dim[0];
    if (nd < 1 || nd > 7)
        throw InputError(path + ": the header's dimension count is " + std::to_string(nd) +
                         " (a NIfTI header holds 1 to 7); the file is damaged or not NIfTI");
    if (nd < 3)
        throw InputError(path + ": a " + std::to_string(nd) + "D image; a 3D volume is needed");
    static const char *axis[3] = {"first", "second", "third"};
    // Multiplied as double so that damaged headers with huge sizes cannot overflow an integer
    // before the limit is compared.
    double voxels = 1.0;
    for (int a = 1; a <= 3; ++a) {
        const int64_t n = h.dim[a];
        if (n < 1)
            throw InputError(path + ": the header gives " + std::to_string(n) + " voxels along the " + axis[a - 1] +
                             " axis (zero or negative)");
        if (n == 1)
            throw InputError(path + ": a single voxel along the " + std::string(axis[a - 1]) +
                             " axis; a 3D volume is needed");
        if (n > kMaxImageAxis)
            throw InputError(path + ": the header gives " + std::to_string(n) + " voxels along the " + axis[a - 1] +
                             " axis (more than " + std::to_string(kMaxImageAxis) + "); the header is damaged");
        voxels *= static_cast<double>(n);
    }
    if (voxels > kMaxImageVoxels)
        throw InputError(path + ": the header gives " + Num(voxels) + " voxels; the header is damaged or the image far "
                         "too large");
    // Trailing dimensions of size 1 are accepted: 181 x 217 x 181 x 1 x 1 counts as one volume,
    // while a last size of 3 makes 3 and is refused.
    double volumes = 1.0;
    for (int a = 4; a <= nd; ++a) {
        if (h.dim[a] < 1)
            throw InputError(path + ": the header gives size " + std::to_string(h.dim[a]) + " along dimension " +
                             std::to_string(a) + " (zero or negative)");
        volumes *= static_cast<double>(h.dim[a]);
    }
    if (volumes > 1.0)
        throw InputError(path + ": holds " + Num(volumes) +
                         " volumes (a 4D or multi-component image); give one 3D volume");
    const double unit = UnitToMm(h.xyzUnits);
    for (int a = 1; a <= 3; ++a) {
        const double p = h.pixdim[a];
        // NaN compares false with everything, so p <= 0 alone would let it through.
        if (!std::isfinite(p) || p <= 0.0)
            throw InputError(path + ": the header gives voxel size " + Num(p) + " along the " + axis[a - 1] +
                             " axis (zero, negative or not a number)");
        // The limits are in millimetres, so the header's unit is applied first: 1000 in microns is
        // 1 mm.
        const double mm = p * unit;
        if (mm < kMinVoxelMm || mm > kMaxVoxelMm)
            throw InputError(path + ": the header gives voxel size " + Num(mm) + " mm along the " + axis[a - 1] +
                             " axis (outside " + Num(kMinVoxelMm) + " to " + Num(kMaxVoxelMm) + " mm)");
    }
    if (!SupportedType(h.datatype))
        throw InputError(path + ": voxel data type '" + nifti_datatype_string(h.datatype) +
                         "' is not supported (integers or real numbers are)");
}

// Scales the translation column as well as the axes, since both are stored in the header's unit.
// The fourth row of the result is not touched.
Affine FromMatrix(const nifti_dmat44 &d, double scale)
{
    Affine a;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            a.m[r][c] = d.m[r][c] * scale;
    return a;
}

template <typename T>
void Convert(const void *data, size_t n, std::vector<float> &out)
{
    // A float holds whole numbers exactly up to 16777216; beyond that neighbouring integers can
    // merge (16777217 becomes 16777216).
    const T *p = static_cast<const T *>(data);
    out.resize(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(p[i]);
}

nifti_dmat44 ToMatrix(const Affine &a)
{
    nifti_dmat44 d;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            d.m[r][c] = a.m[r][c];
    return d;
}

// Fills the geometry of an image being written: voxel sizes, qform and
// sform from toWorld, millimetre units.
void SetGeometry(nifti_image *nim, const Affine &toWorld)
{
    const nifti_dmat44 R = ToMatrix(toWorld);
    double qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
    // A quaternion form can express rotation, voxel sizes and a flip (qfac) but no shear. For a
    // sheared matrix the qform is therefore only the nearest fit, and the sform below carries the
    // matrix itself.
    nifti_dmat44_to_quatern(R, &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
    nim->quatern_b = qb;
    nim->quatern_c = qc;
    nim->quatern_d = qd;
    nim->qoffset_x = qx;
    nim->qoffset_y = qy;
    nim->qoffset_z = qz;
    nim->qfac = qfac;
    nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    // Rebuilt from the decomposed parameters rather than copied from R, so the matrix in memory
    // matches what a reader derives from the stored quaternion.
    nim->qto_xyz = nifti_quatern_to_dmat44(qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac);
    nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);
    nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = R;
    nim->sto_ijk = nifti_dmat44_inverse(R);
    // The library keeps each voxel size twice, as dx and as pixdim[1] and so on; both must be set
    // alike.
    nim->dx = nim->pixdim[1] = toWorld.voxelSize(0);
    nim->dy = nim->pixdim[2] = toWorld.voxelSize(1);
    nim->dz = nim->pixdim[3] = toWorld.voxelSize(2);
    nim->xyz_units = NIFTI_UNITS_MM;
}

// Removes a temporary file unless it was put in place.
struct TemporaryFile {
    std::string path;
    bool kept = false;
    // Runs on every exit, including the exceptions thrown in WriteAndVerify. When the file was
    // never created, the removal just fails and its result is ignored.
    ~TemporaryFile()
    {
        if (!kept)
            std::remove(path.c_str());
    }
};

// Writes nim under a temporary name beside path (ending as path does, so that
// the library compresses alike), reads the whole file back, and only then
// renames it over path: a failed or short write (full disk) is reported and
// leaves no broken file, and the earlier file of that name stays as it was.
void WriteAndVerify(nifti_image *nim, const std::string &path)
{
    QuietLibrary();
    nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    // Case-sensitive, and the name needs at least one character before the ending: "a.nii" passes,
    // a bare ".nii" does not.
    const std::string ext = path.size() > 7 && path.compare(path.size() - 7, 7, ".nii.gz") == 0 ? ".nii.gz"
                            : path.size() > 4 && path.compare(path.size() - 4, 4, ".nii") == 0  ? ".nii"
                                                                                                 : "";
    if (ext.empty())
        throw FileError(path, "not a NIfTI file name (.nii or .nii.gz)");
    const std::string kind = NonRegularFileKind(path);
    if (!kind.empty())
        throw FileError(path, "is " + kind + ", not a regular file; it was not replaced");
    // Process number and counter together keep names apart between processes and between threads.
    // Process 4242 writing a.nii.gz first uses ".a.nii.gz.part-4242-0.nii.gz". The same directory
    // as the target lets the rename stay within one file system.
    static std::atomic<unsigned> counter{0};
    const fs::path target(path);
    TemporaryFile temp;
    temp.path = (target.parent_path() / ("." + target.filename().string() + ".part-" +
                                         std::to_string(static_cast<long>(::getpid())) + "-" +
                                         std::to_string(counter.fetch_add(1)) + ext))
                    .string();
    if (nifti_set_filenames(nim, temp.path.c_str(), 0, 1) != 0)
        throw FileError(path, "not a NIfTI file name (.nii or .nii.gz)");
    // nifti_image_write returns nothing, so errno is the only hint of the cause. It is cleared
    // before the call and saved right after it, because the read-back may change it.
    errno = 0;
    nifti_image_write(nim);
    const int e = errno;
    // Loading the voxels too, not just the header, is what exposes a truncated file. The saved
    // errno is quoted only for space, quota, size and I/O errors; other values may be unrelated
    // leftovers.
    ImagePtr back(nifti_image_read(temp.path.c_str(), 1));
    if (!back || back->nvox != nim->nvox)
        throw FileError(path, std::string("the NIfTI file could not be written completely") +
                                  (e == ENOSPC || e == EDQUOT || e == EFBIG || e == EIO
                                       ? std::string(" (") + std::strerror(e) + ")"
                                       : std::string()));
    // kept is set only after the rename has returned: if it throws, the destructor still removes
    // the temporary file.
    RenameOverRegularFile(temp.path, path);
    temp.kept = true;
}

// The library sets stored real values that are not finite (NaN, infinite)
// to 0 as it loads them; the checks of the values must see them as stored.
// Reads the stored values again and puts those back into values.
void RestoreNonFiniteValues(const nifti_image *nim, std::vector<float> &values)
{
    // The caller passes only float and double images, so 4 bytes means float and 8 means double.
    // If the file cannot be reopened, values stay as loaded.
    const size_t size = static_cast<size_t>(nim->nbyper);
    if (!nim->iname || (size != 4 && size != 8))
        return;
    znzFile fp = znzopen(nim->iname, "rb", nifti_is_gzfile(nim->iname));
    if (znz_isnull(fp))
        return;
    if (znzseek(fp, static_cast<znz_off_t>(nim->iname_offset), SEEK_SET) >= 0) {
        const bool swap = nim->byteorder != nifti_short_order();
        // Reads in blocks of 65536 values: 256 KiB for floats, 512 KiB for doubles.
        std::vector<unsigned char> buf(size << 16);
        for (size_t v = 0; v < values.size();) {
            const size_t want = std::min(buf.size() / size, values.size() - v);
            const size_t got = znzread(buf.data(), size, want, fp);
            if (got == 0)
                break;
            if (swap && size == 4)
                nifti_swap_4bytes(static_cast<int64_t>(got), buf.data());
            else if (swap)
                nifti_swap_8bytes(static_cast<int64_t>(got), buf.data());
            for (size_t i = 0; i < got; ++i) {
                double x;
                if (size == 4) {
                    float f;
                    std::memcpy(&f, buf.data() + i * 4, 4);
                    x = f;
                } else {
                    std::memcpy(&x, buf.data() + i * 8, 8);
                }
                // Only non-finite positions are overwritten; finite ones keep the value Convert
                // gave them. Positions match because both passes go through the file in storage
                // order.
                if (!std::isfinite(x))
                    values[v + i] = static_cast<float>(x);
            }
            v += got;
        }
    }
    znzclose(fp);
}

} // namespace

bool IsNiftiPairHeader(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char buf[348];
    if (!in.read(buf, sizeof buf))
        return false;
    int32_t sizeofHdr = 0;
    std::memcpy(&sizeofHdr, buf, 4);
    // 0x1c020000 is 540 (0x0000021c) with its bytes reversed.
    if (sizeofHdr == 540 || sizeofHdr == 0x1c020000)
        return true; // NIfTI-2, either byte order
    // Analyze headers are 348 bytes as well, so the size cannot tell them from NIfTI-1; the magic
    // at byte 344 does. Four bytes are compared, the closing zero included. Both "ni1" (separate
    // data file) and "n+1" (single file) count.
    return std::memcmp(buf + 344, "ni1", 4) == 0 || std::memcmp(buf + 344, "n+1", 4) == 0;
}

SourceImage ReadNiftiImage(const std::string &path, bool withData)
{
    QuietLibrary();
    const StoredHeader h = ReadStoredHeader(path);
    CheckHeader(path, h);
    ImagePtr nim(nifti_image_read(path.c_str(), 0));
    if (!nim)
        throw InputError(path + ": the NIfTI header cannot be read");

    SourceImage img;
    img.path = path;
    img.format = h.version == 2 ? "NIfTI-2" : "NIfTI-1";
    img.size = {static_cast<int>(h.dim[1]), static_cast<int>(h.dim[2]), static_cast<int>(h.dim[3])};
    const double unit = UnitToMm(h.xyzUnits);
    // The sform wins when both are present, as it can hold any affine matrix. SetGeometry relies
    // on the same preference when it writes.
    if (nim->sform_code > 0) {
        img.toWorld = FromMatrix(nim->sto_xyz, unit);
        img.orientationSource = "sform";
    } else if (nim->qform_code > 0) {
        img.toWorld = FromMatrix(nim->qto_xyz, unit);
        img.orientationSource = "qform";
    } else {
        // No orientation stored: the voxel axes are taken as the world axes.
        for (int a = 0; a < 3; ++a)
            img.toWorld.m[a][a] = h.pixdim[a + 1] * unit;
        img.orientationSource = "voxel sizes";
    }
    // Written as !(x > limit) so that a NaN determinant is refused too. The determinant's size is
    // the voxel volume: 1 for 1 mm voxels, 0 when two axes are parallel.
    if (!img.toWorld.finite() || !(std::fabs(img.toWorld.determinant()) > 1e-9))
        throw InputError(path + ": the " + img.orientationSource +
                         " matrix of the header is singular or not finite (no usable orientation)");
    // CheckHeader tested pixdim, but the matrix may disagree with it, and the matrix is what
    // places the voxels.
    for (int a = 0; a < 3; ++a) {
        const double mm = img.toWorld.voxelSize(a);
        if (mm < kMinVoxelMm || mm > kMaxVoxelMm)
            throw InputError(path + ": the " + img.orientationSource + " matrix gives voxel size " + Num(mm) +
                             " mm along axis " + std::to_string(a + 1) + " (outside " + Num(kMinVoxelMm) + " to " +
                             Num(kMaxVoxelMm) + " mm)");
    }

    const double slope = nim->scl_slope, inter = nim->scl_inter;
    // A slope of 0 means "no scaling" in NIfTI, and 1 with intercept 0 changes nothing.
    const bool scaled = std::isfinite(slope) && slope != 0.0 && !(slope == 1.0 && inter == 0.0);
    // Integer storage is not enough: slope 2 with intercept -1024 keeps whole numbers whole, slope
    // 0.5 turns a stored 3 into 1.5.
    img.integerData = nifti_is_inttype(h.datatype) != 0 &&
                      (!scaled || (slope == std::floor(slope) && inter == std::floor(inter)));
    // Without data the caller gets geometry and type with values empty, after all header checks
    // have run.
    if (!withData)
        return img;

    if (nifti_image_load(nim.get()) != 0 || !nim->data)
        throw InputError(path + ": the image data are truncated or damaged (" + std::to_string(nim->nvox) +
                         " voxels expected)");
    const size_t n = img.count();
    switch (nim->datatype) {
    case NIFTI_TYPE_UINT8: Convert<uint8_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_INT8: Convert<int8_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_INT16: Convert<int16_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_UINT16: Convert<uint16_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_INT32: Convert<int32_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_UINT32: Convert<uint32_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_INT64: Convert<int64_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_UINT64: Convert<uint64_t>(nim->data, n, img.values); break;
    case NIFTI_TYPE_FLOAT32: Convert<float>(nim->data, n, img.values); break;
    case NIFTI_TYPE_FLOAT64: Convert<double>(nim->data, n, img.values); break;
    default:
        throw InputError(path + ": voxel data type '" + nifti_datatype_string(nim->datatype) + "' is not supported");
    }
    // Must come before the scaling: the stored values are unscaled, and an infinity has to pass
    // through the slope, since a negative one flips its sign.
    if (nim->datatype == NIFTI_TYPE_FLOAT32 || nim->datatype == NIFTI_TYPE_FLOAT64)
        RestoreNonFiniteValues(nim.get(), img.values);
    if (scaled)
        for (float &v : img.values)
            v = static_cast<float>(v * slope + inter);
    return img;
}

void WriteNiftiBytes(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                     const std::vector<uint8_t> &values, bool label)
{
    const int64_t dims[8] = {3, size[0], size[1], size[2], 1, 1, 1, 1};
    ImagePtr nim(nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 1));
    if (!nim)
        throw FileError(path, "cannot make a NIfTI image in memory");
    // values must hold one byte for each voxel of size, first axis fastest, which is also the
    // file's order.
    std::memcpy(nim->data, values.data(), values.size());
    SetGeometry(nim.get(), toWorld);
    if (label)
        nim->intent_code = NIFTI_INTENT_LABEL;
    // A fixed display range, unlike WriteNiftiVolume's, which follows the values; viewers that
    // honour it show all such files on one grey scale.
    nim->cal_min = 0.0f;
    nim->cal_max = 255.0f;
    WriteAndVerify(nim.get(), path);
}

void WriteNiftiVolume(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                      const std::vector<float> &values, bool label)
{
    int type = NIFTI_TYPE_FLOAT32;
    float lo = 0.0f, hi = 0.0f;
    bool any = false;
    for (float v : values)
        if (std::isfinite(v)) {
            // The first finite value sets both ends, so a volume lying wholly above or below 0
            // does not get 0 as a limit. With no finite value both stay 0.
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
    // The smallest type that holds the range: labels 0 to 43 go to bytes, 0 to 2035 or -1 to 10 to
    // 16 bits, 0 to 40000 to 32 bits. The casts below drop fractions, so labels must be whole
    // numbers.
    if (label)
        type = lo >= 0 && hi <= 255 ? NIFTI_TYPE_UINT8 : lo >= -32768 && hi <= 32767 ? NIFTI_TYPE_INT16 : NIFTI_TYPE_INT32;
    const int64_t dims[8] = {3, size[0], size[1], size[2], 1, 1, 1, 1};
    ImagePtr nim(nifti_make_new_nim(dims, type, 1));
    if (!nim)
        throw FileError(path, "cannot make a NIfTI image in memory");
    for (size_t v = 0; v < values.size(); ++v) {
        switch (type) {
        case NIFTI_TYPE_UINT8: static_cast<uint8_t *>(nim->data)[v] = static_cast<uint8_t>(values[v]); break;
        case NIFTI_TYPE_INT16: static_cast<int16_t *>(nim->data)[v] = static_cast<int16_t>(values[v]); break;
        case NIFTI_TYPE_INT32: static_cast<int32_t *>(nim->data)[v] = static_cast<int32_t>(values[v]); break;
        default: static_cast<float *>(nim->data)[v] = values[v]; break;
        }
    }
    SetGeometry(nim.get(), toWorld);
    if (label)
        nim->intent_code = NIFTI_INTENT_LABEL;
    nim->cal_min = lo;
    nim->cal_max = hi;
    WriteAndVerify(nim.get(), path);
}

void WriteNiftiDisplacementField(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                                 const std::vector<float> &uvw)
{
    // Five dimensions with a time size of 1 and the three components in the fifth, the layout ITK
    // expects of a vector image. ReadNiftiImage refuses such a file as holding 3 volumes.
    const int64_t dims[8] = {5, size[0], size[1], size[2], 1, 3, 1, 1};
    ImagePtr nim(nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 1));
    if (!nim)
        throw FileError(path, "cannot make a NIfTI image in memory");
    // The vector components are the slowest dimension of the file.
    const size_t n = static_cast<size_t>(size[0]) * size[1] * size[2];
    float *out = static_cast<float *>(nim->data);
    // uvw keeps the three components of a voxel side by side, the file keeps one whole component
    // after another. With n = 1000, component 2 of voxel 7 moves from uvw[23] to out[2007].
    for (size_t v = 0; v < n; ++v)
        for (int c = 0; c < 3; ++c)
            out[c * n + v] = uvw[3 * v + c];
    SetGeometry(nim.get(), toWorld);
    nim->intent_code = NIFTI_INTENT_VECTOR;
    std::snprintf(nim->intent_name, sizeof nim->intent_name, "%s", "displacement");
    WriteAndVerify(nim.get(), path);
}
