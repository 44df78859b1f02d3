/*
 * Draws slices of a volume as images. DrawSlice sizes a picture from axesOf and the common scale,
 * then asks a callback for the colour of the voxel that voxelAt finds under each pixel; the grey,
 * outlined and Jacobian slices differ mainly in that callback. OutlinedSlices runs the same
 * voxelAt mapping a second time to give PaintTissueOutlines one label per pixel. The axis pairs in
 * axesOf and voxelAt have to agree, or pictures come out with swapped sides. Nothing is kept
 * between calls.
 */
#include "ReportPictures.h"

#include "FieldJacobian.h"
#include "TissueLabels.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>

double SliceGeometry::scale() const
{
    // One factor serves all three planes, so their pictures share one millimetre scale. A grid of
    // 256x256x124 voxels of 1x1x1.5 mm has extents 256, 256 and 186, which gives 200 / 256 = 0.78
    // pixels per mm. The 1e-6 entry keeps the division finite when every extent is zero.
    const double extent = std::max({X * static_cast<double>(vx), Y * static_cast<double>(vy),
                                    Z * static_cast<double>(vz), 1e-6});
    return 200.0 / extent;
}

namespace {

struct PlaneAxes {
    int across, up;       // voxel counts along the picture's width and height
    float acrossMm, upMm; // voxel sizes along them
};

PlaneAxes axesOf(const SliceGeometry &g, SlicePlane p)
{
    switch (p) {
    case SlicePlane::Axial: return {g.Y, g.X, g.vy, g.vx};
    case SlicePlane::Coronal: return {g.Y, g.Z, g.vy, g.vz};
    case SlicePlane::Sagittal: return {g.X, g.Z, g.vx, g.vz};
    }
    // Reached only by a value outside the enum; with zero counts DrawSlice falls back to a picture
    // of 1x1 pixel.
    return {0, 0, 1, 1};
}

// Voxel under pixel (u, v) of a picture of w x h pixels; up is drawn upwards.
void voxelAt(const SliceGeometry &g, SlicePlane p, const PlaneAxes &a, int u, int v, int w, int h, int &x, int &y,
             int &z)
{
    // The pixel's centre is mapped, not its left edge: with 100 voxels on 200 pixels, u = 0 and u
    // = 1 both give voxel 0, and u = 199 gives voxel 99. The minimum keeps the index inside the
    // grid.
    const int i = std::min(a.across - 1, static_cast<int>((u + 0.5) * a.across / w));
    // Image rows run downwards, so v is turned round: the bottom row, v = h - 1, shows the lowest
    // voxels.
    const int j = std::min(a.up - 1, static_cast<int>((h - 1 - v + 0.5) * a.up / h));
    switch (p) {
    case SlicePlane::Axial: x = j, y = i, z = g.Z / 2; break;
    case SlicePlane::Coronal: x = g.X / 2, y = i, z = j; break;
    case SlicePlane::Sagittal: x = i, y = g.Y / 2, z = j; break;
    }
}

QRgb greyOf(double v)
{
    const int c = static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
    return qRgb(c, c, c);
}

} // namespace

QImage DrawSlice(const SliceGeometry &g, SlicePlane plane, const std::function<QRgb(int, int, int)> &colour)
{
    const PlaneAxes a = axesOf(g, plane);
    const double s = g.scale();
    // At least one pixel each way, so that a very thin volume still gives an image. In the example
    // of scale(), 186 mm become 145 pixels.
    const int w = std::max(1, static_cast<int>(std::lround(a.across * a.acrossMm * s)));
    const int h = std::max(1, static_cast<int>(std::lround(a.up * a.upMm * s)));
    QImage image(w, h, QImage::Format_RGB32);
    for (int v = 0; v < h; ++v) {
        // Format_RGB32 keeps each pixel as one 32-bit QRgb, which is what lets the row be written
        // as an array.
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(v));
        for (int u = 0; u < w; ++u) {
            int x = 0, y = 0, z = 0;
            voxelAt(g, plane, a, u, v, w, h, x, y, z);
            row[u] = colour(x, y, z);
        }
    }
    return image;
}

std::array<QImage, 3> GreySlices(const SliceGeometry &g, const std::function<double(int, int, int)> &value)
{
    std::array<QImage, 3> out;
    for (int p = 0; p < 3; ++p)
        out[p] = DrawSlice(g, static_cast<SlicePlane>(p), [&](int x, int y, int z) { return greyOf(value(x, y, z)); });
    return out;
}

