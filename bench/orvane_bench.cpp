// orvane-bench: speed and quality of the hierarchical groupwise registration.
//
// Runs the segment-based and/or intensity-based engine over the three levels on
// a group of volumes (a generated sample group by default), and reports per
// method the wall time per level and per phase, the peak memory, the mean
// pairwise Dice per tissue before and after registration, and a checksum of
// every output file so that speed work can prove it left the results alone.
#include "Alg_GroupwiseRegistration.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "BenchSupport.h"
#include "GroupInput.h"
#include "GroupwiseRun.h"
#include "GroupwiseSettingsTable.h"
#include "OptionTable.h"
#include "OutputNames.h"
#include "Groupwise_Def.h"
#include "Phantom.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"
#include "overlap.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed ahead of the option list. The rules for choosing headers described here are carried out
// by groupFromDirectory and subjectFromHeader.
const char *kIntro =
    "Usage: orvane-bench [options] [SUBJECT.hdr ...]\n"
    "\n"
    "Times the hierarchical groupwise registration (levels 0, 1, 2) and measures\n"
    "its result: wall time per level and per phase, peak memory, mean pairwise\n"
    "Dice per tissue before and after, and a checksum of all output files.\n"
    "\n"
    "Input (one of): nothing, to generate the sample group into a temporary\n"
    "directory (the first four options); --data DIR, an existing group (the\n"
    "headers listed in subjects_seg.txt and subjects_t1.txt when present, else every\n"
    "*_seg.hdr and *_t1.hdr of DIR); or SUBJECT.hdr ..., given headers (label\n"
    "volumes; a name ending in _t1.hdr is a grey-value volume), with the partner\n"
    "_seg/_t1 header beside each one used when it exists.\n"
    "\n";

// Printed after the option list. The log it mentions is opened in runMethod under the name
// kEngineLogName.
const char *kOutro =
    "\n"
    "The report goes to standard output, progress to standard error, and the\n"
    "engines' diagnostic lines to <work>/<method>/engine.log.\n";

// The command line as given. haveSize and generation record that an option was present, which the
// values cannot tell: --subjects 8 equals the default, yet it conflicts with --data.
struct Options {
    std::string data;
    std::vector<std::string> headers;
    int subjects = 8;
    bool fullSize = false;
    bool haveSize = false;
    int sx = 0, sy = 0, sz = 0;
    uint64_t seed = 1;
    std::string method = "both";
    GroupwiseSettings settings; // the workbench's unless given
    std::string preset;         // a named set of settings, as orvane-cli groupwise --preset
    int repeat = 1;
    std::string work;
    std::string json;
    bool threadsOnly = false;
    bool generation = false; // an option of the generated group was given

    // Each test excludes the other method's name, so "both" passes the two of them. The option
    // table admits no name beyond these three.
    bool segment() const { return method != "intensity"; }
    bool intensity() const { return method != "segment"; }
};

