"""extract_code_query_tokens: worked examples and a differential test against
a model built on the `regex` package with the same explicit word class."""
import inspect

import pytest
import regex
from hypothesis import given, settings, strategies as st

import lorvex_native as ln
from models.code import W, query_tokens as model
from unicode_versions import comparable_code_points, skip_note

# Code points on which the interpreter's Unicode version and the module's agree.
COMPARABLE = frozenset(comparable_code_points()[0])


def tokens(query):
    result = ln.extract_code_query_tokens(query)
    assert isinstance(result, list)
    assert len(result) == len(set(result)), "each token occurs once"
    return set(result)


@pytest.mark.parametrize(
    "query, expected",
    [
        (
            "where is parseXMLRequest in auth/login_handler.py",
            {"where", "parsexmlrequest", "parse", "request", "auth", "login_handler", "login", "handler", "py",
             "login_handler.py"},
        ),
        ("", set()),
        ("a b c", set()),
        ("?! ... ()", set()),
        ("x.h", {"x"}),
        ("Foo.TSX", {"foo", "tsx", "foo.tsx"}),
        ("foo.tsx", {"foo", "tsx", "foo.tsx"}),
        ("file.pyc", {"file", "pyc", "file.pyc"}),
        ("data.json5", {"data", "json5", "data.json5"}),
        ("foo.bar.baz", {"foo", "bar", "foo.bar"}),
        ("os.path", {"os", "path", "os.path"}),
        ("MAX_RETRY_COUNT", {"max_retry_count", "max", "retry", "count"}),
        ("__init__", {"__init__", "init"}),
        ("XMLParser", {"xmlparser", "parser"}),
        ("utf8Decoder", {"utf8decoder", "utf8", "decoder"}),
        ("9lives_here", set()),  # an identifier cannot start with a digit
        ("_9abc", {"_9abc", "9abc", "abc"}),  # snake piece keeps the digit
        ("éfoo_bar", set()),  # no boundary between é and f
        ("éfoo.py", {"éfoo"}),
        ("Données.py", {"données", "py", "données.py"}),
        ("ΣΑΣ.md", {"σας"}),  # full lower-casing with the final sigma
        ("a.py.md", {"a", "py", "md", "py.md"}),  # stems and qualified names scan independently
        ("x.h.md", {"x"}),  # the extension is consumed: no stem "h"
        ("foo‿bar.rs", {"foo‿bar", "rs", "foo‿bar.rs"}),  # U+203F is connector punctuation
        ("does work how", {"does", "work"}),
        ("parse parse Parse", {"parse"}),
        (" ".join(f"Name{i} name{i}" for i in range(40)), {f"name{i}" for i in range(40)}),
    ],
)
def test_examples(query, expected):
    assert tokens(query) == expected


def test_signature_and_errors():
    assert str(inspect.signature(ln.extract_code_query_tokens)) == "(query)"
    assert "frozenset" in ln.extract_code_query_tokens.__doc__
    assert tokens(query="foo.bar") == {"foo", "bar", "foo.bar"}
    with pytest.raises(TypeError, match=r"^argument 'query': 'bytes' object cannot be converted to 'PyString'$"):
        ln.extract_code_query_tokens(b"foo.py")
    with pytest.raises(UnicodeEncodeError):
        ln.extract_code_query_tokens("foo\ud800.py")


FRAGMENTS = [
    "foo", "Bar", "parseXML", "Request", "MAX", "_", "__", ".", ".", " ", "/", "py", "tsx", "ts", "json5", "md", "h",
    "x", "9", "٣", "é", "e\u0301", "\u200d", "\u203f", "Σ", "İ", "données", "日本", "-", "(", ")", "utf8", "a1b2",
]
queries = st.one_of(
    st.lists(st.sampled_from(FRAGMENTS), max_size=12).map("".join),
    # Characters assigned in the interpreter's Unicode data (older than or
    # equal to the module's), so that both sides classify them alike.
    st.text(st.characters(blacklist_categories=("Cs", "Cn")).filter(lambda c: ord(c) in COMPARABLE), max_size=30),
    st.text(st.sampled_from("aZ_0.é\u0301\u200c‿ /py"), max_size=30),
)


@settings(max_examples=300, deadline=None)
@given(queries)
def test_matches_regex_model(query):
    assert tokens(query) == model(query)


def test_word_class_agrees_with_model():
    # Every assigned character, alone before ".py", is a stem exactly when it
    # is a word character of the model.
    word = regex.compile(W)
    cps, differ, unassigned = comparable_code_points(0x30000)
    print(f"\n{skip_note(differ, unassigned)}")
    for cp in cps:
        c = chr(cp)
        if c == ".":
            continue
        assert bool(ln.extract_code_query_tokens(c + ".py")) == bool(word.match(c)), hex(cp)
