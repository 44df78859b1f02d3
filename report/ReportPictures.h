// Pictures of volumes for the quality report: three orthogonal slices through
// the centre of the grid, drawn with the voxels' proportions, as QImage (which
// also writes them as PNG).
//
// Volumes are addressed v[z][x][y] (y the fastest index). The slices:
// axial (z fixed; y across, x up), coronal (x fixed; y across, z up) and
// sagittal (y fixed; x across, z up).
#pragma once

#include "mvcd.h"

#include <QByteArray>
#include <QImage>

#include <array>
#include <functional>

struct SliceGeometry {
    int X = 0, Y = 0, Z = 0;
    float vx = 1, vy = 1, vz = 1; // voxel size along x, y, z
    // Pixels per millimetre of the drawn slices (chosen so that the largest
    // extent of the volume is about 200 pixels).
    double scale() const;
};

enum class SlicePlane { Axial = 0, Coronal = 1, Sagittal = 2 };

// Draws one slice of the plane: colour(x, y, z) is asked for the voxel under
// every pixel (nearest voxel).
QImage DrawSlice(const SliceGeometry &g, SlicePlane plane, const std::function<QRgb(int x, int y, int z)> &colour);

// The three slices of a grey volume given as a value in 0 ... 255 per voxel.
std::array<QImage, 3> GreySlices(const SliceGeometry &g, const std::function<double(int x, int y, int z)> &value);

// The three slices of a label volume in grey, with the outlines of the
// tissues of a second label volume (the group's mean tissues) drawn over it:
// white matter yellow, grey matter red, ventricles cyan.
std::array<QImage, 3> OutlinedSlices(const SliceGeometry &g, unsigned char ***grey, unsigned char ***tissues);

// Colour of a Jacobian determinant: blue (shrinking, 0.5 and below) through
// white (1) to red (growing, 2 and above) on a logarithmic scale; black where
// the map folds (0 or less).
QRgb JacobianColour(double determinant);

// Paints the outlines of white matter, grey matter and ventricles into image:
// label(u, v) is the tissue code under pixel (u, v), and a pixel of one of
// them with a 4-neighbour of another code takes that tissue's colour.
void PaintTissueOutlines(QImage &image, const std::function<double(int u, int v)> &label);
// The three slices of the Jacobian determinant of the field; voxels outside
// the mask are drawn in dark grey from the background volume.
std::array<QImage, 3> JacobianSlices(const SliceGeometry &g, Fvector3d ***field, unsigned char ***mask,
                                     unsigned char ***background);
// The colour bar of JacobianColour from 0.5 to 2 (left to right, log scale).
QImage JacobianColourBar(int width, int height);

// PNG bytes of an image (Qt's own encoder).
QByteArray PngBytes(const QImage &image);
