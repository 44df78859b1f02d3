/*
 * Builds a group-mean image from several subjects by rounds of registration with external
 * command-line tools. Each round registers the subjects to the current mean, directly or along a
 * spanning tree, re-warps the inputs by the resulting fields, averages them, and writes that
 * average as image N + 1 for the next round to register to. One pipeline weights subjects by
 * distance and a rising temperature, the other averages them equally. Steps hand data on through
 * RunBuffers and numbered files in the working directory, so their order matters. beginRun checks
 * and allocates before any other step, and a failing tool ends the run with an exception.
 */
#include "Alg_AtlasBuilding.h"

#include "Interruption.h"

#include "AnalyzeFileIO.h"
#include "AtlasFiles.h"
#include "OutputNames.h"
#include "AtlasVolumes.h"
#include "RunObserver.h" // PhaseClock
#include "common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;
using namespace AtlasFiles;

namespace {

// runTool expects these scratch files as outputs of the tree steps, but mostly they are not among
// the values passed to the command. The names here therefore have to agree with what the tools
// write by themselves.
const char *const kTreeScratchField = "Temp.mhd";
const char *const kComposedField = "Temp2.mhd";
const char *const kScratchWarped = "Temp_warped_cbq.hdr";
const char *const kScratchSecond = "Temp_warped_seg.hdr";

// The clock is monotonic and has no calendar meaning; only differences between two readings are
// useful, as finishStage takes them.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ImageOf(const std::string &header)
{
    return ImagePathFromHeader(header);
}

// A missing file is fine, but a file that cannot be removed throws, because callers rely on the
// path being empty afterwards.
void RemoveIfPresent(const std::string &path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw FileError(path, ec.message());
}

// Writes dst as a header with src's size, voxel size and data type.
void CopyHeader(const std::string &src, const std::string &dst)
{
    // Clearing dst first makes the existence test below prove that this copy wrote it. It also
    // means that src and dst must be different files.
    RemoveIfPresent(dst);
    AnalyzeFileIO io;
    io.CopyHeaderFromAnotherFile(src.c_str(), dst.c_str());
    if (!fs::exists(dst))
        throw FileError(dst, "cannot write the Analyze header (copy of " + src + ")");
}

// An empty list gives 0 rather than a division by zero; the closing tree round, which measures no
// distances, reports its mean and minimum that way.
double MeanOf(const std::vector<double> &v)
{
    double s = 0.0;
    for (double x : v)
        s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double MinOf(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

} // namespace

// ---------------------------------------------------------------- sharp-mean rules

float SharpMeanTemperature(float previous, int round, int rounds, float populationSigma)
{
    // The increment is added to the previous temperature, so T grows from round to round, by one
    // sigma in round 0 and nearly two towards the end. With sigma 0.1, 4 rounds and T starting at
    // 0.1, round 0 gives 0.1 + 0.1 = 0.2 and round 1 gives 0.2 + (0.5 + 1) * 0.1 = 0.35. rounds
    // must not be 0.
    return previous + (std::sqrt(static_cast<float>(round) / static_cast<float>(rounds)) + 1.0f) * populationSigma;
}

// Called at the end of round r, so the values apply to the round after it, or to the closing tree
// round. Later rounds iterate more and smooth less, but Sigma never falls below 1: S = 2 gives
// 1.85 after round 3 and 1.5 after round 8, while S = 1.2 after round 5 would be 0.95 and becomes
// 1.
DEMONS_PARMS SharpMeanDemonsSchedule(int r, float S)
{
    DEMONS_PARMS p;
    if (r <= 1) {
        p.IterLow = 8, p.IterMid = 8, p.IterHigh = 5, p.Sigma = std::max(1.0f, S);
    } else if (r <= 4) {
        p.IterLow = 10, p.IterMid = 8, p.IterHigh = 5, p.Sigma = std::max(1.0f, S - 0.15f);
    } else if (r <= 7) {
        p.IterLow = 10, p.IterMid = 8, p.IterHigh = 6, p.Sigma = std::max(1.0f, S - 0.25f);
    } else {
        p.IterLow = 15, p.IterMid = 10, p.IterHigh = 10, p.Sigma = std::max(1.0f, S - 0.5f);
    }
    return p;
}


// Weights fall off as exp(-d / T), so a higher T evens them out. Subjects whose counts entry is
// false get 0, and w needs room for d.size() values.
void TemperatureWeights(const std::vector<double> &d, const std::vector<bool> &counts, float T, float *w)
{
    const int n = static_cast<int>(d.size());
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        w[i] = counts[i] ? static_cast<float>(std::exp(-d[i] / T)) : 0.0f;
        sum += w[i];
    }
    // With distances large against T every exponential underflows to 0 in float. Subtracting the
    // smallest counted distance keeps the ratios between weights and gives the closest subject
    // exp(0) = 1. For d = {200, 201} and T = 1 both first weights are 0; the second pass gives 1
    // and 0.37 before normalizing. The negated test also catches a NaN sum.
    if (!(sum > 0.0f) || !std::isfinite(sum)) {
        double smallest = std::numeric_limits<double>::infinity();
        for (int i = 0; i < n; ++i)
            if (counts[i])
                smallest = std::min(smallest, d[i]);
        for (int i = 0; i < n; ++i)
            w[i] = counts[i] ? static_cast<float>(std::exp(-(d[i] - smallest) / T)) : 0.0f;
    }
    NormalizeVector(w, n);
}

// Divides by the smallest positive distance among the counted subjects, so a subject identical to
// the mean does not cause a division by zero. With d = {0, 2, 4, 3} and the second not counted,
// the divisor is 3 and the result is {0, 0.67, 1.33, 1}; uncounted entries are scaled too.
std::vector<double> RelativeToSmallest(const std::vector<double> &d, const std::vector<bool> &counts)
{
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < d.size(); ++i)
        if (counts[i] && d[i] > 0.0)
            smallest = std::min(smallest, d[i]);
    std::vector<double> relative = d;
    // When no counted distance is positive the divisor is still infinite, and the distances are
    // returned unchanged.
    if (std::isfinite(smallest))
        for (double &v : relative)
            v /= smallest;
    return relative;
}

