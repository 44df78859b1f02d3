// orvane-bench-groupmean: speed and quality of group-mean registration.
//
// Runs the fuzzy and/or sharp group mean, directly and/or along the spanning
// tree, on a group of volumes (a generated sample group by default) and
// reports per configuration the wall time of every stage (start, each round,
// the sharp mean's closing tree round) split by phase (demons, re-warping,
// mean, distances), the mean distance of the subjects to the mean, the peak
// memory of the engine and of the largest tool process, the mean pairwise
// Dice per tissue of the label volumes before and after (labels pulled
// through the final fields, nearest neighbour), and a checksum of the results.
#include "Alg_AtlasBuilding.h"
#include "AnalyzeFileIO.h"
#include "AtlasFiles.h"
#include "OutputNames.h"
#include "BenchSupport.h"
#include "GroupInput.h"
#include "GroupMeanSettingsTable.h"
#include "OptionTable.h"
#include "ExternalTools.h"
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

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kHelp =
    "Usage: orvane-bench-groupmean [options] [SUBJECT.hdr ...]\n"
    "\n"
    "Times group-mean registration (the external demons program registers every\n"
    "subject to the mean, round after round) and measures its result: wall time\n"
    "per stage and phase, mean distance to the mean per round, peak memory, mean\n"
    "pairwise Dice per tissue before and after, and a checksum of the results.\n"
    "\n"
    "Input (one of): nothing, to generate the sample group into the work directory\n"
    "and register its grey-value volumes (subjectNN_t1), with the options of the\n"
    "generated group below; or SUBJECT.hdr ..., given headers (grey values or\n"
    "labels, one size).\n"
    "\n"
    "Labels for Dice: for NAME_t1.hdr the label volume NAME_seg.hdr beside it; a\n"
    "given NAME_seg.hdr is its own label volume. Without labels Dice is n/a.\n"
    "\n"
    ;

const char *kOutro =
    "\n"
    "The report goes to standard output, progress to standard error, and the\n"
    "engine's and tools' lines to <work>/<configuration>/engine.log.\n";

// The shared defaults with three rounds. Options starts from this, and the help text of --rounds
// takes its default from here too, so the two cannot drift apart.
GroupMeanSettings BenchSettings()
{
    GroupMeanSettings s;
    s.rounds = 3;
    return s;
}

struct Options {
    std::vector<std::string> headers;
    int subjects = 4;
    int size[3] = {80, 80, 40};
    uint64_t seed = 1;
    std::string method = "both";
    std::string tree = "no";
    // The declared settings, with fewer rounds than a real run.
    GroupMeanSettings settings = BenchSettings();
    std::string work, json;
    // Set by --subjects, --size or --seed through the last argument of add. parse uses it to
    // refuse these options beside given headers, where they would have no effect.
    bool generation = false; // an option of the generated group was given

    // Each test excludes only the opposite choice, so "both" satisfies both of a pair. With the
    // defaults, method "both" and tree "no", fuzzy(), sharp() and direct() hold and alongTree()
    // does not, which gives two runs.
    bool fuzzy() const { return method != "sharp"; }
    bool sharp() const { return method != "fuzzy"; }
    bool direct() const { return tree != "yes"; }
    bool alongTree() const { return tree != "no"; }
};

