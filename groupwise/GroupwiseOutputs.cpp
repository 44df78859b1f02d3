/*
 * Builds the numbered file names of a groupwise run through one helper, NumberedName, and writes
 * one Analyze header per input header. Field names take the caller's directory, whereas the warped
 * names are built with an empty one, so WriteWarpedLabelHeaders puts its own directory in front.
 */
#include "GroupwiseOutputs.h"

#include "AnalyzeFileIO.h"
#include "common.h"

std::string Subj2CommonFieldName(const std::string &outputDirectory, int number)
{
    return NumberedName(outputDirectory, "na", number, "_deform.Subj2Common");
}

std::string Common2SubjFieldName(const std::string &outputDirectory, int number)
{
    return NumberedName(outputDirectory, "na", number, "_deform.Common2Subj");
}

std::string WarpedImageName(int number)
{
    return NumberedName("", "na", number, "_warped.img");
}

std::string WarpedHeaderName(int number)
{
    return NumberedName("", "na", number, "_warped.hdr");
}

int WriteWarpedLabelHeaders(const std::vector<std::string> &inputHeaders, const std::string &directory)
{
    AnalyzeFileIO io;
    int written = 0;
    for (size_t i = 0; i < inputHeaders.size(); ++i) {
        dsr hdr;
        io.ReadHeaderFile(inputHeaders[i].c_str(), &hdr);
        int x, y, z;
        float vx, vy, vz;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageResolution(&hdr, &vx, &vy, &vz);
        // The list counts from 0 and the files from 1, so the header at index 0 goes to
        // WarpedHeaderName(1).
        const std::string target = directory + WarpedHeaderName(static_cast<int>(i) + 1);
        written += io.WriteHeaderFile(target.c_str(), "CHAR", x, y, z, vx, vy, vz);
    }
    return written;
}
