// k-means training and cluster assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance.hpp"
#include "random_rows.hpp"

namespace km = tavren::cluster::kmeans;
using tavren::AssertionFailure;
using tavren::kF32Max;
using tavren::base::rng::StdRng;

namespace {

// Rows around `clusters` random centres (centre spread `spread`, noise `noise`).
std::vector<float> clustered(size_t n, size_t d, size_t clusters, uint32_t seed, float spread = 10.0f,
                             float noise = 1.0f, float offset = 0.0f) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> centres(clusters * d);
    for (float& c : centres) c = nd(g) * spread + offset;
    std::vector<float> out(n * d);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = g() % clusters;
        for (size_t t = 0; t < d; ++t) out[i * d + t] = centres[c * d + t] + nd(g) * noise;
    }
    return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

using tavren::testing::assertion_text;

using tavren::testing::PoolGuard;

km::KMeansConfig config(uint64_t max_iter, uint64_t nredo, uint64_t mppc, uint64_t seed, float balance = 0.0f) {
    return km::KMeansConfig{max_iter, nredo, mppc, seed, balance};
}

std::vector<float> row(const std::vector<float>& m, size_t i, size_t d) {
    return std::vector<float>(m.begin() + static_cast<std::ptrdiff_t>(i * d),
                              m.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
}

}  // namespace

// ---- argument checks ----------------------------------------------------------

TEST(KMeansChecks, ShapeAssertions) {
    const std::vector<float> data(6, 1.0f);
    const auto cfg = config(5, 1, 256, 1);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected_prefix;
    };
    const std::vector<float> init_short(3, 0.0f);
    const Case cases[] = {
        {"data overflow", [&] { km::kmeans_train(cfg, data, size_t{1} << 33, size_t{1} << 33, 2); },
         "data shape overflows usize"},
        {"data length", [&] { km::kmeans_train(cfg, data, 4, 2, 2); },
         "assertion `left == right` failed: data length does not match n * d\n  left: 6\n right: 8"},
        {"centroid overflow", [&] { km::kmeans_train(cfg, data, 3, 2, size_t{1} << 63); },
         "centroid shape overflows usize"},
        {"init length", [&] { km::kmeans_train_with_init(cfg, data, 3, 2, 2, std::span<const float>(init_short)); },
         "assertion `left == right` failed: initial_centroids length does not match k * d"},
        {"with_init data length", [&] { km::kmeans_train_with_init(cfg, data, 2, 2, 2, std::nullopt); },
         "assertion `left == right` failed: data length does not match n * d"},
    };
    for (const Case& c : cases) {
        const std::string text = assertion_text(c.call);
        EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << text;
    }
}

// ---- the edge table -------------------------------------------------------------

