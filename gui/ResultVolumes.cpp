/*
 * Turns the images and deformation fields of a run into volumes that can be sliced for display,
 * gathers a group of them into a mean and tissue labels, and paints the slices. Both loaders bring
 * their voxels into file order and pass them through Reoriented, so the drawing code deals with
 * display axes alone. The file's grid travels with the volume, because a raw image or field has
 * none of its own and borrows it from a volume loaded before. Slices are sampled by relative
 * position, which lets volumes of different grids be laid over each other.
 */
#include "ResultVolumes.h"

#include "ContiguousVolume.h"
#include "FieldJacobian.h"
#include "SourceImage.h"
#include "ReportPictures.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

std::string Local(const QString &path)
{
    return path.toLocal8Bit().toStdString();
}

// The comparison is exact, so a single in-between value such as 149.5 makes SetRange treat the
// whole volume as grey.
bool IsTissueCode(float v)
{
    return v == TissueLabel::Background || v == TissueLabel::CSF || v == TissueLabel::Ventricle ||
           v == TissueLabel::GreyMatter || v == TissueLabel::WhiteMatter;
}

// Turns values in file order (i fastest) on a grid into display order.
ViewVolume Reoriented(const std::array<int, 3> &size, const Affine &toWorld, const std::vector<float> &values)
{
    ViewVolume v;
    v.fileSize = size;
    v.toWorld = toWorld;
    const std::array<AxisMatch, 3> match = ClosestWorldAxes(toWorld);
    // Display axis d is file axis axisOf[d]; flip when that axis runs against the world's.
    std::array<int, 3> axisOf{{0, 1, 2}};
    std::array<bool, 3> flip{{false, false, false}};
    std::array<bool, 3> taken{{false, false, false}};
    for (int a = 0; a < 3; ++a) {
        const int d = match[a].world;
        // Two file axes claiming the same world axis would leave a display axis unfilled. The
        // identity matrix gives each axis its own match, and the volume then carries that matrix
        // and its 1 mm voxels instead of the file's.
        if (d < 0 || d > 2 || taken[d]) // a degenerate orientation: keep the file's order
            return Reoriented(size, Affine::identity(), values);
        taken[d] = true;
        axisOf[d] = a;
        flip[d] = match[a].sign < 0;
    }
    for (int d = 0; d < 3; ++d) {
        v.n[d] = size[axisOf[d]];
        v.mm[d] = toWorld.voxelSize(axisOf[d]);
        // Written as a negated test so that a NaN voxel size also falls back to 1 mm.
        if (!(v.mm[d] > 0))
            v.mm[d] = 1;
    }
    v.values.resize(values.size());
    std::array<int, 3> c{};
    size_t out = 0;
    for (c[2] = 0; c[2] < v.n[2]; ++c[2])
        for (c[1] = 0; c[1] < v.n[1]; ++c[1])
            for (c[0] = 0; c[0] < v.n[0]; ++c[0]) {
                // Walks the display grid in storage order and looks up the file voxel for each
                // cell. With a flipped axis of 181 voxels, display index 0 reads file index 180.
                std::array<int, 3> f{};
                for (int d = 0; d < 3; ++d)
                    f[axisOf[d]] = flip[d] ? v.n[d] - 1 - c[d] : c[d];
                v.values[out++] = values[(static_cast<size_t>(f[2]) * size[1] + f[1]) * size[0] + f[0]];
            }
    return v;
}

// Picks the grey range. Values of 0 to 200 give 0 to 200, keeping zero black, while fractions of
// 0.2 to 0.9 are stretched over their own range. A constant -3 gets -3 to -2, so that Grey does
// not divide by zero.
void SetRange(ViewVolume &v)
{
    if (v.values.empty())
        return;
    const auto mm = std::minmax_element(v.values.begin(), v.values.end());
    v.tissueLabels = std::all_of(v.values.begin(), v.values.end(), IsTissueCode);
    if (v.tissueLabels || (*mm.first >= 0 && *mm.second <= 255 && *mm.second > 1)) {
        v.lo = 0;
        v.hi = v.tissueLabels ? 255 : *mm.second;
    } else {
        v.lo = *mm.first;
        v.hi = *mm.second > *mm.first ? *mm.second : *mm.first + 1;
    }
}