// The table keeps pointers into o and parsing writes through them, so o must outlive the table.
OptionTable optionTable(Options &o)
{
    OptionTable t(kHelp, kOutro);
    t.section("Generated group:");
    t.add("--subjects", {Integer("N", &o.subjects, 2, 99)}, "subjects of the generated group, 2 to 99 (default 4)",
          &o.generation);
    // The ranges are checked per number here; the rule X = Y ties two numbers together and is
    // checked in parse afterwards.
    t.add("--size", {Integer("X", &o.size[0], 16, 1024), Integer("Y", &o.size[1], 16, 1024),
                     Integer("Z", &o.size[2], 8, 1024)},
          "grid of the generated group, X = Y (default 80 80 40)", &o.generation);
    t.add("--seed", {Seed("S", &o.seed)}, "seed of the generated group (default 1)", &o.generation);
    t.section("Run:");
    t.add("--method", {Choice("M", &o.method, {"fuzzy", "sharp", "both"})}, "fuzzy, sharp or both (default both)");
    t.add("--tree", {Choice("T", &o.tree, {"no", "yes", "both"})},
          "no, yes or both: register directly, along the spanning\n"
          "tree, or each (default no)");
    // The range of --rounds comes from the shared declaration, so the benchmark accepts the same
    // values as the command. The option is still built by hand because its default differs from
    // the declared one.
    const SettingTable<GroupMeanSettings> &declared = GroupMeanSettingsTable();
    const SettingSpec &rounds = declared.of(&GroupMeanSettings::rounds);
    t.add("--rounds",
          {Integer("N", &o.settings.rounds, static_cast<int>(rounds.range().low),
                   static_cast<int>(rounds.range().high))},
          "rounds per run, " + rounds.rangeText() + " (default " + std::to_string(BenchSettings().rounds) + ")");
    declared.of("--demons-iterations").help("demons iterations").addTo(t, o.settings);
    t.add("--work", {Text("DIR", &o.work)},
          "keep the group and all outputs in DIR (default: a\n"
          "temporary directory, removed after)");
    t.add("--json", {Text("FILE", &o.json)}, "also write the figures as JSON");
    t.positional("SUBJECT.hdr", &o.headers);
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    // The table is a temporary, which is enough because the parsed values already sit in o when it
    // goes away.
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return false;
    if (!o.headers.empty() && o.generation)
        throw UsageError("--subjects, --size and --seed apply to the generated group only");
    if (o.size[0] != o.size[1])
        throw UsageError("--size needs square slices (X = Y)");
    return true;
}

