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
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", errorText_.c_str(), usageLine(program_).c_str());
}

void PrintUsage(const char *program)
{
    throw KestraArgumentError("usage requested", "", program ? program : "");
}

// ---------------------------------------------------------------------------
// Reading numbers

namespace {

bool readReal(const std::string &t, double &out)
{
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool readWhole(const std::string &t, long &out)
{
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < -2147483647L || v > 2147483647L)
        return false;
    out = v;
    return true;
}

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
        if (parts.size() > most)
            return false;
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool real = kind == KestraArgument::Reals3 || (kind == KestraArgument::RealWhole && i == 0);
            if (real ? !readReal(parts[i], v.reals[i]) : !readWhole(parts[i], v.wholes[i]))
                return false;
        }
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
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

template <typename T>
std::string showList(const T *v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + showReal(static_cast<double>(v[i]));
    return s;
}

std::string showFlag(bool on)
{
    return on ? "on" : "off";
}

const char *checkSearchRange(const KestraValue &v)
{
    for (int i = 0; i < v.count; ++i)
        if (v.wholes[i] < 0 || v.wholes[i] > kMaxSearchResolution)
            return "search ranges from 0 to 39 (the neighbourhood table holds no wider cube)";
    return nullptr;
}

const char *checkNonNegative(const KestraValue &v)
{
    for (int i = 0; i < v.count; ++i)
        if (v.wholes[i] < 0)
            return "counts that are not negative";
    return nullptr;
}

const char *checkPositiveReals(const KestraValue &v)
{
    for (int i = 0; i < v.count; ++i)
        if (!(v.reals[i] > 0))
            return "voxel-size factors above 0";
    return nullptr;
}

const char *checkPositiveWholes(const KestraValue &v)
{
    for (int i = 0; i < v.count; ++i)
        if (v.wholes[i] < 1)
            return "image sizes of at least 1 voxel";
    return nullptr;
}

const char *checkSmoothingPasses(const KestraValue &v)
{
    if (v.count > 1 && v.wholes[1] < 0)
        return "a pass count that is not negative";
    return nullptr;
}

using R = Definition_of_KESTRA;
using V = KestraValue;
using A = KestraArgument;

float realOf(const V &v, int i = 0)
{
    return static_cast<float>(v.reals[i]);
}

int wholeOf(const V &v, int i = 0)
{
    return static_cast<int>(v.wholes[i]);
}

