// The outputs of the small commands (warp, report, prepare, export), run as
// the built orvane-cli process: an output that is an input under another
// spelling or name, or a device, pipe, socket or folder, is refused before any
// work and stays as it was; a write that fails (a full disk, simulated by a
// file-size limit) is an error that leaves no file of the command behind and
// the earlier results as they were.
#include "AnalyzeFileIO.h"
#include "OutputNames.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "common.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int X = 12, Y = 12, Z = 8, kSubjects = 2;

// orvane-cli in the directory `cwd`, its files limited to `fileSizeLimit`
// bytes when not 0 (a write beyond fails with EFBIG, as on a full disk).
ProgramRun Cli(const TempDir &tmp, const std::string &cwd, std::vector<std::string> args, rlim_t fileSizeLimit = 0)
{
    args.insert(args.begin(), ORVANE_CLI_PATH);
    return RunProgram(tmp, args, {cwd, fileSizeLimit});
}

// Every entry under dir (special files too) with its kind and, for regular
// files, its bytes.
std::map<std::string, std::string> Snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(fs::symlink_status(dir)))
        return files;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_regular_file(st))
            files[rel] = "file:" + SlurpFile(it->path().string());
        else
            files[rel] = "kind:" + std::to_string(static_cast<int>(st.type()));
    }
    return files;
}

// A small groupwise results directory (r) of label subjects (d/s1, d/s2):
// blocks of white and grey matter and ventricle, small displacements that do
// not compress away from common space, none back; an empty folder o for the
// commands' outputs.
struct Results {
    TempDir tmp;
    fs::path root = tmp.path();
    std::vector<std::string> labels; // d/s1.hdr ... relative to root

    Results()
    {
        fs::create_directories(root / "d");
        fs::create_directories(root / "r");
        fs::create_directories(root / "o");
        FieldVolume zero(Fvector3dalloc3d(X, Y, Z), Z, X), small(Fvector3dalloc3d(X, Y, Z), Z, X);
        unsigned state = 1;
        auto next = [&] {
            state = state * 1103515245u + 12345u;
            return static_cast<float>((state >> 16) % 1000) / 4000.0f;
        };
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    small[z][x][y] = {next(), next(), next()};
        for (int s = 1; s <= kSubjects; ++s) {
            UCVolume v(UCalloc3d(X, Y, Z), Z, X);
            for (int z = 1; z < Z - 1; ++z)
                for (int x = 2; x < X - 2; ++x)
                    for (int y = 2; y < Y - 2; ++y)
                        v[z][x][y] = x < 5 + s ? 250 : (y < 5 ? 50 : 150);
            labels.push_back("d/s" + std::to_string(s) + ".hdr");
            WriteAnalyzeVolume((root / labels.back()).string(), v, X, Y, Z, 2, 2, 3);
            WriteAnalyzeVolume((root / "r" / WarpedHeaderName(s)).string(), v, X, Y, Z, 2, 2, 3);
            WriteDeformationField(Common2SubjFieldName((root / "r/").string(), s).c_str(), small, X, Y, Z, false);
            WriteDeformationField(Subj2CommonFieldName((root / "r/").string(), s).c_str(), zero, X, Y, Z, false);
        }
    }
    std::string at(const std::string &rel) const { return (root / rel).string(); }
    std::vector<std::string> report(const std::string &out) const
    {
        std::vector<std::string> a = {"report", "r", "--labels"};
        a.insert(a.end(), labels.begin(), labels.end());
        a.push_back("--out");
        a.push_back(out);
        return a;
    }
};

