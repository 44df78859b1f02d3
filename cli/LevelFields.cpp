/*
 * Writes the intermediate results of a groupwise run into the "levels" folder, relative to the
 * working directory. During a level, iterationDone collects driving-voxel marks in driving_ and,
 * if asked, writes snapshots of the fields between iterations. When the level ends, stageFinished
 * copies its fields, writes the marks and empties them for the next level's grid. Both hand a
 * common-to-subject field to writeWarped, which carries it to full size and warps the subject's
 * labels. LevelFieldOutputs lists the same names for the run record without touching the disk, so
 * a change of naming has to reach both sides.
 */
#include "LevelFields.h"

#include "BrainPointIndex.h"
#include "GroupOutputs.h"
#include "Groupwise_Def.h"
#include "OutputNames.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

const char *const kLevelFieldsDirectory = "levels";

namespace {

// Indexed by level number, coarsest first; the same number sets the grid size through the shift 2
// - level.
const char *const kLevelStems[3] = {"low", "mid", "high"};

std::string Prefix(int level, int iteration)
{
    std::string p = std::string(kLevelFieldsDirectory) + "/" + kLevelStems[level] + "_";
    // Iteration 0 stands for the level's end: Prefix(1, 0) gives "levels/mid_", Prefix(1, 5) gives
    // "levels/mid_it05_".
    if (iteration > 0) {
        char it[16];
        std::snprintf(it, sizeof it, "it%02d_", iteration);
        p += it;
    }
    return p;
}

// Iterations of a level after which a snapshot is written besides the level's end.
std::vector<int> SnapshotIterations(int iterations, int every)
{
    std::vector<int> its;
    // The level's last iteration is left out because stageFinished covers it: 10 iterations with
    // every 5 give only 5, with every 3 they give 3, 6 and 9. iterationDone applies the same rule.
    if (every > 0)
        for (int it = every; it < iterations; it += every)
            its.push_back(it);
    return its;
}

} // namespace

std::vector<std::pair<std::string, std::string>> LevelFieldOutputs(int number, const int iterations[3], int every)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int level = 0; level < 3; ++level) {
        const std::string p = Prefix(level, 0);
        out.push_back({"level_field_subject_to_common", Subj2CommonFieldName(p, number)});
        out.push_back({"level_field_common_to_subject", Common2SubjFieldName(p, number)});
        out.push_back({"level_warped_image", p + WarpedImageName(number)});
        out.push_back({"level_warped_header", p + WarpedHeaderName(number)});
        out.push_back({"level_driving_voxels", NumberedName(p, "na", number, "_driving.img")});
        for (int it : SnapshotIterations(iterations[level], every)) {
            const std::string q = Prefix(level, it);
            out.push_back({"iteration_field_subject_to_common", Subj2CommonFieldName(q, number)});
            out.push_back({"iteration_field_common_to_subject", Common2SubjFieldName(q, number)});
            out.push_back({"iteration_warped_image", q + WarpedImageName(number)});
            out.push_back({"iteration_warped_header", q + WarpedHeaderName(number)});
        }
    }
    return out;
}

// Members are initialised in declaration order, so driving_ takes its size from the parameter
// before images_ moves it away. Declaring images_ first would leave driving_ sized from a
// moved-from vector.
LevelFieldWriter::LevelFieldWriter(std::vector<std::string> images, int X, int Y, int Z, int every)
    : driving_(images.size()), images_(std::move(images)), X_(X), Y_(Y), Z_(Z), every_(every)
{
}

void LevelFieldWriter::writeWarped(int subject, const std::string &prefix, Fvector3d ***levelField, int level)
{
    // Carry the field up to full size level by level, as the engine carries
    // it between levels (displacements doubled: the confidence of the
    // workbench's settings).
    Definition_of_Groupwise carry;
    // Level 0 is a quarter of the full size, level 1 half, level 2 full: X_ = 256 gives 64, 128
    // and 256.
    int Xc = X_ >> (2 - level), Yc = Y_ >> (2 - level), Zc = Z_ >> (2 - level);
    auto field = std::make_unique<FieldVolume>(Fvector3dalloc3d(Xc, Yc, Zc), Zc, Xc);
    // Works on a copy, so the caller's field stays as it was while the local one is replaced by
    // finer ones.
    for (int z = 0; z < Zc; ++z)
        for (int x = 0; x < Xc; ++x)
            for (int y = 0; y < Yc; ++y)
                (*field)[z][x][y] = levelField[z][x][y];
    // Runs twice for level 0, once for level 1 and not at all for level 2, whose field already has
    // full size.
    for (int l = level + 1; l <= 2; ++l) {
        const int Xf = X_ >> (2 - l), Yf = Y_ >> (2 - l), Zf = Z_ >> (2 - l);
        auto fine = std::make_unique<FieldVolume>(Fvector3dalloc3d(Xf, Yf, Zf), Zf, Xf);
        UpsampleDeformationField(*field, Xc, Yc, Zc, *fine, Xf, Yf, Zf, carry);
        // The coarse volume must live until the up-sampling has read it; this move then frees it.
        field = std::move(fine);
        Xc = Xf;
        Yc = Yf;
        Zc = Zf;
    }
    UCVolume labels(UCalloc3d(X_, Y_, Z_), Z_, X_);
    ReadUCImg(ImagePathFromHeader(images_[static_cast<size_t>(subject)]).c_str(), labels, X_, Y_, Z_);
    const std::string image = prefix + WarpedImageName(subject + 1);
    SaveWarpedLabels(image.c_str(), labels, *field, X_, Y_, Z_);
    const std::string header = prefix + WarpedHeaderName(subject + 1);
    if (!WriteHeaderLike(images_[static_cast<size_t>(subject)], header))
        throw FileError(header, "cannot write the Analyze header");
}

