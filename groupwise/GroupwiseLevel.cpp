// The level procedure shared by every groupwise face, as a sequence of
// phases: read and down-sample, brain points, previous level's fields,
// attributes, driving voxels, then per iteration correspondence, dense field,
// mean removal and inversion, and at the end writing. Each phase computes on
// this process's data, and keeps its own time; the exchanges with the other
// processes lie between the phases (shareAttributes, shareInverses), between
// the steps of the mean removal (the running sum), and between the subjects
// in the loops that stream one subject at a time through reading (each level
// volume, and carryPreviousField) and writing (atRoot).
//
// A level spread over several processes (processGroup()): every process holds
// every subject's attribute row and common-to-subject field, and its own
// subjects' volumes, subject-to-common fields and driving voxels. Within an
// iteration a subject's update reads only the others' state of the previous
// step, so each process updates its share and the new state moves exactly
// where another subject's is read next:
//   - reading: the root reads every subject and sends its level volume to
//     every process (the brain points cover the tissue of all subjects);
//   - previous level's fields: the root reads them; every process up-samples
//     every common-to-subject field, the owner its subject-to-common field;
//   - attributes: computed by the owner, then sent to every process;
//   - correspondence, dense field, inversion: each process its own subjects;
//   - mean removal: the sum over the subjects passes through the processes
//     in rank order (the same sum in the same order as one process makes);
//   - after the inversion: every new common-to-subject field to every process
//     (after the last iteration to the root only);
//   - writing: the owners send their subjects' subject-to-common fields and
//     warped volumes to the root, which writes every file.
// With one process every exchange is a no-op.
#include "GroupwiseLevel.h"

#include "GroupwiseEngine.h"
#include "OutputNames.h"

#include "BrainPointIndex.h"

#include "common.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A volume in one block ([z][x][y], y fastest) with the row pointers the
// volume interfaces take: one block can be read, written and sent whole.
template <class T>
class FlatVolume {
public:
    FlatVolume() = default;
    FlatVolume(int X, int Y, int Z)
        : data_(static_cast<size_t>(X) * Y * Z), rows_(static_cast<size_t>(Z) * X), slices_(static_cast<size_t>(Z))
    {
        for (int z = 0; z < Z; ++z) {
            for (int x = 0; x < X; ++x)
                rows_[static_cast<size_t>(z) * X + x] = data_.data() + (static_cast<size_t>(z) * X + x) * Y;
            slices_[z] = rows_.data() + static_cast<size_t>(z) * X;
        }
    }
    T ***get() { return slices_.data(); }
    operator T ***() { return get(); }
    T *data() { return data_.data(); }
    size_t bytes() const { return data_.size() * sizeof(T); }

private:
    std::vector<T> data_;
    std::vector<T *> rows_;
    std::vector<T **> slices_;
};

// Per-subject rows over the brain points in one block, in subject order: the
// rows of the subjects `held` (every subject, or this process's share); the
// others are null.
template <class T>
class SubjectRows {
public:
    SubjectRows() = default;
    SubjectRows(int subjects, int n, SubjectShare held)
        : data_(static_cast<size_t>(held.count) * n), rows_(static_cast<size_t>(subjects), nullptr)
    {
        for (int i = held.first; i < held.end(); ++i)
            rows_[i] = data_.data() + static_cast<size_t>(i - held.first) * n;
    }
    T **rows() { return rows_.data(); }
    T *operator[](int i) const { return rows_[i]; }
    void *block() { return data_.data(); }

private:
    std::vector<T> data_;
    std::vector<T *> rows_;
};

// Label volumes of this process's subjects (null for the others).
struct LabelVolumes {
    std::vector<unsigned char ***> v;
    int Z = 0, X = 0;
    ~LabelVolumes()
    {
        for (auto *p : v)
            if (p)
                UCfree3d(p, Z, X);
    }
};

