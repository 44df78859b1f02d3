// The exported displacement fields as an ITK-based program uses them: read
// with ITK's NIfTI reader, applied with a DisplacementFieldTransform, they
// give the same warped volume as `orvane-cli warp` (and as the engines'
// output after linear pre-registration), and they take the subject's
// original NIfTI image, in its own geometry, to the same place.
//
// This program loads ITK's NIfTI module; it runs orvane-cli as a child
// process and reads the workbench's files with the data layer only.
#include "AnalyzeFileIO.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <itkDisplacementFieldTransform.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using FloatImage = itk::Image<float, 3>;
using VectorImage = itk::Image<itk::Vector<double, 3>, 3>;
using Transform = itk::DisplacementFieldTransform<double, 3>;

ProgramRun Cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_CLI_PATH);
    return RunProgram(tmp, args);
}

// Puts the bundled flirt first on the children's search path.
struct BundledToolsFirst {
    std::string old;
    BundledToolsFirst()
    {
        const char *p = std::getenv("PATH");
        old = p ? p : "";
        setenv("PATH", (std::string(ORVANE_TOOLS_DIR) + ":" + old).c_str(), 1);
    }
    ~BundledToolsFirst() { setenv("PATH", old.c_str(), 1); }
};

// A grey-value head in LPS millimetres: a bright ellipsoid ("white matter")
// inside a darker one, a dark blob off to one side, edges ramped over 2 mm.
float Head(const itk::Point<double, 3> &q, double turnDegrees)
{
    // The head turned about the superior axis.
    const double t = turnDegrees * M_PI / 180.0;
    itk::Point<double, 3> p = q;
    p[0] = std::cos(t) * q[0] + std::sin(t) * q[1];
    p[1] = -std::sin(t) * q[0] + std::cos(t) * q[1];
    auto ramp = [](double d) { return std::clamp(0.5 - d / 2.0, 0.0, 1.0); }; // d: mm outside the surface
    auto dist = [&](double cx, double cy, double cz, double rx, double ry, double rz) {
        const double x = (p[0] - cx) / rx, y = (p[1] - cy) / ry, z = (p[2] - cz) / rz;
        return (std::sqrt(x * x + y * y + z * z) - 1.0) * std::min({rx, ry, rz});
    };
    const double outer = ramp(dist(0, 0, 0, 36, 44, 32)), inner = ramp(dist(4, -3, 2, 22, 28, 19)),
                 blob = ramp(dist(-12, 8, 6, 7, 9, 6));
    return static_cast<float>(outer * (60 + 90 * inner) * (1.0 - 0.7 * blob));
}

// Writes an oblique, anisotropic, gzipped NIfTI image of the head with ITK.
void WriteHead(const std::string &path, double turnDegrees)
{
    auto img = FloatImage::New();
    FloatImage::SizeType size{{70, 62, 40}};
    img->SetRegions(size);
    FloatImage::SpacingType sp;
    sp[0] = 1.4, sp[1] = 1.6, sp[2] = 2.4;
    img->SetSpacing(sp);
    const double a = 15.0 * M_PI / 180.0;
    FloatImage::DirectionType dir;
    dir.SetIdentity();
    // Voxel axes: i along -x rotated about z, j along y, k along z.
    dir[0][0] = -std::cos(a), dir[1][0] = -std::sin(a);
    dir[0][1] = -std::sin(a), dir[1][1] = std::cos(a);
    img->SetDirection(dir);
    itk::Point<double, 3> origin;
    itk::ContinuousIndex<double, 3> mid;
    for (int d = 0; d < 3; ++d)
        mid[d] = (size[d] - 1) / 2.0;
    img->SetOrigin(origin);
    itk::Point<double, 3> at;
    img->TransformContinuousIndexToPhysicalPoint(mid, at);
    for (int d = 0; d < 3; ++d)
        origin[d] = -at[d];
    img->SetOrigin(origin);
    img->Allocate();
    itk::ImageRegionIterator<FloatImage> it(img, img->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it) {
        itk::Point<double, 3> p;
        img->TransformIndexToPhysicalPoint(it.GetIndex(), p);
        it.Set(Head(p, turnDegrees) * 7.3f);
    }
    auto w = itk::ImageFileWriter<FloatImage>::New();
    w->SetInput(img);
    w->SetFileName(path);
    w->Update();
}

