/*
 * Turns a command form and typed values into an argument vector, finds the program file for its
 * first word, runs it as a child process and reports how it ended. FormatToolCommand feeds
 * RunToolCommand, which looks the tool up through ResolveTool; RunToolForOutputs wraps that run
 * with file removal before and an existence check after. Formatting errors throw
 * std::invalid_argument, while lookup, start and exit problems come back as a message in
 * ToolRunResult. Children being waited for are listed in one mutex-guarded registry;
 * TerminateRunningTools signals those listed and relies on the waiting calls to reap and remove
 * them.
 */
#include "ExternalTools.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <filesystem>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the tool inherits the
// current environment.
extern char **environ;

namespace {

// Literal strings only, so the forms are usable during static initialisation too.
#define ORVANE_FLIRT_AFFINE                                                                          \
    "flirt -ref %s -in %s -out %s -omat AtoB.mat -bins 256 -cost leastsq -searchrx -20 20 "          \
    "-searchry -20 20 -searchrz -20 20 -dof 12"
#define ORVANE_DEMONS_D1 "DemonsRegistration -f %s -m %s -o %s -O %s -i %dx%dx%d -s %f -w %s -u temp.hdr -a 0"
// Both outputs have fixed names here, so this form takes seven values (two texts, three integers,
// a real, a text) where D1 takes nine.
#define ORVANE_DEMONS_D2                                                                             \
    "DemonsRegistration -f %s -m %s -o Temp_warped_cbq.hdr -O Temp.mhd -i %dx%dx%d -s %f "           \
    "-w %s -u Temp_warped_seg.hdr -a 0"
#define ORVANE_DEMONS_D3                                                                             \
    "DemonsRegistration -f %s -m %s -o %s -O %s -i %dx%dx%d -s %f -w %s -u temp.hdr -b Temp2.mhd -a 0"

// Adjacent literals are joined by the compiler, so the leading blank in the suffix is what keeps
// "-dof 12" and "-interp" separate words.
constexpr const char *kA1 = ORVANE_FLIRT_AFFINE " -interp nearestneighbour";
constexpr const char *kA2 = ORVANE_FLIRT_AFFINE;
constexpr const char *kD1 = ORVANE_DEMONS_D1;
constexpr const char *kD1E = ORVANE_DEMONS_D1 " -e";
constexpr const char *kD2 = ORVANE_DEMONS_D2;
constexpr const char *kD2E = ORVANE_DEMONS_D2 " -e";
constexpr const char *kD3 = ORVANE_DEMONS_D3;
constexpr const char *kD3E = ORVANE_DEMONS_D3 " -e";
// Unlike D3, the file after -b is a placeholder, which makes it the tenth and last value.
constexpr const char *kD4 =
    "DemonsRegistration -f %s -m %s -o %s -O %s -i %dx%dx%d -s %f -w %s -u temp.hdr -b %s -a 0 -e";
// The fixed names tie this form to others run in the same working directory: Temp.mhd and
// Temp_warped_cbq.hdr also appear in D2, Temp2.mhd in D3. Only three text values remain to be
// filled.
constexpr const char *kC1 = "FieldComposer %s Temp.mhd Temp2.mhd %s Temp_warped_cbq.hdr %s Temp_warped_seg.hdr";
constexpr const char *kC2 = "FieldComposer %s %s %s %s %s %s %s";
constexpr const char *kM1 = "MhaToRaw %s temp.img";

#undef ORVANE_FLIRT_AFFINE
#undef ORVANE_DEMONS_D1
#undef ORVANE_DEMONS_D2
#undef ORVANE_DEMONS_D3

std::string formatReal(double v)
{
    // Large enough for any finite double: the longest has a sign, 309 digits, a point and six
    // decimals, 317 characters in all.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

const char *kindName(ToolValue::Kind k)
{
    switch (k) {
    case ToolValue::Kind::Text: return "text";
    case ToolValue::Kind::Integer: return "integer";
    case ToolValue::Kind::Real: return "real";
    }
    return "?";
}

bool isExecutableFile(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a program counts, while a directory is rejected
    // even though its execute bit is usually set.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string joinPath(const std::string &dir, const std::string &name)
{
    // An empty folder means the working directory, as an empty PATH entry does: "" and "flirt"
    // give "./flirt".
    if (dir.empty())
        return "./" + name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The tools running now, by process id (each the leader of its own group).
struct RunningTools {
    // Guards both tools and refusing; every access to either must hold it.
    std::mutex mutex;
    // Notified after a tool has been taken out of the map, so that TerminateRunningTools can wait
    // for the map to become empty.
    std::condition_variable ended;
    std::map<pid_t, std::string> tools;
    // Once set, it is not cleared again, so later RunToolCommand calls return without starting
    // anything.
    bool refusing = false;
};

RunningTools &runningTools()
{
    static RunningTools *registry = new RunningTools; // never destroyed: used until the process ends
    return *registry;
}

// Spawn attributes of every tool: a process group of its own, no blocked
// signals and the default handling of the signals that end a program.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_)
            return;
        // Group 0 below means a new group whose id is the child's own pid, which is why kill(-pid,
        // ...) elsewhere reaches the tool together with the processes it starts in that group.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // A signal the parent ignores would stay ignored across exec, and SIGTERM, for one, could
        // then fail to end the tool.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            sigaddset(&defaults, sig);
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes()
    {
        if (ok_)
            ::posix_spawnattr_destroy(&attr_);
    }
    const posix_spawnattr_t *get() const { return ok_ ? &attr_ : nullptr; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

bool endsWith(const std::string &s, const char *suffix)
{
    // The length is compared first because s.size() - n is unsigned and would wrap for a string
    // shorter than the suffix.
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}


// Waits for the child pid while telling wait.running how long it runs, and
// ends it (its whole process group) once it has run wait.timeoutSeconds.
// A process descriptor wakes the wait as soon as the child ends; where the
// kernel has none, the child is polled.
pid_t waitWatching(pid_t pid, int &status, const ToolWait &wait, bool &timedOut)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Gives -1 where the kernel lacks the call. The descriptor only signals that the child has
    // ended; waitpid below still has to collect its status.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // An interval of zero or less becomes one second, because the loop that advances nextReport
    // could not finish with such a step.
    const double every = wait.reportEverySeconds > 0 ? wait.reportEverySeconds : 1.0;
    double nextReport = every;
    bool terminated = false;
    double killAt = 0;
    for (;;) {
        // Returns 0 at once while the child still runs, so the loop goes on to its deadlines; an
        // interrupted call is simply tried again on the next pass.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            if (fd >= 0)
                ::close(fd);
            return w;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (wait.timeoutSeconds > 0 && !terminated && elapsed >= wait.timeoutSeconds) {
            timedOut = true;
            terminated = true;
            ::kill(-pid, SIGTERM);
            // The tool gets three seconds to end by itself. With a limit of 30 s, SIGTERM goes out
            // at about 30 s and SIGKILL at about 33 s.
            killAt = elapsed + 3.0;
        } else if (terminated && elapsed >= killAt) {
            ::kill(-pid, SIGKILL);
            // Moves the next kill an hour away, so that SIGKILL is not sent again on every pass
            // while the child is being reaped.
            killAt = elapsed + 3600.0;
        }
        if (wait.running && elapsed >= nextReport) {
            wait.running(elapsed);
            // Reports that were missed are skipped, not made up: with a step of 1 s and 3.4 s
            // elapsed, one report is made and the next is due at 4 s.
            while (nextReport <= elapsed)
                nextReport += every;
        }
        // The sleep is bounded by the nearest event: the next report, the time limit while it has
        // not struck, or the pending SIGKILL after it has.
        double until = nextReport - elapsed;
        if (wait.timeoutSeconds > 0 && !terminated)
            until = std::min(until, wait.timeoutSeconds - elapsed);
        if (terminated)
            until = std::min(until, killAt - elapsed);
        // The added millisecond rounds up, so the wait does not end just short of its deadline:
        // 0.25 s becomes 251 ms. The floor of 1 matters because poll takes a negative timeout as
        // waiting forever.
        const int ms = std::max(1, static_cast<int>(until * 1000.0 + 1.0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(ms, 20)) * 1000);
        }
    }
}

} // namespace

const char *ToolFormat(ToolForm form)
{
    switch (form) {
    case ToolForm::A1: return kA1;
    case ToolForm::A2: return kA2;
    case ToolForm::D1: return kD1;
    case ToolForm::D1E: return kD1E;
    case ToolForm::D2: return kD2;
    case ToolForm::D2E: return kD2E;
    case ToolForm::D3: return kD3;
    case ToolForm::D3E: return kD3E;
    case ToolForm::D4: return kD4;
    case ToolForm::C1: return kC1;
    case ToolForm::C2: return kC2;
    case ToolForm::M1: return kM1;
    }
    throw std::invalid_argument("unknown tool form");
}

ToolForm WithHistogramMatching(ToolForm demonsForm)
{
    switch (demonsForm) {
    case ToolForm::D1:
    case ToolForm::D1E: return ToolForm::D1E;
    case ToolForm::D2:
    case ToolForm::D2E: return ToolForm::D2E;
    case ToolForm::D3:
    case ToolForm::D3E: return ToolForm::D3E;
    case ToolForm::D4: return ToolForm::D4;
    default: break;
    }
    throw std::invalid_argument("histogram matching applies to DemonsRegistration forms only");
}

// One pass over the format builds the printed line and the words side by side. "MhaToRaw %s
// temp.img" with the text "a b.mha" prints as "MhaToRaw a b.mha temp.img" but yields three
// arguments, the second being "a b.mha". The line is therefore for reading and must not be split
// again to recover the arguments.
ToolCommand FormatToolCommand(const std::string &format, const std::vector<ToolValue> &values)
{
    ToolCommand cmd;
    std::string word;
    // Tells an empty word from no word: a "%s" filled with empty text still becomes an argument
    // "", while repeated blanks in the format add none.
    bool inWord = false;
    size_t next = 0;

    auto endWord = [&]() {
        if (inWord)
            cmd.argv.push_back(word);
        word.clear();
        inWord = false;
    };
    auto emit = [&](const std::string &piece) {
        cmd.line += piece;
        word += piece;
        inWord = true;
    };

    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // Only blanks of the format itself end a word; text from a value goes through emit and is
        // never examined for blanks or '%'.
        if (c == ' ') {
            cmd.line += c;
            endWord();
            continue;
        }
        if (c != '%') {
            emit(std::string(1, c));
            continue;
        }
        if (i + 1 >= format.size())
            throw std::invalid_argument("format ends with a lone '%': " + format);
        char conv = format[++i];
        if (conv == '%') {
            emit("%");
            continue;
        }
        ToolValue::Kind wanted;
        switch (conv) {
        case 's': wanted = ToolValue::Kind::Text; break;
        case 'd': wanted = ToolValue::Kind::Integer; break;
        case 'f': wanted = ToolValue::Kind::Real; break;
        default:
            throw std::invalid_argument(std::string("unsupported placeholder %") + conv + " in: " + format);
        }
        if (next >= values.size())
            throw std::invalid_argument("too few values for: " + format);
        const ToolValue &v = values[next];
        // Kinds must match exactly, with no conversion: an int given for "%f" is refused, so
        // callers must pass a double there. The message counts values from 1.
        if (v.kind() != wanted)
            throw std::invalid_argument("value " + std::to_string(next + 1) + " is " + kindName(v.kind()) +
                                        ", placeholder %" + conv + " wants " + kindName(wanted) + " in: " +
                                        format);
        ++next;
        switch (wanted) {
        case ToolValue::Kind::Text: emit(v.text()); break;
        case ToolValue::Kind::Integer: emit(std::to_string(v.integer())); break;
        case ToolValue::Kind::Real: emit(formatReal(v.real())); break;
        }
    }
    // The last word has no blank after it and must be closed here.
    endWord();
    if (next != values.size())
        throw std::invalid_argument("too many values for: " + format);
    // Guarantees that ToolCommand::tool() has a non-empty first argument to return, even when the
    // format starts with a "%s" that was given empty text.
    if (cmd.argv.empty() || cmd.argv.front().empty())
        throw std::invalid_argument("a command needs a tool name: " + format);
    return cmd;
}

ToolCommand FormatToolCommand(ToolForm form, const std::vector<ToolValue> &values)
{
    return FormatToolCommand(std::string(ToolFormat(form)), values);
}

std::string ExecutableDirectory()
{
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::string();
        // readlink cuts a long path without an error and adds no terminator. A result that fills
        // the whole buffer may be cut, so it is read again with twice the room.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.assign(buf.size() * 2, '\0');
    }
    size_t slash = buf.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // A program directly under the root has its only slash at position 0, where the plain
    // substring would be empty and read as "unknown".
    return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

const char *const kToolDirVariable = "ORVANE_TOOL_DIR";
#ifndef ORVANE_STANDIN_FROM_PROGRAM
// The build may define another folder. If it is absolute, the path join in StandInDirectory yields
// that folder alone, without the program's directory.
#define ORVANE_STANDIN_FROM_PROGRAM "../libexec/orvane"
#endif
const char *const kStandInFolderFromProgram = ORVANE_STANDIN_FROM_PROGRAM;

std::string StandInDirectory()
{
    const std::string dir = ExecutableDirectory();
    if (dir.empty())
        return std::string();
    // Normalising works on the text only and does not need the folder to exist: "/opt/orvane/bin"
    // gives "/opt/orvane/libexec/orvane".
    std::string standIns = (std::filesystem::path(dir) / kStandInFolderFromProgram).lexically_normal().string();
    if (standIns.size() > 1 && standIns.back() == '/')
        standIns.pop_back();
    return standIns;
}

ToolLocations ToolLocations::standard()
{
    ToolLocations where;
    if (const char *path = std::getenv("PATH")) {
        where.searchPath = path;
    } else {
        // The first call asks for the needed size, which includes the terminating null; the later
        // resize to n - 1 drops that null from the string.
        size_t n = ::confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            std::string def(n, '\0');
            ::confstr(_CS_PATH, def.data(), n);
            def.resize(n - 1);
            where.searchPath = def;
        }
    }
    where.standInDir = StandInDirectory();
    // Made absolute now: runs change into their staging folder before the
    // tools start, and a relative folder would then name another place.
    if (const char *first = std::getenv(kToolDirVariable)) {
        std::error_code ec;
        // A variable that is set but empty gives an empty firstDir, which ResolveTool skips as if
        // it were unset. If the path cannot be made absolute, the given text is kept.
        const std::filesystem::path dir = *first ? std::filesystem::absolute(first, ec) : std::filesystem::path();
        where.firstDir = ec ? std::string(first) : dir.lexically_normal().string();
    }
    return where;
}

