/*
 * Prepares one pairwise registration before the engine runs: its options, input checks, argument
 * vector, output list and run record. KestraCommandLine collects the options, and
 * BuildPairwiseEngineVector joins them with the checked pair and has them parsed into a record.
 * PairwiseOutputs derives the files to be written from that record's iteration counts and dump
 * settings. RefuseUnsafeOutputs and PairwiseRunRecord then work from this list alone, so a file
 * the engine writes but the list lacks is neither checked nor recorded. Throughout, the template
 * is entry 0 of the pair and the subject entry 1.
 */
#include "PairwiseFrontEnd.h"

#include "Alg_GroupwiseRegistration_noGUI.h"
#include "GroupwiseEngine.h"
#include "Groupwise_Def.h"
#include "StagedRun.h"
#include "common.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The accepted values as the help shows them: "above 0 and at most 1",
// "each between 0 and 39", "F between 0 and 1, P between 0 and 20".
std::string acceptedValues(const KestraOption &o)
{
    // An empty result makes addTo leave out the "; range" part of the help.
    if (!o.quantity)
        return "";
    switch (o.argument) {
    case KestraArgument::Reals3:
    case KestraArgument::Wholes3:
        return "each " + o.range.describe();
    // Two values with a range each: the text before the comma labels the first range, the text
    // after it the second.
    case KestraArgument::RealWhole: {
        const std::string names = o.valueName; // "F,P"
        const size_t comma = names.find(',');
        return names.substr(0, comma) + " " + o.range.describe() + ", " + names.substr(comma + 1) + " " +
               o.secondRange.describe();
    }
    default:
        return o.range.describe();
    }
}

} // namespace

void KestraCommandLine::addTo(OptionTable &t, const std::string &sectionTitle)
{
    t.section(sectionTitle);
    // A default-constructed record supplies the default values shown in the help, so they follow
    // the engine's own.
    const Definition_of_KESTRA defaults;
    for (const KestraOption &o : KestraOptions()) {
        if (!o.apply)
            continue; // -h
        const std::string range = acceptedValues(o);
        const std::string help = std::string(o.meaning) + (range.empty() ? "" : "; " + range) +
                                 (o.show ? " (" + o.show(defaults) + ")" : "");
        if (o.argument == KestraArgument::None) {
            // The table keeps the address of this element, and a deque's push_back leaves earlier
            // elements in place. given_ and switches_ must grow together, since arguments() pairs
            // them by index.
            given_.push_back(false);
            switches_.push_back(o.name);
            t.flag(o.name, &given_.back(), help);
            continue;
        }
        // The callback runs during parsing, after this loop has ended, so it holds its own copy of
        // the name. It also holds this, which ties the object's lifetime to the table's use.
        const std::string name = o.name;
        t.add(o.name, {Custom(o.valueName, [this, name](const std::string &, const std::string &text) {
                  valued_.push_back(name);
                  valued_.push_back(text);
              })},
              help);
    }
}

std::vector<std::string> KestraCommandLine::arguments() const
{
    std::vector<std::string> args = valued_;
    for (size_t i = 0; i < switches_.size(); ++i)
        if (given_[i])
            args.push_back(switches_[i]);
    return args;
}

GroupRules PairwiseGroupRules()
{
    // Exactly two volumes are accepted, and npos as the limit means no path is too long.
    GroupRules rules;
    rules.minSubjects = rules.maxSubjects = 2;
    rules.maxPathBytes = std::string::npos;
    rules.levelZero = false;
    return rules;
}

Group ReadPairwiseHeaders(const std::string &templateHeader, const std::string &subjectHeader)
{
    return ReadGroup({templateHeader, subjectHeader}, PairwiseGroupRules());
}

// Dresses the pair up as a groupwise record of two subjects so that the groupwise engine's own
// check can be applied to it.
void CheckPairwiseVolumes(const Group &pair)
{
    Definition_of_Groupwise record;
    record.ImageSizeX = pair.X;
    record.ImageSizeY = pair.Y;
    record.ImageSizeZ = pair.Z;
    record.SubjectNumber = static_cast<int>(pair.subjects.size());
    record.iter[0] = 1; // the check is of the volumes, whatever the iterations
    // names points into these strings, so headers must stay alive and unchanged until the check
    // returns.
    std::vector<std::string> headers = pair.headers();
    std::vector<char *> names;
    for (std::string &h : headers)
        names.push_back(h.data());
    Alg_GroupwiseRegistration_noGUI engine;
    try {
        engine.CheckLevelZero(record, names.data());
    } catch (const DrivingVoxelError &e) {
        // The exception counts subjects from 1, and the template comes first in the pair. Other
        // exceptions pass through unchanged.
        throw UsageError(std::string(e.subject() == 1 ? "the template" : "the subject") +
                         " cannot be registered: " + e.what());
    }
}

std::string PairwiseRecordName(const std::string &fieldName)
{
    return fieldName + ".run.json";
}

