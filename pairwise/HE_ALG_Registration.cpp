/*
 * Registers a subject label volume to a template label volume over three levels, sampled at steps
 * 4, 2 and 1, and leaves the result as a displacement field on the template's grid. DoMethod loads
 * the inputs once and runs KESTRA_CORE per level, which samples the labels, computes attributes,
 * picks driving points and then iterates HierarchicalDeform3D. An iteration pulls template points
 * by forces found from the subject, searches locally for points without one, fits an affine map to
 * the motion and smooths. The helpers share field_, ratio_, smrThr_, force_ and affine_, so
 * KESTRA_CORE must set the ratio and threshold before every iteration.
 */
#include "HE_ALG_Registration.h"

#include "AffineBlend.h"
#include "FieldSmoothing.h"
#include "GaussianWeights.h"
#include "GroupwiseEngine.h"
#include "RunObserver.h" // PhaseClock
#include "SubVolumeDeformation.h"
#include "VoxelNeighbourhood.h"
#include "SharedFileLock.h"
#include "TissueAttributes.h"
#include "TrilinearSampling.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// A real coordinate rounded by adding 0.5 and truncating; false when the
// result would not be an index below size (tested before the conversion, so
// far-off values never reach it). Values in (-1.5, -0.5] give index 0 as the
// truncation does.
inline bool roundedIndex(float v, int size, int &out)
{
    // The condition is written as a negated conjunction so that NaN, for which both comparisons
    // are false, is rejected as well. With size 10, 9.4 becomes 9.9 and gives index 9, 9.5 becomes
    // 10.0 and is refused, and -1.4 becomes -0.9 and truncates to 0.
    const double s = static_cast<double>(v) + 0.5;
    if (!(s > -1.0 && s < size))
        return false;
    out = static_cast<int>(s);
    return true;
}

// The one Gaussian weight table of the engine objects.
const GaussianWeightTable &gaussianWeights()
{
    // Built on the first call and then shared by every engine object in the process. The language
    // makes this first construction happen once even when several threads arrive together.
    static const GaussianWeightTable table;
    return table;
}

constexpr const char *kLevelWords[3] = {"LOW", "MID", "HIGH"};

// The format must take exactly two int values, in the order a, b. Results longer than 63
// characters are cut off by snprintf, so the helper suits short file names and not whole paths.
std::string formatted(const char *format, int a, int b)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// Samples a full-size volume at the level: voxel (z, x, y) takes the full
// voxel ((int)(z f), (int)(x f), (int)(y f)), products in single precision.
template <typename Put>
void sampleLevel(unsigned char ***full, float f, int X, int Y, int Z, Put put)
{
    // One voxel is picked and neighbours are never averaged, so label codes stay codes that exist
    // in the full volume. With level sizes formed as (int)(size / f) the indices stay inside: 181
    // voxels at step 4 give 45, and the last index, 44, reads voxel 176.
    for (int z = 0; z < Z; ++z) {
        const int zs = static_cast<int>(static_cast<float>(z) * f);
        for (int x = 0; x < X; ++x) {
            const int xs = static_cast<int>(static_cast<float>(x) * f);
            for (int y = 0; y < Y; ++y)
                put(x, y, z, full[zs][xs][static_cast<int>(static_cast<float>(y) * f)]);
        }
    }
}

int countEdges(AttributeGrid &v)
{
    int n = 0;
    for (size_t i = 0; i < v.size(); ++i)
        n += v.data()[i].Edge != 0;
    return n;
}

// Edge codes and geometric features of a label volume at one level.
void computeAttributes(AttributeGrid &v, float f, const float voxelSize[3])
{
    std::printf("\nfinding WM edges and GM+VN edges ...\n");
    Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(v.rows(), v.X(), v.Y(), v.Z());
    std::printf("edge_num=%d\n", countEdges(v));
    // The feature radius shrinks with the sampling step but not below 3: step 4 gives 7 / 4,
    // truncated to 1 and raised to 3, step 2 gives 3, and step 1 gives 7. The sphere built below
    // is there only for the voxel count in the log line.
    const int R = std::max(3, static_cast<int>(7.0 / f));
    std::printf("scale=%d\n", R);
    std::printf("Compute geometric features for each edge voxel.\n");
    const size_t N = SphereOffsets(R, voxelSize[0], voxelSize[1], voxelSize[2]).size();
    std::printf("bubble_size=%d, pixelNumInBubble=%d\n", R, static_cast<int>(N));
    Compute_GeometricFeatures_PerAxisMargins(v.rows(), R, v.X(), v.Y(), v.Z(), voxelSize[0], voxelSize[1],
                                             voxelSize[2]);
}

Threshold subjectThreshold()
{
    // Used for subjects without a mask. It stays the same through all levels and iterations, while
    // the template's threshold starts with 21 as its third value and is replaced late in a level.
    return Threshold{229, 102, 63, 0, 63};
}

} // namespace

// The sampled neighbours of one template voxel, formed once for all the
// offsets it is matched under: the neighbour's position under the field, its
// Gaussian weight and its attribute, plus the last subject voxel it was
// compared with and what that gave (neighbouring offsets often move a weakly
// weighted neighbour onto the same voxel).
struct HE_ALG_Registration::SubVolumeSample {
    // Real-valued position of the neighbour in the subject before a candidate offset is applied:
    // its voxel plus its displacement in the field. It goes stale as soon as the field changes
    // there, so samples must be formed again after a warp.
    float bx, by, bz;
    // Also scales the candidate offset in matchSamples, so neighbours near the centre follow an
    // offset almost fully and distant ones hardly move.
    float g;
    ImgAttribute a;
    // Start at INT_MIN in rx, which no valid voxel index equals, so the first comparison is always
    // computed.
    int rx, ry, rz;
    // Holds the value after the young-brain cut and the edge bonus. It may therefore be reused
    // only under the same parameters.
    float s;
};

// A named wrapper around the vector lets the class hold the scratch buffer without its header
// having to know SubVolumeSample.
struct HE_ALG_Registration::SubVolumeSamples {
    std::vector<SubVolumeSample> samples;
};

// ---------------------------------------------------------------------------
// Driving-point lists

void TemplateDrivingPoints::clear()
{
    position.clear();
    voxel.clear();
    attribute.clear();
}

// The three vectors are parallel: index k means the same point in each, and force_ and
// forceWeight_ use that numbering too. Points must be added through here so that the lengths stay
// equal.
void TemplateDrivingPoints::add(Fvector3d p, Ivector3d v, ImgAttribute a)
{
    position.push_back(p);
    voxel.push_back(v);
    attribute.push_back(a);
}

// There are no positions here because the field moves template points only; a subject point stays
// at its voxel for the whole level.
void SubjectDrivingPoints::clear()
{
    voxel.clear();
    attribute.clear();
}

// ---------------------------------------------------------------------------
// Construction and arguments

HE_ALG_Registration::HE_ALG_Registration() = default;
// Defined here, where SubVolumeSamples is a complete type, because destroying scratch_ needs its
// full definition.
HE_ALG_Registration::~HE_ALG_Registration() = default;

// Created on first use and kept, so a search at each of many driving points does not allocate
// afresh. Every call returns the same buffer, so one search must be finished with it before the
// next begins, and two threads must not search with the same engine object.
HE_ALG_Registration::SubVolumeSamples &HE_ALG_Registration::scratchSamples()
{
    if (!scratch_)
        scratch_ = std::make_unique<SubVolumeSamples>();
    return *scratch_;
}

bool HE_ALG_Registration::ParseCommand(const std::vector<std::string> &args, int index)
{
    record_.ObtainParm(args, index);
    PrintParameters(record_);
    return true;
}

bool HE_ALG_Registration::ParseCommand(int argc, const char *const *argv, int index)
{
    record_.ObtainParm(argc, argv, index);
    PrintParameters(record_);
    return true;
}

void HE_ALG_Registration::PrintParameters(const Definition_of_KESTRA &r)
{
    std::printf("##################################################################\n");
    std::printf("#############Print Parameters ####################################\n");
    std::printf(" search_resolution = (%d %d %d)\n", r.search_resolution[0], r.search_resolution[1],
                r.search_resolution[2]);
    // Only the first level's iteration count is printed; the other levels run with iter[1] and
    // iter[2].
    std::printf("iter = %d\n Deform_RATE=%f\n Affine_Degree=%f\n MatchingDegreeOfMdlOnImgEdge=%f\n", r.iter[0],
                r.Deform_RATE, r.Affine_Degree, r.MatchingDegreeOfMdlOnImgEdge);
    std::printf(" Pont similarity = %f\n", r.PointSimilarity);
    std::printf(" smoothFactor=%f\n", r.smoothFactor);
    if (r.OriginalImageInput) {
        std::printf(" Warping result on orignal image will be saved!\n");
        std::printf(" The Original File is %s\n", r.OriginalFile.c_str());
    } else {
        std::printf(" No Original Image Inputed.\n");
    }
    if (r.BigVentricle) {
        std::printf("\n\n *************\n");
        std::printf("  big ventricle");
        std::printf("\n *************\n");
    }
    if (r.InitialUpdate)
        std::printf(" InitialUpdate=%d\n", r.InitialUpdate ? 1 : 0);
    std::printf(" Image size = (%d %d %d)\n", r.ImageSizeX, r.ImageSizeY, r.ImageSizeZ);
    if (r.YoungBrain)
        std::printf("\n\n ... YoungBrain!\n\n");
    if (r.DumpTemporary)
        std::printf(" The temperal dump directory is %s\n", r.DumpDirectory.c_str());
    else
        std::printf(" Will not output temporary warping results.\n");
    std::printf(" DfmSmthCoeff=%f, DfmSmthTimes=%d\n\n", r.DfmSmthCoeff, r.DfmSmthTimes);
    std::printf(" ConfidenceOnLastDeformation=%f\n", r.ConfidenceOnLastDeformation);
    if (r.SoftCorrespondence) {
        std::printf("Soft correspondence detection will be used.\n");
        std::printf("AdditionSmth = %f\n", r.AdditionSmth);
    }
}

