/*
 * Turns a subject list that mixes Analyze headers and NIfTI images into a list of Analyze headers
 * of the same length and order. Work runs in two stages: planning reads, checks and chooses names
 * and a grid without writing, then preparing writes the volumes, the subject list and the record.
 * Both group readers follow that order and hand the resulting headers to the ordinary readers. The
 * scratch classes do the same in a temporary folder that lives as long as the object. Subjects are
 * matched by index throughout, so the plan's vectors, the record and the headers have to keep the
 * order of the list.
 */
#include "NiftiSubjects.h"

#include "PrepareRecord.h"
#include "SourceImage.h"
#include "common.h"
#include "errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char *const kPreparedFolder = "prepared";

namespace {

// Writing, removing and looking up the record all use this one name, so a change here hides the
// records of earlier runs.
const char *const kRecordName = "prepare.json";

// A prepared name for every NIfTI subject: its stem, made unique with "_2",
// "_3" ... when several subjects share one (sub-01/anat/seg.nii.gz,
// sub-02/anat/seg.nii.gz).
std::vector<std::string> UniqueStems(const std::vector<std::string> &subjects, const std::vector<bool> &nifti)
{
    // Only NIfTI subjects claim a name. The entries of Analyze subjects stay empty, which keeps
    // the result indexed like the list.
    std::set<std::string> taken;
    std::vector<std::string> stems(subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (!nifti[i])
            continue;
        const std::string base = ImageStem(subjects[i]);
        std::string stem = base;
        // Each candidate is tested against every name given so far, including suffixed ones. Stems
        // seg, seg, seg_2 become seg, seg_2 and seg_2_2, because the third finds its own name
        // already taken.
        for (int k = 2; taken.count(stem); ++k)
            stem = base + "_" + std::to_string(k);
        taken.insert(stem);
        stems[i] = stem;
    }
    return stems;
}

// Rules for the list's Analyze subjects on their own: their files and one
// size; the group's rules apply to the whole list.
GroupRules AnalyzeSubsetRules(const GroupRules &rules)
{
    // The counts are opened up because the Analyze part of a valid list may hold one subject or
    // none. The rules switched off here are applied to the complete list later, when the prepared
    // headers are read with the caller's own rules.
    GroupRules r = rules;
    r.minSubjects = 0;
    r.maxSubjects = std::numeric_limits<int>::max();
    r.squareSlices = false;
    r.levelZero = false;
    return r;
}

// The record of an Analyze subject used as it is: its own grid, in the
// workbench's axis order.
PreparedSubject AnalyzeAsPrepared(const std::string &header, bool labels)
{
    // The header alone is enough here: the record needs the geometry, not the voxel values.
    const SourceImage src = ReadSourceImage(header, false);
    PreparedSubject s;
    // Source and header are the same file, since nothing is written for this subject.
    s.source = fs::absolute(header).string();
    s.header = s.source;
    s.format = src.format;
    s.sourceSize = src.size;
    s.sourceToWorld = src.toWorld;
    s.sourceAxes = src.toWorld.axisCodes();
    s.orientationSource = src.orientationSource;
    s.image.labels = labels;
    for (int a = 0; a < 3; ++a) {
        s.image.grid.size[a] = src.size[a];
        s.image.grid.voxelSize[a] = src.toWorld.voxelSize(a);
    }
    s.image.gridToWorld = src.toWorld;
    // Voxel indices run from 0 to size - 1, so the middle lies at (size - 1) / 2, between two
    // voxels when the size is even: 256 voxels give 127.5.
    s.image.gridCentre =
        src.toWorld.apply({{(src.size[0] - 1) / 2.0, (src.size[1] - 1) / 2.0, (src.size[2] - 1) / 2.0}});
    return s;
}

// Removes the record of an earlier run unless it describes this run's
// subjects (a run again on the volumes an earlier one prepared).
void RemoveStaleRecord(const std::string &outDir, const std::vector<std::string> &headers)
{
    const fs::path record = fs::path(outDir) / kPreparedFolder / kRecordName;
    std::error_code ec;
    // A failed lookup counts as no record, so it does not stop the run.
    if (!fs::exists(record, ec))
        return;
    bool same = false;
    try {
        const PrepareRecord r = ReadPrepareRecord(record.string());
        // The counts are compared first, which keeps the index below within both lists. The loop
        // then stops at the first path that differs, so the same volumes in another order also
        // count as different.
        same = r.subjects.size() == headers.size();
        for (size_t i = 0; same && i < headers.size(); ++i)
            same = SamePath(r.subjects[i].prepared, headers[i]);
    } catch (const std::exception &) {
        // A record that cannot be read cannot be shown to describe these subjects, so it is
        // removed like one that differs.
        same = false;
    }
    if (!same)
        fs::remove(record, ec);
}

} // namespace

