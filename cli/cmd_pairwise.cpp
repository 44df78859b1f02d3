// orvane-cli pairwise: registration of one subject label volume to one
// template label volume by attribute matching over three sampling levels.
//
// Everything is checked before any work (the options' ranges, the volumes,
// that no file the run writes would replace an input or a file that is not a
// regular one); the run then writes into a staging folder in the field's
// directory, and its files (PairwiseOutputs) move into place together at the
// end, FIELD.run.json last.
#include "CliSupport.h"

#include "AnalyzeFileIO.h"
#include "ConsoleProgress.h"
#include "FieldJacobian.h"
#include "GroupInput.h"
#include "HE_ALG_Registration.h"
#include "Kestra_Def.h"
#include "PairwiseFrontEnd.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kSynopsis = "Usage: orvane-cli pairwise [options] TEMPLATE SUBJECT --out FIELD";

struct Options {
    std::vector<std::string> positional;
    KestraCommandLine engine;
    std::vector<std::string> engineArgs;
    std::string out;
    std::string warped;
    bool verbose = false;
    bool timings = false;
    NiftiSubjectOptions nifti;
};

UsageError usage(const std::string &message)
{
    return UsageError(message + "\n" + kSynopsis + " (see --help)");
}

// The command's own options, then the engine's (its argument vector's).
OptionTable optionTable(Options &o)
{
    OptionTable t(std::string(kSynopsis) +
                      " [--warped OUT.hdr]\n"
                      "\n"
                      "Registers the subject's tissue labels (WM 250, GM 150, ventricle 50, CSF 10,\n"
                      "background 0) to the template's by matching attribute vectors at driving\n"
                      "points over three sampling levels (every 4th, 2nd, 1st voxel). Both are\n"
                      "Analyze 7.5 headers of unsigned-byte volumes of one size; the .img beside\n"
                      "each header is read, and the sizes come from the headers. A NIfTI template\n"
                      "or subject (.nii, .nii.gz) is prepared into the directory of FIELD\n"
                      "(prepared/) first, as a label map (tissue codes unless --labels says).\n"
                      "\n",
                  "\n"
                  "Files named by -O, -MT and -MS are raw volumes of the template's size or\n"
                  "Analyze headers of them. The engine's fixed-name diagnostic files\n"
                  "(MdlImg_FocuedEdges, Res.img.sample*, DeformationField-*.img, force texts)\n"
                  "go to the directory of FIELD; --warped and -D name places in it too. The\n"
                  "run works in a staging folder there and moves its files into place when it\n"
                  "has finished, FIELD.run.json (the record of the run) last: a run that fails\n"
                  "or is interrupted leaves the earlier files as they were. A run that would\n"
                  "replace its template, subject or a file of -O, -MT, -MS, or a file that is\n"
                  "not a regular one, is refused before any work.\n");
    t.add("--out", {Text("FIELD", &o.out)},
          "the deformation field: raw, no header, 3 floats (x, y, z\n"
          "displacement in voxels) per template voxel, slice by slice;\n"
          "template voxel v corresponds to subject position v + field(v)")
        .required();
    t.add("--warped", {Text("OUT.hdr", &o.warped)},
          "also write the subject warped onto the template grid\n"
          "(nearest label), with a header like the template's");
    t.flag("--verbose", &o.verbose,
           "show the engine's diagnostic lines instead of logging\n"
           "them to FIELD.log");
    t.flag("--timings", &o.timings, "print the wall time of every level and phase");
    o.nifti.addTo(t, "tissue codes.");
    t.positional("TEMPLATE SUBJECT", &o.positional);
    o.engine.addTo(t, "Engine options, as the engine's argument vector takes them (defaults in brackets):");
    t.errorHint(std::string("\n") + kSynopsis + " (see --help)");
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return false;
    o.engineArgs = o.engine.arguments();
    if (o.positional.size() != 2)
        throw usage("needs a template and a subject header, got " + std::to_string(o.positional.size()) +
                    " file name" + (o.positional.size() == 1 ? "" : "s"));
    return true;
}

bool endsWithHdr(const std::string &p)
{
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".hdr") == 0;
}

struct VolumeSize {
    int X = 0, Y = 0, Z = 0;
    float vx = 1, vy = 1, vz = 1;
};

std::string sizeText(const VolumeSize &s)
{
    return std::to_string(s.X) + "," + std::to_string(s.Y) + "," + std::to_string(s.Z);
}

// A path inside dir, relative to it ("w.hdr", "sub/w.hdr"); what names the
// option. Refused when it lies elsewhere: every file of a run is committed
// into the field's directory together.
std::string insideFieldDirectory(const std::string &path, const fs::path &dir, const std::string &what)
{
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    const fs::path rel = fs::weakly_canonical(fs::absolute(path), ec).lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        throw usage(what + " must lie in the directory of --out (" + base.string() +
                    ") or a folder in it, where every file of the run is put; got '" + path + "'");
    return rel.string();
}

