// The lexical boosts of code search hits (see lexical_core.hpp).
#include "code/lexical_core.hpp"

#include <algorithm>

#include "text/bytes.hpp"
#include "text/unicode.hpp"

namespace lvx::code {

std::string_view file_stem(std::string_view path) {
    std::string_view name;
    std::size_t end = path.size();
    // Walks components from the end, skipping empty and "." ones: for "src/a.b.c/" the trailing
    // empty component is skipped, the name is "a.b.c" and the stem is "a.b".
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view comp = path.substr(begin, end - begin);
        if (!comp.empty() && comp != ".") {
            name = comp;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    if (name.empty() || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    // A name with a leading dot, such as ".bashrc", is its own stem.
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

LexicalScorer::LexicalScorer(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens) {
        // Only the first copy of a duplicate goes into long_tokens_, so the scanner's ids index
        // distinct tokens.
        if (all_.insert(t).second && t.size() >= 4) long_tokens_.push_back(t);
    }
    if (!long_tokens_.empty()) scanner_.emplace(long_tokens_);
}

bool LexicalScorer::any_long_token_in(std::string_view lowered) const {
    bool found = false;
    // The callback sets found and returns false, which stops the scan at the first hit.
    if (scanner_) scanner_->scan(lowered, [&](std::uint32_t) { return !(found = true); });
    return found;
}

// Number of distinct long tokens in the lower-cased text, counting at most 4.
int LexicalScorer::long_tokens_in_text(std::string_view text) {
    constexpr int kCap = 4;
    if (!scanner_) return 0;
    if (!text::ascii_lower_into(text_, text)) {
        text_.clear();
        text::append_lower(text_, text);
    }
    // seen_ is sized on first use and reused for later records.
    if (seen_.empty()) seen_.assign(long_tokens_.size(), 0);
    // Stamping with a round number avoids clearing seen_ for each record; only when the counter
    // wraps to 0 is the array reset.
    if (++round_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        round_ = 1;
    }
    int hits = 0;
    scanner_->scan(text_, [&](std::uint32_t id) {
        if (seen_[id] == round_) return true;
        seen_[id] = round_;
        // Returning false at the fourth distinct hit stops the scan, so hits never exceeds 4.
        return ++hits < kCap;
    });
    return hits;
}

double LexicalScorer::score(const CodeRecordFields& r) {
    stem_.clear();
    text::append_lower(stem_, file_stem(r.path));
    qualified_.clear();
    if (!stem_.empty() && !r.symbol.empty()) {
        // With the path "src/util.py" and the symbol "parse", this builds "util.parse".
        qualified_.append(stem_).push_back('.');
        qualified_.append(r.symbol);
    }

    double score = 0.0;
    if (!r.symbol.empty()) {
        if (all_.find(r.symbol) != all_.end()) {
            score = 1.0;
        } else if (any_long_token_in(r.symbol)) {
            score = 0.5;
        }
    }
    if (!stem_.empty() && all_.count(stem_) != 0) score += 0.4;
    if (!qualified_.empty() && all_.count(qualified_) != 0) score += 1.0;
    const int hits = long_tokens_in_text(r.text);  // the term is capped at four tokens
    // Three distinct hits add 0.24; four or more add 0.32.
    score += std::min(static_cast<double>(hits) * 0.08, 0.32);
    // The 1.1 factor comes before the line-span bonus, so that bonus is never scaled.
    if (score > 0.0 && (r.symbol_type == "method" || r.symbol_type == "function")) score *= 1.1;
    if (r.start_line && r.end_line) {
        // Exact difference: lines near the ends of the 64-bit range must not wrap.
        // A negative span is below both bounds; otherwise the unsigned
        // difference is the exact span.
        const bool negative = *r.end_line < *r.start_line;
        const std::uint64_t span = static_cast<std::uint64_t>(*r.end_line) - static_cast<std::uint64_t>(*r.start_line);
        // A span of 30 adds 0.05, 31 to 80 add 0.02, and 81 or more add nothing.
        if (negative || span < 31) {
            score += 0.05;
        } else if (span < 81) {
            score += 0.02;
        }
    }
    return score;
}

}  // namespace lvx::code
