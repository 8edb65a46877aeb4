// Prints a digest of what the platform layer's functions return on many
// pseudo-random inputs. tools/check_platforms.sh builds it twice, with the
// compiler builtins and with LVX_PLATFORM_GENERIC (the portable twins), and
// compares the two outputs.
#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace {

// Runs the platform layer's bit-count, byte-swap, 128-bit multiply, byte-search and four-lane
// float functions on pseudo-random inputs and folds every result into one 64-bit digest, which
// main prints as 16 hex digits. The generator state and the digest are shared globals, so the
// printed value depends on the exact order and number of next and mix calls. The byte search is
// also checked against std::string::find, and main returns 1 at the first disagreement without
// printing.
std::uint64_t state = 0x9e3779b97f4a7c15ULL;
// Xorshift step: each shift-xor is invertible, so a nonzero state never becomes zero.
std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::uint64_t digest = 1469598103934665603ULL;
// Each of v's eight bytes, low byte first, is xored in and then multiplied in, so byte order
// affects the digest.
void mix(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        digest ^= (v >> (8 * i)) & 0xff;
        digest *= 1099511628211ULL;
    }
}

}  // namespace

int main() {
    using namespace lvx::platform;
    for (int i = 0; i < 200000; ++i) {
        // A random shift of 0 to 63 varies the count of leading zeros, and a or b may become zero.
        const std::uint64_t a = next() >> (next() % 64), b = next() >> (next() % 64);
        // The zero-count functions only ever get nonzero input.
        if (a != 0) {
            mix(static_cast<std::uint64_t>(ctz64(a)));
            mix(static_cast<std::uint64_t>(clz64(a)));
        }
        if (static_cast<std::uint32_t>(a) != 0) {
            mix(static_cast<std::uint64_t>(ctz32(static_cast<std::uint32_t>(a))));
            mix(static_cast<std::uint64_t>(clz32(static_cast<std::uint32_t>(a))));
        }
        mix(static_cast<std::uint64_t>(popcount64(a)));
        mix(bswap32(static_cast<std::uint32_t>(b)));
        mix(bswap64(b));
        std::uint64_t hi = 0;
        mix(mul128(a, b, &hi));
        mix(hi);
        // Complementing the operands gives large values, so the high half is exercised.
        mix(mul128(~a, ~b, &hi));
        mix(hi);
        // These results are not mixed; the calls only have to compile and run.
        prefetch(&a);
        prefetch_for_write(&b);
    }
    // Byte search over small alphabets, where borders and near misses abound.
    for (int i = 0; i < 20000; ++i) {
        const int alphabet = 1 + static_cast<int>(next() % 3);
        // An empty needle is possible; find returns 0 for it, so find_bytes must return
        // hay.data().
        std::string hay(next() % 200, 'a'), needle(next() % 12, 'a');
        for (char& c : hay) c = static_cast<char>('a' + next() % alphabet);
        for (char& c : needle) c = static_cast<char>('a' + next() % alphabet);
        const char* hit = find_bytes(hay.data(), hay.size(), needle.data(), needle.size());
        const std::size_t expected = hay.find(needle);
        if ((hit == nullptr) != (expected == std::string::npos) || (hit != nullptr && static_cast<std::size_t>(hit - hay.data()) != expected)) {
            std::printf("find_bytes disagrees with std::string::find\n");
            return 1;
        }
        mix(hit == nullptr ? ~0ULL : static_cast<std::uint64_t>(hit - hay.data()));
    }
    // Four float lanes: multiply, add, compare.
    for (int i = 0; i < 20000; ++i) {
        float x[4], y[4];
        for (int l = 0; l < 4; ++l) {
            x[l] = static_cast<float>(static_cast<std::int64_t>(next() % 2001) - 1000) / 7.0f;
            y[l] = static_cast<float>(static_cast<std::int64_t>(next() % 2001) - 1000) / 3.0f;
        }
        using simd::f32x4;
        const f32x4 v = simd::load<f32x4>(x) * simd::load<f32x4>(y) + simd::splat<f32x4>(0.5f);
        float out[4];
        std::memcpy(out, &v, sizeof out);
        for (float f : out) {
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            mix(bits);
        }
        mix(simd::ge_mask(v, simd::splat<f32x4>(x[0])));
    }
    std::printf("%016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}
