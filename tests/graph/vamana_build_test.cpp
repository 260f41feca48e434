// The parallel two-pass Vamana build: graph invariants and search recall on
// clustered data under the three metrics (both prune kernels: below and from
// 256 dimensions), edge sizes, independence of the pool size, seeds, and the
// memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "graph/vamana.hpp"
#include "guards.hpp"
#include "kernels/distance.hpp"
#include "options/diskann_limits.hpp"
#include "quant/pq.hpp"
#include "random_rows.hpp"

namespace va = tavren::graph::vamana;
using tavren::ErrorKind;
using tavren::options::diskann_limits::DiskAnnBuildConfig;
using tavren::testing::PoolGuard;

namespace {

// The full-size cases run ~20,000 rows; under the sanitizers (about ten times
// slower) a fifth of that keeps the same paths covered in reasonable time.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kLargeRows = 4000;
#else
constexpr size_t kLargeRows = 20000;
#endif

// n points around `clusters` Gaussian centres in a 12-dimensional latent
// space, mapped to d dimensions by a fixed random matrix, plus a little noise
// (data of low intrinsic dimension, like real embeddings); unit rows when
// `normalise`.
std::vector<float> clustered(size_t n, size_t d, size_t clusters, uint32_t seed, bool normalise) {
    std::vector<float> out = tavren::testing::latent_clustered_rows(n, d, clusters, 12, seed);
    if (normalise) {
        for (size_t i = 0; i < n; ++i)
            tavren::kernels::distance::fvec_normalize(std::span<float>(out.data() + i * d, d));
    }
    return out;
}

DiskAnnBuildConfig config(uint64_t r, uint64_t l, float alpha, uint64_t seed = 42) {
    DiskAnnBuildConfig c;
    c.max_degree = r;
    c.build_search_list_size = l;
    c.seed = seed;
    c.memory_budget_bytes = uint64_t{1} << 34;
    c.alpha = alpha;
    return c;
}

// Builds over the first n rows of v.
va::BuiltGraph build(std::span<const float> v, size_t n, size_t d, uint32_t metric, const DiskAnnBuildConfig& c) {
    const auto rows = v.first(std::min(v.size(), n * d));
    return va::VamanaGraph::build_with_search_distance(rows, n, d, metric, c, va::FullPrecisionSearch{rows, d, metric});
}

// Mean recall@10 of greedy searches at list size `l` against brute force.
double recall_at_10(const va::VamanaGraph& graph, std::span<const float> v, size_t n, size_t d, uint32_t metric,
                    const std::vector<float>& queries, size_t nq, size_t l) {
    size_t hits = 0;
    std::vector<va::ScoredNode> all(n);
    for (size_t q = 0; q < nq; ++q) {
        const std::span<const float> query(queries.data() + q * d, d);
        for (size_t i = 0; i < n; ++i) {
            all[i] = {static_cast<uint32_t>(i), tavren::kernels::distance::fvec_distance(
                                                    std::span<const float>(v.data() + i * d, d), query, metric)};
        }
        std::partial_sort(all.begin(), all.begin() + 10, all.end(), va::scored_node_less);
        const auto found = graph.greedy_search_with_metric(v.first(n * d), d, metric, query, l);
        for (size_t k = 0; k < 10 && k < found.size(); ++k) {
            for (size_t t = 0; t < 10; ++t) hits += found[k].id == all[t].id ? 1 : 0;
        }
    }
    return static_cast<double>(hits) / static_cast<double>(10 * nq);
}

struct MetricCase {
    const char* name;
    size_t d;
    uint32_t metric;
};

// ~20k clustered rows (fewer under the sanitizers) at 16 and 300 dimensions under each metric (cosine on
// unit rows): the build passes validate(R) and the reachability check, and
// greedy search at L = 100 finds at least 95% of the true 10 nearest.
TEST(VamanaBuild, ClusteredDataIsValidReachableAndSearchable) {
    const MetricCase cases[] = {
        {"l2 d16", 16, tavren::kMetricL2},
        {"ip d16", 16, tavren::kMetricInnerProduct},
        {"cosine d16", 16, tavren::kMetricCosine},
        {"l2 d300", 300, tavren::kMetricL2},
        {"ip d300", 300, tavren::kMetricInnerProduct},
        {"cosine d300", 300, tavren::kMetricCosine},
    };
    for (const MetricCase& mc : cases) {
        SCOPED_TRACE(mc.name);
        const size_t n = kLargeRows;
        const bool unit = mc.metric == tavren::kMetricCosine;
        const auto data = clustered(n + 50, mc.d, 64, static_cast<uint32_t>(mc.d + mc.metric), unit);
        const std::span<const float> v = std::span<const float>(data).first(n * mc.d);
        const std::vector<float> queries(data.begin() + static_cast<ptrdiff_t>(n * mc.d), data.end());
        const auto c = config(40, 80, 1.2f);
        const auto built = build(v, n, mc.d, mc.metric, c);
        const va::VamanaGraph& g = built.graph;
        EXPECT_EQ(g.node_count(), n);
        EXPECT_EQ(g.max_degree(), 40u);
        EXPECT_NO_THROW(g.validate(40));
        EXPECT_TRUE(g.is_fully_reachable());
        EXPECT_EQ(g.entry(), va::centroid_entry(v, n, mc.d, mc.metric));
        EXPECT_GE(recall_at_10(g, v, n, mc.d, mc.metric, queries, 50, 100), 0.95);
    }
}

struct EdgeCase {
    size_t n;
    size_t expected_max_degree;
};

TEST(VamanaBuild, EdgeSizes) {
    const EdgeCase cases[] = {{1, 0}, {2, 1}, {129, 64}, {257, 64}, {40, 39}};
    for (const EdgeCase& ec : cases) {
        SCOPED_TRACE(ec.n);
        const size_t d = 8;
        const auto v = clustered(ec.n, d, 4, 7, false);
        const auto built = build(v, ec.n, d, tavren::kMetricL2, config(64, 80, 1.2f));
        const va::VamanaGraph& g = built.graph;
        EXPECT_EQ(g.node_count(), ec.n);
        EXPECT_EQ(g.max_degree(), ec.expected_max_degree);
        EXPECT_EQ(g.adjacency().shards().size(), (ec.n + 255) / 256);
        EXPECT_NO_THROW(g.validate(64));
        EXPECT_TRUE(g.is_fully_reachable());
    }
    // n = 2: each node ends with the other as its only neighbour.
    const auto v = clustered(2, 4, 1, 3, false);
    const auto g = build(v, 2, 4, tavren::kMetricL2, config(64, 80, 1.2f)).graph;
    EXPECT_EQ(std::vector<uint32_t>(g.adjacency()[0].begin(), g.adjacency()[0].end()), std::vector<uint32_t>{1});
    EXPECT_EQ(std::vector<uint32_t>(g.adjacency()[1].begin(), g.adjacency()[1].end()), std::vector<uint32_t>{0});
    // n = 1: an empty list.
    const auto one = build(v, 1, 4, tavren::kMetricL2, config(64, 80, 1.2f)).graph;
    EXPECT_EQ(one.adjacency().degree(0), 0u);
}

// The graph is the same whatever the pool size and on every run; another seed
// gives another graph. Both prune kernels (d below and from 256) are covered.
TEST(VamanaBuild, IndependentOfPoolSizeAndRepeatable) {
    for (const size_t d : {size_t{16}, size_t{260}}) {
        SCOPED_TRACE(d);
        const size_t n = d == 16 ? 3000 : 1200;
        const auto v = clustered(n, d, 16, 11, false);
        const auto c = config(24, 40, 1.2f, 7);
        va::VamanaGraph reference;
        {
            PoolGuard guard(1);
            reference = build(v, n, d, tavren::kMetricL2, c).graph;
        }
        for (const size_t threads : {size_t{2}, size_t{8}, size_t{8}}) {
            PoolGuard guard(threads);
            EXPECT_TRUE(build(v, n, d, tavren::kMetricL2, c).graph == reference) << threads << " threads";
        }
        const auto other = build(v, n, d, tavren::kMetricL2, config(24, 40, 1.2f, 8)).graph;
        EXPECT_FALSE(other == reference);
    }
}

// FNV-1a over the entry and every list (its length, then its IDs).
uint64_t graph_hash(const va::VamanaGraph& g) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
    };
    mix(g.entry());
    for (size_t i = 0; i < g.node_count(); ++i) {
        const auto list = g.adjacency()[i];
        mix(static_cast<uint32_t>(list.size()));
        for (const uint32_t u : list) mix(u);
    }
    return h;
}

