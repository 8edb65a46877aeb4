// MessagePack codecs of the entity graph, the relation graph and the entity
// embeddings: the payload is the bare MessagePack encoding of the dict.
#include "module/core.hpp"
#include "persist/msgpack.hpp"

namespace lvx::persist {
namespace {

// One argument struct serves all three encoders; only the parameter name differs between them.
struct EncodeArgs {
    DictArg dict;  // the graph or the embeddings
};

// The result is the bare MessagePack encoding of the dict, with no header or version byte.
PyObject* encode_dict(const EncodeArgs& args) { return msgpack::encode_host(args.dict.obj).release(); }

struct DecodeArgs {
    BytesArg data;
};

// Shared by all three decoders. A read that fails, or a top-level value that is not a dict, gives
// an empty Ref, so a valid payload holding a list is treated like a malformed one.
PyObject* decode_dict(const DecodeArgs& args) {
    const std::string_view data = args.data.bytes;
    return msgpack::decode_or_none(data, [&] {
        msgpack::Reader r(data);
        // kBudget bounds the work a single decode may do on untrusted bytes.
        Ref value = r.read_host(msgpack::kBudget);
        return value && PyDict_Check(value.get()) ? value : Ref();
    });
}

// The six functions below pair onto the same two implementations, so the three formats stay
// byte-for-byte identical.
LVX_FUNCTION(encode_entity_graph, encode_dict,
             "Encode entity graph dict to msgpack bytes.",
             param<&EncodeArgs::dict>("graph"));

LVX_FUNCTION(decode_entity_graph, decode_dict,
             "Decode msgpack bytes to entity graph dict.\n"
             "Returns None on malformed input so Python can fall back to JSON.",
             param<&DecodeArgs::data>("data"));

LVX_FUNCTION(encode_relation_graph, encode_dict,
             "Encode relation graph dict to msgpack bytes.",
             param<&EncodeArgs::dict>("graph"));

LVX_FUNCTION(decode_relation_graph, decode_dict,
             "Decode msgpack bytes to relation graph dict.\n"
             "Returns None on malformed input so Python can fall back to JSON.",
             param<&DecodeArgs::data>("data"));

LVX_FUNCTION(encode_entity_embeddings, encode_dict,
             "Encode entity embeddings dict (str \u2192 list[float]) to msgpack bytes.",
             param<&EncodeArgs::dict>("embeddings"));

LVX_FUNCTION(decode_entity_embeddings, decode_dict,
             "Decode msgpack bytes to entity embeddings dict.\n"
             "Returns None on malformed input.",
             param<&DecodeArgs::data>("data"));

}  // namespace
}  // namespace lvx::persist
