// Every command form the pipelines use, formatted and run by the workbench's
// runner against the bundled tools, in the order the atlas pipeline chains
// them: each run must succeed and leave the files the next step reads.
#include "ExternalTools.h"
#include "ProcessScope.h"
#include "ToolFixtures.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::array<int, 3> kSize{{32, 32, 20}};
const std::array<double, 3> kSpacing{{1.5, 1.5, 2.0}};
const std::array<double, 3> kCentre{{23.25, 23.25, 19.0}};

// Samples the phantom at displaced positions. (0, 0) gives the undeformed atlas; (2.0, 1.2) gives
// dx between 0.8 and 3.2 mm depending on y, with constant dy = -1.0 and dz = 0.36.
TestImage Subject(double shift, double bend)
{
    return MakeImage(kSize, kSpacing, [=](double x, double y, double z) {
        const double dx = shift + bend * std::sin(M_PI * y / 24.0), dy = -0.5 * shift, dz = 0.3 * bend;
        return PhantomValue(x + dx, y + dy, z + dz, kCentre);
    });
}

// One command and the files it must leave behind. The loop below deletes the listed outputs before
// the run and checks them after it, so a new output has to be listed here to be covered.
struct Step {
    const char *name;
    ToolForm form;
    std::vector<ToolValue> values;
    std::vector<std::string> images;  // Analyze pairs it must write (headers)
    std::vector<std::string> fields;  // MetaImage fields it must write
    std::string rawField;             // raw field it must write, or ""
};

} // namespace

TEST(CommandForms, EveryFormRunsThroughTheRunnerAndWritesWhatTheNextStepReads)
{
    TempDir dir;
    WriteUCharImage(dir.file("atlas.hdr"), Subject(0.0, 0.0));
    WriteUCharImage(dir.file("subject.hdr"), Subject(2.0, 1.2));
    WriteUCharImage(dir.file("labels.hdr"), Subject(2.0, 1.2));
    // Commands, removals and readers below use bare file names, so they depend on this directory
    // being current. Being declared after dir, it is destroyed before dir is.
    ScopedWorkingDirectory here(dir.path());

    const int it[3] = {6, 4, 3};
    // D1, D3 and their -e forms take the same values and differ just in the output and field
    // names.
    auto demons = [&](const std::string &out, const std::string &field) {
        return std::vector<ToolValue>{"atlas.hdr", "subject.hdr", out, field, it[0], it[1], it[2], 1.5, "labels.hdr"};
    };
    // Order matters, because later steps read earlier fields: C1 takes F1.mhd from D1, D4 starts
    // from F3.mhd, C2 combines F1.mhd with F4.mhd, and M1 converts the F4.mhd that C2 has
    // rewritten.
    const std::vector<Step> steps = {
        {"A1", ToolForm::A1, {"atlas.hdr", "subject.hdr", "subject_linear.hdr"}, {"subject_linear.hdr"}, {}, ""},
        {"A2", ToolForm::A2, {"atlas.hdr", "subject.hdr", "na01_linear.hdr"}, {"na01_linear.hdr"}, {}, ""},
        {"D1", ToolForm::D1, demons("w1.hdr", "F1.mhd"), {"w1.hdr", "temp.hdr"}, {"F1.mhd"}, ""},
        {"D1 -e", ToolForm::D1E, demons("w1e.hdr", "F1e.mhd"), {"w1e.hdr", "temp.hdr"}, {"F1e.mhd"}, ""},
        {"D2", ToolForm::D2, {"atlas.hdr", "subject.hdr", it[0], it[1], it[2], 1.5, "labels.hdr"},
         {"Temp_warped_cbq.hdr", "Temp_warped_seg.hdr"}, {"Temp.mhd"}, ""},
        {"D2 -e", ToolForm::D2E, {"atlas.hdr", "subject.hdr", it[0], it[1], it[2], 1.5, "labels.hdr"},
         {"Temp_warped_cbq.hdr", "Temp_warped_seg.hdr"}, {"Temp.mhd"}, ""},
        {"C1", ToolForm::C1, {"F1.mhd", "subject.hdr", "labels.hdr"}, {"Temp_warped_cbq.hdr", "Temp_warped_seg.hdr"},
         {"Temp2.mhd"}, ""},
        {"D3", ToolForm::D3, demons("w3.hdr", "F3.mhd"), {"w3.hdr", "temp.hdr"}, {"F3.mhd"}, ""},
        {"D3 -e", ToolForm::D3E, demons("w3e.hdr", "F3e.mhd"), {"w3e.hdr", "temp.hdr"}, {"F3e.mhd"}, ""},
        {"D4", ToolForm::D4,
         {"atlas.hdr", "subject.hdr", "w4.hdr", "F4.mhd", it[0], it[1], it[2], 1.5, "labels.hdr", "F3.mhd"},
         {"w4.hdr", "temp.hdr"}, {"F4.mhd"}, ""},
        {"C2", ToolForm::C2, {"F1.mhd", "F4.mhd", "F4.mhd", "subject.hdr", "c2a.hdr", "labels.hdr", "c2b.hdr"},
         {"c2a.hdr", "c2b.hdr"}, {"F4.mhd"}, ""},
        {"M1", ToolForm::M1, {"F4.mhd"}, {}, {}, "temp.img"},
    };

    ToolLocations bundled{ORVANE_TOOLS_DIR, ORVANE_TOOLS_DIR};
    // The cast makes the whole product size_t: 32 * 32 * 20 = 20480 voxels.
    const size_t voxels = static_cast<size_t>(kSize[0]) * kSize[1] * kSize[2];
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // Outputs of an earlier step with the same name must be written again.
        for (const std::string &h : s.images) {
            // Removing a file that does not exist is no error, so a first-time output passes
            // through here too. The data file's name comes from swapping the last four characters:
            // w1.hdr gives w1.img.
            fs::remove(h);
            fs::remove(h.substr(0, h.size() - 4) + ".img");
        }
        for (const std::string &f : s.fields)
            if (s.form != ToolForm::C2)  // C2 reads and overwrites its field
                fs::remove(f);
        if (!s.rawField.empty())
            fs::remove(s.rawField);

        const ToolCommand cmd = FormatToolCommand(s.form, s.values);
        const ToolRunResult r = RunToolCommand(cmd, bundled);
        // Fatal on purpose: the files of a failed step are inputs to later ones, so going on would
        // report follow-on failures.
        ASSERT_TRUE(r.succeeded()) << cmd.line << ": " << r.message;
        for (const std::string &h : s.images) {
            int type = 0;
            const TestImage img = ReadUCharImage(h, &type);
            EXPECT_EQ(img.n, kSize) << h;
            EXPECT_EQ(type, 2) << h;  // unsigned char, as the inputs
            EXPECT_EQ(img.count(), voxels) << h;
        }
        for (const std::string &f : s.fields) {
            const TestField field = ReadMetaField(f);
            EXPECT_EQ(field.n, kSize) << f;
            // Three components per voxel, 61440 values for this grid.
            EXPECT_EQ(field.u.size(), 3 * voxels) << f;
        }
        if (!s.rawField.empty()) {
            // A raw record is three 4-byte floats, so the file must be exactly 20480 * 12 = 245760
            // bytes, with no header.
            EXPECT_EQ(fs::file_size(s.rawField), voxels * 12) << s.rawField;
        }
    }
    // The matrix file is in no step's lists, so the loop neither removes nor checks it; one look
    // after all runs covers it.
    EXPECT_TRUE(fs::exists("AtoB.mat"));
}
