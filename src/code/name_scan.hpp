// Finding code symbol names in prose, with no interpreter types: a
// Knuth-Morris-Pratt matcher and the mention test for one name, and an
// Aho-Corasick automaton over the ASCII-case-folded names that reports, in
// one pass over a text, the names that occur with a non-word byte or the
// text's end on both sides.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.hpp"

namespace lvx::code {

struct ByteTables {
    std::array<unsigned char, 256> fold{};  // ASCII letters to lower case
    std::array<bool, 256> word{};           // ASCII letters and digits

    ByteTables() {
        for (int b = 0; b < 256; ++b) {
            fold[b] = text::ascii_lower(static_cast<unsigned char>(b));
            word[b] = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
        }
    }
};

// The shared byte tables.
const ByteTables& name_byte_tables();

// Knuth-Morris-Pratt matcher of one name, reporting every occurrence (in
// order, overlapping ones included) in time linear in the text. With `fold`,
// ASCII letters are compared without regard to case.
class NameMatcher {
public:
    void prepare(std::string_view name, bool fold) {
        const ByteTables& bt = name_byte_tables();
        fold_ = fold;
        pattern_.resize(name.size());
        for (std::size_t k = 0; k < name.size(); ++k) {
            const auto c = static_cast<unsigned char>(name[k]);
            pattern_[k] = fold ? bt.fold[c] : c;
        }
        // border_[k]: length of the longest proper border of pattern_[0, k).
        const std::size_t m = pattern_.size();
        border_.assign(m + 1, 0);
        std::size_t b = 0;
        for (std::size_t k = 1; k < m; ++k) {
            while (b > 0 && pattern_[k] != pattern_[b]) b = border_[b];
            if (pattern_[k] == pattern_[b]) ++b;
            border_[k + 1] = b;
        }
    }

    // Calls accept(start) for each occurrence starting at `from` or later,
    // in order, until it returns true; returns whether one was accepted.
    template <class F>
    bool find_each(std::string_view text, std::size_t from, F&& accept) const {
        const ByteTables& bt = name_byte_tables();
        const auto* t = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        const std::size_t m = pattern_.size();
        const unsigned char first = pattern_[0];
        std::size_t q = 0;  // bytes of the pattern matched so far
        for (std::size_t i = from; i < n; ++i) {
            if (q == 0 && !fold_) {
                // Nothing matched: jump to the next candidate first byte.
                const void* hit = std::memchr(t + i, first, n - i);
                if (hit == nullptr) return false;
                i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - t);
            }
            const unsigned char c = fold_ ? bt.fold[t[i]] : t[i];
            while (q > 0 && c != pattern_[q]) q = border_[q];
            if (c == pattern_[q]) ++q;
            if (q == m) {
                if (accept(i + 1 - m)) return true;
                q = border_[m];
            }
        }
        return false;
    }

private:
    std::vector<unsigned char> pattern_;
    std::vector<std::size_t> border_;
    bool fold_ = false;
};

// Whether `name` (non-empty) is mentioned in `text`: the first exact
// occurrence from the resume point, or only when there is none the first
// case-insensitive one, must have non-word bytes (or the text's ends) on both
// sides; a rejected occurrence moves the resume point one byte past its start.
//
// The search from each resume point finds the next occurrence in order, so
// the rule is: some exact occurrence is accepted, or, after the last exact
// occurrence (from 0 when there is none), some case-insensitive one is. Each
// of the two passes is linear in the text.
bool mentioned(std::string_view text, std::string_view name, NameMatcher& matcher);

// Aho-Corasick automaton over the distinct folded names.
class NameScanner {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    explicit NameScanner(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
        build_trie();
        build_links();
        stamp_.assign(patterns_.size(), 0);
    }

    std::size_t pattern_count() const noexcept { return patterns_.size(); }

    // Calls f(pattern) once for each pattern that occurs in text with a
    // non-word byte (or the text's end) on both sides.
    template <class F>
    void scan(std::string_view text, F&& f) {
        const ByteTables& bt = name_byte_tables();
        if (++round_ == 0) {  // stamps wrapped around: start afresh
            std::fill(stamp_.begin(), stamp_.end(), 0);
            round_ = 1;
        }
        const auto* t = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < n; ++i) {
            s = step(s, bt.fold[t[i]]);
            std::uint32_t r = report_[s];
            if (r == kNone) continue;
            if (i + 1 < n && bt.word[t[i + 1]]) continue;  // no occurrence ending here can count
            for (; r != kNone; r = dict_[r]) {
                const std::uint32_t p = out_[r];
                const std::size_t start = i + 1 - patterns_[p].size();
                if (start != 0 && bt.word[t[start - 1]]) continue;
                if (stamp_[p] == round_) continue;
                stamp_[p] = round_;
                f(p);
            }
        }
    }

