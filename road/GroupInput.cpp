/*
 * Checks lists of Analyze headers and their image files, and either returns a Group or throws
 * GroupInputError at the first problem. ReadGroup checks the names of the whole list before it
 * opens a file, then each subject's header and image in turn, then the common size. ReadSequences
 * flattens its sequences into one list, hands it to ReadGroup under looser rules, and adds the
 * longitudinal checks itself. Subject numbers in ReadGroup's errors count from 1, with 0 for the
 * group as a whole, and ReadSequences relies on this to find the time point at fault.
 */
#include "GroupInput.h"

#include "AnalyzeFileIO.h"
#include "OutputNames.h"
#include "common.h"
#include "errors.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string sizeText(int x, int y, int z)
{
    return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
}

// Analyze data-type code of unsigned bytes ("CHAR").
constexpr int kUnsignedBytes = 2;

bool EndsWith(const std::string &s, const char *tail)
{
    const std::string t(tail);
    // The string has to be longer than the tail, so a bare ".nii" does not count; this also keeps
    // the subtraction from wrapping below zero.
    return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string NotHeaderText(const std::string &path)
{
    if (EndsWith(path, ".nii") || EndsWith(path, ".nii.gz"))
        return "'" + path + "' is a NIfTI image; this reads Analyze headers (.hdr) only: turn it into one with "
               "'orvane-cli prepare' first";
    return "'" + path + "' is not an Analyze header (.hdr)";
}

} // namespace

std::vector<std::string> Group::headers() const
{
    std::vector<std::string> out;
    for (const auto &s : subjects)
        out.push_back(s.header);
    return out;
}

GroupInputError::GroupInputError(Fault fault, int subject, const std::string &path, const std::string &message)
    : UsageError(message), fault_(fault), subject_(subject), path_(path)
{
}

void CheckImageBytes(const std::string &imagePath, int X, int Y, int Z, int subject)
{
    using Fault = GroupInputError::Fault;
    // The overload with an error code does not throw on a missing file, so the failure can be
    // reported as a GroupInputError with its subject.
    std::error_code ec;
    const auto bytes = fs::file_size(imagePath, ec);
    if (ec)
        throw GroupInputError(Fault::ImageUnreadable, subject, imagePath,
                              "cannot open subject image " + imagePath + ": " + ec.message());
    // One byte per voxel. The first factor is widened so that the whole product is taken in the
    // wide type: 2048x2048x2048 is 8589934592, too much for a 32-bit int. The sizes must not be
    // negative, which ReadGroup has checked before it calls.
    const auto need = static_cast<std::uintmax_t>(X) * Y * Z;
    if (bytes != need)
        throw GroupInputError(Fault::ImageBytes, subject, imagePath,
                              imagePath + " holds " + std::to_string(bytes) + " bytes, " +
                                  (bytes < need ? "fewer than" : "more than") + " the " + std::to_string(need) +
                                  " of its header's size " + sizeText(X, Y, Z));
}

void CheckGroupNames(const std::vector<std::string> &headers, const GroupRules &rules)
{
    using Fault = GroupInputError::Fault;
    const int n = static_cast<int>(headers.size());
    // A wrong count belongs to no single subject, hence the number 0 and the empty path.
    if (n < rules.minSubjects)
        throw GroupInputError(Fault::TooFewSubjects, 0, "",
                              "at least " + std::to_string(rules.minSubjects) + " subjects are needed, " +
                                  std::to_string(n) + " given");
    if (n > rules.maxSubjects)
        throw GroupInputError(Fault::TooManySubjects, 0, "",
                              "at most " + std::to_string(rules.maxSubjects) +
                                  " subjects can be registered at once, " + std::to_string(n) + " given");

    for (int i = 0; i < n; ++i) {
        const std::string &h = headers[i];
        // The limit itself is allowed: with the default of 299, a path of 300 bytes is the first
        // to be refused. Length comes before the ending, so a long path with a wrong ending is
        // reported as too long.
        if (h.size() > rules.maxPathBytes)
            throw GroupInputError(Fault::PathTooLong, i + 1, h,
                                  "subject path longer than " + std::to_string(rules.maxPathBytes) +
                                      " characters: " + h);
        // The length test refuses a bare ".hdr" and keeps size() - 4 from wrapping round. The
        // comparison is case-sensitive, so ".HDR" is refused too.
        if (h.size() <= 4 || h.compare(h.size() - 4, 4, ".hdr") != 0)
            throw GroupInputError(Fault::NotHeaderName, i + 1, h, NotHeaderText(h));
    }
}