// ---------------------------------------------------------------- buffers

struct Alg_AtlasBuilding::RunBuffers {
    // N counts the subjects only. Nodes are numbered from 0 with the mean as node N, which is why
    // arrays per node hold N + 1 entries, while the numbered files start at 1 and the mean's is N
    // + 1.
    int N, X, Y, Z;
    std::vector<std::unique_ptr<UCVolume>> subjects;  // the subjects' current warped volumes
    FVolume mean;                                     // the current mean
    FVolume plainMean;                                // the subjects' plain mean, for the reports
    UCVolume meanBytes;                               // the mean as written
    std::vector<double> distance;                     // subjects to the mean
    // Sized N + 1, but the weighting fills only the first N entries; the mean's own slot stays 0.
    std::vector<float> weight;
    std::vector<DEMONS_PARMS> parms;                  // N + 1, one per node
    DEMONS_PARMS next;                                // the next round's demons values
    std::vector<float> matrix;                        // (N + 1) x (N + 1) distances
    // Row pointers into matrix, for code that takes a float **. Resizing matrix would leave them
    // dangling.
    std::vector<float *> rows;
    std::vector<PARENTS> path;                        // the walk over N + 1 nodes
    // Null unless centring is switched on in the atlas; ReadWarpedFiles and centreMean test this
    // pointer instead of the setting.
    std::unique_ptr<FieldVolume> fieldSum;            // CentreMean: the sum of the fields last read

    RunBuffers(int n, int x, int y, int z)
        : N(n), X(x), Y(y), Z(z), mean(Falloc3d(x, y, z), z, x), plainMean(Falloc3d(x, y, z), z, x), meanBytes(UCalloc3d(x, y, z), z, x),
          distance(n, 0.0), weight(n + 1, 0.0f), parms(n + 1), matrix(static_cast<size_t>(n + 1) * (n + 1), 0.0f),
          rows(n + 1), path(n + 1)
    {
        for (int i = 0; i < N; ++i)
            subjects.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        // Row i starts at i * (N + 1) in the flat matrix: with 3 subjects the rows start at 0, 4,
        // 8 and 12.
        for (int i = 0; i <= N; ++i)
            rows[i] = &matrix[static_cast<size_t>(i) * (N + 1)];
    }
    // The pointers are borrowed from subjects and must not outlive the buffers.
    std::vector<unsigned char ***> subjectVolumes() const
    {
        std::vector<unsigned char ***> v;
        for (const auto &s : subjects)
            v.push_back(s->get());
        return v;
    }
};

Alg_AtlasBuilding::Alg_AtlasBuilding()
    : QObject(nullptr), mst_(std::make_unique<Alg_MST>()), tools_(ToolLocations::standard())
{
}

// Defined in this file because destroying the buffers needs the complete RunBuffers type.
Alg_AtlasBuilding::~Alg_AtlasBuilding() = default;

void Alg_AtlasBuilding::AllocateMemory(Definition_of_Atlas *atlas)
{
    // Frees the buffers of an earlier run before the new ones are allocated, so both sets are
    // never held at once.
    buffers_.reset();
    buffers_ = std::make_unique<RunBuffers>(atlas->SubjectNum, atlas->ImageSizeX, atlas->ImageSizeY,
                                            atlas->ImageSizeZ);
    if (atlas->CentreMean)
        buffers_->fieldSum = std::make_unique<FieldVolume>(
            Fvector3dalloc3d(atlas->ImageSizeX, atlas->ImageSizeY, atlas->ImageSizeZ), atlas->ImageSizeZ,
            atlas->ImageSizeX);
}

// Turns a step called outside a run into an AtlasError instead of a null dereference.
Alg_AtlasBuilding::RunBuffers &Alg_AtlasBuilding::buffers()
{
    if (!buffers_)
        throw AtlasError("the group-mean run buffers are not allocated (AllocateMemory)");
    return *buffers_;
}

void Alg_AtlasBuilding::FreeMemory(Definition_of_Atlas *)
{
    buffers_.reset();
    // phases_ points into a stage report that is a local of the pipeline, so it must not survive
    // the run.
    phases_ = nullptr;
}

// ---------------------------------------------------------------- files and tools

void Alg_AtlasBuilding::WriteMeanImage(const char *path, float ***vol, int X, int Y, int Z)
{
    WriteFloatVolumeAsBytes(path, vol, X, Y, Z);
}

// Copies only the X * Y * Z voxel bytes; the header of dst has to be written separately.
void Alg_AtlasBuilding::CopyFile(const char *src, const char *dst, int X, int Y, int Z)
{
    UCVolume buf(UCalloc3d(X, Y, Z), Z, X);
    ReadUCImg(src, buf, X, Y, Z);
    WriteUCImg(dst, buf, X, Y, Z);
}

void Alg_AtlasBuilding::status(const std::string &text)
{
    emit sourceChanged(QString::fromStdString(text));
}

ToolForm Alg_AtlasBuilding::demonsForm(ToolForm form, const Definition_of_Atlas *atlas) const
{
    return atlas->HistogramMatching ? WithHistogramMatching(form) : form;
}

