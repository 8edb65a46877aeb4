// White space, trimming, UTF-8 decoding and lower-casing of the Unicode layer,
// and the tokenizer built on them.
#include <doctest/doctest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lexical/tokenize.hpp"
#include "text/unicode.hpp"

using namespace lvx;

namespace {

std::string utf8(char32_t cp) {
    std::string s;
    text::append_utf8(s, cp);
    return s;
}

// The tokenizer on ASCII text, a byte at a time.
std::vector<std::string> reference_tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// for_each_token's tokens, each checked to lie in the buffer with
// kTokenSlack readable bytes after it. The buffer is shared across calls so
// that what an earlier (longer) text left in it is there to be misread.
std::vector<std::string> streamed_tokens(const std::string& text, std::string& buffer) {
    std::vector<std::string> out;
    lexical::for_each_token(text, buffer, [&](std::string_view token) {
        CHECK(token.data() >= buffer.data());
        CHECK(token.data() + token.size() + lexical::kTokenSlack <= buffer.data() + buffer.size());
        out.emplace_back(token);
    });
    return out;
}

}  // namespace

TEST_CASE("White_Space is exactly the 25 listed code points") {
    const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
    std::size_t count = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        const bool ws = text::is_white_space(cp);
        if (ws != (expected.count(cp) != 0)) FAIL_CHECK("code point " << static_cast<unsigned>(cp));
        if (ws) {
            // The byte-level test agrees with the code-point test.
            const std::string s = utf8(cp);
            CHECK(text::white_space_at(s.data(), s.data() + s.size()) == s.size());
        }
        count += ws;
    }
    CHECK(count == 25);
    for (const char32_t cp : {0x1C, 0x1D, 0x1E, 0x1F, 0x200B, 0xFEFF}) {
        const std::string s = utf8(cp);
        CHECK(text::white_space_at(s.data(), s.data() + s.size()) == 0);
    }
}

TEST_CASE("trimming and splitting at white space") {
    CHECK(text::trim_white_space("\u3000 abc\n\u0085") == "abc");
    CHECK(text::trim_white_space("\x1c" "abc ") == "\x1c" "abc");
    CHECK(text::trim_white_space(" \t\u2029") == "");
    std::vector<std::string> pieces;
    text::split_white_space("  a\u00a0bc\u200bd\u3000 e\x1f ", [&](std::string_view p) { pieces.emplace_back(p); });
    CHECK(pieces == std::vector<std::string>{"a", "bc\u200bd", "e\x1f"});
    CHECK(text::collapse_white_space("\ta \u2003 b\n") == "a b");
}

TEST_CASE("UTF-8 decoding yields U+FFFD for malformed bytes and moves one byte") {
    const std::string s = "\xC0\x80" "a\xE2\x82" "b\xF0\x9F\x98\x80";
    const char* p = s.data();
    const char* const end = p + s.size();
    std::vector<char32_t> got;
    while (p < end) got.push_back(text::decode_utf8(p, end));
    CHECK(got == std::vector<char32_t>{0xFFFD, 0xFFFD, U'a', 0xFFFD, 0xFFFD, U'b', 0x1F600});
    const std::string truncated = "\xF0\x9F\x98";
    p = truncated.data();
    CHECK(text::decode_utf8(p, truncated.data() + truncated.size()) == 0xFFFD);
    CHECK(p == truncated.data() + 1);
}

TEST_CASE("full lower-case mapping") {
    CHECK(text::to_lower("ABC xyz") == "abc xyz");
    CHECK(text::to_lower("\u0130") == "i\u0307");               // multi-character mapping
    CHECK(text::to_lower("\u03a3\u0391\u03a3") == "\u03c3\u03b1\u03c2");  // final sigma
    CHECK(text::to_lower("\u03a3") == "\u03c3");                 // alone: not final
    CHECK(text::to_lower("\u0391\u03a3 \u0392") == "\u03b1\u03c2 \u03b2");
    CHECK(text::to_lower("\u1e9e\u00c9\u0401") == "\u00df\u00e9\u0451");
}

TEST_CASE("tokenize lower-cases and splits at white space") {
    CHECK(lexical::tokenize("  Hello\u3000W\u00d6RLD\tx ") == std::vector<std::string>{"hello", "w\u00f6rld", "x"});
    CHECK(lexical::tokenize(" \u2028 ").empty());
}

