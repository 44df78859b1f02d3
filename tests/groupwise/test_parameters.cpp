// The parameter record of the groupwise engines: defaults, the dialog's
// filling and the per-level view.
#include "GroupRefinement.h"
#include "GroupwiseSettings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pins what a freshly constructed record holds. The other tests lean on these numbers: they move a
// field off its default and then expect the default, or a filled value, to come back. A changed
// default has to be changed here and in those tests too.
TEST(GroupwiseDefinition, Defaults)
{
    Definition_of_Groupwise d;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(d.Deform_RATE[i], 0.05f);
        EXPECT_EQ(d.search_resolution[i], 2);
        EXPECT_EQ(d.iter[i], 50);
    }
    EXPECT_FLOAT_EQ(d.SamplingFactor, 1.0f);
    EXPECT_FLOAT_EQ(d.Affine_Degree, 0.2f);
    EXPECT_FLOAT_EQ(d.MatchingDegreeOfMdlOnImgEdge, 0.6f);
    EXPECT_FLOAT_EQ(d.PointSimilarity, 0.8f);
    EXPECT_FLOAT_EQ(d.smoothFactor, 0.5f);
    EXPECT_FALSE(d.ReadFieldFromFile);
    EXPECT_EQ(d.EdgePreservingSmthTimes, 1);
    EXPECT_EQ(d.ImageSizeX, 256);
    EXPECT_EQ(d.ImageSizeY, 256);
    EXPECT_EQ(d.ImageSizeZ, 124);
    EXPECT_FLOAT_EQ(d.ConfidenceOnLastDeformation, 1.0f);
    EXPECT_FALSE(d.BigVentricle);
    EXPECT_FALSE(d.YoungBrain);
    // The text fields are character arrays, so they are compared by content with EXPECT_STREQ;
    // EXPECT_EQ would compare addresses.
    EXPECT_STREQ(d.OutputDirectory, "");
    EXPECT_FLOAT_EQ(d.DfmSmthCoeff, 0.5f);
    EXPECT_EQ(d.DfmSmthTimes, 1);
    EXPECT_STREQ(d.SubjectPrefix, "na");
    EXPECT_FALSE(d.OriginalImageInput);
    EXPECT_EQ(d.SubjectNumber, 2);
    EXPECT_EQ(d.InitialSubjectID, 1);
    EXPECT_FALSE(d.InverseForce);
    EXPECT_FLOAT_EQ(d.TopPercentInitial, 0.26f);
    EXPECT_FLOAT_EQ(d.CannySigma, 1.5f);
    EXPECT_FLOAT_EQ(d.EdgeQuantile, 0.25f);
    EXPECT_FLOAT_EQ(d.TopPercentMax, 0.65f);
    EXPECT_EQ(d.CannyYSliceSwitch, 0);
    EXPECT_STREQ(d.DeformSuffix, "_deform.img");
    EXPECT_FLOAT_EQ(d.TemporalSmthCoeff, 1.0f);
}

TEST(GroupwiseDefinition, SetDefaultParmRestoresEverythingButTheLevel)
{
    Definition_of_Groupwise d;
    // Each field set here gets a value other than its default, so a reset that skipped one would
    // show up below. The level is the exception: its 2 has to survive the call.
    d.ResolutionLevel = 2;
    d.iter[1] = 3;
    d.search_resolution[0] = 9;
    d.SubjectNumber = 40;
    std::strcpy(d.OutputDirectory, "out/");
    std::strcpy(d.SubjectPrefix, "xy");
    d.YoungBrain = true;
    d.SetDefaultParm();
    EXPECT_EQ(d.ResolutionLevel, 2);
    EXPECT_EQ(d.iter[1], 50);
    EXPECT_EQ(d.search_resolution[0], 2);
    EXPECT_EQ(d.SubjectNumber, 2);
    EXPECT_STREQ(d.OutputDirectory, "");
    EXPECT_STREQ(d.SubjectPrefix, "na");
    EXPECT_FALSE(d.YoungBrain);
}