std::vector<PairwiseOutput> PairwiseOutputs(const Definition_of_KESTRA &r, const PairwiseRunNames &names)
{
    std::vector<PairwiseOutput> out;
    auto add = [&out](const fs::path &p, const char *role) {
        // Paths are normalised because RefuseUnsafeOutputs compares them as text: "sub/../w.hdr"
        // and "w.hdr" must come out equal.
        out.push_back({p.lexically_normal().string(), role});
    };
    add(names.field, "field_template_to_subject");
    if (!names.warpedHeader.empty()) {
        add(names.warpedHeader, "warped_header");
        add(ImagePathFromHeader(names.warpedHeader), "warped_image");
    }
    if (names.log)
        add(names.field + ".log", "log");
    add(PairwiseRecordName(names.field), "run_record");

    // The engine's files: fixed names in the working directory, and in the
    // dump directory the per-level results of the last iteration of every
    // level that iterates (of every iteration with DumpTemporary).
    const fs::path dump = r.DumpDirectory;
    auto inDump = [&](const std::string &name) { add(dump / name, "diagnostic"); };
    char name[96];
    add("MdlImg_FocuedEdges", "diagnostic");
    const bool iterates = r.iter[0] > 0 || r.iter[1] > 0 || r.iter[2] > 0;
    if (r.InverseForce && iterates) {
        add("objforce_kestra.txt", "diagnostic");
        add("objectforce.txt", "diagnostic");
    }
    if (r.DumpTemporary) {
        for (const char *image : {"MdlImg", "ObjImg"})
            for (const char *band : {"_Tissue", "_Edge", "_Geometric", "_VNvolume", "_CSFBG"})
                inDump(std::string(image) + band);
    }
    int most = 0; // iterations of the longest level
    for (int level = 0; level < 3; ++level) {
        const int iterations = r.iter[level];
        most = std::max(most, iterations);
        const int f = 1 << (2 - level);
        // With DumpTemporary every iteration is listed, otherwise just the last: 10 iterations at
        // level 0 give only "Res.img.sample4.9". A level without iterations starts at -1, or at 0
        // with DumpTemporary, and fails the loop condition at once.
        for (int w = r.DumpTemporary ? 0 : iterations - 1; w >= 0 && w < iterations; ++w) {
            std::snprintf(name, sizeof name, "Res.img.sample%d.%d", f, w);
            inDump(name);
            if (r.OriginalImageInput) {
                std::snprintf(name, sizeof name, "Warped.OriginalImg.sample%d.%d", f, w);
                inDump(name);
            }
        }
    }
    // One DeformationField-w.img per iteration number any level writes.
    for (int w = 0; w < most; ++w) {
        // These names carry no level, so levels can share a file, and listing it twice would be
        // refused as a clash. Iterations 10, 10, 5 without DumpTemporary give
        // DeformationField-4.img and DeformationField-9.img, once each.
        bool written = false;
        for (int level = 0; level < 3; ++level)
            written = written || (w < r.iter[level] && (r.DumpTemporary || w == r.iter[level] - 1));
        if (!written)
            continue;
        std::snprintf(name, sizeof name, "DeformationField-%d.img", w);
        inDump(name);
        if (r.DumpTemporary) {
            // Unlike the file above, this one lies in the working directory, not in the dump
            // directory.
            std::snprintf(name, sizeof name, "Deformation-%d.img", w);
            add(name, "diagnostic");
        }
    }
    return out;
}

// Walks the given options once, rewriting paths and checking files on the way, and has the engine
// parse the result twice: first to see the user's own -X, then with the size from the headers
// appended.
PairwiseEngineVector BuildPairwiseEngineVector(const Group &pair, const std::vector<std::string> &engineArgs,
                                               const fs::path &dir)
{
    const std::string &templ = pair.subjects[0].header, &subject = pair.subjects[1].header;
    const std::string size = std::to_string(pair.X) + "," + std::to_string(pair.Y) + "," + std::to_string(pair.Z);
    PairwiseEngineVector v;
    // Absolute image paths keep their meaning if the working directory changes. The empty last
    // entry is the place of the result file.
    v.args = {"pairwise", fs::absolute(ImagePathFromHeader(templ)).string(),
              fs::absolute(ImagePathFromHeader(subject)).string(), ""};
    v.inputs = HeaderAndImagePaths({templ, subject});
    bool sizeGiven = false;
    for (size_t i = 0; i < engineArgs.size(); ++i) {
        const std::string &a = engineArgs[i];
        v.args.push_back(a);
        const KestraOption *opt = FindKestraOption(a);
        // Unknown names, switches and a name with no value after it go in alone and are left to
        // ObtainParm.
        if (!opt || opt->argument == KestraArgument::None || i + 1 >= engineArgs.size())
            continue;
        // Advancing i here keeps the value from being looked up as an option itself.
        const std::string &value = engineArgs[++i];
        sizeGiven = sizeGiven || a == "-X";
        if (a == "-O" || a == "-MT" || a == "-MS") {
            // The test is case-sensitive and wants something before the suffix: "m.hdr" is a
            // header, while ".hdr" and "m.HDR" are taken as raw volumes.
            const bool header = value.size() > 4 && value.compare(value.size() - 4, 4, ".hdr") == 0;
            if (header) {
                // Called for its checks only: it throws unless the file matches the template, and
                // the group it returns is dropped.
                ReadPairwiseHeaders(templ, value);
                v.inputs.push_back(value);
            } else {
                CheckImageBytes(value, pair.X, pair.Y, pair.Z);
            }
            v.args.push_back(fs::absolute(header ? ImagePathFromHeader(value) : value).string());
            // The image joins the inputs as well as its header, so that an output replacing either
            // one is refused.
            v.inputs.push_back(v.args.back());
        } else if (a == "-D") {
            v.args.push_back(PathInFieldDirectory(value, dir, "-D"));
        } else {
            v.args.push_back(value);
        }
    }
    v.record.ObtainParm(v.args, 3);
    const Definition_of_KESTRA &r = v.record;
    // Has to come before the size is appended, while the record still holds what the user gave.
    if (sizeGiven && (r.ImageSizeX != pair.X || r.ImageSizeY != pair.Y || r.ImageSizeZ != pair.Z))
        throw UsageError("the image size comes from the headers (" + size + "); drop -X");
    v.args.push_back("-X");
    v.args.push_back(size);
    // Parsed again so that the record agrees with the final vector, size included.
    v.record.ObtainParm(v.args, 3);
    return v;
}

