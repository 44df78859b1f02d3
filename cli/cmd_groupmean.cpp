// orvane-cli groupmean: groupwise registration through a sharp or fuzzy group
// mean with the external demons program, directly or along the spanning tree.
#include "CliSupport.h"
#include "GroupInput.h"

#include "Alg_AtlasBuilding.h"
#include "AtlasFiles.h"
#include "OutputNames.h"
#include "Atlas_Def.h"
#include "ExternalTools.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "common.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs a group-mean registration from the command line: it parses the options, checks tools and
// inputs, fills a Definition_of_Atlas and hands it to Alg_AtlasBuilding. Everything that can be
// refused is refused before the output directory becomes the working directory and stdout is
// redirected to the log. While the engine runs, its Qt signals drive one progress line per stage,
// and the run record observes it. The record is written last, after the log has been flushed, and
// failed tool runs turn the exit status into 1.
const char *kHelp =
    "Usage: orvane-cli groupmean --out DIR [options] SUBJECT SUBJECT ...\n"
    "\n"
    "Registers every subject to a group-mean image, round after round, with the\n"
    "external DemonsRegistration program, as the workbench's \"Groupwise\n"
    "Registration with Group Mean Image\" does: each round registers every subject\n"
    "to the current mean (directly, or along the minimum spanning tree over the\n"
    "subjects and the mean), pulls every input through its new field and rebuilds\n"
    "the mean.\n"
    "\n"
    "Subjects are Analyze 7.5 headers of unsigned-byte volumes of one size; the\n"
    "image next to each header (.img) is read. 2 to 100 subjects. Grey-value\n"
    "volumes suit the demons program best. NIfTI subjects (.nii, .nii.gz) are\n"
    "prepared into DIR/prepared first (grey values unless --labels is given).\n"
    "\n"
    "Options (defaults are the workbench's):\n";

const char *kOutro =
    "\n"
    "Tools: DemonsRegistration, FieldComposer and MhaToRaw are looked up on PATH first,\n"
    "then beside orvane-cli (the bundled stand-ins).\n"
    "\n"
    "Writes into DIR, for subject n (na01 ... na09, na10 ...):\n"
    "  naNN_warped.img/.hdr       the subject in the space of the mean\n"
    "  naNN_deform.mhd            MetaImage field (millimetres, on the mean's grid) that\n"
    "                             pulls the subject into that space (MhaToRaw converts it\n"
    "                             to the raw field that 'orvane-cli warp' reads)\n"
    "  GR.img/.hdr                the final mean; GR-R.img/.hdr the mean after round R\n"
    "  Round_R_naNN_warped_cbq.img  the warped subjects after round R\n"
    "  SharpMean_Profile.txt      per round: smallest distance to the mean and weights\n"
    "  groupmean.log              the engine's and tools' lines (without --verbose)\n"
    "  run.json                   the record of the finished run, written last\n"
    "\n"
    "Progress: one line per round with its time by phase, the mean distance\n"
    "((mean - subject) / 255)^2 of the re-warped subjects to the mean they were\n"
    "registered to, the spread (their mean distance to their own plain mean) and\n"
    "the elapsed time. Exit status 1 when a tool run failed.\n";

// The defaults here are what a run uses when an option is absent, and the help texts repeat them
// by hand, so a change has to be made in both places. The three iteration counts are in the order
// coarse, middle, fine.
struct Options {
    std::string out;
    bool sharp = false;
    bool mst = false;
    int rounds = 10;
    bool temperatureGiven = false;
    double temperature = 1.0;
    int iterations[3] = {8, 6, 4};
    double sigma = 2.0;
    bool histogramMatching = false;
    bool verbose = false;
    NiftiSubjectOptions nifti;
    std::vector<std::string> subjects;
};

