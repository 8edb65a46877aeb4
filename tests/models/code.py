"""Code retrieval: query tokens (extract_code_query_tokens), lexical boosts
(code_lexical_scores), the symbol index and channel (build_symbol_index /
search_symbol_index, symbol_channel_search) and bridge edges
(build_code_doc_bridge_edges)."""
import regex

# --- query tokens ----------------------------------------------------------------------

# \w and \b spelt out: alphabetic, marks, decimal digits, connector
# punctuation, join controls.
W = r"[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]"
B = rf"(?:(?<={W})(?!{W})|(?<!{W})(?={W}))"
EXTENSIONS = "py|rs|ts|tsx|js|jsx|go|java|cpp|c|h|cs|rb|kt|swift|scala|lua|sh|toml|yaml|yml|json|md"
RE_CODE_EXT = regex.compile(rf"{B}({W}+)\.({EXTENSIONS}){B}")
RE_QUALIFIED = regex.compile(rf"{B}([A-Za-z_]{W}+)\.([A-Za-z_]{W}+){B}")
RE_IDENTIFIER = regex.compile(rf"{B}[A-Za-z_][A-Za-z0-9_]{{3,}}{B}")
RE_CAMEL = regex.compile(r"[A-Z][a-z0-9]*|[a-z][a-z0-9]*")


def query_tokens(query):
    """The set of tokens extract_code_query_tokens finds in a query."""
    out = set()
    for m in RE_CODE_EXT.finditer(query):
        out.add(m.group(1).lower())
    for m in RE_QUALIFIED.finditer(query):
        a, b = m.group(1).lower(), m.group(2).lower()
        out |= {a, b, f"{a}.{b}"}
    for m in RE_IDENTIFIER.finditer(query):
        ident = m.group(0)
        low = ident.lower()
        out.add(low)
        out |= {p.lower() for p in RE_CAMEL.findall(ident) if len(p) >= 3}
        if "_" in low:
            out |= {p for p in low.split("_") if len(p) >= 3}
    return out


# --- lexical scores ----------------------------------------------------------------------


def file_stem(path):
    """The last path component ("/"-separated; "" and "." skipped) without its
    extension; "" for no component or "..". A leading dot is not an extension."""
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if not parts or parts[-1] == "..":
        return ""
    name = parts[-1]
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def line_number(md, key):
    """A line number field: an int in the signed 64-bit range, else None."""
    v = md.get(key)
    if isinstance(v, int) and -(2**63) <= v < 2**63:
        return int(v)
    return None


def _lower_or_empty(v):
    return v.lower() if isinstance(v, str) else ""


def lexical_scores(results, query_tokens):
    """(scores, max score) of code_lexical_scores."""
    toks = {t.lower() for t in query_tokens if isinstance(t, str)}
    long_toks = {t for t in toks if len(t.encode()) >= 4}
    if not toks:
        return [0.0] * len(results), 0.0
    scores = []
    for r in results:
        assert isinstance(r, dict)
        if "metadata" not in r:
            scores.append(0.0)
            continue
        md = r["metadata"]
        assert isinstance(md, dict)
        if md.get("source_class") != "code":
            scores.append(0.0)
            continue
        symbol, stype = _lower_or_empty(md.get("symbol_name")), _lower_or_empty(md.get("symbol_type"))
        path = md.get("file_path")
        if not isinstance(path, str):
            path = md.get("source") if isinstance(md.get("source"), str) else ""
        stem = file_stem(path).lower()
        qual = f"{stem}.{symbol}" if stem and symbol else ""
        text = _lower_or_empty(r.get("text"))
        score = 0.0
        if symbol:
            if symbol in toks:
                score = 1.0
            elif any(t in symbol for t in long_toks):
                score = 0.5
        if stem and stem in toks:
            score += 0.4
        if qual and qual in toks:
            score += 1.0
        score += min(sum(t in text for t in long_toks) * 0.08, 0.32)
        if score > 0 and stype in ("method", "function"):
            score *= 1.1
        start, end = line_number(md, "start_line"), line_number(md, "end_line")
        if start is not None and end is not None:
            span = end - start
            if span < 31:
                score += 0.05
            elif span < 81:
                score += 0.02
        scores.append(score)
    return scores, max([0.0, *scores])


# --- symbol index and channel ----------------------------------------------------------


def symbol_tokens(query_tokens):
    """Query tokens of at least 3 UTF-8 bytes, lower-cased."""
    return [t.lower() for t in query_tokens if isinstance(t, str) and len(t.encode("utf-8", "surrogatepass")) >= 3]


def symbol_names(record):
    """(symbol name, qualified name) lower-cased ("" when not a str), or None
    for a record without metadata."""
    md = record.get("metadata")
    if md is None:
        return None

    def low(v):
        return v.lower() if isinstance(v, str) else ""

    return low(md.get("symbol_name")), low(md.get("qualified_name"))


