/*
 * Recognises the file names a run writes and finds the inputs that such a run would destroy.
 * InputsOverwrittenByRun collects the existing directory entries that IsRunOutputName accepts,
 * then compares each input's header and image file with them. MetaImageData separately derives the
 * data file name belonging to a MetaImage header.
 */
#include "AtlasFiles.h"

#include "common.h"

#include <regex>
#include <system_error>

namespace fs = std::filesystem;

namespace AtlasFiles {

// Cuts the last four characters whatever they are, so "na01_deform.mhd" gives "na01_deform.raw"; a
// shorter path just gets ".raw" appended.
std::string MetaImageData(const std::string &mhdPath)
{
    const std::string stem = mhdPath.size() >= 4 ? mhdPath.substr(0, mhdPath.size() - 4) : mhdPath;
    return stem + ".raw";
}

bool IsRunOutputName(const std::string &name, bool linearOutputs)
{
    static const std::regex outputs(
        "(na|ma)[0-9]{2,}_warped\\.(hdr|img)"
        "|ma[0-9]{2,}_warped_cbq\\.(hdr|img)"
        "|na[0-9]{2,}_deform\\.(mhd|raw)"
        "|Round_[0-9]+_na[0-9]{2,}_warped_(cbq|seg)\\.img"
        "|GR(-[0-9]+)?\\.(hdr|img)"
        "|InitialMean\\.img|SharpMean_Profile\\.txt"
        "|temp\\.(hdr|img)|Temp2?\\.(mhd|raw)|Temp_warped_(cbq|seg)\\.(hdr|img)");
    static const std::regex linear("na[0-9]{2,}_linear\\.(hdr|img)");
    // regex_match must cover the whole name, so "ma07_warped.img" matches but "ma7_warped.img" and
    // "old_ma07_warped.img" do not.
    return std::regex_match(name, outputs) || (linearOutputs && std::regex_match(name, linear));
}

std::vector<std::string> InputsOverwrittenByRun(const std::vector<std::string> &headers,
                                                const fs::path &workingDirectory, bool linearOutputs)
{
    // Every existing entry of the directory with an output name; a new file
    // of such a name cannot be an input.
    std::vector<fs::path> outputs;
    std::error_code ec;
    // With the error code overloads a directory that cannot be listed ends the loop instead of
    // throwing.
    for (fs::directory_iterator it(workingDirectory, ec), end; !ec && it != end; it.increment(ec))
        if (IsRunOutputName(it->path().filename().string(), linearOutputs))
            outputs.push_back(it->path());

    std::vector<std::string> offending;
    for (const std::string &h : headers) {
        bool hit = false;
        // Either file of the pair is enough to report the subject.
        for (const std::string &file : {h, ImagePathFromHeader(h)}) {
            for (const fs::path &out : outputs) {
                std::error_code e;
                // Same file, through a link or a hard link, or the same name.
                if (fs::equivalent(file, out, e) ||
                    fs::weakly_canonical(fs::absolute(file), e) == fs::weakly_canonical(out, e)) {
                    hit = true;
                    break;
                }
            }
            if (hit)
                break;
        }
        // Added once per header, in the caller's spelling and order.
        if (hit)
            offending.push_back(h);
    }
    return offending;
}

} // namespace AtlasFiles