// The running sum of the subjects before this process's, from the previous
// process (zero on the first).
void ReceiveRunningSum(ProcessGroup &group, std::vector<Fvector3d> &sum)
{
    const int me = group.rank();
    if (me > 0)
        group.receive(sum.data(), sizeof(Fvector3d) * sum.size(), me - 1);
    else
        std::fill(sum.begin(), sum.end(), Fvector3d{0.0f, 0.0f, 0.0f});
}

void AddSubjects(std::vector<Fvector3d> &sum, Fvector3d *const *s2c, const SubjectShare &mine)
{
    const size_t n = sum.size();
    for (int i = mine.first; i < mine.end(); ++i) {
        const Fvector3d *d = s2c[i];
        for (size_t k = 0; k < n; ++k) {
            sum[k].x += d[k].x;
            sum[k].y += d[k].y;
            sum[k].z += d[k].z;
        }
    }
}

// The last process turns the complete sum into the mean; the others pass the
// running sum on.
void PassRunningSumOn(ProcessGroup &group, std::vector<Fvector3d> &sum, int S)
{
    const int me = group.rank();
    if (me < group.size() - 1) {
        group.send(sum.data(), sizeof(Fvector3d) * sum.size(), me + 1);
        return;
    }
    for (Fvector3d &m : sum) {
        m.x /= static_cast<float>(S);
        m.y /= static_cast<float>(S);
        m.z /= static_cast<float>(S);
    }
}

void SubtractFromSubjects(Fvector3d *const *s2c, const SubjectShare &mine, const std::vector<Fvector3d> &mean)
{
    const size_t n = mean.size();
    for (int i = mine.first; i < mine.end(); ++i) {
        Fvector3d *d = s2c[i];
        for (size_t k = 0; k < n; ++k) {
            d[k].x -= mean[k].x;
            d[k].y -= mean[k].y;
            d[k].z -= mean[k].z;
        }
    }
}

// The level volume of one subject: every s-th voxel of the full volume.
void DownsampleToLevel(unsigned char ***full, int s, unsigned char ***level, int Xl, int Yl, int Zl)
{
    for (int z = 0; z < Zl; ++z)
        for (int x = 0; x < Xl; ++x)
            for (int y = 0; y < Yl; ++y)
                level[z][x][y] = full[z * s][x * s][y * s];
}

} // namespace

void RemoveGroupMean(ProcessGroup &group, Fvector3d *const *s2c, const SubjectShare &mine, int S, int n,
                     std::vector<Fvector3d> &sum)
{
    sum.resize(static_cast<size_t>(n));
    ReceiveRunningSum(group, sum);
    AddSubjects(sum, s2c, mine);
    PassRunningSumOn(group, sum, S);
    group.broadcast(sum.data(), sizeof(Fvector3d) * sum.size(), group.size() - 1);
    SubtractFromSubjects(s2c, mine, sum);
}

// ---------------------------------------------------------------------------
// The working state of one level

class GroupwiseEngine::Level {
public:
    Level(GroupwiseEngine &engine, Definition_of_Groupwise *record, char **names);
    ~Level();
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;

    int iterations() const { return T_; }
    // The driving voxels are chosen again once the previous iteration's ratio exceeds 0.5.
    bool reselectionDue() const { return previousRatio_ > 0.5f; }

    // Phases, in the order of a level (the share* ones only move state
    // between the processes).
    void allocate();
    void readSubjects();
    void findBrainPoints();
    void readPreviousFields();
    void computeAttributes();
    void chooseDrivingVoxels(int iteration); // < 0: before the first iteration
    void checkDrivingVoxels();
    void keepLabelsOnBrainPoints();
    void shareAttributes(); // every subject's attributes to every process
    void startIteration(int iteration);
    void findCorrespondence();
    void buildDenseField();
    void removeMean();
    void invert();
    void shareInverses(); // every new common-to-subject field to every process
    void endIteration();
    void write();

private:
    // Status lines (the check before any work runs the start of level 0 silently).
    void status(const char *text);
    // Reading: the root reads subject i; its level volume goes to every
    // process, which adds its tissue and keeps it when it owns the subject.
    void readSubject(int i, FlatVolume<unsigned char> &full, FlatVolume<unsigned char> &level);
    void keepSubject(int i, FlatVolume<unsigned char> &level);
    // The previous level's field of subject i (one direction) from the root
    // to the processes that up-sample it.
    void carryPreviousField(int i, bool toCommon, FlatVolume<Fvector3d> &coarse);
    // Writing: the row of subject i from its owner, on the root (null
    // elsewhere); the root's writes, which stop at the first failure.
    const void *atRoot(int i, const void *own, void *buffer, size_t bytes);
    template <class Write>
    void rootWrites(Write &&write);
    void warpSubject(int i, bool scattered);

