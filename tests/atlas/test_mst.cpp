// Spanning tree, centre and registration walk on small hand-made distance
// matrices, including ties and degenerate (zero or not-a-number) distances.
#include "Alg_MST.h"
#include "Atlas_Def.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// A square matrix with the row pointers DoMethod takes.
struct Matrix {
    explicit Matrix(int n) : n(n), values(static_cast<size_t>(n) * n, 0.0f), rows(n)
    {
        for (int i = 0; i < n; ++i)
            rows[i] = &values[static_cast<size_t>(i) * n];
    }
    void set(int i, int j, float d)
    {
        rows[i][j] = d;
        rows[j][i] = d;
    }
    int n;
    std::vector<float> values;
    std::vector<float *> rows;
};

struct Step {
    int node, parent, depth;
};

void ExpectWalk(Alg_MST &mst, int n, int start, const std::vector<Step> &expected)
{
    std::vector<PARENTS> path(n);
    mst.FindRegistrationPath(path.data(), n, start);
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("walk position " + std::to_string(k));
        EXPECT_EQ(path[k].Node, expected[k].node);
        EXPECT_EQ(path[k].Parent, expected[k].parent);
        EXPECT_EQ(path[k].Depth, expected[k].depth);
        // Order is indexed by node: where that node was visited.
        EXPECT_EQ(path[expected[k].node].Order, k);
    }
}

} // namespace

TEST(SpanningTree, ThreeNodesGiveAChainWithTheMiddleAsCentre)
{
    Matrix m(3);
    m.set(0, 1, 1.0f);
    m.set(0, 2, 4.0f);
    m.set(1, 2, 2.0f);
    Alg_MST mst;
    EXPECT_EQ(mst.DoMethod(m.rows.data(), 3), 1);
    EXPECT_FLOAT_EQ(mst.totalDistance(), 3.0f);
    EXPECT_EQ(mst.neighbours(0), std::vector<int>({1}));
    EXPECT_EQ(mst.neighbours(1), std::vector<int>({0, 2}));
    EXPECT_EQ(mst.neighbours(2), std::vector<int>({1}));
    ExpectWalk(mst, 3, 2, {{2, -1, 0}, {1, 2, 1}, {0, 1, 2}});
}

// Worked by hand. Prim from node 0: keys 1:2, 2:2, 3:5, 4:7. Nodes 1 and 2
// tie at 2, the lower (1) joins first (edge A-B); node 3's key drops to 2
// through node 1, node 4's to 6. Node 2 (key 2, from 0) ties with node 3
// (key 2, from 1) and joins first (A-C); node 4's key drops to 2 through 2.
// Node 3 (B-D) then offers node 4 another 2, which does not beat its key, so
// node 4 keeps parent 2 (C-E). Tree 0-1, 0-2, 1-3, 2-4, every edge 2.
// Path sums: node 0: 2+2+4+4 = 12, nodes 1 and 2: 14, nodes 3 and 4: 20.
TEST(SpanningTree, EqualKeysTakeTheLowerNodeAndAnEqualOfferKeepsTheParent)
{
    Matrix m(5);
    m.set(0, 1, 2), m.set(0, 2, 2), m.set(0, 3, 5), m.set(0, 4, 7);
    m.set(1, 2, 3), m.set(1, 3, 2), m.set(1, 4, 6);
    m.set(2, 3, 4), m.set(2, 4, 2);
    m.set(3, 4, 2);
    Alg_MST mst;
    EXPECT_EQ(mst.DoMethod(m.rows.data(), 5), 0);
    EXPECT_FLOAT_EQ(mst.totalDistance(), 8.0f);
    EXPECT_EQ(mst.neighbours(0), std::vector<int>({1, 2}));
    EXPECT_EQ(mst.neighbours(1), std::vector<int>({0, 3}));
    EXPECT_EQ(mst.neighbours(2), std::vector<int>({0, 4}));
    EXPECT_EQ(mst.neighbours(3), std::vector<int>({1}));
    EXPECT_EQ(mst.neighbours(4), std::vector<int>({2}));
    EXPECT_EQ(mst.pathLengthSums(), std::vector<double>({12, 14, 14, 20, 20}));

    // From node 4 down the long branch; from node 0 breadth first in list order.
    ExpectWalk(mst, 5, 4, {{4, -1, 0}, {2, 4, 1}, {0, 2, 2}, {1, 0, 3}, {3, 1, 4}});
    ExpectWalk(mst, 5, 0, {{0, -1, 0}, {1, 0, 1}, {2, 0, 1}, {3, 1, 2}, {4, 2, 2}});
}

