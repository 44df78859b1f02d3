// Brain-like phantoms: the bundled sample group, test fixtures and benchmark input.
//
// One common anatomy is defined analytically in millimetres (x anterior-posterior,
// y left-right, z inferior-superior, origin at the centre of the grid):
//   - an egg-shaped ellipsoidal brain filling about 70% of the field of view,
//     wrapped in a thin layer of CSF (10);
//   - a folded cortex: a grey-matter ribbon (150) about 3 mm thick that follows the
//     outer surface and lines the walls of CSF-filled sulci (10) reaching 7-24 mm deep
//     into the white matter (250), plus an interhemispheric fissure;
//   - deep grey nuclei (150) on both sides near the centre;
//   - two crescent-shaped lateral ventricles (50) left and right of the midline.
// Because the anatomy lives in millimetres, the same seed gives the same brain on
// every grid; only the sampling changes.
//
// Every subject is the common anatomy seen through its own smooth, invertible
// transform: a cubic B-spline displacement (control spacing 40 mm) followed by a
// small affine (a few degrees, a few per cent, a few millimetres). Subject labels are
// evaluated analytically at the transformed positions, never resampled.
//
// The true field of a subject ("<name>_true.field", raw, no header, voxel units,
// one Fvector3d per voxel in the raw-volume order) lives on the SUBJECT's grid: the
// vector d stored at subject voxel v carries v to the point v + d of the common
// anatomy's grid that shows the same anatomical point. Pulling the common anatomy
// through it, WarpLabelVolume(common, field), therefore warps the common anatomy onto
// the subject; it is the subject-to-common kind of field of the groupwise engines
// (defined on the subject's grid, pointing into the common space). The warped
// anatomy equals the subject's labels wherever no tissue boundary passes within
// half a voxel of the sampled point: nearest-neighbour rounding is the only
// difference, so the two agree on the large majority of voxels, and every subject
// label is found among the eight common-anatomy voxels around v + d except where a
// structure thinner than a voxel slips between them.
//
// Longitudinal sequences: each sequence is its own subject transform of the common
// anatomy; its time points add a slight repositioning and a growing atrophy
// (enlarging ventricles, widening sulci, thinning cortex, a slightly smaller brain).
// A time point's true field maps it to the common anatomy at baseline state; the
// atrophy is a change of the anatomy itself and is not part of the field.
//
// Randomness comes from std::mt19937 (whose output sequence is fixed by the C++
// standard) through distributions implemented here, and per-voxel noise from a
// counter-based hash, so the output is byte-identical on every platform and for
// every OpenMP thread count.
#pragma once

#include "mvcd.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Size and voxel size of a phantom grid. Volumes are v[z][x][y]; X = header dim 1,
// Y = header dim 2, Z = slices.
struct PhantomGrid {
    int X = 128, Y = 128, Z = 64;
    float vx = 1.875f, vy = 1.875f, vz = 3.0f;

    static PhantomGrid defaultSize();  // 128 x 128 x 64, 1.875 x 1.875 x 3.0 mm
    static PhantomGrid fullSize();     // 256 x 256 x 124, 0.9375 x 0.9375 x 1.5 mm
    // Any size: the field of view of the default grid (240 x 240 x 192 mm) is kept.
    static PhantomGrid withSize(int X, int Y, int Z);
    long long voxels() const { return static_cast<long long>(X) * Y * Z; }
};

// Random numbers with explicitly implemented distributions (platform independent).
class PhantomRandom {
public:
    explicit PhantomRandom(uint64_t seed);
    double uniform();                      // [0, 1), 53 bits
    double uniform(double lo, double hi);  // [lo, hi)
    double gaussian();                     // standard normal (Box-Muller)
    double sign();                         // -1 or +1
private:
    std::mt19937 gen_;
};

// Mixes a seed with a stream number (splitmix64); used to derive independent streams.
uint64_t PhantomMix(uint64_t seed, uint64_t stream);

// State of the anatomy at one time point (baseline: all defaults).
struct AnatomyState {
    double ventricleScale = 1.0;  // multiplies the ventricles' cross-section radii
    double brainScale = 1.0;      // multiplies the brain's semi-axes
    double sulcusWidening = 0.0;  // mm added to the half-width of every sulcus
    double cortexThinning = 0.0;  // mm taken from the cortical ribbon
    // The state of time point tp (1-based) of a sequence.
    static AnatomyState atTimePoint(int tp);
};

// The common anatomy: an analytic label function in millimetres.
class PhantomAnatomy {
public:
    explicit PhantomAnatomy(uint64_t seed);
    // Label (0, 10, 50, 150, 250) at a point (mm, anatomy coordinates).
    unsigned char labelAt(double x, double y, double z, const AnatomyState &state) const;

    // Anatomy parameters (mm); public for tests and diagnostics.
    double ax, ay, az;         // brain semi-axes
    double csfLayer;           // CSF around the brain
    double cortex;             // grey-matter ribbon thickness
    double sulcusHalfWidth;    // half-width of the CSF in a sulcus
    double sulcusDepthMin, sulcusDepthMax;
    struct Wave { double kx, ky, kz, phase; };
    std::vector<Wave> folds;   // the sulcal sheets are the zero set of their sum
    std::vector<Wave> depthWaves;  // vary the sulcal depth over the brain
    double bendPhase[3];       // how the sulci bend with depth
    double fissureOffset;      // midline offset of the interhemispheric fissure
    struct Ellipsoid { double cx, cy, cz, rx, ry, rz; };
    std::vector<Ellipsoid> nuclei;
    double ventX, ventZ, ventHalfLength, ventGap, ventSpread, ventDrop, ventRy, ventRz;
private:
    double ventricleDistance(double x, double y, double z, double scale) const;
};