    GroupwiseEngine &engine_;
    ProcessGroup &group_;
    Definition_of_Groupwise *record_;
    char **names_;

    // What the exchanges of this level cost, added to the phase times at its end.
    ExchangeCounters exchangeStart_;

    // Sizes: S subjects, level L of T iterations on Xl x Yl x Zl voxels (the
    // full volume X x Y x Z), sampling step s, attribute radius R.
    int S_, L_, T_;
    int X_, Y_, Z_, Xl_, Yl_, Zl_, s_, R_;
    bool root_;
    int me_, processes_;
    SubjectShare mine_, everyone_;
    bool begun_ = false; // BeginLevel has run: EndLevel runs at the end

    LabelVolumes labels_;
    FlatVolume<unsigned char> tissue_; // 1 where any subject has a label
    FlatVolume<int> index_;
    std::vector<Ivector3d> brainPoints_;
    int n_ = 0;
    size_t rowBytes_ = 0;
    SubjectRows<ImgAttribute> attributes_;
    SubjectRows<Fvector3d> s2c_, c2s_, previous_;
    std::vector<Fvector3d> mean_;
    DrivingSet driving_;
    // The labels on the brain points, kept for the warped volumes of the finest level.
    std::vector<std::vector<unsigned char>> labelRows_;

    // The running iteration.
    int it_ = 0;
    float r_ = 0.0f, previousRatio_ = 0.0f;
    int range_ = 0;

    // Writing.
    size_t volumeBytes_ = 0;
    FlatVolume<Fvector3d> fieldVol_;
    std::vector<Fvector3d> incoming_;
    std::vector<unsigned char> warped_, incomingWarped_; // one subject's warped volume at a time
    FlatVolume<unsigned char> levelLabels_;
    std::exception_ptr writeFailure_;
};

GroupwiseEngine::Level::Level(GroupwiseEngine &engine, Definition_of_Groupwise *record, char **names)
    : engine_(engine), group_(*engine.group_), record_(record), names_(names)
{
    S_ = record->SubjectNumber;
    group_.step([&] {
        if (S_ < 1 || S_ > kMaxSubjects)
            throw std::invalid_argument("the groupwise engine handles 1 to 100 subjects");
    });
    exchangeStart_ = group_.counters;
    L_ = record->ResolutionLevel;
    T_ = record->iter[L_];
    X_ = record->ImageSizeX;
    Y_ = record->ImageSizeY;
    Z_ = record->ImageSizeZ;
    Xl_ = X_ >> (2 - L_);
    Yl_ = Y_ >> (2 - L_);
    Zl_ = Z_ >> (2 - L_);
    s_ = static_cast<int>(record->SamplingFactor);
    R_ = std::max(3, static_cast<int>(7.0 / record->SamplingFactor));
    root_ = group_.isRoot();
    me_ = group_.rank();
    processes_ = group_.size();
    engine.share_ = group_.share(S_);
    mine_ = engine.share_;
    everyone_ = SubjectShare{0, S_};
}

GroupwiseEngine::Level::~Level()
{
    if (begun_)
        engine_.EndLevel();
    GroupwisePhaseTimes &times = engine_.phaseTimes_;
    times.exchange += group_.counters.transferSeconds - exchangeStart_.transferSeconds;
    times.waiting += group_.counters.waitingSeconds - exchangeStart_.waitingSeconds;
    times.bytesReceived += group_.counters.bytesReceived - exchangeStart_.bytesReceived;
}

