// Results that appear whole or not at all: files written under a temporary
// name and renamed into place, a run's results moved from its staging folder
// with the run record last, and inputs never replaced.
#include "FileReplace.h"
#include "RunProgram.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "TempDir.h"
#include "common.h"
#include "OptionTable.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Replaces the file if it exists and creates missing folders. The stream is a temporary that
// closes at the end of its statement, so the text can be read back on the next line.
void Write(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Lists everything below dir, folders included, by relative path. Comparing the whole set also
// reveals what should not be there, such as a forgotten temporary file or staging folder. The
// directory must exist, or the iterator throws.
std::set<std::string> Entries(const fs::path &dir)
{
    std::set<std::string> names;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        names.insert(it->path().lexically_relative(dir).string());
    return names;
}

// Text that is not valid JSON gives an empty object, so a broken record shows up as failed
// comparisons of its values.
QJsonObject ReadRecord(const fs::path &p)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(SlurpFile(p.string()))).object();
}

TEST(PendingFile, AnUnfinishedWriteLeavesTheEarlierFileAndNoTemporary)
{
    TempDir tmp;
    const fs::path target = tmp.path() / "field.raw";
    Write(target, "earlier");
    {
        // The inner block ends the object's life without a commit, just as an exception passing
        // through would.
        PendingFile f(target.string());
        f.write("new bytes", 9);
        // Until the commit the earlier file stands.
        EXPECT_EQ(SlurpFile(target.string()), "earlier");
    } // never committed (a failure, an exception)
    EXPECT_EQ(SlurpFile(target.string()), "earlier");
    EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"field.raw"});

    PendingFile f(target.string());
    f.write("new", 3);
    f.commit();
    EXPECT_EQ(SlurpFile(target.string()), "new");
    // Checked while the committed object is still alive, so the temporary name must be gone by the
    // commit itself and not only after destruction.
    EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"field.raw"});

    // FileHandle, the writer of every raw volume and field, goes the same way.
    {
        FileHandle h(target.string().c_str(), "wb");
        h.writeExactly("xyz", 3);
    } // destroyed without finish()
    EXPECT_EQ(SlurpFile(target.string()), "new");

    // A link under the target's name is replaced, never written through.
    Write(tmp.path() / "input.img", "input");
    fs::create_symlink(tmp.path() / "input.img", tmp.path() / "link.img");
    WriteFileWhole((tmp.path() / "link.img").string(), std::string("result"));
    EXPECT_EQ(SlurpFile((tmp.path() / "input.img").string()), "input");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "link.img"));

    // A directory under the target's name cannot be replaced.
    fs::create_directories(tmp.path() / "dir.img");
    // The constructor is what throws, so the caller learns of the problem before writing any
    // bytes.
    EXPECT_THROW(PendingFile((tmp.path() / "dir.img").string()), FileError);
}

// Opening a pipe for reading normally waits until someone opens it for writing. Nobody does so
// here, and a plain open would hang the test.
TEST(ReadingOpener, SpecialFilesAreRefusedWithoutBlocking)
{
    TempDir tmp;
    const fs::path fifo = tmp.path() / "pipe.img";
    // Without the pipe the loop would only be testing a missing file, so the test stops here if it
    // cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path &p : {fifo, tmp.path()}) {
        try {
            // The close matters only when the open wrongly succeeds; it keeps that failure from
            // leaking the handle as well.
            std::fclose(myopen(p.c_str(), "rb"));
            ADD_FAILURE() << "opened " << p;
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), p.string());
        }
    }
}

// An output folder and an input file side by side in one temporary folder. The order of the
// members counts: tmp must be declared first, because the other two are initialised from it. The
// output folder is only named here and not created.
struct StagedFixture {
    TempDir tmp;
    fs::path out = tmp.path() / "out";
    fs::path input = tmp.path() / "subject.img";
    StagedFixture() { Write(input, "subject"); }

    // One run writing the given files into its staging folder and committing.
    void run(const std::vector<std::string> &files, const std::string &content)
    {
        StagedRunOptions o;
        o.inputs = {input.string()};
        StagedRun staged(out.string(), o);
        for (const std::string &f : files)
            Write(staged.staging() / f, content);
        RunRecord record("groupwise");
        // Has to follow the writes, since the commit moves what the staging folder holds at that
        // moment. Leaving the function without it would drop the results.
        staged.commit(record);
    }
};

