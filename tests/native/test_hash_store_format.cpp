// The hash store file: hex digest inputs, the sorted image (both sort paths),
// the header, and the on-disk search over windows and single reads.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "persist/hash_store_format.hpp"
#include "persist/hash_store_io.hpp"

namespace fs = std::filesystem;
namespace hs = lvx::persist::hash_store;
namespace io = lvx::persist::io;

namespace {

// The hex text of a digest made from a counter (well spread by a 64-bit mix).
std::string hex_digest(std::uint64_t i) {
    // Two rounds of a 64-bit mix give 16 hex digits each, 32 in all, the form decode_hex_digest
    // accepts; the same counter always gives the same text.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    std::uint64_t x = i;
    for (int half = 0; half < 2; ++half) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int k = 15; k >= 0; --k) out.push_back(digits[(z >> (4 * k)) & 15]);
    }
    return out;
}

// REQUIRE stops the test if the text does not decode.
hs::Entry entry_of(const std::string& hex) {
    hs::Entry e{};
    REQUIRE(hs::decode_hex_digest(hex, e));
    return e;
}

// The entries of an image, checked to be in ascending byte order.
std::vector<hs::Entry> entries_of(const std::string& image) {
    REQUIRE(image.size() >= hs::kHeaderSize);
    // The count is the bytes after the header divided by the entry size; a partial trailing entry
    // is ignored.
    const std::size_t n = (image.size() - hs::kHeaderSize) / hs::kEntrySize;
    std::vector<hs::Entry> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(out[i].data(), image.data() + hs::kHeaderSize + i * hs::kEntrySize, hs::kEntrySize);
    }
    // Entries are compared as byte arrays, so this checks lexicographic byte order.
    CHECK(std::is_sorted(out.begin(), out.end()));
    return out;
}

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        static std::atomic<int> counter{0};
        // A steady-clock stamp plus a per-process counter keeps directory names apart.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = fs::temp_directory_path() /
               ("lvx-native-hs-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const {
        const std::u8string s = (path / name).u8string();
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }
};

}  // namespace

TEST_CASE("hex digest inputs: trimmed, 32 bytes, digit pairs or '+' and a digit") {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789ABCDEF", true},
        {" \t0123456789abcdef0123456789abcdef\n", true},
        {"+1+2+3+4+5+6+7+8+9+a+b+c+d+e+f+0", true},
        {"0123456789abcdef0123456789abcde", false},    // 31 bytes
        {"0123456789abcdef0123456789abcdef0", false},  // 33 bytes
        {"0123456789abcdef0123456789abcdeg", false},
        {"0123456789abcdef0123456789abcd+f", true},    // '+' at a group's start
        {"0123456789abcdef0123456789abcde+", false},   // ... never at its end
        {"++23456789abcdef0123456789abcdef", false},
        {"0123456789abcdef 123456789abcdef", false},   // inner white space
        {"", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        hs::Entry e{};
        CHECK(hs::decode_hex_digest(c.text, e) == c.valid);
    }
    // Each "+d" group decodes to the byte with value d: "+a" gives 0x0a at index 9 and "+0" gives
    // 0x00 at index 15.
    const hs::Entry e = entry_of("+1+2+3+4+5+6+7+8+9+a+b+c+d+e+f+0");
    CHECK(e[0] == 0x01);
    CHECK(e[9] == 0x0a);
    CHECK(e[15] == 0x00);
    // Upper- and lower-case digits decode to the same bytes.
    CHECK(entry_of("0123456789ABCDEF0123456789abcdef") == entry_of("0123456789abcdef0123456789ABCDEF"));
}

TEST_CASE("the image holds the valid digests in byte order, duplicates kept") {
    std::string image;
    // Starting at 99 shows build_image sets the count itself.
    std::size_t valid = 99;
    REQUIRE(hs::build_image({}, image, valid));
    CHECK(valid == 0);
    // An empty image is the four magic bytes followed by a count of zero.
    CHECK(image == std::string("LVH1\0\0\0\0", 8));

    // Of the five texts one is invalid and dropped, and the repeated "ff…" digest is kept twice: 4
    // entries, 8 + 4 * 16 = 72 bytes.
    const std::vector<std::string> hashes{"ff" + std::string(30, '0'), "not a digest", "00" + std::string(30, 'f'),
                                          "ff" + std::string(30, '0'), "0f" + std::string(30, 'F')};
    REQUIRE(hs::build_image(hashes, image, valid));
    CHECK(valid == 4);
    CHECK(image.size() == 8 + 4 * 16);
    CHECK(hs::read_header(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()) == 4u);
    const std::vector<hs::Entry> entries = entries_of(image);
    // Ordered by first byte: 0x00, 0x0f, 0xff, 0xff.
    CHECK(entries[0] == entry_of(hashes[2]));
    CHECK(entries[1] == entry_of(hashes[4]));
    CHECK(entries[2] == entry_of(hashes[0]));
    CHECK(entries[3] == entry_of(hashes[0]));
}

