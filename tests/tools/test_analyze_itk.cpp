// An independent reader for the workbench's Analyze pairs: headers written by
// AnalyzeFileIO (directly or copied) with bytes from WriteUCImg, and a pair
// written by a stand-in tool, open in ITK with the right size, voxel size,
// pixel type and voxel values at known places.
#include "ToolFixtures.h"

#include "TempDir.h"

#include "AnalyzeFileIO.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>

namespace {

using ByteImage = itk::Image<unsigned char, 3>;

struct Opened {
    ByteImage::Pointer image;
    itk::IOComponentEnum component;
    unsigned int components = 0;
};

Opened OpenWithItk(const std::string &headerPath)
{
    auto io = itk::NiftiImageIO::New();
    io->SetLegacyAnalyze75Mode(itk::NiftiImageIOEnums::Analyze75Flavor::AnalyzeITK4);
    EXPECT_TRUE(io->CanReadFile(headerPath.c_str())) << headerPath;
    io->SetFileName(headerPath);
    io->ReadImageInformation();
    Opened o;
    o.component = io->GetComponentType();
    o.components = io->GetNumberOfComponents();
    auto reader = itk::ImageFileReader<ByteImage>::New();
    reader->SetImageIO(io);
    reader->SetFileName(headerPath);
    reader->Update();
    o.image = reader->GetOutput();
    return o;
}

// Distinct bytes at every voxel: value depends on all three indices.
unsigned char Pattern(int i, int j, int k)
{
    return static_cast<unsigned char>((i * 7 + j * 31 + k * 101 + 3) % 251);
}

void ExpectPattern(const Opened &o, int n0, int n1, int n2, float s0, float s1, float s2)
{
    ASSERT_TRUE(o.image);
    EXPECT_EQ(o.component, itk::IOComponentEnum::UCHAR);
    EXPECT_EQ(o.components, 1u);
    const auto size = o.image->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], static_cast<itk::SizeValueType>(n0));
    EXPECT_EQ(size[1], static_cast<itk::SizeValueType>(n1));
    EXPECT_EQ(size[2], static_cast<itk::SizeValueType>(n2));
    const auto spacing = o.image->GetSpacing();
    EXPECT_FLOAT_EQ(static_cast<float>(spacing[0]), s0);
    EXPECT_FLOAT_EQ(static_cast<float>(spacing[1]), s1);
    EXPECT_FLOAT_EQ(static_cast<float>(spacing[2]), s2);
    for (int k = 0; k < n2; ++k)
        for (int j = 0; j < n1; ++j)
            for (int i = 0; i < n0; ++i) {
                const ByteImage::IndexType idx = {{i, j, k}};
                ASSERT_EQ(o.image->GetPixel(idx), Pattern(i, j, k)) << "voxel " << i << " " << j << " " << k;
            }
}

TEST(AnalyzeHeadersInItk, WrittenAndCopiedHeadersOpenWithTheRightGeometryAndBytes)
{
    TempDir dir;
    // Header dimensions 7 x 5 x 3: the workbench volume has Y = 7 (fastest), X = 5, Z = 3.
    const int n0 = 7, n1 = 5, n2 = 3;
    AnalyzeFileIO io;
    ASSERT_EQ(io.WriteHeaderFile(dir.file("a.hdr").c_str(), "CHAR", n0, n1, n2, 1.5f, 0.8f, 2.0f), 1);
    UCVolume v(UCalloc3d(n1, n0, n2), n2, n1);
    for (int k = 0; k < n2; ++k)
        for (int x = 0; x < n1; ++x)
            for (int y = 0; y < n0; ++y)
                v[k][x][y] = Pattern(y, x, k);
    WriteUCImg(dir.file("a.img").c_str(), v, n1, n0, n2);
    ExpectPattern(OpenWithItk(dir.file("a.hdr")), n0, n1, n2, 1.5f, 0.8f, 2.0f);

    // The known byte: v[1][2][3] is at offset (1 * 5 + 2) * 7 + 3 = 52, ITK index (3, 2, 1).
    const ByteImage::Pointer image = OpenWithItk(dir.file("a.hdr")).image;
    EXPECT_EQ(image->GetPixel({{3, 2, 1}}), v[1][2][3]);
    EXPECT_EQ(image->GetBufferPointer()[52], v[1][2][3]);

    io.CopyHeaderFromAnotherFile(dir.file("a.hdr").c_str(), dir.file("b.hdr").c_str());
    WriteUCImg(dir.file("b.img").c_str(), v, n1, n0, n2);
    ExpectPattern(OpenWithItk(dir.file("b.hdr")), n0, n1, n2, 1.5f, 0.8f, 2.0f);
}

TEST(AnalyzeHeadersInItk, ToolOutputOpensWithTheRightGeometryAndBytes)
{
    TempDir dir;
    const int n0 = 6, n1 = 9, n2 = 4;
    TestImage img({{n0, n1, n2}}, {{0.9, 1.1, 1.7}});
    for (int k = 0; k < n2; ++k)
        for (int j = 0; j < n1; ++j)
            for (int i = 0; i < n0; ++i)
                img.at(i, j, k) = Pattern(i, j, k);
    WriteUCharImage(dir.file("in.hdr"), img);
    TestField zero;
    zero.n = img.n;
    zero.sp = img.sp;
    zero.u.assign(img.count() * 3, 0.0f);
    WriteMetaField(dir.file("zero.mhd"), zero);
    // Warping through a zero field rewrites the image through the tools' own writer.
    const ToolRun run = RunTool("FieldComposer", {"zero.mhd", "zero.mhd", "z.mhd", "in.hdr", "out.hdr"},
                                dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    ExpectPattern(OpenWithItk(dir.file("out.hdr")), n0, n1, n2, 0.9f, 1.1f, 1.7f);
}

}  // namespace
