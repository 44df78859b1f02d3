/*
 * Gives tool tests their input, runs the tool and measures its output. PhantomValue, sampled
 * through MakeImage, makes a TestImage that WriteUCharImage puts on disk; RunTool then starts a
 * tool in a chosen folder, and ReadUCharImage or ReadMetaField loads the result. WarpImage,
 * MeanSquaredDifference and MinJacobian judge it without the tools' own code. Images and fields
 * store i fastest, and a field keeps its three components side by side for each voxel.
 */
#include "ToolFixtures.h"

#include "AnalyzeFileIO.h"
#include "common.h"
#include "mvcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#ifndef ORVANE_TOOLS_DIR
#error "ORVANE_TOOLS_DIR must name the folder of the built tools"
#endif

ToolRun RunTool(const std::string &tool, const std::vector<std::string> &args, const std::string &workingDir)
{
    const std::string exe = std::string(ORVANE_TOOLS_DIR) + "/" + tool;
    const std::string log = workingDir + "/." + tool + ".log";
    std::vector<std::string> words;
    words.push_back(exe);
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer to the strings in words, which must stay unchanged until the spawn
    // returns.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 makes both streams share one file offset, so they interleave;
    // opening the log twice would let them overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Actions run in the order added. The log is opened before the directory changes, so a
    // relative workingDir names the same file for the child and for ReadTextFile below. The
    // program path is resolved after the change, so the tools folder should be absolute.
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    pid_t pid = 0;
    ToolRun run;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The status stays -1 and the text tells the
    // test why nothing ran.
    if (rc != 0) {
        run.out = "cannot start " + exe;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadTextFile(log);
    return run;
}

namespace {

// A distance of -0.5 gives 1, 0 gives 0.5, 0.2 gives 0.3 and 0.5 gives 0.
double Ramp(double signedDistance)
{
    // 1 well inside, 0 well outside, linear over one millimetre.
    return std::clamp(0.5 - signedDistance, 0.0, 1.0);
}

// Approximate signed distance (mm) to an ellipsoid surface.
double EllipsoidDistance(double x, double y, double z, double cx, double cy, double cz, double rx, double ry,
                         double rz)
{
    const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
    // r is 1 on the surface. Scaling by the smallest radius is exact for a sphere but short along
    // longer axes: with radii 11, 13 and 9, a point 1.3 mm beyond the y tip has r = 1.1 and yields
    // 0.9 mm.
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    return (r - 1.0) * std::min({rx, ry, rz});
}

}  // namespace

float PhantomValue(double x, double y, double z, const std::array<double, 3> &c)
{
    const double head = Ramp(EllipsoidDistance(x, y, z, c[0], c[1], c[2], 11.0, 13.0, 9.0));
    const double white = Ramp(EllipsoidDistance(x, y, z, c[0] + 1.0, c[1] - 1.0, c[2], 7.0, 8.5, 5.5));
    const double ventL = Ramp(EllipsoidDistance(x, y, z, c[0] - 2.5, c[1] + 1.5, c[2] + 0.5, 1.8, 4.0, 2.0));
    const double ventR = Ramp(EllipsoidDistance(x, y, z, c[0] + 3.0, c[1] + 2.5, c[2] - 0.5, 1.6, 3.0, 2.2));
    const double blob = Ramp(EllipsoidDistance(x, y, z, c[0] - 5.0, c[1] - 7.0, c[2] + 3.0, 2.5, 2.5, 2.5));
    // Each later step moves v towards its target by the weight, so order matters: a white weight
    // of 0.5 turns 150 into 200, and a full ventricle weight then replaces it with 50. Taking the
    // larger ventricle weight avoids applying it twice where they meet, and the factor head fades
    // the pocket out at the head's edge.
    double v = 150.0 * head;                 // grey matter
    v += (250.0 - v) * white;                // white matter core
    v += (50.0 - v) * std::max(ventL, ventR);  // ventricles
    v += (10.0 - v) * blob * head;           // a pocket of fluid, off centre
    return static_cast<float>(v);
}

TestImage MakeImage(std::array<int, 3> size, std::array<double, 3> spacing,
                    const std::function<float(double, double, double)> &fn)
{
    TestImage img(size, spacing);
    for (int k = 0; k < size[2]; ++k)
        for (int j = 0; j < size[1]; ++j)
            for (int i = 0; i < size[0]; ++i)
                img.at(i, j, k) = fn(i * spacing[0], j * spacing[1], k * spacing[2]);
    return img;
}

// Halves round up and the clamp comes before the cast, because converting an out-of-range float to
// a byte is undefined: 2.5 becomes 3, -4 becomes 0 and 300 becomes 255.
void WriteUCharImage(const std::string &headerPath, const TestImage &img)
{
    AnalyzeFileIO io;
    if (!io.WriteHeaderFile(headerPath.c_str(), "CHAR", img.n[0], img.n[1], img.n[2], static_cast<float>(img.sp[0]),
                            static_cast<float>(img.sp[1]), static_cast<float>(img.sp[2])))
        throw std::runtime_error("cannot write " + headerPath);
    // The workbench's volume v[z][x][y] has y fastest: y = i, x = j, z = k.
    const int X = img.n[1], Y = img.n[0], Z = img.n[2];
    UCVolume v(UCalloc3d(X, Y, Z), Z, X);
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < X; ++j)
            for (int i = 0; i < Y; ++i)
                v[k][j][i] = static_cast<unsigned char>(std::clamp(std::floor(img.at(i, j, k) + 0.5f), 0.0f, 255.0f));
    WriteUCImg(ImagePathFromHeader(headerPath).c_str(), v, X, Y, Z);
}

