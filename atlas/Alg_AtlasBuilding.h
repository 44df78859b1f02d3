// Groupwise registration through a group-mean image with an external demons
// program: the sharp (temperature-weighted) and the fuzzy (plain) mean.
//
// Every round registers each subject to the current mean, directly or along
// the minimum spanning tree over the subjects' images and the mean (each
// subject then registers to its parent's image of the previous round), pulls
// every input through its new field, and rebuilds the mean. Everything runs
// in the caller's thread and in the working directory, which carries the
// state from round to round (see AtlasFiles.h for the names). Progress goes
// out through the signals: one valueChanged per round (the counter carries on
// across runs of one engine), status lines through sourceChanged, and a
// summary of every stage through stageFinished.
//
// A tool run that fails (tool missing, non-zero exit or signal, longer than
// the tool time limit, an expected output not written, short, malformed or
// with non-finite values) is reported through sourceChanged and stops the
// run at once with ToolRunError naming the stage, the subject, the tool and
// what was wrong: a failed tool never leaves results that look complete.
// Files that cannot be read or written raise FileError. The run buffers are
// released on every exit.
//
// A front end (dialog or command) typically: fills Definition_of_Atlas
// (SetImageSizeFromHeader for the size), refuses what CheckAtlasParameters
// and AtlasFiles::InputsOverwrittenByRun object to before any work, connects
// the signals (a progress bar runs from progress() before the call to
// progress() + IterationNum), calls one of the two pipelines inside a
// try/catch for OrvaneError. The results are WarpedHeaderName(n) and
// GroupMeanFieldName(n) for n = 1 ... N.
#pragma once

#include "Alg_MST.h"
#include "Atlas_Def.h"
#include "ExternalTools.h"
#include "RunObserver.h"
#include "mvcd.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Wall time of one stage of a run, by kind of work (seconds).
struct AtlasPhaseTimes {
    double demons = 0;     // registrations: the demons and field-composition tool runs
    double rewarping = 0;  // field conversion and pulling every input through its field
    double mean = 0;       // distances to the mean, weights, the mean and its files
    double distances = 0;  // distance matrix over the images, spanning tree and walk
};

// What one stage of a run did: the start (input, first mean, first tree),
// one round, or the sharp mean's closing tree round.
struct AtlasStageReport {
    enum class Kind { Start, Round, Final };
    Kind kind = Kind::Start;
    int round = -1;                  // 0-based round index for Kind::Round
    double seconds = 0;              // wall time of the stage
    AtlasPhaseTimes phases;
    // Distances ((mean - subject) / 255)^2 of the subjects to the mean they
    // were registered to in this stage (for Start: to the plain mean of the
    // inputs); empty for the final tree round.
    std::vector<double> distances;
    double meanDistance = 0;
    double minDistance = 0;
    // Mean distance of the subjects, as they stand at the end of the stage, to
    // their own plain mean: how closely the group agrees (0 for the final
    // tree round, which does not re-warp the subjects).
    double groupSpread = 0;
    float temperature = 0;           // sharp mean only
    // With the mean kept at the centre (CentreMean): the mean and largest
    // length, in voxels, of the subjects' average field over the mean's
    // voxels, by which the next target was moved (rounds only).
    double averageFieldMean = 0;
    double averageFieldLargest = 0;
    // Start with the spanning tree: the deepest subject of the walk (1: every
    // subject hangs on the mean directly); 0 without the tree.
    int treeDepth = 0;
    int toolRuns = 0;                // tool runs of this stage
    int toolFailures = 0;            // of which failed
};

// ---- rules of the sharp mean ----
// The temperature after the increment of round r (0-based) of `rounds`:
// previous + (sqrt(r / rounds) + 1) * populationSigma, in single precision.
float SharpMeanTemperature(float previous, int round, int rounds, float populationSigma);
// The demons values for the round after round r, from the record's sigma S:
// r 0-1: 8 8 5, max(1, S); 2-4: 10 8 5, max(1, S - 0.15); 5-7: 10 8 6,
// max(1, S - 0.25); from 8: 15 10 10, max(1, S - 0.5).
DEMONS_PARMS SharpMeanDemonsSchedule(int round, float demonsSigma);
// w[i] = exp(-d[i] / T) for the subjects whose flag is set, 0 for the others,
// normalised to sum 1. When every such weight underflows to 0 (a very low
// temperature) the same softmax is formed relative to the smallest distance,
// which gives the limit the weights tend to instead of 0 / 0.
void TemperatureWeights(const std::vector<double> &d, const std::vector<bool> &counts, float T, float *w);
// The distances divided by the smallest positive one among the flagged
// subjects (unchanged when there is none): what the sharp mean's weights
// take with RelativeDistances. The distances ((mean - subject) / 255)^2 lie
// near 0.001 to 0.01, so exp(-d / T) with T >= 1 weighs every subject alike;
// relative to the smallest they lie near 1 to 2, where T tells them apart.
std::vector<double> RelativeToSmallest(const std::vector<double> &d, const std::vector<bool> &counts);

class Alg_AtlasBuilding : public QObject {
    Q_OBJECT
public:
    Alg_AtlasBuilding();
    ~Alg_AtlasBuilding() override;

    // Run buffers for the record's N and image size, held by the engine until
    // FreeMemory (or the end of a pipeline, or destruction).
    void AllocateMemory(Definition_of_Atlas *atlas);
    void FreeMemory(Definition_of_Atlas *atlas);
    bool buffersAllocated() const { return buffers_ != nullptr; }

    // names: the N subjects' Analyze header paths (their ".img" is read).
    // Throws AtlasError before any work for a record no run can use
    // (CheckAtlasParameters) and for an input that the run would overwrite.
    void SharpMeanRegistration(Definition_of_Atlas *atlas, char **names);
    void FuzzyMeanRegistration(Definition_of_Atlas *atlas, char **names);