// Binds the options to members of o by address, so a table serves the one Options object it was
// built for; parse builds a second table for its second object.
OptionTable optionTable(Options &o)
{
    const int smallest = kSmallestGroupwiseSize;
    OptionTable t(kIntro, kOutro);
    t.section("Generated group:");
    // The last argument is set when the option is given. --size reports to haveSize instead, and
    // --full-size has its own flag; parse folds both into generation.
    t.add("--subjects", {Integer("N", &o.subjects, 2, 99)}, "subjects of the generated group, 2 to 99 (default 8)",
          &o.generation);
    t.flag("--full-size", &o.fullSize, "256 x 256 x 124 voxels (default 128 x 128 x 64)");
    t.add("--size",
          {Integer("X", &o.sx, smallest, 1024), Integer("Y", &o.sy, smallest, 1024),
           Integer("Z", &o.sz, smallest, 1024)},
          "any size with square slices (X = Y), 32 to 1024\nvoxels a side, for quick runs", &o.haveSize);
    t.add("--seed", {Seed("S", &o.seed)}, "seed of the generated group (default 1)", &o.generation);
    t.section("Existing group:");
    t.add("--data", {Text("DIR", &o.data)}, "an existing group (see above)");
    t.section("Run:");
    t.add("--method", {Choice("M", &o.method, {"segment", "intensity", "both"})},
          "segment, intensity or both (default both); intensity\n"
          "works on the *_t1 grey-value volumes");
    t.add("--repeat", {Integer("K", &o.repeat, 1, 100)}, "run every method K times and report medians (default 1)");
    t.add("--work", {Text("DIR", &o.work)},
          "keep the group and all outputs in DIR (created when\n"
          "missing); default: a temporary directory, removed after");
    t.add("--json", {Text("FILE", &o.json)}, "also write the figures as JSON");
    t.flag("--threads", &o.threadsOnly, "print the number of OpenMP threads the engines use and exit");
    t.section("Groupwise settings (as orvane-cli groupwise; defaults are the workbench's):");
    // Builds the placeholder for the help from the preset names, joined by a bar: two presets p
    // and q show as "p|q".
    std::string presets;
    for (const std::string &name : GroupwisePresetNames())
        presets += (presets.empty() ? "" : "|") + name;
    t.add("--preset", {Choice(presets, &o.preset, GroupwisePresetNames())}, GroupwisePresetHelp());
    // Adds the whole table of groupwise settings, so a setting declared there appears here without
    // a change to this function.
    GroupwiseSettingsTable().addTo(t, o.settings);
    t.positional("SUBJECT.hdr", &o.headers);
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return false;
    // The first pass is needed to learn the preset's name. The second reads the same command line
    // into a fresh Options that already holds the preset, so given settings win wherever they
    // stand on the line, and the remaining options are filled in again as well.
    if (!o.preset.empty()) {
        // The preset is the starting set; settings given beside it override it.
        Options withPreset;
        ApplyGroupwisePreset(o.preset, withPreset.settings);
        optionTable(withPreset).parse(argc, argv);
        o = std::move(withPreset);
    }
    // The thread count needs no input, so the checks of the input options are skipped.
    if (o.threadsOnly)
        return true;
    // Done after a preset may have replaced o, and before the checks below, which rely on it.
    o.generation = o.generation || o.fullSize || o.haveSize;
    if (!o.data.empty() && !o.headers.empty())
        throw UsageError("give either --data DIR or subject headers, not both");
    if ((!o.data.empty() || !o.headers.empty()) && o.generation)
        throw UsageError("--subjects, --full-size, --size and --seed apply to the generated group only");
    if (o.fullSize && o.haveSize)
        throw UsageError("--full-size and --size exclude each other");
    if (o.haveSize && o.sx != o.sy)
        throw UsageError("--size needs square slices (X = Y)");
    return true;
}

// ---------------------------------------------------------------- the group

struct Subject {
    std::string seg; // label volume header (may be empty)
    std::string t1;  // grey-value volume header (may be empty)
};

// The subjects in the order in which the engines number them, and the common size, which stays 0
// until checkGroup has read the volumes.
struct BenchGroup {
    std::vector<Subject> subjects;
    int X = 0, Y = 0, Z = 0;
    std::string description;

    // Takes the member to test, so one function serves both label and grey-value volumes. It is
    // true for an empty group as well, but groupFromDirectory refuses that case and the header
    // branch of run needs at least one header.
    bool allHave(std::string Subject::*field) const
    {
        return std::all_of(subjects.begin(), subjects.end(), [&](const Subject &s) { return !(s.*field).empty(); });
    }
    // Keeps the subjects' order and includes empty entries, so it is called for a field that
    // allHave has confirmed.
    std::vector<std::string> headers(std::string Subject::*field) const
    {
        std::vector<std::string> out;
        for (const auto &s : subjects)
            out.push_back(s.*field);
        return out;
    }
};

// The length test comes first: without it the subtraction would wrap around for a string shorter
// than tail.
bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The partner of a "_seg.hdr" / "_t1.hdr" header, when it exists.
std::string partner(const std::string &header, const std::string &from, const std::string &to)
{
    // A name without the expected ending has no partner, which is how a plain "p.hdr" ends up as a
    // label volume alone.
    if (!endsWith(header, from))
        return "";
    // Swaps the ending: "d/p_seg.hdr" with "_seg.hdr" and "_t1.hdr" gives "d/p_t1.hdr". An empty
    // string tells the caller that no such file exists.
    const std::string p = header.substr(0, header.size() - from.size()) + to;
    return fs::is_regular_file(p) ? p : "";
}

// Sorts a given header into label or grey-value volume by its ending and looks for the other one
// beside it.
Subject subjectFromHeader(const std::string &header)
{
    // Made absolute because the engines run in another working directory, where a relative path
    // would no longer lead to the file.
    const std::string h = fs::absolute(header).string();
    if (endsWith(h, "_t1.hdr"))
        return {partner(h, "_t1.hdr", "_seg.hdr"), h};
    return {h, partner(h, "_seg.hdr", "_t1.hdr")};
}

// Reads a subject list, one header per line. Relative entries are taken from the list's own
// folder, so a group can be moved as a whole.
std::vector<std::string> readList(const fs::path &listFile)
{
    std::ifstream in(listFile);
    if (!in)
        throw FileError::fromErrno(listFile.string());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // Removes trailing blanks and the carriage return of lists written with Windows line ends,
        // which getline leaves in the string. A line of spaces becomes empty and is skipped.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        fs::path p(line);
        if (p.is_relative())
            p = listFile.parent_path() / p;
        out.push_back(p.string());
    }
    return out;
}

