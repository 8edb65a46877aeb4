"""Fusion, filtering, reranking and vector functions (score_fusion_rrf,
score_fusion_weighted, dedupe_best_by_id, filter_results_by_threshold,
mmr_rerank, cosine_similarity, resolve_entity_alias_groups)."""
import math
import struct

from .text import WHITE_SPACE_RUN, is_text

# --- record readers ------------------------------------------------------------------
# Fields are read from the dict's own storage (dict.get bypasses a subclass's
# __getitem__/__missing__); a missing or malformed field reads as "", 0.0 or None.


def read_str(record, key):
    value = dict.get(record, key)
    return value if is_text(value) else ""


def to_float(value):
    """The interpreter's float conversion of a value, None when it fails."""
    if type(value) is float:
        return value
    kind = type(value)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        return None
    try:
        return float(value)
    except Exception:
        return None


def read_optional(record, key):
    try:
        value = dict.get(record, key)
    except Exception:
        return None
    return None if value is None else to_float(value)


def read_score(record):
    value = read_optional(record, "score")
    return 0.0 if value is None else value


def require_dict(item):
    if not isinstance(item, dict):
        raise TypeError(f"'{type(item).__qualname__}' object cannot be converted to 'PyDict'")


def order_desc(scores):
    """Positions by score, highest first, stable (NaN-free input)."""
    return sorted(range(len(scores)), key=lambda p: -scores[p])


# --- pure-Python implementations -------------------------------------------------------


def rank_term(position, kf):
    d = position + kf
    return 1.0 / d if d else math.inf


def score_fusion_rrf(vector_results, bm25_results, k=60):
    kf = float(k)
    fused, vector, kept = {}, {}, {}
    for i, record in enumerate(vector_results):
        require_dict(record)
        rid = read_str(record, "id")
        fused[rid] = rank_term(i, kf) + fused.get(rid, 0.0)
        vector[rid] = read_score(record)
        kept.setdefault(rid, record)
    for j, record in enumerate(bm25_results):
        require_dict(record)
        rid = read_str(record, "id")
        fused[rid] = rank_term(j, kf) + fused.get(rid, 0.0)
        kept.setdefault(rid, record)
    ids = list(fused)
    out = []
    for p in order_desc([fused[rid] for rid in ids]):
        rid = ids[p]
        copy = dict(kept[rid])
        copy["score"] = fused[rid]
        copy["vector_score"] = vector.get(rid, 0.0)
        out.append(copy)
    return out


def min_max_norm(values):
    if not values:
        return []
    mn, mx = math.inf, -math.inf
    for v in values:
        if v < mn:
            mn = v
        if v > mx:
            mx = v
    diff = mx - mn
    if abs(diff) < 1e-12:
        return [1.0 if mx > 0.0 else 0.0] * len(values)
    return [(v - mn) / diff for v in values]


def score_fusion_weighted(vector_results, bm25_results, weight=0.7):
    weight = float(weight)
    bm25_weight = 1.0 - weight
    raw_vec = [read_score(r) if isinstance(r, dict) else 0.0 for r in vector_results]
    raw_bm = [read_score(r) if isinstance(r, dict) else 0.0 for r in bm25_results]
    norm_vec, norm_bm = min_max_norm(raw_vec), min_max_norm(raw_bm)
    merged, fused, where = [], [], {}
    for i, record in enumerate(vector_results):
        require_dict(record)
        rid = read_str(record, "id")
        copy = dict(record)
        copy["vector_score"] = raw_vec[i]
        where[rid] = len(merged)
        merged.append(copy)
        fused.append(norm_vec[i] * weight)
    for j, record in enumerate(bm25_results):
        require_dict(record)
        rid = read_str(record, "id")
        contribution = norm_bm[j] * bm25_weight
        p = where.get(rid)
        if p is not None:
            fused[p] = contribution + fused[p]
            merged[p]["score"] = fused[p]
            continue
        copy = dict(record)
        copy["vector_score"] = 0.0
        copy["fused_only"] = True
        where[rid] = len(merged)
        merged.append(copy)
        fused.append(contribution)
    for p, copy in enumerate(merged):
        copy["score"] = fused[p]
    return [merged[p] for p in order_desc(fused)]


def dedupe_best_by_id(results):
    best = {}
    for record in results:
        require_dict(record)
        rid = read_str(record, "id")
        if not rid:
            continue
        score = read_score(record)
        if rid not in best or score > best[rid][1]:
            best[rid] = (dict(record), score)
    return [copy for copy, _ in best.values()]


def is_true_bool(value):
    if type(value) is bool:
        return value
    return type(value).__module__ == "numpy" and type(value).__name__ in ("bool", "bool_") and bool(value)


