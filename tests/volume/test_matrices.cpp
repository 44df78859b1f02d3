// Dense matrices: creation, product, printing, inversion (square and
// left pseudo-inverse), matrix times vector and the offset float vector.
#include "errors.h"
#include "matrixQUIL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<double>>;

// Copies a list of rows into an existing matrix and checks the shape on the way, including the
// length of every row. A fatal failure returns from this helper only, so the calling test carries
// on with a partly filled matrix.
void Fill(MatrixStruct *m, const Rows &rows)
{
    ASSERT_EQ(m->rows, static_cast<int>(rows.size()));
    for (int r = 0; r < m->rows; ++r) {
        ASSERT_EQ(m->cols, static_cast<int>(rows[r].size()));
        for (int c = 0; c < m->cols; ++c)
            m->data[r][c] = rows[r][c];
    }
}

// The tolerance is absolute, and 0.0 demands exact equality. The matrix's own column count drives
// the inner loop, so each expected row must hold at least that many values.
void ExpectNear(const MatrixStruct *m, const Rows &want, double tol)
{
    ASSERT_EQ(m->rows, static_cast<int>(want.size()));
    for (int r = 0; r < m->rows; ++r)
        for (int c = 0; c < m->cols; ++c)
            EXPECT_NEAR(m->data[r][c], want[r][c], tol) << "(" << r << "," << c << ")";
}

Rows Identity(int n)
{
    Rows id(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i)
        id[i][i] = 1.0;
    return id;
}

// Rebuilds the text Mat_Print is expected to produce: a leading newline, then each value twelve
// wide with three decimals and a newline after each row. It has to follow any change to that
// format.
std::string Printed(const Rows &rows)
{
    std::string s = "\n";
    char buf[32];
    for (const auto &row : rows) {
        for (double v : row) {
            std::snprintf(buf, sizeof buf, "%12.3f", v);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

} // namespace

TEST(Matrix, CreateGivesZeroedRowsOfTheGivenShape)
{
    MatrixStruct *m = nullptr;
    CreateMatrix(&m, 3, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rows, 3);
    EXPECT_EQ(m->cols, 5);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(m->data[r][c], 0.0);
    // Different row addresses, so writing one row does not show up in another.
    EXPECT_NE(m->data[0], m->data[1]);
    m->data[2][4] = 1.0; // the last element is ours
    FreeMatrix(m);
}

TEST(Matrix, ProductSumsRowsTimesColumns)
{
    MatrixOwner B(2, 3), C(3, 2), A(2, 2);
    Fill(B, {{1, 2, 3}, {4, 5, 6}});
    Fill(C, {{7, 8}, {9, 10}, {11, 12}});
    // The first element is 1*7 + 2*9 + 3*11 = 58. Small integers are exact in double, so a zero
    // tolerance is justified.
    Mat_A_equal_BxC(A, B, C);
    ExpectNear(A, {{58, 64}, {139, 154}}, 0.0);

    // The same two vectors multiplied both ways: 1x3 times 3x1 gives the single value -1.5, while
    // 3x1 times 1x3 gives a full 3x3 matrix. This exercises the smallest inner and outer
    // dimensions.
    MatrixOwner row(1, 3), col(3, 1), outer(3, 3), inner(1, 1);
    Fill(row, {{1, -1, 2}});
    Fill(col, {{3}, {0.5}, {-2}});
    Mat_A_equal_BxC(inner, row, col);
    ExpectNear(inner, {{3 - 0.5 - 4}}, 0.0);
    Mat_A_equal_BxC(outer, col, row);
    ExpectNear(outer, {{3, -3, 6}, {0.5, -0.5, 1}, {-2, 2, -4}}, 0.0);
}

TEST(Matrix, ProductOfMismatchedShapesRaisesMatrixShapeError)
{
    struct Case {
        int ar, ac, br, bc, cr, cc;
    };
    // Each case breaks one rule and keeps the others. In the first the inner dimensions differ, 3
    // columns against 4 rows, although the result shape would fit; in the other two the product is
    // a valid 2x3 and only the target is wrong.
    const Case cases[] = {
        {4, 3, 4, 3, 4, 3}, // 4x3 times 4x3
        {3, 3, 2, 3, 3, 3}, // result has the wrong number of rows
        {2, 2, 2, 3, 3, 3}, // result has the wrong number of columns
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.br << "x" << c.bc << " * " << c.cr << "x" << c.cc << " -> " << c.ar
                                        << "x" << c.ac);
        MatrixOwner A(c.ar, c.ac), B(c.br, c.bc), C(c.cr, c.cc);
        try {
            Mat_A_equal_BxC(A, B, C);
            ADD_FAILURE() << "shape mismatch accepted";
        } catch (const MatrixShapeError &e) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            e.printReport();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "Matrix operation error!\n");
        }
    }
}

