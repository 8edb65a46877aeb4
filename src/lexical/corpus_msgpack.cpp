// encode_corpus_msgpack / decode_corpus_msgpack: the MessagePack corpus
// payload, version 2: [2, [text, ...], [[id, t, metadata], ...]].
#include <algorithm>
#include <string_view>
#include <vector>

#include "lexical/corpus.hpp"
#include "module/records.hpp"
#include "persist/msgpack.hpp"

namespace lvx::lexical {
namespace {

constexpr std::uint64_t kVersion = 2;

// "t": a non-negative integer (int, bool or __index__, never a float) below
// 2**64, else 0.
std::uint64_t position_of(const Ref& value) noexcept {
    if (!value || PyFloat_Check(value.get())) return 0;
    return optional_u64_index(value).value_or(0);
}

struct EncodeCorpusMsgpackArgs {
    ListArg texts;
    ListArg docs;
};

PyObject* encode_corpus_msgpack(const EncodeCorpusMsgpackArgs& args) {
    PyObject* texts = args.texts.obj;
    PyObject* docs = args.docs.obj;

    msgpack::Writer w;
    w.put_array_header(3);
    w.put_uint(kVersion);
    // No host code runs while the pool is written: the list cannot change.
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts);
    w.put_array_header(static_cast<std::size_t>(n_texts));
    for (Py_ssize_t i = 0; i < n_texts; ++i) w.put_str(str_view_or_empty(PyList_GET_ITEM(texts, i)));

    // Lookups and metadata conversion may run host code that shrinks `docs`:
    // write what is there and correct the announced length afterwards.
    const std::size_t announced = static_cast<std::size_t>(PyList_GET_SIZE(docs));
    const std::size_t header_at = w.size();
    w.put_array_header(announced);
    std::size_t written = 0;
    for (; written < announced && static_cast<Py_ssize_t>(written) < PyList_GET_SIZE(docs); ++written) {
        Ref item = Ref::borrow(PyList_GET_ITEM(docs, static_cast<Py_ssize_t>(written)));
        require_dict_item(item.get());
        const Ref id = lookup_or_raise(item.get(), keys::id);
        const std::uint64_t t = position_of(lookup_or_raise(item.get(), keys::t));
        const Ref metadata = lookup_or_raise(item.get(), keys::metadata);
        w.put_array_header(3);
        w.put_str(str_or_empty(id).view);
        w.put_uint(t);
        if (metadata) {
            w.put_host(metadata.get());
        } else {
            w.put_nil();
        }
    }
    if (written != announced) w.rewrite_header(header_at, announced, written, false);
    return w.finish().release();
}

struct PoolText {
    std::string_view bytes;
    bool valid = false;
};

// The corpus list, or a null Ref when the payload is rejected. Throws
// PyErrorSet when a metadata value cannot become a host object.
Ref read_corpus(std::string_view data) {
    msgpack::Reader r(data);
    int budget = msgpack::kBudget;
    std::uint32_t n = 0;
    if (!r.read_array_header(n, budget) || n != 3) return {};

    msgpack::Integer version;
    if (!r.read_int(version, budget) || version.negative || version.u != kVersion) return {};

    // Texts that are not valid UTF-8 strings read as "".
    int pool_budget = budget;
    std::uint32_t n_pool = 0;
    if (!r.read_array_header(n_pool, pool_budget)) return {};
    std::vector<PoolText> pool;
    pool.reserve(std::min<std::size_t>(n_pool, r.remaining()));
    for (std::uint32_t k = 0; k < n_pool; ++k) {
        PoolText text;
        if (r.peek() == msgpack::Type::String) {
            if (!r.read_str(text.bytes, text.valid, pool_budget)) return {};
        } else if (!r.skip(pool_budget)) {
            return {};
        }
        pool.push_back(text);
    }

    int docs_budget = budget;
    std::uint32_t n_docs = 0;
    if (!r.read_array_header(n_docs, docs_budget)) return {};
    if (n_docs > r.remaining()) return {};  // every entry takes at least one byte

    const Ref empty = empty_str();
    // Each pool text becomes one str, shared by every document that uses it.
    std::vector<Ref> pool_strs(pool.size());
    Ref out = new_list(static_cast<Py_ssize_t>(n_docs));
    for (std::uint32_t k = 0; k < n_docs; ++k) {
        int entry_budget = docs_budget;
        std::uint32_t m = 0;
        if (!r.read_array_header(m, entry_budget) || m != 3) return {};
        std::string_view id_bytes;
        bool id_valid = false;
        if (!r.read_str(id_bytes, id_valid, entry_budget)) return {};
        msgpack::Integer t;
        if (!r.read_int(t, entry_budget)) return {};
        Ref metadata = r.read_host(entry_budget);
        if (!metadata) return {};

        Ref id = id_valid ? to_py(id_bytes) : empty;
        Ref text = empty;
        const std::uint64_t at = t.negative ? 0 : t.u;
        if (at < pool.size() && pool[at].valid) {
            if (!pool_strs[at]) pool_strs[at] = to_py(pool[at].bytes);
            text = pool_strs[at];
        }
        list_set(out.get(), static_cast<Py_ssize_t>(k), corpus_document(id, text, metadata));
    }
    return out;
}

struct DecodeCorpusMsgpackArgs {
    BytesArg data;
};

PyObject* decode_corpus_msgpack(const DecodeCorpusMsgpackArgs& args) {
    const std::string_view data = args.data.bytes;
    return msgpack::decode_or_none(data, [&] { return read_corpus(data); });
}

LVX_FUNCTION(encode_corpus_msgpack, encode_corpus_msgpack,
             "Encode BM25 corpus to MessagePack bytes.\n"
             "\n"
             "Layout: fixarray[3] \u2192 [version: u8=2, texts: array<str>, docs: array<fixarray[3]=[id,t,metadata]>]\n"
             "\n"
             "`texts` \u2014 deduplicated text pool (list of str)\n"
             "`docs`  \u2014 list of {\"id\": str, \"t\": int, \"metadata\": dict}",
             param<&EncodeCorpusMsgpackArgs::texts>("texts"),
             param<&EncodeCorpusMsgpackArgs::docs>("docs"));

LVX_FUNCTION(decode_corpus_msgpack, decode_corpus_msgpack,
             "Decode MessagePack corpus bytes back to a flat list of {\"id\",\"text\",\"metadata\"} dicts.\n"
             "Returns `None` on malformed input (Python falls back to JSON path).",
             param<&DecodeCorpusMsgpackArgs::data>("data"));

}  // namespace
}  // namespace lvx::lexical
