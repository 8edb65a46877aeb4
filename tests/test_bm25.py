"""BM25 index construction and search: exact scores, ordering, errors."""
import gc
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest
from hypothesis import given, settings, strategies as st

import lorvex_native as ln

from models.bm25 import Model


def search_both(corpus, query, top_k=10):
    got = ln.search_bm25(ln.build_bm25_index(corpus), query, top_k)
    return got, Model(corpus).search(query, top_k)


def docs(*texts):
    return [{"id": str(i), "text": t} for i, t in enumerate(texts)]


# --- exact scores -------------------------------------------------------------


def test_worked_example_scores_to_the_last_bit():
    corpus = docs("apple pie", "apple", "pear")
    idf = math.log(1.5 / 2.5 + 1.0)
    assert idf == math.log(1.6)
    avgdl = 4.0 / 3.0

    def score(dl):
        return (2.5 * 1.0) / (((dl * 0.75 / avgdl) + 0.25) * 1.5 + 1.0) * idf

    got = ln.search_bm25(ln.build_bm25_index(corpus), "Apple apple", 5)
    assert got == [(1, score(1.0)), (0, score(2.0))]
    assert got[0][1] > got[1][1] > 0.0
    assert all(type(p) is int and type(s) is float for p, s in got)


def test_single_document_idf_and_repeated_term_frequency():
    # N = 1: IDF = ln(4/3); "A a A" is one term with frequency 3 and length 3.
    [(pos, score)] = ln.search_bm25(ln.build_bm25_index(docs("A a A")), "a", 3)
    idf = math.log(0.5 / 1.5 + 1.0)
    assert idf == 0.28768207245178085
    assert (pos, score) == (0, (2.5 * 3.0) / (((3.0 * 0.75 / 3.0) + 0.25) * 1.5 + 3.0) * idf)


def test_documents_without_usable_text_count_as_empty():
    corpus = [{"id": "a"}, {"text": 5}, {"text": "x y"}, {"text": None}, {"text": "x \ud800"}, {"text": b"x"}]
    idx = ln.build_bm25_index(corpus)
    got = ln.search_bm25(idx, "x y", 10)
    # N = 6, lengths 0, 0, 2, 0, 0, 0: only position 2 matches.
    assert got == Model(corpus).search("x y", 10)
    assert [p for p, _ in got] == [2]
    idf = math.log((6.0 - 1.0 + 0.5) / 1.5 + 1.0)
    avgdl = 2.0 / 6.0
    single = 2.5 / (((2.0 * 0.75 / avgdl) + 0.25) * 1.5 + 1.0) * idf
    assert got[0][1] == single + single


def test_term_in_every_document_still_scores_positive():
    n = 7
    got = ln.search_bm25(ln.build_bm25_index(docs(*["common"] * n)), "common", n)
    idf = math.log(0.5 / (n + 0.5) + 1.0)
    assert idf > 0.0
    assert got == [(p, 2.5 / ((0.75 + 0.25) * 1.5 + 1.0) * idf) for p in range(n)]


@pytest.mark.parametrize(
    "texts,query",
    [
        # Ties go by ascending position, not by the order documents became
        # candidates ("a" reaches position 1 before "b" reaches position 0).
        (("b x", "a y", "c z"), "a b"),
        (("same text", "other", "same text", "same text"), "text same"),
        # A repeated query term counts once.
        (("apple pie", "apple", "pear"), "apple APPLE apple pie"),
        # Scores are summed in the order of the distinct query terms.
        (("q w e r t y", "q q w", "e e e r", "y t r e w q", "w"), "y w q e r t w"),
        # Case folding, final sigma, multi-character lower-case, white space.
        (("ΟΔΟΣ οδος", "İstanbul", "a\u00a0b", "a\u200bb", "x\x1cy z"), "οδος i\u0307stanbul a b a\u200bb x\x1cy"),
        (("Straße STRASSE", "strasse"), "straße strasse"),
        # ASCII control characters: only \t \n \v \f \r split.
        (("a\x00b A\x0bB\x0cC\rc", "a\x1fb\x1cA\x00B", "\x00"), "a\x00b b c a\x1fb\x1ca\x00b \x00"),
    ],
)
def test_matches_model_exactly(texts, query):
    got, want = search_both(docs(*texts), query, 10)
    assert got == want
    assert got


def test_ties_by_ascending_position():
    got = ln.search_bm25(ln.build_bm25_index(docs("b x", "a y", "c z")), "a b", 10)
    assert [p for p, _ in got] == [0, 1]
    assert got[0][1] == got[1][1]


