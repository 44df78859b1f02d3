// Command formatting, tool lookup and running of the external tools.
#include "ExternalTools.h"

#include "RunnerTestSupport.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Checks three steps in turn: a form and typed values become a command, a tool name is resolved to
// an executable, and the command is run and its outcome reported. A command carries both a
// readable line and the argument words; the run uses the words, and the locations passed in decide
// which executable is taken. Shell scripts in temporary folders play the tools, so most results do
// not depend on what is installed. This helper derives the expected words from an expected line,
// which works only while no value is empty or holds a blank.
std::vector<std::string> SplitAtBlanks(const std::string &line)
{
    std::vector<std::string> words;
    std::string w;
    for (char c : line) {
        if (c == ' ') {
            // Blanks in a row give no empty words: "a  b" splits into a and b.
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    // The last word has no blank after it, so it is still pending when the loop ends.
    if (!w.empty())
        words.push_back(w);
    return words;
}

// Only the full line is written out; the expected words are derived from it, so the two cannot
// disagree.
struct FormatCase {
    const char *name;
    ToolForm form;
    std::vector<ToolValue> values;
    std::string expected;
};

// In the order of the format's placeholders: four names, three integers joined into -i, a real for
// -s and the -w name. The literal types matter, since the formatter refuses an integer where a
// real is due. The mismatch test changes entries 4 and 7 by index, so keep the positions.
const std::vector<ToolValue> kDemonsValues = {"F.hdr", "M.hdr", "W.hdr", "Fld.mhd", 15, 10, 5, 1.5, "S.hdr"};

// Takes the list by value, so adding to it leaves the shared constant as it was.
std::vector<ToolValue> With(std::vector<ToolValue> v, ToolValue extra)
{
    v.push_back(extra);
    return v;
}

const std::string kDemonsHead = "DemonsRegistration -f F.hdr -m M.hdr -o W.hdr -O Fld.mhd -i 15x10x5 -s 1.500000 -w S.hdr";
const std::string kFlirtHead = "flirt -ref ref.hdr -in in.hdr -out out.hdr -omat AtoB.mat -bins 256 -cost leastsq "
                               "-searchrx -20 20 -searchry -20 20 -searchrz -20 20 -dof 12";

std::vector<FormatCase> FormatCases()
{
    const std::vector<ToolValue> flirt = {"ref.hdr", "in.hdr", "out.hdr"};
    // Two names fewer than the list above: this form writes its output names itself, as the
    // expected line shows. One third checks rounding, giving 0.333333.
    const std::vector<ToolValue> d2 = {"F.hdr", "M.hdr", 15, 10, 5, 1.0 / 3.0, "S.hdr"};
    const std::string d2Line = "DemonsRegistration -f F.hdr -m M.hdr -o Temp_warped_cbq.hdr -O Temp.mhd -i 15x10x5 "
                               "-s 0.333333 -w S.hdr -u Temp_warped_seg.hdr -a 0";
    // The forms with a trailing E differ from their plain ones only by a final -e. D4 has that
    // flag already and takes its -b file as an extra last value, where D3 has a fixed name.
    return {
        {"A1", ToolForm::A1, flirt, kFlirtHead + " -interp nearestneighbour"},
        {"A2", ToolForm::A2, flirt, kFlirtHead},
        {"D1", ToolForm::D1, kDemonsValues, kDemonsHead + " -u temp.hdr -a 0"},
        {"D1 -e", ToolForm::D1E, kDemonsValues, kDemonsHead + " -u temp.hdr -a 0 -e"},
        {"D2", ToolForm::D2, d2, d2Line},
        {"D2 -e", ToolForm::D2E, d2, d2Line + " -e"},
        {"D3", ToolForm::D3, kDemonsValues, kDemonsHead + " -u temp.hdr -b Temp2.mhd -a 0"},
        {"D3 -e", ToolForm::D3E, kDemonsValues, kDemonsHead + " -u temp.hdr -b Temp2.mhd -a 0 -e"},
        {"D4", ToolForm::D4, With(kDemonsValues, "Init.mhd"), kDemonsHead + " -u temp.hdr -b Init.mhd -a 0 -e"},
        {"C1", ToolForm::C1, {"A.mhd", "I1.hdr", "I2.hdr"},
         "FieldComposer A.mhd Temp.mhd Temp2.mhd I1.hdr Temp_warped_cbq.hdr I2.hdr Temp_warped_seg.hdr"},
        {"C2", ToolForm::C2, {"a", "b", "c", "d", "e", "f", "g"}, "FieldComposer a b c d e f g"},
        {"M1", ToolForm::M1, {"Fld.mhd"}, "MhaToRaw Fld.mhd temp.img"},
        {"sigma rounds to six decimals", ToolForm::D1,
         {"F.hdr", "M.hdr", "W.hdr", "Fld.mhd", 1, 0, 200, 0.1234567, "S.hdr"},
         "DemonsRegistration -f F.hdr -m M.hdr -o W.hdr -O Fld.mhd -i 1x0x200 -s 0.123457 -w S.hdr -u temp.hdr -a 0"},
    };
}

} // namespace

TEST(ToolCommandFormat, EveryFormGivesItsExactLineAndWords)
{
    for (const FormatCase &c : FormatCases()) {
        SCOPED_TRACE(c.name);
        ToolCommand cmd = FormatToolCommand(c.form, c.values);
        EXPECT_EQ(cmd.line, c.expected);
        // Splitting the expected line is valid here because no value in the cases contains a
        // blank.
        EXPECT_EQ(cmd.argv, SplitAtBlanks(c.expected));
    }
}

TEST(ToolCommandFormat, ValuesStayWholeWordsWhateverTheyHold)
{
    // Blanks, quotes and a semicolon would each break the name apart or end the command if the
    // line were split or given to a shell.
    const std::string nasty = "my dir/sub 'one'; rm -rf x.hdr";
    ToolCommand cmd = FormatToolCommand(ToolForm::M1, {nasty});
    // The line is a plain join without quoting, so it is for reading only; the words cannot be
    // recovered from it.
    EXPECT_EQ(cmd.line, "MhaToRaw " + nasty + " temp.img");
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"MhaToRaw", nasty, "temp.img"}));
    EXPECT_EQ(cmd.tool(), "MhaToRaw");

    // An empty value is still an argument of its own.
    ToolCommand empty = FormatToolCommand(ToolForm::M1, {""});
    // Splitting a finished line would lose this argument and leave two words instead of three.
    EXPECT_EQ(empty.argv, (std::vector<std::string>{"MhaToRaw", "", "temp.img"}));

    // Several placeholders in one word of the format make one argument.
    ToolCommand d1 = FormatToolCommand(ToolForm::D1, kDemonsValues);
    // The program name plus nine pairs of flag and value make 19, with -i at index 9. The three
    // integers share the single word after it.
    ASSERT_EQ(d1.argv.size(), 19u);
    EXPECT_EQ(d1.argv[9], "-i");
    EXPECT_EQ(d1.argv[10], "15x10x5");
    // A doubled percent sign prints one and uses up no value, and the blank inside "a b" does not
    // split the word.
    EXPECT_EQ(FormatToolCommand("tool 100%% %s", {"a b"}).argv, (std::vector<std::string>{"tool", "100%", "a b"}));
}

