/*
 * Builds output names by joining strings; apart from DiagnosticPath, nothing here touches the
 * disk. Names follow either a subject's number, through NumberedName, or the file name of a time
 * point's header. For time points, TimePointOutputStems decides where each one goes,
 * FirstSharedStem finds clashes among those stems, and TimePointOutputsAt turns a stem into the
 * four file names.
 */
#include "OutputNames.h"

#include "common.h"

#include <filesystem>
#include <system_error>
#include <map>

// Constants at namespace scope are internal to their file by default; the extern declarations in
// the included header make these visible elsewhere.
const char *const kLinearInputDirectory = "linear";
const char *const kDiagnosticsDirectory = "diagnostics";
const char *const kGroupwiseLogName = "groupwise.log";
const char *const kLongitudinalLogName = "longitudinal.log";
const char *const kGroupMeanLogName = "groupmean.log";
const char *const kGroupMeanHeaderName = "GR.hdr";
const char *const kGroupMeanImageName = "GR.img";
const char *const kInitialMeanImageName = "InitialMean.img";
const char *const kSharpMeanProfileName = "SharpMean_Profile.txt";
const char *const kDemonsSecondOutputName = "temp.hdr";
const char *const kConvertedFieldName = "temp.img";

std::string Subj2CommonFieldName(const std::string &outputDirectory, int number)
{
    return NumberedName(outputDirectory, "na", number, "_deform.Subj2Common");
}

std::string Common2SubjFieldName(const std::string &outputDirectory, int number)
{
    return NumberedName(outputDirectory, "na", number, "_deform.Common2Subj");
}

std::string WarpedImageName(int number)
{
    return NumberedName("", "na", number, "_warped.img");
}

std::string WarpedHeaderName(int number)
{
    return NumberedName("", "na", number, "_warped.hdr");
}

std::vector<std::string> GroupwiseOutputFiles(int subjects)
{
    std::vector<std::string> files;
    for (int i = 1; i <= subjects; ++i) {
        files.push_back(Subj2CommonFieldName("", i));
        files.push_back(Common2SubjFieldName("", i));
        files.push_back(WarpedImageName(i));
    }
    return files;
}

std::vector<std::string> GroupwiseRunFiles(int subjects, bool linear)
{
    // Two subjects with linear give 6 engine files, 2 headers, 2 matrices and one shared
    // "AtoB.mat", 11 names in all.
    std::vector<std::string> files = GroupwiseOutputFiles(subjects);
    for (int i = 1; i <= subjects; ++i)
        files.push_back(WarpedHeaderName(i));
    if (linear) {
        for (int i = 1; i <= subjects; ++i)
            files.push_back(LinearMatName(i));
        files.push_back("AtoB.mat");
    }
    return files;
}

std::string DiagnosticPath(const std::string &workingDirectory, const std::string &name)
{
    const std::string folder =
        workingDirectory.empty() ? std::string(kDiagnosticsDirectory) : workingDirectory + "/" + kDiagnosticsDirectory;
    // With an error code the call does not throw on a failed creation; the path is returned either
    // way.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder + "/" + name;
}

std::string LinearAlignedName(const std::string &headerPath)
{
    // The cut goes by length alone; the extension is not checked.
    const std::string stem = headerPath.size() >= 4 ? headerPath.substr(0, headerPath.size() - 4) : headerPath;
    return stem + "_linear.hdr";
}

std::string GroupMeanAlignedName(int number)
{
    return NumberedName("", "na", number, "_linear.hdr");
}

std::string LinearMatName(int number)
{
    return "LinearMat-" + std::to_string(number);
}

std::string LinearInputLinkStem(int number, const std::string &stem)
{
    // The number keeps links apart when subjects share a file name: "seg" for subjects 1 and 2
    // becomes "01_seg" and "02_seg".
    return NumberedName("", "", number, "_") + stem;
}

std::string LongitudinalOutputStem(const std::string &headerPath)
{
    const size_t slash = headerPath.find_last_of('/');
    std::string name = slash == std::string::npos ? headerPath : headerPath.substr(slash + 1);
    // The directory is already gone, so the length test sees the file name only: "/data/a.h" gives
    // an empty stem, not part of the directory.
    name.resize(name.size() >= 4 ? name.size() - 4 : 0);
    return name;
}

std::pair<int, int> FirstSharedOutputStem(const std::vector<std::string> &headers)
{
    std::map<std::string, int> seen;
    for (size_t i = 0; i < headers.size(); ++i) {
        // emplace leaves an existing entry alone, so it->second is the index where the stem first
        // appeared. "a/t1.hdr", "b/t2.hdr", "c/t1.hdr" return {0, 2}.
        const auto [it, fresh] = seen.emplace(LongitudinalOutputStem(headers[i]), static_cast<int>(i));
        if (!fresh)
            return {it->second, static_cast<int>(i)};
    }
    return {-1, -1};
}

