// orvane-cli longitudinal: registration of several sequences (the time points
// of several subjects) into one common space.
#include "CliSupport.h"

#include "BidsDataset.h"

#include "ConsoleProgress.h"
#include "GroupInput.h"
#include "Groupwise_Def.h"
#include "LinearRegistration.h"
#include "LongitudinalOutputs.h"
#include "LongitudinalSettingsTable.h"
#include "OutputNames.h"
#include "PairwiseRefinement.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "alg_multiplesequence4dregistration.h"
#include "common.h"
#include "errors.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The limits quoted in this text are prose only: the checks that enforce them read nothing from
// it, so a changed limit has to be changed here too.
const char *kIntro =
    "Usage: orvane-cli longitudinal --out DIR --sequence T1.hdr T2.hdr ... [--sequence ...] [options]\n"
    "       orvane-cli longitudinal --out DIR [options] DATASET\n"
    "\n"
    "Registers every sequence's time points to its first time point (the baseline)\n"
    "by pairwise attribute matching, the baselines to their common space by\n"
    "groupwise registration over three levels (with two sequences or more), and\n"
    "composes the fields, so that every time point is carried into the common\n"
    "space, as the workbench's longitudinal registration does.\n"
    "\n"
    "Time points are Analyze 7.5 headers of tissue label volumes (WM 250, GM 150,\n"
    "ventricle 50, CSF 10, background 0) of one size with square slices (at least\n"
    "32 voxels along every axis with two sequences or more); the image next to\n"
    "each header (.img) is read. 1 to 100 sequences of 2 to 100 time points.\n"
    "Every time point must show tissue boundaries (an empty or one-label volume\n"
    "is refused).\n"
    "\n"
    "Time points may be NIfTI label maps (.nii, .nii.gz), prepared into\n"
    "DIR/prepared first. A BIDS dataset folder (DATASET) gives one sequence per\n"
    "subject, its sessions the time points in the order of their labels:\n"
    "DATASET/sub-*/ses-*/anat/*_dseg.nii[.gz].\n"
    "\n"
    "Options (defaults are the workbench's):\n";

// Printed after the option rows. The file names listed here are fixed words, so they have to
// follow any change in what LongitudinalRunOutputs and TimePointOutputStems return.
const char *kOutro =
    "\n"
    "Writes into the output directory, for a time point T.hdr:\n"
    "  T_deform_Common2Subj    field from the common space to the time point\n"
    "  T_warped.img/.hdr       the time point's labels in the common space\n"
    "  T_4d_deform.img         field from its baseline to the time point\n"
    "and the engines' own files: the pairwise fields na1K_deform.img and\n"
    "naJK_deform.img of the last sequence, the baselines' naNN_deform.* and\n"
    "naNN_warped.img, diagnostic volumes, and longitudinal.log (the engines'\n"
    "lines, without --verbose), and run.json, the record of the finished run,\n"
    "written last. Fields are raw: 3 floats (x, y, z displacement in\n"
    "voxels) per voxel, no header; common-space voxel v lies at v + field(v) of the\n"
    "time point.\n"
    "Time points of one file name in different folders (s1/t1.hdr, s2/t1.hdr)\n"
    "write their files into sub-folders seq<S>_tp<T>/ of their own (S the\n"
    "sequence, T the time point, from 1): seq2_tp1/t1_warped.img.\n"
    "The results appear together when the run has finished; a run that fails or\n"
    "is interrupted leaves the directory's earlier results as they were. No input\n"
    "may lie where a result goes.\n";

// Holds what the command line gave, then the resolved values. The option table keeps pointers to
// these fields, so an Options object must stay in place and outlive the table built from it. The
// sequences come from two sources: takeSequences first, then the sessions of each BIDS dataset.
struct Options {
    LongitudinalSettings settings;
    std::vector<std::vector<std::string>> sequences;
    std::string out;
    bool verbose = false;
    bool timings = false;
    double toolTimeout = 0; // seconds a flirt run may take (0: no limit)
    NiftiSubjectOptions nifti;
    std::vector<std::string> datasets;
    int refine = -1;        // -1: not given
    // Negative means not given. The option accepts 0.25 and up, so a user's value can't be
    // mistaken for it.
    double refineSmoothing = -1;
    std::string preset;
    bool noTemporal = false;
};

