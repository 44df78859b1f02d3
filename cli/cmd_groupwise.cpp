// orvane-cli groupwise: hierarchical feature-based groupwise registration of a
// group of label (or grey-value) volumes over the three resolution levels.
#include "CliSupport.h"

#include "AnalyzeFileIO.h"
#include "Alg_GroupwiseRegistration.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "GroupwiseOutputs.h"
#include "LinearRegistration.h"
#include "ProcessScope.h"
#include "Groupwise_Def.h"
#include "common.h"
#include "mvcd.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kHelp =
    "Usage: orvane-cli groupwise [options] SUBJECT.hdr SUBJECT.hdr ...\n"
    "\n"
    "Registers every subject to the common space of the group (no template), over\n"
    "three resolution levels (every 4th, 2nd, 1st voxel), as the workbench's\n"
    "\"Hierarchical Feature-Based Groupwise Registration\" does.\n"
    "\n"
    "Subjects are Analyze 7.5 headers of unsigned-byte volumes of one size; the\n"
    "image next to each header (.img) is read. 2 to 100 subjects.\n"
    "\n"
    "Options (defaults are the workbench's):\n"
    "  --out DIR                  output directory (created if missing; default: current)\n"
    "  --method segment|intensity segment-based on tissue labels (WM 250, GM 150,\n"
    "                             ventricle 50, CSF 10) or intensity-based on grey values\n"
    "                             (default segment)\n"
    "  --iterations N             iterations per level (default 20)\n"
    "  --point-similarity V       point-wise similarity threshold at the start of a level (0.8)\n"
    "  --region-similarity V      region-wise similarity a match needs to count (0.6)\n"
    "  --deformation-rate V       step size of the local deformation (0.05)\n"
    "  --smoothness V             deformation smoothness, 0 to 1 (0.5)\n"
    "  --large-deformation        also match ventricle points of low similarity\n"
    "  --consistent-correspondence  record consistent correspondence (no effect on the result)\n"
    "  --linear                   align every subject affinely to the first with flirt first\n"
    "                             (aligned images and matrices go to DIR/linear and DIR)\n"
    "  --verbose                  show the engines' diagnostic lines instead of logging them\n"
    "  --timings                  print the wall time of every level and phase\n"
    "\n"
    "Writes into the output directory, for subject n (na01 ... na09, na10 ...):\n"
    "  naNN_deform.Subj2Common    field from subject space to common space\n"
    "  naNN_deform.Common2Subj    field from common space to subject space\n"
    "  naNN_warped.img/.hdr       the subject's volume warped into common space\n"
    "  groupwise.log              the engines' diagnostic lines (without --verbose)\n"
    "Fields are raw: 3 floats (x, y, z displacement in voxels) per voxel, no header.\n";

struct Options {
    GroupwiseSettings settings;
    std::string out = ".";
    bool intensity = false;
    bool linear = false;
    bool verbose = false;
    bool timings = false;
    std::vector<std::string> subjects;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out")
            o.out = NextValue(argc, argv, i);
        else if (a == "--method") {
            const std::string m = NextValue(argc, argv, i);
            if (m == "segment")
                o.intensity = false;
            else if (m == "intensity")
                o.intensity = true;
            else
                throw UsageError{"--method expects 'segment' or 'intensity', got '" + m + "'"};
        } else if (a == "--iterations")
            o.settings.iterations = ParseInt(a, NextValue(argc, argv, i));
        else if (a == "--point-similarity")
            o.settings.pointSimilarity = static_cast<float>(ParseDouble(a, NextValue(argc, argv, i)));
        else if (a == "--region-similarity")
            o.settings.regionSimilarity = static_cast<float>(ParseDouble(a, NextValue(argc, argv, i)));
        else if (a == "--deformation-rate")
            o.settings.deformationRate = static_cast<float>(ParseDouble(a, NextValue(argc, argv, i)));
        else if (a == "--smoothness")
            o.settings.smoothness = static_cast<float>(ParseDouble(a, NextValue(argc, argv, i)));
        else if (a == "--large-deformation")
            o.settings.largeDeformation = true;
        else if (a == "--consistent-correspondence")
            o.settings.consistentCorrespondence = true;
        else if (a == "--linear")
            o.linear = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--timings")
            o.timings = true;
        else if (a.size() > 1 && a[0] == '-')
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        else
            o.subjects.push_back(a);
    }
    const auto &s = o.settings;
    if (s.iterations < 0 || s.iterations > 1000)
        throw UsageError{"--iterations must lie between 0 and 1000"};
    if (s.pointSimilarity < 0 || s.pointSimilarity > 1 || s.regionSimilarity < 0 || s.regionSimilarity > 1)
        throw UsageError{"similarities must lie between 0 and 1"};
    if (s.deformationRate <= 0 || s.deformationRate > 1)
        throw UsageError{"--deformation-rate must lie in (0, 1]"};
    if (s.smoothness < 0 || s.smoothness > 1)
        throw UsageError{"--smoothness must lie between 0 and 1"};
    return o;
}