// The total is left out because DoMethod hands it to the observer as a separate argument.
std::vector<PhaseTime> HE_ALG_Registration::PhaseList(const PairwisePhaseTimes &t)
{
    return {{"reading", "reading", t.reading},      {"attributes", "attributes", t.attributes},
            {"forces", "forces", t.forces},         {"search", "search", t.search},
            {"affine", "affine", t.affine},         {"smoothing", "smoothing", t.smoothing},
            {"writing", "writing", t.writing}};
}

// ---------------------------------------------------------------------------
// Files

std::string HE_ALG_Registration::workPath(const std::string &name) const
{
    return workDir_.empty() ? name : workDir_ + "/" + name;
}

std::string HE_ALG_Registration::dumpPath(const Definition_of_KESTRA &record, const std::string &name) const
{
    // An absolute dump directory is taken as it stands, a relative one is placed below the working
    // directory. With working directory /w, "out" gives /w/out/name, while "/d" gives /d/name.
    const std::string &D = record.DumpDirectory;
    const bool relative = D.empty() || D[0] != '/';
    const std::string dir = (!workDir_.empty() && relative) ? workDir_ + "/" + D : D;
    return dir + "/" + name;
}

void HE_ALG_Registration::loadInputs()
{
    const Definition_of_KESTRA &r = record_;
    const int X = r.ImageSizeX, Y = r.ImageSizeY, Z = r.ImageSizeZ;
    // Volumes handed in by the caller come first, and only slots still null are read from files.
    // The loaded_ grids own what is read and active_ merely points at it, so the two must be
    // released together.
    active_ = inputs_;
    auto load = [&](unsigned char ***&slot, ByteGrid &store, const std::string &path) {
        // A volume supplied by the caller is used in place: its file is not read, and it stays the
        // caller's to free.
        if (slot)
            return;
        store.resize(X, Y, Z);
        ReadUCImg(path.c_str(), store.rows(), X, Y, Z);
        slot = store.rows();
    };
    load(active_.templateLabels, loaded_[0], r.TemplateFile);
    load(active_.subjectLabels, loaded_[1], r.SubjectFile);
    if (r.TemplateMaskInput)
        load(active_.templateMask, loaded_[2], r.TemplateMaskFile);
    if (r.SubjectMaskInput)
        load(active_.subjectMask, loaded_[3], r.SubjectMaskFile);
    if (r.OriginalImageInput)
        load(active_.subjectOriginal, loaded_[4], r.OriginalFile);
    inputsReady_ = true;
}

// The pointers in active_ are cleared along with the grids because they may point into them. The
// caller's own volumes stay registered in inputs_, so the next loadInputs finds them again.
void HE_ALG_Registration::releaseLoadedInputs()
{
    for (ByteGrid &g : loaded_)
        g = ByteGrid();
    active_ = PairwiseInputs();
    inputsReady_ = false;
}

// Marks the voxels where the points were selected, not where the field has moved them. The file
// has the size of the current level and is written at every selection, so after a run it shows the
// last selection of the last level.
void HE_ALG_Registration::writeSelection(const TemplateDrivingPoints &mdl, int X, int Y, int Z)
{
    ByteGrid marks(X, Y, Z);
    for (const Ivector3d &v : mdl.voxel)
        marks.at(v.x, v.y, v.z) = 255;
    WriteSharedFile(workPath("MdlImg_FocuedEdges"), marks.data(), marks.size());
}

void HE_ALG_Registration::WriteImgAttribute(const std::string &name, AttributeGrid &volume)
{
    static const char *const kSuffixes[5] = {"%s_Tissue", "%s_Edge", "%s_Geometric", "%s_VNvolume", "%s_CSFBG"};
    std::vector<unsigned char> bytes(volume.size());
    for (int b = 0; b < 5; ++b) {
        for (size_t i = 0; i < volume.size(); ++i) {
            const ImgAttribute &a = volume.data()[i];
            // This order must match kSuffixes, since b picks both the file name and the channel.
            // Each file is a plain byte volume in the grid's storage order.
            const unsigned char values[5] = {a.Tiss, a.Edge, a.Geom, a.VNvlm, a.CSFBG};
            bytes[i] = values[b];
        }
        std::string path = kSuffixes[b];
        path.replace(0, 2, name);
        WriteSharedFile(path, bytes.data(), bytes.size());
    }
}

// ---------------------------------------------------------------------------
// Level driver

void HE_ALG_Registration::DoMethod()
{
    const std::clock_t start = std::clock();
    loadInputs();
    // Releases the loaded volumes when a level throws, for instance on cancellation, as well as on
    // a normal return. The engine can then be used for another run with different files.
    struct Release {
        HE_ALG_Registration *e;
        ~Release() { e->releaseLoadedInputs(); }
    } release{this};
    // A field left over from an earlier run must not seed this one.
    coarser_ = DenseField();
    for (int level = 0; level < 3; ++level) {
        std::printf("\n#####################################################################\n");
        std::printf("##################Processing %d Level #############################\n", level + 1);
        std::printf("\n#####################################################################\n");
        // Gives the steps 4, 2 and 1, so an axis of 256 voxels is registered at 64, then 128, then
        // 256. The stage sizes below repeat the division made in KESTRA_CORE, so that the observer
        // sees the true level size.
        record_.SamplingFactor = static_cast<float>(1 << (2 - level));
        record_.ResolutionLevel = level;
        record_.ReadFieldFromFile = false;
        stage_ = RunStage();
        stage_.index = level;
        stage_.count = 3;
        stage_.name = kLevelWords[level];
        stage_.X = static_cast<int>(static_cast<float>(record_.ImageSizeX) / record_.SamplingFactor);
        stage_.Y = static_cast<int>(static_cast<float>(record_.ImageSizeY) / record_.SamplingFactor);
        stage_.Z = static_cast<int>(static_cast<float>(record_.ImageSizeZ) / record_.SamplingFactor);
        stage_.steps = record_.iter[level];
        if (observer_)
            observer_->stageStarted(stage_);
        KESTRA_CORE(&record_);
        // The copy is needed because the next level resizes field_ before reading the coarser
        // result. After the last level nothing would read it.
        if (record_.ContinueLevels && level < 2) {
            coarser_.resize(field_.X(), field_.Y(), field_.Z());
            coarser_.assignFrom(field_);
        }
        if (observer_)
            observer_->stageFinished(stage_, phaseTimes_[level].total, PhaseList(phaseTimes_[level]));
    }
    // std::clock counts processor time summed over threads, not elapsed time, so a parallel run
    // can show more than it took. Ticks are millionths of a second on POSIX systems and the
    // division drops fractions: 2,900,000 ticks print as 2 seconds.
    const long t = static_cast<long>((std::clock() - start) / 1000000);
    std::printf("Computation Time is %f sec    %f min    %f hour\n", static_cast<double>(t), t / 60.0, t / 3600.0);
}

