"""Code retrieval: query tokens, lexical boosts, symbol index, symbol channel and
bridge edges, against straightforward pure-Python versions of the same rules.

The corpus is the standard library: every function, method and class becomes
a code record (symbol, qualified name, file path, lines from `ast`), and the
docstrings become prose chunks.
"""
from __future__ import annotations

import argparse
import ast
import os
import pathlib
import random
import re
import sys
import time

import regex

import lorvex_native as ln
from corpus import stdlib_files

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from models import code as code_model  # noqa: E402

# --- corpus ------------------------------------------------------------------------


def code_corpus(n_records: int, n_prose: int) -> tuple[list[dict], list[dict]]:
    records: list[dict] = []
    prose: list[dict] = []
    root = stdlib_files()[0].parents[0]
    for path in stdlib_files():
        if len(records) >= n_records and len(prose) >= n_prose:
            break
        try:
            src = path.read_text(encoding="utf-8")
            tree = ast.parse(src)
        except (UnicodeDecodeError, OSError, SyntaxError, ValueError):
            continue
        lines = src.splitlines()
        rel = str(path.relative_to(root)) if path.is_relative_to(root) else str(path)

        def visit(node, owner):
            for child in ast.iter_child_nodes(node):
                if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    is_class = isinstance(child, ast.ClassDef)
                    qual = f"{owner}.{child.name}" if owner else f"{pathlib.Path(rel).stem}.{child.name}"
                    kind = "class" if is_class else ("method" if owner else "function")
                    end = getattr(child, "end_lineno", child.lineno) or child.lineno
                    if len(records) < n_records:
                        records.append({
                            "id": f"{rel}:{child.lineno}",
                            "text": "\n".join(lines[child.lineno - 1:min(end, child.lineno + 40)]),
                            "metadata": {
                                "source_class": "code", "symbol_name": child.name, "qualified_name": qual,
                                "symbol_type": kind, "file_path": rel, "start_line": child.lineno,
                                "end_line": end, "language": "python",
                            },
                        })
                    doc = ast.get_docstring(child)
                    if doc and len(prose) < n_prose:
                        prose.append({"id": f"doc:{rel}:{child.lineno}", "text": doc})
                    visit(child, child.name if is_class else owner)

        visit(tree, "")
    return records, prose


# --- pure-Python versions -------------------------------------------------------------
# The tests' reference models, and for token extraction the way an application
# writes it: \w and \b, as `re` or `regex` read them (the same tokens on these
# queries; the exact model spells its word boundary out and runs slower).

def make_extractor(mod, word):
    code_ext = mod.compile(rf"\b({word}+)\.({code_model.EXTENSIONS})\b")
    qualified = mod.compile(rf"\b([A-Za-z_]{word}+)\.([A-Za-z_]{word}+)\b")
    identifier = mod.compile(r"\b[A-Za-z_][A-Za-z0-9_]{3,}\b")
    camel = mod.compile(r"[A-Z][a-z0-9]*|[a-z][a-z0-9]*")

    def extract(query: str) -> set[str]:
        out = set()
        for m in code_ext.finditer(query):
            out.add(m.group(1).lower())
        for m in qualified.finditer(query):
            a, b = m.group(1).lower(), m.group(2).lower()
            out.update((a, b, f"{a}.{b}"))
        for m in identifier.finditer(query):
            ident = m.group(0)
            low = ident.lower()
            out.add(low)
            out.update(p.lower() for p in camel.findall(ident) if len(p) >= 3)
            if "_" in low:
                out.update(p for p in low.split("_") if len(p) >= 3)
        return out

    return extract


extract_re = make_extractor(re, r"\w")
extract_regex = make_extractor(regex, r"[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]")
lexical_py = code_model.lexical_scores
channel_py = code_model.symbol_channel
SymbolIndexPy = code_model.SymbolIndex
bridge_py = code_model.bridge_edges


# --- timing --------------------------------------------------------------------------------


# CPU time of this process: the machine may be shared, and wall-clock time
# would then measure the other processes too.
clock = time.process_time


def best(fn, repeat=3, min_time=0.2):
    """Best time per call, repeating fast calls until min_time has passed."""
    times = []
    for _ in range(repeat):
        n, t0 = 0, clock()
        while True:
            fn()
            n += 1
            el = clock() - t0
            if el >= min_time or n >= 1000 or el > 1.0:
                break
        times.append(el / n)
    return min(times)


def fmt(t):
    return f"{t * 1e6:.1f} us" if t < 1e-3 else f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


ROWS: list[tuple[str, str, str, str]] = []


