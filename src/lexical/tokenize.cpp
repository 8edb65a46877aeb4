#include "lexical/tokenize.hpp"

#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"

namespace lvx::lexical {

namespace detail {

std::size_t lower_with_slack(std::string_view text, std::string& buffer) {
    buffer.clear();
    buffer.reserve(text.size() + kTokenSlack);
    text::append_lower(buffer, text);
    const std::size_t n = buffer.size();
    buffer.append(kTokenSlack, '\0');
    return n;
}

namespace {

template <class Block>
LVX_ALWAYS_INLINE std::uint64_t lower_blocks(const char* in, std::size_t n, char* out, char* masks, Block block) noexcept {
    std::uint64_t high = 0;
    const std::size_t blocks = (n + 63) / 64;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t base = 64 * k;
        std::uint64_t ws;
        if (base + 64 <= n) {
            ws = block(in + base, out + base, high);
        } else {
            char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, in + base, n - base);
            ws = block(tail, out + base, high);
        }
        platform::store_le64(masks + 8 * k, ws);
    }
    return high;
}

#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
LVX_TARGET("avx2") std::uint64_t lower_blocks_avx2(const char* in, std::size_t n, char* out, char* masks) noexcept {
    return lower_blocks(in, n, out, masks, [](const char* i, char* o, std::uint64_t& h) LVX_TARGET("avx2") {
        return platform::ascii_lower_ws64_avx2(i, o, h);
    });
}
#endif

}  // namespace

std::uint64_t lower_ascii_blocks(const char* in, std::size_t n, char* out, char* masks) noexcept {
#if defined(LVX_HAVE_ASCII_BLOCK64_AVX2)
    if (platform::x86_features().avx2) return lower_blocks_avx2(in, n, out, masks);
#endif
    return lower_blocks(in, n, out, masks, [](const char* i, char* o, std::uint64_t& h) { return ascii_block64(i, o, h); });
}

}  // namespace detail

void tokenize(std::string_view text, std::string& buffer, std::vector<std::string_view>& tokens) {
    for_each_token(text, buffer, [&](std::string_view token) { tokens.push_back(token); });
}

std::vector<std::string> tokenize(std::string_view text) {
    std::string buffer;
    std::vector<std::string_view> views;
    tokenize(text, buffer, views);
    return {views.begin(), views.end()};
}

}  // namespace lvx::lexical