ToolChoice ResolveTool(const std::string &name, const ToolLocations &where)
{
    ToolChoice choice;
    choice.name = name;
    // Changes choice only when the candidate passes, so a failed lookup leaves an empty executable
    // and the origin NotFound.
    auto take = [&](const std::string &candidate, ToolOrigin origin) {
        if (!isExecutableFile(candidate))
            return false;
        choice.executable = candidate;
        choice.origin = origin;
        return true;
    };
    if (name.empty())
        return choice;
    // A name with a slash is tried once and does not fall back to any folder, even when that file
    // cannot be run.
    if (name.find('/') != std::string::npos) {
        take(name, ToolOrigin::GivenPath);
        return choice;
    }
    if (!where.firstDir.empty() && take(joinPath(where.firstDir, name), ToolOrigin::ToolDirectory))
        return choice;

    // Walks the list entry by entry and stops at the first hit: "/usr/bin::/opt" is tried as
    // "/usr/bin", the working directory, then "/opt".
    size_t start = 0;
    for (;;) {
        size_t colon = where.searchPath.find(':', start);
        std::string dir = where.searchPath.substr(start, colon == std::string::npos ? std::string::npos
                                                                                     : colon - start);
        // An empty PATH as a whole has no entries; an empty entry inside a list is ".".
        if (!(dir.empty() && where.searchPath.empty()) && take(joinPath(dir, name), ToolOrigin::SearchPath))
            return choice;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (!where.standInDir.empty())
        take(joinPath(where.standInDir, name), ToolOrigin::StandIn);
    return choice;
}

std::vector<ToolChoice> ResolveTools(const std::vector<std::string> &names, const ToolLocations &where)
{
    // Tools that are not found keep their place, so the result matches names index by index.
    std::vector<ToolChoice> choices;
    for (const std::string &n : names)
        choices.push_back(ResolveTool(n, where));
    return choices;
}

std::vector<ToolChoice> AnnounceTools(const std::vector<std::string> &names, const ToolLocations &where,
                                      const std::function<void(const std::string &)> &line)
{
    std::vector<ToolChoice> choices = ResolveTools(names, where);
    if (line)
        for (const ToolChoice &c : choices)
            line(ToolChoiceLine(c));
    return choices;
}

const char *ToolOriginName(ToolOrigin origin)
{
    switch (origin) {
    case ToolOrigin::NotFound: return "not found";
    case ToolOrigin::GivenPath: return "given path";
    case ToolOrigin::ToolDirectory: return kToolDirVariable;
    case ToolOrigin::SearchPath: return "search path";
    case ToolOrigin::StandIn: return "stand-in";
    }
    return "not found";
}

std::string ToolChoiceLine(const ToolChoice &c)
{
    const std::string head = "Using " + c.name + ": ";
    switch (c.origin) {
    case ToolOrigin::NotFound: break;
    case ToolOrigin::GivenPath: return head + c.executable;
    case ToolOrigin::ToolDirectory: return head + c.executable + " (from " + kToolDirVariable + ")";
    case ToolOrigin::SearchPath: return head + c.executable + " (found on the search path)";
    case ToolOrigin::StandIn:
        return head + c.executable + " (ORVANE's stand-in; no " + c.name + " on the search path)";
    }
    return head + "none found (not on the search path nor among ORVANE's stand-ins)";
}

std::string MissingToolText(const std::string &tool, const ToolLocations &where)
{
    std::string program = "orvane";
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.filename().empty())
        program = self.filename().string();
    return tool + " not found on PATH nor among the stand-ins of " + program + " (" +
           (where.standInDir.empty() ? std::string("no stand-in folder") : where.standInDir) + ")";
}