// Gives -1 for a missing path or a folder, which cannot match the byte counts the loaders expect,
// so their size checks also cover absent files.
long long FileBytes(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

struct Axes2 {
    int across, up, fixed;
    bool flipAcross, flipUp;
};

// Axial: x across (the subject's right on the left), y up (anterior at the
// top). Coronal: x across, z up. Sagittal: y across (anterior on the right), z up.
Axes2 AxesOf(Plane p)
{
    switch (p) {
    case Plane::Coronal:
        return {0, 2, 1, true, true};
    case Plane::Sagittal:
        return {1, 2, 0, false, true};
    case Plane::Axial:
    default:
        return {0, 1, 2, true, true};
    }
}

// The voxel of v under pixel (u, w) of a picture of size s.
size_t VoxelUnder(const ViewVolume &v, const Axes2 &a, const SliceSpec &spec, int u, int w, QSize s)
{
    // The clamp matters at the far end: a fraction of 1.0 would otherwise give index n, one past
    // the last voxel.
    auto cell = [](double rel, int n) { return std::clamp(static_cast<int>(std::floor(rel * n)), 0, n - 1); };
    // Pixel centres are used, so both picture edges are treated alike. For 100 pixels over 50
    // voxels, pixel 0 on a flipped axis gives 1 - 0.005 = 0.995, then 49.75, hence voxel 49.
    double ra = (u + 0.5) / s.width(), ru = (w + 0.5) / s.height();
    if (a.flipAcross)
        ra = 1.0 - ra;
    if (a.flipUp)
        ru = 1.0 - ru;
    std::array<int, 3> c{};
    c[a.across] = cell(ra, v.n[a.across]);
    c[a.up] = cell(ru, v.n[a.up]);
    c[a.fixed] = cell(spec.fraction, v.n[a.fixed]);
    return (static_cast<size_t>(c[2]) * v.n[1] + c[1]) * v.n[0] + c[0];
}

QRgb Grey(const ViewVolume &v, float value)
{
    // Needs hi above lo. With a range of 0 to 200, a value of 100 gives 127.5 and rounds to grey
    // 128; values outside the range end up black or white.
    const double t = (value - v.lo) / static_cast<double>(v.hi - v.lo);
    const int g = std::clamp(static_cast<int>(std::lround(255.0 * t)), 0, 255);
    return qRgb(g, g, g);
}

} // namespace

ViewVolume LoadViewVolume(const QString &path, const ViewVolume *gridOf)
{
    const bool headerless =
        path.endsWith(".img") && !QFileInfo(path.left(path.size() - 4) + ".hdr").isFile();
    ViewVolume v;
    if (headerless) {
        if (!gridOf || gridOf->empty())
            throw std::runtime_error(Local(path) + ": an image without header, and no grid to read it on");
        const std::array<int, 3> s = gridOf->fileSize;
        const long long count = static_cast<long long>(s[0]) * s[1] * s[2];
        // The size is compared before reading because raw bytes carry no dimensions; a file of
        // another grid would otherwise be read as a scrambled picture.
        if (FileBytes(path) != count)
            throw std::runtime_error(Local(path) + ": holds " + std::to_string(FileBytes(path)) + " bytes, the grid " +
                                     std::to_string(count));
        // The engines' layout: slice by slice, rows of the fastest axis.
        ContiguousVolume<unsigned char> raw(s[1], s[0], s[2]);
        try {
            ReadUCImg(Local(path).c_str(), raw.rows(), s[1], s[0], s[2]);
        } catch (const FileError &e) {
            throw std::runtime_error(e.message());
        }
        // The buffer already runs fastest axis first, as Reoriented expects, so the bytes are only
        // widened to float and not transposed.
        std::vector<float> values(raw.data(), raw.data() + raw.size());
        v = Reoriented(s, gridOf->toWorld, values);
    } else {
        SourceImage image;
        try {
            image = ReadSourceImage(Local(path), true);
        } catch (const InputError &e) {
            throw std::runtime_error(e.what());
        } catch (const FileError &e) {
            throw std::runtime_error(e.message());
        }
        v = Reoriented(image.size, image.toWorld, image.values);
    }
    SetRange(v);
    return v;
}

