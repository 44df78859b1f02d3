/*
 * Creates, multiplies, inverts and prints small heap-allocated matrices of doubles. Inversion
 * copies the input into 1-based float work arrays, reduces them in place with gaussj and copies
 * the result back. A non-square matrix goes through its transpose and the square product of the
 * two, printing each intermediate on standard output. Failures leave as exceptions, so the work
 * arrays and temporaries are owned by objects whose destructors release them.
 */
#include "matrixQUIL.h"

#include "errors.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void nrerror(const char *text)
{
    throw NumericalError(text);
}

template <typename T>
T *checkedCalloc(size_t n, const char *failure)
{
    // Asks for at least one element, because calloc may return null for a zero size and that would
    // look like a failure.
    void *p = std::calloc(n ? n : 1, sizeof(T));
    if (!p)
        nrerror(failure);
    return static_cast<T *>(p);
}

// 1-based single-precision work matrix a[1..n][1..m].
struct WorkMatrix {
    WorkMatrix(int n, int m) : rows(n)
    {
        // One extra slot per dimension lets indices run from 1 to n; slot 0 stays unused.
        a = checkedCalloc<float *>(static_cast<size_t>(n) + 1, "allocation failure 1 in matrix()");
        for (int i = 1; i <= n; ++i)
            a[i] = nullptr;
        // The destructor does not run when a constructor throws, so the rows obtained so far are
        // released here. Rows not yet reached are null, which free ignores.
        try {
            for (int i = 1; i <= n; ++i)
                a[i] = checkedCalloc<float>(static_cast<size_t>(m) + 1, "allocation failure 2 in matrix()");
        } catch (...) {
            release();
            throw;
        }
    }
    ~WorkMatrix() { release(); }
    void release()
    {
        if (!a)
            return;
        for (int i = 1; i <= rows; ++i)
            std::free(a[i]);
        std::free(a);
        a = nullptr;
    }
    float **a;
    int rows;
};

struct IntVector {
    explicit IntVector(int n) { v = checkedCalloc<int>(static_cast<size_t>(n) + 1, "allocation failure in ivector()"); }
    ~IntVector() { std::free(v); }
    int &operator[](int i) { return v[i]; }
    int *v;
};

// Gauss-Jordan elimination with full pivoting on a[1..n][1..n], b[1..n][1..m].
void gaussj(float **a, int n, float **b, int m)
{
    IntVector indxc(n), indxr(n), ipiv(n);
    int irow = 0, icol = 0;
    for (int j = 1; j <= n; ++j)
        ipiv[j] = 0;
    for (int i = 1; i <= n; ++i) {
        // Starting at zero and comparing with >= lets an all-zero remainder still select a
        // position, which the exact zero test further down then rejects. A NaN fails the
        // comparison and is never selected.
        float big = 0.0f;
        bool found = false;
        for (int j = 1; j <= n; ++j) {
            if (ipiv[j] != 1) {
                for (int k = 1; k <= n; ++k) {
                    if (ipiv[k] == 0) {
                        if (std::fabs(a[j][k]) >= big) {
                            big = std::fabs(a[j][k]);
                            irow = j;
                            icol = k;
                            found = true;
                        }
                    } else if (ipiv[k] > 1) {
                        nrerror("gaussj: Singular Matrix-1");
                    }
                }
            }
        }
        // Only NaN elements were left: no pivot qualified, and pivoting on the
        // previous step's (or a non-existent) position would corrupt memory.
        if (!found)
            nrerror("gaussj: Singular Matrix-1");
        // Marks this column as used, so later steps look for pivots only in the rows and columns
        // that remain.
        ++ipiv[icol];
        // Moves the pivot onto the diagonal by swapping rows. The pair is recorded because the
        // finished inverse then has its columns in swapped order.
        if (irow != icol) {
            for (int l = 1; l <= n; ++l)
                std::swap(a[irow][l], a[icol][l]);
            for (int l = 1; l <= m; ++l)
                std::swap(b[irow][l], b[icol][l]);
        }
        indxr[i] = irow;
        indxc[i] = icol;
        if (a[icol][icol] == 0.0f)
            nrerror("gaussj: Singular Matrix-2");
        float pivinv = 1.0f / a[icol][icol];
        // The inverse is built in the same storage: the pivot becomes 1 before the row is scaled,
        // so its place ends up holding the reciprocal. A pivot of 4 leaves 0.25 there.
        a[icol][icol] = 1.0f;
        for (int l = 1; l <= n; ++l)
            a[icol][l] *= pivinv;
        for (int l = 1; l <= m; ++l)
            b[icol][l] *= pivinv;
        for (int ll = 1; ll <= n; ++ll) {
            if (ll != icol) {
                // The factor is saved before its cell is cleared; the subtraction then writes the
                // inverse's entry into that cell.
                float dum = a[ll][icol];
                a[ll][icol] = 0.0f;
                for (int l = 1; l <= n; ++l)
                    a[ll][l] -= a[icol][l] * dum;
                for (int l = 1; l <= m; ++l)
                    b[ll][l] -= b[icol][l] * dum;
            }
        }
    }
    // Undoes the row swaps as column swaps, last one first. For rows (0, 2) and (4, 0) the first
    // pivot is 4, so rows 2 and 1 swap; elimination leaves (0.25, 0) and (0, 0.5), and swapping
    // the columns back gives the inverse (0, 0.25) and (0.5, 0).
    for (int l = n; l >= 1; --l) {
        if (indxr[l] != indxc[l])
            for (int k = 1; k <= n; ++k)
                std::swap(a[k][indxr[l]], a[k][indxc[l]]);
    }
}

