// orvane-bench: speed and quality of the hierarchical groupwise registration.
//
// Runs the segment-based and/or intensity-based engine over the three levels on
// a group of volumes (a generated sample group by default), and reports per
// method the wall time per level and per phase, the peak memory, the mean
// pairwise Dice per tissue before and after registration, and a checksum of
// every output file so that speed work can prove it left the results alone.
#include "AnalyzeFileIO.h"
#include "Alg_GroupwiseRegistration.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "BenchSupport.h"
#include "CliOptions.h"
#include "GroupwiseOutputs.h"
#include "Groupwise_Def.h"
#include "Phantom.h"
#include "ProcessScope.h"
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

const char *kHelp =
    "Usage: orvane-bench [options] [SUBJECT.hdr ...]\n"
    "\n"
    "Times the hierarchical groupwise registration (levels 0, 1, 2) and measures\n"
    "its result: wall time per level and per phase, peak memory, mean pairwise\n"
    "Dice per tissue before and after, and a checksum of all output files.\n"
    "\n"
    "Input (one of):\n"
    "  (nothing)            generate the sample group into a temporary directory\n"
    "    --subjects N       subjects of the generated group (default 8)\n"
    "    --full-size        256 x 256 x 124 voxels (default 128 x 128 x 64)\n"
    "    --size X Y Z       any size with square slices (X = Y), for quick runs\n"
    "    --seed S           seed of the generated group (default 1)\n"
    "  --data DIR           an existing group: the headers listed in subjects_seg.txt\n"
    "                       and subjects_t1.txt when present, else every *_seg.hdr\n"
    "                       and *_t1.hdr of DIR\n"
    "  SUBJECT.hdr ...      given headers (label volumes; a name ending in _t1.hdr is\n"
    "                       a grey-value volume); the partner _seg/_t1 header beside\n"
    "                       each one is used when it exists\n"
    "\n"
    "Run:\n"
    "  --method M           segment, intensity or both (default both); intensity\n"
    "                       works on the *_t1 grey-value volumes\n"
    "  --iterations N       iterations per level (default 20, the workbench's)\n"
    "  --repeat K           run every method K times and report medians (default 1)\n"
    "  --work DIR           keep the group and all outputs in DIR (created when\n"
    "                       missing); default: a temporary directory, removed after\n"
    "  --json FILE          also write the figures as JSON\n"
    "  --threads            print the number of OpenMP threads the engines use and exit\n"
    "  --help               this text\n"
    "\n"
    "The report goes to standard output, progress to standard error, and the\n"
    "engines' diagnostic lines to <work>/<method>/engine.log.\n";

struct Options {
    std::string data;
    std::vector<std::string> headers;
    int subjects = 8;
    bool fullSize = false;
    bool haveSize = false;
    int sx = 0, sy = 0, sz = 0;
    uint64_t seed = 1;
    bool segment = true;
    bool intensity = true;
    int iterations = 20;
    int repeat = 1;
    std::string work;
    std::string json;
    bool threadsOnly = false;
    bool help = false;
};

Options parse(int argc, char **argv)
{
    Options o;
    bool generationOption = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--data") {
            o.data = NextValue(argc, argv, i);
        } else if (a == "--subjects") {
            o.subjects = ParseInt(a, NextValue(argc, argv, i));
            generationOption = true;
        } else if (a == "--full-size") {
            o.fullSize = true;
            generationOption = true;
        } else if (a == "--size") {
            RequireValues(argc, i, a, 3);
            o.sx = ParseInt(a, NextValue(argc, argv, i));
            o.sy = ParseInt(a, NextValue(argc, argv, i));
            o.sz = ParseInt(a, NextValue(argc, argv, i));
            o.haveSize = true;
            generationOption = true;
        } else if (a == "--seed") {
            o.seed = ParseSeed(a, NextValue(argc, argv, i));
            generationOption = true;
        } else if (a == "--method") {
            const std::string m = NextValue(argc, argv, i);
            if (m == "segment") {
                o.segment = true;
                o.intensity = false;
            } else if (m == "intensity") {
                o.segment = false;
                o.intensity = true;
            } else if (m == "both") {
                o.segment = o.intensity = true;
            } else {
                throw UsageError{"--method expects segment, intensity or both, got '" + m + "'"};
            }
        } else if (a == "--iterations") {
            o.iterations = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--repeat") {
            o.repeat = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--work") {
            o.work = NextValue(argc, argv, i);
        } else if (a == "--json") {
            o.json = NextValue(argc, argv, i);
        } else if (a == "--threads") {
            o.threadsOnly = true;
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        } else {
            o.headers.push_back(a);
        }
    }
    if (o.help || o.threadsOnly)
        return o;
    if (!o.data.empty() && !o.headers.empty())
        throw UsageError{"give either --data DIR or subject headers, not both"};
    if ((!o.data.empty() || !o.headers.empty()) && generationOption)
        throw UsageError{"--subjects, --full-size, --size and --seed apply to the generated group only"};
    if (o.subjects < 2 || o.subjects > 99)
        throw UsageError{"--subjects must be between 2 and 99"};
    if (o.fullSize && o.haveSize)
        throw UsageError{"--full-size and --size exclude each other"};
    if (o.haveSize) {
        if (o.sx < 16 || o.sz < 8 || o.sx > 1024 || o.sz > 1024)
            throw UsageError{"--size needs X = Y of 16 to 1024 and Z of 8 to 1024 voxels"};
        if (o.sx != o.sy)
            throw UsageError{"--size needs square slices (X = Y)"};
    }
    if (o.iterations < 0 || o.iterations > 1000)
        throw UsageError{"--iterations must lie between 0 and 1000"};
    if (o.repeat < 1 || o.repeat > 100)
        throw UsageError{"--repeat must lie between 1 and 100"};
    return o;
}

