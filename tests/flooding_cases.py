"""Calls whose internal tables are keyed by caller-supplied words, each
given either words that share one unkeyed string hash (hash_collisions) or
random words of the same size. A keyed hash makes both cost the same."""
from __future__ import annotations

import json
import time

import lorvex_native as ln

import hash_collisions as hc


def _symbol_index():
    return ln.build_symbol_index([[{"metadata": {"symbol_name": "request_handler"}}]])


CODE_RECORDS = [{"text": "def request_handler(): pass",
                 "metadata": {"source_class": "code", "symbol_name": "request_handler"}}]
CHUNKS = [{"id": "chunk", "text": "calls request_handler here"}]

# name -> (what carries the words, word maker, call maker). A call maker
# prepares everything from the words and returns the call to time.
CASES = {
    "extract_code_query_tokens": (
        "the query", hc.colliding_identifiers,
        lambda words: (lambda q=" ".join(words): ln.extract_code_query_tokens(q))),
    "build_symbol_index": (
        "symbol names", hc.colliding_identifiers,
        lambda words: (lambda c=[[{"metadata": {"symbol_name": w}} for w in words]]: ln.build_symbol_index(c))),
    "search_symbol_index": (
        "query tokens", hc.colliding_identifiers,
        lambda words: (lambda index=_symbol_index(): ln.search_symbol_index(index, words, 10))),
    "code_lexical_scores": (
        "query tokens", hc.colliding_identifiers,
        lambda words: (lambda: ln.code_lexical_scores(CODE_RECORDS, words))),
    "mmr_rerank": (
        "words of a text", hc.colliding_identifiers,
        lambda words: (lambda r=[{"id": "a", "text": " ".join(words), "score": 1.0},
                                 {"id": "b", "text": "other words", "score": 0.5}]: ln.mmr_rerank(r))),
    "build_code_doc_bridge_edges (existing edges)": (
        "ids in the existing edges", hc.colliding_identifiers,
        lambda words: (lambda e=[(w, w, "MENTIONED_IN") for w in words]:
                       ln.build_code_doc_bridge_edges({"request_handler": "node"}, CHUNKS, e))),
    "build_code_doc_bridge_edges (symbol names)": (
        "symbol names", hc.colliding_identifiers,
        lambda words: (lambda s={w: "node" for w in words}: ln.build_code_doc_bridge_edges(s, CHUNKS, []))),
    "decode_corpus_json": (
        "member names", hc.colliding_words,
        lambda words: (lambda p=json.dumps([{"id": "a", "text": "b", "metadata": dict.fromkeys(words, 0)}]).encode():
                       ln.decode_corpus_json(p))),
}


def timed(call) -> float:
    t0 = time.process_time()
    call()
    return time.process_time() - t0


def costs(name: str, n: int, repeat: int = 3) -> tuple[float, float]:
    """Best CPU times (colliding, random) of one case at n words, the two
    kinds measured in turn so that a load change hits both alike."""
    _, make_words, make_call = CASES[name]
    colliding = make_words(n)
    calls = (make_call(colliding), make_call(hc.random_like(colliding)))
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for k, call in enumerate(calls):
            best[k] = min(best[k], timed(call))
    return best[0], best[1]