TestImage ReadUCharImage(const std::string &headerPath, int *datatype)
{
    AnalyzeFileIO io;
    dsr h;
    io.ReadHeaderFile(headerPath.c_str(), &h);
    int x, y, z, type;
    float vx, vy, vz;
    io.GetImageSize(&h, &x, &y, &z);
    io.GetImageResolution(&h, &vx, &vy, &vz);
    io.GetImageType(&h, &type);
    // The type is only reported; the data is read as unsigned bytes whatever it says, so a test
    // that cares must check it.
    if (datatype)
        *datatype = type;
    TestImage img({x, y, z}, {vx, vy, vz});
    UCVolume v(UCalloc3d(y, x, z), z, y);
    ReadUCImg(ImagePathFromHeader(headerPath).c_str(), v, y, x, z);
    for (int k = 0; k < z; ++k)
        for (int j = 0; j < y; ++j)
            for (int i = 0; i < x; ++i)
                img.at(i, j, k) = v[k][j][i];
    return img;
}

void WriteMetaField(const std::string &mhdPath, const TestField &f)
{
    // Expects a four-character ending: "out/f.mhd" gives "out/f.raw", and the header names just
    // "f.raw", so the pair can move together.
    const std::string rawPath = mhdPath.substr(0, mhdPath.size() - 4) + ".raw";
    const std::string rawName = rawPath.substr(rawPath.find_last_of('/') + 1);
    std::ofstream h(mhdPath);
    h << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
      << "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 0 0 0\n"
      << "CenterOfRotation = 0 0 0\nElementSpacing = " << f.sp[0] << " " << f.sp[1] << " " << f.sp[2] << "\n"
      << "DimSize = " << f.n[0] << " " << f.n[1] << " " << f.n[2] << "\n"
      << "ElementNumberOfChannels = 3\nElementType = MET_FLOAT\nElementDataFile = " << rawName << "\n";
    std::ofstream r(rawPath, std::ios::binary);
    // Floats go out in the machine's own byte order, which agrees with the header only on a
    // little-endian host.
    r.write(reinterpret_cast<const char *>(f.u.data()), static_cast<std::streamsize>(f.u.size() * sizeof(float)));
}

