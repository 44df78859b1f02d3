// orvane-bench-longitudinal: speed and quality of the longitudinal
// registration of several sequences.
//
// Registers sequences whose true deformations are known (generated phantom
// sequences, or a folder written by orvane-cli sample, also from real label
// volumes) as orvane-cli longitudinal does, or evaluates the results of an
// earlier run, and reports the wall time of every phase, the peak memory,
// the tissue overlap before and after, how far the fields are from the truth,
// and a checksum of the results.
#include "AnalyzeFileIO.h"
#include "BenchSupport.h"
#include "ContiguousVolume.h"
#include "GroupInput.h"
#include "LongitudinalSettingsTable.h"
#include "OptionTable.h"
#include "OutputNames.h"
#include "Phantom.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "TissueLabels.h"
#include "TrilinearSampling.h"
#include "alg_multiplesequence4dregistration.h"
#include "common.h"
#include "errors.h"
#include "overlap.h"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed ahead of the option list. It states what is averaged and over which pairs, so a change
// to the loops of evaluate has to be carried over into this text.
const char *kHelp =
    "Usage: orvane-bench-longitudinal [options]\n"
    "\n"
    "Registers longitudinal sequences with known true deformations (as\n"
    "orvane-cli longitudinal does) and measures: the wall time of every phase\n"
    "(pairwise registrations of each sequence, groupwise registration of the\n"
    "baselines, composition), the peak memory, the mean Dice of white matter, grey\n"
    "matter and ventricles before and after (every time point against the other\n"
    "sequences' baselines, and every later time point against its own baseline),\n"
    "the mean distance in voxels, inside the brain, between the anatomical points\n"
    "the fields say correspond and the truth, and a checksum of the results.\n"
    "\n"
    "Input (one of): nothing, for generated phantom sequences (options below), or\n"
    "--data DIR, a folder written by 'orvane-cli sample' with sequences (its\n"
    "seqK_seg.txt lists, each time point's _true.field beside it; with its\n"
    "common_seg.hdr all sequences show one anatomy, so points can also be compared\n"
    "across sequences).\n"
    "\n";

// Printed after the option list. The three distances it defines are fieldError, composedWithin and
// composedAcross of Evaluation, in that order.
const char *kOutro =
    "\n"
    "Errors. A time point's true field d maps its voxel w to the point w + d(w) of\n"
    "the anatomy (the phantom's common anatomy, or the sequence's baseline). Through\n"
    "the registration, baseline voxel v corresponds to v + F(v) of a time point (its\n"
    "_4d_deform field F), and common-space voxel c to c + C(c) (its\n"
    "_deform_Common2Subj field C). The errors are the distances between the\n"
    "anatomical points of corresponding positions: time point against its baseline\n"
    "through F (over the baseline's brain), through C within a sequence, and\n"
    "through C across sequences (over the common-space brain). 'Before' takes zero\n"
    "fields.\n";

// Values an option does not set stay as initialised here. The defaults named in the help texts of
// optionTable are written out separately, so the two have to be changed together.
struct Options {
    std::string data, results, work, json;
    int sequences = 3, timepoints = 3;
    int sx = 80, sy = 80, sz = 40;
    uint64_t seed = 1;
    LongitudinalSettings settings;
    bool threadsOnly = false;
};