// Runs one external tool and throws unless its results are present and usable. Files in outputs
// are deleted beforehand and checked afterwards; files in alsoCheck are only checked, which is the
// place for a file the tool reads and then replaces. size_ must already hold the volume size,
// since the field checks use it.
int Alg_AtlasBuilding::runTool(ToolForm form, const std::vector<ToolValue> &values,
                               const std::vector<std::string> &outputs, const std::vector<std::string> &alsoCheck)
{
    // Whatever an earlier run left under these names must not pass for this run's result.
    for (const std::string &o : outputs) {
        RemoveIfPresent(o);
        // A .mhd file is only a header. Its data file has to go as well, or old data could be
        // taken for the data of a new header.
        if (o.size() > 4 && o.compare(o.size() - 4, 4, ".mhd") == 0)
            RemoveIfPresent(MetaImageData(o));
    }
    const ToolCommand cmd = FormatToolCommand(form, values);
    std::printf("%s\n", cmd.line.c_str());
    ToolWait wait;
    wait.timeoutSeconds = toolTimeout_;
    if (toolWatcher_) {
        const std::string what = cmd.tool() + (toolContext_.empty() ? std::string() : " (" + toolContext_ + ")");
        wait.running = [this, what](double seconds) { toolWatcher_(what, seconds); };
    }
    const ToolRunResult result = RunToolCommand(cmd, tools_, wait);
    // Counted whether or not the tool succeeds, so a stage's toolRuns includes the failed run.
    ++toolRuns_;
    lastToolProblem_ = result.message;
    if (lastToolProblem_.empty()) {
        // What the tool wrote must be there, whole and usable.
        const Size &b = size_;
        // An empty message only says that the command itself ran without a reported problem; the
        // files still have to be inspected.
        std::vector<std::string> check = outputs;
        check.insert(check.end(), alsoCheck.begin(), alsoCheck.end());
        for (const std::string &o : check) {
            // The file's ending picks the check: .mhd fields are compared with the voxel count,
            // .hdr files are checked together with their image, and other files, such as the
            // images themselves, only have to exist. Casting the first factor makes the product 64
            // bits wide, so large volumes do not overflow int. The loop stops at the first
            // problem.
            std::string problem;
            if (!fs::exists(o))
                problem = "did not write " + o;
            else if (o.size() > 4 && o.compare(o.size() - 4, 4, ".mhd") == 0)
                problem = MetaImageFieldProblem(o, static_cast<long long>(b.X) * b.Y * b.Z);
            else if (o.size() > 4 && o.compare(o.size() - 4, 4, ".hdr") == 0)
                problem = AnalyzePairProblem(o);
            else if (form == ToolForm::M1 && o == kConvertedFieldName)
                problem = RawFieldProblem(o, b.X, b.Y, b.Z);
            if (!problem.empty()) {
                lastToolProblem_ = cmd.tool() + ": " + problem;
                break;
            }
        }
    }
    if (!lastToolProblem_.empty()) {
        // Equal counters mean that nothing has failed yet in this stage, so firstToolProblem_
        // keeps the stage's first problem while lastToolProblem_ is replaced by each run.
        if (toolFailures_ == stageFailures_)
            firstToolProblem_ = lastToolProblem_;
        ++toolFailures_;
        status(lastToolProblem_);
        // A tool ended by an interruption or by a request to stop is not
        // this run's failure to report.
        HoldIfInterrupted();
        ThrowIfCancelled(observer_);
        throw ToolRunError((toolContext_.empty() ? std::string("group-mean registration")
                                                 : "group-mean registration, " + toolContext_) +
                           ": " + lastToolProblem_);
    }
    if (result.exited)
        return result.exitStatus;
    return -1;
}

// Every tree header is a copy of one subject's header, so all subjects must share size, voxel size
// and data type.
void Alg_AtlasBuilding::writeTreeHeaders(const std::string &firstHeader, int nodes, int meanNode)
{
    for (int n = 1; n <= nodes; ++n)
        CopyHeader(firstHeader, TreeHeaderName(n));
    CopyHeader(firstHeader, DepthCorrectionHeaderName(meanNode));
}

// ---------------------------------------------------------------- round operations

void Alg_AtlasBuilding::ReadInputFilesWithHeader(Definition_of_Atlas *atlas, char **names)
{
    RunBuffers &b = buffers();
    std::printf("subject num=%d  (%d %d %d)\n", atlas->SubjectNum, atlas->ImageSizeX, atlas->ImageSizeY,
                atlas->ImageSizeZ);
    for (int i = 0; i < b.N; ++i) {
        // The names are headers, while the voxels come from the image file beside each. The
        // dimensions used are those of the atlas, not of the individual header.
        const std::string image = ImageOf(names[i]);
        std::printf("Reading %s\n", image.c_str());
        ReadUCImg(image.c_str(), *b.subjects[i], b.X, b.Y, b.Z);
    }
    std::printf("free \n");
    std::printf("DONE.\n");
}

void Alg_AtlasBuilding::DirectRegistrationRound(Definition_of_Atlas *atlas, char **names)
{
    // runTool checks the fields against size_, so it is set before the first tool of the round
    // starts.
    size_ = {atlas->ImageSizeX, atlas->ImageSizeY, atlas->ImageSizeZ};
    const int N = atlas->SubjectNum;
    // Both pipelines fill parms with one value for all nodes, so the first entry serves every
    // subject.
    const DEMONS_PARMS &p = buffers().parms[0];
    const std::string fixed = WarpedHeaderName(N + 1);
    for (int t = 0; t < N; ++t) {
        setToolContext(t + 1);
        // Each subject is registered from its original input, not from its last warped image, so
        // interpolation does not add up over the rounds.
        const std::string W = WarpedHeaderName(t + 1), D = GroupMeanFieldName(t + 1);
        runTool(demonsForm(ToolForm::D1, atlas),
                {fixed, names[t], W, D, p.IterLow, p.IterMid, p.IterHigh, static_cast<double>(p.Sigma), names[t]},
                {W, ImageOf(W), D, kDemonsSecondOutputName, kConvertedFieldName});
        registered(t + 1);
    }
}