TEST(KMeansTrain, EdgeTable) {
    const size_t d = 2;
    const std::vector<float> three{1, 2, 3, 4, 5, 6};
    const std::vector<float> ten = clustered(10, d, 2, 3);

    // n = 0 and k = 0.
    EXPECT_EQ(km::kmeans_train(config(5, 1, 256, 1), {}, 0, d, 3), std::vector<float>(6, 0.0f));
    EXPECT_TRUE(km::kmeans_train(config(5, 1, 256, 1), three, 3, d, 0).empty());
    EXPECT_EQ(km::kmeans_train_with_init(config(5, 1, 256, 1), {}, 0, d, 3, std::nullopt), std::vector<float>(6, 0.0f));

    // n <= k without sampling: k = 5 over 3 rows gives rows 0, 1, 2, 0, 1.
    EXPECT_EQ(km::kmeans_train(config(5, 1, 256, 1), three, 3, d, 5),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
    // n = k: the rows themselves, on the plain path even at k >= 257.
    {
        const size_t k = 300;
        const std::vector<float> rows = clustered(k, d, 7, 4);
        EXPECT_TRUE(same_bits(km::kmeans_train(config(5, 1, 256, 1), rows, k, d, k), rows));
    }

    // n <= k after sampling: 10 rows, k = 4, one point per centroid: the sample
    // of 4 rows drawn by the seeded generator, in sample order.
    {
        StdRng g = StdRng::seed_from_u64(99);
        const std::vector<float> sample = km::subsample(ten, 10, d, 4, g);
        EXPECT_TRUE(same_bits(km::kmeans_train(config(5, 1, 1, 99), ten, 10, d, 4), sample));
        // Initial centroids are ignored on this path, but the sample is still drawn.
        const std::vector<float> init(8, 42.0f);
        EXPECT_TRUE(same_bits(km::kmeans_train_with_init(config(5, 1, 1, 99), ten, 10, d, 4, init), sample));
    }

    // No runs: zeros.
    EXPECT_EQ(km::kmeans_train(config(5, 0, 256, 1), ten, 10, d, 3), std::vector<float>(6, 0.0f));

    // No dimensions: nothing to return, on both paths, without faults.
    EXPECT_TRUE(km::kmeans_train(config(5, 1, 256, 1), {}, 400, 0, 300).empty());
    EXPECT_TRUE(km::kmeans_train(config(5, 1, 256, 1), {}, 400, 0, 12).empty());
}

TEST(KMeansTrain, SubsampleIsPartialFisherYates) {
    // Seed 1: gen_range(0, 5): v = 0xf9681a64d3301861, low64(v * 5) = 0xdf0883f81ff079e5 > zone
    // 0x9fffffffffffffff, rejected; v = 0xb0f4d125cc0d694a, low 0x74c815bcfc430e72 accepted, j = 3.
    // gen_range(1, 5): w = 4, zone 0x7fffffffffffffff; v = 0x6d8fc15a3248c9da and
    // v = 0x2cf33517376425d3 rejected; v = 0x412a4de2c53d7454 accepted with high 1, j = 2.
    // idx: [0,1,2,3,4] -> swap(0,3) -> [3,1,2,0,4] -> swap(1,2) -> [3,2,1,0,4]: rows 3, 2.
    const std::vector<float> data{0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    StdRng g = StdRng::seed_from_u64(1);
    EXPECT_EQ(km::subsample(data, 5, 2, 2, g), (std::vector<float>{3, 3, 2, 2}));

    StdRng h = StdRng::seed_from_u64(5);
    std::vector<float> all = km::subsample(data, 5, 2, 5, h);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_THROW(km::subsample(data, 5, 2, 6, h), AssertionFailure);
}

TEST(KMeansTrain, PlusPlusSeedsAreDataRowsAndDrawsFollowTheRule) {
    const size_t n = 200, d = 3, k = 6;
    const std::vector<float> data = clustered(n, d, 6, 8);
    StdRng g = StdRng::seed_from_u64(5);
    const std::vector<float> seeds = km::kmeans_plusplus_init(data, n, d, k, g);
    // One integer draw then k - 1 f32 draws: a fresh generator advanced by the
    // same draws continues identically.
    StdRng h = StdRng::seed_from_u64(5);
    (void)h.gen_range(0, n);
    for (size_t i = 1; i < k; ++i) (void)h.gen_f32();
    EXPECT_EQ(g.next_u64(), h.next_u64());
    // The first seed is row gen_range(0, n).
    StdRng first = StdRng::seed_from_u64(5);
    EXPECT_EQ(row(seeds, 0, d), row(data, first.gen_range(0, n), d));
    for (size_t i = 0; i < k; ++i) {
        bool found = false;
        for (size_t j = 0; j < n && !found; ++j) found = row(seeds, i, d) == row(data, j, d);
        EXPECT_TRUE(found) << i;
    }
    // All distances zero: the threshold is 0 and row 0 is chosen every time.
    const std::vector<float> same(30, 7.0f);
    StdRng z = StdRng::seed_from_u64(3);
    const std::vector<float> zs = km::kmeans_plusplus_init(same, 10, 3, 4, z);
    EXPECT_EQ(zs, std::vector<float>(12, 7.0f));
}

TEST(KMeansTrain, ConvergencePredicate) {
    struct Case {
        float prev, obj;
        bool converged;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {kF32Max, kF32Max, false},                         // the sentinel never converges
        {1e6f, 1e6f + 1.0f, false},                        // relative change exactly 1e-6 (1 / 1e6 rounds to 1e-6f)
        {1e6f, 1e6f + 0.9375f, true},                      // just below
        {1e6f, 1e6f - 1.0f, false},   {0.0f, 0.0f, true},  // max(prev, 1e-10) guards the division
        {0.0f, 1e-17f, true},                              // 1e-17 / 1e-10 = 1e-7
        {0.0f, 1e-15f, false},                             // 1e-15 / 1e-10 = 1e-5
        {nan, 1.0f, false},           {1.0f, nan, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(km::objective_converged(c.prev, c.obj), c.converged) << c.prev << " " << c.obj;
    }
}

TEST(KMeansTrain, RunsStopByTheConvergenceRule) {
    const size_t n = 3000, d = 8, k = 12;
    const std::vector<float> data = clustered(n, d, 12, 21);
    km::KMeansTrace trace;
    (void)km::kmeans_train_with_init(config(60, 3, 256, 7), data, n, d, k, std::nullopt, &trace);
    ASSERT_EQ(trace.runs.size(), 3u);
    for (const auto& run : trace.runs) {
        const auto& o = run.objectives;
        ASSERT_GE(o.size(), 2u);  // the first iteration never stops a run
        bool stopped = false;
        for (size_t t = 1; t < o.size(); ++t) {
            const bool conv = km::objective_converged(o[t - 1], o[t]);
            if (t + 1 < o.size()) {
                EXPECT_FALSE(conv) << "ran past convergence at " << t;
            }
            stopped = conv;
        }
        if (stopped) {
            // The run's objective is the one before the stopping iteration.
            EXPECT_EQ(bits(run.objective), bits(o[o.size() - 2]));
        } else {
            EXPECT_EQ(o.size(), 60u);
            EXPECT_EQ(bits(run.objective), bits(o.back()));
        }
    }
}

// With n > k no empty-cluster draw happens, so run r of a call equals a
// one-run call started from the r-th k-means++ seeding of the same generator.
TEST(KMeansTrain, BestRunIsStrictlyBetterElseTheFirst) {
    const size_t n = 300, d = 2;
    bool saw_equal = false, saw_better = false;
    for (uint64_t seed = 1; seed < 200 && !(saw_equal && saw_better); ++seed) {
        const size_t k = saw_equal ? 5 : 3;
        const std::vector<float> data = clustered(n, d, 3, 1000 + static_cast<uint32_t>(seed % 7), 50.0f, 0.5f);
        StdRng g = StdRng::seed_from_u64(seed);
        const std::vector<float> s0 = km::kmeans_plusplus_init(data, n, d, k, g);
        const std::vector<float> s1 = km::kmeans_plusplus_init(data, n, d, k, g);
        km::KMeansTrace t0, t1, both;
        const auto cfg1 = config(30, 1, 256, seed);
        const std::vector<float> r0 = km::kmeans_train_with_init(cfg1, data, n, d, k, s0, &t0);
        const std::vector<float> r1 = km::kmeans_train_with_init(cfg1, data, n, d, k, s1, &t1);
        const std::vector<float> r =
            km::kmeans_train_with_init(config(30, 2, 256, seed), data, n, d, k, std::nullopt, &both);
        ASSERT_EQ(both.runs.size(), 2u);
        ASSERT_EQ(bits(both.runs[0].objective), bits(t0.runs[0].objective));
        ASSERT_EQ(bits(both.runs[1].objective), bits(t1.runs[0].objective));
        const float o0 = t0.runs[0].objective, o1 = t1.runs[0].objective;
        if (o1 < o0) {
            EXPECT_TRUE(same_bits(r, r1));
            EXPECT_EQ(both.kept_run, std::optional<size_t>(1));
            saw_better = true;
        } else {
            EXPECT_TRUE(same_bits(r, r0));
            EXPECT_EQ(both.kept_run, std::optional<size_t>(0));
            if (o1 == o0 && !same_bits(r0, r1)) saw_equal = true;
        }
    }
    EXPECT_TRUE(saw_equal) << "no seed gave two different runs with equal objectives";
    EXPECT_TRUE(saw_better) << "no seed gave a strictly better second run";
}

TEST(KMeansTrain, InitialCentroidsGiveExactlyOneRun) {
    const size_t n = 500, d = 4, k = 5;
    const std::vector<float> data = clustered(n, d, 5, 31);
    const std::vector<float> init(data.begin(), data.begin() + k * d);
    km::KMeansTrace a, b;
    const auto ra = km::kmeans_train_with_init(config(20, 1, 256, 3), data, n, d, k, init, &a);
    const auto rb = km::kmeans_train_with_init(config(20, 7, 256, 3), data, n, d, k, init, &b);
    EXPECT_EQ(b.runs.size(), 1u);
    EXPECT_TRUE(same_bits(ra, rb));
    // With sampling the init is still used on the sample: the result differs
    // from a k-means++ start but stays reproducible.
    const auto sa = km::kmeans_train_with_init(config(20, 1, 20, 3), data, n, d, k, init);
    const auto sb = km::kmeans_train_with_init(config(20, 1, 20, 3), data, n, d, k, init);
    EXPECT_TRUE(same_bits(sa, sb));
}

// Inputs whose squared norms overflow make every matrix-product cost NaN, so
// every run's objective is +inf. Returning k*d zeros would send every vector
// to list 0; the first run's centroids are kept instead.
TEST(KMeansTrain, OverflowingObjectiveKeepsFirstRun) {
    const size_t n = 200, d = 4, k = 4;
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 1e17f);
    std::vector<float> data(n * d);
    for (float& v : data) v = 2e19f + nd(g);
    km::KMeansTrace trace;
    const std::vector<float> c =
        km::kmeans_train_with_init(config(10, 2, 256, 1234), data, n, d, k, std::nullopt, &trace);
    ASSERT_EQ(trace.runs.size(), 2u);
    EXPECT_EQ(trace.runs[0].objective, std::numeric_limits<float>::infinity());
    EXPECT_FALSE(trace.kept_run.has_value());
    ASSERT_EQ(c.size(), k * d);
    for (float v : c) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(v, 1e19f);
    }
    std::set<size_t> lists;
    for (size_t i = 0; i < n; ++i) lists.insert(km::find_nearest(std::span(data).subspan(i * d, d), c, k, d));
    EXPECT_GT(lists.size(), 1u);

    // max_iter = 0 never beats the sentinel either: the first run's seeds.
    StdRng seeds_rng = StdRng::seed_from_u64(77);
    const std::vector<float> seeds = km::kmeans_plusplus_init(data, n, d, k, seeds_rng);
    EXPECT_TRUE(same_bits(km::kmeans_train_with_init(config(0, 3, 256, 77), data, n, d, k, std::nullopt), seeds));
}

// A cap of 0 points per centroid would leave an empty sample (and a modulo by
// zero); it counts as 1.
TEST(KMeansTrain, ZeroPointsPerCentroidActsAsOne) {
    const size_t d = 3;
    const std::vector<float> data = clustered(50, d, 4, 12);
    EXPECT_TRUE(same_bits(km::kmeans_train(config(10, 1, 0, 9), data, 50, d, 4),
                          km::kmeans_train(config(10, 1, 1, 9), data, 50, d, 4)));
    const std::vector<float> big = clustered(600, d, 20, 13);
    const std::vector<float> h0 = km::kmeans_train(config(10, 1, 0, 9), big, 600, d, 257);
    EXPECT_EQ(h0.size(), 257 * d);
    EXPECT_TRUE(same_bits(h0, km::kmeans_train(config(10, 1, 1, 9), big, 600, d, 257)));
}

// ---- hierarchical variant ----------------------------------------------------------

TEST(KMeansHierarchical, PathChoice) {
    const size_t d = 4;
    const auto cfg = config(8, 1, 256, 1234);
    {
        const std::vector<float> data = clustered(258, d, 30, 41);
        const auto viaTrain = km::kmeans_train(cfg, data, 258, d, 257);
        EXPECT_TRUE(same_bits(viaTrain, km::kmeans_train_hierarchical(cfg, data, 258, d, 257)));
        EXPECT_FALSE(same_bits(viaTrain, km::kmeans_train_with_init(cfg, data, 258, d, 257, std::nullopt)));
    }
    {
        const std::vector<float> data = clustered(1000, d, 30, 42);
        EXPECT_TRUE(same_bits(km::kmeans_train(cfg, data, 1000, d, 256),
                              km::kmeans_train_with_init(cfg, data, 1000, d, 256, std::nullopt)));
    }
}

TEST(KMeansHierarchical, IdenticalRowsRepeatTheFirstLevelCyclically) {
    const size_t n = 400, d = 3, k = 300;
    std::vector<float> data(n * d);
    for (size_t i = 0; i < n; ++i) {
        data[i * d] = 1.5f;
        data[i * d + 1] = -2.0f;
        data[i * d + 2] = 3.25f;
    }
    const auto cfg = config(6, 1, 256, 1234);
    const std::vector<float> out = km::kmeans_train(cfg, data, n, d, k);
    ASSERT_EQ(out.size(), k * d);
    for (size_t i = 16; i < k; ++i) ASSERT_EQ(row(out, i, d), row(out, i % 16, d)) << i;
    const std::vector<float> c16 = km::kmeans_train_with_init(config(6, 1, 256, 1234), data, n, d, 16, std::nullopt);
    std::multiset<std::vector<float>> first, level;
    for (size_t i = 0; i < 16; ++i) {
        first.insert(row(out, i, d));
        level.insert(row(c16, i, d));
    }
    EXPECT_EQ(first, level);
}

TEST(KMeansHierarchical, ClusterHeapPopOrder) {
    // Expected orders follow the heap discipline by hand, e.g. four clusters of
    // equal size 0,1,2,3: push keeps [0,1,2,3]; pop returns 0, takes 3 out,
    // moves the hole to the right child 2 (equal counts go right) and leaves
    // [2,1,3]; the next pop returns 2, then 1, then 3.
    struct Case {
        std::vector<size_t> counts;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {{3, 3, 3, 3}, {0, 2, 1, 3}},
        {{1, 5, 3, 5, 2, 5, 4}, {1, 5, 3, 6, 2, 4, 0}},
        {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 2, 6, 8, 5, 7, 4, 1, 3}},
    };
    for (const Case& c : cases) {
        km::ClusterHeap heap;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            heap.push(km::Cluster{{static_cast<float>(i)}, std::vector<size_t>(c.counts[i], 0)});
        }
        std::vector<size_t> order;
        while (auto top = heap.pop()) order.push_back(static_cast<size_t>(top->centroid[0]));
        EXPECT_EQ(order, c.order);
        EXPECT_TRUE(heap.empty());
    }
}

