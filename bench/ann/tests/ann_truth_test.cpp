// Exact search, recall and the ground-truth cache of the harness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "dataset.hpp"
#include "dot_kernel.hpp"
#include "ground_truth.hpp"

namespace ta = tavren::ann;
namespace fs = std::filesystem;

namespace {

// The library's distance definitions, written out naively in double.
double naive_distance(ta::Metric m, const float* q, const float* x, size_t d) {
    // Each product is formed as double(q[i]) * x[i], so the float operand is promoted first. All
    // four sums come out of one pass, so each metric's reference value carries no float rounding
    // from the accumulation.
    double dot = 0, qq = 0, xx = 0, l2 = 0;
    for (size_t i = 0; i < d; ++i) {
        dot += double(q[i]) * x[i];
        qq += double(q[i]) * q[i];
        xx += double(x[i]) * x[i];
        l2 += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
    }
    // Inner product is negated so that, as with L2 and cosine, a smaller value means nearer and
    // one ascending sort serves every metric. A zero vector on either side gives cosine distance 1
    // instead of a division by zero: q = (0, 0) gives qq = 0, so the result is 1.0.
    switch (m) {
        case ta::Metric::L2: return l2;
        case ta::Metric::InnerProduct: return -dot;
        case ta::Metric::Cosine: return (qq == 0 || xx == 0) ? 1.0 : 1.0 - dot / std::sqrt(qq * xx);
    }
    return 0;
}

// Brute-force reference that scores every base row for each query, sorts the (distance, id) pairs
// and keeps the first k. Sorting pairs breaks equal distances by the smaller id, which is the tie
// order the exact index is held to. Output is row-major, k entries per query.
ta::Neighbors naive_search(ta::Metric m, const ta::Matrix& base, const ta::Matrix& queries, size_t k) {
    ta::Neighbors out;
    out.nq = queries.rows;
    out.k = k;
    for (size_t q = 0; q < queries.rows; ++q) {
        std::vector<std::pair<double, int64_t>> all;
        for (size_t r = 0; r < base.rows; ++r)
            all.emplace_back(naive_distance(m, queries.row(q), base.row(r), base.cols), r);
        std::sort(all.begin(), all.end());
        for (size_t i = 0; i < k; ++i) {
            // When k exceeds the number of base rows, the remaining slots get id -1 and distance
            // float max, the same padding the exact index is tested for further down.
            out.ids.push_back(i < all.size() ? all[i].second : -1);
            // The distance is narrowed to float only after sorting, so the order comes from the
            // double values.
            out.distances.push_back(i < all.size() ? static_cast<float>(all[i].first)
                                                   : std::numeric_limits<float>::max());
        }
    }
    return out;
}

ta::Dataset small_set(size_t nb, size_t nq, size_t dim, uint64_t seed) {
    // Eight clusters and a fixed seed make each test's data the same on every run, so expected ids
    // and bounds do not drift.
    return ta::make_gaussian_mixture({.nb = nb, .nq = nq, .dim = dim, .clusters = 8, .seed = seed});
}

}  // namespace

TEST(AnnDotKernel, MatchesDoublePrecisionForEveryTileShape) {
    // 5 x 11 with d = 19 covers the 2x4, 2x1, 1x8, 1x4 and 1x1 tiles and the
    // tail of a row that is not a multiple of 8.
    const size_t qn = 5, xn = 11, d = 19;
    std::vector<float> q(qn * d), x(xn * d);
    // Both inputs are small integers, in [-11, 11] and [-14, 14]. With d = 19 no dot product
    // exceeds 19 * 154 = 2926, far below 2^24, so float sums are exact in any order and EXPECT_EQ
    // can be used.
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>((i * 37) % 23) - 11.0f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 53) % 29) - 14.0f;
    // ldc 13 is wider than xn 11, so each output row has two slots the kernel must not touch.
    // Pre-filling c with -999 lets the last loop catch any write into them.
    const size_t ldc = 13;
    std::vector<float> c(qn * ldc, -999.0f);
    // q holds qn rows of d floats and x holds xn rows. Result (i, j), the dot product of q row i
    // with x row j, is expected at c[i * ldc + j].
    ta::dot_block(q.data(), qn, x.data(), xn, d, c.data(), ldc);
    for (size_t i = 0; i < qn; ++i) {
        for (size_t j = 0; j < xn; ++j) {
            double s = 0;
            for (size_t t = 0; t < d; ++t) s += double(q[i * d + t]) * x[j * d + t];
            EXPECT_EQ(c[i * ldc + j], static_cast<float>(s)) << i << "," << j;  // small integers: exact
        }
        for (size_t j = xn; j < ldc; ++j) EXPECT_EQ(c[i * ldc + j], -999.0f) << "wrote past xn";
    }
}