// Binds the options to members of o by address, so o has to stay in place until parsing is done.
OptionTable optionTable(Options &o)
{
    OptionTable t(kHelp, kOutro);
    t.section("Generated sequences:");
    // One sequence is accepted, but there is then no other baseline to compare with. Two time
    // points are the least, because the comparisons within a sequence start at its second entry.
    t.add("--sequences", {Integer("K", &o.sequences, 1, 20)}, "K sequences (default 3)");
    t.add("--timepoints", {Integer("T", &o.timepoints, 2, 9)}, "T time points each (default 3)");
    t.add("--size", {Integer("X", &o.sx, 32, 1024), Integer("Y", &o.sy, 32, 1024), Integer("Z", &o.sz, 32, 1024)},
          "grid, square slices (default 80 80 40)");
    t.add("--seed", {Seed("S", &o.seed)}, "seed (default 1)");
    t.section("Given sequences:");
    t.add("--data", {Text("DIR", &o.data)}, "a folder written by orvane-cli sample");
    t.add("--results", {Text("DIR", &o.results)},
          "evaluate the results of an earlier run in DIR (orvane-cli\nlongitudinal --out DIR) instead of registering");
    t.section("Run:");
    // These two settings are taken from the shared declarations and given a help text of their
    // own; any other longitudinal setting keeps its default. One is looked up by its member, the
    // other by its option name.
    const SettingTable<LongitudinalSettings> &declared = LongitudinalSettingsTable();
    declared.of(&LongitudinalSettings::iterations).help("groupwise iterations per level").addTo(t, o.settings);
    declared.of("--pairwise-iterations").help("pairwise iterations per level").addTo(t, o.settings);
    t.add("--work", {Text("DIR", &o.work)},
          "keep the sequences and results in DIR (default: a\ntemporary directory, removed)");
    t.add("--json", {Text("FILE", &o.json)}, "also write the figures as JSON");
    t.flag("--threads", &o.threadsOnly, "print the number of OpenMP threads and exit");
    return t;
}

using Labels = ContiguousVolume<unsigned char>;
using Field = ContiguousVolume<Fvector3d>;

// Returns one header path per line, in file order. The order matters: evaluate takes the first
// entry of a list as the sequence's baseline. Empty lines are dropped, other lines are kept as
// written.
std::vector<std::string> readList(const fs::path &path)
{
    std::ifstream in(path);
    if (!in)
        throw FileError(path.string(), "cannot read the sequence list");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

// The sequences of a sample folder: seq1_seg.txt, seq2_seg.txt, ...
std::vector<std::vector<std::string>> sampleSequences(const fs::path &dir)
{
    // Counts up from 1 and stops at the first missing number: with lists 1, 2 and 4 in the folder,
    // two sequences are returned and the fourth list is not read.
    std::vector<std::vector<std::string>> out;
    for (int k = 1; fs::exists(dir / ("seq" + std::to_string(k) + "_seg.txt")); ++k)
        out.push_back(readList(dir / ("seq" + std::to_string(k) + "_seg.txt")));
    if (out.empty())
        throw UsageError(dir.string() + " holds no sequence list (seq1_seg.txt)");
    return out;
}

// Derives the true field's path from a label header's: "a/p_seg.hdr" loses ".hdr", then "_seg",
// and becomes "a/p_true.field"; "a/p.hdr" also becomes "a/p_true.field". The file need not exist,
// evaluate tests that.
std::string trueFieldOf(const std::string &header)
{
    // Cuts four characters without looking at them, so the name has to be at least that long and
    // end in a dot and three letters.
    std::string stem = header.substr(0, header.size() - 4);
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, "_seg") == 0)
        stem.resize(stem.size() - 4);
    return stem + "_true.field";
}

// Reads a label image into a volume of its own. The size comes from the caller and not from the
// image's header, so it has to be the one ReadSequences found for the group.
Labels readLabels(const std::string &path, int X, int Y, int Z)
{
    Labels v(X, Y, Z);
    ReadUCImg(path.c_str(), v.rows(), X, Y, Z);
    return v;
}

// Reads a displacement field of the caller's size, one vector per voxel; used for the true fields
// as well as for the registration's results.
Field readField(const std::string &path, int X, int Y, int Z)
{
    Field f(X, Y, Z);
    ReadDeformationField(path.c_str(), f.rows(), X, Y, Z, false);
    return f;
}

