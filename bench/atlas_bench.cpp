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
#include "BenchSupport.h"
#include "CliOptions.h"
#include "ExternalTools.h"
#include "Phantom.h"
#include "ProcessScope.h"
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
    "Input (one of):\n"
    "  (nothing)             generate the sample group into the work directory and\n"
    "                        register its grey-value volumes (subjectNN_t1)\n"
    "    --subjects N        subjects of the generated group (default 4)\n"
    "    --size X Y Z        grid of the generated group (default 80 80 40)\n"
    "    --seed S            seed of the generated group (default 1)\n"
    "  SUBJECT.hdr ...       given headers (grey values or labels, one size)\n"
    "\n"
    "Labels for Dice: for NAME_t1.hdr the label volume NAME_seg.hdr beside it; a\n"
    "given NAME_seg.hdr is its own label volume. Without labels Dice is n/a.\n"
    "\n"
    "Run:\n"
    "  --method M            fuzzy, sharp or both (default both)\n"
    "  --tree T              no, yes or both: register directly, along the spanning\n"
    "                        tree, or each (default no)\n"
    "  --rounds N            rounds per run (default 3)\n"
    "  --demons-iterations A B C  demons iterations (default 8 6 4)\n"
    "  --work DIR            keep the group and all outputs in DIR (default: a\n"
    "                        temporary directory, removed after)\n"
    "  --json FILE           also write the figures as JSON\n"
    "  --help                this text\n"
    "\n"
    "The report goes to standard output, progress to standard error, and the\n"
    "engine's and tools' lines to <work>/<configuration>/engine.log.\n";

struct Options {
    std::vector<std::string> headers;
    int subjects = 4;
    int size[3] = {80, 80, 40};
    bool sizeGiven = false;
    uint64_t seed = 1;
    bool fuzzy = true, sharp = true;
    bool direct = true, tree = false;
    int rounds = 3;
    int iterations[3] = {8, 6, 4};
    std::string work, json;
    bool help = false;
};

Options parse(int argc, char **argv)
{
    Options o;
    bool generation = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--subjects") {
            o.subjects = ParseInt(a, NextValue(argc, argv, i));
            generation = true;
        } else if (a == "--size") {
            RequireValues(argc, i, a, 3);
            for (int &s : o.size)
                s = ParseInt(a, NextValue(argc, argv, i));
            generation = o.sizeGiven = true;
        } else if (a == "--seed") {
            o.seed = ParseSeed(a, NextValue(argc, argv, i));
            generation = true;
        } else if (a == "--method") {
            const std::string m = NextValue(argc, argv, i);
            if (m != "fuzzy" && m != "sharp" && m != "both")
                throw UsageError{"--method expects fuzzy, sharp or both, got '" + m + "'"};
            o.fuzzy = m != "sharp";
            o.sharp = m != "fuzzy";
        } else if (a == "--tree") {
            const std::string t = NextValue(argc, argv, i);
            if (t != "no" && t != "yes" && t != "both")
                throw UsageError{"--tree expects no, yes or both, got '" + t + "'"};
            o.direct = t != "yes";
            o.tree = t != "no";
        } else if (a == "--rounds") {
            o.rounds = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--demons-iterations") {
            RequireValues(argc, i, a, 3);
            for (int &it : o.iterations)
                it = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--work") {
            o.work = NextValue(argc, argv, i);
        } else if (a == "--json") {
            o.json = NextValue(argc, argv, i);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        } else {
            o.headers.push_back(a);
        }
    }
    if (o.help)
        return o;
    if (!o.headers.empty() && generation)
        throw UsageError{"--subjects, --size and --seed apply to the generated group only"};
    if (o.subjects < 2 || o.subjects > 99)
        throw UsageError{"--subjects must be between 2 and 99"};
    if (o.size[0] < 16 || o.size[0] != o.size[1] || o.size[2] < 8 || o.size[0] > 1024 || o.size[2] > 1024)
        throw UsageError{"--size needs X = Y of 16 to 1024 and Z of 8 to 1024 voxels"};
    if (o.rounds < 0 || o.rounds > 99)
        throw UsageError{"--rounds must lie between 0 and 99"};
    for (int it : o.iterations)
        if (it < 0 || it > 99)
            throw UsageError{"--demons-iterations takes three counts between 0 and 99"};
    return o;
}

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The label volume that goes with an input, or "".
std::string labelsFor(const std::string &header)
{
    if (endsWith(header, "_seg.hdr"))
        return header;
    if (endsWith(header, "_t1.hdr")) {
        const std::string seg = header.substr(0, header.size() - 7) + "_seg.hdr";
        if (fs::is_regular_file(seg))
            return seg;
    }
    return "";
}

