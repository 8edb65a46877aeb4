"""build_code_doc_bridge_edges: the mention test, edge suppression, and a
differential test against a straightforward Python version."""
import gc
import inspect
import os
import random
import time

import pytest
from hypothesis import given, settings, strategies as st

import lorvex_native as ln

from models.code import bridge_edges as ref_edges, mentioned as ref_mentioned


def mentioned(name, text):
    edges = ln.build_code_doc_bridge_edges({name: "node"}, [{"id": "chunk", "text": text}], [])
    assert ref_mentioned(text, name) == bool(edges)
    return bool(edges)


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("parse_config", "Call parse_config() first", True),
        ("Parser", "the parser module", True),
        ("parse", "parse_config", True),
        ("parse", "parser", False),
        ("parse", "reparse", False),
        ("parse", "parse2", False),
        ("parse", "x-parse.", True),
        ("Node", "a Node and a nodes", True),
        ("foo", "FOO afoo", False),  # the exact occurrence inside "afoo" hides the earlier "FOO"
        ("foo", "FOO bar", True),
        ("foo", "afoo FOO", True),
        ("élan", "xélan is here", False),
        ("élan", "un élan", True),
        ("ÉLAN", "un élan", False),  # only ASCII letters fold
        ("abcdef", "abc", False),
        ("ab", "aab ab", True),
        ("aa", "aaa aa", True),
        ("a.b", "x a.b.c", True),
        ("(x)", "f(x)g", False),  # the letters around it count, whatever the name's own ends
        ("(x)", "f((x))g", True),
        ("data", "metadata DATA", True),
        ("data", "metadata DATAx", False),
    ],
)
def test_mention_test(name, text, expected):
    assert mentioned(name, text) is expected


def edge(node, chunk):
    return {"source": node, "target": chunk, "edge_type": "MENTIONED_IN", "chunk_id": chunk}


@pytest.mark.parametrize(
    "sym_lookup, chunks, existing, expected",
    [
        ({"parse": "node-a"}, [{"id": "chunk-a", "text": "parse"}], [("node-a", "chunk-a", "MENTIONED_IN")], []),
        ({"parse": "node-a"}, [{"id": "chunk-a", "text": "parse"}], [("node-a", "chunk-a", "DEFINES")],
         [edge("node-a", "chunk-a")]),
        ({"parse": "node-a"}, [{"id": "chunk-a", "text": "parse"}], [["node-a", "chunk-a", "MENTIONED_IN"]],
         [edge("node-a", "chunk-a")]),
        ({"parse": "node-a"}, [{"id": "chunk-a", "text": "parse"}], [("node-a", "chunk-a", "MENTIONED_IN", "x")], []),
        ({"parse": "node-a"}, [{"id": "chunk-a", "text": "parse"}], [("node-a", "chunk-a"), 5, None],
         [edge("node-a", "chunk-a")]),
        ({"parse": "n", "Parse": "n", "render": "m"}, [{"id": "c", "text": "parse and render"}], [],
         [edge("n", "c"), edge("m", "c")]),
        ({"parse": "n", "render": "m"}, [{"id": "c", "text": "parse"}, {"id": "c", "text": "parse render"}], [],
         [edge("n", "c"), edge("m", "c")]),
        ({"render": "m", "parse": "n"}, [{"id": "c", "text": "parse render"}], [], [edge("m", "c"), edge("n", "c")]),
        ({"parse": "n"}, [{"id": "c", "text": None}, {"id": 5, "text": "parse"}, {"text": "parse"}, {"id": "", "text": "parse"},
                          {"id": "d", "text": ""}], [], []),
        ({"": "n", "parse": "", 5: "n", "x": 5}, [{"id": "c", "text": "parse x 5"}], [], []),
        ({}, [{"id": "c", "text": "anything"}], [], []),
    ],
)
def test_edges(sym_lookup, chunks, existing, expected):
    got = ln.build_code_doc_bridge_edges(sym_lookup, chunks, existing)
    assert got == expected == ref_edges(sym_lookup, chunks, existing)
    assert all(list(e) == ["source", "target", "edge_type", "chunk_id"] for e in got)


def test_arguments_and_errors():
    sig = inspect.signature(ln.build_code_doc_bridge_edges)
    assert str(sig) == "(sym_lookup, prose_chunks, existing_edge_tuples)"
    lines = ln.build_code_doc_bridge_edges.__doc__.splitlines()
    assert lines[0] == "Scan prose chunks for occurrences of code symbol names and emit new MENTIONED_IN edges."
    assert lines[3] == "  sym_lookup: dict[str, str]  \u2014 symbol_name \u2192 node_id (names >= 4 chars)"
    assert lines[4] == '  prose_chunks: list[dict]    \u2014 each dict has "id" and "text" keys'
    assert len(lines) == 8
    with pytest.raises(TypeError, match=r"^argument 'sym_lookup': 'list' object cannot be converted to 'PyDict'$"):
        ln.build_code_doc_bridge_edges([], [], [])
    with pytest.raises(TypeError, match=r"^argument 'existing_edge_tuples': 'set' object cannot be converted to 'PyList'$"):
        ln.build_code_doc_bridge_edges({}, [], set())
    with pytest.raises(TypeError, match=r"^'str' object cannot be converted to 'PyDict'$"):
        ln.build_code_doc_bridge_edges({"parse": "n"}, [{"id": "c", "text": "parse"}, "chunk"], [])
    assert ln.build_code_doc_bridge_edges(existing_edge_tuples=[], prose_chunks=[{"id": "c", "text": "parse"}],
                                          sym_lookup={"parse": "n"}) == [edge("n", "c")]


