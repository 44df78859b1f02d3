/*
 * Registers a sequence of time points: the frames' label volumes are read, pairwise deformation
 * fields are computed or loaded, driving points are selected, and one longitudinal field per frame
 * is written. DoMethod sets level and sampling, then GroupwiseRegistration_Core runs the stages in
 * order. The brain points must be found first, because S, T and the attribute rows are indexed by
 * position in that one list. runRegistrations fills S and T from several threads, each job in rows
 * of its own; the Load functions fill the same rows from files. outputs_ and times_ describe the
 * latest run that passed checkInput.
 */
#include "Alg_4DRegistration.h"

#include "ContiguousVolume.h"
#include "HE_ALG_Registration.h"
#include "OutputNames.h"
#include "PairwiseRefinement.h"
#include "SharedFileLock.h"
#include "TissueAttributes.h"
#include "common.h"
#include "errors.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Elapsed time from a clock that never runs backwards, so a change of the system time cannot
// distort a phase.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The frames' label volumes at full size, with the array view the feature
// functions take (images[frame][z][x][y]).
struct FrameVolumes {
    std::vector<ContiguousVolume<unsigned char>> volumes;
    // Entry k points into volumes[k], so it must be added after that volume has its size, and the
    // volume must not be resized later.
    std::vector<unsigned char ***> rows;

    // The pointer leads into rows, and adding another frame can invalidate it; ask for it once the
    // frames are complete.
    unsigned char ****images() { return rows.data(); }
};

// n rows of B entries in one block, with row pointers.
template <typename T>
struct PointRows {
    // Row k starts at element k * B: with B = 1000, row 2 starts at element 2000. Hand on
    // rows.data() and do not copy the object, since a copied rows vector would still point into
    // the first object's block.
    PointRows(int n, int B) : data(static_cast<size_t>(n) * B, T{}), rows(static_cast<size_t>(n))
    {
        for (int k = 0; k < n; ++k)
            rows[k] = data.data() + static_cast<size_t>(k) * B;
    }
    std::vector<T> data;
    std::vector<T *> rows;
};

// Serves both the engine's -X argument and error messages, so a change of format affects the
// command line too.
std::string sizeText(int X, int Y, int Z)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%d,%d", X, Y, Z);
    return buf;
}

// The same count three times, as the -i argument takes it: 50 gives "50,50,50".
std::string countsText(int n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%d,%d", n, n, n);
    return buf;
}

// Gathers a full-size field at the brain points.
void gatherAtBrainPoints(Fvector3d *row, const ContiguousVolume<Fvector3d> &field, const Ivector3d *brainPoints,
                         int B)
{
    // Entry p of the row belongs to brainPoints[p]; code that scatters the row back must use the
    // same unchanged list.
    for (int p = 0; p < B; ++p)
        row[p] = field.at(brainPoints[p].x, brainPoints[p].y, brainPoints[p].z);
}

} // namespace

Alg_4DRegistration::Alg_4DRegistration() = default;
Alg_4DRegistration::~Alg_4DRegistration() = default;

void Alg_4DRegistration::SetPairwiseIterations(int spatial, int temporal)
{
    // RegistrationJobs copies these counts into the jobs, so they have to be set before the run
    // starts.
    spatialIterations_ = spatial;
    temporalIterations_ = temporal;
}

// Frames count from 0 in a job but from 1 in the file names. For n = 4 the spatial jobs are 0-1,
// 0-2 and 0-3 and the temporal ones 1-2 and 2-3. The temporal pair 0-1 is left out because the
// first spatial job already registers it. A single frame gives no jobs.
std::vector<PairwiseRegistrationJob> Alg_4DRegistration::RegistrationJobs(const Definition_of_Groupwise &record,
                                                                          int n) const
{
    std::vector<PairwiseRegistrationJob> jobs;
    for (int k = 1; k < n; ++k)
        jobs.push_back({true, 0, k, SpatialFieldName(record.SubjectPrefix, k + 1, record.DeformSuffix),
                        spatialIterations_});
    // The switch is part of the loop condition, so with temporal registrations off the loop ends
    // before its first job.
    for (int k = 2; temporalRegistrations_ && k < n; ++k)
        jobs.push_back({false, k - 1, k, TemporalFieldName(record.SubjectPrefix, k, k + 1, record.DeformSuffix),
                        temporalIterations_});
    return jobs;
}