// Graphs of pinned inputs keep their exact lists: full precision with dense
// and with sparse visit marks (R = L = 2 over 3,000 nodes), inner product,
// and PQ-guided with 8-bit and 4-bit codes (the codebook pinned too). The
// hashes were taken from the build before the passes' searches moved to
// sorted per-worker lists, seen bits and PQ scoring from a node's table rows,
// and before the narrow k-means kernels; any change of a decision shows here.
// They hold for the AVX2 kernels (the scalar ones round differently).
TEST(VamanaBuild, PinnedGraphsKeepTheirBits) {
    if (!tavren::kernels::cpu::avx2_available()) GTEST_SKIP() << "pinned for the AVX2 kernels";
    const size_t n = 3000, d = 16;
    const auto v = clustered(n, d, 16, 11, false);
    for (const size_t threads : {size_t{1}, size_t{4}}) {
        PoolGuard guard(threads);
        SCOPED_TRACE(threads);
        EXPECT_EQ(graph_hash(build(v, n, d, tavren::kMetricL2, config(24, 40, 1.2f, 7)).graph), 0xc32733d091c103f5ull);
        EXPECT_EQ(graph_hash(build(v, n, d, tavren::kMetricL2, config(2, 2, 1.2f, 7)).graph), 0x711c31adc96ba4cbull);
        EXPECT_EQ(graph_hash(build(v, n, d, tavren::kMetricInnerProduct, config(16, 32, 1.2f, 9)).graph),
                  0x2d9e31fad8cd1a87ull);
        const tavren::cluster::kmeans::KMeansConfig kc{25, 1, 256, 1234, 0.0f};
        auto q8 = tavren::quant::pq::ProductQuantizer::with_nbits_balanced(d, 4, 8);
        q8.train_hot_start_with_parallelism(v, n, kc, false, 8);
        uint64_t book = 0xCBF29CE484222325ull;
        for (const float f : q8.centroids()) {
            const uint32_t bits = std::bit_cast<uint32_t>(f);
            for (int b = 0; b < 4; ++b) book = (book ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
        }
        EXPECT_EQ(book, 0x1e412cbbd2a74344ull);
        std::vector<uint8_t> codes8(n * q8.code_size());
        q8.encode_batch(v, n, codes8);
        EXPECT_EQ(graph_hash(va::VamanaGraph::build_with_pq_stats(v, q8, codes8, n, d, tavren::kMetricL2,
                                                                  config(24, 40, 1.2f, 7))
                                 .graph),
                  0x89e3e12729609a44ull);
        auto q4 = tavren::quant::pq::ProductQuantizer::with_nbits_balanced(d, 8, 4);
        q4.train_hot_start_with_parallelism(v, n, kc, false, 8);
        std::vector<uint8_t> codes4(n * q4.code_size());
        q4.encode_batch(v, n, codes4);
        EXPECT_EQ(graph_hash(va::VamanaGraph::build_with_pq_stats(v, q4, codes4, n, d, tavren::kMetricL2,
                                                                  config(24, 40, 1.2f, 7))
                                 .graph),
                  0x7b9ebc1490d51395ull);
    }
}

// PQ-guided graphs with long codes (m 136 with 8 bits, m 129 with 4 bits:
// many blocks of eight subspaces and a tail) keep their lists bit for bit.
// The short codes above never reach the scoring's long-code paths.
TEST(VamanaBuild, PinnedLongCodeGraphsKeepTheirBits) {
    if (!tavren::kernels::cpu::avx2_available()) GTEST_SKIP() << "pinned for the AVX2 kernels";
    const size_t n = 3000, d = 136;
    const auto v = clustered(n, d, 16, 23, false);
    const tavren::cluster::kmeans::KMeansConfig kc{25, 1, 256, 1234, 0.0f};
    struct Case {
        size_t m, bits;
        uint64_t hash;
    };
    for (const Case c : {Case{136, 8, 0xb36353bc9aaa7487ull}, Case{129, 4, 0x7eb9b5bb34d36945ull}}) {
        auto q = tavren::quant::pq::ProductQuantizer::with_nbits_balanced(d, c.m, c.bits);
        q.train_hot_start_with_parallelism(v, n, kc, false, 8);
        std::vector<uint8_t> codes(n * q.code_size());
        q.encode_batch(v, n, codes);
        for (const size_t threads : {size_t{1}, size_t{4}}) {
            PoolGuard guard(threads);
            SCOPED_TRACE(::testing::Message() << "m " << c.m << ", " << c.bits << " bits, " << threads << " threads");
            EXPECT_EQ(graph_hash(va::VamanaGraph::build_with_pq_stats(v, q, codes, n, d, tavren::kMetricL2,
                                                                      config(24, 40, 1.2f, 7))
                                     .graph),
                      c.hash);
        }
    }
}

// The scalar kernels give a valid graph too (the same decisions up to rounding).
// A batch's reverse pairs ordered by target keep each target's pairs in
// their listed order, whatever the node count asks of the passes: none (one
// node), one, two (the most a test graph needs), three (above 4 Mi nodes)
// and up to the largest node ID.
TEST(VamanaBuild, ReversePairsSortStablyByTargetAtEveryPassCount) {
    std::mt19937_64 gen(17);
    const uint64_t top = 0xFFFFFFFFull;
    for (const uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{2048}, uint64_t{2049}, uint64_t{3000},
                             uint64_t{1} << 22, (uint64_t{1} << 22) + 1, uint64_t{100000000}, top}) {
        for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{5000}}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", " << count << " pairs");
            std::vector<uint64_t> pairs(count);
            // Few distinct targets among many pairs, so that equal targets
            // with different sources are common; sources in no order.
            std::vector<uint64_t> targets(40);
            for (auto& t : targets) t = gen() % n;
            for (auto& p : pairs) p = (targets[gen() % targets.size()] << 32) | (gen() & top);
            std::vector<uint64_t> expected = pairs;
            std::stable_sort(expected.begin(), expected.end(),
                             [](uint64_t a, uint64_t b) { return (a >> 32) < (b >> 32); });
            std::vector<uint64_t> spare(7, 0xABCDull);  // stale contents are overwritten
            va::sort_by_target(pairs, spare, static_cast<size_t>(n));
            ASSERT_EQ(pairs, expected);
        }
    }
}

