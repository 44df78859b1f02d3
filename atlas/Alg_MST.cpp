/*
 * Builds a spanning tree over a distance matrix, finds its centre and lays out a breadth-first
 * walk over it. DoMethod copies the distances, grows the tree edge by edge into linked neighbour
 * lists, then sums path lengths over those lists to choose the centre. FindRegistrationPath reads
 * the same lists, so it needs an earlier DoMethod call with the same n; neighbours and edgeWeight
 * query them too. Each successful DoMethod call replaces the previous tree.
 */
#include "Alg_MST.h"

#include "Atlas_Def.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// A distance that may join two nodes: a number other than 0.
bool FormsEdge(float d)
{
    // NaN compares unequal to 0, so it needs its own test.
    return d != 0.0f && !std::isnan(d);
}

char NodeLetter(int node)
{
    return static_cast<char>(65 + node);
}

} // namespace

Alg_MST::Alg_MST() : adjacencyBuilt_(false) {}

void Alg_MST::addRecord(int owner, int node, float weight)
{
    // The lists link records by raw pointer. A deque keeps its elements in place on push_back,
    // whereas a growing vector would move them and leave the links dangling.
    records_.push_back(NodeListRecord{node, weight, nullptr});
    NodeListRecord *r = &records_.back();
    NODEDS &list = adjacency_[owner];
    if (list.last)
        list.last->next = r;
    else
        list.first = r;
    list.last = r;
}

// Stores the edge in both lists, so the tree can be walked from either end. The count is raised
// here and not in addRecord, which keeps a node's own record out of it.
void Alg_MST::addEdge(int a, int b, float weight)
{
    addRecord(a, b, weight);
    ++adjacency_[a].count;
    addRecord(b, a, weight);
    ++adjacency_[b].count;
}

int Alg_MST::DoMethod(float **dist, int n)
{
    // Both range checks come before any member changes, so a rejected n leaves the previous tree
    // usable.
    if (n > kMaxNodes) {
        std::printf("beyond the maximum nodes.\n");
        throw AtlasError("a spanning tree takes at most " + std::to_string(kMaxNodes) + " nodes, got " +
                              std::to_string(n));
    }
    if (n < 1)
        throw AtlasError("a spanning tree needs at least one node");

    // A fresh adjacency: every list holds only its node's own record.
    records_.clear();
    adjacency_.assign(n, NODEDS());
    // The own record makes first non-null for every node, which is why the loops below can start
    // at first->next without a test.
    for (int i = 0; i < n; ++i)
        addRecord(i, i, 0.0f);
    adjacencyBuilt_ = true;
    n_ = n;

    store_.assign(static_cast<size_t>(n) * n, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            store_[static_cast<size_t>(i) * n + j] = dist[i][j];
    auto d = [&](int i, int j) { return store_[static_cast<size_t>(i) * n + j]; };

    // Prim's method from node 0.
    keys_.assign(n, 1e8f);
    inTree_.assign(n, false);
    treeParent_.assign(n, -1);
    total_ = 0.0f;
    std::printf("Adding node %c\n", NodeLetter(0));
    inTree_[0] = true;
    // Lowers the key of each outside node that lies closer to the newly added one. With distances
    // 0-1 = 2, 0-2 = 9 and 1-2 = 3, node 2 first gets key 9 from node 0, then key 3 with parent 1,
    // giving a total of 5. A distance of 1e8 or more never beats the starting key.
    auto relax = [&](int from) {
        for (int j = 0; j < n; ++j)
            if (!inTree_[j] && FormsEdge(d(from, j)) && d(from, j) < keys_[j]) {
                keys_[j] = d(from, j);
                treeParent_[j] = from;
            }
    };
    relax(0);
    for (int added = 1; added < n; ++added) {
        int u = -1;
        // The strict comparison gives ties to the lowest index.
        for (int j = 0; j < n; ++j)
            if (!inTree_[j] && (u < 0 || keys_[j] < keys_[u]))
                u = j;
        // Still -1 when no distance ever lowered the key of u. As u has the smallest key, the
        // other outside nodes are then unlinked as well.
        int parent = treeParent_[u];
        float weight;
        if (parent >= 0) {
            weight = keys_[u];
        } else {
            // No usable distance links u to the tree (all zero: an identical
            // or blank image): attach it to its nearest tree node, a zero
            // distance counting as nearest; without any number, to the first.
            for (int v = 0; v < n; ++v) {
                if (!inTree_[v] || std::isnan(d(u, v)))
                    continue;
                if (parent < 0 || d(u, v) < d(u, parent))
                    parent = v;
            }
            if (parent < 0)
                for (int v = 0; v < n && parent < 0; ++v)
                    if (inTree_[v])
                        parent = v;
            // The search above read row u, while the weight comes from the parent's row, as it
            // does for ordinary edges. NaN becomes 0 so that it cannot spread into the total and
            // the path sums.
            weight = std::isnan(d(parent, u)) ? 0.0f : d(parent, u);
            treeParent_[u] = parent;
        }
        std::printf("Adding edge %c-%c\n", NodeLetter(parent), NodeLetter(u));
        addEdge(parent, u, weight);
        inTree_[u] = true;
        total_ += weight;
        // Must follow the inTree_ update, so that u is not relaxed against itself.
        relax(u);
    }
    std::printf("Total distance: %f\n", total_);

    // Centre: the node with the smallest summed tree-path length to all others.
    rowSums_.assign(n, 0.0);
    std::vector<double> length(n);
    std::vector<int> queue;
    queue.reserve(n);
    for (int i = 0; i < n; ++i) {
        // -1 marks a node not reached yet, which relies on path lengths not being negative.
        std::fill(length.begin(), length.end(), -1.0);
        length[i] = 0.0;
        queue.clear();
        queue.push_back(i);
        for (size_t q = 0; q < queue.size(); ++q) {
            const int a = queue[q];
            // A tree has just one path between two nodes, so the first length found is final.
            for (const NodeListRecord *r = adjacency_[a].first->next; r; r = r->next)
                if (length[r->node] < 0.0) {
                    length[r->node] = length[a] + r->weight;
                    queue.push_back(r->node);
                }
        }
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            std::printf("%f\t", length[j]);
            sum += length[j];
        }
        std::printf("overall = %f\n", sum);
        // For the chain 0-1-2 with weights 2 and 3 the sums are 7, 5 and 8, so node 1 becomes the
        // centre.
        rowSums_[i] = sum;
    }
    for (int i = 0; i < n; ++i) {
        std::printf("%c: ", NodeLetter(i));
        for (const NodeListRecord *r = adjacency_[i].first->next; r; r = r->next)
            std::printf("%c ", NodeLetter(r->node));
        std::printf("\n");
    }
    int centre = 0;
    for (int i = 1; i < n; ++i)
        if (rowSums_[i] < rowSums_[centre])
            centre = i;
    return centre;
}

