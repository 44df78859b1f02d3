// The refinement of grey-value volumes by tissue memberships: the mixture
// finds the classes of a volume of known grey values, the memberships drive
// the refinement better than the raw grey values when the subjects' contrast
// differs, the result does not depend on the thread count, and the command's
// option and preset reach the run and its record.
#include "GreyMemberships.h"
#include "GroupRefinement.h"
#include "GroupwiseSettings.h"
#include "GroupwiseSettingsTable.h"

#include "GroupwiseTestSupport.h"
#include "OutputNames.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

constexpr int N = 24;

// Tissue labels of a ball (ventricle, white matter, grey matter, CSF rim)
// centred at (c, c + shift, c).
std::vector<unsigned char> BallLabels(float shift)
{
    std::vector<unsigned char> v(static_cast<size_t>(N) * N * N, 0);
    const float c = N / 2.0f;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const float dx = x - c, dy = y - c - shift, dz = z - c;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                unsigned char label = 0;
                if (r < 2.5f)
                    label = 50;
                else if (r < 5.5f)
                    label = 250;
                else if (r < 8.0f)
                    label = 150;
                else if (r < 9.5f)
                    label = 10;
                v[Flat(x, y, z, N, N)] = label;
            }
    return v;
}

// Grey values of labels: a value per tissue (CSF, ventricle, grey, white
// matter), scaled by gain, with a fixed pattern of noise of a few grey values.
std::vector<unsigned char> GreyOf(const std::vector<unsigned char> &labels, double gain, double offset)
{
    std::vector<unsigned char> g(labels.size(), 0);
    for (size_t k = 0; k < labels.size(); ++k) {
        double base = 0;
        switch (labels[k]) {
        case 250: base = 170; break;
        case 150: base = 110; break;
        case 50: base = 40; break;
        case 10: base = 45; break;
        default: continue;
        }
        const double noise = static_cast<double>((k * 2654435761u) % 11) - 5.0;
        g[k] = static_cast<unsigned char>(std::lround(std::min(255.0, std::max(1.0, gain * base + offset + noise))));
    }
    return g;
}

std::vector<std::vector<Fvector3d>> Refine(const std::vector<std::vector<unsigned char>> &subjects,
                                           GreyRefinementModel model, int rounds)
{
    std::vector<std::vector<Fvector3d>> c2s(subjects.size(),
                                            std::vector<Fvector3d>(static_cast<size_t>(N) * N * N, {0, 0, 0}));
    std::vector<const unsigned char *> blocks;
    for (const auto &s : subjects)
        blocks.push_back(s.data());
    GroupRefinementSettings settings = RefinementForRounds(rounds);
    settings.greyModel = model;
    RefineCommonToSubjectFields(blocks, true, c2s, RefinementGrid{N, N, N}, settings);
    return c2s;
}

} // namespace

// Four classes of known grey values: the fitted means lie near them, darkest
// first; every non-zero grey value's memberships sum to one and favour its
// own class; background voxels belong to no class.
TEST(GreyMemberships, MixtureFindsTheClassesOfKnownGreyValues)
{
    const double truth[kGreyTissueClasses] = {30, 90, 150, 210};
    std::vector<unsigned char> v;
    for (int k = 0; k < kGreyTissueClasses; ++k)
        for (int i = 0; i < 2000 * (k + 1); ++i)
            v.push_back(static_cast<unsigned char>(truth[k] + (i * 7919) % 13 - 6));
    v.insert(v.end(), 5000, 0);
    const GreyTissueMixture m = FitGreyTissueMixture(v.data(), v.size());
    for (int k = 0; k < kGreyTissueClasses; ++k) {
        EXPECT_NEAR(m.mean[k], truth[k], 2.0) << k;
        EXPECT_NEAR(m.weight[k], (k + 1) / 10.0, 0.02) << k;
    }
    const std::vector<float> p = GreyTissueMemberships(v.data(), v.size());
    ASSERT_EQ(p.size(), v.size() * kGreyTissueClasses);
    size_t at = 0;
    for (int k = 0; k < kGreyTissueClasses; ++k) {
        const float *q = p.data() + at * kGreyTissueClasses;
        float sum = 0;
        for (int c = 0; c < kGreyTissueClasses; ++c)
            sum += q[c];
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        EXPECT_GT(q[k], 0.9f) << k;
        at += static_cast<size_t>(2000 * (k + 1));
    }
    for (int c = 0; c < kGreyTissueClasses; ++c)
        EXPECT_EQ(p[(v.size() - 1) * kGreyTissueClasses + static_cast<size_t>(c)], 0.0f);
    EXPECT_EQ(GreyRefinementModelNamed("tissue"), GreyRefinementModel::Tissue);
    EXPECT_EQ(GreyRefinementModelNamed("intensity"), GreyRefinementModel::Intensity);
}

