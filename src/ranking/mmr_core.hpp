// Maximal-marginal-relevance selection over word sets, with no interpreter
// types: the words of each text (alphanumeric characters, lower-cased) as
// numbered sets, and the greedy selection that drops near-duplicates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/hash.hpp"

namespace lvx::ranking {

// Word sets as duplicate-free, sorted lists of per-call word numbers: the
// intersection of two sets counts the same as with the words themselves.
class WordSets {
public:
    // The set of the words of `text`: each white-space separated word reduced
    // to its letters and digits and lower-cased; words with nothing left are
    // not counted.
    std::vector<std::uint32_t> add(std::string_view text);
    // How many distinct words the sets added so far hold.
    std::size_t size() const noexcept { return numbers_.size(); }

private:
    std::unordered_map<std::string, std::uint32_t, text::ByteHash, std::equal_to<>> numbers_;
    std::string kept_;
    std::string lowered_;
};

// The order of selection: at each step the remaining candidate of greatest
// value (relevance alone for the first, then
// lambda_mult * relevance - (1 - lambda_mult) * its largest Jaccard similarity
// to a selected candidate; later candidates win ties), skipped when that
// similarity reaches dup_threshold. `sets` are the candidates' word sets over
// `n_words` numbered words.
std::vector<std::uint32_t> mmr_select(const std::vector<double>& relevance,
                                      const std::vector<std::vector<std::uint32_t>>& sets, std::size_t n_words,
                                      double lambda_mult, double dup_threshold);

}  // namespace lvx::ranking