TEST(AnnExact, MatchesNaiveSearchUnderEveryMetric) {
    // 700 base rows, 40 queries of dimension 12. Row 5 is zeroed on the next line, so the cosine
    // run also covers the zero-norm case.
    ta::Dataset ds = small_set(700, 40, 12, 3);
    // A zero row: cosine distance 1 to every query, never a NaN.
    std::fill(ds.base.data.begin() + 5 * 12, ds.base.data.begin() + 6 * 12, 0.0f);
    for (ta::Metric m : {ta::Metric::L2, ta::Metric::InnerProduct, ta::Metric::Cosine}) {
        ta::ExactIndex exact(ds.base, m);
        ta::Neighbors want = naive_search(m, ds.base, ds.queries, 20);
        // The last argument is the thread count; the next test shows that 1 and 8 must give
        // identical output.
        ta::Neighbors got = exact.search(ds.queries.data.data(), ds.queries.rows, 20, 3);
        // Ids are compared exactly, tie order included. Distances use ASSERT_FLOAT_EQ because the
        // index computes in float while the reference uses double.
        EXPECT_EQ(got.ids, want.ids) << ta::metric_name(m);
        for (size_t i = 0; i < want.distances.size(); ++i) {
            ASSERT_FLOAT_EQ(got.distances[i], want.distances[i]) << ta::metric_name(m) << " at " << i;
        }
        // Query 0 against the zero row 5: under cosine, exact.distance must give exactly 1, and
        // under the other metrics the reference value.
        EXPECT_DOUBLE_EQ(exact.distance(ds.queries.row(0), 5),
                         naive_distance(m, ds.queries.row(0), ds.base.row(5), 12));
    }
}

TEST(AnnExact, SingleAndBatchAgreeAndThreadsDoNotMatter) {
    ta::Dataset ds = small_set(3000, 300, 24, 5);  // several query and base blocks, a partial last one
    ta::ExactIndex exact(ds.base, ta::Metric::L2);
    ta::Neighbors one = exact.search(ds.queries.data.data(), ds.queries.rows, 10, 1);
    ta::Neighbors many = exact.search(ds.queries.data.data(), ds.queries.rows, 10, 8);
    // Ids and distances must be bitwise equal between 1 and 8 threads, so splitting the work must
    // not change how any single query-row pair is summed.
    EXPECT_EQ(one.ids, many.ids);
    EXPECT_EQ(one.distances, many.distances);
    // One Scratch is reused for all 300 queries, so search_one must not carry state from one query
    // into the next.
    ta::ExactIndex::Scratch scratch;
    std::vector<int64_t> ids(10);
    std::vector<float> dist(10);
    for (size_t q = 0; q < ds.queries.rows; ++q) {
        exact.search_one(ds.queries.row(q), 10, ids.data(), dist.data(), scratch);
        // Query q's results are checked against its slice of the batch output, starting at q * 10.
        ASSERT_TRUE(std::equal(ids.begin(), ids.end(), one.ids.begin() + q * 10)) << q;
        ASSERT_TRUE(std::equal(dist.begin(), dist.end(), one.distances.begin() + q * 10)) << q;
    }
    // A query block taken from the middle gives the same rows as the whole run.
    ta::Neighbors part = exact.search(ds.queries.row(128), 100, 10, 4);
    // The 100-query slice starting at query 128 must match full-run rows 128 to 227, which begin
    // at offset 1280.
    EXPECT_TRUE(std::equal(part.ids.begin(), part.ids.end(), one.ids.begin() + 128 * 10));
}

