// Byte tables and the mention test of the name scanner.
#include "code/name_scan.hpp"

namespace lvx::code {

const ByteTables& name_byte_tables() {
    // The tables are built once, on the first call, and shared by every later caller.
    static const ByteTables t;
    return t;
}

bool mentioned(std::string_view text, std::string_view name, NameMatcher& matcher) {
    const ByteTables& bt = name_byte_tables();
    const std::size_t n = text.size();
    const std::size_t m = name.size();
    if (m == 0 || m > n) return false;
    auto accept = [&](std::size_t start) {
        const std::size_t end = start + m;
        const bool before_ok = start == 0 || !bt.word[static_cast<unsigned char>(text[start - 1])];
        const bool after_ok = end == n || !bt.word[static_cast<unsigned char>(text[end])];
        return before_ok && after_ok;
    };
    std::size_t resume = 0;
    matcher.prepare(name, false);
    if (matcher.find_each(text, 0, [&](std::size_t start) {
            // resume ends one past the start of the last exact occurrence tried, whether or not it
            // was accepted.
            resume = start + 1;
            return accept(start);
        })) {
        return true;
    }
    // Without room for the name after resume, the case-insensitive pass can find nothing: in "Foo
    // foobar" the rejected exact "foo" at 4 moves the resume point to 5, so "Foo" at 0 is never
    // tried.
    if (resume + m > n) return false;
    matcher.prepare(name, true);
    return matcher.find_each(text, resume, accept);
}

}  // namespace lvx::code
