// orvane-cli sample: writes a brain-like sample group (phantoms with known truth).
#include "CliSupport.h"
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

const char *kSampleHelp =
    "Usage: orvane-cli sample --out DIR [options]\n"
    "\n"
    "Writes a sample group of brain-like phantoms: every subject is a smooth random\n"
    "deformation plus a small affine of one common anatomy.\n"
    "\n"
    "Options:\n"
    "  --out DIR          output directory (created when missing)\n"
    "  --subjects N       number of subjects (default 8)\n"
    "                     (default: 80 x 80 x 40 voxels of 3.0 x 3.0 x 4.8 mm, sized so\n"
    "                     that a groupwise run of 8 subjects takes a few minutes)\n"
    "  --half-size        128 x 128 x 64 voxels of 1.875 x 1.875 x 3.0 mm\n"
    "  --full-size        256 x 256 x 124 voxels of 0.9375 x 0.9375 x 1.5 mm\n"
    "  --size X Y Z       any size with square slices (X = Y); the field of view\n"
    "                     stays 240 x 240 x 192 mm\n"
    "  --seed S           random seed (default 1); equal seeds give identical files\n"
    "  --sequences K      also write K longitudinal sequences\n"
    "  --timepoints T     time points per sequence, 2 to 9 (default 3)\n"
    "  --poses DEG MM     every subject's head also lies at its own position in the\n"
    "                     scanner: rotated about each axis by 40-100% of DEG degrees\n"
    "                     (at most 45) and shifted along each axis by 40-100% of MM\n"
    "                     millimetres (at most 40); e.g. --poses 25 15 for a group\n"
    "                     that wants linear pre-registration (groupwise --linear)\n"
    "  --nifti            also write every subject as NIfTI, as other tools hold\n"
    "                     their files: subjectNN_seg.nii.gz (FreeSurfer label\n"
    "                     numbers) and subjectNN_t1.nii.gz, voxel axes in\n"
    "                     FreeSurfer's LIA order, the world origin mid-volume;\n"
    "                     for 'orvane-cli prepare --labels freesurfer'\n"
    "  --help             this text\n"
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
    "  seqK_tpT_seg/_t1/_true.field, seqK_seg.txt   sequences: enlarging ventricles, slight atrophy\n";

} // namespace

static int runSample(int argc, char **argv)
{
    PhantomGroupOptions opt;
    std::string out;
    bool fullSize = false, halfSize = false, haveSize = false, haveTimepoints = false, nifti = false;
    int sx = 0, sy = 0, sz = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kSampleHelp, stdout);
            return 0;
        } else if (a == "--out") {
            out = NextValue(argc, argv, i);
        } else if (a == "--subjects") {
            opt.subjects = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--full-size") {
            fullSize = true;
        } else if (a == "--half-size") {
            halfSize = true;
        } else if (a == "--size") {
            RequireValues(argc, i, a, 3);
            sx = ParseInt(a, NextValue(argc, argv, i));
            sy = ParseInt(a, NextValue(argc, argv, i));
            sz = ParseInt(a, NextValue(argc, argv, i));
            haveSize = true;
        } else if (a == "--seed") {
            opt.seed = ParseSeed(a, NextValue(argc, argv, i));
        } else if (a == "--sequences") {
            opt.sequences = ParseInt(a, NextValue(argc, argv, i));
        } else if (a == "--poses") {
            RequireValues(argc, i, a, 2);
            opt.poseDegrees = ParseDouble(a, NextValue(argc, argv, i));
            opt.poseMm = ParseDouble(a, NextValue(argc, argv, i));
            if (!(opt.poseDegrees >= 0.0 && opt.poseDegrees <= 45.0 && opt.poseMm >= 0.0 && opt.poseMm <= 40.0))
                throw UsageError{"--poses needs DEG of 0 to 45 and MM of 0 to 40"};
        } else if (a == "--nifti") {
            nifti = true;
        } else if (a == "--timepoints") {
            opt.timepoints = ParseInt(a, NextValue(argc, argv, i));
            haveTimepoints = true;
        } else {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        }
    }
    if (out.empty())
        throw UsageError{"--out DIR is required (see --help)"};
    if (opt.subjects < 0 || opt.subjects > 99)
        throw UsageError{"--subjects must be between 0 and 99"};
    if (opt.sequences < 0 || opt.sequences > 99)
        throw UsageError{"--sequences must be between 0 and 99"};
    if (opt.timepoints < 2 || opt.timepoints > 9)
        throw UsageError{"--timepoints must be between 2 and 9"};
    if (haveTimepoints && opt.sequences == 0)
        throw UsageError{"--timepoints needs --sequences K"};
    if (opt.subjects == 0 && opt.sequences == 0)
        throw UsageError{"nothing to write: give --subjects N (N > 0) or --sequences K"};
    if (int(fullSize) + int(halfSize) + int(haveSize) > 1)
        throw UsageError{"--full-size, --half-size and --size exclude each other"};
    if (fullSize) {
        opt.grid = PhantomGrid::fullSize();
    } else if (halfSize) {
        opt.grid = PhantomGrid::defaultSize();
    } else if (haveSize) {
        if (sx < 8 || sy < 8 || sz < 4 || sx > 1024 || sy > 1024 || sz > 1024)
            throw UsageError{"--size needs X, Y of 8 to 1024 and Z of 4 to 1024 voxels"};
        if (sx != sy)
            throw UsageError{"--size needs square slices (X = Y)"};
        opt.grid = PhantomGrid::withSize(sx, sy, sz);
    } else {
        opt.grid = PhantomGrid::withSize(80, 80, 40);
    }

    std::error_code ec;
    if (std::filesystem::exists(out, ec) && !std::filesystem::is_directory(out, ec))
        throw FileError(out, "not a directory");
    std::filesystem::create_directories(out, ec);
    if (ec)
        throw FileError(out, ec.message());
    if (::access(out.c_str(), W_OK | X_OK) != 0)
        throw FileError::fromErrno(out);

    PhantomGenerator gen(opt);
    gen.writeGroup(out, [](const std::string &line) { std::printf("%s\n", line.c_str()); });
    if (nifti) {
        for (int s = 1; s <= opt.subjects; ++s)
            for (const char *kind : {"_seg", "_t1"}) {
                const std::string stem = (std::filesystem::path(out) / NumberedName("", "subject", s, kind)).string();
                WriteWorkbenchVolumeAsNifti(stem + ".hdr", stem + ".nii.gz", "LIA", kind[1] == 's');
            }
        std::printf("NIfTI copies: subjectNN_seg.nii.gz (FreeSurfer numbers), subjectNN_t1.nii.gz (LIA)\n");
    }
    std::fflush(stdout);
    return 0;
}

static CliRegistrar reg({"sample", "write a brain-like phantom sample group with known deformations", &runSample});
