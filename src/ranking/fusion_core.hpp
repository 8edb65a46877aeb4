// Score arithmetic of the fusion functions, with no interpreter types.
#pragma once

#include <cstdint>
#include <vector>

namespace lvx::ranking {

// Min-max normalisation: (v - min) / (max - min); NaN is skipped for the
// bounds and stays NaN. When max - min is below 1e-12 in magnitude every
// value becomes 1.0 if max > 0, else 0.0.
std::vector<double> min_max_norm(const std::vector<double>& values);

// Positions 0..n-1 ordered by score, highest first, stable. Two scores are
// equal when neither is greater, so a NaN ties with everything; the merge
// only ever asks "is the right one strictly greater", which keeps the order
// well defined (and the sort memory-safe) with NaN present.
std::vector<std::uint32_t> order_by_score_desc(const std::vector<double>& scores);

}  // namespace lvx::ranking
