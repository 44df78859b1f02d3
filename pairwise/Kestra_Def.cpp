/*
 * Turns an argument vector into the registration's parameter record. ObtainParm resets the record
 * to its defaults, takes the three file names, then handles one option at a time: look it up in
 * the kOptions table, parse its text into a KestraValue, check the numbers against the row's
 * range, and let the row's own function store them. The table thus holds what differs between
 * options, and the parsing loop has no case for a single option. Refusals leave as a
 * KestraArgumentError that carries a short summary for callers and a longer text that printReport
 * writes above the usage line.
 */
#include "Kestra_Def.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Errors

KestraArgumentError::KestraArgumentError(const std::string &summary, const std::string &errorText,
                                         const std::string &program)
    : OrvaneError(summary), errorText_(errorText), program_(program)
{
}

std::string KestraArgumentError::usageLine(const std::string &program)
{
    return "\n Usage: " + program + " Template_File Subject_Seg_File ";
}

void KestraArgumentError::printReport() const
{
    // What the program has already printed to stdout may still sit in its buffer; flushing first
    // keeps it ahead of the report when both streams go to the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", errorText_.c_str(), usageLine(program_).c_str());
}

// Does not return: the usage request travels as an exception with an empty error text, so
// printReport shows the usage line alone. A null program name becomes an empty one, because a
// std::string cannot be built from a null pointer.
void PrintUsage(const char *program)
{
    throw KestraArgumentError("usage requested", "", program ? program : "");
}

// ---------------------------------------------------------------------------
// Reading numbers

