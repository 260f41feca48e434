// Nearest codeword with codewords skipped by their norms (one-value codewords
// by their values): the same index and cost bits as the plain first-minimum
// rule, on data made to break it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/numeric.hpp"
#include "cluster/kmeans.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_kernels.hpp"

namespace pk = tavren::kernels::pq;
namespace km = tavren::cluster::kmeans;

namespace {

struct Case {
    const char* name;
    size_t w;
    size_t k;
    // Codeword value t of codeword c, and row value t of row i.
    float (*codeword)(std::mt19937& g, size_t c, size_t t);
    float (*row)(std::mt19937& g, size_t i, size_t t);
};

float uniform(std::mt19937& g, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g); }

// A tight cloud far from the origin: the expanded form's rounding is larger
// than the distances, so costs fall below the plain norm bound.
float far_cloud(std::mt19937& g, size_t, size_t) { return 1000.0f + uniform(g, -1.0f, 1.0f); }
float far_cloud_tight(std::mt19937& g, size_t, size_t) { return 1000.0f + uniform(g, -0.01f, 0.01f); }
// Few distinct values: many equal norms and equal costs (ties by index).
float few_values(std::mt19937& g, size_t, size_t) { return static_cast<float>(g() % 3); }
// Permutations of one codeword: every norm equal.
float permuted(std::mt19937& g, size_t c, size_t t) {
    (void)g;
    return static_cast<float>((c + t) % 4) + 0.5f;
}
float small_ints(std::mt19937& g, size_t, size_t) { return static_cast<float>(g() % 5); }
// Values at the ends of the skippable range and zeros.
float extremes(std::mt19937& g, size_t, size_t) {
    switch (g() % 4) {
        case 0: return 0.0f;
        case 1: return std::ldexp(uniform(g, 1.0f, 2.0f), -60);
        case 2: return std::ldexp(uniform(g, -1.0f, -0.5f), 49);
        default: return uniform(g, -1.0f, 1.0f);
    }
}
float pixels(std::mt19937& g, size_t, size_t) { return g() % 2 == 0 ? 0.0f : static_cast<float>(g() % 256); }
// Either sign of a few magnitudes: codewords of equal norm on both sides of
// the row, and rows halfway between two codewords (equal true costs).
float signed_values(std::mt19937& g, size_t, size_t) {
    const float v = static_cast<float>(g() % 8) * 0.25f;
    return g() % 2 == 0 ? v : -v;
}
float halfway(std::mt19937& g, size_t, size_t) { return static_cast<float>(g() % 16) * 0.125f - 1.0f; }
// Codewords evenly spaced on a line from the origin, so the groups of eight by
// norm are runs along it, and rows on the line: a row just past a group's
// last codeword is nearer the next group's first, though its own group's
// winner is within one spacing of it (a search that stops at the winner
// without the next group is wrong there).
float on_line(std::mt19937&, size_t c, size_t) { return static_cast<float>(c + 1); }
float near_line(std::mt19937&, size_t i, size_t) { return static_cast<float>((i * 2654435761u) % 67000u) * 0.001f; }

const Case kCases[] = {
    {"far cloud w4", 4, 256, far_cloud, far_cloud},
    {"far tight cloud w4", 4, 256, far_cloud_tight, far_cloud_tight},
    {"far cloud w8 k37", 8, 37, far_cloud, far_cloud},
    {"far cloud w1", 1, 64, far_cloud, far_cloud},
    {"far tight cloud w1", 1, 256, far_cloud_tight, far_cloud_tight},
    {"few values w1", 1, 256, few_values, few_values},
    {"extremes w1", 1, 256, extremes, extremes},
    {"pixels w1", 1, 256, pixels, pixels},
    {"signed w1", 1, 256, signed_values, halfway},
    {"one codeword w1", 1, 1, far_cloud, extremes},
    {"odd count w1", 1, 37, extremes, far_cloud},
    {"few values w4", 4, 256, few_values, few_values},
    {"equal norms w4", 4, 256, permuted, small_ints},
    {"extremes w3", 3, 100, extremes, extremes},
    {"extremes w4", 4, 256, extremes, far_cloud},
    {"pixels w4", 4, 256, pixels, pixels},
    {"pixels w7", 7, 200, pixels, pixels},
    {"points on a line w4", 4, 64, on_line, near_line},
    // Past the grouped search's codewords: one row at a time, its range found by a search.
    {"pixels w4 k600", 4, 600, pixels, pixels},
};