TEST(ToolCommandFormat, MismatchedValuesAreRejected)
{
    // One value too few for a form that takes three; the next line gives one too many to a form
    // that takes one.
    EXPECT_THROW(FormatToolCommand(ToolForm::A1, {"ref.hdr", "in.hdr"}), std::invalid_argument);
    EXPECT_THROW(FormatToolCommand(ToolForm::M1, {"a", "b"}), std::invalid_argument);
    // Wrong kinds: a real for %d, an integer for %f, a number for %s.
    std::vector<ToolValue> realForInt = kDemonsValues;
    // Entry 4 is the first -i number. 15.0 is refused although it is whole, because the kind of
    // the value counts and not its size.
    realForInt[4] = 15.0;
    EXPECT_THROW(FormatToolCommand(ToolForm::D1, realForInt), std::invalid_argument);
    std::vector<ToolValue> intForReal = kDemonsValues;
    // Entry 7 is the -s value, which must be a real; the integer 2 is not widened.
    intForReal[7] = 2;
    EXPECT_THROW(FormatToolCommand(ToolForm::D1, intForReal), std::invalid_argument);
    EXPECT_THROW(FormatToolCommand(ToolForm::M1, {3}), std::invalid_argument);
    // An unknown conversion is refused even though a value is there for it. The blank format on
    // the next line has no word to serve as the program.
    EXPECT_THROW(FormatToolCommand("tool %q", {"a"}), std::invalid_argument);
    EXPECT_THROW(FormatToolCommand("  ", {}), std::invalid_argument);
}

