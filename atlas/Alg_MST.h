// Minimum spanning tree over the images of a group-mean round and the
// breadth-first registration walk from the mean's node.
//
// DoMethod builds the tree by Prim's method from node 0 over an n x n
// distance matrix (a distance of 0, or one that is not a number, never forms
// an edge; a node without any such edge to the tree is attached to its
// nearest tree node), prints the edges as letters 'A' + node, and returns the
// tree's centre: the node whose summed tree-path lengths to all others are
// smallest. FindRegistrationPath walks the last tree breadth-first.
#pragma once

#include <deque>
#include <vector>

// One record of a node's neighbour list.
struct NodeListRecord {
    int node = -1;
    float weight = 0.0f;
    NodeListRecord *next = nullptr;
};

// A node's neighbour list: its first record is the node itself (weight 0),
// every further record one neighbour. count is the number of neighbours.
struct NODEDS {
    NodeListRecord *first = nullptr;
    NodeListRecord *last = nullptr;
    int count = 0;
};

// One position of the walk. Node, Parent and Depth of record k describe the
// k-th visited node (Parent -1 and Depth 0 for the start); Order of record i
// is the position at which node i was visited.
struct PARENTS {
    int Node = -1;
    int Parent = -1;
    int Depth = -1;
    int Order = -1;
};

class AtlasError;

class Alg_MST {
public:
    static constexpr int kMaxNodes = 1000;

    Alg_MST();

    // Builds the tree over dist[0..n-1][0..n-1] and returns its centre.
    // Throws AtlasError for n below 1 or above kMaxNodes.
    int DoMethod(float **dist, int n);
    // Fills path[0..n-1] by a breadth-first walk of the last tree from start.
    // Throws AtlasError when no tree of n nodes exists or the walk does
    // not reach every node.
    void FindRegistrationPath(PARENTS *path, int n, int start);

    int nodeCount() const { return n_; }
    float totalDistance() const { return total_; }
    // Neighbours of node i in list order (its own record left out).
    std::vector<int> neighbours(int i) const;
    // The weight of the tree edge between i and j, or -1 when there is none.
    float edgeWeight(int i, int j) const;
    // Summed tree-path length from node i to every node, as computed for the centre.
    const std::vector<double> &pathLengthSums() const { return rowSums_; }

private:
    void addRecord(int owner, int node, float weight);
    void addEdge(int a, int b, float weight);

    int n_ = 0;
    bool adjacencyBuilt_ = false;
    float total_ = 0.0f;
    std::vector<float> store_;       // n x n copy of the distances
    std::vector<bool> inTree_;
    std::vector<float> keys_;
    std::vector<int> treeParent_;
    std::vector<NODEDS> adjacency_;
    std::deque<NodeListRecord> records_;  // storage of every list record
    std::vector<double> rowSums_;
};