// The longitudinal presets: the pairwise registrations' settings.
std::vector<std::string> LongitudinalPresetNames()
{
    // These words are both the accepted values of --preset and the names the two functions below
    // compare with; a new preset needs its values in both.
    return {"default", "refined"};
}

// Any name but "refined" gives no rounds. That includes the empty string left when --preset is
// absent, so callers need no separate case for it.
int LongitudinalPresetRefineRounds(const std::string &name)
{
    return name == "refined" ? 60 : 0;
}

// Follows the same rule as the rounds: an absent preset gives the neutral scale 1.0.
double LongitudinalPresetRefineSmoothing(const std::string &name)
{
    // The motions between time points are small and smooth: wider smoothing
    // than the pairwise preset's recovers them better.
    return name == "refined" ? 4.0 : 1.0;
}

// Binds each option to a field of o; nothing is stored until the table is parsed. The caller must
// therefore keep o alive until then and read its fields only afterwards.
OptionTable optionTable(Options &o)
{
    OptionTable t(kIntro, kOutro);
    t.add("--out", {Text("DIR", &o.out)}, "output directory (created if missing)").required();
    // Read before the table (a sequence takes any number of headers); listed here for the help.
    t.add("--sequence", {Custom("T1.hdr T2.hdr ...", [](const std::string &, const std::string &) {})},
          "the time points of one sequence, baseline first;\nrepeat for every sequence");
    // The same settings table later writes these values into the run record, so an option added
    // there is both parsed and recorded.
    LongitudinalSettingsTable().addTo(t, o.settings);
    // The lower bound of 0 keeps -1 free to mean "not given", and lets an explicit --refine 0
    // switch off the rounds of a preset.
    t.add("--refine", {Integer("N", &o.refine, 0, kMaxPairwiseRefineRounds)},
          "after every registration to the baseline (and between\n"
          "consecutive time points), N rounds of the pairwise label-aware\n"
          "refinement at full resolution (0 to 500; default 0: none),\n"
          "as orvane-cli pairwise --refine does");
    t.add("--refine-smoothing", {Real("F", &o.refineSmoothing, Range::Closed(0.25, kMaxRefineSmoothing))},
          "scales the refinement's smoothing widths, as orvane-cli\n"
          "pairwise --refine-smoothing does; 0.25 to 8 (default 1)");
    t.add("--preset", {Choice("default|refined", &o.preset, LongitudinalPresetNames())},
          "default: the workbench's settings; refined: --refine 60\n"
          "--refine-smoothing 4, the best measured on sequences made\n"
          "from real label brains.\n"
          "Options given as well override the preset");
    // The flag is stored in the negative; the calls that take it pass !noTemporal, since they ask
    // whether the registrations are to run.
    t.flag("--no-temporal", &o.noTemporal,
           "leave out the registrations between consecutive time points\n"
           "(naJK_deform.img): no result uses them, so the results are the\n"
           "same, sooner");
    AddToolTimeoutOption(t, &o.toolTimeout);
    t.flag("--verbose", &o.verbose, "show the engines' diagnostic lines instead of logging them");
    t.flag("--timings", &o.timings, "print the wall time of every stage and phase");
    o.nifti.addTo(t, "tissue codes.");
    // Receives the words left without an option. The headers of --sequence must be taken out
    // beforehand, or they would arrive here as datasets.
    t.positional("DATASET", &o.datasets);
    return t;
}