namespace {

// A number as strtod reads it, the whole text; values beyond the double
// range and "nan" or "inf" are read too (the range check refuses them).
bool readReal(const std::string &t, double &out)
{
    // strtod would skip leading white space and accept " 5", so it is refused here. The empty text
    // needs its own test: strtod would stop at once on the terminating zero and the end check
    // below would take it for a number.
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return false;
    char *end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Leftover characters refuse the text, so "0.5x" fails; text with no number at all fails too,
    // since strtod then leaves end at the first character.
    if (*end != '\0')
        return false;
    out = v;
    return true;
}

// A whole number, the whole text; one beyond the int range is read as a
// value just outside it (the range check refuses it).
bool readWhole(const std::string &t, long &out)
{
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow.
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    constexpr long kBeyond = 2147483648L;
    // Clamps to 2^31 in either direction: "3000000000" becomes 2147483648 and "-3000000000"
    // becomes -2147483648. The first character gives the sign, which works because leading white
    // space was refused above.
    out = (errno == ERANGE || v >= kBeyond || v <= -kBeyond) ? (t[0] == '-' ? -kBeyond : kBeyond) : v;
    return true;
}

// Splits at each comma and keeps empty parts, so "1,,3" gives "1", "" and "3", and an empty text
// gives one empty part. The number readers refuse an empty part, which is how a doubled or
// trailing comma is caught.
std::vector<std::string> splitCommas(const std::string &t)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = t.find(',', start);
        parts.push_back(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

// The wording completes "option [-x] expects ..." in ObtainParm. The default is a fallback:
// parseValue does not fail for kinds without numbers, so no message asks for one.
const char *expectation(KestraArgument a)
{
    switch (a) {
    case KestraArgument::Real: return "a number";
    case KestraArgument::Whole: return "a whole number";
    case KestraArgument::Reals3: return "one to three numbers separated by commas";
    case KestraArgument::Wholes3: return "one to three whole numbers separated by commas";
    case KestraArgument::RealWhole: return "a number, optionally followed by a comma and a whole number";
    default: return "a value";
    }
}

// Parses the text of a numeric argument; false when it cannot be read. Lists
// may give fewer components than they hold: the others keep their values.
bool parseValue(KestraArgument kind, KestraValue &v)
{
    // Fills the reals or wholes of v from v.text, depending on the kind. On failure some
    // components may already be written; ObtainParm then throws and drops the value, so nothing of
    // it reaches the record.
    switch (kind) {
    case KestraArgument::Real:
        v.count = 1;
        return readReal(v.text, v.reals[0]);
    case KestraArgument::Whole:
        v.count = 1;
        return readWhole(v.text, v.wholes[0]);
    case KestraArgument::Reals3:
    case KestraArgument::Wholes3:
    case KestraArgument::RealWhole: {
        const std::vector<std::string> parts = splitCommas(v.text);
        const size_t most = kind == KestraArgument::RealWhole ? 2 : 3;
        // Checked before the loop, so that the index into the component arrays stays at 2 or
        // below.
        if (parts.size() > most)
            return false;
        for (size_t i = 0; i < parts.size(); ++i) {
            // For a RealWhole the position picks the array: "0.5,3" puts 0.5 into reals[0] and 3
            // into wholes[1], not wholes[0]. inRange and the -p row read the second number at the
            // same index.
            const bool real = kind == KestraArgument::Reals3 || (kind == KestraArgument::RealWhole && i == 0);
            if (real ? !readReal(parts[i], v.reals[i]) : !readWhole(parts[i], v.wholes[i]))
                return false;
        }
        // The count tells inRange and the table's functions how many components were really given;
        // those beyond it must not be read as user input.
        v.count = static_cast<int>(parts.size());
        return true;
    }
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------
// The table

std::string showReal(double v)
{
    char buf[64];
    // Six significant digits hide the rounding of single precision: a float 0.1 is 0.10000000149
    // as a double but still shows as "0.1". Large whole numbers would turn into exponents, 1234567
    // into "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

template <typename T>
std::string showList(const T *v, int n)
{
    // Builds the same comma form that parseValue reads, so {0.5, 1, 2} becomes "0.5,1,2". Both
    // float and int convert to double without loss.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + showReal(static_cast<double>(v[i]));
    return s;
}

std::string showFlag(bool on)
{
    return on ? "on" : "off";
}

// True when every number given lies in the option's range.
bool inRange(const KestraOption &o, const KestraValue &v)
{
    // Looks only at the components given. For "-p 0.5,3" it tests 0.5 against the first range and
    // then, at i == 1, the whole number 3 against the second.
    for (int i = 0; i < v.count; ++i) {
        const bool whole = o.argument == KestraArgument::Whole || o.argument == KestraArgument::Wholes3 ||
                           (o.argument == KestraArgument::RealWhole && i == 1);
        const double x = whole ? static_cast<double>(v.wholes[i]) : v.reals[i];
        const Range &r = (o.argument == KestraArgument::RealWhole && i == 1) ? o.secondRange : o.range;
        // This test on the double has to come first: it refuses huge values such as 1e300 before
        // the cast to float below, which is undefined for values float cannot represent. The
        // second test then covers what rounding does near a limit: for -R, whose range leaves out
        // 0, 1e-50 passes here but is refused as a float.
        if (!r.contains(x)) // also false for NaN
            return false;
        // The record holds single precision: 1e-50 is 0 there.
        if (!whole && !r.contains(static_cast<double>(static_cast<float>(x))))
            return false;
    }
    return true;
}

using R = Definition_of_KESTRA;
using V = KestraValue;
using A = KestraArgument;

// Narrows to the record's precision. The value has been through inRange, which tested this same
// float.
float realOf(const V &v, int i = 0)
{
    return static_cast<float>(v.reals[i]);
}

int wholeOf(const V &v, int i = 0)
{
    return static_cast<int>(v.wholes[i]);
}

// Ranges: what a user of the tool would ask for, with room to spare; every
// count bounded, so no value makes a run endless.
const Range kNone = Range::Closed(0, 0);
// These ranges are objects built at start-up in the order they are written, and kOptions copies
// them, so they must stay above the table.
const Range kUnit = Range::Closed(0, 1);
const Range kStoredWhole = Range::Closed(0, 10000); // options that are stored only
const Range kStoredReal = Range::Closed(0, 1000);
const Range kPasses = Range::Closed(0, kMaxSmoothingPasses);

// One row per option: name, argument kind, label and help text, then the quantity and range of the
// numbers, the same pair for a second number, the function that stores the value and the one that
// shows the record's current value. A row that takes numbers needs a quantity, because ObtainParm
// skips the range check without one and the narrowing in realOf and wholeOf relies on that check.
// A row with no storing function is treated as a request for usage.
const std::vector<KestraOption> kOptions = {
    {"-R", A::Real, "RATE", "step size of every sub-volume deformation", "step sizes", Range::LeftOpen(0, 1), nullptr,
     kNone, [](R &r, const V &v) { r.Deform_RATE = realOf(v); }, [](const R &r) { return showReal(r.Deform_RATE); }},
    {"-v", A::Reals3, "X,Y,Z", "voxel-size factors: scale the feature sphere, divide the search radius",
     "voxel-size factors", Range::Closed(0.1, 10), nullptr, kNone,
     [](R &r, const V &v) {
         // Only the components given are written, so the rest keep the defaults or what an earlier
         // use of the option set: "-v 2,3,4 -v 1" ends as 1,3,4.
         for (int i = 0; i < v.count; ++i)
             r.VoxelSize[i] = realOf(v, i);
     },
     [](const R &r) { return showList(r.VoxelSize, 3); }},
    {"-fs", A::Whole, "N", "stored only", "values", kStoredWhole, nullptr, kNone,
     [](R &r, const V &v) { r.fsValue = wholeOf(v); }, [](const R &r) { return showReal(r.fsValue); }},
    {"-r", A::Wholes3, "R0,R1,R2", "search range of levels 0, 1, 2 (a shorter list sets the first ones)",
     "search ranges", Range::Closed(0, kMaxSearchResolution), nullptr, kNone,
     [](R &r, const V &v) {
         // A single number changes level 0 only; to change level 2 the two before it must be given
         // as well.
         for (int i = 0; i < v.count; ++i)
             r.search_resolution[i] = wholeOf(v, i);
     },
     [](const R &r) { return showList(r.search_resolution, 3); }},
    {"-i", A::Wholes3, "N0,N1,N2", "iterations of levels 0, 1, 2", "iteration counts",
     Range::Closed(0, kMaxPairwiseIterations), nullptr, kNone,
     [](R &r, const V &v) {
         // Fills from level 0 like -r. Zero is within the range, so a level can be given no
         // iterations.
         for (int i = 0; i < v.count; ++i)
             r.iter[i] = wholeOf(v, i);
     },
     [](const R &r) { return showList(r.iter, 3); }},
    {"-a", A::Real, "DEGREE", "affine degree (printed only)", "affine degrees", kUnit, nullptr, kNone,
     [](R &r, const V &v) { r.Affine_Degree = realOf(v); }, [](const R &r) { return showReal(r.Affine_Degree); }},
    {"-m", A::Real, "SIM", "region similarity a template point's neighbourhood needs to be deformed",
     "region similarities", kUnit, nullptr, kNone, [](R &r, const V &v) { r.MatchingDegreeOfMdlOnImgEdge = realOf(v); },
     [](const R &r) { return showReal(r.MatchingDegreeOfMdlOnImgEdge); }},
    // A threshold above 1, the largest similarity of two attribute vectors,
    // would keep every point from matching for most of a level.
    {"-t", A::Real, "SIM", "point similarity threshold at the start of a level, lowered during it",
     "point similarities", kUnit, nullptr, kNone, [](R &r, const V &v) { r.PointSimilarity = realOf(v); },
     [](const R &r) { return showReal(r.PointSimilarity); }},
    {"-e", A::None, "", "stored only", nullptr, kNone, nullptr, kNone, [](R &r, const V &) { r.eFlag = true; },
     [](const R &r) { return showFlag(r.eFlag); }},
    {"-c", A::Real, "WEIGHT", "weight of the neighbour-mean term in a sub-volume deformation", "weights", kUnit,
     nullptr, kNone, [](R &r, const V &v) { r.smoothFactor = realOf(v); },
     [](const R &r) { return showReal(r.smoothFactor); }},
    {"-F", A::None, "", "continue from a previous field (cleared before every level)", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.ReadFieldFromFile = true; }, [](const R &r) { return showFlag(r.ReadFieldFromFile); }},
    {"-E", A::Whole, "N", "edge-preserving smoothing passes; 2 or more also protect ventricle boundaries",
     "pass counts", kPasses, nullptr, kNone, [](R &r, const V &v) { r.EdgePreservingSmthTimes = wholeOf(v); },
     [](const R &r) { return showReal(r.EdgePreservingSmthTimes); }},
    {"-N", A::None, "", "use forces found from the subject's driving points", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.InverseForce = true; }, [](const R &r) { return showFlag(r.InverseForce); }},
    {"-U", A::None, "", "initial update (printed only)", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.InitialUpdate = true; }, [](const R &r) { return showFlag(r.InitialUpdate); }},
    {"-X", A::Wholes3, "X,Y,Z", "full-resolution size of both volumes", "image sizes",
     Range::Closed(1, kMaxPairwiseImageSize), nullptr, kNone,
     [](R &r, const V &v) {
         // The sizes are three separate members, so pointers to them let the list be stored in a
         // loop. Two numbers set X and Y and leave ImageSizeZ as it was; the range starts at 1,
         // which refuses a size of zero.
         int *size[3] = {&r.ImageSizeX, &r.ImageSizeY, &r.ImageSizeZ};
         for (int i = 0; i < v.count; ++i)
             *size[i] = wholeOf(v, i);
     },
     [](const R &r) { return std::to_string(r.ImageSizeX) + "," + std::to_string(r.ImageSizeY) + "," +
                             std::to_string(r.ImageSizeZ); }},
    {"-C", A::Real, "C", "confidence on the last deformation (printed only)", "confidences", kUnit, nullptr, kNone,
     [](R &r, const V &v) { r.ConfidenceOnLastDeformation = realOf(v); },
     [](const R &r) { return showReal(r.ConfidenceOnLastDeformation); }},
    {"-O", A::Text, "FILE", "grey-level original of the subject, warped alongside the labels", nullptr, kNone,
     nullptr, kNone,
     [](R &r, const V &v) {
         // Flag and name are set together, since the flag is what marks the file as given; the
         // show function prints "none" while it is off, whatever the name holds.
         r.OriginalImageInput = true;
         r.OriginalFile = v.text;
     },
     [](const R &r) { return r.OriginalImageInput ? r.OriginalFile : std::string("none"); }},
    {"-B", A::None, "", "big ventricles: also accept candidates with ventricle share in both volumes", nullptr, kNone,
     nullptr, kNone, [](R &r, const V &) { r.BigVentricle = true; }, [](const R &r) { return showFlag(r.BigVentricle); }},
    {"-Y", A::None, "", "young brain: discount weak matches of non-edge voxels", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.YoungBrain = true; }, [](const R &r) { return showFlag(r.YoungBrain); }},
    {"-T", A::None, "", "write intermediate results at every iteration", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.DumpTemporary = true; }, [](const R &r) { return showFlag(r.DumpTemporary); }},
    {"-D", A::Text, "DIR", "directory of the intermediate and per-level result files", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &v) { r.DumpDirectory = v.text; }, [](const R &r) { return r.DumpDirectory; }},
    {"-h", A::None, "", "print the usage line", nullptr, kNone, nullptr, kNone, nullptr, nullptr},
    {"-p", A::RealWhole, "F,P", "plain field smoothing: factor and number of passes", "smoothing factors", kUnit,
     "pass counts", kPasses,
     [](R &r, const V &v) {
         // "-p 0.5" changes the factor alone and keeps the number of passes; "-p 0.5,3" sets both.
         r.DfmSmthCoeff = realOf(v, 0);
         if (v.count > 1)
             r.DfmSmthTimes = wholeOf(v, 1);
     },
     [](const R &r) { return showReal(r.DfmSmthCoeff) + "," + std::to_string(r.DfmSmthTimes); }},
    {"-S", A::None, "", "soft correspondence search and additional hierarchical smoothing", nullptr, kNone, nullptr,
     kNone, [](R &r, const V &) { r.SoftCorrespondence = true; },
     [](const R &r) { return showFlag(r.SoftCorrespondence); }},
    // With the sampling step f of a level, an iteration smooths up to
    // (int)(A f + 0.5) more times.
    {"-A", A::Real, "A", "base count of the additional smoothing passes (with -S)", "base counts",
     Range::Closed(0, kMaxAdditionalSmoothing), nullptr, kNone, [](R &r, const V &v) { r.AdditionSmth = realOf(v); },
     [](const R &r) { return showReal(r.AdditionSmth); }},
    {"-TPS", A::None, "", "suppress the driver's extra field smoothing", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &) { r.UseTPS = true; }, [](const R &r) { return showFlag(r.UseTPS); }},
    {"-b", A::Whole, "N", "stored only", "values", kStoredWhole, nullptr, kNone,
     [](R &r, const V &v) { r.TPS_b = wholeOf(v); }, [](const R &r) { return showReal(r.TPS_b); }},
    {"-l", A::Real, "L", "stored only", "values", kStoredReal, nullptr, kNone,
     [](R &r, const V &v) { r.TPS_l = realOf(v); }, [](const R &r) { return showReal(r.TPS_l); }},
    {"-l2", A::Real, "L", "stored only", "values", kStoredReal, nullptr, kNone,
     [](R &r, const V &v) { r.TPS_l2 = realOf(v); }, [](const R &r) { return showReal(r.TPS_l2); }},
    {"-o", A::Whole, "N", "stored only", "values", kStoredWhole, nullptr, kNone,
     [](R &r, const V &v) { r.TPS_o = wholeOf(v); }, [](const R &r) { return showReal(r.TPS_o); }},
    {"-n", A::Whole, "N", "stored only", "values", kStoredWhole, nullptr, kNone,
     [](R &r, const V &v) { r.TPS_n = wholeOf(v); }, [](const R &r) { return showReal(r.TPS_n); }},
    {"-tps_e", A::Real, "E", "stored only", "values", kStoredReal, nullptr, kNone,
     [](R &r, const V &v) { r.tps_e = realOf(v); }, [](const R &r) { return showReal(r.tps_e); }},
    {"-tps_l", A::Whole, "N", "stored only", "values", kStoredWhole, nullptr, kNone,
     [](R &r, const V &v) { r.tps_l = wholeOf(v); }, [](const R &r) { return showReal(r.tps_l); }},
    {"-MT", A::Text, "FILE", "template mask (non-zero inside)", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &v) {
         // As with -O, the flag records that a mask was asked for and the name says which file;
         // setting one without the other would leave the record inconsistent.
         r.TemplateMaskInput = true;
         r.TemplateMaskFile = v.text;
     },
     [](const R &r) { return r.TemplateMaskInput ? r.TemplateMaskFile : std::string("none"); }},
    {"-MS", A::Text, "FILE", "subject mask (non-zero inside)", nullptr, kNone, nullptr, kNone,
     [](R &r, const V &v) {
         r.SubjectMaskInput = true;
         r.SubjectMaskFile = v.text;
     },
     [](const R &r) { return r.SubjectMaskInput ? r.SubjectMaskFile : std::string("none"); }},
};

