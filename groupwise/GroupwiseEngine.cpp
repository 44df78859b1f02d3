/*
 * Supplies the engine's entry points, its driving-voxel bookkeeping, the report for subjects that
 * cannot be fitted, and the default behaviour of the hooks that derived engines override. A level
 * and the check before any work both go through RunGroupwiseLevel; the check differs by a member
 * flag, silenced print switches and a copied record. The attribute and driving-voxel hooks work on
 * the subjects of levelShare() and store results under each subject's own index.
 */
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
    // Drops the lists of an earlier level as well, so every subject starts empty with a count of
    // 0.
    points.assign(static_cast<size_t>(subjects), {});
    refresh();
}

// Must run after any change to points: assigning to a list can move its storage, which leaves the
// old pointer dangling and the old count wrong. An empty list may give a null pointer, so readers
// must go by the count.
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

// Derived engines may override this entry point; CheckLevelZero calls the level procedure directly
// and so bypasses such an override.
void GroupwiseEngine::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    RunGroupwiseLevel(record, names);
}

// Runs the real level procedure with checkOnly_ set, so the check and level 0 cannot drift apart.
// A subject that fails leaves through the exception thrown there.
void GroupwiseEngine::CheckLevelZero(const Definition_of_Groupwise &record, char **names)
{
    // Without iterations no affine fit is made.
    if (record.iter[0] <= 0)
        return;
    // Setting the level changes the record, so this is done on a copy and the caller's stays as it
    // was.
    Definition_of_Groupwise levelZero = record;
    SetGroupwiseLevel(levelZero, 0);
    // Restores the switches in its destructor, because an exception is an expected way out of the
    // check. The old values are captured when restore is built, so it must be built before the
    // switches are cleared.
    struct Quiet {
        GroupwiseEngine &e;
        bool total, counts, lines;
        ~Quiet()
        {
            e.checkOnly_ = false;
            e.printBrainPointTotal_ = total;
            e.printDrivingCounts_ = counts;
            e.printCorrespondenceLines_ = lines;
        }
    } restore{*this, printBrainPointTotal_, printDrivingCounts_, printCorrespondenceLines_};
    checkOnly_ = true;
    printBrainPointTotal_ = printDrivingCounts_ = printCorrespondenceLines_ = false;
    RunGroupwiseLevel(&levelZero, names);
}

// ---------------------------------------------------------------------------
// Failures

namespace {

const char *levelName(int level)
{
    return level == 0 ? "LOW" : (level == 1 ? "MID" : "HIGH");
}

// An iteration of 0 or less selects the text for the check before any work, the only one that uses
// labelledVoxels; later failures name the iteration instead.
std::string drivingVoxelText(int subject, const std::string &file, int level, int iteration, int iterations, int X,
                             int Y, int Z, int drivingVoxels, int labelledVoxels)
{
    const std::string who = "Subject " + std::to_string(subject) + " (" + file + ")";
    const std::string check = "Check that subject " + std::to_string(subject) +
                              " shows the same kind of image as the others (tissue labels for the segment-based "
                              "method, grey values for the intensity-based one) with the brain inside the volume";
    // snprintf cuts the text to this size, so a very long file path shortens the message but
    // cannot overrun the buffer.
    char text[1400];
    if (iteration <= 0) {
        std::snprintf(text, sizeof text,
                      "%s has too few driving voxels at level %d (%s, every 4th voxel: %dx%dx%d voxels), found "
                      "before any work: %d of its voxels there are labelled and %d are driving voxels (voxels at "
                      "tissue boundaries), while the affine fit needs at least 4 driving voxels that do not all "
                      "lie in one plane. %s. The smallest subject that works has tissue over at least %dx%dx%d "
                      "voxels.",
                      who.c_str(), level, levelName(level), X, Y, Z, labelledVoxels, drivingVoxels, check.c_str(),
                      kSmallestDrivingTissue, kSmallestDrivingTissue, kSmallestDrivingTissue);
    } else {
        std::snprintf(text, sizeof text,
                      "%s has too few driving voxels at level %d (%s, %dx%dx%d voxels), iteration %d of %d: its %d "
                      "driving voxels do not spread through the volume, so the group's affine motion cannot be "
                      "fitted for it. %s, or register larger volumes.",
                      who.c_str(), level, levelName(level), X, Y, Z, iteration, iterations, drivingVoxels,
                      check.c_str());
    }
    return text;
}

} // namespace

DrivingVoxelError::DrivingVoxelError(int subject, const std::string &file, int level, int iteration, int iterations,
                                     int X, int Y, int Z, int drivingVoxels, int labelledVoxels)
    : OrvaneError(drivingVoxelText(subject, file, level, iteration, iterations, X, Y, Z, drivingVoxels,
                                   labelledVoxels)),
      subject_(subject), level_(level), iteration_(iteration)
{
}

void DrivingVoxelError::printReport() const
{
    // Flushes the console output first, so that the progress lines printed so far appear before
    // the error when both streams share a terminal.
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

void GroupwiseEngine::PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int /*subjectNum*/,
                                             Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y,
                                             int Z, Definition_of_Groupwise *)
{
    // Both arrays are shifted to the first subject of the share: with first = 3 and count = 2, the
    // callee's entries 0 and 1 are subjects 3 and 4.
    const SubjectShare &mine = levelShare();
    ::PrepareSubjectFeature(images + mine.first, attributes + mine.first, mine.count, brainPoints, brainPointNum, R,
                            X, Y, Z, 1.0f, 1.0f, 1.0f);
}

// Chooses in two passes per subject: one counts the driving voxels, the next fills a list of
// exactly that size. previousRatio matters only after the initial selection.
void GroupwiseEngine::SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes,
                                          int /*subjectNum*/, int *** /*index*/, Ivector3d *brainPoints,
                                          int brainPointNum, int X, int Y, int Z, Definition_of_Groupwise *,
                                          DrivingSet &driving)
{
    const bool initial = iteration < 0;
    const Threshold t = initial ? InitialDrivingThreshold() : LateDrivingThreshold(previousRatio);
    const SubjectShare &mine = levelShare();
    for (int i = mine.first; i < mine.end(); ++i) {
        // Must use the same threshold and attributes as the filling call below, or the list would
        // not have the size that call needs.
        const int count = ComputeSubjectDrivingPointNum(attributes[i], t, brainPointNum, false);
        driving.points[i].assign(static_cast<size_t>(count), Ivector3d{0, 0, 0});
        SelectSubjectDrivingPoint(driving.points[i].data(), attributes[i], t, brainPoints, brainPointNum, X, Y, Z,
                                  false);
        if (initial && printDrivingCounts_)
            std::printf("%d: %d\n", i, count);
    }
    // The assignments above may have moved the lists, so the pointers and counts are rebuilt
    // before anyone reads them.
    driving.refresh();
}

void GroupwiseEngine::SetIterationSimilarity(float threshold)
{
    // This value becomes the SimilarityThreshold of the next correspondence detection.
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
