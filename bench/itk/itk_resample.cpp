// orvane-itk-resample FIELD.nii.gz MOVING.nii.gz OUT.nii.gz [--nearest]
//
// Resamples MOVING (any image ITK reads, in its own geometry) onto the grid
// of FIELD through FIELD as an itk::DisplacementFieldTransform (output point
// p takes MOVING's value at p + u(p)), linear or nearest-neighbour, and
// writes OUT as 32-bit floats: what an ITK-based tool does with a field
// `orvane-cli export` wrote.
#include <itkDisplacementFieldTransform.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--nearest") != 0)) {
        std::fprintf(stderr, "usage: orvane-itk-resample FIELD.nii.gz MOVING.nii.gz OUT.nii.gz [--nearest]\n");
        return 2;
    }
    using FloatImage = itk::Image<float, 3>;
    using VectorImage = itk::Image<itk::Vector<double, 3>, 3>;
    try {
        auto fieldReader = itk::ImageFileReader<VectorImage>::New();
        fieldReader->SetFileName(argv[1]);
        fieldReader->Update();
        const VectorImage::Pointer field = fieldReader->GetOutput();
        auto movingReader = itk::ImageFileReader<FloatImage>::New();
        movingReader->SetFileName(argv[2]);
        movingReader->Update();

        auto transform = itk::DisplacementFieldTransform<double, 3>::New();
        transform->SetDisplacementField(field);
        auto resample = itk::ResampleImageFilter<FloatImage, FloatImage, double>::New();
        resample->SetInput(movingReader->GetOutput());
        resample->SetTransform(transform);
        if (argc == 5)
            resample->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<FloatImage, double>::New());
        else
            resample->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
        resample->SetSize(field->GetLargestPossibleRegion().GetSize());
        resample->SetOutputSpacing(field->GetSpacing());
        resample->SetOutputOrigin(field->GetOrigin());
        resample->SetOutputDirection(field->GetDirection());
        resample->SetDefaultPixelValue(0);

        auto writer = itk::ImageFileWriter<FloatImage>::New();
        writer->SetInput(resample->GetOutput());
        writer->SetFileName(argv[3]);
        writer->Update();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orvane-itk-resample: %s\n", e.what());
        return 1;
    }
    return 0;
}
