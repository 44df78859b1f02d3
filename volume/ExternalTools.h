// The runner of the outside programs: flirt (affine registration),
// DemonsRegistration, FieldComposer and MhaToRaw.
//
// Every command has a fixed format string (ToolForm). FormatToolCommand fills
// its placeholders ("%s" text, "%d" integer, "%f" real with six decimals) and
// gives both the printed command line and the argument vector: the format
// string is split into words at its blanks and every word, placeholders
// filled in, becomes one argument. A value is therefore always inside exactly
// one argument, whatever blanks, quotes or shell characters it holds; no shell
// is ever involved (the child is started with posix_spawn on an argv array).
//
// A tool is looked up in the folder ORVANE_TOOL_DIR names (when set), then on
// the search path (PATH), then among ORVANE's stand-ins: the folder
// ../libexec/orvane of the running executable's folder (build/libexec/orvane
// beside build/bin, <prefix>/libexec/orvane beside <prefix>/bin). The
// stand-ins are kept off the search path, so that they never hide a real
// tool; ResolveTool says which one a run uses (ToolChoiceLine).
// RunToolCommand waits for the tool to end and returns whether it was found,
// started, and its exit status; the result's message names the problem so
// that the caller can show it. RunToolForOutputs also removes what an earlier
// run left under the tool's output names before it starts, and counts a run
// that leaves one of them unwritten as failed.
//
// Every tool runs in a process group of its own with the default signal
// handling, and is known while it runs: TerminateRunningTools ends them all
// (a run that is stopped or a process that is interrupted never leaves a tool
// behind that goes on writing).
#pragma once

#include <functional>
#include <string>
#include <vector>

// The command forms. D1E, D2E, D3E are D1, D2, D3 with " -e" appended
// (histogram matching); D4 exists only with " -e".
enum class ToolForm { A1, A2, D1, D1E, D2, D2E, D3, D3E, D4, C1, C2, M1 };

// The format string of a form, e.g. ToolFormat(ToolForm::M1) == "MhaToRaw %s temp.img".
const char *ToolFormat(ToolForm form);

// D1 -> D1E, D2 -> D2E, D3 -> D3E; D1E, D2E, D3E and D4 are returned unchanged.
// Throws std::invalid_argument for a form that is not a DemonsRegistration form.
ToolForm WithHistogramMatching(ToolForm demonsForm);

// One placeholder value: text for "%s", an integer for "%d", a real for "%f".
class ToolValue {
public:
    enum class Kind { Text, Integer, Real };
    ToolValue(const std::string &text) : kind_(Kind::Text), text_(text) {}
    ToolValue(const char *text) : kind_(Kind::Text), text_(text) {}
    ToolValue(int value) : kind_(Kind::Integer), integer_(value) {}
    ToolValue(double value) : kind_(Kind::Real), real_(value) {}
    Kind kind() const { return kind_; }
    const std::string &text() const { return text_; }
    int integer() const { return integer_; }
    double real() const { return real_; }
private:
    Kind kind_;
    std::string text_;
    int integer_ = 0;
    double real_ = 0.0;
};

// A formatted command: the line as printed and the argument vector handed
// to the tool (argv[0] is the tool's name, the first word of the format).
struct ToolCommand {
    std::string line;
    std::vector<std::string> argv;
    const std::string &tool() const { return argv.front(); }
};

// Fills the placeholders of format with values, in order. "%%" stands for a
// single "%". Throws std::invalid_argument when the number or the kinds of the
// values do not match the placeholders, or when the format has no words.
ToolCommand FormatToolCommand(const std::string &format, const std::vector<ToolValue> &values);
ToolCommand FormatToolCommand(ToolForm form, const std::vector<ToolValue> &values);

// Where tools are looked for: first firstDir (when not empty), then every
// directory of searchPath (a colon-separated list like PATH; an empty entry
// is the working directory), then standInDir (ORVANE's stand-ins).
struct ToolLocations {
    std::string searchPath;
    std::string standInDir;
    std::string firstDir = std::string();
    // PATH of the environment (the system's default path when PATH is unset),
    // StandInDirectory() and the environment's ORVANE_TOOL_DIR.
    static ToolLocations standard();
};

// The environment variable naming a folder whose tools are taken before any on
// the search path (to force the stand-ins or a particular tool).
extern const char *const kToolDirVariable; // "ORVANE_TOOL_DIR"
// The stand-ins' folder relative to the running executable's folder.
extern const char *const kStandInFolderFromProgram; // "../libexec/orvane"

// The directory of the running executable (from /proc/self/exe), or "" if unknown.
std::string ExecutableDirectory();
// ExecutableDirectory() + "/" + kStandInFolderFromProgram, normalised ("" if unknown).
std::string StandInDirectory();

// Where the tool a run uses was found.
enum class ToolOrigin { NotFound, GivenPath, ToolDirectory, SearchPath, StandIn };

struct ToolChoice {
    std::string name;
    std::string executable; // "" when not found
    ToolOrigin origin = ToolOrigin::NotFound;
    bool found() const { return !executable.empty(); }
};

// The one lookup of a tool, for every run: the executable regular file that
// runs `name`, and where it was found. A name containing "/" is taken as a
// path and not looked up (GivenPath).
ToolChoice ResolveTool(const std::string &name, const ToolLocations &where);
// ResolveTool for every name, in order.
std::vector<ToolChoice> ResolveTools(const std::vector<std::string> &names, const ToolLocations &where);