const std::vector<KestraOption> kOptions = {
    {"-R", A::Real, "RATE", "step size of every sub-volume deformation", nullptr,
     [](R &r, const V &v) { r.Deform_RATE = realOf(v); }, [](const R &r) { return showReal(r.Deform_RATE); }},
    {"-v", A::Reals3, "X,Y,Z", "voxel-size factors: scale the feature sphere, divide the search radius",
     checkPositiveReals,
     [](R &r, const V &v) {
         for (int i = 0; i < v.count; ++i)
             r.VoxelSize[i] = realOf(v, i);
     },
     [](const R &r) { return showList(r.VoxelSize, 3); }},
    {"-fs", A::Whole, "N", "stored only", nullptr, [](R &r, const V &v) { r.fsValue = wholeOf(v); },
     [](const R &r) { return showReal(r.fsValue); }},
    {"-r", A::Wholes3, "R0,R1,R2", "search range of levels 0, 1, 2 (0 to 39; a shorter list sets the first ones)",
     checkSearchRange,
     [](R &r, const V &v) {
         for (int i = 0; i < v.count; ++i)
             r.search_resolution[i] = wholeOf(v, i);
     },
     [](const R &r) { return showList(r.search_resolution, 3); }},
    {"-i", A::Wholes3, "N0,N1,N2", "iterations of levels 0, 1, 2", checkNonNegative,
     [](R &r, const V &v) {
         for (int i = 0; i < v.count; ++i)
             r.iter[i] = wholeOf(v, i);
     },
     [](const R &r) { return showList(r.iter, 3); }},
    {"-a", A::Real, "DEGREE", "affine degree (printed only)", nullptr,
     [](R &r, const V &v) { r.Affine_Degree = realOf(v); }, [](const R &r) { return showReal(r.Affine_Degree); }},
    {"-m", A::Real, "SIM", "region similarity a template point's neighbourhood needs to be deformed", nullptr,
     [](R &r, const V &v) { r.MatchingDegreeOfMdlOnImgEdge = realOf(v); },
     [](const R &r) { return showReal(r.MatchingDegreeOfMdlOnImgEdge); }},
    {"-t", A::Real, "SIM", "point similarity threshold at the start of a level, lowered during it", nullptr,
     [](R &r, const V &v) { r.PointSimilarity = realOf(v); }, [](const R &r) { return showReal(r.PointSimilarity); }},
    {"-e", A::None, "", "stored only", nullptr, [](R &r, const V &) { r.eFlag = true; },
     [](const R &r) { return showFlag(r.eFlag); }},
    {"-c", A::Real, "WEIGHT", "weight of the neighbour-mean term in a sub-volume deformation", nullptr,
     [](R &r, const V &v) { r.smoothFactor = realOf(v); }, [](const R &r) { return showReal(r.smoothFactor); }},
    {"-F", A::None, "", "continue from a previous field (cleared before every level)", nullptr,
     [](R &r, const V &) { r.ReadFieldFromFile = true; }, [](const R &r) { return showFlag(r.ReadFieldFromFile); }},
    {"-E", A::Whole, "N", "edge-preserving smoothing passes; 2 or more also protect ventricle boundaries",
     checkNonNegative, [](R &r, const V &v) { r.EdgePreservingSmthTimes = wholeOf(v); },
     [](const R &r) { return showReal(r.EdgePreservingSmthTimes); }},
    {"-N", A::None, "", "use forces found from the subject's driving points", nullptr,
     [](R &r, const V &) { r.InverseForce = true; }, [](const R &r) { return showFlag(r.InverseForce); }},
    {"-U", A::None, "", "initial update (printed only)", nullptr, [](R &r, const V &) { r.InitialUpdate = true; },
     [](const R &r) { return showFlag(r.InitialUpdate); }},
    {"-X", A::Wholes3, "X,Y,Z", "full-resolution size of both volumes", checkPositiveWholes,
     [](R &r, const V &v) {
         int *size[3] = {&r.ImageSizeX, &r.ImageSizeY, &r.ImageSizeZ};
         for (int i = 0; i < v.count; ++i)
             *size[i] = wholeOf(v, i);
     },
     [](const R &r) { return std::to_string(r.ImageSizeX) + "," + std::to_string(r.ImageSizeY) + "," +
                             std::to_string(r.ImageSizeZ); }},
    {"-C", A::Real, "C", "confidence on the last deformation (printed only)", nullptr,
     [](R &r, const V &v) { r.ConfidenceOnLastDeformation = realOf(v); },
     [](const R &r) { return showReal(r.ConfidenceOnLastDeformation); }},
    {"-O", A::Text, "FILE", "grey-level original of the subject, warped alongside the labels", nullptr,
     [](R &r, const V &v) {
         r.OriginalImageInput = true;
         r.OriginalFile = v.text;
     },
     [](const R &r) { return r.OriginalImageInput ? r.OriginalFile : std::string("none"); }},
    {"-B", A::None, "", "big ventricles: also accept candidates with ventricle share in both volumes", nullptr,
     [](R &r, const V &) { r.BigVentricle = true; }, [](const R &r) { return showFlag(r.BigVentricle); }},
    {"-Y", A::None, "", "young brain: discount weak matches of non-edge voxels", nullptr,
     [](R &r, const V &) { r.YoungBrain = true; }, [](const R &r) { return showFlag(r.YoungBrain); }},
    {"-T", A::None, "", "write intermediate results at every iteration", nullptr,
     [](R &r, const V &) { r.DumpTemporary = true; }, [](const R &r) { return showFlag(r.DumpTemporary); }},
    {"-D", A::Text, "DIR", "directory of the intermediate and per-level result files", nullptr,
     [](R &r, const V &v) { r.DumpDirectory = v.text; }, [](const R &r) { return r.DumpDirectory; }},
    {"-h", A::None, "", "print the usage line", nullptr, nullptr, nullptr},
    {"-p", A::RealWhole, "F,P", "plain field smoothing: factor and number of passes", checkSmoothingPasses,
     [](R &r, const V &v) {
         r.DfmSmthCoeff = realOf(v, 0);
         if (v.count > 1)
             r.DfmSmthTimes = wholeOf(v, 1);
     },
     [](const R &r) { return showReal(r.DfmSmthCoeff) + "," + std::to_string(r.DfmSmthTimes); }},
    {"-S", A::None, "", "soft correspondence search and additional hierarchical smoothing", nullptr,
     [](R &r, const V &) { r.SoftCorrespondence = true; },
     [](const R &r) { return showFlag(r.SoftCorrespondence); }},
    {"-A", A::Real, "A", "base count of the additional smoothing passes (with -S)", nullptr,
     [](R &r, const V &v) { r.AdditionSmth = realOf(v); }, [](const R &r) { return showReal(r.AdditionSmth); }},
    {"-TPS", A::None, "", "suppress the driver's extra field smoothing", nullptr,
     [](R &r, const V &) { r.UseTPS = true; }, [](const R &r) { return showFlag(r.UseTPS); }},
    {"-b", A::Whole, "N", "stored only", nullptr, [](R &r, const V &v) { r.TPS_b = wholeOf(v); },
     [](const R &r) { return showReal(r.TPS_b); }},
    {"-l", A::Real, "L", "stored only", nullptr, [](R &r, const V &v) { r.TPS_l = realOf(v); },
     [](const R &r) { return showReal(r.TPS_l); }},
    {"-l2", A::Real, "L", "stored only", nullptr, [](R &r, const V &v) { r.TPS_l2 = realOf(v); },
     [](const R &r) { return showReal(r.TPS_l2); }},
    {"-o", A::Whole, "N", "stored only", nullptr, [](R &r, const V &v) { r.TPS_o = wholeOf(v); },
     [](const R &r) { return showReal(r.TPS_o); }},
    {"-n", A::Whole, "N", "stored only", nullptr, [](R &r, const V &v) { r.TPS_n = wholeOf(v); },
     [](const R &r) { return showReal(r.TPS_n); }},
    {"-tps_e", A::Real, "E", "stored only", nullptr, [](R &r, const V &v) { r.tps_e = realOf(v); },
     [](const R &r) { return showReal(r.tps_e); }},
    {"-tps_l", A::Whole, "N", "stored only", nullptr, [](R &r, const V &v) { r.tps_l = wholeOf(v); },
     [](const R &r) { return showReal(r.tps_l); }},
    {"-MT", A::Text, "FILE", "template mask (non-zero inside)", nullptr,
     [](R &r, const V &v) {
         r.TemplateMaskInput = true;
         r.TemplateMaskFile = v.text;
     },
     [](const R &r) { return r.TemplateMaskInput ? r.TemplateMaskFile : std::string("none"); }},
    {"-MS", A::Text, "FILE", "subject mask (non-zero inside)", nullptr,
     [](R &r, const V &v) {
         r.SubjectMaskInput = true;
         r.SubjectMaskFile = v.text;
     },
     [](const R &r) { return r.SubjectMaskInput ? r.SubjectMaskFile : std::string("none"); }},
};

