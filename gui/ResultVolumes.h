// Volumes of a run as the results viewer draws them: read with the project's
// own readers (Analyze 7.5 and NIfTI through ReadSourceImage, raw images and
// fields through the engines' readers), turned to the world's axes, and drawn
// as slices into QImage.
//
// A ViewVolume holds its voxels in display order: x towards the subject's
// right, y anterior, z superior (x fastest), whatever the file's own voxel
// order; its file grid is kept to read headerless images and fields of it.
#pragma once

#include "Affine.h"
#include "RunFolder.h"

#include <QImage>
#include <QString>

#include <array>
#include <functional>
#include <vector>

struct ViewVolume {
    std::array<int, 3> n{{0, 0, 0}};            // display axes: x (R), y (A), z (S)
    std::array<double, 3> mm{{1, 1, 1}};        // voxel size along them
    std::vector<float> values;                  // (z * n[1] + y) * n[0] + x
    float lo = 0, hi = 255;                     // grey range
    bool tissueLabels = false;                  // holds only the tissue codes (0, 10, 50, 150, 250)
    // The file's grid: its size (fastest axis first) and voxel-to-world matrix.
    std::array<int, 3> fileSize{{0, 0, 0}};
    Affine toWorld;

    bool empty() const { return values.empty(); }
    size_t count() const { return values.size(); }
    float at(int x, int y, int z) const { return values[(static_cast<size_t>(z) * n[1] + y) * n[0] + x]; }
    bool sameGrid(const ViewVolume &o) const { return n == o.n; }
};

// Reads a volume: an Analyze or NIfTI image, or a headerless image of
// unsigned bytes (a ".img" without ".hdr", as the group mean's rounds) on the
// grid of gridOf. Throws std::runtime_error with a message naming the file.
ViewVolume LoadViewVolume(const QString &path, const ViewVolume *gridOf = nullptr);

// The Jacobian determinant of x -> x + field(x) of a field on the grid of
// gridOf, in display order. Throws std::runtime_error naming the file.
ViewVolume LoadJacobianVolume(const QString &fieldPath, FieldFormat format, const ViewVolume &gridOf);

// The mean and the tissues of a group, gathered one volume at a time so that
// the group's volumes need not be held in memory together.
class GroupSummary {
public:
    // Adds a volume; one of another grid than the first spoils the summary.
    void add(const ViewVolume &v);
    bool valid() const { return count_ > 0 && !mixed_; }
    int count() const { return count_; }
    // The voxel-wise mean (empty unless valid).
    ViewVolume mean() const;
    // The group's tissue labels (empty unless valid): the most frequent
    // tissue code per voxel when every volume held tissue labels; for grey
    // volumes, their mean split into three classes by grey value (k-means
    // over the non-background voxels) labelled ventricle, grey and white matter.
    ViewVolume tissues() const;

private:
    ViewVolume grid_; // the first volume's grid, without values
    std::vector<float> sum_;
    std::vector<unsigned char> votes_; // 5 counts per voxel (background, CSF, ventricle, GM, WM)
    bool labels_ = true, mixed_ = false;
    int count_ = 0;
};

enum class Plane { Axial = 0, Coronal = 1, Sagittal = 2 };

// Where a slice lies and how large it is drawn.
struct SliceSpec {
    Plane plane = Plane::Axial;
    double fraction = 0.5;    // position of the slice along the plane's axis, 0 ... 1
    double pixelsPerMm = 1.0; // zoom
};

// Voxels along the axis a plane cuts (its slice count).
int SliceCount(const ViewVolume &v, Plane plane);
// The fraction of slice s of count (its centre).
inline double SliceFraction(int s, int count) { return count > 0 ? (s + 0.5) / count : 0.5; }
// The size of a slice of v drawn at the spec's zoom, voxel proportions kept.
QSize SliceSize(const ViewVolume &v, const SliceSpec &spec);

// Grey slice of v at the given picture size (v's extent fills it).
QImage GreySlice(const ViewVolume &v, const SliceSpec &spec, QSize size);
// Draws over image the outlines of the tissues of labels (white matter
// yellow, grey matter red, ventricles cyan), sampled over the same extent.
void DrawTissueOutlines(QImage &image, const ViewVolume &labels, const SliceSpec &spec);
// Colour slice of values through colour; voxels whose mask value is 0 show
// the background volume in dark grey (no mask: every voxel coloured).
QImage ColourSlice(const ViewVolume &values, const SliceSpec &spec, QSize size, const std::function<QRgb(float)> &colour,
                   const ViewVolume *mask, const ViewVolume *background);
