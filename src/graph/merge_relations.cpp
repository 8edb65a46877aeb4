// merge_relations_into_graph: folds per-chunk relation triples into the
// caller's relation graph in place.
//
// As in the entity merge, every lookup may run host code that changes the
// graph, its lists or the batch: everything in use is held by a Ref and lists
// are re-measured at every step.
#include <cstdint>
#include <limits>
#include <optional>

#include "graph/host.hpp"
#include "module/core.hpp"
#include "module/records.hpp"

namespace lvx::graph {
namespace {

// Strength used when a dict gives none, and always for the tuple form.
constexpr std::uint64_t kDefaultStrength = 5;

// Fields are Refs so the values stay alive while later lookups run host code; each ends as text or
// the shared empty str.
struct Triple {
    Ref subject;  // text
    Ref relation;
    Ref object;
    Ref description;
    std::uint64_t strength = kDefaultStrength;
};

// A text value is passed through unchanged, subclass included; anything else, null too, becomes
// the shared empty str.
Ref text_or_empty(Ref value) { return value && is_text(value.get()) ? value : empty_str(); }

// Reads a triple in dict or tuple form; false when it is to be skipped.
bool read_triple(PyObject* item, Triple& t) {
    if (PyDict_Check(item)) {
        // "subject" wins whenever present, whatever its value; likewise "object".
        Ref subject = lookup_or_raise(item, keys::subject);
        if (!subject) subject = lookup_or_raise(item, keys::source);
        t.subject = text_or_empty(std::move(subject));
        t.relation = text_or_empty(lookup_or_raise(item, keys::relation));
        Ref object = lookup_or_raise(item, keys::object);
        if (!object) object = lookup_or_raise(item, keys::target);
        t.object = text_or_empty(std::move(object));
        t.description = text_or_empty(lookup_or_raise(item, keys::description));
        // When the strength lookup yields no value, the default 5 stays.
        t.strength = optional_u64_index(lookup_or_raise(item, keys::strength)).value_or(kDefaultStrength);
        return true;
    }
    // Tuple form: items past the third are ignored, and a subject that is not text skips the
    // triple. Description stays empty and strength stays at the default.
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) >= 3) {
        PyObject* subject = PyTuple_GET_ITEM(item, 0);
        if (!is_text(subject)) return false;
        t.subject = Ref::borrow(subject);
        t.relation = text_or_empty(Ref::borrow(PyTuple_GET_ITEM(item, 1)));
        t.object = text_or_empty(Ref::borrow(PyTuple_GET_ITEM(item, 2)));
        t.description = empty_str();
        return true;
    }
    return false;
}

void reinforce(PyObject* entry, PyObject* doc_id, std::uint64_t strength) {
    // Example: a stored weight of 5.0 and strength 3 store 8.0.
    const double weight = float_or(lookup_or_raise(entry, keys::weight), 1.0) + static_cast<double>(strength);
    dict_set(entry, keys::weight.get(), to_py_float(weight));

    // An entry without a readable count counts as seen once.
    const std::optional<std::uint64_t> seen = optional_u64_index(lookup_or_raise(entry, keys::support_count));
    Ref count;
    if (!seen) {
        count = to_py_int(2);
    } else if (*seen == std::numeric_limits<std::uint64_t>::max()) {
        // At the largest 64-bit count the sum is made as a Python int, giving 2^64.
        count = Ref::checked(PyNumber_Add(to_py_uint(*seen).get(), to_py_int(1).get()));  // no wrap-around
    } else {
        count = to_py_uint(*seen + 1);
    }
    dict_set(entry, keys::support_count.get(), count);

    Ref ids = lookup_or_missing(entry, keys::text_unit_ids);  // a failed read counts as absent
    // A missing list gets a new one holding doc_id; a value that is not a list is left as it is,
    // and a doc_id already present is not added again.
    if (!ids) {
        dict_set(entry, keys::text_unit_ids.get(), single_item_list(doc_id));
    } else if (PyList_Check(ids.get())) {
        if (!list_has_text(ids.get(), doc_id)) check_status(PyList_Append(ids.get(), doc_id));
    }
}

