/*
 * Parses one JSON text into a flat vector of Value nodes and answers lookups on the result. The
 * Parser walks the input by recursive descent: children of every open array or object wait on a
 * shared stack and are moved into the document's node vector in one contiguous block when their
 * container closes, so a container only records the index of its first child and a count. String
 * scanning goes through one template, string_body, with three sinks: CountSink measures and
 * validates during the parse, StringSink unescapes member names into the document's buffer, and
 * BufferSink decodes escaped string values later on demand. Object members are sorted by name and
 * deduplicated at close, which lets find binary-search them.
 */
#include "persist/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "persist/decimal.hpp"
#include "platform/platform.hpp"
#include "text/unicode.hpp"

namespace lvx::persist::json {

namespace {

// Each array or object raises depth_ on entry, so the 128th nested level is rejected; this bounds
// the recursion through value, array and object.
constexpr int kMaxDepth = 127;
// Objects of at most this many members are sorted by insertion.
constexpr std::size_t kInsertionSortMembers = 16;
// Exponent digits beyond this magnitude cannot change the value: the result
// is already zero or infinite whatever the digits before it (the input would
// need 10^17 digits to compensate).
constexpr std::int64_t kExponentCap = 10'000'000'000'000'000LL;

// Only the four JSON white-space bytes count; form feed or vertical tab end the skip and then fail
// as unexpected input.
inline bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// True when none of the 8 bytes needs attention inside a string: no quote,
// no backslash, no control character, no byte >= 0x80.
inline bool plain8(const unsigned char* p) noexcept {
    // Each test relies on the zero-byte trick and is only read as a whole word: (x - k·ones) & ~x
    // & high is nonzero exactly when some byte is below k. XOR with a repeated quote or backslash
    // turns matching bytes into zero. Borrows may flag extra lanes, but only "any hit" matters
    // here. Callers guarantee 8 readable bytes.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t lt = (x - ones * 0x20) & ~x & high;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    const std::uint64_t eq = ((q - ones) & ~q & high) | ((b - ones) & ~b & high);
    return ((lt | eq | (x & high)) == 0);
}

// Byte-at-a-time form of the same test, for the tail shorter than 8 bytes.
inline bool plain_byte(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// First byte at or after p that needs attention inside a string, or end.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(LVX_HAVE_BYTE_MASK16)
    // The lowest set bit of a nonzero mask is taken as the index of the first byte to stop at
    // within the 16-byte block.
    for (; end - p >= 16; p += 16) {
        const unsigned mask = platform::mask16_equal_or_outside(p, '"', '\\', 0x20);
        if (mask != 0) return p + platform::ctz32(mask);
    }
#endif
    while (end - p >= 8 && plain8(p)) p += 8;
    while (p < end && plain_byte(*p)) ++p;
    return p;
}

// Length of the well-formed UTF-8 sequence at p (whose first byte is >= 0x80),
// or 0 when it is malformed.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
    // A lead byte of 0x80 or more can never form a valid one-byte sequence, so any advance below 2
    // is treated as malformed.
    const char* q = reinterpret_cast<const char*>(p);
    const char* const e = reinterpret_cast<const char*>(end);
    text::decode_utf8(q, e);
    const auto n = static_cast<std::size_t>(q - reinterpret_cast<const char*>(p));
    return n >= 2 ? n : 0;  // a malformed sequence advances by a single byte
}

inline int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f'. Digits are handled before this, so no other
    // byte lands in the range.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads exactly four hex digits, for example "00e9" gives 0xE9. p moves only on success.
inline bool hex4(const unsigned char*& p, const unsigned char* end, char32_t& cp) noexcept {
    if (end - p < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(p[k]);
        if (h < 0) return false;
        cp = (cp << 4) | static_cast<char32_t>(h);
    }
    p += 4;
    return true;
}

// Reads the rest of a string up to and including its closing quote,
// checking UTF-8, control characters and escapes, and hands the text to the
// sink: bytes(p, n) for literal runs, escape(cp) for each escape sequence.
template <class Sink>
bool string_body(const unsigned char*& p, const unsigned char* end, Sink& sink, bool& ascii) {
    // Each pass of the outer loop gathers one run of plain bytes and valid UTF-8, then handles the
    // byte that stopped it. The sink gets the run once, whole, before any escape that follows it,
    // so the output keeps input order. Reaching end without a closing quote fails.
    for (;;) {
        const unsigned char* const run = p;
        unsigned char c;
        for (;;) {
            p = skip_plain(p, end);
            if (p == end) return false;
            c = *p;
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(p, end);
                if (n == 0) return false;
                ascii = false;
                p += n;
                continue;
            }
            break;
        }
        if (p > run) sink.bytes(run, static_cast<std::size_t>(p - run));
        if (c == '"') {
            ++p;
            return true;
        }
        // skip_plain stops only on a quote, backslash, control byte or a byte of 0x80 or more;
        // after the first two cases, what is left is a raw control byte, which is rejected, or a
        // backslash.
        if (c < 0x20) return false;
        // Backslash.
        if (end - p < 2) return false;
        const unsigned char e = p[1];
        p += 2;
        char32_t cp;
        switch (e) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                if (!hex4(p, end, cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    char32_t low;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
                    p += 2;
                    if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                // ascii describes the unescaped text: an escape of 0x80 or more becomes multibyte
                // UTF-8.
                if (cp >= 0x80) ascii = false;
                break;
            }
            default: return false;
        }
        sink.escape(cp);
    }
}