std::string SpatialFieldName(const std::string &prefix, int frame, const std::string &suffix)
{
    return prefix + "1" + std::to_string(frame) + suffix;
}

std::string TemporalFieldName(const std::string &prefix, int earlier, int later, const std::string &suffix)
{
    return prefix + std::to_string(earlier) + std::to_string(later) + suffix;
}

std::string LongitudinalFieldName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_4d_deform.img";
}

std::string TimePointCommon2SubjName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_deform_Common2Subj";
}

std::string TimePointWarpedImageName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_warped.img";
}

std::string TimePointWarpedHeaderName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_warped.hdr";
}

std::string TimePointStemBesideHeader(const std::string &headerPath)
{
    // Keeps the directory, unlike LongitudinalOutputStem. A path under four characters gives an
    // empty stem, where LinearAlignedName would keep it whole.
    return headerPath.size() >= 4 ? headerPath.substr(0, headerPath.size() - 4) : std::string();
}

TimePointOutputNames TimePointOutputsAt(const std::string &stem)
{
    // The values fill the struct by position, so they must follow its field order, which differs
    // from the order of all(). The endings are also spelled out in the single-name functions
    // above; a change to one belongs in both.
    return {stem + "_4d_deform.img", stem + "_deform_Common2Subj", stem + "_warped.img", stem + "_warped.hdr"};
}

std::string TimePointSubfolder(int sequence, int timePoint)
{
    return "seq" + std::to_string(sequence) + "_tp" + std::to_string(timePoint);
}

std::vector<std::string> TimePointOutputStems(const std::vector<std::vector<std::string>> &sequences,
                                              const std::string &folder)
{
    std::vector<std::string> stems;
    if (folder.empty()) {
        for (const auto &s : sequences)
            for (const std::string &h : s)
                stems.push_back(TimePointStemBesideHeader(h));
        return stems;
    }
    // Names are counted over the whole run before any stem is chosen, so the first of two equal
    // names also moves into a sub-folder, not just the later one.
    std::map<std::string, int> uses;
    for (const auto &s : sequences)
        for (const std::string &h : s)
            ++uses[LongitudinalOutputStem(h)];
    // "out" and "out/" both give "out/". back() is valid because an empty folder has already
    // returned.
    const std::string prefix = folder == "." ? std::string() : (folder.back() == '/' ? folder : folder + "/");
    for (size_t s = 0; s < sequences.size(); ++s)
        for (size_t t = 0; t < sequences[s].size(); ++t) {
            const std::string name = LongitudinalOutputStem(sequences[s][t]);
            // With folder "out", sequences {"/a/t1.hdr", "/a/t2.hdr"} and {"/b/t1.hdr"} give
            // "out/seq1_tp1/t1", "out/t2" and "out/seq2_tp1/t1".
            if (uses[name] > 1)
                stems.push_back(prefix + TimePointSubfolder(static_cast<int>(s) + 1, static_cast<int>(t) + 1) +
                                "/" + name);
            else
                stems.push_back(prefix + name);
        }
    return stems;
}

std::pair<int, int> FirstSharedStem(const std::vector<std::string> &stems)
{
    std::map<std::string, int> seen;
    for (size_t i = 0; i < stems.size(); ++i) {
        // Compares whole stems, directories included, so "/a/t1" and "/b/t1" differ here although
        // FirstSharedOutputStem would report their headers.
        const auto [it, fresh] = seen.emplace(stems[i], static_cast<int>(i));
        if (!fresh)
            return {it->second, static_cast<int>(i)};
    }
    return {-1, -1};
}

std::string GroupMeanFieldName(int number) { return NumberedName("", "na", number, "_deform.mhd"); }
// The "ma" names cover the tree's nodes, including the group mean: with 12 subjects it is node 13,
// "ma13_warped.hdr".
std::string TreeHeaderName(int number) { return NumberedName("", "ma", number, "_warped.hdr"); }
std::string TreeImageName(int number) { return NumberedName("", "ma", number, "_warped.img"); }
std::string DepthCorrectionHeaderName(int number) { return NumberedName("", "ma", number, "_warped_cbq.hdr"); }
std::string DepthCorrectionImageName(int number) { return NumberedName("", "ma", number, "_warped_cbq.img"); }

std::string RoundImageCopyName(int round, int number)
{
    // The round goes in unpadded while the subject is padded: round 2, subject 3 gives
    // "Round_2_na03_warped_cbq.img".
    return NumberedName("Round_" + std::to_string(round) + "_", "na", number, "_warped_cbq.img");
}

std::string RoundSecondCopyName(int round, int number)
{
    return NumberedName("Round_" + std::to_string(round) + "_", "na", number, "_warped_seg.img");
}

// The round number keeps each round's mean apart from the others and from the plain "GR.img":
// round 2 gives "GR-2.img".
std::string RoundMeanImageName(int round) { return "GR-" + std::to_string(round) + ".img"; }
std::string RoundMeanHeaderName(int round) { return "GR-" + std::to_string(round) + ".hdr"; }
