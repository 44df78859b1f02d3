// The groupwise level algorithm, written once.
//
// One call of RunGroupwiseLevel registers all subjects at one resolution level:
// attribute vectors at the brain points, driving voxels, then iterations of
// correspondence detection, affine-plus-local dense field with smoothing,
// removal of the group's mean displacement and field inversion; it writes
// every subject's Subj2Common and Common2Subj fields and, at the finest
// level, the warped label volumes.
//
// The faces (segment-based with signals, headless, intensity-based) differ
// only in how they report (the Report* hooks and the print switches) and, for
// the intensity variant, in the attribute policy (PrepareLevelAttributes,
// SelectDrivingPoints, the comparer_ of attribute vectors, SetIterationSimilarity).
//
// The steps live one concern a file: GroupwiseLevel.cpp (the level procedure
// as a sequence of phases, with the exchanges between processes at their
// boundaries; GroupwiseLevel.h: the phases that stand on their own),
// GroupwiseCorrespondence.cpp, GroupwiseDenseField.cpp, GroupwiseInversion.cpp
// and FieldUpsampling.cpp. Pieces the pairwise engine shares are free
// functions in their own headers: FieldSmoothing.h (the two smoothers),
// SubVolumeDeformation.h, SubVolumeMatching.h, GaussianWeights.h and
// VoxelNeighbourhood.h (bounds, rounding, clamping, the 26 neighbours).
#pragma once

#include "AttributeSimilarity.h"
#include "DrivingVoxels.h"
#include "GaussianWeights.h"
#include "Groupwise_Def.h"
#include "ProcessGroup.h"
#include "RunObserver.h"
#include "errors.h"
#include "mvcd.h"

#include <functional>
#include <string>

#include <vector>

// Per-subject driving-voxel lists of one level.
struct DrivingSet {
    std::vector<std::vector<Ivector3d>> points;
    std::vector<Ivector3d *> lists; // points[i].data(), for the array interfaces
    std::vector<int> counts;

    void resize(int subjects);
    void refresh(); // rebuilds lists and counts from points
};

// Wall time spent in each phase of the level procedure, summed over the
// calls since the last reset (seconds).
struct GroupwisePhaseTimes {
    double reading = 0;        // reading and down-sampling the subjects, field up-sampling
    double attributes = 0;     // brain points, attribute vectors, first driving-voxel choice
    double correspondence = 0; // correspondence detection
    double denseField = 0;     // affine blend and smoothing
    double meanRemoval = 0;    // removal of the group's mean displacement
    double inversion = 0;      // field inversion
    double writing = 0;        // field files and warped volumes
    // Runs spread over several processes: moving state between them, waiting
    // for the slowest after each step, and the bytes this process received
    // (all included in the phases above).
    double exchange = 0;
    double waiting = 0;
    double bytesReceived = 0;
};

// Every subject's fields after one iteration of a level, for looking into a
// run: rows over the brain points (entry k at brainPoints[k]); the
// subject-to-common rows of subjects another process computes are null.
// Valid during the call only.
struct IterationFields {
    int level = 0;
    int iteration = 0; // from 1
    int iterations = 0;
    int X = 0, Y = 0, Z = 0;
    int subjects = 0;
    const Ivector3d *brainPoints = nullptr;
    int brainPointNum = 0;
    Fvector3d *const *s2c = nullptr;
    Fvector3d *const *c2s = nullptr;
    // The iteration's driving voxels (empty for subjects another process
    // computes) and the stride at which correspondence visits them.
    Ivector3d *const *driving = nullptr;
    const int *drivingCounts = nullptr;
    int drivingStride = 3;
};

struct MatrixStruct;
// True when the n homogeneous positions (columns of the 4 x n matrix P) span
// 3D space, so that the affine fit P Pt can be inverted meaningfully.
bool DrivingPointsSpanSpace(MatrixStruct *P, int n);

// The similarity of two attribute vectors the engine compares with: the
// tissue similarity of label volumes, or the intensity similarity with the
// iteration's edge-difference gate.
struct AttributeComparer {
    bool intensity = false;
    float gate = 0.0f;

    float operator()(const ImgAttribute &a, const ImgAttribute &b) const
    {
        return intensity ? IntensitySimilarity(a, b, gate) : SimilarityBetweenTwoGMIs(a, b);
    }
};

