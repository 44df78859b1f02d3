// Intensity-based groupwise registration of grey-value volumes: the groupwise
// level algorithm with intensity attributes, intensity driving voxels and the
// intensity similarity (with its edge-difference gate) plugged in.
#pragma once

#include "IntensityAttributes.h"
#include "SignallingGroupwiseEngine.h"

#include <vector>

class Alg_Intensity_GroupwiseRegistration : public SignallingGroupwiseEngine {
    Q_OBJECT
public:
    explicit Alg_Intensity_GroupwiseRegistration(QObject *parent = nullptr);
    ~Alg_Intensity_GroupwiseRegistration() override;

    // One level (record->ResolutionLevel); names are header paths of grey-value
    // volumes with square slices. Throws OrvaneError on file and matrix
    // failures, std::invalid_argument for slices that are not square.
    void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names) override;

    // The edge-difference gate G of the current iteration.
    float edgeDifferenceGate() const { return gate_; }
    // Per-subject thresholds of the running level (empty between levels).
    const std::vector<IntensityKESTRAAttributeThreshold> &thresholds() const { return thresholds_; }

protected:
    void PrepareLevelAttributes(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                                Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z,
                                Definition_of_Groupwise *record) override;
    void SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes, int subjectNum,
                             int ***index, Ivector3d *brainPoints, int brainPointNum, int X, int Y, int Z,
                             Definition_of_Groupwise *record, DrivingSet &driving) override;
    void SetIterationSimilarity(float threshold) override;
    void BeginLevel(int subjectNum) override;
    void EndLevel() override;

private:
    void releaseLists();

    float gate_ = 0.0f;
    std::vector<IntensityKESTRAAttributeThreshold> thresholds_;
    std::vector<unsigned char> minimalEdge_; // each subject's m0
    std::vector<Ivector3d *> lists_;
    std::vector<int> counts_;
};