// The engine's argument vector and the run's inputs: file names made
// absolute, the dump directory relative to the field's, every file an
// option names checked before any work.
struct EngineVector {
    std::vector<std::string> args;
    std::vector<std::string> inputs;
};

EngineVector engineVector(const Options &o, const VolumeSize &size, const fs::path &dir)
{
    EngineVector v;
    v.args = {"pairwise", fs::absolute(ImagePathFromHeader(o.positional[0])).string(),
              fs::absolute(ImagePathFromHeader(o.positional[1])).string(), ""};
    v.inputs = HeaderAndImagePaths({o.positional[0], o.positional[1]});
    for (size_t i = 0; i < o.engineArgs.size(); ++i) {
        const std::string &a = o.engineArgs[i];
        v.args.push_back(a);
        const KestraOption *opt = FindKestraOption(a);
        if (!opt || opt->argument == KestraArgument::None)
            continue;
        const std::string &value = o.engineArgs[++i];
        if (a == "-O" || a == "-MT" || a == "-MS") {
            // A raw volume of the template's size, or a header matching the template.
            if (endsWithHdr(value)) {
                ReadPairwiseHeaders(o.positional[0], value);
                v.inputs.push_back(value);
                v.args.push_back(fs::absolute(ImagePathFromHeader(value)).string());
            } else {
                CheckImageBytes(value, size.X, size.Y, size.Z);
                v.args.push_back(fs::absolute(value).string());
            }
            v.inputs.push_back(fs::absolute(v.args.back()).string());
        } else if (a == "-D") {
            v.args.push_back(insideFieldDirectory(value, dir, "-D"));
        } else {
            v.args.push_back(value);
        }
    }
    return v;
}

// The record as the engine will read it; the size comes from the headers.
Definition_of_KESTRA checkedRecord(EngineVector &v, const Options &o, const VolumeSize &size)
{
    Definition_of_KESTRA check;
    try {
        check.ObtainParm(v.args, 3);
    } catch (const KestraArgumentError &e) {
        throw usage(e.what());
    }
    const bool sizeGiven = std::find(o.engineArgs.begin(), o.engineArgs.end(), "-X") != o.engineArgs.end();
    if (sizeGiven && (check.ImageSizeX != size.X || check.ImageSizeY != size.Y || check.ImageSizeZ != size.Z))
        throw usage("the image size comes from the headers (" + sizeText(size) + "); drop -X");
    v.args.push_back("-X");
    v.args.push_back(sizeText(size));
    check.ObtainParm(v.args, 3);
    return check;
}

// Before any work: no two of the run's files share a name, none would
// replace an input (where the files really lie), and none exists as
// anything but a regular file (nor has a parent that is not a folder).
void refuseUnsafeOutputs(const std::vector<PairwiseOutput> &outputs, const std::vector<std::string> &inputs,
                         const fs::path &dir)
{
    const char *what = "--out, --warped or -D";
    std::vector<std::string> paths;
    for (const PairwiseOutput &f : outputs) {
        for (size_t j = 0; j < paths.size(); ++j)
            if (paths[j] == f.path)
                throw usage("the run would write two of its files as " + (dir / f.path).string() + " (" +
                            outputs[j].role + " and " + f.role + "); choose another " + what);
        paths.push_back(f.path);
        std::error_code ec;
        for (fs::path p = fs::path(f.path); !p.empty(); p = p.parent_path()) {
            const fs::file_status st = fs::status(dir / p, ec);
            const bool folder = p != fs::path(f.path);
            if (fs::exists(st) && (folder ? !fs::is_directory(st) : !fs::is_regular_file(st)))
                throw usage("the run cannot write " + (dir / f.path).string() + ": " + (dir / p).string() +
                            " exists and is not a " + (folder ? "folder" : "regular file") + "; choose another " +
                            what);
        }
    }
    RefuseInputsAmongOutputs(inputs, dir.string(), paths, what);
}

// The pair in the record, with the field and the warped subject as the
// subject's files (the diagnostics are files of the run).
RunRecord pairRecord(const Group &pair, const Options &o, const std::vector<PairwiseOutput> &outputs)
{
    RunRecord record("pairwise");
    record.setImageSize(pair.X, pair.Y, pair.Z);
    std::string engineArgs;
    for (const std::string &a : o.engineArgs)
        engineArgs += (engineArgs.empty() ? "" : " ") + a;
    record.setParameter("engine_arguments", engineArgs);
    for (int i = 0; i < 2; ++i) {
        const GroupSubject &g = pair.subjects[static_cast<size_t>(i)];
        RecordedSubject s = RecordedInput(i + 1, o.positional[static_cast<size_t>(i)], g.voxelX, g.voxelY, g.voxelZ);
        for (const PairwiseOutput &f : outputs)
            if (i == 1 && f.role != "log" && f.role != "run_record" && f.role != "diagnostic")
                s.outputs.push_back({f.role, f.path});
        record.addSubject(s);
    }
    return record;
}