TEST(ToolCommandFormat, HistogramMatchingVariants)
{
    EXPECT_EQ(WithHistogramMatching(ToolForm::D1), ToolForm::D1E);
    EXPECT_EQ(WithHistogramMatching(ToolForm::D2), ToolForm::D2E);
    EXPECT_EQ(WithHistogramMatching(ToolForm::D3), ToolForm::D3E);
    // Applying the change twice is harmless: a form that already has -e maps to itself, as does
    // D4, which has no plain variant. Forms of other tools are refused rather than returned
    // unchanged.
    EXPECT_EQ(WithHistogramMatching(ToolForm::D3E), ToolForm::D3E);
    EXPECT_EQ(WithHistogramMatching(ToolForm::D4), ToolForm::D4);
    EXPECT_THROW(WithHistogramMatching(ToolForm::A1), std::invalid_argument);
    EXPECT_THROW(WithHistogramMatching(ToolForm::M1), std::invalid_argument);
}

TEST(ToolLookup, SearchPathInOrderThenTheStandIns)
{
    TempDir tmp;
    const fs::path p1 = tmp.path() / "p1", p2 = tmp.path() / "p2", standIns = tmp.path() / "standIns";
    for (const fs::path &d : {p1, p2, standIns})
        fs::create_directories(d);
    ToolLocations where{p1.string() + ":" + p2.string(), standIns.string()};

    WriteFakeTool(p2, "flirt", "exit 0\n");
    WriteFakeTool(standIns, "flirt", "exit 0\n");
    WriteFakeTool(standIns, "MhaToRaw", "exit 0\n");
    WriteFakeTool(p1, "FieldComposer", "exit 0\n");
    WriteFakeTool(p2, "FieldComposer", "exit 0\n");
    // Not executable on the path: the stand-in is taken.
    std::ofstream((p1 / "DemonsRegistration").string()) << "#!/bin/sh\n";
    WriteFakeTool(standIns, "DemonsRegistration", "exit 0\n");
    // A directory of the tool's name is no tool.
    fs::create_directories(p1 / "Ghost");

    struct Case {
        const char *tool;
        fs::path expectedDir; // empty: not found
    };
    const Case cases[] = {
        {"flirt", p2},                   // on the path and a stand-in: the path wins
        {"MhaToRaw", standIns},            // only a stand-in
        {"FieldComposer", p1},           // earlier path entry wins
        {"DemonsRegistration", standIns},  // skips a non-executable file
        {"Ghost", fs::path()},           // a directory only
        {"NoSuchTool", fs::path()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        std::string found = FindTool(c.tool, where);
        // A tool that is not found gives an empty string, not an exception.
        if (c.expectedDir.empty())
            EXPECT_EQ(found, "");
        else
            EXPECT_EQ(fs::path(found), c.expectedDir / c.tool);
    }

    // Without a search path only the stand-ins count.
    EXPECT_EQ(fs::path(FindTool("flirt", ToolLocations{"", standIns.string()})), standIns / "flirt");
    EXPECT_EQ(FindTool("flirt", ToolLocations{"", ""}), "");
}

TEST(ToolLookup, EmptyPathEntryMeansWorkingDirectory)
{
    TempDir tmp;
    WriteFakeTool(tmp.path(), "flirt", "exit 0\n");
    ScopedWorkingDirectory cwd(tmp.path());
    // The trailing colon leaves an empty second entry, which stands for the current folder, hence
    // the relative "./flirt". The lookup therefore has to happen while the working directory is
    // switched.
    EXPECT_EQ(FindTool("flirt", ToolLocations{"/nonexistent-orvane-dir:", ""}), "./flirt");
}

TEST(ToolLookup, StandardLocationsArePathTheStandInFolderAndTheToolDirectory)
{
    const char *path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    // On Linux this link names the running executable, whatever the current folder is and however
    // the program was started.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(ExecutableDirectory(), program.string());
    // Both sides are normalised, so that two spellings of one folder compare equal.
    const fs::path standIns = (program / kStandInFolderFromProgram).lexically_normal();
    EXPECT_EQ(fs::path(StandInDirectory()), fs::path(standIns.string()).lexically_normal());
    // The stand-ins are built into that folder, away from the programs.
    for (const char *tool : {"flirt", "DemonsRegistration", "FieldComposer", "MhaToRaw"}) {
        SCOPED_TRACE(tool);
        EXPECT_TRUE(fs::is_regular_file(fs::path(StandInDirectory()) / tool));
        EXPECT_FALSE(fs::exists(program / tool));
    }
    // The empty entry passes nullptr for the variable, and firstDir must then be empty; the other
    // must come through as given.
    for (const char *dir : {"", "/forced/tools"}) {
        SCOPED_TRACE(dir);
        ScopedEnvironment toolDir(kToolDirVariable, *dir ? dir : nullptr);
        ToolLocations where = ToolLocations::standard();
        EXPECT_EQ(where.searchPath, path);
        EXPECT_EQ(where.standInDir, StandInDirectory());
        EXPECT_EQ(where.firstDir, dir);
    }
    // A relative folder is taken from where the program started: a run works
    // in its staging folder by the time its tools start.
    ScopedEnvironment relative(kToolDirVariable, "tools/../forced");
    // The path is simplified as text, so "tools" need not exist: "tools/../forced" becomes
    // "forced" under the current folder.
    EXPECT_EQ(ToolLocations::standard().firstDir, (fs::current_path() / "forced").string());
}

TEST(ToolLookup, TheChoiceSaysWhereTheToolWasFound)
{
    TempDir tmp;
    const fs::path first = tmp.path() / "first", path = tmp.path() / "path", standIns = tmp.path() / "libexec";
    for (const fs::path &d : {first, path, standIns})
        fs::create_directories(d);
    WriteFakeTool(first, "DemonsRegistration", "exit 0\n");
    WriteFakeTool(path, "DemonsRegistration", "exit 0\n");
    WriteFakeTool(path, "flirt", "exit 0\n");
    WriteFakeTool(standIns, "flirt", "exit 0\n");
    WriteFakeTool(standIns, "MhaToRaw", "exit 0\n");
    const ToolLocations where{path.string(), standIns.string(), first.string()};

    struct Case {
        const char *tool;
        fs::path dir; // empty: not found
        ToolOrigin origin;
        std::string line;
    };
    const Case cases[] = {
        {"DemonsRegistration", first, ToolOrigin::ToolDirectory,
         "Using DemonsRegistration: " + (first / "DemonsRegistration").string() + " (from ORVANE_TOOL_DIR)"},
        {"flirt", path, ToolOrigin::SearchPath,
         "Using flirt: " + (path / "flirt").string() + " (found on the search path)"},
        {"MhaToRaw", standIns, ToolOrigin::StandIn,
         "Using MhaToRaw: " + (standIns / "MhaToRaw").string() + " (ORVANE's stand-in; no MhaToRaw on the search path)"},
        {"FieldComposer", fs::path(), ToolOrigin::NotFound,
         "Using FieldComposer: none found (not on the search path nor among ORVANE's stand-ins)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        const ToolChoice choice = ResolveTool(c.tool, where);
        EXPECT_EQ(choice.name, c.tool);
        EXPECT_EQ(choice.origin, c.origin);
        EXPECT_EQ(choice.executable, c.dir.empty() ? std::string() : (c.dir / c.tool).string());
        EXPECT_EQ(ToolChoiceLine(choice), c.line);
        // The two lookups must agree, or the announced tool could differ from the one FindTool
        // gives.
        EXPECT_EQ(FindTool(c.tool, where), choice.executable);
    }
    std::vector<std::string> lines;
    // The callback receives one line per tool and the choices come back in the order asked, so
    // both can be checked against cases 1 and 2 above.
    const std::vector<ToolChoice> announced =
        AnnounceTools({"flirt", "MhaToRaw"}, where, [&](const std::string &l) { lines.push_back(l); });
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(lines, (std::vector<std::string>{cases[1].line, cases[2].line}));
    EXPECT_EQ(std::string(ToolOriginName(announced[0].origin)), "search path");
    EXPECT_EQ(std::string(ToolOriginName(announced[1].origin)), "stand-in");
    EXPECT_EQ(std::string(ToolOriginName(ToolOrigin::ToolDirectory)), "ORVANE_TOOL_DIR");
    // The run is told what to do when a tool is missing, and where the stand-ins were looked for.
    EXPECT_EQ(MissingToolText("FieldComposer", where),
              "FieldComposer not found on PATH nor among the stand-ins of runner_tests (" + standIns.string() + ")");
}

TEST(ToolRun, HostileFileNamesReachTheToolUnchanged)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    const std::string log = tmp.file("argv.log");
    // The script logs its arguments one per line, then the folder it runs in.
    WriteFakeTool(bin, "flirt", LogArgumentsBody(log) + "pwd > '" + tmp.file("cwd.log") + "'\n");
    ScopedWorkingDirectory cwd(tmp.path());

    const std::string ref = "ref with blanks.hdr";
    // If a shell ever interpreted this name, one of the touch commands would leave a file behind,
    // which is checked below. The star would also show up as expanded file names in the log.
    const std::string in = "it's \"quoted\"; touch injected; $(touch injected2) `touch injected3` *.hdr";
    const std::string out = "  lead and trail  .hdr";
    ToolCommand cmd = FormatToolCommand(ToolForm::A1, {ref, in, out});
    ToolRunResult r = RunToolCommand(cmd, ToolLocations{bin.string(), ""});

    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(fs::path(r.executable), bin / "flirt");

    // The first word is skipped because "$@" in the script does not include the script's own name.
    std::vector<std::string> expected(cmd.argv.begin() + 1, cmd.argv.end());
    expected.push_back("--end--");
    // One argument per line is a fair comparison because none of them contains a newline. The
    // single end marker also shows that the tool ran once.
    EXPECT_EQ(ReadLines(log), expected);
    // Guards the indexes below. Without the program name the words run -ref, value, -in, value,
    // -out, value, so the names sit at 1, 3 and 5.
    ASSERT_GE(expected.size(), 6u);
    EXPECT_EQ(expected[1], ref);
    EXPECT_EQ(expected[3], in);
    EXPECT_EQ(expected[5], out);
    for (const char *f : {"injected", "injected2", "injected3"})
        EXPECT_FALSE(fs::exists(tmp.path() / f)) << f;
    // The tool runs in our working directory.
    EXPECT_EQ(ReadLines(tmp.file("cwd.log")), std::vector<std::string>{fs::current_path().string()});
}

TEST(ToolRun, ExitStatusAndSignalAreReturned)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    WriteFakeTool(bin, "flirt", "exit 3\n");
    WriteFakeTool(bin, "MhaToRaw", "exit 0\n");
    // The script kills itself, so it ends by a signal and never returns an exit status.
    WriteFakeTool(bin, "FieldComposer", "kill -9 $$\n");
    ToolLocations where{bin.string(), ""};

    // Found and exited are both true for a failing tool; only the non-zero status makes
    // succeeded() false.
    ToolRunResult failed = RunToolCommand(FormatToolCommand(ToolForm::A2, {"a", "b", "c"}), where);
    EXPECT_TRUE(failed.found);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_FALSE(failed.succeeded());
    EXPECT_EQ(failed.message, "flirt: exited with status 3");

    ToolRunResult ok = RunToolCommand(FormatToolCommand(ToolForm::M1, {"x.mhd"}), where);
    EXPECT_TRUE(ok.succeeded());
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_EQ(ok.message, "");

    ToolRunResult killed = RunToolCommand(FormatToolCommand(ToolForm::C2, {"a", "b", "c", "d", "e", "f", "g"}), where);
    // An end by signal is not an exit, so check exited before reading exitStatus.
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, 9);
    EXPECT_EQ(killed.message, "FieldComposer: ended by signal 9");
}