bool IsNiftiSubject(const std::string &path)
{
    return HasNiftiExtension(path);
}

bool HasNiftiSubjects(const std::vector<std::string> &subjects)
{
    for (const auto &s : subjects)
        if (IsNiftiSubject(s))
            return true;
    return false;
}

SubjectPlan PlanSubjects(const std::vector<std::string> &subjects, const std::string &outDir,
                         const NiftiSubjectSettings &settings, const GroupRules &rules)
{
    // Headers start as a copy of the list and only the NIfTI entries are replaced further down.
    // For a list without any, the plan returns with preparedDir empty, which is what prepares()
    // tests; reading and checking such a list is left to the caller.
    SubjectPlan plan;
    plan.subjects = subjects;
    plan.headers = subjects;
    for (const auto &s : subjects)
        plan.nifti.push_back(IsNiftiSubject(s));
    if (!HasNiftiSubjects(subjects))
        return plan;

    // Made absolute so that the planned headers do not depend on the working directory.
    const fs::path prepared = fs::absolute(fs::path(outDir) / kPreparedFolder);
    plan.preparedDir = prepared.string();
    const std::vector<std::string> stems = UniqueStems(subjects, plan.nifti);
    std::vector<std::string> analyze;
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (plan.nifti[i])
            plan.headers[i] = (prepared / (stems[i] + ".hdr")).string();
        else
            analyze.push_back(subjects[i]);
    }
    // The list as the engines will read it: its length and every path.
    CheckGroupNames(plan.headers, rules);

    // No prepared file may land on a file of the list.
    for (size_t i = 0; i < subjects.size(); ++i) {
        if (!plan.nifti[i])
            continue;
        // Preparing a subject writes a header and an image file, so both targets are compared with
        // every subject. For an Analyze subject its image file is compared too, since the list
        // names only the header. Names of four characters or fewer are not passed on to find an
        // image path.
        for (const std::string &target : {plan.headers[i], ImagePathFromHeader(plan.headers[i])})
            for (const auto &other : subjects) {
                const bool hit = SamePath(target, other) ||
                                 (!IsNiftiSubject(other) && other.size() > 4 &&
                                  SamePath(target, ImagePathFromHeader(other)));
                if (hit)
                    throw InputError(other + ": preparing " + subjects[i] + " would overwrite it (" + target +
                                     "); choose another output directory");
            }
    }

    // The Analyze subjects as they are, then the NIfTI subjects' headers.
    const Group given = ReadGroup(analyze, AnalyzeSubsetRules(rules));
    // Headers only at this point, so that names, geometry and grid can be refused before the
    // slower pass over the voxel data.
    std::vector<SourceImage> headers;
    for (size_t i = 0; i < subjects.size(); ++i)
        if (plan.nifti[i])
            headers.push_back(ReadSourceImage(subjects[i], false));

    // Size and voxel size are filled in separately, and a value asked for in the settings wins.
    // With only a size asked for, that size stays and the voxel size comes from the first Analyze
    // subject.
    GridRequest request = settings.grid;
    if (!given.subjects.empty()) {
        const GroupSubject &first = given.subjects.front();
        if (!request.size)
            request.size = std::array<int, 3>{{given.X, given.Y, given.Z}};
        if (!request.voxelSize)
            request.voxelSize = std::array<double, 3>{{first.voxelX, first.voxelY, first.voxelZ}};
        // Analyze subjects are used as they are and cannot be regridded, so a group of 181x217x181
        // cannot share a list with prepared subjects.
        if (given.X != given.Y)
            throw std::invalid_argument("the NIfTI subjects would be prepared to the Analyze subjects' size " +
                                        std::to_string(given.X) + "x" + std::to_string(given.Y) + "x" +
                                        std::to_string(given.Z) +
                                        ", but prepared grids need square slices (X = Y)");
    }
    // The list holds at least one NIfTI subject here, so front() exists. It is the first NIfTI
    // subject, not necessarily the first of the list.
    plan.grid = ChooseCommonGrid(headers.front(), request);
    CheckGroupSize(plan.grid.size[0], plan.grid.size[1], plan.grid.size[2], rules);

    // Every NIfTI subject's data: damaged or truncated files, values that are
    // not labels, images without a brain (not for a check of the headers alone).
    const LabelTable *labels = settings.labels ? &*settings.labels : nullptr;
    // With rules.images off the condition fails at once and no voxel data is read.
    for (size_t i = 0; i < subjects.size() && rules.images; ++i) {
        if (!plan.nifti[i])
            continue;
        // Each image is released at the end of its turn, so memory holds one volume at a time.
        // Preparing reads from the source path again.
        const SourceImage src = ReadSourceImage(subjects[i], true);
        try {
            CheckSourceValues(src, labels);
        } catch (const InputError &e) {
            // The hint is about the choice of label table, so without a table or a hint the
            // original exception passes on unchanged.
            if (!labels || settings.labelsHint.empty())
                throw;
            throw InputError(std::string(e.what()) + " " + settings.labelsHint);
        }
    }
    return plan;
}