TEST(StagedRun, ResultsAppearAtTheCommitAndTheEarlierRunsLeftoversGo)
{
    StagedFixture f;
    f.run({"na01_warped.img", "na02_warped.img", "linear/01_a.hdr"}, "first");
    // run.json was not among the files handed to run(); the commit adds it.
    EXPECT_EQ(Entries(f.out),
              (std::set<std::string>{"linear", "linear/01_a.hdr", "na01_warped.img", "na02_warped.img", "run.json"}));

    StagedRunOptions o;
    {
        StagedRun staged(f.out.string(), o);
        Write(staged.staging() / "na01_warped.img", "second");
        // Nothing of the new run is visible before the commit ...
        EXPECT_EQ(SlurpFile((f.out / "na01_warped.img").string()), "first");
    } // ... nor after a run that ends without one.
    EXPECT_EQ(SlurpFile((f.out / "na01_warped.img").string()), "first");
    // The five entries are the linear folder, the header in it, the two warped images and
    // run.json.
    EXPECT_EQ(Entries(f.out).size(), 5u) << "the staging folder was left";

    // A smaller run: the earlier run's files it does not write again go, and
    // the folder they had to themselves with them.
    f.run({"na01_warped.img"}, "third");
    EXPECT_EQ(Entries(f.out), (std::set<std::string>{"na01_warped.img", "run.json"}));
    EXPECT_EQ(SlurpFile((f.out / "na01_warped.img").string()), "third");
    // The record must describe the last run alone: one output, without the files of the first run
    // and without run.json itself. Its 5 bytes are the length of "third".
    const QJsonObject record = ReadRecord(f.out / "run.json");
    const QJsonArray outputs = record.value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_EQ(outputs[0].toObject().value("path").toString(), QString("na01_warped.img"));
    EXPECT_EQ(outputs[0].toObject().value("bytes").toInt(), 5);
}

TEST(StagedRun, AResultNeverReplacesAnInput)
{
    StagedFixture f;
    fs::create_directories(f.out);
    const fs::path inside = f.out / "na01_warped.img";
    Write(inside, "user's volume");
    // Decides by bare file name whether the run would write such a file.
    const auto isOutput = [](const std::string &name) { return name == "na01_warped.img"; };
    try {
        RefuseInputsAmongOutputs({inside.string()}, f.out.string(), isOutput, "--out directory");
        ADD_FAILURE() << "input among the outputs accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(e.message.find("would overwrite its input " + inside.string()), std::string::npos) << e.message;
    }
    // Named through a link, or through another spelling of the directory.
    fs::create_symlink(inside, f.tmp.path() / "alias.img");
    // The link lies outside the output folder and its own name is no output name, and the folder
    // is spelled in a roundabout way. Comparing the texts would find nothing in common, so both
    // sides must be resolved to the real file first.
    EXPECT_THROW(RefuseInputsAmongOutputs({(f.tmp.path() / "alias.img").string()},
                                          (f.tmp.path() / "out/../out").string(), isOutput, "--out"),
                 UsageError);
    // Inputs elsewhere are fine.
    EXPECT_NO_THROW(RefuseInputsAmongOutputs({f.input.string()}, f.out.string(), isOutput, "--out"));
    // Neither the refusals nor the accepted call may have touched the volume.
    EXPECT_EQ(SlurpFile(inside.string()), "user's volume");
}