std::string FindTool(const std::string &name, const ToolLocations &where)
{
    return ResolveTool(name, where).executable;
}

ToolRunResult RunToolCommand(const ToolCommand &command, const ToolLocations &where)
{
    // A default ToolWait has neither limit nor report function, which selects the plain blocking
    // waitpid.
    return RunToolCommand(command, where, ToolWait());
}

ToolRunResult RunToolCommand(const ToolCommand &command, const ToolLocations &where, const ToolWait &wait)
{
    ToolRunResult result;
    const std::string &tool = command.tool();
    result.executable = FindTool(tool, where);
    if (result.executable.empty()) {
        result.message = tool + ": command not found on the search path or among ORVANE's stand-ins";
        return result;
    }
    result.found = true;

    // The pointers borrow the strings held by command, which must stay alive and unchanged until
    // the spawn returns. The closing null pointer marks the end of the vector.
    std::vector<char *> argv;
    argv.reserve(command.argv.size() + 1);
    for (const std::string &a : command.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The tool writes to the same streams; keep our earlier lines ahead of its own.
    std::fflush(stdout);
    std::fflush(stderr);

    RunningTools &running = runningTools();
    pid_t pid = 0;
    {
        // Starting and registering under one lock: a tool is either refused or
        // known to TerminateRunningTools, never started unseen.
        std::lock_guard<std::mutex> hold(running.mutex);
        if (running.refusing) {
            result.message = tool + ": not started, the run is being stopped";
            return result;
        }
        SpawnAttributes attributes;
        // Reports failure through its return value, not errno. The path comes from the lookup and
        // is used as it is, while argv[0] remains the plain tool name.
        int rc = ::posix_spawn(&pid, result.executable.c_str(), nullptr, attributes.get(), argv.data(), environ);
        if (rc != 0) {
            result.message = tool + ": cannot run " + result.executable + ": " + std::strerror(rc);
            return result;
        }
        running.tools[pid] = tool;
    }
    result.started = true;

    int status = 0;
    pid_t waited;
    int waitError = 0;
    if (wait.timeoutSeconds > 0 || wait.running) {
        waited = waitWatching(pid, status, wait, result.timedOut);
        // Saved at once, because the locking and notifying that follow may change errno before the
        // message is built.
        waitError = errno;
    } else {
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        waitError = errno;
    }
    {
        // The entry goes away even when waiting failed; otherwise TerminateRunningTools would keep
        // waiting for a tool nobody is watching.
        std::lock_guard<std::mutex> hold(running.mutex);
        running.tools.erase(pid);
    }
    running.ended.notify_all();
    if (waited < 0) {
        result.message = tool + ": cannot wait for the tool: " + std::strerror(waitError);
        return result;
    }
    // exited stays false on this path, so succeeded() is false even if the tool answered SIGTERM
    // by exiting with status 0; that status is still recorded.
    if (result.timedOut) {
        char limit[64];
        std::snprintf(limit, sizeof limit, "%g", wait.timeoutSeconds);
        result.message = tool + ": still running after " + limit + " s (the tool time limit), ended";
        if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        else if (WIFEXITED(status))
            result.exitStatus = WEXITSTATUS(status);
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0)
            result.message = tool + ": exited with status " + std::to_string(result.exitStatus);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.message = tool + ": ended by signal " + std::to_string(result.signal);
    }
    return result;
}

