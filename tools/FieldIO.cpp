/*
 * Moves displacement fields between MetaImage files and the Field type, going through an ITK image
 * in both directions. Both functions copy voxel by voxel and rely on ITK's buffer and Field::u
 * sharing one order, the first axis fastest, with a voxel's three components side by side. Size
 * and spacing are the only geometry carried across.
 */
#include "FieldIO.h"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaImageIO.h>
#include <itkVector.h>

#include <cstring>

namespace {
using FieldImage = itk::Image<itk::Vector<float, 3>, 3>;
}

Field ReadMetaField(const std::string &path)
{
    auto io = itk::MetaImageIO::New();
    if (!io->CanReadFile(path.c_str()))
        throw ToolError(path + ": not a readable MetaImage file");
    io->SetFileName(path);
    io->ReadImageInformation();
    // Checked from the header alone, before the reader loads any voxels.
    if (io->GetNumberOfDimensions() != 3 || io->GetNumberOfComponents() != 3)
        throw ToolError(path + ": not a 3D displacement field (need 3 dimensions and 3 components, found " +
                        std::to_string(io->GetNumberOfDimensions()) + " and " +
                        std::to_string(io->GetNumberOfComponents()) + ")");
    auto reader = itk::ImageFileReader<FieldImage>::New();
    reader->SetImageIO(io);
    reader->SetFileName(path);
    // ITK reads the voxels only here, and reports failure by throwing its own exception, not a
    // ToolError.
    reader->Update();
    FieldImage::Pointer image = reader->GetOutput();
    Grid g;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (int a = 0; a < 3; ++a) {
        g.n[a] = static_cast<int>(size[a]);
        g.sp[a] = image->GetSpacing()[a];
    }
    Field field(g);
    const itk::Vector<float, 3> *src = image->GetBufferPointer();
    for (size_t e = 0; e < g.count(); ++e)
        for (int c = 0; c < 3; ++c)
            field.u[3 * e + c] = src[e][c];
    return field;
}

void WriteMetaField(const std::string &path, const Field &field)
{
    auto image = FieldImage::New();
    FieldImage::SizeType size;
    FieldImage::SpacingType spacing;
    for (int a = 0; a < 3; ++a) {
        size[a] = static_cast<itk::SizeValueType>(field.grid.n[a]);
        spacing[a] = field.grid.sp[a];
    }
    // Origin and direction are not set, so they keep ITK's defaults of 0 and the identity.
    image->SetRegions(FieldImage::RegionType(size));
    image->SetSpacing(spacing);
    image->Allocate();
    itk::Vector<float, 3> *dst = image->GetBufferPointer();
    for (size_t e = 0; e < field.grid.count(); ++e)
        for (int c = 0; c < 3; ++c)
            dst[e][c] = field.u[3 * e + c];
    auto writer = itk::ImageFileWriter<FieldImage>::New();
    // Naming the format here keeps ITK from choosing one by the file extension.
    writer->SetImageIO(itk::MetaImageIO::New());
    writer->SetFileName(path);
    writer->SetInput(image);
    writer->UseCompressionOff();
    writer->Update();
}
