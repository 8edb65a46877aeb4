// Byte helpers: the word-at-a-time ASCII test, ASCII lower-casing and the
// UTF-8 encoder at its length boundaries.
#include <doctest/doctest.h>

#include <string>

#include "text/bytes.hpp"
#include "text/unicode.hpp"

using namespace lvx::text;

// Lengths 1 to 70 give inputs shorter than a machine word, several words and a tail, and a single
// 0x80 byte is tried at every position, so a word-wise scan that skipped head or tail bytes would
// fail here.
TEST_CASE("a single high byte is found at any position and length") {
    for (std::size_t n = 1; n <= 70; ++n) {
        std::string s(n, 'a');
        CHECK(is_ascii(s));
        for (std::size_t at = 0; at < n; ++at) {
            s[at] = static_cast<char>(0x80);
            CAPTURE(n);
            CAPTURE(at);
            CHECK_FALSE(is_ascii(s));
            // Restoring the byte leaves exactly one high byte in the string at each later
            // position.
            s[at] = 'a';
        }
    }
    CHECK(is_ascii(""));
}

TEST_CASE("ASCII lower-casing maps A-Z only and reports non-ASCII input") {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // The output starts non-empty, so the size check shows the call overwrites it rather than
    // appending, and it still returns false for the non-ASCII bytes.
    std::string out = "stale";
    CHECK_FALSE(ascii_lower_into(out, all));
    REQUIRE(out.size() == 256);
    for (int b = 0; b < 256; ++b) {
        CAPTURE(b);
        // Only 65 to 90 gain 32; their neighbours '@' (64) and '[' (91), and bytes 128 to 255,
        // stay unchanged.
        const int expected = b >= 'A' && b <= 'Z' ? b + 32 : b;
        CHECK(static_cast<unsigned char>(out[static_cast<std::size_t>(b)]) == expected);
    }
    CHECK(ascii_lower_into(out, "Hello, World@[`{"));
    CHECK(out == "hello, world@[`{");
    std::string appended = "x";
    append_ascii_lower(appended, "AbC\xc3\x89");
    CHECK(appended == "xabc\xc3\x89");
}

TEST_CASE("the UTF-8 encoder round-trips the length boundaries") {
    // Each pair is the last code point of one encoded length and the first of the next, e.g. 0x7FF
    // takes two bytes and 0x800 three.
    const char32_t cps[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
    const std::size_t lengths[] = {1, 1, 2, 2, 3, 3, 4, 4};
    for (std::size_t i = 0; i < 8; ++i) {
        CAPTURE(static_cast<unsigned>(cps[i]));
        std::string s;
        append_utf8(s, cps[i]);
        CHECK(s.size() == lengths[i]);
        CHECK(s.size() == utf8_length(cps[i]));
        const char* p = s.data();
        CHECK(decode_utf8(p, s.data() + s.size()) == cps[i]);
        // The decoder must advance the pointer past exactly the bytes it consumed.
        CHECK(p == s.data() + s.size());
    }
}
