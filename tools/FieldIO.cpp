/*
 * Loads and stores 3D displacement fields as MetaImage files through ITK. Reading goes from cheap
 * checks to costly ones: the header's shape first, then the number of data bytes on disk, then the
 * full load and a test that the components are finite. Both directions copy between ITK's vector
 * image and the flat array of a Field, where component c of voxel e lies at 3 * e + c. Only sizes
 * and spacings travel with the data. Bad input ends in a ToolError that names the file.
 */
#include "FieldIO.h"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaImageIO.h>
#include <itkVector.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {
using FieldImage = itk::Image<itk::Vector<float, 3>, 3>;
namespace fs = std::filesystem;

// The bytes of data a MetaImage file holds: those of its data file, or for
// ".mha" (LOCAL) those after its header; -1 when it cannot be told (a list
// of slice files).
long long DataBytes(const std::string &path, const std::string &dataFile)
{
    std::error_code ec;
    if (dataFile == "LOCAL") {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        long long offset = 0;
        // The ElementDataFile line closes the header, so the data starts right after it. getline
        // drops the newline, hence the extra 1 per line.
        while (std::getline(in, line)) {
            offset += static_cast<long long>(line.size()) + 1;
            if (line.rfind("ElementDataFile", 0) == 0)
                break;
        }
        const auto total = fs::file_size(path, ec);
        // A failed size query counts as 0 bytes, which the caller reports as short data; -1 would
        // make it skip the check.
        return ec ? 0 : static_cast<long long>(total) - offset;
    }
    if (dataFile.find('%') != std::string::npos || dataFile.rfind("LIST", 0) == 0)
        return -1;
    fs::path data(dataFile);
    // A relative name is tried from the working directory first and only then beside the header.
    if (data.is_relative() && !fs::exists(data, ec))
        data = fs::path(path).parent_path() / data;
    const auto size = fs::file_size(data, ec);
    return ec ? 0 : static_cast<long long>(size);
}
} // namespace

Field ReadMetaField(const std::string &path)
{
    auto io = itk::MetaImageIO::New();
    if (!io->CanReadFile(path.c_str()))
        throw ToolError(path + ": not a readable MetaImage file");
    io->SetFileName(path);
    io->ReadImageInformation();
    if (io->GetNumberOfDimensions() != 3 || io->GetNumberOfComponents() != 3)
        throw ToolError(path + ": not a 3D displacement field (need 3 dimensions and 3 components, found " +
                        std::to_string(io->GetNumberOfDimensions()) + " and " +
                        std::to_string(io->GetNumberOfComponents()) + ")");
    // A short data file would be read with a warning only; it is no field.
    if (!io->GetMetaImagePointer()->CompressedData()) {
        // Compressed data is exempt because its size on disk says nothing about the voxel count.
        // Otherwise a 10 x 10 x 10 field of floats needs 1000 * 3 * 4 = 12000 bytes.
        const long long need = static_cast<long long>(io->GetImageSizeInBytes());
        const long long have = DataBytes(path, io->GetMetaImagePointer()->ElementDataFileName());
        if (have >= 0 && have < need)
            throw ToolError(path + ": the field's data is short: " + std::to_string(have) + " of " +
                            std::to_string(need) + " bytes (a truncated file?)");
    }
    auto reader = itk::ImageFileReader<FieldImage>::New();
    reader->SetImageIO(io);
    reader->SetFileName(path);
    reader->Update();
    FieldImage::Pointer image = reader->GetOutput();
    Grid g;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (int a = 0; a < 3; ++a) {
        g.n[a] = static_cast<int>(size[a]);
        // Origin and direction are not carried over: a Grid has no place for them.
        g.sp[a] = image->GetSpacing()[a];
    }
    Field field(g);
    const itk::Vector<float, 3> *src = image->GetBufferPointer();
    // Bad components are counted to the end rather than stopping at the first, so the message
    // shows how much of the field is affected.
    size_t bad = 0;
    for (size_t e = 0; e < g.count(); ++e)
        for (int c = 0; c < 3; ++c) {
            field.u[3 * e + c] = src[e][c];
            bad += std::isfinite(src[e][c]) ? 0 : 1;
        }
    if (bad > 0)
        throw ToolError(path + ": " + std::to_string(bad) + " of " + std::to_string(3 * g.count()) +
                        " field components are not finite (NaN or infinite)");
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
    // The regions must be set before Allocate, which sizes the buffer from them. Origin and
    // direction keep ITK's defaults, zero and identity.
    image->SetRegions(FieldImage::RegionType(size));
    image->SetSpacing(spacing);
    image->Allocate();
    itk::Vector<float, 3> *dst = image->GetBufferPointer();
    for (size_t e = 0; e < field.grid.count(); ++e)
        for (int c = 0; c < 3; ++c)
            dst[e][c] = field.u[3 * e + c];
    auto writer = itk::ImageFileWriter<FieldImage>::New();
    writer->SetImageIO(itk::MetaImageIO::New());
    writer->SetFileName(path);
    writer->SetInput(image);
    // Uncompressed output lets ReadMetaField check the data size when the field is read back.
    writer->UseCompressionOff();
    writer->Update();
}
