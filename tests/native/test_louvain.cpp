// Louvain local moving over node ids: grouping, numbering and the guards on
// weight and resolution.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/louvain_core.hpp"

using namespace lvx::graph;

namespace {

WeightedEdges edges_of(const std::vector<Node>& pairs, const std::vector<double>& weights) {
    WeightedEdges e;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        e.source.push_back(pairs[2 * i]);
        e.target.push_back(pairs[2 * i + 1]);
        e.weight.push_back(weights[i]);
    }
    return e;
}

// Two triangles {0,1,2} and {3,4,5} joined by a light edge 2-3.
WeightedEdges two_triangles(double bridge) {
    return edges_of({0, 1, 1, 2, 0, 2, 3, 4, 4, 5, 3, 5, 2, 3}, {1, 1, 1, 1, 1, 1, bridge});
}

}  // namespace

TEST_CASE("dense groups joined by a light edge become two communities") {
    CHECK(louvain_communities(6, two_triangles(0.1), 1.0) == std::vector<Node>{0, 0, 0, 1, 1, 1});
}

TEST_CASE("ids follow the first member of each community; untouched nodes stay alone") {
    // Node 0 and node 3 have no edges; 1-2 and 4-5 are pairs.
    const WeightedEdges e = edges_of({4, 5, 1, 2}, {1, 1});
    CHECK(louvain_communities(6, e, 1.0) == std::vector<Node>{0, 1, 1, 2, 3, 3});
}

TEST_CASE("a graph without weight keeps every node in its own community") {
    const WeightedEdges none;
    CHECK(louvain_communities(3, none, 1.0) == std::vector<Node>{0, 1, 2});
    const WeightedEdges zero = edges_of({0, 1, 1, 2}, {0.0, 0.0});
    CHECK(louvain_communities(3, zero, 1.0) == std::vector<Node>{0, 1, 2});
}

TEST_CASE("a resolution that is not finite and positive counts as 1") {
    const std::vector<Node> standard = louvain_communities(6, two_triangles(0.1), 1.0);
    const double odd[] = {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (const double r : odd) {
        CAPTURE(r);
        CHECK(louvain_communities(6, two_triangles(0.1), r) == standard);
    }
    // A high resolution does change the outcome, so the cases above are not vacuous.
    CHECK(louvain_communities(6, two_triangles(0.1), 50.0) != standard);
}
