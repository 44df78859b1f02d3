// orvane-cli prepare: NIfTI (and Analyze) images of any size, orientation and
// label numbering into a group of Analyze volumes ready for groupwise.
#include "CliSupport.h"
#include "LabelTables.h"
#include "Prepare.h"
#include "SourceImage.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *kPrepareHelp =
    "Usage: orvane-cli prepare --out DIR [options] IMAGE...\n"
    "\n"
    "Reads images as other tools write them (NIfTI-1 or NIfTI-2: .nii, .nii.gz or a\n"
    ".hdr/.img pair; Analyze 7.5 pairs of unsigned bytes), turns every one to the\n"
    "workbench's axis order (first axis towards the subject's left, second anterior,\n"
    "third superior), resamples it into one common grid centred on its brain's\n"
    "bounding box, and writes it as an Analyze pair into DIR.\n"
    "\n"
    "Options:\n";

const char *kPrepareOutro =
    "\n"
    "Every input is read and checked before anything is written: a missing,\n"
    "damaged or truncated file, zero, negative or absurd sizes or voxel sizes, a 4D\n"
    "image, or (with --labels) values that are not whole numbers stop the command\n"
    "with a message naming the file and exit status 1.\n"
    "\n"
    "Writes into DIR:\n"
    "  <name>.hdr/.img     every input prepared (unsigned bytes, the grid's size)\n"
    "  subjects.txt        the prepared headers, one a line, in the order given:\n"
    "                      orvane-cli groupwise --out DIR $(cat DIR/subjects.txt)\n"
    "  prepare.json        each subject's source file, its voxel-to-world matrix and\n"
    "                      the grid's placement, for 'orvane-cli export'\n";

} // namespace

// Checks the command line in full before any image is touched, then hands the work to
// PrepareGroup. Usage mistakes leave as UsageError, which main prints with the command's name and
// turns into exit status 1, so no error code is returned from here.
static int runPrepare(int argc, char **argv)
{
    std::string out, labels, showTable;
    std::array<int, 3> size{};
    std::array<double, 3> voxelSize{};
    // Kept apart from the values because the zeros in size and voxelSize only mean that nothing
    // was given; they must not reach the grid request as real sizes.
    bool sizeGiven = false, voxelSizeGiven = false, showTableGiven = false;
    std::vector<std::string> inputs;
    // The parser refuses voxel sizes outside this range, ends included. The help text of
    // --voxel-size spells the limits out as digits, so a change to the constants needs a change
    // there too; --size builds its text from the constants.
    const Range voxelMm = Range::Closed(kMinVoxelMm, kMaxVoxelMm);
    OptionTable t(kPrepareHelp, kPrepareOutro);
    t.add("--out", {Text("DIR", &out)},
          "output directory (created when missing); nothing is\n"
          "written anywhere else");
    t.add("--labels", {Text("TABLE", &labels)},
          "the images are label maps: map their label numbers to\n"
          "the tissue codes (250 WM, 150 GM, 50 ventricle, 10 CSF,\n"
          "0 background) by TABLE, one of\n"
          "  freesurfer  FreeSurfer / SynthSeg aseg numbering\n"
          "              (also 'synthseg'; parcellations included)\n"
          "  fast        FSL FAST classes 0..3 (CSF, GM, WM)\n"
          "  tissue      already in tissue codes\n"
          "or a text file of 'LABEL CODE' or 'FIRST-LAST CODE'\n"
          "lines ('#' comments). Labels resample by a partial-\n"
          "volume vote; label numbers the table lacks become 0 and\n"
          "are listed in a warning.\n"
          "Without --labels the images are grey values: resampled\n"
          "trilinearly and scaled so that 0 stays 0 and the 99.9th\n"
          "percentile of the positive values becomes 255.");
    t.add("--size",
          {Integer("X", &size[0], kMinGridAxis, kMaxGridAxis), Integer("Y", &size[1], kMinGridAxis, kMaxGridAxis),
           Integer("Z", &size[2], kMinGridAxis, kMaxGridAxis)},
          "grid size in voxels, square slices (X = Y), " + std::to_string(kMinGridAxis) + " to " +
              std::to_string(kMaxGridAxis),
          &sizeGiven);
    t.add("--voxel-size", {Real("A", &voxelSize[0], voxelMm), Real("B", &voxelSize[1], voxelMm),
                           Real("C", &voxelSize[2], voxelMm)},
          "voxel size in mm, 0.001 to 100\n"
          "Not given: taken from the first image (its field of\n"
          "view in the new axis order; slices made square).",
          &voxelSizeGiven);
    t.add("--show-table", {Text("NAME", &showTable)}, "print a built-in label table in the file format, exit",
          &showTableGiven);
    t.positional("IMAGE", &inputs);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // Comes before the checks on --out and the images, so that a table can be printed with no
    // other argument. An empty text stands for an unknown table name.
    if (showTableGiven) {
        const std::string text = LabelTable::BuiltInText(showTable);
        if (text.empty())
            throw UsageError("--show-table expects freesurfer, synthseg, fast or tissue, got '" + showTable + "'");
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    // Checked by hand rather than marked required() in the option table, since --show-table has to
    // work without it.
    if (out.empty())
        throw UsageError("--out is required (see --help)");
    if (inputs.empty())
        throw UsageError("no image given (see --help)");
    // Each axis was already held to its range by the parser; this compares two of them, which a
    // single option value cannot express. For example 256 256 124 passes and 256 200 124 is
    // refused.
    if (sizeGiven && size[0] != size[1])
        throw UsageError("--size needs square slices (X = Y)");
    // Only what was given is copied. A member left as GridRequest constructs it tells the
    // preparation to work that part out, as the help of --voxel-size describes, so size and voxel
    // size can be given independently.
    GridRequest grid;
    if (sizeGiven)
        grid.size = size;
    if (voxelSizeGiven)
        grid.voxelSize = voxelSize;

    PrepareSettings settings;
    settings.grid = grid;
    // Without --labels this member stays as constructed, and the images are treated as grey
    // values. The table is loaded before PrepareGroup starts, so an error thrown by Load stops the
    // command before any image is read.
    if (!labels.empty())
        settings.labels = LabelTable::Load(labels);

    // Progress goes to standard output and is flushed line by line, so it shows at once even
    // through a pipe. Warnings go to standard error and stay visible when the output is
    // redirected.
    PrepareLog log;
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    log.warning = [](const std::string &s) { std::fprintf(stderr, "warning: %s\n", s.c_str()); };
    // A failure leaves as an exception, so the summary line below is printed only for a group that
    // was completed.
    const PrepareResult r = PrepareGroup(inputs, out, settings, log);
    std::printf("Prepared %zu subjects into %s (subjects.txt, prepare.json)\n", r.subjects.size(), out.c_str());
    return 0;
}

// Constructing this static object enters the command in the list that main searches, before main
// starts; nothing else refers to runPrepare.
static CliRegistrar reg({"prepare", "turn NIfTI or Analyze images into a group ready for groupwise", &runPrepare});