// Rows whose skipping result differs from the plain rule's (index or cost
// bits) with the given margin.
size_t mismatches(const Case& c, double margin, size_t rows) {
    std::mt19937 g(7);
    std::vector<float> codewords(c.k * c.w);
    for (size_t j = 0; j < c.k; ++j)
        for (size_t t = 0; t < c.w; ++t) codewords[j * c.w + t] = c.codeword(g, j, t);
    std::vector<float> block(c.w * c.k), norms(c.k);
    for (size_t j = 0; j < c.k; ++j) {
        for (size_t t = 0; t < c.w; ++t) block[t * c.k + j] = codewords[j * c.w + t];
        norms[j] = tavren::kernels::distance::fvec_norm_l2sqr(std::span<const float>(codewords).subspan(j * c.w, c.w));
    }
    pk::SortedCodewords sorted;
    EXPECT_TRUE(pk::sort_codewords(block, c.w, c.k, norms, margin, sorted)) << c.name;
    size_t bad = 0;
    std::vector<float> x(c.w);
    for (size_t i = 0; i < rows; ++i) {
        // Some rows are codewords themselves (distance 0, exact ties).
        if (i % 5 == 0) {
            const size_t j = g() % c.k;
            for (size_t t = 0; t < c.w; ++t) x[t] = codewords[j * c.w + t];
        } else {
            for (size_t t = 0; t < c.w; ++t) x[t] = c.row(g, i, t);
        }
        EXPECT_TRUE(pk::skippable_row(x)) << c.name;
        // Any hint is safe: none, a random codeword, or the true winner.
        const size_t hint = i % 3 == 0 ? c.k + 5 : g() % c.k;
        const float xn = tavren::kernels::distance::fvec_norm_l2sqr(x);
        float plain_cost = 0.0f, skip_cost = 0.0f;
        const size_t plain = pk::nearest_expanded_l2(x, block, c.k, c.k, norms, xn, false, plain_cost);
        const size_t skip = pk::nearest_expanded_l2_skipping(x, sorted, xn, hint, skip_cost);
        if (plain != skip || std::bit_cast<uint32_t>(plain_cost) != std::bit_cast<uint32_t>(skip_cost)) ++bad;
    }
    return bad;
}