// Runs one level from sampled inputs to the written field. DoMethod calls it with the inputs
// already loaded; called on its own, it loads and releases them itself. The level is clamped to
// 0..2 because it indexes the per-level arrays. Outputs are field_ and, when named, the result
// file.
void HE_ALG_Registration::KESTRA_CORE(Definition_of_KESTRA *rec)
{
    const int level = std::clamp(rec->ResolutionLevel, 0, 2);
    PairwisePhaseTimes &times = phaseTimes_[level];
    times = PairwisePhaseTimes();
    PhaseClock whole(times.total);
    std::optional<PhaseClock> clock;
    // One clock runs at a time: emplace ends the current phase before starting the next, and reset
    // ends it without a successor. The steps inside the iterations use their own scoped clocks, so
    // this one is stopped before the loop.
    clock.emplace(times.reading);

    // False when DoMethod has loaded the volumes. The guard below then leaves them alone, since
    // the remaining levels still need them.
    const bool ownInputs = !inputsReady_;
    if (ownInputs)
        loadInputs();
    struct Release {
        HE_ALG_Registration *e;
        bool active;
        ~Release()
        {
            if (active)
                e->releaseLoadedInputs();
        }
    } release{this, ownInputs};

    const float f = rec->SamplingFactor;
    const int X = static_cast<int>(static_cast<float>(rec->ImageSizeX) / f);
    const int Y = static_cast<int>(static_cast<float>(rec->ImageSizeY) / f);
    const int Z = static_cast<int>(static_cast<float>(rec->ImageSizeZ) / f);
    // An axis shorter than the sampling step leaves nothing to register: 3 voxels at step 4 give
    // 0.75, truncated to 0.
    if (X < 1 || Y < 1 || Z < 1)
        throw RegistrationError("level " + std::to_string(level) + " of a " + std::to_string(rec->ImageSizeX) +
                                " x " + std::to_string(rec->ImageSizeY) + " x " + std::to_string(rec->ImageSizeZ) +
                                " volume has no voxels at sampling step " + std::to_string(static_cast<int>(f)));

    // A label volume and its mask at the level, its attribute vectors and,
    // with DumpTemporary, their files.
    auto prepare = [&](unsigned char ***labels, unsigned char ***fullMask, bool withMask, AttributeGrid &attr,
                       ByteGrid &mask, const char *dumpName) {
        clock.emplace(times.reading);
        attr.resize(X, Y, Z);
        sampleLevel(labels, f, X, Y, Z, [&](int x, int y, int z, unsigned char v) { attr.at(x, y, z).Tiss = v; });
        if (withMask) {
            // Without a mask the grid stays empty, and emptiness is how HierarchicalDeform3D later
            // recognises that the affine blend has no mask to obey.
            mask.resize(X, Y, Z);
            sampleLevel(fullMask, f, X, Y, Z, [&](int x, int y, int z, unsigned char v) { mask.at(x, y, z) = v; });
        }
        clock.emplace(times.attributes);
        computeAttributes(attr, f, rec->VoxelSize);
        if (rec->DumpTemporary) {
            PhaseClock w(times.writing);
            WriteImgAttribute(dumpPath(*rec, dumpName), attr);
        }
    };

    // Template.
    std::printf("\n\n^^^^ Segmented modle image input!\n");
    std::printf("image_x_size=%d\n image_y_size=%d z_size=%d\n", X, Y, Z);
    AttributeGrid templ, subj;
    ByteGrid subjectMask;
    field_.resize(X, Y, Z);
    // Must come before the driving points are selected, because their positions are read from this
    // field.
    if (rec->ContinueLevels && level > 0 && coarser_.size() > 0)
        continueFromCoarser(field_, coarser_);
    // Clears the mask of the previous level or run; otherwise a run without a mask would still
    // pass the old one to the affine blend.
    templateMask_ = ByteGrid();
    prepare(active_.templateLabels, active_.templateMask, rec->TemplateMaskInput, templ, templateMask_, "MdlImg");
    // Captured by reference in selectTemplate, so the later assignment in the iteration loop takes
    // effect at the next selection.
    Threshold templateThreshold{229, 102, 21, 0, 63};
    TemplateDrivingPoints mdl;
    auto selectTemplate = [&] {
        if (rec->TemplateMaskInput)
            Select3DEdgePointsInModelTO1D_withMask(templ, field_, templateMask_, templateThreshold, mdl);
        else
            Select3DEdgePointsInModelTO1D(templ, field_, templateThreshold, mdl);
    };
    selectTemplate();
    std::printf("The number of template driving points is %d\n", mdl.size());

    // Subject.
    std::printf("\n\n^^^^ Segmented object image input!\n");
    prepare(active_.subjectLabels, active_.subjectMask, rec->SubjectMaskInput, subj, subjectMask, "ObjImg");
    // The subject's points are selected once per level, unlike the template's. With a mask the
    // template's starting threshold applies, without one the subject's fixed threshold.
    SubjectDrivingPoints obj;
    if (rec->SubjectMaskInput)
        Select3DEdgePointsInObjectTO1D_withMask(subj, subjectMask, templateThreshold, obj);
    else
        Select3DEdgePointsInObjectTO1D(subj, obj);
    std::printf("The number of object driving points is %d\n", obj.size());
    // Both arrays must be as long as the template list. Zero forces mean that no subject point
    // pulls here, which sends the point to the local search when the force stage is switched off.
    force_.assign(static_cast<size_t>(mdl.size()), Fvector3d{0, 0, 0});
    forceWeight_.assign(static_cast<size_t>(mdl.size()), 0.0f);

    clock.emplace(times.reading);
    ByteGrid original;
    if (rec->OriginalImageInput) {
        std::printf("\n\n^^^^  Original object image input!\n");
        original.resize(X, Y, Z);
        sampleLevel(active_.subjectOriginal, f, X, Y, Z,
                    [&](int x, int y, int z, unsigned char v) { original.at(x, y, z) = v; });
    }
    clock.reset();

    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            affine_->data[r][c] = 0.0;
    startOffset_ = 0;
    ratio_ = 0.0f;

    const int iterations = rec->iter[level];
    for (int w = 0; w < iterations; ++w) {
        // ratio_ still holds the previous iteration's value here, so the new threshold comes one
        // iteration after the ratio passes 0.5. With 10 iterations, w = 6 sets 0.6 and the first
        // new selection happens at w = 7, then again in every later iteration. The force arrays
        // are sized anew because the number and numbering of the points change.
        if (ratio_ > 0.5f) {
            PhaseClock c(times.attributes);
            std::printf("focus change!\n");
            templateThreshold = LateDrivingThreshold(ratio_);
            selectTemplate();
            std::printf("The number of template driving points is%d\n", mdl.size());
            force_.assign(static_cast<size_t>(mdl.size()), Fvector3d{0, 0, 0});
            forceWeight_.assign(static_cast<size_t>(mdl.size()), 0.0f);
        }
        // Runs from 0 up to (iterations - 1) / iterations and never reaches 1. The search range,
        // the thresholds and the affine blend all follow this value.
        ratio_ = static_cast<float>(w) / static_cast<float>(iterations);
        // The search range shrinks along a Gaussian curve. With a starting resolution of 12, ratio
        // 0 gives 12 and ratio 0.6 gives 12 x exp(-0.5) = 7.28, truncated to 7. It never falls
        // below 1, so a search always has some extent.
        const double rho = rec->search_resolution[level] *
                           std::exp(-static_cast<double>(ratio_) * ratio_ * 0.5 / 0.36);
        const int resolution = std::max(1, static_cast<int>(rho));
        std::printf("\n\n\n*******%s RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f************\n",
                    kLevelWords[level], w, resolution, ratio_);
        // The similarity a candidate voxel must exceed falls linearly as the level proceeds: with
        // PointSimilarity 0.8 it is 0.801 at the start and 0.401 at ratio 0.5. The small constant
        // keeps it above 0.
        smrThr_ = static_cast<float>((1.0f - ratio_) * rec->PointSimilarity + 0.001);
        std::printf("SMR_THR=%f\n", smrThr_);

        HierarchicalDeform3D(mdl, field_, templ, obj, subj, resolution, rec);

        if (rec->SoftCorrespondence && !rec->UseTPS) {
            PhaseClock c(times.smoothing);
            // Soft matching gets extra smoothing, more of it at coarse levels and early
            // iterations. With AdditionSmth 1, step 4 and ratio 0.5 this gives 4 x 0.75 = 3 calls,
            // each making DfmSmthTimes passes.
            const int k = static_cast<int>(rec->AdditionSmth * f * (1.0f - 0.5f * ratio_) + 0.5);
            std::printf("level=%f:  iter=%d  hierarchicalSmth=%d\n", f, w, k);
            for (int i = 0; i < k; ++i)
                SmoothDeformationField(field_, templ, rec);
        }
        PhaseClock c(times.writing);
        if (rec->DumpTemporary) {
            char name[64];
            std::snprintf(name, sizeof name, "Deformation-%d.img", w);
            // Held until the end of the block, so the lock covers the whole write.
            SharedFileLock lock(workPath(name));
            WriteDeformationField(workPath(name).c_str(), field_.rows(), X, Y, Z, false);
        }
        // The last iteration's results are written even without dumping. They come before the
        // level's closing smoothing, so this field can differ slightly from the one in the result
        // file.
        if (rec->DumpTemporary || w == iterations - 1)
            writeLevelResults(rec, subj, original, w);
        // The step is reported before cancellation is checked, so a finished iteration is counted
        // even when it is the last one. The exception leaves through the guards, which free the
        // inputs, and the level's result file is not written.
        if (observer_) {
            observer_->stepDone(stage_, w + 1);
            if (observer_->cancelRequested())
                throw RunCancelled();
        }
    }

    clock.emplace(times.smoothing);
    if (!rec->UseTPS)
        SmoothDeformationField(field_, templ, rec);
    // A field that is not finite everywhere is a failure, never a result.
    const long long notFinite = CountNonFiniteVectors(field_.rows(), field_.X(), field_.Y(), field_.Z());
    // Tested before the write, because a NaN or infinity would otherwise spread unnoticed into
    // every volume warped with the field.
    if (notFinite > 0)
        throw RegistrationError("the registration of " + rec->SubjectFile + " to " + rec->TemplateFile +
                                " gave a field that is not finite at " + std::to_string(notFinite) + " of " +
                                std::to_string(field_.size()) + " voxels at level " + std::to_string(level) +
                                "; no field was written");
    clock.emplace(times.writing);
    // Under DoMethod every level uses the same path, so the full-size field of the last level is
    // the one written last. The observer hears of each write.
    if (!rec->ResultFile.empty()) {
        WriteDeformationField(rec->ResultFile.c_str(), field_.rows(), X, Y, Z, false);
        if (observer_)
            observer_->outputWritten(rec->ResultFile);
    }
    clock.reset();
    std::printf("Deformation step on scale %d has been finished!\n", static_cast<int>(f));
}