ViewVolume LoadJacobianVolume(const QString &fieldPath, FieldFormat format, const ViewVolume &gridOf)
{
    const std::array<int, 3> s = gridOf.fileSize;
    // The engines' layout: field[z][x][y] with y the file's fastest axis.
    const int X = s[1], Y = s[0], Z = s[2];
    const long long voxels = static_cast<long long>(X) * Y * Z;
    if (voxels <= 0)
        throw std::runtime_error(Local(fieldPath) + ": no grid to read the field on");
    const long long bytes = FileBytes(fieldPath);
    // A voxel takes three 4-byte floats, so a 2x2x2 field must hold exactly 96 bytes.
    if (bytes != voxels * 12)
        throw std::runtime_error(Local(fieldPath) + ": holds " + std::to_string(bytes) + " bytes, a field of " +
                                 std::to_string(X) + "x" + std::to_string(Y) + "x" + std::to_string(Z) + " voxels " +
                                 std::to_string(voxels * 12));
    ContiguousVolume<Fvector3d> field(X, Y, Z);
    try {
        ReadDeformationField(Local(fieldPath).c_str(), field.rows(), X, Y, Z, false);
    } catch (const FileError &e) {
        throw std::runtime_error(e.message());
    }
    if (format == FieldFormat::MetaImageRaw) {
        // MetaImage: components along the file's axes (fastest first), in millimetres.
        const double sp0 = gridOf.toWorld.voxelSize(0), sp1 = gridOf.toWorld.voxelSize(1),
                     sp2 = gridOf.toWorld.voxelSize(2);
        for (size_t i = 0; i < field.size(); ++i) {
            // Taken as a copy because the same element is overwritten with its components swapped.
            // The engines' x is file axis 1 and their y file axis 0: (3, 4, 5) mm with spacings
            // 1.5, 2 and 2.5 becomes (2, 2, 2) voxels.
            const Fvector3d u = field.data()[i];
            field.data()[i] = Fvector3d{static_cast<float>(u.y / sp1), static_cast<float>(u.x / sp0),
                                        static_cast<float>(u.z / sp2)};
        }
    }
    // Checked after the conversion to voxels, so a division by a zero spacing is caught here as
    // well.
    if (CountNonFiniteVectors(field.rows(), X, Y, Z) > 0)
        throw std::runtime_error(Local(fieldPath) + ": holds displacements that are not finite");
    std::vector<float> det(field.size());
#pragma omp parallel for schedule(static)
    // Each z slice writes its own elements of det, so the threads need no locking.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                det[field.index(x, y, z)] = static_cast<float>(JacobianDeterminant(field.rows(), x, y, z, X, Y, Z));
    ViewVolume v = Reoriented(s, gridOf.toWorld, det);
    // SetRange is not used here: determinants from 0.4 to 2.1 would get a lower bound of 0 instead
    // of 0.4.
    const auto mm = std::minmax_element(v.values.begin(), v.values.end());
    v.lo = *mm.first;
    v.hi = *mm.second;
    return v;
}

namespace {
// The order fixes the meaning of the five vote slots per voxel in GroupSummary, so add and tissues
// must both index through this table.
const float kTissueCodes[5] = {TissueLabel::Background, TissueLabel::CSF, TissueLabel::Ventricle,
                               TissueLabel::GreyMatter, TissueLabel::WhiteMatter};

int TissueIndex(float v)
{
    for (int c = 0; c < 5; ++c)
        if (v == kTissueCodes[c])
            return c;
    return -1;
}
} // namespace