// Rows searched many at a time whose results differ from one search per row
// or from the plain rule (index or cost bits). Calls take from one row to
// past a chunk of the grouped search; the rows of one call get hints of every
// kind and need very different numbers of groups (a codeword itself, a far
// row), so they are reordered by that number inside the search.
size_t grouped_mismatches(const Case& c, size_t calls) {
    constexpr size_t kCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 31, 63, 64, 65, 130};
    std::mt19937 g(13);
    std::vector<float> codewords(c.k * c.w);
    for (size_t j = 0; j < c.k; ++j)
        for (size_t t = 0; t < c.w; ++t) codewords[j * c.w + t] = c.codeword(g, j, t);
    std::vector<float> block(c.w * c.k), norms(c.k);
    for (size_t j = 0; j < c.k; ++j) {
        for (size_t t = 0; t < c.w; ++t) block[t * c.k + j] = codewords[j * c.w + t];
        norms[j] = tavren::kernels::distance::fvec_norm_l2sqr(std::span<const float>(codewords).subspan(j * c.w, c.w));
    }
    pk::SortedCodewords sorted;
    EXPECT_TRUE(pk::sort_codewords(block, c.w, c.k, norms, pk::kSkipMargin, sorted)) << c.name;
    size_t bad = 0;
    size_t seq = 0;
    for (size_t call = 0; call < calls; ++call) {
        const size_t n = kCounts[call % std::size(kCounts)];
        std::vector<float> x(n * c.w), xn(n), best(n);
        std::vector<size_t> labels(n), hints(n);
        for (size_t q = 0; q < n; ++q, ++seq) {
            float* row = x.data() + q * c.w;
            if (seq % 3 == 0) {
                const size_t j = g() % c.k;
                for (size_t t = 0; t < c.w; ++t) row[t] = codewords[j * c.w + t];
            } else {
                for (size_t t = 0; t < c.w; ++t) row[t] = c.row(g, seq, t);
            }
            hints[q] = seq % 4 == 0 ? c.k + 5 : g() % c.k;
            labels[q] = hints[q];
            xn[q] = tavren::kernels::distance::fvec_norm_l2sqr(std::span<const float>(row, c.w));
        }
        pk::nearest_expanded_l2_skipping_rows(x, sorted, xn, labels, best);
        for (size_t q = 0; q < n; ++q) {
            const std::span<const float> row = std::span<const float>(x).subspan(q * c.w, c.w);
            float single_cost = 0.0f, plain_cost = 0.0f;
            const size_t single = pk::nearest_expanded_l2_skipping(row, sorted, xn[q], hints[q], single_cost);
            const size_t plain = pk::nearest_expanded_l2(row, block, c.k, c.k, norms, xn[q], false, plain_cost);
            const uint32_t bits = std::bit_cast<uint32_t>(best[q]);
            if (single != labels[q] || std::bit_cast<uint32_t>(single_cost) != bits) ++bad;
            if (plain != labels[q] || std::bit_cast<uint32_t>(plain_cost) != bits) ++bad;
        }
    }
    return bad;
}

TEST(PqSkipping, GroupedRowsMatchOneRowAtATime) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "skipping search needs AVX2";
    for (const Case& c : kCases) {
        if (c.k > pk::kMaxSkippingRowsCodewords) continue;
        EXPECT_EQ(grouped_mismatches(c, 1000), 0u) << c.name;
    }
}

TEST(PqSkipping, MatchesPlainRuleOnAdversarialData) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "skipping search needs AVX2";
    for (const Case& c : kCases) EXPECT_EQ(mismatches(c, pk::kSkipMargin, 4000), 0u) << c.name;
}

// The far clouds are only safe because of the margin: without it the norm
// bound skips codewords whose rounded cost is the smallest.
TEST(PqSkipping, MarginIsNeeded) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "skipping search needs AVX2";
    EXPECT_GT(mismatches(kCases[0], 0.0, 4000) + mismatches(kCases[1], 0.0, 4000), 0u);
}

// One-value codewords searched by value give nearest_l2_direct's index
// (the direct squared difference, lowest index among equal costs) on every
// one-value case, and for rows between, on and beyond the codewords.
TEST(PqSkipping, DirectSearchByValueMatchesEveryCodeword) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "search by value needs AVX2";
    for (const Case& c : kCases) {
        if (c.w != 1) continue;
        std::mt19937 g(29);
        std::vector<float> values(c.k);
        for (size_t j = 0; j < c.k; ++j) values[j] = c.codeword(g, j, 0);
        pk::ValueOrder order;
        ASSERT_TRUE(pk::order_by_value(values, order)) << c.name;
        float lowest = values[0], highest = values[0];
        for (float v : values) lowest = std::min(lowest, v), highest = std::max(highest, v);
        size_t bad = 0;
        for (size_t i = 0; i < 4000; ++i) {
            float x = c.row(g, i, 0);
            if (i % 5 == 0) x = values[g() % c.k];
            if (i % 7 == 0) x = i % 2 == 0 ? lowest - 1.0f : highest + 1.0f;
            if (i % 11 == 0) x = std::nextafter(values[g() % c.k], i % 2 == 0 ? 1e30f : -1e30f);
            if (!pk::skippable_row({&x, 1})) continue;
            const size_t direct = pk::nearest_l2_direct({&x, 1}, values, c.k);
            if (pk::nearest_l2_direct_by_value(x, order) != direct) ++bad;
        }
        EXPECT_EQ(bad, 0u) << c.name;
    }
}