// Registers every subject along the walk, each to its parent's image, and returns the status of
// the last tool. With first set, no fields of an earlier round are used; without it, each node's
// field from the previous round must still be on disk. Parents must come before their children in
// path, because a deeper node composes its field with the one its parent has just received.
int Alg_AtlasBuilding::RegistrationInOneRound(PARENTS *path, DEMONS_PARMS *parms, char **names, int nodes,
                                              Definition_of_Atlas *atlas, bool first)
{
    const int X = atlas->ImageSizeX, Y = atlas->ImageSizeY, Z = atlas->ImageSizeZ;
    size_ = {X, Y, Z};
    // path[0] has to be the mean. The loop starts at 1 and uses the other nodes to index names,
    // which has no entry for the mean. With 3 subjects the mean is node 3 and its files carry the
    // number 4.
    const int meanNode = path[0].Node + 1;

    // Every node registers to its parent's image as it stood at the start of
    // the round; the mean's copy is also the fixed image of the depth correction.
    writeTreeHeaders(names[0], nodes, meanNode);
    for (int n = 1; n <= nodes; ++n)
        CopyFile(WarpedImageName(n).c_str(), TreeImageName(n).c_str(), X, Y, Z);
    CopyFile(TreeImageName(meanNode).c_str(), DepthCorrectionImageName(meanNode).c_str(), X, Y, Z);
    if (nodes < 2)
        return 1;

    int status = 0;
    for (int k = 1; k < nodes; ++k) {
        const int g = path[k].Node, h = path[k].Parent;
        setToolContext(g + 1);
        const DEMONS_PARMS &p = parms[g];
        const double sigma = static_cast<double>(p.Sigma);
        const std::string P = TreeHeaderName(h + 1), S = names[g], W = WarpedHeaderName(g + 1), D = GroupMeanFieldName(g + 1),
                          M = TreeHeaderName(g + 1);
        const std::vector<std::string> demonsOutputs = {W, ImageOf(W), D, kDemonsSecondOutputName, kConvertedFieldName};
        if (first) {
            status = runTool(demonsForm(ToolForm::D1, atlas),
                             {P, S, W, D, p.IterLow, p.IterMid, p.IterHigh, sigma, S}, demonsOutputs);
        } else {
            // A later round first registers the node's snapshot M to the parent, then hands that
            // result and the old field D to the composing step, and finally registers the input S
            // again. The order is fixed: the last call lists D among its outputs, so runTool
            // deletes the old field before that tool starts.
            runTool(demonsForm(ToolForm::D2, atlas), {P, M, p.IterLow, p.IterMid, p.IterHigh, sigma, M},
                    {kScratchWarped, ImageOf(kScratchWarped), kTreeScratchField, kScratchSecond,
                     ImageOf(kScratchSecond)});
            runTool(ToolForm::C1, {D, W, W},
                    {kComposedField, kScratchWarped, ImageOf(kScratchWarped), kScratchSecond,
                     ImageOf(kScratchSecond)});
            status = runTool(demonsForm(ToolForm::D3, atlas),
                             {P, S, W, D, p.IterLow, p.IterMid, p.IterHigh, sigma, S}, demonsOutputs);
        }
        // Depth 1 means the parent is the mean itself, so nothing is left to correct. In a walk
        // mean, A, B with B hanging on A, only B at depth 2 enters here, and A's field is already
        // this round's.
        if (path[k].Depth > 1) {
            // The node's field composed with its parent's replaces the node's
            // field, and the node registers to the mean itself: with histogram
            // matching from the composed field, otherwise from "Temp2.mhd", the
            // composition a later round's first step has just made. A first
            // round has made none, so there the composed field goes to
            // "Temp2.mhd" instead and the registration starts from it.
            const std::string PD = GroupMeanFieldName(h + 1), R = DepthCorrectionHeaderName(meanNode);
            // Neither call lists D as an output, because the composition reads it and runTool
            // would delete it first.
            const bool composeIntoStart = first && !atlas->HistogramMatching;
            if (composeIntoStart)
                runTool(ToolForm::C2, {D, PD, kComposedField, S, W, S, W}, {kComposedField, W, ImageOf(W)});
            else
                runTool(ToolForm::C2, {D, PD, D, S, W, S, W}, {W, ImageOf(W)});
            if (!atlas->HistogramMatching)
                status = runTool(ToolForm::D3, {R, S, W, D, p.IterLow, p.IterMid, p.IterHigh, sigma, S},
                                 demonsOutputs);
            else
                // D is the starting field and the result: it stays until the tool replaces it.
                status = runTool(ToolForm::D4, {R, S, W, D, p.IterLow, p.IterMid, p.IterHigh, sigma, S, D},
                                 {W, ImageOf(W), kDemonsSecondOutputName, kConvertedFieldName}, {D});
        }
        // Reports how many nodes of the walk are done, not which subject was registered.
        registered(k);
    }
    return status;
}

// Brings the subjects in memory up to date with the fields of the round. Each original input is
// warped once by its complete field, and the result replaces the warped image that the tool had
// written.
void Alg_AtlasBuilding::ReadWarpedFiles(Definition_of_Atlas *atlas, char **names)
{
    size_ = {atlas->ImageSizeX, atlas->ImageSizeY, atlas->ImageSizeZ};
    RunBuffers &b = buffers();
    UCVolume input(UCalloc3d(b.X, b.Y, b.Z), b.Z, b.X);
    FieldVolume field(Fvector3dalloc3d(b.X, b.Y, b.Z), b.Z, b.X);
    // The sum starts afresh in each round, or fields of earlier rounds would count again. AddField
    // accumulates into it, so this relies on a new volume being zero. Resetting first frees the
    // old volume before the new one is allocated.
    if (b.fieldSum) {
        b.fieldSum.reset();
        b.fieldSum = std::make_unique<FieldVolume>(Fvector3dalloc3d(b.X, b.Y, b.Z), b.Z, b.X);
    }
    for (int e = 0; e < atlas->SubjectNum; ++e) {
        ReadUCImg(ImageOf(names[e]).c_str(), input, b.X, b.Y, b.Z);
        const std::string D = GroupMeanFieldName(e + 1);
        setToolContext(e + 1);
        // The converted field has the same file name for every subject, so it has to be read
        // before the next conversion replaces it.
        runTool(ToolForm::M1, {D}, {kConvertedFieldName});
        ReadDeformationField(kConvertedFieldName, field, b.X, b.Y, b.Z, false);
        RewarpTrilinear(input, field, *b.subjects[e], b.X, b.Y, b.Z);
        if (b.fieldSum)
            AddField(field, *b.fieldSum, b.X, b.Y, b.Z);
        const std::string W = WarpedImageName(e + 1);
        WriteUCImg(W.c_str(), *b.subjects[e], b.X, b.Y, b.Z);
        std::printf("Reading the warping results %s\n", W.c_str());
    }
}