// Takes every "--sequence A B ..." out of the words: the headers up to the
// next word that starts with '-'.
std::vector<std::string> takeSequences(int argc, char **argv, std::vector<std::vector<std::string>> &sequences)
{
    // Words that don't belong to a sequence are kept in their order for the option table. For
    // "--sequence a.hdr b.hdr --out d", sequences gains {a.hdr, b.hdr} and rest becomes {--out,
    // d}.
    std::vector<std::string> rest;
    // Starts at 1, so argv[0] is not among the words handed to the table.
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w != "--sequence") {
            rest.push_back(w);
            continue;
        }
        // A new entry for each --sequence, so repeated options make separate sequences instead of
        // extending one.
        sequences.emplace_back();
        // The inner loop advances i itself, so the outer loop resumes after the last header. It
        // stops only at a '-' or the end: a dataset folder written straight after the headers
        // would be taken as one more time point, and has to come before --sequence or after
        // another option's value.
        while (i + 1 < argc && argv[i + 1][0] != '-')
            sequences.back().push_back(argv[++i]);
        // Reached when --sequence is the last word or is followed directly by another option.
        if (sequences.back().empty())
            throw UsageError("--sequence needs the headers of its time points");
    }
    return rest;
}

// The console's view of a run: a line per sequence, registration and stage.
class LongitudinalConsole : public RunObserver {
public:
    // The same start time goes to levels_, so the elapsed times measured here and there count from
    // one moment.
    LongitudinalConsole(FILE *out, std::chrono::steady_clock::time_point start, bool timings)
        : out_(out), start_(start), timings_(timings), levels_(out, start, timings)
    {
    }
    // Stages named "sequence" and "composition" are printed here and the others are passed to
    // levels_. The three callbacks must make the same split, or levels_ would get steps or an end
    // for a stage it never saw start.
    void stageStarted(const RunStage &s) override
    {
        stageStart_ = std::chrono::steady_clock::now();
        // s.index counts from 0 and is shown from 1: index 0 of 3 prints "sequence 1 of 3".
        if (s.name == "sequence")
            std::fprintf(out_, "  sequence %d of %d: %d pairwise registration%s\n", s.index + 1, s.count, s.steps,
                         s.steps == 1 ? "" : "s");
        else if (s.name == "composition")
            std::fprintf(out_, "  composition: %d time points into the common space\n", s.steps);
        else
            levels_.stageStarted(s);
        // The line would otherwise stay in the stream's buffer while a long registration runs.
        std::fflush(out_);
    }
    void stepDone(const RunStage &s, int step) override
    {
        if (s.name != "sequence" && s.name != "composition") {
            levels_.stepDone(s, step);
            return;
        }
        // The carriage return rewrites the same terminal line at each step, and the trailing
        // blanks cover what a longer earlier line left behind. No newline is written;
        // stageFinished supplies it.
        std::fprintf(out_, "\r  %s  %d/%d done  elapsed %.1f s   ",
                     s.name == "sequence" ? "registration" : "time point", step, s.steps, elapsed());
        std::fflush(out_);
    }
    void stageFinished(const RunStage &s, double seconds, const std::vector<PhaseTime> &phases) override
    {
        if (s.name != "sequence" && s.name != "composition") {
            levels_.stageFinished(s, seconds, phases);
            return;
        }
        // Ends the line that stepDone keeps rewriting. A stage without steps has no such line, and
        // a newline would only leave a blank one.
        if (s.steps > 0)
            std::fprintf(out_, "\n");
        if (timings_) {
            std::fprintf(out_, "  %s: %.1f s", s.name.c_str(), seconds);
            // The first phase opens the bracket and the later ones add a comma. Phases a (1.2 s)
            // and b (3.4 s) of a 4.6 s sequence print "sequence: 4.6 s (a 1.2, b 3.4)".
            for (size_t p = 0; p < phases.size(); ++p)
                std::fprintf(out_, "%s%s %.1f", p ? ", " : " (", phases[p].name, phases[p].seconds);
            // The bracket is closed only when the loop above opened one.
            std::fprintf(out_, "%s\n", phases.empty() ? "" : ")");
        }
        std::fflush(out_);
    }

private:
    // Seconds since the start of the run, not of the current stage. The steady clock keeps the
    // value from jumping when the system time is changed.
    double elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // Borrowed: this class writes to the stream and flushes it but never closes it, so it must
    // stay open as long as the observer is in use.
    FILE *out_;
    std::chrono::steady_clock::time_point start_, stageStart_;
    bool timings_;
    ConsoleProgress levels_;
};