// The line a run prints about a tool it uses, for instance
//   "Using flirt: /usr/local/bin/flirt (found on the search path)"
//   "Using flirt: /opt/orvane/libexec/orvane/flirt (ORVANE's stand-in; no flirt on the search path)"
//   "Using flirt: /x/flirt (from ORVANE_TOOL_DIR)"
//   "Using flirt: none found (not on the search path nor among ORVANE's stand-ins)"
std::string ToolChoiceLine(const ToolChoice &choice);
// Resolves the tools a run uses, once at its start, and hands ToolChoiceLine of
// each to line (the run's progress or output panel); returns the choices for
// the run's record.
std::vector<ToolChoice> AnnounceTools(const std::vector<std::string> &names, const ToolLocations &where,
                                      const std::function<void(const std::string &)> &line);
// The origin as run.json gives it: "search path", "stand-in", "ORVANE_TOOL_DIR",
// "given path" or "not found".
const char *ToolOriginName(ToolOrigin origin);

// What a front end says before any work when a tool it needs is missing:
// "<tool> not found on PATH nor among the stand-ins of <program> (<folder>)",
// program being the running executable's file name (folder: where.standInDir;
// "(no stand-in folder)" when there is none).
std::string MissingToolText(const std::string &tool, const ToolLocations &where);

// ResolveTool(name, where).executable: "" when there is none.
std::string FindTool(const std::string &name, const ToolLocations &where);

struct ToolRunResult {
    bool found = false;       // an executable file was found for the tool
    bool started = false;     // the child process was created
    std::string executable;   // the file that was run (when found)
    bool exited = false;      // the child ended normally (exitStatus is valid)
    int exitStatus = -1;      // exit status when exited
    int signal = 0;           // the signal that ended the child, if one did
    // Empty when the tool ran and exited with status 0; otherwise one line such as
    // "flirt: command not found on the search path or among ORVANE's stand-ins",
    // "flirt: cannot run /x/flirt: Permission denied",
    // "flirt: exited with status 3" or "flirt: ended by signal 9".
    std::string message;
    // An output the tool should have written is missing (RunToolForOutputs).
    bool outputMissing = false;
    // The tool ran longer than ToolWait::timeoutSeconds and was ended.
    bool timedOut = false;
    bool succeeded() const { return exited && exitStatus == 0 && !outputMissing; }
};

// Runs the command in the working directory with the process's environment
// and waits for it to end. Standard output and error are flushed first and
// are shared with the tool. Never throws for a missing or failing tool.
ToolRunResult RunToolCommand(const ToolCommand &command,
                             const ToolLocations &where = ToolLocations::standard());

// How a run waits for its tool: with a time limit, after which the tool is
// ended (SIGTERM to its process group, SIGKILL a few seconds later) and the
// result says so ("DemonsRegistration: still running after 30 s, ended"), and
// with a function told, about every reportEverySeconds, how long the tool has
// been running (for a progress line). The defaults wait as long as it takes.
struct ToolWait {
    double timeoutSeconds = 0;       // 0: no limit
    double reportEverySeconds = 1.0;
    std::function<void(double elapsedSeconds)> running;
};

// RunToolCommand with a time limit and running reports.
ToolRunResult RunToolCommand(const ToolCommand &command, const ToolLocations &where, const ToolWait &wait);

// Where the lines of a run go.
//  panel:   the lines a dialog appends to its output panel (and then refreshes
//           its window); the command line prints them on standard output.
//  console: the copies that go to standard output besides the panel (the
//           group-mean pre-registration prints its commands there too).
// An unset function drops its lines.
struct ToolOutput {
    std::function<void(const std::string &)> panel;
    std::function<void(const std::string &)> console = PrintLine;

    void toPanel(const std::string &line) const
    {
        if (panel)
            panel(line);
    }
    void toConsole(const std::string &line) const
    {
        if (console)
            console(line);
    }
    // Writes line and a newline on standard output and flushes it.
    static void PrintLine(const std::string &line);
};

// Runs the command and, when the result has a message (tool missing, could
// not start, non-zero status), hands that message to out.panel.
ToolRunResult RunToolCommand(const ToolCommand &command, const ToolOutput &out,
                             const ToolLocations &where = ToolLocations::standard());

// The files that travel with a tool's output file: the image of an Analyze
// header (".hdr" -> ".img") and the data file the bundled tools write beside
// a MetaImage header (".mhd" -> ".raw").
std::vector<std::string> ToolOutputCompanions(const std::string &output);

// Runs a command that must write the given files (paths as the tool sees
// them, relative to the working directory or absolute). Before the tool
// starts, each output and its companions are removed, so that nothing an
// earlier run left can pass for this run's result (a file that cannot be
// removed is reported as the result's message and the tool is not run).
// After a run that exited with status 0, a missing output or header image
// makes the result a failure (outputMissing) with the message "<tool>: did
// not write <file>".
// The message, if any, goes to out.panel. wait: as for RunToolCommand.
ToolRunResult RunToolForOutputs(const ToolCommand &command, const std::vector<std::string> &outputs,
                                const ToolOutput &out, const ToolLocations &where = ToolLocations::standard(),
                                const ToolWait &wait = ToolWait());

// Ends every tool started by RunToolCommand that is still running: SIGTERM to
// its process group, SIGKILL to those still there after graceSeconds, then
// waits (a little longer) until each has been waited for. With refuseNew no
// tool starts any more in this process: RunToolCommand reports "<tool>: not
// started, the run is being stopped" instead. Returns the tools that were
// running, as "flirt (pid 1234)". Safe to call from any thread.
std::vector<std::string> TerminateRunningTools(bool refuseNew, double graceSeconds = 3.0);
