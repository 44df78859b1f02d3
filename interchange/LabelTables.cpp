/*
 * Parses label tables from text into sorted, disjoint ranges and answers which tissue code a label
 * has. Load picks a built-in text or reads a file, and both go through FromText, so the same
 * syntax and overlap checks apply to either source. FromText fills the range map that lookup later
 * searches. A fault in a table ends in an exception, while a label the table lacks is an ordinary
 * false from lookup.
 */
#include "LabelTables.h"

#include "TissueLabels.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// FreeSurfer's aseg numbering (FreeSurferColorLUT), as SynthSeg also writes
// it, including the cortical and white-matter parcellations.
const char *kFreeSurfer = R"(# FreeSurfer / SynthSeg label numbers -> tissue codes
# white matter
2 250          # Left-Cerebral-White-Matter
7 250          # Left-Cerebellum-White-Matter
41 250         # Right-Cerebral-White-Matter
46 250         # Right-Cerebellum-White-Matter
77-79 250      # WM-hypointensities (both, left, right)
192 250        # Corpus_Callosum
251-255 250    # CC_Posterior ... CC_Anterior
3000-3035 250  # wm-lh-* (wmparc)
4000-4035 250  # wm-rh-* (wmparc)
5001-5002 250  # Left/Right-UnsegmentedWhiteMatter
13100-13175 250  # wm_lh_* (a2009s)
14100-14175 250  # wm_rh_* (a2009s)
# grey matter: cortex, deep nuclei, cerebellar cortex
3 150          # Left-Cerebral-Cortex
8-13 150       # Left-Cerebellum-Cortex, Thalamus (9, 10), Caudate, Putamen, Pallidum
17-20 150      # Left-Hippocampus, Amygdala, Insula, Operculum
26-28 150      # Left-Accumbens-area, Substancia-Nigra, VentralDC
42 150         # Right-Cerebral-Cortex
47-56 150      # Right-Cerebellum-Cortex, Thalamus (48, 49), Caudate ... Operculum
58-60 150      # Right-Accumbens-area, Substancia-Nigra, VentralDC
80-82 150      # non-WM-hypointensities (both, left, right)
1000-1035 150  # ctx-lh-* (aparc)
2000-2035 150  # ctx-rh-* (aparc)
11100-11175 150  # ctx_lh_* (a2009s)
12100-12175 150  # ctx_rh_* (a2009s)
# ventricles
4-5 50         # Left-Lateral-Ventricle, Left-Inf-Lat-Vent
14-15 50       # 3rd-Ventricle, 4th-Ventricle
31 50          # Left-choroid-plexus
43-44 50       # Right-Lateral-Ventricle, Right-Inf-Lat-Vent
63 50          # Right-choroid-plexus
72 50          # 5th-Ventricle
# cerebrospinal fluid outside the ventricles
24 10          # CSF
257 10         # CSF-ExtraCerebral
# background and structures without a tissue code
0 0            # Unknown
1 0            # Left-Cerebral-Exterior
6 0            # Left-Cerebellum-Exterior
16 0           # Brain-Stem
30 0           # Left-vessel
40 0           # Right-Cerebral-Exterior
45 0           # Right-Cerebellum-Exterior
62 0           # Right-vessel
85 0           # Optic-Chiasm
165 0          # Skull
258-259 0      # Head-ExtraCerebral, SkullApprox
)";

const char *kFast = R"(# FSL FAST tissue classes -> tissue codes (FAST has no ventricle class)
0 0      # background
1 10     # cerebrospinal fluid
2 150    # grey matter
3 250    # white matter
)";

const char *kTissue = R"(# volumes already coded with the workbench's tissue codes
0 0
10 10
50 50
150 150
250 250
)";

// strtoll alone would take an empty string as 0 and stop quietly at trailing characters, so both
// are tested: "12x" leaves end at the x and fails. Numbers beyond 64 bits show only in errno,
// which has to be cleared first because strtoll does not reset it. On failure *out keeps its old
// value.
bool ParseWhole(const std::string &s, int64_t *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
        return false;
    *out = v;
    return true;
}

} // namespace

// Takes the full 64-bit number, so that 506 is refused rather than cut to a byte and mistaken for
// 250.
bool IsTissueCode(int64_t code)
{
    return code == TissueLabel::Background || code == TissueLabel::CSF || code == TissueLabel::Ventricle ||
           code == TissueLabel::GreyMatter || code == TissueLabel::WhiteMatter;
}

