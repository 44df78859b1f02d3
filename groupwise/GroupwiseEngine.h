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
#pragma once

#include "DrivingVoxels.h"
#include "Groupwise_Def.h"
#include "TissueAttributes.h"
#include "mvcd.h"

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
};

struct MatrixStruct;
// True when the n homogeneous positions (columns of the 4 x n matrix P) span
// 3D space, so that the affine fit P Pt can be inverted meaningfully.
bool DrivingPointsSpanSpace(MatrixStruct *P, int n);

// Compares two attribute vectors on the hot paths, without a virtual call:
// the tissue similarity of label volumes, or the intensity similarity with
// its edge-difference gate.
struct AttributeComparer {
    bool intensity = false;
    float gate = 0.0f;

    // Factors of the byte differences 0..255, formed exactly as the similarity
    // formulas form them, so a lookup gives the same bits as the arithmetic.
    struct Factors {
        double tissue[256];    // 1 - d / 255
        double intensity[256]; // (255 - d) / 255
    };
    static const Factors &factors();

    float operator()(const ImgAttribute &a, const ImgAttribute &b) const
    {
        const Factors &f = table_;
        if (!intensity) {
            if (a.Edge != b.Edge)
                return 0.0f;
            float s = static_cast<float>(f.tissue[diff(a.Geom, b.Geom)]);
            s = static_cast<float>(s * f.tissue[diff(a.VNvlm, b.VNvlm)]);
            s = static_cast<float>(s * f.tissue[diff(a.CSFBG, b.CSFBG)]);
            s = static_cast<float>(s * f.tissue[diff(a.Tiss, b.Tiss)]);
            return s;
        }
        const int edgeDifference = diff(a.CSFBG, b.CSFBG);
        if (!(static_cast<float>(edgeDifference) < gate))
            return 0.0f;
        float s = 1.0f;
        s = static_cast<float>(s * f.intensity[diff(a.Edge, b.Edge)]);
        s = static_cast<float>(s * f.intensity[diff(a.Geom, b.Geom)]);
        s = static_cast<float>(s * f.intensity[diff(a.VNvlm, b.VNvlm)]);
        s = static_cast<float>(s * f.intensity[edgeDifference]);
        s = static_cast<float>(s * f.intensity[diff(a.Tiss, b.Tiss)]);
        return s;
    }

private:
    static int diff(unsigned char p, unsigned char q) { return p > q ? p - q : q - p; }
    const Factors &table_ = factors();
};

class GroupwiseEngine {
public:
    static constexpr int kMaxSubjects = 100;

    GroupwiseEngine();
    virtual ~GroupwiseEngine();

    // ---- attribute vectors and driving voxels of label volumes ----
    void PrepareSubjectFeature(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                               Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z, float xres,
                               float yres, float zres);
    void Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(ImgAttribute ***volume, int X, int Y, int Z);
    void Compute_GeometricFeatures_Groupwise(ImgAttribute ***volume, int R, int X, int Y, int Z, float xres,
                                             float yres, float zres);
    float SimilarityBetweenTwoGMIs(ImgAttribute a, ImgAttribute b);
    void calculate_hood_byIncreasingRadius(Ivector3d *hood, int size, int *count, float xres, float yres,
                                           float zres);
    int SetupMaskImage(unsigned char ****images, int subjectNum, int ***index, Ivector3d *brainPoints, int X,
                       int Y, int Z, int e);
    int ComputeSubjectDrivingPointNum(ImgAttribute *attributes, Threshold t, int brainPointNum, bool dump);
    int SelectSubjectDrivingPoint(Ivector3d *driving, ImgAttribute *attributes, Threshold t,
                                  Ivector3d *brainPoints, int brainPointNum, int X, int Y, int Z, bool dump);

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

    // Gaussian weight of a neighbourhood offset under width sigma.
    float GaussianWeight(float sigma, Ivector3d h) const;
    float GaussianTableEntry(int i, int j) const { return gaussianTable_[i][j]; }

    // ---- dense field, smoothing, inversion ----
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
    void SmoothDeformationField(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z, int E, int P,
                                float f);
    void SmoothDeformationFieldWithEdgePreserving_OPENMP(Ivector3d *driving, int drivingNum, Fvector3d ***field,
                                                         ImgAttribute ***attributes, int X, int Y, int Z,
                                                         float ratio, int E);

    // ---- level input and output ----
    // Reads the previous level's field (half the given sizes) and up-samples it.
    void OpenDeformationField(const char *path, Fvector3d ***out, int X, int Y, int Z,
                              Definition_of_Groupwise *record, bool header);
    void SaveCurrentWarpingResultOnSegmentedObj(const char *path, unsigned char ***labels, Fvector3d ***field,
                                                int X, int Y, int Z);

    float pointSimilarityThreshold() const { return pointSimilarity_; }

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

    // Attribute policy (label volumes by default).
    virtual void PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                        Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z,
                                        Definition_of_Groupwise *record);
    // iteration < 0: the selection before the first iteration; otherwise the
    // start of that iteration, whose previous ratio exceeds 0.5.
    virtual void SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes,
                                     int subjectNum, int ***index, Ivector3d *brainPoints, int brainPointNum,
                                     int X, int Y, int Z, Definition_of_Groupwise *record, DrivingSet &driving);
    float AttributeSimilarity(const ImgAttribute &a, const ImgAttribute &b) const { return comparer_(a, b); }
    // Called right after the iteration's point-similarity threshold is set.
    virtual void SetIterationSimilarity(float threshold);
    // Called when a level starts and ends (per-level state of a face).
    virtual void BeginLevel(int subjectNum);
    virtual void EndLevel();

    // Console switches of the faces.
    bool printBrainPointTotal_ = true;
    bool printCorrespondenceLines_ = true;
    bool printDrivingCounts_ = true;

    float pointSimilarity_ = 0.0f;
    AttributeComparer comparer_;
    GroupwisePhaseTimes phaseTimes_;

private:
    struct PointerIndex;
    struct FlatIndex;
    template <class Index>
    Ivector3d searchCorrespondence(ImgAttribute *attr_i, Fvector3d *list_i, ImgAttribute *attr_j, Fvector3d *c2s_j,
                                   Ivector3d position, const Index &index, Fvector3d *out, Ivector3d *subOffsets,
                                   int offsetCount, Structure_Definition_of_SubVolumnParm *parm);
    template <class Index>
    void warpSubVolume(Fvector3d *list_i, Fvector3d force, Ivector3d position, Ivector3d *wideOffsets,
                       const Index &index, int cubeCount, int M, float ratio,
                       Structure_Definition_of_SubVolumnParm *parm);

    float gaussianTable_[100][500];
};
