// Longitudinal registration of several sequences (the time points of several
// subjects) into one common space.
//
// Every sequence's time points are registered to its first time point, the
// baseline (Alg_4DRegistration). With two or more sequences the baselines are
// then registered groupwise over three levels by the headless groupwise
// engine, and every time point's longitudinal field F is composed with its
// baseline's common-to-subject field G:
//     C(v) = G(v) + F~(v + G(v))        (F~: SampleFieldTrilinear)
// so that common-space voxel v corresponds to position v + C(v) of the time
// point. Every time point's labels are pulled into the common space through
// C. With one sequence there is no common space to reach: C = F.
//
// Files (P: a time point's stem, where its caller puts its outputs,
// SetTimePointStems; without stems its file name without directory and
// extension in the working directory): P_deform_Common2Subj (C, raw, no
// header), P_warped.img/.hdr and P_4d_deform.img; in the working directory the
// pairwise fields of the longitudinal engine, and the groupwise engine's
// naNN_deform.* and naNN_warped.img for the baselines. Every file a run
// writes is listed by LongitudinalRunOutputs (LongitudinalOutputs.h).
//
// Reports: valueChanged(2), (3), ... (S + 2) after every sequence, after the
// groupwise stage and so on, counting afresh from 1 in every run; status lines
// through sourceChanged. An observer, when set, follows the stages of a run:
// one per sequence (named "sequence", a step per finished registration), the
// three groupwise levels ("LOW", "MID", "HIGH", a step per iteration) and the
// composition ("composition", a step per time point), and every result file.
// Failures are thrown (OrvaneError); the driver stays usable for another run.
#pragma once

#include "Alg_4DRegistration.h"
#include "Alg_GroupwiseRegistration_noGUI.h"
#include "Groupwise_Def.h"
#include "RunObserver.h"
#include "mvcd.h"

#include <QObject>
#include <QString>

#include <string>
#include <vector>

// C(v) = G(v) + F~(v + G(v)) at every voxel, F~ the trilinear value of F
// (zero where the position leaves the volume); parallel over slices.
void ComposeLongitudinalField(Fvector3d ***C, Fvector3d ***G, Fvector3d ***F, int X, int Y, int Z);

// Wall time of the phases of the last run (seconds).
struct MultipleSequencePhaseTimes {
    double pairwise = 0;     // the sequences' longitudinal engines (mostly pairwise registrations)
    double groupwise = 0;    // groupwise registration of the baselines
    double composition = 0;  // composing, warping and writing every time point
    std::vector<LongitudinalPhaseTimes> sequences;
};

class Alg_MultipleSequence4DRegistration : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSequences = 100;

    explicit Alg_MultipleSequence4DRegistration(QObject *parent = nullptr);
    ~Alg_MultipleSequence4DRegistration() override;

    // record: the caller's settings, of which Deform_RATE, iter (the
    // groupwise iterations a level), PointSimilarity,
    // MatchingDegreeOfMdlOnImgEdge, DfmSmthCoeff and TemporalSmthCoeff are
    // read. names: every time point's header path, sequence after sequence;
    // counts: the time points of each of the S sequences; X, Y, Z: the image
    // size (header dimensions 1, 2, 3). Throws RegistrationError for input it
    // cannot work with (checked before any work).
    void DoMethod(Definition_of_Groupwise *record, char **names, int *counts, int S, int X, int Y, int Z);

    // Warps the time point's labels (name: its header path) through field and
    // writes P_warped.img and P_warped.hdr (type CHAR, the time point's size
    // and voxel size), P its file name in the working directory (a run puts
    // them where its stems say).
    void WarpSegmetnImage(char *name, Fvector3d ***field, int X, int Y, int Z);

    // Where every time point's outputs go in the next runs: one stem per time
    // point, in the flat order of DoMethod's names (TimePointOutputStems);
    // missing folders of the stems are created. Empty (the default): every
    // time point's file name in the working directory.
    void SetTimePointStems(std::vector<std::string> stems) { stems_ = std::move(stems); }
    const std::vector<std::string> &TimePointStems() const { return stems_; }

    // Throws RegistrationError naming the sequence and time point of the
    // first time point that cannot be registered: an empty (all-zero) or
    // one-label volume, or any other without the tissue boundaries the
    // registrations are driven by. The groupwise engine's check before any
    // work (GroupwiseEngine::CheckLevelZero), made on every sequence's time
    // points; volumes below 32 voxels along an axis (one sequence only) are
    // too small for it and not checked. Writes no file.
    // timePoints: every time point's header path, sequence after sequence.
    void CheckTimePoints(const std::vector<std::string> &timePoints, const std::vector<int> &counts, int X, int Y,
                         int Z);

    // Where the stages of a run are reported (not owned; nullptr for none).
    void SetObserver(RunObserver *observer) { observer_ = observer; }

    // The engine every sequence goes through (its pairwise iterations can be
    // set for trial runs).
    Alg_4DRegistration &LongitudinalEngine() { return longitudinal_; }
    const Alg_4DRegistration &LongitudinalEngine() const { return longitudinal_; }
    Alg_GroupwiseRegistration_noGUI &GroupwiseEngine() { return groupwise_; }

    // The result files of the last run in the order they were written: per
    // time point its composed field, warped image and header.
    const std::vector<std::string> &Results() const { return results_; }
    const MultipleSequencePhaseTimes &PhaseTimes() const { return times_; }

signals:
    void valueChanged(int value);
    void sourceChanged(const QString &text);

private:
    void checkInput(char **names, int *counts, int S, int X, int Y, int Z) const;
    void step();
    void composeSequences(char **names, int *counts, int S, int X, int Y, int Z, RunObserver &observer);
    void copySingleSequence(char **names, int n, int X, int Y, int Z, RunObserver &observer);
    void result(const std::string &file, RunObserver &observer);
    std::string stem(char **names, int k) const;
    void warpTimePoint(const char *name, const std::string &stem, Fvector3d ***field, int X, int Y, int Z);

    Alg_GroupwiseRegistration_noGUI groupwise_;
    Alg_4DRegistration longitudinal_;
    Definition_of_Groupwise record_;
    RunObserver quiet_;
    RunObserver *observer_ = nullptr;
    int progress_ = 1;
    std::vector<std::string> results_;
    std::vector<std::string> stems_;
    MultipleSequencePhaseTimes times_;
};
