// Finding symbol names in prose: the mention test's word boundaries and case
// rule, and the automaton's one-pass report.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "code/name_scan.hpp"

using lvx::code::mentioned;
using lvx::code::NameMatcher;
using lvx::code::NameScanner;

TEST_CASE("a name is mentioned between non-word bytes; case only counts after the last exact occurrence") {
    NameMatcher m;
    CHECK(mentioned("call Foo.", "Foo", m));
    CHECK(mentioned("Foo", "Foo", m));
    CHECK(mentioned("Foo_x", "Foo", m));  // '_' is not a word byte
    CHECK_FALSE(mentioned("FooBar", "Foo", m));
    CHECK(mentioned("FooBar and Foo_x", "Foo", m));  // a later exact occurrence counts
    CHECK(mentioned("see foo here", "Foo", m));      // no exact occurrence: any case
    CHECK(mentioned("Fooz then foo", "Foo", m));     // any case after the last exact one
    CHECK_FALSE(mentioned("foo then Fooz", "Foo", m));  // ... but not before it
    CHECK_FALSE(mentioned("short", "longer name", m));
    CHECK_FALSE(mentioned("anything", "", m));
}

TEST_CASE("the automaton reports each name once, in any ASCII case, at word boundaries") {
    NameScanner scanner({"parse", "parser", "load_data"});
    std::vector<std::uint32_t> seen;
    scanner.scan("The Parser calls LOAD_DATA; parse, parse again.", [&](std::uint32_t p) { seen.push_back(p); });
    CHECK(seen == std::vector<std::uint32_t>{1, 2, 0});
    seen.clear();
    scanner.scan("parsers reparse xload_data", [&](std::uint32_t p) { seen.push_back(p); });
    CHECK(seen.empty());
}