TEST(VamanaBuild, ScalarKernels) {
    tavren::testing::RestoreDetection restore;
    tavren::kernels::cpu::force_scalar_for_testing(true);
    for (const size_t d : {size_t{16}, size_t{300}}) {
        const size_t n = 600;
        const auto v = clustered(n + 20, d, 8, 5, false);
        const auto g = build(v, n, d, tavren::kMetricL2, config(16, 32, 1.2f)).graph;
        EXPECT_NO_THROW(g.validate(16));
        EXPECT_TRUE(g.is_fully_reachable());
        const std::vector<float> q(v.begin() + static_cast<ptrdiff_t>(n * d), v.end());
        EXPECT_GE(recall_at_10(g, v, n, d, tavren::kMetricL2, q, 20, 100), 0.95);
    }
}

// A budget of the estimate passes; one byte less fails before anything large
// is allocated, with the out-of-memory kind.
TEST(VamanaBuild, MemoryBudget) {
    const size_t n = 500, d = 8;
    const auto v = clustered(n, d, 4, 9, false);
    auto c = config(16, 24, 1.2f);
    const auto est = tavren::graph::build_settings::estimate_vamana_memory_bytes(
        n, 16, 24, tavren::base::pool::current_num_threads());
    ASSERT_TRUE(est.has_value());
    const uint64_t peak = std::max(est->parallel_peak, est->finish_peak);
    c.memory_budget_bytes = peak;
    EXPECT_NO_THROW(build(v, n, d, tavren::kMetricL2, c));
    c.memory_budget_bytes = peak - 1;
    tavren::testing::expect_error([&] { build(v, n, d, tavren::kMetricL2, c); }, ErrorKind::OutOfMemory,
                                  "Vamana build requires " + std::to_string(peak) + " bytes, exceeding the " +
                                      std::to_string(peak - 1) + " byte memory budget");
}