void CheckGroupSize(int X, int Y, int Z, const GroupRules &rules)
{
    using Fault = GroupInputError::Fault;
    Group g;
    g.X = X, g.Y = Y, g.Z = Z;
    if (rules.squareSlices && g.X != g.Y)
        throw GroupInputError(Fault::NotSquare, 0, "",
                              "intensity-based registration needs square slices (x size equal to y size); these "
                              "volumes are " +
                                  sizeText(g.X, g.Y, g.Z));
    // One short axis is enough to fail: 256x256x31 is refused, 256x256x32 passes.
    if (rules.levelZero &&
        (g.X < kSmallestGroupwiseSize || g.Y < kSmallestGroupwiseSize || g.Z < kSmallestGroupwiseSize))
        throw GroupInputError(Fault::TooSmall, 0, "",
                              "volumes of " + sizeText(g.X, g.Y, g.Z) +
                                  " voxels are too small for the three resolution levels: the smallest size that "
                                  "works is " +
                                  sizeText(kSmallestGroupwiseSize, kSmallestGroupwiseSize, kSmallestGroupwiseSize) +
                                  " (level 0 uses every 4th voxel)");
}

Group ReadGroup(const std::vector<std::string> &headers, const GroupRules &rules)
{
    using Fault = GroupInputError::Fault;
    const int n = static_cast<int>(headers.size());
    CheckGroupNames(headers, rules);

    Group g;
    AnalyzeFileIO io;
    for (int i = 0; i < n; ++i) {
        const std::string &h = headers[i];
        const int number = i + 1;
        std::error_code ec;
        // Follows symbolic links, so a link to a header passes. With the error code, a missing
        // path, a folder and a failed lookup all come out as false and give the same fault.
        if (!fs::is_regular_file(h, ec))
            throw GroupInputError(Fault::HeaderUnreadable, number, h, "cannot open subject header " + h);
        dsr hdr;
        try {
            io.ReadHeaderFile(h.c_str(), &hdr);
        } catch (const FileError &e) {
            // Turned into a GroupInputError so that callers learn which subject failed.
            throw GroupInputError(Fault::HeaderUnreadable, number, h, "cannot open subject header " + e.message());
        }
        int x = 0, y = 0, z = 0, type = 0;
        GroupSubject s;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageType(&hdr, &type);
        io.GetImageResolution(&hdr, &s.voxelX, &s.voxelY, &s.voxelZ);
        // Comes before the size is used: a zero or negative size must neither become the group's
        // reference nor reach the byte count of CheckImageBytes.
        if (x <= 0 || y <= 0 || z <= 0)
            throw GroupInputError(Fault::NoImageSize, number, h,
                                  h + ": not an Analyze header with a valid image size (" + sizeText(x, y, z) + ")");
        if (type != kUnsignedBytes)
            throw GroupInputError(Fault::NotUnsignedBytes, number, h,
                                  h + ": image data type " + std::to_string(type) +
                                      " is not unsigned bytes (CHAR, type 2)");
        // The first subject sets the size that the others are held to. Voxel sizes are stored per
        // subject but not compared.
        if (i == 0) {
            g.X = x;
            g.Y = y;
            g.Z = z;
        } else if (x != g.X || y != g.Y || z != g.Z) {
            throw GroupInputError(Fault::SizeDiffers, number, h,
                                  h + ": image size " + sizeText(x, y, z) + " differs from the first subject's " +
                                      sizeText(g.X, g.Y, g.Z));
        }
        s.header = h;
        // Filled in even when the rules leave the image files unchecked, so callers find the path
        // in either case.
        s.image = ImagePathFromHeader(h);
        if (!rules.images) {
            g.subjects.push_back(s);
            continue;
        }
        CheckImageBytes(s.image, x, y, z, number);
        g.subjects.push_back(s);
    }
    // An empty list gets this far only when minSubjects allows it. Its size of 0x0x0 would
    // otherwise be refused as too small by a levelZero rule.
    if (n == 0)
        return g;
    CheckGroupSize(g.X, g.Y, g.Z, rules);
    return g;
}

