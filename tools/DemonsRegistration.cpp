// DemonsRegistration: diffeomorphic demons registration of a moving image
// to a fixed image over three resolution levels.
//
//   DemonsRegistration -f FIXED.hdr -m MOVING.hdr [-o WARPED.hdr] [-O FIELD.mhd]
//       [-i LOWxMIDxHIGH] [-s SIGMA] [-w SECOND.hdr -u SECOND_WARPED.hdr]
//       [-a GRADIENT] [-b INITIAL.mhd] [-e]
//
// The field (-O) lies on the fixed image's grid, in millimetres, and pulls
// back: the fixed-grid point p takes the moving image's value at p + u(p).
// With -b the moving image is first pulled through the initial field, the
// demons field V found for that image is composed with it, and the result is
// V(p) + B(p + V(p)); outputs are always warped once, from the originals.
#include "FieldIO.h"
#include "OptionTable.h"
#include "ToolSupport.h"

#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkHistogramMatchingImageFilter.h>
#include <itkImage.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>

#include <cstdio>
#include <string>

namespace {

using FloatImage = itk::Image<float, 3>;
using VectorImage = itk::Image<itk::Vector<float, 3>, 3>;

struct Options {
    std::string fixed, moving, warped, field, second, secondWarped, initial;
    unsigned int iterations[3] = {15, 10, 5};
    double sigma = 2.0;
    int gradient = 0;
    bool histogramMatching = false;
};

// "LOWxMIDxHIGH": three non-negative iteration counts.
void ReadIterations(const std::string &option, const std::string &v, unsigned int out[3])
{
    size_t start = 0;
    for (int level = 0; level < 3; ++level) {
        const size_t x = v.find('x', start);
        if ((level < 2) != (x != std::string::npos))
            throw ToolError("option " + option + " needs three iteration counts, LOWxMIDxHIGH, not '" + v + "'");
        const std::string part = v.substr(start, level < 2 ? x - start : std::string::npos);
        int n = 0;
        Integer("N", &n, 0, 1 << 20).read(option, part);
        out[level] = static_cast<unsigned int>(n);
        start = x + 1;
    }
}

Options Parse(int argc, char **argv)
{
    Options o;
    OptionTable t("");
    t.helpNames({});
    t.add("-f", {Text("FIXED.hdr", &o.fixed)}, "fixed image").required();
    t.add("-m", {Text("MOVING.hdr", &o.moving)}, "moving image").required();
    t.add("-o", {Text("WARPED.hdr", &o.warped)}, "the moving image warped onto the fixed grid");
    t.add("-O", {Text("FIELD.mhd", &o.field)}, "the displacement field (millimetres)");
    t.add("-i", {Custom("LOWxMIDxHIGH", [&o](const std::string &option, const std::string &v) {
              ReadIterations(option, v, o.iterations);
          })},
          "iterations per level");
    t.add("-s", {Real("SIGMA", &o.sigma, Range::AtLeast(0))}, "field smoothing");
    t.add("-w", {Text("SECOND.hdr", &o.second)}, "a second image warped with the same field");
    t.add("-u", {Text("SECOND_WARPED.hdr", &o.secondWarped)}, "where the second image goes");
    t.add("-a", {Integer("GRADIENT(0-3)", &o.gradient, 0, 3)},
          "0 symmetric, 1 fixed, 2 warped moving or 3 mapped moving gradient");
    t.add("-b", {Text("INITIAL.mhd", &o.initial)}, "initial field");
    t.flag("-e", &o.histogramMatching, "histogram matching");
    t.errorHint("\n" + t.synopsis("usage: DemonsRegistration"));
    t.parse(argc, argv);
    if (o.second.empty() != o.secondWarped.empty())
        throw ToolError("-w and -u go together");
    return o;
}

FloatImage::Pointer ToItk(const Grid &g, const std::vector<float> &values)
{
    auto image = FloatImage::New();
    FloatImage::SizeType size;
    FloatImage::SpacingType spacing;
    for (int a = 0; a < 3; ++a) {
        size[a] = static_cast<itk::SizeValueType>(g.n[a]);
        spacing[a] = g.sp[a];
    }
    image->SetRegions(FloatImage::RegionType(size));
    image->SetSpacing(spacing);
    image->Allocate();
    std::copy(values.begin(), values.end(), image->GetBufferPointer());
    return image;
}

// The demons field taking the fixed image to the (already resampled) moving
// image, both on the fixed grid.
Field Demons(const Grid &g, const std::vector<float> &fixed, const std::vector<float> &moving, const Options &o)
{
    Field result(g);
    if (o.iterations[0] + o.iterations[1] + o.iterations[2] == 0)
        return result;
    FloatImage::Pointer f = ToItk(g, fixed);
    FloatImage::Pointer m = ToItk(g, moving);
    if (o.histogramMatching) {
        // Quantile matching over the voxels above each image's mean (the
        // background stays out). Fifteen match points follow the curved
        // intensity relation between a subject and a blurred group mean
        // closely enough that the forces come from the anatomy, not from the
        // grey-level difference.
        auto matcher = itk::HistogramMatchingImageFilter<FloatImage, FloatImage>::New();
        matcher->SetSourceImage(m);
        matcher->SetReferenceImage(f);
        matcher->SetNumberOfHistogramLevels(1024);
        matcher->SetNumberOfMatchPoints(15);
        matcher->ThresholdAtMeanIntensityOn();
        matcher->Update();
        m = matcher->GetOutput();
        m->DisconnectPipeline();
    }

    using Registration = itk::DiffeomorphicDemonsRegistrationFilter<FloatImage, FloatImage, VectorImage>;
    auto demons = Registration::New();
    demons->SetStandardDeviations(o.sigma > 0.0 ? o.sigma : 1.0);
    demons->SetSmoothDisplacementField(o.sigma > 0.0);
    demons->SmoothUpdateFieldOff();
    demons->SetMaximumUpdateStepLength(2.0);
    demons->SetUseFirstOrderExp(false);
    using Gradient = Registration::GradientType;
    const Gradient gradients[4] = {Gradient::Symmetric, Gradient::Fixed, Gradient::WarpedMoving,
                                   Gradient::MappedMoving};
    demons->SetUseGradientType(gradients[o.gradient]);

    auto multires = itk::MultiResolutionPDEDeformableRegistration<FloatImage, FloatImage, VectorImage, float>::New();
    multires->SetRegistrationFilter(demons);
    multires->SetNumberOfLevels(3);
    unsigned int iterations[3] = {o.iterations[0], o.iterations[1], o.iterations[2]};
    multires->SetNumberOfIterations(iterations);
    multires->SetFixedImage(f);
    multires->SetMovingImage(m);
    multires->Update();

    VectorImage::Pointer out = multires->GetOutput();
    const auto size = out->GetLargestPossibleRegion().GetSize();
    for (int a = 0; a < 3; ++a)
        if (static_cast<int>(size[a]) != g.n[a])
            throw ToolError("internal error: the demons field is not on the fixed grid");
    const itk::Vector<float, 3> *src = out->GetBufferPointer();
    for (size_t e = 0; e < g.count(); ++e)
        for (int c = 0; c < 3; ++c)
            result.u[3 * e + c] = src[e][c];
    return result;
}

int Run(int argc, char **argv)
{
    const Options o = Parse(argc, argv);
    const Volume fixed = ReadAnalyze(o.fixed);
    const Volume moving = ReadAnalyze(o.moving);
    Volume second;
    if (!o.second.empty())
        second = ReadAnalyze(o.second);
    const Grid &g = fixed.grid;

    Field initial(g);
    if (!o.initial.empty()) {
        initial = ReadMetaField(o.initial);
        if (!initial.grid.sameShape(g))
            throw ToolError(o.initial + ": the initial field does not lie on the fixed image's grid");
        initial.grid = g;
    }

    // The moving image on the fixed grid, through the initial field (identity without -b).
    const std::vector<float> start = WarpThroughField(moving, initial);
    const Field update = Demons(g, fixed.v, start, o);
    const Field total = o.initial.empty() ? update : ComposeFields(initial, update);

    if (!o.warped.empty())
        WriteAnalyze(o.warped, fixed.header, moving.datatype, g, WarpThroughField(moving, total));
    if (!o.second.empty())
        WriteAnalyze(o.secondWarped, fixed.header, second.datatype, g, WarpThroughField(second, total));
    if (!o.field.empty())
        WriteMetaField(o.field, total);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return RunTool("DemonsRegistration", Run, argc, argv);
}
