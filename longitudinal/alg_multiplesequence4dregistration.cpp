/*
 * Brings the time points of several sequences into one common space. DoMethod checks the input,
 * registers each sequence to its first time point, registers those baselines groupwise, and then
 * chains the two fields for every time point and warps its labels. The phases hand their fields
 * over through files, so their order is fixed and the names used for reading must match those used
 * for writing. A single sequence skips the groupwise phase, its baseline being the common space.
 * Both engines share record_, which is filled again before each use.
 */
#include "alg_multiplesequence4dregistration.h"

#include "Interruption.h"

#include "ContiguousVolume.h"
#include "GroupOutputs.h"
#include "GroupwiseRun.h"
#include "OutputNames.h"
#include "TrilinearSampling.h"
#include "common.h"
#include "errors.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Field = ContiguousVolume<Fvector3d>;

// The steady clock is used because it does not jump when the system time is changed.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Names as the engines take them (char**), kept alive with the list.
struct WorkList {
    // The rows point into the strings of store, so the list must outlive every use of get(), and a
    // copy of it would still point at the original's strings.
    explicit WorkList(std::vector<std::string> names) : store(std::move(names))
    {
        for (std::string &n : store)
            rows.push_back(n.data());
    }
    char **get() { return rows.data(); }
    std::vector<std::string> store;
    std::vector<char *> rows;
};

} // namespace

// Displacements are chained, not just added at the same voxel: G leads from v to v + g on the
// baseline, and F is sampled at that point. With g.x = 2 at x = 10, F is read at x = 12; if it
// holds 0.5 there, C gets 2.5. C must not be the same volume as F, since other voxels still sample
// F while C is being written.
void ComposeLongitudinalField(Fvector3d ***C, Fvector3d ***G, Fvector3d ***F, int X, int Y, int Z)
{
#pragma omp parallel for schedule(static)
    // Each thread writes only its own z slices of C, and G and F are only read, so no locking is
    // needed.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d g = G[z][x][y];
                const Fvector3d f = SampleFieldTrilinear(F, X, Y, Z, static_cast<float>(x) + g.x,
                                                            static_cast<float>(y) + g.y, static_cast<float>(z) + g.z);
                C[z][x][y] = {g.x + f.x, g.y + f.y, g.z + f.z};
            }
}

Alg_MultipleSequence4DRegistration::Alg_MultipleSequence4DRegistration(QObject *parent) : QObject(parent) {}

Alg_MultipleSequence4DRegistration::~Alg_MultipleSequence4DRegistration() = default;

// Progress starts at 1 in DoMethod and rises once per sequence and once more for the phase after
// them, so a run of S sequences ends at S + 2, also when S is 1. The signal is not sent per time
// point; the observer gets that detail.
void Alg_MultipleSequence4DRegistration::step()
{
    ++progress_;
    emit valueChanged(progress_);
}

// The order matters: S is checked before counts is read, and each count before it enters the total
// that decides how many entries of names are read. The caller must supply at least that many
// names.
void Alg_MultipleSequence4DRegistration::checkInput(char **names, int *counts, int S, int X, int Y, int Z) const
{
    if (S < 1 || S > kMaxSequences)
        throw RegistrationError("longitudinal registration needs 1 to " + std::to_string(kMaxSequences) +
                                " sequences, not " + std::to_string(S));
    if (X < 1 || Y < 1 || Z < 1)
        throw RegistrationError("the image size " + std::to_string(X) + "x" + std::to_string(Y) + "x" +
                                std::to_string(Z) + " is not a volume");
    int total = 0;
    for (int s = 0; s < S; ++s) {
        if (counts[s] < 1 || counts[s] > Alg_4DRegistration::kMaxFrames)
            throw RegistrationError("sequence " + std::to_string(s + 1) + " has " + std::to_string(counts[s]) +
                                    " time points; a sequence takes 1 to " +
                                    std::to_string(Alg_4DRegistration::kMaxFrames));
        total += counts[s];
    }
    // No stems at all is allowed and selects names made from the headers; otherwise there must be
    // one for each time point of all sequences together.
    if (!stems_.empty() && static_cast<int>(stems_.size()) != total)
        throw RegistrationError("the output places of " + std::to_string(stems_.size()) +
                                " time points were given for " + std::to_string(total) + " time points");
    // All sequences are checked in one list, so two time points of different sequences that would
    // write the same files are refused as well.
    Alg_4DRegistration::CheckTimePointNames(std::vector<std::string>(names, names + total), stems_);
}