// Compares the warped images 1 to n as they are on disk, not the subjects in memory. All n volumes
// are held at the same time: 21 volumes of 256 x 256 x 200 take about 275 million bytes on top of
// the run buffers.
void Alg_AtlasBuilding::CalculateDistanceMatrix(float **dist, int n, int X, int Y, int Z)
{
    std::vector<std::unique_ptr<UCVolume>> images;
    std::vector<unsigned char ***> volumes;
    for (int i = 0; i < n; ++i) {
        const std::string name = WarpedImageName(i + 1);
        std::printf("Reading %s for MST\n", name.c_str());
        images.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        ReadUCImg(name.c_str(), *images.back(), X, Y, Z);
        volumes.push_back(images.back()->get());
    }
    ImageDistanceMatrix(volumes, dist, X, Y, Z);
}

// ---------------------------------------------------------------- pipeline steps

void Alg_AtlasBuilding::beginRun(Definition_of_Atlas *atlas, char **names, bool sharpMean)
{
    // The checks run before anything is allocated or written, so a rejected run leaves the working
    // directory untouched.
    CheckAtlasParameters(*atlas, sharpMean);
    if (!names)
        throw AtlasError("no subject names");
    std::vector<std::string> inputs;
    for (int i = 0; i < atlas->SubjectNum; ++i) {
        if (!names[i] || !*names[i])
            throw AtlasError("subject " + std::to_string(i + 1) + " has no name");
        inputs.emplace_back(names[i]);
    }
    // This has to come before the first header copy, which deletes its target and could thereby
    // destroy an input.
    const std::vector<std::string> clash = InputsOverwrittenByRun(inputs, fs::current_path(), false);
    if (!clash.empty())
        throw AtlasError("the run would overwrite its input " + clash.front() +
                         " (a file of the working directory that group-mean registration writes); "
                         "move the inputs or run in another directory");
    // The sharp mean adds a closing tree round when it has rounds at all: 5 rounds make 6 stages
    // there and 5 for the fuzzy mean.
    stageCount_ = atlas->IterationNum + (sharpMean && atlas->IterationNum > 0 ? 1 : 0);
    toolRuns_ = 0;
    toolFailures_ = 0;
    lastToolProblem_.clear();
    firstToolProblem_.clear();
    AllocateMemory(atlas);
}

void Alg_AtlasBuilding::prepareNamesAndHeaders(char **names)
{
    const int N = buffers().N;
    for (int n = 1; n <= N + 1; ++n)
        CopyHeader(names[0], WarpedHeaderName(n));
    CopyHeader(names[0], kGroupMeanHeaderName);
}

// Measures against whatever b.mean holds at the moment, so callers decide by their order whether
// that is the old mean or the new one.
void Alg_AtlasBuilding::computeDistances(std::vector<double> &d)
{
    RunBuffers &b = buffers();
    d.assign(b.N, 0.0);
    for (int i = 0; i < b.N; ++i)
        d[i] = DistanceToMean(b.mean, *b.subjects[i], b.X, b.Y, b.Z);
}

// Mean distance of the subjects to their own plain average. It uses plainMean so that b.mean,
// possibly weighted or centred, is not disturbed.
double Alg_AtlasBuilding::groupSpread()
{
    RunBuffers &b = buffers();
    PlainMean(b.subjectVolumes(), b.plainMean, b.X, b.Y, b.Z);
    double sum = 0.0;
    for (int i = 0; i < b.N; ++i)
        sum += DistanceToMean(b.plainMean, *b.subjects[i], b.X, b.Y, b.Z);
    return sum / b.N;
}

// The images 1 to n must be on disk. DoMethod has to run first, since FindRegistrationPath gets no
// distances and works from the tree kept in mst_. The walk starts from node N, the mean, whatever
// root is printed.
void Alg_AtlasBuilding::buildTreeAndWalk(int n)
{
    RunBuffers &b = buffers();
    CalculateDistanceMatrix(b.rows.data(), n, b.X, b.Y, b.Z);
    const int root = mst_->DoMethod(b.rows.data(), n);
    std::printf("Root = %d\n", root);
    mst_->FindRegistrationPath(b.path.data(), n, b.N);
}

int Alg_AtlasBuilding::walkDepth() const
{
    int deepest = 0;
    for (int k = 1; k <= buffers_->N; ++k)
        deepest = std::max(deepest, buffers_->path[k].Depth);
    return deepest;
}

// Removes the displacement that all subjects share, so the mean does not drift from round to
// round. If two fields shift by 3 and 1 voxels, the average is 2, its inverse is -2, and the
// centred shifts are 1 and -1. Only b.mean changes; the subjects and their field files stay.
// fieldSum must come from the ReadWarpedFiles call of the same round.
void Alg_AtlasBuilding::centreMean(AtlasStageReport &report, char **names, const float *weights)
{
    RunBuffers &b = buffers();
    if (!b.fieldSum)
        return;
    const int X = b.X, Y = b.Y, Z = b.Z;
    FieldVolume average(Fvector3dalloc3d(X, Y, Z), Z, X);
    Fvector3d ***sum = *b.fieldSum, ***a = average;
    const float n = static_cast<float>(b.N);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                a[z][x][y] = {sum[z][x][y].x / n, sum[z][x][y].y / n, sum[z][x][y].z / n};
    const FieldLength length = FieldLengthOver(a, b.mean, X, Y, Z);
    report.averageFieldMean = length.mean;
    report.averageFieldLargest = length.largest;
    std::printf("average field of the subjects: mean %f, largest %f voxels\n", length.mean, length.largest);
    FieldVolume inverse(Fvector3dalloc3d(X, Y, Z), Z, X);
    InverseDisplacement(a, inverse, X, Y, Z, 20);

    // The inputs through their centred fields, summed.
    UCVolume input(UCalloc3d(X, Y, Z), Z, X), pulled(UCalloc3d(X, Y, Z), Z, X);
    FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X), centred(Fvector3dalloc3d(X, Y, Z), Z, X);
    FVolume total(Falloc3d(X, Y, Z), Z, X);
    for (int e = 0; e < b.N; ++e) {
        ReadUCImg(ImageOf(names[e]).c_str(), input, X, Y, Z);
        setToolContext(e + 1);
        // Converted again because the fixed-name file holds only the subject converted last. These
        // runs add to the stage's tool count.
        runTool(ToolForm::M1, {GroupMeanFieldName(e + 1)}, {kConvertedFieldName});
        ReadDeformationField(kConvertedFieldName, field, X, Y, Z, false);
        ComposeAfter(field, inverse, centred, X, Y, Z);
        RewarpTrilinear(input, centred, pulled, X, Y, Z);
        // Null weights mean an equal share for each subject. Given weights are used as they are,
        // so they must already sum to 1.
        const float w = weights ? weights[e] : 1.0f / n;
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    total.get()[z][x][y] += w * static_cast<float>(pulled.get()[z][x][y]);
    }
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                b.mean.get()[z][x][y] = total.get()[z][x][y];
}

