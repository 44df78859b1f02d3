/*
 * Aligns images to the first one of a list by running the external tool flirt, and converts its
 * matrices into a binary file of the program's own. The three pre-registration functions share one
 * loop: build the command, let alignSubject run it and check the result, collect the aligned name
 * in input order. Only the groupwise one also converts the matrix, through FSLMat2MyMat, and it
 * must do so before the next run replaces that file. AlignSequencesLinearlyInto flattens
 * sequences, links their files under new names, aligns them and checks the results with
 * ReadSequences.
 */
#include "LinearRegistration.h"

#include "GroupInput.h"
#include "AnalyzeFileIO.h"
#include "Interruption.h"
#include "OutputNames.h"
#include "common.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

const char *const kLinearPreRegistrationWarning = "All the subjects will affine register with the first input subject.";

namespace {

// Opens path, printing message (the conversion's own report) on standard output first
// when it cannot be opened; the FileError with the system's text follows.
std::unique_ptr<FileHandle> openOrReport(const char *path, const char *mode, const std::string &message)
{
    try {
        return std::make_unique<FileHandle>(path, mode);
    } catch (const FileError &) {
        // The text is flushed before the exception leaves, so it stands ahead of whatever a caller
        // prints about the error.
        std::fputs(message.c_str(), stdout);
        std::fflush(stdout);
        throw;
    }
}

// Reads 16 numbers with "%f" into F, row by row.
void readFlirtMatrix(const char *matrixFile, MatrixStruct *F)
{
    const auto f = openOrReport(matrixFile, "r", std::string("cannot open file ") + matrixFile + "\n");
    int count = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float value = 0.0f;
            if (std::fscanf(f->get(), "%f", &value) == 1) {
                F->data[i][j] = value;
                ++count;
            } else {
                // Ends both loops at once at the first item that is not a number. The count then
                // tells how far reading got: a file of three full rows is reported as "found 12".
                i = j = 4;
            }
        }
    if (count != 16)
        throw FileError(matrixFile, "expected 16 numbers of a 4x4 matrix, found " + std::to_string(count));
}

void writeLinearMat(const char *outputFile, MatrixStruct *Linv, const float c1[3], const float c2[3])
{
    const auto f = openOrReport(outputFile, "wb", "cannot open file\n");
    double rows[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rows[i * 3 + j] = Linv->data[i][j];
    // Layout: nine doubles row by row, then three floats each of c1 and c2, without header or
    // padding. With 8-byte doubles and 4-byte floats that makes 72 + 12 + 12 = 96 bytes, in the
    // machine's byte order.
    f->writeExactly(rows, sizeof rows);
    f->writeExactly(c1, 3 * sizeof(float));
    f->writeExactly(c2, 3 * sizeof(float));
    f->finish();
}

void readVoxelSize(const std::string &header, float v[3])
{
    const AnalyzeGrid g = ReadAnalyzeGrid(header);
    v[0] = g.vx;
    v[1] = g.vy;
    v[2] = g.vz;
}

// The subject's own file for the messages: a link made by LinkLinearInputs
// names the input it stands for.
std::string subjectFile(const std::string &header)
{
    std::error_code ec;
    // Used for messages only, so a failed lookup does not throw: the path given is returned
    // instead.
    if (std::filesystem::is_symlink(header, ec)) {
        const std::filesystem::path target = std::filesystem::read_symlink(header, ec);
        if (!ec)
            return target.string();
    }
    return header;
}

// Runs flirt for subject `number` (from 1); the aligned image and, with a
// matrix, "AtoB.mat" must be written anew (whatever an earlier run left under
// those names is removed first). A failure ends the pre-registration.
void alignSubject(const ToolCommand &cmd, int number, const std::string &header, const std::string &aligned,
                  bool matrix, const ToolOutput &out, const ToolLocations &tools, RunObserver *observer,
                  const LinearToolWait &linearWait)
{
    std::vector<std::string> outputs = {aligned};
    if (matrix)
        outputs.push_back(kFlirtMatrixName);
    ToolWait wait;
    wait.timeoutSeconds = linearWait.timeoutSeconds;
    if (linearWait.running) {
        const std::string what = cmd.tool() + " (subject " + std::to_string(number) + ")";
        // what is copied into the callback because it ends with this block; linearWait belongs to
        // the caller and outlives wait, so a reference will do.
        wait.running = [&linearWait, what](double seconds) { linearWait.running(what, seconds); };
    }
    const ToolRunResult r = RunToolForOutputs(cmd, outputs, out, tools, wait);
    // Asked before the result is judged, so that a run stopped by the user ends as cancelled and
    // not as a failed alignment.
    ThrowIfCancelled(observer);
    if (!r.succeeded())
        throw ToolRunError("linear pre-registration of subject " + std::to_string(number) + " (" + subjectFile(header) +
                        ") failed: " + r.message);
}

} // namespace

