#include "lexical/tokenize.hpp"

#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"

namespace lvx::lexical {

namespace detail {

bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t any = 0;
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        any |= w[0] | w[1] | w[2] | w[3];
    }
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        any |= w;
    }
    for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
    return (any & 0x8080808080808080ULL) == 0;
}

std::size_t lower_with_slack(std::string_view text, std::string& buffer) {
    buffer.clear();
    buffer.reserve(text.size() + kTokenSlack);
    text::append_lower(buffer, text);
    const std::size_t n = buffer.size();
    buffer.append(kTokenSlack, '\0');
    return n;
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