void HE_ALG_Registration::continueFromCoarser(DenseField &field, const DenseField &coarse)
{
    // Voxel centres of both grids coincide at voxel 0 and scale by the size
    // ratio along every axis; displacements scale alike.
    const float sx = static_cast<float>(coarse.X()) / field.X(), sy = static_cast<float>(coarse.Y()) / field.Y(),
                sz = static_cast<float>(coarse.Z()) / field.Z();
    const int CX = coarse.X(), CY = coarse.Y(), CZ = coarse.Z();
    for (int z = 0; z < field.Z(); ++z)
        for (int x = 0; x < field.X(); ++x)
            for (int y = 0; y < field.Y(); ++y) {
                // Positions beyond the last coarse voxel are held at it. Going from 45 to 90
                // voxels the ratio is 0.5, so x = 89 maps to 44.5 and is clamped to 44.
                const float px = std::min(x * sx, CX - 1.0f), py = std::min(y * sy, CY - 1.0f),
                            pz = std::min(z * sz, CZ - 1.0f);
                const int x0 = static_cast<int>(px), y0 = static_cast<int>(py), z0 = static_cast<int>(pz);
                const int x1 = std::min(x0 + 1, CX - 1), y1 = std::min(y0 + 1, CY - 1), z1 = std::min(z0 + 1, CZ - 1);
                const float fx = px - x0, fy = py - y0, fz = pz - z0;
                Fvector3d v = {0, 0, 0};
                // The three bits of c choose the corner: c = 5, binary 101, takes x1, y0 and z1.
                // The eight weights add up to 1. At the upper border both corners of an axis
                // coincide, so no voxel outside the grid is read.
                for (int c = 0; c < 8; ++c) {
                    const int ix = c & 1 ? x1 : x0, iy = c & 2 ? y1 : y0, iz = c & 4 ? z1 : z0;
                    const float w = (c & 1 ? fx : 1 - fx) * (c & 2 ? fy : 1 - fy) * (c & 4 ? fz : 1 - fz);
                    const Fvector3d &d = coarse.at(ix, iy, iz);
                    v.x += w * d.x;
                    v.y += w * d.y;
                    v.z += w * d.z;
                }
                // Displacements are measured in voxels, so they grow with the grid: 2 voxels at
                // half size divided by 0.5 are 4 voxels here.
                field.at(x, y, z) = {v.x / sx, v.y / sy, v.z / sz};
            }
}

void HE_ALG_Registration::writeLevelResults(Definition_of_KESTRA *rec, AttributeGrid &subj, ByteGrid &original,
                                            int w)
{
    const int X = field_.X(), Y = field_.Y(), Z = field_.Z();
    const int f = static_cast<int>(rec->SamplingFactor);
    ByteGrid labels(X, Y, Z);
    // The sampled labels live in the attribute grid only, so they are copied out into a plain byte
    // volume for warping.
    for (size_t i = 0; i < labels.size(); ++i)
        labels.data()[i] = subj.data()[i].Tiss;
    {
        const std::string path = dumpPath(*rec, formatted("Res.img.sample%d.%d", f, w));
        // UCVolume takes over the array returned by the warp and frees it at the end of the block,
        // which is why it needs the Z and X extents.
        UCVolume warped(WarpLabelVolume(labels.rows(), field_.rows(), X, Y, Z), Z, X);
        SharedFileLock lock(path);
        WriteUCImg(path.c_str(), warped, X, Y, Z);
    }
    if (rec->OriginalImageInput) {
        const std::string path = dumpPath(*rec, formatted("Warped.OriginalImg.sample%d.%d", f, w));
        ByteGrid warped(X, Y, Z);
        // The original image holds intensities, so values between voxels can be interpolated;
        // doing that to label codes would invent codes that mean another tissue or none.
        RewarpTrilinear(original.rows(), field_.rows(), warped.rows(), X, Y, Z);
        WriteSharedFile(path, warped.data(), warped.size());
    }
    char name[64];
    std::snprintf(name, sizeof name, "DeformationField-%d.img", w);
    const std::string path = dumpPath(*rec, name);
    SharedFileLock lock(path);
    WriteDeformationField(path.c_str(), field_.rows(), X, Y, Z, false);
}

// ---------------------------------------------------------------------------
// Driving points