// Tries the coarsest level's check on every sequence, and turns an error about a numbered subject
// into one that names the sequence, the time point and its file.
void Alg_MultipleSequence4DRegistration::CheckTimePoints(const std::vector<std::string> &timePoints,
                                                         const std::vector<int> &counts, int X, int Y, int Z)
{
    // Level 0 takes every 4th voxel; smaller volumes leave it too few.
    constexpr int kSmallest = 32;
    // One short axis is enough to skip the check: at 32 voxels every 4th one leaves 8 samples
    // along an axis.
    if (X < kSmallest || Y < kSmallest || Z < kSmallest)
        return;
    Definition_of_Groupwise check;
    check.ImageSizeX = X;
    check.ImageSizeY = Y;
    check.ImageSizeZ = Z;
    check.BigVentricle = true;
    check.InverseForce = true;
    // The check is made only for a level that iterates.
    check.iter[0] = 1;
    size_t first = 0;
    for (size_t s = 0; s < counts.size(); ++s) {
        WorkList sequence(std::vector<std::string>(timePoints.begin() + static_cast<std::ptrdiff_t>(first),
                                                   timePoints.begin() + static_cast<std::ptrdiff_t>(first) + counts[s]));
        check.SubjectNumber = counts[s];
        try {
            groupwise_.CheckLevelZero(check, sequence.get());
        } catch (const DrivingVoxelError &e) {
            // The subject number counts from 1 within its sequence. With counts of 3 and 2, time
            // point 2 of the second sequence has first = 3 and is timePoints[3 + 2 - 1], the fifth
            // path.
            const int t = e.subject();
            throw RegistrationError("sequence " + std::to_string(s + 1) + ", time point " + std::to_string(t) + " (" +
                                    timePoints[first + static_cast<size_t>(t) - 1] + ") cannot be registered: " +
                                    e.what());
        }
        first += static_cast<size_t>(counts[s]);
    }
}

// Here k counts through all sequences, not within one. It must give the same stem the sequence
// engine used, because the longitudinal field is read back by that name.
std::string Alg_MultipleSequence4DRegistration::stem(char **names, int k) const
{
    return stems_.empty() ? LongitudinalOutputStem(names[k]) : stems_[static_cast<size_t>(k)];
}

