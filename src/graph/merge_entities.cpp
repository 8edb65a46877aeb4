// merge_entities_into_graph: folds per-chunk entity extraction results into
// the caller's entity graph in place.
//
// Every lookup may run host code (a stored key's __eq__), which can change or
// free anything reachable from the graph or the batch; everything in use is
// therefore held by a Ref, and lists are re-measured at every step.
#include <cstdint>

#include "graph/host.hpp"
#include "module/core.hpp"
#include "module/records.hpp"

namespace lvx::graph {
namespace {

// A type counts as set when it is non-empty text other than "UNKNOWN".
bool is_set_type(PyObject* type) {
    return type != nullptr && is_text(type) && PyUnicode_GET_LENGTH(type) > 0 &&
           !same_text(type, fixed_text::unknown.get());
}

void create_record(PyObject* graph, PyObject* key, PyObject* doc_id, PyObject* entity) {
    Ref description = lookup_or_raise(entity, keys::description);
    description = description && is_text(description.get()) ? exact_str(description.get()) : empty_str();
    Ref type = lookup_or_raise(entity, keys::type);
    type = type && is_text(type.get()) ? exact_str(type.get()) : Ref::borrow(fixed_text::unknown.get());
    Ref record = new_dict();
    dict_set(record.get(), keys::description.get(), description);
    dict_set(record.get(), keys::type.get(), type);
    dict_set(record.get(), keys::chunk_ids.get(), single_item_list(doc_id));
    dict_set(record.get(), keys::frequency.get(), to_py_int(1));
    dict_set(record.get(), keys::degree.get(), to_py_int(0));
    dict_set(graph, key, record);
}

void update_record(PyObject* record, PyObject* doc_id, PyObject* entity) {
    // Type upgrade: only an unset type is replaced, and only by a set one.
    Ref current = lookup_or_raise(record, keys::type);
    if (!is_set_type(current.get())) {
        Ref incoming = lookup_or_raise(entity, keys::type);
        if (is_set_type(incoming.get())) dict_set(record, keys::type.get(), exact_str(incoming.get()));
    }

    Ref ids = lookup_or_raise(record, keys::chunk_ids);
    Py_ssize_t frequency = 1;
    if (ids && PyList_Check(ids.get())) {
        if (!list_has_text(ids.get(), doc_id)) check_status(PyList_Append(ids.get(), doc_id));
        // No host code has run since the lookup: the list is still the record's
        // "chunk_ids", and the frequency is its length.
        frequency = PyList_GET_SIZE(ids.get());
    } else {
        if (!ids) dict_set(record, keys::chunk_ids.get(), single_item_list(doc_id));
        // Storing may run host code (a colliding key's __eq__): read the value again.
        ids = lookup_or_raise(record, keys::chunk_ids);
        if (ids && PyList_Check(ids.get())) frequency = PyList_GET_SIZE(ids.get());
    }
    dict_set(record, keys::frequency.get(), to_py_int(frequency));
}

void merge_entity(PyObject* graph, PyObject* doc_id, PyObject* entity, std::uint64_t& created) {
    if (!PyDict_Check(entity)) return;
    Ref name = lookup_or_missing(entity, keys::name);  // a failed read counts as no name
    if (!name) return;
    Ref key = normalised_key(name.get());
    if (!key) return;
    Ref record = lookup_or_missing(graph, key.get());  // a failed read counts as absent
    if (!record) {
        create_record(graph, key.get(), doc_id, entity);
        ++created;
    } else if (PyDict_Check(record.get())) {
        update_record(record.get(), doc_id, entity);
    }
}

struct MergeEntitiesIntoGraphArgs {
    DictArg entity_graph;
    ListArg results;
};

PyObject* merge_entities_into_graph(const MergeEntitiesIntoGraphArgs& args) {
    Ref graph = Ref::borrow(args.entity_graph.obj);
    Ref results = Ref::borrow(args.results.obj);
    std::uint64_t created = 0;
    walk_list(results.get(), [&](PyObject* item) {
        Ref first, entities;
        if (!first_two(item, first, entities)) return;
        Ref doc_id = is_text(first.get()) ? exact_str(first.get()) : empty_str();
        if (!PyList_Check(entities.get())) return;
        walk_list(entities.get(), [&](PyObject* entity) { merge_entity(graph.get(), doc_id.get(), entity, created); });
    });
    return to_py_uint(created).release();
}

LVX_FUNCTION(merge_entities_into_graph, merge_entities_into_graph,
             "Merge a batch of per-chunk entity extraction results into the existing entity graph.\n"
             "\n"
             "entity_graph: dict[str, dict] \u2014 the existing entity graph (mutated in-place)\n"
             "results: list of (doc_id: str, entities: list[dict]) \u2014 same as what executor.map returns\n"
             "\n"
             "For each entity dict (must have \"name\" key):\n"
             "  - Normalised key = name.lower().strip()\n"
             "  - If new: insert {description, type, chunk_ids=[doc_id], frequency=1, degree=0}\n"
             "  - If exists: append doc_id to chunk_ids (if not already present), update type if UNKNOWN\n"
             "\n"
             "Returns count of new entity keys inserted.",
             param<&MergeEntitiesIntoGraphArgs::entity_graph>("entity_graph"),
             param<&MergeEntitiesIntoGraphArgs::results>("results"));

}  // namespace
}  // namespace lvx::graph