void ToolOutput::PrintLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ToolRunResult RunToolCommand(const ToolCommand &command, const ToolOutput &out, const ToolLocations &where)
{
    ToolRunResult result = RunToolCommand(command, where);
    if (!result.message.empty())
        out.toPanel(result.message);
    return result;
}

std::vector<std::string> ToolOutputCompanions(const std::string &output)
{
    // Both known suffixes have four characters: "out/t1.hdr" gives the stem "out/t1" and the
    // companion "out/t1.img". Names with other endings have no companion.
    const std::string stem = output.size() > 4 ? output.substr(0, output.size() - 4) : std::string();
    if (endsWith(output, ".hdr"))
        return {stem + ".img"};
    if (endsWith(output, ".mhd"))
        return {stem + ".raw"};
    return {};
}

ToolRunResult RunToolForOutputs(const ToolCommand &command, const std::vector<std::string> &outputs,
                                const ToolOutput &out, const ToolLocations &where, const ToolWait &wait)
{
    namespace fs = std::filesystem;
    for (const std::string &o : outputs) {
        std::vector<std::string> files = ToolOutputCompanions(o);
        files.insert(files.begin(), o);
        for (const std::string &f : files) {
            std::error_code ec;
            fs::remove(f, ec);
            // An output that does not exist yet is the normal case, not an error.
            if (ec && ec != std::errc::no_such_file_or_directory) {
                // Returned with found and started still false, since the tool was neither looked
                // up nor started. Outputs handled before this one are already gone.
                ToolRunResult refused;
                refused.message = command.tool() + ": cannot remove the earlier " + f + ": " + ec.message();
                out.toPanel(refused.message);
                return refused;
            }
        }
    }
    ToolRunResult result = RunToolCommand(command, where, wait);
    // Files are checked only after a clean exit, so a failed run keeps the message that tells its
    // real cause.
    if (result.succeeded()) {
        for (const std::string &o : outputs) {
            std::vector<std::string> files = {o};
            // Only the image of an Analyze header is required. The ".raw" beside a ".mhd" is
            // removed before the run, but its absence afterwards does not fail it.
            if (endsWith(o, ".hdr"))
                files.push_back(ToolOutputCompanions(o).front());
            for (const std::string &f : files) {
                std::error_code ec;
                if (!fs::exists(f, ec)) {
                    result.outputMissing = true;
                    result.message = command.tool() + ": did not write " + f;
                    break;
                }
            }
            if (result.outputMissing)
                break;
        }
    }
    if (!result.message.empty())
        out.toPanel(result.message);
    return result;
}