TEST(SpanningTree, EqualPathSumsTakeTheLowerCentre)
{
    // A chain 0-1-2-3 of unit edges: sums 6, 4, 4, 6.
    Matrix m(4);
    m.set(0, 1, 1), m.set(1, 2, 1), m.set(2, 3, 1);
    m.set(0, 2, 5), m.set(0, 3, 5), m.set(1, 3, 5);
    Alg_MST mst;
    EXPECT_EQ(mst.DoMethod(m.rows.data(), 4), 1);
    EXPECT_EQ(mst.pathLengthSums(), std::vector<double>({6, 4, 4, 6}));
}

TEST(SpanningTree, ASecondTreeReplacesTheFirstOnesLists)
{
    Matrix chain(3);
    chain.set(0, 1, 1), chain.set(1, 2, 1), chain.set(0, 2, 9);
    Matrix star(3);
    star.set(0, 1, 1), star.set(0, 2, 1), star.set(1, 2, 9);
    Alg_MST mst;
    mst.DoMethod(chain.rows.data(), 3);
    EXPECT_EQ(mst.DoMethod(star.rows.data(), 3), 0);
    EXPECT_EQ(mst.neighbours(0), std::vector<int>({1, 2}));
    EXPECT_EQ(mst.neighbours(1), std::vector<int>({0}));
    EXPECT_EQ(mst.neighbours(2), std::vector<int>({0}));
    EXPECT_FLOAT_EQ(mst.edgeWeight(1, 2), -1.0f);
}

// Zero distances (identical or blank images) and 0/0 never form edges; such
// a node still joins the tree, at its nearest tree node, and the walk reaches
// every node.
TEST(SpanningTree, NodesWithoutUsableDistancesStillJoinAndAreWalked)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        SCOPED_TRACE("all distances zero");
        Matrix m(3);
        Alg_MST mst;
        EXPECT_EQ(mst.DoMethod(m.rows.data(), 3), 0);
        EXPECT_EQ(mst.neighbours(0), std::vector<int>({1, 2}));
        EXPECT_FLOAT_EQ(mst.totalDistance(), 0.0f);
        ExpectWalk(mst, 3, 2, {{2, -1, 0}, {0, 2, 1}, {1, 0, 2}});
    }
    {
        SCOPED_TRACE("one node identical to the others");
        Matrix m(3);
        m.set(0, 1, 4.0f);  // node 2 has only zero distances
        Alg_MST mst;
        mst.DoMethod(m.rows.data(), 3);
        EXPECT_FLOAT_EQ(mst.edgeWeight(0, 1), 4.0f);
        EXPECT_FLOAT_EQ(mst.edgeWeight(0, 2), 0.0f);
        EXPECT_FLOAT_EQ(mst.totalDistance(), 4.0f);
        ExpectWalk(mst, 3, 2, {{2, -1, 0}, {0, 2, 1}, {1, 0, 2}});
    }
    {
        SCOPED_TRACE("not-a-number distances");
        Matrix m(3);
        m.set(0, 1, nan), m.set(0, 2, nan), m.set(1, 2, 3.0f);
        Alg_MST mst;
        mst.DoMethod(m.rows.data(), 3);
        // Node 1 has no number to node 0 and is attached to it without weight;
        // node 2 then joins through its real distance to node 1.
        EXPECT_FLOAT_EQ(mst.edgeWeight(0, 1), 0.0f);
        EXPECT_FLOAT_EQ(mst.edgeWeight(1, 2), 3.0f);
        EXPECT_FLOAT_EQ(mst.totalDistance(), 3.0f);
        ExpectWalk(mst, 3, 2, {{2, -1, 0}, {1, 2, 1}, {0, 1, 2}});
    }
    {
        SCOPED_TRACE("a single node");
        Matrix m(1);
        Alg_MST mst;
        EXPECT_EQ(mst.DoMethod(m.rows.data(), 1), 0);
        ExpectWalk(mst, 1, 0, {{0, -1, 0}});
    }
}

TEST(SpanningTree, RefusesWalksAndSizesItCannotServe)
{
    Alg_MST mst;
    std::vector<PARENTS> path(3);
    EXPECT_THROW(mst.FindRegistrationPath(path.data(), 3, 0), AtlasError);  // no tree yet
    Matrix m(3);
    m.set(0, 1, 1), m.set(1, 2, 1), m.set(0, 2, 1);
    mst.DoMethod(m.rows.data(), 3);
    EXPECT_THROW(mst.FindRegistrationPath(path.data(), 2, 0), AtlasError);  // another node count
    EXPECT_THROW(mst.FindRegistrationPath(path.data(), 3, 3), AtlasError);  // start outside
    EXPECT_THROW(mst.DoMethod(m.rows.data(), Alg_MST::kMaxNodes + 1), AtlasError);
    EXPECT_THROW(mst.DoMethod(m.rows.data(), 0), AtlasError);
}