TEST(GroupwiseDefinition, DialogFilling)
{
    Definition_of_Groupwise d;
    // Leftovers from earlier use of the record. The filling has to overwrite the 77 with its own
    // value and put the other two back to their defaults, so a record can be filled again without
    // being cleared first.
    d.search_resolution[1] = 77;
    d.YoungBrain = true;
    d.ConfidenceOnLastDeformation = 0.3f;
    GroupwiseSettings s;
    s.iterations = 7;
    s.pointSimilarity = 0.7f;
    s.regionSimilarity = 0.55f;
    s.deformationRate = 0.08f;
    s.smoothness = 0.9f;
    s.largeDeformation = true;
    s.consistentCorrespondence = true;
    FillGroupwiseDefinition(d, s, 200, 180, 90, 5);
    // With these settings the search range shrinks from the coarsest level to the finest, 12, 10,
    // 8, in place of the flat default of 2.
    EXPECT_EQ(d.search_resolution[0], 12);
    EXPECT_EQ(d.search_resolution[1], 10);
    EXPECT_EQ(d.search_resolution[2], 8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.iter[i], 7);
        EXPECT_FLOAT_EQ(d.Deform_RATE[i], 0.08f);
    }
    EXPECT_EQ(d.ImageSizeX, 200);
    EXPECT_EQ(d.ImageSizeY, 180);
    EXPECT_EQ(d.ImageSizeZ, 90);
    // The two similarities have different values, 0.7 and 0.55, so swapping their target fields
    // would fail here.
    EXPECT_FLOAT_EQ(d.PointSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(d.MatchingDegreeOfMdlOnImgEdge, 0.55f);
    EXPECT_FLOAT_EQ(d.DfmSmthCoeff, 0.9f);
    EXPECT_EQ(d.SubjectNumber, 5);
    // Both flags are false in a fresh record, so true here shows that the filling set them.
    EXPECT_TRUE(d.InverseForce);
    EXPECT_TRUE(d.BigVentricle);
    // Fields no filling rule names are back at their defaults.
    EXPECT_FALSE(d.YoungBrain);
    EXPECT_FLOAT_EQ(d.ConfidenceOnLastDeformation, 1.0f);
    EXPECT_EQ(d.EdgePreservingSmthTimes, 1);
    EXPECT_FALSE(d.OriginalImageInput);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.DrivingVoxelStride[i], 3) << i;
}

TEST(GroupwiseDefinition, OptionsBeyondTheDialogReachTheRecord)
{
    Definition_of_Groupwise d;
    GroupwiseSettings s;
    // Zero is a real choice and must reach the record as 0, not be taken for "not set" and
    // replaced by the default of 1.
    s.edgePreservingPasses = 0;
    s.finestDrivingStride = 1;
    FillGroupwiseDefinition(d, s, 64, 64, 32, 4);
    EXPECT_EQ(d.EdgePreservingSmthTimes, 0);
    // Only the finest level visits more driving voxels.
    EXPECT_EQ(d.DrivingVoxelStride[0], 3);
    EXPECT_EQ(d.DrivingVoxelStride[1], 3);
    EXPECT_EQ(d.DrivingVoxelStride[2], 1);
}