TEST(VamanaBuild, InputChecks) {
    const std::vector<float> v(40, 1.0f);
    tavren::testing::expect_error([&] { build(v, 10, 4, 0, config(0, 10, 1.0f)); },
                                  "Vamana count, dimension, and maximum degree must be greater than zero");
    tavren::testing::expect_error([&] { build(v, 11, 4, 0, config(4, 10, 1.0f)); },
                                  "Vamana vector length 40 does not match 44");
    tavren::testing::expect_error([&] { build(v, 10, 4, 0, config(65536, 10, 1.0f)); },
                                  "Vamana maximum degree exceeds u16 adjacency degree limit");
}

// Identical rows: every distance ties, the build still yields a valid,
// reachable graph (repair attaches whatever the prunes cut off).
TEST(VamanaBuild, DuplicateRows) {
    const size_t n = 300, d = 4;
    const std::vector<float> v(n * d, 0.5f);
    const auto g = build(v, n, d, tavren::kMetricL2, config(8, 16, 1.2f)).graph;
    EXPECT_NO_THROW(g.validate(8));
    EXPECT_TRUE(g.is_fully_reachable());
}

// ---- rows that trap a graph, on every build path -----------------------------

// The build paths the DiskANN build can take: the parallel build with
// full-precision or PQ-guided searches, the sequential build, and the
// sharded build (three shards) without and with PQ codes.
enum class Path { Parallel, PqGuided, Sequential, Sharded, ShardedPq };
constexpr Path kPaths[] = {Path::Parallel, Path::PqGuided, Path::Sequential, Path::Sharded, Path::ShardedPq};
const char* path_name(Path p) {
    switch (p) {
        case Path::Parallel: return "parallel";
        case Path::PqGuided: return "PQ-guided";
        case Path::Sequential: return "sequential";
        case Path::Sharded: return "sharded";
        case Path::ShardedPq: return "sharded PQ-guided";
    }
    return "";
}