std::string programNameOf(const std::string &argv0)
{
    const size_t cut = argv0.find_last_of("/\\");
    return cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
}

} // namespace

const std::vector<KestraOption> &KestraOptions()
{
    return kOptions;
}

const KestraOption *FindKestraOption(const std::string &name)
{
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
    if (argc < 1)
        throw KestraArgumentError("empty argument vector", "\nError: empty argument vector.\n", "");
    if (index >= argc || index < 0)
        throw KestraArgumentError("no options after entry " + std::to_string(index), "", args[0]);
    if (argc < 4)
        throw KestraArgumentError("the template, subject and result files are required",
                                  "\nError: the template, subject and result files are required.\n",
                                  programNameOf(args[0]));

    SetDefaults();
    ProgramName = programNameOf(args[0]);
    TemplateFile = args[1];
    SubjectFile = args[2];
    ResultFile = args[3];

    for (int i = index + 1; i < argc; ++i) {
        const std::string &entry = args[i];
        const KestraOption *o = entry.empty() || entry[0] != '-' ? nullptr : FindKestraOption(entry);
        if (!o)
            throw KestraArgumentError("unknown option [" + entry + "]",
                                      "\nError: unknown option [" + entry + "].\n", ProgramName);
        if (!o->apply)
            PrintUsage(ProgramName.c_str());
        KestraValue value;
        if (o->argument != KestraArgument::None) {
            if (i + 1 >= argc)
                throw KestraArgumentError("missing argument for option [" + entry + "]",
                                          "\nError: missing argument for option[" + entry + "].\n", ProgramName);
            value.text = args[++i];
            if (!parseValue(o->argument, value))
                throw KestraArgumentError(
                    "option [" + entry + "] expects " + expectation(o->argument) + ", got [" + value.text + "]",
                    "\nError: option [" + entry + "] expects " + expectation(o->argument) + ", got [" +
                        value.text + "].\n",
                    ProgramName);
            if (o->check)
                if (const char *problem = o->check(value))
                    throw KestraArgumentError("option [" + entry + "] accepts " + problem + ", got [" +
                                                  value.text + "]",
                                              "\nError: option [" + entry + "] accepts " + problem + ", got [" +
                                                  value.text + "].\n",
                                              ProgramName);
        }
        o->apply(*this, value);
    }
}

void Definition_of_KESTRA::ObtainParm(int argc, const char *const *argv, int index)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    ObtainParm(args, index);
}