// Works in a fixed order: options and datasets, input checks, the list of outputs, the run record,
// then staging, alignment, registration and commit. Failures leave by exception; 0 is returned for
// a finished run and for printed help.
int runLongitudinal(int argc, char **argv)
{
    Options o;
    // A reference, not a copy, so it shows the parsed values although it is bound before the
    // parse.
    const LongitudinalSettings &settings = o.settings;
    const OptionTable table = optionTable(o);
    // Must run before the table parses, because the table has no way to take an open-ended list of
    // headers.
    const std::vector<std::string> words = takeSequences(argc, argv, o.sequences);
    if (!table.parseOrPrintHelp(words))
        return 0;
    // Dataset subjects are appended after the sequences given by --sequence, so both forms can be
    // mixed and the sequence numbers follow that order.
    for (const std::string &d : o.datasets) {
        if (!IsBidsDataset(d))
            throw UsageError("'" + d + "' is not a BIDS dataset folder (sub-*/ses-*/anat/*_dseg.nii.gz); give the "
                             "time points of every sequence with --sequence T1.hdr T2.hdr ...");
        for (const BidsSubject &s : ReadBidsDataset(d, BidsSuffix(true))) {
            // A subject with a single session ends the run instead of being skipped, so no subject
            // goes missing from the result unnoticed.
            if (s.images.size() < 2)
                throw UsageError("BIDS dataset '" + d + "': " + s.label + " has " +
                                 std::to_string(s.images.size()) + " session with a *_dseg image; its sequence "
                                 "needs at least 2 time points (sessions)");
            o.sequences.push_back(s.images);
        }
    }
    // Presets fill only what was not given. "--preset refined --refine 20" runs 20 rounds with the
    // preset's smoothing of 4.0.
    if (o.refine < 0)
        o.refine = LongitudinalPresetRefineRounds(o.preset);
    if (o.refineSmoothing < 0)
        o.refineSmoothing = LongitudinalPresetRefineSmoothing(o.preset);
    // Tested only now because datasets may have supplied the sequences.
    if (o.sequences.empty())
        throw UsageError("give the time points of every sequence with --sequence T1.hdr T2.hdr ... (see --help)");

    // The working directory changes to the staging folder further down, where a relative header
    // path would no longer lead to its file.
    std::vector<std::vector<std::string>> absolute;
    for (const auto &s : o.sequences) {
        absolute.emplace_back();
        for (const std::string &h : s)
            absolute.back().push_back(fs::absolute(h).string());
    }
    // Every output goes into the output directory, same-named time points
    // into sub-folders of their own (TimePointOutputStems). NIfTI time points
    // are prepared into DIR/prepared; the run goes on with their headers.
    SequenceRules rules;
    // Allows s1/t1.hdr and s2/t1.hdr in one run.
    rules.distinctFileNames = false;
    // absolute is passed both as input and as the list to be replaced, so from here on it names
    // the headers the run really reads. The returned group carries the common size and the voxel
    // sizes.
    const Group group = ReadSubjectSequences(absolute, rules, o.out, o.nifti.settings(true), ConsolePrepareLog(),
                                             &absolute);
    const fs::path outDir = fs::absolute(o.out);
    std::vector<std::string> flat;
    std::vector<int> counts;
    // Flattens the sequences one after the other: two of 3 and 2 time points give 5 names in flat
    // and counts {3, 2}. Stems, group subjects and record entries are all indexed by the same
    // position k in flat.
    for (const auto &s : absolute) {
        flat.insert(flat.end(), s.begin(), s.end());
        counts.push_back(static_cast<int>(s.size()));
    }

    // The names the engines read: the time points, or their aligned images in
    // DIR/linear under numbered names; every time point's outputs are named
    // after them.
    std::vector<std::vector<std::string>> engineNames = absolute;
    // The tool is required before anything else is done for the alignment, so a missing one ends
    // the run early.
    if (settings.linear) {
        RequireLinearRegistrationTool();
        engineNames = LinearAlignedLinkNames(absolute);
        for (const auto &s : engineNames)
            for (const std::string &h : s)
                if ((outDir / h).string().size() > 299)
                    throw UsageError("the aligned image " + (outDir / h).string() +
                                     " would have a path longer than 299 characters; choose a shorter --out");
    }
    // Uses the engine's names rather than the given ones, since with linear alignment the engine
    // reads the numbered links.
    const std::vector<std::string> stems = TimePointOutputStems(engineNames, ".");
    // Lists what the run will write before it writes anything. The iterations, the linear switch
    // and the temporal switch must be those given to the driver below, or the check for
    // overwritten inputs would test the wrong names.
    const LongitudinalOutputs outputs =
        LongitudinalRunOutputs(counts, stems, settings.spatialIterations, settings.temporalIterations, settings.linear,
                               !o.noTemporal);
    // Both files of each Analyze pair, because overwriting either the header or the image would
    // spoil an input.
    const std::vector<std::string> inputs = HeaderAndImagePaths(flat);
    RefuseInputsAmongOutputs(
        inputs, o.out, [&](const std::string &name) { return outputs.contains(name); }, "--out directory");
    // Every time point can drive its registrations: checked by the driver
    // before any work, and before the alignment when there is one.
    if (settings.linear)
        Alg_MultipleSequence4DRegistration().CheckTimePoints(flat, counts, group.X, group.Y, group.Z);

    // Built before the work starts, from resolved values, so a preset shows as the numbers it
    // stood for. It also observes the run and is written by the commit.
    RunRecord record("longitudinal");
    record.setImageSize(group.X, group.Y, group.Z);
    record.setParameter("sequences", static_cast<int>(counts.size()));
    record.setParameter("time_points", std::vector<double>(counts.begin(), counts.end()));
    LongitudinalSettingsTable().record(record, o.settings);
    if (o.toolTimeout > 0)
        record.setParameter("tool_timeout", o.toolTimeout);
    if (o.refine > 0)
        record.setParameter("refine_rounds", o.refine);
    // The scale matters only when rounds are run, and 1.0 is the neutral value. The refined preset
    // therefore records 60 rounds and smoothing 4.0, a plain run neither.
    if (o.refine > 0 && o.refineSmoothing != 1.0)
        record.setParameter("refine_smoothing", o.refineSmoothing);
    if (o.noTemporal)
        record.setParameter("temporal_registrations", false);
    // Record numbers start at 1 while k starts at 0, and subjects are added in the order of k,
    // which the alignment below relies on.
    for (size_t k = 0; k < flat.size(); ++k) {
        const GroupSubject &g = group.subjects[k];
        RecordedSubject timePoint = RecordedInput(static_cast<int>(k) + 1, flat[k], g.voxelX, g.voxelY, g.voxelZ);
        timePoint.outputs = TimePointRecordedOutputs(stems[k]);
        record.addSubject(timePoint);
    }

    // The results are written into a staging folder of the output directory
    // and moved into place, with run.json last, once the run has finished: a
    // run that fails or is interrupted leaves the earlier results as they were.
    StagedRunOptions staging;
    staging.inputs = inputs;
    staging.stagedLogs = {kLongitudinalLogName};
    // The three scoped objects below depend on this order. The log has a relative name, so the
    // working directory must already be the staging folder; on the way out the redirection ends
    // first, then the directory is restored, then the staging object goes.
    StagedRun staged(o.out, staging);
    ScopedWorkingDirectory cwd(staged.staging());
    StdoutToFile redirect(kLongitudinalLogName, o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    // Progress text must use this stream: plain stdout goes to the log unless --verbose was given.
    FILE *progress = redirect.progress();
    const auto start = std::chrono::steady_clock::now();

    // Without the linear step the driver reads the headers as they are; with it, this list is
    // replaced by the aligned images.
    std::vector<std::string> names = flat;
    if (settings.linear) {
        std::fprintf(progress, "Linear pre-registration of every time point to the first with flirt\n");
        const ToolLocations where = ToolLocations::standard();
        record.setTools(AnnounceTools({"flirt"}, where, [progress](const std::string &line) {
            std::fprintf(progress, "  %s\n", line.c_str());
            std::fflush(progress);
        }));
        ToolRunningLine running(progress, start, o.toolTimeout);
        ToolOutput out;
        // The waiting line is ended first, so a message from the tool starts on a line of its own
        // instead of running into the timer.
        out.panel = [progress, &running](const std::string &line) {
            running.endLine();
            std::fprintf(progress, "  %s\n", line.c_str());
            std::fflush(progress);
        };
        out.console = nullptr;
        // A time point flirt could not align, or one it takes too long over, ends the run.
        names = AlignSequencesLinearly(absolute, out, where, nullptr, running.wait());
        // Notes next to each input the image that was registered in its place. The index is valid
        // for both lists because the aligned names keep the order of the time points.
        for (size_t k = 0; k < names.size(); ++k)
            record.subjects()[k].registered = names[k];
    }

    Definition_of_Groupwise definition;
    FillLongitudinalDefinition(definition, settings);
    // Holds raw pointers into the strings of names. That vector must not be changed or resized
    // until DoMethod has returned.
    std::vector<char *> engineList;
    for (std::string &n : names)
        engineList.push_back(n.data());

    std::fprintf(progress,
                 "Longitudinal registration of %zu sequence%s, %zu time points (%dx%dx%d); pairwise %d/%d, "
                 "groupwise %d iterations per level\n",
                 counts.size(), counts.size() == 1 ? "" : "s", flat.size(), group.X, group.Y, group.Z,
                 settings.spatialIterations, settings.temporalIterations, settings.iterations);
    Alg_MultipleSequence4DRegistration driver;
    // These settings must reach the driver before DoMethod.
    driver.LongitudinalEngine().SetPairwiseIterations(settings.spatialIterations, settings.temporalIterations);
    driver.LongitudinalEngine().SetPairwiseRefinement(o.refine, static_cast<float>(o.refineSmoothing));
    driver.LongitudinalEngine().SetTemporalRegistrations(!o.noTemporal);
    // One stem per time point, in the order of engineList.
    driver.SetTimePointStems(stems);
    LongitudinalConsole console(progress, start, o.timings);
    // Passes each event to both observers: the console prints it and the record keeps it for
    // run.json.
    ObserverList observers({&console, &record});
    driver.SetObserver(&observers);
    // counts tells the driver where each sequence ends in the flat list: {3, 2} makes entries 0 to
    // 2 the first sequence and 3 to 4 the second.
    driver.DoMethod(&definition, engineList.data(), counts.data(), static_cast<int>(counts.size()), group.X, group.Y,
                    group.Z);
    // observers was declared after the driver and is destroyed before it, so the driver must not
    // keep the pointer.
    driver.SetObserver(nullptr);
    // Pushes buffered engine lines into the staged log before the commit moves it.
    std::fflush(stdout);
    // Reached only when nothing above has thrown.
    staged.commit(record);

    const MultipleSequencePhaseTimes &t = driver.PhaseTimes();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(progress, "Done in %.1f s (sequences %.1f s, groupwise of the baselines %.1f s, composition %.1f s).\n",
                 elapsed, t.pairwise, t.groupwise, t.composition);
    // Prints the final directory, not the staging folder. The first result serves as the example,
    // and an empty list is guarded because front() on it is undefined.
    std::fprintf(progress, "Results in %s: %zu files, e.g. %s\n", outDir.string().c_str(), driver.Results().size(),
                 driver.Results().empty() ? "" : driver.Results().front().c_str());
    return 0;
}

// A namespace-scope object: its constructor adds the command during static initialisation, before
// main runs.
CliRegistrar reg({"longitudinal", "longitudinal registration of several sequences into one common space",
                  &runLongitudinal});

} // namespace
