// The score arithmetic of the fusion functions: min-max normalisation and the
// stable descending order of scores (merge sort over positions).
#include "ranking/fusion_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lvx::ranking {

// Min-max normalisation; NaN is skipped for the bounds and stays NaN.
std::vector<double> min_max_norm(const std::vector<double>& values) {
    std::vector<double> out(values.size());
    if (values.empty()) return out;
    double mn = std::numeric_limits<double>::infinity();
    double mx = -std::numeric_limits<double>::infinity();
    for (double v : values) {
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
    const double diff = mx - mn;
    if (std::fabs(diff) < 1e-12) {
        const double fill = mx > 0.0 ? 1.0 : 0.0;
        for (double& o : out) o = fill;
        return out;
    }
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - mn) / diff;
    return out;
}

std::vector<std::uint32_t> order_by_score_desc(const std::vector<double>& scores) {
    struct Item {
        double score;
        std::uint32_t pos;
    };
    const std::size_t n = scores.size();
    std::vector<Item> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = Item{scores[i], static_cast<std::uint32_t>(i)};

    // Short runs by insertion: an item moves left only past items it is
    // strictly greater than.
    constexpr std::size_t kRun = 16;
    for (std::size_t lo = 0; lo < n; lo += kRun) {
        const std::size_t hi = std::min(n, lo + kRun);
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const Item v = a[i];
            std::size_t j = i;
            while (j > lo && v.score > a[j - 1].score) {
                a[j] = a[j - 1];
                --j;
            }
            a[j] = v;
        }
    }

    // Bottom-up merges; the left run wins unless the right one is strictly
    // greater.
    if (n > kRun) {
        std::vector<Item> b(n);
        for (std::size_t width = kRun; width < n; width *= 2) {
            for (std::size_t lo = 0; lo < n; lo += 2 * width) {
                const std::size_t mid = std::min(n, lo + width);
                const std::size_t hi = std::min(n, lo + 2 * width);
                std::size_t i = lo;
                std::size_t j = mid;
                std::size_t o = lo;
                while (i < mid && j < hi) b[o++] = a[j].score > a[i].score ? a[j++] : a[i++];
                while (i < mid) b[o++] = a[i++];
                while (j < hi) b[o++] = a[j++];
            }
            a.swap(b);
        }
    }

    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i].pos;
    return out;
}

}  // namespace lvx::ranking
