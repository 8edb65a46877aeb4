// Decimal text to the nearest double.
//
// The conversion is correctly rounded (nearest, ties to even) for every
// input, however many digits it has, and does not depend on the C++
// library's floating-point parsing or on the current locale. Three stages:
//   1. the exact case: at most 15-16 digits and a power of ten up to 1e22,
//      one correctly rounded multiplication or division;
//   2. the Eisel-Lemire method: the first 19 digits times a 128-bit
//      approximation of the power of ten, which settles nearly every other
//      input and gives up when the product is too close to a rounding
//      boundary;
//   3. an exact comparison with big integers of the decimal value against the
//      halfway points next to a close candidate.
#pragma once

#include <cstdint>
#include <string_view>

namespace lvx::persist::decimal {

// The double nearest to  int_digits "." frac_digits  times 10^exponent,
// negated when `negative`. Both digit strings hold ASCII digits only;
// int_digits is not empty, frac_digits may be. Magnitudes beyond the double
// range give infinity, magnitudes below half the smallest subnormal give
// zero (with the sign). `exponent` is meant to be clamped by the caller to
// a magnitude of at most 10^17; larger magnitudes are clamped here.
double to_double(std::string_view int_digits, std::string_view frac_digits, std::int64_t exponent,
                 bool negative) noexcept;

}  // namespace lvx::persist::decimal