void CheckSequenceCounts(const std::vector<std::vector<std::string>> &sequences, const SequenceRules &rules)
{
    using Fault = GroupInputError::Fault;
    const int S = static_cast<int>(sequences.size());
    if (S < rules.minSequences)
        throw GroupInputError(Fault::TooFewSubjects, 0, "",
                              "at least " + std::to_string(rules.minSequences) + " sequence" +
                                  (rules.minSequences == 1 ? " is" : "s are") + " needed, " + std::to_string(S) +
                                  " given");
    if (S > rules.maxSequences)
        throw GroupInputError(Fault::TooManySubjects, 0, "",
                              "at most " + std::to_string(rules.maxSequences) + " sequences can be registered at once, " +
                                  std::to_string(S) + " given");
    int before = 0; // time points of the sequences before
    for (int s = 0; s < S; ++s) {
        const int n = static_cast<int>(sequences[s].size());
        const std::string seq = "sequence " + std::to_string(s + 1);
        // The limits hold for each sequence by itself: with a minimum of 2, sequences of 3 and 1
        // time points are refused although they make 4 together.
        if (n < rules.minTimePoints)
            throw GroupInputError(Fault::TooFewSubjects, before, "",
                                  seq + " has " + std::to_string(n) + " time point" + (n == 1 ? "" : "s") +
                                      "; at least " + std::to_string(rules.minTimePoints) + " are needed");
        if (n > rules.maxTimePoints)
            throw GroupInputError(Fault::TooManySubjects, before, "",
                                  seq + " has " + std::to_string(n) + " time points; at most " +
                                      std::to_string(rules.maxTimePoints) + " can be registered");
        before += n;
    }
}

Group ReadSequences(const std::vector<std::vector<std::string>> &sequences, const SequenceRules &rules)
{
    using Fault = GroupInputError::Fault;
    CheckSequenceCounts(sequences, rules);
    const int S = static_cast<int>(sequences.size());
    // flat and where run in parallel: entry i of both belongs to subject number i + 1. With
    // sequences of 3 and 2 time points, flat[3] is subject 4, "sequence 2, time point 1".
    std::vector<std::string> flat;
    std::vector<std::string> where; // "sequence s, time point t"
    for (int s = 0; s < S; ++s) {
        const std::string seq = "sequence " + std::to_string(s + 1);
        for (size_t t = 0; t < sequences[s].size(); ++t) {
            flat.push_back(sequences[s][t]);
            where.push_back(seq + ", time point " + std::to_string(t + 1));
        }
    }

    GroupRules group;
    // CheckSequenceCounts has already judged the numbers, so the group's own limits are opened to
    // fit the list; the default maximum of 100 would refuse, say, 30 sequences of 4 time points.
    group.minSubjects = 0;
    group.maxSubjects = static_cast<int>(flat.size());
    group.maxPathBytes = rules.maxPathBytes;
    // The smallest size matters only with two sequences or more and is tested further down.
    group.levelZero = false;
    group.images = rules.images;
    Group g;
    try {
        g = ReadGroup(flat, group);
    } catch (const GroupInputError &e) {
        // A fault of the whole group has subject 0, so i is -1 and there is no entry of where to
        // name; it goes on unchanged. Otherwise fault, number and path are kept and the message
        // gains the sequence and time point.
        const int i = e.subject() - 1;
        if (i < 0)
            throw;
        throw GroupInputError(e.fault(), e.subject(), e.path(), where[i] + ": " + e.what());
    }
    // Tested here because squareSlices stays off in the rules passed to ReadGroup.
    if (g.X != g.Y)
        throw GroupInputError(Fault::NotSquare, 0, "",
                              "longitudinal registration needs square slices (x size equal to y size); these "
                              "volumes are " +
                                  sizeText(g.X, g.Y, g.Z));
    // A single sequence has no groupwise step over baselines, so smaller volumes are accepted for
    // it.
    if (S > 1 && (g.X < kSmallestGroupwiseSize || g.Y < kSmallestGroupwiseSize || g.Z < kSmallestGroupwiseSize))
        throw GroupInputError(Fault::TooSmall, 0, "",
                              "the volumes (" + sizeText(g.X, g.Y, g.Z) + ") are too small for the groupwise "
                              "registration of the baselines: at least " +
                                  std::to_string(kSmallestGroupwiseSize) + " voxels along every axis are needed");
    // a and b are positions in flat counted from 0, so the subject reported is b + 1. The pair of
    // -1 stands in when the check is switched off, and the test below then passes it by.
    const auto [a, b] = rules.distinctFileNames ? FirstSharedOutputStem(flat) : std::pair<int, int>(-1, -1);
    if (a >= 0)
        throw GroupInputError(Fault::SameOutputs, b + 1, flat[b],
                              where[b] + ": " + flat[b] + " would write the same output files as " + flat[a] +
                                  " (" + where[a] + "): " + LongitudinalOutputStem(flat[a]) + "_*");
    return g;
}