void GroupwiseEngine::Level::status(const char *text)
{
    if (!engine_.checkOnly_)
        engine_.ReportStatus(text);
}

// ---------------------------------------------------------------------------
// Before the iterations

void GroupwiseEngine::Level::allocate()
{
    status("Allocating Memory...");
    labels_.v.assign(static_cast<size_t>(S_), nullptr);
    labels_.Z = Zl_;
    labels_.X = Xl_;
    group_.step([&] {
        for (int i = mine_.first; i < mine_.end(); ++i)
            labels_.v[i] = UCalloc3d(Xl_, Yl_, Zl_);
        index_ = FlatVolume<int>(Xl_, Yl_, Zl_);
        brainPoints_.resize(static_cast<size_t>(Xl_) * Yl_ * Zl_);
        engine_.BeginLevel(S_);
    });
    begun_ = true;
}

void GroupwiseEngine::Level::readSubjects()
{
    status("Prepare the image attribute feature of template and subjects");
    PhaseClock clock(engine_.phaseTimes_.reading);
    FlatVolume<unsigned char> full, level;
    group_.step([&] {
        if (root_)
            full = FlatVolume<unsigned char>(X_, Y_, Z_);
        level = FlatVolume<unsigned char>(Xl_, Yl_, Zl_);
        tissue_ = FlatVolume<unsigned char>(Xl_, Yl_, Zl_);
    });
    for (int i = 0; i < S_; ++i) {
        readSubject(i, full, level);
        group_.broadcast(level.data(), level.bytes(), 0);
        keepSubject(i, level);
    }
}

void GroupwiseEngine::Level::readSubject(int i, FlatVolume<unsigned char> &full, FlatVolume<unsigned char> &level)
{
    group_.step([&] {
        if (!root_)
            return;
        const std::string img = ImagePathFromHeader(names_[i]);
        if (!engine_.checkOnly_)
            engine_.ReportReading(img.c_str());
        ReadUCImg(img.c_str(), full, X_, Y_, Z_);
        DownsampleToLevel(full, s_, level, Xl_, Yl_, Zl_);
    });
}

void GroupwiseEngine::Level::keepSubject(int i, FlatVolume<unsigned char> &level)
{
    const unsigned char *v = level.data();
    unsigned char *t = tissue_.data();
    for (size_t k = 0; k < level.bytes(); ++k)
        t[k] |= v[k] > 0 ? 1 : 0;
    if (mine_.owns(i))
        for (int z = 0; z < Zl_; ++z)
            for (int x = 0; x < Xl_; ++x)
                std::memcpy(labels_.v[i][z][x], level.get()[z][x], static_cast<size_t>(Yl_));
}

void GroupwiseEngine::Level::findBrainPoints()
{
    PhaseClock clock(engine_.phaseTimes_.attributes);
    group_.step([&] {
        unsigned char ***anyTissue = tissue_.get();
        n_ = ::SetupMaskImage(&anyTissue, 1, index_, brainPoints_.data(), Xl_, Yl_, Zl_, 5);
        tissue_ = FlatVolume<unsigned char>();
        brainPoints_.resize(static_cast<size_t>(n_));
        brainPoints_.shrink_to_fit();
        // Every process reads every subject's attributes and common-to-subject
        // field; the subject-to-common fields stay with their owners.
        attributes_ = SubjectRows<ImgAttribute>(S_, n_, everyone_);
        c2s_ = SubjectRows<Fvector3d>(S_, n_, everyone_);
        s2c_ = SubjectRows<Fvector3d>(S_, n_, mine_);
        previous_ = SubjectRows<Fvector3d>(S_, n_, mine_);
        if (S_ >= 2)
            mean_.resize(static_cast<size_t>(n_));
    });
    rowBytes_ = sizeof(Fvector3d) * static_cast<size_t>(n_);
}

