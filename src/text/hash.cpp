#include "text/hash.hpp"

#include <chrono>
#include <random>
#include <thread>

namespace lvx::text {
namespace {

// splitmix64 finaliser: spreads every input bit over the whole word.
std::uint64_t spread(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

HashKey make_key() noexcept {
    // The system's random source first. Some platforms implement
    // std::random_device deterministically or let it fail, so addresses
    // (randomised by the loader) and clocks are folded in as well.
    std::uint64_t pool[8] = {};
    try {
        std::random_device rd;
        for (std::uint64_t& w : pool) w = (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
        // Fall back on the other sources alone.
    }
    int on_stack = 0;
    const std::uint64_t extra[] = {
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&make_key)),
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
    };
    std::uint64_t acc = 0x243F6A8885A308D3ULL;
    for (std::uint64_t e : extra) acc = spread(acc ^ e);
    HashKey key{};
    for (int i = 0; i < 4; ++i) {
        acc = spread(acc ^ pool[2 * i]);
        acc = spread(acc ^ pool[2 * i + 1]);
        key.k[i] = acc;
    }
    return key;
}

}  // namespace

const HashKey& draw_hash_key() noexcept {
    static const HashKey key = make_key();
    return key;
}

}  // namespace lvx::text