namespace {

// A mask voxel is on the mask's boundary when two or more of its face
// neighbours inside the volume lie outside the mask.
bool onMaskBoundary(ByteGrid &mask, int x, int y, int z)
{
    const int X = mask.X(), Y = mask.Y(), Z = mask.Z();
    const int n[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z}, {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
    int outside = 0;
    for (const auto &p : n)
        if (InVolume(p[0], p[1], p[2], X, Y, Z) && mask.at(p[0], p[1], p[2]) == 0)
            ++outside;
    // A voxel on a flat face of the mask has one outside neighbour and does not count, whereas one
    // on a ridge or corner has two or three and does. Neighbours beyond the volume are ignored, so
    // a mask cut off by the image border gains no boundary there.
    return outside >= 2;
}

// Calls take(x, y, z, attribute) for every driving point in volume order:
// a voxel that qualifies under the threshold or, with a mask, one inside the
// mask that qualifies or lies on its boundary.
template <typename Take>
void forEachDrivingPoint(AttributeGrid &v, ByteGrid *mask, const Threshold &t, Take take)
{
    // The loop order fixes the numbering of the points, and with it which points an iteration
    // visits and which subject points are sampled. Changing the order changes results.
    for (int z = 0; z < v.Z(); ++z)
        for (int x = 0; x < v.X(); ++x)
            for (int y = 0; y < v.Y(); ++y) {
                // The mask is a hard limit: a voxel outside it is skipped even when its attributes
                // qualify.
                if (mask && mask->at(x, y, z) == 0)
                    continue;
                const ImgAttribute &a = v.at(x, y, z);
                if (IsDrivingPoint(a, t) || (mask && onMaskBoundary(*mask, x, y, z)))
                    take(x, y, z, a);
            }
}

} // namespace

int HE_ALG_Registration::selectTemplatePoints(AttributeGrid &templ, DenseField &field, ByteGrid *mask, Threshold t,
                                              TemplateDrivingPoints &out)
{
    out.clear();
    forEachDrivingPoint(templ, mask, t, [&](int x, int y, int z, const ImgAttribute &a) {
        // A point's position is where the current field takes its voxel, so selecting again in the
        // middle of a level keeps the deformation reached so far. The attribute is copied from the
        // undeformed template.
        const Fvector3d &d = field.at(x, y, z);
        out.add({static_cast<float>(x) + d.x, static_cast<float>(y) + d.y, static_cast<float>(z) + d.z}, {x, y, z},
                a);
    });
    std::printf("There are %d focused edge points in model image!\n", out.size());
    writeSelection(out, templ.X(), templ.Y(), templ.Z());
    return out.size();
}

int HE_ALG_Registration::Select3DEdgePointsInModelTO1D(AttributeGrid &templ, DenseField &field, Threshold t,
                                                       TemplateDrivingPoints &out)
{
    return selectTemplatePoints(templ, field, nullptr, t, out);
}

int HE_ALG_Registration::Select3DEdgePointsInModelTO1D_withMask(AttributeGrid &templ, DenseField &field,
                                                                ByteGrid &mask, Threshold t,
                                                                TemplateDrivingPoints &out)
{
    return selectTemplatePoints(templ, field, &mask, t, out);
}

int HE_ALG_Registration::Select3DEdgePointsInObjectTO1D(AttributeGrid &subj, SubjectDrivingPoints &out)
{
    out.clear();
    forEachDrivingPoint(subj, nullptr, subjectThreshold(), [&](int x, int y, int z, const ImgAttribute &a) {
        out.voxel.push_back({x, y, z});
        out.attribute.push_back(a);
    });
    std::printf("There are %d focued edge points in the object image!\n", out.size());
    return out.size();
}

int HE_ALG_Registration::Select3DEdgePointsInObjectTO1D_withMask(AttributeGrid &subj, ByteGrid &mask,
                                                                 Threshold templateThreshold,
                                                                 SubjectDrivingPoints &out)
{
    out.clear();
    // One bound is pinned to 63 and the rest follow the template's threshold, so masked and
    // unmasked subjects are selected by different rules.
    Threshold t = templateThreshold;
    t.CSFBG_UP = 63;
    forEachDrivingPoint(subj, &mask, t, [&](int x, int y, int z, const ImgAttribute &a) {
        out.voxel.push_back({x, y, z});
        out.attribute.push_back(a);
    });
    std::printf("There are %d focused edge points in the object image!\n", out.size());
    return out.size();
}

// ---------------------------------------------------------------------------
// One iteration

float HE_ALG_Registration::GaussianWeight(float sigma, Ivector3d h) const
{
    // This distance is used only to ask whether the table covers the request. A miss prints a
    // warning and changes nothing else, as the weight below is returned either way.
    const float D = static_cast<float>(std::abs(h.x) + std::abs(h.y) + std::abs(h.z)) / 3.0f;
    if (!GaussianWeightTable::fromTable(sigma, D))
        std::printf("\n\n\n\nWatch here!!!\n\n\n");
    return gaussianWeights().weight(sigma, h);
}

// One iteration, changing the field and the point positions in place. The order matters: forces
// are measured under the starting field, warps are applied point by point, the affine map is
// fitted to the motion they caused, and smoothing comes last. The caller must have set ratio_ and
// smrThr_ and sized the force arrays to the template list.
void HE_ALG_Registration::HierarchicalDeform3D(TemplateDrivingPoints &mdl, DenseField &field, AttributeGrid &templ,
                                               SubjectDrivingPoints &obj, AttributeGrid &subj, int resolution,
                                               Definition_of_KESTRA *rec)
{
    const int X = field.X(), Y = field.Y(), Z = field.Z();
    const int level = std::clamp(rec->ResolutionLevel, 0, 2);
    PairwisePhaseTimes &times = phaseTimes_[level];
    const int n = mdl.size(), m = obj.size();
    const float r = ratio_;

    // 1. The field and the point positions at the start of the iteration.
    DenseField &start = start_;
    // The untouched copy serves twice: a force is measured relative to it, and the affine blend
    // starts from it. Keeping it in a member avoids allocating a full field in every iteration.
    start.assignFrom(field);
    std::vector<Fvector3d> startPositions = mdl.position;

    // 2. Sub-volume cube and the iteration's matching record.
    const int s = std::max(1, resolution / 2);
    // The cube edge follows the search range: resolution 12 gives s = 6 and M = 15, and the
    // smallest resolution, 1, still gives s = 1 and M = 5.
    const int M = 2 * s + 3;
    std::printf("Shift=%d\n", s);
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(M);
    const int c = static_cast<int>(cube.size());
    std::printf("nbr num:%d with rad %d\n", M, c);
    Structure_Definition_of_SubVolumnParm parm{};
    // Converts the range to voxels with the x voxel size, which then serves all three axes. With s
    // = 6 and 1.5 mm voxels the radius is 4, and with step 2 the offsets per axis are -4, -2, 0,
    // 2, 4. A voxel larger than s gives radius 0, leaving the zero offset as the only candidate.
    parm.SearchRadius = static_cast<int>(s / rec->VoxelSize[0]);
    parm.SearchStep = std::max(1, s / 3);
    parm.SimilarityThreshold = smrThr_;
    parm.BigVentricle = rec->BigVentricle;
    parm.YoungBrain = rec->YoungBrain;
    // Limits a comparison to about 20 neighbours whatever the cube size: 3375 offsets give step
    // 168 and 21 samples, while fewer than 40 offsets are all used.
    parm.SampleStep = std::max(1, c / 20);
    parm.ImageX = X;
    parm.ImageY = Y;
    parm.ImageZ = Z;
    parm.SubVolumeSize = static_cast<float>(M);
    parm.BestSimilarity = 0.0f;
    parm.MinDist = 1.0e9f;
    parm.smoothFactor = rec->smoothFactor;
    parm.DeformRate = rec->Deform_RATE;
    parm.ResolutionLevel = rec->ResolutionLevel;
    parm.RegionSimilarity = rec->MatchingDegreeOfMdlOnImgEdge;
    std::printf("############### Subvolumn Parameters ####################\n");
    std::printf("the image size is %dx%dx%d\n", X, Y, Z);
    std::printf("Search_Radius = %d\n", parm.SearchRadius);
    std::printf("Search_Step = %d\n", parm.SearchStep);
    std::printf("Point Similairty Threshold = %f\n", parm.SimilarityThreshold);
    std::printf("Step_of_NBR = %d\n", parm.SampleStep);
    std::printf("Deformation_Diffusiong_Weight = %f\n", parm.SubVolumeSize);
    std::printf("Subvolumn similarity = %f   MinDist = %f\n", parm.RegionSimilarity, parm.MinDist);
    std::printf("smooth_Factor = %f\n", parm.smoothFactor);
    std::printf("Deform_Rate = %f\n", parm.DeformRate);
    if (parm.YoungBrain)
        std::printf("Young Brain\n");
    if (parm.BigVentricle)
        std::printf("Is big ventricel.\n");
    std::printf("########################################################\n");

    // 3. The warp neighbourhood.
    if (wide_.empty())
        wide_ = HoodByIncreasingRadius(41);
    // Depends on nothing but the constant 41, so it is built once per engine. WarpSubVolume below
    // receives the first c entries, the nearest ones because the list is sorted by radius. That
    // requires M to be at most 41, meaning a resolution of at most 39.
    const std::vector<Ivector3d> &wide = wide_;
    std::printf("Subvolume num:%d with rad %d\n", 41, static_cast<int>(wide.size()));
    std::printf("incre=%d  max=%d   searched Num=%d    t=%d\n", parm.SearchStep, s + 1, n,
                std::min(resolution / 10, 2));
    std::printf("before ObjVer_Num=%d\n", m);

    // 4. Forces from the subject's side.
    if (r <= 0.85f && rec->InverseForce) {
        // Past ratio 0.85 forces are neither searched for nor applied, and the local search alone
        // drives the remaining iterations. With 10 iterations that is only the last one, at ratio
        // 0.9.
        PhaseClock clock(times.forces);
        FindForceFromObject(obj, subj, mdl, templ, field, s + 1, rec);
        std::string text;
        char line[128];
        for (int i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%d: (%f %f %f)\n", i, force_[i].x, force_[i].y, force_[i].z);
            text += line;
        }
        WriteSharedFile(workPath("objforce_kestra.txt"), text);
    }

    // 5. Local correspondence on a rotating third of the template points.
    {
        PhaseClock clock(times.search);
        std::printf("################# START LOCAL CORRESPONDENCE DETECTON############################\n");
        visited_.clear();
        int o = 0;
        // One point in three is matched per iteration; the others move when a matched neighbour's
        // warp reaches them and through the blend and smoothing. The loop has to stay serial,
        // because each warp changes the field that the following points are matched under.
        for (; o < n; o += 3) {
            const int k = (startOffset_ + o) % n;
            visited_.push_back(k);
            const Ivector3d v = mdl.voxel[k];
            Fvector3d d = {0, 0, 0};
            float similarity = 0.0f;
            const Fvector3d fk = k < static_cast<int>(force_.size()) ? force_[k] : Fvector3d{0, 0, 0};
            // A point pulled by the subject skips the costly search. Its similarity is set far
            // above the acceptance threshold, so its displacement is always applied.
            if (Fvector3dmag(fk) > 0.0 && r <= 0.85f) {
                d = ForceDisplacement(fk, start.at(v.x, v.y, v.z), field.at(v.x, v.y, v.z), r, M,
                                      rec->SoftCorrespondence);
                similarity = 10000.0f;
            } else {
                // The search keeps its running best in parm, which is shared by all points.
                // Without this reset, a good match at one point would suppress the candidates of
                // the next.
                parm.BestSimilarity = 0.0f;
                parm.MinDist = 1.0e9f;
                if (rec->SoftCorrespondence)
                    SoftCorrespondenceDetection(templ, subj, mdl.attribute.data(), field, v, k, &d, cube.data(), c,
                                                r, &parm);
                else
                    CorrespondenceDetection(templ, subj, mdl.attribute.data(), field, v, k, &d, cube.data(), c,
                                            &parm);
                similarity = parm.BestSimilarity;
            }
            // The comparison is strict, so a search that found no candidate and reports 0 leaves
            // the field unchanged for any threshold of 0 or more.
            if (similarity > rec->MatchingDegreeOfMdlOnImgEdge)
                WarpSubVolume(field, d, v, wide.data(), c, static_cast<float>(M), &parm);
        }
        startOffset_ = o;
    }

    // 6, 7. Positions under the new field; affine regularisation.
    {
        PhaseClock clock(times.affine);
        std::printf("Get update MdlVer\n");
        // All points are read, not only the visited ones, because the affine fit needs the motion
        // of the whole set.
        for (int i = 0; i < n; ++i) {
            const Ivector3d &v = mdl.voxel[i];
            const Fvector3d &d = field.at(v.x, v.y, v.z);
            mdl.position[i] = {static_cast<float>(v.x) + d.x, static_cast<float>(v.y) + d.y,
                               static_cast<float>(v.z) + d.z};
        }
        // Has to run before the blend, which reads affine_. It also overwrites startPositions with
        // the fitted positions, so they no longer hold the old ones afterwards.
        GlobalAffineUpdatePlusLocalDeformation(mdl.position.data(), startPositions.data(), n);
        Mat_Print(affine_);
        AffineBlend(field, start, templateMask_.empty() ? nullptr : templateMask_.rows());
    }

    // 8, 9. Smoothing.
    {
        PhaseClock clock(times.smoothing);
        SmoothDeformationField(field, templ, rec);
        if (rec->EdgePreservingSmthTimes > 0)
            SmoothDeformationFieldWithEdgePreserving(field, templ, r, rec);
    }

    // 10.
    std::printf("print MdlVer\n");
    // The blend and the smoothing have moved the field since the positions were last read. The
    // next iteration places the template points by these values when it looks for forces, so they
    // must agree with the final field.
    for (int i = 0; i < n; ++i) {
        const Ivector3d &v = mdl.voxel[i];
        const Fvector3d &d = field.at(v.x, v.y, v.z);
        mdl.position[i] = {static_cast<float>(v.x) + d.x, static_cast<float>(v.y) + d.y,
                           static_cast<float>(v.z) + d.z};
    }
}

// Turns a force into the displacement still to be added at a point. Earlier warps in the same
// iteration may have moved it already, so that part is subtracted: with starting displacement 2,
// present displacement 3 and force 4 the result is 3, which brings the point to 6 = 2 + 4.
Fvector3d HE_ALG_Registration::ForceDisplacement(Fvector3d f, Fvector3d f0, Fvector3d f1, float r, int M, bool soft)
{
    Fvector3d d = {f0.x - f1.x + f.x, f0.y - f1.y + f.y, f0.z - f1.z + f.z};
    if (soft)
        return d;
    // Hard matching amplifies the pull as the level proceeds, from a factor of 1 at ratio 0 to
    // 1.425 at ratio 0.85.
    const float scale = (r + 2) / 2;
    d = {d.x * scale, d.y * scale, d.z * scale};
    // Limits the length to half the cube edge and keeps the direction: with M = 15 the limit is 7,
    // so a displacement of length 14 is divided by 2. The edge is at least 5, so the limit is
    // never 0.
    const int most = M / 2;
    const double len = Fvector3dmag(d);
    if (len > most) {
        const float shorten = static_cast<float>(len / most);
        d = {d.x / shorten, d.y / shorten, d.z / shorten};
    }
    return d;
}

// Fills out with the neighbours of p that lie inside the volume and returns how many there are.
// The buffer must hold count / SampleStep + 1 entries, the most the loop can produce. Since hood
// is sorted by radius, the samples run from the centre outwards.
int HE_ALG_Registration::prepareSamples(SubVolumeSample *out, AttributeGrid &templ, Ivector3d p,
                                        const Ivector3d *hood, int count, DenseField &field,
                                        const Structure_Definition_of_SubVolumnParm *parm) const
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    const int e = std::max(1, parm->SampleStep);
    int n = 0;
    for (int i = 0; i < count; i += e) {
        const Ivector3d &o = hood[i];
        const int nx = p.x + o.x, ny = p.y + o.y, nz = p.z + o.z;
        if (!InVolume(nx, ny, nz, X, Y, Z))
            continue;
        const Fvector3d &fn = field.at(nx, ny, nz);
        // INT_MIN marks the sample as not yet compared. The weight is taken for the offset from
        // the centre with the cube edge as sigma.
        out[n++] = {static_cast<float>(nx) + fn.x, static_cast<float>(ny) + fn.y, static_cast<float>(nz) + fn.z,
                    GaussianWeight(parm->SubVolumeSize, o), templ.at(nx, ny, nz), INT_MIN, 0, 0, 0.0f};
    }
    return n;
}