void PrepareSubjects(const SubjectPlan &plan, const std::string &outDir, const NiftiSubjectSettings &settings,
                     const PrepareLog &log)
{
    if (!plan.prepares()) {
        RemoveStaleRecord(outDir, plan.headers);
        return;
    }
    std::error_code ec;
    fs::create_directories(plan.preparedDir, ec);
    // The folder itself is tested, not the return value of create_directories, which is false for
    // a folder that already exists.
    if (!fs::is_directory(plan.preparedDir))
        throw FileError(plan.preparedDir, ec ? ec.message() : "cannot create the folder of the prepared subjects");

    const LabelTable *labels = settings.labels ? &*settings.labels : nullptr;
    PrepareResult result;
    result.grid = plan.grid;
    result.labelTable = labels ? labels->name() : "";
    if (log.info)
        log.info("Preparing the NIfTI subjects into " + plan.preparedDir + " (" + std::to_string(plan.grid.size[0]) +
                 "x" + std::to_string(plan.grid.size[1]) + "x" + std::to_string(plan.grid.size[2]) + " voxels, " +
                 (labels ? "label maps, table '" + labels->name() + "'" : std::string("grey values")) + ")");
    for (size_t i = 0; i < plan.subjects.size(); ++i) {
        if (!plan.nifti[i]) {
            // Analyze subjects get an entry too, so that entry i of the record belongs to subject
            // i of the list. ScratchLabelMaps looks up grids by that place.
            result.subjects.push_back(AnalyzeAsPrepared(plan.headers[i], labels != nullptr));
            continue;
        }
        // The stem comes from the planned header, not from the source, so that a suffix such as _2
        // is kept and the volume lands where plan.headers says.
        const std::string stem = ImageStem(plan.headers[i]);
        result.subjects.push_back(PrepareSubjectFile(plan.subjects[i], plan.preparedDir, stem, plan.grid, labels, log));
    }

    const fs::path dir(plan.preparedDir);
    {
        const std::string listPath = (dir / "subjects.txt").string();
        std::ofstream list(listPath);
        for (const auto &h : plan.headers)
            list << fs::absolute(h).string() << "\n";
        // Output is buffered, so a full disk may show only at the flush. A file that could not be
        // opened is caught here as well.
        if (!list.flush())
            throw FileError(listPath, "cannot write the subject list");
    }
    // Written last, so a new record appears only after every volume it lists has been prepared.
    WritePrepareRecord((dir / kRecordName).string(), result);
}