// ---- determinism across pool sizes ---------------------------------------------------

TEST(KMeansDeterminism, TrainingIsIdenticalAtEveryPoolSize) {
    PoolGuard guard;
    struct Case {
        size_t n, d, k;
    };
    const Case cases[] = {{20000, 32, 64}, {9000, 8, 300}};
    for (const Case& c : cases) {
        const std::vector<float> data = clustered(c.n, c.d, c.k / 2 + 1, 77);
        std::vector<float> reference;
        for (size_t threads : {1, 2, 8}) {
            tavren::base::pool::set_num_threads_for_testing(threads);
            const std::vector<float> out = km::kmeans_train(config(12, 2, 256, 1234), data, c.n, c.d, c.k);
            if (reference.empty()) {
                reference = out;
            } else {
                EXPECT_TRUE(same_bits(out, reference)) << c.k << " at " << threads << " threads";
            }
        }
    }
}

// ---- cluster assignment -----------------------------------------------------------------

TEST(Assignment, PlanTable) {
    using Mode = km::AssignmentPlan::Mode;
    struct Case {
        size_t n, d, k, threads;
        Mode mode;
        size_t block, group;
    };
    const Case cases[] = {
        // One thread: blocks of U = 4194304 / k rows.
        {20000, 16, 100, 1, Mode::Single, 20000, 41943},
        {5000, 8, 2048, 1, Mode::SerialBlocks, 2048, 2048},
        // X = ceil(4e6 / 3200) = 1250, Y = 524288 / 100 = 5242, Z = max(313, 1250) = 1250.
        {20000, 16, 100, 8, Mode::Parallel, 1250, 41943},
        // X = 123, Y = 256: Z = max(ceil(5000 / 64) = 79, 123) = 123.
        {5000, 8, 2048, 8, Mode::Parallel, 123, 2048},
        // X = min(1954, 4096) = 1954 > Y = 512: serial blocks of C = 512.
        {5000, 1, 1024, 8, Mode::SerialBlocks, 512, 4096},
        // n <= Z: one block.
        {1000, 16, 100, 8, Mode::Single, 1000, 41943},
        // 2kd saturates: X = min(32, U = 1) = 1; Y = 1.
        {10, 4, size_t{1} << 62, 8, Mode::Parallel, 1, 1},
        // k = 0 counts as 1.
        {100, 4, 0, 1, Mode::Single, 100, 4194304},
    };
    for (const Case& c : cases) {
        const km::AssignmentPlan p = km::assignment_plan(c.n, c.d, c.k, c.threads);
        EXPECT_EQ(p.mode, c.mode) << c.n << " " << c.k << " " << c.threads;
        EXPECT_EQ(p.block_rows, c.block) << c.n << " " << c.k << " " << c.threads;
        EXPECT_EQ(p.group_rows, c.group);
    }
}

TEST(Assignment, NoRowsAndNoDimensions) {
    std::vector<size_t> labels{7, 7, 7};
    const std::vector<float> cents{1, 2};
    EXPECT_EQ(km::assign_clusters_fast({}, 0, 1, 0.0f, cents, 2, labels), 0.0f);
    EXPECT_EQ(labels, (std::vector<size_t>{7, 7, 7}));
    EXPECT_EQ(km::assign_clusters_fast({}, 3, 0, 0.0f, {}, 2, labels), 0.0f);
    EXPECT_EQ(labels, (std::vector<size_t>{0, 0, 0}));
}

