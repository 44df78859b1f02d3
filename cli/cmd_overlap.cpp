// orvane-cli overlap: mean pairwise Dice overlap of label volumes per tissue.
#include "CliSupport.h"
#include "GroupInput.h"
#include "NiftiSubjects.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"
#include "overlap.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The tissues and codes named here are fixed text; the rows printed come from kReportedTissues.
const char *kIntro =
    "Usage: orvane-cli overlap IMG1.hdr IMG2.hdr [IMG3.hdr ...]\n"
    "\n"
    "Prints, for white matter (250), grey matter (150) and ventricles (50), the mean\n"
    "Dice overlap 2|A and B| / (|A| + |B|) over all pairs of the given label volumes\n"
    "(Analyze pairs of unsigned bytes, all of one size). A tissue absent from both\n"
    "volumes of a pair counts as full agreement (1).\n"
    "\n"
    "NIfTI label maps (.nii, .nii.gz) are prepared first, as 'orvane-cli prepare'\n"
    "does, onto the grid of the Analyze volumes given with them (else the grid\n"
    "that --size and --voxel-size name, else the first one's); a BIDS dataset\n"
    "folder stands for its sub-*/[ses-*/]anat/*_dseg.nii[.gz] label maps.\n";

} // namespace

// Reads all volumes into memory at once, then makes one pass over the pairs for each tissue.
static int runOverlap(int argc, char **argv)
{
    std::vector<std::string> headers;
    NiftiSubjectOptions nifti;
    OptionTable t(kIntro);
    nifti.addTo(t, "tissue codes.", "NIfTI label maps (.nii, .nii.gz: prepared as 'orvane-cli prepare' does,\n"
                             "and not kept):");
    t.positional("IMG.hdr", &headers);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // Dataset folders are expanded first, so a single folder with two label maps passes the count
    // check below.
    headers = nifti.withDatasets(headers, true);
    if (headers.size() < 2)
        throw UsageError("needs at least two label volumes (see --help)");
    GroupRules rules;
    // The limits are lifted to fit the input: as many subjects as were given, and a path length
    // bounded only by npos, the largest size there is.
    rules.maxSubjects = static_cast<int>(headers.size());
    rules.maxPathBytes = std::string::npos;
    rules.levelZero = false;
    PrepareLog quiet = ConsolePrepareLog();
    // Silences the informational lines of the preparation.
    quiet.info = nullptr;
    // Must outlive the reading loop, since the image paths come from its group.
    const ScratchSubjects scratch(headers, rules, nifti.settings(true), quiet);
    const Group &group = scratch.group();
    const int X = group.X, Y = group.Y, Z = group.Z;
    // Owns the volumes; raw only borrows their pointers for MeanPairwiseDice, so it must not
    // outlive this vector.
    std::vector<std::unique_ptr<UCVolume>> volumes;
    std::vector<unsigned char ***> raw;
    for (const GroupSubject &s : group.subjects) {
        volumes.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        ReadUCImg(s.image.c_str(), volumes.back()->get(), X, Y, Z);
        raw.push_back(volumes.back()->get());
    }
    for (const ReportedTissue &t : kReportedTissues) {
        // Four volumes make 6 pairs. Volumes with 100 and 80 voxels of a tissue, 60 of them
        // shared, score 2*60/180 = 0.667.
        const PairwiseDice d = MeanPairwiseDice(raw, X, Y, Z, t.label);
        std::printf("%-12s  mean pairwise Dice %.3f (%d pairs)\n", t.name, d.mean, d.pairs);
    }
    return 0;
}

static CliRegistrar reg({"overlap", "mean pairwise Dice overlap of label volumes per tissue", &runOverlap});
