// Helpers shared by the code-retrieval functions: token and name texts,
// lower-casing into reusable buffers, and the walk over the code records (the
// name matching and the hit ranking are in symbol_names.*).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "code/symbol_names.hpp"
#include "module/core.hpp"
#include "module/records.hpp"
#include "platform/platform.hpp"
#include "text/unicode.hpp"

namespace lvx::code {

// UTF-8 text of a str for use as a query token. A str holding lone
// surrogates has no UTF-8 form; it is kept with each surrogate in its
// three-byte form, which can never match well-formed text. Returns false
// only when the interpreter fails (error set).
bool token_utf8(PyObject* str, std::string& out);

// Full default lower-case mapping of s into out (out is replaced).
inline void lower_into(std::string& out, std::string_view s) {
    out.clear();
    text::append_lower(out, s);
}

// The name under `key` of a metadata dict, lower-cased into `out`; empty when
// missing, not a str or not encodable. Never raises.
void read_lower_name(PyObject* metadata, const Key& key, std::string& out);

// Query tokens of the symbol search: every str element of `tokens` whose
// UTF-8 form has at least 3 bytes, lower-cased, in list order (duplicates
// kept). Raises only when the interpreter fails.
std::vector<std::string> symbol_query_tokens(PyObject* tokens);

// Interned "symbol_name" / "qualified_name".
PyObject* field_name(Field f);

}  // namespace lvx::code

namespace lvx::code {

// Walking a large corpus is bound by memory latency: each record is a dict
// somewhere in the heap. Prefetches the record 16 ahead. Reads nothing that
// could run host code.
inline void prefetch_records_ahead(PyObject* list, Py_ssize_t r) noexcept {
    constexpr Py_ssize_t kAhead = 16;
    if (r + kAhead < PyList_GET_SIZE(list)) platform::prefetch(PyList_GET_ITEM(list, r + kAhead));
}

// Walks every record of a list of corpora, numbering records from 0 across
// all corpora, and calls f(position, metadata) for each record that has a
// "metadata" dict. A corpus that is not a list, a record that is not a dict
// or a "metadata" value that is not a dict raises the conversion TypeError.
// Sizes are re-read at every step and the current corpus, record and
// metadata are held: f may run host code that changes the lists.
template <class F>
void for_each_code_record(PyObject* corpora, F&& f) {
    std::uint64_t position = 0;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(corpora); ++c) {
        Ref corpus = Ref::borrow(PyList_GET_ITEM(corpora, c));
        if (!PyList_Check(corpus.get())) raise_cannot_convert(corpus.get(), "PyList");
        for (Py_ssize_t r = 0; r < PyList_GET_SIZE(corpus.get()); ++r, ++position) {
            prefetch_records_ahead(corpus.get(), r);
            Ref record = Ref::borrow(PyList_GET_ITEM(corpus.get(), r));
            require_dict_item(record.get());
            Ref metadata = lookup_or_missing(record.get(), keys::metadata);
            if (!metadata) continue;
            require_dict_item(metadata.get());
            f(position, metadata.get());
        }
    }
}

// Lower-cased "symbol_name" and "qualified_name" of a metadata dict.
inline void read_symbol_names(PyObject* metadata, std::string& symbol, std::string& qualified) {
    read_lower_name(metadata, keys::symbol_name, symbol);
    read_lower_name(metadata, keys::qualified_name, qualified);
}

}  // namespace lvx::code