TEST(Matrix, PrintWritesNewlineThenTwelveWideRows)
{
    MatrixOwner m(1, 2);
    Fill(m, {{1, -2.5}});
    testing::internal::CaptureStdout();
    Mat_Print(m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n       1.000      -2.500\n");

    MatrixOwner n(2, 3);
    // Covers rounding to three decimals, and a small negative number that rounds to zero but keeps
    // its sign in the output.
    Fill(n, {{0, 12345.6789, -0.0004}, {1e-3, 2, 3}});
    testing::internal::CaptureStdout();
    Mat_Print(n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n       0.000   12345.679      -0.000\n"
                                                      "       0.001       2.000       3.000\n");
}

TEST(MatrixInverse, SquareCases)
{
    struct Case {
        const char *name;
        Rows a, inverse;
    };
    // Inverses known by hand. For the 2x2 case the determinant is 4*6 - 7*2 = 10, so the inverse
    // is {6, -7; -2, 4} divided by 10. For the permutation it is the transpose.
    const Case cases[] = {
        {"identity", Identity(4), Identity(4)},
        {"diagonal",
         {{2, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 10}},
         {{0.5, 0, 0, 0}, {0, 0.25, 0, 0}, {0, 0, 0.2, 0}, {0, 0, 0, 0.1}}},
        {"permutation (zero diagonal needs pivoting)",
         {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}},
         {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
        {"2x2", {{4, 7}, {2, 6}}, {{0.6, -0.7}, {-0.2, 0.4}}},
        {"1x1", {{-8}}, {{-0.125}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.a.size());
        MatrixOwner A(n, n), Ainv(n, n);
        Fill(A, c.a);
        Mat_Inverse(A, Ainv);
        ExpectNear(Ainv, c.inverse, 1e-6); // single-precision elimination
        ExpectNear(A, c.a, 0.0);           // A is left as it was
    }
}

TEST(MatrixInverse, GeneralFourByFourTimesMatrixIsIdentity)
{
    // An affine-fit normal matrix shape: symmetric, positive definite, unequal scales.
    const Rows a = {{1200.5, -30.25, 410.0, 60.0},
                    {-30.25, 980.0, -12.5, 45.0},
                    {410.0, -12.5, 1500.75, 70.0},
                    {60.0, 45.0, 70.0, 20.0}};
    // Unlike the first matrix this one is not symmetric, so mixed-up rows and columns would show.
    const Rows b = {{0.5, 2, -1, 3}, {1, 0, 4, -2}, {-3, 1, 0.25, 1}, {2, -1, 1, 0}};
    for (const Rows *rows : {&a, &b}) {
        MatrixOwner A(4, 4), Ainv(4, 4), P(4, 4), Q(4, 4);
        Fill(A, *rows);
        Mat_Inverse(A, Ainv);
        // The inverse is checked on both sides, because a square inverse must give the identity as
        // left and as right factor.
        Mat_A_equal_BxC(P, Ainv, A);
        Mat_A_equal_BxC(Q, A, Ainv);
        ExpectNear(P, Identity(4), 1e-5);
        ExpectNear(Q, Identity(4), 1e-5);
    }
}

TEST(MatrixInverse, PseudoInversePrintsStepsAndIsLeftInverse)
{
    // Orthogonal columns: every printed matrix is known exactly.
    MatrixOwner A(4, 3), Ainv(3, 4);
    // The columns are orthogonal, so AtA is diag(1, 4, 25) and its inverse diag(1, 0.25, 0.04).
    // Multiplying by At gives 0.25 * 2 = 0.5 and 0.04 * 5 = 0.2, the values expected in Ainv.
    const Rows a = {{1, 0, 0}, {0, 2, 0}, {0, 0, 5}, {0, 0, 0}};
    Fill(A, a);
    testing::internal::CaptureStdout();
    Mat_Inverse(A, Ainv);
    const std::string out = testing::internal::GetCapturedStdout();
    const Rows at = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 5, 0}};
    // The intermediate matrices are part of the output and are compared as one string, so their
    // labels, order and format are all fixed here.
    const std::string want = "At\n" + Printed(at) + "A\n" + Printed(a) + "AtA\n" +
                             Printed({{1, 0, 0}, {0, 4, 0}, {0, 0, 25}}) + "AtAI\n" +
                             Printed({{1, 0, 0}, {0, 0.25, 0}, {0, 0, 0.04}});
    EXPECT_EQ(out, want);
    ExpectNear(Ainv, {{1, 0, 0, 0}, {0, 0.5, 0, 0}, {0, 0, 0.2, 0}}, 1e-7);
    ExpectNear(A, a, 0.0);
}

TEST(MatrixInverse, PseudoInverseOfGeneralTallMatrix)
{
    // Four points, three unknowns: Ainv * A = I.
    MatrixOwner A(4, 3), Ainv(3, 4), P(3, 3);
    Fill(A, {{1, 2, 1}, {3, -1, 1}, {0, 4, 1}, {-2, 1, 1}});
    testing::internal::CaptureStdout();
    Mat_Inverse(A, Ainv);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("At\n", 0), 0u);
    // Each printed matrix ends in a newline, so a label can be searched for with one on either
    // side; that keeps "A" from matching inside "AtA".
    const size_t pA = out.find("\nA\n"), pAtA = out.find("\nAtA\n"), pAtAI = out.find("\nAtAI\n");
    EXPECT_NE(pA, std::string::npos);
    EXPECT_LT(pA, pAtA);
    EXPECT_LT(pAtA, pAtAI);
    // npos is the largest size_t, so a missing last label would still pass the ordering checks.
    // Ruling it out here, together with pA < pAtA < pAtAI, proves that all three were found.
    EXPECT_NE(pAtAI, std::string::npos);
    // Only the left product can be the identity: a 4x3 matrix has rank 3 at most, so A times Ainv
    // cannot be the 4x4 identity.
    Mat_A_equal_BxC(P, Ainv, A);
    ExpectNear(P, Identity(3), 1e-5);
}

