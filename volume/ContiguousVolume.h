// A volume held in one contiguous block, [z][x][y] with y fastest, that also
// offers the row pointers of the array interfaces (v[z][x][y]), so the same
// data can be walked as rows or addressed by one linear index
// (z * X + x) * Y + y.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

template <typename T>
class ContiguousVolume {
public:
    ContiguousVolume() = default;
    ContiguousVolume(int X, int Y, int Z) { resize(X, Y, Z); }
    ContiguousVolume(const ContiguousVolume &) = delete;
    ContiguousVolume &operator=(const ContiguousVolume &) = delete;
    ContiguousVolume(ContiguousVolume &&) noexcept = default;
    ContiguousVolume &operator=(ContiguousVolume &&) noexcept = default;

    // Zero-filled volume of the given size (no rows for a size below 1).
    void resize(int X, int Y, int Z)
    {
        X_ = X > 0 ? X : 0;
        Y_ = Y > 0 ? Y : 0;
        Z_ = Z > 0 ? Z : 0;
        data_.assign(static_cast<size_t>(X_) * Y_ * Z_, T{});
        rows_.resize(static_cast<size_t>(X_) * Z_);
        slices_.resize(static_cast<size_t>(Z_));
        for (int z = 0; z < Z_; ++z) {
            for (int x = 0; x < X_; ++x)
                rows_[static_cast<size_t>(z) * X_ + x] = data_.data() + (static_cast<size_t>(z) * X_ + x) * Y_;
            slices_[z] = rows_.data() + static_cast<size_t>(z) * X_;
        }
    }
    // Takes the size and the values of another volume.
    void assignFrom(const ContiguousVolume &other)
    {
        if (other.X_ != X_ || other.Y_ != Y_ || other.Z_ != Z_)
            resize(other.X_, other.Y_, other.Z_);
        std::copy(other.data_.begin(), other.data_.end(), data_.begin());
    }
    void fill(const T &value) { std::fill(data_.begin(), data_.end(), value); }

    T ***rows() { return slices_.data(); }
    T *data() { return data_.data(); }
    const T *data() const { return data_.data(); }
    size_t size() const { return data_.size(); }
    size_t index(int x, int y, int z) const { return (static_cast<size_t>(z) * X_ + x) * Y_ + y; }
    T &at(int x, int y, int z) { return data_[index(x, y, z)]; }
    const T &at(int x, int y, int z) const { return data_[index(x, y, z)]; }
    bool empty() const { return data_.empty(); }
    int X() const { return X_; }
    int Y() const { return Y_; }
    int Z() const { return Z_; }

private:
    int X_ = 0, Y_ = 0, Z_ = 0;
    std::vector<T> data_;
    std::vector<T *> rows_;
    std::vector<T **> slices_;
};