// Empty volumes are skipped without being counted. After a volume with other voxel counts, mixed_
// stays set and mean and tissues return empty volumes.
void GroupSummary::add(const ViewVolume &v)
{
    if (v.empty() || mixed_)
        return;
    if (count_ == 0) {
        grid_ = v;
        grid_.values.clear();
        sum_.assign(v.count(), 0.0f);
        votes_.assign(v.tissueLabels ? 5 * v.count() : 0, 0);
        labels_ = v.tissueLabels;
    } else if (!v.sameGrid(grid_)) {
        mixed_ = true;
        return;
    }
    for (size_t i = 0; i < v.count(); ++i)
        sum_[i] += v.values[i];
    // One grey volume ends the voting for good: labels_ cannot become true again, and with votes_
    // emptied the loop below runs zero times. While it does run, all values are tissue codes, so
    // TissueIndex does not return -1.
    labels_ = labels_ && v.tissueLabels;
    if (!labels_)
        votes_.clear();
    for (size_t i = 0; i < votes_.size() / 5; ++i) {
        const int c = TissueIndex(v.values[i]);
        unsigned char &n = votes_[5 * i + size_t(c)];
        // The count stops at 255 rather than wrapping round to 0 in its unsigned char.
        if (n < 255)
            ++n;
    }
    ++count_;
}

ViewVolume GroupSummary::mean() const
{
    if (!valid())
        return {};
    ViewVolume m = grid_;
    m.values.resize(sum_.size());
    for (size_t i = 0; i < sum_.size(); ++i)
        m.values[i] = sum_[i] / static_cast<float>(count_);
    SetRange(m);
    // SetRange marks the mean of a single label volume as labels, since its values are still
    // codes; an average must not count as such.
    m.tissueLabels = false;
    return m;
}

ViewVolume GroupSummary::tissues() const
{
    if (!valid())
        return {};
    ViewVolume out = grid_;
    out.values.resize(sum_.size());
    if (labels_) {
        for (size_t i = 0; i < out.count(); ++i) {
            const unsigned char *n = &votes_[5 * i];
            int best = 0;
            // The strict comparison settles ties for the earlier code: two votes each for grey and
            // white matter give grey matter.
            for (int c = 1; c < 5; ++c)
                if (n[c] > n[best])
                    best = c;
            out.values[i] = kTissueCodes[best];
        }
    } else {
        // Grey values: three classes of the mean by k-means over the brighter voxels.
        const ViewVolume m = mean();
        const float top = m.hi;
        // Voxels in the lowest tenth of the range count as background and stay out of the
        // clustering. For a range of 0 to 200 the floor is 20 and the centres start at 60, 120 and
        // 180.
        const float floorValue = m.lo + 0.1f * (top - m.lo);
        float c[3] = {m.lo + 0.3f * (top - m.lo), m.lo + 0.6f * (top - m.lo), m.lo + 0.9f * (top - m.lo)};
        // Captures the centres by reference, so each round, and the final labelling, uses their
        // latest values.
        auto nearest = [&c](float value) {
            int k = 0;
            for (int j = 1; j < 3; ++j)
                if (std::fabs(value - c[j]) < std::fabs(value - c[k]))
                    k = j;
            return k;
        };
        for (int iteration = 0; iteration < 20; ++iteration) {
            double sum[3] = {0, 0, 0};
            long long count[3] = {0, 0, 0};
            for (float value : m.values) {
                if (value <= floorValue)
                    continue;
                const int k = nearest(value);
                sum[k] += value;
                ++count[k];
            }
            for (int j = 0; j < 3; ++j)
                if (count[j])
                    c[j] = static_cast<float>(sum[j] / static_cast<double>(count[j]));
        }
        // Relies on the centres staying in ascending order, darkest first, as their starting
        // values are; reordering those would swap the tissues.
        static const float codes[3] = {TissueLabel::Ventricle, TissueLabel::GreyMatter, TissueLabel::WhiteMatter};
        for (size_t i = 0; i < out.count(); ++i)
            out.values[i] = m.values[i] <= floorValue ? float(TissueLabel::Background) : codes[nearest(m.values[i])];
    }
    out.tissueLabels = true;
    out.lo = 0;
    out.hi = 255;
    return out;
}

