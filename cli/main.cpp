// orvane-cli: the registration pipelines without the workbench window.
#include "CliSupport.h"
#include "Interruption.h"
#include "RunRecord.h"
#include "errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

// Finds the command named by the first argument in the list from CliCommands, runs it and returns
// its result as the exit status. The list is the only link to the commands: the usage text and the
// dispatch both read it. Exceptions that reach main as one of the caught types become a message
// and status 1.
static void printUsage(FILE *out)
{
    std::fprintf(out, "Usage: orvane-cli <command> [options]\n\nCommands:\n");
    auto commands = CliCommands();
    // The list was taken with plain auto, so this sorts a local copy and leaves the registered
    // order alone.
    std::sort(commands.begin(), commands.end(),
              [](const CliCommand &a, const CliCommand &b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto &c : commands)
        std::fprintf(out, "  %-12s %s\n", c.name, c.summary);
    std::fprintf(out, "\nRun 'orvane-cli <command> --help' for the options of a command;\n"
                      "'orvane-cli --version' prints the version.\n");
}

int main(int argc, char **argv)
{
    // A missing command is an error, hence stderr and status 1; requested help goes to stdout with
    // 0.
    if (argc < 2) {
        printUsage(stderr);
        return 1;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        printUsage(stdout);
        return 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("orvane-cli %s\n", RunRecord::Version());
        return 0;
    }
    for (const auto &c : CliCommands()) {
        if (std::strcmp(c.name, argv[1]) != 0)
            continue;
        // SIGINT, SIGTERM and SIGHUP end the command's tools, remove what an
        // unfinished run wrote, and end the process with a message.
        InstallInterruptHandling(std::string("orvane-cli ") + c.name);
        // Records the full command line, before the command receives its shortened one.
        RunRecord::SetCommandLine(argc, argv);
        try {
            // Shifted by one, so the command finds its own name in argv[0] and its options from
            // argv[1].
            return c.run(argc - 1, argv + 1);
        } catch (const UsageError &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "orvane-cli %s: %s\n", c.name, e.message.c_str());
            return 1;
        } catch (const OrvaneError &e) {
            e.printReport();
            return 1;
        } catch (const std::bad_alloc &) {
            // This handler must stay ahead of the one for std::exception, the base class of
            // std::bad_alloc, which would otherwise catch it.
            std::fflush(stdout);
            std::fprintf(stderr, "orvane-cli %s: out of memory\n", c.name);
            return 1;
        } catch (const std::exception &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "orvane-cli %s: %s\n", c.name, e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "orvane-cli: unknown command '%s'\n\n", argv[1]);
    printUsage(stderr);
    return 1;
}