// Special files are never replaced: not at the check before the work, not by
// a pending file's rename, not by a commit, even when one took an output's
// name while the run worked.
TEST(SpecialOutputs, AreRefusedBeforeTheWorkAndNeverRenamedOver)
{
    TempDir tmp;
    const fs::path fifo = tmp.path() / "pipe.img", dir = tmp.path() / "dir.img", file = tmp.path() / "file.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir);
    Write(file, "earlier");
    fs::create_symlink(fifo, tmp.path() / "link-to-pipe.img");
    fs::create_symlink(file, tmp.path() / "link-to-file.img");
    struct Case {
        std::string path;
        const char *kind; // "" when the output is allowed
    };
    for (const Case &c : std::vector<Case>{
             {file.string(), ""},
             {(tmp.path() / "missing.img").string(), ""},
             {(tmp.path() / "link-to-file.img").string(), ""},
             {(tmp.path() / "dangling.img").string(), ""},
             {fifo.string(), "a FIFO"},
             {(tmp.path() / "link-to-pipe.img").string(), "a FIFO"},
             {dir.string(), "a directory"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(NonRegularFileKind(c.path), c.kind);
        if (*c.kind == '\0') {
            EXPECT_NO_THROW(RefuseSpecialOutputs({c.path}, "--out"));
            continue;
        }
        try {
            RefuseSpecialOutputs({file.string(), c.path}, "--out");
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_EQ(e.message, c.path + " is " + c.kind +
                                     ", not a regular file; it is never written into or replaced: choose another --out");
        }
    }
    // The directory form: the folder must be one, relative names lie in it.
    EXPECT_THROW(RefuseSpecialOutputs(tmp.path().string(), {"pipe.img"}, "--out"), UsageError);
    EXPECT_NO_THROW(RefuseSpecialOutputs(tmp.path().string(), {"file.img", "new.img"}, "--out"));
    EXPECT_THROW(RefuseSpecialOutputs(file.string(), {"x.img"}, "--out"), UsageError);
    EXPECT_NO_THROW(RefuseSpecialOutputs((tmp.path() / "new-folder").string(), {"x.img"}, "--out"));

    // A pipe that takes the target's name while the file is written stays.
    const fs::path late = tmp.path() / "late.img";
    {
        PendingFile f(late.string());
        f.write("result", 6);
        ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
        try {
            f.commit();
            ADD_FAILURE() << "renamed over a FIFO";
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), late.string());
            EXPECT_NE(e.systemText().find("is a FIFO, not a regular file"), std::string::npos) << e.systemText();
        }
    }
    EXPECT_TRUE(fs::is_fifo(late));

    // A commit moves nothing when any result's place is taken by one.
    for (const bool withRecord : {true, false}) {
        SCOPED_TRACE(withRecord);
        StagedFixture f;
        f.run({"na01_warped.img"}, "first");
        ASSERT_EQ(::mkfifo((f.out / "na02_warped.img").c_str(), 0600), 0);
        const auto before = Entries(f.out);
        {
            StagedRunOptions o;
            StagedRun staged(f.out.string(), o);
            Write(staged.staging() / "na01_warped.img", "second");
            Write(staged.staging() / "na02_warped.img", "second");
            EXPECT_EQ(staged.placeOf((staged.staging() / "na02_warped.img").string()),
                      (f.out / "na02_warped.img").string());
            try {
                if (withRecord)
                    staged.commit(RunRecord("groupwise"));
                else
                    staged.commitFiles();
                ADD_FAILURE() << "committed over a FIFO";
            } catch (const FileError &e) {
                EXPECT_EQ(e.path(), (f.out / "na02_warped.img").string());
            }
        }
        EXPECT_TRUE(fs::is_fifo(f.out / "na02_warped.img"));
        EXPECT_EQ(SlurpFile((f.out / "na01_warped.img").string()), "first");
        EXPECT_EQ(Entries(f.out), before) << "something was moved, or the staging folder was left";
    }

    // Nor is a pipe in the run record's place removed for the record.
    StagedFixture f;
    fs::create_directories(f.out);
    ASSERT_EQ(::mkfifo((f.out / kRunRecordName).c_str(), 0600), 0);
    EXPECT_THROW(RecordInPlace(f.out.string()), FileError);
    {
        StagedRun staged(f.out.string(), StagedRunOptions());
        Write(staged.staging() / "na01_warped.img", "result");
        EXPECT_THROW(staged.commit(RunRecord("groupwise")), FileError);
    }
    EXPECT_TRUE(fs::is_fifo(f.out / kRunRecordName));
    EXPECT_FALSE(fs::exists(f.out / "na01_warped.img"));
}