def test_absent_query_terms_change_nothing():
    idx = ln.build_bm25_index(docs("red fish", "blue fish", "red red"))
    base = ln.search_bm25(idx, "red fish", 10)
    assert ln.search_bm25(idx, "zebra red nothing fish", 10) == base
    assert ln.search_bm25(idx, "zebra", 10) == []


@pytest.mark.parametrize("top_k", [0, 1, 2, 3, 100])
def test_top_k_cut(top_k):
    corpus = docs("a b", "a", "a a b c", "d")
    got, want = search_both(corpus, "a b c", top_k)
    assert got == want
    assert len(got) == min(top_k, 3)


@pytest.mark.parametrize("query", ["", "   ", "\t\u3000\n\u00a0"])
def test_empty_corpus_or_query_returns_nothing(query):
    assert ln.search_bm25(ln.build_bm25_index([]), query + "some", 5) == []
    assert ln.search_bm25(ln.build_bm25_index(docs("some text")), query, 5) == []


def test_corpus_of_empty_documents():
    idx = ln.build_bm25_index(docs("", "  ", "\n"))
    assert ln.search_bm25(idx, "x", 3) == []


# --- differential -------------------------------------------------------------

# ASCII-only texts and texts with other characters take different paths
# through the tokenizer: the draws mix both.
WORDS = ["a", "A", "b", "ab", "Ab", "ZZ", "x,", "x", "\x1c", "\x00", "Q\x00q", "\x7f",
         "ΟΔΟΣ", "οδος", "σ", "Σ", "İ", "i\u0307", "é", "e\u0301", "z\u200bz"]
SEPARATORS = [" ", "  ", "\t", "\n", "\x0b", "\x0c\r", "\u00a0", "\u2003", "\u3000", "\u2029", "\x85"]


@st.composite
def texts(draw, max_words=8):
    words = draw(st.lists(st.sampled_from(WORDS), max_size=max_words))
    seps = draw(st.lists(st.sampled_from(SEPARATORS), min_size=len(words) + 1, max_size=len(words) + 1))
    return seps[0] + "".join(w + s for w, s in zip(words, seps[1:]))


@settings(max_examples=200, deadline=None)
@given(
    corpus=st.lists(st.one_of(texts().map(lambda t: {"text": t}), st.just({"id": "no text"})), max_size=25),
    queries=st.lists(texts(max_words=6), min_size=1, max_size=4),
    top_k=st.integers(0, 30),
)
def test_random_corpora_match_model(corpus, queries, top_k):
    idx = ln.build_bm25_index(corpus)
    model = Model(corpus)
    for q in queries:
        assert ln.search_bm25(idx, q, top_k) == model.search(q, top_k)


# --- posting storage: block boundaries, gap widths, frequencies, length classes ---


def _sparse(n, every, phase=0, text="x y", filler=""):
    return [{"text": text if (i - phase) % every == 0 else filler} for i in range(n)]


def _frequencies():
    # tf 1..300 in one block: table lookups (small tf), the computed quotient
    # (tf past the table) and frequencies that need more than one byte.
    return [{"text": " ".join(["t"] * tf + ["pad"] * (tf % 7))} for tf in range(1, 301)]


def _lengths():
    # 1200 distinct document lengths (more than fit the full frequency table)
    # with a repeated term of varying frequency in each.
    return [{"text": " ".join(["r"] * (1 + i % 40) + [f"u{j}" for j in range(i)])} for i in range(1200)]


def _far_apart():
    # Gaps (documents skipped between postings) of 0, 255, 256, 65535, 65536
    # and 70000: every field width of the gap encoding.
    corpus = [{"text": ""} for _ in range(210_000)]
    for at in (0, 1, 257, 514, 66050, 131587, 201588):
        corpus[at] = {"text": "far far near"}
    corpus[-1] = {"text": "far"}
    return corpus


def _long_document():
    # A document with more distinct terms than a build chunk holds, between
    # ordinary ones: its entries cannot share a chunk with its neighbours'.
    big = " ".join(f"d{i}" for i in range((1 << 20) + 5)) + " common common"
    return [{"text": "before common d5"}] * 3 + [{"text": big}] + [{"text": "after common d1048577"}] * 3


def _huge_frequency():
    # Frequencies past 16 bits and one past every table, next to small ones.
    return [{"text": "x " * 70_000 + "y"}, {"text": "x y y"}, {"text": ("y " * 300) + "x"}, {"text": "x"}]


