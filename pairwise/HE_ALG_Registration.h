// Pairwise attribute-matching registration of one subject label volume to
// one template label volume.
//
// Over three sampling levels (every 4th, 2nd, 1st voxel) the engine computes
// the tissue attribute vectors of both volumes, selects driving points, and
// iterates: template driving points search the subject for the offset whose
// neighbourhood matches best (or take the force found from the subject's
// driving points), the dense field is pushed around them, pulled towards the
// best affine fit of the driving points' motion and smoothed. The result is a
// dense field on the template's grid that carries every template voxel to its
// subject position (x + field(x)).
//
// One object serves one registration at a time; several objects may run at
// once in different threads: an object shares nothing with the others except
// the fixed-name diagnostic files, which are written whole under a lock of
// their name. Failures are thrown (OrvaneError), never end the process.
//
// Two ways in:
//   - as a program: ParseCommand(argv) then DoMethod(), reading the files the
//     argument vector names and writing ResultFile;
//   - in memory: Record() for the parameters, SetInputs() with full-size
//     volumes, DoMethod(); the field is then in ResultField(). An empty
//     ResultFile writes no field file.
#pragma once

#include "ContiguousVolume.h"
#include "DrivingVoxels.h"
#include "Groupwise_Def.h"
#include "Kestra_Def.h"
#include "RunObserver.h"
#include "matrixQUIL.h"
#include "mvcd.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Full-size input volumes ([z][x][y], ImageSizeX x ImageSizeY x ImageSizeZ of
// the record). Null members are read from the record's files when the record
// asks for them. The engine neither copies nor releases them.
struct PairwiseInputs {
    unsigned char ***templateLabels = nullptr;
    unsigned char ***subjectLabels = nullptr;
    unsigned char ***templateMask = nullptr;   // with TemplateMaskInput
    unsigned char ***subjectMask = nullptr;    // with SubjectMaskInput
    unsigned char ***subjectOriginal = nullptr; // with OriginalImageInput
};

// Wall time of the phases of one level (seconds).
struct PairwisePhaseTimes {
    double reading = 0;    // input volumes read and sampled to the level
    double attributes = 0; // attribute vectors and driving-point selections
    double forces = 0;     // forces from the subject's driving points
    double search = 0;     // correspondence search and sub-volume deformation
    double affine = 0;     // affine fit and blend
    double smoothing = 0;  // field smoothing
    double writing = 0;    // result and diagnostic files
    double total = 0;      // the whole level
};

// Template driving points: current position (voxel plus field), voxel and
// attribute copy, one entry each per point.
struct TemplateDrivingPoints {
    std::vector<Fvector3d> position;
    std::vector<Ivector3d> voxel;
    std::vector<ImgAttribute> attribute;
    int size() const { return static_cast<int>(voxel.size()); }
    void clear();
    void add(Fvector3d p, Ivector3d v, ImgAttribute a);
};

// Subject driving points: voxel and attribute copy.
struct SubjectDrivingPoints {
    std::vector<Ivector3d> voxel;
    std::vector<ImgAttribute> attribute;
    int size() const { return static_cast<int>(voxel.size()); }
    void clear();
};

using DenseField = ContiguousVolume<Fvector3d>;
using AttributeGrid = ContiguousVolume<ImgAttribute>;
using ByteGrid = ContiguousVolume<unsigned char>;

class HE_ALG_Registration {
public:
    HE_ALG_Registration();
    ~HE_ALG_Registration();
    HE_ALG_Registration(const HE_ALG_Registration &) = delete;
    HE_ALG_Registration &operator=(const HE_ALG_Registration &) = delete;

    Definition_of_KESTRA &Record() { return record_; }
    const Definition_of_KESTRA &Record() const { return record_; }

    // Fills the record from an argument vector (options from argv[index + 1])
    // and prints the parameter block. Throws KestraArgumentError on a refused
    // vector; returns true otherwise.
    bool ParseCommand(int argc, const char *const *argv, int index);
    bool ParseCommand(const std::vector<std::string> &args, int index);
    // The parameter block ParseCommand prints.
    static void PrintParameters(const Definition_of_KESTRA &record);

    // Volumes given in memory instead of the record's files.
    void SetInputs(const PairwiseInputs &inputs) { inputs_ = inputs; }

    // Fixed-name diagnostic files and a relative DumpDirectory are placed in
    // this directory instead of the process's working directory ("" = that).
    void SetWorkingDirectory(const std::string &dir) { workDir_ = dir; }