// Measures the text.
struct CountSink {
    // n is the byte length after unescaping, for example "a\n" gives 2. escaped decides between
    // the Plain and Escaped forms.
    std::size_t n = 0;
    bool escaped = false;
    void bytes(const unsigned char*, std::size_t k) noexcept { n += k; }
    void escape(char32_t cp) noexcept {
        n += text::utf8_length(cp);
        escaped = true;
    }
};

// Appends the text to a string.
struct StringSink {
    // Appends to the referenced string; the parse points it at the document's unescaped_ buffer
    // for member names.
    std::string& out;
    void bytes(const unsigned char* p, std::size_t k) { out.append(reinterpret_cast<const char*>(p), k); }
    void escape(char32_t cp) { text::append_utf8(out, cp); }
};

// Writes the text to a buffer already sized by CountSink.
struct BufferSink {
    // out must have room for the length CountSink measured on the same bytes, and it advances past
    // each write.
    char* out;
    void bytes(const unsigned char* p, std::size_t k) noexcept {
        std::memcpy(out, p, k);
        out += k;
    }
    void escape(char32_t cp) noexcept { out += text::encode_utf8(cp, out); }
};

}  // namespace

// Single-use recursive-descent reader over one input: p_ is the cursor, stack_ holds pending
// children of all open containers, members_ is scratch for sorting, and depth_ counts open
// containers.
class Parser {
public:
    Parser(Document& doc, std::string_view input)
        : doc_(doc),
          begin_(reinterpret_cast<const unsigned char*>(input.data())),
          p_(begin_),
          end_(begin_ + input.size()) {}

    // Empty or all-white-space input fails, as does anything left after the root value.
    bool run() {
        skip_space();
        if (p_ == end_ || !value(doc_.root_)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    // Sorting these pairs leaves the Values on stack_ unmoved until the final copy.
    struct Member {
        std::string_view name;
        std::size_t index;  // position of the name node in stack_
    };

    void skip_space() noexcept {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    // After an element of an array or object: a ',' (and the white space
    // after it) sets `more`; the closing bracket `close` clears it; anything
    // else is malformed.
    bool after_element(unsigned char close, bool& more) noexcept {
        // Skipping space after the comma lets the next iteration start at a value, so "[1,]" fails
        // in value on ']'.
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
            ++p_;
            skip_space();
            more = true;
            return true;
        }
        if (*p_ != close) return false;
        ++p_;
        more = false;
        return true;
    }

    // On failure the parse fails as a whole, so the type already set by value does not matter.
    bool literal(const char* word, std::size_t n) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool value(Value& out) {
        // Precondition: p_ < end_, which each caller checks before calling.
        switch (*p_) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': return string(out);
            case 't': out.type = Type::True; return literal("true", 4);
            case 'f': out.type = Type::False; return literal("false", 5);
            case 'n': out.type = Type::Null; return literal("null", 4);
            default:
                if (*p_ == '-' || is_digit(*p_)) return number(out);
                return false;
        }
    }

    bool array(Value& out) {
        ++p_;
        if (++depth_ > kMaxDepth) return false;
        // Nested containers push above this mark and shrink back to their own mark before
        // returning, so [mark, end) holds exactly this array's elements.
        const std::size_t mark = stack_.size();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                if (p_ == end_) return false;
                Value v;
                if (!value(v)) return false;
                stack_.push_back(v);
                bool more = false;
                if (!after_element(']', more)) return false;
                if (!more) break;
            }
        }
        out.type = Type::Array;
        // Nested children were appended earlier. For example [[1,2],3] yields nodes 1, 2,
        // inner(first 0, n 2), 3, and the root gets first 2, n 2.
        out.first = doc_.nodes_.size();
        out.n = stack_.size() - mark;
        doc_.nodes_.insert(doc_.nodes_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        --depth_;
        return true;
    }