// Builds the argument list that HE_ALG_Registration::ParseCommand reads. The template's file comes
// before the subject's, the same order in which runRegistrations passes the volumes to SetInputs;
// the two must stay in step.
std::vector<std::string> Alg_4DRegistration::RegistrationArguments(const PairwiseRegistrationJob &job,
                                                                   const std::vector<std::string> &frameVolumes,
                                                                   int X, int Y, int Z) const
{
    std::vector<std::string> args = {"KESTRA_Dev",
                                     frameVolumes[job.templateFrame],
                                     frameVolumes[job.subjectFrame],
                                     job.resultFile,
                                     "-N",
                                     "-B",
                                     "-F",
                                     "-i",
                                     countsText(job.iterations),
                                     "-X",
                                     sizeText(X, Y, Z)};
    // Temporal jobs pass no -R and so run with whatever rate the engine has without it. The text
    // produced here is "0.050000", as %f prints six decimals.
    if (job.spatial) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%f", 0.05);
        args.push_back("-R");
        args.push_back(rate);
    }
    return args;
}

void Alg_4DRegistration::DoMethod(Definition_of_Groupwise *record, char **names)
{
    std::printf("\n#####################################################################\n");
    std::printf("##################Processing %d Level #############################\n", 3);
    std::printf("\n#####################################################################\n");
    const std::clock_t start = std::clock();
    // checkInput accepts no other sampling and level, so what the caller had put into these two
    // fields is overwritten.
    record->SamplingFactor = 1.0f;
    record->ResolutionLevel = 2;
    GroupwiseRegistration_Core(record, names);
    // clock() measures processor time, on POSIX systems summed over the threads at 1000000 ticks a
    // second, so a parallel run can show more than the elapsed time. The integer division drops
    // fractions: 7900000 ticks give 7 seconds. Elapsed times per phase are in times_.
    const long t = static_cast<long>((std::clock() - start) / 1000000);
    std::printf("Computation Time is %f sec    %f min    %f hour\n", static_cast<double>(t), t / 60.0, t / 3600.0);
}

void Alg_4DRegistration::checkInput(const Definition_of_Groupwise &record, char **names) const
{
    const int level = record.ResolutionLevel;
    // Has to come before the iteration check, which uses the level as an index into iter.
    if (level < 0 || level > 2)
        throw RegistrationError("resolution level " + std::to_string(level) + " does not exist (0, 1 or 2)");
    if (record.iter[level] != 0)
        throw RegistrationError("the longitudinal engine has no spatial-temporal refinement stage: its iteration "
                                "count must be 0, not " +
                                std::to_string(record.iter[level]));
    // Levels 0 and 1 exist but are refused here. Comparing the float exactly is fine because
    // DoMethod assigns the same constant 1.0f.
    if (level != 2 || record.SamplingFactor != 1.0f)
        throw RegistrationError("the longitudinal engine works at full resolution only (level 2, sampling 1)");
    // The count is bounded here, before the last check below reads n entries of names.
    const int n = record.SubjectNumber;
    if (n < 1 || n > kMaxFrames)
        throw RegistrationError("a sequence needs 1 to " + std::to_string(kMaxFrames) + " time points, not " +
                                std::to_string(n));
    if (record.ImageSizeX < 1 || record.ImageSizeY < 1 || record.ImageSizeZ < 1)
        throw RegistrationError("the image size " +
                                sizeText(record.ImageSizeX, record.ImageSizeY, record.ImageSizeZ) +
                                " is not a volume");
    // The template is numbered from 1; selectDrivingPoints subtracts 1 to find its attribute row,
    // so 0 would lead to row -1.
    if (record.InitialSubjectID < 1 || record.InitialSubjectID > n)
        throw RegistrationError("the template time point " + std::to_string(record.InitialSubjectID) +
                                " is not among the " + std::to_string(n) + " time points");
    // Output stems are given either for no time point or for all of them; OutputStem indexes
    // stems_ by frame without a further check.
    if (!stems_.empty() && static_cast<int>(stems_.size()) != n)
        throw RegistrationError("the output places of " + std::to_string(stems_.size()) + " time points were given for " +
                                std::to_string(n) + " time points");
    CheckTimePointNames(std::vector<std::string>(names, names + n), stems_);
}