TEST(PqSkipping, RefusesValuesOutsideTheSafeRange) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "skipping search needs AVX2";
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {inf, -inf, nan, 0x1p51f, 0x1p-61f, std::numeric_limits<float>::denorm_min()}) {
        std::vector<float> x = {1.0f, bad, 2.0f, 3.0f};
        EXPECT_FALSE(pk::skippable_row(x)) << bad;
        std::vector<float> block(4 * 32, 1.0f), norms(32, 4.0f);
        block[5] = bad;
        pk::SortedCodewords sorted;
        EXPECT_FALSE(pk::sort_codewords(block, 4, 32, norms, pk::kSkipMargin, sorted)) << bad;
        pk::ValueOrder order;
        EXPECT_FALSE(pk::order_by_value(x, order)) << bad;
        EXPECT_EQ(order.k, 0u);
    }
    std::vector<float> block(9 * 32, 1.0f), norms(32, 9.0f);
    pk::SortedCodewords sorted;
    EXPECT_FALSE(pk::sort_codewords(block, 9, 32, norms, pk::kSkipMargin, sorted));
}

// Sorting again into the same struct (as k-means does every iteration)
// starts from the previous order and gives what a fresh sort gives, field by
// field: codewords moved a little, moved far, equal norms, another count, and
// a previous order that is not a permutation.
TEST(PqSkipping, SortingAgainGivesAFreshSort) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "skipping search needs AVX2";
    std::mt19937 g(21);
    auto make = [&](size_t k, float spread, bool equal, std::vector<float>& block, std::vector<float>& norms) {
        block.assign(4 * k, 0.0f);
        norms.assign(k, 0.0f);
        for (size_t j = 0; j < k; ++j) {
            for (size_t t = 0; t < 4; ++t) {
                block[t * k + j] = equal ? static_cast<float>((j + t) % 3) : uniform(g, -spread, spread);
            }
            float n = 0.0f;
            for (size_t t = 0; t < 4; ++t) n += block[t * k + j] * block[t * k + j];
            norms[j] = n;
        }
    };
    auto same = [](const pk::SortedCodewords& a, const pk::SortedCodewords& b) {
        return a.k == b.k && a.padded == b.padded && a.ids == b.ids && a.block == b.block && a.norms == b.norms &&
               a.group_of == b.group_of && a.low == b.low && a.high == b.high;
    };
    pk::SortedCodewords reused;
    std::vector<float> block, norms;
    make(256, 10.0f, false, block, norms);
    ASSERT_TRUE(pk::sort_codewords(block, 4, 256, norms, pk::kSkipMargin, reused));
    struct Step {
        size_t k;
        float nudge;  // 0: fresh values
        bool equal;
        bool scramble;
    };
    for (const Step step : {Step{256, 0.01f, false, false}, Step{256, 0.0f, false, false}, Step{256, 0.0f, true, false},
                            Step{100, 0.0f, false, false}, Step{100, 0.5f, false, true}}) {
        if (step.nudge > 0.0f && block.size() == 4 * step.k) {
            for (float& v : block) v += uniform(g, -step.nudge, step.nudge);
            for (size_t j = 0; j < step.k; ++j) {
                float n = 0.0f;
                for (size_t t = 0; t < 4; ++t) n += block[t * step.k + j] * block[t * step.k + j];
                norms[j] = n;
            }
        } else {
            make(step.k, 10.0f, step.equal, block, norms);
        }
        if (step.scramble) reused.ids[3] = reused.ids[4];  // a repeat: not a permutation
        pk::SortedCodewords fresh;
        ASSERT_TRUE(pk::sort_codewords(block, 4, step.k, norms, pk::kSkipMargin, fresh));
        ASSERT_TRUE(pk::sort_codewords(block, 4, step.k, norms, pk::kSkipMargin, reused));
        EXPECT_TRUE(same(fresh, reused)) << step.k << " " << step.nudge << " " << step.equal;
    }
}