def row(job, ours, other_name, other):
    ROWS.append((job, fmt(ours), f"{other_name} {fmt(other)}", f"{other / ours:.1f}x"))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--big", action="store_true", help="pure-Python bridge edges on all 10,000 chunks (slow)")
    ap.add_argument("--records", type=int, default=100_000)
    args = ap.parse_args()
    rng = random.Random(1)

    t0 = time.perf_counter()
    records, prose = code_corpus(min(args.records, 50_000), 10_000)
    while len(records) < args.records:  # the library may hold fewer definitions: repeat them
        records += records[: args.records - len(records)]
    print(f"corpus: {len(records)} code records, {len(prose)} prose chunks "
          f"(built in {time.perf_counter() - t0:.1f} s); times are CPU times, best of 2-3")

    # Token extraction over realistic questions.
    syms = [r["metadata"] for r in records[:20000]]
    templates = [
        "where is {q} defined in {f}", "how does {s} handle errors", "what calls {s} in {f}?",
        "explain {q} and {s}", "why does {s} raise ValueError when MAX_RETRY_COUNT is 0",
    ]
    queries = [rng.choice(templates).format(q=m["qualified_name"], s=m["symbol_name"], f=m["file_path"])
               for m in rng.sample(syms, 2000)]
    for q in queries:
        ours = set(ln.extract_code_query_tokens(q))
        assert ours == extract_re(q) == extract_regex(q), q
    t_ours = best(lambda: [ln.extract_code_query_tokens(q) for q in queries])
    row("extract_code_query_tokens (2,000 queries)", t_ours, "re", best(lambda: [extract_re(q) for q in queries]))
    row("", t_ours, "regex", best(lambda: [extract_regex(q) for q in queries]))

    # Lexical scores on 1,000 hits.
    hits = rng.sample(records, 1000)
    toks = list(extract_re("where is parse_args defined in argparse.py and how does ArgumentParser.parse_args work"))
    assert ln.code_lexical_scores(hits, toks) == lexical_py(hits, toks)
    row("code_lexical_scores (1,000 records)", best(lambda: ln.code_lexical_scores(hits, toks)),
        "python", best(lambda: lexical_py(hits, toks)))
    # The same work on 100 records, which stay in the processor's caches.
    few = hits[:100]
    row("code_lexical_scores (100, cached)", best(lambda: ln.code_lexical_scores(few, toks)),
        "python", best(lambda: lexical_py(few, toks)))

    # Symbol channel over all records, without and with a filter.
    corpora = [records[i:i + 10_000] for i in range(0, len(records), 10_000)]
    ctoks = ["parse_args", "argumentparser.parse_args", "get"]
    for filters in (None, {"language": "python", "symbol_type": "method"}):
        assert ln.symbol_channel_search(corpora, ctoks, 50, filters) == channel_py(corpora, ctoks, 50, filters)
        label = "symbol_channel_search" + (" + 2 filters" if filters else "")
        row(f"{label} ({len(records) // 1000}k)", best(lambda: ln.symbol_channel_search(corpora, ctoks, 50, filters), 2),
            "python", best(lambda: channel_py(corpora, ctoks, 50, filters), 2))

    hot = [records[:2000]]
    row("symbol_channel_search (2k, cached)", best(lambda: ln.symbol_channel_search(hot, ctoks, 50)),
        "python", best(lambda: channel_py(hot, ctoks, 50)))

    # Symbol index: build, exact-phase queries at two sizes, gated substring phase.
    index = ln.build_symbol_index(corpora)
    index_py = SymbolIndexPy(corpora)
    row(f"build_symbol_index ({len(records) // 1000}k)", best(lambda: ln.build_symbol_index(corpora), 2),
        "python", best(lambda: SymbolIndexPy(corpora), 2))
    small = [records[:10_000]]
    index_small, index_small_py = ln.build_symbol_index(small), SymbolIndexPy(small)
    # Common names ("__init__" has thousands of postings): the exact phase
    # stops at top_k hits, so its time does not grow with the corpus.
    exact = ["__init__", "get", "run"]
    for ours_index, py_index in ((index, index_py), (index_small, index_small_py)):
        got = ln.search_symbol_index(ours_index, exact, 5)
        everything = set(py_index.search(exact, 10**9))
        assert len(got) == 5 and all(hit in everything and hit[1] == 1.0 for hit in got)
    t_small = best(lambda: ln.search_symbol_index(index_small, exact, 5))
    t_big = best(lambda: ln.search_symbol_index(index, exact, 5))
    row("search_symbol_index exact (10k)", t_small, "python", best(lambda: index_small_py.search(exact, 5)))
    row(f"search_symbol_index exact ({len(records) // 1000}k)", t_big, "python", best(lambda: index_py.search(exact, 5)))
    sub = ["parse_ar"]
    got = ln.search_symbol_index(index, sub, 20)
    assert {p for p, _, _ in got} <= {p for p, _, _ in index_py.search(sub, 10**9)}
    row(f"search_symbol_index substring ({len(records) // 1000}k)", best(lambda: ln.search_symbol_index(index, sub, 20), 2),
        "python", best(lambda: index_py.search(sub, 20), 2))

    # Bridge edges: 5,000 symbols over 10,000 chunks.
    sym_lookup = {}
    for r in records:
        name = r["metadata"]["symbol_name"]
        if len(name) >= 4 and name not in sym_lookup:
            sym_lookup[name] = f"sym:{r['metadata']['qualified_name']}"
            if len(sym_lookup) == 5000:
                break
    existing = [(v, prose[i % len(prose)]["id"], "MENTIONED_IN") for i, v in enumerate(list(sym_lookup.values())[:500])]
    sub_chunks = prose if args.big else prose[:1000]
    t0 = clock()
    expected = bridge_py(sym_lookup, sub_chunks, existing)
    t_py = clock() - t0
    assert ln.build_code_doc_bridge_edges(sym_lookup, sub_chunks, existing) == expected
    row(f"bridge edges 5,000 x {len(sub_chunks):,} chunks",
        best(lambda: ln.build_code_doc_bridge_edges(sym_lookup, sub_chunks, existing), 2), "python", t_py)
    t_full = best(lambda: ln.build_code_doc_bridge_edges(sym_lookup, prose, existing), 2)
    n_edges = len(ln.build_code_doc_bridge_edges(sym_lookup, prose, existing))
    ROWS.append((f"bridge edges 5,000 x {len(prose):,} chunks", fmt(t_full), f"({n_edges} edges)", ""))

    print(f"exact-phase search time, 10k vs {len(records) // 1000}k records: {fmt(t_small)} vs {fmt(t_big)}")
    widths = [max(len(r[i]) for r in ROWS + [("job", "ours", "other", "ratio")]) for i in range(4)]
    header = ("job", "ours", "other", "ratio")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for cells in ROWS:
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