double peakMB(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Tissue {
    const char *name, *key;
    unsigned char label;
};
const Tissue kTissues[3] = {{"white matter (250)", "white_matter", 250},
                            {"grey matter (150)", "grey_matter", 150},
                            {"ventricles (50)", "ventricles", 50}};

using LabelSet = std::vector<std::unique_ptr<UCVolume>>;

void meanDice(const LabelSet &set, int X, int Y, int Z, double out[3])
{
    std::vector<unsigned char ***> volumes;
    for (const auto &v : set)
        volumes.push_back(v->get());
    for (int t = 0; t < 3; ++t)
        out[t] = MeanPairwiseDice(volumes, X, Y, Z, kTissues[t].label).mean;
}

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

RunResult runOne(bool sharp, bool tree, const std::vector<std::string> &inputs, const Options &o,
                 const fs::path &workDir, int dims[3])
{
    RunResult res;
    res.name = std::string(sharp ? "sharp" : "fuzzy") + (tree ? " + tree" : "");
    const fs::path dir = workDir / (std::string(sharp ? "sharp" : "fuzzy") + (tree ? "-tree" : ""));
    fs::create_directories(dir);

    Definition_of_Atlas def;
    def.SetImageSizeFromHeader(dims[0], dims[1], dims[2]);
    def.SubjectNum = static_cast<int>(inputs.size());
    def.IterationNum = o.rounds;
    def.UseMST = tree;
    def.DemonsIterLow = o.iterations[0];
    def.DemonsIterMid = o.iterations[1];
    def.DemonsIterHigh = o.iterations[2];
    std::vector<std::string> store = inputs;
    std::vector<char *> names;
    for (auto &s : store)
        names.push_back(s.data());

    ScopedWorkingDirectory cwd(dir);
    const auto start = std::chrono::steady_clock::now();
    {
        StdoutToFile redirect((dir / "engine.log").string(), StdoutToFile::Mode::Truncate);
        Alg_AtlasBuilding engine;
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
        QObject::connect(&engine, &Alg_AtlasBuilding::sourceChanged,
                         [](const QString &t) { std::printf("%s\n", t.toLocal8Bit().constData()); });
        if (sharp)
            engine.SharpMeanRegistration(&def, names.data());
        else
            engine.FuzzyMeanRegistration(&def, names.data());
        res.toolRuns = engine.toolRuns();
        res.toolFailures = engine.toolFailures();
    }
    res.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    res.engineMB = peakMB(RUSAGE_SELF);
    res.toolMB = peakMB(RUSAGE_CHILDREN);

    Fnv1a64 hash;
    hash.addFile(AtlasFiles::kMeanImage);
    for (size_t i = 1; i <= inputs.size(); ++i)
        hash.addFile(AtlasFiles::WarpedImage(static_cast<int>(i)));
    res.checksum = hash.hex();

    // Labels before, and pulled through the final fields.
    std::vector<std::string> labels;
    for (const auto &h : inputs)
        labels.push_back(labelsFor(h));
    res.haveDice = std::all_of(labels.begin(), labels.end(), [](const std::string &l) { return !l.empty(); });
    if (res.haveDice) {
        const int X = def.ImageSizeX, Y = def.ImageSizeY, Z = def.ImageSizeZ;
        LabelSet before, after;
        FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
        ToolOutput quiet;
        quiet.console = nullptr;
        for (size_t i = 0; i < labels.size(); ++i) {
            before.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
            ReadUCImg(ImagePathFromHeader(labels[i]).c_str(), *before.back(), X, Y, Z);
            fs::remove(AtlasFiles::kRawField);
            const ToolCommand m1 =
                FormatToolCommand(ToolForm::M1, {AtlasFiles::DeformationField(static_cast<int>(i) + 1)});
            const ToolRunResult r = RunToolCommand(m1, quiet);
            if (!r.succeeded())
                throw FileError(AtlasFiles::DeformationField(static_cast<int>(i) + 1), r.message);
            ReadDeformationField(AtlasFiles::kRawField, field, X, Y, Z, false);
            after.push_back(std::make_unique<UCVolume>(WarpLabelVolume(*before.back(), field, X, Y, Z), Z, X));
        }
        meanDice(before, X, Y, Z, res.diceBefore);
        meanDice(after, X, Y, Z, res.diceAfter);
    }
    return res;
}

void printRun(const RunResult &r, FILE *out)
{
    std::fprintf(out, "\nConfiguration: %s\n", r.name.c_str());
    std::fprintf(out, "  %-14s %9s %9s %11s %9s %10s %9s %14s %10s %6s\n", "stage (s)", "wall", "demons",
                 "re-warping", "mean", "distances", "other", "to the mean", "spread", "tools");
    for (const auto &s : r.stages) {
        char buf[32];
        const double other = s.seconds - s.phases.demons - s.phases.rewarping - s.phases.mean - s.phases.distances;
        std::fprintf(out, "  %-14s %9.2f %9.2f %11.2f %9.2f %10.2f %9.2f ", stageName(s, buf, sizeof buf),
                     s.seconds, s.phases.demons, s.phases.rewarping, s.phases.mean, s.phases.distances, other);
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
            std::fprintf(out, "  %-21s %10.4f %10.4f\n", kTissues[t].name, r.diceBefore[t], r.diceAfter[t]);
    } else {
        std::fprintf(out, "  mean pairwise Dice:   n/a (no label volume for every subject)\n");
    }
    std::fprintf(out, "  checksum:             fnv1a64 %s (GR.img and the warped subjects)\n", r.checksum.c_str());
}

void writeJson(const std::vector<RunResult> &runs, const std::string &group, int subjects, const int dims[3],
               const Options &o, const std::string &path)
{
    std::string j = "{\n  \"tool\": \"orvane-bench-groupmean\",\n";
    j += "  \"group\": " + JsonString(group) + ",\n";
    j += "  \"subjects\": " + std::to_string(subjects) + ",\n";
    j += "  \"header_size\": [" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + ", " +
         std::to_string(dims[2]) + "],\n";
    j += "  \"rounds\": " + std::to_string(o.rounds) + ",\n";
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
                j += std::string(t ? ", " : "") + "\"" + kTissues[t].key + "\": " + JsonNumber(d[t], 6);
            j += "}";
        }
        j += ", \"checksum\": " + JsonString("fnv1a64:" + r.checksum) + "}";
    }
    j += "\n  ]\n}\n";
    FileHandle f(path.c_str(), "w");
    f.writeExactly(j.data(), j.size());
    f.finish();
}