// Collects the files of one folder, without its subfolders, whose names end in tail.
std::vector<std::string> globHeaders(const fs::path &dir, const std::string &tail)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file() && endsWith(e.path().filename().string(), tail))
            out.push_back(e.path().string());
    // A directory is listed in no defined order. Sorting fixes the subject numbers, and with them
    // the numbered output files and the checksum.
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the group from the lists or, without any, from the files found. Subjects with a listed
// label volume come first, followed by grey-value volumes that are not yet paired.
BenchGroup groupFromDirectory(const std::string &dir)
{
    if (!fs::is_directory(dir))
        throw UsageError("--data " + dir + ": not a directory");
    // Absolute, so that the headers from the lists and from the search are absolute too and
    // survive the change of working directory.
    const fs::path d = fs::absolute(dir);
    const fs::path segList = d / "subjects_seg.txt", t1List = d / "subjects_t1.txt";
    std::vector<std::string> segs, t1s;
    // One list is enough to switch the search off: with subjects_seg.txt alone, grey-value volumes
    // are found as partners of the listed label volumes and in no other way.
    if (fs::is_regular_file(segList) || fs::is_regular_file(t1List)) {
        if (fs::is_regular_file(segList))
            segs = readList(segList);
        if (fs::is_regular_file(t1List))
            t1s = readList(t1List);
    } else {
        segs = globHeaders(d, "_seg.hdr");
        t1s = globHeaders(d, "_t1.hdr");
    }
    BenchGroup g;
    for (const auto &s : segs)
        g.subjects.push_back({s, partner(s, "_seg.hdr", "_t1.hdr")});
    // Grey-value volumes without a label partner form their own subjects.
    for (const auto &t : t1s) {
        // Paths are compared as text. The partner of "/g/p_seg.hdr" is "/g/p_t1.hdr", so the same
        // entry in t1s is recognised and does not become a second subject.
        const bool paired = std::any_of(g.subjects.begin(), g.subjects.end(),
                                        [&](const Subject &s) { return s.t1 == t; });
        if (!paired)
            g.subjects.push_back({partner(t, "_t1.hdr", "_seg.hdr"), t});
    }
    if (g.subjects.empty())
        throw UsageError("--data " + dir + ": no *_seg.hdr or *_t1.hdr headers found");
    g.description = "data " + d.string();
    return g;
}

// Checks the group before any work, as every front end does: the volumes each
// chosen method reads, and the label volumes the Dice figures need, each form
// a group of one size that the three levels can work with.
void checkGroup(BenchGroup &g, const Options &o)
{
    // A single subject without the volume is enough to refuse, since the engine registers the
    // group as a whole.
    if (o.segment() && !g.allHave(&Subject::seg))
        throw UsageError("the segment method needs a label volume (*_seg.hdr) for every subject");
    if (o.intensity() && !g.allHave(&Subject::t1))
        throw UsageError("the intensity method needs a grey-value volume (*_t1.hdr) for every subject");
    // Reads one kind of volume as a group and compares its size with the kind read before. The
    // first call finds g.X at 0 and stores its size; the second has to match it.
    auto check = [&](std::string Subject::*field, bool square) {
        GroupRules rules;
        rules.squareSlices = square;
        const Group checked = ReadGroup(g.headers(field), rules);
        if (g.X == 0) {
            g.X = checked.X;
            g.Y = checked.Y;
            g.Z = checked.Z;
        } else if (checked.X != g.X || checked.Y != g.Y || checked.Z != g.Z) {
            throw UsageError("the label and grey-value volumes differ in size");
        }
    };
    // Also done when the intensity method runs alone, because its Dice figures warp these label
    // volumes. When some subjects lack one, the check is skipped and runMethod leaves Dice out.
    if (g.allHave(&Subject::seg))
        check(&Subject::seg, false);
    if (o.intensity())
        check(&Subject::t1, true);
}

// ---------------------------------------------------------------- runs

// The phases of the level procedure, in report order.
const std::vector<PhaseTime> kPhaseList = GroupwisePhaseList(GroupwisePhaseTimes());
// An index below kPhases means the same phase in kPhaseList and in OneRun::phases, so the engines
// have to report their phases in this order and number. It has to stay below kPhaseList, since
// objects of one file are initialised in the order of their definition.
const int kPhases = static_cast<int>(kPhaseList.size());