TEST(MatrixInverse, WrongInverseShapeIsReported)
{
    struct Case {
        int ar, ac, ir, ic;
    };
    // The inverse must have the transposed shape, so 4x4 needs 4x4 and 4x3 needs 3x4. The last
    // case gives a wide 3x4 matrix a target of its own shape instead of 4x3.
    const Case cases[] = {{4, 4, 3, 3}, {4, 4, 4, 3}, {4, 3, 4, 3}, {4, 3, 3, 3}, {3, 4, 3, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ar << "x" << c.ac << " into " << c.ir << "x" << c.ic);
        MatrixOwner A(c.ar, c.ac), Ainv(c.ir, c.ic);
        // Ones on the diagonal give A full rank, so the error caught below cannot come from a
        // singular matrix.
        for (int i = 0; i < std::min(c.ar, c.ac); ++i)
            A->data[i][i] = 1;
        testing::internal::CaptureStdout();
        try {
            Mat_Inverse(A, Ainv);
            ADD_FAILURE() << "wrong shape accepted";
        } catch (const NumericalError &e) {
            EXPECT_EQ(e.detail(), "marix size not matching");
            EXPECT_STREQ(e.what(), "Numerical Recipes run-time error...\nmarix size not matching\n"
                                   "...now exiting to system...\n");
        }
        // Nothing was printed, so the shape is rejected before the pseudo-inverse starts to write
        // its intermediate matrices.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(MatrixInverse, AllZeroMatrixIsSingularMatrix2)
{
    MatrixOwner A(4, 4), Ainv(4, 4);
    try {
        Mat_Inverse(A, Ainv);
        FAIL() << "singular matrix inverted";
    } catch (const NumericalError &e) {
        // With every element zero, the very first pivot is zero, and that is the case the suffix 2
        // reports.
        EXPECT_EQ(e.detail(), "gaussj: Singular Matrix-2");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        e.printReport();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Numerical Recipes run-time error...\ngaussj: Singular Matrix-2\n...now exiting to system...\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(MatrixInverse, RankDeficientMatricesAreSingular)
{
    // Three ways to lose rank: a row that is twice another, a row of zeros, and a last row that is
    // the sum of the other three.
    const Rows cases[] = {
        {{1, 2}, {2, 4}},
        {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}},
        {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 0}},
    };
    for (const Rows &rows : cases) {
        const int n = static_cast<int>(rows.size());
        SCOPED_TRACE(n);
        MatrixOwner A(n, n), Ainv(n, n);
        Fill(A, rows);
        try {
            Mat_Inverse(A, Ainv);
            ADD_FAILURE() << "singular matrix inverted";
        } catch (const NumericalError &e) {
            // Only the common prefix is required, so the test does not depend on which of the
            // numbered singular checks stops the elimination.
            EXPECT_EQ(e.detail().rfind("gaussj: Singular Matrix-", 0), 0u) << e.detail();
        }
    }
}

TEST(MatrixInverse, NotANumberMatrixRaisesInsteadOfCrashing)
{
    // No element qualifies as a pivot: the elimination must stop with the
    // singular-matrix report rather than pivot on a row that does not exist.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ordered comparisons with NaN are false, so a search for the largest element finds no
    // candidate at all.
    MatrixOwner A(3, 3), Ainv(3, 3);
    Fill(A, {{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}});
    try {
        Mat_Inverse(A, Ainv);
        ADD_FAILURE() << "matrix of NaN inverted";
    } catch (const NumericalError &e) {
        EXPECT_EQ(e.detail().rfind("gaussj: Singular Matrix-", 0), 0u) << e.detail();
    }
    // A pseudo-inverse whose normal matrix is all NaN takes the same road.
    MatrixOwner T(4, 3), Tinv(3, 4);
    // The last row puts a NaN into every column, so each element of the normal matrix, being a sum
    // over all rows, becomes NaN even though A itself holds ordinary numbers.
    Fill(T, {{nan, 1, 1}, {1, nan, 1}, {1, 1, nan}, {nan, nan, nan}});
    // The pseudo-inverse can print steps before it fails, so the output is captured and thrown
    // away. EXPECT_THROW swallows the exception, which lets the capture be ended on the next line.
    testing::internal::CaptureStdout();
    EXPECT_THROW(Mat_Inverse(T, Tinv), NumericalError);
    testing::internal::GetCapturedStdout();
}

TEST(Matrix, TimesVectorSumsInDoublePrecision)
{
    MatrixOwner M(3, 4);
    // In the last row neighbouring floats near 1e8 are 8 apart, so adding 1 in single precision
    // would change nothing and the sum would be 0 instead of 1.
    Fill(M, {{1, 2, 3, 4}, {-1, 0.5, 0, 2}, {1e8, 1, -1e8, 0}});
    float src[4] = {1, 1, 1, 2};
    // Starting from -9 shows that the result replaces the old contents instead of being added to
    // them.
    float dst[3] = {-9, -9, -9};
    Mat_times_Vector(dst, M, src);
    EXPECT_EQ(dst[0], 14.0f);
    EXPECT_EQ(dst[1], 3.5f);
    EXPECT_EQ(dst[2], 1.0f); // a float accumulator would lose the 1 next to 1e8

    // Affine use: a 4x4 homogeneous transform applied to (x, y, z, 1).
    MatrixOwner T(4, 4);
    // Turns about the z axis, doubles z and then shifts: x becomes 2 + 10 = 12, y becomes -1 + 20
    // = 19 and z becomes 2*3 - 3 = 3. The last row carries the 1 through.
    Fill(T, {{0, 1, 0, 10}, {-1, 0, 0, 20}, {0, 0, 2, -3}, {0, 0, 0, 1}});
    float p[4] = {1, 2, 3, 1}, q[4] = {};
    Mat_times_Vector(q, T, p);
    EXPECT_EQ(q[0], 12.0f);
    EXPECT_EQ(q[1], 19.0f);
    EXPECT_EQ(q[2], 3.0f);
    EXPECT_EQ(q[3], 1.0f);
}

TEST(Matrix, OffsetFloatVectorIsZeroedFromLowToHigh)
{
    // Both bounds are inclusive, so -2 to 3 is six elements, and the returned pointer is offset so
    // that v[-2] is the first. It must go back through free_vectorQUIL with the same bounds, not
    // to plain free.
    float *v = vectorQUIL(-2, 3);
    ASSERT_NE(v + (-2), nullptr);
    for (int i = -2; i <= 3; ++i) {
        EXPECT_EQ(v[i], 0.0f) << i;
        v[i] = static_cast<float>(i);
    }
    for (int i = -2; i <= 3; ++i)
        EXPECT_EQ(v[i], static_cast<float>(i));
    free_vectorQUIL(v, -2, 3);

    // With a low bound of 1 the valid indices are 1 to 4, and w[0] lies outside the vector.
    float *w = vectorQUIL(1, 4);
    w[1] = 1;
    w[4] = 4;
    EXPECT_EQ(w[1] + w[4], 5.0f);
    free_vectorQUIL(w, 1, 4);
}