// Scores one candidate offset. The return value is the mean similarity of the samples compared,
// and distance receives the summed dissimilarity, scaled by the planned number of samples. The
// samples are not const because each remembers its last comparison for the next offset.
float HE_ALG_Registration::matchSamples(SubVolumeSample *samples, int n, int count, AttributeGrid &subj,
                                        Fvector3d offset, float *distance,
                                        const Structure_Definition_of_SubVolumnParm *parm) const
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    // The planned number of samples, not the number inside the volume: 3375 offsets at step 168
    // give 20. The distance is thus on the same scale for points near the border and points far
    // from it.
    const int q = std::max(1, count / std::max(1, parm->SampleStep));
    float sum = 0.0f, dist = 0.0f;
    int compared = 0;
    for (int i = 0; i < n; ++i) {
        SubVolumeSample &smp = samples[i];
        // The offset fades with the weight: for an offset of 4, a sample of weight 1 moves by 4
        // and one of weight 0.5 by 2. This is the same kind of falling-off motion that a warp
        // would cause.
        const float px = smp.bx + smp.g * offset.x;
        const float py = smp.by + smp.g * offset.y;
        const float pz = smp.bz + smp.g * offset.z;
        // Samples below the lower border are passed over entirely and count neither in the mean
        // nor in the distance.
        if (px < -0.5f || py < -0.5f || pz < -0.5f)
            continue;
        // A sample beyond the upper border keeps similarity 0. It adds its full share to the
        // distance but is left out of the mean.
        float s = 0.0f;
        int rx, ry, rz;
        if (roundedIndex(px, X, rx) && roundedIndex(py, Y, ry) && roundedIndex(pz, Z, rz)) {
            // Distant samples have small weights, so successive offsets often round to the same
            // voxel. The stored similarity then saves a comparison in the innermost loop.
            if (rx != smp.rx || ry != smp.ry || rz != smp.rz) {
                float v = SimilarityBetweenTwoGMIs(smp.a, subj.at(rx, ry, rz));
                // For young brains a weak match away from tissue edges counts as no match, so 0.59
                // becomes 0 while 0.6 is kept.
                if (parm->YoungBrain && smp.a.Edge == 0 && v < 0.6f)
                    v = 0.0f;
                // Matches at edge voxels count a fifth more. A similarity can therefore exceed 1,
                // for example 0.9 becomes 1.08, and such a sample lowers the distance.
                if (smp.a.Edge != 0)
                    v = static_cast<float>(v * 1.2);
                smp.rx = rx;
                smp.ry = ry;
                smp.rz = rz;
                smp.s = v;
            }
            s = smp.s;
            ++compared;
        }
        dist += (1.0f - s) / q;
        // Gives up a candidate once it is worse than the distance in MinDist. The searches start
        // at 1.0e9, so nothing is cut until a first match has been accepted, and they tighten the
        // limit with each better one. Samples nearest the centre come first and so have the most
        // say in this decision.
        if (dist > parm->MinDist)
            break;
        sum += s;
    }
    *distance = dist;
    // An offset that takes every sample out of the volume scores 0 and avoids a division by zero.
    return compared >= 1 ? sum / compared : 0.0f;
}

// Scores a single offset with its own temporary samples. The searches prepare the samples once and
// call matchSamples for each offset instead, which avoids repeating the field and weight lookups.
float HE_ALG_Registration::SubVolumnMatching(AttributeGrid &templ, AttributeGrid &subj, Ivector3d p,
                                             const Ivector3d *hood, Fvector3d offset, int count, DenseField &field,
                                             float *distance, Structure_Definition_of_SubVolumnParm *parm)
{
    std::vector<SubVolumeSample> samples(static_cast<size_t>(count / std::max(1, parm->SampleStep) + 1));
    const int n = prepareSamples(samples.data(), templ, p, hood, count, field, parm);
    return matchSamples(samples.data(), n, count, subj, offset, distance, parm);
}