void GroupwiseEngine::Level::readPreviousFields()
{
    // The root reads the previous level's fields: every process up-samples
    // every common-to-subject field, the owner its subject-to-common field.
    PhaseClock clock(engine_.phaseTimes_.reading);
    const int Xc = Xl_ / 2, Yc = Yl_ / 2, Zc = Zl_ / 2;
    FlatVolume<Fvector3d> coarse, fine;
    group_.step([&] {
        coarse = FlatVolume<Fvector3d>(Xc, Yc, Zc);
        fine = FlatVolume<Fvector3d>(Xl_, Yl_, Zl_);
    });
    for (int i = 0; i < S_; ++i) {
        for (const bool toCommon : {true, false}) {
            carryPreviousField(i, toCommon, coarse);
            if (toCommon && !mine_.owns(i))
                continue;
            UpsampleDeformationField(coarse, Xc, Yc, Zc, fine, Xl_, Yl_, Zl_, *record_);
            GatherFromVolume(toCommon ? s2c_[i] : c2s_[i], fine, brainPoints_.data(), n_);
        }
    }
}

void GroupwiseEngine::Level::carryPreviousField(int i, bool toCommon, FlatVolume<Fvector3d> &coarse)
{
    const int Xc = Xl_ / 2, Yc = Yl_ / 2, Zc = Zl_ / 2;
    const int owner = group_.ownerOf(i, S_);
    const std::string f = toCommon ? Subj2CommonFieldName(record_->OutputDirectory, i + 1)
                                   : Common2SubjFieldName(record_->OutputDirectory, i + 1);
    group_.step([&] {
        if (root_)
            ReadDeformationField(f.c_str(), coarse, Xc, Yc, Zc, false);
    });
    if (!toCommon)
        group_.broadcast(coarse.data(), coarse.bytes(), 0);
    else if (owner != 0 && root_)
        group_.send(coarse.data(), coarse.bytes(), owner);
    else if (owner != 0 && me_ == owner)
        group_.receive(coarse.data(), coarse.bytes(), 0);
}

void GroupwiseEngine::Level::computeAttributes()
{
    PhaseClock clock(engine_.phaseTimes_.attributes);
    status("Computing the geometric features using OPENMP");
    group_.step([&] {
        engine_.PrepareLevelAttributes(labels_.v.data(), attributes_.rows(), S_, brainPoints_.data(), n_, R_, Xl_,
                                       Yl_, Zl_, record_);
    });
    if (engine_.printBrainPointTotal_) {
        const int total = Xl_ * Yl_ * Zl_;
        std::printf("Total brain point number is %d (%d-->%f%%)\n", n_, total,
                    static_cast<double>(100.0f * n_ / total));
    }
}

void GroupwiseEngine::Level::chooseDrivingVoxels(int iteration)
{
    PhaseClock clock(engine_.phaseTimes_.attributes);
    if (iteration < 0) {
        status("Select the driving points.");
        driving_.resize(S_);
    }
    group_.step([&] {
        engine_.SelectDrivingPoints(iteration, previousRatio_, attributes_.rows(), S_, index_, brainPoints_.data(),
                                    n_, Xl_, Yl_, Zl_, record_, driving_);
    });
}

void GroupwiseEngine::Level::checkDrivingVoxels()
{
    PhaseClock clock(engine_.phaseTimes_.attributes);
    group_.step([&] {
        for (int i = mine_.first; i < mine_.end(); ++i) {
            const int count = driving_.counts[i];
            MatrixOwner P(4, std::max(count, 1));
            for (int k = 0; k < count; ++k) {
                const Ivector3d &v = driving_.lists[i][k];
                P->data[0][k] = v.x;
                P->data[1][k] = v.y;
                P->data[2][k] = v.z;
                P->data[3][k] = 1.0;
            }
            if (!DrivingPointsSpanSpace(P, count)) {
                int labelled = 0;
                for (int z = 0; z < Zl_; ++z)
                    for (int x = 0; x < Xl_; ++x)
                        for (int y = 0; y < Yl_; ++y)
                            labelled += labels_.v[i][z][x][y] != 0;
                throw DrivingVoxelError(i + 1, names_[i], L_, 0, T_, Xl_, Yl_, Zl_, count, labelled);
            }
        }
    });
}

