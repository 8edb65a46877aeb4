// build_code_doc_bridge_edges: "MENTIONED_IN" edges from code symbols to the
// prose chunks that name them.
//
// Every (symbol, chunk) pair is decided by the mention test of name_scan.hpp.
// To avoid running it for every pair, each chunk is first scanned once with
// an Aho-Corasick automaton over the ASCII-case-folded names, which reports the
// names that occur in the chunk (in any ASCII case) with a non-word byte or
// the text's end on both sides. A name is mentioned only at such an
// occurrence, so the names not reported cannot be mentioned; the reported
// ones then go through the mention test in symbol order. Cost: building the
// automaton is O(total name bytes · log), a chunk costs O(text bytes +
// reported occurrences) plus the mention tests of its candidate names, each
// linear in the text.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "code/common.hpp"
#include "code/name_scan.hpp"
#include "text/hash.hpp"

namespace lvx::code {
namespace {

using StringSet = std::unordered_set<std::string, text::ByteHash, std::equal_to<>>;
// Node ids already linked to each chunk id by a "MENTIONED_IN" edge.
using KnownEdges = std::unordered_map<std::string, StringSet, text::ByteHash, std::equal_to<>>;

// The str to put in an edge: the caller's object when it is an exact str.
Ref edge_text(const Ref& owner, std::string_view view) {
    if (owner && PyUnicode_CheckExact(owner.get())) return owner;
    return to_py(view);
}

struct Symbol {
    Ref name_obj;  // keeps `name` alive
    Ref node_obj;  // keeps `node` alive
    std::string_view name;
    std::string_view node;
};

struct BuildCodeDocBridgeEdgesArgs {
    DictArg sym_lookup;
    ListArg prose_chunks;
    ListArg existing_edge_tuples;
};

PyObject* build_code_doc_bridge_edges(const BuildCodeDocBridgeEdgesArgs& args) {
    PyObject* sym_lookup = args.sym_lookup.obj;
    PyObject* chunks = args.prose_chunks.obj;
    PyObject* existing = args.existing_edge_tuples.obj;

    KnownEdges known;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(existing); ++i) {
        PyObject* t = PyList_GET_ITEM(existing, i);
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 3) continue;
        if (str_view_or_empty(PyTuple_GET_ITEM(t, 2)) != "MENTIONED_IN") continue;
        const std::string_view source = str_view_or_empty(PyTuple_GET_ITEM(t, 0));
        const std::string_view target = str_view_or_empty(PyTuple_GET_ITEM(t, 1));
        known[std::string(target)].emplace(source);
    }

    std::vector<Symbol> symbols;
    {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(sym_lookup, &pos, &key, &value)) {
            const std::string_view name = str_view_or_empty(key);
            const std::string_view node = str_view_or_empty(value);
            if (name.empty() || node.empty()) continue;
            symbols.push_back(Symbol{Ref::borrow(key), Ref::borrow(value), name, node});
        }
    }

    // Distinct folded names, and the symbols (in symbol order) of each.
    std::vector<std::string> patterns;
    std::vector<std::vector<std::uint32_t>> pattern_symbols;
    {
        std::unordered_map<std::string, std::uint32_t, text::ByteHash, std::equal_to<>> ids;
        const ByteTables& bt = name_byte_tables();
        std::string folded;
        for (std::uint32_t i = 0; i < symbols.size(); ++i) {
            folded.assign(symbols[i].name);
            for (char& c : folded) c = static_cast<char>(bt.fold[static_cast<unsigned char>(c)]);
            const auto [it, inserted] = ids.emplace(folded, static_cast<std::uint32_t>(patterns.size()));
            if (inserted) {
                patterns.push_back(folded);
                pattern_symbols.emplace_back();
            }
            pattern_symbols[it->second].push_back(i);
        }
    }
    NameScanner scanner(std::move(patterns));

    Ref out = new_list();
    std::vector<std::uint32_t> candidates;
    NameMatcher matcher;
    // The size is read at every step: reading a chunk's fields can run host code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks); ++i) {
        Ref chunk = Ref::borrow(PyList_GET_ITEM(chunks, i));
        require_dict_item(chunk.get());
        const TextRef id = str_field_or_empty(chunk.get(), keys::id);
        const TextRef text = str_field_or_empty(chunk.get(), keys::text);
        if (id.view.empty() || text.view.empty() || symbols.empty()) continue;

        candidates.clear();
        scanner.scan(text.view, [&](std::uint32_t p) {
            candidates.insert(candidates.end(), pattern_symbols[p].begin(), pattern_symbols[p].end());
        });
        if (candidates.empty()) continue;
        std::sort(candidates.begin(), candidates.end());

        auto known_it = known.find(id.view);
        Ref id_obj;
        for (std::uint32_t s : candidates) {
            const Symbol& sym = symbols[s];
            if (known_it != known.end() && known_it->second.find(sym.node) != known_it->second.end()) continue;
            if (!mentioned(text.view, sym.name, matcher)) continue;
            if (known_it == known.end()) known_it = known.emplace(std::string(id.view), StringSet{}).first;
            known_it->second.emplace(sym.node);
            if (!id_obj) id_obj = edge_text(id.owner, id.view);
            Ref edge = new_dict();
            dict_set(edge.get(), keys::source.get(), edge_text(sym.node_obj, sym.node));
            dict_set(edge.get(), keys::target.get(), id_obj);
            dict_set(edge.get(), keys::edge_type.get(), Ref::borrow(fixed_text::mentioned_in.get()));
            dict_set(edge.get(), keys::chunk_id.get(), id_obj);
            list_append(out.get(), edge);
        }
    }
    return out.release();
}

LVX_FUNCTION(build_code_doc_bridge_edges, build_code_doc_bridge_edges,
             "Scan prose chunks for occurrences of code symbol names and emit new MENTIONED_IN edges.\n"
             "\n"
             "Arguments:\n"
             "  sym_lookup: dict[str, str]  \u2014 symbol_name \u2192 node_id (names >= 4 chars)\n"
             "  prose_chunks: list[dict]    \u2014 each dict has \"id\" and \"text\" keys\n"
             "  existing_edge_tuples: list[tuple[str, str, str]]  \u2014 (source, target, edge_type)\n"
             "\n"
             "Returns list[dict] of new edge dicts (not already in existing_edge_tuples).",
             param<&BuildCodeDocBridgeEdgesArgs::sym_lookup>("sym_lookup"),
             param<&BuildCodeDocBridgeEdgesArgs::prose_chunks>("prose_chunks"),
             param<&BuildCodeDocBridgeEdgesArgs::existing_edge_tuples>("existing_edge_tuples"));

}  // namespace
}  // namespace lvx::code
