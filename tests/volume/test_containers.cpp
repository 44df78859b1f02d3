// Container families: shapes, zero-initialisation, separate rows, record layout.
#include "mvcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

// Leaves freed blocks of the given size full of 0xAB so that an allocator
// which forgot to clear its blocks would hand back dirty memory.
void DirtyHeap(size_t blockSize)
{
    // Holding all 256 blocks before freeing any makes them distinct; freeing inside the first loop
    // could hand the same block back every time.
    std::vector<void *> blocks;
    for (int i = 0; i < 256; ++i) {
        void *p = std::malloc(blockSize);
        std::memset(p, 0xAB, blockSize);
        blocks.push_back(p);
    }
    for (void *p : blocks)
        std::free(p);
}

bool AllZero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// Neither factor shares a divisor with the prime 251, so 251 consecutive indices give distinct
// values from 1 to 251: index 0 gives 1, 1 gives 132, 2 gives 12. Zero never occurs, so a written
// byte cannot pass for a cleared one.
unsigned char Pattern(size_t globalByte) { return static_cast<unsigned char>(globalByte * 131 % 251 + 1); }

// Checks a fresh 3D container of (xs, ys, zs): every element v[k][i][j] with
// k < zs, i < xs, j < ys is zero, and every element is its own storage (writing
// a distinct pattern everywhere and reading it back finds no overlap).
template <typename T>
void Check3d(T ***(*alloc)(int, int, int), void (*release)(T ***, int, int))
{
    const int xs = 4, ys = 3, zs = 2;
    // Dirties the two block sizes a 3D container of separate rows would ask for: one row of
    // elements and one slice's table of row pointers.
    DirtyHeap(ys * sizeof(T));
    DirtyHeap(xs * sizeof(T *));
    T ***v = alloc(xs, ys, zs);
    ASSERT_NE(v, nullptr);
    // Equal addresses collapse in the set, so 4 * 2 = 8 entries at the end mean no two slices or
    // rows share a start address.
    std::set<const void *> rows;
    for (int k = 0; k < zs; ++k) {
        ASSERT_NE(v[k], nullptr);
        for (int i = 0; i < xs; ++i) {
            ASSERT_NE(v[k][i], nullptr);
            EXPECT_TRUE(AllZero(v[k][i], ys * sizeof(T))) << "row [" << k << "][" << i << "]";
            rows.insert(v[k][i]);
        }
    }
    EXPECT_EQ(rows.size(), static_cast<size_t>(xs * zs)) << "every row is its own block";
    // Everything is written before anything is read back. In a combined loop each byte would be
    // checked before a later, overlapping row had the chance to overwrite it.
    size_t n = 0;
    for (int k = 0; k < zs; ++k)
        for (int i = 0; i < xs; ++i)
            for (size_t b = 0; b < ys * sizeof(T); ++b)
                reinterpret_cast<unsigned char *>(v[k][i])[b] = Pattern(n++);
    // The counter restarts and the loops keep the same order, so each byte meets the value written
    // to it. ASSERT_EQ evaluates its arguments once, which is why n++ can stand inside it.
    n = 0;
    for (int k = 0; k < zs; ++k)
        for (int i = 0; i < xs; ++i)
            for (size_t b = 0; b < ys * sizeof(T); ++b)
                ASSERT_EQ(reinterpret_cast<unsigned char *>(v[k][i])[b], Pattern(n++));
    // Release takes the two outer extents, slices first, while allocation takes (xs, ys, zs). Both
    // are plain ints, so the compiler would not notice a swap.
    release(v, zs, xs);
}

