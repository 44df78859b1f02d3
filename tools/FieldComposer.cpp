// FieldComposer A B OUT [IMAGE WARPED]...
//
// Composes two MetaImage displacement fields (millimetres, same grid):
// OUT(p) = B(p) + A(p + B(p)), so B is applied first; then warps every IMAGE
// (Analyze pair) through OUT into WARPED (Analyze pair, trilinear, on the
// field's grid, the image's data type and the image's header otherwise).
#include "FieldIO.h"
#include "OptionTable.h"
#include "ToolSupport.h"

#include <cstdio>
#include <string>
#include <vector>
#include <string>

namespace {

const char *kUsage = "usage: FieldComposer A.mhd B.mhd OUT.mhd [IMAGE.hdr WARPED.hdr]...";

int Run(int argc, char **argv)
{
    std::vector<std::string> words;
    OptionTable t("");
    t.helpNames({}).errorHint(std::string("\n") + kUsage).positional("FILE", &words);
    t.parse(argc, argv);
    if (argc < 4 || (argc - 4) % 2 != 0)
        throw ToolError(kUsage);
    const Field a = ReadMetaField(argv[1]);
    const Field b = ReadMetaField(argv[2]);
    if (!a.grid.sameShape(b.grid))
        throw ToolError(std::string(argv[1]) + " and " + argv[2] + " do not lie on the same grid");
    const Field composed = ComposeFields(a, b);
    // Read every image before writing anything: an output may overwrite an input.
    std::vector<Volume> images;
    for (int i = 4; i < argc; i += 2)
        images.push_back(ReadAnalyze(argv[i]));
    WriteMetaField(argv[3], composed);
    for (size_t n = 0; n < images.size(); ++n) {
        const Volume &image = images[n];
        const std::vector<float> warped = WarpThroughField(image, composed);
        WriteAnalyze(argv[5 + 2 * n], image.header, image.datatype, composed.grid, warped);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return RunTool("FieldComposer", Run, argc, argv);
}