Group ReadSubjectGroup(const std::vector<std::string> &subjects, const GroupRules &rules,
                       const std::string &outDir, const NiftiSubjectSettings &settings, const PrepareLog &log,
                       std::vector<std::string> *headers)
{
    const SubjectPlan plan = PlanSubjects(subjects, outDir, settings, rules);
    // A list without NIfTI subjects is read as it is, before anything changes.
    std::optional<Group> group;
    // Reading first means that a list the reader refuses throws before PrepareSubjects can remove
    // an earlier record.
    if (!plan.prepares())
        group = ReadGroup(subjects, rules);
    PrepareSubjects(plan, outDir, settings, log);
    if (headers)
        *headers = plan.headers;
    // A list with prepared subjects can be read only now, when the files exist, and here the
    // caller's full rules apply to all of it.
    return group ? *group : ReadGroup(plan.headers, rules);
}

Group ReadSubjectSequences(const std::vector<std::vector<std::string>> &sequences, const SequenceRules &rules,
                           const std::string &outDir, const NiftiSubjectSettings &settings, const PrepareLog &log,
                           std::vector<std::vector<std::string>> *headers)
{
    std::vector<std::string> flat;
    for (const auto &s : sequences)
        flat.insert(flat.end(), s.begin(), s.end());
    if (!HasNiftiSubjects(flat)) {
        if (headers)
            *headers = sequences;
        return ReadSequences(sequences, rules);
    }
    // The flat list below loses the borders between sequences, so their counts have to be checked
    // while they are still separate.
    CheckSequenceCounts(sequences, rules);
    // The time points as one list; the sequences' own rules follow on the
    // prepared headers.
    GroupRules list;
    list.minSubjects = 0;
    list.maxSubjects = std::numeric_limits<int>::max();
    list.maxPathBytes = rules.maxPathBytes;
    list.squareSlices = true;
    list.levelZero = sequences.size() > 1;
    list.images = rules.images;
    const SubjectPlan plan = PlanSubjects(flat, outDir, settings, list);
    std::vector<std::vector<std::string>> engine;
    // k runs on across the sequences in the order they were flattened: with 2 and 3 time points,
    // the first takes headers 0 and 1, the second 2 to 4.
    size_t k = 0;
    for (const auto &s : sequences) {
        engine.emplace_back();
        for (size_t t = 0; t < s.size(); ++t)
            engine.back().push_back(plan.headers[k++]);
    }
    PrepareSubjects(plan, outDir, settings, log);
    if (headers)
        *headers = engine;
    return ReadSequences(engine, rules);
}

ScratchSubjects::ScratchSubjects(const std::vector<std::string> &subjects, const GroupRules &rules,
                                 const NiftiSubjectSettings &settings, const PrepareLog &log)
{
    // Handled apart so that path() is not called and no temporary folder is made for a list of
    // Analyze headers.
    if (!HasNiftiSubjects(subjects)) {
        group_ = ReadGroup(subjects, rules);
        headers_ = subjects;
        return;
    }
    group_ = ReadSubjectGroup(subjects, rules, scratch_.path(), settings, log, &headers_);
}

