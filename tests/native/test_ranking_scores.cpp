// Score arithmetic of the ranking functions: the cosine, min-max
// normalisation, the stable descending order with NaN, and alias grouping on
// both the pairwise and the blocked path.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ranking/fusion_core.hpp"
#include "ranking/vectors_core.hpp"

using lvx::ranking::alias_groups;
using lvx::ranking::cosine;
using lvx::ranking::min_max_norm;
using lvx::ranking::order_by_score_desc;
using lvx::ranking::Rows;
using Ids = std::vector<std::uint32_t>;
using Groups = std::vector<Ids>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Rows make_rows(const std::vector<std::vector<float>>& vectors) {
    Rows rows;
    for (const auto& v : vectors) {
        rows.offset.push_back(rows.data.size());
        rows.length.push_back(v.size());
        rows.data.insert(rows.data.end(), v.begin(), v.end());
    }
    return rows;
}

}  // namespace

TEST_CASE("the cosine covers the shorter vector and is 0 for empty or null vectors") {
    const std::vector<double> a{1.0, 2.0, 3.0};
    const std::vector<double> b{2.0, 4.0};
    CHECK(cosine(a, b) == (1.0 * 2.0 + 2.0 * 4.0) / (std::sqrt(1.0 + 4.0) * std::sqrt(4.0 + 16.0)));
    CHECK(cosine(a, std::vector<double>{}) == 0.0);
    CHECK(cosine(std::vector<double>{0.0, 0.0}, b) == 0.0);
    CHECK(cosine(std::vector<double>{1e-7}, std::vector<double>{1e-7}) == 0.0);  // norms' product below 1e-12
    CHECK(cosine(std::vector<double>{1.0, 0.0}, std::vector<double>{0.0, 1.0}) == 0.0);
}

TEST_CASE("min-max normalisation: bounds skip NaN, near-equal values fill by sign") {
    CHECK(min_max_norm({}).empty());
    CHECK(min_max_norm({2.0, 4.0, 3.0}) == std::vector<double>{0.0, 1.0, 0.5});
    CHECK(min_max_norm({5.0, 5.0}) == std::vector<double>{1.0, 1.0});
    CHECK(min_max_norm({-1.0, -1.0 + 1e-13}) == std::vector<double>{0.0, 0.0});  // max <= 0
    const std::vector<double> with_nan = min_max_norm({1.0, kNaN, 3.0});
    CHECK(with_nan[0] == 0.0);
    CHECK(std::isnan(with_nan[1]));
    CHECK(with_nan[2] == 1.0);
}

TEST_CASE("the descending order is stable, and NaN ties with everything") {
    CHECK(order_by_score_desc({}).empty());
    CHECK(order_by_score_desc({0.1, 0.3, 0.2, 0.3}) == Ids{1, 3, 2, 0});
    // NaN never moves past anything, nor is it passed by a later item.
    CHECK(order_by_score_desc({0.5, kNaN, 0.9}) == Ids{0, 1, 2});
    // Across the insertion runs and the merges (more than 16 items): ties
    // keep their input order.
    std::vector<double> scores;
    for (int i = 0; i < 50; ++i) scores.push_back(static_cast<double>(i % 5));
    const Ids order = order_by_score_desc(scores);
    REQUIRE(order.size() == 50);
    for (std::size_t k = 1; k < order.size(); ++k) {
        const double prev = scores[order[k - 1]];
        const double cur = scores[order[k]];
        CHECK((prev > cur || (prev == cur && order[k - 1] < order[k])));
    }
}

TEST_CASE("alias groups join transitively; a NaN threshold joins nothing") {
    // Unit vectors at 0, 30 and 60 degrees, and one opposite: at a threshold
    // of cos 40 degrees the first three form one group through the middle one.
    const float c30 = 0.8660254f;
    const std::vector<std::vector<float>> v{{1.0f, 0.0f}, {c30, 0.5f}, {0.5f, c30}, {-1.0f, 0.0f}};
    Rows rows = make_rows(v);
    CHECK(alias_groups(rows, 0.766f) == Groups{{0, 1, 2}});
    rows = make_rows(v);
    CHECK(alias_groups(rows, std::numeric_limits<float>::quiet_NaN()).empty());
    // Rows of different lengths compare over the shorter one; empty rows join nothing.
    rows = make_rows({{3.0f}, {}, {2.0f, 0.0f}, {}});
    CHECK(alias_groups(rows, 0.99f) == Groups{{0, 2}});
    // Rows are normalised in place.
    CHECK(rows.row(0)[0] == 1.0f);
}

TEST_CASE("the blocked path groups as the pairwise one") {
    // 48 rows of 24 elements: row i and row i + 24 point the same way (at
    // different lengths), every other pair is orthogonal. Finite and many
    // enough for the blocked path; with one infinite element the same rows
    // take the pairwise path.
    std::vector<std::vector<float>> v(48, std::vector<float>(24, 0.0f));
    for (std::size_t i = 0; i < 48; ++i) v[i][i % 24] = static_cast<float>(1 + i / 24);
    Groups expected;
    for (std::uint32_t i = 0; i < 24; ++i) expected.push_back(Ids{i, i + 24});
    Rows rows = make_rows(v);
    CHECK(alias_groups(rows, 0.5f) == expected);

    v[47][0] = std::numeric_limits<float>::infinity();  // row 47 normalises to NaN/inf and joins nothing
    expected.pop_back();
    rows = make_rows(v);
    CHECK(alias_groups(rows, 0.5f) == expected);
}
