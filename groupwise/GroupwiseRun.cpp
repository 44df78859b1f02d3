/*
 * Drives one engine through the coarse, middle and full-resolution levels and then, if the record
 * asks for rounds, through a refinement stage. The record is the state they share: each pass sets
 * its level fields before the stage sizes are read and the engine starts. An exception from the
 * engine ends the run there, without a finished report for that level.
 */
#include "GroupwiseRun.h"

#include "GroupRefinement.h"

#include "Groupwise_Def.h"

#include <chrono>

const char *const kGroupwiseLevelNames[3] = {"LOW", "MID", "HIGH"};
const char *const kGroupRefinementStageName = "REFINE";

std::vector<PhaseTime> GroupwisePhaseList(const GroupwisePhaseTimes &t)
{
    return {{"reading", "reading", t.reading},
            {"attributes", "attributes", t.attributes},
            {"correspondence", "correspondence", t.correspondence},
            {"dense field", "dense_field", t.denseField},
            {"mean removal", "mean_removal", t.meanRemoval},
            {"inversion", "inversion", t.inversion},
            {"writing", "writing", t.writing}};
}

void RunGroupwiseLevels(GroupwiseEngine &engine, Definition_of_Groupwise &record, char **names,
                        RunObserver &observer)
{
    // The destructor runs on every way out, exceptions included, so the engine is not left holding
    // a pointer to an observer that may not outlive this call.
    struct Detach {
        GroupwiseEngine &engine;
        ~Detach() { engine.setObserver(nullptr, RunStage()); }
    } detach{engine};
    const bool refine = record.RefinementRounds > 0;
    for (int level = 0; level < 3; ++level) {
        // Has to come before the size queries below, which shift by ResolutionLevel: an ImageSizeX
        // of 256 gives 64, 128 and 256 on the three passes.
        SetGroupwiseLevel(record, level);
        RunStage stage;
        stage.index = level;
        stage.count = 3;
        stage.name = kGroupwiseLevelNames[level];
        stage.X = record.LevelSizeX();
        stage.Y = record.LevelSizeY();
        stage.Z = record.LevelSizeZ();
        stage.steps = record.iter[level];
        engine.setObserver(&observer, stage);
        // Cleared for each level so that the phase times reported after it cover that level alone.
        engine.resetPhaseTimes();
        observer.stageStarted(stage);
        const auto start = std::chrono::steady_clock::now();
        engine.GroupwiseRegistration_Core(&record, names);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        observer.stageFinished(stage, seconds, GroupwisePhaseList(engine.phaseTimes()));
    }
    if (refine) {
        // The label-aware refinement at full resolution, on the finest level's
        // files (the levels' time estimates leave it out: its pace is its own).
        RunStage stage;
        stage.index = 3;
        stage.count = 4;
        stage.name = kGroupRefinementStageName;
        stage.X = record.ImageSizeX;
        stage.Y = record.ImageSizeY;
        stage.Z = record.ImageSizeZ;
        stage.steps = record.RefinementRounds;
        GroupRefinementSettings refinement = RefinementForRounds(record.RefinementRounds);
        // Without this flag the grey model chosen by RefinementForRounds stays.
        if (record.RefinementTissueModel)
            refinement.greyModel = GreyRefinementModel::Tissue;
        RunGroupRefinement(engine, record, names, engine.comparesIntensities(), refinement, observer, stage);
    }
}