void GroupwiseEngine::Level::keepLabelsOnBrainPoints()
{
    // The level volumes are needed again only for the warped volumes of the
    // finest level; every labelled voxel is a brain point, so the labels are
    // kept on the brain points until then.
    PhaseClock clock(engine_.phaseTimes_.attributes);
    labelRows_.resize(static_cast<size_t>(S_));
    for (int i = mine_.first; i < mine_.end(); ++i) {
        if (L_ == 2) {
            labelRows_[i].resize(static_cast<size_t>(n_));
            for (int k = 0; k < n_; ++k) {
                const Ivector3d &p = brainPoints_[k];
                labelRows_[i][k] = labels_.v[i][p.z][p.x][p.y];
            }
        }
        UCfree3d(labels_.v[i], Zl_, Xl_);
        labels_.v[i] = nullptr;
    }
}

void GroupwiseEngine::Level::shareAttributes()
{
    // Correspondence detection compares every subject with the others.
    PhaseClock clock(engine_.phaseTimes_.attributes);
    group_.gatherRows(attributes_.block(), sizeof(ImgAttribute) * static_cast<size_t>(n_), S_, true);
}

// ---------------------------------------------------------------------------
// One iteration

void GroupwiseEngine::Level::startIteration(int iteration)
{
    it_ = iteration;
    r_ = static_cast<float>(it_) / static_cast<float>(T_);
    const float r2 = r_ * r_;
    range_ = std::max(
        1, static_cast<int>(std::exp(-static_cast<double>(r2) * 0.5 / 0.36) * record_->search_resolution[L_]));
    char banner[256];
    std::snprintf(banner, sizeof banner,
                  "****************iter = %d: (%s)  resolution = %d  ratio_iteration = %f************", it_,
                  L_ == 0 ? "LOW" : (L_ == 1 ? "MID" : "HIGH"), range_, static_cast<double>(r_));
    engine_.ReportBanner(banner);

    const float thr = static_cast<float>((1.0f - r_) * record_->PointSimilarity + 0.001);
    engine_.SetIterationSimilarity(thr);

    for (int i = mine_.first; i < mine_.end(); ++i)
        std::memcpy(previous_[i], s2c_[i], rowBytes_);
}

void GroupwiseEngine::Level::findCorrespondence()
{
    status("Determine the correspondence with OPENMP.");
    PhaseClock clock(engine_.phaseTimes_.correspondence);
    group_.step([&] {
        engine_.DetermineCorrespondence_Top_GUI(attributes_.rows(), s2c_.rows(), c2s_.rows(), previous_.rows(),
                                                driving_.lists.data(), driving_.counts.data(), index_,
                                                brainPoints_.data(), n_, range_, it_, r_, s_, Xl_, Yl_, Zl_,
                                                record_);
    });
}

void GroupwiseEngine::Level::buildDenseField()
{
    status("Step3. Generate the whole deformation field by Gaussian and interpolate the new subject image. ");
    PhaseClock clock(engine_.phaseTimes_.denseField);
    group_.step([&] {
        // Subjects are independent in this loop; a
        // dynamic schedule keeps both cores busy when one is slowed.
        ParallelFailure failure;
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = mine_.first; i < mine_.end(); ++i) {
            failure.run([&] {
                // The new field replaces the current one in place: the
                // current field is read into the dense volume first.
                try {
                    engine_.EmployGaussian_OPENMP(s2c_[i], nullptr, i, attributes_[i], s2c_[i], previous_[i],
                                                  driving_.lists[i], driving_.counts[i], index_,
                                                  brainPoints_.data(), r_, Xl_, Yl_, Zl_, n_, record_);
                } catch (const NumericalError &) {
                    // The affine fit of the subject's driving voxels is singular.
                    throw DrivingVoxelError(i + 1, names_[i], L_, it_ + 1, T_, Xl_, Yl_, Zl_, driving_.counts[i]);
                }
            });
        }
        failure.rethrow();
    });
}