bool endsWith(const std::string &s, const std::string &tail)
{
    // The length test must come first: the sizes are unsigned, so for a text shorter than the tail
    // the subtraction would wrap to a huge position and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The label volume that goes with an input, or "".
std::string labelsFor(const std::string &header)
{
    if (endsWith(header, "_seg.hdr"))
        return header;
    if (endsWith(header, "_t1.hdr")) {
        // 7 is the length of "_t1.hdr". For "subject01_t1.hdr", 16 characters, the first 9 are
        // kept and the result is "subject01_seg.hdr". The derived name counts only if the file
        // exists; otherwise the subject has no labels.
        const std::string seg = header.substr(0, header.size() - 7) + "_seg.hdr";
        if (fs::is_regular_file(seg))
            return seg;
    }
    return "";
}

// With RUSAGE_SELF this is the high-water mark of this process; with RUSAGE_CHILDREN it is that of
// the largest child waited for, not a sum over children. Linux reports KiB, so 204800 becomes 200
// MB. Neither mark ever falls during the life of the process.
double peakMB(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

using LabelSet = std::vector<std::unique_ptr<UCVolume>>;

// Collects the raw volume pointers without taking ownership, so set must stay alive during the
// call. out follows the order of kReportedTissues, and printRun and writeJson index it the same
// way.
void meanDice(const LabelSet &set, int X, int Y, int Z, double out[3])
{
    std::vector<unsigned char ***> volumes;
    for (const auto &v : set)
        volumes.push_back(v->get());
    for (int t = 0; t < 3; ++t)
        out[t] = MeanPairwiseDice(volumes, X, Y, Z, kReportedTissues[t].label).mean;
}

// The figures of one configuration, filled by runOne and read by printRun and writeJson. The Dice
// arrays mean something only when haveDice is set; their zeros are otherwise just initial values.
struct RunResult {
    std::string name;
    std::vector<AtlasStageReport> stages;
    double total = 0;
    int toolRuns = 0, toolFailures = 0;
    double engineMB = 0, toolMB = 0;
    bool haveDice = false;
    double diceBefore[3] = {}, diceAfter[3] = {};
    std::string checksum;
};

// Returns either a literal or buf, so the caller's buffer must live as long as the returned name
// is used. Rounds are counted from 0 in the report and from 1 in the name: round 0 reads "round
// 1".
const char *stageName(const AtlasStageReport &s, char *buf, size_t n)
{
    switch (s.kind) {
    case AtlasStageReport::Kind::Start: return "start";
    case AtlasStageReport::Kind::Final: return "closing tree";
    case AtlasStageReport::Kind::Round: break;
    }
    std::snprintf(buf, n, "round %d", s.round + 1);
    return buf;
}

// Runs one configuration from start to committed results: set up the engine's record, register
// inside a staging folder, take time and memory, hash the results, measure Dice, then commit. The
// measures read the result files by relative name, so they must come while the staging folder is
// the working directory. An exception on the way skips the commit.
RunResult runOne(bool sharp, bool tree, const std::vector<std::string> &inputs, const Options &o,
                 const fs::path &workDir, int dims[3])
{
    RunResult res;
    res.name = std::string(sharp ? "sharp" : "fuzzy") + (tree ? " + tree" : "");
    // Each method and tree combination gets a folder of its own, such as "sharp-tree", so the
    // configurations of one invocation do not overwrite each other.
    const fs::path dir = workDir / (std::string(sharp ? "sharp" : "fuzzy") + (tree ? "-tree" : ""));
    fs::create_directories(dir);

    Definition_of_Atlas def;
    def.SetImageSizeFromHeader(dims[0], dims[1], dims[2]);
    def.SubjectNum = static_cast<int>(inputs.size());
    ApplyGroupMeanSettings(o.settings, def);
    // Must follow ApplyGroupMeanSettings, which also copies the tree setting: o.settings holds the
    // declared default there, not the choice for this run.
    def.UseMST = tree;
    // The engine takes writable char pointers, so it gets copies of the names. store must not grow
    // or be changed after the pointers are taken, or they would dangle.
    std::vector<std::string> store = inputs;
    std::vector<char *> names;
    for (auto &s : store)
        names.push_back(s.data());

    // The results go the commands' road: written in a staging folder of dir
    // and moved into dir with run.json once the run and its measures are complete.
    StagedRunOptions staging;
    // The label volumes are read after the registration, so they are declared as inputs along with
    // the subjects.
    std::vector<std::string> read = inputs;
    for (const auto &h : inputs)
        if (!labelsFor(h).empty())
            read.push_back(labelsFor(h));
    staging.inputs = HeaderAndImagePaths(read);
    staging.stagedLogs = {kEngineLogName};
    StagedRun staged(dir.string(), staging);
    // From here on relative names such as the log, the mean image and the fields resolve in the
    // staging folder. That is why run makes the subject paths absolute beforehand.
    ScopedWorkingDirectory cwd(staged.staging());
    const auto start = std::chrono::steady_clock::now();
    {
        // Standard output goes to the log until this block ends, which is why the progress lines
        // below use standard error. The engine is declared after the redirection and so is
        // destroyed before it ends.
        StdoutToFile redirect(kEngineLogName, StdoutToFile::Mode::Truncate);
        Alg_AtlasBuilding engine;
        // Keeps a copy of every stage report for the final tables. The captured references are
        // valid because the engine, and the connection with it, ends within this block.
        QObject::connect(&engine, &Alg_AtlasBuilding::stageFinished, [&](const AtlasStageReport &s) {
            res.stages.push_back(s);
            char buf[32];
            std::fprintf(stderr, "  %s: %-12s %7.2f s (demons %.2f, re-warping %.2f, mean %.2f, distances %.2f)",
                         res.name.c_str(), stageName(s, buf, sizeof buf), s.seconds, s.phases.demons,
                         s.phases.rewarping, s.phases.mean, s.phases.distances);
            if (!s.distances.empty())
                std::fprintf(stderr, " mean distance %.6f spread %.6f", s.meanDistance, s.groupSpread);
            std::fprintf(stderr, "\n");
        });
        // Written with printf on purpose: under the redirection these lines land in the engine's
        // log.
        QObject::connect(&engine, &Alg_AtlasBuilding::sourceChanged,
                         [](const QString &t) { std::printf("%s\n", t.toLocal8Bit().constData()); });
        if (sharp)
            engine.SharpMeanRegistration(&def, names.data());
        else
            engine.FuzzyMeanRegistration(&def, names.data());
        // The counters belong to the engine and must be read before the block destroys it.
        res.toolRuns = engine.toolRuns();
        res.toolFailures = engine.toolFailures();
    }
    // The clock stops before hashing and Dice, so the total covers only the registration with the
    // engine's setup and teardown.
    res.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken before the label volumes are loaded and the fields converted, so this configuration's
    // Dice work is not counted in its own figures. Both marks cover the process so far: a later
    // configuration can show a peak reached by an earlier one, never a lower value.
    res.engineMB = peakMB(RUSAGE_SELF);
    res.toolMB = peakMB(RUSAGE_CHILDREN);

    // One hash over the mean image and then the warped subjects 1 to n. The order is fixed, since
    // the same files in another order would give another checksum. File names are not hashed.
    Fnv1a64 hash;
    hash.addFile(kGroupMeanImageName);
    for (size_t i = 1; i <= inputs.size(); ++i)
        hash.addFile(WarpedImageName(static_cast<int>(i)));
    res.checksum = hash.hex();

    // Labels before, and pulled through the final fields.
    std::vector<std::string> labels;
    for (const auto &h : inputs)
        labels.push_back(labelsFor(h));
    // Dice needs labels for every subject; a single missing one switches it off for the whole
    // configuration.
    res.haveDice = std::all_of(labels.begin(), labels.end(), [](const std::string &l) { return !l.empty(); });
    if (res.haveDice) {
        const int X = def.ImageSizeX, Y = def.ImageSizeY, Z = def.ImageSizeZ;
        LabelSet before, after;
        // One field buffer serves all subjects in turn; each is overwritten by the next.
        FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
        ToolOutput quiet;
        quiet.console = nullptr;
        for (size_t i = 0; i < labels.size(); ++i) {
            before.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
            ReadUCImg(ImagePathFromHeader(labels[i]).c_str(), *before.back(), X, Y, Z);
            // Every conversion writes to the same name. Removing the previous subject's file first
            // ensures that a conversion that wrote nothing cannot pass off the old field as the
            // new one.
            fs::remove(kConvertedFieldName);
            const ToolCommand m1 =
                FormatToolCommand(ToolForm::M1, {GroupMeanFieldName(static_cast<int>(i) + 1)});
            const ToolRunResult r = RunToolCommand(m1, quiet);
            if (!r.succeeded())
                throw FileError(GroupMeanFieldName(static_cast<int>(i) + 1), r.message);
            ReadDeformationField(kConvertedFieldName, field, X, Y, Z, false);
            // Warps from the untouched volume in before into a new one, so both sets are complete
            // for the comparison below. Index i matches field number i + 1.
            after.push_back(std::make_unique<UCVolume>(WarpLabelVolume(*before.back(), field, X, Y, Z), Z, X));
        }
        meanDice(before, X, Y, Z, res.diceBefore);
        meanDice(after, X, Y, Z, res.diceAfter);
    }
    RunRecord record("groupmean");
    record.setFrontEnd("orvane-bench-groupmean");
    record.setMethod(sharp ? "sharp" : "fuzzy");
    record.setImageSize(dims[0], dims[1], dims[2]);
    // o.settings is shared by all configurations and does not carry this one's method and tree
    // choice, so both are set in a copy before recording.
    GroupMeanSettings recorded = o.settings;
    recorded.useTree = tree;
    recorded.sharp = sharp;
    RecordGroupMeanSettings(record, recorded, false);
    // Comes last, after the checksum and Dice, so results appear in the configuration's folder
    // only once all measures have succeeded.
    staged.commit(record);
    return res;
}

void printRun(const RunResult &r, FILE *out)
{
    std::fprintf(out, "\nConfiguration: %s\n", r.name.c_str());
    std::fprintf(out, "  %-14s %9s %9s %11s %9s %10s %9s %14s %10s %6s\n", "stage (s)", "wall", "demons",
                 "re-warping", "mean", "distances", "other", "to the mean", "spread", "tools");
    for (const auto &s : r.stages) {
        char buf[32];
        // What the four timed phases leave unexplained. A stage of 10 s with 6 s demons, 2 s
        // re-warping, 1 s mean and 0.5 s distances shows 0.5 s here.
        const double other = s.seconds - s.phases.demons - s.phases.rewarping - s.phases.mean - s.phases.distances;
        std::fprintf(out, "  %-14s %9.2f %9.2f %11.2f %9.2f %10.2f %9.2f ", stageName(s, buf, sizeof buf),
                     s.seconds, s.phases.demons, s.phases.rewarping, s.phases.mean, s.phases.distances, other);
        // A stage without distances prints dashes of the same widths, 14 and 10, which keeps the
        // columns aligned and avoids showing a distance of 0 that was never measured.
        if (s.distances.empty())
            std::fprintf(out, "%14s %10s", "-", "-");
        else
            std::fprintf(out, "%14.6f %10.6f", s.meanDistance, s.groupSpread);
        std::fprintf(out, " %6d\n", s.toolRuns);
    }
    std::fprintf(out, "  total time:           %.2f s (%d tool runs, %d failed)\n", r.total, r.toolRuns,
                 r.toolFailures);
    std::fprintf(out, "  peak memory:          %.1f MB engine process (ru_maxrss so far), %.1f MB largest tool "
                      "process\n",
                 r.engineMB, r.toolMB);
    if (r.haveDice) {
        std::fprintf(out, "  %-21s %10s %10s\n", "mean pairwise Dice", "before", "after");
        for (int t = 0; t < 3; ++t)
            std::fprintf(out, "  %-21s %10.4f %10.4f\n", TissueTitle(kReportedTissues[t]).c_str(), r.diceBefore[t], r.diceAfter[t]);
    } else {
        std::fprintf(out, "  mean pairwise Dice:   n/a (no label volume for every subject)\n");
    }
    std::fprintf(out, "  checksum:             fnv1a64 %s (GR.img and the warped subjects)\n", r.checksum.c_str());
}

// Builds the whole text in memory and writes it once at the end. Separators are put before each
// element except the first, so no trailing comma can arise. Figures that were not measured become
// null rather than 0.
void writeJson(const std::vector<RunResult> &runs, const std::string &group, int subjects, const int dims[3],
               const Options &o, const std::string &path)
{
    std::string j = "{\n  \"tool\": \"orvane-bench-groupmean\",\n";
    j += "  \"group\": " + JsonString(group) + ",\n";
    j += "  \"subjects\": " + std::to_string(subjects) + ",\n";
    j += "  \"header_size\": [" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + ", " +
         std::to_string(dims[2]) + "],\n";
    j += "  \"rounds\": " + std::to_string(o.settings.rounds) + ",\n";
    j += "  \"threads\": " + std::to_string(omp_get_max_threads()) + ",\n";
    j += "  \"runs\": [";
    for (size_t k = 0; k < runs.size(); ++k) {
        const RunResult &r = runs[k];
        j += k ? ",\n    {" : "\n    {";
        j += "\"configuration\": " + JsonString(r.name) + ", \"total_seconds\": " + JsonNumber(r.total, 3) +
             ", \"tool_runs\": " + std::to_string(r.toolRuns) + ", \"tool_failures\": " +
             std::to_string(r.toolFailures) + ", \"engine_peak_mb\": " + JsonNumber(r.engineMB, 1) +
             ", \"tool_peak_mb\": " + JsonNumber(r.toolMB, 1) + ",\n      \"stages\": [";
        for (size_t s = 0; s < r.stages.size(); ++s) {
            const AtlasStageReport &st = r.stages[s];
            char buf[32];
            j += s ? ",\n        " : "\n        ";
            j += "{\"stage\": " + JsonString(stageName(st, buf, sizeof buf)) +
                 ", \"wall_seconds\": " + JsonNumber(st.seconds, 3) +
                 ", \"demons\": " + JsonNumber(st.phases.demons, 3) +
                 ", \"rewarping\": " + JsonNumber(st.phases.rewarping, 3) +
                 ", \"mean\": " + JsonNumber(st.phases.mean, 3) +
                 ", \"distances\": " + JsonNumber(st.phases.distances, 3) + ", \"mean_distance\": " +
                 (st.distances.empty() ? std::string("null") : JsonNumber(st.meanDistance, 8)) +
                 ", \"spread\": " + (st.distances.empty() ? std::string("null") : JsonNumber(st.groupSpread, 8)) +
                 "}";
        }
        j += "],\n      \"dice_before\": ";
        // Pass 0 completes the "dice_before" key opened above, pass 1 adds "dice_after" itself.
        // Without labels both passes write null, so the two keys are present in every run.
        for (int which = 0; which < 2; ++which) {
            if (which)
                j += ", \"dice_after\": ";
            if (!r.haveDice) {
                j += "null";
                continue;
            }
            const double *d = which ? r.diceAfter : r.diceBefore;
            j += "{";
            for (int t = 0; t < 3; ++t)
                j += std::string(t ? ", " : "") + "\"" + kReportedTissues[t].key + "\": " + JsonNumber(d[t], 6);
            j += "}";
        }
        j += ", \"checksum\": " + JsonString("fnv1a64:" + r.checksum) + "}";
    }
    j += "\n  ]\n}\n";
    WriteReportFile(path, j);
}

// Checks everything that can be refused early, then runs the configurations one after another and
// reports at the end. Nothing reaches the standard output report until all runs are complete; an
// exception in any of them ends the benchmark without tables.
int run(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    const ToolLocations where = ToolLocations::standard();
    const std::vector<std::string> tools = {"DemonsRegistration", "FieldComposer", "MhaToRaw"};
    // Done before the work directory exists, so a missing tool costs neither a generated group nor
    // a started run.
    for (const std::string &tool : tools)
        if (FindTool(tool, where).empty())
            throw UsageError(MissingToolText(tool, where));
    // Which file of each tool every run uses, with the progress lines.
    AnnounceTools(tools, where, [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    // Lives until run returns or throws. A temporary directory therefore outlasts all
    // configurations and the reports, then vanishes with the group and the outputs.
    WorkArea area(o.work);
    const fs::path work = area.path();

    std::vector<std::string> inputs;
    std::string group;
    if (o.headers.empty()) {
        PhantomGroupOptions po;
        po.subjects = o.subjects;
        po.seed = o.seed;
        po.grid = PhantomGrid::withSize(o.size[0], o.size[1], o.size[2]);
        const fs::path dir = work / "group";
        fs::create_directories(dir);
        std::fprintf(stderr, "Generating the sample group (%d subjects, %dx%dx%d) ...\n", po.subjects, po.grid.X,
                     po.grid.Y, po.grid.Z);
        PhantomGenerator(po).writeGroup(dir.string(), [](const std::string &) {});
        for (int i = 1; i <= o.subjects; ++i)
            inputs.push_back(NumberedName((dir / "").string(), "subject", i, "_t1.hdr"));
        group = "generated sample group, seed " + std::to_string(o.seed);
    } else {
        // runOne works from another directory, where a relative path given by the user would no
        // longer lead to the file.
        for (const auto &h : o.headers)
            inputs.push_back(fs::absolute(h).string());
        group = "given headers";
    }
    // The inputs and the label volumes beside them, checked as every front end checks a group.
    GroupRules rules;
    rules.levelZero = false;
    const Group checked = ReadGroup(inputs, rules);
    std::vector<std::string> labels;
    for (const auto &h : inputs)
        if (!labelsFor(h).empty())
            labels.push_back(labelsFor(h));
    // Checked only when every subject has labels, the same condition under which runOne uses them.
    // The sizes must agree because runOne allocates and reads the label volumes with the subjects'
    // dimensions, and warps them through fields of that grid.
    if (labels.size() == inputs.size()) {
        const Group labelGroup = ReadGroup(labels, rules);
        if (labelGroup.X != checked.X || labelGroup.Y != checked.Y || labelGroup.Z != checked.Z)
            throw UsageError("the label volumes' size differs from the subjects'");
    }
    int dims[3] = {checked.X, checked.Y, checked.Z};

    std::vector<RunResult> runs;
    // The order is fuzzy, fuzzy along the tree, sharp, sharp along the tree, less what the options
    // exclude. With --method sharp --tree both, two runs remain: sharp directly, then along the
    // tree.
    for (bool sharp : {false, true}) {
        if ((sharp && !o.sharp()) || (!sharp && !o.fuzzy()))
            continue;
        for (bool tree : {false, true})
            if ((tree && o.alongTree()) || (!tree && o.direct()))
                runs.push_back(runOne(sharp, tree, inputs, o, work, dims));
    }

    std::printf("ORVANE group-mean benchmark\n");
    std::printf("  group:       %s\n", group.c_str());
    std::printf("  subjects:    %zu, %dx%dx%d voxels\n", inputs.size(), dims[0], dims[1], dims[2]);
    std::printf("  rounds:      %d, demons iterations %d %d %d\n", o.settings.rounds, o.settings.demonsLow,
                o.settings.demonsMid, o.settings.demonsHigh);
    std::printf("  threads:     %d (omp_get_max_threads)\n", omp_get_max_threads());
    for (const auto &r : runs)
        printRun(r, stdout);
    // Puts the printed report out before the JSON file is tried, since writing that file may
    // throw.
    std::fflush(stdout);
    if (!o.json.empty())
        writeJson(runs, group, static_cast<int>(inputs.size()), dims, o, o.json);
    // A failed tool run does not suppress the report, but the exit status tells a calling script
    // that the figures include failures.
    for (const auto &r : runs)
        if (r.toolFailures)
            return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarkMain("orvane-bench-groupmean", run, argc, argv);
}