// names lists the time points sequence after sequence, with counts giving the length of each run.
// From input only the groupwise settings and the temporal coefficient are taken; the sizes come
// from the arguments.
void Alg_MultipleSequence4DRegistration::DoMethod(Definition_of_Groupwise *input, char **names, int *counts, int S,
                                                  int X, int Y, int Z)
{
    checkInput(names, counts, S, X, Y, Z);
    {
        const std::vector<int> sizes(counts, counts + S);
        int total = 0;
        for (int c : sizes)
            total += c;
        // Done before the first registration, so that an unusable time point in the last sequence
        // does not surface only after the others have been computed.
        CheckTimePoints(std::vector<std::string>(names, names + total), sizes, X, Y, Z);
    }
    progress_ = 1;
    results_.clear();
    times_ = MultipleSequencePhaseTimes();
    // The quiet observer stands in when none is set, so the code below can report without testing
    // for null.
    RunObserver &observer = observer_ ? *observer_ : quiet_;

    // 1. Every sequence to its baseline.
    auto phase = std::chrono::steady_clock::now();
    int first = 0;
    for (int s = 0; s < S; ++s) {
        std::printf("alignning sequence #%d\n", s + 1);
        emit sourceChanged(QStringLiteral("aliging sequence\n"));
        WorkList sequence(std::vector<std::string>(names + first, names + first + counts[s]));
        // The engine counts frames from 0 within the sequence, so it gets just this sequence's
        // slice: its frame k is stem first + k of the whole list.
        longitudinal_.SetOutputStems(stems_.empty() ? std::vector<std::string>()
                                                    : std::vector<std::string>(stems_.begin() + first,
                                                                               stems_.begin() + first + counts[s]));
        // The whole set is assigned for each sequence because the groupwise phase of an earlier
        // call leaves its own values in record_.
        record_.ImageSizeX = X;
        record_.ImageSizeY = Y;
        record_.ImageSizeZ = Z;
        record_.SubjectNumber = counts[s];
        record_.BigVentricle = true;
        record_.InverseForce = true;
        // Every sequence uses the same pairwise field names, so reading existing files could pick
        // up the fields of the sequence before.
        record_.ReadFieldFromFile = false;
        record_.InitialSubjectID = 1;
        for (int l = 0; l < 3; ++l) {
            record_.Deform_RATE[l] = 0.05f;
            // The sequence engine refuses refinement iterations, so these must be 0; the caller's
            // iteration counts go to the groupwise phase only.
            record_.iter[l] = 0;
            record_.search_resolution[l] = 2;
        }
        record_.DfmSmthCoeff = 0.05f;
        record_.TemporalSmthCoeff = input->TemporalSmthCoeff;

        RunStage stage;
        stage.index = s;
        stage.count = S;
        stage.name = "sequence";
        stage.X = X;
        stage.Y = Y;
        stage.Z = Z;
        // For 4 time points with temporal registrations on, this is 3 spatial plus 2 temporal, 5
        // steps.
        stage.steps = static_cast<int>(longitudinal_.RegistrationJobs(record_, counts[s]).size());
        observer.stageStarted(stage);
        const auto start = std::chrono::steady_clock::now();
        // The callback refers to locals of this loop pass, while the engine lives on as a member.
        longitudinal_.SetRegistrationDone(
            [&](const PairwiseRegistrationJob &, int done, int) { observer.stepDone(stage, done); });
        // Detaches callback, observer and stems at the end of the pass, also when the engine
        // throws. It is declared after stage, so it runs before stage is destroyed.
        struct Detach {
            Alg_4DRegistration &engine;
            ~Detach()
            {
                engine.SetRegistrationDone(nullptr);
                engine.SetCancellation(nullptr);
                engine.SetOutputStems({});
            }
        } detach{longitudinal_};
        longitudinal_.SetCancellation(&observer);
        longitudinal_.DoMethod(&record_, sequence.get());
        const LongitudinalPhaseTimes &t = longitudinal_.PhaseTimes();
        times_.sequences.push_back(t);
        observer.stageFinished(stage, secondsSince(start),
                               {{"reading", "reading", t.reading},
                                {"pairwise registrations", "pairwise", t.pairwise},
                                {"attributes", "attributes", t.attributes},
                                {"writing", "writing", t.writing}});
        first += counts[s];
        step();
    }
    times_.pairwise = secondsSince(phase);

    // With one sequence there is nothing to register groupwise: the longitudinal fields already
    // start from the common space and are written out under the common names.
    if (S == 1) {
        phase = std::chrono::steady_clock::now();
        step();
        copySingleSequence(names, counts[0], X, Y, Z, observer);
        times_.composition = secondsSince(phase);
        emit sourceChanged(QStringLiteral("DONE.\n"));
        return;
    }

    // 2. The baselines into their common space.
    phase = std::chrono::steady_clock::now();
    std::printf("do groupwise registraitn on baseline images\n");
    emit sourceChanged(QStringLiteral("do groupwise registraiton"));
    std::vector<std::string> baselines;
    // Steps over whole sequences to pick each first time point: counts of 3 and 2 take names[0]
    // and names[3].
    first = 0;
    for (int s = 0; s < S; ++s) {
        baselines.push_back(names[first]);
        std::printf("%d: %s\n", s + 1, names[first]);
        first += counts[s];
    }
    WorkList baselineList(baselines);
    // The values of the sequence phase are replaced here; without this the groupwise levels would
    // run with 0 iterations.
    record_.ImageSizeX = X;
    record_.ImageSizeY = Y;
    record_.ImageSizeZ = Z;
    record_.SubjectNumber = S;
    for (int l = 0; l < 3; ++l) {
        record_.Deform_RATE[l] = input->Deform_RATE[l];
        record_.iter[l] = input->iter[l];
    }
    record_.BigVentricle = true;
    record_.InverseForce = true;
    record_.TemporalSmthCoeff = 0.1f;
    record_.search_resolution[0] = 12;
    record_.search_resolution[1] = 10;
    record_.search_resolution[2] = 8;
    record_.DfmSmthCoeff = input->DfmSmthCoeff;
    // The similarity thresholds the caller set are the ones used.
    record_.PointSimilarity = input->PointSimilarity;
    record_.MatchingDegreeOfMdlOnImgEdge = input->MatchingDegreeOfMdlOnImgEdge;
    groupwise_.PrintParms(&record_);
    RunGroupwiseLevels(groupwise_, record_, baselineList.get(), observer);
    times_.groupwise = secondsSince(phase);
    step();

    // 3. Every time point into the common space.
    phase = std::chrono::steady_clock::now();
    std::printf("Compositing the deformation field.\n");
    emit sourceChanged(QStringLiteral("Compositing the defromation field\n"));
    composeSequences(names, counts, S, X, Y, Z, observer);
    times_.composition = secondsSince(phase);
    emit sourceChanged(QStringLiteral("DONE.\n"));
}

// The stage of the composition (or of the copies of a single sequence).
static RunStage compositionStage(int timePoints, int X, int Y, int Z)
{
    RunStage stage;
    stage.count = 1;
    stage.name = "composition";
    stage.X = X;
    stage.Y = Y;
    stage.Z = Z;
    stage.steps = timePoints;
    return stage;
}

// Call it only after the file has been written, so that the result list and the observer name
// finished files even when the run stops early.
void Alg_MultipleSequence4DRegistration::result(const std::string &file, RunObserver &observer)
{
    results_.push_back(file);
    observer.outputWritten(file);
}

