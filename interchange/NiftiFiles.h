// NIfTI reading and writing through the NIfTI C library (nifti2_io, which
// reads NIfTI-1 and NIfTI-2, gzipped or not). Only this file's implementation
// includes the library's headers.
#pragma once

#include "Affine.h"
#include "SourceImage.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Whether the .hdr at path starts a NIfTI pair (its magic says so) rather
// than an Analyze 7.5 header.
bool IsNiftiPairHeader(const std::string &path);

// Reads a NIfTI image (see ReadSourceImage for the checks).
SourceImage ReadNiftiImage(const std::string &path, bool withData);

// Writes a NIfTI-1 volume of unsigned bytes (values in file order, i fastest)
// with both qform and sform set to toWorld. label marks a label map (intent
// "label"). A name ending in .gz is compressed. Throws FileError when the
// file cannot be written.
void WriteNiftiBytes(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                     const std::vector<uint8_t> &values, bool label);

// Writes a 3D NIfTI-1 volume of 32-bit floats, or, with label true, a label
// map (intent "label") of whole numbers stored in the smallest of unsigned
// bytes, 16-bit or 32-bit signed integers that holds them. Values in file
// order; both qform and sform set to toWorld. Throws FileError.
void WriteNiftiVolume(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                      const std::vector<float> &values, bool label);

// Writes a displacement field as ITK-based programs read it: a 5D NIfTI-1
// image X x Y x Z x 1 x 3 of 32-bit floats, intent "vector", each voxel's
// displacement in millimetres along ITK's physical axes (LPS: x towards the
// subject's left, y posterior, z superior). uvw holds the three components
// per voxel, interleaved, in file order.
void WriteNiftiDisplacementField(const std::string &path, const std::array<int, 3> &size, const Affine &toWorld,
                                 const std::vector<float> &uvw);
