// FieldComposer and MhaToRaw: composition order and identity, warping
// through the composed field, and the exact raw records the workbench reads.
#include "ToolFixtures.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

// Fills a field by calling fn with voxel indices, not millimetres. What fn returns is stored as it
// is, and the tests treat it as millimetres; sp is just recorded with the field.
TestField MakeField(std::array<int, 3> n, std::array<double, 3> sp,
                    const std::function<std::array<float, 3>(int, int, int)> &fn)
{
    TestField f;
    f.n = n;
    f.sp = sp;
    f.u.resize(static_cast<size_t>(n[0]) * n[1] * n[2] * 3);
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                const auto v = fn(i, j, k);
                for (int c = 0; c < 3; ++c)
                    f.u[3 * f.index(i, j, k) + c] = v[c];
            }
    return f;
}

// Three different dimensions and three different voxel sizes, so exchanging any two axes changes
// the result.
const std::array<int, 3> kN{{14, 12, 9}};
const std::array<double, 3> kSp{{1.0, 1.25, 2.0}};

// Each component varies over the grid, the third along both i and k, so a composition that samples
// at the wrong place shows up.
TestField Smooth()
{
    return MakeField(kN, kSp, [](int i, int j, int k) {
        return std::array<float, 3>{static_cast<float>(0.7 * std::sin(0.4 * j)), static_cast<float>(0.5 * std::cos(0.3 * i)),
                                    static_cast<float>(0.9 * std::sin(0.25 * (i + k)))};
    });
}

// The same displacement in millimetres at every voxel, which is a pure translation.
TestField Constant(float a, float b, float c)
{
    return MakeField(kN, kSp, [=](int, int, int) { return std::array<float, 3>{a, b, c}; });
}

// The phantom sits near the grid's middle, which is (6.5, 6.875, 8.0) mm.
TestImage Image()
{
    return MakeImage(kN, kSp, [](double x, double y, double z) { return PhantomValue(x, y, z, {{6.5, 7.0, 8.0}}); });
}

// The fatal checks on grid and size come first, so the loop cannot index past the end of b. They
// leave just this helper: the calling test carries on after a failure.
void ExpectFieldsEqual(const TestField &a, const TestField &b, double tolerance)
{
    ASSERT_EQ(a.n, b.n);
    for (int d = 0; d < 3; ++d)
        EXPECT_NEAR(a.sp[d], b.sp[d], 1e-6);
    ASSERT_EQ(a.u.size(), b.u.size());
    for (size_t e = 0; e < a.u.size(); ++e)
        ASSERT_NEAR(a.u[e], b.u[e], tolerance) << "component " << e;
}

