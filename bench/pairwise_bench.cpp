// orvane-pairwise-bench: speed and quality of the pairwise attribute-matching
// registration.
//
// Registers one or more pairs (a generated sample pair by default, or given
// headers), one after another or all at once in one OpenMP loop as the
// longitudinal engine runs them, and reports per pair the wall time per level
// and per phase, the tissue overlap before and after, the share of folded
// template voxels and a checksum of the field, plus the peak memory.
#include "AnalyzeFileIO.h"
#include "BenchSupport.h"
#include "GroupInput.h"
#include "OptionTable.h"
#include "FieldJacobian.h"
#include "HE_ALG_Registration.h"
#include "PairwiseFrontEnd.h"
#include "Kestra_Def.h"
#include "Phantom.h"
#include "ProcessScope.h"
#include "StagedRun.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"
#include "overlap.h"

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kHelp =
    "Usage: orvane-pairwise-bench [options] [engine options]\n"
    "\n"
    "Times the pairwise registration (levels 0, 1, 2) and measures its result: wall\n"
    "time per level and per phase, peak memory, Dice of white matter, grey matter\n"
    "and ventricles between the template and the subject before and after (the\n"
    "subject pulled through the field by the nearest-label rule), the share of\n"
    "template tissue voxels where x -> x + field(x) folds (Jacobian determinant\n"
    "<= 0), and a checksum of every field.\n"
    "\n"
    "Input (one of): nothing, for a generated sample group whose subject01 is the\n"
    "template of every pair (the options of the generated group below), or\n"
    "--pair T.hdr S.hdr, a given pair of label volumes (repeat for more pairs).\n"
    "\n";

const char *kOutro =
    "\n"
    "Engine options are passed to every registration as the engine's argument\n"
    "vector takes them (see orvane-cli pairwise --help), e.g. -i 20,20,20 -N -B.\n"
    "The engines' diagnostic lines go to <work>/engine.log.\n";

// Holds what the command line asked for. optionTable hands out addresses of these fields, so the
// object must stay in place until parsing is over. The initial values are repeated as defaults in
// the option texts (one pair, seed 1), so the two have to be changed together.
struct Options {
    KestraCommandLine engine;
    // Filled by parse once the table has been read, then used three times: for the early check in
    // run, for each registration, and for the report's heading.
    std::vector<std::string> engineArgs;
    std::vector<std::pair<std::string, std::string>> pairs;
    int generatedPairs = 1;
    bool fullSize = false, haveSize = false;
    int sx = 0, sy = 0, sz = 0;
    uint64_t seed = 1;
    bool parallel = false;
    std::string work, json;
    bool threadsOnly = false;
    bool generation = false; // an option of the generated group was given
};