TEST(Assignment, TiesGoToTheLowerCentroidEverywhere) {
    const size_t d = 3;
    // Centroids 1 and 3 are identical and nearest to every row.
    const std::vector<float> cents{100, 100, 100, 1, 2, 3, 50, 50, 50, 1, 2, 3, -90, 0, 0};
    const std::vector<float> rows{1, 2, 3, 1.1f, 2, 3, 0.9f, 2.1f, 3, 1, 2, 2.9f, 1, 2, 3};
    std::vector<size_t> labels(5, 9);
    km::assign_clusters_fast(rows, 5, d, 0.0f, cents, 5, labels);
    EXPECT_EQ(labels, std::vector<size_t>(5, 1));
    EXPECT_EQ(km::find_nearest(std::span(rows).first(d), cents, 5, d), 1u);
    EXPECT_EQ(km::find_nearest_batch(rows, 5, cents, 5, d), std::vector<size_t>(5, 1));
    std::vector<size_t> bl(5, 0);
    km::assign_clusters_balanced_serial(rows, 5, d, cents, 1e-30f, 5, bl);
    EXPECT_EQ(bl, std::vector<size_t>(5, 1));
    // find_nearest over a group of four and the tail: ties to the lower number.
    const std::vector<float> six{5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(km::find_nearest(std::vector<float>{0, 0, 0}, six, 6, d), 3u);
    EXPECT_EQ(km::find_nearest(std::vector<float>{0, 0, 0}, {}, 0, d), 0u);
}

TEST(Assignment, SingleCentroidAndUnassignableRows) {
    const size_t d = 2;
    const std::vector<float> rows{1, 1, 2, 2, 3, 3};
    std::vector<size_t> labels(3, 5);
    const float obj = km::assign_clusters_fast(rows, 3, d, 0.0f, std::vector<float>{0, 0}, 1, labels);
    EXPECT_EQ(labels, std::vector<size_t>(3, 0));
    EXPECT_FLOAT_EQ(obj, 2.0f + 8.0f + 18.0f);
    // Rows whose costs are all NaN get label 0 and the largest finite minimum.
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> bad{inf, 0, 1, 1};
    std::vector<float> minima(2);
    std::vector<size_t> bl(2, 3);
    const std::vector<float> cents{0, 0, 1, 1};
    const std::vector<float> cn{0.0f, 2.0f};
    km::assign_block(bad, 2, d, cents, 2, cn, bl, minima);
    EXPECT_EQ(bl[0], 0u);
    EXPECT_EQ(minima[0], kF32Max);
    EXPECT_EQ(bl[1], 1u);
}

TEST(Assignment, NonPositiveBalanceTakesThePlainPath) {
    const size_t n = 300, d = 4, k = 7;
    const std::vector<float> rows = clustered(n, d, 5, 3);
    const std::vector<float> cents(rows.begin(), rows.begin() + k * d);
    std::vector<size_t> plain(n, 0);
    const float ref = km::assign_clusters_fast(rows, n, d, 0.0f, cents, k, plain);
    for (float b : {-1.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f}) {
        std::vector<size_t> l(n, 0);
        EXPECT_EQ(bits(km::assign_clusters_fast(rows, n, d, b, cents, k, l)), bits(ref));
        EXPECT_EQ(l, plain);
    }
}

// One workspace carried through calls of different shapes (narrow and wide
// rows, more and fewer rows, other centroids) gives every call the labels and
// objective bits of a call without one: nothing stale is read from it.
TEST(Assignment, AWorkspaceCarriedAcrossCallsChangesNothing) {
    PoolGuard guard;
    struct Case {
        size_t n, d, k;
        uint32_t seed;
    };
    const Case cases[] = {{20000, 4, 256, 1}, {3000, 4, 256, 2},  {5000, 8, 64, 3},
                          {300, 33, 7, 4},    {20000, 4, 256, 5}, {9, 2, 16, 6}};
    for (size_t threads : {1u, 4u}) {
        tavren::base::pool::set_num_threads_for_testing(threads);
        km::AssignWorkspace workspace;
        for (const Case& c : cases) {
            const std::vector<float> rows = clustered(c.n, c.d, 20, c.seed, 5.0f, 2.0f, 3.0f);
            const std::vector<float> cents = clustered(c.k, c.d, 20, c.seed + 50, 5.0f, 2.0f, 3.0f);
            std::vector<size_t> fresh(c.n, 0), reused(c.n, 0);
            const float a = km::assign_clusters_fast(rows, c.n, c.d, 0.0f, cents, c.k, fresh);
            const float b = km::assign_clusters_fast(rows, c.n, c.d, 0.0f, cents, c.k, reused, workspace);
            EXPECT_EQ(bits(a), bits(b)) << c.n << " " << c.d << " " << c.k << " threads " << threads;
            EXPECT_EQ(fresh, reused);
        }
    }
}

// Labels and objective bits do not depend on the pool size or the mode, and
// the objective is the minima summed in groups of U rows.
TEST(Assignment, SameLabelsAndObjectiveAtEveryPoolSizeAndMode) {
    PoolGuard guard;
    struct Case {
        size_t n, d, k;
    };
    const Case cases[] = {{20000, 16, 100}, {5000, 8, 2048}, {5000, 1, 1024}, {4099, 33, 257}};
    for (const Case& c : cases) {
        const std::vector<float> rows = clustered(c.n, c.d, 40, 17, 5.0f, 2.0f, 3.0f);
        const std::vector<float> cents = clustered(c.k, c.d, 40, 18, 5.0f, 2.0f, 3.0f);
        // Reference: one block with stored minima, summed in groups of U.
        std::vector<float> cn(c.k);
        for (size_t j = 0; j < c.k; ++j)
            cn[j] = tavren::kernels::distance::fvec_norm_l2sqr(std::span(cents).subspan(j * c.d, c.d));
        std::vector<size_t> ref_labels(c.n);
        std::vector<float> minima(c.n);
        km::assign_block(rows, c.n, c.d, cents, c.k, cn, ref_labels, minima);
        const size_t u = std::max<size_t>(4194304 / c.k, 1);
        float ref_obj = 0.0f;
        for (size_t s = 0; s < c.n; s += u) {
            float g = 0.0f;
            for (size_t i = s; i < std::min(c.n, s + u); ++i) g += minima[i];
            ref_obj += g;
        }
        std::set<km::AssignmentPlan::Mode> modes;
        for (size_t threads : {1, 2, 8}) {
            tavren::base::pool::set_num_threads_for_testing(threads);
            modes.insert(km::assignment_plan(c.n, c.d, c.k, threads).mode);
            std::vector<size_t> labels(c.n, 0);
            const float obj = km::assign_clusters_fast(rows, c.n, c.d, 0.0f, cents, c.k, labels);
            EXPECT_EQ(labels, ref_labels) << c.k << " at " << threads;
            EXPECT_EQ(bits(obj), bits(ref_obj)) << c.k << " at " << threads;
            EXPECT_EQ(km::find_nearest_batch(rows, c.n, cents, c.k, c.d), ref_labels);
        }
        EXPECT_GE(modes.size(), 2u) << c.k;
    }
}

TEST(Assignment, FindNearestBatchOfOneRowIsFindNearest) {
    const size_t d = 9, k = 13;
    const std::vector<float> cents = clustered(k, d, 13, 4);
    const std::vector<float> rows = clustered(50, d, 5, 6);
    for (size_t i = 0; i < 50; ++i) {
        auto x = std::span(rows).subspan(i * d, d);
        EXPECT_EQ(km::find_nearest_batch(x, 1, cents, k, d), std::vector<size_t>{km::find_nearest(x, cents, k, d)});
    }
    EXPECT_TRUE(km::find_nearest_batch({}, 0, cents, k, d).empty());
    // A query of the wrong length is the distance kernel's assertion.
    const std::string text = assertion_text([&] { km::find_nearest(std::span(rows).first(d - 1), cents, k, d); });
    EXPECT_NE(text.find("fvec_l2sqr_four inputs must have the same length"), std::string::npos) << text;
}

TEST(Assignment, BalancedPenalisesPreviouslyPopulousClusters) {
    // Two identical centroids at the origin and rows at the origin: every cost
    // is 0, so only the penalties decide.
    {
        const std::vector<float> cents{0, 0};
        const std::vector<float> rows(10, 0.0f);
        std::vector<size_t> labels(10, 0);  // first iteration: everything in cluster 0
        const float obj = km::assign_clusters_balanced_serial(rows, 10, 1, cents, 1.0f, 2, labels);
        EXPECT_EQ(labels, std::vector<size_t>(10, 1));
        EXPECT_EQ(obj, 0.0f);
        // Penalised objective: cluster 0 with 6 rows, cluster 1 with 4 rows before.
        std::vector<size_t> prev{0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
        const float o2 = km::assign_clusters_balanced_serial(rows, 10, 1, cents, 0.5f, 2, prev);
        EXPECT_EQ(prev, std::vector<size_t>(10, 1));
        float expect = 0.0f;
        for (int i = 0; i < 10; ++i) expect += std::log(4.0f) * 0.5f;
        EXPECT_EQ(bits(o2), bits(expect));
        // Labels at or beyond k are not counted.
        std::vector<size_t> odd(10, 7);
        km::assign_clusters_balanced_serial(rows, 10, 1, cents, 1.0f, 2, odd);
        EXPECT_EQ(odd, std::vector<size_t>(10, 0));
    }
    // n * k above 4194304: ranges of 4194304 / k rows, each against its own labels.
    {
        const size_t k = 2, n = 2097152 + 1000;
        const std::vector<float> cents{0, 0};
        const std::vector<float> rows(n, 0.0f);
        std::vector<size_t> labels(n, 0);
        for (size_t i = 2097152; i < n; ++i) labels[i] = 1;
        km::assign_clusters_balanced_serial(rows, n, 1, cents, 1.0f, k, labels);
        EXPECT_EQ(labels[0], 1u);
        EXPECT_EQ(labels[2097151], 1u);
        EXPECT_EQ(labels[2097152], 0u);
        EXPECT_EQ(labels[n - 1], 0u);
    }
}

// A k above the cost budget would give ranges of zero rows: they hold one row.
TEST(Assignment, BalancedWithHugeKTerminates) {
    const size_t k = 4194305;
    std::vector<float> cents(k, 1.0f);
    cents[k - 1] = 0.0f;
    const std::vector<float> rows{0.0f, 0.0f};
    std::vector<size_t> labels(2, 0);
    km::assign_clusters_balanced_serial(rows, 2, 1, cents, 1.0f, k, labels);
    EXPECT_EQ(labels, (std::vector<size_t>{k - 1, k - 1}));
}

// Matrix products run on pool workers and on host threads at the same time;
// none may disturb another's results.
TEST(Assignment, ConcurrentCallsAgreeWithSerialResults) {
    PoolGuard guard;
    tavren::base::pool::set_num_threads_for_testing(4);
    const size_t n = 6000, d = 16, k = 100;
    std::vector<std::vector<float>> rows;
    std::vector<std::vector<size_t>> expected;
    const std::vector<float> cents = clustered(k, d, 30, 50);
    for (uint32_t t = 0; t < 4; ++t) {
        rows.push_back(clustered(n, d, 30, 60 + t));
        std::vector<size_t> l(n, 0);
        km::assign_clusters_fast(rows.back(), n, d, 0.0f, cents, k, l);
        expected.push_back(l);
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int it = 0; it < 5; ++it) {
                std::vector<size_t> l(n, 0);
                km::assign_clusters_fast(rows[t], n, d, 0.0f, cents, k, l);
                if (l != expected[t]) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---- repeated rows assigned once ------------------------------------------------

namespace {

// n rows drawn from `distinct` random rows (exact repeats), integer-valued like
// image pixels when `pixels`, with a zero row and a signed-zero twin among them.
std::vector<float> repeating_rows(size_t n, size_t d, size_t distinct, uint32_t seed, bool pixels) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    std::vector<float> pool(distinct * d);
    for (float& v : pool) v = pixels ? static_cast<float>(g() % 256) : nd(g);
    if (distinct >= 3) {
        for (size_t t = 0; t < d; ++t) {
            pool[t] = 0.0f;
            pool[d + t] = -0.0f;
        }
    }
    std::vector<float> out(n * d);
    for (size_t i = 0; i < n; ++i) {
        const size_t r = g() % distinct;
        std::copy_n(pool.data() + r * d, d, out.data() + i * d);
    }
    return out;
}

struct DistinctSwitch {
    explicit DistinctSwitch(bool on) { km::detail::set_distinct_assignment(on); }
    ~DistinctSwitch() { km::detail::set_distinct_assignment(true); }
    DistinctSwitch(const DistinctSwitch&) = delete;
    DistinctSwitch& operator=(const DistinctSwitch&) = delete;
};

}  // namespace

TEST(KMeansDistinctRows, GroupsRowsByTheirBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A, B, A, A with a signed zero (other bits), NaN row twice, B, A.
    const std::vector<float> rows = {1, 0, 2, 3, 1, 0, 1, -0.0f, nan, 5, nan, 5, 2, 3, 1, 0};
    const km::DistinctRows got = km::distinct_rows(rows, 8, 2);
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(got.of, (std::vector<uint32_t>{0, 1, 0, 2, 3, 3, 1, 0}));
    ASSERT_EQ(got.rows.size(), 8u);
    EXPECT_EQ(bits(got.rows[5]), bits(-0.0f));  // first occurrences, in row order
    // Rows that hardly repeat are not worth keeping.
    std::vector<float> spread(16 * 3);
    for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<float>(i);
    const km::DistinctRows none = km::distinct_rows(spread, 16, 3);
    EXPECT_EQ(none.count, 0u);
    EXPECT_TRUE(none.of.empty());
    EXPECT_EQ(km::distinct_rows({}, 0, 3).count, 0u);
}

// Every distinct row's label and cost is handed to its repeats: labels and
// objective bits equal the plain assignment over all rows, on both kernel
// paths (narrow rows and the matrix product), at any pool size, with tied
// centroids.
TEST(KMeansDistinctRows, AssignmentEqualsThePlainAssignmentTable) {
    struct Case {
        size_t d, k, n, distinct;
        bool pixels;
    };
    const Case cases[] = {
        {1, 2, 500, 7, true},      {2, 8, 3000, 40, true},    {3, 13, 2000, 100, false}, {4, 256, 6000, 300, true},
        {4, 256, 6000, 1, true},   {5, 64, 4000, 500, false}, {8, 256, 5000, 900, true}, {8, 7, 3000, 3, false},
        {16, 32, 3000, 200, true}, {33, 20, 2500, 60, false},
    };
    for (size_t threads : {1, 2, 8}) {
        PoolGuard guard(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "d " << c.d << " k " << c.k << " distinct " << c.distinct << " threads " << threads);
            const std::vector<float> rows =
                repeating_rows(c.n, c.d, c.distinct, static_cast<uint32_t>(c.d * 31 + c.k), c.pixels);
            // Centroids: rows of the data (zero costs), then random ones, and
            // a repeated centroid so that ties are decided by the index.
            std::vector<float> centroids = repeating_rows(c.k, c.d, std::max<size_t>(c.k, 3), 99, c.pixels);
            std::copy_n(rows.data(), c.d, centroids.data());
            if (c.k >= 4) std::copy_n(centroids.data() + c.d, c.d, centroids.data() + 3 * c.d);

            std::vector<size_t> plain(c.n, 0);
            const float plain_obj = km::assign_clusters_fast(rows, c.n, c.d, 0.0f, centroids, c.k, plain);

            const km::DistinctRows distinct = km::distinct_rows(rows, c.n, c.d);
            ASSERT_GT(distinct.count, 0u);
            for (bool norms : {false, true}) {
                km::AssignWorkspace ws;
                if (norms) {
                    for (size_t u = 0; u < distinct.count; ++u)
                        ws.row_norms.push_back(tavren::kernels::distance::fvec_norm_l2sqr(
                            std::span<const float>(distinct.rows).subspan(u * c.d, c.d)));
                }
                std::vector<size_t> labels(c.n, 7);
                const float obj = km::assign_clusters_distinct(distinct, c.n, c.d, centroids, c.k, labels, ws);
                EXPECT_EQ(labels, plain);
                EXPECT_EQ(bits(obj), bits(plain_obj));
            }
        }
    }
}

// Training with repeated rows assigned once gives the centroids and the
// objective of every iteration bit for bit, also through empty clusters
// (fewer distinct rows than centroids, k-means++ picking repeats), several
// runs and a hot start.
TEST(KMeansDistinctRows, TrainingGivesTheSameCentroidsTable) {
    struct Case {
        size_t d, k, n, distinct;
        bool pixels;
        uint64_t nredo;
        bool init;
    };
    const Case cases[] = {
        {1, 16, 2000, 10, true, 1, false},     {2, 64, 4000, 50, true, 1, false}, {4, 256, 8000, 200, true, 1, false},
        {4, 256, 8000, 2000, false, 1, false}, {4, 32, 3000, 1, true, 1, false},  {6, 20, 3000, 400, false, 2, false},
        {8, 256, 6000, 700, true, 1, true},    {8, 2, 1000, 5, true, 3, false},   {12, 40, 3000, 90, false, 1, false},
    };
    for (size_t threads : {1, 8}) {
        PoolGuard guard(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "d " << c.d << " k " << c.k << " distinct " << c.distinct << " threads " << threads);
            const std::vector<float> rows =
                repeating_rows(c.n, c.d, c.distinct, static_cast<uint32_t>(c.k + c.d), c.pixels);
            std::vector<float> init;
            if (c.init) init = repeating_rows(c.k, c.d, c.k, 5, c.pixels);
            const auto start = c.init ? std::optional<std::span<const float>>(init) : std::nullopt;
            const km::KMeansConfig cfg = config(25, c.nredo, 256, 1234);
            km::KMeansTrace trace_plain, trace_distinct;
            std::vector<float> plain, once;
            {
                DistinctSwitch off(false);
                plain = km::kmeans_train_with_init(cfg, rows, c.n, c.d, c.k, start, &trace_plain);
            }
            once = km::kmeans_train_with_init(cfg, rows, c.n, c.d, c.k, start, &trace_distinct);
            EXPECT_TRUE(same_bits(plain, once));
            ASSERT_EQ(trace_plain.runs.size(), trace_distinct.runs.size());
            for (size_t r = 0; r < trace_plain.runs.size(); ++r) {
                EXPECT_TRUE(same_bits(trace_plain.runs[r].objectives, trace_distinct.runs[r].objectives));
                EXPECT_EQ(bits(trace_plain.runs[r].objective), bits(trace_distinct.runs[r].objective));
            }
            EXPECT_EQ(trace_plain.kept_run, trace_distinct.kept_run);
        }
    }
}

// k-means++ seeding by its rule, written plainly: every row's distance to
// its nearest seed so far, their running sums in row order, and the first row
// whose sum reaches total * u.
std::vector<float> plain_plusplus(const std::vector<float>& data, size_t n, size_t d, size_t k, StdRng& g) {
    std::vector<float> seeds(k * d);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(g.gen_range(0, n) * d), d, seeds.begin());
    std::vector<float> nearest(n, kF32Max), running(n);
    for (size_t i = 1; i < k; ++i) {
        const std::span<const float> centre(seeds.data() + (i - 1) * d, d);
        float total = 0.0f;
        for (size_t j = 0; j < n; ++j) {
            const float e =
                tavren::kernels::distance::fvec_l2sqr(std::span<const float>(data).subspan(j * d, d), centre);
            if (nearest[j] > e) nearest[j] = e;
            total += nearest[j];
            running[j] = total;
        }
        const float threshold = total * g.gen_f32();
        size_t chosen = n - 1;
        for (size_t j = 0; j < n; ++j) {
            if (running[j] >= threshold) {
                chosen = j;
                break;
            }
        }
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(chosen * d), d,
                    seeds.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    return seeds;
}

// Rows whose seedings take every branch of the draw: ordinary data, repeats,
// all rows equal (a threshold of 0), and values whose squared distances
// overflow to +inf (sums of +inf, a threshold of +inf or NaN).
std::vector<float> seeding_rows(size_t n, size_t d, uint32_t kind, uint32_t seed) {
    switch (kind) {
        case 0: return clustered(n, d, 7, seed);
        case 1: return repeating_rows(n, d, 5, seed, true);
        case 2: return std::vector<float>(n * d, 3.0f);
        default: {
            std::vector<float> out = clustered(n, d, 3, seed);
            for (size_t i = 0; i < n; i += 3) out[i * d] = i % 2 == 0 ? 1e30f : -1e30f;
            return out;
        }
    }
}

TEST(KMeansTrain, PlusPlusDrawsFollowThePlainRuleTable) {
    struct Case {
        size_t n, d, k;
    };
    // Row counts below, at and past a block of kept sums (64 rows); widths on
    // the dimension-major path (1 to 8) and past it; the distance updates
    // spread over the pool (70,000 x 4 and 5,000 x 60).
    const Case cases[] = {
        {1, 2, 3},    {63, 1, 5},    {64, 4, 9},    {65, 3, 17},   {129, 8, 16},
        {500, 12, 8}, {1000, 4, 64}, {5000, 2, 32}, {5000, 60, 6}, {70000, 4, 5},
    };
    for (size_t threads : {1, 8}) {
        PoolGuard guard(threads);
        for (const Case& c : cases) {
            for (uint32_t kind = 0; kind < 4; ++kind) {
                SCOPED_TRACE(::testing::Message() << "n " << c.n << " d " << c.d << " k " << c.k << " kind " << kind
                                                  << " threads " << threads);
                const std::vector<float> data = seeding_rows(c.n, c.d, kind, static_cast<uint32_t>(c.n + c.d));
                StdRng g = StdRng::seed_from_u64(c.k), h = StdRng::seed_from_u64(c.k);
                EXPECT_TRUE(same_bits(km::kmeans_plusplus_init(data, c.n, c.d, c.k, g),
                                      plain_plusplus(data, c.n, c.d, c.k, h)));
                EXPECT_EQ(g.next_u64(), h.next_u64());
            }
        }
    }
}

// Seedings of several row sets at once give each set the centres and the
// generator state of a seeding of its own: one to nine sets (groups of up to
// four and their remainders), sets of every kind of rows side by side, narrow
// and wide rows, and the distance updates spread over the pool.
TEST(KMeansTrain, PlusPlusSeedsOfSeveralSetsAreEachSetsOwnTable) {
    struct Case {
        size_t n, d, k, sets;
    };
    const Case cases[] = {
        {1, 2, 3, 2},    {63, 1, 5, 4},    {65, 3, 17, 5},  {129, 8, 16, 3},
        {500, 12, 8, 4}, {1000, 4, 64, 9}, {1000, 4, 0, 2}, {70000, 4, 5, 2},
    };
    for (size_t threads : {1, 8}) {
        PoolGuard guard(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "n " << c.n << " d " << c.d << " k " << c.k << " sets " << c.sets
                                              << " threads " << threads);
            std::vector<std::vector<float>> data(c.sets);
            std::vector<std::span<const float>> spans(c.sets);
            std::vector<StdRng> rngs, own;
            for (size_t b = 0; b < c.sets; ++b) {
                data[b] = seeding_rows(c.n, c.d, static_cast<uint32_t>(b % 4), static_cast<uint32_t>(c.n + b));
                spans[b] = data[b];
                rngs.push_back(StdRng::seed_from_u64(c.k + b % 2));
                own.push_back(StdRng::seed_from_u64(c.k + b % 2));
            }
            const std::vector<std::vector<float>> together = km::kmeans_plusplus_init_sets(spans, c.n, c.d, c.k, rngs);
            ASSERT_EQ(together.size(), c.sets);
            for (size_t b = 0; b < c.sets; ++b) {
                EXPECT_TRUE(same_bits(together[b], km::kmeans_plusplus_init(data[b], c.n, c.d, c.k, own[b])));
                EXPECT_EQ(rngs[b].next_u64(), own[b].next_u64());
            }
        }
    }
}

