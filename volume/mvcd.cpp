/*
 * Allocates and releases zero-filled arrays of one, two and three dimensions. The typed functions
 * are thin wrappers that pick the element type for a few shared templates. Higher dimensions are
 * pointer arrays whose rows are separate blocks, so nothing records the sizes and the caller must
 * hand the same counts back when releasing.
 */
#include "mvcd.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace {

template <typename T>
T *zeroed(int n)
{
    // An empty or negative size gives null instead of an exception; testing it here also keeps a
    // negative count from turning into a huge unsigned size.
    if (n <= 0)
        return nullptr;
    void *p = std::calloc(static_cast<size_t>(n), sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T *>(p);
}

template <typename T>
T **alloc2d(int rows, int len)
{
    if (rows <= 0)
        return nullptr;
    T **a = zeroed<T *>(rows);
    for (int r = 0; r < rows; ++r)
        a[r] = zeroed<T>(len);
    return a;
}

template <typename T>
void free2d(T **a, int rows)
{
    if (!a)
        return;
    for (int r = 0; r < rows; ++r)
        std::free(a[r]);
    std::free(a);
}

// All plane pointer arrays first, then the rows plane by plane.
template <typename T>
T ***alloc3d(int xs, int ys, int zs)
{
    // With sizes (2, 3, 4) this makes 4 planes of 2 row pointers, each row holding 3 elements; the
    // matching release is free3d(v, 4, 2).
    if (zs <= 0)
        return nullptr;
    T ***v = zeroed<T **>(zs);
    for (int k = 0; k < zs; ++k)
        v[k] = zeroed<T *>(xs);
    for (int k = 0; k < zs; ++k)
        for (int i = 0; i < xs; ++i)
            v[k][i] = zeroed<T>(ys);
    return v;
}

template <typename T>
void free3d(T ***v, int zs, int xs)
{
    if (!v)
        return;
    // Rows go before the pointer arrays that lead to them. A plane is null when the volume was
    // allocated with no rows.
    for (int k = 0; k < zs; ++k)
        if (v[k])
            for (int i = 0; i < xs; ++i)
                std::free(v[k][i]);
    for (int k = 0; k < zs; ++k)
        std::free(v[k]);
    std::free(v);
}

} // namespace

template <typename T>
Array1dOwner<T>::~Array1dOwner() { std::free(a_); }
// Takes ownership of a and frees the block held before, so a must not be the pointer already held.
template <typename T>
void Array1dOwner<T>::reset(T *a) { std::free(a_); a_ = a; }
// The member definitions are visible only in this source file, so each element type used elsewhere
// needs its own instantiation here.
template class Array1dOwner<unsigned char>;
template class Array1dOwner<int>;
template class Array1dOwner<float>;
template class Array1dOwner<Fvector3d>;
template class Array1dOwner<Ivector3d>;
template class Array1dOwner<ImgAttribute>;

double Fvector3dmag(Fvector3d v)
{
    // Summing in float fixes the rounding before the root is taken; widening earlier could change
    // the low digits of results.
    float s = v.x * v.x + v.y * v.y + v.z * v.z;
    return std::sqrt(static_cast<double>(s));
}

unsigned char *UCalloc1d(int n) { return zeroed<unsigned char>(n); }
unsigned char ***UCalloc3d(int xs, int ys, int zs) { return alloc3d<unsigned char>(xs, ys, zs); }
void UCfree3d(unsigned char ***v, int zs, int xs) { free3d(v, zs, xs); }

// The zero fill makes each new row an empty string, provided len is at least 1.
char **Calloc2d(int rows, int len) { return alloc2d<char>(rows, len); }
char ***Calloc3d(int xs, int ys, int zs) { return alloc3d<char>(xs, ys, zs); }
void Cfree2d(char **a, int rows) { free2d(a, rows); }
void Cfree3d(char ***v, int zs, int xs) { free3d(v, zs, xs); }

int *Ialloc1d(int n) { return zeroed<int>(n); }
int ***Ialloc3d(int xs, int ys, int zs) { return alloc3d<int>(xs, ys, zs); }
void Ifree3d(int ***v, int zs, int xs) { free3d(v, zs, xs); }

float *Falloc1d(int n) { return zeroed<float>(n); }
float **Falloc2d(int rows, int len) { return alloc2d<float>(rows, len); }
float ***Falloc3d(int xs, int ys, int zs) { return alloc3d<float>(xs, ys, zs); }
void Ffree2d(float **a, int rows) { free2d(a, rows); }
void Ffree3d(float ***v, int zs, int xs) { free3d(v, zs, xs); }

// All bits zero reads as 0.0 in each component, so a new field starts as zero displacement
// everywhere.
Fvector3d *Fvector3dalloc1d(int n) { return zeroed<Fvector3d>(n); }
Fvector3d **Fvector3dalloc2d(int rows, int len) { return alloc2d<Fvector3d>(rows, len); }
Fvector3d ***Fvector3dalloc3d(int xs, int ys, int zs) { return alloc3d<Fvector3d>(xs, ys, zs); }
void Fvector3dfree2d(Fvector3d **a, int rows) { free2d(a, rows); }
void Fvector3dfree3d(Fvector3d ***v, int zs, int xs) { free3d(v, zs, xs); }

Ivector3d *Ivector3dalloc1d(int n) { return zeroed<Ivector3d>(n); }
Ivector3d **Ivector3dalloc2d(int rows, int len) { return alloc2d<Ivector3d>(rows, len); }
void Ivector3dfree2d(Ivector3d **a, int rows) { free2d(a, rows); }

ImgAttribute *ImgAttributealloc1d(int n) { return zeroed<ImgAttribute>(n); }
ImgAttribute **ImgAttributealloc2d(int rows, int len) { return alloc2d<ImgAttribute>(rows, len); }
ImgAttribute ***ImgAttributealloc3d(int xs, int ys, int zs) { return alloc3d<ImgAttribute>(xs, ys, zs); }
void ImgAttributefree2d(ImgAttribute **a, int rows) { free2d(a, rows); }
void ImgAttributefree3d(ImgAttribute ***v, int zs, int xs) { free3d(v, zs, xs); }
