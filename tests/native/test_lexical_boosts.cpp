// Lexical boosts of code hits: file stems, the name terms, the capped text
// term, the method/function factor and the line-span terms at the 64-bit
// ends.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "code/lexical_core.hpp"

using lvx::code::CodeRecordFields;
using lvx::code::file_stem;
using lvx::code::LexicalScorer;

TEST_CASE("file stems") {
    struct Case {
        const char* path;
        const char* stem;
    };
    const Case cases[] = {
        {"src/auth/login.py", "login"},  {"login.test.py", "login.test"}, {"Makefile", "Makefile"},
        {"src/.bashrc", ".bashrc"},      {"src/pkg/", "pkg"},             {"src/pkg/./", "pkg"},
        {"src/..", ""},                  {"", ""},                        {"/", ""},
        {"a//b.rs//", "b"},              {"archive.", "archive"},         {"./x.md", "x"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.path);
        CHECK(file_stem(c.path) == c.stem);
    }
}

TEST_CASE("the name, stem, text, kind and span terms add up in order") {
    LexicalScorer scorer({"Ignored", "login", "login", "auth.login", "session", "token", "abc"});
    // The tokens are taken as given (the caller lower-cases them).
    CHECK(scorer.has_tokens());

    struct Case {
        CodeRecordFields record;
        double expected;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {{"", "", "", "", {}, {}}, 0.0},
        // Symbol equal to a token; stem "auth" is no token but "auth.login" is.
        {{"login", "class", "src/Auth.py", "", {}, {}}, 1.0 + 1.0},
        // Contained long token only; a method multiplies a positive score.
        {{"login_view", "method", "views.py", "", {}, {}}, 0.5 * 1.1},
        // Stem term (lower-cased stem), short tokens never count in the text,
        // repeated tokens count once.
        {{"", "", "LOGIN.rs", "abc abc session session", {}, {}}, 0.4 + std::min(1 * 0.08, 0.32)},
        // A zero score is not multiplied; the span term still applies.
        {{"other", "function", "x.py", "", 1, 20}, 0.0 + 0.05},
        {{"other", "", "x.py", "", 10, 90}, 0.02},
        {{"other", "", "x.py", "", 10, 91}, 0.0},
        // Spans at the ends of the 64-bit range neither wrap nor overflow.
        {{"other", "", "x.py", "", min, max}, 0.0},
        {{"other", "", "x.py", "", max, min}, 0.05},
        {{"login", "function", "auth.py", "LOGIN Session TOKEN", 5, 5},
         (((1.0 + 1.0) + std::min(3 * 0.08, 0.32)) * 1.1) + 0.05},
    };
    for (const Case& c : cases) {
        CAPTURE(c.record.symbol);
        CAPTURE(c.record.path);
        CHECK(scorer.score(c.record) == c.expected);
    }
}

TEST_CASE("the text term is capped at four distinct tokens and counted per record") {
    LexicalScorer scorer({"alpha", "bravo", "charlie", "delta", "echo"});
    const CodeRecordFields all{"", "", "", "echo delta charlie bravo alpha alpha", {}, {}};
    CHECK(scorer.score(all) == std::min(4 * 0.08, 0.32));
    const CodeRecordFields one{"", "", "", "ALPHA", {}, {}};
    CHECK(scorer.score(one) == std::min(1 * 0.08, 0.32));  // the previous record's finds are forgotten
    // Non-ASCII text is lower-cased in full ("Ä" -> "ä").
    LexicalScorer umlaut({"\xc3\xa4rger"});
    CHECK(umlaut.score({"", "", "", "\xc3\x84RGER", {}, {}}) == 0.08);
    CHECK_FALSE(LexicalScorer({}).has_tokens());
}