void printRows(MatrixStruct *m)
{
    std::printf("\n");
    for (int r = 0; r < m->rows; ++r) {
        for (int c = 0; c < m->cols; ++c)
            std::printf("%12.3f", m->data[r][c]);
        std::printf("\n");
    }
}

void squareInverse(MatrixStruct *A, MatrixStruct *Ainv)
{
    const int n = A->rows;
    WorkMatrix a(n, n);
    WorkMatrix b(n, 1);
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j)
            a.a[i][j] = static_cast<float>(A->data[i - 1][j - 1]);
        // gaussj needs a right-hand side; this one only fills that role and its solution is never
        // read.
        b.a[i][1] = static_cast<float>(A->data[i - 1][0]);
    }
    gaussj(a.a, n, b.a, 1);
    // Ainv is written only after the reduction has succeeded, so a singular matrix leaves it
    // untouched, and A and Ainv may be the same matrix.
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            Ainv->data[i - 1][j - 1] = a.a[i][j];
}

} // namespace

void CreateMatrix(MatrixStruct **out, int rows, int cols)
{
    MatrixStruct *m = static_cast<MatrixStruct *>(std::calloc(1, sizeof(MatrixStruct)));
    if (!m)
        nrerror("allocation failure in CreateMatrix()");
    // The sizes are set before any row exists, so FreeMatrix can release a half-built matrix:
    // calloc left the missing row pointers null.
    m->rows = rows;
    m->cols = cols;
    m->data = static_cast<double **>(std::calloc(rows > 0 ? rows : 1, sizeof(double *)));
    if (!m->data) {
        std::free(m);
        nrerror("allocation failure in CreateMatrix()");
    }
    for (int r = 0; r < rows; ++r) {
        m->data[r] = static_cast<double *>(std::calloc(cols > 0 ? cols : 1, sizeof(double)));
        if (!m->data[r]) {
            FreeMatrix(m);
            nrerror("allocation failure in CreateMatrix()");
        }
    }
    *out = m;
}

void FreeMatrix(MatrixStruct *m)
{
    if (!m)
        return;
    if (m->data) {
        for (int r = 0; r < m->rows; ++r)
            std::free(m->data[r]);
        std::free(m->data);
    }
    std::free(m);
}

// A must be a different matrix from B and C, since its elements are overwritten while theirs are
// still being read.
void Mat_A_equal_BxC(MatrixStruct *A, MatrixStruct *B, MatrixStruct *C)
{
    if (B->cols != C->rows || A->rows != B->rows || A->cols != C->cols)
        throw MatrixShapeError();
    for (int i = 0; i < A->rows; ++i)
        for (int j = 0; j < A->cols; ++j) {
            double sum = 0.0;
            for (int k = 0; k < B->cols; ++k)
                sum += B->data[i][k] * C->data[k][j];
            A->data[i][j] = sum;
        }
}

void Mat_Print(MatrixStruct *m)
{
    printRows(m);
}

void Mat_Inverse(MatrixStruct *A, MatrixStruct *Ainv)
{
    if (A->rows == A->cols) {
        if (Ainv->rows != A->rows || Ainv->cols != A->cols)
            nrerror("marix size not matching");
        squareInverse(A, Ainv);
        return;
    }
    // The pseudo-inverse has the transposed shape: a 3x2 A needs a 2x3 Ainv.
    if (Ainv->rows != A->cols || Ainv->cols != A->rows)
        nrerror("marix size not matching");

    MatrixOwner At(A->cols, A->rows);
    for (int r = 0; r < A->rows; ++r)
        for (int c = 0; c < A->cols; ++c)
            At->data[c][r] = A->data[r][c];
    std::printf("At\n");
    Mat_Print(At);
    std::printf("A\n");
    Mat_Print(A);
    // For a 3x2 A this product is 2x2. It can be inverted only if the columns of A are linearly
    // independent, so a matrix wider than it is tall has no inverse by this route.
    MatrixOwner AtA(A->cols, A->cols);
    Mat_A_equal_BxC(AtA, At, A);
    std::printf("AtA\n");
    Mat_Print(AtA);
    MatrixOwner AtAI(A->cols, A->cols);
    squareInverse(AtA, AtAI);
    std::printf("AtAI\n");
    Mat_Print(AtAI);
    Mat_A_equal_BxC(Ainv, AtAI, At);
}

// src must hold M->cols floats and dst M->rows. They must not overlap, because each result is
// stored before the next row reads src.
void Mat_times_Vector(float *dst, MatrixStruct *M, float *src)
{
    for (int i = 0; i < M->rows; ++i) {
        double sum = 0.0;
        for (int j = 0; j < M->cols; ++j)
            sum += M->data[i][j] * src[j];
        dst[i] = static_cast<float>(sum);
    }
}

float *vectorQUIL(int low, int high)
{
    const long n = static_cast<long>(high) - low + 1;
    float *v = static_cast<float *>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(float)));
    if (!v)
        nrerror("allocation failure in vectorQUIL()");
    // Shifts the pointer so that v[low] is the first element: with low 1 and high 3, three floats
    // are reached as v[1] to v[3]. free_vectorQUIL must get the same low to recover the address
    // calloc returned.
    return v - low;
}

void free_vectorQUIL(float *v, int low, int /*high*/)
{
    if (v)
        std::free(v + low);
}