std::vector<unsigned char> Bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

VectorImage::Pointer ReadField(const std::string &path)
{
    auto r = itk::ImageFileReader<VectorImage>::New();
    r->SetFileName(path);
    r->Update();
    return r->GetOutput();
}

template <typename Image>
typename Image::Pointer ReadImage(const std::string &path)
{
    auto r = itk::ImageFileReader<Image>::New();
    r->SetFileName(path);
    r->Update();
    return r->GetOutput();
}

template <typename Image>
std::vector<double> Values(const Image *img)
{
    const auto *p = img->GetBufferPointer();
    return std::vector<double>(p, p + img->GetLargestPossibleRegion().GetNumberOfPixels());
}

// The workbench's bytes as an ITK image lying on the field's grid.
FloatImage::Pointer OnGridOf(const std::vector<unsigned char> &bytes, const VectorImage *grid)
{
    auto img = FloatImage::New();
    img->SetRegions(grid->GetLargestPossibleRegion());
    img->SetSpacing(grid->GetSpacing());
    img->SetOrigin(grid->GetOrigin());
    img->SetDirection(grid->GetDirection());
    img->Allocate();
    float *p = img->GetBufferPointer();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = bytes[i];
    return img;
}

// Resamples `moving` onto the field's grid through the field.
template <typename Interpolator>
FloatImage::Pointer Apply(const VectorImage::Pointer &field, const FloatImage::Pointer &moving)
{
    auto t = Transform::New();
    t->SetDisplacementField(field);
    auto f = itk::ResampleImageFilter<FloatImage, FloatImage, double>::New();
    f->SetInput(moving);
    f->SetTransform(t);
    f->SetInterpolator(Interpolator::New());
    f->SetSize(field->GetLargestPossibleRegion().GetSize());
    f->SetOutputSpacing(field->GetSpacing());
    f->SetOutputOrigin(field->GetOrigin());
    f->SetOutputDirection(field->GetDirection());
    f->SetDefaultPixelValue(0);
    f->Update();
    return f->GetOutput();
}

using Linear = itk::LinearInterpolateImageFunction<FloatImage, double>;
using Nearest = itk::NearestNeighborInterpolateImageFunction<FloatImage, double>;

struct Comparison {
    double maxDiff = 0, meanDiff = 0, equal = 0, correlation = 0;
};

