// orvane-cli pairwise: registration of one subject label volume to one
// template label volume by attribute matching over three sampling levels.
#include "CliSupport.h"

#include "AnalyzeFileIO.h"
#include "ConsoleProgress.h"
#include "FieldJacobian.h"
#include "HE_ALG_Registration.h"
#include "PairwiseFrontEnd.h"
#include "Kestra_Def.h"
#include "GroupInput.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"
#include "overlap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the pairwise engine on one template and one subject, then writes the field, the optional
// warped labels and the run record. The command's options and the engine's share one option table;
// the engine's part is turned back into an argument vector with absolute paths and the size from
// the headers. That vector is parsed once as a trial, so that mistakes surface before anything is
// created in the output directory for Analyze inputs, and again for the real run. The engine keeps
// the finished field in memory, from which both the warp and the folding statistic are computed.
const char *kSynopsis = "Usage: orvane-cli pairwise [options] TEMPLATE SUBJECT --out FIELD";

// Filled in two steps: the table writes into the members while parsing, and parse then derives
// engineArgs from engine.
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

// Returns the error instead of throwing it, so that callers write "throw usage(...)" and the end
// of the path is visible where it happens.
UsageError usage(const std::string &message)
{
    return UsageError(message + "\n" + kSynopsis + " (see --help)");
}

// The command's own options, then the engine's (its argument vector's).
OptionTable optionTable(Options &o)
{
    // Holds addresses of o's members, so o has to stay in place until the parse is done.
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
                  "go to the directory of FIELD, and FIELD.run.json, the record of the\n"
                  "finished run, is written there last.\n");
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
    // Must follow the table's parse, which is what fills o.engine.
    o.engineArgs = o.engine.arguments();
    if (o.positional.size() != 2)
        throw usage("needs a template and a subject header, got " + std::to_string(o.positional.size()) +
                    " file name" + (o.positional.size() == 1 ? "" : "s"));
    return true;
}

bool endsWithHdr(const std::string &p)
{
    // The length test keeps compare from being called with a start beyond the string, and also
    // refuses a bare ".hdr" without a stem. The match is case-sensitive.
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".hdr") == 0;
}

struct VolumeSize {
    int X = 0, Y = 0, Z = 0;
    float vx = 1, vy = 1, vz = 1;
};

// A volume the engine reads raw: an Analyze header matching the template (its
// image is used) or a raw file of exactly X*Y*Z bytes.
std::string rawVolumeFor(const std::string &name, const std::string &templateHeader, const VolumeSize &size)
{
    // The group returned by ReadPairwiseHeaders is dropped; the call is made for its check of this
    // header against the template's.
    if (endsWithHdr(name)) {
        ReadPairwiseHeaders(templateHeader, name);
        return fs::absolute(ImagePathFromHeader(name)).string();
    }
    // A raw file carries no size of its own, so its byte count is all that can be compared:
    // 64x64x32 needs 131072 bytes.
    CheckImageBytes(name, size.X, size.Y, size.Z);
    return fs::absolute(name).string();
}

std::string sizeText(const VolumeSize &s)
{
    // Written the way the engine's -X option takes it, for example "64,64,32".
    return std::to_string(s.X) + "," + std::to_string(s.Y) + "," + std::to_string(s.Z);
}

// The engine's argument vector: file names made absolute, the sizes of the
// headers, and every file an option names checked before any work.
std::vector<std::string> engineVector(const Options &o, const VolumeSize &size)
{
    // Entries 1 and 2 are the template and subject images, which runPairwise reads again by these
    // positions after the run. Entry 3 is left empty, and the options follow it.
    std::vector<std::string> args = {"pairwise", fs::absolute(ImagePathFromHeader(o.positional[0])).string(),
                                     fs::absolute(ImagePathFromHeader(o.positional[1])).string(), ""};
    for (size_t i = 0; i < o.engineArgs.size(); ++i) {
        const std::string &a = o.engineArgs[i];
        args.push_back(a);
        // Tells whether the next word is a value. Without this, a value could be mistaken for an
        // option, or a file name passed on without being made absolute.
        const KestraOption *opt = FindKestraOption(a);
        if (!opt || opt->argument == KestraArgument::None)
            continue;
        // Moves past the value, so the loop's next pass starts at the following option.
        const std::string &value = o.engineArgs[++i];
        if (a == "-O" || a == "-MT" || a == "-MS")
            args.push_back(rawVolumeFor(value, o.positional[0], size));
        else if (a == "-D")
            args.push_back(fs::absolute(value).string());
        else
            args.push_back(value);
    }
    return args;
}