// With relative distances T acts on ratios instead of intensity units, so the same settings suit
// images of any scale. Distances {10, 20} and {1000, 2000} both become {1, 2} and yield the same
// weights.
void Alg_AtlasBuilding::sharpWeights(const Definition_of_Atlas *atlas, const std::vector<double> &d,
                                     const std::vector<bool> &counts, float T)
{
    RunBuffers &b = buffers();
    if (!atlas->RelativeDistances) {
        TemperatureWeights(d, counts, T, b.weight.data());
        return;
    }
    TemperatureWeights(RelativeToSmallest(d, counts), counts, T, b.weight.data());
}

// Stores the counters and the time that finishStage later subtracts. The report must stay alive
// for the whole stage, because phases_ points into it and the phase clocks write there.
void Alg_AtlasBuilding::beginStage(AtlasStageReport &report, AtlasStageReport::Kind kind, int round)
{
    report = AtlasStageReport();
    report.kind = kind;
    report.round = round;
    stageClock_ = Now();
    stageRuns_ = toolRuns_;
    stageFailures_ = toolFailures_;
    phases_ = &report.phases;
    // The label counts rounds from 1, unlike the status line and the file names, which get the
    // index from 0.
    stageLabel_ = kind == AtlasStageReport::Kind::Start   ? std::string("start")
                  : kind == AtlasStageReport::Kind::Round ? "round " + std::to_string(round + 1)
                                                          : std::string("closing tree round");
    toolContext_ = stageLabel_;
    // The start stage is not announced to the observer, and finishStage uses the same condition,
    // so started and finished calls match.
    if (kind != AtlasStageReport::Kind::Start && observer_) {
        stage_ = RunStage();
        stage_.index = round;
        stage_.count = stageCount_;
        stage_.name = kind == AtlasStageReport::Kind::Round ? "round" : "closing tree round";
        stage_.X = buffers().X;
        stage_.Y = buffers().Y;
        stage_.Z = buffers().Z;
        // One step per subject, matching the counts 1 to N that the registration loops pass to
        // registered.
        stage_.steps = buffers().N;
        observer_->stageStarted(stage_);
    }
    if (kind == AtlasStageReport::Kind::Round) {
        char line[64];
        std::snprintf(line, sizeof line, "****************iter = %d ************", round);
        status(line);
        ++progress_;
        emit valueChanged(progress_);
    }
}

void Alg_AtlasBuilding::finishStage(AtlasStageReport &report)
{
    report.seconds = Now() - stageClock_;
    report.toolRuns = toolRuns_ - stageRuns_;
    report.toolFailures = toolFailures_ - stageFailures_;
    report.meanDistance = MeanOf(report.distances);
    report.minDistance = MinOf(report.distances);
    std::fflush(stdout);
    if (report.kind != AtlasStageReport::Kind::Start && observer_) {
        const AtlasPhaseTimes &p = report.phases;
        observer_->stageFinished(stage_, report.seconds,
                                 {{"demons", "demons", p.demons},
                                  {"re-warping", "rewarping", p.rewarping},
                                  {"mean", "mean", p.mean},
                                  {"distances", "distances", p.distances}});
    }
    emit stageFinished(report);
}

// This is the point between two registrations where a request to stop takes effect, by an
// exception. Without an observer there is neither progress nor cancelling.
void Alg_AtlasBuilding::registered(int done)
{
    if (!observer_)
        return;
    observer_->stepDone(stage_, done);
    ThrowIfCancelled(observer_);
}

// Builds the text used in tool errors, for example "round 2, subject 3"; a subject of 0 or less
// leaves only the stage label.
void Alg_AtlasBuilding::setToolContext(int subject)
{
    toolContext_ = stageLabel_;
    if (subject > 0)
        toolContext_ += (toolContext_.empty() ? "" : ", ") + std::string("subject ") + std::to_string(subject);
}

namespace {

// Releases the run buffers on every way out of a pipeline.
struct BufferRelease {
    Alg_AtlasBuilding &engine;
    Definition_of_Atlas *atlas;
    // Runs during stack unwinding too, so a failing tool or a cancelled run also frees the
    // volumes.
    ~BufferRelease() { engine.FreeMemory(atlas); }
};

} // namespace

// ---------------------------------------------------------------- sharp mean