void GroupwiseEngine::Level::removeMean()
{
    PhaseClock clock(engine_.phaseTimes_.meanRemoval);
    if (S_ >= 2 && r_ < 0.6f)
        RemoveGroupMean(group_, s2c_.rows(), mine_, S_, n_, mean_);
}

void GroupwiseEngine::Level::invert()
{
    status("Reverse the deformation of last iteration");
    PhaseClock clock(engine_.phaseTimes_.inversion);
    group_.step([&] {
        // One subject at a time, its volumes shared by every thread: the
        // threads split the target volume, so few subjects still fill the
        // cores and one subject's volumes are held at a time.
        for (int i = mine_.first; i < mine_.end(); ++i)
            engine_.ReverseDeformationField_OPENMP(s2c_[i], c2s_[i], i, s_, brainPoints_.data(), index_, n_, Xl_,
                                                   Yl_, Zl_, record_);
    });
}

void GroupwiseEngine::Level::shareInverses()
{
    // The next correspondence step reads every subject's new inverse;
    // after the last iteration only the root needs them (to write them).
    PhaseClock clock(engine_.phaseTimes_.inversion);
    group_.gatherRows(c2s_.block(), rowBytes_, S_, it_ + 1 < T_);
}

void GroupwiseEngine::Level::endIteration()
{
    if (engine_.iterationSink_ && root_) {
        IterationFields fields;
        fields.level = L_;
        fields.iteration = it_ + 1;
        fields.iterations = T_;
        fields.X = Xl_;
        fields.Y = Yl_;
        fields.Z = Zl_;
        fields.subjects = S_;
        fields.brainPoints = brainPoints_.data();
        fields.brainPointNum = n_;
        fields.s2c = s2c_.rows();
        fields.c2s = c2s_.rows();
        fields.driving = driving_.lists.data();
        fields.drivingCounts = driving_.counts.data();
        fields.drivingStride = record_->DrivingVoxelStride[L_];
        engine_.iterationSink_(fields);
    }
    engine_.ReportProgressStep();
    previousRatio_ = r_;
    RunObserver *observer = engine_.observer_;
    if (observer)
        observer->stepDone(engine_.stage_, it_ + 1);
    group_.step([&] {
        if (observer && observer->cancelRequested())
            throw RunCancelled();
    });
}

// ---------------------------------------------------------------------------
// Writing: the root writes every file; the owners send it their subjects'
// subject-to-common fields and, at the finest level, warped volumes.

void GroupwiseEngine::Level::write()
{
    PhaseClock clock(engine_.phaseTimes_.writing);
    volumeBytes_ = static_cast<size_t>(Xl_) * Yl_ * Zl_;
    group_.step([&] {
        if (root_ || L_ == 2)
            fieldVol_ = FlatVolume<Fvector3d>(Xl_, Yl_, Zl_);
        if (root_ && processes_ > 1) {
            incoming_.resize(static_cast<size_t>(n_));
            if (L_ == 2)
                incomingWarped_.resize(volumeBytes_);
        }
        if (L_ == 2 && mine_.count > 0) {
            warped_.resize(volumeBytes_);
            levelLabels_ = FlatVolume<unsigned char>(Xl_, Yl_, Zl_);
        }
    });
    RunObserver *observer = engine_.observer_;
    const char *outDir = record_->OutputDirectory;
    for (int i = 0; i < S_; ++i) {
        const auto *row = static_cast<const Fvector3d *>(atRoot(i, s2c_[i], incoming_.data(), rowBytes_));
        rootWrites([&] {
            ScatterToVolume(fieldVol_, row, brainPoints_.data(), n_, Xl_, Yl_, Zl_);
            const std::string f = Subj2CommonFieldName(outDir, i + 1);
            WriteDeformationField(f.c_str(), fieldVol_, Xl_, Yl_, Zl_, false);
            if (observer)
                observer->outputWritten(f);
        });
    }
    for (int i = 0; i < S_; ++i) {
        bool scattered = false;
        rootWrites([&] {
            ScatterToVolume(fieldVol_, c2s_[i], brainPoints_.data(), n_, Xl_, Yl_, Zl_);
            scattered = true;
            const std::string g = Common2SubjFieldName(outDir, i + 1);
            WriteDeformationField(g.c_str(), fieldVol_, Xl_, Yl_, Zl_, false);
            if (observer)
                observer->outputWritten(g);
        });
        if (L_ != 2)
            continue;
        group_.step([&] {
            if (mine_.owns(i))
                warpSubject(i, scattered);
        });
        const unsigned char *own = mine_.owns(i) ? warped_.data() : nullptr;
        const auto *volume = static_cast<const unsigned char *>(atRoot(i, own, incomingWarped_.data(), volumeBytes_));
        rootWrites([&] {
            const std::string w = WarpedImageName(i + 1);
            FileHandle file(w.c_str(), "wb");
            file.writeExactly(volume, volumeBytes_);
            file.finish();
            if (observer)
                observer->outputWritten(w);
        });
    }
    group_.agree(writeFailure_);
}

