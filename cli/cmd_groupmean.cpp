// orvane-cli groupmean: groupwise registration through a sharp or fuzzy group
// mean with the external demons program, directly or along the spanning tree.
#include "CliSupport.h"
#include "GroupInput.h"

#include "Alg_AtlasBuilding.h"
#include "AtlasFiles.h"
#include "OutputNames.h"
#include "Atlas_Def.h"
#include "GroupMeanSettingsTable.h"
#include "ExternalTools.h"
#include "errors.h"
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

// Goes to the option table together with kOutro. It ends at the "Options" heading because the
// table adds the option descriptions after it, so new options are described in optionTable and not
// here.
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

// The output names here are plain text, not built from AtlasFiles. A change to the names the run
// writes has to be repeated by hand in this list.
const char *kOutro =
    "\n"
    "Tools: DemonsRegistration, FieldComposer and MhaToRaw are looked up on PATH first,\n"
    "then among ORVANE's stand-ins (../libexec/orvane from orvane-cli's folder);\n"
    "ORVANE_TOOL_DIR names a folder looked in before PATH. The run prints which\n"
    "file it uses for each tool and run.json records it.\n"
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
    "and the rounds' working files (maNN_warped.*, temp.*, Temp*).\n"
    "The results appear together when the run has finished; a run that fails or\n"
    "is interrupted leaves the directory's earlier results as they were.\n"
    "\n"
    "Progress: one line per round with its time by phase, the mean distance\n"
    "((mean - subject) / 255)^2 of the re-warped subjects to the mean they were\n"
    "registered to, the spread (their mean distance to their own plain mean) and\n"
    "the elapsed time; a tool that runs for more than 2 s shows its running time.\n"
    "A tool run that fails (non-zero exit, an output missing, short, malformed or\n"
    "not finite, or longer than --tool-timeout) ends the run with exit status 1,\n"
    "naming the tool and the problem.\n";

// parse fills this through pointers held by the option table. runGroupMean later replaces subjects
// with the list that nifti.withDatasets returns, so the list no longer has to equal the command
// line.
struct Options {
    std::string out;
    GroupMeanSettings settings;
    // Tells an explicit --temperature from the default value in settings. parse needs the
    // difference to refuse the option for a fuzzy mean.
    bool temperatureGiven = false;
    bool verbose = false;
    NiftiSubjectOptions nifti;
    std::vector<std::string> subjects;
};

// The table stores the addresses of o's fields and of fuzzyGiven, so both must outlive the
// returned table and must not move while it parses.
OptionTable optionTable(Options &o, bool &fuzzyGiven)
{
    OptionTable t(kHelp, kOutro);
    t.add("--out", {Text("DIR", &o.out)},
          "working directory of the run (created if missing);\n"
          "every file is written there, none beside the inputs")
        .required();
    // Sets only this flag and leaves settings as they are, since fuzzy is the default. The flag
    // exists so that parse can notice --fuzzy beside --sharp.
    t.flag("--fuzzy", &fuzzyGiven, "plain mean of the warped subjects (default)");
    AddGroupMeanOptions(t, o.settings, &o.temperatureGiven);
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
    // The combinations are checked after the whole command line has been read, so the order in
    // which the options were given does not matter.
    if (o.settings.sharp && fuzzyGiven)
        throw UsageError("choose one of --sharp and --fuzzy");
    if (o.temperatureGiven && !o.settings.sharp)
        throw UsageError("--temperature applies to the sharp mean (--sharp) only");
    if (o.settings.relativeDistances && !o.settings.sharp)
        throw UsageError("--relative-distances applies to the sharp mean (--sharp) only");
    return true;
}

// The tools a run with these settings uses.
std::vector<std::string> toolsUsed(const Options &o)
{
    // Every run needs these two. A fuzzy run without the tree gets just them, while --sharp or the
    // tree makes it three. The same list feeds requireTools and the tools in run.json, so a tool
    // added to a run must be added here to be checked and recorded.
    std::vector<std::string> tools = {"DemonsRegistration", "MhaToRaw"};
    // The tree rounds and the sharp mean's closing round compose fields.
    if (o.settings.useTree || o.settings.sharp)
        tools.push_back("FieldComposer");
    return tools;
}

void requireTools(const std::vector<std::string> &tools, const ToolLocations &where)
{
    // Stops at the first tool that cannot be found, so with two absent tools the message names
    // only the earlier one in the list.
    for (const std::string &t : tools)
        if (FindTool(t, where).empty())
            throw UsageError{MissingToolText(t, where)};
}

std::string phaseText(const AtlasPhaseTimes &p)
{
    // snprintf cuts the text at the buffer's size instead of writing past it, so unusually large
    // times would shorten the line and do no other harm.
    char buf[160];
    std::snprintf(buf, sizeof buf, "demons %.1f, re-warping %.1f, mean %.1f, distances %.1f", p.demons,
                  p.rewarping, p.mean, p.distances);
    return buf;
}