// A subject whose driving voxels cannot carry the affine fit of a level (too
// few of them, or all in one plane): which subject (number and file), at
// which level and iteration, and what to do about it, in place of the matrix
// library's bare report. iteration < 0: found by the check before any work
// (GroupwiseEngine::CheckLevelZero), with the subject's labelled voxels there.
class DrivingVoxelError : public OrvaneError {
public:
    DrivingVoxelError(int subject, const std::string &file, int level, int iteration, int iterations, int X, int Y,
                      int Z, int drivingVoxels, int labelledVoxels = -1);
    int subject() const { return subject_; } // from 1
    int level() const { return level_; }
    int iteration() const { return iteration_; } // from 1; 0 before any work
    void printReport() const override;

private:
    int subject_, level_, iteration_;
};

// The smallest block of tissue (voxels a side, at full resolution) that gives
// a subject enough driving voxels at level 0 (every 4th voxel).
constexpr int kSmallestDrivingTissue = 12;

// The previous level's field (coarse, Xc x Yc x Zc) carried to the level's
// grid X x Y x Z: interpolated, scaled by the confidence rule and clamped.
void UpsampleDeformationField(Fvector3d ***coarse, int Xc, int Yc, int Zc, Fvector3d ***out, int X, int Y, int Z,
                              const Definition_of_Groupwise &record);

class GroupwiseEngine {
public:
    static constexpr int kMaxSubjects = 100;

    GroupwiseEngine();
    virtual ~GroupwiseEngine();

    // One resolution level (record->ResolutionLevel) for record->SubjectNumber
    // subjects; names are the subjects' header paths. Throws OrvaneError on
    // file and matrix failures (DrivingVoxelError for a subject whose driving
    // voxels cannot carry the affine fit), RunCancelled when the observer asks
    // to stop.
    virtual void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names);
    // The parameter block some faces print before the three levels (nothing here).
    virtual void PrintParms(Definition_of_Groupwise *) {}

    // The check before any work: reads the subjects at level 0 (every 4th
    // voxel), computes their attributes and first driving voxels exactly as
    // level 0 will, and throws DrivingVoxelError (iteration 0) for the first
    // subject whose driving voxels cannot carry the affine fit. Reports and
    // prints nothing and writes no file but the attribute step's diagnostic
    // dumps. The record is not changed. Does nothing when level 0 has no
    // iteration (no fit is made then).
    void CheckLevelZero(const Definition_of_Groupwise &record, char **names);

    // Where the level procedure reports its steps and output files, and asks
    // whether to stop (set by RunGroupwiseLevels for the length of a run).
    void setObserver(RunObserver *observer, const RunStage &stage)
    {
        observer_ = observer;
        stage_ = stage;
    }

    // Called after every iteration of every level, once the inverse fields are
    // complete on the root (on the root only; nothing by default).
    void setIterationFieldSink(std::function<void(const IterationFields &)> sink) { iterationSink_ = std::move(sink); }

    // The processes this run is spread over (one, unless set): each computes
    // its share of the subjects, the root reads and writes every file. The
    // group must outlive the runs; nullptr returns to a single process.
    void setProcessGroup(ProcessGroup *group) { group_ = group ? group : &serial_; }
    ProcessGroup &processGroup() const { return *group_; }

    // ---- correspondence detection ----
    void DetermineCorrespondence_Top_GUI(ImgAttribute **attr, Fvector3d **s2c, Fvector3d **c2s,
                                         Fvector3d **previous, Ivector3d **driving, int *count, int ***index,
                                         Ivector3d *brainPoints, int brainPointNum, int searchRange,
                                         int iteration, float ratio, int samplingStep, int X, int Y, int Z,
                                         Definition_of_Groupwise *record);
    // Best offset of subject i's driving voxel at position against subject j;
    // writes it to out and the best similarity to parm->BestSimilarity.
    // Returns the rounded displaced position of the voxel.
    Ivector3d CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(ImgAttribute *attr_i, Fvector3d *list_i,
                                                                 ImgAttribute *attr_j, Fvector3d *c2s_j,
                                                                 Ivector3d position, int ***index,
                                                                 Fvector3d *out, Ivector3d *subOffsets,
                                                                 int offsetCount,
                                                                 Structure_Definition_of_SubVolumnParm *parm);
    float SubVolumnMatching_Groupwise_FreeStyle(ImgAttribute *attr_i, Fvector3d *list_i, ImgAttribute *attr_j,
                                                Fvector3d *c2s_j, Ivector3d position, Fvector3d offset,
                                                Ivector3d *subOffsets, int offsetCount, int ***index,
                                                Structure_Definition_of_SubVolumnParm *parm);
    void WarpSubVolume_Groupwise(Fvector3d *list_i, Fvector3d force, Ivector3d position, Ivector3d *wideOffsets,
                                 int ***index, int cubeCount, int M, float ratio,
                                 Structure_Definition_of_SubVolumnParm *parm);

    // The Gaussian weights of correspondence detection, built with the engine.
    const GaussianWeightTable &gaussianWeights() const { return gaussian_; }

    // ---- dense field and inversion (smoothing: FieldSmoothing.h) ----
    // output may be the current field itself (it is read before output is written).
    void EmployGaussian_OPENMP(Fvector3d *output, unsigned char ***image, int subject, ImgAttribute *attributes,
                               Fvector3d *current, Fvector3d *reference, Ivector3d *driving, int drivingNum,
                               int ***index, Ivector3d *brainPoints, float ratio, int X, int Y, int Z,
                               int brainPointNum, Definition_of_Groupwise *record);
    void GenerateDeformationFieldFromDrivingPoint(ImgAttribute ***attributes, Ivector3d *driving, int drivingNum,
                                                  Fvector3d ***current, Fvector3d ***reference, float ratio, int X,
                                                  int Y, int Z, Definition_of_Groupwise *record);
    void ReverseDeformationField_OPENMP(Fvector3d *current, Fvector3d *inverse, int subject, int samplingStep,
                                        Ivector3d *brainPoints, int ***index, int brainPointNum, int X, int Y,
                                        int Z, Definition_of_Groupwise *record);

    // ---- level input and output ----
    // Reads the previous level's field (half the given sizes) and up-samples it.
    void OpenDeformationField(const char *path, Fvector3d ***out, int X, int Y, int Z,
                              Definition_of_Groupwise *record, bool header);
    void SaveCurrentWarpingResultOnSegmentedObj(const char *path, unsigned char ***labels, Fvector3d ***field,
                                                int X, int Y, int Z);

    float pointSimilarityThreshold() const { return pointSimilarity_; }
    // True for the engines that compare grey values rather than tissue labels.
    bool comparesIntensities() const { return comparer_.intensity; }

    const GroupwisePhaseTimes &phaseTimes() const { return phaseTimes_; }
    void resetPhaseTimes() { phaseTimes_ = GroupwisePhaseTimes(); }

