// A field that is cut short or holds values that are no numbers: every
// stand-in that reads one (DemonsRegistration -b, FieldComposer, MhaToRaw)
// refuses it with a message naming the file, exit status 1 and no output,
// instead of reading it with a warning or crashing on it.
#include "ToolFixtures.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace {

// 10 * 9 * 6 = 540 voxels with three components each give the 1620 that two messages in kBroken
// spell out, so a change of this grid must change those texts too.
const std::array<int, 3> kN{{10, 9, 6}};
const std::array<double, 3> kSp{{1.0, 1.5, 2.0}};

TestField ZeroField()
{
    TestField f;
    f.n = kN;
    f.sp = kSp;
    f.u.assign(static_cast<size_t>(kN[0]) * kN[1] * kN[2] * 3, 0.0f);
    return f;
}

// One way to break a field: make writes it at the given path, and message is the text a tool's
// output must then contain. As make is a plain function pointer, its lambdas cannot capture
// anything.
struct BrokenField {
    const char *name;
    const char *message;
    void (*make)(const std::string &mhd);
};

const BrokenField kBroken[] = {
    {"truncated", "is short",
     [](const std::string &mhd) {
         WriteMetaField(mhd, ZeroField());
         // Dropping the four characters of ".mhd" turns "bad.mhd" into "bad.raw". Only this data
         // file is halved, so the header still announces the full grid.
         const std::string raw = mhd.substr(0, mhd.size() - 4) + ".raw";
         fs::resize_file(raw, fs::file_size(raw) / 2);
     }},
    {"NaN", "1 of 1620 field components are not finite",
     [](const std::string &mhd) {
         TestField f = ZeroField();
         // Component 100 is the second one of voxel 33 (33 * 3 + 1), well inside the data, so
         // checking only the first values would miss it.
         f.u[100] = std::numeric_limits<float>::quiet_NaN();
         WriteMetaField(mhd, f);
     }},
    {"all infinite", "1620 of 1620 field components are not finite",
     [](const std::string &mhd) {
         TestField f = ZeroField();
         f.u.assign(f.u.size(), std::numeric_limits<float>::infinity());
         WriteMetaField(mhd, f);
     }},
};

struct Reader {
    const char *tool;
    std::vector<std::string> args; // "bad.mhd" is the broken field
    std::vector<std::string> outputs;
};

TEST(BrokenFields, EveryReaderRefusesThemWithoutOutputOrCrash)
{
    // FieldComposer is listed twice to put the broken field in each of its two input positions.
    const std::vector<Reader> readers = {
        {"MhaToRaw", {"bad.mhd", "temp.img"}, {"temp.img"}},
        {"FieldComposer", {"bad.mhd", "zero.mhd", "out.mhd", "img.hdr", "w.hdr"}, {"out.mhd", "w.hdr"}},
        {"FieldComposer", {"zero.mhd", "bad.mhd", "out.mhd"}, {"out.mhd"}},
        {"DemonsRegistration",
         {"-f", "img.hdr", "-m", "img.hdr", "-o", "w.hdr", "-O", "out.mhd", "-i", "1x1x1", "-b", "bad.mhd"},
         {"out.mhd", "w.hdr"}},
    };
    for (const BrokenField &b : kBroken)
        for (const Reader &r : readers) {
            SCOPED_TRACE(std::string(b.name) + " field read by " + r.tool + " " + r.args[0]);
            // A fresh directory for each pair keeps one run's files from deciding another's check
            // for absent outputs.
            TempDir dir;
            b.make(dir.file("bad.mhd"));
            WriteMetaField(dir.file("zero.mhd"), ZeroField());
            WriteUCharImage(dir.file("img.hdr"),
                            MakeImage(kN, kSp, [](double x, double y, double z) {
                                return PhantomValue(x, y, z, {{5.0, 6.0, 5.0}});
                            }));
            const ToolRun run = RunTool(r.tool, r.args, dir.path().string());
            EXPECT_EQ(run.status, 1) << run.out; // not a signal (-1)
            // The tool runs inside dir with relative arguments, so the message names the bare
            // "bad.mhd".
            EXPECT_NE(run.out.find(std::string(r.tool) + ": bad.mhd: "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(b.message), std::string::npos) << run.out;
            for (const std::string &o : r.outputs)
                EXPECT_FALSE(fs::exists(dir.file(o))) << o;
        }
}

} // namespace