// The measurements of one repeat, filled by LevelTimings while the engine runs; the checksum is
// added by runMethod afterwards.
struct OneRun {
    double levelWall[3] = {0, 0, 0};
    std::vector<double> phases[3]; // per level, kPhases entries
    // The refinement stage after the levels (a stage of its own; -1: none).
    double refinementWall = -1;
    std::vector<PhaseTime> refinementPhases;
    std::string checksum;
};

// All repeats of one method with what is measured once for it. The median functions take the
// median of each figure separately, so a column need not add up: level walls 1, 2, 3 and 1, 5, 2
// s, with the third level at 0, have medians 2 and 2, while the totals 2, 7, 5 have the median 5.
struct MethodResult {
    std::string method;
    std::vector<OneRun> runs;
    int files = 0;
    uint64_t bytes = 0;
    double peakMB = 0;
    bool haveDice = false;
    double diceBefore[3] = {0, 0, 0};
    double diceAfter[3] = {0, 0, 0};
    int levelSize[3][3] = {};

    // Compares every repeat with the first. A single run is therefore stable by definition.
    bool checksumStable() const
    {
        return std::all_of(runs.begin(), runs.end(), [&](const OneRun &r) { return r.checksum == runs[0].checksum; });
    }
    double medianWall(int level) const
    {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(r.levelWall[level]);
        return Median(v);
    }
    // Expects each run to hold kPhases entries for the level; the index is not checked.
    double medianPhase(int level, int phase) const
    {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(r.phases[level][phase]);
        return Median(v);
    }
    // Level wall time not covered by the engine's phases.
    double medianOther(int level) const
    {
        std::vector<double> v;
        for (const auto &r : runs) {
            double s = 0;
            for (double p : r.phases[level])
                s += p;
            v.push_back(r.levelWall[level] - s);
        }
        return Median(v);
    }
    double medianPhaseTotal(int phase) const
    {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(r.phases[0][phase] + r.phases[1][phase] + r.phases[2][phase]);
        return Median(v);
    }
    // Subtracts the phases of all three levels from their wall times in each run: walls of 2, 3
    // and 10 s with phases adding up to 14 s leave 1 s.
    double medianOtherTotal() const
    {
        std::vector<double> v;
        for (const auto &r : runs) {
            double s = 0;
            for (int l = 0; l < 3; ++l) {
                s += r.levelWall[l];
                for (double p : r.phases[l])
                    s -= p;
            }
            v.push_back(s);
        }
        return Median(v);
    }
    // Sum of the three levels in each run, without the refinement stage, which is kept apart in
    // refinementWall.
    double medianTotal() const
    {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(r.levelWall[0] + r.levelWall[1] + r.levelWall[2]);
        return Median(v);
    }
};

using LabelSet = std::vector<std::unique_ptr<UCVolume>>;

// Plain pointers for functions that do not take the owning type. They stay valid as long as set
// does.
std::vector<unsigned char ***> raw(const LabelSet &set)
{
    std::vector<unsigned char ***> out;
    for (const auto &v : set)
        out.push_back(v->get());
    return out;
}

// Fills out in the order of kReportedTissues, the order in which both reports read it.
void meanDice(const LabelSet &set, int X, int Y, int Z, double out[3])
{
    const auto volumes = raw(set);
    for (int t = 0; t < 3; ++t)
        out[t] = MeanPairwiseDice(volumes, X, Y, Z, kReportedTissues[t].label).mean;
}

LabelSet readLabels(const std::vector<std::string> &headers, int X, int Y, int Z)
{
    LabelSet set;
    for (const auto &h : headers) {
        // The allocator takes X, Y, Z, but the owning wrapper takes Z and X. The same pair is used
        // wherever a volume is wrapped in this program.
        set.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        ReadUCImg(ImagePathFromHeader(h).c_str(), *set.back(), X, Y, Z);
    }
    return set;
}

