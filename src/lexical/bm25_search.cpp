// search_bm25: the best documents of an index for a query, as (position,
// score) pairs.
#include "lexical/bm25.hpp"

namespace lvx::lexical {
namespace {

// Python entry point for BM25 search: it unwraps the index payload, runs bm25_search with the
// query and top_k, and returns a new list of (position, score) tuples, best first.
struct SearchBm25Args {
    Bm25IndexArg index;
    std::string_view query;
    std::uint64_t top_k;
};

PyObject* search_bm25(const SearchBm25Args& args) {
    const auto& ix = *static_cast<const Bm25Payload*>(index_payload(args.index.obj));
    const std::vector<Bm25Hit> hits = bm25_search(ix, args.query, args.top_k);
    // The list is sized up front and each slot is filled once; a search with no hits gives an
    // empty list.
    Ref out = new_list(static_cast<Py_ssize_t>(hits.size()));
    for (std::size_t i = 0; i < hits.size(); ++i) {
        list_set(out.get(), static_cast<Py_ssize_t>(i), make_tuple(to_py_uint(hits[i].pos), to_py_float(hits[i].score)));
    }
    return out.release();
}

LVX_FUNCTION(search_bm25, search_bm25,
             "",
             param<&SearchBm25Args::index>("index"),
             param<&SearchBm25Args::query>("query"),
             param<&SearchBm25Args::top_k>("top_k"));

}  // namespace
}  // namespace lvx::lexical