int SliceCount(const ViewVolume &v, Plane plane)
{
    return v.n[AxesOf(plane).fixed];
}

QSize SliceSize(const ViewVolume &v, const SliceSpec &spec)
{
    const Axes2 a = AxesOf(spec.plane);
    const int w = static_cast<int>(std::lround(v.n[a.across] * v.mm[a.across] * spec.pixelsPerMm));
    // The voxel size enters the product, so uneven voxels keep their shape: 90 voxels of 2 mm at
    // 1.5 pixels per mm make 270 pixels. The minimum of 1 keeps the picture from vanishing at a
    // small zoom.
    const int h = static_cast<int>(std::lround(v.n[a.up] * v.mm[a.up] * spec.pixelsPerMm));
    return QSize(std::max(w, 1), std::max(h, 1));
}

QImage GreySlice(const ViewVolume &v, const SliceSpec &spec, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    if (v.empty())
        return image;
    const Axes2 a = AxesOf(spec.plane);
    for (int w = 0; w < size.height(); ++w) {
        // The cast holds because Format_RGB32 stores each pixel as one 32-bit QRgb.
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(w));
        for (int u = 0; u < size.width(); ++u)
            line[u] = Grey(v, v.values[VoxelUnder(v, a, spec, u, w, size)]);
    }
    return image;
}

void DrawTissueOutlines(QImage &image, const ViewVolume &labels, const SliceSpec &spec)
{
    if (labels.empty())
        return;
    const Axes2 a = AxesOf(spec.plane);
    const QSize size = image.size();
    const int W = size.width(), H = size.height();
    // The codes are sampled once per pixel beforehand, so the lookup given to PaintTissueOutlines
    // is a plain array read, however often it is asked.
    std::vector<float> t(static_cast<size_t>(W) * H);
    for (int w = 0; w < H; ++w)
        for (int u = 0; u < W; ++u)
            t[static_cast<size_t>(w) * W + u] = labels.values[VoxelUnder(labels, a, spec, u, w, size)];
    PaintTissueOutlines(image, [&](int u, int w) { return t[static_cast<size_t>(w) * W + u]; });
}

QImage ColourSlice(const ViewVolume &values, const SliceSpec &spec, QSize size, const std::function<QRgb(float)> &colour,
                   const ViewVolume *mask, const ViewVolume *background)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    if (values.empty())
        return image;
    const Axes2 a = AxesOf(spec.plane);
    for (int w = 0; w < size.height(); ++w) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(w));
        for (int u = 0; u < size.width(); ++u) {
            // Mask, background and values are each looked up through their own grid at the same
            // relative position, so their voxel counts may differ.
            if (mask && !mask->empty() && mask->values[VoxelUnder(*mask, a, spec, u, w, size)] == 0) {
                if (background && !background->empty()) {
                    const QRgb g = Grey(*background, background->values[VoxelUnder(*background, a, spec, u, w, size)]);
                    // One channel is enough because Grey sets all three alike; a third of it turns
                    // 240 into 80, keeping the surroundings darker than the coloured area. Without
                    // a background the pixel stays black from the fill.
                    const int d = qRed(g) / 3;
                    line[u] = qRgb(d, d, d);
                }
                continue;
            }
            line[u] = colour(values.values[VoxelUnder(values, a, spec, u, w, size)]);
        }
    }
    return image;
}
