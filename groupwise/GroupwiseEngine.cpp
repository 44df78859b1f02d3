#include "GroupwiseEngine.h"

#include "common.h"
#include "TissueAttributes.h"

#include <cstdio>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// DrivingSet

void DrivingSet::resize(int subjects)
{
    points.assign(static_cast<size_t>(subjects), {});
    refresh();
}

void DrivingSet::refresh()
{
    lists.resize(points.size());
    counts.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        lists[i] = points[i].data();
        counts[i] = static_cast<int>(points[i].size());
    }
}

// ---------------------------------------------------------------------------
// Construction

GroupwiseEngine::GroupwiseEngine() = default;

GroupwiseEngine::~GroupwiseEngine() = default;

void GroupwiseEngine::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    RunGroupwiseLevel(record, names);
}

// ---------------------------------------------------------------------------
// Failures

namespace {

const char *levelName(int level)
{
    return level == 0 ? "LOW" : (level == 1 ? "MID" : "HIGH");
}

std::string drivingVoxelText(int subject, int level, int X, int Y, int Z, int drivingVoxels)
{
    char text[640];
    std::snprintf(text, sizeof text,
                  "Subject %d has too few driving voxels at level %d (%s, %dx%dx%d voxels): its %d driving voxels "
                  "do not spread through the volume, so the group's affine motion cannot be fitted for it. "
                  "Check that subject %d shows the same kind of image as the others (tissue labels for the "
                  "segment-based method, grey values for the intensity-based one) with the brain inside the "
                  "volume, or register larger volumes.",
                  subject, level, levelName(level), X, Y, Z, drivingVoxels, subject);
    return text;
}

} // namespace

DrivingVoxelError::DrivingVoxelError(int subject, int level, int X, int Y, int Z, int drivingVoxels)
    : OrvaneError(drivingVoxelText(subject, level, X, Y, Z, drivingVoxels)), subject_(subject), level_(level)
{
}

void DrivingVoxelError::printReport() const
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what());
}

// ---------------------------------------------------------------------------
// Faces: default hooks (console only)

void GroupwiseEngine::ReportStatus(const char *) {}

void GroupwiseEngine::ReportBanner(const char *text)
{
    std::printf("%s", text);
}

void GroupwiseEngine::ReportProgressStep() {}

void GroupwiseEngine::ReportReading(const char *) {}

void GroupwiseEngine::PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                             Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y,
                                             int Z, Definition_of_Groupwise *)
{
    ::PrepareSubjectFeature(images, attributes, subjectNum, brainPoints, brainPointNum, R, X, Y, Z, 1.0f, 1.0f,
                          1.0f);
}

void GroupwiseEngine::SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes,
                                          int subjectNum, int *** /*index*/, Ivector3d *brainPoints,
                                          int brainPointNum, int X, int Y, int Z, Definition_of_Groupwise *,
                                          DrivingSet &driving)
{
    const bool initial = iteration < 0;
    const Threshold t = initial ? InitialDrivingThreshold() : LateDrivingThreshold(previousRatio);
    for (int i = 0; i < subjectNum; ++i) {
        const int count = ComputeSubjectDrivingPointNum(attributes[i], t, brainPointNum, false);
        driving.points[i].assign(static_cast<size_t>(count), Ivector3d{0, 0, 0});
        SelectSubjectDrivingPoint(driving.points[i].data(), attributes[i], t, brainPoints, brainPointNum, X, Y, Z,
                                  false);
        if (initial && printDrivingCounts_)
            std::printf("%d: %d\n", i, count);
    }
    driving.refresh();
}

void GroupwiseEngine::SetIterationSimilarity(float threshold)
{
    pointSimilarity_ = threshold;
}

void GroupwiseEngine::BeginLevel(int) {}
void GroupwiseEngine::EndLevel() {}

// ---------------------------------------------------------------------------
// Level output

void GroupwiseEngine::SaveCurrentWarpingResultOnSegmentedObj(const char *path, unsigned char ***labels,
                                                             Fvector3d ***field, int X, int Y, int Z)
{
    SaveWarpedLabels(path, labels, field, X, Y, Z);
}