TEST(AnnExact, PadsWhenKExceedsTheBaseAndOrdersTiesById) {
    ta::Matrix base;
    base.rows = 3;
    base.cols = 2;
    // Against query (1, 0) the L2 distances are 0, 2 and 0. Sorted with ties by id this gives rows
    // 0, 2 and 1, and since k = 5 exceeds the 3 rows, two padded slots follow.
    base.data = {1, 0, 0, 1, 1, 0};  // rows 0 and 2 are equal
    ta::Matrix queries;
    queries.rows = 1;
    queries.cols = 2;
    queries.data = {1, 0};
    ta::ExactIndex exact(base, ta::Metric::L2);
    ta::Neighbors r = exact.search(queries.data.data(), 1, 5, 1);
    EXPECT_EQ(r.ids, (std::vector<int64_t>{0, 2, 1, -1, -1}));
    EXPECT_EQ(r.distances[0], 0.0f);
    EXPECT_EQ(r.distances[2], 2.0f);
    EXPECT_EQ(r.distances[3], std::numeric_limits<float>::max());
}

TEST(AnnRecall, CountsTrueAndEquallyNearNeighboursOnce) {
    // One query at the origin; base rows on a line at distances 1, 4, 9, 16,
    // 25 (L2) plus row 5 equal to row 1 (distance 4).
    ta::Matrix base;
    base.rows = 6;
    base.cols = 1;
    base.data = {1, 2, 3, 4, 5, 2};
    ta::Matrix q;
    q.rows = 1;
    q.cols = 1;
    q.data = {0};
    ta::ExactIndex exact(base, ta::Metric::L2);
    ta::Neighbors gt = exact.search(q.data.data(), 1, 3, 1);  // 0, 1, 5 (tie broken by id)
    // The tie between rows 1 and 5 at distance 4 resolves to the smaller id first.
    ASSERT_EQ(gt.ids, (std::vector<int64_t>{0, 1, 5}));
    const size_t ats[] = {1, 3};
    struct Case {
        const char* what;
        std::vector<int64_t> result;
        double at1, at3;
    };
    // The cases fix recall@k as follows: take the first k result ids and count each distinct valid
    // row whose exact distance is at most the k-th ground-truth distance, then divide by k. With
    // "a farther row", row 2 lies at 9, beyond the cut-off 4, giving 2/3. With "first place
    // wrong", row 1 lies at 4, beyond the @1 cut-off 1, giving 0.
    const std::vector<Case> cases = {
        {"exact", {0, 1, 5}, 1.0, 1.0},
        {"other order of the tie", {0, 5, 1}, 1.0, 1.0},
        {"a farther row", {0, 1, 2}, 1.0, 2.0 / 3},
        {"duplicates count once", {0, 0, 0}, 1.0, 1.0 / 3},
        {"padding and invalid ids", {-1, 99, 0}, 0.0, 1.0 / 3},
        {"first place wrong", {1, 0, 5}, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        // r holds one figure per cut-off in ats, in the same order.
        auto r = ta::recall(exact, q.data.data(), gt, c.result.data(), 3, 1, ats, 1);
        EXPECT_DOUBLE_EQ(r[0], c.at1) << c.what;
        EXPECT_DOUBLE_EQ(r[1], c.at3) << c.what;
    }
    // A row not among the true ids but exactly as near as the cut-off counts:
    // with ground truth {0, 1} (k = 2), row 5 ties with row 1.
    ta::Neighbors gt2 = exact.search(q.data.data(), 1, 2, 1);
    const std::vector<int64_t> tie = {0, 5};
    const size_t at2[] = {2, 3};
    // Row 5 also lies at 4, so {0, 5} scores 2/2 = 1.0. The cut-off 3 exceeds the result width 2
    // and yields NaN.
    auto r = ta::recall(exact, q.data.data(), gt2, tie.data(), 2, 1, at2, 1);
    EXPECT_DOUBLE_EQ(r[0], 1.0);
    EXPECT_TRUE(std::isnan(r[1])) << "a cut-off beyond the result width is not a figure";
}

TEST(AnnRecall, AveragesOverQueriesAndMeasuresAnApproximateSearch) {
    ta::Dataset ds = small_set(2000, 64, 16, 11);
    ta::ExactIndex exact(ds.base, ta::Metric::L2);
    ta::Neighbors gt = exact.search(ds.queries.data.data(), ds.queries.rows, 10, 2);
    // Search only the first half of the base: each true neighbour in the
    // second half is a miss, and the recall is the fraction in the first half.
    ta::Matrix half;
    half.rows = 1000;
    half.cols = 16;
    // The half is a prefix of the base, so the partial index's row ids are the same ids as in the
    // full base.
    half.data.assign(ds.base.data.begin(), ds.base.data.begin() + 1000 * 16);
    ta::ExactIndex partial(half, ta::Metric::L2);
    // An exact search over the first 1000 rows returns every true neighbour that lies there, and
    // fills the rest with rows farther than the cut-off. Recall must therefore equal the share of
    // ground-truth ids below 1000, counted next.
    ta::Neighbors approx = partial.search(ds.queries.data.data(), ds.queries.rows, 10, 2);
    size_t hits = 0;
    for (size_t q = 0; q < ds.queries.rows; ++q) {
        for (size_t i = 0; i < 10; ++i) {
            int64_t id = gt.ids[q * 10 + i];
            if (id < 1000) ++hits;
        }
    }
    const size_t at10[] = {10};
    auto r = ta::recall(exact, ds.queries.data.data(), gt, approx.ids.data(), 10, ds.queries.rows, at10, 3);
    EXPECT_NEAR(r[0], static_cast<double>(hits) / (10.0 * ds.queries.rows), 1e-12);
    // These bounds check that the mixture puts neighbours in both halves, so the equality above is
    // not met trivially at 0 or 1.
    EXPECT_GT(r[0], 0.2);
    EXPECT_LT(r[0], 0.8);
}

TEST(AnnGroundTruthCache, StoresLoadsAndRefusesMismatches) {
    // The pid in the name keeps concurrent test processes apart. Removing the directory first
    // means the first call cannot find a leftover file.
    const auto dir = fs::temp_directory_path() / ("ann_truth_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ta::Dataset ds = small_set(500, 20, 8, 1);
    ta::ExactIndex exact(ds.base, ta::Metric::Cosine);
    ta::GroundTruthResult first = ta::ground_truth(ds, exact, 7, dir.string(), 2);
    EXPECT_FALSE(first.from_cache);
    ASSERT_TRUE(fs::exists(first.path));
    // The cache file name carries the metric name and the k, so these lookups tell the files
    // apart.
    EXPECT_NE(first.path.find("cosine"), std::string::npos);
    EXPECT_NE(first.path.find("-k7-"), std::string::npos);
    ta::GroundTruthResult second = ta::ground_truth(ds, exact, 7, dir.string(), 2);
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.neighbors.ids, first.neighbors.ids);
    EXPECT_EQ(second.neighbors.distances, first.neighbors.distances);
    // Another metric, k or content is another file.
    ta::ExactIndex l2(ds.base, ta::Metric::L2);
    EXPECT_NE(ta::ground_truth(ds, l2, 7, dir.string(), 2).path, first.path);
    ta::Dataset changed = ds;
    // Changing a single float gives a different file, so the name depends on the data content, not
    // only on its shape.
    changed.base.data[3] += 1.0f;
    ta::ExactIndex exact_changed(changed.base, ta::Metric::Cosine);
    auto third = ta::ground_truth(changed, exact_changed, 7, dir.string(), 2);
    EXPECT_FALSE(third.from_cache);
    EXPECT_NE(third.path, first.path);
    // A file of the wrong size or shape is not trusted.
    EXPECT_FALSE(ta::load_ground_truth(first.path, 21, 7).has_value());
    EXPECT_FALSE(ta::load_ground_truth(first.path, 20, 6).has_value());
    // Cutting off one byte makes the load fail. ground_truth then recomputes and rewrites the
    // file, so the call after it hits the cache again.
    fs::resize_file(first.path, fs::file_size(first.path) - 1);
    EXPECT_FALSE(ta::load_ground_truth(first.path, 20, 7).has_value());
    EXPECT_FALSE(ta::ground_truth(ds, exact, 7, dir.string(), 2).from_cache) << "a damaged file is recomputed";
    EXPECT_TRUE(ta::ground_truth(ds, exact, 7, dir.string(), 2).from_cache);
    // No cache directory: computed, no file.
    auto uncached = ta::ground_truth(ds, exact, 7, "", 2);
    EXPECT_TRUE(uncached.path.empty());
    EXPECT_EQ(uncached.neighbors.ids, first.neighbors.ids);
    fs::remove_all(dir);
}

TEST(AnnGroundTruthIds, OrdersGivenIdsByExactDistanceAndPadsInvalidOnes) {
    ta::Matrix base;
    base.rows = 4;
    base.cols = 1;
    base.data = {10, 1, 3, 3};
    ta::Matrix q;
    q.rows = 2;
    q.cols = 1;
    q.data = {0, 9};
    ta::ExactIndex exact(base, ta::Metric::L2);
    ta::IntMatrix ids;
    ids.rows = 3;  // one row more than there are queries: ignored
    ids.cols = 4;
    ids.data = {3,  0, 7, 1,  // 7 is not a base row
                -1, 0, 2, 3,  // -1 is padding already
                0,  0, 0, 0};
    // Query 0 gets rows 3, 0 and 1 at 9, 100 and 1, and id 7 is not a row; sorted this is 1, 3, 0,
    // -1. Query 9 gets rows 0, 2 and 3 at 1, 36 and 36, and the tie keeps 2 before 3.
    ta::Neighbors gt = ta::neighbors_from_ids(exact, q.data.data(), 2, ids);
    EXPECT_EQ(gt.k, 4u);
    EXPECT_EQ(gt.ids, (std::vector<int64_t>{1, 3, 0, -1, 0, 2, 3, -1}));
    EXPECT_EQ(gt.distances[0], 1.0f);
    EXPECT_EQ(gt.distances[2], 100.0f);
    EXPECT_EQ(gt.distances[3], std::numeric_limits<float>::max());
    EXPECT_EQ(gt.distances[5], 36.0f);
    // Asking for 4 queries while ids has only 3 rows throws.
    EXPECT_THROW(ta::neighbors_from_ids(exact, q.data.data(), 4, ids), std::runtime_error);
    // Stored and loaded back whatever its k, as child processes do.
    const auto path = (fs::temp_directory_path() / ("ann_truth_ids_" + std::to_string(::getpid()))).string();
    ta::save_ground_truth(path, gt);
    auto back = ta::load_ground_truth(path, 2, 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->k, 4u);
    EXPECT_EQ(back->ids, gt.ids);
    EXPECT_FALSE(ta::load_ground_truth(path, 3, 0).has_value());
    fs::remove(path);
}

TEST(AnnMetric, ParsesTheLibraryNames) {
    EXPECT_EQ(ta::parse_metric("l2"), ta::Metric::L2);
    EXPECT_EQ(ta::parse_metric("inner_product"), ta::Metric::InnerProduct);
    EXPECT_EQ(ta::parse_metric("cosine"), ta::Metric::Cosine);
    // Parsing is case-sensitive: only the lower-case names are accepted.
    EXPECT_THROW(ta::parse_metric("L2"), std::invalid_argument);
    EXPECT_STREQ(ta::metric_name(ta::Metric::InnerProduct), "inner_product");
}
