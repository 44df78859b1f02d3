// A BIDS dataset folder named in place of a list of subjects: its images are
// found as BIDS lays them out,
//
//   DATASET/sub-<label>/anat/sub-<label>[_...]_<suffix>.nii[.gz]
//   DATASET/sub-<label>/ses-<label>/anat/sub-<label>_ses-<label>[_...]_<suffix>.nii[.gz]
//
// with the suffix "T1w" for grey-value subjects and "dseg" for label maps (a
// derivatives folder of segmentations is named the same way). Subjects come in
// the order of their labels, a subject's sessions in the order of theirs
// (numbers in a label compare as numbers: ses-2 before ses-10). A session
// holds at most one image of the suffix (one without is skipped), and every
// subject at least one.
#pragma once

#include <string>
#include <vector>

// Whether the path names a BIDS dataset folder: a directory holding at least
// one "sub-*" folder.
bool IsBidsDataset(const std::string &path);

// The BIDS suffix of the images a run takes: "dseg" for label maps, "T1w" for
// grey values.
const char *BidsSuffix(bool labelMaps);

struct BidsSubject {
    std::string label; // "sub-01"
    // One image per session, in session order ("" for a subject without sessions).
    std::vector<std::string> sessions;
    std::vector<std::string> images;
};

// The dataset's subjects with their images of the suffix. Throws UsageError
// naming the folder when it holds no subject, a subject without such an
// image, or a session (or subject without sessions) with more than one.
std::vector<BidsSubject> ReadBidsDataset(const std::string &dataset, const std::string &suffix);

// A list of subjects with every word that names a BIDS dataset folder replaced
// by its images (every session of every subject, in order); other words stay.
std::vector<std::string> ExpandBidsSubjects(const std::vector<std::string> &words, bool labelMaps);

// A dataset's subjects as longitudinal sequences: one per subject, its
// sessions the time points, baseline first.
std::vector<std::vector<std::string>> BidsSequences(const std::string &dataset, bool labelMaps);

// "a" < "b" with runs of digits compared as numbers ("ses-2" < "ses-10").
bool NaturalLess(const std::string &a, const std::string &b);
