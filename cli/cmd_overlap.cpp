// orvane-cli overlap: mean pairwise Dice overlap of label volumes per tissue.
#include "AnalyzeFileIO.h"
#include "CliSupport.h"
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

const char *kOverlapHelp =
    "Usage: orvane-cli overlap IMG1.hdr IMG2.hdr [IMG3.hdr ...]\n"
    "\n"
    "Prints, for white matter (250), grey matter (150) and ventricles (50), the mean\n"
    "Dice overlap 2|A and B| / (|A| + |B|) over all pairs of the given label volumes\n"
    "(Analyze pairs of unsigned bytes, all of one size). A tissue absent from both\n"
    "volumes of a pair counts as full agreement (1).\n";

} // namespace

static int runOverlap(int argc, char **argv)
{
    std::vector<std::string> headers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kOverlapHelp, stdout);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-')
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        headers.push_back(a);
    }
    if (headers.size() < 2)
        throw UsageError{"needs at least two label volumes (see --help)"};

    AnalyzeFileIO io;
    int X = 0, Y = 0, Z = 0;
    std::vector<std::unique_ptr<UCVolume>> volumes;
    std::vector<unsigned char ***> raw;
    for (const auto &h : headers) {
        if (h.size() <= 4 || h.compare(h.size() - 4, 4, ".hdr") != 0)
            throw UsageError{"'" + h + "' is not an Analyze header (.hdr)"};
        dsr hdr;
        io.ReadHeaderFile(h.c_str(), &hdr);
        int x = 0, y = 0, z = 0, type = 0;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageType(&hdr, &type);
        if (x <= 0 || y <= 0 || z <= 0)
            throw UsageError{h + ": header has no valid image size"};
        if (type != 2)
            throw UsageError{h + ": not an unsigned-byte volume (datatype " + std::to_string(type) + ")"};
        if (volumes.empty()) {
            X = x;
            Y = y;
            Z = z;
        } else if (x != X || y != Y || z != Z) {
            throw UsageError{h + ": size " + std::to_string(x) + " x " + std::to_string(y) + " x " +
                             std::to_string(z) + " differs from " + std::to_string(X) + " x " +
                             std::to_string(Y) + " x " + std::to_string(Z) + " of " + headers[0]};
        }
        const std::string img = ImagePathFromHeader(h);
        RequireImageBytes(img, X, Y, Z);
        volumes.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        ReadUCImg(img.c_str(), volumes.back()->get(), X, Y, Z);
        raw.push_back(volumes.back()->get());
    }

    struct Tissue { const char *name; unsigned char label; };
    const Tissue tissues[] = {{"white matter", 250}, {"grey matter", 150}, {"ventricles", 50}};
    for (const auto &t : tissues) {
        const PairwiseDice d = MeanPairwiseDice(raw, X, Y, Z, t.label);
        std::printf("%-12s  mean pairwise Dice %.3f (%d pairs)\n", t.name, d.mean, d.pairs);
    }
    return 0;
}

static CliRegistrar reg({"overlap", "mean pairwise Dice overlap of label volumes per tissue", &runOverlap});