// Training several row sets at once gives each set's own training, bit for
// bit: repeated and distinct rows, fewer rows than centres, sampled rows,
// several runs, no iterations, and no runs at all.
TEST(KMeansTrain, TrainingSeveralSetsGivesEachSetsOwnCentroidsTable) {
    struct Case {
        size_t n, d, k, sets;
        uint64_t max_iter, nredo, mppc;
    };
    const Case cases[] = {
        {3000, 4, 64, 4, 25, 1, 256}, {2000, 2, 16, 6, 10, 2, 256}, {40, 4, 64, 3, 25, 1, 256},
        {5000, 8, 8, 2, 25, 1, 100},  {800, 3, 32, 5, 0, 1, 256},   {600, 4, 16, 3, 25, 0, 256},
        {0, 4, 16, 2, 25, 1, 256},    {500, 20, 10, 4, 25, 1, 256},
    };
    for (size_t threads : {1, 8}) {
        PoolGuard guard(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "n " << c.n << " d " << c.d << " k " << c.k << " sets " << c.sets
                                              << " threads " << threads);
            const km::KMeansConfig cfg = config(c.max_iter, c.nredo, c.mppc, 1234);
            std::vector<std::vector<float>> data(c.sets);
            std::vector<std::span<const float>> spans(c.sets);
            for (size_t b = 0; b < c.sets; ++b) {
                data[b] = b % 2 == 0 ? repeating_rows(c.n, c.d, 40 + b, static_cast<uint32_t>(b), true)
                                     : clustered(c.n, c.d, 9, static_cast<uint32_t>(b));
                spans[b] = data[b];
            }
            const std::vector<std::vector<float>> together = km::kmeans_train_sets(cfg, spans, c.n, c.d, c.k);
            ASSERT_EQ(together.size(), c.sets);
            for (size_t b = 0; b < c.sets; ++b) {
                EXPECT_TRUE(
                    same_bits(together[b], km::kmeans_train_with_init(cfg, data[b], c.n, c.d, c.k, std::nullopt)));
            }
        }
    }
}

