/*
 * Assigns nodes 0..n-1 to communities by one level of Louvain local moving. louvain_communities
 * sums the weights and, unless the total is near zero, builds a compressed adjacency and runs
 * local_moving. local_moving starts each node alone and, in repeated passes, moves every node to
 * the neighbouring community with the best modularity gain. The result is then renumbered densely.
 * Endpoints must be below n, as they index the arrays directly.
 */
#include "graph/louvain_core.hpp"

#include <cmath>

namespace lvx::graph {
namespace {

// Caps the passes, so nodes that keep trading places cannot loop forever.
constexpr int kMaxPasses = 20;
// A move must beat staying by more than this; with the strict comparison, equal gains keep the
// node where it is or pick the community met first.
constexpr double kMinGain = 1e-10;
constexpr double kMinTwiceWeight = 1e-15;

// Adjacency in compressed form: the pairs of node i are at [offset[i], offset[i + 1]).
struct Adjacency {
    std::vector<std::size_t> offset;
    std::vector<Node> neighbour;
    std::vector<double> weight;
};

// A counting sort: offset[v + 1] first counts v's pairs, and the prefix sum turns counts into
// starts. Example: n = 3 with edges (0,1) and (1,2) gives counts [0,1,2,1], then offsets
// [0,1,3,4], so node 1's two pairs sit at [1, 3).
Adjacency build_adjacency(std::size_t n, const WeightedEdges& e) {
    Adjacency adj;
    adj.offset.assign(n + 1, 0);
    const std::size_t m = e.source.size();
    for (std::size_t x = 0; x < m; ++x) {
        ++adj.offset[e.source[x] + 1];
        ++adj.offset[e.target[x] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) adj.offset[i + 1] += adj.offset[i];
    adj.neighbour.resize(2 * m);
    adj.weight.resize(2 * m);
    std::vector<std::size_t> next(adj.offset.begin(), adj.offset.end() - 1);
    // Each record adds (t, w) to s's list, then (s, w) to t's list.
    for (std::size_t x = 0; x < m; ++x) {
        const Node s = e.source[x], t = e.target[x];
        const double w = e.weight[x];
        std::size_t p = next[s]++;
        adj.neighbour[p] = t;
        adj.weight[p] = w;
        p = next[t]++;
        adj.neighbour[p] = s;
        adj.weight[p] = w;
    }
    return adj;
}

// Local moving; returns the community (a node index) of every node.
std::vector<Node> local_moving(const Adjacency& adj, double m, double gamma) {
    const std::size_t n = adj.offset.size() - 1;
    // k[i] is the weighted degree; a self-loop appears twice in i's list, so it counts twice.
    std::vector<double> k(n);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t p = adj.offset[i]; p < adj.offset[i + 1]; ++p) sum += adj.weight[p];
        k[i] = sum;
    }
    std::vector<Node> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<Node>(i);
    std::vector<double> tot(k);

    // Neighbour-community weights: links[C] for the communities in `touched`,
    // in the order they are first met.
    std::vector<double> links(n, 0.0);
    // present keeps touched free of duplicates. Each flag is cleared as its community is scored,
    // so all flags are zero again for the next node, and links needs no reset beyond the one on
    // first touch.
    std::vector<unsigned char> present(n, 0);
    std::vector<Node> touched;

    const double two_m_m = 2 * m * m;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool moved = false;
        for (std::size_t i = 0; i < n; ++i) {
            const Node old = c[i];
            const double ki = k[i];
            double k_in = 0.0;
            touched.clear();
            for (std::size_t p = adj.offset[i]; p < adj.offset[i + 1]; ++p) {
                const Node j = adj.neighbour[p];
                const Node cj = c[j];
                if (cj == old) {
                    if (j != i) k_in += adj.weight[p];
                } else {
                    if (!present[cj]) {
                        present[cj] = 1;
                        links[cj] = 0.0;
                        touched.push_back(cj);
                    }
                    links[cj] += adj.weight[p];
                }
            }
            // The node leaves its community before scoring, so staying is scored like joining any
            // other community.
            tot[old] = tot[old] - ki;
            Node best = old;
            if (!touched.empty()) {
                // Score of staying: the link weight into the old community over m, minus gamma *
                // tot * k_i / (2m^2).
                double best_gain = k_in / m - (tot[old] * gamma * ki) / two_m_m;
                for (const Node comm : touched) {
                    const double gain = links[comm] / m - (tot[comm] * gamma * ki) / two_m_m;
                    if (gain > best_gain + kMinGain) {
                        best = comm;
                        best_gain = gain;
                    }
                    present[comm] = 0;
                }
            }
            c[i] = best;
            tot[best] = tot[best] + ki;
            if (best != old) moved = true;
        }
        if (!moved) break;
    }
    return c;
}

}  // namespace

std::vector<Node> louvain_communities(std::size_t n, const WeightedEdges& edges, double resolution) {
    // For example, NaN, 0 or -2 all give gamma 1.0.
    const double gamma = std::isfinite(resolution) && resolution > 0 ? resolution : 1.0;
    double m = 0.0;
    for (const double w : edges.weight) m += w;
    std::vector<Node> community;
    // With no edges, or weights summing below the threshold, every node stays alone and m is never
    // used as a divisor.
    if (2 * m < kMinTwiceWeight) {
        community.resize(n);
        for (std::size_t i = 0; i < n; ++i) community[i] = static_cast<Node>(i);
    } else {
        community = local_moving(build_adjacency(n, edges), m, gamma);
    }

    // Dense ids in the order in which each community's first member occurs.
    std::vector<Node> renumbered(n, kNoNode);
    Node next_id = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Node& id = renumbered[community[i]];
        if (id == kNoNode) id = next_id++;
        community[i] = id;
    }
    return community;
}

}  // namespace lvx::graph
