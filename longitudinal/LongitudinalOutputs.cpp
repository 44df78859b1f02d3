/*
 * Works out by name which files a longitudinal run writes, without looking at the disk.
 * LongitudinalRunOutputs derives the list from the time point counts, the stems and the iteration
 * counts; contains and files then only search or flatten what it collected. Its conditions on
 * temporal fields, groupwise files and dumps mirror what the engines write, so a change there has
 * to be repeated here or a file goes unlisted.
 */
#include "LongitudinalOutputs.h"

#include "Groupwise_Def.h"
#include "OutputNames.h"
#include "StagedRun.h"

#include <algorithm>
#include <cstdio>

namespace {

// The pairwise engine's dumps of a registration of `iterations` iterations a
// level: the last iteration's field and warped labels of every sampling level
// (4, 2, 1) and its fixed-name files.
void addPairwiseDumps(std::vector<std::string> &files, int iterations)
{
    char name[64];
    // Iterations count from 0, so a registration of 50 leaves DeformationField-49.img, and the
    // loop below adds Res.img.sample4.49, Res.img.sample2.49 and Res.img.sample1.49.
    std::snprintf(name, sizeof name, "DeformationField-%d.img", iterations - 1);
    files.push_back(name);
    for (int f : {4, 2, 1}) {
        std::snprintf(name, sizeof name, "Res.img.sample%d.%d", f, iterations - 1);
        files.push_back(name);
    }
}

} // namespace

bool LongitudinalOutputs::contains(const std::string &relative) const
{
    // Names are compared as exact strings: "./a.img" does not match "a.img".
    for (const auto &t : timePoints)
        if (std::find(t.begin(), t.end(), relative) != t.end())
            return true;
    if (std::find(runFiles.begin(), runFiles.end(), relative) != runFiles.end())
        return true;
    // The added slash keeps similar names out: "linear/01_a.hdr" lies in "linear", "linear2/a.hdr"
    // does not.
    for (const std::string &f : folders)
        if (relative.rfind(f + "/", 0) == 0)
            return true;
    return false;
}

std::vector<std::string> LongitudinalOutputs::files() const
{
    std::vector<std::string> all;
    for (const auto &t : timePoints)
        all.insert(all.end(), t.begin(), t.end());
    all.insert(all.end(), runFiles.begin(), runFiles.end());
    return all;
}

LongitudinalOutputs LongitudinalRunOutputs(const std::vector<int> &counts, const std::vector<std::string> &stems,
                                           int spatialIterations, int temporalIterations, bool linear,
                                           bool temporal)
{
    LongitudinalOutputs o;
    for (const std::string &stem : stems)
        o.timePoints.push_back(TimePointOutputsAt(stem).all());

    // Every sequence writes its pairwise fields under the same names.
    const Definition_of_Groupwise record;
    // The longest sequence covers the names of the shorter ones: counts of 3 and 5 give spatial
    // frames 2 to 5 and temporal pairs 2-3, 3-4 and 4-5. No counts is handled apart because the
    // end iterator of an empty range must not be dereferenced.
    const int longest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    for (int k = 2; k <= longest; ++k)
        o.runFiles.push_back(SpatialFieldName(record.SubjectPrefix, k, record.DeformSuffix));
    for (int k = 2; temporal && k < longest; ++k)
        o.runFiles.push_back(TemporalFieldName(record.SubjectPrefix, k, k + 1, record.DeformSuffix));
    const int S = static_cast<int>(counts.size());
    if (S > 1)
        for (const std::string &name : GroupwiseOutputFiles(S))
            o.runFiles.push_back(name);

    // Diagnostic dumps: the pairwise engine's, of the spatial and (with three
    // time points or more) the temporal registrations, and the sequence
    // engine's driving points.
    if (longest >= 2) {
        // With equal iteration counts both kinds of registration use the same dump names, so the
        // second set is added only when the counts differ.
        addPairwiseDumps(o.runFiles, spatialIterations);
        if (temporal && longest >= 3 && temporalIterations != spatialIterations)
            addPairwiseDumps(o.runFiles, temporalIterations);
        for (const char *name : {"MdlImg_FocuedEdges", "objforce_kestra.txt", "objectforce.txt"})
            o.runFiles.push_back(name);
    }
    for (const char *name : {"Template_DP.img", "Obj_Driving_Point.img"})
        o.runFiles.push_back(name);
    o.folders.push_back(kDiagnosticsDirectory);

    if (linear) {
        o.runFiles.push_back("AtoB.mat");
        o.folders.push_back(kLinearInputDirectory);
    }
    o.runFiles.push_back(kLongitudinalLogName);
    o.runFiles.push_back(kRunRecordName);
    return o;
}

std::vector<std::pair<std::string, std::string>> TimePointRecordedOutputs(const std::string &stem)
{
    const TimePointOutputNames files = TimePointOutputsAt(stem);
    return {{"field_common_to_time_point", files.common2Subj},
            {"warped_image", files.warpedImage},
            {"warped_header", files.warpedHeader},
            {"field_baseline_to_time_point", files.longitudinalField}};
}