void writeField(const std::string &path, DenseField &field)
{
    // The field is written under a temporary name in the same directory and then renamed, so a
    // write that fails midway does not leave a partial field under the final name.
    const std::string part = path + ".part";
    WriteDeformationField(part.c_str(), field.rows(), field.X(), field.Y(), field.Z(), false);
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec)
        throw FileError(path, ec.message());
}

int runPairwise(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    if (HasNiftiSubjects(o.positional)) {
        // NIfTI volumes become Analyze pairs beside the field, then the run goes on with those.
        const std::string fieldDir = fs::absolute(o.out).parent_path().string();
        // Replaces the names in o.positional with the prepared headers, so it has to come before
        // the headers are read and the engine's vector is built.
        ReadSubjectGroup(o.positional, PairwiseGroupRules(), fieldDir, o.nifti.settings(true), ConsolePrepareLog(),
                         &o.positional);
    }
    const Group pair = ReadPairwiseHeaders(o.positional[0], o.positional[1]);
    const GroupSubject &t = pair.subjects[0];
    const VolumeSize size = {pair.X, pair.Y, pair.Z, t.voxelX, t.voxelY, t.voxelZ};
    // The image path is derived from the header name, so another ending is refused here, before
    // the registration has spent its time.
    if (!o.warped.empty() && !endsWithHdr(o.warped))
        throw usage("--warped must name an Analyze header (.hdr), got '" + o.warped + "'");

    HE_ALG_Registration engine;
    std::vector<std::string> args = engineVector(o, size);
    {
        // A throwaway definition for the trial parse. Engine argument errors become usage errors
        // here, before an earlier record is removed.
        Definition_of_KESTRA check;
        try {
            check.ObtainParm(args, 3);
        } catch (const KestraArgumentError &e) {
            throw usage(e.what());
        }
        // The sizes are compared only if the user gave -X, since otherwise the trial definition
        // holds none from the command line. With headers of 64x64x32, "-X 64,64,32" passes and "-X
        // 32,32,32" is refused.
        const bool sizeGiven = std::find(o.engineArgs.begin(), o.engineArgs.end(), "-X") != o.engineArgs.end();
        if (sizeGiven && (check.ImageSizeX != size.X || check.ImageSizeY != size.Y || check.ImageSizeZ != size.Z))
            throw usage("the image size comes from the headers (" + sizeText(size) + "); drop -X");
    }
    // Added after the trial parse. If the user gave -X as well it now appears twice, but with
    // equal values, so it does not matter which one counts.
    args.push_back("-X");
    args.push_back(sizeText(size));

    const fs::path field = fs::absolute(o.out);
    const fs::path dir = field.parent_path();
    std::error_code ec;
    // The error code alone does not decide: the directory test that follows does, and the code's
    // message is added to the error if there is one.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir))
        throw UsageError("cannot create the directory of --out " + dir.string() + (ec ? ": " + ec.message() : ""));

    // The record of the run, beside the field: an earlier one goes now, the new one comes last.
    const std::string fieldName = field.filename().string();
    RecordInPlace recordFile(dir.string(), fieldName + ".run.json");
    RunRecord record("pairwise");
    record.setImageSize(size.X, size.Y, size.Z);
    {
        // Joins the words with single blanks: "-X" and "64,64,32" are recorded as "-X 64,64,32".
        std::string engineArgs;
        for (const std::string &a : o.engineArgs)
            engineArgs += (engineArgs.empty() ? "" : " ") + a;
        record.setParameter("engine_arguments", engineArgs);
    }
    std::vector<std::string> results = {fieldName};
    for (int i = 0; i < 2; ++i) {
        const GroupSubject &g = pair.subjects[static_cast<size_t>(i)];
        RecordedSubject s = RecordedInput(i + 1, o.positional[static_cast<size_t>(i)], g.voxelX, g.voxelY, g.voxelZ);
        // Index 1 is the subject. The outputs are listed with it, and the template is recorded as
        // an input without any.
        if (i == 1) {
            s.outputs.push_back({"field_template_to_subject", fieldName});
            if (!o.warped.empty()) {
                const fs::path warped = fs::absolute(o.warped);
                // Relative to the field's directory, even if the warped volume lies elsewhere:
                // with the field in /a/f, /a/w/s.hdr is recorded as ../w/s.hdr.
                s.outputs.push_back({"warped_header", warped.lexically_relative(dir).string()});
                s.outputs.push_back({"warped_image", fs::path(ImagePathFromHeader(warped.string())).lexically_relative(dir).string()});
                results.push_back(warped.string());
                results.push_back(ImagePathFromHeader(warped.string()));
            }
        }
        record.addSubject(s);
    }

    // The log lies beside the field, so this has to come after the directory has been created.
    StdoutToFile redirect(field.string() + ".log", o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    FILE *progress = redirect.progress();
    engine.ParseCommand(args, 3);
    // Emptied because the field is fetched through ResultField after the run and written by
    // writeField under the name from --out.
    engine.Record().ResultFile.clear();
    engine.SetWorkingDirectory(dir.string());
    const auto start = std::chrono::steady_clock::now();
    ConsoleProgress console(progress, start, o.timings);
    ObserverList observers({&console, &record});
    engine.SetObserver(&observers);
    std::fprintf(progress, "Pairwise registration of %s to %s (%dx%dx%d)\n", o.positional[1].c_str(),
                 o.positional[0].c_str(), size.X, size.Y, size.Z);
    engine.DoMethod();

    // A reference into the engine, which therefore has to stay alive until the warp and the
    // Jacobian count below are finished.
    DenseField &result = engine.ResultField();
    writeField(field.string(), result);

    // The subject's labels on the template grid, and the field's regularity
    // over the template's tissue.
    UCVolume templ(UCalloc3d(size.X, size.Y, size.Z), size.Z, size.X);
    // Loaded whether or not a warped image is wanted, because the folding statistic counts over
    // the template's tissue.
    ReadUCImg(args[1].c_str(), templ, size.X, size.Y, size.Z);
    if (!o.warped.empty()) {
        UCVolume subject(UCalloc3d(size.X, size.Y, size.Z), size.Z, size.X);
        ReadUCImg(args[2].c_str(), subject, size.X, size.Y, size.Z);
        // The UCVolume takes over the volume that WarpLabelVolume returns. The sizes after the
        // pointer are Z, then X.
        UCVolume warped(WarpLabelVolume(subject, result.rows(), size.X, size.Y, size.Z), size.Z, size.X);
        AnalyzeFileIO io;
        // Uses the template's size and voxel spacing, because the warped labels lie on the
        // template's grid and not on the subject's.
        if (!io.WriteHeaderFile(o.warped.c_str(), "CHAR", size.X, size.Y, size.Z, size.vx, size.vy, size.vz))
            throw FileError(o.warped, "cannot write the Analyze header");
        WriteUCImg(ImagePathFromHeader(o.warped).c_str(), warped, size.X, size.Y, size.Z);
    }
    const FoldingShare folds = NonPositiveJacobianShare(result.rows(), templ, size.X, size.Y, size.Z);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(progress, "Done in %.1f s. Field: %s\n", elapsed, field.string().c_str());
    // The share is a fraction and is multiplied by 100 for display: 25 of 100000 voxels print as
    // 0.0250%.
    std::fprintf(progress, "Non-positive Jacobian determinant: %lld of %lld template tissue voxels (%.4f%%)\n",
                 folds.folded, folds.voxels, 100.0 * folds.share());
    // Empties stdout's buffer into the log before the record that lists the log is written.
    std::fflush(stdout);
    recordFile.write(record, results, {fieldName + ".log"});
    return 0;
}

CliRegistrar reg({"pairwise", "register a subject's labels to a template's (three levels)", &runPairwise});

} // namespace
