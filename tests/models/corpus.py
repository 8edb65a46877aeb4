"""Corpus payloads (build_dedup_corpus_payload, decode_corpus_json)."""
import json
import math
import re

from .text import text_or_empty


def dedup_payload(corpus):
    """(texts, docs): each distinct text once, in order of first use; each
    document as {"id", "t" (its text's position), "metadata"}. An "id" or
    "text" that is not UTF-8 text reads as ""; a missing "metadata" as {}."""
    texts, positions, docs = [], {}, []
    for item in corpus:
        text = text_or_empty(item.get("text"))
        doc_id = text_or_empty(item.get("id"))
        t = positions.get(text)
        if t is None:
            t = positions[text] = len(texts)
            texts.append(text)
        docs.append({"id": doc_id, "t": t, "metadata": item["metadata"] if "metadata" in item else {}})
    return texts, docs


# --- decode_corpus_json -----------------------------------------------------------------
# Where the format leaves the reader a choice (integers beyond 64 bits, numbers
# beyond the double range, escaped lone surrogates, "-0") the model gives None:
# only the shape of the result can be checked.


def _json_depth(text):
    depth = best = 0
    in_str = esc = False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        elif ch in "[{":
            depth += 1
            best = max(best, depth)
        elif ch in "]}":
            depth -= 1
    return best


class _Choice(Exception):
    pass


def _no_constant(name):
    raise ValueError(name)


def _members(pairs):
    """A JSON object whose repeated member names keep the last value, as the reader does.

    The reader still reads the values it then drops, so a choice in one of
    them (an escaped lone surrogate, an out-of-range number) may reject the
    payload as well.
    """
    last = {k: i for i, (k, _) in enumerate(pairs)}
    for i, (k, val) in enumerate(pairs):
        if last[k] != i:
            _host_json({k: val})
    return dict(pairs)


def _host_json(v):
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        if -(2**63) <= v < 2**63:
            return v
        if v < 2**64 and v > 0:
            return float(v)
        raise _Choice
    if isinstance(v, float):
        if math.isinf(v):
            raise _Choice
        return v
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
            raise _Choice
        return v
    if isinstance(v, list):
        return [_host_json(x) for x in v]
    out = {}
    for k in sorted(v, key=lambda s: s.encode("utf-8", "surrogatepass")):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in k):
            raise _Choice
        out[k] = _host_json(v[k])
    return out


def decode_json(data):
    """("ok", value) of decode_corpus_json on data, or None when the reader may choose."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return ("ok", None)
    depth = _json_depth(text)
    if depth > 130:
        return ("ok", None)
    if depth >= 126:
        return None
    if re.search(r"-0(?![.\deE])", text):
        return None
    try:
        v = json.loads(text, parse_constant=_no_constant, object_pairs_hook=_members)
    except ValueError:
        return ("ok", None)
    except (RecursionError, _Choice):
        return None
    try:
        _host_json(v)  # a choice anywhere in the text (even in an unused member) may reject it all
        if isinstance(v, dict):
            if v.get("format") != "dedup_v1" or not isinstance(v.get("texts"), list) or not isinstance(
                v.get("docs"), list
            ):
                return ("ok", None)
            texts, out = v["texts"], []
            for d in v["docs"]:
                if not isinstance(d, dict):
                    return ("ok", None)
                t = d.get("t")
                if type(t) is not int or t < 0 or t >= len(texts) or not isinstance(texts[t], str):
                    if type(t) is int and t >= 2**64:
                        raise _Choice
                    return ("ok", None)
                ident = d.get("id") if isinstance(d.get("id"), str) else ""
                meta = _host_json(d["metadata"]) if "metadata" in d else {}
                out.append({"id": _host_json(ident), "text": _host_json(texts[t]), "metadata": meta})
            return ("ok", out)
        if isinstance(v, list):
            out = []
            for d in v:
                ident = text_ = ""
                meta = {}
                if isinstance(d, dict):
                    ident = d.get("id") if isinstance(d.get("id"), str) else ""
                    text_ = d.get("text") if isinstance(d.get("text"), str) else ""
                    if "metadata" in d:
                        meta = _host_json(d["metadata"])
                out.append({"id": _host_json(ident), "text": _host_json(text_), "metadata": meta})
            return ("ok", out)
        return ("ok", None)
    except _Choice:
        return None