// The table holds pointers into o and to fuzzyGiven, so both must outlive it and must not move
// before parsing is done.
OptionTable optionTable(Options &o, bool &fuzzyGiven)
{
    OptionTable t(kHelp, kOutro);
    t.add("--out", {Text("DIR", &o.out)},
          "working directory of the run (created if missing);\n"
          "every file is written there, none beside the inputs")
        .required();
    // Only serves to detect a conflict with --sharp. The mean is chosen by o.sharp alone, so
    // leaving out both flags gives the fuzzy mean.
    t.flag("--fuzzy", &fuzzyGiven, "plain mean of the warped subjects (default)");
    t.flag("--sharp", &o.sharp,
           "temperature-weighted mean: subjects close to the mean\n"
           "weigh more, the temperature rises every round");
    t.flag("--mst", &o.mst,
           "register along the minimum spanning tree instead of\n"
           "directly to the mean");
    t.add("--rounds", {Integer("N", &o.rounds, 0, 99)}, "group-mean rounds, 0 to 99 (default 10)");
    // The extra flag is needed because a typed 1.0 cannot be told from the default 1.0, and parse
    // refuses the option without --sharp.
    t.add("--temperature", {Real("T", &o.temperature, Range::LeftOpen(0, 100))},
          "initial temperature of the sharp mean, above 0 and at most 100 (1.0)", &o.temperatureGiven);
    t.add("--demons-iterations",
          {Integer("A", &o.iterations[0], 0, 99), Integer("B", &o.iterations[1], 0, 99),
           Integer("C", &o.iterations[2], 0, 99)},
          "demons iterations at the coarse, middle and fine\n"
          "level, 0 to 99 each (8 6 4; the sharp mean follows its\n"
          "own schedule from 8 6 4)");
    t.add("--sigma", {Real("S", &o.sigma, Range::Closed(0, 10))}, "demons field smoothing, 0 to 10 (2.0)");
    t.flag("--histogram-matching", &o.histogramMatching, "match histograms in every demons run (-e)");
    t.flag("--verbose", &o.verbose, "show the engine's and tools' lines instead of logging them");
    o.nifti.addTo(t, "grey values.");
    t.positional("SUBJECT", &o.subjects);
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    bool fuzzyGiven = false;
    if (!optionTable(o, fuzzyGiven).parseOrPrintHelp(argc, argv))
        return false;
    if (o.sharp && fuzzyGiven)
        throw UsageError("choose one of --sharp and --fuzzy");
    if (o.temperatureGiven && !o.sharp)
        throw UsageError("--temperature applies to the sharp mean (--sharp) only");
    return true;
}

// Looks up every tool the chosen mode needs before any subject is read, so a missing program costs
// no preparation time. A plain fuzzy run needs two tools; --mst or --sharp adds the third.
void requireTools(const Options &o)
{
    std::vector<std::string> tools = {"DemonsRegistration", "MhaToRaw"};
    // The tree rounds and the sharp mean's closing round compose fields.
    if (o.mst || o.sharp)
        tools.push_back("FieldComposer");
    const ToolLocations where = ToolLocations::standard();
    for (const std::string &t : tools)
        if (FindTool(t, where).empty())
            throw UsageError{t + " is not on the search path (PATH) nor beside orvane-cli"};
}

// Formats the seconds spent in each phase for the progress line. snprintf cuts the text at the
// buffer size rather than running past it.
std::string phaseText(const AtlasPhaseTimes &p)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "demons %.1f, re-warping %.1f, mean %.1f, distances %.1f", p.demons,
                  p.rewarping, p.mean, p.distances);
    return buf;
}