// The range check on the values' bits: its exact ends, either sign, and the
// floats just outside them.
TEST(PqSkipping, SkippableRowEnds) {
    const float tiny = 0x1p-60f, huge = 0x1p50f;
    for (float v : {0.0f, -0.0f, tiny, -tiny, huge, -huge, 1.0f, -255.0f}) {
        const std::vector<float> x = {1.0f, v};
        EXPECT_TRUE(pk::skippable_row(x)) << v;
    }
    for (float v : {std::nextafter(tiny, 0.0f), -std::nextafter(tiny, 0.0f), std::nextafter(huge, 1e30f),
                    -std::nextafter(huge, 1e30f), -std::numeric_limits<float>::quiet_NaN()}) {
        const std::vector<float> x = {v, 1.0f};
        EXPECT_FALSE(pk::skippable_row(x)) << v;
    }
    EXPECT_TRUE(pk::skippable_row({}));
}

// Through k-means assignment: skipping on and off give the same labels and
// objective bits, also with rows the skipping search refuses (inf, NaN).
TEST(PqSkipping, AssignmentSameWithAndWithoutSkipping) {
    for (const size_t d : {size_t{1}, size_t{4}}) {
        std::mt19937 g(11);
        const size_t n = 3000, k = 256;
        std::vector<float> rows(n * d), centroids(k * d);
        for (auto& v : rows) v = g() % 3 == 0 ? 0.0f : static_cast<float>(g() % 256);
        for (auto& v : centroids) v = uniform(g, d == 1 ? -255.0f : 0.0f, 255.0f);
        rows[7] = std::numeric_limits<float>::infinity();
        rows[13] = std::numeric_limits<float>::quiet_NaN();
        rows[21] = 0x1p-100f;
        std::vector<size_t> on(n), off(n);
        km::detail::set_skipping_assignment(false);
        const float plain = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, off);
        km::detail::set_skipping_assignment(true);
        const float skipped = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, on);
        EXPECT_EQ(on, off) << d;
        EXPECT_EQ(std::bit_cast<uint32_t>(plain), std::bit_cast<uint32_t>(skipped)) << d;
    }
}

// Rows searched a few at a time and one at a time give the same labels and
// objective bits through k-means assignment, with rows that cannot skip
// breaking up the groups and a row count that leaves a remainder.
TEST(PqSkipping, AssignmentSameWithAndWithoutGroupedRows) {
    std::mt19937 g(17);
    const size_t n = 3001, d = 4, k = 256;
    std::vector<float> rows(n * d), centroids(k * d);
    for (auto& v : rows) v = g() % 3 == 0 ? 0.0f : static_cast<float>(g() % 256);
    for (auto& v : centroids) v = uniform(g, 0.0f, 255.0f);
    rows[9] = std::numeric_limits<float>::infinity();
    rows[30] = std::numeric_limits<float>::quiet_NaN();
    rows[41] = 0x1p-100f;
    std::vector<size_t> grouped(n), single(n);
    km::detail::set_grouped_rows_assignment(false);
    const float one = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, single);
    (void)km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, single);  // hints from the previous labels
    const float one_again = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, single);
    km::detail::set_grouped_rows_assignment(true);
    const float many = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, grouped);
    (void)km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, grouped);
    const float many_again = km::assign_clusters_fast(rows, n, d, 0.0f, centroids, k, grouped);
    EXPECT_EQ(grouped, single);
    EXPECT_EQ(std::bit_cast<uint32_t>(one), std::bit_cast<uint32_t>(many));
    EXPECT_EQ(std::bit_cast<uint32_t>(one_again), std::bit_cast<uint32_t>(many_again));
}

}  // namespace
