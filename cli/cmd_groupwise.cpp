// orvane-cli groupwise: hierarchical feature-based groupwise registration of a
// group of label (or grey-value) volumes over the three resolution levels.
#include "CliSupport.h"

#include "Alg_GroupwiseRegistration_noGUI.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "ConsoleProgress.h"
#include "GroupwiseCost.h"
#include "TimeLeft.h"
#include "GroupInput.h"
#include "GroupOutputs.h"
#include "GroupwiseRun.h"
#include "GroupwiseSettingsTable.h"
#include "Groupwise_Def.h"
#include "LevelFields.h"
#include "LinearRegistration.h"
#include "OutputNames.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "ProcessGroup.h"
#include "common.h"
#include "errors.h"
#include "Interruption.h"
#ifdef ORVANE_WITH_MPI
#include "MpiProcessGroup.h"
#endif

#include <stdlib.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends at the "Options" heading, after which the table adds the descriptions from optionTable. The
// limits quoted here are text only; changing them does not change any check.
const char *kIntro =
    "Usage: orvane-cli groupwise [options] SUBJECT SUBJECT ...\n"
    "\n"
    "Registers every subject to the common space of the group (no template), over\n"
    "three resolution levels (every 4th, 2nd, 1st voxel), as the workbench's\n"
    "\"Hierarchical Feature-Based Groupwise Registration\" does.\n"
    "\n"
    "Subjects are Analyze 7.5 headers of unsigned-byte volumes of one size, at least\n"
    "32 voxels along every axis; the image next to each header (.img) is read.\n"
    "NIfTI subjects (.nii, .nii.gz) are prepared into DIR/prepared first (see\n"
    "below); Analyze and NIfTI subjects can be mixed. 2 to 100 subjects.\n"
    "\n"
    "Options (defaults are the workbench's):\n";

// The names are written out by hand, while the run takes them from functions such as
// WarpedImageName. Both have to be changed together.
const char *kOutro =
    "\n"
    "Writes into the output directory, for subject n (na01 ... na09, na10 ...):\n"
    "  naNN_deform.Subj2Common    field from subject space to common space\n"
    "  naNN_deform.Common2Subj    field from common space to subject space\n"
    "  naNN_warped.img/.hdr       the subject's volume warped into common space\n"
    "  groupwise.log              the engines' diagnostic lines (without --verbose)\n"
    "  run.json                   the record of the finished run, written last\n"
    "  diagnostics/               the engines' diagnostic volumes (intensity-based)\n"
    "  levels/                    with --level-fields: every level's fields and warped\n"
    "                             labels (low_, mid_, high_naNN_deform.Subj2Common,\n"
    "                             ..._deform.Common2Subj, ..._warped.img/.hdr) and with\n"
    "                             --level-fields-every the same after iterations\n"
    "                             (high_it05_naNN_warped.img/.hdr, ...)\n"
    "Fields are raw: 3 floats (x, y, z displacement in voxels) per voxel, no header.\n"
    "With NIfTI subjects also DIR/prepared/: the prepared subjects, subjects.txt and\n"
    "prepare.json, from which 'orvane-cli export --out DIR/nifti DIR' writes the\n"
    "results as NIfTI in every subject's own geometry.\n"
    "The results appear together when the run has finished; a run that fails or\n"
    "is interrupted leaves the directory's earlier results as they were. No input\n"
    "may lie where a result goes.\n";

// With --preset two of these exist for a moment: one from the first parse and one that starts from
// the preset and replaces it. All state that depends on the command line therefore belongs in
// here.
struct Options {
    GroupwiseSettings settings;
    // The default makes --out optional here: without it the results go to the directory the
    // command was started in.
    std::string out = ".";
    std::string method = "segment";
    std::string preset;
    bool linear = false;
    double toolTimeout = 0; // seconds a flirt run may take (0: no limit)
    bool verbose = false;
    bool timings = false;
    bool levelFields = false;
    int levelFieldsEvery = 0;
    NiftiSubjectOptions nifti;
    std::vector<std::string> subjects;
};

