"""What a record field read does when its lookup raises.

A stored key whose hash equals a field's makes the lookup of that field call
the key's __eq__. Most functions read fields forgivingly: a lookup that raises
counts as a missing field, so the result is the one for a record without the
field. The corpus writers and the index build read strictly: the exception
reaches the caller. The graph functions have their own table in
test_graph_field_reads.py.
"""
import pytest

import lorvex_native as ln
from raising_keys import Boom, RaisingKey


def record_without(field, fields, armed):
    """`fields` without `field`, led by a RaisingKey for it; and the key."""
    key = RaisingKey(field, shots=1 if armed else 0)
    record = {key: "stored"}
    record.update({k: v for k, v in fields.items() if k != field})
    return record, key


RESULT = {"id": "a", "text": "alpha beta", "score": 0.5, "vector_score": 0.4, "fused_only": True,
          "metadata": {"source_class": "code", "symbol_name": "alpha", "file_path": "src/alpha.py"}}
OTHER = {"id": "b", "text": "gamma", "score": 0.9, "vector_score": 0.8}
DOC = {"id": "d", "text": "some text", "t": 0, "metadata": {"k": 1}}

# (name, field, fields of the probed record, call(record) -> result)
FORGIVING = [
    ("preprocess text", "text", DOC, lambda r: ln.preprocess_documents([r], 8)),
    ("dedup payload text", "text", DOC, lambda r: ln.build_dedup_corpus_payload([r])),
    ("dedup payload id", "id", DOC, lambda r: ln.build_dedup_corpus_payload([r])),
    ("dedup payload metadata", "metadata", DOC, lambda r: ln.build_dedup_corpus_payload([r])),
    ("rrf id", "id", RESULT, lambda r: ln.score_fusion_rrf([r, OTHER], [OTHER])),
    ("weighted id", "id", RESULT, lambda r: ln.score_fusion_weighted([r], [OTHER, r])),
    ("weighted score", "score", RESULT, lambda r: ln.score_fusion_weighted([OTHER], [r])),
    ("dedupe id", "id", RESULT, lambda r: ln.dedupe_best_by_id([OTHER, r])),
    ("dedupe score", "score", RESULT, lambda r: ln.dedupe_best_by_id([r, dict(OTHER, id="a")])),
    ("threshold marker", "fused_only", RESULT, lambda r: ln.filter_results_by_threshold([r], 0.45)),
    ("threshold field", "vector_score", dict(RESULT, fused_only=False),
     lambda r: ln.filter_results_by_threshold([r], 0.45)),
    ("threshold fallback", "vector_score", {k: v for k, v in RESULT.items() if k not in ("score", "fused_only")},
     lambda r: ln.filter_results_by_threshold([r], 0.45, "score")),
    ("mmr text", "text", RESULT, lambda r: ln.mmr_rerank([r, OTHER])),
    ("mmr score", "score", RESULT, lambda r: ln.mmr_rerank([OTHER, r])),
    ("lexical metadata", "metadata", RESULT, lambda r: ln.code_lexical_scores([r], ["alpha"])),
    ("lexical text", "text", RESULT, lambda r: ln.code_lexical_scores([r], ["alpha"])),
    ("bridge id", "id", {"id": "c1", "text": "calls alpha_fn here"},
     lambda r: ln.build_code_doc_bridge_edges({"alpha_fn": "n1"}, [r], [])),
    ("bridge text", "text", {"id": "c1", "text": "calls alpha_fn here"},
     lambda r: ln.build_code_doc_bridge_edges({"alpha_fn": "n1"}, [r], [])),
]

STRICT = [
    ("bm25 text", "text", DOC, lambda r: ln.build_bm25_index([r])),
    ("msgpack id", "id", DOC, lambda r: ln.encode_corpus_msgpack(["some text"], [r])),
    ("msgpack t", "t", DOC, lambda r: ln.encode_corpus_msgpack(["some text"], [r])),
    ("msgpack metadata", "metadata", DOC, lambda r: ln.encode_corpus_msgpack(["some text"], [r])),
    ("symbol filter", "lang", {"symbol_name": "alpha_fn", "source_class": "code"},
     lambda m: ln.symbol_channel_search([[{"id": "a", "text": "x", "metadata": m}]], ["alpha_fn"], 5, {"lang": "py"})),
]


@pytest.mark.parametrize("name, field, fields, call", FORGIVING, ids=[c[0] for c in FORGIVING])
def test_failed_lookup_reads_as_missing(name, field, fields, call):
    record, key = record_without(field, fields, armed=True)
    got = call(record)
    assert key.shots == 0, "the field was never looked up"
    expected_record, expected_key = record_without(field, fields, armed=False)
    expected = call(expected_record)
    # Copied records carry the probe key along: compare with it in place.
    assert repr(got).replace(repr(key), "K") == repr(expected).replace(repr(expected_key), "K")


@pytest.mark.parametrize("name, field, fields, call", STRICT, ids=[c[0] for c in STRICT])
def test_failed_lookup_propagates(name, field, fields, call):
    record, _ = record_without(field, fields, armed=True)
    with pytest.raises(Boom):
        call(record)