struct GroupSize {
    int x = 0, y = 0, z = 0;
};

// Checks the subjects before any work: count, equal sizes, image files whole.
GroupSize checkSubjects(const std::vector<std::string> &subjects, bool intensity)
{
    if (subjects.size() < 2)
        throw UsageError{"groupwise registration needs at least 2 subjects"};
    if (subjects.size() > 100)
        throw UsageError{"at most 100 subjects can be registered at once"};
    AnalyzeFileIO io;
    GroupSize g;
    for (size_t i = 0; i < subjects.size(); ++i) {
        const std::string &h = subjects[i];
        if (h.size() >= 300)
            throw UsageError{"subject path longer than 299 characters: " + h};
        if (!fs::is_regular_file(h))
            throw UsageError{"cannot open subject header " + h};
        dsr hdr;
        io.ReadHeaderFile(h.c_str(), &hdr);
        int x, y, z, type;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageType(&hdr, &type);
        if (x <= 0 || y <= 0 || z <= 0)
            throw UsageError{h + ": not an Analyze header with a valid image size"};
        if (type != 2)
            throw UsageError{h + ": image data type is not unsigned bytes (CHAR)"};
        if (i == 0)
            g = {x, y, z};
        else if (x != g.x || y != g.y || z != g.z)
            throw UsageError{h + ": image size " + std::to_string(x) + "x" + std::to_string(y) + "x" +
                             std::to_string(z) + " differs from the first subject's " + std::to_string(g.x) + "x" +
                             std::to_string(g.y) + "x" + std::to_string(g.z)};
        const std::string img = ImagePathFromHeader(h);
        std::error_code ec;
        const auto size = fs::file_size(img, ec);
        if (ec)
            throw UsageError{"cannot open subject image " + img + ": " + ec.message()};
        const auto need = static_cast<std::uintmax_t>(x) * y * z;
        if (size < need)
            throw UsageError{img + " holds " + std::to_string(size) + " bytes, fewer than the " +
                             std::to_string(need) + " its header asks for"};
    }
    if (g.x < 8 || g.y < 8 || g.z < 8)
        throw UsageError{"volumes must be at least 8 voxels along every axis"};
    if (intensity && g.x != g.y)
        throw UsageError{"intensity-based registration needs square slices (x size equal to y size)"};
    return g;
}

const char *kLevelNames[3] = {"LOW", "MID", "HIGH"};

