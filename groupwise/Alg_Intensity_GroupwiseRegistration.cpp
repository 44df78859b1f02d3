/*
 * Supplies the intensity-specific steps of a groupwise level. PrepareLevelAttributes works with
 * per-subject thresholds, SelectDrivingPoints uses them to build voxel lists and copies these into
 * the DrivingSet, and SetIterationSimilarity keeps the comparer's gate in step with the threshold.
 * BeginLevel has to size the per-subject arrays before the first two run, and EndLevel empties
 * them. The arrays are indexed by overall subject number, while the work covers just the range
 * given by levelShare().
 */
#include "Alg_Intensity_GroupwiseRegistration.h"

#include "Alg_CannyEdgeDetection.h"

#include <cstdlib>

namespace {

IntensityFeatureSettings settingsOf(const Definition_of_Groupwise &d)
{
    IntensityFeatureSettings s;
    s.CannySigma = d.CannySigma;
    s.CannyYSliceSwitch = d.CannyYSliceSwitch;
    s.EdgeQuantile = d.EdgeQuantile;
    s.TopPercentInitial = d.TopPercentInitial;
    s.TopPercentMax = d.TopPercentMax;
    return s;
}

} // namespace

Alg_Intensity_GroupwiseRegistration::Alg_Intensity_GroupwiseRegistration(QObject *parent) : SignallingGroupwiseEngine(parent)
{
    printBrainPointTotal_ = false;
    printCorrespondenceLines_ = false;
    printDrivingCounts_ = false;
    // Set once for the object's lifetime; the comparer's gate, by contrast, changes with each call
    // of SetIterationSimilarity.
    comparer_.intensity = true;
}

Alg_Intensity_GroupwiseRegistration::~Alg_Intensity_GroupwiseRegistration()
{
    releaseLists();
}

void Alg_Intensity_GroupwiseRegistration::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    // Checked before the level starts, so slices that are not square stop the call before any
    // level work.
    RequireSquareCannySlices(record->ImageSizeX, record->ImageSizeY);
    RunGroupwiseLevel(record, names);
}

void Alg_Intensity_GroupwiseRegistration::BeginLevel(int subjectNum)
{
    // Frees lists left by a level that never reached EndLevel; the assign below would otherwise
    // overwrite their pointers and leak them.
    releaseLists();
    thresholds_.assign(static_cast<size_t>(subjectNum), IntensityKESTRAAttributeThreshold{0, 0, 0});
    minimalEdge_.assign(static_cast<size_t>(subjectNum), 0);
    lists_.assign(static_cast<size_t>(subjectNum), nullptr);
    counts_.assign(static_cast<size_t>(subjectNum), 0);
}

void Alg_Intensity_GroupwiseRegistration::EndLevel()
{
    releaseLists();
    thresholds_.clear();
    minimalEdge_.clear();
}

void Alg_Intensity_GroupwiseRegistration::releaseLists()
{
    // The lists are raw blocks owned by this object and released with free, so whatever fills them
    // must allocate with malloc or its relatives. Null entries are harmless.
    for (auto *&l : lists_) {
        std::free(l);
        l = nullptr;
    }
    lists_.clear();
    counts_.clear();
}

void Alg_Intensity_GroupwiseRegistration::PrepareLevelAttributes(unsigned char ****images,
                                                                 ImgAttribute **attributes, int /*subjectNum*/,
                                                                 Ivector3d *brainPoints, int brainPointNum, int R,
                                                                 int X, int Y, int Z,
                                                                 Definition_of_Groupwise *record)
{
    const SubjectShare &mine = levelShare();
    // Per-subject pointers are shifted by mine.first, so the callee counts from 0: with first 4
    // and count 2 it handles subjects 4 and 5.
    PrepareIntensitySubjectFeature(images + mine.first, attributes + mine.first, thresholds_.data() + mine.first,
                                   mine.count, brainPoints, brainPointNum, R, X, Y, Z, settingsOf(*record));
}

void Alg_Intensity_GroupwiseRegistration::SelectDrivingPoints(int iteration, float /*previousRatio*/,
                                                              ImgAttribute **attributes, int /*subjectNum*/,
                                                              int ***index, Ivector3d *brainPoints,
                                                              int brainPointNum, int X, int Y, int Z,
                                                              Definition_of_Groupwise *record,
                                                              DrivingSet &driving)
{
    const SubjectShare &mine = levelShare();
    const int f = mine.first;
    // A negative iteration asks for the level's initial selection. It also stores each subject's
    // starting edge minimum, which later refocusing receives separately from thresholds_.
    if (iteration < 0) {
        SelectAllDrivingVoxels_Intensity(attributes + f, thresholds_.data() + f, mine.count, brainPoints,
                                         brainPointNum, X, Y, Z, lists_.data() + f, counts_.data() + f);
        for (int i = f; i < mine.end(); ++i)
            minimalEdge_[i] = thresholds_[i].CannyMinimalRequiredEdgeValue;
    } else {
        const bool rebuilt = RefocusDrivingVoxels_Intensity(
            iteration, record->iter[record->ResolutionLevel], attributes + f, index, thresholds_.data() + f,
            minimalEdge_.data() + f, mine.count, brainPoints, brainPointNum, X, Y, Z, settingsOf(*record),
            lists_.data() + f, counts_.data() + f);
        // Without a rebuild, driving keeps its earlier points and needs no refresh.
        if (!rebuilt)
            return;
    }
    // The points are copied, so lists_ keeps ownership of its blocks. Subjects outside the share
    // are left untouched.
    for (int i = f; i < mine.end(); ++i)
        driving.points[i].assign(lists_[i], lists_[i] + counts_[i]);
    driving.refresh();
}

void Alg_Intensity_GroupwiseRegistration::SetIterationSimilarity(float threshold)
{
    GroupwiseEngine::SetIterationSimilarity(threshold);
    gate_ = IntensityEdgeDifferenceGate(threshold);
    // The comparer holds its own copy of the gate, so both must change together.
    comparer_.gate = gate_;
}
