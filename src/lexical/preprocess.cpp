// preprocess_documents: white-space normalisation of corpus documents.
#include "module/core.hpp"
#include "module/records.hpp"
#include "text/unicode.hpp"

namespace lvx::lexical {
namespace {

struct PreprocessDocumentsArgs {
    ListArg documents;
    std::uint64_t _batch_size;
};

// Returns a new list holding a copy of each input dict, in input order, with the text field
// replaced by its collapsed form when that form differs or the value is not an exact str.
PyObject* preprocess_documents(const PreprocessDocumentsArgs& args) {
    PyObject* documents = args.documents.obj;
    Ref out = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(documents, i));
        require_dict_item(item.get());
        // Changes go only into the copy, so the caller's dict keeps its original text.
        Ref copy = copy_pydict(item.get());
        TextRef text = str_field_or_empty(item.get(), keys::text);
        // With no owning object, the copy is appended with its text field untouched.
        if (text.owner) {
            std::string collapsed = text::collapse_white_space(text.view);
            // An exact str that is already normalised is kept as it is (str is immutable).
            if (collapsed != text.view || !PyUnicode_CheckExact(text.owner.get())) dict_set(copy.get(), keys::text.get(), to_py(collapsed));
        }
        list_append(out.get(), copy);
    }
    // Ownership of the new list passes to the caller.
    return out.release();
}

LVX_FUNCTION(preprocess_documents, preprocess_documents,
             "",
             param<&PreprocessDocumentsArgs::documents>("documents"),
             param<&PreprocessDocumentsArgs::_batch_size>("_batch_size"));

}  // namespace
}  // namespace lvx::lexical