// The benchmark's view of one run: a progress line per level on standard
// error, with the level's phases as soon as it ends (so a run cut short still
// tells where the time went), and the times kept for the report.
class LevelTimings : public RunObserver {
public:
    // Keeps a reference to run, so the OneRun has to outlive the observer; runMethod declares it
    // in the enclosing block for that reason.
    LevelTimings(OneRun &run, const std::string &label, int repeat, int repeats)
        : run_(run), label_(label), repeat_(repeat), repeats_(repeats)
    {
    }
    void stageStarted(const RunStage &s) override
    {
        // Leaves the line open: stageFinished completes it with the times. Repeats are counted
        // from 0 inside and shown from 1.
        std::fprintf(stderr, "  %s run %d/%d: level %d (%dx%dx%d) ...", label_.c_str(), repeat_ + 1, repeats_,
                     s.index, s.X, s.Y, s.Z);
        std::fflush(stderr);
    }
    void stageFinished(const RunStage &s, double seconds, const std::vector<PhaseTime> &phases) override
    {
        // Stages outside the three levels must not reach the arrays below, which have three
        // entries.
        if (s.index < 0 || s.index >= 3) {
            // The refinement stage: its own phases, reported apart from the levels'.
            run_.refinementWall = seconds;
            run_.refinementPhases = phases;
            std::fprintf(stderr, " %.2f s (", seconds);
            for (size_t p = 0; p < phases.size(); ++p)
                std::fprintf(stderr, "%s%s %.2f", p ? ", " : "", phases[p].name, phases[p].seconds);
            std::fprintf(stderr, ")\n");
            return;
        }
        run_.levelWall[s.index] = seconds;
        // Emptied first, so that a level reported again replaces its phases and the list keeps one
        // entry per phase.
        run_.phases[s.index].clear();
        std::fprintf(stderr, " %.2f s (", seconds);
        for (size_t p = 0; p < phases.size(); ++p) {
            run_.phases[s.index].push_back(phases[p].seconds);
            std::fprintf(stderr, "%s%s %.2f", p ? ", " : "", phases[p].name, phases[p].seconds);
        }
        std::fprintf(stderr, ")\n");
    }

private:
    OneRun &run_;
    std::string label_;
    int repeat_, repeats_;
};

// Runs one method o.repeat times on the same input and gathers times, checksums, memory and
// overlap. The group has to have passed checkGroup, since its size and headers are used without
// another test.
MethodResult runMethod(bool intensity, const BenchGroup &group, const Options &o, const fs::path &outDir)
{
    MethodResult result;
    result.method = intensity ? "intensity" : "segment";
    const std::vector<std::string> inputs = group.headers(intensity ? &Subject::t1 : &Subject::seg);
    const int S = static_cast<int>(inputs.size());
    fs::create_directories(outDir);

    Definition_of_Groupwise def;
    FillGroupwiseDefinition(def, o.settings, group.X, group.Y, group.Z, S);
    // Steps the definition through the levels ahead of the runs, just to note the grid size of
    // each for the report.
    for (int level = 0; level < 3; ++level) {
        SetGroupwiseLevel(def, level);
        result.levelSize[level][0] = def.LevelSizeX();
        result.levelSize[level][1] = def.LevelSizeY();
        result.levelSize[level][2] = def.LevelSizeZ();
    }

    // A copy, because the engines take char pointers that are not const. The strings must not be
    // added to or moved while names points into them.
    std::vector<std::string> nameStore = inputs;
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    // The results go the commands' road: written in a staging folder of
    // outDir (the working directory while the engines run) and moved into
    // outDir with run.json once the method's runs and measures are complete.
    StagedRunOptions staging;
    staging.inputs = HeaderAndImagePaths(inputs);
    staging.stagedLogs = {kEngineLogName};
    StagedRun staged(outDir.string(), staging);
    // From here on, bare file names mean files of the staging folder: the log, the outputs, the
    // warped images and the fields. Input headers have to be absolute by now.
    ScopedWorkingDirectory cwd(staged.staging());
    const std::vector<std::string> files = GroupwiseOutputFiles(S);
    for (int r = 0; r < o.repeat; ++r) {
        // Each repeat starts with a new OneRun and a new engine object and writes to the same file
        // names, so the files left at the end are those of the last repeat.
        OneRun run;
        {
            // The first repeat starts the log afresh and later ones append to it. The redirection
            // ends with the block, before the outputs are hashed.
            StdoutToFile redirect(kEngineLogName, r > 0 ? StdoutToFile::Mode::Append : StdoutToFile::Mode::Truncate);
            LevelTimings timings(run, result.method, r, o.repeat);
            if (intensity) {
                Alg_Intensity_GroupwiseRegistration engine;
                RunGroupwiseLevels(engine, def, names.data(), timings);
            } else {
                Alg_GroupwiseRegistration engine;
                RunGroupwiseLevels(engine, def, names.data(), timings);
            }
        }
        // Has to happen before the next repeat overwrites the files. The hash starts anew each
        // time and takes the files in the same order, so equal outputs give equal checksums.
        Fnv1a64 hash;
        uint64_t bytes = 0;
        for (const auto &f : files)
            bytes += hash.addFile(f);
        run.checksum = hash.hex();
        result.files = static_cast<int>(files.size());
        result.bytes = bytes;
        result.runs.push_back(std::move(run));
    }
    // Read before the label volumes for the Dice figures are loaded, so those do not count towards
    // the method's peak.
    result.peakMB = PeakMemoryMB();

    // Tissue overlap of the label volumes before and after registration.
    if (group.allHave(&Subject::seg)) {
        const int X = group.X, Y = group.Y, Z = group.Z;
        // The unregistered labels serve both methods as the 'before' state, and the intensity
        // branch below also warps them.
        const LabelSet before = readLabels(group.headers(&Subject::seg), X, Y, Z);
        meanDice(before, X, Y, Z, result.diceBefore);
        LabelSet after;
        if (!intensity) {
            // The engine's own warped label volumes.
            for (int i = 1; i <= S; ++i) {
                // Output files are numbered from 1 while the vectors count from 0, hence the loop
                // from 1 to S here and before[i - 1] in the other branch.
                after.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
                ReadUCImg(WarpedImageName(i).c_str(), *after.back(), X, Y, Z);
            }
        } else {
            // The labels carried through the level-2 Common2Subj fields.
            FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
            // One field buffer serves all subjects: each is read, applied and then overwritten by
            // the next, so a single field is held in memory at a time.
            for (int i = 1; i <= S; ++i) {
                ReadDeformationField(Common2SubjFieldName("", i).c_str(), field, X, Y, Z, false);
                after.push_back(std::make_unique<UCVolume>(WarpLabelVolume(*before[i - 1], field, X, Y, Z), Z, X));
            }
        }
        meanDice(after, X, Y, Z, result.diceAfter);
        result.haveDice = true;
    }
    RunRecord record("groupwise");
    record.setFrontEnd("orvane-bench");
    record.setMethod(result.method);
    record.setImageSize(group.X, group.Y, group.Z);
    RecordGroupwiseSettings(record, o.settings);
    record.setParameter("repeat", o.repeat);
    // Comes last, since the Dice step above reads its files from the staging folder and this moves
    // them out. An exception before this point means that the run is not committed.
    staged.commit(record);
    return result;
}

