// Maximal-marginal-relevance selection over word sets.
#include "ranking/mmr_core.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace lvx::ranking {
namespace {

bool keeps(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
    if (text::is_alphabetic(cp)) return true;
    const text::Category c = text::category(cp);
    return c == text::Nd || c == text::Nl || c == text::No;
}

// Calls f(token) for each word of the text, reduced to its alphanumeric
// characters and lower-cased; words with nothing left yield no token.
template <class F>
void for_each_mmr_token(std::string_view text_view, std::string& kept, std::string& lowered, F&& f) {
    text::split_white_space(text_view, [&](std::string_view word) {
        kept.clear();
        bool ascii = true;
        const char* p = word.data();
        const char* const end = p + word.size();
        while (p < end) {
            const auto b = static_cast<unsigned char>(*p);
            if (b < 0x80) {
                ++p;
                if (keeps(b)) kept.push_back(static_cast<char>(b | ((b >= 'A' && b <= 'Z') ? 0x20 : 0)));
                continue;
            }
            const char* start = p;
            const char32_t cp = text::decode_utf8(p, end);
            if (keeps(cp)) {
                kept.append(start, static_cast<std::size_t>(p - start));
                ascii = false;
            }
        }
        if (kept.empty()) return;
        if (ascii) {
            f(std::string_view(kept));
            return;
        }
        // ASCII letters were lowered on the way; lowering again is harmless
        // and the whole-string mapping sees every character in context.
        lowered.clear();
        text::append_lower(lowered, kept);
        f(std::string_view(lowered));
    });
}

// Jaccard similarity from the set sizes and the size of the intersection.
double jaccard(std::size_t a, std::size_t b, std::size_t common) noexcept {
    const std::size_t uni = a + b - common;
    if (uni == 0) return 0.0;
    return static_cast<double>(common) / static_cast<double>(uni);
}

}  // namespace

std::vector<std::uint32_t> WordSets::add(std::string_view text) {
    std::vector<std::uint32_t> ids;
    for_each_mmr_token(text, kept_, lowered_, [&](std::string_view token) {
        auto it = numbers_.find(token);
        if (it == numbers_.end()) {
            it = numbers_.emplace(std::string(token), static_cast<std::uint32_t>(numbers_.size())).first;
        }
        ids.push_back(it->second);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::uint32_t> mmr_select(const std::vector<double>& relevance,
                                      const std::vector<std::vector<std::uint32_t>>& sets, std::size_t n_words,
                                      double lambda_mult, double dup_threshold) {
    const std::size_t n = relevance.size();
    // max_sim[c] is the largest similarity of c to any selected candidate; it is
    // brought up to date each time a record is selected.
    std::vector<double> max_sim(n, 0.0);
    std::vector<std::uint32_t> remaining(n);
    for (std::size_t i = 0; i < n; ++i) remaining[i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> selected;
    const double one_minus = 1.0 - lambda_mult;
    // Membership of the words of the candidate just selected, by word number.
    std::vector<std::uint8_t> in_selected(n_words, 0);

    while (!remaining.empty()) {
        auto value = [&](std::uint32_t c) {
            return selected.empty() ? relevance[c] : (lambda_mult * relevance[c]) - (one_minus * max_sim[c]);
        };
        // Later candidates win unless the current best is strictly greater.
        std::size_t best_at = 0;
        double best_value = value(remaining[0]);
        for (std::size_t r = 1; r < remaining.size(); ++r) {
            const double v = value(remaining[r]);
            if (!(best_value > v)) {
                best_at = r;
                best_value = v;
            }
        }
        const std::uint32_t best = remaining[best_at];
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_at));
        if (!selected.empty() && max_sim[best] >= dup_threshold) continue;
        selected.push_back(best);
        if (remaining.empty()) break;
        for (const std::uint32_t t : sets[best]) in_selected[t] = 1;
        for (const std::uint32_t c : remaining) {
            const std::vector<std::uint32_t>& tc = sets[c];
            std::size_t common = 0;
            std::size_t common2 = 0;
            std::size_t k = 0;
            for (; k + 1 < tc.size(); k += 2) {
                common += in_selected[tc[k]];
                common2 += in_selected[tc[k + 1]];
            }
            if (k < tc.size()) common += in_selected[tc[k]];
            common += common2;
            const double s = jaccard(sets[c].size(), sets[best].size(), common);
            if (s > max_sim[c]) max_sim[c] = s;
        }
        for (const std::uint32_t t : sets[best]) in_selected[t] = 0;
    }

    return selected;
}

}  // namespace lvx::ranking