// ---------------------------------------------------------------- the group

struct Subject {
    std::string seg; // label volume header (may be empty)
    std::string t1;  // grey-value volume header (may be empty)
};

struct Group {
    std::vector<Subject> subjects;
    int X = 0, Y = 0, Z = 0;
    std::string description;

    bool allHave(std::string Subject::*field) const
    {
        return std::all_of(subjects.begin(), subjects.end(), [&](const Subject &s) { return !(s.*field).empty(); });
    }
    std::vector<std::string> headers(std::string Subject::*field) const
    {
        std::vector<std::string> out;
        for (const auto &s : subjects)
            out.push_back(s.*field);
        return out;
    }
};

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The partner of a "_seg.hdr" / "_t1.hdr" header, when it exists.
std::string partner(const std::string &header, const std::string &from, const std::string &to)
{
    if (!endsWith(header, from))
        return "";
    const std::string p = header.substr(0, header.size() - from.size()) + to;
    return fs::is_regular_file(p) ? p : "";
}

Subject subjectFromHeader(const std::string &header)
{
    const std::string h = fs::absolute(header).string();
    if (endsWith(h, "_t1.hdr"))
        return {partner(h, "_t1.hdr", "_seg.hdr"), h};
    return {h, partner(h, "_seg.hdr", "_t1.hdr")};
}

std::vector<std::string> readList(const fs::path &listFile)
{
    std::ifstream in(listFile);
    if (!in)
        throw FileError::fromErrno(listFile.string());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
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

std::vector<std::string> globHeaders(const fs::path &dir, const std::string &tail)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file() && endsWith(e.path().filename().string(), tail))
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

Group groupFromDirectory(const std::string &dir)
{
    if (!fs::is_directory(dir))
        throw UsageError{"--data " + dir + ": not a directory"};
    const fs::path d = fs::absolute(dir);
    const fs::path segList = d / "subjects_seg.txt", t1List = d / "subjects_t1.txt";
    std::vector<std::string> segs, t1s;
    if (fs::is_regular_file(segList) || fs::is_regular_file(t1List)) {
        if (fs::is_regular_file(segList))
            segs = readList(segList);
        if (fs::is_regular_file(t1List))
            t1s = readList(t1List);
    } else {
        segs = globHeaders(d, "_seg.hdr");
        t1s = globHeaders(d, "_t1.hdr");
    }
    Group g;
    for (const auto &s : segs)
        g.subjects.push_back({s, partner(s, "_seg.hdr", "_t1.hdr")});
    // Grey-value volumes without a label partner form their own subjects.
    for (const auto &t : t1s) {
        const bool paired = std::any_of(g.subjects.begin(), g.subjects.end(),
                                        [&](const Subject &s) { return s.t1 == t; });
        if (!paired)
            g.subjects.push_back({partner(t, "_t1.hdr", "_seg.hdr"), t});
    }
    if (g.subjects.empty())
        throw UsageError{"--data " + dir + ": no *_seg.hdr or *_t1.hdr headers found"};
    g.description = "data " + d.string();
    return g;
}