va::VamanaGraph build_on(Path path, std::span<const float> v, size_t n, size_t d, uint32_t metric,
                         const DiskAnnBuildConfig& c) {
    if (path == Path::Parallel) return build(v, n, d, metric, c).graph;
    if (path == Path::Sequential) return va::VamanaGraph::build_sequential_with_metric(v, n, d, metric, c);
    if (path == Path::Sharded)
        return va::VamanaGraph::build_sharded_with_optional_pq(v, nullptr, {}, n, d, metric, c, 3).graph;
    const tavren::cluster::kmeans::KMeansConfig kc{10, 1, 256, 1234, 0.0f};
    auto q = tavren::quant::pq::ProductQuantizer::with_nbits_balanced(d, 4, 8);
    q.train_hot_start_with_parallelism(v, n, kc, false, 8);
    std::vector<uint8_t> codes(n * q.code_size());
    q.encode_batch(v, n, codes);
    if (path == Path::PqGuided) return va::VamanaGraph::build_with_pq_stats(v, q, codes, n, d, metric, c).graph;
    return va::VamanaGraph::build_sharded_with_optional_pq(v, &q, codes, n, d, metric, c, 3).graph;
}

// Under inner product, half of the rows copies of one row (exactly, or with
// noise of 1e-3 per value): each member of the block keeps about one other
// member and reaches out with the rest of its list. Before near copies were
// pruned, the block's lists held almost nothing but the block.
TEST(VamanaBuild, InnerProductCopiesLeaveTheBlockOpenOnEveryPath) {
    const size_t n = 600, d = 8;
    for (const float noise : {0.0f, 1e-3f}) {
        std::vector<float> v = tavren::testing::gaussian_rows(n, d, 17);
        const std::vector<float> jitter = tavren::testing::gaussian_rows(n, d, 18);
        std::vector<uint8_t> in_block(n, 0);
        in_block[0] = 1;
        for (size_t i = 1; i < n; i += 2) {
            in_block[i] = 1;
            for (size_t j = 0; j < d; ++j) v[i * d + j] = v[j] + noise * jitter[i * d + j];
        }
        for (const Path path : kPaths) {
            SCOPED_TRACE(::testing::Message() << path_name(path) << ", noise " << noise);
            const va::VamanaGraph g = build_on(path, v, n, d, tavren::kMetricInnerProduct, config(16, 32, 1.2f));
            EXPECT_NO_THROW(g.validate(16));
            EXPECT_TRUE(g.is_fully_reachable());
            size_t inside = 0, members = 0;
            for (size_t u = 0; u < n; ++u) {
                if (!in_block[u]) continue;
                ++members;
                for (const uint32_t c : g.adjacency()[u]) inside += in_block[c];
            }
            EXPECT_LE(inside, 2 * members) << inside << " edges inside a block of " << members;
        }
    }
}