TEST(ToolRun, MissingToolIsNamedAndNothingRuns)
{
    TempDir tmp;
    // Neither folder has been created, so the lookup must pass over missing folders without an
    // error.
    ToolLocations nowhere{(tmp.path() / "empty").string(), (tmp.path() / "alsoempty").string()};
    ToolCommand cmd = FormatToolCommand(ToolForm::A1, {"r.hdr", "i.hdr", "o.hdr"});

    ToolRunResult r = RunToolCommand(cmd, nowhere);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.message, "flirt: command not found on the search path or among ORVANE's stand-ins");

    std::vector<std::string> panel;
    ToolOutput out;
    // Collects what a user would see in the panel; the console side is switched off with nullptr.
    out.panel = [&](const std::string &l) { panel.push_back(l); };
    out.console = nullptr;
    RunToolCommand(cmd, out, nowhere);
    EXPECT_EQ(panel, std::vector<std::string>{"flirt: command not found on the search path or among ORVANE's stand-ins"});

    // A successful run adds nothing to the panel.
    panel.clear();
    // Creates the missing folder along with the tool. The same locations now succeed, so the
    // lookup has to happen on every run, with no remembered failure.
    WriteFakeTool(tmp.path() / "empty", "flirt", "exit 0\n");
    EXPECT_TRUE(RunToolCommand(cmd, out, nowhere).succeeded());
    EXPECT_TRUE(panel.empty());
}