// An output that is an input under another name or spelling is refused; a
// link of an output's name is replaced, not written through, and is fine.
TEST(StagedRun, InputsAmongOutputsAreFoundByWhereTheyLie)
{
    StagedFixture f;
    fs::create_directories(f.out);
    fs::create_symlink(f.tmp.path(), f.tmp.path() / "alias");
    ASSERT_EQ(::link(f.input.c_str(), (f.out / "hard.img").c_str()), 0);
    fs::create_symlink(f.input, f.out / "soft.img");
    struct Case {
        std::string output;
        bool refused;
    };
    const std::string t = f.tmp.path().string();
    for (const Case &c : std::vector<Case>{
             {t + "/subject.img", true},
             {t + "/./subject.img", true},
             {t + "/out/../subject.img", true},
             {t + "/alias/subject.img", true},
             {"../subject.img", true},
             {"hard.img", true},
             {"soft.img", false},
             {"subject.img", false},
             {t + "/other.img", false},
         }) {
        SCOPED_TRACE(c.output);
        bool refused = false;
        try {
            RefuseInputsAmongOutputs({f.input.string()}, f.out.string(), std::vector<std::string>{c.output}, "--out");
        } catch (const UsageError &e) {
            refused = true;
            EXPECT_NE(e.message.find("would overwrite its input " + f.input.string()), std::string::npos) << e.message;
        }
        EXPECT_EQ(refused, c.refused);
    }
    EXPECT_EQ(SlurpFile(f.input.string()), "subject");
}

TEST(RunRecord, HoldsWhatTheReportReads)
{
    // Arrays and not string literals, because argv holds pointers to characters that may be
    // changed.
    char program[] = "orvane-cli", command[] = "groupwise", option[] = "--iterations", value[] = "3";
    char *argv[] = {program, command, option, value};
    RunRecord::SetCommandLine(4, argv);
    RunRecord record("groupwise");
    record.setMethod("segment");
    record.setImageSize(40, 40, 32);
    record.setParameter("iterations", 3);
    record.setParameter("point_similarity", 0.8);
    record.setParameter("large_deformation", false);
    RecordedSubject s;
    s.number = 1;
    s.header = "/data/a.hdr";
    // This entry links a kind of result to its file name. Further down, describe() looks up the
    // output's path and takes the kind and the subject's number from here.
    s.outputs = {{"warped_image", "na01_warped.img"}};
    record.addSubject(s);
    RunStage stage;
    stage.index = 2;
    stage.name = "HIGH";
    stage.X = 40;
    stage.Y = 40;
    stage.Z = 32;
    stage.steps = 3;
    record.stageFinished(stage, 1.5, {PhaseTime{"correspondence", "correspondence", 0.75}});
    RecordedOutput o;
    o.path = "na01_warped.img";
    record.describe(o);
    EXPECT_EQ(o.kind, "warped_image");
    EXPECT_EQ(o.subject, 1);

    // Reads the JSON back through a parser, so the test depends on keys and values and not on
    // layout or key order.
    const QJsonObject j =
        QJsonDocument::fromJson(QByteArray::fromStdString(record.toJson("/results", {o}))).object();
    EXPECT_EQ(j.value("format").toString(), QString("orvane-run"));
    EXPECT_EQ(j.value("format_version").toInt(), kRunRecordFormatVersion);
    EXPECT_FALSE(j.value("orvane_version").toString().isEmpty());
    EXPECT_EQ(j.value("pipeline").toString(), QString("groupwise"));
    EXPECT_EQ(j.value("status").toString(), QString("complete"));
    EXPECT_EQ(j.value("command_line").toArray().size(), 4);
    EXPECT_EQ(j.value("command_line").toArray()[2].toString(), QString("--iterations"));
    EXPECT_EQ(j.value("parameters").toObject().value("iterations").toInt(), 3);
    EXPECT_DOUBLE_EQ(j.value("parameters").toObject().value("point_similarity").toDouble(), 0.8);
    // Read as a double because a count of bytes may not fit in an int. The wall time below may be
    // 0 for a run this short, so it is only required not to be negative.
    EXPECT_GT(j.value("peak_memory_bytes").toDouble(), 0.0);
    EXPECT_GE(j.value("wall_seconds").toDouble(), 0.0);
    const QJsonObject level = j.value("stages").toArray()[0].toObject();
    EXPECT_EQ(level.value("name").toString(), QString("HIGH"));
    // The stage's steps are recorded under the name "iterations".
    EXPECT_EQ(level.value("iterations").toInt(), 3);
    EXPECT_DOUBLE_EQ(level.value("seconds").toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(level.value("phases").toObject().value("correspondence").toDouble(), 0.75);
    EXPECT_EQ(j.value("subjects").toArray()[0].toObject().value("header").toString(), QString("/data/a.hdr"));
}

} // namespace