    // ---- the operations of a round (they need the run buffers) ----
    // Loads the N inputs.
    void ReadInputFilesWithHeader(Definition_of_Atlas *atlas, char **names);
    // One tree round over nodes = N + 1 walk positions; returns the exit
    // status of its last command (1 when there is nothing to register).
    int RegistrationInOneRound(PARENTS *path, DEMONS_PARMS *parms, char **names, int nodes,
                               Definition_of_Atlas *atlas, bool first);
    // Every subject registered directly to the mean (node N).
    void DirectRegistrationRound(Definition_of_Atlas *atlas, char **names);
    // Pulls every input through its field and keeps the result as the subject.
    void ReadWarpedFiles(Definition_of_Atlas *atlas, char **names);
    // The n x n distance matrix over the warped images 1 ... n.
    void CalculateDistanceMatrix(float **dist, int n, int X, int Y, int Z);

    // Writes a float volume as raw bytes (truncated); copies a raw byte volume.
    static void WriteMeanImage(const char *path, float ***vol, int X, int Y, int Z);
    static void CopyFile(const char *src, const char *dst, int X, int Y, int Z);

    // ---- state a front end reads ----
    int progress() const { return progress_; }
    void setProgress(int value) { progress_ = value; }
    // Tool runs of the last (or current) pipeline call, and how many failed.
    int toolRuns() const { return toolRuns_; }
    int toolFailures() const { return toolFailures_; }
    // The first failure of the last stage that had one ("" when none).
    const std::string &firstToolProblem() const { return firstToolProblem_; }
    // A tool that runs longer than this is ended and fails the run (0: no limit).
    void setToolTimeout(double seconds) { toolTimeout_ = seconds; }
    // Told about every second while a tool runs: which tool, for what
    // ("DemonsRegistration (round 2, subject 3)"), and for how long.
    void setToolWatcher(std::function<void(const std::string &what, double seconds)> watcher)
    {
        toolWatcher_ = std::move(watcher);
    }
    // Where the tools are looked up (the search path, then beside the program).
    void setToolLocations(const ToolLocations &where) { tools_ = where; }
    const Alg_MST &tree() const { return *mst_; }
    // Where the rounds of a run are reported (not owned; nullptr for none): a
    // stage per round (and the sharp mean's closing tree round) with a step
    // per subject registered, and the stage's phase times. After every
    // subject's registration the observer is asked whether to stop; the run
    // then ends with RunCancelled.
    void setObserver(RunObserver *observer) { observer_ = observer; }
    const Definition_of_Atlas &ownRecord() const { return ownRecord_; }

signals:
    void valueChanged(int value);
    void sourceChanged(const QString &text);
    void stageFinished(const AtlasStageReport &report);

private:
    struct RunBuffers;
    RunBuffers &buffers();  // throws AtlasError when none are allocated

    // Runs one tool command: removes the outputs first, prints the line,
    // checks every output (and alsoCheck) once the tool has ended, and on a
    // failure reports it and throws ToolRunError. Returns the exit status.
    int runTool(ToolForm form, const std::vector<ToolValue> &values, const std::vector<std::string> &outputs,
                const std::vector<std::string> &alsoCheck = {});
    // The stage and subject named in tool reports.
    void setToolContext(int subject);
    ToolForm demonsForm(ToolForm form, const Definition_of_Atlas *atlas) const;
    void status(const std::string &text);

    void beginRun(Definition_of_Atlas *atlas, char **names, bool sharpMean);
    void prepareNamesAndHeaders(char **names);
    void writeTreeHeaders(const std::string &firstHeader, int nodes, int meanNode);
    void computeDistances(std::vector<double> &d);
    double groupSpread();
    void buildTreeAndWalk(int n);
    // The deepest subject of the current walk.
    int walkDepth() const;
    // CentreMean: replaces the mean (b.mean) by the centred one: the inputs
    // pulled, once from the originals, through their fields composed after
    // the inverse of the average of the fields the last re-warping read,
    // and averaged (with weights, else plainly). Notes the average field's
    // length in the report.
    void centreMean(AtlasStageReport &report, char **names, const float *weights);
    // The weights of the sharp mean from the distances d (relative to the
    // smallest with RelativeDistances).
    void sharpWeights(const Definition_of_Atlas *atlas, const std::vector<double> &d, const std::vector<bool> &counts,
                      float T);
    // A stage's clock, tool counters and phase times; a round also gets its
    // banner and one progress step.
    void beginStage(AtlasStageReport &report, AtlasStageReport::Kind kind, int round);
    void finishStage(AtlasStageReport &report);
    // A subject's registration of the current round is done (done from 1).
    void registered(int done);

    int progress_ = 0;
    Definition_of_Atlas ownRecord_;
    std::unique_ptr<Alg_MST> mst_;
    std::unique_ptr<RunBuffers> buffers_;
    ToolLocations tools_;
    int toolRuns_ = 0;
    int toolFailures_ = 0;
    std::string lastToolProblem_;
    std::string firstToolProblem_;
    AtlasPhaseTimes *phases_ = nullptr;  // the stage being timed
    double stageClock_ = 0;
    int stageRuns_ = 0;
    int stageFailures_ = 0;
    RunObserver *observer_ = nullptr;
    RunStage stage_;
    int stageCount_ = 0; // rounds of the run, with the closing tree round
    struct Size {
        int X = 0, Y = 0, Z = 0;
    } size_; // of the images the tools' outputs are checked against
    double toolTimeout_ = 0;
    std::function<void(const std::string &, double)> toolWatcher_;
    std::string stageLabel_;
    std::string toolContext_;
};
