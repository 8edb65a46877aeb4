"""Field reads of the graph functions when a lookup raises.

A stored key whose hash equals a field's makes the lookup of that field
call the key's __eq__. When that raises, the exception reaches the caller,
except for the reads where a failed lookup counts as a missing field: the
entity's "name" and the graph key in the entity merge, the entry list and
"text_unit_ids" in the relation merge. Whatever was merged before the
failure stays in the graph.
"""
import pytest

import lorvex_native as ln
from raising_keys import Boom, RaisingKey


def with_key(field, items):
    """A dict holding a RaisingKey for `field` ahead of `items`, and the key."""
    key = RaisingKey(field)
    d = {key: "stored"}
    d.update(items)
    return d, key


PEAR = ("d0", [{"name": "pear"}])  # merged before the failing item


def entity_cases():
    # (field, setup) -> setup returns (graph, results, key to arm)
    def entity_field(field, graph_record=None):
        def setup():
            entity, key = with_key(field, {"name": "apple", "type": "Fruit", "description": "d"})
            graph = {} if graph_record is None else {"apple": dict(graph_record)}
            return graph, [PEAR, ("d1", [entity])], key
        return setup

    def record_field(field):
        def setup():
            record, key = with_key(field, {"description": "", "type": "UNKNOWN", "chunk_ids": ["d0"],
                                           "frequency": 1, "degree": 0})
            return {"apple": record}, [PEAR, ("d1", [{"name": "apple", "type": "Fruit"}])], key
        return setup

    return {
        "description (new record)": entity_field("description"),
        "type (new record)": entity_field("type"),
        "type (incoming, update)": entity_field("type", {"type": "UNKNOWN", "chunk_ids": []}),
        "type (stored record)": record_field("type"),
        "chunk_ids (stored record)": record_field("chunk_ids"),
    }


@pytest.mark.parametrize("case", list(entity_cases()))
def test_entity_merge_raises_on_failed_field_read(case):
    graph, results, key = entity_cases()[case]()
    key.shots = 1
    with pytest.raises(Boom):
        ln.merge_entities_into_graph(graph, results)
    assert graph["pear"]["chunk_ids"] == ["d0"]  # merged before the failure


def test_entity_merge_failed_name_read_skips_the_entity():
    entity, key = with_key("name", {"name": "apple"})
    key.shots = 1
    graph = {}
    assert ln.merge_entities_into_graph(graph, [PEAR, ("d1", [entity, {"name": "plum"}])]) == 2
    assert list(graph) == ["pear", "plum"]


def test_entity_merge_failed_graph_key_read_counts_as_absent():
    key = RaisingKey("apple")
    graph = {key: "stored"}
    key.shots = 1
    assert ln.merge_entities_into_graph(graph, [("d1", [{"name": "apple", "type": "Fruit"}])]) == 1
    assert graph["apple"] == {"description": "", "type": "Fruit", "chunk_ids": ["d1"], "frequency": 1, "degree": 0}


def relation_cases():
    def triple_field(field, triple):
        def setup():
            item, key = with_key(field, triple)
            return {}, [("d0", [("pear", "r", "x")]), ("d1", [item])], key
        return setup

    def entry_field(field):
        def setup():
            entry, key = with_key(field, {"target": "b", "relation": "r", "weight": 2.0, "support_count": 1,
                                          "text_unit_ids": ["d0"]})
            return {"a": [entry]}, [("d0", [("pear", "r", "x")]), ("d1", [("a", "r", "b")])], key
        return setup

    full = {"subject": "a", "relation": "r", "object": "b", "description": "d", "strength": 2}
    return {
        "subject": triple_field("subject", full),
        "source": triple_field("source", {"source": "a", "relation": "r", "object": "b"}),
        "relation": triple_field("relation", full),
        "object": triple_field("object", full),
        "target (triple)": triple_field("target", {"subject": "a", "relation": "r", "target": "b"}),
        "description": triple_field("description", full),
        "strength": triple_field("strength", full),
        "target (entry)": entry_field("target"),
        "relation (entry)": entry_field("relation"),
        "weight (entry)": entry_field("weight"),
        "support_count (entry)": entry_field("support_count"),
    }


@pytest.mark.parametrize("case", list(relation_cases()))
def test_relation_merge_raises_on_failed_field_read(case):
    graph, results, key = relation_cases()[case]()
    key.shots = 1
    with pytest.raises(Boom):
        ln.merge_relations_into_graph(graph, results)
    assert [e["target"] for e in graph["pear"]] == ["x"]  # merged before the failure


def test_relation_merge_failed_entry_list_read_counts_as_absent():
    key = RaisingKey("a")
    graph = {key: "stored"}
    key.shots = 1
    assert ln.merge_relations_into_graph(graph, [("d1", [("a", "r", "b")])]) == 1
    assert [e["target"] for e in graph["a"]] == ["b"]


def test_relation_merge_failed_text_unit_ids_read_counts_as_absent():
    entry, key = with_key("text_unit_ids", {"target": "b", "relation": "r", "weight": 2.0, "support_count": 1,
                                             "text_unit_ids": ["d0"]})
    graph = {"a": [entry]}
    key.shots = 1
    assert ln.merge_relations_into_graph(graph, [("d1", [("a", "r", "b")])]) == 0
    assert entry["text_unit_ids"] == ["d1"] and entry["weight"] == 7.0 and entry["support_count"] == 2


@pytest.mark.parametrize("field", ["target", "weight"])
def test_flattening_raises_on_failed_field_read(field):
    entry, key = with_key(field, {"target": "b", "weight": 2.0})
    key.shots = 1
    with pytest.raises(Boom):
        ln.build_graph_edges({"a": {}}, {"a": [{"target": "c"}, entry]})