    // Receives the levels (stages "LOW", "MID", "HIGH" with their grids),
    // every iteration, each level's phase times and the result file; asked
    // after every iteration whether to stop (the run then throws RunCancelled).
    // Not owned; nullptr for none.
    void SetObserver(RunObserver *observer) { observer_ = observer; }

    // The three levels (coarsest first); ResultFile, when named, receives the
    // field of every level in turn, so the full-resolution field stays. A
    // level whose field is not finite everywhere throws RegistrationError
    // before anything of it is written.
    void DoMethod();
    // One level, record->ResolutionLevel at record->SamplingFactor.
    void KESTRA_CORE(Definition_of_KESTRA *record);

    // The field of the last level run (level size), valid until the next run.
    DenseField &ResultField() { return field_; }
    const PairwisePhaseTimes &PhaseTimes(int level) const { return phaseTimes_[level]; }
    // The phases of a level with their wall times, in the order of the level.
    static std::vector<PhaseTime> PhaseList(const PairwisePhaseTimes &times);

    // ---- one iteration and its steps ----

    void HierarchicalDeform3D(TemplateDrivingPoints &mdl, DenseField &field, AttributeGrid &templ,
                              SubjectDrivingPoints &obj, AttributeGrid &subj, int resolution,
                              Definition_of_KESTRA *record);
    // Exhaustive search for template point k: the best offset goes to out,
    // the best similarity to parm->BestSimilarity (reset by the caller).
    void CorrespondenceDetection(AttributeGrid &templ, AttributeGrid &subj, const ImgAttribute *mdlAttr,
                                 DenseField &field, Ivector3d voxel, int k, Fvector3d *out,
                                 const Ivector3d *hood, int count, Structure_Definition_of_SubVolumnParm *parm);
    // Weighted search (soft correspondence); r is the iteration ratio.
    void SoftCorrespondenceDetection(AttributeGrid &templ, AttributeGrid &subj, const ImgAttribute *mdlAttr,
                                     DenseField &field, Ivector3d voxel, int k, Fvector3d *out,
                                     const Ivector3d *hood, int count, float r,
                                     Structure_Definition_of_SubVolumnParm *parm);
    // Similarity of the template neighbourhood of voxel moved by offset; the
    // accumulated dissimilarity goes to *distance. Stops early once it
    // exceeds parm->MinDist.
    float SubVolumnMatching(AttributeGrid &templ, AttributeGrid &subj, Ivector3d voxel, const Ivector3d *hood,
                            Fvector3d offset, int count, DenseField &field, float *distance,
                            Structure_Definition_of_SubVolumnParm *parm);
    // Pushes the field around voxel by d over the first count hood entries
    // (the hood must start with the 3 x 3 x 3 cube, as the size-41 hood does).
    void WarpSubVolume(DenseField &field, Fvector3d d, Ivector3d voxel, const Ivector3d *hood, int count,
                       float sigma, Structure_Definition_of_SubVolumnParm *parm);
    // The displacement a template point with force f takes instead of a
    // search: the force less the change the field has undergone at the point
    // this iteration (start - current); without soft correspondence scaled by
    // (r + 2) / 2 and shortened to M / 2 voxels.
    static Fvector3d ForceDisplacement(Fvector3d force, Fvector3d start, Fvector3d current, float r, int M,
                                       bool soft);
    // Forces on the template points found from the subject's points (a = s + 1).
    void FindForceFromObject(SubjectDrivingPoints &obj, AttributeGrid &subj, TemplateDrivingPoints &mdl,
                             AttributeGrid &templ, DenseField &field, int a, Definition_of_KESTRA *record);
    // Least-squares affine map from start to updated positions into
    // AffineMatrix(); start is overwritten with its image. Throws when the
    // start positions do not span space.
    void GlobalAffineUpdatePlusLocalDeformation(Fvector3d *updated, Fvector3d *start, int n);
    // The affine blend of an iteration: F(v) = a + (F(v) - a) w / 1.2 with
    // a = A (v + F0(v)) - v; zero outside the template mask when given.
    void AffineBlend(DenseField &field, DenseField &start, unsigned char ***templateMask);
    void SmoothDeformationField(DenseField &field, AttributeGrid &templ, Definition_of_KESTRA *record);
    void SmoothDeformationFieldWithEdgePreserving(DenseField &field, AttributeGrid &templ, float r,
                                                  Definition_of_KESTRA *record);