// Builds the table that writes straight into o. The pointers and the --pair callback refer to o,
// so o has to outlive the returned table.
OptionTable optionTable(Options &o)
{
    OptionTable t(kHelp, kOutro);
    t.section("Generated group:");
    t.add("--pairs", {Integer("K", &o.generatedPairs, 1, 20)},
          "K pairs: subjects 02 .. K+1 to subject01, 1 to 20 (default 1)", &o.generation);
    // This flag and --size do not set o.generation themselves; parse folds them in afterwards,
    // because it also needs to tell the two apart.
    t.flag("--full-size", &o.fullSize, "256 x 256 x 124 voxels (default 128 x 128 x 64)");
    t.add("--size", {Integer("X", &o.sx, 16, 1024), Integer("Y", &o.sy, 16, 1024), Integer("Z", &o.sz, 8, 1024)},
          "any size with square slices (X = Y)", &o.haveSize);
    t.add("--seed", {Seed("S", &o.seed)}, "seed of the generated group (default 1)", &o.generation);
    t.section("Given pairs:");
    // --pair takes two values that arrive one by one: the first is stored here, and the callback
    // for the second joins them and appends the pair. The callback's shared pointer keeps the
    // string alive after this function returns. A repeated --pair overwrites the string, which
    // does no harm because push_back has already stored a copy.
    auto templ = std::make_shared<std::string>();
    t.add("--pair",
          {Text("T.hdr", templ.get()),
           Custom("S.hdr", [&o, templ](const std::string &, const std::string &s) { o.pairs.push_back({*templ, s}); })},
          "a given pair of label volumes (repeat for more pairs)");
    t.section("Run:");
    t.flag("--parallel", &o.parallel,
           "register all pairs at once in one OpenMP loop, as the\n"
           "longitudinal engine does (default: one after another)");
    t.add("--work", {Text("DIR", &o.work)},
          "keep the group, the fields (DIR/pairNN/field) and the\n"
          "engines' files; default: a temporary directory, removed");
    t.add("--json", {Text("FILE", &o.json)}, "also write the figures as JSON");
    t.flag("--threads", &o.threadsOnly, "print the number of OpenMP threads and exit");
    o.engine.addTo(t, "Engine options (passed to every registration; defaults in brackets):");
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return false;
    // Has to follow the parsing, since the engine options are only known then.
    o.engineArgs = o.engine.arguments();
    // Leaves before the checks on combined options, so --threads prints its number even beside
    // options that would otherwise exclude each other.
    if (o.threadsOnly)
        return true;
    // From here on, generation is true if any option of the generated group was given, so the next
    // check can refuse all of them beside --pair with one test.
    o.generation = o.generation || o.fullSize || o.haveSize;
    if (!o.pairs.empty() && o.generation)
        throw UsageError("--pairs, --full-size, --size and --seed apply to the generated group only");
    if (o.fullSize && o.haveSize)
        throw UsageError("--full-size and --size exclude each other");
    if (o.haveSize && o.sx != o.sy)
        throw UsageError("--size needs square slices (X = Y)");
    return true;
}

// A label volume of the given size, read from the image beside its header.
ByteGrid readLabels(const std::string &header, int X, int Y, int Z)
{
    ByteGrid v(X, Y, Z);
    ReadUCImg(ImagePathFromHeader(header).c_str(), v.rows(), X, Y, Z);
    return v;
}

// The level's phases and, last, the time no phase covers.
std::vector<PhaseTime> phasesOf(const PairwisePhaseTimes &t)
{
    // The extra entry makes the list add up to the level's total: with a total of 10 s and phases
    // of 4 s and 5.5 s, "other" gets 0.5 s.
    std::vector<PhaseTime> phases = HE_ALG_Registration::PhaseList(t);
    double covered = 0;
    for (const PhaseTime &p : phases)
        covered += p.seconds;
    phases.push_back({"other", "other", t.total - covered});
    return phases;
}

// Filled in two steps: run sets the paths and X, Y, Z from the checked headers, then registerPair
// reads the size and fills in the rest. Levels are indexed from the coarsest (0) to the full grid
// (2), and tissues in the order of kReportedTissues.
struct PairResult {
    std::string templ, subject;
    int X = 0, Y = 0, Z = 0;
    int levelSize[3][3] = {};
    std::vector<PhaseTime> phases[3];
    double levelWall[3] = {0, 0, 0};
    double wall = 0;
    double diceBefore[3] = {0, 0, 0}, diceAfter[3] = {0, 0, 0};
    FoldingShare folds;
    std::string checksum;
};

