/*
 * Writes a header for each warped image of a group, with the grid and voxel size of its input
 * header but always the data type CHAR. A failed write does not stop the others; its path is
 * returned.
 */
#include "GroupOutputs.h"

#include "AnalyzeFileIO.h"
#include "OutputNames.h"

bool WriteHeaderLike(const std::string &inputHeader, const std::string &target)
{
    AnalyzeFileIO io;
    dsr hdr;
    io.ReadHeaderFile(inputHeader.c_str(), &hdr);
    int x, y, z;
    float vx, vy, vz;
    io.GetImageSize(&hdr, &x, &y, &z);
    io.GetImageResolution(&hdr, &vx, &vy, &vz);
    return io.WriteHeaderFile(target.c_str(), "CHAR", x, y, z, vx, vy, vz);
}

std::vector<std::string> WriteWarpedHeaders(const std::vector<std::string> &inputHeaders,
                                            const std::string &directory)
{
    std::vector<std::string> failed;
    for (size_t i = 0; i < inputHeaders.size(); ++i) {
        // File numbers start at 1, and no separator is added after directory.
        const std::string target = directory + WarpedHeaderName(static_cast<int>(i) + 1);
        if (!WriteHeaderLike(inputHeaders[i], target))
            failed.push_back(target);
    }
    return failed;
}
