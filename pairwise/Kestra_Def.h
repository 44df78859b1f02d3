// Parameter record of the pairwise attribute-matching registration and the
// argument vector that configures it.
//
// The engine is driven like a command-line program: its caller builds an
// argument vector (program name, template, subject, result file, options)
// and ObtainParm turns it into the record. Every option is declared once, in
// KestraOptions(), from which parsing, the usage listing and the checks of
// the values come.
#pragma once

#include "ValueRange.h"
#include "errors.h"

#include <string>
#include <vector>

struct Definition_of_KESTRA {
    std::string TemplateFile = "TEMPLATE"; // raw label volume of the template (argv[1])
    std::string SubjectFile = "SUBJECT";   // raw label volume of the subject (argv[2])
    std::string ResultFile = "RESULT";     // receives the deformation field (argv[3])
    std::string ProgramName;               // argv[0] after its last '/' or '\\'
    float Deform_RATE = 0.05f;
    int search_resolution[3] = {4, 4, 4};
    int fsValue = 7;
    float VoxelSize[3] = {1.0f, 1.0f, 1.5f};
    int iter[3] = {50, 50, 50};
    float SamplingFactor = 1.0f;
    float Affine_Degree = 0.2f;
    float MatchingDegreeOfMdlOnImgEdge = 0.6f;
    float PointSimilarity = 0.8f;
    bool eFlag = false;
    float smoothFactor = 0.1f;
    bool ReadFieldFromFile = false;
    int EdgePreservingSmthTimes = 1;
    bool InverseForce = false;
    bool InitialUpdate = false;
    int ImageSizeX = 256, ImageSizeY = 256, ImageSizeZ = 124;
    float ConfidenceOnLastDeformation = 0.0f;
    bool OriginalImageInput = false;
    std::string OriginalFile;
    bool BigVentricle = false;
    bool YoungBrain = false;
    bool DumpTemporary = false;
    std::string DumpDirectory = "./";
    float DfmSmthCoeff = 0.5f;
    int DfmSmthTimes = 1;
    int ResolutionLevel = 0;
    bool SoftCorrespondence = false;
    float AdditionSmth = 3.0f;
    int TPS_b = 40;
    int TPS_o = 32;
    int TPS_n = 100;
    float TPS_l = 0.1f;
    float TPS_l2 = 1.0f;
    float tps_e = 0.05f;
    int tps_l = 1;
    bool UseTPS = false;
    bool TemplateMaskInput = false;
    bool SubjectMaskInput = false;
    std::string TemplateMaskFile;
    std::string SubjectMaskFile;
    // Not in the argument vector (front ends set it after ObtainParm): every
    // level after the first starts from the previous level's field, brought
    // to its grid, instead of from a zero field.
    bool ContinueLevels = false;

    // Resets every field to its default (ResolutionLevel too).
    void SetDefaults() { *this = Definition_of_KESTRA(); }

    // Resets the record and fills it from argv: argv[1..3] are the template,
    // subject and result files, options start at argv[index + 1]. Throws
    // KestraArgumentError for fewer than four entries, an index at or beyond
    // argc, an unknown option, a missing argument, a value that is not a
    // number, a number outside its option's range (NaN and infinities
    // included), or -h.
    void ObtainParm(int argc, const char *const *argv, int index);
    void ObtainParm(const std::vector<std::string> &args, int index);
};

// A refused argument vector. what() is a one-line description ("unknown
// option [-Q]"); printReport() writes the engine's own report to standard
// error: the error lines followed by the usage line.
class KestraArgumentError : public OrvaneError {
public:
    // errorText: the report's error lines (empty for a request of the usage).
    KestraArgumentError(const std::string &summary, const std::string &errorText, const std::string &program);
    const std::string &errorText() const { return errorText_; }
    const std::string &program() const { return program_; }
    // True when the usage was asked for (-h) rather than an error found.
    bool usageRequest() const { return errorText_.empty(); }
    void printReport() const override;
    static std::string usageLine(const std::string &program);

private:
    std::string errorText_;
    std::string program_;
};

// Throws KestraArgumentError carrying only the usage line for program.
[[noreturn]] void PrintUsage(const char *program);

// ---- the option table ----

enum class KestraArgument {
    None,    // a switch
    Real,    // one number
    Whole,   // one whole number
    Reals3,  // up to three numbers "a,b,c"
    Wholes3, // up to three whole numbers "a,b,c"
    RealWhole, // "f,n": a number and a whole number
    Text,    // a file or directory name
};

// A parsed argument: the text and, for numbers, up to three components.
struct KestraValue {
    std::string text;
    double reals[3] = {0, 0, 0};
    long wholes[3] = {0, 0, 0};
    int count = 0; // components given (lists may give fewer than three)
};

struct KestraOption {
    const char *name;          // "-r"
    KestraArgument argument;
    const char *valueName;     // for the listing: "R0,R1,R2"
    const char *meaning;       // one line
    // What the option's numbers are ("search ranges") and the range every one
    // of them must lie in (each component of a list; the first value of
    // "f,n"). Unused for switches and names.
    const char *quantity;
    Range range;
    // The second value of "f,n" ("pass counts") and its range.
    const char *secondQuantity;
    Range secondRange;
    void (*apply)(Definition_of_KESTRA &record, const KestraValue &value);
    // The record's current value as the option would be written ("4,4,4"); empty for none.
    std::string (*show)(const Definition_of_KESTRA &record);
};

// The accepted values of an option in words ("between 0 and 39", "a factor
// between 0 and 1 and a pass count between 0 and 20"); empty for switches
// and names.
std::string KestraRangeText(const KestraOption &option);

// Every option, in the order in which an entry is compared with them.
const std::vector<KestraOption> &KestraOptions();
// The option named exactly name, or nullptr.
const KestraOption *FindKestraOption(const std::string &name);

// Largest search range the neighbourhood table admits.
constexpr int kMaxSearchResolution = 39;
// Most iterations a level takes.
constexpr int kMaxPairwiseIterations = 1000;
// Most passes of either field smoother in an iteration (-E, -p).
constexpr int kMaxSmoothingPasses = 20;
// Largest base count of the additional smoothing (-A).
constexpr double kMaxAdditionalSmoothing = 10;
// Largest image size along an axis (-X).
constexpr int kMaxPairwiseImageSize = 4096;
