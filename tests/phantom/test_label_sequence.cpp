// Longitudinal sequences made from a label volume: time point 1 is the volume
// itself, later ones show growing ventricles and a thinning cortex through a
// field that folds nowhere, and the files and lists the sample command names.
#include "LabelSequence.h"

#include "AnalyzeFileIO.h"
#include "FieldJacobian.h"
#include "Phantom.h"
#include "TempDir.h"
#include "common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(LabelSequence, TimePointsShowAtrophyThroughFieldsThatDoNotFold)
{
    TempDir tmp;
    PhantomGroupOptions o;
    o.grid = PhantomGrid::withSize(48, 48, 32);
    o.subjects = 1;
    PhantomGenerator gen(o);
    const PhantomGrid &g = o.grid;
    UCVolume labels(gen.subjectLabels(1), g.Z, g.X);
    WriteSampleVolume(tmp.path().string(), "base", labels, g);
    const std::string base = tmp.file("base.hdr");
    std::vector<std::string> report;
    // Stronger changes than the default, so that they show on a coarse grid.
    LabelSequenceOptions strong;
    strong.ventricleGrowth = 0.25;
    strong.atrophy = 0.05;
    WriteLabelSequences(tmp.path().string(), {base, base}, 3, 7, strong,
                        [&](const std::string &line) { report.push_back(line); });
    EXPECT_EQ(report.size(), 8u);

    // Time point 1 is the baseline, its field zero.
    std::ifstream a(tmp.file("base.img"), std::ios::binary), b(tmp.file("seq1_tp1_seg.img"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

    std::vector<TissueCounts> counts;
    for (int t = 1; t <= 3; ++t) {
        const std::string stem = tmp.file("seq2_tp" + std::to_string(t));
        UCVolume v(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
        ReadUCImg((stem + "_seg.img").c_str(), v, g.X, g.Y, g.Z);
        counts.push_back(CountTissues(v, g.X, g.Y, g.Z));
        FieldVolume f(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
        ReadDeformationField((stem + "_true.field").c_str(), f, g.X, g.Y, g.Z, false);
        const FoldingShare folds = NonPositiveJacobianShare(f, nullptr, g.X, g.Y, g.Z);
        EXPECT_EQ(folds.folded, 0) << t;
        double largest = 0;
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                for (int y = 0; y < g.Y; ++y)
                    largest = std::max(largest, Fvector3dmag(f[z][x][y]));
        if (t == 1)
            EXPECT_EQ(largest, 0.0);
        else
            EXPECT_GT(largest, 0.3) << t;

        // The time point is the baseline pulled through its field.
        UCVolume pulled(WarpLabelVolume(labels, f, g.X, g.Y, g.Z), g.Z, g.X);
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                ASSERT_EQ(std::memcmp(pulled[z][x], v[z][x], g.Y), 0) << t;
    }
    for (int t = 1; t < 3; ++t) {
        EXPECT_GT(counts[t].ventricle, counts[t - 1].ventricle) << t;
        EXPECT_LT(counts[t].grey, counts[t - 1].grey) << t;
    }

    // The list names the time points' headers, which keep the baseline's voxel size.
    std::ifstream list(tmp.file("seq2_seg.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(list, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fs::path(lines[2]).filename(), "seq2_tp3_seg.hdr");
    AnalyzeFileIO io;
    dsr hdr;
    io.ReadHeaderFile(lines[2].c_str(), &hdr);
    float vx, vy, vz;
    io.GetImageResolution(&hdr, &vx, &vy, &vz);
    EXPECT_FLOAT_EQ(vx, g.vx);
    EXPECT_FLOAT_EQ(vz, g.vz);
}

} // namespace