void LevelFieldWriter::stageFinished(const RunStage &stage, double, const std::vector<PhaseTime> &)
{
    const int level = stage.index;
    if (level > 2)
        return; // the refinement stage after the levels writes the final results only
    const std::string prefix = Prefix(level, 0);
    fs::create_directories(kLevelFieldsDirectory);
    const int Xl = stage.X, Yl = stage.Y, Zl = stage.Z;
    FieldVolume c2s(Fvector3dalloc3d(Xl, Yl, Zl), Zl, Xl);
    for (int i = 0; i < static_cast<int>(images_.size()); ++i) {
        for (const bool toCommon : {true, false}) {
            const std::string from = toCommon ? Subj2CommonFieldName("", i + 1) : Common2SubjFieldName("", i + 1);
            const std::string to = toCommon ? Subj2CommonFieldName(prefix, i + 1) : Common2SubjFieldName(prefix, i + 1);
            // Without overwrite_existing the copy would throw when an earlier run left a file of
            // that name.
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        }
        ReadDeformationField(Common2SubjFieldName("", i + 1).c_str(), c2s, Xl, Yl, Zl, false);
        writeWarped(i, prefix, c2s, level);
        std::vector<unsigned char> &marks = driving_.at(static_cast<size_t>(i));
        // Leaves collected marks alone; if none were collected, it gives zeros for the whole grid,
        // so the file still has its full size.
        marks.resize(static_cast<size_t>(Xl) * Yl * Zl, 0);
        FileHandle file(NumberedName(prefix, "na", i + 1, "_driving.img").c_str(), "wb");
        file.writeExactly(marks.data(), marks.size());
        file.finish();
        // Empties the vector so that the next level's resize starts from zeros instead of keeping
        // marks laid out for this grid.
        marks.clear();
    }
}

void LevelFieldWriter::iterationDone(const IterationFields &f)
{
    if (f.iteration == 1 || f.iteration == f.iterations) {
        // The first iteration sets bits 1 and 2, a later last one bits 4 and 8. A voxel driving
        // and visited at first, then only driving at the end, holds 1 + 2 + 4 = 7.
        const unsigned char driving = f.iteration == 1 ? 1 : 4;
        for (int i = 0; i < f.subjects; ++i) {
            std::vector<unsigned char> &marks = driving_.at(static_cast<size_t>(i));
            marks.resize(static_cast<size_t>(f.X) * f.Y * f.Z, 0);
            for (int k = 0; k < f.drivingCounts[i]; ++k) {
                const Ivector3d &p = f.driving[i][k];
                // y runs fastest, then x, then z: on a grid with X = 4 and Y = 5, the point z = 1,
                // x = 2, y = 3 lies at (1 * 4 + 2) * 5 + 3 = 33.
                unsigned char &m = marks[(static_cast<size_t>(p.z) * f.X + p.x) * f.Y + p.y];
                m |= driving;
                // A stride of 3 marks entries 0, 3, 6 and so on as visited; the lower bound of 1
                // keeps the remainder from dividing by zero.
                if (k % std::max(1, f.drivingStride) == 0)
                    m |= static_cast<unsigned char>(2 * driving);
            }
        }
    }
    // every_ is tested first, so the remainder is not taken with zero.
    if (every_ <= 0 || f.iteration % every_ != 0 || f.iteration >= f.iterations)
        return;
    fs::create_directories(kLevelFieldsDirectory);
    const std::string prefix = Prefix(f.level, f.iteration);
    FieldVolume field(Fvector3dalloc3d(f.X, f.Y, f.Z), f.Z, f.X);
    for (int i = 0; i < f.subjects; ++i) {
        if (f.s2c[i]) {
            ScatterToVolume(field, f.s2c[i], f.brainPoints, f.brainPointNum, f.X, f.Y, f.Z);
            WriteDeformationField(Subj2CommonFieldName(prefix, i + 1).c_str(), field, f.X, f.Y, f.Z, false);
        }
        // Refills the volume used for the other direction; writeWarped below needs the
        // common-to-subject field in it.
        ScatterToVolume(field, f.c2s[i], f.brainPoints, f.brainPointNum, f.X, f.Y, f.Z);
        WriteDeformationField(Common2SubjFieldName(prefix, i + 1).c_str(), field, f.X, f.Y, f.Z, false);
        writeWarped(i, prefix, field, f.level);
    }
}