@pytest.mark.parametrize(
    "make, queries",
    [
        # one term in every document: 129, 256 and 257 postings straddle blocks
        (lambda: [{"text": "all x"}] * 129, ["all", "all x", "x"]),
        (lambda: [{"text": "all"}] * 256 + [{"text": "all all"}], ["all"]),
        (lambda: [{"text": "all"}] * 257, ["all"]),
        # a term every 3rd and every 1000th document, with another every 2nd
        (lambda: _sparse(5000, 3, text="x y y") + _sparse(5000, 1000, 7, text="z"), ["x y z", "z", "y", "x"]),
        (lambda: [{"text": f"w{i % 2} w{i % 5} common"} for i in range(3000)], ["w0 w3 common", "w1", "common w4"]),
        (_frequencies, ["t", "t pad", "pad"]),
        (_lengths, ["r", "u0 r", "u5 u700 r", "u1199"]),
        (_far_apart, ["far", "near", "far near"]),
        (_long_document, ["d0", "d1048577 common", "common", "d5 before after", "after"]),
        (_huge_frequency, ["x", "x y", "y"]),
    ],
    ids=["129", "257-mixed-tf", "257", "sparse", "modular", "frequencies", "lengths", "far-apart",
         "long-document", "huge-tf"],
)
def test_posting_storage_matches_model(make, queries):
    corpus = make()
    idx = ln.build_bm25_index(corpus)
    model = Model(corpus)
    for q in queries:
        for top_k in (1, 10, 10**6):
            assert ln.search_bm25(idx, q, top_k) == model.search(q, top_k), (q, top_k)


@pytest.mark.parametrize("shift", [0, 1, 7, 8, 15, 16, 31, 32, 33, 60, 61, 62, 63, 64, 65, 127, 128, 129])
def test_tokens_across_64_byte_steps_match_model(shift):
    # Upper-case words and every kind of ASCII white space placed so that
    # tokens and separators start, end and straddle 64-byte steps of the
    # tokenizer, with the text ending inside, at and after a step.
    words = ["Alpha", "BETA", "gamma", "Zeta", "a", "Z", "@[`{", "x" * 70]
    seps = [" ", "\t", "\n", "\x0b", "\x0c", "\r", "  ", "\r\n"]
    body = "".join(words[i % len(words)] + seps[(i * 3) % len(seps)] for i in range(40))
    corpus = [{"text": "q" * shift + " " + body[:n]} for n in (len(body), 64 - shift % 64, 129, 200)]
    corpus.append({"text": "Q" * shift + "Alpha"})
    model = Model(corpus)
    idx = ln.build_bm25_index(corpus)
    for q in ["alpha beta", "GAMMA zeta", "a z", "@[`{", "x" * 70, "q" * shift, "q" * shift + "alpha"]:
        assert ln.search_bm25(idx, q, 100) == model.search(q, 100), q


def test_every_frequency_gets_its_own_score():
    # Same length, frequency 1..300 of the query term: scores rise strictly
    # with the frequency, and each equals the formula.
    corpus = [{"text": " ".join(["t"] * tf + ["o"] * (300 - tf))} for tf in range(1, 301)]
    got = ln.search_bm25(ln.build_bm25_index(corpus), "t", 1000)
    assert [p for p, _ in got] == list(range(299, -1, -1))
    idf = math.log((300.0 - 300.0 + 0.5) / (300.0 + 0.5) + 1.0)
    for p, s in got:
        tf = float(p + 1)
        assert s == (2.5 * tf) / ((((300.0 * 0.75) / 300.0) + 0.25) * 1.5 + tf) * idf


def test_ties_across_many_blocks_keep_ascending_positions():
    corpus = [{"text": "same words here"}] * 1000 + [{"text": "same"}]
    got = ln.search_bm25(ln.build_bm25_index(corpus), "same words", 1001)
    assert got[0][0] == 1000 or got[-1][0] == 1000
    tied = [p for p, _ in got if p != 1000]
    assert tied == list(range(1000))
    assert len({s for p, s in got if p != 1000}) == 1