// Reads every header of the group: equal sizes, unsigned bytes, whole images.
void checkGroup(Group &g)
{
    if (g.subjects.size() < 2)
        throw UsageError{"groupwise registration needs at least 2 subjects"};
    if (g.subjects.size() > 100)
        throw UsageError{"at most 100 subjects can be registered at once"};
    AnalyzeFileIO io;
    bool first = true;
    for (const auto &s : g.subjects)
        for (const std::string *h : {&s.seg, &s.t1}) {
            if (h->empty())
                continue;
            if (!fs::is_regular_file(*h))
                throw UsageError{"cannot open subject header " + *h};
            dsr hdr;
            io.ReadHeaderFile(h->c_str(), &hdr);
            int x, y, z, type;
            io.GetImageSize(&hdr, &x, &y, &z);
            io.GetImageType(&hdr, &type);
            if (x <= 0 || y <= 0 || z <= 0 || type != 2)
                throw UsageError{*h + ": not an Analyze header of an unsigned-byte volume"};
            if (first) {
                g.X = x;
                g.Y = y;
                g.Z = z;
                first = false;
            } else if (x != g.X || y != g.Y || z != g.Z) {
                throw UsageError{*h + ": image size differs from the group's " + std::to_string(g.X) + "x" +
                            std::to_string(g.Y) + "x" + std::to_string(g.Z)};
            }
            const std::string img = ImagePathFromHeader(*h);
            std::error_code ec;
            const auto size = fs::file_size(img, ec);
            if (ec)
                throw UsageError{"cannot open subject image " + img + ": " + ec.message()};
            if (size < static_cast<std::uintmax_t>(x) * y * z)
                throw UsageError{img + " is shorter than its header's size"};
        }
    if (g.X < 8 || g.Y < 8 || g.Z < 8)
        throw UsageError{"volumes must be at least 8 voxels along every axis"};
}

// ---------------------------------------------------------------- runs

constexpr int kPhases = 7;
const char *kPhaseNames[kPhases] = {"reading",   "attributes", "correspondence", "dense field",
                                    "mean removal", "inversion", "writing"};
const char *kPhaseKeys[kPhases] = {"reading",    "attributes", "correspondence", "dense_field",
                                   "mean_removal", "inversion", "writing"};

std::vector<double> phaseValues(const GroupwisePhaseTimes &t)
{
    return {t.reading, t.attributes, t.correspondence, t.denseField, t.meanRemoval, t.inversion, t.writing};
}

struct Tissue {
    const char *name;
    const char *key;
    unsigned char label;
};
const Tissue kTissues[3] = {{"white matter (250)", "white_matter", 250},
                            {"grey matter (150)", "grey_matter", 150},
                            {"ventricles (50)", "ventricles", 50}};

struct OneRun {
    double levelWall[3] = {0, 0, 0};
    std::vector<double> phases[3]; // per level, kPhases entries
    std::string checksum;
};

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
    double medianTotal() const
    {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(r.levelWall[0] + r.levelWall[1] + r.levelWall[2]);
        return Median(v);
    }
};

using LabelSet = std::vector<std::unique_ptr<UCVolume>>;

std::vector<unsigned char ***> raw(const LabelSet &set)
{
    std::vector<unsigned char ***> out;
    for (const auto &v : set)
        out.push_back(v->get());
    return out;
}

void meanDice(const LabelSet &set, int X, int Y, int Z, double out[3])
{
    const auto volumes = raw(set);
    for (int t = 0; t < 3; ++t)
        out[t] = MeanPairwiseDice(volumes, X, Y, Z, kTissues[t].label).mean;
}

LabelSet readLabels(const std::vector<std::string> &headers, int X, int Y, int Z)
{
    LabelSet set;
    for (const auto &h : headers) {
        set.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        ReadUCImg(ImagePathFromHeader(h).c_str(), *set.back(), X, Y, Z);
    }
    return set;
}

// Every output file of a run, in a fixed order: per subject its two fields and
// its warped volume.
std::vector<std::string> outputFiles(int subjects)
{
    std::vector<std::string> files;
    for (int i = 1; i <= subjects; ++i) {
        files.push_back(Subj2CommonFieldName("", i));
        files.push_back(Common2SubjFieldName("", i));
        files.push_back(WarpedImageName(i));
    }
    return files;
}

template <typename Engine>
void runLevels(Engine &engine, Definition_of_Groupwise &def, std::vector<char *> &names, OneRun &run,
               const std::string &label, int repeat, int repeats)
{
    for (int level = 0; level < 3; ++level) {
        SetGroupwiseLevel(def, level);
        engine.setProgress(0);
        engine.resetPhaseTimes();
        std::fprintf(stderr, "  %s run %d/%d: level %d (%dx%dx%d) ...", label.c_str(), repeat + 1, repeats, level,
                     def.LevelSizeX(), def.LevelSizeY(), def.LevelSizeZ());
        std::fflush(stderr);
        const auto start = std::chrono::steady_clock::now();
        engine.GroupwiseRegistration_Core(&def, names.data());
        run.levelWall[level] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.phases[level] = phaseValues(engine.phaseTimes());
        // The phases right away, so a run cut short still tells where the time went.
        std::fprintf(stderr, " %.2f s (", run.levelWall[level]);
        for (int p = 0; p < kPhases; ++p)
            std::fprintf(stderr, "%s%s %.2f", p ? ", " : "", kPhaseNames[p], run.phases[level][p]);
        std::fprintf(stderr, ")\n");
    }
}