std::vector<std::string> LabelTable::BuiltInNames()
{
    return {"freesurfer", "synthseg", "fast", "tissue"};
}

// The empty result for an unknown name is what makes Load try the name as a file path. A new
// built-in table has to be added both here and in BuiltInNames, since nothing links the two lists.
std::string LabelTable::BuiltInText(const std::string &name)
{
    if (name == "freesurfer" || name == "synthseg")
        return kFreeSurfer;
    if (name == "fast")
        return kFast;
    if (name == "tissue")
        return kTissue;
    return {};
}

// Built-in names win over files, so a table file called fast in the working directory is reached
// only by another spelling of its path, such as ./fast.
LabelTable LabelTable::Load(const std::string &nameOrFile)
{
    const std::string builtIn = BuiltInText(nameOrFile);
    if (!builtIn.empty()) {
        LabelTable t = FromText(builtIn, nameOrFile);
        t.name_ = nameOrFile;
        return t;
    }
    std::ifstream in(nameOrFile);
    if (!in)
        throw std::runtime_error("label table '" + nameOrFile +
                                 "' is neither freesurfer, synthseg, fast, tissue nor a readable table file");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return FromText(text, nameOrFile);
}

LabelTable LabelTable::FromText(const std::string &text, const std::string &origin)
{
    LabelTable t;
    t.name_ = origin;
    std::map<int64_t, int> lineOf; // first label of a range -> its line, for messages
    std::istringstream lines(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        std::string labelField, codeField, extra;
        if (!(fields >> labelField))
            continue;
        const std::string where = origin + " line " + std::to_string(lineNo) + ": ";
        // A range must be written without spaces: "1000 - 1035 150" splits into more than two
        // fields and is refused.
        if (!(fields >> codeField) || (fields >> extra))
            throw std::runtime_error(where + "expected 'LABEL CODE' or 'FIRST-LAST CODE', got '" + line + "'");
        int64_t first = 0, last = 0, code = 0;
        // The search starts at the second character so that a leading minus stays part of the
        // number: "-5" is one label, and "-5--2" splits at index 2 into -5 and -2.
        const auto dash = labelField.find('-', 1);
        if (dash != std::string::npos) {
            if (!ParseWhole(labelField.substr(0, dash), &first) || !ParseWhole(labelField.substr(dash + 1), &last) ||
                last < first)
                throw std::runtime_error(where + "'" + labelField + "' is not a range FIRST-LAST of whole numbers");
        } else if (ParseWhole(labelField, &first)) {
            last = first;
        } else {
            throw std::runtime_error(where + "'" + labelField + "' is not a whole label number");
        }
        if (!ParseWhole(codeField, &code) || !IsTissueCode(code))
            throw std::runtime_error(where + "tissue code '" + codeField + "' is not one of 0, 10, 50, 150, 250");
        // Overlap with a listed range: the one starting at or before `last`.
        auto next = t.ranges_.upper_bound(last);
        // Listed ranges are disjoint, so if this one ends before `first`, all earlier ones do too.
        // With 8-13 listed, a new 5-9 steps back to it, 13 >= 5 holds, and the message names label
        // max(5, 8) = 8.
        if (next != t.ranges_.begin()) {
            auto prev = std::prev(next);
            if (prev->second.first >= first)
                throw std::runtime_error(where + "label " + std::to_string(std::max(first, prev->first)) +
                                         " is already listed on line " + std::to_string(lineOf[prev->first]));
        }
        t.ranges_[first] = {last, static_cast<uint8_t>(code)};
        lineOf[first] = lineNo;
    }
    if (t.ranges_.empty())
        throw std::runtime_error(origin + ": the label table lists no label");
    return t;
}

// Only the last range starting at or before the label can contain it. In the FreeSurfer table 1036
// steps back to 1000-1035, lies past its end and gives false. True with code 0, as for label 16,
// means listed without tissue, which is not the same as unlisted; *code is untouched on false.
bool LabelTable::lookup(int64_t label, uint8_t *code) const
{
    auto it = ranges_.upper_bound(label);
    if (it == ranges_.begin())
        return false;
    --it;
    if (label > it->second.first)
        return false;
    *code = it->second.second;
    return true;
}
