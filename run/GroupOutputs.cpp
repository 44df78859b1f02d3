#include "GroupOutputs.h"

#include "AnalyzeFileIO.h"
#include "OutputNames.h"

std::vector<std::string> WriteWarpedHeaders(const std::vector<std::string> &inputHeaders,
                                            const std::string &directory)
{
    std::vector<std::string> failed;
    AnalyzeFileIO io;
    for (size_t i = 0; i < inputHeaders.size(); ++i) {
        dsr hdr;
        io.ReadHeaderFile(inputHeaders[i].c_str(), &hdr);
        int x, y, z;
        float vx, vy, vz;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageResolution(&hdr, &vx, &vy, &vz);
        const std::string target = directory + WarpedHeaderName(static_cast<int>(i) + 1);
        if (!io.WriteHeaderFile(target.c_str(), "CHAR", x, y, z, vx, vy, vz))
            failed.push_back(target);
    }
    return failed;
}
