// One level of Louvain local moving on a weighted undirected graph over node
// ids 0..n-1. No interpreter types: the host glue resolves labels to ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace lvx::graph {

using Node = std::uint32_t;
// Never a node id: graphs have fewer nodes.
inline constexpr Node kNoNode = std::numeric_limits<Node>::max();

// Edge records in input order; each adds its weight to both endpoints
// (a self-loop twice to its node).
struct WeightedEdges {
    std::vector<Node> source;
    std::vector<Node> target;
    std::vector<double> weight;
};

// Community of every node, numbered 0, 1, ... in the order in which each
// community's first member occurs. A resolution that is not finite and
// positive counts as 1.0. When the total weight is (near) zero every node is
// its own community.
std::vector<Node> louvain_communities(std::size_t n, const WeightedEdges& edges, double resolution);

}  // namespace lvx::graph