private:
    std::uint32_t child(std::uint32_t s, unsigned char c) const noexcept {
        if (s == 0) return root_[c];
        const auto b = edge_bytes_.begin() + first_edge_[s];
        const auto e = edge_bytes_.begin() + first_edge_[s + 1];
        const auto it = std::lower_bound(b, e, c);
        if (it == e || *it != c) return kNone;
        return edge_child_[static_cast<std::size_t>(it - edge_bytes_.begin())];
    }

    std::uint32_t step(std::uint32_t s, unsigned char c) const noexcept {
        for (;;) {
            const std::uint32_t t = child(s, c);
            if (t != kNone) return t;
            if (s == 0) return 0;
            s = fail_[s];
        }
    }

    void build_trie() {
        std::vector<std::uint32_t> order(patterns_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return patterns_[a] < patterns_[b]; });

        // Inserting the names in sorted order, each shares its prefix path
        // with the one before; children of a state are created in byte order.
        struct Edge {
            std::uint32_t parent;
            unsigned char byte;
            std::uint32_t child;
        };
        std::vector<Edge> edges;
        std::vector<std::uint32_t> path{0};
        std::string_view prev;
        std::uint32_t states = 1;
        out_.assign(1, kNone);
        for (std::uint32_t id : order) {
            const std::string_view name = patterns_[id];
            std::size_t lcp = 0;
            while (lcp < prev.size() && lcp < name.size() && prev[lcp] == name[lcp]) ++lcp;
            path.resize(lcp + 1);
            for (std::size_t k = lcp; k < name.size(); ++k) {
                edges.push_back(Edge{path.back(), static_cast<unsigned char>(name[k]), states});
                path.push_back(states++);
                out_.push_back(kNone);
            }
            out_[path.back()] = id;
            prev = name;
        }

        // Edges grouped by parent (stable: byte order within a parent).
        first_edge_.assign(static_cast<std::size_t>(states) + 1, 0);
        for (const Edge& e : edges) ++first_edge_[e.parent + 1];
        for (std::size_t s = 0; s < states; ++s) first_edge_[s + 1] += first_edge_[s];
        edge_bytes_.resize(edges.size());
        edge_child_.resize(edges.size());
        std::vector<std::uint32_t> fill(first_edge_.begin(), first_edge_.end() - 1);
        root_.fill(kNone);
        for (const Edge& e : edges) {
            const std::uint32_t at = fill[e.parent]++;
            edge_bytes_[at] = e.byte;
            edge_child_[at] = e.child;
            if (e.parent == 0) root_[e.byte] = e.child;
        }
    }

    void build_links() {
        const std::size_t states = out_.size();
        fail_.assign(states, 0);
        dict_.assign(states, kNone);
        report_.assign(states, kNone);
        std::vector<std::uint32_t> queue;
        queue.reserve(states);
        queue.push_back(0);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t s = queue[q];
            for (std::uint32_t e = first_edge_[s]; e < first_edge_[s + 1]; ++e) {
                const std::uint32_t t = edge_child_[e];
                const unsigned char c = edge_bytes_[e];
                std::uint32_t f = 0;
                if (s != 0) {
                    f = fail_[s];
                    std::uint32_t g;
                    while ((g = child(f, c)) == kNone && f != 0) f = fail_[f];
                    f = g == kNone ? 0 : g;
                }
                fail_[t] = f;
                dict_[t] = out_[f] != kNone ? f : dict_[f];
                report_[t] = out_[t] != kNone ? t : dict_[t];
                queue.push_back(t);
            }
        }
    }

    std::vector<std::string> patterns_;
    std::array<std::uint32_t, 256> root_{};
    std::vector<std::uint32_t> first_edge_;
    std::vector<unsigned char> edge_bytes_;
    std::vector<std::uint32_t> edge_child_;
    std::vector<std::uint32_t> out_;     // pattern ending at the state, or kNone
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> dict_;    // nearest proper suffix state with a pattern
    std::vector<std::uint32_t> report_;  // the state itself if it has a pattern, else dict_
    std::vector<std::uint32_t> stamp_;
    std::uint32_t round_ = 0;
};

}  // namespace lvx::code