std::string JoinPresetNames()
{
    // The bar is put before every name except the first, so names a and b give "a|b" and a single
    // name gives no bar.
    std::string joined;
    for (const std::string &n : GroupwisePresetNames())
        joined += (joined.empty() ? "" : "|") + n;
    return joined;
}

// Binds the options to addresses inside o, so a table serves only the Options it was built from.
// That is why the preset pass in runGroupwiseIn builds a second table for its second Options.
OptionTable optionTable(Options &o)
{
    GroupwiseSettings &s = o.settings;
    OptionTable t(kIntro, kOutro);
    t.add("--out", {Text("DIR", &o.out)}, "output directory (created if missing; default: current)");
    t.add("--method", {Choice("segment|intensity", &o.method, {"segment", "intensity"})},
          "segment-based on tissue labels (WM 250, GM 150,\n"
          "ventricle 50, CSF 10) or intensity-based on grey values\n"
          "(default segment)");
    t.add("--preset", {Choice(JoinPresetNames(), &o.preset, GroupwisePresetNames())}, GroupwisePresetHelp());
    GroupwiseSettingsTable().addTo(t, s);
    t.flag("--linear", &o.linear,
           "align every subject affinely to the first with flirt first\n"
           "(aligned images and matrices go to DIR/linear and DIR;\n"
           "flirt from PATH, else ORVANE's stand-in: the run prints which)");
    AddToolTimeoutOption(t, &o.toolTimeout);
    t.flag("--verbose", &o.verbose, "show the engines' diagnostic lines instead of logging them");
    t.flag("--timings", &o.timings, "print the wall time of every level and phase");
    t.flag("--level-fields", &o.levelFields,
           "also write every subject's fields after each level and its\n"
           "labels warped through them at full size into DIR/levels\n"
           "(for looking into a run; default off)");
    t.add("--level-fields-every", {Integer("N", &o.levelFieldsEvery, 0, 1000)},
          "with --level-fields, also the fields and warped labels\n"
          "after every N-th iteration of each level (0: level ends\n"
          "only; default 0)");
    o.nifti.addTo(t, "tissue codes with\n--method segment, grey values with --method\nintensity.");
    t.positional("SUBJECT", &o.subjects);
    return t;
}

// The processes of this run: the job's when it was started by mpirun or srun,
// otherwise this process alone.
ProcessGroup &CommandProcessGroup(ProcessGroup &alone)
{
#ifdef ORVANE_WITH_MPI
    // Must be tried before the environment check below, which would otherwise refuse a proper MPI
    // run with several processes.
    if (StartedByMpiLauncher())
        return MpiWorld();
#endif
    // Open MPI's mpirun sets this variable in each process it starts. With mpirun -n 4 it reads
    // "4" and the command is refused, while "1" or an unset variable goes on as a single process.
    const char *launched = std::getenv("OMPI_COMM_WORLD_SIZE");
    if (launched && std::atoi(launched) > 1)
        throw UsageError("started by mpirun as one of " + std::string(launched) +
                         " processes, but this orvane-cli was built without MPI; every process would run the "
                         "whole group. Install Open MPI (libopenmpi-dev) and build again, or run one process");
    // Returns a reference to the caller's object, which therefore has to live as long as the run.
    return alone;
}

// The working directory of a process other than the root: the engines' diagnostic
// dumps land there and are removed with it; the root writes every result.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so it needs a
        // writable string. Afterwards pattern holds the real path, which differs for every process
        // on the same machine.
        std::string pattern = (fs::temp_directory_path() / "orvane-process-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw FileError::fromErrno(pattern);
        path_ = pattern;
        // Covers an interruption, where the destructor may not get to run. The lambda keeps its
        // own copy of the path and does not depend on this object.
        cleanup_ = std::make_unique<InterruptCleanup>([p = path_] {
            std::error_code ec;
            fs::remove_all(p, ec);
            return std::string();
        });
    }
    ~ScratchDirectory()
    {
        // The error_code form of remove_all reports failure without throwing, so a folder that
        // cannot be removed does not raise an exception from a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
    // Destroyed only after the destructor's body has removed the folder, so the cleanup stays
    // registered during the removal too.
    std::unique_ptr<InterruptCleanup> cleanup_;
};