TEST_CASE("large inputs (bucketed sort) come out as a plain sort of the digests") {
    std::vector<std::string> hashes;
    std::vector<hs::Entry> expected;
    for (std::uint64_t i = 0; i < 70000; ++i) {
        // i % 69000 repeats the first 1000 counters, so 70000 inputs carry duplicates and are
        // large enough for the bucketed path.
        hashes.push_back(hex_digest(i % 69000));  // some duplicates
        expected.push_back(entry_of(hashes.back()));
    }
    std::sort(expected.begin(), expected.end());
    std::string image;
    std::size_t valid = 0;
    REQUIRE(hs::build_image(hashes, image, valid));
    CHECK(valid == 70000);
    CHECK(entries_of(image) == expected);
}

TEST_CASE("the header: magic and little-endian count") {
    // The count bytes 04 03 02 01, read little-endian, give 0x01020304.
    const std::uint8_t good[8] = {'L', 'V', 'H', '1', 0x04, 0x03, 0x02, 0x01};
    CHECK(hs::read_header(good, 8) == 0x01020304u);
    CHECK_FALSE(hs::read_header(good, 7));
    const std::uint8_t bad[8] = {'L', 'V', 'H', '2', 0, 0, 0, 0};
    CHECK_FALSE(hs::read_header(bad, 8));
}

TEST_CASE("probing finds every stored digest and reports damaged files as unreadable") {
    TempDir dir;
    std::vector<std::string> hashes;
    for (std::uint64_t i = 0; i < 1000; ++i) hashes.push_back(hex_digest(i));
    std::string image;
    std::size_t valid = 0;
    REQUIRE(hs::build_image(hashes, image, valid));
    const std::string path = dir.file("store.bin");
    REQUIRE_FALSE(io::replace_file(path, image));

    // 1000 entries: the first steps read single entries, the last ones a window.
    for (const std::string& h : hashes) CHECK(hs::probe_file(path, entry_of(h)) == hs::Probe::Found);
    // Counters that were not used to build the store are expected to be reported Missing.
    for (std::uint64_t i = 1000; i < 1100; ++i) {
        CHECK(hs::probe_file(path, entry_of(hex_digest(i))) == hs::Probe::Missing);
    }
    const hs::Entry target = entry_of(hashes[0]);
    // A file that cannot be opened is Unreadable rather than Missing, so a failed read is not
    // taken as absence.
    CHECK(hs::probe_file(dir.file("absent.bin"), target) == hs::Probe::Unreadable);

    std::string empty;
    REQUIRE(hs::build_image({}, empty, valid));
    REQUIRE_FALSE(io::replace_file(dir.file("empty.bin"), empty));
    // A well-formed store with no entries reports Missing, not Unreadable.
    CHECK(hs::probe_file(dir.file("empty.bin"), target) == hs::Probe::Missing);

    // Shorter than its count says, or a wrong magic.
    REQUIRE_FALSE(io::replace_file(dir.file("short.bin"), image.substr(0, image.size() - 1)));
    // One byte short of 8 + count * 16, so the file is rejected as damaged.
    CHECK(hs::probe_file(dir.file("short.bin"), target) == hs::Probe::Unreadable);
    std::string wrong = image;
    // Byte 3 is the last magic byte, giving "LVH2", which the header check rejects.
    wrong[3] = '2';
    REQUIRE_FALSE(io::replace_file(dir.file("wrong.bin"), wrong));
    CHECK(hs::probe_file(dir.file("wrong.bin"), target) == hs::Probe::Unreadable);
    REQUIRE_FALSE(io::replace_file(dir.file("header.bin"), image.substr(0, 7)));
    // Seven bytes cannot hold the eight-byte header.
    CHECK(hs::probe_file(dir.file("header.bin"), target) == hs::Probe::Unreadable);
}
