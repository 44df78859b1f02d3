#include "GroupwiseEngine.h"

#include "common.h"
#include "TissueAttributes.h"

#include <cstdio>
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
