// MMR selection over word sets: word reduction, relevance order, ties and
// near-duplicate removal.
#include <doctest/doctest.h>

#include <vector>

#include "ranking/mmr_core.hpp"

using lvx::ranking::mmr_select;
using lvx::ranking::WordSets;
using Ids = std::vector<std::uint32_t>;

TEST_CASE("words are reduced to letters and digits and lower-cased") {
    WordSets sets;
    CHECK(sets.add("Hello, World! hello --") == Ids{0, 1});
    CHECK(sets.add("WORLD stra\xc3\x9f" "e 42") == Ids{1, 2, 3});  // "straße"
    CHECK(sets.add("STRA\xc3\x9f" "E") == Ids{2});                   // "STRAßE" lowers to the same word
    CHECK(sets.add("... !!") == Ids{});
    CHECK(sets.size() == 4);
}

TEST_CASE("selection follows relevance, later candidates win ties, near-duplicates drop") {
    const std::vector<std::vector<std::uint32_t>> disjoint{{0}, {1}, {2}};
    CHECK(mmr_select({0.2, 0.9, 0.5}, disjoint, 3, 0.5, 0.85) == Ids{1, 2, 0});
    CHECK(mmr_select({0.5, 0.5}, {{0}, {1}}, 2, 0.5, 0.85) == Ids{1, 0});
    // Candidates 0 and 1 have the same words: the less relevant one is dropped.
    CHECK(mmr_select({0.9, 0.8, 0.1}, {{0, 1}, {0, 1}, {2}}, 3, 0.5, 0.85) == Ids{0, 2});
    // With a threshold above 1 nothing is a duplicate; similarity lowers the value.
    CHECK(mmr_select({0.9, 0.8, 0.7}, {{0, 1}, {0, 1}, {2}}, 3, 0.5, 1.5) == Ids{0, 2, 1});
}