// A subject's transform from its own grid (mm, centred) to the anatomy (mm).
class SubjectTransform {
public:
    SubjectTransform();  // identity
    // A pure translation by (tx, ty, tz) mm: subject point p shows anatomy point p + t.
    static SubjectTransform shift(double tx, double ty, double tz);
    // Random deformation: B-spline coefficients with standard deviation
    // deformationMm (clamped to keep the map invertible) and an affine part scaled
    // by affineScale (1: rotations up to 4 degrees, scaling up to 4%, 2-5 mm shifts).
    static SubjectTransform random(uint64_t seed, double deformationMm, double affineScale);
    // Adds a rigid repositioning applied before this transform (rotation up to
    // maxDegrees, shift up to maxMm per axis).
    void addRepositioning(uint64_t seed, double maxDegrees, double maxMm);
    // Puts the head at its own position in the scanner, applied before this
    // transform: a rotation about every axis and a shift along every axis, each of
    // 40 to 100% of degrees / mm with a random sign (so every subject is clearly
    // moved, unlike a repositioning that may come out near zero).
    void addHeadPose(uint64_t seed, double degrees, double mm);
    void map(double px, double py, double pz, double &qx, double &qy, double &qz) const;
private:
    static constexpr int kNodes = 12;           // control nodes per axis
    static constexpr double kSpacing = 40.0;    // mm
    static constexpr double kOrigin = -200.0;   // mm, position of node 0
    std::vector<double> coef_;                  // kNodes^3 x 3, empty when none
    double A_[3][3];
    double t_[3];
    double pre_[3][3];
    double preT_[3];
};

struct PhantomGroupOptions {
    PhantomGrid grid;
    int subjects = 8;
    uint64_t seed = 1;
    int sequences = 0;
    int timepoints = 3;
    double deformationMm = 5.0;  // standard deviation of the B-spline coefficients
    double affineScale = 1.0;
    // Head poses of the subjects (not of sequences): 0 for none.
    double poseDegrees = 0.0;
    double poseMm = 0.0;
};

// Generates the volumes of one sample group. All volumes are UCalloc3d(X, Y, Z)
// (release with UCfree3d(v, Z, X)); fields are Fvector3dalloc3d(X, Y, Z).
class PhantomGenerator {
public:
    explicit PhantomGenerator(const PhantomGroupOptions &options);

    const PhantomGroupOptions &options() const { return opt_; }
    const PhantomAnatomy &anatomy() const { return anatomy_; }

    unsigned char ***commonLabels() const;
    unsigned char ***subjectLabels(int subject) const;          // 1-based
    Fvector3d ***subjectField(int subject) const;
    unsigned char ***sequenceLabels(int sequence, int timepoint) const;  // 1-based
    Fvector3d ***sequenceField(int sequence, int timepoint) const;
    // Grey values for a label volume: tissue intensities, partial-volume blur,
    // a smooth multiplicative bias field and Gaussian noise; stream picks the
    // bias field and the noise.
    unsigned char ***intensityFor(unsigned char ***labels, uint64_t stream) const;

    SubjectTransform subjectTransform(int subject) const;
    SubjectTransform sequenceTransform(int sequence, int timepoint) const;

    // The true field of a transform (see the top of this file), and label volumes:
    // every voxel takes the anatomy's label at the point its field entry names, so
    // labels and field always agree to the field's single precision.
    Fvector3d ***field(const SubjectTransform &t) const;
    unsigned char ***render(const SubjectTransform &t, const AnatomyState &state) const;
    unsigned char ***renderThrough(Fvector3d ***field, const AnatomyState &state) const;

    // Writes the group into dir (which must exist): common_seg, subjectNN_seg/_t1/_true.field,
    // subjects_seg.txt, subjects_t1.txt and, with sequences, seqK_tpT_* and seqK_seg.txt.
    // report receives one summary line per file group. Throws FileError on failure.
    void writeGroup(const std::string &dir, const std::function<void(const std::string &)> &report) const;

private:
    PhantomGroupOptions opt_;
    PhantomAnatomy anatomy_;
};

// Writes dir/stem.hdr (type CHAR, the grid's size and voxel size) and dir/stem.img.
void WriteSampleVolume(const std::string &dir, const std::string &stem, unsigned char ***v, const PhantomGrid &g);
// Writes the lines, each followed by a newline.
void WriteSampleList(const std::string &path, const std::vector<std::string> &lines);
// "WM 7.25%, GM 4.65%, ventricles 0.16%, CSF 2.86%" of the grid's voxels.
std::string TissueSummary(unsigned char ***labels, const PhantomGrid &g);

// Tissue counts of a label volume.
struct TissueCounts {
    long long background = 0, csf = 0, ventricle = 0, grey = 0, white = 0, other = 0;
};
TissueCounts CountTissues(unsigned char ***labels, int X, int Y, int Z);
