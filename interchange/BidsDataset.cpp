/*
 * Turns a folder laid out as a BIDS dataset into image paths, either as one flat list or as one
 * list per subject. Both public expansions go through ReadBidsDataset, which walks subject
 * folders, then session folders, then "anat", and throws UsageError when the choice of image is
 * missing or ambiguous. Directory scans swallow file system errors and yield an empty list, so an
 * absent folder shows up as "nothing found". NaturalLess orders the scans, since directory
 * iteration has no defined order.
 */
#include "BidsDataset.h"

#include "OptionTable.h" // UsageError

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The strict comparison rejects a name equal to the head, so a folder called just "sub-" does not
// count as a subject.
bool StartsWith(const std::string &s, const std::string &head)
{
    return s.size() > head.size() && s.compare(0, head.size(), head) == 0;
}

bool EndsWith(const std::string &s, const std::string &tail)
{
    // The size test must come first: the unsigned subtraction would wrap for a name shorter than
    // the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The folders of `dir` whose names start with `head`, in natural order.
std::vector<fs::path> Folders(const fs::path &dir, const std::string &head)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (StartsWith(it->path().filename().string(), head) && it->is_directory(ec))
            out.push_back(it->path());
    std::sort(out.begin(), out.end(),
              [](const fs::path &a, const fs::path &b) { return NaturalLess(a.filename().string(), b.filename().string()); });
    return out;
}

// The images "<anat>/*_<suffix>.nii" and ".nii.gz", in natural order.
std::vector<std::string> Images(const fs::path &anat, const std::string &suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(anat, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((EndsWith(name, "_" + suffix + ".nii") || EndsWith(name, "_" + suffix + ".nii.gz")) &&
            !it->is_directory(ec))
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end(), NaturalLess);
    return out;
}

} // namespace

bool NaturalLess(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // The casts matter because std::isdigit is undefined for negative char values, which
        // non-ASCII bytes can give.
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            // Compare the numbers without their leading zeros, then by their length.
            size_t is = i, js = j;
            // Stops before the last digit, so "000" still leaves one "0" to compare.
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            // Without leading zeros, more digits means a larger number: in "ses-2" against
            // "ses-10", 1 < 2 decides. Equal lengths compare as text, so long runs cannot overflow
            // an integer.
            if (ie - is != je - js)
                return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0)
                return c < 0;
            // Equal values with different padding still need an order: "1" comes before "01".
            if (ie - i != je - j)
                return ie - i < je - j;
            i = ie, j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i, ++j;
    }
    // One string is used up here, so the shorter goes first; equal strings give false, as
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

bool IsBidsDataset(const std::string &path)
{
    std::error_code ec;
    return fs::is_directory(path, ec) && !Folders(path, "sub-").empty();
}

const char *BidsSuffix(bool labelMaps)
{
    return labelMaps ? "dseg" : "T1w";
}

std::vector<BidsSubject> ReadBidsDataset(const std::string &dataset, const std::string &suffix)
{
    const std::string pattern = "*_" + suffix + ".nii[.gz]";
    const std::vector<fs::path> subjects = Folders(dataset, "sub-");
    if (subjects.empty())
        throw UsageError("'" + dataset + "' is not a BIDS dataset folder: it holds no sub-* folder");
    std::vector<BidsSubject> out;
    for (const fs::path &sub : subjects) {
        BidsSubject s;
        s.label = sub.filename().string();
        auto take = [&](const fs::path &anat, const std::string &session) {
            const std::vector<std::string> images = Images(anat, suffix);
            // An image present as both .nii and .nii.gz counts as two and is refused as well.
            if (images.size() > 1)
                throw UsageError((anat / "").string() + " holds " + std::to_string(images.size()) + " images " +
                                 pattern + " (" + fs::path(images[0]).filename().string() + ", " +
                                 fs::path(images[1]).filename().string() +
                                 (images.size() > 2 ? ", ..." : "") + "); name the one to register instead of the folder");
            if (images.size() == 1) {
                // Both lists grow together, so sessions[n] always belongs to images[n].
                s.sessions.push_back(session);
                s.images.push_back(images[0]);
            }
        };
        const std::vector<fs::path> sessions = Folders(sub, "ses-");
        // The subject's own "anat" is read only without session folders; otherwise images there
        // are ignored.
        if (sessions.empty())
            take(sub / "anat", "");
        for (const fs::path &ses : sessions)
            take(ses / "anat", ses.filename().string());
        // Tested after all sessions, so a single session without an image is tolerated.
        if (s.images.empty())
            throw UsageError("BIDS dataset '" + dataset + "': " + s.label + " holds no image " + s.label +
                             (sessions.empty() ? "/anat/" : "/ses-*/anat/") + pattern);
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> ExpandBidsSubjects(const std::vector<std::string> &words, bool labelMaps)
{
    std::vector<std::string> out;
    for (const std::string &w : words) {
        if (!IsBidsDataset(w)) {
            out.push_back(w);
            continue;
        }
        for (const BidsSubject &s : ReadBidsDataset(w, BidsSuffix(labelMaps)))
            out.insert(out.end(), s.images.begin(), s.images.end());
    }
    return out;
}

std::vector<std::vector<std::string>> BidsSequences(const std::string &dataset, bool labelMaps)
{
    std::vector<std::vector<std::string>> out;
    // Skipped sessions leave no gap: with images only in ses-1 and ses-3, the sequence has two
    // entries.
    for (const BidsSubject &s : ReadBidsDataset(dataset, BidsSuffix(labelMaps)))
        out.push_back(s.images);
    return out;
}