// Registers one pair whose headers were checked (result holds its size).
void registerPair(const std::string &templHeader, const std::string &subjHeader, const Options &o,
                  const fs::path &dir, PairResult &result)
{
    const int X = result.X, Y = result.Y, Z = result.Z;
    ByteGrid templ = readLabels(templHeader, X, Y, Z), subj = readLabels(subjHeader, X, Y, Z);
    fs::create_directories(dir);

    HE_ALG_Registration engine;
    // The first four entries have the same layout as the vector that run checks beforehand, and
    // both are parsed with the same index 3. The options follow from the fifth entry on, so a
    // change of layout here must be made there too.
    std::vector<std::string> args = {"pairwise", ImagePathFromHeader(templHeader), ImagePathFromHeader(subjHeader),
                                     ""};
    args.insert(args.end(), o.engineArgs.begin(), o.engineArgs.end());
    // The size comes from the checked headers and is passed as one comma-separated value, such as
    // 128,128,64.
    args.push_back("-X");
    args.push_back(std::to_string(X) + "," + std::to_string(Y) + "," + std::to_string(Z));
    engine.ParseCommand(args, 3);
    // The engine gets row pointers into the two local grids, which therefore have to live through
    // DoMethod; they are needed again below for the overlap figures.
    engine.SetInputs({templ.rows(), subj.rows()});
    engine.SetWorkingDirectory(dir.string());
    // Only DoMethod lies between the two clock readings. Reading the volumes, writing the field
    // and measuring the result are left out of this pair's wall time.
    const auto start = std::chrono::steady_clock::now();
    engine.DoMethod();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int l = 0; l < 3; ++l) {
        result.phases[l] = phasesOf(engine.PhaseTimes(l));
        result.levelWall[l] = engine.PhaseTimes(l).total;
        // The divisor is 4, 2 and 1 for levels 0, 1 and 2, so 128x128x64 gives 32x32x16, 64x64x32
        // and 128x128x64. The cast drops any fraction: a side of 62 becomes 15 at level 0.
        const float f = static_cast<float>(1 << (2 - l));
        result.levelSize[l][0] = static_cast<int>(X / f);
        result.levelSize[l][1] = static_cast<int>(Y / f);
        result.levelSize[l][2] = static_cast<int>(Z / f);
    }

    // A reference to the engine's own result, so it may only be used while the engine exists.
    DenseField &field = engine.ResultField();
    const std::string fieldPath = (dir / "field").string();
    WriteDeformationField(fieldPath.c_str(), field.rows(), X, Y, Z, false);
    Fnv1a64 hash;
    // Hashes the raw bytes of the vectors in memory, so a difference in the last bit of a single
    // component counts as a different field. Equal checksums show that two runs agree exactly, not
    // just closely.
    hash.add(field.data(), field.size() * sizeof(Fvector3d));
    result.checksum = hash.hex();
    // Pulls the subject's labels onto the template grid. The "before" figure compares the template
    // with the unmoved subject and the "after" figure with this volume, both voxel by voxel on the
    // same X, Y, Z.
    UCVolume warped(WarpLabelVolume(subj.rows(), field.rows(), X, Y, Z), Z, X);
    for (int k = 0; k < 3; ++k) {
        result.diceBefore[k] = DiceOverlap(templ.rows(), subj.rows(), X, Y, Z, kReportedTissues[k].label);
        result.diceAfter[k] = DiceOverlap(templ.rows(), warped, X, Y, Z, kReportedTissues[k].label);
    }
    result.folds = NonPositiveJacobianShare(field.rows(), templ.rows(), X, Y, Z);
}

