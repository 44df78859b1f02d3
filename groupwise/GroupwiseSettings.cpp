#include "GroupwiseSettings.h"

#include "GroupwiseSettingsTable.h"

GroupwiseSettings::GroupwiseSettings()
{
    GroupwiseSettingsTable().reset(*this);
}

int GroupwiseSettings::levelIterations(int level) const
{
    return level == 2 && finestIterations >= 0 ? finestIterations : iterations;
}

void FillGroupwiseDefinition(Definition_of_Groupwise &d, const GroupwiseSettings &s, int sizeX, int sizeY,
                             int sizeZ, int subjectNumber)
{
    d.SetDefaultParm();
    for (int i = 0; i < 3; ++i) {
        d.Deform_RATE[i] = s.deformationRate;
        d.iter[i] = s.levelIterations(i);
    }
    d.ImageSizeX = sizeX;
    d.ImageSizeY = sizeY;
    d.ImageSizeZ = sizeZ;
    d.PointSimilarity = s.pointSimilarity;
    d.MatchingDegreeOfMdlOnImgEdge = s.regionSimilarity;
    d.DfmSmthCoeff = s.smoothness;
    d.SubjectNumber = subjectNumber;
    d.InverseForce = s.consistentCorrespondence;
    d.BigVentricle = s.largeDeformation;
    d.QuickPartners = s.quick ? kQuickPartners : 0;
    d.search_resolution[0] = 12;
    d.search_resolution[1] = 10;
    d.search_resolution[2] = 8;
    d.DrivingVoxelStride[2] = s.finestDrivingStride > 0 ? s.finestDrivingStride : 3;
    d.EdgePreservingSmthTimes = s.edgePreservingPasses;
    d.RefinementRounds = s.refineRounds;
    d.RefinementOnBrain = s.refineOnBrain;
    d.RefinementStepSigma = s.refineStepSmoothing;
    d.RefinementFieldSigma = s.refineFieldSmoothing;
    d.RefinementTissueModel = s.refineTissue;
}

std::vector<std::string> GroupwisePresetNames()
{
    return {"default", "real", "refined", "fast", "refined-t1"};
}

bool ApplyGroupwisePreset(const std::string &name, GroupwiseSettings &s)
{
    if (name == "default") {
        s = GroupwiseSettings();
        return true;
    }
    if (name == "real") {
        // Best set measured on real label brains (affinely aligned first):
        // weaker plain smoothing, no edge-preserving passes, and every
        // driving voxel visited at the finest level.
        s = GroupwiseSettings();
        s.smoothness = 0.25f;
        s.edgePreservingPasses = 0;
        s.finestDrivingStride = 1;
        return true;
    }
    if (name == "refined") {
        // The real set with 10 iterations a level, followed by 30 rounds of
        // the label-aware refinement at full resolution whose steps are
        // hardly smoothed (a quarter voxel instead of one: measured on three
        // groups of 8 real brains, the steps then follow the tissue
        // boundaries, and the subcortical structures that drive nothing
        // follow them too).
        ApplyGroupwisePreset("real", s);
        s.iterations = 10;
        s.refineRounds = 30;
        s.refineStepSmoothing = 0.25f;
        return true;
    }
    if (name == "fast") {
        // The refined result for a fraction of its time: the refinement does
        // the fine work, so the levels compare every subject with a few
        // partners (a level grows linearly with the group), and the finest
        // level, by far the dearest, runs 4 iterations on every third driving
        // voxel; the refinement runs longer on the box around the brain.
        ApplyGroupwisePreset("refined", s);
        s.quick = true;
        s.finestDrivingStride = 3;
        s.finestIterations = 4;
        s.refineRounds = 45;
        s.refineOnBrain = true;
        return true;
    }
    if (name == "refined-t1") {
        // For grey-value (T1) volumes: the workbench's levels, followed by 30
        // rounds of the refinement on the grey values. On real T1 volumes the
        // levels of the real set and the tissue memberships both measured
        // below it.
        s = GroupwiseSettings();
        s.refineRounds = 30;
        return true;
    }
    return false;
}

const char *GroupwisePresetHelp()
{
    return "default: the workbench's settings; real: the set measured best\n"
           "on real label brains (--smoothness 0.25\n"
           "--edge-preserving-passes 0 --finest-driving-stride 1);\n"
           "refined: real with --iterations 10 --refine 30\n"
           "--refine-step-smoothing 0.25, the best measured with the\n"
           "refinement stage; fast: nearly the refined result in a\n"
           "fraction of its time (refined with --quick\n"
           "--finest-driving-stride 3 --finest-iterations 4 --refine 45\n"
           "--refine-on-brain).\n"
           "refined-t1: default with --refine 30, for --method intensity.\n"
           "Options given as well override the preset";
}

void RecordGroupwiseSettings(RunRecord &record, const GroupwiseSettings &s)
{
    GroupwiseSettingsTable().record(record, s);
}
