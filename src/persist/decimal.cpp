#include "persist/decimal.hpp"

#include <cmath>
#include <cstring>

#include "persist/pow10_table.hpp"

namespace lvx::persist::decimal {

namespace {

using decimal_table::kPow10;
using decimal_table::kPow10MaxQ;
using decimal_table::kPow10MinQ;

constexpr std::uint64_t kInfBits = 0x7FF0000000000000ULL;
constexpr std::uint64_t kFracMask = (std::uint64_t{1} << 52) - 1;
constexpr std::int64_t kExponentClamp = 100'000'000'000'000'000LL;  // 10^17

// Decimal exponents of the leading digit beyond which the value is certainly
// infinite (>= 1e309) or certainly rounds to zero (< 1e-325, below half of
// the smallest subnormal, 2^-1075 ~ 2.47e-324).
constexpr std::int64_t kMaxLeadExponent = 308;
constexpr std::int64_t kMinLeadExponent = -325;

// Digits kept for the exact comparison. Every halfway point between two
// doubles is a multiple of 10^-1076; with the leading digit at 10^-325 or
// above, 800 digits reach below that, so the digits dropped beyond them only
// matter as "something non-zero follows", which a final digit 1 records.
constexpr std::size_t kMaxDigits = 800;

inline double from_bits(std::uint64_t bits) noexcept {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline std::uint64_t to_bits(double d) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

inline int leading_zeros(std::uint64_t x) noexcept {  // x != 0
    int n = 0;
    if ((x >> 32) == 0) { n += 32; x <<= 32; }
    if ((x >> 48) == 0) { n += 16; x <<= 16; }
    if ((x >> 56) == 0) { n += 8; x <<= 8; }
    if ((x >> 60) == 0) { n += 4; x <<= 4; }
    if ((x >> 62) == 0) { n += 2; x <<= 2; }
    if ((x >> 63) == 0) { n += 1; }
    return n;
}

// Full 64 x 64 -> 128-bit product from 32-bit halves.
inline void mul_128(std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) noexcept {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// floor(log2(10^q)) for q in the table's range.
inline std::int64_t log2_pow10(std::int64_t q) noexcept { return (217706 * q) >> 16; }

// The significant digits of the number: the integer digits after their
// leading zeros, then the fraction digits (also after leading zeros when the
// integer part is all zeros), seen as one sequence.
struct Digits {
    std::string_view a, b;
    std::size_t n;
    char operator[](std::size_t i) const noexcept { return i < a.size() ? a[i] : b[i - a.size()]; }
};

// Eisel-Lemire: the double nearest to w * 10^q (w != 0, q within the table),
// or false when the 128-bit product cannot settle the rounding, or when the
// result is subnormal or infinite (left to the exact path).
bool eisel_lemire(std::uint64_t w, std::int64_t q, std::uint64_t& bits) noexcept {
    const int clz = leading_zeros(w);
    w <<= clz;
    const std::uint64_t* t = kPow10[q - kPow10MinQ];
    std::uint64_t xhi, xlo;
    mul_128(w, t[0], xhi, xlo);
    // The table entries are truncated: the exact product lies in [x, x + w)
    // in units of the low word. Only a carry into the kept bits matters.
    if ((xhi & 0x1FF) == 0x1FF && xlo + w < w) {
        std::uint64_t yhi, ylo;
        mul_128(w, t[1], yhi, ylo);
        std::uint64_t mhi = xhi;
        const std::uint64_t mlo = xlo + yhi;
        if (mlo < xlo) ++mhi;
        if ((mhi & 0x1FF) == 0x1FF && mlo + 1 == 0 && ylo + w < w) return false;
        xhi = mhi;
        xlo = mlo;
    }
    const std::uint64_t msb = xhi >> 63;
    std::uint64_t mantissa = xhi >> (msb + 9);  // 54 bits: 53 and the rounding bit
    std::int64_t exp2 = log2_pow10(q) + 64 + 1023 - clz - static_cast<std::int64_t>(1 ^ msb);
    // Possibly exactly halfway with an even lower neighbour: let the exact
    // path decide.
    if (xlo == 0 && (xhi & 0x1FF) == 0 && (mantissa & 3) == 1) return false;
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if ((mantissa >> 53) != 0) {
        mantissa >>= 1;
        ++exp2;
    }
    if (exp2 <= 0 || exp2 >= 0x7FF) return false;
    bits = (static_cast<std::uint64_t>(exp2) << 52) | (mantissa & kFracMask);
    return true;
}

// Unsigned integer of 32-bit limbs, least significant first, with a fixed
// capacity well above the largest value the exact path forms (about 2700
// bits: 801 digits, or five to the 1125th times a 54-bit number).
class BigInt {
public:
    static constexpr int kCapacity = 160;

    BigInt() = default;
    explicit BigInt(std::uint64_t v) {
        while (v != 0) {
            limb_[n_++] = static_cast<std::uint32_t>(v);
            v >>= 32;
        }
    }

    bool ok() const noexcept { return ok_; }

    void mul_add_small(std::uint32_t m, std::uint32_t add) noexcept {
        std::uint64_t carry = add;
        for (int i = 0; i < n_; ++i) {
            const std::uint64_t p = std::uint64_t{limb_[i]} * m + carry;
            limb_[i] = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        if (carry != 0) push(static_cast<std::uint32_t>(carry));
    }

    void mul_pow5(std::int64_t e) noexcept {
        constexpr std::uint32_t kPow5_13 = 1220703125u;  // 5^13
        for (; e >= 13; e -= 13) mul_add_small(kPow5_13, 0);
        std::uint32_t rest = 1;
        for (; e > 0; --e) rest *= 5;
        if (rest != 1) mul_add_small(rest, 0);
    }

    // this * m, for m < 2^64.
    void mul_u64(std::uint64_t m) noexcept {
        const auto lo = static_cast<std::uint32_t>(m);
        const auto hi = static_cast<std::uint32_t>(m >> 32);
        if (hi == 0) {
            mul_add_small(lo, 0);
            return;
        }
        BigInt high = *this;
        high.mul_add_small(hi, 0);
        high.shift_left(32);
        mul_add_small(lo, 0);
        add(high);
    }

    void add(const BigInt& o) noexcept {
        std::uint64_t carry = 0;
        const int n = n_ > o.n_ ? n_ : o.n_;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t s = std::uint64_t{i < n_ ? limb_[i] : 0u} + (i < o.n_ ? o.limb_[i] : 0u) + carry;
            if (i < n_) {
                limb_[i] = static_cast<std::uint32_t>(s);
            } else {
                push(static_cast<std::uint32_t>(s));
            }
            carry = s >> 32;
        }
        if (carry != 0) push(static_cast<std::uint32_t>(carry));
        ok_ = ok_ && o.ok_;
    }

    void shift_left(std::int64_t bits) noexcept {
        if (n_ == 0 || bits == 0) return;
        const std::int64_t words = bits / 32;
        const int r = static_cast<int>(bits % 32);
        if (words + n_ + 1 > kCapacity) {
            ok_ = false;
            return;
        }
        const int w = static_cast<int>(words);
        if (r == 0) {
            for (int i = n_ - 1; i >= 0; --i) limb_[i + w] = limb_[i];
        } else {
            limb_[n_ + w] = limb_[n_ - 1] >> (32 - r);
            for (int i = n_ - 1; i > 0; --i) limb_[i + w] = (limb_[i] << r) | (limb_[i - 1] >> (32 - r));
            limb_[w] = limb_[0] << r;
        }
        for (int i = 0; i < w; ++i) limb_[i] = 0;
        n_ += w + (r != 0 ? 1 : 0);
        while (n_ > 0 && limb_[n_ - 1] == 0) --n_;
    }

    friend int compare(const BigInt& x, const BigInt& y) noexcept {
        if (x.n_ != y.n_) return x.n_ < y.n_ ? -1 : 1;
        for (int i = x.n_ - 1; i >= 0; --i) {
            if (x.limb_[i] != y.limb_[i]) return x.limb_[i] < y.limb_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    void push(std::uint32_t v) noexcept {
        if (n_ == kCapacity) {
            ok_ = false;
            return;
        }
        limb_[n_++] = v;
    }

    std::uint32_t limb_[kCapacity] = {};
    int n_ = 0;
    bool ok_ = true;
};

// The exact value  digits * 10^exp10  held as  scaled * 2^exp2, compared
// against halfway points  h * 2^k  between neighbouring doubles.
class ExactValue {
public:
    ExactValue(const Digits& digits, std::int64_t exp10) {
        std::size_t n = digits.n;
        bool sticky = false;
        if (n > kMaxDigits) {
            exp10 += static_cast<std::int64_t>(n - kMaxDigits);
            n = kMaxDigits;
            sticky = true;  // trailing zeros were removed: what is dropped is non-zero
        }
        std::size_t i = 0;
        while (i < n) {
            std::uint32_t chunk = 0, scale = 1;
            for (int k = 0; k < 9 && i < n; ++k, ++i) {
                chunk = chunk * 10 + static_cast<std::uint32_t>(digits[i] - '0');
                scale *= 10;
            }
            value_.mul_add_small(scale, chunk);
        }
        if (sticky) {
            value_.mul_add_small(10, 1);
            --exp10;
        }
        exp2_ = exp10;
        if (exp10 >= 0) {
            value_.mul_pow5(exp10);
        } else {
            halfway_scale_ = BigInt(1);
            halfway_scale_.mul_pow5(-exp10);
        }
    }

    // Sign of (value - halfway point between the doubles with bits u and u + 1).
    int compare_halfway(std::uint64_t u, bool& ok) const noexcept {
        std::uint64_t m = u & kFracMask;
        const auto biased = static_cast<std::int64_t>(u >> 52);
        std::int64_t e = -1074;
        if (biased != 0) {
            m |= std::uint64_t{1} << 52;
            e = biased - 1075;
        }
        const std::int64_t k = e - 1;
        BigInt left = value_;
        BigInt right;
        if (exp2_ >= 0) {
            right = BigInt(2 * m + 1);
        } else {
            right = halfway_scale_;
            right.mul_u64(2 * m + 1);
        }
        if (exp2_ > k) {
            left.shift_left(exp2_ - k);
        } else {
            right.shift_left(k - exp2_);
        }
        ok = ok && left.ok() && right.ok();
        return compare(left, right);
    }

private:
    BigInt value_;          // digits, times 5^exp10 when exp10 >= 0
    BigInt halfway_scale_;  // 5^-exp10 when exp10 < 0
    std::int64_t exp2_ = 0;
};

// Rounds the exact value from a candidate within a few units in the last
// place of the result.
std::uint64_t round_exact(const Digits& digits, std::int64_t exp10, std::uint64_t u) noexcept {
    const ExactValue value(digits, exp10);
    bool ok = true;
    while (u < kInfBits) {
        const int c = value.compare_halfway(u, ok);
        if (c > 0 || (c == 0 && (u & 1) != 0)) {
            ++u;
        } else {
            break;
        }
    }
    while (u > 0) {
        const int c = value.compare_halfway(u - 1, ok);
        if (c < 0 || (c == 0 && ((u - 1) & 1) == 0)) {
            --u;
        } else {
            break;
        }
    }
    // The capacity covers every value this path forms; `ok` cannot be false.
    (void)ok;
    return u;
}

}  // namespace

double to_double(std::string_view int_digits, std::string_view frac_digits, std::int64_t exponent,
                 bool negative) noexcept {
    if (exponent > kExponentClamp) exponent = kExponentClamp;
    if (exponent < -kExponentClamp) exponent = -kExponentClamp;
    const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;

    // Significant digits and the exponent of the last one.
    std::size_t lead = 0;
    while (lead < int_digits.size() && int_digits[lead] == '0') ++lead;
    Digits digits{int_digits.substr(lead), frac_digits, 0};
    if (digits.a.empty()) {
        std::size_t f = 0;
        while (f < frac_digits.size() && frac_digits[f] == '0') ++f;
        digits.b = frac_digits.substr(f);
    }
    digits.n = digits.a.size() + digits.b.size();
    std::int64_t exp10 = exponent - static_cast<std::int64_t>(frac_digits.size());
    while (digits.n > 0 && digits[digits.n - 1] == '0') {
        --digits.n;
        ++exp10;
    }
    if (digits.n == 0) return from_bits(sign);

    const std::int64_t lead_exp = exp10 + static_cast<std::int64_t>(digits.n) - 1;
    if (lead_exp > kMaxLeadExponent) return from_bits(sign | kInfBits);
    if (lead_exp < kMinLeadExponent) return from_bits(sign);

    // The first (up to) 19 digits as w * 10^q.
    const std::size_t k = digits.n < 19 ? digits.n : 19;
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < k; ++i) w = w * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    const std::int64_t q = exp10 + static_cast<std::int64_t>(digits.n - k);
    const bool truncated = digits.n > k;

    if (!truncated && w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
        static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const double m = static_cast<double>(w);
        const double d = q >= 0 ? m * kExact[q] : m / kExact[-q];
        return from_bits(sign | to_bits(d));
    }

    std::uint64_t bits = 0;
    if (eisel_lemire(w, q, bits)) {
        std::uint64_t upper = 0;
        if (!truncated || (eisel_lemire(w + 1, q, upper) && upper == bits)) return from_bits(sign | bits);
    }

    // Exact path, from the candidate w * 10^q.
    const int clz = leading_zeros(w);
    std::uint64_t xhi, xlo;
    mul_128(w << clz, kPow10[q - kPow10MinQ][0], xhi, xlo);
    const double approx = std::ldexp(static_cast<double>(xhi), static_cast<int>(log2_pow10(q) + 1 - clz));
    std::uint64_t u = to_bits(approx);
    if (u > kInfBits) u = kInfBits;
    return from_bits(sign | round_exact(digits, exp10, u));
}

}  // namespace lvx::persist::decimal
