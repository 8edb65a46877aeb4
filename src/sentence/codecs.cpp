// MessagePack codecs of the sentence-window index and of the sentence vector
// store's metadata: both payloads are the array [1, first, second].
#include "module/core.hpp"
#include "persist/msgpack.hpp"

namespace lvx::sentence {
namespace {

// The marker 1 goes first. decode_pair only skips that element, so a payload with any other marker
// still decodes.
PyObject* encode_pair(PyObject* first, PyObject* second) {
    msgpack::Writer w;
    w.put_array_header(3);
    w.put_uint(1);
    w.put_host(first);
    w.put_host(second);
    return w.finish().release();
}

// The field order fixes the payload: records is the second array element and chunk_to_sentences
// the third, the order in which decode_sentence_index returns them.
struct EncodeSentenceIndexArgs {
    DictArg records;
    DictArg chunk_to_sentences;
};

PyObject* encode_sentence_index(const EncodeSentenceIndexArgs& args) {
    return encode_pair(args.records.obj, args.chunk_to_sentences.obj);
}

// ids becomes the second element and meta the third, and decode_sentence_meta returns them in that
// order.
struct EncodeSentenceMetaArgs {
    ListArg ids;
    ListArg meta;
};

PyObject* encode_sentence_meta(const EncodeSentenceMetaArgs& args) { return encode_pair(args.ids.obj, args.meta.obj); }

// Reads [marker, first, second] and returns (first, second) when both have
// the wanted kind, else None. The marker is not examined.
PyObject* decode_pair(std::string_view data, int (*kind_check)(PyObject*)) {
    return msgpack::decode_or_none(data, [&]() -> Ref {
        msgpack::Reader r(data);
        // One budget variable is handed to the header read, the skip and both host reads.
        int budget = msgpack::kBudget;
        std::uint32_t n = 0;
        // Only exactly three elements are accepted. An array with extra elements after the second
        // object is rejected, not truncated.
        if (!r.read_array_header(n, budget) || n != 3 || !r.skip(budget)) return {};
        Ref first = r.read_host(budget);
        if (!first) return {};
        Ref second = r.read_host(budget);
        if (!second) return {};
        // The kind is checked only after both objects are read, and both must pass: an index
        // payload holding a dict and a list fails.
        if (!kind_check(first.get()) || !kind_check(second.get())) return {};
        return make_tuple(std::move(first), std::move(second));
    });
}

// PyDict_Check and PyList_Check are macros in the C API, so these wrappers give them an address
// that matches kind_check.
int is_dict(PyObject* o) { return PyDict_Check(o); }
int is_list(PyObject* o) { return PyList_Check(o); }

// One argument type serves both decoders; only the kind check passed to decode_pair differs.
struct DecodeArgs {
    BytesArg data;
};

PyObject* decode_sentence_index(const DecodeArgs& args) { return decode_pair(args.data.bytes, &is_dict); }
PyObject* decode_sentence_meta(const DecodeArgs& args) { return decode_pair(args.data.bytes, &is_list); }

LVX_FUNCTION(encode_sentence_index, encode_sentence_index,
             "Encode SentenceWindowIndex data to msgpack bytes.\n"
             "\n"
             "`records`             \u2014 dict[str, dict]   (sentence_id \u2192 record dict)\n"
             "`chunk_to_sentences`  \u2014 dict[str, list[str]]",
             param<&EncodeSentenceIndexArgs::records>("records"),
             param<&EncodeSentenceIndexArgs::chunk_to_sentences>("chunk_to_sentences"));

LVX_FUNCTION(decode_sentence_index, decode_sentence_index,
             "Decode msgpack bytes \u2192 `(records: PyDict, chunk_to_sentences: PyDict)`.\n"
             "Returns `None` on error.",
             param<&DecodeArgs::data>("data"));

LVX_FUNCTION(encode_sentence_meta, encode_sentence_meta,
             "Encode SentenceVectorStore meta to msgpack bytes.\n"
             "\n"
             "`ids`  \u2014 list[str]\n"
             "`meta` \u2014 list[dict]",
             param<&EncodeSentenceMetaArgs::ids>("ids"),
             param<&EncodeSentenceMetaArgs::meta>("meta"));

LVX_FUNCTION(decode_sentence_meta, decode_sentence_meta,
             "Decode msgpack bytes \u2192 `(ids: list[str], meta: list[dict])`.\n"
             "Returns `None` on error.",
             param<&DecodeArgs::data>("data"));

}  // namespace
}  // namespace lvx::sentence
