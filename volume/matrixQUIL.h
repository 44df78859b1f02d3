// Small dense matrices in double precision for the affine fits and the
// conversion of the affine tool's matrices. Inversion is Gauss-Jordan with
// full pivoting in single precision; a non-square matrix gets its left
// pseudo-inverse (At A)^-1 At.
#pragma once

struct MatrixStruct {
    double **data;
    int rows;
    int cols;
};

void CreateMatrix(MatrixStruct **out, int rows, int cols);
void FreeMatrix(MatrixStruct *m);
// A = B * C; throws MatrixShapeError when the shapes do not fit.
void Mat_A_equal_BxC(MatrixStruct *A, MatrixStruct *B, MatrixStruct *C);
void Mat_Print(MatrixStruct *m);
// Throws NumericalError ("gaussj: Singular Matrix-1/-2", "marix size not matching").
void Mat_Inverse(MatrixStruct *A, MatrixStruct *Ainv);
void Mat_times_Vector(float *dst, MatrixStruct *M, float *src);

float *vectorQUIL(int low, int high);
void free_vectorQUIL(float *v, int low, int high);

// Releases a matrix on scope exit.
class MatrixOwner {
public:
    MatrixOwner(int rows, int cols) { CreateMatrix(&m_, rows, cols); }
    ~MatrixOwner() { FreeMatrix(m_); }
    MatrixOwner(const MatrixOwner &) = delete;
    MatrixOwner &operator=(const MatrixOwner &) = delete;
    MatrixStruct *get() const { return m_; }
    operator MatrixStruct *() const { return m_; }
    MatrixStruct *operator->() const { return m_; }
private:
    MatrixStruct *m_ = nullptr;
};