    // ---- driving points ----

    int Select3DEdgePointsInModelTO1D(AttributeGrid &templ, DenseField &field, Threshold t,
                                      TemplateDrivingPoints &out);
    int Select3DEdgePointsInModelTO1D_withMask(AttributeGrid &templ, DenseField &field, ByteGrid &mask,
                                               Threshold t, TemplateDrivingPoints &out);
    int Select3DEdgePointsInObjectTO1D(AttributeGrid &subj, SubjectDrivingPoints &out);
    int Select3DEdgePointsInObjectTO1D_withMask(AttributeGrid &subj, ByteGrid &mask, Threshold templateThreshold,
                                                SubjectDrivingPoints &out);
    // Five raw volumes name_Tissue, _Edge, _Geometric, _VNvolume, _CSFBG.
    void WriteImgAttribute(const std::string &name, AttributeGrid &volume);

    // Gaussian weight of an offset under width sigma (table for sigma < 100
    // and a mean offset below 500).
    float GaussianWeight(float sigma, Ivector3d offset) const;

    // ---- iteration state (set by the level driver; open for tests) ----
    float Ratio() const { return ratio_; }
    void SetRatio(float r) { ratio_ = r; }
    float PointThreshold() const { return smrThr_; }
    void SetPointThreshold(float t) { smrThr_ = t; }
    int StartOffset() const { return startOffset_; }
    void SetStartOffset(int o) { startOffset_ = o; }
    std::vector<Fvector3d> &Force() { return force_; }
    std::vector<float> &ForceWeight() { return forceWeight_; }
    MatrixStruct *AffineMatrix() { return affine_; }
    // The template mask of the current level (empty without one).
    ByteGrid &TemplateMask() { return templateMask_; }
    // Template points visited by the last iteration's search, in order.
    const std::vector<int> &VisitedPoints() const { return visited_; }

private:
    // Sub-volume matching in two steps: the sampled neighbours of a template
    // voxel are formed once (their count is returned), then matched under
    // any number of offsets.
    struct SubVolumeSample;
    struct SubVolumeSamples;
    int prepareSamples(SubVolumeSample *out, AttributeGrid &templ, Ivector3d p, const Ivector3d *hood, int count,
                       DenseField &field, const Structure_Definition_of_SubVolumnParm *parm) const;
    float matchSamples(SubVolumeSample *samples, int n, int count, AttributeGrid &subj, Fvector3d offset,
                       float *distance, const Structure_Definition_of_SubVolumnParm *parm) const;

    // Reads the full-size volumes the record names and SetInputs() did not give.
    void loadInputs();
    void releaseLoadedInputs();
    std::string workPath(const std::string &name) const;
    std::string dumpPath(const Definition_of_KESTRA &record, const std::string &name) const;
    void writeSelection(const TemplateDrivingPoints &mdl, int X, int Y, int Z);
    int selectTemplatePoints(AttributeGrid &templ, DenseField &field, ByteGrid *mask, Threshold t,
                             TemplateDrivingPoints &out);
    // The previous level's field brought onto this level's grid (trilinear,
    // displacements scaled to this level's voxels).
    static void continueFromCoarser(DenseField &field, const DenseField &coarse);
    void writeLevelResults(Definition_of_KESTRA *record, AttributeGrid &subj, ByteGrid &original, int w);

    Definition_of_KESTRA record_;
    PairwiseInputs inputs_;
    std::string workDir_;
    RunObserver *observer_ = nullptr;
    RunStage stage_;
    PairwisePhaseTimes phaseTimes_[3];

    // Volumes this object read itself, and the inputs of the running levels.
    ByteGrid loaded_[5];
    PairwiseInputs active_;
    bool inputsReady_ = false;

    // Level state.
    DenseField field_;
    DenseField coarser_; // the previous level's field, with ContinueLevels
    DenseField start_; // the field at the start of an iteration
    std::vector<Ivector3d> wide_; // the size-41 neighbourhood of the sub-volume deformation
    ByteGrid templateMask_;
    std::vector<Fvector3d> force_;
    std::vector<float> forceWeight_;
    MatrixOwner affine_{4, 4};
    int startOffset_ = 0;
    float ratio_ = 0.0f;
    float smrThr_ = 0.0f;
    std::vector<int> visited_;
    std::unique_ptr<SubVolumeSamples> scratch_;
    SubVolumeSamples &scratchSamples();
};