// Unit rows with every twentieth row zero, built under l2 with zero rows
// kept apart: on every path the entry is a non-zero row, a zero row keeps no
// list and is listed once, by a non-zero row (its repair edge). Without any
// zero row the setting changes no bit of the graph.
TEST(VamanaBuild, ZeroRowsKeptApartOnEveryPath) {
    const size_t n = 600, d = 8;
    const auto unit = clustered(n, d, 8, 29, true);
    std::vector<float> v = unit;
    for (size_t i = 5; i < n; i += 20)
        std::fill(v.begin() + static_cast<ptrdiff_t>(i * d), v.begin() + static_cast<ptrdiff_t>((i + 1) * d), 0.0f);
    const auto zero = [](size_t i) { return i % 20 == 5; };
    auto apart = config(16, 32, 1.2f);
    apart.zero_rows_apart = true;
    for (const Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        const va::VamanaGraph g = build_on(path, v, n, d, tavren::kMetricL2, apart);
        EXPECT_NO_THROW(g.validate(16));
        EXPECT_TRUE(g.is_fully_reachable());
        EXPECT_FALSE(zero(g.entry()));
        std::vector<size_t> into(n, 0);
        for (size_t u = 0; u < n; ++u) {
            if (zero(u)) {
                EXPECT_TRUE(g.adjacency()[u].empty()) << u;
            }
            for (const uint32_t c : g.adjacency()[u]) {
                ++into[c];
                if (zero(c)) {
                    EXPECT_FALSE(zero(u)) << u << " -> " << c;
                }
            }
        }
        for (size_t i = 5; i < n; i += 20) EXPECT_EQ(into[i], 1u) << i;
        EXPECT_TRUE(build_on(path, unit, n, d, tavren::kMetricL2, apart) ==
                    build_on(path, unit, n, d, tavren::kMetricL2, config(16, 32, 1.2f)));
    }
}

}  // namespace