void Alg_4DRegistration::CheckTimePointNames(const std::vector<std::string> &headers,
                                             const std::vector<std::string> &stems)
{
    // The limits are inclusive: "a.hdr" with 5 characters passes, a name of 4 does not.
    for (const std::string &name : headers)
        if (name.size() <= 4 || name.size() > 299)
            throw RegistrationError("the header name '" + name + "' must have 5 to 299 characters");
    // Given stems take precedence; otherwise the stems are derived from the headers. The result is
    // a pair of indices, negative when no two stems are shared, so that two frames cannot
    // overwrite each other's files.
    const auto [a, b] = stems.empty() ? FirstSharedOutputStem(headers) : FirstSharedStem(stems);
    if (a >= 0)
        throw RegistrationError("the time points " + headers[a] + " and " + headers[b] +
                                " would write the same output files (" +
                                (stems.empty() ? LongitudinalOutputStem(headers[a]) : stems[a]) + "_*)");
}

std::string Alg_4DRegistration::OutputStem(char **names, int k) const
{
    return stems_.empty() ? LongitudinalOutputStem(names[k]) : stems_[static_cast<size_t>(k)];
}

void Alg_4DRegistration::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    // Runs before any member is changed, so a refused input leaves the times and outputs of the
    // run before it in place.
    checkInput(*record, names);
    times_ = LongitudinalPhaseTimes();
    outputs_.clear();
    auto phase = std::chrono::steady_clock::now();

    const int n = record->SubjectNumber;
    const int X = record->ImageSizeX, Y = record->ImageSizeY, Z = record->ImageSizeZ;
    std::vector<std::string> volumes;
    for (int k = 0; k < n; ++k)
        volumes.push_back(ImagePathFromHeader(names[k]));

    // 1, 2. Frames.
    std::printf("Allocating the memory...\n");
    std::printf("Prepare the image attribute feature of template and subjects.\n");
    FrameVolumes frames;
    // Sized once, so that the vector does not grow and move volumes whose row pointers are already
    // in frames.rows.
    frames.volumes.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        std::printf("Opening %s\n", volumes[k].c_str());
        frames.volumes[k].resize(X, Y, Z);
        ReadUCImg(volumes[k].c_str(), frames.volumes[k].rows(), X, Y, Z);
        frames.rows.push_back(frames.volumes[k].rows());
    }

    // 3. Brain points of the sequence.
    ContiguousVolume<int> index(X, Y, Z);
    // The number of brain points is not known yet, so there is room for every voxel; just the
    // first B entries are meaningful after SetupMaskImage returns.
    std::vector<Ivector3d> brainPoints(static_cast<size_t>(X) * Y * Z);
    const int B = SetupMaskImage(frames.images(), n, index.rows(), brainPoints.data(), X, Y, Z, 5);
    // Row k belongs to frame k. Row 0 is the first frame, which has no registration; the writing
    // step gives it a zero field without reading the row.
    PointRows<Fvector3d> S(n, B);
    // One row for each pair of neighbouring frames, so a single time point has none.
    PointRows<Fvector3d> T(std::max(n - 1, 0), B);
    times_.reading = secondsSince(phase);

    // 4, 5. Spatial and temporal fields at the brain points: kept from the
    // registrations as they end, or read from the files of an earlier run.
    phase = std::chrono::steady_clock::now();
    // Both branches leave S and T in the same layout, so the later stages need not know where the
    // fields came from.
    if (!record->ReadFieldFromFile) {
        std::printf("Initialize deformation fields with KESTRA\n");
        runRegistrations(*record, volumes, frames.images(), S.rows.data(), T.rows.data(), brainPoints.data(), B, X,
                         Y, Z);
        // The same fields as the files hold, listed as they are read.
        for (int k = 1; k < n; ++k)
            std::printf("Reading %s\n", SpatialFieldName(record->SubjectPrefix, k + 1, record->DeformSuffix).c_str());
        // Without the temporal registrations only T[0], frame 2's spatial field, is there.
        for (int k = 0; k + 1 < n && (temporalRegistrations_ || k == 0); ++k)
            std::printf("Reading %s\n",
                        TemporalFieldName(record->SubjectPrefix, k + 1, k + 2, record->DeformSuffix).c_str());
        std::printf("Reading temporal deformation done.\n");
    } else {
        LoadSpatialDeformations(S.rows.data(), brainPoints.data(), B, n, X, Y, Z, record);
        LoadTemporalDeformations(T.rows.data(), brainPoints.data(), B, n, X, Y, Z, record);
    }
    times_.pairwise = secondsSince(phase);

    // 6 - 8. Attribute vectors and driving points of every frame.
    phase = std::chrono::steady_clock::now();
    selectDrivingPoints(*record, frames.images(), brainPoints.data(), B, X, Y, Z);
    times_.attributes = secondsSince(phase);

    // 9. The refinement stage has no iterations to run (checked above).
    std::printf("Start the group-wise registration...\n");

    // 10. Longitudinal fields.
    phase = std::chrono::steady_clock::now();
    ContiguousVolume<Fvector3d> field(X, Y, Z);
    for (int k = 0; k < n; ++k) {
        // One buffer serves all frames. Clearing it gives zero vectors to the voxels that are not
        // brain points and, for frame 0, to the whole field.
        field.fill(Fvector3d{0, 0, 0});
        if (k > 0)
            for (int p = 0; p < B; ++p)
                field.at(brainPoints[p].x, brainPoints[p].y, brainPoints[p].z) = S.rows[k][p];
        const std::string out = TimePointOutputsAt(OutputStem(names, k)).longitudinalField;
        // Empty for a bare file name, which goes to the current folder and needs nothing created.
        const std::filesystem::path folder = std::filesystem::path(out).parent_path();
        // With an error code these calls report failure without throwing. create_directories can
        // also return false without an error when it created nothing, hence the fixed text as a
        // fallback message.
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec) &&
            !std::filesystem::create_directories(folder, ec))
            throw FileError(folder.string(), ec ? ec.message() : "cannot create the folder");
        std::printf("Writing the backward deformation field %s\n", out.c_str());
        WriteDeformationField(out.c_str(), field.rows(), X, Y, Z, false);
        // Added after the write, so a longitudinal field is listed once it has been written.
        outputs_.push_back(out);
    }
    times_.writing = secondsSince(phase);
}

