// orvane-cli sample: writes a brain-like sample group (phantoms with known truth).
#include "CliSupport.h"
#include "GroupInput.h"
#include "LabelSequence.h"
#include "NiftiCopies.h"
#include "common.h"
#include "Phantom.h"
#include "errors.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

const char *kIntro =
    "Usage: orvane-cli sample --out DIR [options] [LABELS.hdr ...]\n"
    "\n"
    "Writes a sample group of brain-like phantoms: every subject is a smooth random\n"
    "deformation plus a small affine of one common anatomy.\n"
    "\n"
    "Given label volumes (LABELS.hdr, of one size), writes instead one longitudinal\n"
    "sequence per volume (--timepoints, default 3): the volume is time point 1, and\n"
    "every later time point is it seen through a known smooth deformation growing\n"
    "with time (the head repositioned by up to 2 degrees and 2 mm, atrophy shrinking\n"
    "the brain most at its surface so that the cortex thins, and the ventricles\n"
    "enlarging), with that deformation written as the time point's true field.\n"
    "Phantom subjects are then written only when --subjects is given.\n"
    "\n"
    "Options:\n";

const char *kOutro =
    "\n"
    "Files in DIR:\n"
    "  common_seg.hdr/.img          the common anatomy (labels)\n"
    "  subjectNN_seg.hdr/.img       labels: 250 WM, 150 GM, 50 ventricles, 10 CSF, 0 background\n"
    "  subjectNN_t1.hdr/.img        grey values (noise, bias field)\n"
    "  subjectNN_true.field         raw field, no header, voxel units, on the subject's grid:\n"
    "                               voxel v + d is the same anatomical point in common_seg, so\n"
    "                               'orvane-cli warp --image common_seg.hdr --field ...'\n"
    "                               reproduces the subject's labels\n"
    "  subjects_seg.txt, subjects_t1.txt   header paths, one per line\n"
    "  seqK_tpT_seg/_t1/_true.field, seqK_seg.txt   sequences: enlarging ventricles, slight atrophy\n"
    "                               (from LABELS.hdr: no _t1; the true field of a time point\n"
    "                               maps its voxel v to v + d of time point 1)\n";

} // namespace

