/*
 * Gives warped volumes their Analyze headers by copying the grid of each input header into a new
 * "CHAR" header.
 */
#include "GroupOutputs.h"

#include "AnalyzeFileIO.h"
#include "OutputNames.h"

bool WriteHeaderLike(const std::string &inputHeader, const std::string &target)
{
    const AnalyzeGrid g = ReadAnalyzeGrid(inputHeader);
    AnalyzeFileIO io;
    return io.WriteHeaderFile(target.c_str(), "CHAR", g.x, g.y, g.z, g.vx, g.vy, g.vz);
}

std::vector<std::string> WriteWarpedHeaders(const std::vector<std::string> &inputHeaders,
                                            const std::string &directory)
{
    std::vector<std::string> failed;
    for (size_t i = 0; i < inputHeaders.size(); ++i) {
        const std::string target = directory + WarpedHeaderName(static_cast<int>(i) + 1);
        // An unwritable target is noted and the loop goes on; an unreadable input throws, leaving
        // the headers already written in place.
        if (!WriteHeaderLike(inputHeaders[i], target))
            failed.push_back(target);
    }
    return failed;
}