const std::string &ScratchFolder::path()
{
    if (dir_.empty()) {
        // mkdtemp replaces the six X in place and therefore needs a writable buffer. dir_ is set
        // only after it succeeds, so the destructor has nothing to remove after a failure, and
        // later calls return the same folder.
        std::string pattern = (fs::temp_directory_path() / "orvane-prepared-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw FileError(pattern, std::strerror(errno));
        dir_ = pattern;
    }
    return dir_;
}

ScratchFolder::~ScratchFolder()
{
    if (dir_.empty())
        return;
    // The error code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PreparedHeaderOf(const std::string &source, const std::string &directory)
{
    // The directory may be a run's output directory or the prepared folder itself, so both places
    // are tried, in that order.
    for (const fs::path &record : {fs::path(directory) / kRecordName, fs::path(directory) / kPreparedFolder / kRecordName}) {
        std::error_code ec;
        if (!fs::is_regular_file(record, ec))
            continue;
        try {
            // An entry whose source is its own prepared file is an Analyze subject and is passed
            // over. The file must also still exist, as a record can outlast its volumes. An
            // unreadable record leads on to the next place.
            for (const PrepareRecordSubject &s : ReadPrepareRecord(record.string()).subjects)
                if (SamePath(s.source, source) && !SamePath(s.prepared, source) && fs::is_regular_file(s.prepared, ec))
                    return s.prepared;
        } catch (const std::exception &) {
        }
    }
    return "";
}

namespace {

// The record of a run's prepared subjects in resultsDir or its prepared/ folder.
std::optional<PrepareRecord> RunPrepareRecord(const std::string &resultsDir)
{
    // Same places and order as in PreparedHeaderOf; the first record that can be read is taken.
    for (const fs::path &record :
         {fs::path(resultsDir) / kRecordName, fs::path(resultsDir) / kPreparedFolder / kRecordName}) {
        std::error_code ec;
        if (!fs::is_regular_file(record, ec))
            continue;
        try {
            return ReadPrepareRecord(record.string());
        } catch (const std::exception &) {
        }
    }
    return std::nullopt;
}

} // namespace

ScratchLabelMaps::ScratchLabelMaps(const std::vector<std::string> &labels, const std::string &resultsDir,
                                   const NiftiSubjectSettings &settings, const PrepareLog &log)
{
    // Analyze entries keep the path they came with; only NIfTI entries are replaced below.
    headers_ = labels;
    std::vector<size_t> toPrepare;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!IsNiftiSubject(labels[i]))
            continue;
        const std::string prepared = PreparedHeaderOf(fs::absolute(labels[i]).string(), resultsDir);
        if (!prepared.empty())
            headers_[i] = prepared;
        else
            toPrepare.push_back(i);
    }
    if (toPrepare.empty())
        return;
    const std::optional<PrepareRecord> record = RunPrepareRecord(resultsDir);
    if (!record) {
        // No grid to follow: prepared as a run would have prepared them.
        std::vector<std::string> nifti;
        for (size_t i : toPrepare)
            nifti.push_back(labels[i]);
        // The caller's list may hold any number of maps, and the temporary folder's path length is
        // not the user's choice, so neither is limited here.
        GroupRules rules;
        rules.minSubjects = 0;
        rules.maxSubjects = std::numeric_limits<int>::max();
        rules.maxPathBytes = std::string::npos;
        rules.levelZero = false;
        std::vector<std::string> headers;
        ReadSubjectGroup(nifti, rules, scratch_.path(), settings, log, &headers);
        // The headers are numbered within the NIfTI subset and go back to their places in the full
        // list: with toPrepare holding 1 and 3, headers 0 and 1 go to entries 1 and 3.
        for (size_t k = 0; k < toPrepare.size(); ++k)
            headers_[toPrepare[k]] = headers[k];
        return;
    }
    // Grids are taken from the record by place in the list, so a different count would pair maps
    // with the wrong subjects or index past the end.
    if (record->subjects.size() != labels.size())
        throw InputError("the run's prepare.json lists " + std::to_string(record->subjects.size()) +
                         " subjects, but " + std::to_string(labels.size()) + " label volumes were given");
    const LabelTable *table = settings.labels ? &*settings.labels : nullptr;
    // Every map read and checked before any is written.
    std::vector<SourceImage> sources;
    for (size_t i : toPrepare) {
        sources.push_back(ReadSourceImage(labels[i], true));
        CheckSourceValues(sources.back(), table);
    }
    // Size and voxel size are common to the run, while gridToWorld differs by subject. Taking it
    // from entry i puts the map on the same voxels as that subject's prepared image.
    CommonGrid grid;
    grid.size = record->size;
    grid.voxelSize = record->voxelSize;
    for (size_t k = 0; k < toPrepare.size(); ++k) {
        const size_t i = toPrepare[k];
        const PreparedImage img = PrepareImageOnGrid(sources[k], grid, record->subjects[i].gridToWorld, table);
        if (!img.unknownLabels.empty() && log.warning)
            log.warning(labels[i] + ": label numbers not in the '" + table->name() +
                        "' table, set to background (0): " + DescribeUnknownLabels(img.unknownLabels));
        // Named by place in the list, counted from 1, so maps that share a file name do not
        // overwrite each other: the third label volume becomes label3.
        headers_[i] = WritePreparedImage(img, scratch_.path(), "label" + std::to_string(i + 1));
    }
}