std::vector<std::string> TerminateRunningTools(bool refuseNew, double graceSeconds)
{
    RunningTools &running = runningTools();
    std::vector<std::string> ended;
    std::unique_lock<std::mutex> hold(running.mutex);
    // Set under the lock that RunToolCommand holds while starting: a start in progress is already
    // in the map below, and a later one sees the refusal.
    if (refuseNew)
        running.refusing = true;
    for (const auto &[pid, tool] : running.tools) {
        ::kill(-pid, SIGTERM);
        // Recorded when SIGTERM is sent, so the list also names tools that end within the grace
        // period.
        ended.push_back(tool + " (pid " + std::to_string(static_cast<long>(pid)) + ")");
    }
    if (running.tools.empty())
        return ended;
    const auto grace = std::chrono::duration<double>(graceSeconds);
    // Waiting releases the mutex, which the RunToolCommand threads need in order to erase their
    // entries. Those threads do the reaping, so a tool leaves the map only once its own call has
    // finished waiting.
    if (!running.ended.wait_for(hold, grace, [&] { return running.tools.empty(); })) {
        for (const auto &entry : running.tools)
            ::kill(-entry.first, SIGKILL);
        // Bounded to two seconds, so this call returns even if an entry is still there after
        // SIGKILL.
        running.ended.wait_for(hold, std::chrono::seconds(2), [&] { return running.tools.empty(); });
    }
    return ended;
}