std::string programNameOf(const std::string &argv0)
{
    // Both separators are accepted: "bin/reg" and "bin\reg" give "reg", and a name without a
    // separator is returned whole.
    const size_t cut = argv0.find_last_of("/\\");
    return cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
}

} // namespace

std::string KestraRangeText(const KestraOption &o)
{
    // A row without a quantity takes no numbers, so it has no range to describe. Otherwise the
    // text completes "option [-x] accepts ...", and for -p it joins both quantities with "and".
    if (!o.quantity)
        return "";
    std::string text = std::string(o.quantity) + " " + o.range.describe();
    if (o.secondQuantity)
        text += " and " + std::string(o.secondQuantity) + " " + o.secondRange.describe();
    return text;
}

const std::vector<KestraOption> &KestraOptions()
{
    // Hands out the table itself, which lives until the program ends. It is built during start-up,
    // so the static initialisers of other files must not rely on it being filled yet.
    return kOptions;
}

const KestraOption *FindKestraOption(const std::string &name)
{
    // Names must match in full, which keeps -l, -l2 and -tps_l apart; abbreviations are not
    // accepted. The pointer returned refers into the table, and null means the name is unknown.
    for (const KestraOption &o : kOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reading an argument vector

void Definition_of_KESTRA::ObtainParm(const std::vector<std::string> &args, int index)
{
    const int argc = static_cast<int>(args.size());
    // Comes first because the checks after it use args[0].
    if (argc < 1)
        throw KestraArgumentError("empty argument vector", "\nError: empty argument vector.\n", "");
    // index is the last entry before the options, so index == argc - 1 is valid and simply means
    // that none were given. The empty error text makes the report the usage line alone.
    if (index >= argc || index < 0)
        throw KestraArgumentError("no options after entry " + std::to_string(index), "", args[0]);
    if (argc < 4)
        throw KestraArgumentError("the template, subject and result files are required",
                                  "\nError: the template, subject and result files are required.\n",
                                  programNameOf(args[0]));

    // The checks above leave the record as it was; from here on it is changed in place. If an
    // option is refused later, the record keeps the defaults, the file names and the options
    // already applied, so a caller that catches the error should not go on using it as a complete
    // set.
    SetDefaults();
    ProgramName = programNameOf(args[0]);
    TemplateFile = args[1];
    SubjectFile = args[2];
    ResultFile = args[3];

    for (int i = index + 1; i < argc; ++i) {
        const std::string &entry = args[i];
        // An entry without a leading dash cannot be an option, so a stray value is reported as one
        // that is unknown: in "-v 1 2" the 1 belongs to -v and the 2 is refused.
        const KestraOption *o = entry.empty() || entry[0] != '-' ? nullptr : FindKestraOption(entry);
        if (!o)
            throw KestraArgumentError("unknown option [" + entry + "]",
                                      "\nError: unknown option [" + entry + "].\n", ProgramName);
        // PrintUsage throws, so the empty function is not called further down. Options are handled
        // in order, so an error in front of -h is reported instead of the usage.
        if (!o->apply)
            PrintUsage(ProgramName.c_str());
        // A fresh value for each option, so a short list cannot pick up components from the option
        // before it.
        KestraValue value;
        if (o->argument != KestraArgument::None) {
            if (i + 1 >= argc)
                throw KestraArgumentError("missing argument for option [" + entry + "]",
                                          "\nError: missing argument for option[" + entry + "].\n", ProgramName);
            // The next entry is taken whatever it looks like, which lets a negative number reach
            // the range check but also means that "-O -B" names a file "-B". Advancing i here
            // keeps the loop from reading the value as an option.
            value.text = args[++i];
            if (!parseValue(o->argument, value))
                throw KestraArgumentError(
                    "option [" + entry + "] expects " + expectation(o->argument) + ", got [" + value.text + "]",
                    "\nError: option [" + entry + "] expects " + expectation(o->argument) + ", got [" +
                        value.text + "].\n",
                    ProgramName);
            // Runs only after parsing, since it reads the count and components parseValue filled.
            // Text options have no quantity and pass unchecked.
            if (o->quantity && !inRange(*o, value)) {
                const std::string problem = "option [" + entry + "] accepts " + KestraRangeText(*o) + ", got [" +
                                            value.text + "]";
                throw KestraArgumentError(problem, "\nError: " + problem + ".\n", ProgramName);
            }
        }
        // Reached only when the value has been read and found in range, so the table's functions
        // store without checks of their own. Repeated options are applied in turn and the last one
        // wins.
        o->apply(*this, value);
    }
}

void Definition_of_KESTRA::ObtainParm(int argc, const char *const *argv, int index)
{
    std::vector<std::string> args;
    // A null entry becomes an empty string, which the other overload then refuses where an option
    // or a number is expected. With argc zero or below the vector stays empty and is refused there
    // too.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    ObtainParm(args, index);
}
