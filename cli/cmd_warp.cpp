// orvane-cli warp: pulls a volume through a raw deformation field.
#include "AnalyzeFileIO.h"
#include "CliSupport.h"
#include "GroupInput.h"
#include "NiftiSubjects.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Warps one volume by pulling: output voxel v takes the input at v + field(v), by trilinear
// interpolation or by the nearest label. The input is loaded as a group of exactly one subject,
// and that group's grid decides how large the raw field file must be. Sizes and paths are checked
// before the voxels are read, and the output is written last, so a refused call leaves no result
// behind.
const char *kIntro =
    "Usage: orvane-cli warp --image IMG.hdr --field FIELD --out OUT.hdr [--nearest | --linear]\n"
    "\n"
    "Warps a volume through a deformation field and writes it as an Analyze pair\n"
    "(OUT.hdr and OUT.img) with the input's size and voxel size.\n"
    "\n"
    "A NIfTI image (.nii, .nii.gz) is taken as the run that made FIELD prepared it:\n"
    "the prepared volume that the prepare.json of FIELD's directory (or of its\n"
    "prepared/ folder) lists for it. An image no run prepared is prepared here, as\n"
    "'orvane-cli prepare' does (a label map in tissue codes with --nearest, grey\n"
    "values with --linear, unless --labels says; the grid as --size and\n"
    "--voxel-size say, else from the image), and only OUT is written.\n"
    "\n";

// The comparison is case-sensitive and needs at least one character before the extension:
// "OUT.HDR" and a bare ".hdr" are both refused.
bool endsWithHdr(const std::string &p)
{
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".hdr") == 0;
}

// Trilinear pull: positions inside the nearest rule's domain [-0.5, size - 0.5)
// are clamped onto the voxel grid and interpolated; others give 0.
unsigned char ***WarpLinear(unsigned char ***img, Fvector3d ***field, int X, int Y, int Z)
{
    // The loop writes only voxels whose source lies inside the volume, so the 0 of the others has
    // to come from this allocation. The caller takes over the returned array.
    unsigned char ***out = UCalloc3d(X, Y, Z);
#pragma omp parallel for schedule(static)
    // Threads share img and field for reading only, and each z slice of out belongs to one thread,
    // so no locking is needed. Keep the working variables declared inside the loop.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = field[z][x][y];
                // The sum is formed in float and widened afterwards. Widening first could put a
                // position on the other side of the domain's edge or of a rounding step.
                double p[3] = {static_cast<double>(d.x + static_cast<float>(x)),
                               static_cast<double>(static_cast<float>(y) + d.y),
                               static_cast<double>(d.z + static_cast<float>(z))};
                const int size[3] = {X, Y, Z};
                // A flag is needed because the break leaves only the loop over the axes; the voxel
                // itself is skipped after that loop.
                bool inside = true;
                int i0[3], i1[3];
                double f[3];
                for (int k = 0; k < 3; ++k) {
                    // Written as a negated range test so that NaN, for which both comparisons are
                    // false, counts as outside. Infinite positions fail it as well.
                    if (!(p[k] >= -0.5 && p[k] < size[k] - 0.5)) {
                        inside = false;
                        break;
                    }
                    // With size 10, p = -0.3 becomes 0 and p = 9.4 becomes 9. In the second case
                    // i0 and i1 are both 9 and f is 0, so nothing past the last voxel is read.
                    const double c = std::clamp(p[k], 0.0, static_cast<double>(size[k] - 1));
                    i0[k] = static_cast<int>(std::floor(c));
                    i1[k] = std::min(i0[k] + 1, size[k] - 1);
                    f[k] = c - i0[k];
                }
                if (!inside)
                    continue;
                // Takes x, y, z but indexes [z][x][y], the storage order of the volumes.
                auto at = [&](int xi, int yi, int zi) { return static_cast<double>(img[zi][xi][yi]); };
                double v = 0.0;
                for (int cz = 0; cz < 2; ++cz)
                    for (int cx = 0; cx < 2; ++cx)
                        for (int cy = 0; cy < 2; ++cy) {
                            // The eight corner weights sum to 1 apart from rounding. For f =
                            // (0.25, 0, 0) only two are non-zero, 0.75 and 0.25; corner values 100
                            // and 200 then give 75 + 50 = 125.
                            const double w = (cx ? f[0] : 1.0 - f[0]) * (cy ? f[1] : 1.0 - f[1]) *
                                             (cz ? f[2] : 1.0 - f[2]);
                            if (w != 0.0)
                                v += w * at(cx ? i1[0] : i0[0], cy ? i1[1] : i0[1], cz ? i1[2] : i0[2]);
                        }
                // Rounds halves up, so 124.5 gives 125. All terms are non-negative, so only the
                // upper end needs a limit.
                out[z][x][y] = static_cast<unsigned char>(std::min(255.0, std::floor(v + 0.5)));
            }
    return out;
}

} // namespace