TEST(FieldComposer, ZeroFieldOnEitherSideIsTheIdentity)
{
    TempDir dir;
    WriteMetaField(dir.file("zero.mhd"), Constant(0, 0, 0));
    WriteMetaField(dir.file("smooth.mhd"), Smooth());
    WriteUCharImage(dir.file("img.hdr"), Image());
    const TestImage img = ReadUCharImage(dir.file("img.hdr"));

    // With a zero first field the result is the second one unchanged, as nothing is added to it.
    ToolRun run = RunTool("FieldComposer", {"zero.mhd", "smooth.mhd", "a.mhd"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    ExpectFieldsEqual(ReadMetaField(dir.file("a.mhd")), Smooth(), 1e-6);

    // With a zero second field the first is sampled exactly at the grid points, so interpolation
    // must not alter it.
    run = RunTool("FieldComposer", {"smooth.mhd", "zero.mhd", "b.mhd"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    ExpectFieldsEqual(ReadMetaField(dir.file("b.mhd")), Smooth(), 1e-6);

    run = RunTool("FieldComposer", {"zero.mhd", "zero.mhd", "c.mhd", "img.hdr", "same.hdr"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    int type = 0;
    const TestImage same = ReadUCharImage(dir.file("same.hdr"), &type);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(same.n, img.n);
    // Exact equality is intended: a zero displacement lands on voxel centres, where no blending or
    // rounding may change a byte.
    EXPECT_EQ(same.v, img.v);
}

TEST(FieldComposer, SecondFieldIsAppliedFirst)
{
    TempDir dir;
    // A varies along i; B moves by exactly two voxels along i. OUT(p) = B(p) + A(p + B(p)).
    const TestField a = MakeField(kN, kSp, [](int i, int, int) {
        return std::array<float, 3>{0.0f, 0.1f * static_cast<float>(i), 0.0f};
    });
    // Voxels are 1.0 mm along i, so 2.0 mm is a whole two-voxel step and A is read at grid points.
    const TestField b = Constant(2.0f, 0.0f, 0.0f);
    WriteMetaField(dir.file("a.mhd"), a);
    WriteMetaField(dir.file("b.mhd"), b);
    const ToolRun run = RunTool("FieldComposer", {"a.mhd", "b.mhd", "out.mhd"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    const TestField out = ReadMetaField(dir.file("out.mhd"));
    for (int k = 0; k < kN[2]; ++k)
        for (int j = 0; j < kN[1]; ++j)
            for (int i = 0; i < kN[0]; ++i) {
                const float *u = &out.u[3 * out.index(i, j, k)];
                // Beyond the grid the field's edge value holds.
                const int shifted = std::min(i + 2, kN[0] - 1);
                ASSERT_NEAR(u[0], 2.0f, 1e-5);
                // This is the line that tells the order apart. At i = 3, A is read at i = 5 and
                // gives 0.5; composing the other way round would give 0.3. At i = 13 the shifted
                // index is held at 13, giving 1.3.
                ASSERT_NEAR(u[1], 0.1f * shifted, 1e-5) << i << " " << j << " " << k;
                ASSERT_NEAR(u[2], 0.0f, 1e-6);
            }
}

TEST(FieldComposer, WarpsEveryImageThroughTheComposedFieldAndMayOverwriteItsInput)
{
    TempDir dir;
    // Two translations, one voxel along j and one along k, composed: one of each.
    WriteMetaField(dir.file("d.mhd"), Constant(0.0f, 1.25f, 0.0f));
    // With the 1.25 mm along j from d.mhd, this 2.0 mm along k makes a whole-voxel shift on both
    // axes, so the warped images can be compared value for value.
    WriteMetaField(dir.file("pd.mhd"), Constant(0.0f, 0.0f, 2.0f));
    WriteUCharImage(dir.file("s.hdr"), Image());
    const TestImage img = ReadUCharImage(dir.file("s.hdr"));
    // The workbench's second composition form: the output field replaces the first field.
    const ToolRun run = RunTool("FieldComposer", {"d.mhd", "pd.mhd", "d.mhd", "s.hdr", "w.hdr", "s.hdr", "w2.hdr"},
                                dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;
    // The output name equals the first input's, so a correct sum here also shows that the input
    // had been read before it was overwritten.
    ExpectFieldsEqual(ReadMetaField(dir.file("d.mhd")), Constant(0.0f, 1.25f, 2.0f), 1e-6);
    // Both image pairs name the same input and must therefore give identical results.
    for (const char *name : {"w.hdr", "w2.hdr"}) {
        const TestImage w = ReadUCharImage(dir.file(name));
        for (int k = 0; k < kN[2]; ++k)
            for (int j = 0; j < kN[1]; ++j)
                for (int i = 0; i < kN[0]; ++i) {
                    // The output pulls from one voxel further along j and k. Where that lies
                    // outside the grid, at j = 11 or k = 8, an image yields 0, unlike a field,
                    // which holds its edge value.
                    const float want = (j + 1 < kN[1] && k + 1 < kN[2]) ? img.at(i, j + 1, k + 1) : 0.0f;
                    ASSERT_EQ(w.at(i, j, k), want) << name << " at " << i << " " << j << " " << k;
                }
    }
}

TEST(FieldComposer, BadCommandLinesFail)
{
    TempDir dir;
    WriteMetaField(dir.file("z.mhd"), Constant(0, 0, 0));
    // Same voxel size but a 5 x 5 x 5 grid, so the dimensions alone make the two fields
    // incompatible.
    WriteMetaField(dir.file("other.mhd"),
                   MakeField({{5, 5, 5}}, kSp, [](int, int, int) { return std::array<float, 3>{0, 0, 0}; }));
    struct Line {
        std::vector<std::string> args;
        const char *message;
    };
    // Image arguments come in pairs of input and output, so a single one is a usage error. The
    // img.hdr named there does not exist, so the count has to be refused before the file is
    // opened.
    const Line lines[] = {
        {{"z.mhd", "z.mhd"}, "usage"},
        {{"z.mhd", "z.mhd", "o.mhd", "img.hdr"}, "usage"},
        {{"z.mhd", "other.mhd", "o.mhd"}, "same grid"},
        {{"z.mhd", "missing.mhd", "o.mhd"}, "missing.mhd"},
        {{"-v", "z.mhd", "z.mhd", "o.mhd"}, "unknown option"},
    };
    for (const Line &l : lines) {
        const ToolRun run = RunTool("FieldComposer", l.args, dir.path().string());
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(l.message), std::string::npos) << run.out;
    }
    // Checked once after all lines: none of the refused commands may have left the output they
    // share.
    EXPECT_FALSE(std::ifstream(dir.file("o.mhd")).good());
}

TEST(MhaToRaw, WritesVoxelRecordsInTheWorkbenchOrder)
{
    TempDir dir;
    // Non-cubic grid and unequal voxel sizes, so a swapped axis or unit shows.
    const std::array<int, 3> n{{5, 4, 3}};
    // Together with the 5 x 4 x 3 grid these sizes give each axis its own extent and its own
    // divisor.
    const std::array<double, 3> sp{{0.5, 2.0, 1.5}};
    const TestField f = MakeField(n, sp, [](int i, int j, int k) {
        return std::array<float, 3>{0.25f * static_cast<float>(i + 1), -2.0f * static_cast<float>(j) + 0.5f,
                                    1.5f * static_cast<float>(k) - 0.75f};
    });
    WriteMetaField(dir.file("field.mhd"), f);
    const ToolRun run = RunTool("MhaToRaw", {"field.mhd", "temp.img"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;

    std::ifstream in(dir.file("temp.img"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 60 records of 12 bytes make 720. The check is fatal because the copies below rely on that
    // many bytes being there.
    ASSERT_EQ(bytes.size(), 12u * 5 * 4 * 3);
    // Record order: slice k, then row j (the workbench's x), then i (its y, fastest).
    size_t offset = 0;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                float rec[3];
                // Copied out instead of cast, since the string's character data carries no promise
                // of float alignment.
                std::memcpy(rec, bytes.data() + offset, sizeof rec);
                offset += sizeof rec;
                const float *u = &f.u[3 * f.index(i, j, k)];
                // The record holds voxels, not millimetres, with the first two components
                // exchanged: x is the j component divided by the j voxel size, y the i component
                // divided by the i size.
                EXPECT_FLOAT_EQ(rec[0], static_cast<float>(u[1] / sp[1])) << "x at " << i << " " << j << " " << k;
                EXPECT_FLOAT_EQ(rec[1], static_cast<float>(u[0] / sp[0])) << "y at " << i << " " << j << " " << k;
                EXPECT_FLOAT_EQ(rec[2], static_cast<float>(u[2] / sp[2])) << "z at " << i << " " << j << " " << k;
            }
    // A known record spelled out: (i, j, k) = (3, 2, 1) is record (1 * 4 + 2) * 5 + 3 = 33.
    float rec33[3];
    // Independent of the loop, so a mistake shared by the loop's order and indexing would still
    // show. Record 33 starts at byte 396 and holds x = -3.5 / 2.0 = -1.75, y = 1.0 / 0.5 = 2.0 and
    // z = 0.75 / 1.5 = 0.5.
    std::memcpy(rec33, bytes.data() + 33 * 12, sizeof rec33);
    EXPECT_FLOAT_EQ(rec33[0], (-4.0f + 0.5f) / 2.0f);
    EXPECT_FLOAT_EQ(rec33[1], 1.0f / 0.5f);
    EXPECT_FLOAT_EQ(rec33[2], 0.75f / 1.5f);
}

TEST(MhaToRaw, BadCommandLinesFail)
{
    TempDir dir;
    // The arguments are well formed here, so the failure must come from the input and name the
    // file.
    const ToolRun missing = RunTool("MhaToRaw", {"none.mhd", "temp.img"}, dir.path().string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("none.mhd"), std::string::npos) << missing.out;
    // A single argument leaves out the output name, which must end in the usage text.
    const ToolRun extra = RunTool("MhaToRaw", {"a.mhd"}, dir.path().string());
    EXPECT_EQ(extra.status, 1);
    EXPECT_NE(extra.out.find("usage"), std::string::npos) << extra.out;
    EXPECT_FALSE(std::ifstream(dir.file("temp.img")).good());
}

}  // namespace