@pytest.mark.skipif(sys.platform == "win32", reason="peak memory is read with the resource module")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
def test_one_long_document_needs_memory_in_proportion_to_its_text():
    # 4M tokens in one 25 MB document: the build's scratch space per
    # document is bounded, so the peak grows by a few times the text, not by
    # tens of bytes per token.
    code = textwrap.dedent("""
        import resource, sys
        import lorvex_native as ln
        text = " ".join(f"w{i}" for i in range(5000)) + " "
        text = text * 800
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        idx = ln.build_bm25_index([{"text": text}])
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        scale = 1 if sys.platform == "darwin" else 1024  # bytes or KiB
        print(len(text), grown * scale, ln.search_bm25(idx, "w7 w4999", 1)[0][0])
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(ln.__file__))] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    size, grown, top = map(int, out.split())
    assert top == 0
    assert grown < 4 * size, f"peak grew by {grown} bytes for a {size}-byte document"


# --- lifetime and threads ------------------------------------------------------


def test_index_owns_its_data_and_can_be_searched_repeatedly():
    corpus = docs("alpha beta", "beta gamma", "gamma alpha beta")
    idx = ln.build_bm25_index(corpus)
    want = Model(corpus).search("beta alpha", 10)
    corpus[0]["text"] = "changed"
    corpus.clear()
    gc.collect()
    for _ in range(3):
        assert ln.search_bm25(idx, "beta alpha", 10) == want


def test_searches_from_several_threads():
    corpus = docs(*[f"w{i % 7} w{i % 11} w{i % 13} common" for i in range(2000)])
    idx = ln.build_bm25_index(corpus)
    queries = [f"w{i} w{i + 1} common" for i in range(12)]
    want = [ln.search_bm25(idx, q, 20) for q in queries]
    errors = []

    def worker():
        try:
            for _ in range(20):
                for q, w in zip(queries, want):
                    assert ln.search_bm25(idx, q, 20) == w
        except AssertionError as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_indexes_of_different_sizes_share_a_thread_cleanly():
    big = ln.build_bm25_index(docs(*[f"t{i % 5} u{i % 3}" for i in range(500)]))
    small = ln.build_bm25_index(docs("t1 u1", "t2"))
    first = ln.search_bm25(big, "t1 u1", 1000)
    assert ln.search_bm25(small, "t1 u1 t2", 10) == Model(docs("t1 u1", "t2")).search("t1 u1 t2", 10)
    assert ln.search_bm25(big, "t1 u1", 1000) == first


# --- errors -------------------------------------------------------------------


class CollidesWithText:
    """A key equal in hash to "text" whose comparison runs arbitrary code."""

    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash("text")

    def __eq__(self, other):
        return self.action()


def test_failing_text_lookup_propagates():
    def boom():
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        ln.build_bm25_index([{"text": "a"}, {CollidesWithText(boom): 1}])


def test_corpus_shrinking_during_build_is_safe():
    corpus = []

    def shrink():
        corpus.clear()
        return False

    corpus.extend([{CollidesWithText(shrink): 1, "text": "a b"}] + docs("a", "b", "c"))
    idx = ln.build_bm25_index(corpus)
    # Only the first document was read before the list emptied.
    assert ln.search_bm25(idx, "a b c", 10) == Model(docs("a b")).search("a b c", 10)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: ln.build_bm25_index(({"text": "x"},)), TypeError,
         "argument 'corpus': 'tuple' object cannot be converted to 'PyList'"),
        (lambda: ln.build_bm25_index([{"text": "x"}, None]), TypeError,
         "'NoneType' object cannot be converted to 'PyDict'"),
        (lambda: ln.build_bm25_index(["x"]), TypeError, "'str' object cannot be converted to 'PyDict'"),
        (lambda: ln.build_bm25_index(), TypeError,
         "build_bm25_index() missing 1 required positional argument: 'corpus'"),
        (lambda: ln.search_bm25(IDX, b"x", 1), TypeError,
         "argument 'query': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: ln.search_bm25(object(), "x", 1), TypeError,
         "argument 'index': 'object' object cannot be converted to 'Bm25Index'"),
        (lambda: ln.search_bm25(IDX, "x", 2.0), TypeError,
         "argument 'top_k': 'float' object cannot be interpreted as an integer"),
        (lambda: ln.search_bm25(IDX, "x"), TypeError,
         "search_bm25() missing 1 required positional argument: 'top_k'"),
        (lambda: ln.search_bm25(IDX, "x", 3, 4), TypeError,
         "search_bm25() takes 3 positional arguments but 4 were given"),
        (lambda: ln.search_bm25(IDX, "\ud800", 1), UnicodeEncodeError, None),
        (lambda: ln.search_bm25(IDX, "x", -1), OverflowError, None),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


IDX = ln.build_bm25_index(docs("x y", "y z"))


def test_keyword_arguments_and_huge_top_k():
    want = Model(docs("x y", "y z")).search("y x", 10)
    assert ln.search_bm25(index=IDX, query="y x", top_k=2**64 - 1) == want
    assert ln.search_bm25(IDX, top_k=True, query="y") == Model(docs("x y", "y z")).search("y", 1)