// The 2D counterpart of Check3d: the same zero check and the same write-all-then-read-all pass
// over rows. The ASSERT macros return from the enclosing function on failure, so these helpers
// must return void, and a failure leaves only the helper.
template <typename T>
void Check2d(T **(*alloc)(int, int), void (*release)(T **, int))
{
    const int rows = 3, len = 5;
    DirtyHeap(len * sizeof(T));
    T **a = alloc(rows, len);
    ASSERT_NE(a, nullptr);
    for (int r = 0; r < rows; ++r) {
        ASSERT_NE(a[r], nullptr);
        EXPECT_TRUE(AllZero(a[r], len * sizeof(T))) << "row " << r;
    }
    size_t n = 0;
    for (int r = 0; r < rows; ++r)
        for (size_t b = 0; b < len * sizeof(T); ++b)
            reinterpret_cast<unsigned char *>(a[r])[b] = Pattern(n++);
    n = 0;
    for (int r = 0; r < rows; ++r)
        for (size_t b = 0; b < len * sizeof(T); ++b)
            ASSERT_EQ(reinterpret_cast<unsigned char *>(a[r])[b], Pattern(n++));
    release(a, rows);
}

// There is no release parameter because 1D arrays go straight to std::free, so the allocator has
// to return the start of a malloc-family block and not a shifted pointer.
template <typename T>
void Check1d(T *(*alloc)(int))
{
    const int n = 7;
    DirtyHeap(n * sizeof(T));
    T *a = alloc(n);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(AllZero(a, n * sizeof(T)));
    std::memset(a, 0x5A, n * sizeof(T)); // the whole block is ours
    std::free(a);
}

} // namespace

// A failure inside Check3d reports the same source position for every element type, so the trace
// names the family. Each trace sits in its own block to end before the next one starts.
TEST(Containers, ThreeDimensionalFamiliesAreZeroedAndAddressedSliceXY)
{
    {
        SCOPED_TRACE("UC");
        Check3d<unsigned char>(UCalloc3d, UCfree3d);
    }
    {
        SCOPED_TRACE("C");
        Check3d<char>(Calloc3d, Cfree3d);
    }
    {
        SCOPED_TRACE("I");
        Check3d<int>(Ialloc3d, Ifree3d);
    }
    {
        SCOPED_TRACE("F");
        Check3d<float>(Falloc3d, Ffree3d);
    }
    {
        SCOPED_TRACE("Fvector3d");
        Check3d<Fvector3d>(Fvector3dalloc3d, Fvector3dfree3d);
    }
    {
        SCOPED_TRACE("ImgAttribute");
        Check3d<ImgAttribute>(ImgAttributealloc3d, ImgAttributefree3d);
    }
}

// Element types range from one-byte chars to multi-field records, so the zeroed row length has to
// scale with sizeof(T) and not with the element count alone.
TEST(Containers, TwoDimensionalFamiliesAreZeroedRows)
{
    {
        SCOPED_TRACE("C");
        Check2d<char>(Calloc2d, Cfree2d);
    }
    {
        SCOPED_TRACE("F");
        Check2d<float>(Falloc2d, Ffree2d);
    }
    {
        SCOPED_TRACE("Fvector3d");
        Check2d<Fvector3d>(Fvector3dalloc2d, Fvector3dfree2d);
    }
    {
        SCOPED_TRACE("Ivector3d");
        Check2d<Ivector3d>(Ivector3dalloc2d, Ivector3dfree2d);
    }
    {
        SCOPED_TRACE("ImgAttribute");
        Check2d<ImgAttribute>(ImgAttributealloc2d, ImgAttributefree2d);
    }
}

TEST(Containers, OneDimensionalFamiliesAreZeroedBlocksReleasedWithFree)
{
    {
        SCOPED_TRACE("UC");
        Check1d<unsigned char>(UCalloc1d);
    }
    {
        SCOPED_TRACE("I");
        Check1d<int>(Ialloc1d);
    }
    {
        SCOPED_TRACE("F");
        Check1d<float>(Falloc1d);
    }
    {
        SCOPED_TRACE("Fvector3d");
        Check1d<Fvector3d>(Fvector3dalloc1d);
    }
    {
        SCOPED_TRACE("Ivector3d");
        Check1d<Ivector3d>(Ivector3dalloc1d);
    }
    {
        SCOPED_TRACE("ImgAttribute");
        Check1d<ImgAttribute>(ImgAttributealloc1d);
    }
}