void PaintTissueOutlines(QImage &image, const std::function<double(int u, int v)> &label)
{
    const int w = image.width(), h = image.height();
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const double t = label(u, v);
            QRgb c;
            if (t == TissueLabel::WhiteMatter)
                c = qRgb(255, 220, 0);
            else if (t == TissueLabel::GreyMatter)
                c = qRgb(255, 40, 40);
            else if (t == TissueLabel::Ventricle)
                c = qRgb(0, 230, 255);
            else
                continue;
            // The test compares labels, not colours, so label must not read the image being
            // painted. Neighbours beyond the border are not asked for, so a tissue cut off by the
            // picture's edge gets no line there. Each line lies inside its own tissue; where two
            // of the three tissues meet, both get theirs, side by side.
            const bool edge = (u > 0 && label(u - 1, v) != t) || (u + 1 < w && label(u + 1, v) != t) ||
                              (v > 0 && label(u, v - 1) != t) || (v + 1 < h && label(u, v + 1) != t);
            if (edge)
                image.setPixel(u, v, c);
        }
}

std::array<QImage, 3> OutlinedSlices(const SliceGeometry &g, unsigned char ***grey, unsigned char ***tissues)
{
    std::array<QImage, 3> out;
    for (int p = 0; p < 3; ++p) {
        const SlicePlane plane = static_cast<SlicePlane>(p);
        const PlaneAxes a = axesOf(g, plane);
        QImage base = DrawSlice(g, plane, [&](int x, int y, int z) { return greyOf(grey[z][x][y]); });
        const int w = base.width(), h = base.height();
        // The tissue under every pixel; an outline pixel has a 4-neighbour of another tissue.
        std::vector<unsigned char> label(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) {
                int x = 0, y = 0, z = 0;
                voxelAt(g, plane, a, u, v, w, h, x, y, z);
                // Same mapping and same w and h as DrawSlice used for base, so each label belongs
                // to the grey pixel at the same place.
                label[static_cast<size_t>(v) * w + u] = tissues[z][x][y];
            }
        PaintTissueOutlines(base, [&](int u, int v) { return label[static_cast<size_t>(v) * w + u]; });
        out[p] = base;
    }
    return out;
}

QRgb JacobianColour(double j)
{
    // Written as a negation so that NaN also turns black; the logarithm below then sees positive
    // values only.
    if (!(j > 0.0))
        return qRgb(0, 0, 0);
    const double t = std::clamp(std::log2(j), -1.0, 1.0); // -1 at 0.5, +1 at 2
    // The two faded channels run from 255 (white, j = 1) to 0 (full colour, j = 0.5 or 2). For j =
    // 0.707, t is about -0.5 and fade about 128, a half-strength blue.
    const int fade = static_cast<int>(std::lround(255.0 * (1.0 - std::fabs(t))));
    return t < 0 ? qRgb(fade, fade, 255) : qRgb(255, fade, fade);
}

std::array<QImage, 3> JacobianSlices(const SliceGeometry &g, Fvector3d ***field, unsigned char ***mask,
                                     unsigned char ***background)
{
    std::array<QImage, 3> out;
    for (int p = 0; p < 3; ++p)
        out[p] = DrawSlice(g, static_cast<SlicePlane>(p), [&](int x, int y, int z) {
            // The determinant is worked out only inside the mask. A quarter of the background's
            // value stays at 64 or below.
            if (mask[z][x][y] == 0)
                return greyOf(background[z][x][y] / 4.0);
            return JacobianColour(JacobianDeterminant(field, x, y, z, g.X, g.Y, g.Z));
        });
    return out;
}

QImage JacobianColourBar(int width, int height)
{
    QImage bar(width, height, QImage::Format_RGB32);
    for (int u = 0; u < width; ++u) {
        // t is the logarithm at the column's centre: a bar 100 pixels wide runs from -0.99 to
        // 0.99. Going back through exp2 and JacobianColour keeps the bar in step with the slices
        // if the colours change.
        const double t = -1.0 + 2.0 * (u + 0.5) / width;
        const QRgb c = JacobianColour(std::exp2(t));
        for (int v = 0; v < height; ++v)
            bar.setPixel(u, v, c);
    }
    return bar;
}

QByteArray PngBytes(const QImage &image)
{
    QByteArray bytes;
    // The buffer writes straight into bytes, which therefore has to be declared before it and
    // outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