def filter_results_by_threshold(results, threshold, score_field="vector_score"):
    threshold = float(threshold)
    fallback = "vector_score" if score_field == "score" else "score"
    out = []
    for record in results:
        require_dict(record)
        if is_true_bool(dict.get(record, "fused_only")):
            out.append(dict(record))
            continue
        score = read_optional(record, score_field)
        if score is None:
            score = read_optional(record, fallback)
        if (0.0 if score is None else score) >= threshold:
            out.append(dict(record))
    return out


_NOT_KEPT = None


def tokenize_for_mmr(text):
    """Words split at White_Space, reduced to Alphabetic/Nd/Nl/No characters and
    lower-cased as a whole; empty results are dropped."""
    global _NOT_KEPT
    if _NOT_KEPT is None:
        import regex  # Unicode properties (Alphabetic) that `re` lacks

        _NOT_KEPT = regex.compile(r"[^\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]+")
    tokens = []
    for word in WHITE_SPACE_RUN.split(text):
        kept = _NOT_KEPT.sub("", word).lower()
        if kept:
            tokens.append(kept)
    return tokens


def jaccard(a, b):
    common = len(a & b)
    union = len(a) + len(b) - common
    return common / union if union else 0.0


def mmr_rerank(results, lambda_mult=0.5, dup_threshold=0.85, cache_max_sim=False):
    """MMR as written: max_sim recomputed over the selected records for every
    candidate at every step. With cache_max_sim each candidate keeps its running
    maximum instead (the same result, quadratic rather than cubic)."""
    lambda_mult, dup_threshold = float(lambda_mult), float(dup_threshold)
    if len(results) < 2:
        return list(results)
    relevance, tokens = [], []
    for record in results:
        require_dict(record)
        relevance.append(read_score(record))
        tokens.append(frozenset(tokenize_for_mmr(read_str(record, "text"))))
    remaining, selected = list(range(len(results))), []
    cached = [0.0] * len(results)
    one_minus = 1.0 - lambda_mult

    def max_sim(c):
        if cache_max_sim:
            return cached[c]
        best = 0.0
        for s in selected:
            sim = jaccard(tokens[c], tokens[s])
            if sim > best:
                best = sim
        return best

    while remaining:
        best, best_value = None, None
        for c in remaining:
            value = relevance[c] if not selected else (lambda_mult * relevance[c]) - (one_minus * max_sim(c))
            if best is None or not (best_value > value):
                best, best_value = c, value
        remaining.remove(best)
        if selected and max_sim(best) >= dup_threshold:
            continue
        selected.append(best)
        if cache_max_sim:
            for c in remaining:
                sim = jaccard(tokens[c], tokens[best])
                if sim > cached[c]:
                    cached[c] = sim
    return [results[s] for s in selected]


def cosine_similarity(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return 0.0
    dot = sa = sb = 0.0
    for i in range(n):
        x, y = float(a[i]), float(b[i])
        dot = dot + x * y
        sa = sa + x * x
        sb = sb + y * y
    denom = math.sqrt(sa) * math.sqrt(sb)
    if denom < 1e-12:  # False for NaN, as in the native code
        return 0.0
    return dot / denom


def _f32(x):
    """Rounds a Python float to single precision (IEEE, overflow to infinity)."""
    import numpy as np

    with np.errstate(over="ignore"):
        return float(np.float32(x))


def resolve_entity_alias_groups(embeddings, threshold):
    """Alias grouping in pure Python, single precision emulated by rounding every
    operation's double result to float32 (exact for +, *, / and sqrt)."""
    rows = []
    for row in embeddings:
        if not isinstance(row, list):
            continue
        values = []
        for x in row:
            d = to_float(x)
            values.append(_f32(0.0 if d is None else d))
        rows.append(values)
    for v in rows:
        s = -0.0
        for x in v:
            s = _f32(s + _f32(x * x))
        if s > 0.0:
            inv = _f32(1.0 / _f32(math.sqrt(s)))
            v[:] = [_f32(x * inv) for x in v]
    thr = _f32(float(threshold))
    n = len(rows)
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for j in range(n):
        for k in range(j + 1, n):
            m = min(len(rows[j]), len(rows[k]))
            if m == 0:
                continue
            dot = 0.0
            a, b = rows[j], rows[k]
            for i in range(m):
                dot = _f32(dot + _f32(a[i] * b[i]))
            if dot >= thr:
                rj, rk = find(j), find(k)
                if rj != rk:
                    parent[rk] = rj
    groups = {}
    for p in range(n):
        groups.setdefault(find(p), []).append(p)
    return [groups[r] for r in sorted(groups) if len(groups[r]) > 1]



# --- comparing results ----------------------------------------------------------------


def bits(value):
    return struct.unpack("<q", struct.pack("<d", value))[0] if isinstance(value, float) else value


def same_records(a, b):
    """Equal lists of dicts, floats compared bit for bit, key order included."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if list(x) != list(y) or [bits(v) for v in x.values()] != [bits(v) for v in y.values()]:
            return False
    return True