// ---------------------------------------------------------------- report

struct Report {
    std::string group;
    int subjects = 0;
    int X = 0, Y = 0, Z = 0;
    int iterations = 0;
    int repeat = 0;
    int threads = 0;
    // The negative start value means that the group was not generated: the text report then omits
    // the line and the JSON file holds null.
    double generation = -1; // seconds, when the group was generated
    std::vector<MethodResult> methods;
};

// Writes the table for reading. Times are medians over the repeats, the refinement stage and the
// checksum are taken from the first run, and the Dice figures describe the last one.
void printReport(const Report &rep, FILE *out)
{
    std::fprintf(out, "ORVANE groupwise benchmark\n");
    std::fprintf(out, "  group:       %s\n", rep.group.c_str());
    std::fprintf(out, "  subjects:    %d, %dx%dx%d voxels\n", rep.subjects, rep.X, rep.Y, rep.Z);
    std::fprintf(out, "  iterations:  %d per level\n", rep.iterations);
    std::fprintf(out, "  repeat:      %d (%s)\n", rep.repeat, rep.repeat > 1 ? "figures are medians" : "single run");
    std::fprintf(out, "  threads:     %d (omp_get_max_threads)\n", rep.threads);
    if (rep.generation >= 0)
        std::fprintf(out, "  generation:  %.2f s (not included below)\n", rep.generation);
    for (const auto &m : rep.methods) {
        std::fprintf(out, "\nMethod: %s\n", m.method.c_str());
        std::fprintf(out, "  %-22s %10s %10s %10s %10s\n", "wall time (s)", "level 0", "level 1", "level 2", "total");
        // The sizes are formatted first so that they can be aligned as strings; a size of
        // 1024x1024x1024 takes 14 characters and fits.
        char sizes[3][32];
        for (int l = 0; l < 3; ++l)
            std::snprintf(sizes[l], sizeof sizes[l], "%dx%dx%d", m.levelSize[l][0], m.levelSize[l][1],
                          m.levelSize[l][2]);
        std::fprintf(out, "  %-22s %10s %10s %10s\n", "grid", sizes[0], sizes[1], sizes[2]);
        for (int p = 0; p < kPhases; ++p)
            std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", kPhaseList[p].name, m.medianPhase(0, p),
                         m.medianPhase(1, p), m.medianPhase(2, p), m.medianPhaseTotal(p));
        // Phases plus this line make up the level line within a run; with several repeats the
        // three are separate medians and may differ slightly.
        std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", "other", m.medianOther(0), m.medianOther(1),
                     m.medianOther(2), m.medianOtherTotal());
        std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", "level", m.medianWall(0), m.medianWall(1),
                     m.medianWall(2), m.medianTotal());
        std::fprintf(out, "  total time:            %.3f s\n", m.medianTotal());
        // Negative when no refinement stage was reported. runs[0] exists, because --repeat is at
        // least 1.
        if (m.runs[0].refinementWall >= 0) {
            // The first run's refinement stage (not in the levels' total).
            std::fprintf(out, "  refinement stage:      %.3f s (", m.runs[0].refinementWall);
            const std::vector<PhaseTime> &rp = m.runs[0].refinementPhases;
            for (size_t p = 0; p < rp.size(); ++p)
                std::fprintf(out, "%s%s %.3f", p ? ", " : "", rp[p].name, rp[p].seconds);
            std::fprintf(out, ")\n");
        }
        std::fprintf(out, "  peak memory:           %.1f MB (ru_maxrss of the process so far)\n", m.peakMB);
        if (m.haveDice) {
            std::fprintf(out, "  %-22s %10s %10s\n", "mean pairwise Dice", "before", "after");
            for (int t = 0; t < 3; ++t)
                std::fprintf(out, "  %-22s %10.4f %10.4f\n", TissueTitle(kReportedTissues[t]).c_str(), m.diceBefore[t],
                             m.diceAfter[t]);
        } else {
            std::fprintf(out, "  mean pairwise Dice:    n/a (no label volume for every subject)\n");
        }
        std::fprintf(out, "  checksum:              fnv1a64 %s (%d files, %llu bytes)\n", m.runs[0].checksum.c_str(),
                     m.files, static_cast<unsigned long long>(m.bytes));
        // With one run there is nothing to compare, so the line is left out, while the JSON file
        // holds checksum_stable in any case.
        if (m.runs.size() > 1)
            std::fprintf(out, "  checksum stable:       %s over %zu runs\n", m.checksumStable() ? "yes" : "NO",
                         m.runs.size());
    }
    std::fflush(out);
}

