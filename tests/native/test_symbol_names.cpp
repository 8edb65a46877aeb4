// Symbol-name matching: the substring test on both sides of its short-text
// cut-off, the two names' scores, and the symbol index's phases, ranking and
// cut.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "code/symbol_names.hpp"

using lvx::code::contains;
using lvx::code::Field;
using lvx::code::Hit;
using lvx::code::score_names;
using lvx::code::SymbolNameIndex;
using Tokens = std::vector<std::string>;

namespace {

struct Expected {
    std::uint64_t position;
    double score;
    Field field;
};

void check_hits(const std::vector<Hit>& hits, const std::vector<Expected>& expected) {
    REQUIRE(hits.size() == expected.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        CAPTURE(i);
        CHECK(hits[i].position == expected[i].position);
        CHECK(hits[i].score == expected[i].score);
        CHECK(hits[i].field == expected[i].field);
    }
}

}  // namespace

TEST_CASE("substring test, short and long texts") {
    struct Case {
        std::string haystack;
        std::string needle;
        bool found;
    };
    const std::string long_text = std::string(100, 'a') + "needle" + std::string(100, 'b');
    const Case cases[] = {
        {"parse_config", "", true},
        {"", "x", false},
        {"parse_config", "config", true},
        {"parse_config", "parse", true},
        {"parse_config", "parse_config", true},
        {"parse_config", "parse_configs", false},
        {"pxrse", "parse", false},  // first and last bytes agree, the middle does not
        {long_text, "needle", true},
        {long_text, "needles", false},
        {long_text, std::string(100, 'a') + "n", true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.haystack);
        CAPTURE(c.needle);
        CHECK(contains(c.haystack, c.needle) == c.found);
    }
}

TEST_CASE("a record's names: equal beats contained, the last setting name is the field") {
    struct Case {
        const char* symbol;
        const char* qualified;
        Tokens tokens;
        double score;
        Field field;
    };
    const Case cases[] = {
        {"load", "store.load", {"load"}, 1.0, Field::SymbolName},
        {"load", "store.load", {"store.load"}, 1.0, Field::QualifiedName},
        // Both contain the token: the qualified name, tested second, confirms 0.6.
        {"loader", "store.loader", {"load"}, 0.6, Field::QualifiedName},
        // A later contained token does not undo an equal one.
        {"load", "store.loader", {"load", "oad"}, 1.0, Field::SymbolName},
        // An equal name found later still wins.
        {"loader", "x.loader", {"oad", "loader"}, 1.0, Field::SymbolName},
        {"", "", {"load"}, 0.0, Field::SymbolName},
        {"", "store.load", {"store"}, 0.6, Field::QualifiedName},
        {"save", "store.save", {"load"}, 0.0, Field::SymbolName},
    };
    for (const Case& c : cases) {
        CAPTURE(c.symbol);
        const auto s = score_names(c.symbol, c.qualified, c.tokens);
        CHECK(s.score == c.score);
        CHECK(s.field == c.field);
    }
}

TEST_CASE("the index: exact names first, then contained names in position order, cut at top_k") {
    SymbolNameIndex index;
    index.add(0, "parse", "io.parse");
    index.add(3, "", "");  // no names: not an entry
    index.add(4, "parser", "io.parser");
    index.add(7, "render", "ui.render");
    index.add(9, "parse", "");
    index.finish();

    check_hits(index.search({"parse"}, 10), {{0, 1.0, Field::SymbolName},
                                             {9, 1.0, Field::SymbolName},
                                             {4, 0.6, Field::SymbolName}});
    check_hits(index.search({"ui.render", "parse"}, 10), {{7, 1.0, Field::QualifiedName},
                                                          {0, 1.0, Field::SymbolName},
                                                          {9, 1.0, Field::SymbolName},
                                                          {4, 0.6, Field::SymbolName}});
    // Found only in the qualified name; a match straddling two names counts for neither.
    check_hits(index.search({"io.p"}, 10), {{0, 0.6, Field::QualifiedName}, {4, 0.6, Field::QualifiedName}});
    CHECK(index.search({"parseparser"}, 10).empty());
    CHECK(index.search({"rio"}, 10).empty());  // "parser" + "io.parser" back to back
    // The cut keeps the best; enough exact hits skip the substring phase.
    check_hits(index.search({"parse"}, 2), {{0, 1.0, Field::SymbolName}, {9, 1.0, Field::SymbolName}});
    CHECK(index.search({"parse"}, 0).empty());
    CHECK(index.search({"nothing"}, 5).empty());
}
