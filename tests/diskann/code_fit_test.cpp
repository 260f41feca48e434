// The measure by which DiskANN training chooses its code from the data, and
// the training that widens the code: neighbours of the sample against brute
// force, the error-to-gap ratio of exact, coarse and duplicate-laden codes,
// which codes widen, and that widening leaves the graph as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/metric.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "diskann/code_fit.hpp"
#include "diskann/format.hpp"
#include "diskann/index.hpp"
#include "diskann/writer.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"
#include "options/diskann_limits.hpp"
#include "quant/pq.hpp"
#include "random_rows.hpp"
#include "stderr_capture.hpp"

using namespace tavren;
using tavren::options::diskann_limits::BuildDistance;
using tavren::diskann::index::CodeChoiceReason;
using tavren::options::diskann_limits::DiskAnnBuildConfig;
using tavren::diskann::index::DiskAnnIndex;
using tavren::testing::isotropic_clusters;

namespace {

// The k nearest other rows of `probe` by the metric, ties to the smaller row.
std::vector<size_t> brute_force_neighbours(const std::vector<float>& rows, size_t d, size_t probe, size_t k,
                                           uint32_t metric) {
    const size_t n = rows.size() / d;
    std::vector<std::pair<float, size_t>> all;
    const std::span<const float> p(rows.data() + probe * d, d);
    for (size_t r = 0; r < n; ++r) {
        if (r == probe) continue;
        const std::span<const float> x(rows.data() + r * d, d);
        const float dist = metric == kMetricInnerProduct ? -kernels::distance::fvec_inner_product(p, x)
                                                         : kernels::distance::fvec_l2sqr(p, x);
        all.push_back({dist, r});
    }
    std::sort(all.begin(), all.end());
    std::vector<size_t> out;
    for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
}

quant::pq::ProductQuantizer trained(const std::vector<float>& rows, size_t d, size_t m) {
    quant::pq::ProductQuantizer q = quant::pq::ProductQuantizer::with_nbits_balanced(d, m, 8);
    q.train_hot_start_with_parallelism(rows, rows.size() / d, cluster::kmeans::KMeansConfig{}, false, 4);
    return q;
}

// The graph values named: a preset, the alpha, the build list; the
// preset's alpha is build_config's.
options::diskann_limits::DiskAnnNamedValues named(bool preset, bool alpha, bool build_list) {
    return {.preset = preset, .alpha = alpha, .build_list = build_list, .preset_alpha = 1.2f};
}

DiskAnnBuildConfig build_config(BuildDistance distance) {
    DiskAnnBuildConfig c;
    c.max_degree = 16;
    c.build_search_list_size = 32;
    c.seed = 5;
    c.memory_budget_bytes = uint64_t{1} << 30;
    c.alpha = 1.2f;
    c.build_distance = distance;
    return c;
}

}  // namespace

