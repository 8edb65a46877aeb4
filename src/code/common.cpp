/*
 * Out-of-line helpers declared in common.hpp: a token's UTF-8 bytes with a fallback for lone
 * surrogates, lower-cased metadata names with an ASCII fast path, the symbol-search token list and
 * the interned field keys.
 */
#include "code/common.hpp"

#include "text/unicode.hpp"

namespace lvx::code {

bool token_utf8(PyObject* str, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    if (s != nullptr) {
        out.assign(s, static_cast<std::size_t>(n));
        return true;
    }
    // Only an encode error, which comes from lone surrogates, takes the fallback; any other
    // failure stays set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

void read_lower_name(PyObject* metadata, const Key& key, std::string& out) {
    TextRef t = str_field_or_empty(metadata, key);
    // The ASCII lowering is tried first; when it reports failure, the full mapping replaces its
    // output.
    if (!text::ascii_lower_into(out, t.view)) lower_into(out, t.view);
}

std::vector<std::string> symbol_query_tokens(PyObject* tokens) {
    std::vector<std::string> out;
    std::string raw;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tokens); ++i) {
        PyObject* item = PyList_GET_ITEM(tokens, i);
        if (!PyUnicode_Check(item)) continue;
        if (!token_utf8(item, raw)) throw PyErrorSet{};
        // The limit counts UTF-8 bytes, not characters: "éé" has 4 bytes and is kept.
        if (raw.size() < 3) continue;
        std::string lowered;
        text::append_lower(lowered, raw);
        out.push_back(std::move(lowered));
    }
    return out;
}

PyObject* field_name(Field f) {
    return f == Field::SymbolName ? keys::symbol_name.get() : keys::qualified_name.get();
}

}  // namespace lvx::code