// Three subjects, shifted, of different contrast (as scanners give): the
// raw grey values pull the brighter subject's tissue boundaries to the wrong
// place, the memberships do not; the warped labels agree better after the
// tissue refinement than after the grey-value one, and its fields are the
// same bytes for one and for two threads.
TEST(GreyMemberships, TissueRefinementBeatsGreyValuesAndIsThreadIndependent)
{
    const std::vector<std::vector<unsigned char>> labels = {BallLabels(-1.5f), BallLabels(0.0f), BallLabels(1.5f)};
    const std::vector<std::vector<unsigned char>> grey = {GreyOf(labels[0], 1.0, 0), GreyOf(labels[1], 0.75, 0),
                                                          GreyOf(labels[2], 1.2, 20)};
    auto disagreement = [&](const std::vector<std::vector<Fvector3d>> &c2s) {
        std::vector<std::vector<unsigned char>> w;
        for (size_t i = 0; i < labels.size(); ++i)
            w.push_back(PullLabelsNearest(labels[i], c2s[i], N));
        return Disagreement(w[0], w[1]) + Disagreement(w[1], w[2]) + Disagreement(w[0], w[2]);
    };
    const size_t before = disagreement(std::vector<std::vector<Fvector3d>>(
        3, std::vector<Fvector3d>(static_cast<size_t>(N) * N * N, {0, 0, 0})));
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto tissue1 = Refine(grey, GreyRefinementModel::Tissue, 20);
    omp_set_num_threads(2);
    const auto tissue2 = Refine(grey, GreyRefinementModel::Tissue, 20);
    const auto intensity = Refine(grey, GreyRefinementModel::Intensity, 20);
    omp_set_num_threads(threads);
    for (size_t i = 0; i < tissue1.size(); ++i)
        EXPECT_EQ(std::memcmp(tissue1[i].data(), tissue2[i].data(), tissue1[i].size() * sizeof(Fvector3d)), 0) << i;
    const size_t byTissue = disagreement(tissue1), byGrey = disagreement(intensity);
    std::printf("disagreeing voxels: %zu before, %zu by grey values, %zu by tissue memberships\n", before, byGrey,
                byTissue);
    EXPECT_LT(byTissue, before / 2);
    EXPECT_LT(static_cast<double>(byTissue), 0.8 * static_cast<double>(byGrey));
}

// The command: --refine-tissue changes the fields of an intensity run with a
// refinement and is recorded in run.json; without --refine it changes no
// byte. The refined-t1 preset is the default settings with 30 rounds of the
// grey-value refinement.
TEST(GreyMemberships, CommandOptionAndPreset)
{
    TempDir tmp;
    std::vector<LabelVolume> group = PhantomLabels(2, 32, 13);
    for (LabelVolume &l : group)
        l = GreyFromLabels(l);
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), group);
    auto run = [&](const std::string &label, std::vector<std::string> args) {
        const std::string out = tmp.file(label);
        std::vector<std::string> all = {ORVANE_CLI_PATH, "groupwise", "--method", "intensity"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--iterations", "1", "--out", out});
        all.insert(all.end(), headers.begin(), headers.end());
        const ProgramRun r = RunProgram(tmp, all);
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        std::vector<char> bytes;
        for (int i = 1; i <= 2; ++i)
            for (const std::string &name : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i)}) {
                const std::vector<char> b = ReadBytes((fs::path(out) / name).string());
                EXPECT_FALSE(b.empty()) << label << " " << name;
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        std::ifstream json(fs::path(out) / "run.json");
        const std::string record((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
        return std::make_pair(bytes, record);
    };
    const auto plain = run("plain", {});
    EXPECT_NE(plain.second.find("\"refine_tissue\": false"), std::string::npos) << plain.second;
    EXPECT_EQ(run("tissue-no-rounds", {"--refine-tissue"}).first, plain.first);
    const auto grey = run("grey", {"--refine", "2"});
    const auto tissue = run("tissue", {"--refine", "2", "--refine-tissue"});
    EXPECT_NE(tissue.first, grey.first);
    EXPECT_NE(tissue.second.find("\"refine_tissue\": true"), std::string::npos) << tissue.second;
    EXPECT_EQ(run("preset-t1", {"--preset", "refined-t1", "--refine", "2"}).first, grey.first);
    GroupwiseSettings s;
    ASSERT_TRUE(ApplyGroupwisePreset("refined-t1", s));
    GroupwiseSettings expected;
    expected.refineRounds = 30;
    for (const Setting<GroupwiseSettings> &d : GroupwiseSettingsTable())
        EXPECT_EQ(d.number(s), d.number(expected)) << d.option();
}
