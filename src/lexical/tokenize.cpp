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