void Alg_MST::FindRegistrationPath(PARENTS *path, int n, int start)
{
    if (!adjacencyBuilt_ || n != n_)
        throw AtlasError("no spanning tree of " + std::to_string(n) + " nodes to walk");
    if (start < 0 || start >= n)
        throw AtlasError("the walk must start at a node of the tree");
    for (int i = 0; i < n; ++i)
        path[i] = PARENTS();

    std::vector<bool> visited(n, false);
    visited[start] = true;
    // The array is indexed in two ways: Node, Parent and Depth by walk position, Order by node
    // number. A walk starting at node 2 sets path[0].Node = 2 and path[2].Order = 0.
    path[0].Node = start;
    path[0].Parent = -1;
    path[0].Depth = 0;
    path[start].Order = 0;
    int next = 1;

    auto visit = [&](int node, int parent, int depth, std::vector<int> &queue) {
        visited[node] = true;
        path[next].Node = node;
        path[next].Parent = parent;
        path[next].Depth = depth;
        path[node].Order = next;
        ++next;
        // A node with a single neighbour was reached from that neighbour, so it has nothing left
        // to expand.
        if (adjacency_[node].count > 1)
            queue.push_back(node);
    };

    std::vector<int> queue, following;
    // The start is expanded here and not through visit, which would not queue a start with only
    // one neighbour.
    for (const NodeListRecord *r = adjacency_[start].first->next; r; r = r->next)
        if (!visited[r->node])
            visit(r->node, start, 1, queue);
    // Finishing one depth before the next puts every parent at an earlier walk position than its
    // children.
    for (int depth = 2; !queue.empty(); ++depth) {
        following.clear();
        for (int q : queue)
            for (const NodeListRecord *r = adjacency_[q].first->next; r; r = r->next)
                if (!visited[r->node])
                    visit(r->node, q, depth, following);
        queue.swap(following);
    }
    if (next != n)
        throw AtlasError("the registration walk reached " + std::to_string(next) + " of " +
                              std::to_string(n) + " nodes");
    for (int i = 0; i < n; ++i)
        std::printf("%d %d %d %d\n", path[i].Depth, path[i].Node, path[i].Parent, path[i].Order);
}

std::vector<int> Alg_MST::neighbours(int i) const
{
    std::vector<int> out;
    // Before the first tree n_ is 0, so every index yields an empty list.
    if (i < 0 || i >= n_)
        return out;
    for (const NodeListRecord *r = adjacency_[i].first->next; r; r = r->next)
        out.push_back(r->node);
    return out;
}

float Alg_MST::edgeWeight(int i, int j) const
{
    if (i < 0 || i >= n_)
        return -1.0f;
    // Skipping the own record makes edgeWeight(i, i) return -1, not 0.
    for (const NodeListRecord *r = adjacency_[i].first->next; r; r = r->next)
        if (r->node == j)
            return r->weight;
    return -1.0f;
}