// One Lloyd iteration from given centres returns each cluster's rows summed
// in row order, value by value, times 1 / count. Rows far apart in magnitude
// make any other order of additions change the bits; the widths cover the
// fixed-width paths and the general loop on either side of them.
TEST(KMeansTrain, UpdateStepAddsRowsInRowOrderAtEveryWidth) {
    const size_t k = 3, per = 60, n = k * per;
    for (size_t d : {1, 2, 3, 4, 5, 7, 8, 9, 16}) {
        SCOPED_TRACE(d);
        std::mt19937 g(static_cast<uint32_t>(d));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> init(k * d), data(n * d);
        for (size_t j = 0; j < k; ++j) {
            for (size_t v = 0; v < d; ++v) init[j * d + v] = (static_cast<float>(j) - 1.0f) * 1.0e6f;
        }
        std::vector<size_t> label(n);
        for (size_t i = 0; i < n; ++i) {
            label[i] = (i * 7) % k;  // clusters interleaved in row order
            // Values from 1e-3 to 1e4 around the centre: sums that round.
            const float scale = std::pow(10.0f, static_cast<float>(i % 8) - 3.0f);
            for (size_t v = 0; v < d; ++v) data[i * d + v] = init[label[i] * d + v] + u(g) * scale;
        }
        std::vector<float> want(k * d, 0.0f);
        std::vector<uint64_t> count(k, 0);
        for (size_t i = 0; i < n; ++i) {
            count[label[i]] += 1;
            for (size_t v = 0; v < d; ++v) want[label[i] * d + v] += data[i * d + v];
        }
        for (size_t j = 0; j < k; ++j) {
            const float inv = 1.0f / static_cast<float>(count[j]);
            for (size_t v = 0; v < d; ++v) want[j * d + v] *= inv;
        }
        const auto got = km::kmeans_train_with_init(config(1, 1, 256, 3), data, n, d, k, init);
        EXPECT_TRUE(same_bits(got, want));
    }
}

