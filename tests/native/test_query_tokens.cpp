// Tokens of a code query: the pattern order, non-overlapping dotted matches,
// the extension list's case, non-ASCII word characters and the identifier
// pieces.
#include <doctest/doctest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "code/query_tokens_core.hpp"

using lvx::code::extract_query_tokens;

namespace {

std::vector<std::string> tokens(std::string_view query) {
    const std::deque<std::string> t = extract_query_tokens(query);
    return {t.begin(), t.end()};
}

}  // namespace

TEST_CASE("tokens come out in pattern order, each once") {
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        // Stems first, then the qualified names (which see the same runs), then identifiers.
        {"see auth/login.py and Utils.rs", {"login", "utils", "py", "login.py", "rs", "utils.rs", "auth"}},
        // Camel-case pieces: runs of capitals split letter by letter, short pieces dropped.
        {"where is parseXMLRequest in HTTPServer",
         {"where", "parsexmlrequest", "parse", "request", "httpserver", "server"}},
        {"load_user_data vs db_io_x", {"load_user_data", "load", "user", "data", "db_io_x"}},
        // A dotted match consumes its second run: "path.join" is not a second match.
        {"call os.path.join now", {"os", "path", "os.path", "call", "join"}},
        // Extensions are matched case-sensitively; a one-character stem still counts.
        {"login.py login.PY x.toml.md", {"login", "x", "py", "login.py", "toml", "md", "toml.md"}},
        // Identifiers start with [A-Za-z_]; both halves of a qualified name need two characters.
        {"Foo.exe 4abcdef ab.cd abc a.bc", {"foo", "exe", "foo.exe", "ab", "cd", "ab.cd"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.query);
        CHECK(tokens(c.query) == c.expected);
    }
}

TEST_CASE("non-ASCII letters and marks are word characters but never identifier bytes") {
    // "Café.py and ÉCOLE.md": full lower-casing of the stems; "ÉCOLE" cannot
    // start a qualified name and neither run is an ASCII identifier.
    CHECK(tokens("Caf\xc3\xa9.py and \xc3\x89" "COLE.md") ==
          std::vector<std::string>{"caf\xc3\xa9", "\xc3\xa9" "cole", "py", "caf\xc3\xa9.py"});
    // A combining mark (U+0301) continues the run.
    CHECK(tokens("a\xcc\x81" "bc.py") == std::vector<std::string>{"a\xcc\x81" "bc", "py", "a\xcc\x81" "bc.py"});
    // A non-word character (U+00B7 is punctuation here) splits runs.
    CHECK(tokens("alpha\xc2\xb7" "beta") == std::vector<std::string>{"alpha", "beta"});
}

TEST_CASE("duplicates are dropped past the small linear set") {
    std::string query;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string word = "word" + std::to_string(100 + i);
        query += word + " " + word + " ";
        expected.push_back(word);
    }
    query += "word100";
    CHECK(tokens(query) == expected);
}