void printReport(const std::vector<PairResult> &results, const Options &o, const std::string &input, double total,
                 double peak, FILE *out)
{
    std::fprintf(out, "ORVANE pairwise benchmark\n");
    std::fprintf(out, "  input:       %s\n", input.c_str());
    // Each argument brings its own leading space, which is why the format below has none after the
    // colon.
    std::string engine;
    for (const auto &a : o.engineArgs)
        engine += " " + a;
    std::fprintf(out, "  engine args:%s\n", engine.empty() ? " (defaults)" : engine.c_str());
    std::fprintf(out, "  pairs:       %zu, %s\n", results.size(),
                 o.parallel ? "all at once in one OpenMP loop" : "one after another");
    std::fprintf(out, "  threads:     %d (omp_get_max_threads)\n", omp_get_max_threads());
    for (size_t p = 0; p < results.size(); ++p) {
        const PairResult &r = results[p];
        std::fprintf(out, "\nPair %zu: %s -> %s (%dx%dx%d)\n", p + 1, fs::path(r.subject).filename().c_str(),
                     fs::path(r.templ).filename().c_str(), r.X, r.Y, r.Z);
        std::fprintf(out, "  %-22s %10s %10s %10s %10s\n", "wall time (s)", "level 0", "level 1", "level 2", "total");
        char sizes[3][32];
        for (int l = 0; l < 3; ++l)
            std::snprintf(sizes[l], sizeof sizes[l], "%dx%dx%d", r.levelSize[l][0], r.levelSize[l][1],
                          r.levelSize[l][2]);
        std::fprintf(out, "  %-22s %10s %10s %10s\n", "grid", sizes[0], sizes[1], sizes[2]);
        // Row names and the row count come from level 0, and levels 1 and 2 are read at the same
        // index. The three lists must therefore have the same phases in the same order.
        for (size_t k = 0; k < r.phases[0].size(); ++k) {
            const double t[3] = {r.phases[0][k].seconds, r.phases[1][k].seconds, r.phases[2][k].seconds};
            std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", r.phases[0][k].name, t[0], t[1], t[2],
                         t[0] + t[1] + t[2]);
        }
        // Because phasesOf adds the uncovered time as a last phase, the rows above sum to this
        // one, apart from rounding.
        std::fprintf(out, "  %-22s %10.3f %10.3f %10.3f %10.3f\n", "level", r.levelWall[0], r.levelWall[1],
                     r.levelWall[2], r.levelWall[0] + r.levelWall[1] + r.levelWall[2]);
        // Measured around the whole engine call, so it also covers time spent outside the three
        // levels and can exceed the level total.
        std::fprintf(out, "  registration wall:     %.3f s\n", r.wall);
        std::fprintf(out, "  %-22s %10s %10s\n", "Dice", "before", "after");
        for (int k = 0; k < 3; ++k)
            std::fprintf(out, "  %-22s %10.4f %10.4f\n", TissueTitle(kReportedTissues[k]).c_str(), r.diceBefore[k], r.diceAfter[k]);
        std::fprintf(out, "  folded voxels:         %lld of %lld template tissue voxels (%.4f%%)\n", r.folds.folded,
                     r.folds.voxels, 100.0 * r.folds.share());
        std::fprintf(out, "  field checksum:        fnv1a64 %s\n", r.checksum.c_str());
    }
    // A mean is only printed for two or more pairs. Each pair adds its share directly: Dice values
    // of 0.8 and 0.9 add 0.4 and 0.45, giving 0.85.
    if (results.size() > 1) {
        double before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
        for (const auto &r : results)
            for (int k = 0; k < 3; ++k) {
                before[k] += r.diceBefore[k] / results.size();
                after[k] += r.diceAfter[k] / results.size();
            }
        std::fprintf(out, "\nMean over %zu pairs         before      after\n", results.size());
        for (int k = 0; k < 3; ++k)
            std::fprintf(out, "  %-22s %10.4f %10.4f\n", TissueTitle(kReportedTissues[k]).c_str(), before[k], after[k]);
    }
    // Spans the whole loop, including file reading, field writing and measuring. One after
    // another, it is therefore at least the sum of the pairs' registration times; with --parallel
    // it can be well below that sum.
    std::fprintf(out, "\nall pairs wall time:     %.3f s\n", total);
    std::fprintf(out, "peak memory:             %.1f MB (ru_maxrss of the process)\n", peak);
    std::fflush(out);
}

