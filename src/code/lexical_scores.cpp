// code_lexical_scores: lexical boosts of code search hits from the query's
// identifier tokens (the scoring is in lexical_core.*).
#include <optional>
#include <string>
#include <vector>

#include "code/common.hpp"
#include "code/lexical_core.hpp"

namespace lvx::code {
namespace {

// Value under key converted like a signed 64-bit integer argument; absent when
// missing or not convertible (the error is cleared).
std::optional<std::int64_t> optional_line(PyObject* metadata, const Key& key) {
    return optional_i64_index(lookup_or_missing(metadata, key));
}

// The query tokens: every str element, lower-cased, in list order.
std::vector<std::string> read_tokens(PyObject* list) {
    std::vector<std::string> tokens;
    std::string raw;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(item)) continue;
        if (!token_utf8(item, raw)) throw PyErrorSet{};
        std::string lowered;
        text::append_lower(lowered, raw);
        tokens.push_back(std::move(lowered));
    }
    return tokens;
}

// Per-call buffers of the names, reused across records.
struct Scratch {
    std::string symbol, symbol_type;
};

double score_record(PyObject* record, LexicalScorer& scorer, Scratch& s) {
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
    const TextRef text = str_field_or_empty(record, keys::text);
    CodeRecordFields fields{s.symbol, s.symbol_type, path.view, text.view, {}, {}};
    fields.start_line = optional_line(meta, keys::start_line);
    fields.end_line = optional_line(meta, keys::end_line);
    return scorer.score(fields);
}

struct CodeLexicalScoresArgs {
    ListArg results;
    ListArg query_tokens;
};

PyObject* code_lexical_scores(const CodeLexicalScoresArgs& args) {
    PyObject* results = args.results.obj;
    LexicalScorer scorer(read_tokens(args.query_tokens.obj));

    Ref scores = new_list();
    double max_lex = 0.0;
    if (!scorer.has_tokens()) {
        const Py_ssize_t n = PyList_GET_SIZE(results);
        scores = new_list(n);
        for (Py_ssize_t i = 0; i < n; ++i) list_set(scores.get(), i, to_py_float(0.0));
    } else {
        Scratch scratch;
        // The size is read at every step: field lookups can run host code.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
            Ref record = Ref::borrow(PyList_GET_ITEM(results, i));
            const double score = score_record(record.get(), scorer, scratch);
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