def test_hostile_chunk_keys():
    class Mutating(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            chunks.clear()
            sym_lookup.clear()
            gc.collect()
            return str.__eq__(self, other)

    sym_lookup = {"parse": "n", "render": "m"}
    chunks = [{Mutating("id"): "c", "text": "parse render"}, {"id": "d", "text": "parse"}]
    assert ln.build_code_doc_bridge_edges(sym_lookup, chunks, []) == [edge("n", "c"), edge("m", "c")]


def test_str_subclasses_become_plain_str():
    class S(str):
        pass

    got = ln.build_code_doc_bridge_edges({"parse": S("n")}, [{"id": S("c"), "text": "parse"}], [])
    assert got == [edge("n", "c")]
    assert all(type(v) is str for v in got[0].values())


NAMES = ["parse", "Parse", "PARSE", "parse_config", "config", "élan", "data", "metadata", "a.b", "x", "aa", "foo", "Node"]
TEXT_PIECES = NAMES + [" ", "_", "(", ")", "é", "r", "2", "FOO", "afoo", "-", ".", "node", "nodes"]


@settings(max_examples=200, deadline=None)
@given(
    st.dictionaries(st.sampled_from(NAMES), st.sampled_from(["n1", "n2", "n3", "n4"]), max_size=8),
    st.lists(
        st.fixed_dictionaries(
            {"id": st.sampled_from(["c1", "c2", "c3"]), "text": st.lists(st.sampled_from(TEXT_PIECES), max_size=10).map("".join)}
        ),
        max_size=5,
    ),
    st.lists(st.tuples(st.sampled_from(["n1", "n2"]), st.sampled_from(["c1", "c2"]), st.sampled_from(["MENTIONED_IN", "X"])), max_size=3),
)
def test_matches_reference(sym_lookup, chunks, existing):
    assert ln.build_code_doc_bridge_edges(sym_lookup, chunks, existing) == ref_edges(sym_lookup, chunks, existing)


def test_many_overlapping_names_match_reference():
    # Many names sharing prefixes and suffixes, to exercise the scan's
    # suffix links, against texts built from the same pieces.
    rng = random.Random(7)
    alphabet = "abAB_.1 "
    names = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6))): f"n{i}" for i in range(400)}
    names.update({f"sym{i}": f"s{i}" for i in range(2000)})
    chunks = [
        {"id": f"c{i % 40}", "text": " ".join(rng.choice([*names, "xx", "AB", "Sym12"]) for _ in range(30))}
        for i in range(60)
    ]
    for c in chunks[::7]:
        c["text"] = "".join(rng.choice(alphabet) for _ in range(200))
    existing = [(f"s{i}", f"c{i % 40}", "MENTIONED_IN") for i in range(0, 2000, 3)]
    got = ln.build_code_doc_bridge_edges(names, chunks, existing)
    assert got == ref_edges(names, chunks, existing)
    assert len(got) > 100


def _adversarial_cases():
    rng = random.Random(11)
    cases = []
    # Short alphabets make many overlapping and glued occurrences.
    for _ in range(300):
        alphabet = rng.choice(["aA_", "ab", "aAb1 ", "abAB_.1 ", "aé_"])
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 60)))
        cases.append((name, text))
    # Periodic names (prefixes of one another) glued into runs, with an
    # exact glued copy after a free-standing case-folded one.
    for period in ["a", "ab", "aab", "abaab"]:
        for reps in (1, 2, 5):
            name = period * reps
            for text in [
                name * 7,
                name.upper() + " " + name * 3,
                "x" + name + " " + name.upper(),
                name.upper() + " x" + name,
                (name + "b") * 5 + " " + name.swapcase(),
                " " + name[:-1] + " " + name.upper() + "1",
            ]:
                cases.append((name, text))
    # A long name whose glued copies overlap, then a free one at the very end.
    long_name = "ab" * 200
    cases.append((long_name, "x" + "ab" * 600 + " " + long_name.upper()))
    cases.append((long_name, "ab" * 600 + "a"))
    return cases


@pytest.mark.parametrize("name,text", _adversarial_cases())
def test_mention_test_matches_reference_on_adversarial_texts(name, text):
    mentioned(name, text)


@pytest.mark.parametrize("kind", ["long name", "glued occurrences"])
def test_mention_test_is_linear_in_the_text(kind):
    # Every occurrence of the name is glued to a letter except a case-folded
    # one at the end, so the test rejects a great many occurrences before it
    # accepts. Rejected occurrences must not cost the whole name again each
    # time: four times the text (and the name) costs about four times as
    # much, not sixteen.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("timing is meaningless under the sanitizers")

    def inputs(scale):
        if kind == "long name":
            name = "a" * (20000 * scale)
            text = "a" * (60000 * scale)
        else:
            name = "ab" * (4000 * scale)
            text = "x" + "ab" * (12000 * scale)
        return {name: "n"}, [{"id": "c", "text": text + " " + name.upper()}]

    def cost(scale):
        sym, chunks = inputs(scale)
        best = float("inf")
        for _ in range(5):
            t0 = time.process_time()
            assert len(ln.build_code_doc_bridge_edges(sym, chunks, [])) == 1
            best = min(best, time.process_time() - t0)
        return best

    small, large = cost(1), cost(4)
    assert large < 8 * small + 0.02, (small, large)