    bool object(Value& out) {
        ++p_;
        if (++depth_ > kMaxDepth) return false;
        const std::size_t mark = stack_.size();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                // A member must start with a string name.
                if (p_ == end_ || *p_ != '"') return false;
                Value name;
                if (!string(name, true)) return false;
                skip_space();
                if (p_ == end_ || *p_ != ':') return false;
                ++p_;
                skip_space();
                if (p_ == end_) return false;
                Value v;
                if (!value(v)) return false;
                // Name and value are pushed together only after both parse, which keeps the name
                // at mark + 2k and its value right after it, as close_object expects.
                stack_.push_back(name);
                stack_.push_back(v);
                bool more = false;
                if (!after_element('}', more)) return false;
                if (!more) break;
            }
        }
        out.type = Type::Object;
        out.first = doc_.nodes_.size();
        out.n = close_object(mark);
        --depth_;
        return true;
    }

    // Moves the members pending on the stack since `mark` into the document in
    // ascending name order, keeping only the last of equal names. Returns the
    // member count.
    std::size_t close_object(std::size_t mark) {
        auto& nodes = doc_.nodes_;
        // The test is strict <, so a repeated name also forces the sort path; the fast path needs
        // strictly ascending names, which already holds no duplicates.
        const std::size_t count = (stack_.size() - mark) / 2;
        bool ordered = true;
        for (std::size_t k = 1; k < count && ordered; ++k) {
            ordered = doc_.name(stack_[mark + 2 * (k - 1)]) < doc_.name(stack_[mark + 2 * k]);
        }
        if (ordered) {
            nodes.insert(nodes.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
            stack_.resize(mark);
            return count;
        }
        // members_ is shared by all objects. This call fills and consumes it without any nested
        // call, so clearing it loses nothing.
        members_.clear();
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = mark + 2 * k;
            members_.push_back(Member{doc_.name(stack_[at]), at});
        }
        // Stable: equal names stay in document order, so the last of a run is
        // the last occurrence. The few members of a typical object are sorted
        // in place, without the merge sort's buffer.
        const auto before = [](const Member& a, const Member& b) { return a.name < b.name; };
        // Moving m only past strictly greater names keeps equal names in order, as stable_sort
        // does.
        if (members_.size() <= kInsertionSortMembers) {
            for (std::size_t k = 1; k < members_.size(); ++k) {
                const Member m = members_[k];
                std::size_t j = k;
                for (; j > 0 && before(m, members_[j - 1]); --j) members_[j] = members_[j - 1];
                members_[j] = m;
            }
        } else {
            std::stable_sort(members_.begin(), members_.end(), before);
        }
        std::size_t kept = 0;
        for (std::size_t k = 0; k < members_.size(); ++k) {
            // For {"b":1,"a":2,"b":3} the sorted order is a, b(1), b(3); b(1) is skipped, two
            // members are kept, and n records 2.
            if (k + 1 < members_.size() && members_[k + 1].name == members_[k].name) continue;
            nodes.push_back(stack_[members_[k].index]);
            nodes.push_back(stack_[members_[k].index + 1]);
            ++kept;
        }
        stack_.resize(mark);
        return kept;
    }

    // A string value (name = false) or member name (name = true). Member
    // names with escapes are unescaped at once, since they are compared and
    // sorted; string values with escapes are decoded when converted.
    bool string(Value& out, bool name = false) {
        // start follows the opening quote, and offsets are counted from begin_. A name with
        // escapes is decoded by a second pass over the same, already validated bytes, so its
        // result is not checked. Its offset is the buffer size before the append.
        ++p_;  // opening quote
        const unsigned char* const start = p_;
        CountSink count;
        bool ascii = true;
        if (!string_body(p_, end_, count, ascii)) return false;
        out.type = Type::String;
        out.ascii = ascii;
        out.n = count.n;
        out.offset = static_cast<std::size_t>(start - begin_);
        out.form = count.escaped ? StrForm::Escaped : StrForm::Plain;
        if (count.escaped && name) {
            out.form = StrForm::Buffered;
            out.offset = doc_.unescaped_.size();
            const unsigned char* q = start;
            StringSink sink{doc_.unescaped_};
            string_body(q, end_, sink, ascii);
        }
        return true;
    }

    bool digits() noexcept {
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return true;
    }

    bool number(Value& out) {
        // A leading '0' is taken alone, so "01" stops after the 0 and the stray '1' then fails in
        // the caller.
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const unsigned char* const int_begin = p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        const unsigned char* const int_end = p_;
        bool integral = true;
        const unsigned char* frac_begin = nullptr;
        const unsigned char* frac_end = nullptr;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            frac_begin = p_;
            // At least one digit must follow '.', so "1." is rejected.
            if (!digits()) return false;
            frac_end = p_;
            integral = false;
        }
        std::int64_t exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exp_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
            const unsigned char* const exp_begin = p_;
            if (!digits()) return false;
            for (const unsigned char* q = exp_begin; q < p_; ++q) {
                // Digits stop accumulating once the cap is reached, so the largest value, (10^16 −
                // 1)·10 + 9, stays well below 2^63.
                if (exponent < kExponentCap) exponent = exponent * 10 + (*q - '0');
            }
            if (exp_negative) exponent = -exponent;
            integral = false;
        }
        // Only a plain integer is tried here; "1.0" and "1e2" become Double.
        if (integral) {
            std::uint64_t v = 0;
            bool fits = true;
            for (const unsigned char* q = int_begin; q < int_end; ++q) {
                const unsigned d = *q - '0';
                // v·10 + d fits exactly when v ≤ (max − d) / 10. So 18446744073709551615 fits and
                // 18446744073709551616 falls to Double.
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    fits = false;
                    break;
                }
                v = v * 10 + d;
            }
            // "-0" becomes UInt 0.
            if (fits && (!negative || v == 0)) {
                out.type = Type::UInt;
                out.u = v;
                return true;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // Magnitudes up to 2^63 are allowed. 2^63 itself maps to the minimum directly, because
            // negating it as int64 would overflow.
            if (fits && v <= kMinMagnitude) {
                out.type = Type::NegInt;
                out.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
                return true;
            }
        }
        // A null pointer means the fraction is absent and gives an empty view. Integers too large
        // for both integer types arrive here with an empty fraction and exponent 0.
        const auto view = [](const unsigned char* a, const unsigned char* b) {
            return a == nullptr ? std::string_view{}
                                : std::string_view(reinterpret_cast<const char*>(a), static_cast<std::size_t>(b - a));
        };
        out.type = Type::Double;
        out.d = decimal::to_double(view(int_begin, int_end), view(frac_begin, frac_end), exponent, negative);
        return true;
    }

    Document& doc_;
    const unsigned char* const begin_;
    const unsigned char* p_;
    const unsigned char* const end_;
    // Pending children of every open container, each container's above its own mark.
    std::vector<Value> stack_;
    std::vector<Member> members_;
    int depth_ = 0;
};