void Alg_AtlasBuilding::SharpMeanRegistration(Definition_of_Atlas *atlas, char **names)
{
    // Three things pass from one round to the next: image N + 1 on disk as the new target, b.path
    // as the walk to register along, and b.next as the demons values.
    beginRun(atlas, names, true);
    BufferRelease release{*this, atlas};
    RunBuffers &b = buffers();
    const int N = b.N, X = b.X, Y = b.Y, Z = b.Z;
    const int rounds = atlas->IterationNum;

    AtlasStageReport start;
    beginStage(start, AtlasStageReport::Kind::Start, -1);

    prepareNamesAndHeaders(names);
    float T = atlas->PopulationSigma;
    std::printf("Global Temperatur is %f\n", T);
    ReadInputFilesWithHeader(atlas, names);
    // The inputs stand in as the first warped images, because the tree and the first round read
    // those files.
    for (int i = 0; i < N; ++i)
        WriteUCImg(WarpedImageName(i + 1).c_str(), *b.subjects[i], X, Y, Z);

    std::vector<double> &d = b.distance;
    {
        PhaseClock clock(phases_->mean);
        // The plain mean is only a reference for the first distances; the weighted mean computed
        // from them replaces it below.
        PlainMean(b.subjectVolumes(), b.mean, X, Y, Z);
        WriteMeanImage(kInitialMeanImageName, b.mean, X, Y, Z);
        computeDistances(d);
        std::printf("the distances: \n");
        for (int i = 0; i < N; ++i)
            std::printf("%f\t", d[i]);
        std::printf("\n");
        start.distances = d;
        start.groupSpread = MeanOf(d);
        std::printf("Min_Diff=%f\n", MinOf(d));
        std::printf("Current Temperature is %f\n", T);
        for (int i = 0; i < N; ++i)
            std::printf("(%d)%f ", i + 1, d[i]);
        std::printf("\n");
        // Every subject counts here, since no walk exists yet to tell near subjects from far ones.
        sharpWeights(atlas, d, std::vector<bool>(N, true), T);
        for (int i = 0; i < N; ++i)
            std::printf("(%d)%f ", i + 1, b.weight[i]);
        std::printf("\n");
        WeightedMean(b.subjectVolumes(), b.weight.data(), b.mean, X, Y, Z);
        FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
        WriteUCImg(kGroupMeanImageName, b.meanBytes, X, Y, Z);
        // Must be written before the tree is built, which reads this file as the mean's node.
        WriteUCImg(WarpedImageName(N + 1).c_str(), b.meanBytes, X, Y, Z);
    }
    {
        PhaseClock clock(phases_->distances);
        buildTreeAndWalk(N + 1);
    }
    DEMONS_PARMS startParms;
    startParms.Sigma = 2.0f;
    startParms.IterLow = 8, startParms.IterMid = 6, startParms.IterHigh = 4;
    std::fill(b.parms.begin(), b.parms.end(), startParms);
    b.next = startParms;
    FileHandle profile(kSharpMeanProfileName, "w");
    finishStage(start);

    for (int r = 0; r < rounds; ++r) {
        AtlasStageReport report;
        beginStage(report, AtlasStageReport::Kind::Round, r);

        T = SharpMeanTemperature(T, r, rounds, atlas->PopulationSigma);
        report.temperature = T;
        {
            PhaseClock clock(phases_->demons);
            if (atlas->UseMST) {
                status("Pairwise registration with MST.");
                // Round 0 has no earlier fields to compose with, so only later rounds start from
                // the previous result.
                RegistrationInOneRound(b.path.data(), b.parms.data(), names, N + 1, atlas, r == 0);
            } else {
                status("Pairwise registration without MST.");
                DirectRegistrationRound(atlas, names);
            }
        }
        {
            PhaseClock clock(phases_->distances);
            // Built before ReadWarpedFiles, so it compares the images the tools wrote with the
            // mean this round registered to. It is needed even without UseMST, because the walk
            // also decides below which subjects count.
            buildTreeAndWalk(N + 1);
        }
        {
            PhaseClock clock(phases_->rewarping);
            ReadWarpedFiles(atlas, names);
        }
        for (int n = 1; n <= N; ++n) {
            WriteUCImg(RoundImageCopyName(r, n).c_str(), *b.subjects[n - 1], X, Y, Z);
            WriteUCImg(RoundSecondCopyName(r, n).c_str(), *b.subjects[n - 1], X, Y, Z);
        }
        {
            PhaseClock clock(phases_->mean);
            // b.mean still holds the mean of the previous stage here, so distances and weights
            // refer to the image this round registered to.
            computeDistances(d);
            report.distances = d;
            report.groupSpread = groupSpread();
            std::printf("the distances: \n");
            for (int i = 0; i < N; ++i)
                std::printf("%f\t", d[i]);
            std::printf("\n");
            const double m = MinOf(d);
            // Goes only into the two log lines and affects no image. T = 0.2 gives 2, and from T =
            // 0.4 on it stays at 1.
            const float scale = std::max(1.0f, 3.0f - 5.0f * T);
            std::printf("Current Temperature is %f\n", T);
            std::printf("%dth iteration: %d-th miniman=%f, temperature=%f, Scale=%f\n", r, 1, m, T, scale);
            std::fprintf(profile.get(), "%dth iteration: %d-th miniman=%f, temperature=%f, Scale=%f\n", r, 1, m, T,
                         scale);

            // Only subjects close to the mean in the current walk shape the new mean.
            std::vector<bool> near(N);
            // path is read in two ways: entry i tells by Order where node i stands in the walk,
            // and the entry at that position holds its Depth. A depth of 2 still admits subjects
            // joined to the mean through one other subject.
            for (int i = 0; i < N; ++i)
                near[i] = b.path[b.path[i].Order].Depth <= 2;
            sharpWeights(atlas, d, near, T);
            // From the eleventh round on the mean is frozen. The files are still written, but from
            // the unchanged b.mean, and the centring below stops at the same round.
            if (r < 10) {
                for (int i = 0; i < N; ++i)
                    std::printf("(%d)%f ", i + 1, b.weight[i]);
                std::printf("\n");
                for (int i = 0; i < N; ++i)
                    std::fprintf(profile.get(), "%f\t", b.weight[i]);
                std::fprintf(profile.get(), "\n\n");
                WeightedMean(b.subjectVolumes(), b.weight.data(), b.mean, X, Y, Z);
            }
            FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
            WriteUCImg(kGroupMeanImageName, b.meanBytes, X, Y, Z);
            WriteUCImg(RoundMeanImageName(r).c_str(), b.meanBytes, X, Y, Z);
            if (atlas->CentreMean && r < 10) {
                // The mean files stay the mean of the subjects as they stand;
                // the next round registers to the centred mean.
                centreMean(report, names, b.weight.data());
                FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
            }
            WriteUCImg(WarpedImageName(N + 1).c_str(), b.meanBytes, X, Y, Z);
            CopyHeader(names[0], RoundMeanHeaderName(r));
        }
        b.next = SharpMeanDemonsSchedule(r, atlas->DemonsSigma);
        std::fill(b.parms.begin(), b.parms.end(), b.next);
        finishStage(report);
    }

    profile.finish();
    // Without any round there would be no fields to start from. This stage follows the tree even
    // when UseMST is off, and its results stay in the files: neither the subjects in memory nor
    // the mean are updated from them.
    if (rounds > 0) {
        // One more registration along the last walk, from the last fields.
        AtlasStageReport final;
        beginStage(final, AtlasStageReport::Kind::Final, rounds);
        final.temperature = T;
        std::fill(b.parms.begin(), b.parms.end(), b.next);
        {
            PhaseClock clock(phases_->demons);
            RegistrationInOneRound(b.path.data(), b.parms.data(), names, N + 1, atlas, false);
        }
        finishStage(final);
    }
    phases_ = nullptr;
}