MethodResult runMethod(bool intensity, const Group &group, const Options &o, const fs::path &outDir)
{
    MethodResult result;
    result.method = intensity ? "intensity" : "segment";
    const std::vector<std::string> inputs = group.headers(intensity ? &Subject::t1 : &Subject::seg);
    const int S = static_cast<int>(inputs.size());
    fs::create_directories(outDir);

    GroupwiseSettings settings;
    settings.iterations = o.iterations;
    Definition_of_Groupwise def;
    FillGroupwiseDefinition(def, settings, group.X, group.Y, group.Z, S);
    for (int level = 0; level < 3; ++level) {
        SetGroupwiseLevel(def, level);
        result.levelSize[level][0] = def.LevelSizeX();
        result.levelSize[level][1] = def.LevelSizeY();
        result.levelSize[level][2] = def.LevelSizeZ();
    }

    std::vector<std::string> nameStore = inputs;
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    // The warped volumes land in the working directory.
    ScopedWorkingDirectory cwd(outDir);
    const std::vector<std::string> files = outputFiles(S);
    for (int r = 0; r < o.repeat; ++r) {
        OneRun run;
        {
            StdoutToFile redirect((outDir / "engine.log").string(),
                                  r > 0 ? StdoutToFile::Mode::Append : StdoutToFile::Mode::Truncate);
            if (intensity) {
                Alg_Intensity_GroupwiseRegistration engine;
                runLevels(engine, def, names, run, result.method, r, o.repeat);
            } else {
                Alg_GroupwiseRegistration engine;
                runLevels(engine, def, names, run, result.method, r, o.repeat);
            }
        }
        Fnv1a64 hash;
        uint64_t bytes = 0;
        for (const auto &f : files)
            bytes += hash.addFile(f);
        run.checksum = hash.hex();
        result.files = static_cast<int>(files.size());
        result.bytes = bytes;
        result.runs.push_back(std::move(run));
    }
    result.peakMB = PeakMemoryMB();

    // Tissue overlap of the label volumes before and after registration.
    if (group.allHave(&Subject::seg)) {
        const int X = group.X, Y = group.Y, Z = group.Z;
        const LabelSet before = readLabels(group.headers(&Subject::seg), X, Y, Z);
        meanDice(before, X, Y, Z, result.diceBefore);
        LabelSet after;
        if (!intensity) {
            // The engine's own warped label volumes.
            for (int i = 1; i <= S; ++i) {
                after.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
                ReadUCImg(WarpedImageName(i).c_str(), *after.back(), X, Y, Z);
            }
        } else {
            // The labels carried through the level-2 Common2Subj fields.
            FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
            for (int i = 1; i <= S; ++i) {
                ReadDeformationField(Common2SubjFieldName("", i).c_str(), field, X, Y, Z, false);
                after.push_back(std::make_unique<UCVolume>(WarpLabelVolume(*before[i - 1], field, X, Y, Z), Z, X));
            }
        }
        meanDice(after, X, Y, Z, result.diceAfter);
        result.haveDice = true;
    }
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
    double generation = -1; // seconds, when the group was generated
    std::vector<MethodResult> methods;
};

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
        char sizes[3][32];
        for (int l = 0; l < 3; ++l)
            std::snprintf(sizes[l], sizeof sizes[l], "%dx%dx%d", m.levelSize[l][0], m.levelSize[l][1],
                          m.levelSize[l][2]);
        std::fprintf(out, "  %-22s %10s %10s %10s\n", "grid", sizes[0], sizes[1], sizes[2]);
        for (int p = 0; p < kPhases; ++p)
            std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", kPhaseNames[p], m.medianPhase(0, p),
                         m.medianPhase(1, p), m.medianPhase(2, p), m.medianPhaseTotal(p));
        std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", "other", m.medianOther(0), m.medianOther(1),
                     m.medianOther(2), m.medianOtherTotal());
        std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", "level", m.medianWall(0), m.medianWall(1),
                     m.medianWall(2), m.medianTotal());
        std::fprintf(out, "  total time:            %.3f s\n", m.medianTotal());
        std::fprintf(out, "  peak memory:           %.1f MB (ru_maxrss of the process so far)\n", m.peakMB);
        if (m.haveDice) {
            std::fprintf(out, "  %-22s %10s %10s\n", "mean pairwise Dice", "before", "after");
            for (int t = 0; t < 3; ++t)
                std::fprintf(out, "  %-22s %10.4f %10.4f\n", kTissues[t].name, m.diceBefore[t], m.diceAfter[t]);
        } else {
            std::fprintf(out, "  mean pairwise Dice:    n/a (no label volume for every subject)\n");
        }
        std::fprintf(out, "  checksum:              fnv1a64 %s (%d files, %llu bytes)\n", m.runs[0].checksum.c_str(),
                     m.files, static_cast<unsigned long long>(m.bytes));
        if (m.runs.size() > 1)
            std::fprintf(out, "  checksum stable:       %s over %zu runs\n", m.checksumStable() ? "yes" : "NO",
                         m.runs.size());
    }
    std::fflush(out);
}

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
            for (int p = 0; p < kPhases; ++p)
                j += std::string(p ? ", " : "") + "\"" + kPhaseKeys[p] + "\": " + JsonNumber(m.medianPhase(l, p), 4);
            j += ", \"other\": " + JsonNumber(m.medianOther(l), 4) + "}}";
        }
        j += "\n      ],\n";
        j += "      \"phases_total\": {";
        for (int p = 0; p < kPhases; ++p)
            j += std::string(p ? ", " : "") + "\"" + kPhaseKeys[p] + "\": " + JsonNumber(m.medianPhaseTotal(p), 4);
        j += ", \"other\": " + JsonNumber(m.medianOtherTotal(), 4) + "},\n";
        j += "      \"total_seconds\": " + JsonNumber(m.medianTotal(), 4) + ",\n";
        j += "      \"runs_total_seconds\": [";
        for (size_t r = 0; r < m.runs.size(); ++r)
            j += (r ? ", " : "") +
                 JsonNumber(m.runs[r].levelWall[0] + m.runs[r].levelWall[1] + m.runs[r].levelWall[2], 4);
        j += "],\n";
        j += "      \"peak_memory_mb\": " + JsonNumber(m.peakMB, 1) + ",\n";
        if (m.haveDice) {
            for (int which = 0; which < 2; ++which) {
                const double *d = which ? m.diceAfter : m.diceBefore;
                j += std::string("      \"dice_") + (which ? "after" : "before") + "\": {";
                for (int t = 0; t < 3; ++t)
                    j += std::string(t ? ", " : "") + "\"" + kTissues[t].key + "\": " + JsonNumber(d[t], 6);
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
    if (o.threadsOnly) {
        std::printf("%d\n", omp_get_max_threads());
        return 0;
    }
    if (!o.json.empty()) {
        // Refuse an unwritable report file before hours of work.
        std::FILE *probe = std::fopen(o.json.c_str(), "a");
        if (!probe)
            throw FileError::fromErrno(o.json);
        std::fclose(probe);
    }

    WorkArea work(o.work);
    Report rep;
    rep.iterations = o.iterations;
    rep.repeat = o.repeat;
    rep.threads = omp_get_max_threads();

    Group group;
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
        PhantomGenerator(po).writeGroup(dir.string(), [](const std::string &) {});
        rep.generation = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, " %.1f s\n", rep.generation);
        group = groupFromDirectory(dir.string());
        group.description = "generated sample group, seed " + std::to_string(o.seed);
    }
    checkGroup(group);
    if (o.segment && !group.allHave(&Subject::seg))
        throw UsageError{"the segment method needs a label volume (*_seg.hdr) for every subject"};
    if (o.intensity && !group.allHave(&Subject::t1))
        throw UsageError{"the intensity method needs a grey-value volume (*_t1.hdr) for every subject"};
    if (o.intensity && group.X != group.Y)
        throw UsageError{"the intensity method needs square slices (x size equal to y size)"};
    rep.group = group.description;
    rep.subjects = static_cast<int>(group.subjects.size());
    rep.X = group.X;
    rep.Y = group.Y;
    rep.Z = group.Z;

    if (o.segment)
        rep.methods.push_back(runMethod(false, group, o, work.path() / "segment"));
    if (o.intensity)
        rep.methods.push_back(runMethod(true, group, o, work.path() / "intensity"));

    printReport(rep, stdout);
    if (!o.json.empty())
        writeJson(rep, o.json);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return RunBenchmarkMain("orvane-bench", run, argc, argv);
}
