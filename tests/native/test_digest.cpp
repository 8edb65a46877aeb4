// MD5 and SHA-256 against published test vectors, and the accelerated
// SHA-256 block function against the portable one.
#include <doctest/doctest.h>

#include <cstdint>
#include <random>
#include <string>

#include "persist/digest.hpp"

using namespace lvx::persist;

namespace {

// The string is sized to 2n first so hex_lower can write straight into its buffer.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string out(2 * n, '\0');
    hex_lower(p, n, out.data());
    return out;
}
// The 16-byte digest and, below, the 32-byte one are rendered as lower-case hex so they compare
// against expected text.
std::string md5_hex(const std::string& s) {
    std::uint8_t d[16];
    md5(s, d);
    return hex(d, 16);
}
std::string sha256_hex(const std::string& s) {
    std::uint8_t d[32];
    sha256(s, d);
    return hex(d, 32);
}

}  // namespace

TEST_CASE("MD5 test suite of RFC 1321") {
    CHECK(md5_hex("") == "d41d8cd98f00b204e9800998ecf8427e");
    CHECK(md5_hex("a") == "0cc175b9c0f1b6a831c399e269772661");
    CHECK(md5_hex("abc") == "900150983cd24fb0d6963f7d28e17f72");
    CHECK(md5_hex("message digest") == "f96b697d7cb7938d525a2f31aaf161d0");
    CHECK(md5_hex("abcdefghijklmnopqrstuvwxyz") == "c3fcd3d76192e4007dfb496cca67e13b");
    CHECK(md5_hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
          "d174ab98d277d9f5a5611c2c9f419d9f");
    // The 80-character input is longer than a 64-byte block, so the message and its padding span
    // two blocks.
    CHECK(md5_hex(std::string(80, '0').replace(0, 80, "12345678901234567890123456789012345678901234567890"
                                                      "123456789012345678901234567890")) ==
          "57edf4a22be3c955ac49da2e2107b67a");
    // A million bytes runs the block function over many full blocks in one call.
    CHECK(md5_hex(std::string(1000000, 'a')) == "7707d6ae4e027c70eea2a935c2296f21");
}

TEST_CASE("SHA-256 vectors of FIPS 180-4") {
    CHECK(sha256_hex("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    CHECK(sha256_hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CHECK(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq") ==
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    CHECK(sha256_hex(std::string(1000000, 'a')) ==
          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_CASE("hex_lower writes two lower-case digits per byte") {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    CHECK(hex(bytes, sizeof bytes) == "000fa0ff5c");
}

TEST_CASE("accelerated SHA-256 blocks equal the portable ones") {
    // A null pointer means the accelerated path is not available, and the test then passes without
    // comparing anything.
    const detail::Sha256Blocks fast = detail::sha256_blocks_accelerated();
    if (fast == nullptr) {
        MESSAGE("no SHA instructions on this processor: portable blocks only");
        return;
    }
    // A fixed seed makes the random data and states the same on every run.
    std::mt19937_64 rng(7);
    // The counts compare single-block calls and multi-block loops, where each block's result feeds
    // the next.
    for (std::size_t nblocks : {1, 2, 3, 17}) {
        std::string data(64 * nblocks, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        std::uint32_t a[8], b[8];
        // Both states start from the same random words rather than any fixed initial value, so
        // arbitrary chaining states are covered.
        for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<std::uint32_t>(rng());
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
        detail::sha256_blocks_portable(a, p, nblocks);
        fast(b, p, nblocks);
        for (int i = 0; i < 8; ++i) CHECK(a[i] == b[i]);
    }
}