static int runWarp(int argc, char **argv)
{
    std::string image, fieldPath, out;
    bool nearest = false, linear = false;
    NiftiSubjectOptions nifti;
    OptionTable t(kIntro);
    t.add("--image", {Text("IMG.hdr", &image)}, "Analyze header of the input (unsigned bytes); IMG.img is read")
        .required();
    t.add("--field", {Text("FIELD", &fieldPath)},
          "raw field: no header, one x, y, z float triple per voxel in\n"
          "voxel units, X*Y*Z*12 bytes for the image's size; output voxel\n"
          "v takes the input at v + field(v)")
        .required();
    t.add("--out", {Text("OUT.hdr", &out)}, "output header; OUT.img receives the voxels").required();
    t.flag("--nearest", &nearest,
           "label warping (default): the value of voxel trunc(p + 0.5) is\n"
           "copied for the position p along each axis, so positions from\n"
           "just above -1.5 to just below size - 0.5 take a voxel (those\n"
           "between -1.5 and 0 take voxel 0); positions beyond give 0");
    t.flag("--linear", &linear, "trilinear interpolation, for grey-value images");
    nifti.addTo(t, "tissue codes\n(--nearest), grey values (--linear).",
                "A NIfTI image no run prepared (prepared as 'orvane-cli prepare' does,\n"
                "and not kept):");
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // After this check only linear is consulted; with neither flag given it is false, which
    // selects label warping.
    if (nearest && linear)
        throw UsageError("--nearest and --linear exclude each other");
    if (!endsWithHdr(out))
        throw UsageError("--out must name an Analyze header (.hdr), got '" + out + "'");

    // The limits admit exactly one volume, which is why subjects[0] can be used below without a
    // check.
    GroupRules rules;
    rules.minSubjects = rules.maxSubjects = 1;
    rules.levelZero = false;
    // A NIfTI image: the volume its run prepared, else prepared here into a
    // folder of its own that goes when the command ends.
    std::string source = image;
    if (IsNiftiSubject(image)) {
        // Both paths are made absolute first; a bare FIELD name would otherwise have an empty
        // parent directory.
        const std::string prepared = PreparedHeaderOf(
            std::filesystem::absolute(image).string(), std::filesystem::absolute(fieldPath).parent_path().string());
        // An empty answer means no run prepared this image; source then still names the NIfTI
        // file, and ScratchSubjects prepares it.
        if (!prepared.empty())
            source = prepared;
    }
    PrepareLog quiet = ConsolePrepareLog();
    quiet.info = nullptr;
    // Must stay alive to the end of the function: input and in refer into it, and the voxels are
    // read later from the path it supplies. The argument !linear asks for label preparation in the
    // default mode.
    const ScratchSubjects scratch({source}, rules, nifti.settings(!linear), quiet);
    const Group &input = scratch.group();
    const int X = input.X, Y = input.Y, Z = input.Z;
    const GroupSubject &in = input.subjects[0];

    // Three 4-byte floats per voxel. The leading 12ULL makes the whole product 64-bit: a 1024 x
    // 1024 x 1024 grid needs 12884901888 bytes, beyond a 32-bit int.
    const unsigned long long want = 12ULL * X * Y * Z;
    std::error_code ec;
    const auto have = std::filesystem::file_size(fieldPath, ec);
    // Has to come before the comparison, because on failure file_size returns the largest value of
    // its type and not a size.
    if (ec)
        throw FileError(fieldPath, ec.message());
    // The hint about grid options is added only while source is still a NIfTI file, that is, when
    // the grid was chosen by this command's own preparation.
    if (have != want)
        throw UsageError{fieldPath + ": field file has " + std::to_string(have) + " bytes, but a " +
                         std::to_string(X) + " x " + std::to_string(Y) + " x " + std::to_string(Z) +
                         " field without header needs " + std::to_string(want) + " bytes" +
                         (IsNiftiSubject(source) ? " (" + image + " was prepared to that grid: --size X Y Z and "
                                                   "--voxel-size A B C name the field's)"
                                                 : std::string())};

    // The result must not replace what it is made from, whatever the
    // spelling of either path, nor a device, pipe or directory of its name.
    const std::filesystem::path outAbs = std::filesystem::absolute(out);
    RefuseSpecialOutputs({out, ImagePathFromHeader(out)}, "--out");
    std::vector<std::string> inputs = {in.header, in.image, fieldPath};
    // When a prepared volume stands in for a NIfTI image, in.header and in.image name the prepared
    // pair, so the user's own file has to be added to the protected inputs separately.
    if (source != image || IsNiftiSubject(image))
        inputs.push_back(image);
    RefuseInputsAmongOutputs(inputs, outAbs.parent_path().string(),
                             {outAbs.string(), ImagePathFromHeader(outAbs.string())}, "--out");

    // Z and X are the two outer dimensions of the [z][x][y] array.
    UCVolume img(UCalloc3d(X, Y, Z), Z, X);
    ReadUCImg(in.image.c_str(), img, X, Y, Z);
    FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
    ReadDeformationField(fieldPath.c_str(), field, X, Y, Z, false);
    // Such vectors lead to a warning only and do not stop the command; in WarpLinear they fail the
    // range test and leave their voxel unwritten.
    const long long notFinite = CountNonFiniteVectors(field, X, Y, Z);
    if (notFinite > 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "orvane-cli warp: warning: %lld of the %lld voxels of %s hold a displacement that is not "
                     "finite (NaN or infinite); they give 0 in %s\n",
                     notFinite, static_cast<long long>(X) * Y * Z, fieldPath.c_str(), out.c_str());
    }

    UCVolume warped(linear ? WarpLinear(img, field, X, Y, Z) : WarpLabelVolume(img, field, X, Y, Z), Z, X);

    // Both files are complete before either is put in place.
    WriteAnalyzeVolume(out, warped, X, Y, Z, in.voxelX, in.voxelY, in.voxelZ);
    return 0;
}

// The summary given here is the text that the command list in main's usage shows beside the name.
static CliRegistrar reg({"warp", "warp a volume through a raw deformation field", &runWarp});
