// build_dedup_corpus_payload: a text pool plus per-document entries that
// point into it.
#include "lexical/corpus.hpp"
#include "module/records.hpp"

namespace lvx::lexical {
namespace {

// The str itself when it is an exact str, else a new str of its text.
Ref exact_str(const TextRef& t, const Ref& empty) {
    if (!t.owner) return empty;
    if (PyUnicode_CheckExact(t.owner.get())) return t.owner;
    return to_py(t.view);
}

struct BuildDedupCorpusPayloadArgs {
    ListArg corpus;
};

PyObject* build_dedup_corpus_payload(const BuildDedupCorpusPayloadArgs& args) {
    PyObject* corpus = args.corpus.obj;
    const Ref empty = empty_str();
    // Building one new dict per document makes the cyclic collector pass over
    // the whole heap again and again; none of the new objects can form a
    // cycle. Host code runs here only in a caller's key __eq__ during a
    // lookup, and sees nothing but the paused collector.
    const GcPause pause;

    // Text pool positions keyed by exact str objects: their hash is cached
    // in the object and their comparison runs no host code.
    Ref positions = new_dict();
    Ref texts = new_list();
    Ref docs = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(corpus); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(corpus, i));
        require_dict_item(item.get());
        Ref text = exact_str(str_field_or_empty(item.get(), keys::text), empty);
        Ref id = exact_str(str_field_or_empty(item.get(), keys::id), empty);
        Ref t = lookup_or_raise(positions.get(), text.get());
        if (!t) {
            t = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(texts.get())));
            dict_set(positions.get(), text.get(), t);
            list_append(texts.get(), text);
        }
        Ref metadata = lookup_or_missing(item.get(), keys::metadata);
        if (!metadata) metadata = new_dict();
        Ref entry = new_dict();
        dict_set(entry.get(), keys::id.get(), id);
        dict_set(entry.get(), keys::t.get(), t);
        dict_set(entry.get(), keys::metadata.get(), metadata);
        list_append(docs.get(), entry);
    }
    return make_tuple(std::move(texts), std::move(docs)).release();
}

LVX_FUNCTION(build_dedup_corpus_payload, build_dedup_corpus_payload,
             "Build a deduplicated corpus payload from a list of {\"id\", \"text\", \"metadata\"} dicts.\n"
             "\n"
             "Returns (texts: list[str], docs: list[dict]) where each doc has:\n"
             "  \"id\": str, \"t\": int (index into texts), \"metadata\": dict\n"
             "\n"
             "This is the native counterpart of the Python routine `BM25Retriever._build_dedup_corpus_payload()`.",
             param<&BuildDedupCorpusPayloadArgs::corpus>("corpus"));

}  // namespace
}  // namespace lvx::lexical