// Writes the same figures for programs to read, with the phases named by key in place of their
// display name. The text is put together by hand, so separators are added before every element but
// the first.
void writeJson(const Report &rep, const std::string &path)
{
    std::string j = "{\n";
    j += "  \"tool\": \"orvane-bench\",\n";
    j += "  \"group\": " + JsonString(rep.group) + ",\n";
    j += "  \"subjects\": " + std::to_string(rep.subjects) + ",\n";
    j += "  \"size\": [" + std::to_string(rep.X) + ", " + std::to_string(rep.Y) + ", " + std::to_string(rep.Z) + "],\n";
    j += "  \"iterations\": " + std::to_string(rep.iterations) + ",\n";
    j += "  \"repeat\": " + std::to_string(rep.repeat) + ",\n";
    j += "  \"threads\": " + std::to_string(rep.threads) + ",\n";
    j += "  \"generation_seconds\": " + (rep.generation >= 0 ? JsonNumber(rep.generation, 3) : "null") + ",\n";
    j += "  \"methods\": [";
    for (size_t k = 0; k < rep.methods.size(); ++k) {
        const MethodResult &m = rep.methods[k];
        j += k ? ",\n    {\n" : "\n    {\n";
        j += "      \"method\": " + JsonString(m.method) + ",\n";
        j += "      \"levels\": [";
        for (int l = 0; l < 3; ++l) {
            j += l ? ",\n" : "\n";
            j += "        {\"level\": " + std::to_string(l) + ", \"size\": [" + std::to_string(m.levelSize[l][0]) +
                 ", " + std::to_string(m.levelSize[l][1]) + ", " + std::to_string(m.levelSize[l][2]) +
                 "], \"wall_seconds\": " + JsonNumber(m.medianWall(l), 4) + ", \"phases\": {";
            // The separator is made a std::string because two character pointers cannot be joined
            // with +.
            for (int p = 0; p < kPhases; ++p)
                j += std::string(p ? ", " : "") + "\"" + kPhaseList[p].key + "\": " + JsonNumber(m.medianPhase(l, p), 4);
            j += ", \"other\": " + JsonNumber(m.medianOther(l), 4) + "}}";
        }
        j += "\n      ],\n";
        j += "      \"phases_total\": {";
        for (int p = 0; p < kPhases; ++p)
            j += std::string(p ? ", " : "") + "\"" + kPhaseList[p].key + "\": " + JsonNumber(m.medianPhaseTotal(p), 4);
        j += ", \"other\": " + JsonNumber(m.medianOtherTotal(), 4) + "},\n";
        j += "      \"total_seconds\": " + JsonNumber(m.medianTotal(), 4) + ",\n";
        // The totals of the single repeats in the order they ran, so that their spread can be seen
        // beside the median.
        j += "      \"runs_total_seconds\": [";
        for (size_t r = 0; r < m.runs.size(); ++r)
            j += (r ? ", " : "") +
                 JsonNumber(m.runs[r].levelWall[0] + m.runs[r].levelWall[1] + m.runs[r].levelWall[2], 4);
        j += "],\n";
        j += "      \"peak_memory_mb\": " + JsonNumber(m.peakMB, 1) + ",\n";
        if (m.haveDice) {
            // Two objects of the same shape, first before and then after. Without label volumes
            // both keys are still written, as null, so a reader finds them in either case.
            for (int which = 0; which < 2; ++which) {
                const double *d = which ? m.diceAfter : m.diceBefore;
                j += std::string("      \"dice_") + (which ? "after" : "before") + "\": {";
                for (int t = 0; t < 3; ++t)
                    j += std::string(t ? ", " : "") + "\"" + kReportedTissues[t].key + "\": " + JsonNumber(d[t], 6);
                j += "},\n";
            }
        } else {
            j += "      \"dice_before\": null,\n      \"dice_after\": null,\n";
        }
        j += "      \"checksum\": " + JsonString("fnv1a64:" + m.runs[0].checksum) + ",\n";
        j += "      \"checksum_stable\": " + std::string(m.checksumStable() ? "true" : "false") + ",\n";
        j += "      \"output_files\": " + std::to_string(m.files) + ",\n";
        j += "      \"output_bytes\": " + std::to_string(m.bytes) + "\n";
        j += "    }";
    }
    j += "\n  ]\n}\n";
    WriteReportFile(path, j);
}