std::string PathInFieldDirectory(const std::string &path, const fs::path &dir, const std::string &what)
{
    std::error_code ec;
    // Canonical forms resolve links and "..", so the comparison goes by where the files really
    // lie. A relative path is taken from the working directory, not from dir. With dir
    // "/data/out", "/data/out/sub/w.hdr" gives "sub/w.hdr", while "/data/w.hdr" gives "../w.hdr"
    // and is refused.
    const fs::path base = fs::weakly_canonical(dir, ec);
    const fs::path rel = fs::weakly_canonical(fs::absolute(path), ec).lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        throw UsageError(what + " must lie in the directory of --out (" + base.string() +
                         ") or a folder in it, where every file of the run is put; got '" + path + "'");
    return rel.string();
}

void RefuseUnsafeOutputs(const std::vector<PairwiseOutput> &outputs, const std::vector<std::string> &inputs,
                         const fs::path &dir, const std::string &what)
{
    std::vector<std::string> paths;
    for (const PairwiseOutput &f : outputs) {
        // A plain text comparison, which relies on the normalised paths PairwiseOutputs gives.
        for (size_t j = 0; j < paths.size(); ++j)
            if (paths[j] == f.path)
                throw UsageError("the run would write two of its files as " + (dir / f.path).string() + " (" +
                                 outputs[j].role + " and " + f.role + "); choose another " + what);
        paths.push_back(f.path);
        std::error_code ec;
        // Checks the file, then each folder above it within dir: "sub/w.hdr", then "sub", then the
        // empty path ends the loop. The paths must be relative, since the parent of a root is the
        // root itself and the walk would not end.
        for (fs::path p = fs::path(f.path); !p.empty(); p = p.parent_path()) {
            const fs::file_status st = fs::status(dir / p, ec);
            const bool folder = p != fs::path(f.path);
            // What does not exist yet passes. fs::status follows links, so a link to a regular
            // file counts as a regular file.
            if (fs::exists(st) && (folder ? !fs::is_directory(st) : !fs::is_regular_file(st)))
                throw UsageError("the run cannot write " + (dir / f.path).string() + ": " + (dir / p).string() +
                                 " exists and is not a " + (folder ? "folder" : "regular file") +
                                 "; choose another " + what);
        }
    }
    RefuseInputsAmongOutputs(inputs, dir.string(), paths, what);
}

// headers needs at least two entries, in the order of the pair.
RunRecord PairwiseRunRecord(const Group &pair, const std::vector<std::string> &headers,
                            const std::vector<std::string> &engineArgs, const std::vector<PairwiseOutput> &outputs)
{
    RunRecord record("pairwise");
    record.setImageSize(pair.X, pair.Y, pair.Z);
    std::string words;
    for (const std::string &a : engineArgs)
        words += (words.empty() ? "" : " ") + a;
    record.setParameter("engine_arguments", words);
    for (size_t i = 0; i < 2; ++i) {
        const GroupSubject &g = pair.subjects[i];
        RecordedSubject s = RecordedInput(static_cast<int>(i) + 1, headers[i], g.voxelX, g.voxelY, g.voxelZ);
        // Only the second entry, the subject, gets files: the field and whatever role starts with
        // "warped_". The log, the record and the diagnostics are not attached to it.
        for (const PairwiseOutput &f : outputs)
            if (i == 1 && (f.role == "field_template_to_subject" || f.role.rfind("warped_", 0) == 0))
                s.outputs.push_back({f.role, f.path});
        record.addSubject(s);
    }
    return record;
}