bool Document::parse(std::string_view input) {
    // Every member is reset, so a Document can be parsed again.
    input_ = input;
    nodes_.clear();
    unescaped_.clear();
    root_ = Value{};
    nodes_.reserve(input.size() / 32);  // about one value per 34 bytes in corpus payloads
    Parser parser(*this, input);
    return parser.run();
}

const Value* Document::find(const Value& object, std::string_view name) const noexcept {
    // Lower-bound search over name nodes at stride 2: lo ends at the first name not less than
    // name. For count 5, half is 2 and mid is the third member's name. Names are unique after the
    // parse, so at most one matches.
    const Value* lo = nodes_.data() + object.first;
    std::size_t count = object.n;
    while (count > 0) {
        const std::size_t half = count / 2;
        const Value* mid = lo + 2 * half;
        if (this->name(*mid) < name) {
            lo = mid + 2;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // lo may stop one member past the end when every name is smaller.
    if (lo < nodes_.data() + object.first + 2 * object.n && this->name(*lo) == name) return lo + 1;
    return nullptr;
}

void Document::write_text(const Value& v, char* out) const noexcept {
    // Plain and Buffered text is already final and is copied through name(). Escaped text is
    // decoded again from just after the opening quote, and string_body stops at the closing quote,
    // so exactly v.n bytes are written.
    if (v.form != StrForm::Escaped) {
        std::memcpy(out, name(v).data(), v.n);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(input_.data()) + v.offset;
    const auto* end = reinterpret_cast<const unsigned char*>(input_.data() + input_.size());
    BufferSink sink{out};
    bool ascii = true;
    string_body(p, end, sink, ascii);  // checked by the parse: cannot fail
}

std::string_view Document::text(const Value& v, std::string& scratch) const {
    // Plain and Buffered text is returned as a view without copying. Escaped text is returned as a
    // view of scratch, valid until scratch changes.
    if (v.form != StrForm::Escaped) return name(v);
    scratch.resize(v.n);
    write_text(v, scratch.data());
    return scratch;
}

}  // namespace lvx::persist::json