const char *const kFlirtMatrixName = "AtoB.mat";

Range ToolTimeoutRange()
{
    return Range::Closed(0, 1e7);
}

void RequireLinearRegistrationTool(const ToolLocations &tools)
{
    if (!FindTool("flirt", tools).empty())
        return;
    throw ToolRunError(MissingToolText("flirt", tools));
}

// Converts the matrix in steps: invert it, swap the first two axes, go from millimetres to voxels,
// invert again, then split the result into a linear part and a pair of matching points. It returns
// 1 on success; failures to read or write the files leave as exceptions.
int FSLMat2MyMat(const char *matrixFile, const char *outputFile, float rx, float ry, float rz, float sx,
                 float sy, float sz)
{
    MatrixOwner F(4, 4);
    readFlirtMatrix(matrixFile, F);

    // Reference millimetres to subject millimetres.
    MatrixOwner G(4, 4);
    Mat_Inverse(F, G);

    // Our first volume axis is the header's second dimension and vice versa.
    const int swapAxis[4] = {1, 0, 2, 3};
    MatrixOwner H(4, 4);
    // Rows and columns are both swapped, since input and output coordinates change their order
    // alike: H[0][1] comes from G[1][0], and the translation H[0][3] from G[1][3].
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            H->data[i][j] = G->data[swapAxis[i]][swapAxis[j]];
    // The bottom row is copied without the swap; in an affine matrix it is 0 0 0 1, where swapping
    // the first two columns changes nothing.
    for (int j = 0; j < 4; ++j)
        H->data[3][j] = G->data[3][j];

    std::printf("Matrix before transforming to my format:");
    Mat_Print(H);

    // Millimetres to voxels: rows by the subject's voxel size, the linear
    // columns by the reference's; the translation column stays in subject rows.
    const double s[3] = {sx, sy, sz};
    const double r[3] = {rx, ry, rz};
    // Takes in the translation column as well: 10 mm with subject voxels of 2 mm become 5 voxels.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            H->data[i][j] /= s[i];
    // Stops before the translation column, which is not multiplied by a reference coordinate. With
    // reference voxels of 1.5 mm and subject voxels of 3 mm, a linear entry of 1 ends as 0.5: one
    // reference voxel is half a subject voxel.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H->data[i][j] *= r[j];

    // Subject voxels to reference voxels.
    MatrixOwner K(4, 4);
    Mat_Inverse(H, K);

    MatrixOwner L(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            L->data[i][j] = K->data[i][j];
    // c1 is a fixed point in subject voxels and c2 is where K takes it, c2 = L * c1 + translation.
    // Together they carry the translation: a reader gets the subject voxel as Linv * (r - c2) + c1
    // for a reference voxel r. With L the identity and a translation of (3, 0, 0), c2 is (131,
    // 128, 62). Both points have to be written with the same matrix.
    float c1[3] = {128.0f, 128.0f, 62.0f};
    float Lc1[3];
    Mat_times_Vector(Lc1, L, c1);
    float c2[3];
    for (int i = 0; i < 3; ++i)
        c2[i] = static_cast<float>(static_cast<double>(Lc1[i]) + K->data[i][3]);

    MatrixOwner Linv(3, 3);
    Mat_Inverse(L, Linv);

    std::printf("Matrix at my format:");
    Mat_Print(Linv);
    std::fflush(stdout);

    writeLinearMat(outputFile, Linv, c1, c2);
    return 1;
}

std::vector<std::string> GroupwiseLinearPreRegistration(const std::vector<std::string> &headers,
                                                        const ToolOutput &out, const ToolLocations &tools,
                                                        RunObserver *observer, const LinearToolWait &wait)
{
    std::vector<std::string> aligned;
    // Comes first because headers[0] is read just below.
    if (headers.empty())
        return aligned;
    float ref[3];
    readVoxelSize(headers[0], ref);
    // Starts at the first subject, which is aligned to itself, so that every subject has an
    // aligned image and a matrix file under its number.
    for (size_t n = 0; n < headers.size(); ++n) {
        const int i = static_cast<int>(n) + 1;
        float sub[3];
        readVoxelSize(headers[n], sub);
        std::string name = LinearAlignedName(headers[n]);
        ToolCommand cmd = FormatToolCommand(ToolForm::A1, {headers[0], headers[n], name});
        out.toPanel(cmd.line);
        alignSubject(cmd, i, headers[n], name, true, out, tools, observer, wait);
        // Has to follow each run directly: all runs write the matrix under the same name, and the
        // next alignSubject removes it.
        FSLMat2MyMat(kFlirtMatrixName, LinearMatName(i).c_str(), ref[0], ref[1], ref[2], sub[0], sub[1], sub[2]);
        aligned.push_back(name);
    }
    return aligned;
}

std::vector<std::string> GroupMeanLinearPreRegistration(const std::vector<std::string> &headers,
                                                        const ToolOutput &out, const ToolLocations &tools,
                                                        RunObserver *observer, const LinearToolWait &wait)
{
    std::vector<std::string> aligned;
    for (size_t n = 0; n < headers.size(); ++n) {
        std::string name = GroupMeanAlignedName(static_cast<int>(n) + 1);
        ToolCommand cmd = FormatToolCommand(ToolForm::A2, {headers[0], headers[n], name});
        out.toPanel(cmd.line);
        out.toConsole(cmd.line);
        // No matrix is asked for here, so only the aligned image has to appear for the run to
        // count.
        alignSubject(cmd, static_cast<int>(n) + 1, headers[n], name, false, out, tools, observer, wait);
        aligned.push_back(name);
    }
    return aligned;
}

std::vector<std::string> LongitudinalLinearPreRegistration(const std::vector<std::string> &timePoints,
                                                           const ToolOutput &out, const ToolLocations &tools,
                                                           RunObserver *observer, const LinearToolWait &wait)
{
    std::vector<std::string> aligned;
    for (size_t n = 0; n < timePoints.size(); ++n) {
        const std::string &entry = timePoints[n];
        std::string name = LinearAlignedName(entry);
        // The reference is the first entry of the whole list. When AlignSequencesLinearlyInto
        // passes sequences of 3 and 2 time points, all five are aligned to the first time point of
        // sequence 1.
        ToolCommand cmd = FormatToolCommand(ToolForm::A1, {timePoints[0], entry, name});
        out.toPanel(cmd.line);
        alignSubject(cmd, static_cast<int>(n) + 1, entry, name, false, out, tools, observer, wait);
        aligned.push_back(name);
    }
    return aligned;
}

std::vector<std::string> AlignSequencesLinearly(const std::vector<std::vector<std::string>> &sequences,
                                                const ToolOutput &out, const ToolLocations &tools,
                                                RunObserver *observer, const LinearToolWait &wait)
{
    return AlignSequencesLinearlyInto(".", sequences, out, tools, observer, wait);
}

std::vector<std::string> AlignSequencesLinearlyInto(const std::string &folder,
                                                    const std::vector<std::vector<std::string>> &sequences,
                                                    const ToolOutput &out, const ToolLocations &tools,
                                                    RunObserver *observer, const LinearToolWait &wait)
{
    std::vector<std::string> flat;
    for (const auto &s : sequences)
        flat.insert(flat.end(), s.begin(), s.end());
    // With an empty folder no links are made and the headers are used as given. Otherwise the
    // aligned names derive from the links and not from the original files.
    const std::vector<std::string> aligned = LongitudinalLinearPreRegistration(
        folder.empty() ? flat : LinkLinearInputsInto(folder, flat), out, tools, observer, wait);
    std::vector<std::vector<std::string>> grouped;
    size_t k = 0;
    for (const auto &s : sequences) {
        // Cuts the flat result back into sequences: sizes 3 and 2 take entries 0 to 2 and 3 to 4.
        // This relies on one aligned name per input, in input order.
        grouped.emplace_back(aligned.begin() + static_cast<std::ptrdiff_t>(k),
                             aligned.begin() + static_cast<std::ptrdiff_t>(k + s.size()));
        k += s.size();
    }
    try {
        SequenceRules rules;
        // Beside their headers, aligned images of one file name lie apart.
        rules.distinctFileNames = !folder.empty();
        // Called for its checks alone; the group it returns is dropped. A fault found here lies in
        // the files the tool wrote, so it is passed on as a FileError, under the name flirt when
        // no single file is to blame.
        ReadSequences(grouped, rules);
    } catch (const GroupInputError &e) {
        throw FileError(e.path().empty() ? std::string("flirt") : e.path(),
                        std::string("linear pre-registration failed: ") + e.what());
    }
    return aligned;
}

std::vector<std::vector<std::string>> LinearAlignedLinkNames(const std::vector<std::vector<std::string>> &sequences)
{
    namespace fs = std::filesystem;
    std::vector<std::vector<std::string>> names;
    // Runs on across the sequences without restarting, because LinkLinearInputsInto numbers the
    // flat list: with sequences of 3 and 2, the second one gets 4 and 5. The names are only worked
    // out, nothing is created, so both functions must be changed together.
    int i = 0;
    for (const auto &s : sequences) {
        names.emplace_back();
        for (const std::string &h : s)
            names.back().push_back(LinearAlignedName(
                (fs::path(kLinearInputDirectory) / (LinearInputLinkStem(++i, fs::path(h).stem().string()) + ".hdr"))
                    .string()));
    }
    return names;
}

std::vector<std::string> LinkLinearInputs(const std::vector<std::string> &headers)
{
    return LinkLinearInputsInto(".", headers);
}

std::vector<std::string> LinkLinearInputsInto(const std::string &folder, const std::vector<std::string> &headers)
{
    namespace fs = std::filesystem;
    // For "." the folder is left out of the path, so the link paths match those that
    // LinearAlignedLinkNames builds.
    const fs::path linkDir = folder == "." ? fs::path(kLinearInputDirectory) : fs::path(folder) / kLinearInputDirectory;
    fs::create_directories(linkDir);
    std::vector<std::string> linked;
    for (size_t i = 0; i < headers.size(); ++i) {
        // Made absolute because a relative link target would be looked up from the folder of the
        // link, not from the working directory.
        const fs::path header = fs::absolute(headers[i]);
        const std::string stem = LinearInputLinkStem(static_cast<int>(i) + 1, header.stem().string());
        const fs::path hdrLink = linkDir / (stem + ".hdr");
        const fs::path imgLink = linkDir / (stem + ".img");
        // Header and image are linked under the same stem, so the image is found beside the
        // header's link.
        for (const auto &[link, target] : {std::make_pair(hdrLink, header),
                                           std::make_pair(imgLink, fs::path(ImagePathFromHeader(header.string())))}) {
            std::error_code ec;
            // Clears a link left by an earlier run, as create_symlink fails on an existing name;
            // only the link goes, not the file it points to. An error here is passed over, because
            // a name still in place makes the next call throw.
            fs::remove(link, ec);
            fs::create_symlink(target, link);
        }
        linked.push_back(hdrLink.string());
    }
    return linked;
}