// ---------------------------------------------------------------- fuzzy mean

void Alg_AtlasBuilding::FuzzyMeanRegistration(Definition_of_Atlas *atlas, char **names)
{
    // Simpler than the sharp mean: every subject weighs the same, the demons values stay fixed,
    // the walk is built once, and no closing round follows.
    beginRun(atlas, names, false);
    BufferRelease release{*this, atlas};
    RunBuffers &b = buffers();
    const int N = b.N, X = b.X, Y = b.Y, Z = b.Z;

    AtlasStageReport start;
    beginStage(start, AtlasStageReport::Kind::Start, -1);

    prepareNamesAndHeaders(names);
    ReadInputFilesWithHeader(atlas, names);
    std::printf("arrange data for mean image construction.\n");
    for (int i = 0; i < N; ++i) {
        const std::string W = WarpedImageName(i + 1);
        WriteUCImg(W.c_str(), *b.subjects[i], X, Y, Z);
        std::printf("write image %s\n", W.c_str());
    }
    {
        PhaseClock clock(phases_->mean);
        PlainMean(b.subjectVolumes(), b.mean, X, Y, Z);
        computeDistances(start.distances);
        start.groupSpread = MeanOf(start.distances);
        FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
        WriteUCImg(kGroupMeanImageName, b.meanBytes, X, Y, Z);
        WriteUCImg(WarpedImageName(N + 1).c_str(), b.meanBytes, X, Y, Z);
    }
    if (atlas->UseMST) {
        PhaseClock clock(phases_->distances);
        buildTreeAndWalk(N + 1);
        start.treeDepth = walkDepth();
        // The fuzzy mean keeps this walk and registers every subject from its
        // input to its parent's image in every round: a walk in which every
        // subject hangs on the mean registers exactly as the direct rounds do.
        if (start.treeDepth <= 1)
            status("The spanning tree joins every subject directly to the mean (the mean is closer to each "
                   "subject than any two subjects are to each other): registering along it is registering to "
                   "the mean, as without the tree.");
    }
    DEMONS_PARMS p;
    p.Sigma = atlas->DemonsSigma;
    p.IterLow = atlas->DemonsIterLow, p.IterMid = atlas->DemonsIterMid, p.IterHigh = atlas->DemonsIterHigh;
    std::fill(b.parms.begin(), b.parms.end(), p);
    FileHandle profile(kSharpMeanProfileName, "w");
    finishStage(start);

    for (int r = 0; r < atlas->IterationNum; ++r) {
        AtlasStageReport report;
        beginStage(report, AtlasStageReport::Kind::Round, r);
        {
            PhaseClock clock(phases_->demons);
            if (atlas->UseMST) {
                status("Pairwise registations with MST");
                // Passing true in every round makes each one register the inputs anew, without the
                // fields of the round before.
                RegistrationInOneRound(b.path.data(), b.parms.data(), names, N + 1, atlas, true);
            } else {
                status("Pairwise registrations without MST");
                DirectRegistrationRound(atlas, names);
            }
        }
        {
            PhaseClock clock(phases_->rewarping);
            ReadWarpedFiles(atlas, names);
        }
        for (int n = 1; n <= N; ++n)
            WriteUCImg(RoundImageCopyName(r, n).c_str(), *b.subjects[n - 1], X, Y, Z);
        {
            PhaseClock clock(phases_->mean);
            // Taken before the new average replaces b.mean, so the report shows how close the
            // round came to its target.
            computeDistances(report.distances);
            report.groupSpread = groupSpread();
            status("Averaging...");
            PlainMean(b.subjectVolumes(), b.mean, X, Y, Z);
            FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
            WriteUCImg(kGroupMeanImageName, b.meanBytes, X, Y, Z);
            WriteUCImg(RoundMeanImageName(r).c_str(), b.meanBytes, X, Y, Z);
            // Unlike in the sharp mean, centring here goes on in every round, with equal shares
            // for the subjects.
            if (atlas->CentreMean) {
                // The mean files stay the mean of the subjects as they stand;
                // the next round registers to the centred mean.
                centreMean(report, names, nullptr);
                FloatsToBytes(b.mean, b.meanBytes, X, Y, Z);
            }
            // Written last so that the next target comes from the centred bytes when centring ran,
            // and otherwise equals the mean file.
            WriteUCImg(WarpedImageName(N + 1).c_str(), b.meanBytes, X, Y, Z);
            CopyHeader(names[0], RoundMeanHeaderName(r));
        }
        finishStage(report);
    }
    profile.finish();
    phases_ = nullptr;
}
