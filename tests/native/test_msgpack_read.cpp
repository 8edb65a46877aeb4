// The MessagePack byte walk: marker table, nesting budget, truncation and
// UTF-8 checks, without the interpreter.
#include <doctest/doctest.h>

#include <string>

#include "persist/msgpack_read.hpp"

using namespace lvx::msgpack;

namespace {

// Each listed value becomes one char, so a test can spell out raw bytes.
std::string bytes(std::initializer_list<unsigned> b) {
    std::string s;
    for (unsigned c : b) s.push_back(static_cast<char>(c));
    return s;
}

// 0x91 heads an array of one element, so depth copies wrap inner in that many nested one-element
// arrays.
std::string nested_arrays(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '\x91') + inner;
}

}  // namespace

TEST_CASE("every marker class reads as its type, and skipping consumes exactly one value") {
    struct Case {
        std::string data;
        Type type;
    };
    const Case cases[] = {
        {bytes({0x7f}), Type::Integer},
        {bytes({0xe0}), Type::Integer},
        {bytes({0x80}), Type::Map},
        {bytes({0x90}), Type::Array},
        {bytes({0xa1, 'x'}), Type::String},
        {bytes({0xc0}), Type::Nil},
        {bytes({0xc1}), Type::Nil},
        {bytes({0xc3}), Type::Boolean},
        {bytes({0xc4, 1, 0}), Type::Binary},
        {bytes({0xc7, 1, 5, 0}), Type::Extension},
        {bytes({0xca, 0, 0, 0, 0}), Type::Float32},
        {bytes({0xcb, 0, 0, 0, 0, 0, 0, 0, 0}), Type::Float64},
        {bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 1}), Type::Integer},
        {bytes({0xd4, 1, 0}), Type::Extension},
        {bytes({0xd9, 1, 'x'}), Type::String},
        {bytes({0xdc, 0, 1, 0xc0}), Type::Array},
        {bytes({0xdf, 0, 0, 0, 1, 1, 2}), Type::Map},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<unsigned>(static_cast<unsigned char>(c.data[0])));
        // The trailing 0x01 byte lets remaining() show that skip stopped exactly at the value's
        // end.
        const std::string followed = c.data + "\x01";
        Cursor cur(followed);
        // peek is called twice and skip still consumes the whole value afterwards, so peek leaves
        // the cursor in place. Every proper prefix is then checked, from the empty one up.
        REQUIRE(cur.peek().has_value());
        CHECK(*cur.peek() == c.type);
        CHECK(cur.skip(kBudget));
        CHECK(cur.remaining() == 1);
        // Cut anywhere, the value no longer reads.
        for (std::size_t cut = 0; cut < c.data.size(); ++cut) CHECK_FALSE(well_formed(c.data.substr(0, cut)));
    }
}

TEST_CASE("sign extension and widths of integer heads") {
    // 0xd1 heads a big-endian 16-bit signed integer. 0xff7f is 65407, and 65407 - 65536 gives
    // -129.
    const std::string data = bytes({0xd1, 0xff, 0x7f});
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    Head h;
    REQUIRE(read_head(p, p + data.size(), h));
    CHECK(h.integer.negative);
    CHECK(h.integer.i == -129);
    // 0xcf heads an unsigned 64-bit integer. All ones gives 2^64-1 with the negative flag clear.
    const std::string u = bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    p = reinterpret_cast<const std::uint8_t*>(u.data());
    REQUIRE(read_head(p, p + u.size(), h));
    CHECK_FALSE(h.integer.negative);
    CHECK(h.integer.u == ~std::uint64_t{0});
}

TEST_CASE("the nesting budget") {
    // An array costs 2 units and its element 1 more.
    CHECK(well_formed(nested_arrays(511, "\x01")));
    CHECK_FALSE(well_formed(nested_arrays(512, "\x01")));
    // Siblings share the budget left at their parent.
    const std::string deep = nested_arrays(500, "\x01");
    // 0x93 heads a three-element array. Three 500-deep branches pass because each one starts from
    // the budget left at the parent, not from what its siblings used.
    CHECK(well_formed("\x93" + deep + deep + deep));
    // Twenty extra outer levels make each branch 521 deep, past the 511 seen above.
    CHECK_FALSE(well_formed(nested_arrays(20, "\x93" + deep + deep + deep)));
    // A declared length beyond what the input can hold fails at once.
    CHECK_FALSE(well_formed(bytes({0xdd, 0xff, 0xff, 0xff, 0xff})));
    // The 0xdf map declares 2 pairs, but its 3 bytes hold one pair and a lone key.
    CHECK_FALSE(well_formed(bytes({0xdf, 0, 0, 0, 2, 1, 1, 1})));
}

TEST_CASE("UTF-8 validity") {
    CHECK(is_valid_utf8("plain ascii text longer than eight"));
    CHECK(is_valid_utf8("\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80"));
    CHECK_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    CHECK_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    CHECK_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    CHECK_FALSE(is_valid_utf8("abcdefgh\xe6\x9d"));  // truncated
    std::string_view out;
    bool valid = true;
    // 0xa2 heads a 2-byte string. 0xc3 needs a continuation byte and 0x28 is not one, so read_str
    // succeeds but clears valid.
    const std::string s = bytes({0xa2, 0xc3, 0x28});
    Cursor c(s);
    REQUIRE(c.read_str(out, valid, kBudget));
    CHECK_FALSE(valid);
}