// First sighting: weight starts equal to strength, support_count at 1, and chunk_id and
// text_unit_ids both record doc_id.
Ref new_entry(PyObject* target, PyObject* relation, PyObject* doc_id, const Triple& t) {
    Ref entry = new_dict();
    dict_set(entry.get(), keys::target.get(), Ref::borrow(target));
    dict_set(entry.get(), keys::relation.get(), Ref::borrow(relation));
    dict_set(entry.get(), keys::chunk_id.get(), Ref::borrow(doc_id));
    // t.description is always text or empty here, as trimmed_str requires.
    dict_set(entry.get(), keys::description.get(), trimmed_str(t.description.get()));
    dict_set(entry.get(), keys::strength.get(), to_py_uint(t.strength));
    dict_set(entry.get(), keys::weight.get(), to_py_float(static_cast<double>(t.strength)));
    dict_set(entry.get(), keys::support_count.get(), to_py_int(1));
    dict_set(entry.get(), keys::text_unit_ids.get(), single_item_list(doc_id));
    return entry;
}

void merge_triple(PyObject* graph, PyObject* doc_id, PyObject* item, std::uint64_t& created) {
    Triple t;
    if (!read_triple(item, t)) return;
    Ref source = normalised_key(t.subject.get());
    // A subject with an empty key (blank or not text) drops the triple, while an empty object key
    // becomes the empty target.
    if (!source) return;
    Ref target = normalised_key(t.object.get());
    if (!target) target = empty_str();
    // The relation is trimmed but not lower-cased, so "Works For" and "works for" become separate
    // entries.
    Ref relation = trimmed_str(t.relation.get());

    // A list is stored under the source key before the scan, whatever happens next.
    Ref entries = lookup_or_missing(graph, source.get());  // a failed read counts as absent
    // A value that is not a list is replaced, discarding what it held.
    if (!entries || !PyList_Check(entries.get())) {
        entries = new_list();
        dict_set(graph, source.get(), entries);
    }
    // The length is read again at every step because the lookups below may run host code that
    // shrinks or grows the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        if (!PyDict_Check(entry.get())) continue;
        Ref entry_target = lookup_or_raise(entry.get(), keys::target);
        // Stored values that are not text compare as empty text. Only an entry matching both
        // target and relation is reinforced, and the first such entry ends the triple.
        if (!text_or_empty_equals(entry_target.get(), target.get())) continue;
        Ref entry_relation = lookup_or_raise(entry.get(), keys::relation);
        if (!text_or_empty_equals(entry_relation.get(), relation.get())) continue;
        reinforce(entry.get(), doc_id, t.strength);
        return;
    }
    // created counts only appended entries, never reinforced ones.
    list_append(entries.get(), new_entry(target.get(), relation.get(), doc_id, t));
    ++created;
}

struct MergeRelationsIntoGraphArgs {
    DictArg relation_graph;
    ListArg results;
};

// Walks the results list, then each item's triple list, merging every triple into graph and
// returning how many new entries were appended.
PyObject* merge_relations_into_graph(const MergeRelationsIntoGraphArgs& args) {
    Ref graph = Ref::borrow(args.relation_graph.obj);
    Ref results = Ref::borrow(args.results.obj);
    std::uint64_t created = 0;
    walk_list(results.get(), [&](PyObject* item) {
        Ref first, triples;
        if (!first_two(item, first, triples)) return;
        // Unlike the entity merge, an item whose doc_id is not text is skipped whole rather than
        // merged under the empty text.
        if (!is_text(first.get()) || !PyList_Check(triples.get())) return;
        Ref doc_id = exact_str(first.get());
        walk_list(triples.get(), [&](PyObject* triple) { merge_triple(graph.get(), doc_id.get(), triple, created); });
    });
    return to_py_uint(created).release();
}

LVX_FUNCTION(merge_relations_into_graph, merge_relations_into_graph,
             "Merge per-chunk relation extraction results into the existing relation graph.\n"
             "\n"
             "relation_graph: dict[str, list[dict]] \u2014 the existing relation graph (mutated in-place)\n"
             "  Structure: {src_lower: [{target, relation, chunk_id, description, weight, support_count, ...}]}\n"
             "results: list of (doc_id: str, triples: list[dict|tuple]) \u2014 same as rel_results from executor.map\n"
             "  Each triple is either:\n"
             "    - dict with {subject/source, relation, object/target, description}\n"
             "    - tuple (subject, relation, object)\n"
             "\n"
             "For each triple:\n"
             "  - If (src, tgt, relation) already exists: increment weight + support_count\n"
             "  - Else: append new entry\n"
             "\n"
             "Returns count of new relation entries inserted.",
             param<&MergeRelationsIntoGraphArgs::relation_graph>("relation_graph"),
             param<&MergeRelationsIntoGraphArgs::results>("results"));

}  // namespace
}  // namespace lvx::graph
