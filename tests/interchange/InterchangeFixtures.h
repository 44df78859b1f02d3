// Fixtures of the interchange tests: NIfTI files of known geometry written
// with the NIfTI C library, a brain-like label phantom defined in world
// millimetres, and helpers to run orvane-cli and to measure where a tissue
// lies in the world.
#pragma once

#include "Affine.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <nifti2_io.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ixtest {

struct TestVolume {
    std::array<int, 3> n{{0, 0, 0}};
    Affine toWorld;
    std::vector<float> v;
    size_t index(int i, int j, int k) const { return (static_cast<size_t>(k) * n[1] + j) * n[0] + i; }
};

// An affine from voxel sizes, a rotation (degrees about x, then z) and the
// world position of voxel (0, 0, 0); axisSigns flips voxel axes, and perm
// sends voxel axis a along world axis perm[a] before the rotation.
inline Affine MakeAffine(std::array<double, 3> voxel, std::array<int, 3> perm, std::array<int, 3> axisSigns,
                         double degX, double degZ, Vec3 origin)
{
    Affine a;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a.m[r][c] = 0.0;
    for (int c = 0; c < 3; ++c)
        a.m[perm[c]][c] = axisSigns[c] * voxel[c];
    const double x = degX * M_PI / 180.0, z = degZ * M_PI / 180.0;
    Affine rx, rz;
    rx.m[1][1] = std::cos(x), rx.m[1][2] = -std::sin(x), rx.m[2][1] = std::sin(x), rx.m[2][2] = std::cos(x);
    rz.m[0][0] = std::cos(z), rz.m[0][1] = -std::sin(z), rz.m[1][0] = std::sin(z), rz.m[1][1] = std::cos(z);
    Affine out = rz * rx * a;
    for (int r = 0; r < 3; ++r)
        out.m[r][3] = origin[r];
    return out;
}

// The same, with the origin chosen so that the volume's centre lies on `centre`.
inline Affine CentredAffine(std::array<double, 3> voxel, std::array<int, 3> perm, std::array<int, 3> axisSigns,
                            double degX, double degZ, std::array<int, 3> n, Vec3 centre)
{
    Affine a = MakeAffine(voxel, perm, axisSigns, degX, degZ, {{0, 0, 0}});
    const Vec3 mid = a.apply({{(n[0] - 1) / 2.0, (n[1] - 1) / 2.0, (n[2] - 1) / 2.0}});
    for (int r = 0; r < 3; ++r)
        a.m[r][3] = centre[r] - mid[r];
    return a;
}

// Fills a volume with fn(world point of each voxel centre).
inline TestVolume SampleWorld(std::array<int, 3> n, const Affine &toWorld, const std::function<float(const Vec3 &)> &fn)
{
    TestVolume t{n, toWorld, std::vector<float>(static_cast<size_t>(n[0]) * n[1] * n[2])};
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i)
                t.v[t.index(i, j, k)] = fn(toWorld.apply({{double(i), double(j), double(k)}}));
    return t;
}

// A brain in FreeSurfer numbers around `centre`, asymmetric along every axis:
// cortex (3) around white matter (2), a ventricle (4) off to one side, CSF (24)
// and skull (165) shells outside.
inline float PhantomLabel(const Vec3 &p, const Vec3 &centre)
{
    auto inside = [&](Vec3 c, Vec3 r) {
        double s = 0;
        for (int a = 0; a < 3; ++a)
            s += std::pow((p[a] - centre[a] - c[a]) / r[a], 2);
        return s <= 1.0;
    };
    if (inside({{9, 7, 5}}, {{7, 8, 6}}))
        return 4;
    if (inside({{3, 4, 2}}, {{26, 34, 22}}))
        return 2;
    if (inside({{0, 0, 0}}, {{38, 48, 33}}))
        return 3;
    if (inside({{0, 0, 0}}, {{43, 53, 38}}))
        return 24;
    if (inside({{0, -2, -3}}, {{50, 60, 46}}))
        return 165;
    return 0;
}