// quantise: round and clamp the ITK result to bytes first, as the workbench does.
template <typename Reference>
Comparison Compare(const FloatImage *itkResult, const Reference &workbench, bool quantise = true)
{
    const float *a = itkResult->GetBufferPointer();
    Comparison c;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = static_cast<double>(workbench.size());
    for (size_t i = 0; i < workbench.size(); ++i) {
        const double x = quantise ? std::clamp(std::floor(a[i] + 0.5), 0.0, 255.0) : a[i], y = workbench[i];
        c.maxDiff = std::max(c.maxDiff, std::fabs(x - y));
        c.meanDiff += std::fabs(x - y) / n;
        c.equal += (x == y) / n;
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    c.correlation = (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
    return c;
}

constexpr int kN = 40, kZ = 32;

void WriteSmoothField(const std::string &path)
{
    FieldVolume f(Fvector3dalloc3d(kN, kN, kZ), kZ, kN);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kN; ++x)
            for (int y = 0; y < kN; ++y)
                f.get()[z][x][y] = {static_cast<float>(1.6 * std::sin(0.21 * y + 0.1 * z)),
                                    static_cast<float>(-1.3 * std::cos(0.17 * x)),
                                    static_cast<float>(0.9 * std::sin(0.15 * x + 0.2 * y))};
    WriteDeformationField(path.c_str(), f.get(), kN, kN, kZ, false);
}

TEST(ExportedFieldsInItk, GiveTheSameWarpedVolumeAsTheWarpCommand)
{
    TempDir tmp;
    WriteHead(tmp.file("head.nii.gz"), 0.0);
    ProgramRun r = Cli(tmp, {"prepare", "--out", tmp.file("prep"), "--size", "40", "40", "32", "--voxel-size", "3",
                             "3", "3.5", tmp.file("head.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(tmp.file("results"));
    WriteSmoothField(tmp.file("results/na01_deform.Common2Subj"));
    WriteSmoothField(tmp.file("results/na01_deform.Subj2Common"));
    for (const char *mode : {"--linear", "--nearest"}) {
        r = Cli(tmp, {"warp", "--image", tmp.file("prep/head.hdr"), "--field", tmp.file("results/na01_deform.Common2Subj"),
                      "--out", tmp.file(std::string("results/") + (mode[2] == 'l' ? "na01_warped.hdr" : "nearest.hdr")),
                      mode});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    r = Cli(tmp, {"export", "--out", tmp.file("nifti"), "--prepared", tmp.file("prep"), tmp.file("results")});
    ASSERT_EQ(r.status, 0) << r.err;

    const VectorImage::Pointer field = ReadField(tmp.file("nifti/sub-head_from-native_to-orvane_mode-image_xfm.nii.gz"));
    ASSERT_EQ(field->GetLargestPossibleRegion().GetSize()[0], 40u);
    ASSERT_EQ(field->GetLargestPossibleRegion().GetSize()[2], 32u);
    const auto prepared = Bytes(tmp.file("prep/head.img"));
    const FloatImage::Pointer moving = OnGridOf(prepared, field);

    const Comparison linear = Compare(Apply<Linear>(field, moving), Bytes(tmp.file("results/na01_warped.img")));
    EXPECT_LE(linear.maxDiff, 1.0);
    EXPECT_GE(linear.equal, 0.98);
    const Comparison nearest = Compare(Apply<Nearest>(field, moving), Bytes(tmp.file("results/nearest.img")));
    EXPECT_GE(nearest.equal, 0.995);

    // The subject's own NIfTI image, in its own oblique geometry, lands where
    // the prepared image does (up to interpolation and the scale prepare chose).
    auto reader = itk::ImageFileReader<FloatImage>::New();
    reader->SetFileName(tmp.file("head.nii.gz"));
    reader->Update();
    const Comparison original = Compare(Apply<Linear>(field, reader->GetOutput()),
                                        Bytes(tmp.file("results/na01_warped.img")), false);
    std::printf("original image through the field: correlation %.4f\n", original.correlation);
    EXPECT_GE(original.correlation, 0.99);
    // ... and where export put it in common space, on the field's grid.
    const FloatImage::Pointer exported = ReadImage<FloatImage>(tmp.file("nifti/sub-head_space-orvane_T1w.nii.gz"));
    ASSERT_EQ(exported->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    const Comparison same = Compare(Apply<Linear>(field, reader->GetOutput()), Values(exported.GetPointer()), false);
    std::printf("original through the field vs the exported image: max difference %.4f\n", same.maxDiff);
    EXPECT_LE(same.maxDiff, 1e-2);
}

TEST(ExportedFieldsInItk, FoldInTheLinearPreRegistration)
{
    BundledToolsFirst tools;
    TempDir tmp;
    // Prepare centres every head, so the second differs by a turn.
    WriteHead(tmp.file("a.nii.gz"), 0.0);
    WriteHead(tmp.file("b.nii.gz"), 30.0);
    ProgramRun r = Cli(tmp, {"prepare", "--out", tmp.file("study"), "--size", "40", "40", "32", "--voxel-size", "3",
                             "3", "3.5", tmp.file("a.nii.gz"), tmp.file("b.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli(tmp, {"groupwise", "--linear", "--iterations", "0", "--out", tmp.file("study"), tmp.file("study/a.hdr"),
                  tmp.file("study/b.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli(tmp, {"export", "--out", tmp.file("nifti"), tmp.file("study")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("linear alignment folded in"), std::string::npos) << r.out;

    // With no iteration the warped volume is the aligned image itself; the
    // exported field takes the subject's prepared image there.
    const VectorImage::Pointer field = ReadField(tmp.file("nifti/sub-b_from-native_to-orvane_mode-image_xfm.nii.gz"));
    const FloatImage::Pointer moving = OnGridOf(Bytes(tmp.file("study/b.img")), field);
    const auto warped = Bytes(tmp.file("study/na02_warped.img"));
    const Comparison c = Compare(Apply<Linear>(field, moving), warped);
    // Without the alignment the subject lies elsewhere.
    const Comparison unaligned = Compare(moving, warped);
    std::printf("aligned by the field: correlation %.4f, mean difference %.2f; unaligned: %.4f, %.2f\n",
                c.correlation, c.meanDiff, unaligned.correlation, unaligned.meanDiff);
    EXPECT_GE(c.correlation, 0.99);
    EXPECT_LT(c.meanDiff, 0.5 * unaligned.meanDiff);
}

// A FreeSurfer-numbered label map of the head of Head(): white matter 2,
// cortex 3 (1035 on the right), a ventricle 4, CSF 24, written with ITK as
// 16-bit integers in the same oblique geometry.
void WriteLabelHead(const std::string &path, double turnDegrees)
{
    WriteHead(path + ".grey.nii.gz", turnDegrees);
    const FloatImage::Pointer grey = ReadImage<FloatImage>(path + ".grey.nii.gz");
    using LabelImage = itk::Image<short, 3>;
    auto img = LabelImage::New();
    img->CopyInformation(grey);
    img->SetRegions(grey->GetLargestPossibleRegion());
    img->Allocate();
    itk::ImageRegionIterator<LabelImage> it(img, img->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it) {
        itk::Point<double, 3> p;
        img->TransformIndexToPhysicalPoint(it.GetIndex(), p);
        const double v = grey->GetPixel(it.GetIndex()) / 7.3;
        // LPS: x > 0 is the subject's left. The dark blob inside the white
        // matter is the ventricle.
        it.Set(v > 100 ? 2 : v > 50 ? (p[0] < 0 ? 1035 : 3) : v > 30 ? 4 : v > 5 ? 24 : 0);
    }
    auto w = itk::ImageFileWriter<LabelImage>::New();
    w->SetInput(img);
    w->SetFileName(path);
    w->Update();
}

int Tissue(int label)
{
    switch (label) {
    case 2: return 250;
    case 3: case 1035: return 150;
    case 4: return 50;
    case 24: return 10;
    default: return 0;
    }
}

TEST(ExportedFieldsInItk, TakeTheOriginalLabelMapToTheExportedOneAndTheEnginesWarpedLabels)
{
    TempDir tmp;
    WriteLabelHead(tmp.file("a.nii.gz"), 0.0);
    WriteLabelHead(tmp.file("b.nii.gz"), 12.0);
    ProgramRun r = Cli(tmp, {"groupwise", "--out", tmp.file("study"), "--labels", "freesurfer", "--iterations", "3",
                             "--size", "40", "40", "32", "--voxel-size", "3", "3", "3.5", tmp.file("a.nii.gz"),
                             tmp.file("b.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli(tmp, {"export", "--out", tmp.file("nifti"), tmp.file("study")});
    ASSERT_EQ(r.status, 0) << r.err;

    const VectorImage::Pointer field = ReadField(tmp.file("nifti/sub-b_from-native_to-orvane_mode-image_xfm.nii.gz"));
    const FloatImage::Pointer original = ReadImage<FloatImage>(tmp.file("b.nii.gz"));
    const FloatImage::Pointer pulled = Apply<Nearest>(field, original);
    const FloatImage::Pointer exported = ReadImage<FloatImage>(tmp.file("nifti/sub-b_space-orvane_dseg.nii.gz"));
    // The same map: the exported labels with their own numbers.
    const Comparison own = Compare(pulled, Values(exported.GetPointer()), false);
    // The engines' warped tissue codes: the original's labels, taken to
    // tissues, where the prepared volume's vote agrees.
    std::vector<double> tissues = Values(pulled.GetPointer());
    bool numbered = false;
    for (double &v : tissues) {
        numbered = numbered || v == 1035;
        v = Tissue(static_cast<int>(v));
    }
    EXPECT_TRUE(numbered);
    const Comparison engine =
        Compare(OnGridOf(Bytes(tmp.file("study/na02_warped.img")), field), tissues, false);
    std::printf("original labels through the field: %.4f equal to the exported map, %.4f to the engine's "
                "warped tissue codes\n", own.equal, engine.equal);
    EXPECT_GE(own.equal, 0.999);
    EXPECT_GE(engine.equal, 0.95);
}

} // namespace