// The kinds of special file every command must leave alone: made in the
// test's own folder (a device node only where we may make one).
std::vector<std::pair<std::string, std::function<bool(const std::string &)>>> SpecialKinds()
{
    std::vector<std::pair<std::string, std::function<bool(const std::string &)>>> kinds = {
        {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"directory", [](const std::string &p) { return fs::create_directory(p); }},
        {"socket",
         [](const std::string &p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
             const bool ok = fd >= 0 && p.size() < sizeof a.sun_path &&
                             bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
             close(fd);
             return ok;
         }},
    };
    // A character device like /dev/full (1, 7), made here, never the real one.
    {
        TempDir probe;
        if (mknod(probe.file("dev").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0)
            kinds.push_back({"character device", [](const std::string &p) {
                                 return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
                             }});
    }
    return kinds;
}

TEST(CommandOutputs, AnInputUnderAnotherSpellingOrNameIsNeverReplaced)
{
    Results g;
    fs::create_symlink(g.root / "d", g.root / "link");
    ASSERT_EQ(link(g.at("d/s2.img").c_str(), g.at("d/hard.img").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const std::string field = "r/" + Common2SubjFieldName("", 1);
    const std::vector<Case> cases = {
        // The input header or image, however the output path is spelt.
        {{"warp", "--image", "d/s1.hdr", "--field", field, "--out", "d/s1.hdr"}, "would overwrite its input"},
        {{"warp", "--image", "d/s1.hdr", "--field", field, "--out", "d/./s1.hdr"}, "would overwrite its input"},
        {{"warp", "--image", "d/s1.hdr", "--field", field, "--out", "./d/../d/s1.hdr"}, "would overwrite its input"},
        {{"warp", "--image", "d/s1.hdr", "--field", field, "--out", "link/s1.hdr"}, "would overwrite its input"},
        {{"warp", "--image", "link/s1.hdr", "--field", field, "--out", g.at("d/s1.hdr")}, "would overwrite its input"},
        // The input's image under another name (a hard link).
        {{"warp", "--image", "d/s2.hdr", "--field", field, "--out", "d/hard.hdr"}, "is the same file"},
        // The report over the run's results, the label volumes or its record.
        {g.report("r/" + WarpedImageName(1)), "would overwrite its input"},
        {g.report("r/./" + Subj2CommonFieldName("", 2)), "would overwrite its input"},
        {g.report("link/s1.img"), "would overwrite its input"},
        {g.report("r/run.json"), "would overwrite its input"},
        // prepare into the folder of its Analyze input.
        {{"prepare", "--out", "link", "--labels", "tissue", "d/s1.hdr"}, "would overwrite it"},
    };
    // A record that lists its outputs: the report leaves them all alone.
    std::ofstream(g.at("r/run.json")) << R"({"pipeline": "groupwise", "outputs": [{"path": "groupwise.log"}]})";
    std::ofstream(g.at("r/groupwise.log")) << "log";
    const auto before = Snapshot(g.root);
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const ProgramRun r = Cli(g.tmp, g.root.string(), c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(Snapshot(g.root), before);
    }
    // The record's own outputs too, though the report does not read them.
    const ProgramRun log = Cli(g.tmp, g.root.string(), g.report("r/groupwise.log"));
    EXPECT_EQ(log.status, 1) << log.err;
    EXPECT_EQ(Snapshot(g.root), before);
}

TEST(CommandOutputs, ASpecialFileAtAnOutputPathIsRefusedBeforeAnyWork)
{
    const std::string field = "r/" + Common2SubjFieldName("", 1);
    struct Case {
        const char *special;               // the output path made a special file
        std::vector<std::string> args;     // the command
    };
    const std::vector<Case> cases = {
        {"o/w.hdr", {"warp", "--image", "d/s1.hdr", "--field", field, "--out", "o/w.hdr"}},
        {"o/w.img", {"warp", "--image", "d/s1.hdr", "--field", field, "--out", "o/w.hdr"}},
        {"o/page.html", {"report", "r", "--labels", "d/s1.hdr", "d/s2.hdr", "--out", "o/page.html"}},
        {"o/page.json", {"report", "r", "--labels", "d/s1.hdr", "d/s2.hdr", "--out", "o/page.html"}},
        {"o/s2.img", {"prepare", "--out", "o", "--labels", "tissue", "d/s1.hdr", "d/s2.hdr"}},
        {"o/subjects.txt", {"prepare", "--out", "o", "--labels", "tissue", "d/s1.hdr", "d/s2.hdr"}},
        {"o/sub-na02_from-orvane_to-native_mode-image_xfm.nii.gz", {"export", "--out", "o", "r"}},
    };
    for (const auto &[kind, make] : SpecialKinds())
        for (const Case &c : cases) {
            SCOPED_TRACE(kind + " at " + c.special + " for " + c.args[0]);
            Results g;
            // A file of the command's kind left earlier stays as it is too.
            std::ofstream(g.at("o/earlier.txt")) << "earlier";
            ASSERT_TRUE(make(g.at(c.special)));
            const auto before = Snapshot(g.root);
            const ProgramRun r = Cli(g.tmp, g.root.string(), c.args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(std::string(c.special) + " is a"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
            EXPECT_EQ(Snapshot(g.root), before);
        }

    // An output folder that is a file.
    Results g;
    fs::remove(g.root / "o");
    std::ofstream(g.at("o")) << "a file";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"prepare", "--out", "o", "--labels", "tissue", "d/s1.hdr"},
          std::vector<std::string>{"export", "--out", "o", "r"}}) {
        const ProgramRun r = Cli(g.tmp, g.root.string(), args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("o is a file, not a directory"), std::string::npos) << r.err;
        EXPECT_EQ(SlurpFile(g.at("o")), "a file");
    }
}

TEST(CommandOutputs, AFailedWriteIsAnErrorAndLeavesTheEarlierResults)
{
    const std::string field = "r/" + Common2SubjFieldName("", 1);
    struct Case {
        std::vector<std::string> args;
        rlim_t limit; // bytes a file may reach: the first files fit, a later one does not
    };
    const std::vector<Case> cases = {
        {{"warp", "--image", "d/s1.hdr", "--field", field, "--out", "o/w.hdr"}, 400},
        {{"report", "r", "--labels", "d/s1.hdr", "d/s2.hdr", "--out", "o/page.html"}, 2000},
        {{"prepare", "--out", "o", "--labels", "tissue", "d/s1.hdr", "d/s2.hdr"}, 400},
        {{"prepare", "--out", "o", "--labels", "tissue", "d/s1.hdr", "d/s2.hdr"}, 1500},
        {{"export", "--out", "o", "r"}, 4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " limited to " + std::to_string(c.limit) + " bytes");
        Results g;
        // The results of an earlier run of the command are there.
        const ProgramRun first = Cli(g.tmp, g.root.string(), c.args);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto earlier = Snapshot(g.root / "o");
        ASSERT_FALSE(earlier.empty());
        // Different inputs, the same outputs, a full disk.
        std::ofstream(g.at("d/s1.img"), std::ios::binary | std::ios::in | std::ios::out) << std::string(60, '\372');
        std::ofstream(g.at("d/s2.img"), std::ios::binary | std::ios::in | std::ios::out) << std::string(90, '\226');
        if (c.args[0] != "prepare")
            std::ofstream(g.at("r/" + WarpedImageName(1)), std::ios::binary | std::ios::in | std::ios::out)
                << std::string(70, '\372');
        const ProgramRun r = Cli(g.tmp, g.root.string(), c.args, c.limit);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(Snapshot(g.root / "o"), earlier) << "a partial or mixed result was left";

        // Without earlier results, nothing at all is left.
        fs::remove_all(g.root / "o");
        fs::create_directories(g.root / "o");
        const ProgramRun fresh = Cli(g.tmp, g.root.string(), c.args, c.limit);
        EXPECT_EQ(fresh.status, 1) << fresh.err;
        EXPECT_TRUE(Snapshot(g.root / "o").empty()) << "a partial result was left";
    }
}

} // namespace