TEST(GroupwiseDefinition, Presets)
{
    GroupwiseSettings s;
    // Moved off their defaults so that the "default" preset has something to put back.
    s.iterations = 3;
    s.smoothness = 0.1f;
    ASSERT_TRUE(ApplyGroupwisePreset("default", s));
    EXPECT_EQ(s.iterations, GroupwiseSettings().iterations);
    EXPECT_FLOAT_EQ(s.smoothness, GroupwiseSettings().smoothness);
    EXPECT_EQ(s.edgePreservingPasses, 1);
    EXPECT_EQ(s.finestDrivingStride, 3);

    // The same settings object goes on from preset to preset, so the order of these blocks matters
    // to what each call starts from.
    ASSERT_TRUE(ApplyGroupwisePreset("real", s));
    EXPECT_FLOAT_EQ(s.smoothness, 0.25f);
    EXPECT_EQ(s.edgePreservingPasses, 0);
    EXPECT_EQ(s.finestDrivingStride, 1);
    EXPECT_EQ(s.refineRounds, 0);

    ASSERT_TRUE(ApplyGroupwisePreset("refined", s));
    EXPECT_FLOAT_EQ(s.smoothness, 0.25f);
    EXPECT_EQ(s.edgePreservingPasses, 0);
    EXPECT_EQ(s.finestDrivingStride, 1);
    EXPECT_EQ(s.iterations, 10);
    EXPECT_EQ(s.refineRounds, 30);
    EXPECT_FLOAT_EQ(s.refineStepSmoothing, 0.25f);
    EXPECT_FLOAT_EQ(s.refineFieldSmoothing, 0.5f);
    // Follows the refinement values all the way: preset to settings, settings to record, and
    // record to the refinement's own settings through RefinementOfRecord.
    Definition_of_Groupwise d;
    FillGroupwiseDefinition(d, s, 64, 64, 32, 3);
    EXPECT_EQ(d.RefinementRounds, 30);
    // A fresh record asks for no refinement rounds; only settings that name some turn the
    // refinement on.
    EXPECT_EQ(Definition_of_Groupwise().RefinementRounds, 0);
    // The record's widths are the refinement's; by default the refinement's own.
    EXPECT_FLOAT_EQ(RefinementOfRecord(d).updateSigma, 0.25f);
    EXPECT_FLOAT_EQ(RefinementOfRecord(d).fieldSigma, 0.5f);
    // Compared with a default-constructed object instead of literals: the widths are defaulted in
    // both the record and the refinement, and changing only one of them fails here.
    const GroupRefinementSettings own;
    EXPECT_FLOAT_EQ(RefinementOfRecord(Definition_of_Groupwise()).updateSigma, own.updateSigma);
    EXPECT_FLOAT_EQ(RefinementOfRecord(Definition_of_Groupwise()).fieldSigma, own.fieldSigma);

    // Differs from the 10 left by "refined", so a write by the rejected call would be noticed.
    s.iterations = 9;
    EXPECT_FALSE(ApplyGroupwisePreset("fastest", s));
    EXPECT_EQ(s.iterations, 9) << "an unknown name leaves the settings alone";
    // A new preset has to be known in three places: the list of names, the function that applies
    // it and the help text.
    for (const std::string &name : GroupwisePresetNames()) {
        GroupwiseSettings t;
        EXPECT_TRUE(ApplyGroupwisePreset(name, t)) << name;
        EXPECT_NE(std::string(GroupwisePresetHelp()).find(name), std::string::npos) << name;
    }
}

TEST(GroupwiseDefinition, LevelsAndTheirSizes)
{
    Definition_of_Groupwise d;
    FillGroupwiseDefinition(d, GroupwiseSettings{}, 256, 256, 124, 3);
    // Each size is the full size divided by the level's factor: 256 / 4 = 64 and 124 / 4 = 31 at
    // level 0, the full grid at level 2.
    const int sizes[3][3] = {{64, 64, 31}, {128, 128, 62}, {256, 256, 124}};
    const float factors[3] = {4.0f, 2.0f, 1.0f};
    for (int level = 0; level < 3; ++level) {
        SetGroupwiseLevel(d, level);
        EXPECT_EQ(d.ResolutionLevel, level);
        EXPECT_FLOAT_EQ(d.SamplingFactor, factors[level]);
        EXPECT_EQ(d.SamplingStep(), static_cast<int>(factors[level]));
        // False at level 0, the coarsest, and true at the two finer levels.
        EXPECT_EQ(d.ReadFieldFromFile, level > 0);
        EXPECT_EQ(d.LevelSizeX(), sizes[level][0]);
        EXPECT_EQ(d.LevelSizeY(), sizes[level][1]);
        EXPECT_EQ(d.LevelSizeZ(), sizes[level][2]);
    }
    // An odd size: 125 slices give 31, 62, 125.
    d.ImageSizeZ = 125;
    // The loop left the record at level 2, so the level is set again. 125 / 4 = 31.25 is cut to
    // 31.
    SetGroupwiseLevel(d, 0);
    EXPECT_EQ(d.LevelSizeZ(), 31);
    // 125 / 2 = 62.5 shows that sizes are cut, not rounded up to 63.
    SetGroupwiseLevel(d, 1);
    EXPECT_EQ(d.LevelSizeZ(), 62);
}

} // namespace
