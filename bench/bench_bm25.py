#!/usr/bin/env python3
"""BM25 index build and top-10 search: lorvex_native against tantivy, bm25s,
rank_bm25 and a straightforward pure-Python implementation of the same
contract (checked equal to ours on the same queries).

Corpora:
  - the standard library's .py files cut into documents of about 800 bytes
    at line boundaries (about 39k distinct documents), at 20k, 100k and 1M
    documents (cycled, each copy a new document);
  - a synthetic Zipf-distributed corpus at 10k and 100k documents (1M with
    --full).
Queries: keyword queries of 1-6 words picked from the documents, and
natural-language questions of 5-10 words ("how does the ... work") mixing
common words, whose posting lists are long, with a few words from a
document. Every implementation indexes the same texts (its own tokenisation
included) and answers the same queries with the top 10, one query per call.
The peers score with their own BM25 variants; what is compared is the cost of
the same job. tantivy runs one writer thread, in RAM, and its build time
includes the commit.

Reported per implementation: build time (best of 3 for ours at up to 200k
documents), nanoseconds per token, resident memory grown by the build (after
returning freed heap to the system) per posting, the peak resident memory
during the first build over the memory before it (Linux; the build's working
memory), and query latency p50/p99 per query kind (each query's best of --repeat runs). For ours, the memory
per posting is also given without the term dictionary. Timings are CPU-bound
and single-threaded; on a shared machine they vary with the load.

    PYTHONPATH=build/dev python3 bench/bench_bm25.py            # about 10 minutes on an idle machine
    PYTHONPATH=build/dev python3 bench/bench_bm25.py --full     # adds the 1M Zipf corpus
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import math
import os
import pathlib
import re
import sys
import time

# One BLAS thread: an idle pool spins on the second core between NumPy calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
from corpus import stdlib_files  # noqa: E402
from models.bm25 import Model  # noqa: E402
from models.text import tokenize  # noqa: E402

import lorvex_native as ln  # noqa: E402

TOP_K = 10


# --- implementations: build(texts, docs) -> searcher; search(searcher, query) -----


def ours_build(texts, docs):
    return ln.build_bm25_index(docs)


def ours_search(idx, q):
    return ln.search_bm25(idx, q, TOP_K)


def pure_build(texts, docs):
    return Model(docs)


def pure_search(model, q):
    return model.search(q, TOP_K)


def bm25s_build(texts, docs):
    import bm25s

    retriever = bm25s.BM25()
    retriever.index(bm25s.tokenize(texts, stopwords=None, show_progress=False), show_progress=False)
    return retriever


def bm25s_search(retriever, q):
    import bm25s

    tokens = bm25s.tokenize([q], stopwords=None, show_progress=False, return_ids=False)
    if not tokens[0]:
        return None
    k = min(TOP_K, retriever.scores["num_docs"])
    return retriever.retrieve(tokens, k=k, show_progress=False)


def tantivy_build(texts, docs):
    import tantivy

    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=False)
    index = tantivy.Index(sb.build())
    writer = index.writer(heap_size=512_000_000, num_threads=1)
    for t in texts:
        writer.add_document(tantivy.Document(body=t))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index, index.searcher()


def tantivy_search(state, q):
    index, searcher = state
    return searcher.search(index.parse_query(q, ["body"]), TOP_K).hits


def rank_bm25_build(texts, docs):
    from rank_bm25 import BM25Okapi

    return BM25Okapi([t.lower().split() for t in texts])


def rank_bm25_search(model, q):
    scores = model.get_scores(q.lower().split())
    top = np.argsort(-scores, kind="stable")[:TOP_K]
    return [(int(i), float(scores[i])) for i in top]


IMPLS = [
    ("lorvex_native", ours_build, ours_search),
    ("bm25s", bm25s_build, bm25s_search),
    ("tantivy", tantivy_build, tantivy_search),
    ("rank_bm25", rank_bm25_build, rank_bm25_search),
    ("pure Python", pure_build, pure_search),
]
# Implementations whose queries cost a scan of the whole corpus: timed on a
# subset of the queries.
SLOW = {"rank_bm25", "pure Python"}
# Skipped above this many documents (unless --no-limits): their build or
# queries would take many minutes.
LIMITS = {"rank_bm25": 50_000, "pure Python": 50_000, "bm25s": 200_000}


# --- corpora and queries ---------------------------------------------------------


def stdlib_pieces(target=800):
    """The standard library's .py files cut at line boundaries into pieces of
    about `target` bytes, in file order."""
    pieces = []
    for path in stdlib_files():
        try:
            src = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        cur, size = [], 0
        for line in src.splitlines(keepends=True):
            cur.append(line)
            size += len(line)
            if size >= target:
                pieces.append("".join(cur))
                cur, size = [], 0
        if cur:
            pieces.append("".join(cur))
    return pieces


def stdlib_corpus(n_docs, pieces):
    """n_docs documents: the pieces in order, cycled."""
    return [pieces[i % len(pieces)] for i in range(n_docs)]


def zipf_corpus(n_docs, seed=0, vocab=200_000, a=1.1):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(10, 91, n_docs)
    ranks = rng.zipf(a, int(lengths.sum()))
    ranks = (ranks - 1) % vocab
    words = [f"w{i}" for i in range(vocab)]
    texts, at = [], 0
    for n in lengths.tolist():
        texts.append(" ".join([words[r] for r in ranks[at:at + n].tolist()]))
        at += n
    n_postings = int(np.unique(np.repeat(np.arange(n_docs, dtype=np.int64), lengths) * vocab + ranks).size)
    return texts, n_postings


def zipf_queries(n, seed=1, vocab=200_000, a=1.1):
    rng = np.random.default_rng(seed)
    return [" ".join(f"w{(r - 1) % vocab}" for r in rng.zipf(a, int(rng.integers(1, 7)))) for _ in range(n)]


_WORD = re.compile(r"^[a-z][a-z0-9]*$")


def text_queries(texts, n, seed=1):
    """Words picked from random documents (plain alphanumeric words, so that
    every library's query parser reads them as terms)."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < n:
        words = [w for w in texts[int(rng.integers(len(texts)))].lower().split() if _WORD.match(w)]
        if not words:
            continue
        k = int(rng.integers(1, 7))
        out.append(" ".join(words[int(i)] for i in rng.integers(0, len(words), k)))
    return out


COMMON = ["how", "does", "the", "a", "to", "is", "what", "in", "of", "for", "with", "when", "why", "do", "i",
          "and", "an", "it", "this", "can", "be", "from", "not", "or", "on", "by"]


def question_queries(texts, n, seed=2):
    """Natural-language questions of 5-10 words: a question word, common
    words and 1-3 words of a random document, e.g. "how does the parser
    handle a decorator"."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < n:
        words = [w for w in texts[int(rng.integers(len(texts)))].lower().split() if _WORD.match(w) and len(w) > 3]
        if not words:
            continue
        k = int(rng.integers(5, 11))
        c = int(rng.integers(1, 4))
        q = [COMMON[int(i)] for i in rng.integers(0, len(COMMON), k - 1 - c)]
        q += [words[int(i)] for i in rng.integers(0, len(words), c)]
        rng.shuffle(q)
        out.append(" ".join([["how", "what", "why", "does", "where"][int(rng.integers(5))]] + q))
    return out


# --- measurement -------------------------------------------------------------------


try:
    _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):  # not glibc
    _malloc_trim = None  # type: ignore[assignment]


def rss_bytes():
    """Resident set size after handing freed heap memory back to the system,
    so that the growth over a build is what the built index keeps."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss():
    """Starts the resident set's peak afresh at its current size (Linux);
    False where that cannot be done."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return math.nan


def time_build(build, texts, docs, reps):
    """Best build time of `reps` runs, the last built state, and of the
    first build the RSS growth and the peak RSS over the RSS before it (NaN
    where the peak cannot be taken)."""
    best, state, grown, peak = math.inf, None, 0, math.nan
    for rep in range(reps):
        state = None
        rss0 = rss_bytes()
        has_peak = rep == 0 and reset_peak_rss()
        t0 = time.perf_counter()
        state = build(texts, docs)
        best = min(best, time.perf_counter() - t0)
        if rep == 0:
            if has_peak:
                peak = peak_rss_bytes() - rss0
            grown = rss_bytes() - rss0
    return best, state, grown, peak


def time_queries(search, state, queries, repeat, budget_s=3.0):
    """Latency of each query: the best of `repeat` passes (fewer when one pass
    takes longer than `budget_s`), which keeps preemption by other processes
    out of the figures. Returns (p50, p99) in microseconds."""
    lat = np.full(len(queries), np.inf)
    for rep in range(repeat):
        start = time.perf_counter()
        for i, q in enumerate(queries):
            t0 = time.perf_counter_ns()
            search(state, q)
            lat[i] = min(lat[i], time.perf_counter_ns() - t0)
        if time.perf_counter() - start > budget_s:
            break
    lat = lat / 1e3
    return float(np.percentile(lat, 50)), float(np.percentile(lat, 99))


def dictionary_bytes(terms):
    """Size of lorvex_native's term dictionary for this set of terms: slots of
    32 bytes (load at most one half, at least 1024), the term bytes, and per
    term its text offset, its postings offset and its posting count (20
    bytes)."""
    slots = 1024
    while len(terms) * 2 > slots:
        slots *= 2
    return slots * 32 + sum(len(t.encode()) for t in terms) + 20 * (len(terms) + 1)


class Stats:
    """Token, posting and term counts of a corpus, computed once per
    distinct text."""

    def __init__(self, texts):
        per_text, terms = {}, set()
        n_tokens = n_postings = 0
        for t in texts:
            c = per_text.get(t)
            if c is None:
                toks = tokenize(t)
                terms.update(toks)
                c = per_text[t] = (len(toks), len(set(toks)))
            n_tokens += c[0]
            n_postings += c[1]
        self.n_tokens, self.n_postings, self.n_terms = n_tokens, n_postings, len(terms)
        self.dict_bytes = dictionary_bytes(terms)


def run_corpus(name, texts, stats, query_sets, slow_queries, only, repeat, no_limits=False):
    docs = [{"id": str(i), "text": t, "metadata": {}} for i, t in enumerate(texts)]
    n = len(docs)
    kinds = list(query_sets)
    print(f"\n== {name}: {n:,} documents, {sum(map(len, texts)) / 1e6:.1f} MB, {stats.n_tokens:,} tokens, "
          f"{stats.n_postings:,} postings, {stats.n_terms:,} terms; "
          + ", ".join(f"{len(q)} {k} queries" for k, q in query_sets.items())
          + f" ({slow_queries} each for rank_bm25 and pure Python) ==")
    rows = {}
    ours_idx = None
    for impl, build, search in IMPLS:
        if only and impl not in only and impl != "lorvex_native":
            continue
        if impl in LIMITS and n > LIMITS[impl] and not no_limits:
            continue
        reps = 3 if impl == "lorvex_native" and n <= 200_000 else 1
        build_s, state, grown, peak = time_build(build, texts, docs, reps)
        lats = {}
        for kind, queries in query_sets.items():
            qs = queries[:slow_queries] if impl in SLOW else queries
            lats[kind] = time_queries(search, state, qs, repeat)
        rows[impl] = (build_s, grown, peak, lats)
        if impl == "lorvex_native":
            ours_idx = state
            print(f"lorvex_native index: RSS growth {grown / 2**20:.1f} MiB = {grown / max(stats.n_postings, 1):.2f} "
                  f"bytes per posting; less the term dictionary ({stats.dict_bytes / 2**20:.1f} MiB): "
                  f"{(grown - stats.dict_bytes) / max(stats.n_postings, 1):.2f} bytes per posting")
        if impl == "pure Python":
            for queries in query_sets.values():
                for q in queries[:slow_queries]:
                    assert ln.search_bm25(ours_idx, q, TOP_K) == state.search(q, TOP_K), q
            print(f"pure Python results equal lorvex_native on {slow_queries * len(kinds)} queries")
        state = None
        gc.collect()
    ours = rows["lorvex_native"]
    head = (f"{'implementation':<15}{'build s':>9}{'x ours':>8}{'ns/token':>10}{'RSS MiB':>9}{'B/post':>8}"
            f"{'peak MiB':>10}{'B/post':>8}")
    for k in kinds:
        head += f"{k + ' p50 us':>16}{'p99 us':>9}{'x ours':>8}"
    print(head)
    for impl, (b, grown, peak, lats) in rows.items():
        line = (f"{impl:<15}{b:>9.3f}{b / ours[0]:>8.2f}{b / max(stats.n_tokens, 1) * 1e9:>10.1f}"
                f"{grown / 2**20:>9.1f}{grown / max(stats.n_postings, 1):>8.2f}"
                f"{peak / 2**20:>10.1f}{peak / max(stats.n_postings, 1):>8.2f}")
        for k in kinds:
            p50, p99 = lats[k]
            line += f"{p50:>16.1f}{p99:>9.1f}{p50 / ours[3][k][0]:>8.2f}"
        print(line)
    return {impl: (b, grown) for impl, (b, grown, _, _) in rows.items()}


def plot(results, path):
    """Build time and memory against corpus size, one line per implementation
    and corpus."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    impls = [name for name, _, _ in IMPLS]
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.4))
    for corpus, style in (("stdlib", "-"), ("Zipf", "--")):
        sizes = sorted(n for (c, n) in results if c == corpus)
        for i, impl in enumerate(impls):
            xs = [s for s in sizes if impl in results[(corpus, s)]]
            if not xs:
                continue
            kw = dict(marker="o", linestyle=style, color=f"C{i}", label=f"{impl} ({corpus})")
            ax1.plot(xs, [results[(corpus, s)][impl][0] for s in xs], **kw)
            ax2.plot(xs, [max(results[(corpus, s)][impl][1], 1) / 2**20 for s in xs], **kw)
    for ax, title, unit in ((ax1, "Index build (same texts)", "seconds"),
                            (ax2, "Memory held by the index (RSS growth)", "MiB")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("documents")
        ax.set_ylabel(unit)
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
    ax1.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nplot saved to {os.path.relpath(path, HERE)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="add the 1M-document Zipf corpus")
    ap.add_argument("--queries", type=int, default=500, help="queries of each kind")
    ap.add_argument("--no-limits", action="store_true", help="run every peer at every size")
    ap.add_argument("--repeat", type=int, default=3, help="runs per query; the best counts")
    ap.add_argument("--slow-queries", type=int, default=20, help="queries timed for rank_bm25 and pure Python")
    ap.add_argument("--stdlib-sizes", type=int, nargs="*",
                    help="standard library corpus sizes (default 20000 100000 1000000)")
    ap.add_argument("--sizes", type=int, nargs="*", help="Zipf corpus sizes (default 10000 100000, and 1000000 with --full)")
    ap.add_argument("--only", nargs="*", help="peers to run besides lorvex_native ('none' for none)")
    ap.add_argument("--plot", default=str(HERE / "bench_bm25.png"))
    args = ap.parse_args()

    results = {}
    stdlib_sizes = args.stdlib_sizes if args.stdlib_sizes is not None else [20_000, 100_000, 1_000_000]
    if stdlib_sizes:
        pieces = stdlib_pieces()
        print(f"standard library: {len(pieces):,} distinct pieces of about 800 bytes")
        query_sets = {"keyword": text_queries(pieces, args.queries), "question": question_queries(pieces, args.queries)}
        for n in stdlib_sizes:
            texts = stdlib_corpus(n, pieces)
            results[("stdlib", n)] = run_corpus(f"stdlib {n:,}", texts, Stats(texts), query_sets, args.slow_queries,
                                                args.only, args.repeat, args.no_limits)
            texts = None

    sizes = args.sizes if args.sizes is not None else [10_000, 100_000] + ([1_000_000] if args.full else [])
    query_sets = {"zipf": zipf_queries(args.queries)}
    for n in sizes:
        texts, _ = zipf_corpus(n)
        results[("Zipf", n)] = run_corpus(f"Zipf {n:,}", texts, Stats(texts), query_sets, args.slow_queries,
                                          args.only, args.repeat, args.no_limits)
        texts = None
    if results:
        plot(results, args.plot)


if __name__ == "__main__":
    main()