// ---- rows far from the origin ----------------------------------------------------

namespace {

// Exact squared distance in double.
double exact_l2(const float* a, const float* b, size_t d) {
    double s = 0.0;
    for (size_t t = 0; t < d; ++t) s += (double{a[t]} - double{b[t]}) * (double{a[t]} - double{b[t]});
    return s;
}

// Rows around clusters of spread 4 with noise 1, their centres moved by
// `offset` in every value; `second` moves the second half of the rows (and of
// the centroids) by that much more. Centroids are rows of the set, half from
// each half. Far from the origin against a spread of 1 the expanded cost
// keeps nothing of the distances.
struct FarSet {
    std::vector<float> rows, centroids;
};
FarSet far_set(size_t n, size_t d, size_t k, float offset, float second, uint32_t seed) {
    FarSet s;
    const std::vector<float> a = clustered(n / 2, d, 12, seed, 4.0f, 1.0f, offset);
    const std::vector<float> b = clustered(n - n / 2, d, 12, seed + 1, 4.0f, 1.0f, offset + second);
    s.rows = a;
    s.rows.insert(s.rows.end(), b.begin(), b.end());
    for (size_t j = 0; j < k; ++j) {
        const size_t r = j % 2 == 0 ? j * 7 % (n / 2) : n / 2 + j * 7 % (n - n / 2);
        s.centroids.insert(s.centroids.end(), s.rows.begin() + r * d, s.rows.begin() + (r + 1) * d);
    }
    return s;
}

}  // namespace

// Every path (narrow rows with and without AVX2, the matrix product, the
// distinct rows of training, the balanced assignment) labels a row far from
// the origin with its exact nearest centroid, and the objective sums exact
// distances; groups far apart from one another as much as one far group.
TEST(AssignmentFarFromTheOrigin, TakesTheExactNearestCentroidOnEveryPath) {
    PoolGuard guard(4);
    tavren::testing::RestoreDetection restore;
    struct Case {
        const char* name;
        size_t d, k;
        float offset, second;
        bool scalar;
    };
    const Case cases[] = {
        {"narrow, AVX2", 4, 16, 1.0e4f, 0.0f, false},        {"narrow, scalar", 4, 16, 1.0e4f, 0.0f, true},
        {"one value", 1, 64, 3.0e3f, 0.0f, false},           {"wide", 64, 32, 1.0e4f, 0.0f, false},
        {"wide, groups apart", 64, 32, 0.0f, 1.0e4f, false}, {"narrow, groups apart", 8, 16, 0.0f, 1.0e4f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavren::kernels::cpu::force_scalar_for_testing(c.scalar);
        const size_t n = 3000;
        const FarSet s = far_set(n, c.d, c.k, c.offset, c.second, 41);
        std::vector<size_t> labels(n, 0);
        const float obj = km::assign_clusters_fast(s.rows, n, c.d, 0.0f, s.centroids, c.k, labels);
        double exact_sum = 0.0;
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float> x = row(s.rows, i, c.d);
            const size_t want = km::find_nearest(x, s.centroids, c.k, c.d);
            wrong += labels[i] != want ? 1 : 0;
            exact_sum += exact_l2(x.data(), s.centroids.data() + want * c.d, c.d);
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_NEAR(obj, exact_sum, 1e-4 * exact_sum);
        // The distinct-row path of training (rows of up to 16 values).
        if (c.d <= 16) {
            km::AssignWorkspace workspace;
            const km::DistinctRows distinct = km::distinct_rows(s.rows, n, c.d);
            if (distinct.count > 0) {
                std::vector<size_t> dl(n, 0);
                km::assign_clusters_distinct(distinct, n, c.d, s.centroids, c.k, dl, workspace);
                EXPECT_EQ(dl, labels);
            }
        }
        // Balanced: the exact distances, each with its cluster's penalty
        // from the labels passed in.
        std::vector<size_t> prev(n);
        for (size_t i = 0; i < n; ++i) prev[i] = i % c.k;
        std::vector<size_t> balanced = prev;
        km::assign_clusters_balanced_serial(s.rows, n, c.d, s.centroids, 0.5f, c.k, balanced);
        std::vector<uint32_t> counts(c.k, 0);
        for (size_t l : prev) counts[l] += 1;
        size_t balanced_wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float> x = row(s.rows, i, c.d);
            float best = kF32Max;
            size_t want = 0;
            for (size_t j = 0; j < c.k; ++j) {
                float v = tavren::kernels::distance::fvec_l2sqr(x, row(s.centroids, j, c.d));
                if (counts[j] != 0) v = v + std::log(static_cast<float>(counts[j])) * 0.5f;
                if (best > v) {
                    best = v;
                    want = j;
                }
            }
            balanced_wrong += balanced[i] != want ? 1 : 0;
        }
        EXPECT_EQ(balanced_wrong, 0u);
    }
}