template <typename Engine>
void runLevels(Engine &engine, Definition_of_Groupwise &def, std::vector<char *> &names, FILE *progress,
               std::chrono::steady_clock::time_point start, bool timings)
{
    int level = 0;
    QObject::connect(&engine, &Engine::valueChanged, [&](int value) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(progress, "\r  level %d (%s)  iteration %d/%d  elapsed %.1f s   ", level, kLevelNames[level],
                     value, def.iter[level], elapsed);
        std::fflush(progress);
    });
    for (level = 0; level < 3; ++level) {
        SetGroupwiseLevel(def, level);
        engine.setProgress(0);
        std::fprintf(progress, "  level %d (%s): %dx%dx%d voxels\n", level, kLevelNames[level], def.LevelSizeX(),
                     def.LevelSizeY(), def.LevelSizeZ());
        std::fflush(progress);
        const auto levelStart = std::chrono::steady_clock::now();
        engine.resetPhaseTimes();
        engine.GroupwiseRegistration_Core(&def, names.data());
        if (def.iter[level] > 0)
            std::fprintf(progress, "\n");
        if (timings) {
            const GroupwisePhaseTimes &t = engine.phaseTimes();
            const double total =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - levelStart).count();
            std::fprintf(progress,
                         "  level %d: %.1f s (reading %.1f, attributes %.1f, correspondence %.1f, dense field %.1f, "
                         "mean removal %.1f, inversion %.1f, writing %.1f)\n",
                         level, total, t.reading, t.attributes, t.correspondence, t.denseField, t.meanRemoval,
                         t.inversion, t.writing);
        }
    }
}

int runGroupwise(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
    Options o = parse(argc, argv);
    const GroupSize size = checkSubjects(o.subjects, o.intensity);
    EnsureWritableDirectory(o.out);

    std::vector<std::string> absolute;
    for (const auto &s : o.subjects)
        absolute.push_back(fs::absolute(s).string());
    const fs::path outDir = fs::absolute(o.out);
    // Every output (fields, warped volumes, aligned images) lands in the output directory.
    ScopedWorkingDirectory cwd(outDir);

    // The engines' printf diagnostics go to the log; progress to the terminal.
    StdoutToFile redirect((outDir / "groupwise.log").string(),
                          o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    FILE *progress = redirect.progress();
    const auto start = std::chrono::steady_clock::now();

    std::vector<std::string> inputs = absolute;
    if (o.linear) {
        std::fprintf(progress, "Linear pre-registration of every subject to the first with flirt\n");
        ToolOutput out;
        out.panel = [progress](const std::string &line) {
            std::fprintf(progress, "  %s\n", line.c_str());
            std::fflush(progress);
        };
        out.console = nullptr;
        // flirt writes each aligned image next to its input; links to the
        // inputs inside the output directory keep the users' data folders untouched.
        const fs::path linkDir = outDir / "linear";
        fs::create_directories(linkDir);
        std::vector<std::string> linked;
        for (size_t i = 0; i < absolute.size(); ++i) {
            const fs::path header(absolute[i]);
            const std::string stem = NumberedName("", "", static_cast<int>(i) + 1, "_") + header.stem().string();
            const fs::path hdrLink = linkDir / (stem + ".hdr");
            const fs::path imgLink = linkDir / (stem + ".img");
            for (const auto &[link, target] :
                 {std::make_pair(hdrLink, header), std::make_pair(imgLink, fs::path(ImagePathFromHeader(absolute[i])))}) {
                std::error_code ec;
                fs::remove(link, ec);
                fs::create_symlink(target, link);
            }
            linked.push_back(hdrLink.string());
        }
        inputs = GroupwiseLinearPreRegistration(linked, out);
    }

    Definition_of_Groupwise def;
    FillGroupwiseDefinition(def, o.settings, size.x, size.y, size.z, static_cast<int>(inputs.size()));
    std::vector<std::string> nameStore = inputs;
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    std::fprintf(progress, "%s groupwise registration of %zu subjects (%dx%dx%d), %d iterations per level\n",
                 o.intensity ? "Intensity-based" : "Segment-based", inputs.size(), size.x, size.y, size.z,
                 def.iter[0]);
    if (o.intensity) {
        Alg_Intensity_GroupwiseRegistration engine;
        runLevels(engine, def, names, progress, start, o.timings);
    } else {
        Alg_GroupwiseRegistration engine;
        runLevels(engine, def, names, progress, start, o.timings);
    }
    WriteWarpedLabelHeaders(absolute, "");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(progress, "Done in %.1f s. Results in %s\n", elapsed, outDir.string().c_str());
    return 0;
}

CliRegistrar reg({"groupwise", "groupwise registration of a group of volumes (three levels)", &runGroupwise});

} // namespace
