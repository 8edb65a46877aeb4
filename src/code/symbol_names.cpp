// Symbol-name matching and the symbol index (see symbol_names.hpp).
#include "code/symbol_names.hpp"

#include <cstring>
#include <unordered_set>

#include "platform/platform.hpp"

namespace lvx::code {

bool contains(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    // Short texts (names): a plain loop beats memmem's set-up cost.
    if (haystack.size() < 64) {
        const char* h = haystack.data();
        const char first = needle[0];
        const char last = needle.back();
        const std::size_t m = needle.size();
        for (std::size_t i = 0, end = haystack.size() - m; i <= end; ++i) {
            if (h[i] == first && h[i + m - 1] == last && std::memcmp(h + i, needle.data(), m) == 0) return true;
        }
        return false;
    }
    return platform::find_bytes(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

namespace {

// Score of one name against one token, updating score and field as the
// tokens are tested in order.
inline void match_name(std::string_view name, std::string_view token, Field which, double& score, Field& field) {
    if (name.empty()) return;
    if (name == token) {
        score = 1.0;
        field = which;
    } else if (score < 1.0 && contains(name, token)) {
        score = score > 0.6 ? score : 0.6;
        field = which;
    }
}

}  // namespace

NameScore score_names(std::string_view symbol, std::string_view qualified, const std::vector<std::string>& tokens) {
    NameScore s;
    for (const std::string& t : tokens) {
        match_name(symbol, t, Field::SymbolName, s.score, s.field);
        match_name(qualified, t, Field::QualifiedName, s.score, s.field);
    }
    return s;
}

void SymbolNameIndex::add(std::uint64_t position, std::string_view symbol, std::string_view qualified) {
    if (symbol.empty() && qualified.empty()) return;
    positions_.push_back(position);
    names_ += symbol;
    bounds_.push_back(names_.size());
    names_ += qualified;
    bounds_.push_back(names_.size());
}

void SymbolNameIndex::finish() {
    lookup_.reserve(positions_.size() * 2);
    for (std::size_t e = 0; e < positions_.size(); ++e) {
        const std::string_view sym = name(2 * e);
        const std::string_view qual = name(2 * e + 1);
        if (!sym.empty()) lookup_[sym].push_back(Posting{positions_[e], Field::SymbolName});
        if (!qual.empty()) lookup_[qual].push_back(Posting{positions_[e], Field::QualifiedName});
    }
}

// Marks every name that contains the token.
void SymbolNameIndex::mark_names_containing(std::string_view token, std::vector<bool>& marked) const {
    const std::string_view text = names_;
    std::size_t from = 0;
    while (from + token.size() <= text.size()) {
        const char* hit = platform::find_bytes(text.data() + from, text.size() - from, token.data(), token.size());
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(hit - text.data());
        // The name that holds the occurrence's first byte (bounds_[k] <= at < bounds_[k + 1]).
        const std::size_t k =
            static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), at) - bounds_.begin()) - 1;
        if (at + token.size() <= bounds_[k + 1]) {
            marked[k] = true;
            from = bounds_[k + 1];  // later occurrences in this name change nothing
        } else {
            from = at + 1;  // straddles two names: not an occurrence in either
        }
    }
}

std::vector<Hit> SymbolNameIndex::search(const std::vector<std::string>& tokens, std::uint64_t top_k) const {
    // Scored positions in the order they were scored: exact hits (1.0) in
    // token and posting order, then substring hits (0.6) in position order.
    std::vector<Hit> hits;
    std::unordered_set<std::uint64_t> scored;
    // Every exact hit scores 1.0 and ties are cut in no particular order, so
    // once top_k positions are found the rest of the exact phase (and the
    // substring phase, which it gates) cannot change which scores survive:
    // stop there, whatever the length of the posting lists.
    for (const std::string& t : tokens) {
        if (hits.size() >= top_k) break;
        const auto it = lookup_.find(t);
        if (it == lookup_.end()) continue;
        for (const Posting& p : it->second) {
            if (hits.size() >= top_k) break;
            if (scored.insert(p.position).second) hits.push_back(Hit{p.position, 1.0, p.field});
        }
    }
    if (hits.size() < top_k) {
        std::vector<bool> marked(bounds_.size() - 1, false);
        std::unordered_set<std::string_view, text::ByteHash> distinct;
        for (const std::string& t : tokens) {
            if (distinct.insert(t).second) mark_names_containing(t, marked);
        }
        for (std::size_t e = 0; e < positions_.size(); ++e) {
            if (!marked[2 * e] && !marked[2 * e + 1]) continue;
            if (!scored.empty() && scored.count(positions_[e]) != 0) continue;
            hits.push_back(Hit{positions_[e], 0.6, marked[2 * e] ? Field::SymbolName : Field::QualifiedName});
        }
    }
    rank_hits(hits);
    if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
    return hits;
}

}  // namespace lvx::code
