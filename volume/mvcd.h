// Volume containers and the small records that travel through every engine.
//
// Containers are zero-initialised heap arrays of rows reached through pointer
// arrays. A 3D container allocated with (xs, ys, zs) is addressed v[z][x][y]:
// slice first, then the X index, then the contiguous Y index. Release a 3D
// container with the slice count first: free3d(v, zs, xs).
#pragma once

#include <cstddef>

struct Fvector3d {
    float x, y, z;
};

struct Ivector3d {
    int x, y, z;
};

// Five bytes, no padding: element e of an array starts at byte 5*e.
struct ImgAttribute {
    unsigned char Edge;
    unsigned char Tiss;
    unsigned char Geom;
    unsigned char VNvlm;
    unsigned char CSFBG;
};
static_assert(sizeof(ImgAttribute) == 5, "ImgAttribute must be exactly five bytes");
static_assert(sizeof(Fvector3d) == 12, "Fvector3d must be exactly twelve bytes");
static_assert(sizeof(Ivector3d) == 12, "Ivector3d must be exactly twelve bytes");

// Euclidean length: squares summed in single precision, root in double.
double Fvector3dmag(Fvector3d v);

// unsigned char
unsigned char *UCalloc1d(int n);
unsigned char ***UCalloc3d(int xs, int ys, int zs);
void UCfree3d(unsigned char ***v, int zs, int xs);

// char (lists of file names: one row per name)
char **Calloc2d(int rows, int len);
char ***Calloc3d(int xs, int ys, int zs);
void Cfree2d(char **a, int rows);
void Cfree3d(char ***v, int zs, int xs);

// int
int *Ialloc1d(int n);
int ***Ialloc3d(int xs, int ys, int zs);
void Ifree3d(int ***v, int zs, int xs);

// float
float *Falloc1d(int n);
float **Falloc2d(int rows, int len);
float ***Falloc3d(int xs, int ys, int zs);
void Ffree2d(float **a, int rows);
void Ffree3d(float ***v, int zs, int xs);

// Fvector3d
Fvector3d *Fvector3dalloc1d(int n);
Fvector3d **Fvector3dalloc2d(int rows, int len);
Fvector3d ***Fvector3dalloc3d(int xs, int ys, int zs);
void Fvector3dfree2d(Fvector3d **a, int rows);
void Fvector3dfree3d(Fvector3d ***v, int zs, int xs);

// Ivector3d
Ivector3d *Ivector3dalloc1d(int n);
Ivector3d **Ivector3dalloc2d(int rows, int len);
void Ivector3dfree2d(Ivector3d **a, int rows);

// ImgAttribute
ImgAttribute *ImgAttributealloc1d(int n);
ImgAttribute **ImgAttributealloc2d(int rows, int len);
ImgAttribute ***ImgAttributealloc3d(int xs, int ys, int zs);
void ImgAttributefree2d(ImgAttribute **a, int rows);
void ImgAttributefree3d(ImgAttribute ***v, int zs, int xs);

// Scoped owners for engine code: release with the matching free function and
// the same sizes on every exit path, exceptions included.
template <typename T, void (*Free)(T ***, int, int)>
class Volume3dOwner {
public:
    Volume3dOwner(T ***v, int zs, int xs) : v_(v), zs_(zs), xs_(xs) {}
    ~Volume3dOwner() { if (v_) Free(v_, zs_, xs_); }
    Volume3dOwner(const Volume3dOwner &) = delete;
    Volume3dOwner &operator=(const Volume3dOwner &) = delete;
    T ***get() const { return v_; }
    operator T ***() const { return v_; }
    T **operator[](std::ptrdiff_t z) const { return v_[z]; }
private:
    T ***v_;
    int zs_, xs_;
};

template <typename T, void (*Free)(T **, int)>
class Array2dOwner {
public:
    Array2dOwner(T **a, int rows) : a_(a), rows_(rows) {}
    ~Array2dOwner() { if (a_) Free(a_, rows_); }
    Array2dOwner(const Array2dOwner &) = delete;
    Array2dOwner &operator=(const Array2dOwner &) = delete;
    T **get() const { return a_; }
    operator T **() const { return a_; }
    T *operator[](std::ptrdiff_t r) const { return a_[r]; }
private:
    T **a_;
    int rows_;
};

using UCVolume = Volume3dOwner<unsigned char, UCfree3d>;
using IVolume = Volume3dOwner<int, Ifree3d>;
using FVolume = Volume3dOwner<float, Ffree3d>;
using FieldVolume = Volume3dOwner<Fvector3d, Fvector3dfree3d>;
using AttributeVolume = Volume3dOwner<ImgAttribute, ImgAttributefree3d>;
using FieldRows = Array2dOwner<Fvector3d, Fvector3dfree2d>;
using AttributeRows = Array2dOwner<ImgAttribute, ImgAttributefree2d>;
using NameRows = Array2dOwner<char, Cfree2d>;

// Owner for 1D blocks released with free().
template <typename T>
class Array1dOwner {
public:
    explicit Array1dOwner(T *a = nullptr) : a_(a) {}
    ~Array1dOwner();
    Array1dOwner(const Array1dOwner &) = delete;
    Array1dOwner &operator=(const Array1dOwner &) = delete;
    T *get() const { return a_; }
    operator T *() const { return a_; }
    void reset(T *a);
private:
    T *a_;
};
