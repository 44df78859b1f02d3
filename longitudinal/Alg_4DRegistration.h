// Registration of the time points (frames) of one longitudinal sequence to the
// sequence's first frame.
//
// Every later frame is registered to frame 1 (the spatial registrations, 50
// iterations a level) and every pair of consecutive frames from (2, 3) on is
// registered too (the temporal registrations, 30 iterations a level), each by
// the pairwise attribute-matching engine. The registrations are independent,
// so they run in one parallel pool, longest first. Each leaves its field file
// ("na1k_deform.img", "najk_deform.img") in the working directory. The spatial
// fields, kept at the sequence's brain points, become the frames' longitudinal
// fields "<frame>_4d_deform.img": on frame 1's grid, frame-1 voxel v
// corresponds to position v + field(v) of the frame; frame 1's own field is
// zero, and every field is zero outside the brain points.
//
// The run also computes every frame's attribute vectors and driving points and
// leaves them as "Template_DP.img" and "Obj_Driving_Point.img"; they would
// feed a spatial-temporal refinement stage, which this engine does not have:
// a run asking for refinement iterations is refused before any work.
//
// The pairwise fields and diagnostic files are named relative to the working
// directory. A frame's longitudinal field goes where its caller puts the
// frame's outputs (SetOutputStems: stem + "_4d_deform.img"); without stems it
// takes the frame's file name without its directory, in the working directory
// (LongitudinalOutputStem).
// Failures are thrown (OrvaneError), never end the process; a failure inside
// the pool is carried out of it once every registration has stopped.
#pragma once

#include "DrivingVoxels.h"
#include "Groupwise_Def.h"
#include "RunObserver.h"
#include "mvcd.h"

#include <QObject>

#include <functional>
#include <string>
#include <vector>

// Wall time of the phases of one sequence (seconds).
struct LongitudinalPhaseTimes {
    double reading = 0;    // frames read, brain points
    double pairwise = 0;   // the pool of pairwise registrations
    double attributes = 0; // attribute vectors and driving points of every frame
    double writing = 0;    // the longitudinal fields
};

// One pairwise registration of a sequence: subject frame to template frame
// (0-based), the field file it writes and its iterations a level.
struct PairwiseRegistrationJob {
    bool spatial = true;
    int templateFrame = 0;
    int subjectFrame = 0;
    std::string resultFile;
    int iterations = 0;
};

class Alg_4DRegistration : public QObject {
public:
    static constexpr int kMaxFrames = 100;
    static constexpr int kSpatialIterations = 50;
    static constexpr int kTemporalIterations = 30;

    Alg_4DRegistration();
    ~Alg_4DRegistration() override;