// Runs the pairwise jobs in parallel and keeps each result at the brain points, so that full-size
// fields need not be held for the whole sequence. The fields also go to the files named in the
// jobs.
void Alg_4DRegistration::runRegistrations(const Definition_of_Groupwise &record,
                                          const std::vector<std::string> &volumes, unsigned char ****frames,
                                          Fvector3d **S, Fvector3d **T, Ivector3d *brainPoints, int B, int X, int Y,
                                          int Z)
{
    const std::vector<PairwiseRegistrationJob> jobs = RegistrationJobs(record, static_cast<int>(volumes.size()));
    const int total = static_cast<int>(jobs.size());
    // Listed before the loop so that the order follows the jobs and not the threads. After a
    // failed or cancelled run the list can therefore name files that were not written.
    for (const PairwiseRegistrationJob &job : jobs)
        outputs_.push_back(job.resultFile);
    // An exception must not leave the body of an OpenMP loop, so each iteration runs inside
    // failure.run and the error is raised again after the loop.
    ParallelFailure failure;
    // An OpenMP loop cannot be left early; once this is set, the remaining iterations start and
    // return at once. It is atomic because threads read and write it at the same time.
    std::atomic<bool> stop{false};
    int done = 0;
    // A running registration hears only the question whether to stop.
    struct CancelOnly : RunObserver {
        RunObserver *source = nullptr;
        bool cancelRequested() override { return source->cancelRequested(); }
    } cancelOnly;
    // May be null, but the observer is handed to an engine only when it is not. All engines share
    // this one object, so cancelRequested() has to bear calls from several threads at once.
    cancelOnly.source = cancellation_;
    // Dynamic schedule: the registrations differ in length, and each one is
    // the same whichever thread runs it.
#pragma omp parallel for schedule(dynamic, 1)
    for (int j = 0; j < total; ++j) {
        failure.run([&] {
            if (stop)
                return;
            // Anything thrown by a job, a cancellation included, passes through the handler below
            // so that the other threads learn of it.
            try {
                if (cancellation_ && cancellation_->cancelRequested())
                    throw RunCancelled();
                const PairwiseRegistrationJob &job = jobs[j];
                std::printf("Processing KESTRA on No. %d subject with No. %d CPU for the %s deformations\n",
                            job.subjectFrame + 1, omp_get_thread_num(), job.spatial ? "spatial" : "temporal");
                const std::vector<std::string> args = RegistrationArguments(job, volumes, X, Y, Z);
                if (job.spatial) {
                    // Joined first and printed in one call, so that output from other threads does
                    // not land between the arguments.
                    std::string line;
                    for (const std::string &a : args)
                        line += a + " ";
                    std::printf("%s\n", line.c_str());
                }
                // Each job has its own engine, so the threads share no registration state; the
                // frames are shared between them.
                HE_ALG_Registration engine;
                engine.ParseCommand(args, 3);
                engine.SetInputs({frames[job.templateFrame], frames[job.subjectFrame]});
                if (cancellation_)
                    engine.SetObserver(&cancelOnly);
                engine.DoMethod();
                // With no rounds set, the engine's own field stands. Refinement must finish before
                // the gathering below, which reads the same field object.
                if (refineRounds_ > 0) {
                    // The refined field replaces the engine's, in memory and in its file.
                    DenseField &result = engine.ResultField();
                    RefinePairwiseField(frames[job.templateFrame], frames[job.subjectFrame], result,
                                        PairwiseRefinementSettings(refineRounds_, refineSmoothing_));
                    WriteDeformationField(engine.Record().ResultFile.c_str(), result.rows(), X, Y, Z, false);
                }
                // No lock is needed, because no two jobs write the same row. For four frames the
                // spatial jobs fill S[1] to S[3]; T[0] comes from spatial job 0-1, T[1] and T[2]
                // from temporal jobs 1-2 and 2-3.
                if (job.spatial)
                    gatherAtBrainPoints(S[job.subjectFrame], engine.ResultField(), brainPoints, B);
                // T[k]: frame k + 2 to frame k + 1; T[0] is frame 2's spatial field.
                if (!job.spatial || job.subjectFrame == 1)
                    gatherAtBrainPoints(T[job.subjectFrame - 1], engine.ResultField(), brainPoints, B);
#pragma omp critical(orvane_longitudinal_done)
                {
                    // Inside the critical block, so the callback sees done rise by one at each
                    // call and is never entered twice at once. It runs on a worker thread while
                    // others may wait, so it should be short, and it must not let an exception out
                    // of the block.
                    ++done;
                    if (registrationDone_)
                        registrationDone_(job, done, total);
                }
            } catch (...) {
                stop = true;
                throw;
            }
        });
    }
    // Reached after all threads have finished; an error raised here ends the run before any
    // longitudinal field is written.
    failure.rethrow();
}