const void *GroupwiseEngine::Level::atRoot(int i, const void *own, void *buffer, size_t bytes)
{
    const int owner = group_.ownerOf(i, S_);
    if (owner == 0)
        return own;
    if (me_ == owner)
        group_.send(own, bytes, 0);
    else if (root_)
        group_.receive(buffer, bytes, owner);
    return buffer;
}

// A failed write stops the writing, not the transfers the others have
// started; the processes agree on the failure once everything has arrived.
template <class Write>
void GroupwiseEngine::Level::rootWrites(Write &&write)
{
    if (!root_ || writeFailure_)
        return;
    try {
        write();
    } catch (...) {
        writeFailure_ = std::current_exception();
    }
}

// Subject i's labels warped into the common space through its
// common-to-subject field (already in fieldVol_ when scattered is set).
void GroupwiseEngine::Level::warpSubject(int i, bool scattered)
{
    if (!scattered)
        ScatterToVolume(fieldVol_, c2s_[i], brainPoints_.data(), n_, Xl_, Yl_, Zl_);
    unsigned char *level = levelLabels_.data();
    std::memset(level, 0, volumeBytes_);
    for (int k = 0; k < n_; ++k) {
        const Ivector3d &p = brainPoints_[k];
        level[(static_cast<size_t>(p.z) * Xl_ + p.x) * Yl_ + p.y] = labelRows_[i][k];
    }
    UCVolume w(WarpLabelVolume(levelLabels_, fieldVol_, Xl_, Yl_, Zl_), Zl_, Xl_);
    for (int z = 0; z < Zl_; ++z)
        for (int x = 0; x < Xl_; ++x)
            std::memcpy(warped_.data() + (static_cast<size_t>(z) * Xl_ + x) * Yl_, w[z][x], static_cast<size_t>(Yl_));
}

// ---------------------------------------------------------------------------
// The level

void GroupwiseEngine::RunGroupwiseLevel(Definition_of_Groupwise *record, char **names)
{
    Level level(*this, record, names);
    level.allocate();
    level.readSubjects();
    level.findBrainPoints();
    if (record->ReadFieldFromFile)
        level.readPreviousFields();
    level.computeAttributes();
    level.chooseDrivingVoxels(-1);
    if (checkOnly_) {
        level.checkDrivingVoxels();
        return;
    }
    level.keepLabelsOnBrainPoints();
    level.shareAttributes();

    for (int it = 0; it < level.iterations(); ++it) {
        if (level.reselectionDue())
            level.chooseDrivingVoxels(it);
        level.startIteration(it);
        level.findCorrespondence();
        level.buildDenseField();
        level.removeMean();
        level.invert();
        level.shareInverses();
        level.endIteration();
    }
    level.write();
}