// Builds the record before the engine runs, from the declared files and not from what lies on
// disk. The check before the commit is what makes the listed results true. headers and
// group.subjects must run in parallel, entry i of both being the same subject.
RunRecord runRecord(const Options &o, const Group &group, const std::vector<std::string> &headers,
                    const std::vector<AtlasFiles::RunFile> &files)
{
    RunRecord record("groupmean");
    record.setMethod(o.settings.sharp ? "sharp" : "fuzzy");
    record.setImageSize(group.X, group.Y, group.Z);
    RecordGroupMeanSettings(record, o.settings, false);
    for (size_t i = 0; i < headers.size(); ++i) {
        const GroupSubject &g = group.subjects[i];
        // Subjects are numbered from 1, as in the file names: i = 0 becomes subject 1, the one
        // written as na01. The loop below matches files on that number, so a zero-based number
        // would give each subject its neighbour's outputs.
        RecordedSubject subject = RecordedInput(static_cast<int>(i) + 1, headers[i], g.voxelX, g.voxelY, g.voxelZ);
        for (const AtlasFiles::RunFile &f : files)
            if (f.subject == subject.number)
                subject.outputs.push_back({f.role, f.name});
        record.addSubject(subject);
    }
    return record;
}

// Runs in a fixed order: options, tools, inputs, staging folder, engine, completeness check,
// commit. Errors travel as exceptions, and one thrown before the commit leaves the earlier results
// in place.
int runGroupMean(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    GroupRules rules;
    rules.levelZero = false;
    const ToolLocations where = ToolLocations::standard();
    const std::vector<std::string> tools = toolsUsed(o);
    // Comes before any subject is read, so an absent tool is reported without first spending time
    // on preparing NIfTI volumes.
    requireTools(tools, where);
    // Has to precede the file list below, which is derived from the number of subjects.
    o.subjects = o.nifti.withDatasets(o.subjects, false);

    // Every file the run leaves in --out, declared once: the refusal of
    // inputs among them, the check that the run is complete and the record.
    const std::vector<AtlasFiles::RunFile> files =
        AtlasFiles::GroupMeanRunFiles(static_cast<int>(o.subjects.size()), o.settings.rounds, o.settings.sharp);
    // The log and run.json join only this list of names. They stay out of files, which also drives
    // the completeness check, and run.json does not exist yet when that check runs.
    std::vector<std::string> outputs = AtlasFiles::RunFileNames(files);
    outputs.push_back(kGroupMeanLogName);
    outputs.push_back(kRunRecordName);
    // Inputs the run would overwrite are refused before any NIfTI subject is prepared.
    std::vector<std::string> givenAnalyze;
    for (const auto &s : o.subjects)
        if (!IsNiftiSubject(s))
            givenAnalyze.push_back(s);
    // Covers Analyze subjects only, because a NIfTI subject has no header and image pair until
    // ReadSubjectGroup has prepared it.
    RefuseInputsAmongOutputs(HeaderAndImagePaths(givenAnalyze), o.out, outputs, "--out directory");
    // Prepared subjects lie in DIR/prepared, apart from the run's outputs.
    std::vector<std::string> headers;
    const Group group = ReadSubjectGroup(o.subjects, rules, o.out, o.nifti.settings(false), ConsolePrepareLog(),
                                         &headers);
    // The working directory changes to the staging folder further down. A relative path such as
    // scans/a.hdr would then be looked up inside that folder.
    for (auto &h : headers)
        h = fs::absolute(h).string();
    StagedRunOptions staging;
    staging.inputs = HeaderAndImagePaths(headers);
    staging.stagedLogs = {kGroupMeanLogName};
    // Repeats the refusal with the final headers, which now include the prepared subjects that the
    // first check could not know.
    RefuseInputsAmongOutputs(staging.inputs, o.out, outputs, "--out directory");

    // The run works in a staging folder of --out; its results replace the
    // earlier ones, with run.json last, only once it has finished.
    StagedRun staged(o.out, staging);
    // The engine gets a pointer to this record as its observer. Declaring it before the engine
    // keeps it alive until the engine is gone.
    RunRecord record = runRecord(o, group, headers, files);

    Definition_of_Atlas def;
    // Defaults first, then size and subject count, then the user's settings. Calling
    // SetDefaultParm later could overwrite what the options chose.
    def.SetDefaultParm();
    def.SetImageSizeFromHeader(group.X, group.Y, group.Z);
    def.SubjectNum = static_cast<int>(headers.size());
    ApplyGroupMeanSettings(o.settings, def);
    // The engine takes writable char pointers, so it gets a copy of the paths. The pointers in
    // names lead into these strings, so nameStore must not grow or be reassigned while the engine
    // uses them.
    std::vector<std::string> nameStore = headers;
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    // From here on relative names mean the staging folder: the log, the engine's outputs and the
    // existence check all depend on it. As cwd is declared after staged, it is destroyed first.
    ScopedWorkingDirectory cwd(staged.staging());
    StdoutToFile redirect(kGroupMeanLogName, o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    FILE *progress = redirect.progress();
    const auto start = std::chrono::steady_clock::now();
    // The clock starts after the subjects have been read and prepared, so the printed times leave
    // that work out.
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    std::fprintf(progress, "%s-mean registration of %zu subjects (%dx%dx%d)%s, %d rounds\n",
                 o.settings.sharp ? "Sharp" : "Fuzzy", names.size(), group.X, group.Y, group.Z,
                 o.settings.useTree ? " along the spanning tree" : "", o.settings.rounds);
    record.setTools(AnnounceTools(tools, where, [progress](const std::string &line) {
        std::fprintf(progress, "  %s\n", line.c_str());
    }));
    std::fflush(progress);

    Alg_AtlasBuilding engine;
    engine.setToolLocations(where);
    engine.setObserver(&record);
    engine.setToolTimeout(o.settings.toolTimeout);
    // A tool that runs for a while shows it, on one line rewritten every second.
    ToolRunningLine running(progress, start, o.settings.toolTimeout);
    engine.setToolWatcher(running.wait().running);
    // Connected without a receiver object, so the lambda runs at once in the emitting thread. It
    // captures locals by reference, which holds because the engine call returns before they go out
    // of scope.
    QObject::connect(&engine, &Alg_AtlasBuilding::stageFinished, [&](const AtlasStageReport &r) {
        std::string what;
        switch (r.kind) {
        case AtlasStageReport::Kind::Start: what = "  start"; break;
        case AtlasStageReport::Kind::Round:
            // r.round counts from 0, so the first of four rounds prints as "round 1/4".
            what = "  round " + std::to_string(r.round + 1) + "/" + std::to_string(o.settings.rounds);
            break;
        case AtlasStageReport::Kind::Final: what = "  closing tree round"; break;
        }
        // Closes a tool's running line first; otherwise the stage report would be written onto the
        // line that is being rewritten.
        running.endLine();
        std::fprintf(progress, "%s: %.1f s (%s)", what.c_str(), r.seconds, phaseText(r.phases).c_str());
        if (!r.distances.empty())
            std::fprintf(progress, ", mean distance to the mean %.6f (smallest %.6f), spread %.6f", r.meanDistance,
                         r.minDistance, r.groupSpread);
        if (r.kind != AtlasStageReport::Kind::Start && o.settings.sharp)
            std::fprintf(progress, ", temperature %.3f", r.temperature);
        if (r.kind == AtlasStageReport::Kind::Round && o.settings.centreMean)
            std::fprintf(progress, ", mean moved by %.3f voxels (at most %.3f)", r.averageFieldMean,
                         r.averageFieldLargest);
        std::fprintf(progress, ", elapsed %.1f s\n", elapsed());
        // Depth 1 means that every subject hangs directly on the mean, so the tree changes
        // nothing. The hint is limited to the fuzzy mean, which keeps its first tree for all
        // rounds.
        if (r.kind == AtlasStageReport::Kind::Start && o.settings.useTree && !o.settings.sharp && r.treeDepth <= 1)
            std::fprintf(progress, "  The spanning tree joins every subject directly to the mean: --mst registers "
                                   "each subject to the mean, as without it (the fuzzy mean keeps this first "
                                   "tree).\n");
        std::fflush(progress);
    });
    QObject::connect(&engine, &Alg_AtlasBuilding::sourceChanged, [&](const QString &text) {
        // Status lines join the log; with --verbose they are already on the terminal.
        std::printf("%s\n", text.toLocal8Bit().constData());
    });

    // A failure ends a shown tool line (running's end of scope) before its message.
    if (o.settings.sharp)
        engine.SharpMeanRegistration(&def, names.data());
    else
        engine.FuzzyMeanRegistration(&def, names.data());
    // Nothing that a run with these settings always writes may be missing.
    for (const AtlasFiles::RunFile &f : files)
        if (f.result && !fs::exists(f.name))
            throw AtlasError("the run did not write " + f.name + "; nothing of it was kept");
    // Pushes buffered lines into groupmean.log before the commit moves it, so the published log is
    // complete.
    std::fflush(stdout);
    staged.commit(record);
    std::fprintf(progress, "Done in %.1f s (%d tool runs). Results in %s\n", elapsed(), engine.toolRuns(),
                 staged.directory().string().c_str());
    return 0;
}

// Constructed during static initialisation, which enters the command by name before main runs.
// Nothing else in the code refers to runGroupMean.
CliRegistrar reg({"groupmean", "groupwise registration through a sharp or fuzzy group mean (demons)", &runGroupMean});

} // namespace