// Serves two uses: phantom subjects and sequences from PhantomGenerator, or sequences made from
// given label volumes, optionally followed by phantoms. The option checks come first, then the
// output directory, then the writing, so a usage mistake leaves nothing behind.
static int runSample(int argc, char **argv)
{
    PhantomGroupOptions opt;
    std::string out;
    // The have... flags record that an option was typed, which its value cannot show: --subjects 8
    // and no --subjects at all can leave the same number in opt.
    bool fullSize = false, halfSize = false, haveSize = false, haveTimepoints = false, nifti = false;
    bool haveSubjects = false, haveSequences = false;
    std::vector<std::string> labelVolumes;
    int sx = 0, sy = 0, sz = 0;
    OptionTable t(kIntro, kOutro);
    t.add("--out", {Text("DIR", &out)}, "output directory (created when missing)").required();
    // Zero is allowed so that --sequences can be used alone; the check for nothing to write below
    // catches the case where no other output was requested.
    t.add("--subjects", {Integer("N", &opt.subjects, 0, 99)},
          "number of subjects, 0 to 99 (default 8)\n"
          "(default: 80 x 80 x 40 voxels of 3.0 x 3.0 x 4.8 mm, sized so\n"
          "that a groupwise run of 8 subjects takes a few minutes)",
          &haveSubjects);
    t.flag("--half-size", &halfSize, "128 x 128 x 64 voxels of 1.875 x 1.875 x 3.0 mm");
    t.flag("--full-size", &fullSize, "256 x 256 x 124 voxels of 0.9375 x 0.9375 x 1.5 mm");
    t.add("--size", {Integer("X", &sx, 8, 1024), Integer("Y", &sy, 8, 1024), Integer("Z", &sz, 4, 1024)},
          "any size with square slices (X = Y); X, Y of 8 to 1024 and\n"
          "Z of 4 to 1024 voxels; the field of view stays 240 x 240 x 192 mm",
          &haveSize);
    t.add("--seed", {Seed("S", &opt.seed)}, "random seed (default 1); equal seeds give identical files");
    t.add("--sequences", {Integer("K", &opt.sequences, 0, 99)}, "also write K longitudinal sequences (0 to 99)",
          &haveSequences);
    t.add("--timepoints", {Integer("T", &opt.timepoints, 2, 9)}, "time points per sequence, 2 to 9 (default 3)",
          &haveTimepoints);
    t.add("--poses", {Real("DEG", &opt.poseDegrees, Range::Closed(0, 45)), Real("MM", &opt.poseMm, Range::Closed(0, 40))},
          "every subject's head also lies at its own position in the\n"
          "scanner: rotated about each axis by 40-100% of DEG degrees\n"
          "(at most 45) and shifted along each axis by 40-100% of MM\n"
          "millimetres (at most 40); e.g. --poses 25 15 for a group\n"
          "that wants linear pre-registration (groupwise --linear)");
    t.flag("--nifti", &nifti,
           "also write every subject as NIfTI, as other tools hold\n"
           "their files: subjectNN_seg.nii.gz (FreeSurfer label\n"
           "numbers) and subjectNN_t1.nii.gz, voxel axes in\n"
           "FreeSurfer's LIA order, the world origin mid-volume;\n"
           "for 'orvane-cli prepare --labels freesurfer'");
    t.positional("LABELS.hdr", &labelVolumes);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // With label volumes the anatomy and its size come from the files, so options that shape or
    // convert phantoms are refused. Phantoms added by an explicit --subjects therefore always get
    // the 80 x 80 x 40 grid.
    if (!labelVolumes.empty()) {
        // Poses are judged by value, not by presence, so "--poses 0 0" passes as no pose at all.
        if (haveSequences || fullSize || halfSize || haveSize || nifti || opt.poseDegrees > 0 || opt.poseMm > 0)
            throw UsageError("sequences from label volumes take --out, --timepoints, --seed and --subjects only");
        // A single volume is enough here, unlike in a groupwise run, hence the minimum of 1.
        GroupRules rules;
        rules.minSubjects = 1;
        rules.maxSubjects = 99;
        rules.levelZero = false;
        // The group returned is dropped: the call serves to check the headers against the rules
        // before the output directory is created. WriteLabelSequences gets the paths and does its
        // own reading.
        ReadGroup(labelVolumes, rules);
        // The option's default is 8 subjects, so it has to be switched off unless phantoms were
        // asked for.
        if (!haveSubjects)
            opt.subjects = 0;
    } else if (haveTimepoints && opt.sequences == 0)
        throw UsageError("--timepoints needs --sequences K");
    // Runs after the default was adjusted above. Label volumes alone are work enough, so they are
    // exempt although their subject count is 0.
    if (opt.subjects == 0 && opt.sequences == 0 && labelVolumes.empty())
        throw UsageError("nothing to write: give --subjects N (N > 0) or --sequences K");
    // Counts the size options given: with two of them the sum is 2, and without this test the
    // chain below would silently take the first.
    if (int(fullSize) + int(halfSize) + int(haveSize) > 1)
        throw UsageError("--full-size, --half-size and --size exclude each other");
    if (fullSize) {
        opt.grid = PhantomGrid::fullSize();
    } else if (halfSize) {
        // PhantomGrid's defaultSize is what this command calls --half-size. The command's own
        // default, with no size option, is the 80 x 80 x 40 grid of the last branch.
        opt.grid = PhantomGrid::defaultSize();
    } else if (haveSize) {
        if (sx != sy)
            throw UsageError("--size needs square slices (X = Y)");
        opt.grid = PhantomGrid::withSize(sx, sy, sz);
    } else {
        opt.grid = PhantomGrid::withSize(80, 80, 40);
    }

    // The error code versions keep the filesystem calls from throwing, so that failures are
    // reported as FileError with the directory's name. An existing plain file is singled out first
    // to give it a clear message.
    std::error_code ec;
    if (std::filesystem::exists(out, ec) && !std::filesystem::is_directory(out, ec))
        throw FileError(out, "not a directory");
    // An existing directory is no error for create_directories, so a second run into the same
    // place gets past this step.
    std::filesystem::create_directories(out, ec);
    if (ec)
        throw FileError(out, ec.message());
    // Creating files needs both write and search permission on the directory. Asking now avoids
    // failing only after a long computation. Nothing may be put between access and fromErrno that
    // could change errno.
    if (::access(out.c_str(), W_OK | X_OK) != 0)
        throw FileError::fromErrno(out);

    const auto say = [](const std::string &line) { std::printf("%s\n", line.c_str()); };
    // Sequences from label volumes are written before any phantoms. Without phantoms the command
    // ends here and the generator is never built.
    if (!labelVolumes.empty()) {
        WriteLabelSequences(out, labelVolumes, opt.timepoints, opt.seed, LabelSequenceOptions(), say);
        if (opt.subjects == 0) {
            std::fflush(stdout);
            return 0;
        }
    }
    PhantomGenerator gen(opt);
    gen.writeGroup(out, say);
    // Must follow writeGroup, because the copies are made from the Analyze pairs it has just
    // written. Only the subjects are copied, not the time points of sequences.
    if (nifti) {
        for (int s = 1; s <= opt.subjects; ++s)
            for (const char *kind : {"_seg", "_t1"}) {
                const std::string stem = (std::filesystem::path(out) / NumberedName("", "subject", s, kind)).string();
                // The last argument is true for "_seg" and false for "_t1", told apart by the
                // letter after the underscore; it asks for FreeSurfer label numbers, which make no
                // sense for grey values. A new kind starting with s would be taken for labels too.
                WriteWorkbenchVolumeAsNifti(stem + ".hdr", stem + ".nii.gz", "LIA", kind[1] == 's');
            }
        std::printf("NIfTI copies: subjectNN_seg.nii.gz (FreeSurfer numbers), subjectNN_t1.nii.gz (LIA)\n");
    }
    std::fflush(stdout);
    return 0;
}

static CliRegistrar reg({"sample", "write a brain-like phantom sample group with known deformations", &runSample});
