// build_symbol_index / search_symbol_index: exact and substring lookup of
// code symbols by name (the index itself is SymbolNameIndex, in
// symbol_names.*).
#include <memory>
#include <string>
#include <vector>

#include "code/common.hpp"
#include "code/symbol_names.hpp"

namespace lvx::code {
namespace {

// SymbolNameIndex cannot be copied and holds views into its own text, so it is built in place
// inside this heap payload and travels only by pointer.
struct SymbolIndexPayload final : IndexPayload {
    SymbolNameIndex names;
};

struct BuildSymbolIndexArgs {
    ListArg corpora;
};

PyObject* build_symbol_index(const BuildSymbolIndexArgs& args) {
    auto payload = std::make_unique<SymbolIndexPayload>();
    SymbolNameIndex& names = payload->names;
    std::string symbol;
    std::string qualified;
    // The symbol and qualified buffers are reused across records; add skips records whose two
    // names are both empty.
    for_each_code_record(args.corpora.obj, [&](std::uint64_t position, PyObject* metadata) {
        read_symbol_names(metadata, symbol, qualified);
        names.add(position, symbol, qualified);
    });
    // This must follow the last add: the lookup keys view names_, which further appends could
    // reallocate.
    names.finish();
    return new_index_object(IndexKind::Symbol, std::move(payload));
}

struct SearchSymbolIndexArgs {
    SymbolIndexArg index;
    ListArg query_tokens;
    std::uint64_t top_k;
};

PyObject* search_symbol_index(const SearchSymbolIndexArgs& args) {
    const auto* index = static_cast<const SymbolIndexPayload*>(index_payload(args.index.obj));
    const std::vector<std::string> tokens = symbol_query_tokens(args.query_tokens.obj);
    const std::uint64_t top_k = args.top_k;
    Ref out = new_list();
    // An empty token list gives an empty result without touching the index.
    if (tokens.empty()) return out.release();

    // search already ranks the hits and cuts them to top_k, so n never exceeds top_k.
    const std::vector<Hit> hits = index->names.search(tokens, top_k);
    const std::size_t n = hits.size();
    out = new_list(static_cast<Py_ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Hit& h = hits[i];
        // Each result is a (position, score, field name) tuple, with score 1.0 for an exact name
        // and 0.6 for a substring.
        list_set(out.get(), static_cast<Py_ssize_t>(i),
                 make_tuple(to_py_uint(h.position), to_py_float(h.score), Ref::borrow(field_name(h.field))));
    }
    return out.release();
}

LVX_FUNCTION(build_symbol_index, build_symbol_index,
             "",
             param<&BuildSymbolIndexArgs::corpora>("corpora"));

LVX_FUNCTION(search_symbol_index, search_symbol_index,
             "",
             param<&SearchSymbolIndexArgs::index>("index"),
             param<&SearchSymbolIndexArgs::query_tokens>("query_tokens"),
             param<&SearchSymbolIndexArgs::top_k>("top_k"));

}  // namespace
}  // namespace lvx::code