void Alg_4DRegistration::LoadSpatialDeformations(Fvector3d **S, Ivector3d *brainPoints, int B, int n, int X, int Y,
                                                 int Z, Definition_of_Groupwise *record)
{
    // Frame 0 is the reference of the spatial fields and has no file, so its displacement is set
    // to zero here.
    for (int p = 0; p < B; ++p)
        S[0][p] = Fvector3d{0, 0, 0};
    // A single full-size buffer is enough, since each field is reduced to its brain points before
    // the next one is read.
    ContiguousVolume<Fvector3d> field(X, Y, Z);
    for (int k = 1; k < n; ++k) {
        const std::string name = SpatialFieldName(record->SubjectPrefix, k + 1, record->DeformSuffix);
        std::printf("Reading %s\n", name.c_str());
        ReadDeformationField(name.c_str(), field.rows(), X, Y, Z, false);
        gatherAtBrainPoints(S[k], field, brainPoints, B);
    }
}

void Alg_4DRegistration::LoadTemporalDeformations(Fvector3d **T, Ivector3d *brainPoints, int B, int n, int X, int Y,
                                                  int Z, Definition_of_Groupwise *record)
{
    ContiguousVolume<Fvector3d> field(X, Y, Z);
    // Row k holds the pair of frames numbered k + 1 and k + 2 in the file name: T[0] is read from
    // the file for 1 and 2. With one time point nothing is read.
    for (int k = 0; k + 1 < n; ++k) {
        const std::string name = TemporalFieldName(record->SubjectPrefix, k + 1, k + 2, record->DeformSuffix);
        std::printf("Reading %s\n", name.c_str());
        ReadDeformationField(name.c_str(), field.rows(), X, Y, Z, false);
        gatherAtBrainPoints(T[k], field, brainPoints, B);
    }
    std::printf("Reading temporal deformation done.\n");
}

int Alg_4DRegistration::ComputeTemplateDrivingPointNumber(ImgAttribute ***volume, Threshold t, int X, int Y, int Z)
{
    // First of two passes: the count sizes the array that SelectTemplateDrivingPoint then fills.
    int count = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                count += IsDrivingPoint(volume[z][x][y], t);
    std::printf("There are %d focused edge points in model image!\n", count);
    return count;
}

