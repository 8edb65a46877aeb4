// File layer of the hash store: the parts every system shares (error texts,
// temporary file names, path splitting). See hash_store_io.hpp.
#include "persist/hash_store_io.hpp"

#include "text/bytes.hpp"

#include <atomic>
#include <chrono>

namespace lvx::persist::io {

std::string IoError::describe() const {
    if (!failed_) return {};
    if (text_ != nullptr) return text_;
    return system_error_text(code_) + " (os error " + std::to_string(code_) + ")";
}

namespace detail {
namespace {

void append_hex32(std::string& out, std::uint32_t v) {
    for (int shift = 28; shift >= 0; shift -= 4) out += text::kHexDigits[(v >> shift) & 0xF];
}

std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// 32 bits that differ between calls in one process and, through the clock
// and an address, between processes that happen to share a process id.
std::uint32_t unique_bits() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = [] {
        static int anchor;
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        return mix64(now ^ mix64(wall) ^ reinterpret_cast<std::uintptr_t>(&anchor));
    }();
    // An odd multiplier makes the first 2^32 values of the counter distinct.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint32_t>((seed + n * 0x9e3779b97f4a7c15ull) >> 32);
}

}  // namespace

std::string temp_name_stem(std::string_view target_file_name) {
    // FNV-1a: the name only scopes the clean-up of stale files to one target;
    // two targets sharing a stem merely share that clean-up.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : target_file_name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    std::string out(kTempPrefix);
    append_hex32(out, static_cast<std::uint32_t>(h ^ (h >> 32)));
    out += '-';
    return out;
}

std::string temp_name(std::string_view target_file_name, std::uint64_t pid) {
    std::string out = temp_name_stem(target_file_name);
    out += std::to_string(pid);
    out += '-';
    append_hex32(out, unique_bits());
    out += kTempSuffix;
    return out;
}

bool is_temp_name(std::string_view entry, std::string_view stem) noexcept {
    if (entry.size() <= stem.size() + kTempSuffix.size() || entry.substr(0, stem.size()) != stem ||
        entry.substr(entry.size() - kTempSuffix.size()) != kTempSuffix) {
        return false;
    }
    // "{pid}-{8 hex digits}" in between.
    const std::string_view mid = entry.substr(stem.size(), entry.size() - stem.size() - kTempSuffix.size());
    const std::size_t dash = mid.find('-');
    if (dash == 0 || dash == std::string_view::npos || mid.size() - dash - 1 != 8) return false;
    for (std::size_t i = 0; i < mid.size(); ++i) {
        const char c = mid[i];
        const bool ok = i < dash ? (c >= '0' && c <= '9')
                        : i == dash ? true
                                    : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) return false;
    }
    return true;
}

std::size_t directory_length(std::string_view path) noexcept {
#ifdef _WIN32
    const std::size_t sep = path.find_last_of("/\\");
    if (sep == std::string_view::npos) return path.size() >= 2 && path[1] == ':' ? 2 : 0;
#else
    const std::size_t sep = path.rfind('/');
    if (sep == std::string_view::npos) return 0;
#endif
    return sep + 1;
}

}  // namespace detail
}  // namespace lvx::persist::io