// Needs the longitudinal fields of phase 1 and the baselines' common-space fields of phase 2 on
// disk. t runs on across the sequences, while k starts again in each.
void Alg_MultipleSequence4DRegistration::composeSequences(char **names, int *counts, int S, int X, int Y, int Z,
                                                          RunObserver &observer)
{
    int total = 0;
    for (int s = 0; s < S; ++s)
        total += counts[s];
    const RunStage stage = compositionStage(total, X, Y, Z);
    observer.stageStarted(stage);
    const auto start = std::chrono::steady_clock::now();
    // One set of volumes serves all time points, so memory does not grow with their number.
    Field G(X, Y, Z), F(X, Y, Z), C(X, Y, Z);
    int t = 0;
    for (int s = 0; s < S; ++s) {
        // One field per sequence is enough, since its time points share the baseline. Group fields
        // are numbered from 1 in the order of the baselines. For a baseline itself the
        // longitudinal field is zero, so its composed field equals G.
        ReadDeformationField(Common2SubjFieldName("", s + 1).c_str(), G.rows(), X, Y, Z, false);
        for (int k = 0; k < counts[s]; ++k, ++t) {
            const TimePointOutputNames files = TimePointOutputsAt(stem(names, t));
            ReadDeformationField(files.longitudinalField.c_str(), F.rows(), X, Y, Z, false);
            ComposeLongitudinalField(C.rows(), G.rows(), F.rows(), X, Y, Z);
            WriteDeformationField(files.common2Subj.c_str(), C.rows(), X, Y, Z, false);
            result(files.common2Subj, observer);
            warpTimePoint(names[t], stem(names, t), C.rows(), X, Y, Z);
            observer.stepDone(stage, t + 1);
            // Cancellation is honoured between time points, after the field, image and header of
            // the current one are complete; the stage is then not reported as finished.
            ThrowIfCancelled(&observer);
        }
    }
    observer.stageFinished(stage, secondsSince(start), {});
}

// Same results per time point as composeSequences, but the field is copied unchanged, as there is
// no group field to put in front.
void Alg_MultipleSequence4DRegistration::copySingleSequence(char **names, int n, int X, int Y, int Z,
                                                            RunObserver &observer)
{
    const RunStage stage = compositionStage(n, X, Y, Z);
    observer.stageStarted(stage);
    const auto start = std::chrono::steady_clock::now();
    std::printf("Writing the defromation field.\n");
    Field F(X, Y, Z);
    for (int k = 0; k < n; ++k) {
        const TimePointOutputNames files = TimePointOutputsAt(stem(names, k));
        ReadDeformationField(files.longitudinalField.c_str(), F.rows(), X, Y, Z, false);
        std::printf("underlying subject is %s\n", names[k]);
        std::printf("Writing to %s\n", files.common2Subj.c_str());
        WriteDeformationField(files.common2Subj.c_str(), F.rows(), X, Y, Z, false);
        result(files.common2Subj, observer);
        warpTimePoint(names[k], stem(names, k), F.rows(), X, Y, Z);
        observer.stepDone(stage, k + 1);
        ThrowIfCancelled(&observer);
    }
    observer.stageFinished(stage, secondsSince(start), {});
}

// Names its outputs after the header's file name even when output stems are set.
void Alg_MultipleSequence4DRegistration::WarpSegmetnImage(char *name, Fvector3d ***field, int X, int Y, int Z)
{
    warpTimePoint(name, LongitudinalOutputStem(name), field, X, Y, Z);
}

void Alg_MultipleSequence4DRegistration::warpTimePoint(const char *name, const std::string &stem, Fvector3d ***field,
                                                       int X, int Y, int Z)
{
    // The image file belonging to the header is read as one byte per voxel, so labels must fit 0
    // to 255 and the volume must have the given size.
    ContiguousVolume<unsigned char> labels(X, Y, Z);
    ReadUCImg(ImagePathFromHeader(name).c_str(), labels.rows(), X, Y, Z);
    const TimePointOutputNames files = TimePointOutputsAt(stem);
    const std::string &image = files.warpedImage;
    SaveWarpedLabels(image.c_str(), labels.rows(), field, X, Y, Z);
    // Chosen again here because WarpSegmetnImage gets here without an observer to pass on.
    RunObserver &observer = observer_ ? *observer_ : quiet_;
    result(image, observer);

    const std::string &header = files.warpedHeader;
    // The warped image takes its header from the time point's own. The error is built from errno,
    // so no other call may come between the failure and the throw.
    if (!WriteHeaderLike(name, header))
        throw FileError::fromErrno(header);
    result(header, observer);
}