// Options and group are checked before the first engine starts, so a mistake shows at once. The
// report is written when all chosen methods are done.
int run(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    if (o.threadsOnly) {
        std::printf("%d\n", omp_get_max_threads());
        return 0;
    }
    // Append mode keeps the contents of an existing report until writeJson replaces them. A file
    // that did not exist is created empty and stays so if the run ends early.
    if (!o.json.empty()) {
        // Refuse an unwritable report file before hours of work.
        std::FILE *probe = std::fopen(o.json.c_str(), "a");
        if (!probe)
            throw FileError::fromErrno(o.json);
        std::fclose(probe);
    }

    WorkArea work(o.work);
    Report rep;
    // Taken after parse, so a preset's iterations, or those given beside it, are what the report
    // shows.
    rep.iterations = o.settings.iterations;
    rep.repeat = o.repeat;
    rep.threads = omp_get_max_threads();

    BenchGroup group;
    if (!o.data.empty()) {
        group = groupFromDirectory(o.data);
    } else if (!o.headers.empty()) {
        for (const auto &h : o.headers)
            group.subjects.push_back(subjectFromHeader(h));
        group.description = "given headers";
    } else {
        PhantomGroupOptions po;
        po.subjects = o.subjects;
        po.seed = o.seed;
        // Without either option the generator's default grid stays in place.
        if (o.fullSize)
            po.grid = PhantomGrid::fullSize();
        else if (o.haveSize)
            po.grid = PhantomGrid::withSize(o.sx, o.sy, o.sz);
        const fs::path dir = work.path() / "group";
        fs::create_directories(dir);
        std::fprintf(stderr, "Generating the sample group (%d subjects, %dx%dx%d) ...", po.subjects, po.grid.X,
                     po.grid.Y, po.grid.Z);
        std::fflush(stderr);
        const auto start = std::chrono::steady_clock::now();
        // The empty callback ignores the strings the generator passes, which leaves the open
        // progress line in one piece until the time is added.
        PhantomGenerator(po).writeGroup(dir.string(), [](const std::string &) {});
        rep.generation = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, " %.1f s\n", rep.generation);
        // The generated group is read back like one given with --data, so pairing and absolute
        // paths are the same. The description set there is then replaced by one that names the
        // seed.
        group = groupFromDirectory(dir.string());
        group.description = "generated sample group, seed " + std::to_string(o.seed);
    }
    // Also sets the group's size, so it has to come before the size is copied into the report and
    // before runMethod, which allocates with it.
    checkGroup(group, o);
    rep.group = group.description;
    rep.subjects = static_cast<int>(group.subjects.size());
    rep.X = group.X;
    rep.Y = group.Y;
    rep.Z = group.Z;

    // The methods run one after the other in one process and peak memory does not fall again: if
    // segment reached 900 MB and intensity needs 700, intensity also reports 900. Run a method
    // alone for a figure of its own.
    if (o.segment())
        rep.methods.push_back(runMethod(false, group, o, work.path() / "segment"));
    if (o.intensity())
        rep.methods.push_back(runMethod(true, group, o, work.path() / "intensity"));

    printReport(rep, stdout);
    if (!o.json.empty())
        writeJson(rep, o.json);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The UsageError and FileError that run lets through are passed up to this wrapper.
    return RunBenchmarkMain("orvane-bench", run, argc, argv);
}