// Builds the whole document in memory and writes it in one call at the end. Unlike the text report
// it records the full paths of both volumes and uses the phases' keys instead of their printed
// names.
void writeJson(const std::vector<PairResult> &results, const Options &o, double total, double peak,
               const std::string &path)
{
    std::string j = "{\n  \"tool\": \"orvane-pairwise-bench\",\n";
    j += "  \"parallel\": " + std::string(o.parallel ? "true" : "false") + ",\n";
    j += "  \"threads\": " + std::to_string(omp_get_max_threads()) + ",\n";
    j += "  \"total_seconds\": " + JsonNumber(total, 4) + ",\n";
    j += "  \"peak_memory_mb\": " + JsonNumber(peak, 1) + ",\n  \"pairs\": [";
    for (size_t p = 0; p < results.size(); ++p) {
        const PairResult &r = results[p];
        j += p ? ",\n    {" : "\n    {";
        j += "\"template\": " + JsonString(r.templ) + ", \"subject\": " + JsonString(r.subject);
        j += ", \"wall_seconds\": " + JsonNumber(r.wall, 4) + ", \"levels\": [";
        for (int l = 0; l < 3; ++l) {
            // The std::string wrapper is needed: without it the expression would add two character
            // pointers, which does not compile. The separator is left out before the first level,
            // as it is for the first pair and the first tissue.
            j += std::string(l ? ", " : "") + "{\"wall_seconds\": " + JsonNumber(r.levelWall[l], 4);
            for (const PhaseTime &p : r.phases[l])
                j += std::string(", \"") + p.key + "\": " + JsonNumber(p.seconds, 4);
            j += "}";
        }
        j += "]";
        // Two passes over the same tissues: 0 writes dice_before, 1 writes dice_after.
        for (int which = 0; which < 2; ++which) {
            j += std::string(", \"dice_") + (which ? "after" : "before") + "\": {";
            for (int k = 0; k < 3; ++k)
                j += std::string(k ? ", " : "") + "\"" + kReportedTissues[k].key +
                     "\": " + JsonNumber(which ? r.diceAfter[k] : r.diceBefore[k], 6);
            j += "}";
        }
        j += ", \"folded_share\": " + JsonNumber(r.folds.share(), 8);
        j += ", \"checksum\": " + JsonString("fnv1a64:" + r.checksum) + "}";
    }
    j += "\n  ]\n}\n";
    WriteReportFile(path, j);
}