// Must be given the same volume and threshold as the counting pass: out is filled without a bounds
// check and needs at least that many entries. Points come out in scan order, z slowest and y
// fastest.
int Alg_4DRegistration::SelectTemplateDrivingPoint(Ivector3d *out, ImgAttribute ***volume, Threshold t, int X,
                                                   int Y, int Z)
{
    ContiguousVolume<unsigned char> marks(X, Y, Z);
    int count = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                if (IsDrivingPoint(volume[z][x][y], t)) {
                    out[count++] = {x, y, z};
                    marks.at(x, y, z) = 255;
                }
    std::printf("Confirmation: %d points are selected as the driving voxel\n", count);
    // The name has no folder, so the mask lands in the current directory, with 255 at each
    // selected point.
    WriteSharedFile("Template_DP.img", marks.data(), marks.size());
    return count;
}

void Alg_4DRegistration::selectDrivingPoints(Definition_of_Groupwise &record, unsigned char ****frames,
                                             Ivector3d *brainPoints, int B, int X, int Y, int Z)
{
    const int n = record.SubjectNumber;
    // At the sampling of 1 that checkInput demands this gives 7; the floor of 3 would take effect
    // for a coarser one, as 7 / 4 truncates to 1.
    const int R = std::max(3, static_cast<int>(7.0 / record.SamplingFactor));
    std::printf("Computing the geometric features using OPENMP\n");
    PointRows<ImgAttribute> attributes(n, B);
    // One frame a parallel iteration, each with its console lines.
    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    // Each iteration passes its own frame and row as a sequence of length 1, so the threads write
    // to separate rows.
    for (int k = 0; k < n; ++k) {
        failure.run([&] {
            std::printf("Processing subject feature on No. %d subject with No. %d CPU\n", k + 1, omp_get_thread_num());
            std::printf("Preparing the features for subject %d\n", k + 1);
            PrepareSubjectFeature(frames + k, attributes.rows.data() + k, 1, brainPoints, B, R, X, Y, Z, 1.0f, 1.0f,
                                  1.0f);
        });
    }
    // Must come before the attributes are used, as a failed frame would leave its row incomplete.
    failure.rethrow();
    // Widened before multiplying, because a large volume such as 2048 x 2048 x 2048 has more
    // voxels than an int can hold.
    const long long voxels = static_cast<long long>(X) * Y * Z;
    std::printf("Total brain point number is %d (%lld-->%f%%)\n", B, voxels, 100.0 * B / voxels);

    // The template: the chosen frame's attribute vectors at the brain points.
    const int t = record.InitialSubjectID - 1;
    // The template functions scan a volume, so the frame's row is scattered back to the voxel
    // positions it was gathered from.
    ContiguousVolume<ImgAttribute> templ(X, Y, Z);
    for (int p = 0; p < B; ++p)
        templ.at(brainPoints[p].x, brainPoints[p].y, brainPoints[p].z) = attributes.rows[t][p];
    // The same threshold serves the template and every frame, so their selections follow one
    // criterion.
    const Threshold threshold{229, 102, 21, 0, 63};
    const int templateCount = ComputeTemplateDrivingPointNumber(templ.rows(), threshold, X, Y, Z);
    // The extra entry keeps the array from being empty when no point passes the threshold.
    std::vector<Ivector3d> templatePoints(static_cast<size_t>(templateCount) + 1);
    SelectTemplateDrivingPoint(templatePoints.data(), templ.rows(), threshold, X, Y, Z);

    std::printf("Select the driving points.\n");
    // Reused for each frame and sized for the case that every brain point is selected; entries
    // beyond the current frame's count are left over from earlier frames.
    std::vector<Ivector3d> driving(static_cast<size_t>(B) + 1);
    for (int k = 0; k < n; ++k) {
        const int count = ComputeSubjectDrivingPointNum(attributes.rows[k], threshold, B, false);
        std::printf("There are %d focued edge points in the object image!\n", count);
        const int selected =
            SelectSubjectDrivingPoint(driving.data(), attributes.rows[k], threshold, brainPoints, B, X, Y, Z, false);
        // Every frame's selection replaces the previous one in the file, so
        // the last frame's is the one left.
        if (k == n - 1) {
            ContiguousVolume<unsigned char> marks(X, Y, Z);
            for (int i = 0; i < selected; ++i)
                marks.at(driving[i].x, driving[i].y, driving[i].z) = 255;
            WriteSharedFile("Obj_Driving_Point.img", marks.data(), marks.size());
        }
        // The frame number counts from 0 here, while the feature messages above count from 1.
        std::printf("%d: %d\n", k, selected);
    }
}