int runPairwise(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    const fs::path field = fs::absolute(o.out);
    const fs::path dir = field.parent_path();
    const std::string fieldName = field.filename().string();
    if (HasNiftiSubjects(o.positional)) {
        // NIfTI volumes become Analyze pairs beside the field, then the run goes on with those.
        ReadSubjectGroup(o.positional, PairwiseGroupRules(), dir.string(), o.nifti.settings(true), ConsolePrepareLog(),
                         &o.positional);
    }
    const Group pair = ReadPairwiseHeaders(o.positional[0], o.positional[1]);
    const GroupSubject &t = pair.subjects[0];
    const VolumeSize size = {pair.X, pair.Y, pair.Z, t.voxelX, t.voxelY, t.voxelZ};
    if (!o.warped.empty() && !endsWithHdr(o.warped))
        throw usage("--warped must name an Analyze header (.hdr), got '" + o.warped + "'");

    EngineVector engineArgs = engineVector(o, size, dir);
    const Definition_of_KESTRA settings = checkedRecord(engineArgs, o, size);
    const PairwiseRunNames names{fieldName, o.warped.empty() ? "" : insideFieldDirectory(o.warped, dir, "--warped"),
                                 !o.verbose};
    const std::vector<PairwiseOutput> outputs = PairwiseOutputs(settings, names);
    refuseUnsafeOutputs(outputs, engineArgs.inputs, dir);
    CheckPairwiseVolumes(pair);

    StagedRunOptions staging;
    staging.recordName = PairwiseRecordName(fieldName);
    staging.replacesEarlierRun = false; // the results are named files, not a directory of their own
    staging.inputs = engineArgs.inputs;
    if (names.log)
        staging.writtenInPlace = {fieldName + ".log"}; // staged like the rest; so listed, the record calls it the log
    StagedRun staged(dir.string(), staging);
    const fs::path work = staged.staging();
    for (const PairwiseOutput &f : outputs)
        fs::create_directories((work / f.path).parent_path());
    RunRecord record = pairRecord(pair, o, outputs);

    const auto start = std::chrono::steady_clock::now();
    FoldingShare folds;
    {
        std::optional<StdoutToFile> redirect;
        redirect.emplace((work / (fieldName + ".log")).string(),
                         o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
        FILE *progress = redirect->progress();
        HE_ALG_Registration engine;
        engine.ParseCommand(engineArgs.args, 3);
        engine.Record().ResultFile.clear();
        engine.SetWorkingDirectory(work.string());
        ConsoleProgress console(progress, start, o.timings);
        ObserverList observers({&console, &record});
        engine.SetObserver(&observers);
        std::fprintf(progress, "Pairwise registration of %s to %s (%dx%dx%d)\n", o.positional[1].c_str(),
                     o.positional[0].c_str(), size.X, size.Y, size.Z);
        engine.DoMethod();

        DenseField &result = engine.ResultField();
        WriteDeformationField((work / fieldName).c_str(), result.rows(), result.X(), result.Y(), result.Z(), false);
        // The subject's labels on the template grid, and the field's regularity
        // over the template's tissue.
        UCVolume templ(UCalloc3d(size.X, size.Y, size.Z), size.Z, size.X);
        ReadUCImg(engineArgs.args[1].c_str(), templ, size.X, size.Y, size.Z);
        if (!o.warped.empty()) {
            UCVolume subject(UCalloc3d(size.X, size.Y, size.Z), size.Z, size.X);
            ReadUCImg(engineArgs.args[2].c_str(), subject, size.X, size.Y, size.Z);
            UCVolume warped(WarpLabelVolume(subject, result.rows(), size.X, size.Y, size.Z), size.Z, size.X);
            const std::string header = (work / names.warpedHeader).string();
            AnalyzeFileIO io;
            if (!io.WriteHeaderFile(header.c_str(), "CHAR", size.X, size.Y, size.Z, size.vx, size.vy, size.vz))
                throw FileError(o.warped, "cannot write the Analyze header");
            WriteUCImg(ImagePathFromHeader(header).c_str(), warped, size.X, size.Y, size.Z);
        }
        folds = NonPositiveJacobianShare(result.rows(), templ, size.X, size.Y, size.Z);
        std::fflush(stdout);
    }
    staged.commit(record);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Done in %.1f s. Field: %s\n", elapsed, field.string().c_str());
    std::printf("Non-positive Jacobian determinant: %lld of %lld template tissue voxels (%.4f%%)\n", folds.folded,
                folds.voxels, 100.0 * folds.share());
    return 0;
}

CliRegistrar reg({"pairwise", "register a subject's labels to a template's (three levels)", &runPairwise});

} // namespace
