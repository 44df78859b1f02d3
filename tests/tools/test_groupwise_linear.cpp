// `orvane-cli groupwise --linear` end to end with the bundled flirt: a sample
// group whose heads lie at clearly different positions is aligned to the first
// subject, every matrix is converted, the aligned images are registered, and
// the result overlaps better than a run without the alignment.
#include "AnalyzeFileIO.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "common.h"
#include "mvcd.h"
#include "overlap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kX = 64, kY = 64, kZ = 32, kSubjects = 3;

// Puts the bundled tools first on the search path for the test's children, so
// a flirt installed elsewhere on this machine is not the one under test.
class BundledToolsFirst {
public:
    BundledToolsFirst()
    {
        const char *old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        const std::string path = std::string(ORVANE_TOOLS_DIR) + (had_ ? ":" + old_ : std::string());
        setenv("PATH", path.c_str(), 1);
    }
    ~BundledToolsFirst()
    {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

ProgramRun Cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_CLI_PATH);
    return RunProgram(tmp, args);
}

// Mean pairwise Dice of the label volumes at the given headers (images beside them).
double MeanDice(const std::vector<std::string> &headers, unsigned char label)
{
    std::vector<std::unique_ptr<UCVolume>> own;
    std::vector<unsigned char ***> v;
    for (const std::string &h : headers) {
        AnalyzeFileIO io;
        dsr hdr;
        io.ReadHeaderFile(h.c_str(), &hdr);
        int x = 0, y = 0, z = 0;
        io.GetImageSize(&hdr, &x, &y, &z);
        EXPECT_EQ(x, kX);
        EXPECT_EQ(y, kY);
        EXPECT_EQ(z, kZ);
        own.push_back(std::make_unique<UCVolume>(UCalloc3d(kX, kY, kZ), kZ, kX));
        ReadUCImg(ImagePathFromHeader(h).c_str(), *own.back(), kX, kY, kZ);
        v.push_back(*own.back());
    }
    return MeanPairwiseDice(v, kX, kY, kZ, label).mean;
}

std::vector<std::string> Warped(const std::string &dir)
{
    std::vector<std::string> h;
    for (int i = 1; i <= kSubjects; ++i)
        h.push_back(NumberedName(dir + "/", "na", i, "_warped.hdr"));
    return h;
}

} // namespace

TEST(GroupwiseLinear, PosedGroupIsAlignedFirstAndOverlapsBetterThanWithout)
{
    BundledToolsFirst tools;
    TempDir tmp;
    const std::string sample = tmp.file("sample");
    ProgramRun made = Cli(tmp, {"sample", "--out", sample, "--subjects", std::to_string(kSubjects), "--size",
                                std::to_string(kX), std::to_string(kY), std::to_string(kZ), "--poses", "25", "15"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> inputs;
    for (int i = 1; i <= kSubjects; ++i)
        inputs.push_back(sample + "/subject0" + std::to_string(i) + "_seg.hdr");

    std::vector<std::string> plainArgs = {"groupwise", "--iterations", "3", "--out", tmp.file("plain")};
    std::vector<std::string> linearArgs = {"groupwise", "--linear", "--iterations", "3", "--out", tmp.file("linear")};
    plainArgs.insert(plainArgs.end(), inputs.begin(), inputs.end());
    linearArgs.insert(linearArgs.end(), inputs.begin(), inputs.end());
    const ProgramRun plain = Cli(tmp, plainArgs);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const ProgramRun linear = Cli(tmp, linearArgs);
    ASSERT_EQ(linear.status, 0) << linear.out << linear.err;

    // One flirt run and one converted matrix per subject, the first as reference;
    // the aligned images stay in the output directory, the sample folder is untouched.
    std::vector<std::string> aligned;
    for (int i = 1; i <= kSubjects; ++i) {
        const std::string stem = "0" + std::to_string(i) + "_subject0" + std::to_string(i) + "_seg";
        EXPECT_NE(linear.out.find("flirt -ref linear/01_subject01_seg.hdr -in linear/" + stem + ".hdr"),
                  std::string::npos)
            << linear.out;
        const fs::path mat = fs::path(tmp.file("linear")) / ("LinearMat-" + std::to_string(i));
        ASSERT_TRUE(fs::exists(mat)) << mat;
        EXPECT_EQ(fs::file_size(mat), 9 * sizeof(double) + 6 * sizeof(float));
        aligned.push_back(tmp.file("linear/linear/" + stem + "_linear.hdr"));
        ASSERT_TRUE(fs::exists(aligned.back())) << aligned.back();
        EXPECT_FALSE(fs::exists(sample + "/subject0" + std::to_string(i) + "_seg_linear.hdr"));
    }

    // The affine alignment alone already brings the heads together ...
    const double before = MeanDice(inputs, 250), afterAffine = MeanDice(aligned, 250);
    EXPECT_GT(afterAffine, before + 0.15) << before << " -> " << afterAffine;

    // ... and the registration of the aligned images beats the one of the posed
    // inputs, for white matter and for the ventricles.
    const std::vector<std::string> plainOut = Warped(tmp.file("plain")), linearOut = Warped(tmp.file("linear"));
    const double plainWM = MeanDice(plainOut, 250), linearWM = MeanDice(linearOut, 250);
    const double plainV = MeanDice(plainOut, 50), linearV = MeanDice(linearOut, 50);
    EXPECT_GT(linearWM, plainWM + 0.02) << plainWM << " vs " << linearWM;
    EXPECT_GT(linearV, plainV) << plainV << " vs " << linearV;
}