TEST_CASE("the tokenizer's 64-byte step: vector (SSE2, AVX2) and word-at-a-time forms agree on every byte and lane") {
    // Each ASCII byte in each of the 64 lanes, with neighbours that change
    // from lane to lane, against a byte-by-byte reference.
    char in[64], vec_out[64], word_out[64];
    for (unsigned c = 0; c < 0x80; ++c) {
        for (unsigned lane = 0; lane < 64; ++lane) {
            for (unsigned i = 0; i < 64; ++i) in[i] = static_cast<char>((c * 7 + i * 13 + lane) % 0x80);
            in[lane] = static_cast<char>(c);
            std::uint64_t expected_ws = 0;
            char expected[64];
            for (unsigned i = 0; i < 64; ++i) {
                const auto b = static_cast<unsigned char>(in[i]);
                expected[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
                if (b == ' ' || (b >= 0x09 && b <= 0x0D)) expected_ws |= std::uint64_t{1} << i;
            }
            std::uint64_t high_vec = 0, high_word = 0;
            const std::uint64_t ws_vec = lexical::detail::ascii_block64(in, vec_out, high_vec);
            const std::uint64_t ws_word = lexical::detail::ascii_block64_words(in, word_out, high_word);
            REQUIRE((high_vec & lexical::detail::kHigh) == 0);
            REQUIRE((high_word & lexical::detail::kHigh) == 0);
            REQUIRE(ws_vec == expected_ws);
            REQUIRE(ws_word == expected_ws);
            REQUIRE(std::memcmp(vec_out, expected, 64) == 0);
            REQUIRE(std::memcmp(word_out, expected, 64) == 0);
#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
            if (platform::x86_features().avx2) {
                char avx2_out[64];
                std::uint64_t high_avx2 = 0;
                REQUIRE(platform::ascii_lower_ws64_avx2(in, avx2_out, high_avx2) == expected_ws);
                REQUIRE((high_avx2 & lexical::detail::kHigh) == 0);
                REQUIRE(std::memcmp(avx2_out, expected, 64) == 0);
            }
#endif
        }
    }
    // Any byte of 0x80 or above, in any lane, is reported by both forms.
    for (unsigned c = 0x80; c < 0x100; ++c) {
        for (unsigned lane = 0; lane < 64; ++lane) {
            std::memset(in, 'a', sizeof in);
            in[lane] = static_cast<char>(c);
            std::uint64_t high_vec = 0, high_word = 0;
            lexical::detail::ascii_block64(in, vec_out, high_vec);
            lexical::detail::ascii_block64_words(in, word_out, high_word);
            REQUIRE((high_vec & lexical::detail::kHigh) != 0);
            REQUIRE((high_word & lexical::detail::kHigh) != 0);
#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
            if (platform::x86_features().avx2) {
                std::uint64_t high_avx2 = 0;
                platform::ascii_lower_ws64_avx2(in, vec_out, high_avx2);
                REQUIRE((high_avx2 & lexical::detail::kHigh) != 0);
            }
#endif
        }
    }
}

TEST_CASE("the tokenizer cuts ASCII text like a byte-by-byte split at every block edge") {
    std::string buffer;
    std::vector<std::string> texts = {
        "",
        " ",
        "a",
        std::string(63, ' '),
        std::string(64, '\t'),
        std::string(65, '\n'),
        std::string(200, 'Q'),                                  // one token across four blocks
        " " + std::string(200, 'q') + " ",
        std::string(63, 'x') + "\v" + std::string(64, 'y'),     // a white byte ending a block
        std::string(64, 'x') + "\f" + std::string(63, 'y'),     // ... and starting one
        "a\tB\nc\vD\fe\rF g\x1fh\x7fi",                     // the six white bytes and two that are not
    };
    // Runs of single-byte tokens: 64 edges in a block, the most there can be.
    for (const std::size_t n : {63, 64, 65, 128, 129, 520, 1031}) {
        std::string alternating;
        for (std::size_t i = 0; i < n; ++i) alternating += i % 2 ? ' ' : static_cast<char>('A' + i % 26);
        texts.push_back(alternating);
        texts.push_back(" " + alternating);
    }
    // One white byte among letters, and one letter among white bytes, at
    // every position near a block edge, for lengths around the edges.
    for (const std::size_t n : {1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 576}) {
        for (std::size_t at = 0; at < n; ++at) {
            if (at % 64 > 2 && at % 64 < 61 && at + 2 < n) continue;
            std::string letters(n, 'a'), blanks(n, ' ');
            letters[at] = ' ';
            blanks[at] = 'Z';
            texts.push_back(letters);
            texts.push_back(blanks);
            if (at + 1 < n) {
                blanks[at + 1] = 'z';  // a two-byte token, across the edge when at % 64 == 63
                texts.push_back(blanks);
            }
        }
    }
    for (const std::string& text : texts) {
        CAPTURE(text);
        CAPTURE(text.size());
        CHECK(streamed_tokens(text, buffer) == reference_tokens(text));
    }
}

TEST_CASE("the tokenizer agrees with a byte-by-byte split on random white-space patterns") {
    std::mt19937_64 rng(20240613);
    std::string buffer;
    const char white[] = {' ', ' ', ' ', '\t', '\n', '\v', '\f', '\r'};
    for (int round = 0; round < 3000; ++round) {
        // Texts up to a few blocks long, each with its own density of white
        // space (from none to nearly all) and of upper-case letters.
        const std::size_t n = rng() % 400;
        const unsigned white_per_256 = static_cast<unsigned>(rng() % 257);
        std::string text(n, ' ');
        for (char& c : text) {
            if (rng() % 256 < white_per_256) {
                c = white[rng() % sizeof white];
            } else {
                c = static_cast<char>(0x21 + rng() % 0x5F);  // printable, not white
            }
        }
        CAPTURE(text);
        CHECK(streamed_tokens(text, buffer) == reference_tokens(text));
    }
}

TEST_CASE("white-space, high and lead bits of any bytes: vector and word-at-a-time forms agree on every byte and lane") {
    char in[64];
    for (unsigned c = 0; c < 0x100; ++c) {
        for (unsigned lane = 0; lane < 64; ++lane) {
            for (unsigned i = 0; i < 64; ++i) in[i] = static_cast<char>((c * 7 + i * 37 + lane * 3) % 0x100);
            in[lane] = static_cast<char>(c);
            std::uint64_t expected_ws = 0, expected_high = 0, expected_leads = 0;
            for (unsigned i = 0; i < 64; ++i) {
                const auto b = static_cast<unsigned char>(in[i]);
                if (b == ' ' || (b >= 0x09 && b <= 0x0D)) expected_ws |= std::uint64_t{1} << i;
                if (b >= 0x80) expected_high |= std::uint64_t{1} << i;
                if (b == 0xC2 || (b >= 0xE1 && b <= 0xE3)) expected_leads |= std::uint64_t{1} << i;
            }
            std::uint64_t high_vec = 0, high_word = 0, leads_vec = 0, leads_word = 0;
            REQUIRE(lexical::detail::white_space_bits64(in, high_vec, leads_vec) == expected_ws);
            REQUIRE(lexical::detail::white_space_bits64_words(in, high_word, leads_word) == expected_ws);
            REQUIRE(high_vec == expected_high);
            REQUIRE(high_word == expected_high);
            REQUIRE(leads_vec == expected_leads);
            REQUIRE(leads_word == expected_leads);
        }
    }
}

// The tokenizer on any text: full lower-casing, then a split at white space.
std::vector<std::string> unicode_reference_tokens(const std::string& text) {
    std::vector<std::string> out;
    text::split_white_space(text::to_lower(text), [&](std::string_view token) { out.emplace_back(token); });
    return out;
}

TEST_CASE("the tokenizer cuts text with non-ASCII bytes like full lower-casing and a split, at every block edge") {
    // Pieces: ASCII letters and white space, white-space characters of two
    // and three bytes, other characters of two to four bytes (some with
    // lower-case forms of other lengths); in half the texts also bytes that
    // are not UTF-8: stray continuation bytes and first bytes followed by
    // white space, which a character step passes over.
    const std::vector<std::string> characters = {
        "a", "Q", "z9", " ", "\t", "\n", "\r", "\x0b", "\x0c", "  ",
        "\xc2\xa0", "\xc2\x85", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xaf",
        "\xe2\x81\x9f", "\xe3\x80\x80",
        "\xc3\x96", "\xc3\xa9", "\xce\xa3", "\xc4\xb0", "\xe2\x84\xaa", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
        "\xe2\x80\x8b", "\xc2\xa1", "\xe1\x9a\x81", "\xe3\x80\x81", "\xd0\x96", "\xd0\xb6",
    };
    const std::vector<std::string> malformed = {
        "\x80", "\xbf", "\xc3", "\xe2", "\xe2\x80", "\xf0", "\xff", "\xc3 ", "\xe2  ", "\xf0\t\n ", "\xc2\x20",
        "\xc0\xa0", "\xed\xa0\x80",
    };
    std::mt19937_64 rng(20261213);
    std::string buffer;
    for (int round = 0; round < 6000; ++round) {
        // Up to a few blocks, with an ASCII run first of any length so that
        // the pieces fall across block edges at every offset.
        std::string text(rng() % 130, 'x');
        if (rng() % 2 == 0) {
            for (char& c : text) c = rng() % 3 == 0 ? ' ' : 'B';
        }
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            const bool bad = round % 2 == 1 && rng() % 8 == 0;
            text += bad ? malformed[rng() % malformed.size()] : characters[rng() % characters.size()];
        }
        if (rng() % 4 == 0) text += std::string(rng() % 70, 'y');
        CAPTURE(text);
        CHECK(streamed_tokens(text, buffer) == unicode_reference_tokens(text));
    }
}

TEST_CASE("a byte above 0x7F anywhere sends the whole text through full lower-casing") {
    std::string buffer;
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const std::string long_ascii = std::string(70, 'B');
    const Case cases[] = {
        {"\xc3\x89" "COLE x", {"\xc3\xa9" "cole", "x"}},
        // The non-ASCII byte in a later block: earlier ASCII blocks give no token of their own.
        {long_ascii + " A\xc3\x96", {std::string(70, 'b'), "a\xc3\xb6"}},
        {std::string(64, ' ') + "x\xc2\xa0Y", {"x", "y"}},  // no-break space splits here
        {"a\xe3\x80\x80" + std::string(100, 'C'), {"a", std::string(100, 'c')}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        CHECK(streamed_tokens(c.text, buffer) == c.expected);
    }
}
