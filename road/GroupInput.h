// Reading and checking a group of subjects before any work: every front end
// (the dialogs, the commands, the benchmark) hands its list of Analyze
// headers to ReadGroup and gets back the group's one image size, or a
// GroupInputError that says what is wrong with which subject.
//
// The checks, in this order: the number of subjects; every subject's path
// (its length, a name ending in ".hdr"); then for every subject its header
// (readable, a positive size, unsigned bytes), the same size as the first
// subject, and an image file of exactly X*Y*Z bytes; then, for the whole
// group, square slices when asked for and a size that the three resolution
// levels can work with.
#pragma once

#include "OptionTable.h"

#include <string>
#include <vector>

// What a front end requires of its group.
struct GroupRules {
    int minSubjects = 2;
    int maxSubjects = 100;
    // Longest path (in bytes) the engines' name buffers take.
    size_t maxPathBytes = 299;
    // Equal X and Y sizes (the intensity attributes' edge detection needs them).
    bool squareSlices = false;
    // Large enough for level 0 of a groupwise run (every 4th voxel).
    bool levelZero = true;
    // Every subject's image file (".img" beside the header) holds exactly the
    // bytes its header's size asks for. Off for a check of the headers alone.
    bool images = true;
};

// The smallest size along every axis that a three-level groupwise run works
// with: level 0 then has at least 8 voxels a side.
constexpr int kSmallestGroupwiseSize = 32;

struct GroupSubject {
    std::string header;
    std::string image; // the header path with ".img" for its last four characters
    float voxelX = 0, voxelY = 0, voxelZ = 0;
};

struct Group {
    std::vector<GroupSubject> subjects;
    int X = 0, Y = 0, Z = 0;

    std::vector<std::string> headers() const;
};

// A usage error of the command line too: a command prints it and exits 1.
class GroupInputError : public UsageError {
public:
    enum class Fault {
        TooFewSubjects,
        TooManySubjects,
        PathTooLong,
        NotHeaderName,
        HeaderUnreadable,
        NoImageSize,
        NotUnsignedBytes,
        SizeDiffers,
        ImageUnreadable,
        ImageBytes,
        NotSquare,
        TooSmall,
        SameOutputs,   // two time points would write the same output files
    };
    GroupInputError(Fault fault, int subject, const std::string &path, const std::string &message);
    Fault fault() const { return fault_; }
    // The subject concerned, from 1, and its header path (0 and "" for the
    // group as a whole).
    int subject() const { return subject_; }
    const std::string &path() const { return path_; }

private:
    Fault fault_;
    int subject_;
    std::string path_;
};

// Checks that a raw volume file holds exactly X*Y*Z bytes (the one size rule
// of images); throws GroupInputError (ImageUnreadable or ImageBytes) for the
// given subject (from 1, 0 for a file of no subject) otherwise.
void CheckImageBytes(const std::string &imagePath, int X, int Y, int Z, int subject = 0);

// The checks of the list alone (the number of subjects, every path's length
// and ".hdr" ending), and of the group's one size (square slices, large enough
// for level 0), as ReadGroup makes them: for a list checked before its files
// exist. Throw GroupInputError.
void CheckGroupNames(const std::vector<std::string> &headers, const GroupRules &rules);
void CheckGroupSize(int X, int Y, int Z, const GroupRules &rules);

// Reads every header and checks the group against the rules; throws
// GroupInputError on the first problem found.
Group ReadGroup(const std::vector<std::string> &headers, const GroupRules &rules = GroupRules());

// ---- longitudinal sequences -------------------------------------------------

struct SequenceRules {
    int minSequences = 1;
    int maxSequences = 100;
    int minTimePoints = 2;
    int maxTimePoints = 100;
    size_t maxPathBytes = 299;
    bool images = true;
    // No two time points of one file name (for a front end whose outputs are
    // named after the file name alone). Off when every time point's outputs
    // have a place of their own (TimePointOutputStems); the same header given
    // twice is then refused only by a front end that puts outputs beside it.
    bool distinctFileNames = true;
};

// Reads and checks the time points of several sequences as one group: the
// numbers of sequences and time points, every path, header and image (the
// rules of ReadGroup), one size for all, square slices, a size the groupwise
// levels work with when there are two sequences or more, and (with
// distinctFileNames) no two time points whose outputs would share their names
// (OutputNames.h). Throws
// GroupInputError; its subject is the time point's number in the flat list
// (from 1) and its message names the sequence and time point.
Group ReadSequences(const std::vector<std::vector<std::string>> &sequences,
                    const SequenceRules &rules = SequenceRules());

// The first checks of ReadSequences alone (the numbers of sequences and time
// points), for a list checked before its files exist.
void CheckSequenceCounts(const std::vector<std::vector<std::string>> &sequences, const SequenceRules &rules);