TEST(Containers, NameListHoldsHundredNamesOfTwoHundredNinetyNineCharacters)
{
    char **names = Calloc2d(100, 300);
    ASSERT_NE(names, nullptr);
    // 299 characters plus the terminating zero fill a 300-byte row exactly.
    std::string longest(299, 'n');
    std::strcpy(names[99], longest.c_str());
    std::strcpy(names[0], "subj1.hdr");
    EXPECT_EQ(std::string(names[99]), longest);
    EXPECT_EQ(std::string(names[0]), "subj1.hdr");
    // A row nobody wrote to reads as an empty string, which follows from the zeroed allocation.
    EXPECT_EQ(names[50][0], '\0');
    Cfree2d(names, 100);
}

// The five fields are single bytes, so any padding or reordering in the record would shift the
// addresses or the byte values checked here.
TEST(Containers, ImgAttributeArrayIsFiveBytesPerElementInFieldOrder)
{
    const int n = 9;
    ImgAttribute *a = ImgAttributealloc1d(n);
    ASSERT_NE(a, nullptr);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(a);
    for (int e = 0; e < n; ++e) {
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(&a[e]) - bytes, 5 * e);
        // Each byte gets 10 * element + position + 1, so element 3, byte 2 holds 33 at offset 17.
        // The largest value, 85 for element 8, fits a byte, and no two bytes are equal.
        a[e].Edge = static_cast<unsigned char>(10 * e + 1);
        a[e].Tiss = static_cast<unsigned char>(10 * e + 2);
        a[e].Geom = static_cast<unsigned char>(10 * e + 3);
        a[e].VNvlm = static_cast<unsigned char>(10 * e + 4);
        a[e].CSFBG = static_cast<unsigned char>(10 * e + 5);
    }
    for (int e = 0; e < n; ++e)
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(bytes[5 * e + b], 10 * e + b + 1) << "element " << e << " byte " << b;
    // 5*n bytes in all: the last field of the last element is the last byte.
    EXPECT_EQ(&a[n - 1].CSFBG - bytes, 5 * n - 1);
    free(a);
}

TEST(Containers, VectorRecordsAreThreeComponentsInOrder)
{
    Fvector3d f{1.5f, -2.0f, 3.25f};
    float parts[3];
    // Copying the record into a plain array tests the memory order of the components, which
    // reading x, y and z by name would not reveal.
    std::memcpy(parts, &f, sizeof parts);
    EXPECT_EQ(parts[0], 1.5f);
    EXPECT_EQ(parts[1], -2.0f);
    EXPECT_EQ(parts[2], 3.25f);
    Ivector3d i{7, -8, 9};
    int ip[3];
    std::memcpy(ip, &i, sizeof ip);
    EXPECT_EQ(ip[0], 7);
    EXPECT_EQ(ip[1], -8);
    EXPECT_EQ(ip[2], 9);
}

TEST(Containers, Fvector3dmagIsEuclideanLength)
{
    struct Case {
        Fvector3d v;
        double length;
    };
    // The lengths are whole numbers from small integer components, so the squares and their sum
    // are exact in float; the negative components show that signs drop out.
    const Case cases[] = {
        {{3, 4, 0}, 5.0}, {{0, 0, 0}, 0.0}, {{-3, 0, -4}, 5.0}, {{1, 2, 2}, 3.0}, {{0, 0, -7}, 7.0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(Fvector3dmag(c.v), c.length) << c.v.x << "," << c.v.y << "," << c.v.z;
}

TEST(Containers, Fvector3dmagSumsSquaresInSinglePrecision)
{
    // 1e20 squared overflows a float: the length is infinite, not 1e20.
    EXPECT_TRUE(std::isinf(Fvector3dmag({1e20f, 0, 0})));
    Fvector3d v{0.1f, 0.2f, 0.3f};
    // Storing the sum in a float rounds it before it is widened for the square root. The
    // comparison is exact, so an implementation that summed in double could differ in the last
    // digits and fail.
    float s = v.x * v.x + v.y * v.y + v.z * v.z;
    EXPECT_EQ(Fvector3dmag(v), std::sqrt(static_cast<double>(s)));
}