TEST(DiskAnnCodeFit, SampleNeighboursAreTheBruteForceOnesForEachMetric) {
    // 1,500 rows: two blocks of the probe scan, the second one partial.
    const std::vector<float> rows = tavren::testing::gaussian_rows(1500, 12, 3);
    for (const uint32_t metric : {kMetricL2, kMetricInnerProduct}) {
        SCOPED_TRACE(metric);
        const diskann::code_fit::SampleNeighbours nb = diskann::code_fit::sample_neighbours(rows, 1500, 12, metric);
        ASSERT_EQ(nb.k, diskann::code_fit::kCodeFitNeighbours);
        ASSERT_EQ(nb.probe_rows.size(), diskann::code_fit::kCodeFitProbes);
        for (size_t i = 0; i < nb.probe_rows.size(); ++i) {
            EXPECT_EQ(nb.probe_rows[i], i * 1500 / diskann::code_fit::kCodeFitProbes);
            const std::vector<size_t> want = brute_force_neighbours(rows, 12, nb.probe_rows[i], nb.k, metric);
            EXPECT_EQ(std::vector<size_t>(nb.rows.begin() + i * nb.k, nb.rows.begin() + (i + 1) * nb.k), want) << i;
            EXPECT_TRUE(std::is_sorted(nb.distances.begin() + i * nb.k, nb.distances.begin() + (i + 1) * nb.k));
        }
    }
    // Three rows: every row probes, two neighbours each; one row: nothing.
    const diskann::code_fit::SampleNeighbours three =
        diskann::code_fit::sample_neighbours(tavren::testing::gaussian_rows(3, 4, 1), 3, 4, 0);
    EXPECT_EQ(three.k, 2u);
    EXPECT_EQ(three.probe_rows, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(diskann::code_fit::sample_neighbours(tavren::testing::gaussian_rows(1, 4, 1), 1, 4, 0).k, 0u);
}

TEST(DiskAnnCodeFit, NoiseToGapTellsCoarseFromExactCodes) {
    constexpr size_t kD = 32;
    // Dense clusters: four dimensions a chunk cannot tell a row's neighbours
    // from its cluster's other rows; one dimension a chunk (256 levels) can.
    const std::vector<float> rows = tavren::testing::clustered_rows(4000, 0, kD, 20, 9);
    const diskann::code_fit::SampleNeighbours nb = diskann::code_fit::sample_neighbours(rows, 4000, kD, kMetricL2);
    const double coarse =
        diskann::code_fit::code_noise_to_neighbour_gap(trained(rows, kD, kD / 4), rows, nb, kMetricL2);
    const double fine = diskann::code_fit::code_noise_to_neighbour_gap(trained(rows, kD, kD), rows, nb, kMetricL2);
    EXPECT_GT(coarse, diskann::index::kCodeFitMaxNoiseToGap);
    EXPECT_LT(fine, diskann::index::kCodeFitMaxNoiseToGap / 4);
    EXPECT_LT(fine, coarse);

    // Rows of 100 distinct values per dimension and one dimension a chunk:
    // the code is (nearly) exact, so there is (next to) no noise.
    std::vector<float> grid(2000 * 4);
    std::mt19937 g(2);
    for (float& v : grid) v = static_cast<float>(g() % 100);
    const diskann::code_fit::SampleNeighbours grid_nb = diskann::code_fit::sample_neighbours(grid, 2000, 4, kMetricL2);
    EXPECT_LT(diskann::code_fit::code_noise_to_neighbour_gap(trained(grid, 4, 4), grid, grid_nb, kMetricL2), 0.01);

    // Every row repeated eleven times: each probe's ten neighbours are its
    // copies at distance 0 and share its code; no gap, no noise: 0.
    std::vector<float> copies;
    const std::vector<float> few = tavren::testing::gaussian_rows(40, 8, 4);
    for (size_t r = 0; r < 40; ++r) {
        for (int c = 0; c < 11; ++c) copies.insert(copies.end(), few.begin() + r * 8, few.begin() + (r + 1) * 8);
    }
    const diskann::code_fit::SampleNeighbours dup_nb = diskann::code_fit::sample_neighbours(copies, 440, 8, kMetricL2);
    EXPECT_EQ(diskann::code_fit::code_noise_to_neighbour_gap(trained(copies, 8, 2), copies, dup_nb, kMetricL2), 0.0);
    // Without neighbours there is nothing to measure.
    EXPECT_EQ(diskann::code_fit::code_noise_to_neighbour_gap(trained(copies, 8, 2), copies, {}, kMetricL2), 0.0);
}

TEST(DiskAnnCodeFit, TrainingWidensOnlyACodeFromTheDataThatCannotRankIt) {
    constexpr size_t kN = 3000, kD = 64;
    const std::vector<float> dense = tavren::testing::clustered_rows(kN, 0, kD, 50, 11);
    struct Case {
        const char* name;
        const std::vector<float>* rows;
        bool from_data;
        BuildDistance distance;
        size_t want_m;
        bool widened;
    };
    // Four levels per coordinate: a chunk of four dimensions has 256
    // combinations, one per codeword, so the first code already ranks well.
    std::vector<float> levels(kN * kD);
    std::mt19937 g(5);
    for (float& v : levels) v = static_cast<float>(g() % 4);
    const Case cases[] = {
        {"dense, from data, PQ-guided", &dense, true, BuildDistance::ProductQuantized, kD, true},
        {"dense, from data, full precision", &dense, true, BuildDistance::FullPrecision, kD, true},
        {"dense, fixed by the caller", &dense, false, BuildDistance::ProductQuantized, kD / 4, false},
        {"four levels, from data", &levels, true, BuildDistance::ProductQuantized, kD / 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskAnnIndex index(kD, kMetricL2, kD / 4, 8, build_config(c.distance));
        index.set_pq_m_from_data(c.from_data);
        index.train_with_config(*c.rows, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_EQ(index.pq().m(), c.want_m);
        // Every code trained is kept, narrowest first: the first guides a
        // PQ-guided build and stays for a build whose budget the wider
        // codes would pass.
        ASSERT_EQ(index.trained_code_count() > 1, c.widened);
        EXPECT_EQ(index.trained_code(0).m(), kD / 4);
        for (size_t i = 1; i < index.trained_code_count(); ++i) {
            EXPECT_EQ(index.trained_code(i).m(), 2 * index.trained_code(i - 1).m());
        }
        EXPECT_EQ(&index.trained_code(index.trained_code_count() - 1), &index.pq());
    }
}

TEST(DiskAnnCodeFit, NeighbourDistanceSpreadIsTheMedianFarToNearRatio) {
    diskann::code_fit::SampleNeighbours nb;
    nb.k = 3;
    nb.probe_rows = {0, 1, 2};
    nb.rows = {1, 2, 3, 0, 2, 3, 0, 1, 3};
    // Ratios 2, infinity (nearest at 0), 1.5: the median is 2.
    nb.distances = {1.0f, 1.5f, 2.0f, 0.0f, 0.0f, 3.0f, 2.0f, 2.5f, 3.0f};
    EXPECT_EQ(diskann::code_fit::neighbour_distance_spread(nb), 2.0);
    EXPECT_EQ(diskann::code_fit::neighbour_distance_spread({}), 0.0);
    // Isotropic clusters in 64 dimensions against the dense low-rank clusters.
    const std::vector<float> iso = isotropic_clusters(3000, 128, 15, 3);
    const std::vector<float> dense = tavren::testing::clustered_rows(3000, 0, 64, 50, 11);
    EXPECT_LT(
        diskann::code_fit::neighbour_distance_spread(diskann::code_fit::sample_neighbours(iso, 3000, 128, kMetricL2)),
        1.2);
    EXPECT_GT(
        diskann::code_fit::neighbour_distance_spread(diskann::code_fit::sample_neighbours(dense, 3000, 64, kMetricL2)),
        1.2);
}

// The graph's settings change only when training widened a code chosen from
// the data, each only when the caller left it open. Where the metric
// compares squared L2 distances and the rows' nearest neighbours are nearly
// equally near (within the preset's alpha): a smaller alpha and a longer
// list. Otherwise, when the first code was far off, the second code guides
// the graph, and the list drops to the degree where it is open. A named
// value replaces only itself.
TEST(DiskAnnCodeFit, TrainingChoosesTheGraphOnlyForWidenedCodes) {
    constexpr size_t kN = 3000, kD = 128;
    const std::vector<float> iso = isotropic_clusters(kN, kD, 15, 3);
    const std::vector<float> dense = tavren::testing::clustered_rows(kN, 0, kD, 50, 11);
    // More, smaller clusters: the first code misses, but by less.
    const std::vector<float> near = tavren::testing::clustered_rows(kN, 0, kD, 200, 11);
    std::vector<float> levels(kN * kD);
    std::mt19937 g(5);
    for (float& v : levels) v = static_cast<float>(g() % 4);
    constexpr float kLow = diskann::index::kEquidistantNeighboursAlpha;
    constexpr uint64_t kLong = diskann::index::kEquidistantNeighboursBuildList;
    using diskann::index::GraphRule;
    constexpr GraphRule kSame = GraphRule::AsConfigured;
    constexpr GraphRule kEquidistant = GraphRule::EquidistantNeighbours;
    constexpr GraphRule kGuide = GraphRule::SecondCodeGuides;
    const auto open = named(false, false, false);
    struct Case {
        const char* name;
        const std::vector<float>* rows;
        uint32_t metric;
        bool m_from_data;
        options::diskann_limits::DiskAnnNamedValues named;
        float alpha;  // configured (the preset's is 1.2)
        GraphRule want_rule;
        float want_alpha;
        uint64_t want_list;
        size_t want_guide;  // of the widest code
    };
    // build_config: alpha 1.2, build list 32, degree 16.
    const Case cases[] = {
        {"isotropic, all open", &iso, kMetricL2, true, open, 1.2f, kEquidistant, kLow, kLong, 0},
        {"isotropic, cosine", &iso, kMetricCosine, true, open, 1.2f, kEquidistant, kLow, kLong, 0},
        {"isotropic, alpha given", &iso, kMetricL2, true, named(false, true, false), 1.2f, kEquidistant, 1.2f, kLong,
         0},
        {"isotropic, a small alpha given", &iso, kMetricL2, true, named(false, true, false), 1.1f, kEquidistant, 1.1f,
         kLong, 0},
        {"isotropic, build list given", &iso, kMetricL2, true, named(false, false, true), 1.2f, kEquidistant, kLow, 32,
         0},
        {"isotropic, preset named", &iso, kMetricL2, true, named(true, false, false), 1.2f, kEquidistant, 1.2f, 32, 0},
        {"isotropic, code fixed", &iso, kMetricL2, false, open, 1.2f, kSame, 1.2f, 32, 0},
        {"isotropic, inner product", &iso, kMetricInnerProduct, true, open, 1.2f, kGuide, 1.2f, 16, 1},
        {"dense low-rank clusters", &dense, kMetricL2, true, open, 1.2f, kGuide, 1.2f, 16, 1},
        {"dense, cosine", &dense, kMetricCosine, true, open, 1.2f, kGuide, 1.2f, 16, 1},
        {"dense, alpha given", &dense, kMetricL2, true, named(false, true, false), 1.2f, kGuide, 1.2f, 16, 1},
        {"dense, an alpha above the spread given", &dense, kMetricL2, true, named(false, true, false), 2.0f, kGuide,
         2.0f, 16, 1},
        {"dense, build list given", &dense, kMetricL2, true, named(false, false, true), 1.2f, kGuide, 1.2f, 32, 1},
        {"dense, preset named", &dense, kMetricL2, true, named(true, false, false), 1.2f, kGuide, 1.2f, 32, 1},
        {"dense, code fixed", &dense, kMetricL2, false, open, 1.2f, kSame, 1.2f, 32, 0},
        {"dense, first code near the mark", &near, kMetricL2, true, open, 1.2f, kSame, 1.2f, 32, 0},
        {"four levels, not widened", &levels, kMetricL2, true, open, 1.2f, kSame, 1.2f, 32, 0},
    };
    // The two clustered fixtures' first codes, each on its side of the
    // guide's limit (both past the widening one).
    for (const std::vector<float>* rows : {&dense, &near}) {
        const auto nb = diskann::code_fit::sample_neighbours(*rows, kN, kD, kMetricL2);
        const double noise =
            diskann::code_fit::code_noise_to_neighbour_gap(trained(*rows, kD, kD / 4), *rows, nb, kMetricL2);
        EXPECT_EQ(noise > diskann::index::kGuideMaxNoiseToGap, rows == &dense) << noise;
        EXPECT_GT(noise, diskann::index::kCodeFitMaxNoiseToGap);
    }
    // The dense rows' neighbours lie within the given alpha above of each
    // other, but not within the preset's: the rows are judged against the
    // preset's.
    EXPECT_LT(
        diskann::code_fit::neighbour_distance_spread(diskann::code_fit::sample_neighbours(dense, kN, kD, kMetricL2)),
        2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskAnnBuildConfig config = build_config(BuildDistance::ProductQuantized);
        config.alpha = c.alpha;
        DiskAnnIndex index(kD, c.metric, kD / 4, 8, config);
        index.set_pq_m_from_data(c.m_from_data);
        index.set_named_values(c.named);
        index.train_with_config(*c.rows, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_EQ(index.graph_rule(), c.want_rule);
        EXPECT_EQ(index.config().alpha, c.want_alpha);
        EXPECT_EQ(index.config().build_search_list_size, c.want_list);
        const size_t widest = index.trained_code_count() - 1;
        EXPECT_EQ(index.guide_code(widest), c.want_guide);
        // The first code is built as configured, guided by itself.
        EXPECT_EQ(index.guide_code(0), 0u);
        EXPECT_EQ(index.config_for_code(0).build_search_list_size, 32u);
        if (c.m_from_data && c.rows != &levels && c.metric != kMetricInnerProduct) {
            EXPECT_GT(index.pq().m(), kD / 4);
        }
        if (&c == &cases[0]) {
            // Training again starts from the configured graph.
            index.set_named_values(named(false, true, true));
            index.train_with_config(*c.rows, kN, cluster::kmeans::KMeansConfig{});
            EXPECT_EQ(index.config().alpha, 1.2f);
            EXPECT_EQ(index.config().build_search_list_size, 32u);
        }
    }
    {
        SCOPED_TRACE("dense, all open, full precision");
        // A full-precision build has no guide to mend: its list stays.
        DiskAnnIndex full(kD, kMetricL2, kD / 4, 8, build_config(BuildDistance::FullPrecision));
        full.set_pq_m_from_data(true);
        full.set_named_values(named(false, false, false));
        full.train_with_config(dense, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_GT(full.pq().m(), kD / 4);
        EXPECT_EQ(full.config().build_search_list_size, 32u);
        EXPECT_EQ(full.guide_code(full.trained_code_count() - 1), 0u);
    }
    {
        SCOPED_TRACE("dense, all open, then the list given");
        // Training again starts from the configured list; the code it
        // starts from is the widened one, which no longer widens, so it is
        // guided by itself.
        DiskAnnIndex index(kD, kMetricL2, kD / 4, 8, build_config(BuildDistance::ProductQuantized));
        index.set_pq_m_from_data(true);
        index.set_named_values(named(false, false, false));
        index.train_with_config(dense, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_EQ(index.guide_code(index.trained_code_count() - 1), 1u);
        index.set_named_values(named(false, false, true));
        index.train_with_config(dense, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_EQ(index.config().build_search_list_size, 32u);
        EXPECT_EQ(index.guide_code(index.trained_code_count() - 1), 0u);
    }
}

// The widened code changes the file's codes and codebook; its graph is the
// one a build storing the guide code would have: the second code (the first
// was far off), encoded beside the stored one, at the caller's list where a
// preset or the option fixed it, else at a list of the degree. The
// adjacency sections are the same bytes.
TEST(DiskAnnCodeFit, WideningKeepsTheGraphOfTheGuideCode) {
    constexpr size_t kN = 2000, kD = 32;
    const std::vector<float> rows = tavren::testing::clustered_rows(kN, 0, kD, 40, 21);
    std::vector<int64_t> ids(kN);
    for (size_t i = 0; i < kN; ++i) ids[i] = static_cast<int64_t>(7 * i);
    // The file of a PQ-guided build; m fixed by the caller, or from the data.
    const auto file = [&](size_t m, bool from_data, const options::diskann_limits::DiskAnnNamedValues& named,
                          uint64_t list) {
        DiskAnnBuildConfig c = build_config(BuildDistance::ProductQuantized);
        c.build_search_list_size = list;
        DiskAnnIndex index(kD, kMetricL2, m, 8, c);
        index.set_pq_m_from_data(from_data);
        index.set_named_values(named);
        index.train_with_config(rows, kN, cluster::kmeans::KMeansConfig{});
        if (from_data) {
            EXPECT_EQ(index.trained_code_count(), 3u);  // m 8, 16, 32
            EXPECT_EQ(index.guide_code(2), 1u);
        }
        index.add(rows, ids);
        tavren::testing::MemorySink sink;
        diskann::writer::write_diskann_index_with_stats(index, sink);
        return sink.bytes();
    };
    const uint64_t degree = build_config(BuildDistance::ProductQuantized).max_degree;
    struct Case {
        const char* name;
        options::diskann_limits::DiskAnnNamedValues named;
        uint64_t guide_list;
    };
    const Case cases[] = {{"list given", named(false, false, true), 32},
                          {"preset named", named(true, false, false), 32},
                          {"list open", named(false, false, false), degree}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> files[2] = {file(kD / 2, false, named(false, true, true), c.guide_list),
                                               file(kD / 4, true, c.named, 32)};
        const auto guide = diskann::format::DiskAnnHeader::decode(files[0]);
        const auto wide = diskann::format::DiskAnnHeader::decode(files[1]);
        EXPECT_EQ(guide.pq_m, kD / 2);
        EXPECT_EQ(wide.pq_m, kD);
        EXPECT_EQ(wide.build_search_list_size, c.guide_list);
        EXPECT_EQ(wide.entry_node, guide.entry_node);
        for (const size_t s : {diskann::format::kSectionAdjacencyIndex, diskann::format::kSectionAdjacencyPages}) {
            const auto& a = guide.sections[s];
            const auto& b = wide.sections[s];
            ASSERT_EQ(a.length, b.length) << s;
            EXPECT_TRUE(std::equal(files[0].begin() + a.offset, files[0].begin() + a.offset + a.length,
                                   files[1].begin() + b.offset))
                << s;
        }
    }
}

// Widening never costs a one-piece build the first code would have had: the
// build stores the widest trained code whose one-piece build fits the
// budget, where the first code's does, else the first code; one line on
// standard error says which and why (and, for a widened code, one more names
// the data-driven list that the given one kept).
TEST(DiskAnnCodeFit, BuildStoresTheWidestCodeWhoseBuildFitsInOnePiece) {
    constexpr size_t kN = 3000, kD = 64;
    const std::vector<float> dense = tavren::testing::clustered_rows(kN, 0, kD, 50, 11);
    std::vector<int64_t> ids(kN);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    tavren::testing::PoolGuard pool(4);
    const uint64_t threads = base::pool::current_num_threads();
    auto make = [&](uint64_t budget) {
        DiskAnnBuildConfig c = build_config(BuildDistance::ProductQuantized);
        // A graph that outweighs PQ training, so every budget below trains alike.
        c.max_degree = 64;
        c.build_search_list_size = 128;
        c.memory_budget_bytes = budget;
        DiskAnnIndex index(kD, kMetricL2, kD / 4, 8, c);
        index.set_pq_m_from_data(true);
        index.train_with_config(dense, kN, cluster::kmeans::KMeansConfig{});
        index.add(dense, ids);
        return index;
    };
    const DiskAnnIndex roomy = make(uint64_t{1} << 30);
    ASSERT_EQ(roomy.trained_code_count(), 3u);  // m 16, 32, 64
    uint64_t e[3];
    for (size_t i = 0; i < 3; ++i) e[i] = roomy.estimate_build_memory_bytes_for_code(i, threads);
    ASSERT_LT(e[0], e[1]);
    ASSERT_LT(e[1], e[2]);
    // Every budget below samples every row for PQ training (its worker
    // count may differ, which changes no code: checked below).
    ASSERT_GT(e[0] - 1, *options::diskann_limits::pq_training_peak_bytes(kD, kD / 4, 256, kN, 1, 1));

    struct Case {
        const char* name;
        uint64_t budget;
        size_t code;
        CodeChoiceReason reason;
        const char* line;
    };
    const Case cases[] = {
        {"the widest fits", e[2], 2, CodeChoiceReason::Widest, "DiskANN PQ code widened from m 16 to m 64: "},
        {"the next one fits", e[2] - 1, 1, CodeChoiceReason::WidestThatFits,
         "DiskANN PQ code widened from m 16 to m 32, not to m 64: "},
        {"only the first fits", e[1] - 1, 0, CodeChoiceReason::NoWiderFits,
         "DiskANN PQ code kept at m 16, not widened to m 64: no wider code's build fits"},
        {"not even the first fits", e[0] - 1, 0, CodeChoiceReason::FirstDoesNotFit, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskAnnIndex index = make(c.budget);
        ASSERT_EQ(index.trained_code_count(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::ranges::equal(index.trained_code(i).centroids(), roomy.trained_code(i).centroids()));
        }
        const diskann::index::CodeChoice choice = index.choose_code(threads);
        EXPECT_EQ(choice.code, c.code);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_LE(index.estimate_build_memory_bytes(threads), std::max(c.budget, e[0]));

        if (c.line == nullptr) {
            // No shard count fits here either (a sharded PQ-guided build of
            // 3,000 rows costs more than one piece): refused as the build of
            // the first code is, naming its estimate.
            tavren::testing::expect_error(
                [&] { (void)index.prepare_build(); },
                fmt::format("DiskANN estimated build memory {} exceeds memory budget {}; overlapping sharded build "
                            "also cannot fit",
                            e[0], c.budget));
            continue;
        }
        tavren::testing::StderrCapture capture;
        tavren::testing::MemorySink sink;
        std::optional<diskann::writer::DiskAnnWriteStats> stats;
        std::string refused;
        try {
            stats = diskann::writer::write_diskann_index_with_stats(index, sink);
        } catch (const Error& e) {
            refused = e.message();
        }
        const std::string err = capture.finish();
        ASSERT_TRUE(stats.has_value()) << refused;
        EXPECT_EQ(stats->shard_count, 1u);
        const auto header = diskann::format::DiskAnnHeader::decode(sink.bytes());
        EXPECT_EQ(header.pq_m, index.trained_code(c.code).m());
        EXPECT_EQ(err.find(c.line), 0u) << err;
        // A widened code stored: its graph is guided by the second code,
        // whose list of the degree the given list keeps.
        const std::string named_line =
            c.code == 0 ? ""
                        : "DiskANN graph keeps build list 128 where a graph guided by the m 32 code would take build "
                          "list 64 (the degree); leave diskann.build-search-list-size open to get it\n";
        EXPECT_EQ(err.substr(err.find('\n') + 1), named_line) << err;
        if (c.reason != CodeChoiceReason::Widest) {
            EXPECT_NE(err.find(fmt::format("diskann.memory-budget-bytes {} in one piece", c.budget)), std::string::npos)
                << err;
        }
    }
}

namespace {

// Clusters of spread 1 around centres of spread 4, every value moved by
// `offset` (one std::mt19937 stream).
std::vector<float> shifted_clusters(size_t n, size_t d, float offset, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> centres(20 * d);
    for (float& c : centres) c = 4.0f * nd(g);
    std::vector<float> out(n * d);
    for (size_t i = 0; i < n; ++i)
        for (size_t t = 0; t < d; ++t) out[i * d + t] = centres[(i % 20) * d + t] + nd(g) + offset;
    return out;
}

}  // namespace

// Far from the origin the expanded preselection kept the wrong rows: a probe
// there measures every row directly.
TEST(DiskAnnCodeFit, SampleNeighboursFarFromTheOriginAreTheBruteForceOnes) {
    const std::vector<float> rows = shifted_clusters(1500, 12, 10000.0f, 3);
    const diskann::code_fit::SampleNeighbours nb = diskann::code_fit::sample_neighbours(rows, 1500, 12, kMetricL2);
    size_t wrong = 0;
    for (size_t i = 0; i < nb.probe_rows.size(); ++i) {
        const std::vector<size_t> want = brute_force_neighbours(rows, 12, nb.probe_rows[i], nb.k, kMetricL2);
        wrong += std::vector<size_t>(nb.rows.begin() + i * nb.k, nb.rows.begin() + (i + 1) * nb.k) != want ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
}

// f16's error among a row's nearest neighbours, against their gap: nothing
// for small integers, little near the origin, too much a hundred spreads
// out; and the range f16 holds.
TEST(DiskAnnCodeFit, F16NoiseToGapGrowsWithTheDistanceFromTheOrigin) {
    constexpr size_t kN = 3000, kD = 32;
    std::vector<float> pixels(kN * kD);
    std::mt19937 g(4);
    for (float& v : pixels) v = static_cast<float>(g() % 256);
    const auto noise = [&](const std::vector<float>& rows, uint32_t metric) {
        return diskann::code_fit::f16_noise_to_neighbour_gap(
            rows, kD, diskann::code_fit::sample_neighbours(rows, kN, kD, metric), metric);
    };
    EXPECT_EQ(noise(pixels, kMetricL2), 0.0);
    EXPECT_LT(noise(shifted_clusters(kN, kD, 0.0f, 5), kMetricL2), diskann::index::kF16MaxNoiseToGap / 4);
    EXPECT_LT(noise(shifted_clusters(kN, kD, 3.0f, 5), kMetricL2), diskann::index::kF16MaxNoiseToGap / 4);
    EXPECT_GT(noise(shifted_clusters(kN, kD, 300.0f, 5), kMetricL2), diskann::index::kF16MaxNoiseToGap * 4);
    EXPECT_GT(noise(shifted_clusters(kN, kD, 300.0f, 5), kMetricInnerProduct), 0.0);

    EXPECT_TRUE(diskann::code_fit::fits_f16(std::vector<float>{65504.0f, -65519.0f, 0.0f}));
    EXPECT_FALSE(diskann::code_fit::fits_f16(std::vector<float>{1.0f, 65520.0f}));
    EXPECT_FALSE(diskann::code_fit::fits_f16(std::vector<float>{-65520.0f}));
}

// With f16 configured, training keeps it where rounding leaves the sample's
// neighbours alone, stores f32 where it would reorder them and the encoding
// is open (an interleaved layout left open becomes compact when an f32 row
// no longer fits its page), and keeps a named f16 with a line on its cost.
TEST(DiskAnnRawEncoding, F32OnlyWhereF16ReordersNeighboursAndTheEncodingIsOpen) {
    constexpr size_t kN = 1200, kD = 64;
    using diskann::index::RawRule;
    using options::diskann_limits::RawVectorEncoding;
    using options::diskann_limits::StorageLayout;
    const std::vector<float> near = shifted_clusters(kN, kD, 0.0f, 6);
    const std::vector<float> far = shifted_clusters(kN, kD, 300.0f, 6);
    std::vector<float> beyond = near;
    beyond[5] = 70000.0f;  // rounds to the f16 infinity
    const auto open = named(false, false, false);
    auto with = [&](auto field) {
        options::diskann_limits::DiskAnnNamedValues n = open;
        n.*field = true;
        return n;
    };
    using N = options::diskann_limits::DiskAnnNamedValues;
    struct Case {
        const char* name;
        const std::vector<float>* rows;
        options::diskann_limits::DiskAnnNamedValues named;
        uint64_t degree;
        StorageLayout layout;
        RawRule want_rule;
        RawVectorEncoding want_encoding;
        StorageLayout want_layout;
        const char* line;  // a part of the line the build writes, or "" for none
    };
    const RawVectorEncoding f16 = RawVectorEncoding::F16, f32 = RawVectorEncoding::F32;
    const StorageLayout compact = StorageLayout::Compact, interleaved = StorageLayout::Interleaved;
    // Degree 970: an interleaved row fits its page as f16 (128 + 3880
    // bytes), not as f32 (256 + 3880).
    const Case cases[] = {
        {"near the origin", &near, open, 16, compact, RawRule::AsConfigured, f16, compact, ""},
        {"far, open", &far, open, 16, compact, RawRule::F32ForNeighbours, f32, compact, "stored as f32, not f16"},
        {"far, open, interleaved fits", &far, open, 16, interleaved, RawRule::F32ForNeighbours, f32, interleaved,
         "stored as f32"},
        {"far, open, interleaved does not fit", &far, open, 970, interleaved, RawRule::F32ForNeighbours, f32, compact,
         "stored as f32"},
        {"far, layout named", &far, with(&N::layout), 970, interleaved, RawRule::F16Costs, f16, interleaved,
         "named by diskann.storage-layout"},
        {"far, encoding named", &far, with(&N::encoding), 16, compact, RawRule::F16Costs, f16, compact,
         "named by diskann.raw-vector-encoding"},
        {"far, preset named", &far, with(&N::preset), 16, compact, RawRule::F16Costs, f16, compact,
         "named by diskann.build-preset"},
        {"far, byte budget", &far, with(&N::byte_budget), 16, compact, RawRule::F16Costs, f16, compact,
         "named by max-bytes-per-vector"},
        {"beyond f16's range, open", &beyond, open, 16, compact, RawRule::F32ForNeighbours, f32, compact,
         "beyond the finite f16 range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskAnnBuildConfig config = build_config(BuildDistance::FullPrecision);
        config.raw_vector_encoding = f16;
        config.storage_layout = c.layout;
        config.max_degree = c.degree;
        config.build_search_list_size = std::max<uint64_t>(c.degree, 32);
        DiskAnnIndex index(kD, kMetricL2, kD / 4, 8, config);
        index.set_named_values(c.named);
        index.train_with_config(*c.rows, kN, cluster::kmeans::KMeansConfig{});
        EXPECT_EQ(index.raw_rule(), c.want_rule);
        EXPECT_EQ(index.config().raw_vector_encoding, c.want_encoding);
        EXPECT_EQ(index.config().storage_layout, c.want_layout);
        if (c.rows == &beyond) continue;  // a named f16 would refuse its write
        index.add(*c.rows, std::vector<int64_t>(kN, 1));
        tavren::testing::StderrCapture capture;
        (void)index.prepare_build();
        const std::string lines = capture.finish();
        EXPECT_EQ(lines.find("DiskANN raw vectors") != std::string::npos, c.line[0] != '\0') << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        if (&c == &cases[1]) {
            // Training again starts from the configured encoding.
            index.train_with_config(near, kN, cluster::kmeans::KMeansConfig{});
            EXPECT_EQ(index.raw_rule(), RawRule::AsConfigured);
            EXPECT_EQ(index.config().raw_vector_encoding, f16);
        }
    }
}
