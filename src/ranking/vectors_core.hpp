// Vector kernels of the ranking functions, with no interpreter types: the
// double-precision cosine of two vectors and the alias grouping of
// single-precision rows (union-find over every row pair whose cosine reaches
// a threshold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lvx::ranking {

// Cosine of the first min(|a|, |b|) elements, summed in index order; 0.0 for
// empty vectors and when the product of the norms is below 1e-12.
double cosine(std::span<const double> a, std::span<const double> b) noexcept;

// Rows of single-precision vectors, stored one after another.
struct Rows {
    std::vector<float> data;
    std::vector<std::size_t> offset;
    std::vector<std::size_t> length;

    std::size_t size() const noexcept { return offset.size(); }
    const float* row(std::size_t p) const noexcept { return data.data() + offset[p]; }
    float* row(std::size_t p) noexcept { return data.data() + offset[p]; }
};

// Groups of rows whose normalised vectors have a dot product (over the
// shorter length, in index order) of at least `threshold`, joined
// transitively: each group of two or more rows in ascending position, groups
// in ascending order of their root. Normalises the rows in place. A NaN
// threshold joins nothing.
std::vector<std::vector<std::uint32_t>> alias_groups(Rows& rows, float threshold);

}  // namespace lvx::ranking