    // The run at full resolution (ResolutionLevel 2, SamplingFactor 1), with
    // its banners and the processor time it took.
    void DoMethod(Definition_of_Groupwise *record, char **names);
    // One run with the record as it stands. Reads ImageSizeX/Y/Z,
    // SubjectNumber (frames), SubjectPrefix, DeformSuffix, ReadFieldFromFile
    // (the pairwise fields of an earlier run are read instead of computed),
    // InitialSubjectID (1-based frame of the driving-point template) and
    // iter[ResolutionLevel] (must be 0). names: the frames' header paths.
    // Throws RegistrationError for input it cannot work with (checked before
    // any work), FileError, and whatever a registration throws.
    void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names);

    // The registrations of an n-frame sequence in the order the pool takes
    // them: spatial k = 2 ... n, then temporal (k, k + 1) for k = 2 ... n - 1.
    std::vector<PairwiseRegistrationJob> RegistrationJobs(const Definition_of_Groupwise &record, int n) const;
    // The pairwise engine's argument vector for a job.
    std::vector<std::string> RegistrationArguments(const PairwiseRegistrationJob &job,
                                                   const std::vector<std::string> &frameVolumes, int X, int Y,
                                                   int Z) const;

    // S[k][p] = the spatial field of frame k + 1 read from its file, at every
    // brain point p (S[0] = 0). Fields are full size. Prints "Reading <file>".
    void LoadSpatialDeformations(Fvector3d **S, Ivector3d *brainPoints, int B, int n, int X, int Y, int Z,
                                 Definition_of_Groupwise *record);
    // T[k][p] = the field of the registration of frame k + 2 to frame k + 1
    // read from its file (k = 0 ... n - 2; T[0] is the spatial field of frame
    // 2), at every brain point p; prints "Reading <file>" for each and
    // "Reading temporal deformation done." at the end.
    void LoadTemporalDeformations(Fvector3d **T, Ivector3d *brainPoints, int B, int n, int X, int Y, int Z,
                                  Definition_of_Groupwise *record);

    // The driving-point rule over every voxel of an attribute volume, visiting
    // z, then x, then y; the selection is listed in that order and written as
    // a 0/255 volume to "Template_DP.img".
    int ComputeTemplateDrivingPointNumber(ImgAttribute ***volume, Threshold t, int X, int Y, int Z);
    int SelectTemplateDrivingPoint(Ivector3d *out, ImgAttribute ***volume, Threshold t, int X, int Y, int Z);

    // Throws RegistrationError unless every header name has 5 to 299
    // characters and no two time points would write the same output files:
    // with no stems, their outputs are named after the file name alone (the
    // same file name in two directories counts as the same); otherwise stems
    // (one per header) say where each time point's outputs go.
    static void CheckTimePointNames(const std::vector<std::string> &headers,
                                    const std::vector<std::string> &stems = {});

    // Where the outputs of the frames of the next runs go: one stem per frame
    // (TimePointOutputStems); its longitudinal field is stem +
    // "_4d_deform.img", and a missing folder of the stem is created. Empty:
    // the frame's file name in the working directory.
    void SetOutputStems(std::vector<std::string> stems) { stems_ = std::move(stems); }
    // The stem of frame k (0-based) of a run on names.
    std::string OutputStem(char **names, int k) const;

    // Iterations a level of the spatial and temporal registrations (50, 30);
    // fewer make quick trial runs and tests.
    void SetPairwiseIterations(int spatial, int temporal);
    int SpatialIterations() const { return spatialIterations_; }
    int TemporalIterations() const { return temporalIterations_; }

    // Rounds of the label-aware refinement (RefinePairwiseField) after each
    // registration of the pool; 0 (the default): none. The refined field is
    // the one kept and written.
    // smoothing scales the refinement's smoothing widths (PairwiseRefinementSettings).
    void SetPairwiseRefinement(int rounds, float smoothing = 1.0f)
    {
        refineRounds_ = rounds;
        refineSmoothing_ = smoothing;
    }
    int PairwiseRefinement() const { return refineRounds_; }
    // Whether the registrations between consecutive time points run (the
    // default) or are left out: nothing of the run's results uses them, so a
    // run without them writes the same longitudinal fields, without the
    // temporal field files, sooner. T then holds the spatial field of frame 2
    // only (T[0]) and zero elsewhere.
    void SetTemporalRegistrations(bool on) { temporalRegistrations_ = on; }
    bool TemporalRegistrations() const { return temporalRegistrations_; }

    // Called whenever a registration of the pool has finished (done of total),
    // from the thread that ran it, one call at a time.
    // Asked, from any thread, before every registration of the pool and after
    // every iteration of a running one whether to stop (not owned; nullptr
    // for never): the pool then ends with RunCancelled once the running
    // registrations have ended after their current iteration.
    void SetCancellation(RunObserver *observer) { cancellation_ = observer; }

    void SetRegistrationDone(std::function<void(const PairwiseRegistrationJob &, int done, int total)> f)
    {
        registrationDone_ = std::move(f);
    }
    // Every file the last run wrote, fields of the frames last.
    const std::vector<std::string> &Outputs() const { return outputs_; }
    const LongitudinalPhaseTimes &PhaseTimes() const { return times_; }

private:
    void checkInput(const Definition_of_Groupwise &record, char **names) const;
    void runRegistrations(const Definition_of_Groupwise &record, const std::vector<std::string> &volumes,
                          unsigned char ****frames, Fvector3d **S, Fvector3d **T, Ivector3d *brainPoints, int B,
                          int X, int Y, int Z);
    void selectDrivingPoints(Definition_of_Groupwise &record, unsigned char ****frames, Ivector3d *brainPoints, int B,
                             int X, int Y, int Z);

    int spatialIterations_ = kSpatialIterations;
    int temporalIterations_ = kTemporalIterations;
    int refineRounds_ = 0;
    float refineSmoothing_ = 1.0f;
    bool temporalRegistrations_ = true;
    std::function<void(const PairwiseRegistrationJob &, int, int)> registrationDone_;
    RunObserver *cancellation_ = nullptr;
    std::vector<std::string> outputs_;
    std::vector<std::string> stems_;
    LongitudinalPhaseTimes times_;
};