// Rows near the origin against the centroids' spacing keep the expanded
// cost's labels and minima bit for bit, also where that cost is tiny next
// to the norms: rows on top of their centroid, copies of centroids, one
// value against 256 dense codewords (the PQ sub-vectors of a wide code).
TEST(AssignmentFarFromTheOrigin, RowsNearTheOriginKeepTheExpandedCost) {
    PoolGuard guard(4);
    struct Case {
        const char* name;
        size_t n, d, k;
        float offset;
    };
    const Case cases[] = {{"one value, 256 codewords", 4000, 1, 256, 0.0f},
                          {"four values, a few spreads out", 4000, 4, 256, 5.0f},
                          {"wide", 2000, 64, 32, 3.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> rows = clustered(c.n, c.d, 30, 5, 4.0f, 1.0f, c.offset);
        // Centroids: k rows of the set (rows on top of them cost ~0), the
        // last eight copies of the first.
        std::vector<float> cents;
        for (size_t j = 0; j < c.k; ++j) {
            const size_t r = j + 8 >= c.k ? 0 : j * 13 % c.n;
            cents.insert(cents.end(), rows.begin() + r * c.d, rows.begin() + (r + 1) * c.d);
        }
        std::vector<float> cn(c.k);
        for (size_t j = 0; j < c.k; ++j)
            cn[j] = tavren::kernels::distance::fvec_norm_l2sqr(std::span(cents).subspan(j * c.d, c.d));
        std::vector<size_t> labels(c.n);
        std::vector<float> minima(c.n);
        km::assign_block(rows, c.n, c.d, cents, c.k, cn, labels, minima);
        // The expanded cost of every row, from one matrix product.
        std::vector<float> products(c.n * c.k);
        tavren::kernels::blas::sgemm_a_bt(c.n, c.k, c.d, 1.0f, rows, cents, 0.0f, products);
        size_t differ = 0;
        for (size_t i = 0; i < c.n; ++i) {
            const float xn = tavren::kernels::distance::fvec_norm_l2sqr(std::span(rows).subspan(i * c.d, c.d));
            float best = kF32Max;
            size_t want = 0;
            for (size_t j = 0; j < c.k; ++j) {
                const float p = products[i * c.k + j];
                const float v = (cn[j] + xn) - (p + p);
                if (best > v) {
                    best = v;
                    want = j;
                }
            }
            differ += (labels[i] != want || bits(minima[i]) != bits(best)) ? 1 : 0;
        }
        EXPECT_EQ(differ, 0u);
    }
}

// The spacing: the median over (up to 8) centroids of the squared distance
// to the fourth nearest other one, a centroid's own copies left out; the
// same from the dimension-major copy (one value a row is its own copy).
TEST(AssignmentFarFromTheOrigin, CentroidSpacingTable) {
    // Points 0, 1, 2, ... on a line, one value each: the fourth nearest of
    // a point in the middle is 2 away (4 squared).
    std::vector<float> line(40);
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<float>(i);
    EXPECT_EQ(km::centroid_spacing(line, 40, 1), 4.0f);
    EXPECT_EQ(km::centroid_spacing(line, 40, 1, line), 4.0f);
    // Nine copies of every point: a point's own copies do not count, its
    // neighbours' do (18 of them at 1).
    std::vector<float> copies;
    for (float v : line) copies.insert(copies.end(), 9, v);
    EXPECT_EQ(km::centroid_spacing(copies, copies.size(), 1), 1.0f);
    EXPECT_EQ(km::centroid_spacing(copies, copies.size(), 1, copies), 1.0f);
    // Fewer than five: the farthest other one (9, 4 and 9; the median 9).
    EXPECT_EQ(km::centroid_spacing(std::vector<float>{0.0f, 1.0f, 3.0f}, 3, 1), 9.0f);
    // One centroid, or all copies of one: no choice to make.
    EXPECT_EQ(km::centroid_spacing(std::vector<float>{5.0f}, 1, 1), std::numeric_limits<float>::infinity());
    EXPECT_EQ(km::centroid_spacing(std::vector<float>(12, 5.0f), 12, 1), std::numeric_limits<float>::infinity());
    // Several values a row: the dimension-major copy gives the same spacing
    // up to the order of the sums.
    for (const size_t d : {2u, 4u, 8u}) {
        constexpr size_t kK = 50;
        const std::vector<float> c = tavren::testing::gaussian_rows(kK, d, 9 + d);
        std::vector<float> cols(kK * d);
        for (size_t j = 0; j < kK; ++j) {
            for (size_t t = 0; t < d; ++t) cols[t * kK + j] = c[j * d + t];
        }
        EXPECT_FLOAT_EQ(km::centroid_spacing(c, kK, d, cols), km::centroid_spacing(c, kK, d)) << "d " << d;
    }
}

// Training far from the origin does what it does at the origin: the same
// rows moved by 3,000 (structureless, spread 1) train centroids that serve
// them as well, and no cluster collapses (every row in one cluster by
// rounding, before).
TEST(KMeansFarFromTheOrigin, TrainsAsItDoesAtTheOrigin) {
    PoolGuard guard(4);
    constexpr size_t kN = 2000, kD = 32, kK = 8;
    const std::vector<float> near = tavren::testing::gaussian_rows(kN, kD, 77);
    std::vector<double> objectives;
    for (const float offset : {0.0f, 3000.0f}) {
        std::vector<float> rows = near;
        for (float& v : rows) v += offset;
        const std::vector<float> c = km::kmeans_train(config(25, 1, 256, 3), rows, kN, kD, kK);
        std::vector<size_t> counts(kK, 0);
        double objective = 0.0;
        for (size_t i = 0; i < kN; ++i) {
            const size_t l = km::find_nearest(row(rows, i, kD), c, kK, kD);
            counts[l] += 1;
            objective += exact_l2(rows.data() + i * kD, c.data() + l * kD, kD);
        }
        for (size_t j = 0; j < kK; ++j) EXPECT_GE(counts[j], kN / (4 * kK)) << "offset " << offset;
        objectives.push_back(objective);
    }
    EXPECT_NEAR(objectives[1], objectives[0], 0.02 * objectives[0]);
}

// An empty cluster takes half of the largest, nudged apart by 1/1024 of each
// value near the origin, by at most 1/16 of the rows' spread per value far
// from it: the halves divide the cluster between them in the next
// iteration instead of being thrown out of it and emptied again.
TEST(KMeansFarFromTheOrigin, SplitHalvesDivideTheirCluster) {
    PoolGuard guard(4);
    constexpr size_t kN = 2000, kD = 32, kK = 8;
    const std::vector<float> near = tavren::testing::gaussian_rows(kN, kD, 78);
    for (const float offset : {0.0f, 3000.0f}) {
        SCOPED_TRACE(offset);
        std::vector<float> rows = near;
        for (float& v : rows) v += offset;
        // The last initial centroid is far from every row: its cluster is
        // empty after the first assignment.
        std::vector<float> init(rows.begin(), rows.begin() + kK * kD);
        for (size_t t = 0; t < kD; ++t) init[(kK - 1) * kD + t] = offset + 1000.0f;
        const auto once = km::kmeans_train_with_init(config(1, 1, 256, 3), rows, kN, kD, kK, init);
        // The split's step: the emptied centroid and the nearest other (the
        // other half) sit two steps apart in their values.
        double step = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j + 1 < kK; ++j) {
            const std::vector<float> a = row(once, j, kD);
            const std::vector<float> b = row(once, kK - 1, kD);
            double gap = 0.0;
            for (size_t t = 0; t < kD; ++t) gap = std::max(gap, std::fabs(double{a[t]} - double{b[t]}));
            step = std::min(step, gap / 2.0);
        }
        ASSERT_GT(step, 0.0);
        EXPECT_LE(step, offset == 0.0f ? 4.0 / 1024.0 : 0.1);
        // One more iteration: both halves keep rows.
        const auto twice = km::kmeans_train_with_init(config(2, 1, 256, 3), rows, kN, kD, kK, init);
        std::vector<size_t> counts(kK, 0);
        for (size_t i = 0; i < kN; ++i) counts[km::find_nearest(row(rows, i, kD), twice, kK, kD)] += 1;
        for (size_t j = 0; j < kK; ++j) EXPECT_GE(counts[j], kN / (8 * kK)) << j;
    }
}