// Writes a NIfTI file (NIfTI-1 or -2 by `version`, gzipped when the name ends
// in .gz) with both qform and sform set to the volume's matrix. extraVolumes
// > 1 writes a 4D file repeating the volume.
inline void WriteNifti(const std::string &path, const TestVolume &t, int datatype = NIFTI_TYPE_FLOAT32,
                       int version = 1, int extraVolumes = 1)
{
    nifti_set_debug_level(0);
    const int64_t dims[8] = {extraVolumes > 1 ? 4 : 3, t.n[0], t.n[1], t.n[2], extraVolumes, 1, 1, 1};
    nifti_image *nim = nifti_make_new_nim(dims, datatype, 1);
    const size_t n = t.v.size();
    for (int e = 0; e < extraVolumes; ++e)
        for (size_t i = 0; i < n; ++i) {
            const size_t o = e * n + i;
            switch (datatype) {
            case NIFTI_TYPE_UINT8: static_cast<uint8_t *>(nim->data)[o] = static_cast<uint8_t>(t.v[i]); break;
            case NIFTI_TYPE_INT16: static_cast<int16_t *>(nim->data)[o] = static_cast<int16_t>(t.v[i]); break;
            default: static_cast<float *>(nim->data)[o] = t.v[i]; break;
            }
        }
    nifti_dmat44 R;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            R.m[r][c] = t.toWorld.m[r][c];
    double qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
    nifti_dmat44_to_quatern(R, &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
    nim->quatern_b = qb, nim->quatern_c = qc, nim->quatern_d = qd;
    nim->qoffset_x = qx, nim->qoffset_y = qy, nim->qoffset_z = qz, nim->qfac = qfac;
    nim->qform_code = nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = R;
    nim->dx = nim->pixdim[1] = t.toWorld.voxelSize(0);
    nim->dy = nim->pixdim[2] = t.toWorld.voxelSize(1);
    nim->dz = nim->pixdim[3] = t.toWorld.voxelSize(2);
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->nifti_type = version == 2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    nifti_set_filenames(nim, path.c_str(), 0, 1);
    nifti_image_write(nim);
    nifti_image_free(nim);
}

struct ReadBack {
    std::array<int64_t, 8> dim{};
    int datatype = 0;
    int intent = 0;
    Affine sform;
    std::vector<float> v; // every value of the file, file order
};

// Reads any NIfTI file with the library, as other programs would.
inline ReadBack ReadNifti(const std::string &path)
{
    nifti_set_debug_level(0);
    ReadBack r;
    nifti_image *nim = nifti_image_read(path.c_str(), 1);
    if (!nim)
        return r;
    for (int a = 0; a < 8; ++a)
        r.dim[a] = nim->dim[a];
    r.datatype = nim->datatype;
    r.intent = nim->intent_code;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            r.sform.m[a][b] = nim->sto_xyz.m[a][b];
    r.v.resize(nim->nvox);
    for (size_t i = 0; i < static_cast<size_t>(nim->nvox); ++i)
        switch (nim->datatype) {
        case NIFTI_TYPE_UINT8: r.v[i] = static_cast<uint8_t *>(nim->data)[i]; break;
        case NIFTI_TYPE_INT16: r.v[i] = static_cast<int16_t *>(nim->data)[i]; break;
        case NIFTI_TYPE_INT32: r.v[i] = static_cast<float>(static_cast<int32_t *>(nim->data)[i]); break;
        default: r.v[i] = static_cast<float *>(nim->data)[i]; break;
        }
    nifti_image_free(nim);
    return r;
}

// Mean world position of the voxels whose value satisfies `is`.
inline Vec3 WorldCentroid(const std::array<int, 3> &n, const Affine &toWorld, const std::function<bool(size_t)> &is,
                          size_t *count = nullptr)
{
    Vec3 s{{0, 0, 0}};
    size_t c = 0;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i)
                if (is((static_cast<size_t>(k) * n[1] + j) * n[0] + i)) {
                    const Vec3 w = toWorld.apply({{double(i), double(j), double(k)}});
                    for (int a = 0; a < 3; ++a)
                        s[a] += w[a];
                    ++c;
                }
    if (count)
        *count = c;
    for (double &x : s)
        x /= c ? static_cast<double>(c) : 1.0;
    return s;
}

inline ProgramRun Cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_CLI_PATH);
    return RunProgram(tmp, args);
}

} // namespace ixtest