namespace {

// Visits the candidate offsets of a search whose voxel passes the point test.
template <typename Visit>
void forEachCandidate(AttributeGrid &subj, const ImgAttribute &point, const Fvector3d &u, Ivector3d v,
                      const Structure_Definition_of_SubVolumnParm *parm, Visit visit)
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    const int R = parm->SearchRadius;
    const int t = std::max(1, parm->SearchStep);
    // The search is centred on where the field already takes the voxel, so the offsets are
    // corrections to the present displacement and not displacements from the voxel itself.
    const float bx = static_cast<float>(v.x) + u.x, by = static_cast<float>(v.y) + u.y,
                bz = static_cast<float>(v.z) + u.z;
    // Counting starts at -R, so the zero offset is visited only when R is a multiple of the step:
    // radius 4 with step 2 includes it, radius 7 with step 2 goes from -1 to 1.
    for (int dx = -R; dx <= R; dx += t)
        for (int dy = -R; dy <= R; dy += t)
            for (int dz = -R; dz <= R; dz += t) {
                int cx, cy, cz;
                if (!roundedIndex(bx + static_cast<float>(dx), X, cx) ||
                    !roundedIndex(by + static_cast<float>(dy), Y, cy) ||
                    !roundedIndex(bz + static_cast<float>(dz), Z, cz))
                    continue;
                const ImgAttribute &a = subj.at(cx, cy, cz);
                // A cheap comparison of two voxels screens out most of the work before whole
                // neighbourhoods are compared. With the big-ventricle setting, a pair in which
                // both voxels have a nonzero VNvlm passes however dissimilar the rest is.
                if (!(SimilarityBetweenTwoGMIs(point, a) > parm->SimilarityThreshold ||
                      (parm->BigVentricle && point.VNvlm != 0 && a.VNvlm != 0)))
                    continue;
                visit(dx, dy, dz);
            }
}

} // namespace

void HE_ALG_Registration::CorrespondenceDetection(AttributeGrid &templ, AttributeGrid &subj,
                                                  const ImgAttribute *mdlAttr, DenseField &field, Ivector3d v, int k,
                                                  Fvector3d *out, const Ivector3d *hood, int count,
                                                  Structure_Definition_of_SubVolumnParm *parm)
{
    *out = {0, 0, 0};
    // Copied before the search. The field is not changed until the caller applies the chosen
    // offset, so one set of samples holds for all candidates.
    const Fvector3d u = field.at(v.x, v.y, v.z);
    SubVolumeSamples &prepared = scratchSamples();
    prepared.samples.resize(static_cast<size_t>(count / std::max(1, parm->SampleStep) + 1));
    const int sampled = prepareSamples(prepared.samples.data(), templ, v, hood, count, field, parm);
    forEachCandidate(subj, mdlAttr[k], u, v, parm, [&](int dx, int dy, int dz) {
        float dist = 0.0f;
        const Fvector3d offset = {static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dz)};
        const float h = matchSamples(prepared.samples.data(), sampled, count, subj, offset, &dist, parm);
        // Being strict, this keeps the first of several equal candidates in the dx, dy, dz order.
        // Storing the distance makes matchSamples stop earlier on later candidates. If nothing
        // beats the starting value of 0, the offset stays zero and so does the similarity.
        if (h > parm->BestSimilarity) {
            parm->BestSimilarity = h;
            parm->MinDist = dist;
            *out = offset;
        }
    });
}

void HE_ALG_Registration::SoftCorrespondenceDetection(AttributeGrid &templ, AttributeGrid &subj,
                                                      const ImgAttribute *mdlAttr, DenseField &field, Ivector3d v,
                                                      int k, Fvector3d *out, const Ivector3d *hood, int count,
                                                      float r, Structure_Definition_of_SubVolumnParm *parm)
{
    const Fvector3d u = field.at(v.x, v.y, v.z);
    int counted = 0;
    float bestK = 0.0f, totalWeight = 0.0f;
    Fvector3d best = {0, 0, 0}, sum = {0, 0, 0};
    // The search radius is the width of the weighting, so nearer candidates count for more in the
    // mean. With radius 0 the weight can be 0, a case handled at the end.
    const float sigma = static_cast<float>(parm->SearchRadius);
    SubVolumeSamples &prepared = scratchSamples();
    prepared.samples.resize(static_cast<size_t>(count / std::max(1, parm->SampleStep) + 1));
    const int sampled = prepareSamples(prepared.samples.data(), templ, v, hood, count, field, parm);
    forEachCandidate(subj, mdlAttr[k], u, v, parm, [&](int dx, int dy, int dz) {
        float dist = 0.0f;
        const Fvector3d offset = {static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dz)};
        const float K = matchSamples(prepared.samples.data(), sampled, count, subj, offset, &dist, parm);
        // Candidates must match as a region before they take part in the mean, and the form of the
        // test also drops a NaN score.
        if (!(K > parm->RegionSimilarity))
            return;
        ++counted;
        if (K > bestK) {
            bestK = K;
            best = offset;
            parm->MinDist = dist;
        }
        const float w = K * GaussianWeight(sigma, {dx, dy, dz});
        sum.x += offset.x * w;
        sum.y += offset.y * w;
        sum.z += offset.z * w;
        totalWeight += w;
    });
    if (counted == 0) {
        *out = {0, 0, 0};
        parm->BestSimilarity = 0.0f;
        return;
    }
    // In the late iterations of the two finer levels the best candidate is taken outright, which
    // gives a sharper result. Otherwise the offset is the weighted mean: an offset of 2 with
    // weight 0.6 and one of 4 with weight 0.2 give (1.2 + 0.8) / 0.8 = 2.5.
    if (parm->ResolutionLevel > 0 && r >= 0.85f && bestK > parm->RegionSimilarity)
        *out = best;
    else if (totalWeight > 0.0f)
        *out = {sum.x / totalWeight, sum.y / totalWeight, sum.z / totalWeight};
    else
        *out = {0, 0, 0}; // every candidate had weight 0 (search radius 0: Gaussian row 0)
    // Reports a value just above the threshold instead of the true score, since the caller only
    // tests whether the threshold was passed. A point without candidates returned 0 above and is
    // rejected there.
    parm->BestSimilarity = parm->RegionSimilarity + 0.001f;
}

// Spreads a point's displacement over its neighbourhood, changing the field in place. The work is
// done by the free function of the same name; the leading :: in the call selects it, as the plain
// name would mean this member. ratio_ passes on how far the level has come.
void HE_ALG_Registration::WarpSubVolume(DenseField &field, Fvector3d d, Ivector3d voxel, const Ivector3d *hood,
                                        int count, float sigma, Structure_Definition_of_SubVolumnParm *parm)
{
    ::WarpSubVolume([&field](int x, int y, int z) { return &field.at(x, y, z); }, d, voxel, hood, count, sigma,
                    ratio_, *parm, gaussianWeights(), [](int, int, int) {});
}