// With --timings on several processes: what each level spent on moving
// state between the processes, as the root saw it.
class ExchangeReport : public RunObserver {
public:
    // Keeps a reference to the engine and does not own the stream, so both must outlive the
    // report.
    ExchangeReport(FILE *out, const GroupwiseEngine &engine) : out_(out), engine_(engine) {}
    void stageFinished(const RunStage &stage, double, const std::vector<PhaseTime> &) override
    {
        const GroupwisePhaseTimes &t = engine_.phaseTimes();
        // Counts a megabyte as 1,000,000 bytes. With 24,000,000 bytes over 10 steps the line shows
        // 24.0 MB and 2.4 MB per iteration; with 0 steps it repeats the total instead of dividing
        // by zero.
        const double mb = t.bytesReceived / 1.0e6;
        std::fprintf(out_,
                     "  exchange: %.2f s moving state, %.2f s waiting for the slowest process, %.1f MB received "
                     "(%.1f MB per iteration)\n",
                     t.exchange, t.waiting, mb, stage.steps > 0 ? mb / stage.steps : mb);
        std::fflush(out_);
    }

private:
    FILE *out_;
    const GroupwiseEngine &engine_;
};

// Runs in every process of the group with the same arguments. Work for the root alone sits inside
// group.step and returns early elsewhere, so that all processes pass the same steps and broadcasts
// in the same order. A step or broadcast placed in a root-only branch would break that order.
int runGroupwiseIn(ProcessGroup &group, int argc, char **argv)
{
    const bool root = group.isRoot();
    // The root speaks for the run; the others' diagnostic lines are dropped.
    std::optional<StdoutToFile> quiet;
    // Set up before the options are parsed, so that the help text appears once and not once per
    // process.
    if (!root)
        quiet.emplace("/dev/null", StdoutToFile::Mode::Truncate);

    Options o;
    bool parsed = false;
    group.step([&] {
        // The first parse tells whether help was asked for and which preset was named. With a
        // preset, a fresh Options gets the preset's values and the same command line is parsed
        // again on top. An option therefore wins over the preset whether it stands before or after
        // --preset.
        parsed = optionTable(o).parseOrPrintHelp(argc, argv);
        if (parsed && !o.preset.empty()) {
            // The preset is the starting set; options given beside it override it.
            Options withPreset;
            ApplyGroupwisePreset(o.preset, withPreset.settings);
            optionTable(withPreset).parse(argc, argv);
            o = std::move(withPreset);
        }
    });
    if (!parsed)
        return 0;
    // 0 is also the default, so an explicit --level-fields-every 0 passes without --level-fields.
    if (o.levelFieldsEvery > 0 && !o.levelFields)
        throw UsageError("--level-fields-every needs --level-fields");
    const bool intensity = o.method == "intensity";

    // The root reads and checks the group, before any work; the others take
    // its sizes and subject paths (they read no file themselves).
    Group group0;
    // The original subject paths, and they stay so: --linear changes nameStore further down, while
    // the record and the final headers still start from these.
    std::vector<std::string> absolute;
    std::vector<std::string> inputs;
    // Filled on the root only and null in the other processes, so each use has to be guarded by
    // root. It lies outside the inner block and thus outlives the change of working directory.
    std::unique_ptr<StagedRun> staged;
    group.step([&] {
        if (!root)
            return;
        GroupRules rules;
        rules.squareSlices = intensity;
        std::vector<std::string> headers;
        // The flag selects how NIfTI subjects are prepared: tissue codes for the segment-based
        // method, grey values for the intensity-based one. The same value goes to settings below
        // so that both calls agree.
        o.subjects = o.nifti.withDatasets(o.subjects, !intensity);
        group0 = ReadSubjectGroup(o.subjects, rules, o.out, o.nifti.settings(!intensity), ConsolePrepareLog(),
                                  &headers);
        // Made absolute before the working directory moves to the staging or scratch folder, where
        // relative paths would no longer lead to the subjects.
        for (const auto &s : headers)
            absolute.push_back(fs::absolute(s).string());
        // Everything that can be known before any work: the aligner is there, and
        // no result would replace an input.
        if (o.linear)
            RequireLinearRegistrationTool();
        inputs = HeaderAndImagePaths(absolute);
        const std::vector<std::string> runFiles = GroupwiseRunFiles(static_cast<int>(absolute.size()), o.linear);
        RefuseInputsAmongOutputs(
            inputs, o.out,
            [&](const std::string &name) {
                // A test is used in place of a plain list because whole subfolders are reserved.
                // rfind with position 0 matches only at the start: "diagnostics/a.img" is refused,
                // "old/diagnostics/a.img" is not. The linear and levels folders count only when
                // their options are on.
                return std::find(runFiles.begin(), runFiles.end(), name) != runFiles.end() ||
                       name == kRunRecordName || name == kGroupwiseLogName ||
                       name.rfind(std::string(kDiagnosticsDirectory) + "/", 0) == 0 ||
                       (o.linear && name.rfind(std::string(kLinearInputDirectory) + "/", 0) == 0) ||
                       (o.levelFields && name.rfind(std::string(kLevelFieldsDirectory) + "/", 0) == 0);
            },
            "--out directory");

        // The results are written into a staging folder of the output directory
        // and moved into place, with run.json last, once the run has finished.
        StagedRunOptions staging;
        staging.inputs = inputs;
        staged = std::make_unique<StagedRun>(o.out, staging);
    });
    {
        // The root packs the three sizes first and the paths after them, for example "128", "128",
        // "64", "/d/a.hdr", "/d/b.hdr" for two subjects. In the other processes the list holds
        // nothing useful until the broadcast replaces it.
        std::vector<std::string> shared = {std::to_string(group0.X), std::to_string(group0.Y),
                                           std::to_string(group0.Z)};
        shared.insert(shared.end(), absolute.begin(), absolute.end());
        group.broadcastStrings(shared, 0);
        group0.X = std::stoi(shared[0]);
        group0.Y = std::stoi(shared[1]);
        group0.Z = std::stoi(shared[2]);
        // Skips the three sizes. This offset has to grow with any further value packed in front of
        // the paths.
        absolute.assign(shared.begin() + 3, shared.end());
    }
    // Taken from the broadcast list, so every process works with the same count, although only the
    // root has group0.subjects filled.
    const int S = static_cast<int>(absolute.size());

    // Exists in every process but is filled and committed by the root alone.
    RunRecord record("groupwise");
    if (root) {
        record.setMethod(o.method);
        record.setImageSize(group0.X, group0.Y, group0.Z);
        RecordGroupwiseSettings(record, o.settings);
        record.setParameter("linear", o.linear);
        if (!o.preset.empty())
            record.setParameter("preset", o.preset);
        if (o.toolTimeout > 0)
            record.setParameter("tool_timeout", o.toolTimeout);
        const int levelIterations[3] = {o.settings.levelIterations(0), o.settings.levelIterations(1),
                                        o.settings.levelIterations(2)};
        for (int i = 0; i < S; ++i) {
            // Only the root read the group, so indexing subjects in another process would run past
            // an empty list.
            const GroupSubject &g = group0.subjects[static_cast<size_t>(i)];
            RecordedSubject subject =
                RecordedInput(i + 1, absolute[static_cast<size_t>(i)], g.voxelX, g.voxelY, g.voxelZ);
            // The names carry no folder, so they hold both in the staging folder and, after the
            // commit, in the output directory.
            subject.outputs = {{"field_subject_to_common", Subj2CommonFieldName("", i + 1)},
                               {"field_common_to_subject", Common2SubjFieldName("", i + 1)},
                               {"warped_image", WarpedImageName(i + 1)},
                               {"warped_header", WarpedHeaderName(i + 1)}};
            if (o.linear)
                subject.outputs.push_back({"linear_matrix", LinearMatName(i + 1)});
            // Predicts the files that LevelFieldWriter will write. Both get the same
            // levelFieldsEvery, and they must keep the same naming, or run.json would list files
            // that do not exist.
            if (o.levelFields)
                for (const auto &output : LevelFieldOutputs(i + 1, levelIterations, o.levelFieldsEvery))
                    subject.outputs.push_back(output);
            record.addSubject(subject);
        }
        if (group.size() > 1)
            record.setParameter("processes", group.size());
        if (o.levelFields) {
            record.setParameter("level_fields", true);
            record.setParameter("level_fields_every", o.levelFieldsEvery);
        }
    }

    // Declared outside the block below, so it outlives the exchange report that refers to it and
    // the level field writer its sink points to.
    std::unique_ptr<GroupwiseEngine> engine;
    if (intensity)
        engine = std::make_unique<Alg_Intensity_GroupwiseRegistration>();
    else
        engine = std::make_unique<Alg_GroupwiseRegistration_noGUI>();
    engine->setProcessGroup(&group);
    {
        // Every output (fields, warped volumes, aligned images) is written in
        // the staging folder, by the root only.
        std::unique_ptr<ScratchDirectory> scratch;
        group.step([&] {
            if (!root)
                scratch = std::make_unique<ScratchDirectory>();
        });
        // Declared after scratch, so it is destroyed first and the process has left the scratch
        // folder before that is removed.
        ScopedWorkingDirectory cwd(root ? staged->staging() : scratch->path());

        Definition_of_Groupwise def;
        FillGroupwiseDefinition(def, o.settings, group0.X, group0.Y, group0.Z, S);
        // A writable copy for the engine's char pointers. Any assignment to nameStore makes names
        // invalid, which is why names is rebuilt after the linear step.
        std::vector<std::string> nameStore = absolute;
        std::vector<char *> names;
        for (auto &n : nameStore)
            names.push_back(n.data());
        // Every subject can drive the coarsest level, before any work.
        engine->CheckLevelZero(def, names.data());

        // The engines' printf diagnostics go to the log; progress to the terminal.
        std::optional<StdoutToFile> redirect;
        group.step([&] {
            // Only the root opens the log, by a relative name that lands in the staging folder.
            // The other processes already write to /dev/null.
            if (root)
                redirect.emplace(kGroupwiseLogName, o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
        });
        // Null outside the root, so every print to it has to stay in a root-only branch.
        FILE *progress = root ? redirect->progress() : nullptr;
        const auto start = std::chrono::steady_clock::now();

        if (o.linear) {
            group.step([&] {
                if (!root)
                    return;
                std::fprintf(progress, "Linear pre-registration of every subject to the first with flirt\n");
                const ToolLocations where = ToolLocations::standard();
                record.setTools(AnnounceTools({"flirt"}, where, [progress](const std::string &line) {
                    std::fprintf(progress, "  %s\n", line.c_str());
                    std::fflush(progress);
                }));
                ToolRunningLine running(progress, start, o.toolTimeout);
                ToolOutput out;
                // The line that shows flirt's running time is rewritten in place, so it is closed
                // before a message is printed.
                out.panel = [progress, &running](const std::string &line) {
                    running.endLine();
                    std::fprintf(progress, "  %s\n", line.c_str());
                    std::fflush(progress);
                };
                out.console = nullptr;
                // From here nameStore holds the aligned images and the pointers in names are
                // stale. They must not be used until they are rebuilt after the broadcast.
                nameStore = GroupwiseLinearPreRegistration(LinkLinearInputs(absolute), out, where, nullptr,
                                                           running.wait());
                for (int i = 0; i < S; ++i)
                    record.subjects()[static_cast<size_t>(i)].registered = nameStore[static_cast<size_t>(i)];
            });
            // Sends the aligned paths from the root to everyone. Every process then rebuilds its
            // pointers, as the strings behind them were replaced.
            group.broadcastStrings(nameStore, 0);
            names.clear();
            for (auto &n : nameStore)
                names.push_back(n.data());
        }

        // Stands in for the reports in the other processes, which still have to run all levels
        // with the root.
        RunObserver silent;
        std::unique_ptr<LevelFieldWriter> levelFields;
        std::unique_ptr<ConsoleProgress> console;
        std::unique_ptr<ExchangeReport> exchange;
        // Holds plain pointers. The owners are declared above it and so outlive both this list and
        // the observer list built from it.
        std::vector<RunObserver *> shown;
        if (root) {
            std::fprintf(progress, "%s groupwise registration of %d subjects (%dx%dx%d), %d iterations per level\n",
                         intensity ? "Intensity-based" : "Segment-based", S, group0.X, group0.Y, group0.Z,
                         def.iter[0]);
            // With iterations 10, 10 and 5, the line above says 10 per level and this one corrects
            // it to 5 for the finest.
            if (def.iter[2] != def.iter[0])
                std::fprintf(progress, "The finest level: %d iterations\n", def.iter[2]);
            if (group.size() > 1)
                std::fprintf(progress, "Spread over %d processes: %s\n", group.size(),
                             group.describeShares(S).c_str());
            std::fflush(progress);
            engine->PrintParms(&def);
            // The rates behind the estimate are for one process. With several, no duration is
            // announced and the progress display gets kGroupwiseLevelGrowth in place of a work
            // plan.
            if (group.size() == 1) {
                // The time left from this engine's measured rates for this run.
                WorkPlan plan = GroupwiseWorkPlan(GroupwiseCostOf(def, intensity));
                std::fprintf(progress, "Estimated time: %s with %d threads\n",
                             TimeLeftEstimate::DescribeDuration(plan.total()).c_str(), omp_get_max_threads());
                std::fflush(progress);
                // plan is moved away here, so its total has to be printed before this line.
                console = std::make_unique<ConsoleProgress>(progress, start, o.timings, std::move(plan));
            } else {
                console = std::make_unique<ConsoleProgress>(progress, start, o.timings, kGroupwiseLevelGrowth);
            }
            shown = {console.get(), &record};
            if (o.levelFields) {
                // Takes nameStore and not absolute: with --linear the fields belong to the aligned
                // images, and warping the originals through them would not match.
                levelFields = std::make_unique<LevelFieldWriter>(nameStore, group0.X, group0.Y, group0.Z,
                                                                 o.levelFieldsEvery);
                shown.push_back(levelFields.get());
                // The sink keeps a plain pointer to the writer, which is destroyed at the end of
                // this block while the engine lives on. The engine must run no further iterations
                // after that.
                engine->setIterationFieldSink(
                    [w = levelFields.get()](const IterationFields &f) { w->iterationDone(f); });
            }
            if (o.timings && group.size() > 1) {
                exchange = std::make_unique<ExchangeReport>(progress, *engine);
                shown.push_back(exchange.get());
            }
        } else {
            shown = {&silent};
        }
        ObserverList observers(shown);
        // Called by every process, since the engine shares the work through the group set above.
        RunGroupwiseLevels(*engine, def, names.data(), observers);

        group.step([&] {
            if (!root)
                return;
            // Writes the headers into the current directory, the staging folder. A failure throws
            // before the commit, so earlier results stay, and only the first failed file is named.
            const std::vector<std::string> failed = WriteWarpedHeaders(absolute, "");
            if (!failed.empty())
                throw FileError(failed.front(), "cannot write the Analyze header");
            // Empties the buffer into groupwise.log before the commit moves it; lines still
            // buffered would be lacking from the published log.
            std::fflush(stdout);
            staged->commit(record);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(progress, "Done in %.1f s. Results in %s\n", elapsed, staged->directory().string().c_str());
        });
    }
    return 0;
}

int runGroupwise(int argc, char **argv)
{
    // Lives here because CommandProcessGroup may return a reference to it. Its own refusal is
    // thrown outside the try block, where there is no group yet to end.
    SerialProcessGroup alone;
    ProcessGroup &group = CommandProcessGroup(alone);
    try {
        return runGroupwiseIn(group, argc, argv);
    } catch (...) {
        // A failure the other processes do not know of: end the whole run
        // rather than leave them waiting for this process.
        if (group.size() > 1 && !group.failureAgreed())
            group.abandon();
        throw;
    }
}

// Registers the command by name during static initialisation, before main looks at the arguments.
CliRegistrar reg({"groupwise", "groupwise registration of a group of volumes (three levels)", &runGroupwise});

} // namespace
