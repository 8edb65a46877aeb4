// Symbol-name matching of the code search, with no interpreter types: the
// byte-wise substring test, the scores of a record's two names against the
// query tokens, the ranking of hits, and the symbol index over lower-cased
// names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/hash.hpp"

namespace lvx::code {

// Plain byte-wise substring test ("" is contained in everything).
bool contains(std::string_view haystack, std::string_view needle) noexcept;

enum class Field : std::uint8_t { SymbolName, QualifiedName };

struct Hit {
    std::uint64_t position;
    double score;
    Field field;
};

// Stable ranking by score, highest first; NaN-free scores only (1.0 / 0.6).
inline void rank_hits(std::vector<Hit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
}

// Score of a record's lower-cased names against the query tokens, tested in
// token order and for each token the symbol name before the qualified name:
// an equal name scores 1.0, a name containing the token 0.6 (unless 1.0 is
// already reached); the field is the name that set or last confirmed the
// score. Empty names never match. A score of 0.0 means no match.
struct NameScore {
    double score = 0.0;
    Field field = Field::SymbolName;
};
NameScore score_names(std::string_view symbol, std::string_view qualified, const std::vector<std::string>& tokens);

// The symbol index: every entry's two lower-cased names back to back in one
// text (symbol 0, qualified name 0, symbol 1, ...), so that the substring
// phase is one memmem pass per token over that text instead of one search per
// (entry, token) pair; an occurrence counts for the name it lies inside.
// The exact-name lookup holds views into that text: the index is built in
// place and never copied or moved.
class SymbolNameIndex {
public:
    SymbolNameIndex() = default;
    SymbolNameIndex(const SymbolNameIndex&) = delete;
    SymbolNameIndex& operator=(const SymbolNameIndex&) = delete;

    // Adds the names of the record at `position`; positions ascend from call
    // to call. Records with two empty names are not added.
    void add(std::uint64_t position, std::string_view symbol, std::string_view qualified);

    // Builds the exact-name lookup; called once, after the last add.
    void finish();

    // The best-ranked hits of the query tokens (lower-cased, in query
    // order), at most top_k: exact names (1.0) in token and entry order, then
    // names containing a token (0.6) in position order, each position once;
    // ranked by score, stable.
    std::vector<Hit> search(const std::vector<std::string>& tokens, std::uint64_t top_k) const;

private:
    struct Posting {
        std::uint64_t position;
        Field field;
    };

    std::string_view name(std::size_t k) const noexcept {
        return std::string_view(names_).substr(bounds_[k], bounds_[k + 1] - bounds_[k]);
    }
    void mark_names_containing(std::string_view token, std::vector<bool>& marked) const;

    // Entries: records with a name, in position order.
    std::vector<std::uint64_t> positions_;
    // Name k (entry k / 2; symbol when k is even) is names_[bounds_[k], bounds_[k + 1]).
    std::string names_;
    std::vector<std::size_t> bounds_{0};
    // Name -> postings, keyed by views into `names_` (never changed after finish()).
    std::unordered_map<std::string_view, std::vector<Posting>, text::ByteHash> lookup_;
};

}  // namespace lvx::code