// Looks from the subject's side: each sampled subject point searches its surroundings for template
// points that match it and pulls them towards itself. The results go to force_ and forceWeight_,
// numbered like the template list. The field is only read, so no pull depends on an earlier one.
void HE_ALG_Registration::FindForceFromObject(SubjectDrivingPoints &obj, AttributeGrid &subj,
                                              TemplateDrivingPoints &mdl, AttributeGrid &templ, DenseField &field,
                                              int a, Definition_of_KESTRA *rec)
{
    const int X = field.X(), Y = field.Y(), Z = field.Z();
    const int n = mdl.size(), m = obj.size();

    // 1. Template point number at the voxel of its current position.
    std::vector<int> at(field.size(), -1);
    for (int i = 0; i < n; ++i) {
        const Fvector3d &p = mdl.position[i];
        // Accepts coordinates that truncate to a valid index, including those between -1 and 0,
        // which become 0. Points carried out of the volume are not entered and so receive no
        // force.
        if (!(p.x > -1.0f && p.x < X && p.y > -1.0f && p.y < Y && p.z > -1.0f && p.z < Z))
            continue;
        // One voxel holds one point number. When several points fall into the same voxel the last
        // in the list is kept and the others cannot be found in this iteration.
        at[field.index(static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(p.z))] = i;
    }
    std::printf("being image setting\n");
    std::printf(" image setting\n");

    // 2.
    force_.assign(static_cast<size_t>(n), Fvector3d{0, 0, 0});
    forceWeight_.assign(static_cast<size_t>(n), 0.0f);
    // The caller passes a = s + 1, so the edge 2a + 1 equals the 2s + 3 of the forward search, and
    // both directions compare regions of equal size.
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(2 * a + 1);
    const int c = static_cast<int>(cube.size());
    const int sampleStep = std::max(1, c / 20);
    std::printf("   nbr num:%d with rad %d <- sampling step=%d\n", c, 2 * a + 1, sampleStep);

    // 3. Without subject points, or with fewer than two template points, there is nothing to visit.
    const int visits = std::min({m, n / 2, 20000});
    // The forces were zeroed above, so leaving here sends every template point to the local
    // search.
    if (visits <= 0) {
        std::printf("   no force search: %d subject and %d template driving points\n", m, n);
        return;
    }
    // Spreads the visits evenly over the subject list and is at least 1. With 50,000 subject and
    // 40,000 template points there are 20,000 visits at a step of 2.5, taking points 0, 2, 5, 7,
    // 10 and so on.
    const float stepDesign = static_cast<float>(m) / static_cast<float>(visits);
    std::printf("   StepDesign=%f\n", stepDesign);
    const int step = std::max(1, a / 3);
    std::printf("   incre=%d\n", step);
    Structure_Definition_of_SubVolumnParm parm{};
    parm.SearchRadius = static_cast<int>(a / rec->VoxelSize[0]);
    parm.SearchStep = step;
    parm.SimilarityThreshold = smrThr_;
    parm.BigVentricle = rec->BigVentricle;
    parm.YoungBrain = rec->YoungBrain;
    parm.SampleStep = sampleStep;
    parm.ImageX = X;
    parm.ImageY = Y;
    parm.ImageZ = Z;
    parm.SubVolumeSize = static_cast<float>(2 * a + 1);
    // Stays fixed for the whole search and is far above what a mean of 1 - s reaches, so here
    // matchSamples does not stop early and compares the samples of each candidate in full.
    parm.MinDist = 100000.0f;
    parm.smoothFactor = rec->smoothFactor;
    parm.DeformRate = rec->Deform_RATE;
    parm.ResolutionLevel = rec->ResolutionLevel;
    parm.RegionSimilarity = rec->MatchingDegreeOfMdlOnImgEdge;
    std::printf("################### START FINDING FORCE FROM SUBJECT\n");
    std::string text;
    char line[128];

    // 4, 5. The field does not change during the search, so each template
    // point's neighbourhood samples are formed once, when first needed.
    const int perPoint = c / sampleStep + 1;
    // Each template point owns a block of perPoint entries, starting at i x perPoint. This costs
    // memory in proportion to the number of points, but a point met by many subject points is
    // prepared once.
    std::vector<SubVolumeSample> prepared(static_cast<size_t>(n) * perPoint);
    // -1 means not yet prepared; 0 would be a valid number of samples.
    std::vector<int> sampled(static_cast<size_t>(n), -1);
    int matches = 0;
    for (float cursor = 0.0f; cursor < static_cast<float>(m); cursor += stepDesign) {
        const int j = static_cast<int>(cursor);
        // The rounding of repeated float additions could bring the cursor to the end of the list,
        // so the index is tested before it is used.
        if (j >= m)
            break;
        const Ivector3d q = obj.voxel[j];
        float bestH = 0.0f;
        int bestPoint = -1;
        Ivector3d bestOffset = {0, 0, 0};
        for (int dx = -a; dx <= a; dx += step)
            for (int dy = -a; dy <= a; dy += step)
                for (int dz = -a; dz <= a; dz += step) {
                    const int tx = q.x + dx, ty = q.y + dy, tz = q.z + dz;
                    if (!InVolume(tx, ty, tz, X, Y, Z))
                        continue;
                    const int i = at[field.index(tx, ty, tz)];
                    if (i < 0)
                        continue;
                    if (!(SimilarityBetweenTwoGMIs(obj.attribute[j], mdl.attribute[i]) > parm.SimilarityThreshold))
                        continue;
                    SubVolumeSample *samples = prepared.data() + static_cast<size_t>(i) * perPoint;
                    if (sampled[i] < 0)
                        sampled[i] = prepareSamples(samples, templ, mdl.voxel[i], cube.data(), c, field, &parm);
                    float dist = 0.0f;
                    // The template point sits at q + d, so it must move by -d to reach the subject
                    // point: for a subject point at x = 20 and a template point at 23, dx is 3 and
                    // the pull is -3.
                    const Fvector3d back = {static_cast<float>(-dx), static_cast<float>(-dy),
                                            static_cast<float>(-dz)};
                    const float h = matchSamples(samples, sampled[i], c, subj, back, &dist, &parm);
                    // With hard matching a subject point pulls only its best template point. With
                    // soft matching it pulls every candidate, each in proportion to its similarity
                    // and nearness.
                    if (!rec->SoftCorrespondence) {
                        if (h > bestH) {
                            bestH = h;
                            bestPoint = i;
                            bestOffset = {dx, dy, dz};
                        }
                    } else {
                        const float g = h * GaussianWeight(static_cast<float>(a), {dx, dy, dz});
                        force_[i].x += back.x * g;
                        force_[i].y += back.y * g;
                        force_[i].z += back.z * g;
                        forceWeight_[i] += g;
                    }
                }
        // A match has to pass the region threshold before it counts. Each accepted pull has weight
        // 1, so several subject points choosing the same template point are averaged equally
        // below.
        if (!rec->SoftCorrespondence && bestPoint >= 0 && bestH > parm.RegionSimilarity) {
            force_[bestPoint].x += static_cast<float>(-bestOffset.x);
            force_[bestPoint].y += static_cast<float>(-bestOffset.y);
            force_[bestPoint].z += static_cast<float>(-bestOffset.z);
            forceWeight_[bestPoint] += 1.0f;
            std::snprintf(line, sizeof line, "%d(%d):%f-%d\n", matches, j, bestH, bestPoint);
            text += line;
            ++matches;
        }
    }

    // 6.
    WriteSharedFile(workPath("objectforce.txt"), text);
    // Neither percentage can divide by zero: getting past the early return requires at least one
    // subject and two template points.
    std::printf("   TotalMatchingPoints=%d (%f)\n", matches, 100.0 * matches / m);
    int matched = 0;
    for (int i = 0; i < n; ++i)
        if (forceWeight_[i] > 0.0f) {
            // Turns the sums into weighted means: pulls of -3 and -1 with weight 1 each give -2.
            // Points with weight 0 keep a zero force and are left to the local search.
            force_[i] = {force_[i].x / forceWeight_[i], force_[i].y / forceWeight_[i],
                         force_[i].z / forceWeight_[i]};
            ++matched;
        }
    std::printf("   TotalMdlPntMatched=%d (%f)\n", matched, 100.0 * matched / n);
    std::printf("################## END OF FINDING FORCE FROM SUBJECT\n");
}

void HE_ALG_Registration::GlobalAffineUpdatePlusLocalDeformation(Fvector3d *updated, Fvector3d *start, int n)
{
    try {
        // Fits the map from the starting to the updated positions and stores it in affine_, where
        // the blend finds it. Points lying in one plane leave the map undetermined; the numerical
        // error is turned into one that tells the user which input is to blame.
        FitAffineMap(start, updated, n, affine_, true);
    } catch (const NumericalError &) {
        throw RegistrationError("the " + std::to_string(n) +
                                " template driving points do not span 3D space, so the affine fit of their "
                                "motion is undefined (too small or nearly empty volumes?)");
    }
    double **A = affine_->data;
    for (int i = 0; i < n; ++i) {
        double p[3];
        // All three coordinates are computed before start[i] is overwritten, because each row
        // needs the old x, y and z. Column 3 holds the translation.
        for (int r = 0; r < 3; ++r)
            p[r] = A[r][0] * static_cast<double>(start[i].x) + A[r][1] * static_cast<double>(start[i].y) +
                   A[r][2] * static_cast<double>(start[i].z) + A[r][3];
        start[i] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    }
}

// Draws the local deformation towards the fitted affine motion so that single bad matches cannot
// pull the field far from the rest. It needs affine_ from this iteration's fit, and ratio_ sets
// the balance; a null mask means no restriction.
void HE_ALG_Registration::AffineBlend(DenseField &field, DenseField &start, unsigned char ***mask)
{
    BlendTowardsAffine(field.rows(), start.rows(), affine_, ratio_, field.X(), field.Y(), field.Z(),
                       AffineBlendRounding::WeightThenDivide, mask);
}

void HE_ALG_Registration::SmoothDeformationField(DenseField &field, AttributeGrid &templ, Definition_of_KESTRA *rec)
{
    std::printf("\n\nsmoothing ...\n");
    std::printf("total %d in the search area!\n", 26);
    std::printf("smoothing factor = %f\n", rec->DfmSmthCoeff);
    // Each call of the free function makes one pass, so DfmSmthTimes is the number of passes and 0
    // leaves the field as it is.
    for (int i = 0; i < rec->DfmSmthTimes; ++i) {
        std::printf("The %d-th time of smoothing deformation field, without edge-preserving!\n", i);
        ::SmoothDeformationField(field.rows(), templ.rows(), field.X(), field.Y(), field.Z(),
                                 rec->EdgePreservingSmthTimes, 1, rec->DfmSmthCoeff);
    }
}

// Called after the plain smoothing, and only when EdgePreservingSmthTimes is above 0. The ratio
// printed here falls from 0.75 at the start of a level towards 0.5, for example 0.59 at r = 0.8;
// it is computed for the log alone, as the smoothing receives r itself.
void HE_ALG_Registration::SmoothDeformationFieldWithEdgePreserving(DenseField &field, AttributeGrid &templ, float r,
                                                                   Definition_of_KESTRA *rec)
{
    const int E = rec->EdgePreservingSmthTimes;
    std::printf("\nEdge preserving smoothing ...\n");
    std::printf("total %d in the search area!\n", 26);
    std::printf("Hierarchical ratio in edge-preserving smoothing : %f\n",
                static_cast<float>(0.75 - 0.25 * static_cast<double>(r) * r));
    // The passes run in one call (their number also switches the ventricle rule on).
    for (int i = 0; i < E; ++i)
        std::printf("The %dth time ...\n", i);
    SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, field.rows(), templ.rows(), field.X(), field.Y(),
                                                    field.Z(), r, E);
    std::printf("End\n");
}