// A mean kept as sum and count, so that values can be added one by one without storing them.
// Overlaps add one value per pair of volumes, distances one value per voxel.
struct Mean {
    double sum = 0;
    long long n = 0;
    void add(double v)
    {
        sum += v;
        ++n;
    }
    void add(const Mean &m)
    {
        sum += m.sum;
        n += m.n;
    }
    // Without samples this is 0 and not a division by zero. A single sequence leaves the across
    // means empty, so a 0 there can mean that nothing was compared.
    double value() const { return n ? sum / static_cast<double>(n) : 0.0; }
};

// Anatomical point of position p of a time point (its true field sampled there).
Fvector3d anatomyAt(Field &truth, Fvector3d p)
{
    // The field holds displacements, so the position itself is added back: p = (10, 20, 5) with a
    // sampled d = (0.5, -1, 0) gives the point (10.5, 19, 5). Sampling between voxels is needed
    // because registered positions are seldom whole numbers.
    const Fvector3d d = SampleFieldTrilinear(truth.rows(), truth.X(), truth.Y(), truth.Z(), p.x, p.y, p.z);
    return {p.x + d.x, p.y + d.y, p.z + d.z};
}

// Euclidean distance in voxels; the voxel spacing does not enter, so a step along z counts as much
// as one along x or y.
double distance(Fvector3d a, Fvector3d b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The figures of one evaluation. In the arrays of two, index 0 is before and index 1 after
// registration; the tissue index follows kReportedTissues. The distance means are filled when
// truth is set, composedAcross when sharedAnatomy is set as well.
struct Evaluation {
    Mean diceAcross[2][3], diceWithin[2][3]; // [before/after][tissue]
    Mean fieldError[2], composedWithin[2], composedAcross[2];
    bool truth = false, sharedAnatomy = false;
    std::string checksum;
    int files = 0;
};

// Measures results already on disk, whether this process or an earlier one wrote them. File names
// are derived from the headers in seqs, so results has to belong to these sequences. Overlap and
// checksum need the results alone; the distances also need the true fields.
Evaluation evaluate(const std::vector<std::vector<std::string>> &seqs, const fs::path &results, int X, int Y, int Z,
                    bool sharedAnatomy)
{
    Evaluation e;
    const int S = static_cast<int>(seqs.size());
    std::vector<std::vector<Labels>> raw(S), warped(S);
    std::vector<std::vector<Field>> truth(S), composed(S);
    e.truth = true;
    for (int s = 0; s < S; ++s)
        for (const std::string &h : seqs[s]) {
            // Entry [s][t] of these tables is time point t of sequence s, and t = 0 is the
            // baseline. All volumes stay loaded, because the loops below compare across time
            // points and sequences.
            raw[s].push_back(readLabels(ImagePathFromHeader(h), X, Y, Z));
            warped[s].push_back(readLabels((results / TimePointWarpedImageName(h)).string(), X, Y, Z));
            composed[s].push_back(readField((results / TimePointCommon2SubjName(h)).string(), X, Y, Z));
            // One missing true field turns the distances off for the whole set, so that a mean is
            // not taken over part of the sequences.
            e.truth = e.truth && fs::exists(trueFieldOf(h));
        }
    // Points of different sequences can be compared when their true fields lead into one anatomy;
    // otherwise each field ends in its own sequence's baseline.
    e.sharedAnatomy = e.truth && sharedAnatomy;

    // Overlap: every time point against the other sequences' baselines, and
    // every later time point against its own baseline.
    for (int s = 0; s < S; ++s)
        for (size_t t = 0; t < seqs[s].size(); ++t)
            for (int k = 0; k < 3; ++k) {
                const unsigned char label = kReportedTissues[k].label;
                // Every time point of s, its baseline included, meets each other baseline: 3
                // sequences of 3 time points give 3 x 3 x 2 = 18 values per tissue. Two baselines
                // meet twice, once from either side.
                for (int o = 0; o < S; ++o)
                    if (o != s) {
                        e.diceAcross[0][k].add(DiceOverlap(raw[s][t].rows(), raw[o][0].rows(), X, Y, Z, label));
                        e.diceAcross[1][k].add(
                            DiceOverlap(warped[s][t].rows(), warped[o][0].rows(), X, Y, Z, label));
                    }
                // The baseline would match itself perfectly and raise the mean, so it is left out:
                // 3 sequences of 3 time points give 3 x 2 = 6 values per tissue.
                if (t > 0) {
                    e.diceWithin[0][k].add(DiceOverlap(raw[s][t].rows(), raw[s][0].rows(), X, Y, Z, label));
                    e.diceWithin[1][k].add(DiceOverlap(warped[s][t].rows(), warped[s][0].rows(), X, Y, Z, label));
                }
            }

    // Checksum of the results, in sequence order.
    Fnv1a64 sum;
    // FNV-1a depends on the order of its input, so changing this order, or the order of the three
    // names, changes the checksum of identical results.
    for (int s = 0; s < S; ++s)
        for (const std::string &h : seqs[s])
            for (const std::string &name :
                 {TimePointCommon2SubjName(h), TimePointWarpedImageName(h), LongitudinalFieldName(h)}) {
                // Three files per time point, baselines included: 3 sequences of 3 time points
                // make 27.
                sum.addFile((results / name).string());
                ++e.files;
            }
    e.checksum = sum.hex();
    // Leaves the distance means empty; run looks at truth before it prints them.
    if (!e.truth)
        return e;

    for (int s = 0; s < S; ++s)
        for (const std::string &h : seqs[s])
            truth[s].push_back(readField(trueFieldOf(h), X, Y, Z));
    // Stands in for the composed field in the 'before' case: a common-space voxel is then taken to
    // correspond to the same voxel of the time point.
    const Fvector3d zero{0, 0, 0};
    for (int s = 0; s < S; ++s)
        for (size_t t = 1; t < seqs[s].size(); ++t) {
            // The longitudinal field, over the baseline's brain.
            Field F = readField((results / LongitudinalFieldName(seqs[s][t])).string(), X, Y, Z);
            for (int z = 0; z < Z; ++z)
                for (int x = 0; x < X; ++x)
                    for (int y = 0; y < Y; ++y) {
                        // Label 0 is background. The mask is the baseline's, since F is defined on
                        // the baseline's grid.
                        if (!raw[s][0].at(x, y, z))
                            continue;
                        const Fvector3d v{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
                        // The anatomical point the baseline shows at v, which is the target for
                        // both errors below.
                        const Fvector3d base = anatomyAt(truth[s][0], v);
                        const Fvector3d f = F.at(x, y, z);
                        // Before: voxel v of the time point is compared directly. If the baseline
                        // shows point (10, 20, 5) at v and the time point shows (12, 20, 5), the
                        // error is 2.
                        e.fieldError[0].add(distance(anatomyAt(truth[s][t], v), base));
                        // After: the time point is looked up at v + F(v). If the point found there
                        // is (10.5, 20, 5) for the same target, the error has dropped to 0.5.
                        e.fieldError[1].add(distance(anatomyAt(truth[s][t], {v.x + f.x, v.y + f.y, v.z + f.z}), base));
                    }
        }
    // The composed fields, over the common-space brain (where the time point
    // lands in common space).
    auto through = [&](int s, size_t t, int x, int y, int z, bool after) {
        // Common-space voxel c is carried to c + C(c) in time point t of sequence s, and from
        // there through that time point's true field to the anatomy. Two time points agree at c
        // when both routes end in the same point.
        const Fvector3d c = after ? composed[s][t].at(x, y, z) : zero;
        return anatomyAt(truth[s][t], {x + c.x, y + c.y, z + c.z});
    };
    for (int s = 0; s < S; ++s)
        for (size_t t = 0; t < seqs[s].size(); ++t)
            for (int z = 0; z < Z; ++z)
                for (int x = 0; x < X; ++x)
                    for (int y = 0; y < Y; ++y) {
                        // The warped label image marks the brain in common space. The same mask
                        // serves before and after, so both means run over the same voxels.
                        if (!warped[s][t].at(x, y, z))
                            continue;
                        for (int a = 0; a < 2; ++a) {
                            const Fvector3d p = through(s, t, x, y, z, a == 1);
                            // The sequence's baseline is reached through its own composed field at
                            // the same common-space voxel, so this measures how well the two
                            // fields agree and not one field alone.
                            if (t > 0)
                                e.composedWithin[a].add(distance(p, through(s, 0, x, y, z, a == 1)));
                            // Compares with the other sequences' baselines, paired as in the
                            // overlap across sequences.
                            if (e.sharedAnatomy)
                                for (int o = 0; o < S; ++o)
                                    if (o != s)
                                        e.composedAcross[a].add(distance(p, through(o, 0, x, y, z, a == 1)));
                        }
                    }
    return e;
}

std::string sizeText(int X, int Y, int Z)
{
    return std::to_string(X) + "x" + std::to_string(Y) + "x" + std::to_string(Z);
}

int run(int argc, char **argv)
{
    Options o;
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return 0;
    // Answered before the work directory is made, so asking for the thread count leaves nothing on
    // disk.
    if (o.threadsOnly) {
        std::printf("%d\n", omp_get_max_threads());
        return 0;
    }
    if (o.sx != o.sy)
        throw UsageError("--size needs square slices (X = Y)");
    // Has to live until the evaluation is over: without --work this is a temporary directory that
    // is removed afterwards, and both the generated sequences and the results lie in it.
    WorkArea work(o.work);

    // The sequences.
    fs::path dataDir;
    if (!o.data.empty()) {
        dataDir = fs::absolute(o.data);
    } else {
        dataDir = work.path() / "sequences";
        fs::create_directories(dataDir);
        PhantomGroupOptions g;
        g.grid = PhantomGrid::withSize(o.sx, o.sy, o.sz);
        // No single subjects, the group consists of sequences alone.
        g.subjects = 0;
        g.sequences = o.sequences;
        g.timepoints = o.timepoints;
        g.seed = o.seed;
        std::fprintf(stderr, "Generating %d sequences of %d time points (%s) ...\n", o.sequences, o.timepoints,
                     sizeText(o.sx, o.sy, o.sz).c_str());
        PhantomGenerator(g).writeGroup(dataDir.string(), nullptr);
    }
    // Generated sequences are read back from their lists in the same way as a given folder, so
    // everything below is common to both.
    const std::vector<std::vector<std::string>> seqs = sampleSequences(dataDir);
    // Gives the one size X, Y, Z with which all later volumes are read.
    const Group group = ReadSequences(seqs);
    const int X = group.X, Y = group.Y, Z = group.Z;
    const bool shared = fs::exists(dataDir / "common_seg.hdr");

    fs::path results;
    MultipleSequencePhaseTimes times;
    double wall = 0;
    // With --results nothing is registered. The sequences still come from --data or the generator,
    // so they have to be the ones the earlier run registered.
    if (!o.results.empty()) {
        results = fs::absolute(o.results);
    } else {
        results = work.path() / "results";
        fs::create_directories(results);
        // The driver takes one flat array of names and the length of each sequence: sequences of
        // 3, 2 and 4 time points give 9 names and the counts 3, 2, 4.
        std::vector<std::string> store;
        std::vector<int> counts;
        for (const auto &s : seqs) {
            store.insert(store.end(), s.begin(), s.end());
            counts.push_back(static_cast<int>(s.size()));
        }
        // The pointers lead into the strings of store, so they are collected once store is
        // complete; adding a name later could move the strings and leave them dangling.
        std::vector<char *> names;
        for (std::string &n : store)
            names.push_back(n.data());
        Definition_of_Groupwise record;
        FillLongitudinalDefinition(record, o.settings);
        Alg_MultipleSequence4DRegistration driver;
        // The pairwise iterations are set on the driver's inner engine, and before DoMethod, which
        // runs the pairwise registrations first.
        driver.LongitudinalEngine().SetPairwiseIterations(o.settings.spatialIterations,
                                                          o.settings.temporalIterations);
        std::fprintf(stderr, "Registering %zu sequences (%s) with %d threads ...\n", seqs.size(),
                     sizeText(X, Y, Z).c_str(), omp_get_max_threads());
        // The results go the commands' road: written in a staging folder of
        // results and moved there with run.json once the run is complete.
        StagedRunOptions staging;
        staging.inputs = HeaderAndImagePaths(store);
        staging.stagedLogs = {kLongitudinalLogName};
        StagedRun staged(results.string(), staging);
        {
            // The order of the two guards matters: the log's name is relative, so the working
            // directory has to be the staging folder before the log is opened. The block ends both
            // before the run is recorded.
            ScopedWorkingDirectory cwd(staged.staging());
            StdoutToFile log(kLongitudinalLogName, StdoutToFile::Mode::Truncate);
            // The clock covers DoMethod alone. Generating the input, moving the results and
            // evaluating them are not part of the total.
            const auto start = std::chrono::steady_clock::now();
            driver.DoMethod(&record, names.data(), counts.data(), static_cast<int>(counts.size()), X, Y, Z);
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            times = driver.PhaseTimes();
        }
        RunRecord run("longitudinal");
        run.setFrontEnd("orvane-bench-longitudinal");
        run.setImageSize(X, Y, Z);
        LongitudinalSettingsTable().record(run, o.settings);
        // Has to come before evaluate, which looks for the files in results and not in the staging
        // folder.
        staged.commit(run);
    }

    std::fprintf(stderr, "Evaluating ...\n");
    const Evaluation e = evaluate(seqs, results, X, Y, Z, shared);

    std::string report = "ORVANE longitudinal benchmark\n";
    // Reused for each formatted piece of the report, and appended to it before the next one
    // overwrites it.
    char line[512];
    std::snprintf(line, sizeof line, "  input:       %s (%zu sequences, %s)\n", dataDir.string().c_str(), seqs.size(),
                  sizeText(X, Y, Z).c_str());
    report += line;
    // The JSON text grows beside the report. Each optional part ends with a comma, which is valid
    // because the checksum follows in every case and closes the object.
    std::string json = "{\n  \"sequences\": " + std::to_string(seqs.size()) + ",\n  \"size\": [" +
                       std::to_string(X) + ", " + std::to_string(Y) + ", " + std::to_string(Z) + "],\n";
    // An evaluation of earlier results has no times of its own, so threads, iterations, times and
    // memory are left out of both outputs.
    if (o.results.empty()) {
        std::snprintf(line, sizeof line,
                      "  threads:     %d\n  iterations:  pairwise %d/%d per level, groupwise %d per level\n",
                      omp_get_max_threads(), o.settings.spatialIterations, o.settings.temporalIterations,
                      o.settings.iterations);
        report += line;
        report += "  wall time (s)\n";
        // The first figure of a line is the sum of the four phases behind it: 20 pairwise, 2
        // attributes, 1 reading and 0.5 writing show as 23.50.
        for (size_t s = 0; s < times.sequences.size(); ++s) {
            const LongitudinalPhaseTimes &t = times.sequences[s];
            std::snprintf(line, sizeof line,
                          "    sequence %zu             %8.2f  (pairwise registrations %.2f, attributes %.2f, "
                          "reading %.2f, writing %.2f)\n",
                          s + 1, t.reading + t.pairwise + t.attributes + t.writing, t.pairwise, t.attributes,
                          t.reading, t.writing);
            report += line;
        }
        // The total is the wall time measured around DoMethod, not the sum of the three lines
        // above it, so it also holds what the driver does between its phases.
        std::snprintf(line, sizeof line,
                      "    all sequences          %8.2f\n    groupwise of baselines %8.2f\n"
                      "    composition            %8.2f\n    total                  %8.2f\n",
                      times.pairwise, times.groupwise, times.composition, wall);
        report += line;
        std::snprintf(line, sizeof line, "  peak memory: %.1f MB\n", PeakMemoryMB());
        report += line;
        json += "  \"threads\": " + std::to_string(omp_get_max_threads()) + ",\n  \"seconds\": {\"sequences\": " +
                JsonNumber(times.pairwise, 3) + ", \"groupwise\": " + JsonNumber(times.groupwise, 3) +
                ", \"composition\": " + JsonNumber(times.composition, 3) + ", \"total\": " + JsonNumber(wall, 3) +
                "},\n  \"peak_memory_mb\": " + JsonNumber(PeakMemoryMB(), 1) + ",\n";
    }
    report += "  Dice                                        before      after\n";
    for (int k = 0; k < 3; ++k) {
        std::snprintf(line, sizeof line, "    %-22s vs other baselines  %.4f     %.4f\n",
                      TissueTitle(kReportedTissues[k]).c_str(), e.diceAcross[0][k].value(),
                      e.diceAcross[1][k].value());
        report += line;
    }
    for (int k = 0; k < 3; ++k) {
        std::snprintf(line, sizeof line, "    %-22s vs own baseline     %.4f     %.4f\n",
                      TissueTitle(kReportedTissues[k]).c_str(), e.diceWithin[0][k].value(),
                      e.diceWithin[1][k].value());
        report += line;
    }
    json += "  \"dice\": {";
    for (int k = 0; k < 3; ++k)
        json += std::string(k ? ", " : "") + JsonString(kReportedTissues[k].key) + ": {\"across_before\": " +
                JsonNumber(e.diceAcross[0][k].value(), 4) + ", \"across_after\": " +
                JsonNumber(e.diceAcross[1][k].value(), 4) + ", \"within_before\": " +
                JsonNumber(e.diceWithin[0][k].value(), 4) + ", \"within_after\": " +
                JsonNumber(e.diceWithin[1][k].value(), 4) + "}";
    json += "},\n";
    // The object opened here is closed after the optional across figures, so those add their own
    // leading comma.
    if (e.truth) {
        report += "  error against the truth (voxels, mean)       before      after\n";
        std::snprintf(line, sizeof line, "    time point vs baseline, _4d_deform      %7.3f    %7.3f\n",
                      e.fieldError[0].value(), e.fieldError[1].value());
        report += line;
        std::snprintf(line, sizeof line, "    within a sequence, composed field      %7.3f    %7.3f\n",
                      e.composedWithin[0].value(), e.composedWithin[1].value());
        report += line;
        json += "  \"error_voxels\": {\"longitudinal_before\": " + JsonNumber(e.fieldError[0].value(), 4) +
                ", \"longitudinal_after\": " + JsonNumber(e.fieldError[1].value(), 4) +
                ", \"within_before\": " + JsonNumber(e.composedWithin[0].value(), 4) +
                ", \"within_after\": " + JsonNumber(e.composedWithin[1].value(), 4);
        if (e.sharedAnatomy) {
            std::snprintf(line, sizeof line, "    across sequences, composed field       %7.3f    %7.3f\n",
                          e.composedAcross[0].value(), e.composedAcross[1].value());
            report += line;
            json += ", \"across_before\": " + JsonNumber(e.composedAcross[0].value(), 4) +
                    ", \"across_after\": " + JsonNumber(e.composedAcross[1].value(), 4);
        }
        json += "},\n";
    } else {
        report += "  error against the truth: n/a (no _true.field beside the time points)\n";
    }
    std::snprintf(line, sizeof line, "  results checksum: fnv1a64 %s (%d files)\n", e.checksum.c_str(), e.files);
    report += line;
    json += "  \"checksum\": " + JsonString(e.checksum) + "\n}\n";
    // The report goes to standard output in one piece and progress to standard error, so the
    // output can be redirected on its own.
    std::fputs(report.c_str(), stdout);
    if (!o.json.empty())
        WriteReportFile(o.json, json);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // run does not catch the UsageError and FileError thrown below it; they travel up to this
    // wrapper.
    return RunBenchmarkMain("orvane-bench-longitudinal", run, argc, argv);
}
