"""Fuzz targets for the module's decoders, with reference models as oracles.

Each target takes the raw fuzz input (bytes), runs the decoders on it and
raises when an outcome is not allowed: an unexpected exception type, a result
of the wrong shape, or a result that differs from the reference model (from
tests/models, which the tests use too). `target(name)` returns the function;
the libFuzzer harness (harness.cc) and tests/test_fuzz_regressions.py call it.

Targets:
  corpus_msgpack   decode_corpus_msgpack
  graph_msgpack    decode_entity_graph / decode_relation_graph / decode_entity_embeddings
  sentence_msgpack decode_sentence_index / decode_sentence_meta
  corpus_json      decode_corpus_json
  hash_store       load_hash_store_binary / probe_hash_store on the input as a store file
  hash_hex         save_hash_store_binary / probe_hash_store with the input as a hex digest text
"""
import atexit
import math
import os
import struct
import sys
import shutil
import tempfile

import lorvex_native as ln

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from models import corpus as corpus_model  # noqa: E402
from models import hashstore as hash_model  # noqa: E402
from models import msgpack as msgpack_model  # noqa: E402

# The MessagePack reader model recurses once or twice per nesting level (budget 1024).
sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))


class Mismatch(AssertionError):
    pass


def _same(a, b):
    """Equality that treats NaN as equal to NaN and tells int, float and bool
    apart. Iterative, so that values nested to any depth compare (the
    interpreter's C recursion limit is far below the decoders' budget on some
    versions)."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, float):
            if not (struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))):
                return False
        elif isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif isinstance(a, dict):
            # Keys may be NaN: compare them as values, then the values by position.
            ka, kb = list(a), list(b)
            if len(ka) != len(kb):
                return False
            pending.extend(zip(ka, kb))
            pending.extend((a[x], b[y]) for x, y in zip(ka, kb))
        elif a != b:
            return False
    return True


def _outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - compared against the model below
        return ("raise", type(exc))


# LORVEX_FUZZ_ORACLE=0 skips the reference models (crash and sanitizer
# checks only, several times faster).
ORACLE = os.environ.get("LORVEX_FUZZ_ORACLE", "1") != "0"


def _check(name, got, model):
    if not ORACLE:
        return
    want = model()
    if want is None:
        return
    if got[0] != want[0] or (got[0] == "ok" and not _same(got[1], want[1])) or (
        got[0] == "raise" and got[1] is not want[1]
    ):
        raise Mismatch(f"{name}: got {got!r:.300}, model says {want!r:.300}")


# ---------------------------------------------------------------------------
# Targets. A model gives ("ok", value) or ("raise", exception type), or None
# where the format leaves the decoder a choice.


def _shape(result, kind):
    if result is None:
        return
    if kind == "docs":
        assert type(result) is list
        for d in result:
            assert type(d) is dict and list(d) == ["id", "text", "metadata"], d
            assert type(d["id"]) is str and type(d["text"]) is str
    elif kind == "dict":
        assert type(result) is dict
    else:
        assert type(result) is tuple and len(result) == 2 and all(type(x) is kind for x in result)


def corpus_msgpack(data):
    got = _outcome(ln.decode_corpus_msgpack, data)
    if got[0] == "raise" and got[1] is not TypeError:
        raise Mismatch(f"decode_corpus_msgpack raised {got[1]}")
    if got[0] == "ok":
        _shape(got[1], "docs")
    _check("decode_corpus_msgpack", got, lambda: msgpack_model.decode_corpus(data))


def graph_msgpack(data):
    memo = []

    def model():  # computed once for the three decoders
        if not memo:
            memo.append(msgpack_model.decode_graph(data))
        return memo[0]

    for fn in (ln.decode_entity_graph, ln.decode_relation_graph, ln.decode_entity_embeddings):
        got = _outcome(fn, data)
        if got[0] == "ok":
            _shape(got[1], "dict")
        _check(fn.__name__, got, model)


def sentence_msgpack(data):
    for fn, kind in ((ln.decode_sentence_index, dict), (ln.decode_sentence_meta, list)):
        got = _outcome(fn, data)
        if got[0] == "ok":
            _shape(got[1], kind)
        _check(fn.__name__, got, lambda: msgpack_model.decode_sentence(data, kind))


def corpus_json(data):
    got = _outcome(ln.decode_corpus_json, data)
    if got[0] == "raise":
        raise Mismatch(f"decode_corpus_json raised {got[1]}")
    _shape(got[1], "docs")
    _check("decode_corpus_json", got, lambda: corpus_model.decode_json(data))


# ---------------------------------------------------------------------------
# Hash store: the input as a store file, and as a hex digest text.

_TMP = tempfile.mkdtemp(prefix="lorvex-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
atexit.register(shutil.rmtree, _TMP, True)
_STORE = os.path.join(_TMP, "store.bin")
_PROBES = ["00" * 16, "ff" * 16, "0123456789abcdef" * 2, " " + "AB" * 16 + "\n", "+f" * 16, "zz" * 16, "0" * 31]


def hash_store(data):
    with open(_STORE, "wb") as f:
        f.write(data)
    _check("load_hash_store_binary", _outcome(ln.load_hash_store_binary, _STORE),
           lambda: _outcome(hash_model.load, data))
    probes = list(_PROBES)
    if len(data) >= 24:  # digests found in the file itself, so that hits are exercised
        for off in (8, 8 + 16 * ((len(data) - 8) // 32), 8 + 16 * ((len(data) - 8) // 16 - 1)):
            probes.append(data[off:off + 16].hex())
    for hx in probes:
        got = ln.probe_hash_store(_STORE, hx)
        want = hash_model.probe(data, hash_model.decode_digest(hx))
        if got is not want:
            raise Mismatch(f"probe_hash_store({hx!r}) on {data[:40]!r}: got {got}, model says {want}")


def hash_hex(data):
    text = data.decode("utf-8", "replace")
    digest = hash_model.decode_digest(text)
    with open(_STORE, "wb") as f:
        f.write(b"LVH1\x03\x00\x00\x00" + bytes(16) + bytes(range(16)) + b"\xff" * 16)
    got = ln.probe_hash_store(_STORE, text)
    want = hash_model.probe(open(_STORE, "rb").read(), digest)
    if got is not want:
        raise Mismatch(f"probe_hash_store({text!r}): got {got}, model says {want}")
    ln.save_hash_store_binary(_STORE, [text, "00" * 16, text])
    stored = ln.load_hash_store_binary(_STORE)
    want_list = sorted([bytes(16)] + ([digest, digest] if digest is not None else []))
    if stored != [d.hex() for d in want_list]:
        raise Mismatch(f"save_hash_store_binary([{text!r}, ...]) stored {stored}")


TARGETS = {
    "corpus_msgpack": corpus_msgpack,
    "graph_msgpack": graph_msgpack,
    "sentence_msgpack": sentence_msgpack,
    "corpus_json": corpus_json,
    "hash_store": hash_store,
    "hash_hex": hash_hex,
}


def target(name):
    return TARGETS[name]