TestField ReadMetaField(const std::string &mhdPath)
{
    std::ifstream h(mhdPath);
    if (!h)
        throw std::runtime_error("cannot open " + mhdPath);
    TestField f;
    std::string line, dataFile;
    int channels = 0;
    std::string type;
    while (std::getline(h, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // Turns "DimSize " into "DimSize"; for a blank key npos + 1 wraps to 0 and the whole key
        // is erased.
        key.erase(key.find_last_not_of(' ') + 1);
        std::istringstream value(line.substr(eq + 1));
        if (key == "DimSize")
            value >> f.n[0] >> f.n[1] >> f.n[2];
        else if (key == "ElementSpacing")
            value >> f.sp[0] >> f.sp[1] >> f.sp[2];
        else if (key == "ElementNumberOfChannels")
            value >> channels;
        else if (key == "ElementType")
            value >> type;
        else if (key == "ElementDataFile")
            value >> dataFile;
    }
    // Absent keys leave channels at 0 and type empty, so they are rejected here as well.
    if (channels != 3 || type != "MET_FLOAT")
        throw std::runtime_error(mhdPath + ": not a float vector field");
    const std::string dir = mhdPath.substr(0, mhdPath.find_last_of('/') + 1);
    std::ifstream r(dir + dataFile, std::ios::binary);
    f.u.resize(static_cast<size_t>(f.n[0]) * f.n[1] * f.n[2] * 3);
    r.read(reinterpret_cast<char *>(f.u.data()), static_cast<std::streamsize>(f.u.size() * sizeof(float)));
    // Catches a missing data file as well as a short one; surplus bytes go unnoticed.
    if (!r)
        throw std::runtime_error(mhdPath + ": short data file");
    return f;
}

TestImage WarpImage(const TestImage &img, const TestField &f)
{
    TestImage out(f.n, f.sp);
    for (int k = 0; k < f.n[2]; ++k)
        for (int j = 0; j < f.n[1]; ++j)
            for (int i = 0; i < f.n[0]; ++i) {
                const float *u = &f.u[3 * f.index(i, j, k)];
                // Position in voxels of img, which may have another grid than the field: i = 4 at
                // 1.5 mm with u = 3 mm is 9 mm, or 4.5 voxels of 2 mm.
                const double q[3] = {(i * f.sp[0] + u[0]) / img.sp[0], (j * f.sp[1] + u[1]) / img.sp[1],
                                     (k * f.sp[2] + u[2]) / img.sp[2]};
                int i0[3];
                double t[3];
                bool inside = true;
                for (int a = 0; a < 3; ++a) {
                    // The small tolerance keeps border voxels that rounding pushes just outside.
                    if (q[a] < -1e-6 || q[a] > img.n[a] - 1 + 1e-6) {
                        inside = false;
                        break;
                    }
                    // Stopping at n - 2 keeps the upper neighbour in range: with 10 voxels, q = 9
                    // gives i0 = 8 and t = 1.
                    i0[a] = std::min(std::max(static_cast<int>(std::floor(q[a])), 0), img.n[a] - 2);
                    t[a] = q[a] - i0[a];
                }
                if (!inside)
                    continue;
                double s = 0.0;
                for (int c = 0; c < 8; ++c) {
                    // The bits of c pick the corner: c = 5 is di = 1, dj = 0, dk = 1. The eight
                    // weights sum to 1.
                    const int di = c & 1, dj = (c >> 1) & 1, dk = (c >> 2) & 1;
                    const double w = (di ? t[0] : 1 - t[0]) * (dj ? t[1] : 1 - t[1]) * (dk ? t[2] : 1 - t[2]);
                    // On an axis one voxel long, q = 0 gives i0 = -1 and t = 1; the zero weight
                    // then keeps index -1 from being read.
                    if (w != 0.0)
                        s += w * img.at(i0[0] + di, i0[1] + dj, i0[2] + dk);
                }
                out.at(i, j, k) = static_cast<float>(s);
            }
    return out;
}

// Pairs voxels by storage position and ignores size and spacing, so both images need the same
// grid. Two empty images give NaN.
double MeanSquaredDifference(const TestImage &a, const TestImage &b)
{
    double s = 0.0;
    for (size_t e = 0; e < a.v.size(); ++e) {
        const double d = static_cast<double>(a.v[e]) - b.v[e];
        s += d * d;
    }
    return s / static_cast<double>(a.v.size());
}

double MinJacobian(const TestField &f)
{
    double lowest = std::numeric_limits<double>::max();
    for (int k = 0; k < f.n[2]; ++k)
        for (int j = 0; j < f.n[1]; ++j)
            for (int i = 0; i < f.n[0]; ++i) {
                const int p[3] = {i, j, k};
                double J[3][3];
                for (int a = 0; a < 3; ++a) {
                    int lo[3] = {i, j, k}, hi[3] = {i, j, k};
                    // At a border the difference becomes one-sided and h shrinks from two spacings
                    // to one; an axis of one voxel has h = 0 and counts as no change.
                    lo[a] = std::max(p[a] - 1, 0);
                    hi[a] = std::min(p[a] + 1, f.n[a] - 1);
                    const double h = (hi[a] - lo[a]) * f.sp[a];
                    for (int c = 0; c < 3; ++c) {
                        const double du = h > 0.0 ? (f.u[3 * f.index(hi[0], hi[1], hi[2]) + c] -
                                                     f.u[3 * f.index(lo[0], lo[1], lo[2]) + c]) / h
                                                  : 0.0;
                        // The identity comes from p in p + u(p): a zero field has determinant 1,
                        // and u shrinking x by a quarter gives 0.75. Zero or less means the map
                        // folds.
                        J[c][a] = (c == a ? 1.0 : 0.0) + du;
                    }
                }
                const double det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                                   J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                                   J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
                lowest = std::min(lowest, det);
            }
    return lowest;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadTextFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
