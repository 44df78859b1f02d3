// Tiny subject groups written in code: Analyze header/image pairs of label
// volumes with nested ellipsoidal tissues, each subject slightly shifted and
// stretched so that a registration has something to do.
#pragma once

#include "AnalyzeFileIO.h"
#include "common.h"
#include "mvcd.h"

#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <string>

// Size, voxel size and placement of one subject's tissues. The default size
// is the smallest a groupwise run works with (32 voxels along every axis).
struct SubjectShape {
    int X = 32, Y = 32, Z = 32;
    float vx = 1.0f, vy = 1.0f, vz = 2.0f;
    float shiftX = 0.0f, shiftY = 0.0f, stretch = 1.0f;
};

// Label at (x, y, z): background, CSF shell, grey-matter layer, white matter,
// and a small ventricle at the centre.
inline unsigned char EllipsoidLabel(const SubjectShape &s, int x, int y, int z)
{
    const double cx = 0.5 * (s.X - 1) + s.shiftX, cy = 0.5 * (s.Y - 1) + s.shiftY, cz = 0.5 * (s.Z - 1);
    const double rx = 0.40 * s.X * s.stretch, ry = 0.34 * s.Y, rz = 0.40 * s.Z;
    const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (r > 1.0)
        return 0;
    if (r > 0.88)
        return 10;
    if (r > 0.62)
        return 150;
    // A ventricle off the centre line and a grey nucleus break the symmetry.
    const double vxr = (x - cx - 0.08 * s.X) / (0.12 * s.X), vyr = (y - cy) / (0.08 * s.Y),
                 vzr = (z - cz) / (0.2 * s.Z);
    if (vxr * vxr + vyr * vyr + vzr * vzr < 1.0)
        return 50;
    const double gxr = (x - cx + 0.15 * s.X) / (0.07 * s.X), gyr = (y - cy - 0.12 * s.Y) / (0.07 * s.Y),
                 gzr = (z - cz) / (0.15 * s.Z);
    if (gxr * gxr + gyr * gyr + gzr * gzr < 1.0)
        return 150;
    return 250;
}

// Writes <stem>.hdr and <stem>.img; returns the header path.
inline std::string WriteSubject(const std::string &stem, const SubjectShape &s)
{
    UCVolume v(UCalloc3d(s.X, s.Y, s.Z), s.Z, s.X);
    for (int z = 0; z < s.Z; ++z)
        for (int x = 0; x < s.X; ++x)
            for (int y = 0; y < s.Y; ++y)
                v.get()[z][x][y] = EllipsoidLabel(s, x, y, z);
    const std::string hdr = stem + ".hdr";
    AnalyzeFileIO io;
    io.WriteHeaderFile(hdr.c_str(), "CHAR", s.X, s.Y, s.Z, s.vx, s.vy, s.vz);
    WriteUCImg((stem + ".img").c_str(), v.get(), s.X, s.Y, s.Z);
    return hdr;
}

// Writes only a header (for tests that never read the voxels); type names an
// Analyze data type ("CHAR" for unsigned bytes).
inline std::string WriteHeaderOnly(const std::string &stem, const SubjectShape &s, const char *type = "CHAR")
{
    const std::string hdr = stem + ".hdr";
    AnalyzeFileIO io;
    io.WriteHeaderFile(hdr.c_str(), type, s.X, s.Y, s.Z, s.vx, s.vy, s.vz);
    return hdr;
}

// A subject as a NIfTI file (tissue codes, unsigned bytes, axes R, A, S: the
// first axis mirrored against the workbench's), gzipped when the name ends in .gz.
inline void WriteNiftiSubject(const std::string &path, const SubjectShape &s)
{
    nifti_set_debug_level(0);
    const int64_t dims[8] = {3, s.X, s.Y, s.Z, 1, 1, 1, 1};
    nifti_image *nim = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 1);
    auto *v = static_cast<uint8_t *>(nim->data);
    for (int z = 0; z < s.Z; ++z)
        for (int y = 0; y < s.Y; ++y)
            for (int x = 0; x < s.X; ++x)
                v[(static_cast<size_t>(z) * s.Y + y) * s.X + x] = EllipsoidLabel(s, s.X - 1 - x, y, z);
    const float size[3] = {s.vx, s.vy, s.vz};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            nim->sto_xyz.m[r][c] = r == c ? (r < 3 ? size[r] : 1.0) : 0.0;
    nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    nim->dx = nim->pixdim[1] = s.vx;
    nim->dy = nim->pixdim[2] = s.vy;
    nim->dz = nim->pixdim[3] = s.vz;
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    nifti_set_filenames(nim, path.c_str(), 0, 1);
    nifti_image_write(nim);
    nifti_image_free(nim);
}
