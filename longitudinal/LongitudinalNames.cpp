/*
 * Builds output file names by cutting a header path down to its stem and adding an ending, or by
 * joining frame numbers to a prefix and suffix; nothing here touches the disk.
 */
#include "LongitudinalNames.h"

std::string LongitudinalOutputStem(const std::string &headerPath)
{
    const size_t slash = headerPath.find_last_of('/');
    std::string name = slash == std::string::npos ? headerPath : headerPath.substr(slash + 1);
    // The extension itself is not looked at: "s1_t2.hdr" has 9 characters and keeps 5, and a name
    // under four characters becomes empty.
    name.resize(name.size() >= 4 ? name.size() - 4 : 0);
    return name;
}

std::string SpatialFieldName(const std::string &prefix, int frame, const std::string &suffix)
{
    return prefix + "1" + std::to_string(frame) + suffix;
}

std::string TemporalFieldName(const std::string &prefix, int earlier, int later, const std::string &suffix)
{
    return prefix + std::to_string(earlier) + std::to_string(later) + suffix;
}

std::string LongitudinalFieldName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_4d_deform.img";
}

std::string TimePointCommon2SubjName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_deform_Common2Subj";
}

std::string TimePointWarpedImageName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_warped.img";
}

std::string TimePointWarpedHeaderName(const std::string &headerPath)
{
    return LongitudinalOutputStem(headerPath) + "_warped.hdr";
}
