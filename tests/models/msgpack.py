"""The MessagePack decoders (decode_entity_graph, decode_relation_graph,
decode_entity_embeddings, decode_sentence_index, decode_sentence_meta,
decode_corpus_msgpack), read from the documented format.

The reader keeps a nesting budget of 1024, reads 0xc1 as nil, reads invalid
UTF-8 strings (converted to ""), converts extensions to None and ignores
trailing bytes. It recurses once or twice per nesting level: deep inputs need
a recursion limit of some thousands.

The decoder models return ("ok", value) or ("raise", exception type).
"""
import struct


class _ReadFail(Exception):
    pass


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise _ReadFail
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, n):
        return int.from_bytes(self.take(n), "big")

    def sint(self, n):
        return int.from_bytes(self.take(n), "big", signed=True)

    def value(self, budget):
        budget -= 1
        if budget < 0:
            raise _ReadFail
        m = self.take(1)[0]
        if m <= 0x7F:
            return ("int", m)
        if m >= 0xE0:
            return ("int", m - 0x100)
        if 0x80 <= m <= 0x8F:
            return self.map(m & 0x0F, budget)
        if 0x90 <= m <= 0x9F:
            return self.array(m & 0x0F, budget)
        if 0xA0 <= m <= 0xBF:
            return self.string(m & 0x1F, budget)
        if m in (0xC0, 0xC1):
            return ("nil", None)
        if m == 0xC2:
            return ("bool", False)
        if m == 0xC3:
            return ("bool", True)
        if m in (0xC4, 0xC5, 0xC6):
            n = self.uint({0xC4: 1, 0xC5: 2, 0xC6: 4}[m])
            budget -= 1
            if budget < 0:
                raise _ReadFail
            return ("bin", self.take(n))
        if m in (0xC7, 0xC8, 0xC9):
            n = self.uint({0xC7: 1, 0xC8: 2, 0xC9: 4}[m])
            return self.ext(n, budget)
        if m == 0xCA:
            return ("float", struct.unpack(">f", self.take(4))[0])
        if m == 0xCB:
            return ("float", struct.unpack(">d", self.take(8))[0])
        if 0xCC <= m <= 0xCF:
            return ("int", self.uint(1 << (m - 0xCC)))
        if 0xD0 <= m <= 0xD3:
            return ("int", self.sint(1 << (m - 0xD0)))
        if 0xD4 <= m <= 0xD8:
            return self.ext(1 << (m - 0xD4), budget)
        if m in (0xD9, 0xDA, 0xDB):
            return self.string(self.uint({0xD9: 1, 0xDA: 2, 0xDB: 4}[m]), budget)
        if m in (0xDC, 0xDD):
            return self.array(self.uint(2 if m == 0xDC else 4), budget)
        return self.map(self.uint(2 if m == 0xDE else 4), budget)  # 0xde, 0xdf

    def string(self, n, budget):
        budget -= 2
        if budget < 0:
            raise _ReadFail
        raw = self.take(n)
        try:
            return ("str", raw.decode("utf-8"))
        except UnicodeDecodeError:
            return ("str", None)

    def ext(self, n, budget):
        budget -= 2
        if budget < 0:
            raise _ReadFail
        self.take(1 + n)
        return ("ext", None)

    def array(self, n, budget):
        budget -= 1
        if budget < 0:
            raise _ReadFail
        return ("array", [self.value(budget) for _ in range(n)])

    def map(self, n, budget):
        budget -= 1
        if budget < 0:
            raise _ReadFail
        out = []
        for _ in range(n):
            k = self.value(budget)
            out.append((k, self.value(budget)))
        return ("map", out)


def read_msgpack(data):
    """The first value of data as a tagged tree, or None when the read fails."""
    try:
        return _Reader(data).value(1024)
    except _ReadFail:
        return None


def to_host(v):
    kind, x = v
    if kind in ("nil", "ext"):
        return None
    if kind == "str":
        return "" if x is None else x
    if kind == "array":
        return [to_host(e) for e in x]
    if kind == "map":
        out = {}
        for k, val in x:
            key = to_host(k)
            out[key] = to_host(val)  # TypeError for list/dict keys, as the decoders raise
        return out
    return x  # int, bool, float, bin (bytes)


def decode_graph(data):
    tree = read_msgpack(data)
    if tree is None:
        return ("ok", None)
    try:
        host = to_host(tree)
    except TypeError:
        return ("raise", TypeError)
    return ("ok", host if isinstance(host, dict) else None)


def decode_sentence(data, want):
    tree = read_msgpack(data)
    if tree is None or tree[0] != "array" or len(tree[1]) != 3:
        return ("ok", None)
    try:
        a = to_host(tree[1][1])
        b = to_host(tree[1][2])
    except TypeError:
        return ("raise", TypeError)
    if isinstance(a, want) and isinstance(b, want):
        return ("ok", (a, b))
    return ("ok", None)


def decode_corpus(data):
    tree = read_msgpack(data)
    if tree is None or tree[0] != "array" or len(tree[1]) != 3:
        return ("ok", None)
    version, pool, docs = tree[1]
    if version != ("int", 2) or pool[0] != "array" or docs[0] != "array":
        return ("ok", None)
    texts = [x if k == "str" and x is not None else "" for k, x in pool[1]]
    out = []
    for entry in docs[1]:
        if entry[0] != "array" or len(entry[1]) != 3:
            return ("ok", None)
        ident, t, meta = entry[1]
        if ident[0] != "str" or t[0] != "int":
            return ("ok", None)
        pos = max(t[1], 0)
        text = texts[pos] if pos < len(texts) else ""
        try:
            value = to_host(meta)
        except TypeError:
            return ("raise", TypeError)
        out.append({"id": ident[1] or "", "text": text, "metadata": value})
    return ("ok", out)