class SymbolIndex:
    """build_symbol_index: records of all corpora, numbered across them."""

    def __init__(self, corpora):
        self.entries, self.names = [], {}
        for pos, r in enumerate(r for corpus in corpora for r in corpus):
            got = symbol_names(r)
            if got is None or got == ("", ""):
                continue
            sym, qual = got
            self.entries.append((pos, sym, qual))
            if sym:
                self.names.setdefault(sym, []).append((pos, "symbol_name"))
            if qual:
                self.names.setdefault(qual, []).append((pos, "qualified_name"))

    def scored(self, query_tokens, top_k):
        """Scored positions {position: (score, field)} before the top_k cut:
        exact names score 1.0; when fewer than top_k, substrings score 0.6."""
        toks = symbol_tokens(query_tokens)
        if not toks:
            return {}
        scored = {}
        for t in toks:
            for pos, field in self.names.get(t, []):
                scored.setdefault(pos, (1.0, field))
        if len(scored) < top_k:
            for pos, sym, qual in self.entries:
                if pos in scored:
                    continue
                if sym and any(t in sym for t in toks):
                    scored[pos] = (0.6, "symbol_name")
                elif qual and any(t in qual for t in toks):
                    scored[pos] = (0.6, "qualified_name")
        return scored

    def search(self, query_tokens, top_k):
        """[(position, score, field)], best first, at most top_k. Among equal
        scores the module may pick other positions (see scored())."""
        out = [(p, s, f) for p, (s, f) in self.scored(query_tokens, top_k).items()]
        out.sort(key=lambda x: -x[1])
        return out[:top_k]


def symbol_channel(corpora, query_tokens, top_k, filters=None):
    """symbol_channel_search."""
    toks = symbol_tokens(query_tokens)
    if not toks:
        return []
    cands = []
    pos = -1
    for corpus in corpora:
        for r in corpus:
            pos += 1
            if "metadata" not in r:
                continue
            md = r["metadata"]
            if filters and any(k not in md or str(md[k]) != str(v) for k, v in filters.items()):
                continue
            sym, qual = symbol_names(r)
            if not sym and not qual:
                continue
            score, field = 0.0, "symbol_name"
            for t in toks:
                if sym:
                    if sym == t:
                        score, field = 1.0, "symbol_name"
                    elif score < 1.0 and t in sym:
                        score, field = max(score, 0.6), "symbol_name"
                if qual:
                    if qual == t:
                        score, field = 1.0, "qualified_name"
                    elif score < 1.0 and t in qual:
                        score, field = max(score, 0.6), "qualified_name"
            if score > 0:
                cands.append({"index": pos, "score": score, "channel": field})
    cands.sort(key=lambda c: -c["score"])
    return cands[:top_k]


# --- bridge edges ------------------------------------------------------------------------

WORD_BYTES = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")


def _mentioned_bytes(t, lt, n, ln_):
    """n occurs in t as a whole word (ASCII letters and digits). The exact
    spelling is searched first, then ASCII-case-insensitively (lt, ln_ are the
    bytes.lower() forms)."""
    resume = 0
    while True:
        start = t.find(n, resume)
        if start < 0:
            start = lt.find(ln_, resume)
            if start < 0:
                return False
        end = start + len(n)
        if (start == 0 or t[start - 1] not in WORD_BYTES) and (end == len(t) or t[end] not in WORD_BYTES):
            return True
        resume = start + 1
        if resume + len(n) > len(t):
            return False


def mentioned(text, name):
    t, n = text.encode(), name.encode()
    return _mentioned_bytes(t, t.lower(), n, n.lower())  # bytes.lower() folds ASCII letters only


def bridge_edges(sym_lookup, prose_chunks, existing):
    """build_code_doc_bridge_edges: a MENTIONED_IN edge from a symbol's node to
    each chunk that mentions the symbol, unless the edge already exists."""

    def s(v):
        return v if isinstance(v, str) else ""

    known = {tuple(s(x) for x in e[:3]) for e in existing if isinstance(e, tuple) and len(e) >= 3}
    symbols = [(k.encode(), k.encode().lower(), v) for k, v in sym_lookup.items()
               if isinstance(k, str) and isinstance(v, str) and k and v]
    out = []
    for chunk in prose_chunks:
        assert isinstance(chunk, dict)
        cid, text = s(chunk.get("id")), s(chunk.get("text"))
        if not cid or not text or not symbols:
            continue
        t = text.encode()
        lt = t.lower()
        for name, lname, node in symbols:
            triple = (node, cid, "MENTIONED_IN")
            if triple in known or len(name) > len(t):
                continue
            if _mentioned_bytes(t, lt, name, lname):
                known.add(triple)
                out.append({"source": node, "target": cid, "edge_type": "MENTIONED_IN", "chunk_id": cid})
    return out
