// Fields and warped labels of a groupwise run after every level (and, on
// request, after every N-th iteration), for looking into how a run gets where
// it does. Written into the folder "levels" of the output directory, under
// names no final result carries:
//   levels/<level>_naNN_deform.Subj2Common, levels/<level>_naNN_deform.Common2Subj
//       the level's fields, on the level's grid, as the level wrote them;
//   levels/<level>_naNN_warped.img/.hdr
//       the subject's labels at full size warped through the level's
//       common-to-subject field carried up to full size (the engine's
//       up-sampling, displacements doubled per level);
//   levels/<level>_naNN_driving.img
//       the subject's driving voxels on the level's grid (raw bytes, sum of:
//       1 driving in the first iteration, 2 visited by correspondence then,
//       4 driving in the last iteration, 8 visited then);
//   levels/<level>_itII_naNN_deform.Subj2Common, ..._deform.Common2Subj,
//   levels/<level>_itII_naNN_warped.img/.hdr
//       the same after iteration II of the level (with --level-fields-every).
// <level> is "low", "mid" or "high".
#pragma once

#include "GroupwiseEngine.h"
#include "RunObserver.h"

#include <string>
#include <utility>
#include <vector>

extern const char *const kLevelFieldsDirectory; // "levels"

// The files the writer leaves for subject `number` (from 1) with `iterations`
// iterations at each level (coarsest first) and a snapshot every `every` iterations (0: level ends
// only), each with its role for the run record, relative to the output directory.
std::vector<std::pair<std::string, std::string>> LevelFieldOutputs(int number, const int iterations[3], int every);

class LevelFieldWriter : public RunObserver {
public:
    // images: the headers the engine reads (aligned ones with linear
    // pre-registration); voxel sizes of the warped headers come from them.
    // Writes relative to the working directory.
    LevelFieldWriter(std::vector<std::string> images, int X, int Y, int Z, int every);

    void stageFinished(const RunStage &stage, double seconds, const std::vector<PhaseTime> &phases) override;
    // Hand to GroupwiseEngine::setIterationFieldSink.
    void iterationDone(const IterationFields &fields);

private:
    void writeWarped(int subject, const std::string &stem, Fvector3d ***levelField, int level);

    std::vector<std::vector<unsigned char>> driving_; // per subject, the level's marks
    std::vector<std::string> images_;
    int X_, Y_, Z_;
    int every_;
};