TEST(ToolRun, ConsoleLinesGoToStandardOutput)
{
    // Capturing has to start before the first output, and reading the captured text also ends it.
    testing::internal::CaptureStdout();
    ToolOutput out;
    out.toConsole("flirt -ref a");
    // With no panel set the text is dropped, and it must not fall through to standard output
    // either; the captured text holds only the console line, with its newline added.
    out.toPanel("dropped: no panel set");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "flirt -ref a\n");
}

TEST(ToolRun, ATimeLimitEndsAToolThatRunsTooLongAndRunningReportsComeMeanwhile)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    // A tool that would hang (its own child keeps sleeping, in its process group).
    WriteFakeTool(bin, "DemonsRegistration", "sleep 60 &\nwait\n");
    WriteFakeTool(bin, "flirt", "exit 3\n");
    ToolLocations where{bin.string(), ""};

    std::vector<double> reports;
    ToolWait wait;
    // Half a second with a report every tenth leaves room for about four reports. The checks ask
    // for only one, because a loaded machine may deliver fewer.
    wait.timeoutSeconds = 0.5;
    wait.reportEverySeconds = 0.1;
    wait.running = [&](double seconds) { reports.push_back(seconds); };
    const ToolRunResult hung = RunToolCommand(FormatToolCommand(ToolForm::D1, kDemonsValues), where, wait);
    EXPECT_TRUE(hung.started);
    EXPECT_TRUE(hung.timedOut);
    // Being ended at the limit does not count as an exit, so timedOut is what tells this case from
    // a tool that failed by itself.
    EXPECT_FALSE(hung.exited);
    EXPECT_FALSE(hung.succeeded());
    EXPECT_EQ(hung.message, "DemonsRegistration: still running after 0.5 s (the tool time limit), ended");
    // An empty list must stop the test here, since front() below needs an element.
    ASSERT_FALSE(reports.empty());
    // The values are elapsed seconds, so they may never go down.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GT(reports.front(), 0.0);
    EXPECT_TRUE(TerminateRunningTools(false).empty()) << "the ended tool is still known as running";

    // A tool that ends by itself under a limit gives what a plain wait gives.
    const ToolRunResult failed = RunToolCommand(FormatToolCommand(ToolForm::A2, {"a", "b", "c"}), where, wait);
    EXPECT_FALSE(failed.timedOut);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_EQ(failed.message, "flirt: exited with status 3");
}