int run(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    // Answered before the work area is created, so asking for the thread count leaves nothing on
    // disk.
    if (o.threadsOnly) {
        std::printf("%d\n", omp_get_max_threads());
        return 0;
    }
    // Refuse engine options the engine would refuse, before any work.
    Definition_of_KESTRA settings;
    {
        // Placeholder names fill the positional places, since only the options matter here. The
        // parsed settings are kept beyond this block because PairwiseOutputs needs them for the
        // output check below.
        std::vector<std::string> check = {"pairwise", "t", "s", "r"};
        check.insert(check.end(), o.engineArgs.begin(), o.engineArgs.end());
        try {
            settings.ObtainParm(check, 3);
        } catch (const KestraArgumentError &e) {
            // Turned into a UsageError so that main reports it like any other wrong option.
            throw UsageError(std::string(e.what()) + " (see --help)");
        }
    }
    // Lives until run returns, so the folder outlasts the registrations, the log and the report.
    WorkArea work(o.work);
    // A copy, so that o.pairs stays empty for a generated group and the checking loop below can
    // still tell the two kinds of input apart.
    std::vector<std::pair<std::string, std::string>> pairs = o.pairs;
    std::string input = "given pairs";
    if (pairs.empty()) {
        PhantomGroupOptions po;
        // One more subject than pairs, as subject 1 is the template of each. With --pairs 3 the
        // group has 4 subjects, paired as 1-2, 1-3 and 1-4.
        po.subjects = o.generatedPairs + 1;
        po.seed = o.seed;
        if (o.fullSize)
            po.grid = PhantomGrid::fullSize();
        else if (o.haveSize)
            po.grid = PhantomGrid::withSize(o.sx, o.sy, o.sz);
        const fs::path dir = work.path() / "group";
        fs::create_directories(dir);
        // Progress messages go to stderr, which keeps stdout for the report.
        std::fprintf(stderr, "Generating the sample group (%d subjects, %dx%dx%d) ...\n", po.subjects, po.grid.X,
                     po.grid.Y, po.grid.Z);
        PhantomGenerator(po).writeGroup(dir.string(), [](const std::string &) {});
        for (int s = 2; s <= po.subjects; ++s)
            pairs.push_back({NumberedName(dir.string() + "/", "subject", 1, "_seg.hdr"),
                             NumberedName(dir.string() + "/", "subject", s, "_seg.hdr")});
        input = "generated sample group, seed " + std::to_string(o.seed);
    }
    for (auto &p : pairs) {
        p.first = fs::absolute(p.first).string();
        p.second = fs::absolute(p.second).string();
    }

    // Every pair checked before any work.
    const int n = static_cast<int>(pairs.size());
    // Given its full size before the loops, so the vector never reallocates while registrations
    // hold references to its elements.
    std::vector<PairResult> results(static_cast<size_t>(n));
    for (int p = 0; p < n; ++p) {
        const Group g = ReadPairwiseHeaders(pairs[p].first, pairs[p].second);
        if (!o.pairs.empty()) {
            // A generated pair always can be registered, and lies apart from the pairs' folders.
            CheckPairwiseVolumes(g);
            // The folder name is built exactly as in the registration call below. Both must stay
            // alike, or the check would cover a different folder from the one written to.
            RefuseUnsafeOutputs(PairwiseOutputs(settings, {"field", "", false}), HeaderAndImagePaths(g.headers()),
                                work.path() / NumberedName("", "pair", p + 1, ""), "--work or -D");
        }
        // Also hands the size to registerPair, which relies on it and does not read the headers'
        // dimensions again.
        results[p].templ = pairs[p].first;
        results[p].subject = pairs[p].second;
        results[p].X = g.X;
        results[p].Y = g.Y;
        results[p].Z = g.Z;
    }
    std::fprintf(stderr, "Registering %d pair%s %s ...\n", n, n == 1 ? "" : "s",
                 o.parallel ? "at once" : "one after another");
    const auto start = std::chrono::steady_clock::now();
    {
        // The redirection ends with this block, so stdout is restored before printReport writes to
        // it. A log left in a kept work folder by an earlier run is replaced.
        StdoutToFile redirect((work.path() / "engine.log").string(), StdoutToFile::Mode::Truncate);
        // Each pair has its own engine, its own folder and its own element of results, so the
        // iterations share no result that they write here.
        auto one = [&](int p) {
            registerPair(pairs[p].first, pairs[p].second, o, work.path() / NumberedName("", "pair", p + 1, ""),
                         results[p]);
        };
        if (o.parallel) {
            // An exception must not leave an iteration of an OpenMP loop, or the program is
            // terminated. Each pair therefore runs inside failure.run, and the failure is thrown
            // again after the loop, where main can catch it. Dynamic scheduling hands the next
            // pair to whichever thread is free, which suits pairs of unequal duration.
            ParallelFailure failure;
#pragma omp parallel for schedule(dynamic)
            for (int p = 0; p < n; ++p)
                failure.run([&] { one(p); });
            failure.rethrow();
        } else {
            // No wrapper is needed here: an exception ends the loop at the failing pair and goes
            // straight up to main.
            for (int p = 0; p < n; ++p)
                one(p);
        }
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The peak belongs to the process as a whole, so it includes generating the sample group and,
    // with --parallel, all pairs held at the same time. It is read before the report is put
    // together.
    const double peak = PeakMemoryMB();
    printReport(results, o, input, total, peak, stdout);
    if (!o.json.empty())
        writeJson(results, o, total, peak, o.json);
    return 0;
}

} // namespace

// Returns 0 for a finished run, the help and --threads, and 1 for any failure caught here.
// Handlers are tried in order, so the general std::exception one has to stay last.
int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &u) {
        std::fprintf(stderr, "orvane-pairwise-bench: %s\n", u.message.c_str());
        return 1;
    } catch (const OrvaneError &e) {
        e.printReport();
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orvane-pairwise-bench: %s\n", e.what());
        return 1;
    }
}
