// build_bm25_index: reads the text of every corpus item and hands it to the
// index builder.
#include <memory>
#include <stdexcept>

#include "lexical/bm25.hpp"
#include "module/records.hpp"

namespace lvx::lexical {
namespace {

// The text of a corpus item: its "text" value when that is a str that
// encodes as UTF-8, else "". A raising lookup propagates. `hold` keeps the
// returned view alive.
std::string_view document_text(PyObject* item, Ref& hold) {
    TextRef text = str_or_empty(lookup_or_raise(item, keys::text));
    hold = std::move(text.owner);
    return text.view;
}

struct BuildBm25IndexArgs {
    ListArg corpus;
};

PyObject* build_bm25_index(const BuildBm25IndexArgs& args) {
    PyObject* corpus = args.corpus.obj;
    auto index = std::make_unique<Bm25Payload>();
    Bm25Builder builder(*index);
    // Re-read the size every time: a key's __eq__ run by a lookup may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(corpus); ++i) {
        if (static_cast<std::uint64_t>(i) >= Bm25Builder::kMaxDocuments) {
            raise(PyExc_OverflowError, "too many documents for a BM25 index");
        }
        Ref item = Ref::borrow(PyList_GET_ITEM(corpus, i));
        require_dict_item(item.get());
        Ref hold;
        const std::string_view text = document_text(item.get(), hold);
        try {
            builder.add_document(text);
        } catch (const std::length_error&) {
            raise(PyExc_OverflowError, "too many distinct terms for a BM25 index");
        }
    }
    builder.finish();
    return new_index_object(IndexKind::Bm25, std::move(index));
}

LVX_FUNCTION(build_bm25_index, build_bm25_index,
             "",
             param<&BuildBm25IndexArgs::corpus>("corpus"));

}  // namespace
}  // namespace lvx::lexical