int run(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    if (o.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    for (const char *tool : {"DemonsRegistration", "FieldComposer", "MhaToRaw"})
        if (FindTool(tool, ToolLocations::standard()).empty())
            throw UsageError{std::string(tool) + " is not on the search path nor beside orvane-bench-groupmean"};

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
        for (const auto &h : o.headers)
            inputs.push_back(fs::absolute(h).string());
        group = "given headers";
    }
    if (inputs.size() < 2)
        throw UsageError{"group-mean registration needs at least 2 subjects"};
    int dims[3] = {0, 0, 0};
    AnalyzeFileIO io;
    for (size_t i = 0; i < inputs.size(); ++i) {
        dsr hdr;
        io.ReadHeaderFile(inputs[i].c_str(), &hdr);
        int d[3], type = 0;
        io.GetImageSize(&hdr, &d[0], &d[1], &d[2]);
        io.GetImageType(&hdr, &type);
        if (type != 2)
            throw UsageError{inputs[i] + ": not an unsigned-byte volume"};
        if (i == 0)
            std::copy(d, d + 3, dims);
        else if (d[0] != dims[0] || d[1] != dims[1] || d[2] != dims[2])
            throw UsageError{inputs[i] + ": image size differs from the first subject's"};
        RequireImageBytes(ImagePathFromHeader(inputs[i]), d[0], d[1], d[2]);
        const std::string labels = labelsFor(inputs[i]);
        if (!labels.empty())
            RequireImageBytes(ImagePathFromHeader(labels), d[0], d[1], d[2]);
    }

    std::vector<RunResult> runs;
    for (bool sharp : {false, true}) {
        if ((sharp && !o.sharp) || (!sharp && !o.fuzzy))
            continue;
        for (bool tree : {false, true})
            if ((tree && o.tree) || (!tree && o.direct))
                runs.push_back(runOne(sharp, tree, inputs, o, work, dims));
    }

    std::printf("ORVANE group-mean benchmark\n");
    std::printf("  group:       %s\n", group.c_str());
    std::printf("  subjects:    %zu, %dx%dx%d voxels\n", inputs.size(), dims[0], dims[1], dims[2]);
    std::printf("  rounds:      %d, demons iterations %d %d %d\n", o.rounds, o.iterations[0], o.iterations[1],
                o.iterations[2]);
    std::printf("  threads:     %d (omp_get_max_threads)\n", omp_get_max_threads());
    for (const auto &r : runs)
        printRun(r, stdout);
    std::fflush(stdout);
    if (!o.json.empty())
        writeJson(runs, group, static_cast<int>(inputs.size()), dims, o, o.json);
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
