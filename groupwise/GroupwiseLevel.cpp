// The level procedure shared by every groupwise face.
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
#include "GroupwiseEngine.h"
#include "OutputNames.h"

#include "BrainPointIndex.h"

#include "common.h"
#include "errors.h"
#include "matrixQUIL.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <optional>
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

} // namespace

void GroupwiseEngine::RunGroupwiseLevel(Definition_of_Groupwise *record, char **names)
{
    ProcessGroup &group = *group_;
    const int S = record->SubjectNumber;
    group.step([&] {
        if (S < 1 || S > kMaxSubjects)
            throw std::invalid_argument("the groupwise engine handles 1 to 100 subjects");
    });
    const int L = record->ResolutionLevel;
    const int X = record->ImageSizeX, Y = record->ImageSizeY, Z = record->ImageSizeZ;
    const int Xl = X >> (2 - L), Yl = Y >> (2 - L), Zl = Z >> (2 - L);
    const int s = static_cast<int>(record->SamplingFactor);
    const int R = std::max(3, static_cast<int>(7.0 / record->SamplingFactor));
    const char *outDir = record->OutputDirectory;
    const bool root = group.isRoot();
    const int me = group.rank(), processes = group.size();
    share_ = group.share(S);
    const SubjectShare mine = share_;
    const SubjectShare everyone{0, S};

    // What the exchanges of this level cost, added to the phase times at its end.
    struct ExchangeAccount {
        ProcessGroup &group;
        GroupwisePhaseTimes &times;
        ExchangeCounters start;
        ~ExchangeAccount()
        {
            times.exchange += group.counters.transferSeconds - start.transferSeconds;
            times.waiting += group.counters.waitingSeconds - start.waitingSeconds;
            times.bytesReceived += group.counters.bytesReceived - start.bytesReceived;
        }
    } account{group, phaseTimes_, group.counters};

    // The check before any work runs the start of level 0 silently.
    auto status = [this](const char *text) {
        if (!checkOnly_)
            ReportStatus(text);
    };
    status("Allocating Memory...");
    LabelVolumes labels;
    labels.v.assign(static_cast<size_t>(S), nullptr);
    labels.Z = Zl;
    labels.X = Xl;
    FlatVolume<int> index;
    std::vector<Ivector3d> brainPoints;
    group.step([&] {
        for (int i = mine.first; i < mine.end(); ++i)
            labels.v[i] = UCalloc3d(Xl, Yl, Zl);
        index = FlatVolume<int>(Xl, Yl, Zl);
        brainPoints.resize(static_cast<size_t>(Xl) * Yl * Zl);
        BeginLevel(S);
    });
    struct LevelGuard {
        GroupwiseEngine *engine;
        ~LevelGuard() { engine->EndLevel(); }
    } levelGuard{this};

    // The root reads every subject and sends its level volume to every
    // process: the brain points cover the tissue of all of them. Each process
    // keeps the volumes of its own subjects.
    status("Prepare the image attribute feature of template and subjects");
    std::optional<PhaseClock> clock;
    clock.emplace(phaseTimes_.reading);
    FlatVolume<unsigned char> tissue; // 1 where any subject has a label
    {
        FlatVolume<unsigned char> full, level;
        group.step([&] {
            if (root)
                full = FlatVolume<unsigned char>(X, Y, Z);
            level = FlatVolume<unsigned char>(Xl, Yl, Zl);
            tissue = FlatVolume<unsigned char>(Xl, Yl, Zl);
        });
        for (int i = 0; i < S; ++i) {
            group.step([&] {
                if (!root)
                    return;
                const std::string img = ImagePathFromHeader(names[i]);
                if (!checkOnly_)
                    ReportReading(img.c_str());
                ReadUCImg(img.c_str(), full, X, Y, Z);
                for (int z = 0; z < Zl; ++z)
                    for (int x = 0; x < Xl; ++x)
                        for (int y = 0; y < Yl; ++y)
                            level.get()[z][x][y] = full.get()[z * s][x * s][y * s];
            });
            group.broadcast(level.data(), level.bytes(), 0);
            const unsigned char *v = level.data();
            unsigned char *t = tissue.data();
            for (size_t k = 0; k < level.bytes(); ++k)
                t[k] |= v[k] > 0 ? 1 : 0;
            if (mine.owns(i))
                for (int z = 0; z < Zl; ++z)
                    for (int x = 0; x < Xl; ++x)
                        std::memcpy(labels.v[i][z][x], level.get()[z][x], static_cast<size_t>(Yl));
        }
    }

    clock.emplace(phaseTimes_.attributes);
    int n = 0;
    SubjectRows<ImgAttribute> attributes;
    SubjectRows<Fvector3d> s2c, c2s, previous;
    std::vector<Fvector3d> mean;
    group.step([&] {
        unsigned char ***anyTissue = tissue.get();
        n = ::SetupMaskImage(&anyTissue, 1, index, brainPoints.data(), Xl, Yl, Zl, 5);
        tissue = FlatVolume<unsigned char>();
        brainPoints.resize(static_cast<size_t>(n));
        brainPoints.shrink_to_fit();
        // Every process reads every subject's attributes and common-to-subject
        // field; the subject-to-common fields stay with their owners.
        attributes = SubjectRows<ImgAttribute>(S, n, everyone);
        c2s = SubjectRows<Fvector3d>(S, n, everyone);
        s2c = SubjectRows<Fvector3d>(S, n, mine);
        previous = SubjectRows<Fvector3d>(S, n, mine);
        if (S >= 2)
            mean.resize(static_cast<size_t>(n));
    });
    const size_t rowBytes = sizeof(Fvector3d) * static_cast<size_t>(n);

    if (record->ReadFieldFromFile) {
        // The root reads the previous level's fields: every process up-samples
        // every common-to-subject field, the owner its subject-to-common field.
        clock.emplace(phaseTimes_.reading);
        const int Xc = Xl / 2, Yc = Yl / 2, Zc = Zl / 2;
        FlatVolume<Fvector3d> coarse, fine;
        group.step([&] {
            coarse = FlatVolume<Fvector3d>(Xc, Yc, Zc);
            fine = FlatVolume<Fvector3d>(Xl, Yl, Zl);
        });
        for (int i = 0; i < S; ++i) {
            const int owner = group.ownerOf(i, S);
            for (const bool toCommon : {true, false}) {
                const std::string f = toCommon ? Subj2CommonFieldName(outDir, i + 1)
                                               : Common2SubjFieldName(outDir, i + 1);
                const bool wanted = toCommon ? me == owner : true;
                group.step([&] {
                    if (root)
                        ReadDeformationField(f.c_str(), coarse, Xc, Yc, Zc, false);
                });
                if (!toCommon)
                    group.broadcast(coarse.data(), coarse.bytes(), 0);
                else if (owner != 0 && root)
                    group.send(coarse.data(), coarse.bytes(), owner);
                else if (owner != 0 && me == owner)
                    group.receive(coarse.data(), coarse.bytes(), 0);
                if (!wanted)
                    continue;
                UpsampleDeformationField(coarse, Xc, Yc, Zc, fine, Xl, Yl, Zl, *record);
                GatherFromVolume(toCommon ? s2c[i] : c2s[i], fine, brainPoints.data(), n);
            }
        }
    }

    clock.emplace(phaseTimes_.attributes);
    status("Computing the geometric features using OPENMP");
    group.step([&] {
        PrepareLevelAttributes(labels.v.data(), attributes.rows(), S, brainPoints.data(), n, R, Xl, Yl, Zl,
                               record);
    });
    if (printBrainPointTotal_) {
        const int total = Xl * Yl * Zl;
        std::printf("Total brain point number is %d (%d-->%f%%)\n", n, total,
                    static_cast<double>(100.0f * n / total));
    }

    status("Select the driving points.");
    DrivingSet driving;
    driving.resize(S);
    group.step([&] {
        SelectDrivingPoints(-1, 0.0f, attributes.rows(), S, index, brainPoints.data(), n, Xl, Yl, Zl, record,
                            driving);
    });
    if (checkOnly_) {
        group.step([&] {
            for (int i = mine.first; i < mine.end(); ++i) {
                const int count = driving.counts[i];
                MatrixOwner P(4, std::max(count, 1));
                for (int k = 0; k < count; ++k) {
                    const Ivector3d &v = driving.lists[i][k];
                    P->data[0][k] = v.x;
                    P->data[1][k] = v.y;
                    P->data[2][k] = v.z;
                    P->data[3][k] = 1.0;
                }
                if (!DrivingPointsSpanSpace(P, count)) {
                    int labelled = 0;
                    for (int z = 0; z < Zl; ++z)
                        for (int x = 0; x < Xl; ++x)
                            for (int y = 0; y < Yl; ++y)
                                labelled += labels.v[i][z][x][y] != 0;
                    throw DrivingVoxelError(i + 1, names[i], L, 0, record->iter[L], Xl, Yl, Zl, count, labelled);
                }
            }
        });
        return;
    }
    // The level volumes are needed again only for the warped volumes of the
    // finest level; every labelled voxel is a brain point, so the labels are
    // kept on the brain points until then.
    std::vector<std::vector<unsigned char>> labelRows(static_cast<size_t>(S));
    for (int i = mine.first; i < mine.end(); ++i) {
        if (L == 2) {
            labelRows[i].resize(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                const Ivector3d &p = brainPoints[k];
                labelRows[i][k] = labels.v[i][p.z][p.x][p.y];
            }
        }
        UCfree3d(labels.v[i], Zl, Xl);
        labels.v[i] = nullptr;
    }
    // Correspondence detection compares every subject with the others.
    group.gatherRows(attributes.block(), sizeof(ImgAttribute) * static_cast<size_t>(n), S, true);

    clock.reset();
    const int T = record->iter[L];
    float previousRatio = 0.0f;
    char banner[256];
    for (int it = 0; it < T; ++it) {
        if (previousRatio > 0.5f) {
            PhaseClock choosing(phaseTimes_.attributes);
            group.step([&] {
                SelectDrivingPoints(it, previousRatio, attributes.rows(), S, index, brainPoints.data(), n, Xl, Yl,
                                    Zl, record, driving);
            });
        }
        const float r = static_cast<float>(it) / static_cast<float>(T);
        const float r2 = r * r;
        const int range = std::max(
            1, static_cast<int>(std::exp(-static_cast<double>(r2) * 0.5 / 0.36) * record->search_resolution[L]));
        std::snprintf(banner, sizeof banner,
                      "****************iter = %d: (%s)  resolution = %d  ratio_iteration = %f************", it,
                      L == 0 ? "LOW" : (L == 1 ? "MID" : "HIGH"), range, static_cast<double>(r));
        ReportBanner(banner);

        const float thr = static_cast<float>((1.0f - r) * record->PointSimilarity + 0.001);
        SetIterationSimilarity(thr);

        for (int i = mine.first; i < mine.end(); ++i)
            std::memcpy(previous[i], s2c[i], rowBytes);

        ReportStatus("Determine the correspondence with OPENMP.");
        clock.emplace(phaseTimes_.correspondence);
        group.step([&] {
            DetermineCorrespondence_Top_GUI(attributes.rows(), s2c.rows(), c2s.rows(), previous.rows(),
                                            driving.lists.data(), driving.counts.data(), index, brainPoints.data(),
                                            n, range, it, r, s, Xl, Yl, Zl, record);
        });

        ReportStatus("Step3. Generate the whole deformation field by Gaussian and interpolate the new subject "
                     "image. ");
        clock.emplace(phaseTimes_.denseField);
        group.step([&] {
            // Subjects are independent in this loop; a
            // dynamic schedule keeps both cores busy when one is slowed.
            ParallelFailure failure;
#pragma omp parallel for schedule(dynamic, 1)
            for (int i = mine.first; i < mine.end(); ++i) {
                failure.run([&] {
                    // The new field replaces the current one in place: the
                    // current field is read into the dense volume first.
                    try {
                        EmployGaussian_OPENMP(s2c[i], nullptr, i, attributes[i], s2c[i], previous[i],
                                              driving.lists[i], driving.counts[i], index, brainPoints.data(), r,
                                              Xl, Yl, Zl, n, record);
                    } catch (const NumericalError &) {
                        // The affine fit of the subject's driving voxels is singular.
                        throw DrivingVoxelError(i + 1, names[i], L, it + 1, T, Xl, Yl, Zl, driving.counts[i]);
                    }
                });
            }
            failure.rethrow();
        });

        clock.emplace(phaseTimes_.meanRemoval);
        if (S >= 2 && r < 0.6f) {
            // The sum runs through the processes in rank order, each adding its
            // subjects in turn, so that it is the same sum, in the same order,
            // as one process makes; the last process divides and sends the mean.
            if (me > 0)
                group.receive(mean.data(), rowBytes, me - 1);
            else
                std::fill(mean.begin(), mean.end(), Fvector3d{0.0f, 0.0f, 0.0f});
            for (int i = mine.first; i < mine.end(); ++i) {
                const Fvector3d *d = s2c[i];
                for (int k = 0; k < n; ++k) {
                    mean[k].x += d[k].x;
                    mean[k].y += d[k].y;
                    mean[k].z += d[k].z;
                }
            }
            if (me < processes - 1) {
                group.send(mean.data(), rowBytes, me + 1);
            } else {
                for (Fvector3d &m : mean) {
                    m.x /= static_cast<float>(S);
                    m.y /= static_cast<float>(S);
                    m.z /= static_cast<float>(S);
                }
            }
            group.broadcast(mean.data(), rowBytes, processes - 1);
            for (int i = mine.first; i < mine.end(); ++i) {
                Fvector3d *d = s2c[i];
                for (int k = 0; k < n; ++k) {
                    d[k].x -= mean[k].x;
                    d[k].y -= mean[k].y;
                    d[k].z -= mean[k].z;
                }
            }
        }

        ReportStatus("Reverse the deformation of last iteration");
        clock.emplace(phaseTimes_.inversion);
        group.step([&] {
            // One subject at a time, its volumes shared by every thread: the
            // threads split the target volume, so few subjects still fill the
            // cores and one subject's volumes are held at a time.
            for (int i = mine.first; i < mine.end(); ++i)
                ReverseDeformationField_OPENMP(s2c[i], c2s[i], i, s, brainPoints.data(), index, n, Xl, Yl, Zl,
                                               record);
        });
        // The next correspondence step reads every subject's new inverse;
        // after the last iteration only the root needs them (to write them).
        group.gatherRows(c2s.block(), rowBytes, S, it + 1 < T);
        clock.reset();
        if (iterationSink_ && root) {
            IterationFields fields;
            fields.level = L;
            fields.iteration = it + 1;
            fields.iterations = T;
            fields.X = Xl;
            fields.Y = Yl;
            fields.Z = Zl;
            fields.subjects = S;
            fields.brainPoints = brainPoints.data();
            fields.brainPointNum = n;
            fields.s2c = s2c.rows();
            fields.c2s = c2s.rows();
            fields.driving = driving.lists.data();
            fields.drivingCounts = driving.counts.data();
            fields.drivingStride = record->DrivingVoxelStride[L];
            iterationSink_(fields);
        }
        ReportProgressStep();
        previousRatio = r;
        if (observer_)
            observer_->stepDone(stage_, it + 1);
        group.step([&] {
            if (observer_ && observer_->cancelRequested())
                throw RunCancelled();
        });
    }

    // The root writes every file; the owners send it their subjects'
    // subject-to-common fields and, at the finest level, warped volumes.
    PhaseClock writing(phaseTimes_.writing);
    const size_t volumeBytes = static_cast<size_t>(Xl) * Yl * Zl;
    FlatVolume<Fvector3d> fieldVol;
    std::vector<Fvector3d> incoming;
    // One subject's warped volume at a time.
    std::vector<unsigned char> warped, incomingWarped;
    FlatVolume<unsigned char> levelLabels;
    group.step([&] {
        if (root || L == 2)
            fieldVol = FlatVolume<Fvector3d>(Xl, Yl, Zl);
        if (root && processes > 1) {
            incoming.resize(static_cast<size_t>(n));
            if (L == 2)
                incomingWarped.resize(volumeBytes);
        }
        if (L == 2 && mine.count > 0) {
            warped.resize(volumeBytes);
            levelLabels = FlatVolume<unsigned char>(Xl, Yl, Zl);
        }
    });
    // Subject i's labels warped into the common space through its
    // common-to-subject field (already in fieldVol when scattered is set).
    auto warpSubject = [&](int i, bool scattered) {
        if (!scattered)
            ScatterToVolume(fieldVol, c2s[i], brainPoints.data(), n, Xl, Yl, Zl);
        unsigned char *level = levelLabels.data();
        std::memset(level, 0, volumeBytes);
        for (int k = 0; k < n; ++k) {
            const Ivector3d &p = brainPoints[k];
            level[(static_cast<size_t>(p.z) * Xl + p.x) * Yl + p.y] = labelRows[i][k];
        }
        UCVolume w(WarpLabelVolume(levelLabels, fieldVol, Xl, Yl, Zl), Zl, Xl);
        for (int z = 0; z < Zl; ++z)
            for (int x = 0; x < Xl; ++x)
                std::memcpy(warped.data() + (static_cast<size_t>(z) * Xl + x) * Yl, w[z][x], static_cast<size_t>(Yl));
    };
    // A failed write stops the writing, not the transfers the others have
    // started; the processes agree on the failure once everything has arrived.
    std::exception_ptr failure;
    auto rootWrites = [&](auto &&write) {
        if (!root || failure)
            return;
        try {
            write();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    // The row of subject i from its owner, on the root; null elsewhere.
    auto atRoot = [&](int i, const void *own, void *buffer, size_t bytes) -> const void * {
        const int owner = group.ownerOf(i, S);
        if (owner == 0)
            return own;
        if (me == owner)
            group.send(own, bytes, 0);
        else if (root)
            group.receive(buffer, bytes, owner);
        return buffer;
    };
    for (int i = 0; i < S; ++i) {
        const auto *row = static_cast<const Fvector3d *>(atRoot(i, s2c[i], incoming.data(), rowBytes));
        rootWrites([&] {
            ScatterToVolume(fieldVol, row, brainPoints.data(), n, Xl, Yl, Zl);
            const std::string f = Subj2CommonFieldName(outDir, i + 1);
            WriteDeformationField(f.c_str(), fieldVol, Xl, Yl, Zl, false);
            if (observer_)
                observer_->outputWritten(f);
        });
    }
    for (int i = 0; i < S; ++i) {
        bool scattered = false;
        rootWrites([&] {
            ScatterToVolume(fieldVol, c2s[i], brainPoints.data(), n, Xl, Yl, Zl);
            scattered = true;
            const std::string g = Common2SubjFieldName(outDir, i + 1);
            WriteDeformationField(g.c_str(), fieldVol, Xl, Yl, Zl, false);
            if (observer_)
                observer_->outputWritten(g);
        });
        if (L == 2) {
            group.step([&] {
                if (mine.owns(i))
                    warpSubject(i, scattered);
            });
            const unsigned char *own = mine.owns(i) ? warped.data() : nullptr;
            const auto *volume =
                static_cast<const unsigned char *>(atRoot(i, own, incomingWarped.data(), volumeBytes));
            rootWrites([&] {
                const std::string w = WarpedImageName(i + 1);
                FileHandle file(w.c_str(), "wb");
                file.writeExactly(volume, volumeBytes);
                file.finish();
                if (observer_)
                    observer_->outputWritten(w);
            });
        }
    }
    group.agree(failure);
}
