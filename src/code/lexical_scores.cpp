// code_lexical_scores: lexical boosts of code search hits from the query's
// identifier tokens.
#include <algorithm>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "code/common.hpp"
#include "code/gram_scanner.hpp"
#include "text/hash.hpp"

namespace lvx::code {
namespace {

// Stem of the last '/'-separated component of a path ("" when there is none).
std::string_view file_stem(std::string_view path) {
    std::string_view name;
    std::size_t end = path.size();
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
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Value under key converted like a signed 64-bit integer argument; absent when
// missing or not convertible (the error is cleared).
std::optional<std::int64_t> optional_line(PyObject* metadata, const Key& key) {
    return optional_i64_index(lookup_or_missing(metadata, key));
}

struct Tokens {
    std::unordered_set<std::string, text::ByteHash, std::equal_to<>> all;
    std::vector<std::string> long_tokens;  // distinct, at least 4 bytes
    std::optional<GramScanner> scanner;    // over long_tokens
};

Tokens read_tokens(PyObject* list) {
    Tokens t;
    std::string raw;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(item)) continue;
        if (!token_utf8(item, raw)) throw PyErrorSet{};
        std::string lowered;
        text::append_lower(lowered, raw);
        if (t.all.insert(lowered).second && lowered.size() >= 4) t.long_tokens.push_back(lowered);
    }
    if (!t.long_tokens.empty()) t.scanner.emplace(t.long_tokens);
    return t;
}

// Per-call scratch buffers, reused across records.
struct Scratch {
    std::string symbol, symbol_type, stem, qualified, text;
    std::vector<std::uint32_t> seen;  // per long token: the record that last found it
    std::uint32_t round = 0;
};

bool any_long_token_in(std::string_view lowered, const Tokens& tokens) {
    bool found = false;
    if (tokens.scanner) tokens.scanner->scan(lowered, [&](std::uint32_t) { return !(found = true); });
    return found;
}

// Number of distinct long tokens in the lower-cased text, counting at most 4.
int long_tokens_in_text(std::string_view text, const Tokens& tokens, Scratch& s) {
    constexpr int kCap = 4;
    if (!tokens.scanner) return 0;
    if (!text::ascii_lower_into(s.text, text)) lower_into(s.text, text);
    if (s.seen.empty()) s.seen.assign(tokens.long_tokens.size(), 0);
    if (++s.round == 0) {
        std::fill(s.seen.begin(), s.seen.end(), 0);
        s.round = 1;
    }
    int hits = 0;
    tokens.scanner->scan(s.text, [&](std::uint32_t id) {
        if (s.seen[id] == s.round) return true;
        s.seen[id] = s.round;
        return ++hits < kCap;
    });
    return hits;
}

double score_record(PyObject* record, const Tokens& tokens, Scratch& s) {
    require_dict_item(record);
    Ref metadata = lookup_or_missing(record, keys::metadata);
    if (!metadata) return 0.0;
    require_dict_item(metadata.get());
    PyObject* meta = metadata.get();

    if (str_field_or_empty(meta, keys::source_class).view != "code") return 0.0;

    read_lower_name(meta, keys::symbol_name, s.symbol);
    read_lower_name(meta, keys::symbol_type, s.symbol_type);
    TextRef path = str_field_or_empty(meta, keys::file_path);
    if (!path.owner) path = str_field_or_empty(meta, keys::source);
    lower_into(s.stem, file_stem(path.view));
    s.qualified.clear();
    if (!s.stem.empty() && !s.symbol.empty()) {
        s.qualified.append(s.stem).push_back('.');
        s.qualified.append(s.symbol);
    }
    const TextRef text = str_field_or_empty(record, keys::text);
    const std::optional<std::int64_t> start_line = optional_line(meta, keys::start_line);
    const std::optional<std::int64_t> end_line = optional_line(meta, keys::end_line);

    double score = 0.0;
    if (!s.symbol.empty()) {
        if (tokens.all.count(s.symbol) != 0) {
            score = 1.0;
        } else if (any_long_token_in(s.symbol, tokens)) {
            score = 0.5;
        }
    }
    if (!s.stem.empty() && tokens.all.count(s.stem) != 0) score += 0.4;
    if (!s.qualified.empty() && tokens.all.count(s.qualified) != 0) score += 1.0;
    const int hits = long_tokens_in_text(text.view, tokens, s);  // the term is capped at four tokens
    score += std::min(static_cast<double>(hits) * 0.08, 0.32);
    if (score > 0.0 && (s.symbol_type == "method" || s.symbol_type == "function")) score *= 1.1;
    if (start_line && end_line) {
        // Exact difference: lines near the ends of the 64-bit range must not wrap.
        // A negative span is below both bounds; otherwise the unsigned
        // difference is the exact span.
        const bool negative = *end_line < *start_line;
        const std::uint64_t span = static_cast<std::uint64_t>(*end_line) - static_cast<std::uint64_t>(*start_line);
        if (negative || span < 31) {
            score += 0.05;
        } else if (span < 81) {
            score += 0.02;
        }
    }
    return score;
}

struct CodeLexicalScoresArgs {
    ListArg results;
    ListArg query_tokens;
};

PyObject* code_lexical_scores(const CodeLexicalScoresArgs& args) {
    PyObject* results = args.results.obj;
    const Tokens tokens = read_tokens(args.query_tokens.obj);

    Ref scores = new_list();
    double max_lex = 0.0;
    if (tokens.all.empty()) {
        const Py_ssize_t n = PyList_GET_SIZE(results);
        scores = new_list(n);
        for (Py_ssize_t i = 0; i < n; ++i) list_set(scores.get(), i, to_py_float(0.0));
    } else {
        Scratch scratch;
        // The size is read at every step: field lookups can run host code.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
            Ref record = Ref::borrow(PyList_GET_ITEM(results, i));
            const double score = score_record(record.get(), tokens, scratch);
            if (score > max_lex) max_lex = score;
            list_append(scores.get(), to_py_float(score));
        }
    }
    return make_tuple(std::move(scores), to_py_float(max_lex)).release();
}

LVX_FUNCTION(code_lexical_scores, code_lexical_scores,
             "Compute per-result lexical boost scores for code retrieval.\n"
             "\n"
             "Mirrors the scoring kernel inside `_apply_code_lexical_boost` (excludes diagnostics/trace\n"
             "fill-in and the per-file diversity cap \u2014 those stay in Python).\n"
             "\n"
             "Returns `(lex_scores, max_lex)` where `lex_scores[i]` corresponds to `results[i]`.\n"
             "`max_lex` is 0.0 when no result matched any token.",
             param<&CodeLexicalScoresArgs::results>("results"),
             param<&CodeLexicalScoresArgs::query_tokens>("query_tokens"));

}  // namespace
}  // namespace lvx::code
