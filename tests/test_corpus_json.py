"""decode_corpus_json: the strict JSON reader and the two corpus layouts."""

import json
import math
import random
import struct
import sys
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import lorvex_native as ln

decode = ln.decode_corpus_json

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def ordered(value):
    """Host value as the decoder builds it: ints outside i64 as floats, object
    members in ascending UTF-8 byte order."""
    if isinstance(value, bool) or value is None or isinstance(value, (str, float)):
        return value
    if isinstance(value, int):
        return value if I64_MIN <= value <= I64_MAX else float(value)
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return {k: ordered(value[k]) for k in sorted(value, key=lambda k: k.encode())}


def same(a, b):
    """Equality that also checks types, dict key order and float bits."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def meta_of(payload: bytes):
    """Decodes `payload` as the metadata of a one-document legacy list."""
    out = decode(b'[{"metadata": ' + payload + b"}]")
    return None if out is None else out[0]["metadata"]


def dedup(docs, texts=b'["a"]'):
    return decode(b'{"format": "dedup_v1", "texts": ' + texts + b', "docs": ' + docs + b"}")


# --- layouts -------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b'{"format": "dedup_v1", "texts": ["a"], "docs": [{"id": "1", "t": 0}]}',
         [{"id": "1", "text": "a", "metadata": {}}]),
        (b'{"format": "dedup_v1", "texts": ["a"], "docs": [{"id": "1", "t": 1}]}', None),
        (b'{"format": "dedup_v1", "texts": ["a"], "docs": [{"id": "1", "t": -1}]}', None),
        (b'{"format": "dedup_v1", "texts": ["a"], "docs": [{"id": "1", "t": 0.0}]}', None),
        (b'{"texts": [], "docs": []}', None),
        (b"[]", []),
        (b'[1, {"id": 2, "text": "t"}]',
         [{"id": "", "text": "", "metadata": {}}, {"id": "", "text": "t", "metadata": {}}]),
        (b"[] x", None),
        (b" [] \n", []),
    ],
)
def test_worked_examples(payload, expected):
    assert decode(payload) == expected


def test_metadata_keys_sorted_and_big_unsigned_as_float():
    (doc,) = decode(b'[{"metadata": {"b": 1, "a": 2, "n": 18446744073709551615}}]')
    assert list(doc) == ["id", "text", "metadata"]
    assert list(doc["metadata"]) == ["a", "b", "n"]
    assert doc["metadata"]["n"] == 18446744073709551615.0 and type(doc["metadata"]["n"]) is float


@pytest.mark.parametrize(
    "docs, texts, expected",
    [
        # shared pool text, id fallback, metadata of any JSON type incl. null
        (b'[{"id": "x", "t": 1, "metadata": null}, {"id": 5, "t": 1, "metadata": [1, "z"]},'
         b' {"t": 0, "metadata": {"k": true}}]',
         b'["a", "b"]',
         [{"id": "x", "text": "b", "metadata": None}, {"id": "", "text": "b", "metadata": [1, "z"]},
          {"id": "", "text": "a", "metadata": {"k": True}}]),
        (b"[]", b'["a"]', []),
        (b"[]", b"[]", []),
        # elements nobody points at need not be strings
        (b'[{"id": "1", "t": 0}]', b'["a", 5, null]', [{"id": "1", "text": "a", "metadata": {}}]),
        # "-0" is the integer zero
        (b'[{"id": "1", "t": -0}]', b'["a"]', [{"id": "1", "text": "a", "metadata": {}}]),
        # a later bad entry rejects the whole payload
        (b'[{"id": "1", "t": 0}, {"id": "2", "t": 0}, {"id": "3", "t": 5}]', b'["a"]', None),
        (b'[{"id": "1", "t": 1}]', b'["a", 5]', None),
        (b'[{"id": "1"}]', b'["a"]', None),
        (b'[{"id": "1", "t": "0"}]', b'["a"]', None),
        (b'[{"id": "1", "t": 1e0}]', b'["a", "b"]', None),
        (b'[{"id": "1", "t": 18446744073709551615}]', b'["a"]', None),
        (b'[{"id": "1", "t": 18446744073709551616}]', b'["a"]', None),
        (b'[["id", "t"]]', b'["a"]', None),
        (b'[{"id": "1", "t": 0}]', b'{"0": "a"}', None),
        (b'{"0": {"t": 0}}', b'["a"]', None),
    ],
)
def test_dedup_v1(docs, texts, expected):
    assert dedup(docs, texts) == expected


@pytest.mark.parametrize(
    "payload, accepted",
    [
        (b'{"format": "dedup_v2", "texts": [], "docs": []}', False),
        (b'{"format": 1, "texts": [], "docs": []}', False),
        (b'{"format": "dedup_v1", "docs": []}', False),
        (b'{"format": "dedup_v1", "texts": []}', False),
        (b'{"format": "dedup_v1", "texts": [], "docs": {}}', False),
        (b'{"format": "dedup_v1", "texts": [], "docs": [], "extra": [1, {}]}', True),
        # last duplicate wins, including for "format"
        (b'{"format": "x", "format": "dedup_v1", "texts": [], "docs": []}', True),
        (b'{"format": "dedup_v1", "format": "x", "texts": [], "docs": []}', False),
        (b'{"format": "dedup_v\\u0031", "texts": [], "docs": []}', True),
    ],
)
def test_dedup_v1_header(payload, accepted):
    assert (decode(payload) == []) is accepted
    if not accepted:
        assert decode(payload) is None


def test_dedup_v1_duplicate_member_in_entry():
    assert dedup(b'[{"id": "1", "t": 5, "id": "2", "t": 0}]') == [{"id": "2", "text": "a", "metadata": {}}]


@pytest.mark.parametrize("payload", [b'"x"', b"1", b"-1.5", b"null", b"true", b"false"])
def test_scalar_top_level_rejected(payload):
    assert decode(payload) is None


@pytest.mark.parametrize(
    "element",
    [b"1", b'"s"', b"null", b"[]", b'[{"id": "a"}]', b"{}", b'{"id": null, "text": 3}'],
)
def test_legacy_elements_never_rejected(element):
    assert decode(b"[" + element + b"]") == [{"id": "", "text": "", "metadata": {}}]


def test_legacy_fields():
    out = decode(
        '[{"text": "tè", "id": "i\\n", "metadata": [null, 1.5]}, {"metadata": null}, {"metadata": "m"}]'.encode()
    )
    assert out == [
        {"id": "i\n", "text": "tè", "metadata": [None, 1.5]},
        {"id": "", "text": "", "metadata": None},
        {"id": "", "text": "", "metadata": "m"},
    ]
    assert all(list(d) == ["id", "text", "metadata"] for d in out)


def test_argument_kind():
    with pytest.raises(TypeError, match=r"^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        decode(bytearray(b"[]"))
    with pytest.raises(TypeError):
        decode("[]")


# --- the reader: syntax ------------------------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [
        b"", b" ", b"[", b"]", b"[1,]", b"[,1]", b"[1 2]", b"[1,,2]", b'{"a":1,}', b'{"a" 1}', b"{a:1}",
        b'{"a":}', b'{1: 2}', b"['a']", b'["abc', b'{"a":', b"[][]",
        # numbers
        b"[01]", b"[-01]", b"[1.]", b"[.5]", b"[1e]", b"[1e+]", b"[+1]", b"[-]", b"[0x10]", b"[1_0]",
        b"[NaN]", b"[Infinity]", b"[-Infinity]",
        # literals
        b"[tru]", b"[True]", b"[nul]", b"[falsey]",
        # strings
        b'["\x01"]', b'["\x1f"]', b'["a\tb"]', b'["\\x"]', b'["\\u12"]', b'["\\u12g4"]', b'["\\U0041"]', b'["\\',
        # lone surrogates in escapes
        b'["\\ud800"]', b'["\\udc00"]', b'["\\ud800\\u0041"]', b'["\\ud800x"]', b'["\\udbff\\udbff"]',
        # UTF-8
        b'["\xff"]', b'["\x80"]', b'["\xc0\x80"]', b'["\xc1\xbf"]', b'["\xe0\x80\x80"]', b'["\xed\xa0\x80"]',
        b'["\xf4\x90\x80\x80"]', b'["\xf8\x88\x80\x80\x80"]', b'["\xe2\x82"]', b'["\xe2\x82"', b"[]\xff",
        # only space, tab, line feed and carriage return count as white space
        b"\xef\xbb\xbf[]", b"\x0c[]", b"[]\x0b", b"\xc2\xa0[]", b"[\x00]", b"[]\x00",
    ],
)
def test_rejected(payload):
    assert decode(payload) is None


@pytest.mark.parametrize(
    "text, expected",
    [
        ("0", 0), ("-0", 0), ("7", 7), ("-7", -7),
        ("9223372036854775807", I64_MAX),
        ("-9223372036854775808", I64_MIN),
        ("9223372036854775808", 9223372036854775808.0),
        ("18446744073709551615", 18446744073709551615.0),
        ("18446744073709551616", 18446744073709551616.0),
        ("-9223372036854775809", -9223372036854775809.0),
        ("123456789012345678901234567890", 1.2345678901234568e29),
        ("1.5", 1.5), ("-0.0", -0.0), ("1E2", 100.0), ("1e+2", 100.0), ("25e-1", 2.5), ("0.1", 0.1),
        ("2.2250738585072011e-308", 2.2250738585072011e-308),
        ("4.9406564584124654e-324", 5e-324),
        ("1.7976931348623157e308", 1.7976931348623157e308),
        ("1e400", math.inf), ("-1e400", -math.inf), ("123456e99999999999999999999", math.inf),
        ("1e-400", 0.0), ("-1e-400", -0.0), ("0.000001e-99999999999999", 0.0), ("0e999999", 0.0),
        ("0.0000000000000000000000000000001e330", 1e299),
    ],
)
def test_numbers(text, expected):
    got = meta_of(text.encode())
    assert same(got, expected), (got, expected)
    if isinstance(expected, float) and math.isfinite(expected):
        assert same(got, float(text))


# --- numbers against float() -------------------------------------------------------


def exact_decimal(x: Fraction) -> str:
    """The exact decimal text of a dyadic rational."""
    k = x.denominator.bit_length() - 1
    assert x.denominator == 1 << k
    digits = str(x.numerator * 5**k).rjust(k + 1, "0")
    return digits[: len(digits) - k] + ("." + digits[len(digits) - k:] if k else "")


def halfway(x: float) -> str:
    """The exact decimal text of the point halfway between x and the next
    double up (2^1024 above the largest finite double)."""
    up = Fraction(2) ** 1024 if x == sys.float_info.max else Fraction(math.nextafter(x, math.inf))
    return exact_decimal((Fraction(x) + up) / 2)


MAX = sys.float_info.max
TINY = 5e-324
MIN_NORMAL = sys.float_info.min
BIG_2_53 = 2.0**53


def doubles_of(texts):
    """Decodes all texts in one payload; every one must read as a float."""
    out = meta_of(("[" + ",".join(texts) + "]").encode())
    assert out is not None and all(type(v) is float for v in out)
    return out


@pytest.mark.parametrize(
    "text, expected",
    [
        # subnormals and the bottom of the range
        (exact_decimal(Fraction(1, 2**1074)), TINY),
        (exact_decimal(Fraction(1, 2**1075)), 0.0),  # halfway to the smallest: ties to even, 0
        (exact_decimal(Fraction(3, 2**1075)), 2 * TINY),  # halfway between 1 and 2 units: to 2
        (exact_decimal(Fraction(1, 2**1075)) + "000000000000000000000000000000001", TINY),
        ("2.4703282292062327e-324", 0.0),
        ("2.4703282292062328e-324", TINY),
        ("-2.4703282292062328e-324", -TINY),
        ("2.225073858507201e-308", math.nextafter(MIN_NORMAL, 0)),
        ("2.2250738585072012e-308", MIN_NORMAL),
        ("2.2250738585072014e-308", MIN_NORMAL),
        (halfway(math.nextafter(MIN_NORMAL, 0)), MIN_NORMAL),
        # the top of the range
        ("1.7976931348623157e308", MAX),
        ("1.7976931348623158e308", MAX),
        (halfway(MAX), math.inf),  # ties to even: the even neighbour is 2^1024
        (str(int(halfway(MAX)) - 1) + ".9999", MAX),
        ("-" + halfway(MAX), -math.inf),
        ("179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792", math.inf),
        # halfway between integers above 2^53
        ("9007199254740993.0", BIG_2_53),
        ("9007199254740993e0", BIG_2_53),
        ("9007199254740993.00000000000000000000000000001", BIG_2_53 + 2),
        ("9007199254740995.0", BIG_2_53 + 4),
        ("9007199254740994.9999999999999999999999", BIG_2_53 + 2),
        # digits beyond the first 800 still break a tie
        (halfway(1.0) + "0" * 900 + "1", math.nextafter(1.0, 2)),
        (halfway(1.0) + "0" * 900, 1.0),
        (halfway(TINY) + "0" * 900 + "1", 2 * TINY),
        ("0." + "9" * 800, 1.0),
        ("1" * 800 + "e-799", 1.1111111111111112),
        ("1" + "0" * 400 + "e-400", 1.0),
        ("0." + "0" * 400 + "1e401", 1.0),
        # ordinary and well-known values
        ("1e23", 1e23), ("8.98846567431158e307", 8.98846567431158e307), ("0.3", 0.3),
        ("123456789012345678.9", 123456789012345678.9), ("1e22", 1e22), ("9007199254740992e-22", 9.007199254740992e-7),
        ("1e0000000000000000000000000000000000005", 1e5), ("1E-0", 1.0), ("0.000000000000000000000000000001", 1e-30),
        ("-0.0", -0.0), ("-0e-5", -0.0), ("0.000", 0.0), ("-0.000e99999", -0.0),
        # out of range
        ("1e-400", 0.0), ("1e400", math.inf), ("-1e400", -math.inf), ("1e-99999999999999999999999999", 0.0),
        ("0." + "0" * 330 + "1e5", 0.0),
    ],
)
def test_number_edges(text, expected):
    (got,) = doubles_of([text])
    assert same(got, expected) and same(got, float(text)), (got, expected)


@pytest.mark.parametrize("payload", [b"[00.5]", b"[-00]", b"[1.5e]", b"[1e5.5]", b"[.]", b"[-.5]", b"[1.e5]", b"[1e--5]"])
def test_number_syntax_rejected(payload):
    assert decode(payload) is None


def random_number_texts(rnd: random.Random, count: int):
    """Number texts of many shapes, weighted towards the hard ones."""
    def digits(n):
        return "".join(rnd.choice("0123456789") for _ in range(n))

    out = []
    while len(out) < count:
        kind = rnd.randrange(7)
        if kind == 0:  # any finite double, shortest repr
            x = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                out.append(repr(x))
        elif kind == 1:  # exact halfway points, ties and near-ties
            x = abs(struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0])
            if 0 < x < MAX:
                h = halfway(x)
                if "." not in h:
                    h += ".0"
                out.append(h + rnd.choice(["", "0000000000000000000001", "00"]))
        elif kind == 2:  # a few digits, any exponent
            out.append(str(rnd.randrange(1, 10**rnd.randrange(1, 25))) + "e" + str(rnd.randrange(-345, 330)))
        elif kind == 3:  # long mantissas
            out.append("0." + digits(rnd.randrange(1, 900)) + "e" + str(rnd.randrange(-330, 330)))
        elif kind == 4:  # 15 to 25 significant digits of a double
            x = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                out.append("%.*e" % (rnd.randrange(14, 25), x))
        elif kind == 5:  # fraction digits and exponents near the extremes
            out.append(digits(1).replace("0", "1") + digits(rnd.randrange(0, 20)) + "." + digits(rnd.randrange(1, 25))
                       + rnd.choice(["e-3", "E+30", "e29", "e-29"]) + digits(1))
        else:  # integers beyond 64 bits
            out.append(str(rnd.randrange(2**64, 10**rnd.randrange(20, 60))))
        if rnd.random() < 0.25 and not out[-1].startswith("-"):
            out[-1] = "-" + out[-1]
    return out


@pytest.mark.parametrize("seed", [1, 2])
def test_numbers_agree_with_float(seed):
    texts = random_number_texts(random.Random(seed), 20000)
    got = doubles_of(texts)
    wrong = [(t, g, float(t)) for t, g in zip(texts, got) if not same(g, float(t))]
    assert not wrong, wrong[:5]


@settings(max_examples=300)
@given(x=st.floats(allow_nan=False, allow_infinity=False), places=st.integers(0, 30), sign=st.booleans())
def test_printed_doubles_agree_with_float(x, places, sign):
    texts = [repr(x), "%.*e" % (places, x), "%.*f" % (places, x) + ("" if places else "e0")]
    if sign:
        texts = ["-" + t if not t.startswith("-") else t[1:] for t in texts]
    assert all(same(g, float(t)) for g, t in zip(doubles_of(texts), texts)), texts


@settings(max_examples=300)
@given(mantissa=st.integers(1, 10**40), exponent=st.integers(-400, 400), point=st.integers(0, 40))
def test_decimal_numbers_agree_with_float(mantissa, exponent, point):
    m = str(mantissa)
    point = min(point, len(m) - 1)
    text = (m[: len(m) - point] + "." + m[len(m) - point:] if point else m) + "e" + str(exponent)
    (got,) = doubles_of([text])
    assert same(got, float(text)), text


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\/\b\f\n\r\t'),
        (b'"\\u0000\\u00e9\\u00E9\\u20ac"', "\x00\xe9\xe9\u20ac"),
        (b'"\\ud83d\\ude00x"', "\U0001f600x"),
        ('"é€😀"'.encode(), "é€😀"),
        (b'"\x7f"', "\x7f"),
        (b'"' + b"abcdefgh" * 5 + b'\\n"', "abcdefgh" * 5 + "\n"),
        ('"12345678é12345678\\t12345678"'.encode(), "12345678é12345678\t12345678"),
    ],
)
def test_strings(payload, expected):
    assert meta_of(payload) == expected


@pytest.mark.parametrize(
    "payload, keys",
    [
        # ascending UTF-8 bytes, not document order
        ('{"z": 0, "A": 0, "é": 0, "\\uffff": 0, "😀": 0, "": 0, "a": 0, "aa": 0}'.encode(),
         ["", "A", "a", "aa", "z", "é", "\uffff", "😀"]),
        # escaped names sort by their text
        (b'{"\\u0062": 0, "a": 0, "c": 0}', ["a", "b", "c"]),
    ],
)
def test_member_order(payload, keys):
    assert list(meta_of(payload)) == keys


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b'{"a": 1, "a": 2}', {"a": 2}),
        (b'{"a": 1, "b": 0, "a": 2, "a": 3}', {"a": 3, "b": 0}),
        (b'{"a": 1, "\\u0061": 2}', {"a": 2}),
        (b'{"b": {"x": 1}, "a": 0, "b": [2]}', {"a": 0, "b": [2]}),
        # past the members sorted in place, and at that limit
        *[(("{" + ", ".join(f'"m{i:02}": {i}' for i in reversed(range(n))) + ', "m05": 99}').encode(),
           {f"m{i:02}": 99 if i == 5 else i for i in range(n)}) for n in (15, 16, 17, 40)],
    ],
)
def test_last_duplicate_wins(payload, expected):
    got = meta_of(payload)
    assert got == expected and list(got) == sorted(expected)


def nested(depth):
    return b"[" * depth + b"]" * depth


@pytest.mark.parametrize("depth, ok", [(126, True), (127, True), (128, False), (5000, False)])
def test_nesting_limit(depth, ok):
    assert (decode(nested(depth)) is not None) is ok
    # the document list and object take two levels
    objects = b'{"a":' * (depth - 2) + b"0" + b"}" * (depth - 2)
    assert (meta_of(objects) is not None) is ok


def test_nesting_rebuilt():
    # 2 levels for the document list and object, 125 inside the metadata
    out = meta_of(nested(125))
    depth = 0
    while out:
        out = out[0]
        depth += 1
    assert depth == 124 and out == []


# --- cross-check against the json module ------------------------------------------

plain_text = st.text(st.characters(blacklist_categories=("Cs",)))

json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | plain_text,
    lambda children: st.lists(children, max_size=5)
    | st.dictionaries(st.text(st.characters(blacklist_categories=("Cs",)), max_size=4), children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=200, deadline=None)
@given(
    meta=json_values,
    ensure_ascii=st.booleans(),
    indent=st.sampled_from([None, 0, 2, "\t", "\r\n"]),
)
def test_agrees_with_json_module(meta, ensure_ascii, indent):
    if isinstance(indent, str) and indent.strip(" \t\r\n"):
        return
    legacy = [{"id": "i", "text": "t", "metadata": meta}, 3]
    payload = json.dumps(legacy, ensure_ascii=ensure_ascii, indent=indent).encode()
    expected = [{"id": d["id"], "text": d["text"], "metadata": ordered(d.get("metadata", {}))}
                if isinstance(d, dict) else {"id": "", "text": "", "metadata": {}}
                for d in json.loads(payload)]
    assert same(decode(payload), expected)


@settings(max_examples=100, deadline=None)
@given(
    texts=st.lists(plain_text, min_size=1, max_size=6),
    picks=st.lists(st.tuples(st.integers(0, 5), plain_text, json_values), max_size=8),
)
def test_dedup_v1_agrees_with_json_module(texts, picks):
    docs = [{"id": i, "t": t % len(texts), "metadata": m} for t, i, m in picks]
    payload = json.dumps({"docs": docs, "format": "dedup_v1", "texts": texts}).encode()
    expected = [{"id": d["id"], "text": texts[d["t"]], "metadata": ordered(d["metadata"])} for d in docs]
    assert same(decode(payload), expected)


def legacy_payload(metas):
    return b"[" + b", ".join(b'{"id": "i", "text": "t", "metadata": ' + m + b"}" for m in metas) + b"]"


LONG = "x" * 300


@pytest.mark.parametrize(
    "metas",
    [
        # one name: equal, different, escaped-equal and again different values in turn
        [b'{"p": "a/b.py"}', b'{"p": "a/b.py"}', b'{"p": "a/c.py"}', b'{"p": "a/\\u0062.py"}', b'{"p": "a/b.py"}',
         b'{"p": "a/b.pz"}', b'{"p": ""}', b'{"p": ""}', b'{"p": "a/b.py"}', b'{"p": "\\u0061b"}',
         b'{"p": "\\u0062c"}'],
        # the same text under other names and at other places; a name whose value changes type
        [b'{"a": "v", "b": "v"}', b'{"b": "v", "c": "w"}', b'{"a": 1, "b": "w"}', b'{"a": "v", "b": null}',
         b'{"b": "v"}', b'{"a": [], "b": "v"}'],
        # nested objects reuse the names and places of the outer one
        [b'{"k": {"k": "in", "m": "x"}, "m": "out"}', b'{"k": "in", "m": {"k": "out"}}', b'{"k": "out", "m": "x"}'],
        # more members than places remembered
        [("{" + ", ".join(f'"n{i:02}": "{v}{i % 3}"' for i in range(24)) + "}").encode() for v in "aab"],
        # values past the length that is shared, equal and differing only at the end
        [f'{{"d": "{LONG}"}}'.encode(), f'{{"d": "{LONG}"}}'.encode(), f'{{"d": "{LONG[:-1]}y"}}'.encode()],
        # more distinct names than the table keeps, then the first ones again
        [("{" + ", ".join(f'"k{j}_{i}": "v{i % 2}"' for i in range(50)) + "}").encode() for j in range(100)]
        + [b'{"k0_0": "v0", "k0_1": "v0"}', b'{"k0_0": "v1"}'],
    ],
)
def test_metadata_values_repeated_across_documents(metas):
    payload = legacy_payload(metas)
    expected = [{"id": "i", "text": "t", "metadata": ordered(d["metadata"])} for d in json.loads(payload)]
    assert same(decode(payload), expected)
