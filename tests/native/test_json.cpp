// The JSON reader: number classes, member order, and what it refuses.
#include <doctest/doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "persist/json.hpp"

using namespace lvx::persist;

// Each text is a lone number that forms the whole document. Integers up to 2^64-1 are UInt, and so
// is "-0". Negative integers down to -2^63 are NegInt. One step past either end, or any fraction
// or exponent, gives Double.
TEST_CASE("numbers are classified as unsigned, negative or double") {
    struct Case {
        const char* text;
        json::Type type;
    };
    const Case cases[] = {
        {"0", json::Type::UInt},
        {"-0", json::Type::UInt},
        {"18446744073709551615", json::Type::UInt},
        {"18446744073709551616", json::Type::Double},
        {"-1", json::Type::NegInt},
        {"-9223372036854775808", json::Type::NegInt},
        {"-9223372036854775809", json::Type::Double},
        {"1.0", json::Type::Double},
        {"1e2", json::Type::Double},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        json::Document doc;
        REQUIRE(doc.parse(c.text));
        CHECK(doc.root().type == c.type);
    }
    // One Document is reused for two parses, and root() then reflects only the latest text.
    json::Document doc;
    REQUIRE(doc.parse("18446744073709551615"));
    CHECK(doc.root().u == std::numeric_limits<std::uint64_t>::max());
    REQUIRE(doc.parse("-9223372036854775808"));
    CHECK(doc.root().i == std::numeric_limits<std::int64_t>::min());
}

TEST_CASE("doubles are correctly rounded") {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"0.1", 0.1},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"9007199254740993", 9007199254740992.0},  // halfway: to even
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"-1.5e-3", -1.5e-3},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        json::Document doc;
        REQUIRE(doc.parse(c.text));
        const json::Value& v = doc.root();
        // An integer text such as "9007199254740993" comes back as UInt, so its value reaches
        // double through the cast. It lies halfway between 2^53 and 2^53+2, and the cast rounds to
        // the even 2^53.
        const double got = v.type == json::Type::Double ? v.d : static_cast<double>(v.u);
        // Comparing bits rather than values demands exact results, and separates +0.0 from -0.0
        // for "1e-400".
        CHECK(std::memcmp(&got, &c.value, sizeof got) == 0);
    }
}

TEST_CASE("object members are sorted by name, the last of a repeated name wins") {
    json::Document doc;
    REQUIRE(doc.parse(R"({"b": 1, "a": "x\n", "\u00e9": 2, "b": 3})"));
    const json::Value& root = doc.root();
    REQUIRE(root.type == json::Type::Object);
    // The text has four pairs, but "b" appears twice, so three members remain.
    REQUIRE(root.n == 3);
    // Members come as a flat run of name, value, name, value. Member k's name sits at 2k and its
    // value at 2k+1. Byte order puts "a" (0x61) before "b" before "é" (0xc3 0xa9).
    const auto members = doc.members(root);
    CHECK(doc.name(members[0]) == "a");
    CHECK(doc.name(members[2]) == "b");
    CHECK(doc.name(members[4]) == "\u00e9");
    std::string scratch;
    CHECK(doc.text(members[1], scratch) == "x\n");
    const json::Value* b = doc.find(root, "b");
    REQUIRE(b != nullptr);
    // A value of 3 shows that the later "b" replaced the earlier one.
    CHECK(b->u == 3);
    CHECK(doc.find(root, "c") == nullptr);
}

TEST_CASE("malformed texts are refused") {
    // Each text breaks one rule: empty input, trailing comma, key without value, leading zero,
    // missing fraction digit, lone high surrogate, cut literal, trailing content, invalid UTF-8
    // byte, byte order mark, trailing comma in an object, raw control character.
    const char* bad[] = {
        "",      "[1,]",        "{\"a\"}",     "01",           "1.",        "\"\\ud800\"",
        "nul",   "[1] x",       "\"\xff\"",    "\xef\xbb\xbf[]", "{\"a\":1,}", "\"\x01\"",
    };
    for (const char* text : bad) {
        CAPTURE(text);
        json::Document doc;
        CHECK_FALSE(doc.parse(text));
    }
}

TEST_CASE("nesting is limited to 127 levels") {
    json::Document doc;
    // 127 nested arrays parse, and one more level is refused.
    CHECK(doc.parse(std::string(127, '[') + std::string(127, ']')));
    CHECK_FALSE(doc.parse(std::string(128, '[') + std::string(128, ']')));
}