protected:
    // The level procedure shared by every face.
    void RunGroupwiseLevel(Definition_of_Groupwise *record, char **names);

    // Reporting hooks: a status line, the per-iteration banner, one progress
    // step, the name of a volume about to be read.
    virtual void ReportStatus(const char *text);
    virtual void ReportBanner(const char *text);
    virtual void ReportProgressStep();
    virtual void ReportReading(const char *imagePath);

    // Attribute policy (label volumes by default). The arrays are indexed by
    // subject; both hooks work on the subjects of levelShare() only (the
    // images of the other subjects are not held).
    virtual void PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                        Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z,
                                        Definition_of_Groupwise *record);
    // iteration < 0: the selection before the first iteration; otherwise the
    // start of that iteration, whose previous ratio exceeds 0.5.
    virtual void SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes,
                                     int subjectNum, int ***index, Ivector3d *brainPoints, int brainPointNum,
                                     int X, int Y, int Z, Definition_of_Groupwise *record, DrivingSet &driving);
    // Called right after the iteration's point-similarity threshold is set.
    virtual void SetIterationSimilarity(float threshold);
    // Called when a level starts and ends (per-level state of a face).
    virtual void BeginLevel(int subjectNum);
    virtual void EndLevel();

    // Console switches of the faces.
    bool printBrainPointTotal_ = true;
    bool printCorrespondenceLines_ = true;
    bool printDrivingCounts_ = true;

    // The subjects this process computes during the running level.
    const SubjectShare &levelShare() const { return share_; }

    float pointSimilarity_ = 0.0f;
    AttributeComparer comparer_;
    GroupwisePhaseTimes phaseTimes_;

private:
    // The working state of one level and its phases (GroupwiseLevel.cpp).
    class Level;

    GaussianWeightTable gaussian_;
    // Set while CheckLevelZero runs the start of level 0.
    bool checkOnly_ = false;
    RunObserver *observer_ = nullptr;
    RunStage stage_;
    std::function<void(const IterationFields &)> iterationSink_;
    SerialProcessGroup serial_;
    ProcessGroup *group_ = &serial_;
    SubjectShare share_;
};