// The order of steps matters here: paths are made absolute and inputs checked first, then the
// working directory changes, then stdout is redirected, and only then does the engine start.
// Refusals are thrown as exceptions, while failed tool runs are reported through the return value.
int runGroupMean(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    GroupRules rules;
    rules.levelZero = false;
    requireTools(o);
    // The argument is the default for --labels: false means that NIfTI subjects are prepared as
    // grey values unless the option says otherwise.
    const NiftiSubjectSettings nifti = o.nifti.settings(false);
    // Made absolute while the caller's working directory still holds, because a relative --out
    // would point elsewhere after the change of directory below.
    const fs::path outDir = fs::absolute(o.out);
    // Inputs the run would overwrite are refused before any NIfTI subject is prepared.
    const std::vector<std::string> givenAnalyze = [&] {
        // Only Analyze subjects are collected, since NIfTI ones are not used in place: their
        // prepared copies go into DIR/prepared.
        std::vector<std::string> a;
        for (const auto &s : o.subjects)
            if (!IsNiftiSubject(s))
                a.push_back(s);
        return a;
    }();
    const std::vector<std::string> clash = AtlasFiles::InputsOverwrittenByRun(givenAnalyze, outDir, false);
    if (!clash.empty())
        throw UsageError{"the run would overwrite its input " + clash.front() + " (a file of " + outDir.string() +
                         " that group-mean registration writes); choose another --out directory"};
    // Prepared subjects lie in DIR/prepared, apart from the run's outputs.
    std::vector<std::string> headers;
    // Fills headers with the Analyze header of each subject, the prepared one where the subject
    // was NIfTI. From here on headers, not o.subjects, names the inputs.
    const Group group = ReadSubjectGroup(o.subjects, rules, o.out, nifti, ConsolePrepareLog(), &headers);
    EnsureWritableDirectory(o.out);

    std::vector<std::string> nameStore;
    // The engine runs inside the output directory, so a path relative to the caller's directory
    // would no longer resolve there.
    for (const auto &s : headers)
        nameStore.push_back(fs::absolute(s).string());
    // The engine takes char pointers, and these point into the strings of nameStore. nameStore
    // must therefore stay alive and unchanged until the engine has returned; adding to it could
    // move the strings and leave the pointers dangling.
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    Definition_of_Atlas def;
    // Defaults come first so that the assignments below override them; calling this later would
    // undo the options.
    def.SetDefaultParm();
    def.SetImageSizeFromHeader(group.X, group.Y, group.Z);
    def.SubjectNum = static_cast<int>(names.size());
    def.IterationNum = o.rounds;
    // The temperature travels in PopulationSigma. It is set for a fuzzy run as well, where it is
    // the default 1.0, because parse refuses --temperature without --sharp.
    def.PopulationSigma = static_cast<float>(o.temperature);
    def.UseMST = o.mst;
    def.DemonsIterLow = o.iterations[0];
    def.DemonsIterMid = o.iterations[1];
    def.DemonsIterHigh = o.iterations[2];
    def.DemonsSigma = static_cast<float>(o.sigma);
    def.HistogramMatching = o.histogramMatching;

    // The record of the run: an earlier one goes now, the new one comes last.
    RecordInPlace recordFile(outDir.string());
    RunRecord record("groupmean");
    record.setMethod(o.sharp ? "sharp" : "fuzzy");
    record.setImageSize(group.X, group.Y, group.Z);
    record.setParameter("rounds", o.rounds);
    record.setParameter("mst", o.mst);
    // Recorded for the sharp mean only, so that a fuzzy record does not list a setting the user
    // could not choose.
    if (o.sharp)
        record.setParameter("temperature", o.temperature);
    // The two pointers mark the begin and end of the three-element array, so the record holds the
    // counts as one list, for example 8, 6, 4.
    record.setParameter("demons_iterations", std::vector<double>(o.iterations, o.iterations + 3));
    record.setParameter("sigma", o.sigma);
    record.setParameter("histogram_matching", o.histogramMatching);
    // Collects the names of the files the run is expected to leave, for the record. With 3
    // subjects and 10 rounds that is 4 fixed names, 3 x (4 + 2 x 10) = 72 for the subjects and 2 x
    // 10 = 20 round means, 96 in all. With 0 rounds only the fixed and the per-subject outputs
    // remain.
    std::vector<std::string> results = {kGroupMeanImageName, kGroupMeanHeaderName, kSharpMeanProfileName,
                                        kInitialMeanImageName};
    // Subjects are numbered from 1 in file names and in the record but indexed from 0 here, hence
    // i + 1. names, nameStore and group.subjects must share one order, or voxel sizes would be
    // recorded for the wrong subject.
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const GroupSubject &g = group.subjects[static_cast<size_t>(i)];
        RecordedSubject subject = RecordedInput(i + 1, nameStore[static_cast<size_t>(i)], g.voxelX, g.voxelY, g.voxelZ);
        subject.outputs = {{"warped_image", WarpedImageName(i + 1)},
                           {"warped_header", WarpedHeaderName(i + 1)},
                           {"field_metaimage", GroupMeanFieldName(i + 1)},
                           {"field_data", AtlasFiles::MetaImageData(GroupMeanFieldName(i + 1))}};
        for (const auto &output : subject.outputs)
            results.push_back(output.second);
        // The name functions take the round counted from 0, unlike the subject number beside it.
        for (int r = 0; r < o.rounds; ++r) {
            results.push_back(RoundImageCopyName(r, i + 1));
            results.push_back(RoundSecondCopyName(r, i + 1));
        }
        record.addSubject(subject);
    }
    for (int r = 0; r < o.rounds; ++r) {
        results.push_back(RoundMeanImageName(r));
        results.push_back(RoundMeanHeaderName(r));
    }

    // From here relative names resolve in the output directory. Being declared before the redirect
    // and the engine, it is destroyed after them, so both end while this directory is still
    // current.
    ScopedWorkingDirectory cwd(outDir);
    // Without --verbose, printf output goes to a fresh log. Lines for the user must therefore go
    // through progress, since anything sent to stdout would end up in the log.
    StdoutToFile redirect((outDir / kGroupMeanLogName).string(),
                          o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    FILE *progress = redirect.progress();
    const auto start = std::chrono::steady_clock::now();
    // Measures from start on a steady clock, so adjusting the system time during a long run cannot
    // distort it.
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    std::fprintf(progress, "%s-mean registration of %zu subjects (%dx%dx%d)%s, %d rounds\n",
                 o.sharp ? "Sharp" : "Fuzzy", names.size(), group.X, group.Y, group.Z,
                 o.mst ? " along the spanning tree" : "", o.rounds);
    std::fflush(progress);

    Alg_AtlasBuilding engine;
    // The engine keeps reporting to the record during the run, so the record has to be declared
    // before the engine and thus outlive it.
    engine.setObserver(&record);
    // Prints one line per finished stage. The lambda captures locals by reference, which works
    // because they are all declared before the engine and the connection ends with it.
    QObject::connect(&engine, &Alg_AtlasBuilding::stageFinished, [&](const AtlasStageReport &r) {
        std::string what;
        switch (r.kind) {
        case AtlasStageReport::Kind::Start: what = "  start"; break;
        case AtlasStageReport::Kind::Round:
            // Rounds count from 0 in the report and from 1 on screen: with 10 rounds, r.round 2 is
            // shown as "round 3/10".
            what = "  round " + std::to_string(r.round + 1) + "/" + std::to_string(o.rounds);
            break;
        case AtlasStageReport::Kind::Final: what = "  closing tree round"; break;
        }
        std::fprintf(progress, "%s: %.1f s (%s)", what.c_str(), r.seconds, phaseText(r.phases).c_str());
        // A stage that measured no distances has no mean, smallest value or spread to show, so the
        // whole part is left out instead of printing zeros.
        if (!r.distances.empty())
            std::fprintf(progress, ", mean distance to the mean %.6f (smallest %.6f), spread %.6f", r.meanDistance,
                         r.minDistance, r.groupSpread);
        // The start stage is left out; rounds and the closing tree round show the temperature, and
        // only for the sharp mean.
        if (r.kind != AtlasStageReport::Kind::Start && o.sharp)
            std::fprintf(progress, ", temperature %.3f", r.temperature);
        if (r.toolFailures)
            std::fprintf(progress, ", %d of %d tool runs FAILED", r.toolFailures, r.toolRuns);
        std::fprintf(progress, ", elapsed %.1f s\n", elapsed());
        std::fflush(progress);
    });
    QObject::connect(&engine, &Alg_AtlasBuilding::sourceChanged, [&](const QString &text) {
        // Status lines join the log; with --verbose they are already on the terminal.
        std::printf("%s\n", text.toLocal8Bit().constData());
    });

    if (o.sharp)
        engine.SharpMeanRegistration(&def, names.data());
    else
        engine.FuzzyMeanRegistration(&def, names.data());

    // Tool failures do not stop the run at this point: the record is still written, with a status
    // that gives the count and the first problem, so the directory tells how the run ended.
    if (engine.toolFailures() > 0)
        record.setStatus("complete_with_tool_failures",
                         std::to_string(engine.toolFailures()) + " of " + std::to_string(engine.toolRuns()) +
                             " tool runs failed (first: " + engine.firstToolProblem() + ")");
    // Pushes buffered engine lines into the log before the record, which names that log, is
    // written.
    std::fflush(stdout);
    recordFile.write(record, results, {kGroupMeanLogName});
    // The results and the record stay in place, but the status of 1 lets a calling script notice
    // that some tool runs failed.
    if (engine.toolFailures() > 0) {
        std::fprintf(progress, "Finished with problems in %.1f s: %d of %d tool runs failed (see %s).\n", elapsed(),
                     engine.toolFailures(), engine.toolRuns(),
                     o.verbose ? "the lines above" : (outDir / kGroupMeanLogName).string().c_str());
        return 1;
    }
    std::fprintf(progress, "Done in %.1f s (%d tool runs). Results in %s\n", elapsed(), engine.toolRuns(),
                 outDir.string().c_str());
    return 0;
}

// Constructing this object at program start makes the command known; nothing else in the file
// refers to it.
CliRegistrar reg({"groupmean", "groupwise registration through a sharp or fuzzy group mean (demons)", &runGroupMean});

} // namespace
