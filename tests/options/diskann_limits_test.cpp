/*
 * Checks the DiskANN format, PQ-training, Vamana and build-memory limit functions against fixed
 * inputs. Table rows pair inputs with the exact error text expected, and an empty text means the
 * call must not throw. Estimators are checked against worked byte counts. expect_error runs a
 * lambda and compares the thrown message, and in the budget test the error kind too. Several rows
 * break more than one rule at once, so the expected message also fixes which check each function
 * runs first. Estimators report overflow either as std::nullopt or as an error naming the
 * overflowing term.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "expect.hpp"
#include "options/diskann_limits.hpp"

using namespace tavren;
using options::diskann_limits::BuildDistance;
using options::diskann_limits::DiskAnnBuildConfig;
using options::diskann_limits::RawVectorEncoding;
using options::diskann_limits::StorageLayout;

namespace {

using tavren::testing::expect_error;

// Builds a config with seed 42 and a 2^30-byte memory budget, so rows need only state degree and
// search-list size. Alpha, layout and raw encoding are given only where a check reads them, and
// default to 1.2, Compact and f32. The build distance keeps the struct's default.
DiskAnnBuildConfig config(uint64_t r, uint64_t l, float alpha = 1.2f, StorageLayout layout = StorageLayout::Compact,
                          RawVectorEncoding encoding = RawVectorEncoding::F32) {
    DiskAnnBuildConfig c;
    c.max_degree = r;
    c.build_search_list_size = l;
    c.seed = 42;
    c.memory_budget_bytes = 1 << 30;
    c.alpha = alpha;
    c.raw_vector_encoding = encoding;
    c.storage_layout = layout;
    return c;
}

}  // namespace

// The expected messages fix the order of checks. The all-zero first row reports only the
// dimension, m 0 with 3 bits reports m before bits, and bits 6 with a zero degree reports bits
// before degree. Most failing rows sit beside a boundary value that passes: dimension 1024, m
// equal to the dimension, degree 1023, list size equal to the degree, list size 2^32 − 1 and alpha
// exactly 1.
TEST(DiskAnnFormat, ChecksInOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint64_t dim, m, nbits;
        DiskAnnBuildConfig cfg;
        std::string message;  // empty: passes
    };
    // The adjacency list counts 4 bytes per neighbour, so degree 1024 gives 4096 and fails the
    // 1023 limit. Degree 2^63 is reported as the u64 maximum rather than a wrapped product. In the
    // interleaved rows a 1000-dimension f32 vector takes 4000 bytes, so degree 24 fills a
    // 4096-byte page exactly (4000 + 96) and 25 overflows it by 4. With f16 the vector is 2000
    // bytes, so 524 fits (2000 + 2096) and 525 does not. Compact layout skips this check.
    const Case cases[] = {
        {0, 0, 0, config(0, 0, 0.0f), "DiskANN dimension must be greater than 0"},
        {1025, 8, 8, config(64, 100), "DiskANN v1 dimension must be at most 1024"},
        {1024, 8, 8, config(64, 100), ""},
        {128, 0, 3, config(64, 100), "DiskANN pq.m must be greater than 0"},
        {128, 129, 8, config(64, 100), "DiskANN pq.m 129 must not exceed dimension 128"},
        {128, 128, 8, config(64, 100), ""},
        {128, 16, 6, config(0, 0), "DiskANN pq.bits must be 4 or 8"},
        {128, 16, 4, config(0, 100), "DiskANN maximum degree must be greater than 0"},
        {128, 16, 8, config(1024, 2000), "DiskANN adjacency list size 4096 exceeds the v1 1023-neighbor page limit"},
        {128, 16, 8, config(1023, 1023), ""},
        {128, 16, 8, config(uint64_t{1} << 63, 1),
         "DiskANN adjacency list size 18446744073709551615 exceeds the v1 1023-neighbor page limit"},
        {128, 16, 8, config(64, 63), "DiskANN build search-list size 63 must be at least maximum degree 64"},
        {128, 16, 8, config(64, 64), ""},
        {128, 16, 8, config(64, uint64_t{1} << 32), "DiskANN build search-list size exceeds u32"},
        {128, 16, 8, config(64, (uint64_t{1} << 32) - 1), ""},
        {128, 16, 8, config(64, 100, 1.0f), ""},
        {128, 16, 8, config(64, 100, 0.999f), "DiskANN alpha must be at least 1 and finite"},
        {128, 16, 8, config(64, 100, inf), "DiskANN alpha must be at least 1 and finite"},
        {128, 16, 8, config(64, 100, nan), "DiskANN alpha must be at least 1 and finite"},
        // Interleaved: raw vector + 4 x R must fit one 4096-byte page.
        {1000, 16, 8, config(24, 100, 1.2f, StorageLayout::Interleaved), ""},
        {1000, 16, 8, config(25, 100, 1.2f, StorageLayout::Interleaved),
         "DiskANN interleaved raw vector and maximum adjacency list must fit in one page"},
        {1000, 16, 8, config(25, 100, 1.2f, StorageLayout::Compact), ""},
        {1000, 16, 8, config(524, 600, 1.2f, StorageLayout::Interleaved, RawVectorEncoding::F16), ""},
        {1000, 16, 8, config(525, 600, 1.2f, StorageLayout::Interleaved, RawVectorEncoding::F16),
         "DiskANN interleaved raw vector and maximum adjacency list must fit in one page"},
    };
    // SCOPED_TRACE labels a failure with the row's expected message; passing rows carry an empty
    // label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.message.empty()) {
            EXPECT_NO_THROW(options::diskann_limits::validate_diskann_format_configuration(c.dim, c.m, c.nbits, c.cfg));
        } else {
            expect_error(
                [&] { options::diskann_limits::validate_diskann_format_configuration(c.dim, c.m, c.nbits, c.cfg); },
                c.message);
        }
    }
}

// The arguments are dimension, m, ksub, sample rows, sample buffers and workers. At 50000 rows the
// zero-worker peak of 25731072 equals 50000 × 128 × 4 plus 128 × 256 × 4, and each worker adds
// 20601792 bytes.
TEST(DiskAnnPqPlan, WorkedExamples) {
    // dim 128, m 16 (h = 8), ksub 256, 100000 rows, one buffer, 8 threads.
    EXPECT_EQ(options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 50000, 1, 0), 25731072u);
    EXPECT_EQ(options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 50000, 1, 1), 25731072u + 20601792u);
    // 25731072 + 8 × 20601792 = 190545408, so the peak grows linearly with the worker count.
    EXPECT_EQ(options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 50000, 1, 8), 190545408u);
    // Under 67108864 bytes the plan keeps the 50000-row cap and takes two workers: two cost
    // 66934656 bytes, and a third would need 87536448.
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, 67108864, 1, 8),
              (options::diskann_limits::PqTrainingPlan{50000, 2}));

    // At 8388608 bytes the largest sample is 5107 rows: its one-worker peak of 8388132 fits, while
    // 5108 rows need 8389744, 1612 bytes more. No second worker fits beside that sample, so the
    // plan is {5107, 1}.
    EXPECT_EQ(options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 5107, 1, 1), 8388132u);
    EXPECT_EQ(options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 5108, 1, 1), 8389744u);
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, 8388608, 1, 8),
              (options::diskann_limits::PqTrainingPlan{5107, 1}));
    // One byte less than the 5107-row peak drops a row.
    EXPECT_EQ(
        options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, 8388131, 1, 8).sample_rows,
        5106u);
}

// With 2^50 bytes memory never binds, so only the caps show: sample rows stop at 50000 and workers
// at the smaller of m (16) and the thread count.
TEST(DiskAnnPqPlan, Bounds) {
    const uint64_t huge = uint64_t{1} << 50;
    // Never more than 50000 rows, never more workers than subspaces or threads.
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 10000000, huge, 1, 64),
              (options::diskann_limits::PqTrainingPlan{50000, 16}));
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 10000000, huge, 1, 3),
              (options::diskann_limits::PqTrainingPlan{50000, 3}));
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 10000000, huge, 1, 1).workers,
              1u);
    // Fewer rows than codewords: all of them, no search.
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100, huge, 1, 1).sample_rows,
              100u);
    // Exactly ksub rows available: r0 = cap, no search.
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 256, huge, 1, 1).sample_rows,
              256u);
    // Two buffers (cosine) cost more than one at the same budget.
    const auto one = options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, 8388608, 1, 1);
    // A second sample buffer raises the per-row cost, so the same 8 MiB budget buys fewer rows.
    const auto two = options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, 8388608, 2, 1);
    EXPECT_LT(two.sample_rows, one.sample_rows);
    // The smallest sample's peak is the threshold: equal fits, one byte less fails.
    const uint64_t min_peak = *options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 256, 1, 1);
    EXPECT_EQ(options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, min_peak, 1, 8),
              (options::diskann_limits::PqTrainingPlan{256, 1}));
    expect_error(
        [&] { options::diskann_limits::pq_training_plan_with_pool_threads(128, 16, 256, 100000, min_peak - 1, 1, 8); },
        fmt::format("{} bytes is below the estimated one-worker PQ training peak", min_peak - 1));
    // Overflowing terms never fit.
    expect_error(
        [&] {
            // A 2^62 dimension overflows the peak estimate, which then counts as unfittable, so
            // even a u64-maximum budget is reported as too small.
            options::diskann_limits::pq_training_plan_with_pool_threads(uint64_t{1} << 62, 1, 256, 10, kU64Max, 1, 1);
        },
        "18446744073709551615 bytes is below the estimated one-worker PQ training peak");
    // The pool-sized entry agrees with an explicit thread count on the row count.
    EXPECT_EQ(
        options::diskann_limits::pq_training_plan_with_sample_buffers(128, 16, 256, 100000, 8388608, 1).sample_rows,
        5107u);
}

// The arguments are dimension, metric code, m, PQ bits and budget. The call passes when the budget
// covers the one-worker peak of the smallest sample (ksub rows). A zero budget fails with the same
// message as any other shortfall.
TEST(DiskAnnPqPlan, TrainingBudget) {
    expect_error([] { options::diskann_limits::validate_diskann_training_budget(128, 0, 16, 8, 0); },
                 "DiskANN memory budget cannot fit minimum PQ training: 0 bytes is below the estimated one-worker PQ "
                 "training peak");
    // 256 rows of 128 values with one buffer; cosine needs a second buffer.
    const uint64_t l2_peak = *options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 256, 1, 1);
    const uint64_t cos_peak = *options::diskann_limits::pq_training_peak_bytes(128, 16, 256, 256, 2, 1);
    ASSERT_LT(l2_peak, cos_peak);
    EXPECT_NO_THROW(options::diskann_limits::validate_diskann_training_budget(128, 0, 16, 8, l2_peak));
    EXPECT_NO_THROW(options::diskann_limits::validate_diskann_training_budget(128, 1, 16, 8, l2_peak));
    // Metric codes 0 and 1 fit in the one-buffer peak. Code 2, which the option parser assigns to
    // cosine, needs the two-buffer peak, so l2_peak is too small for it.
    expect_error([&] { options::diskann_limits::validate_diskann_training_budget(128, 2, 16, 8, l2_peak); },
                 fmt::format("DiskANN memory budget cannot fit minimum PQ training: {} bytes is below the estimated "
                             "one-worker PQ training peak",
                             l2_peak));
    EXPECT_NO_THROW(options::diskann_limits::validate_diskann_training_budget(128, 2, 16, 8, cos_peak));
    // 4-bit codes train on 16 rows.
    EXPECT_NO_THROW(options::diskann_limits::validate_diskann_training_budget(
        128, 0, 16, 4, *options::diskann_limits::pq_training_peak_bytes(128, 16, 16, 16, 1, 1)));
}

// The arguments are buffer length, vector count, dimension and maximum degree. The rows fix the
// order of checks: zero values first, then the u32 count limit (2^32 fails), then the u16 degree
// limit (65535 passes, 65536 fails). Next comes count × dimension overflow (2^31 × 2^33 = 2^64),
// and last the buffer length, which must equal count × dimension (10 × 4 = 40).
TEST(VamanaLimits, BuildInputs) {
    struct Case {
        uint64_t len, n, dim, r;
        std::string message;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "Vamana count, dimension, and maximum degree must be greater than zero"},
        // A zero degree fails before the count limits are looked at.
        {0, uint64_t{1} << 32, 4, 0, "Vamana count, dimension, and maximum degree must be greater than zero"},
        {0, uint64_t{1} << 32, 4, 8, "Vamana vector count exceeds u32 node ID limit"},
        {0, 10, 4, 65536, "Vamana maximum degree exceeds u16 adjacency degree limit"},
        {0, 1u << 31, uint64_t{1} << 33, 8, "Vamana vector shape overflows usize"},
        {39, 10, 4, 8, "Vamana vector length 39 does not match 40"},
        {40, 10, 4, 65535, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.message.empty()) {
            EXPECT_NO_THROW(graph::build_settings::validate_build_inputs(c.len, c.n, c.dim, c.r));
        } else {
            expect_error([&] { graph::build_settings::validate_build_inputs(c.len, c.n, c.dim, c.r); }, c.message);
        }
    }
}

// The arguments are count, maximum degree, search-list size and workers, and the second member of
// the result is finish_peak. Between one and ten million nodes the visit states switch from dense
// to sparse, cutting per-scratch bytes from 1025604 to 107524.
TEST(VamanaLimits, OnePieceEstimates) {
    // Dense visit states (1025604 bytes per scratch).
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(1000000, 64, 100, 8),
              (graph::build_settings::VamanaMemoryEstimate{274657936, 267250306}));
    // Sparse visit states (107524 bytes); the finish peak is the larger one.
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(10000000, 64, 100, 8),
              (graph::build_settings::VamanaMemoryEstimate{2664125776, 2672500290}));
    // n = 1: dense visit states of 5 bytes, scratch 5 + 4000 + 1280.
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(1, 64, 100, 1),
              (graph::build_settings::VamanaMemoryEstimate{258 + 80 + 8 + 5285 + 98304, 258 + 64 + 9 + 256 + 2}));
    // Zero workers count as one.
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(1, 64, 100, 0),
              graph::build_settings::estimate_vamana_memory_bytes(1, 64, 100, 1));

    // Any overflowing term gives std::nullopt: a degree of 2^57 or one less with ten nodes, 2^61
    // nodes, a list size just over 2^61 / 3, or u64-maximum workers.
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(10, uint64_t{1} << 57, 1, 1), std::nullopt);
    EXPECT_TRUE(graph::build_settings::estimate_vamana_memory_bytes(10, (uint64_t{1} << 57) - 1, 1, 1) == std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(uint64_t{1} << 61, 1, 1, 1), std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(10, 1, (uint64_t{1} << 61) / 3 + 1, 1), std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_vamana_memory_bytes(10, 64, 100, kU64Max), std::nullopt);
}

TEST(VamanaLimits, ShardedEstimates) {
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000000, 128, 64, 4, 32), 1014561618u);
    // Two shards keep a capacity of n, not 2n.
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000, 8, 16, 2, 0), 314928u);
    // The finish peak of a one-piece build is a floor.
    const auto finish = graph::build_settings::estimate_vamana_memory_bytes(1000000, 64, 64, 1)->finish_peak;
    // A two-shard estimate for a million nodes at degree 64 must not fall below the one-piece
    // finish peak for the same nodes and degree.
    EXPECT_GE(*graph::build_settings::estimate_sharded_vamana_memory_bytes(1000000, 1, 64, 2, 0), finish);

    // An empty set, a single shard, and overflow in the degree, count, shard count or second
    // argument each give std::nullopt.
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(0, 8, 16, 2, 0), std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000, 8, 16, 1, 0), std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000, 8, uint64_t{1} << 61, 2, 0),
              std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(uint64_t{1} << 60, 8, 16, 2, 0),
              std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000, 8, 16, uint64_t{1} << 56, 0),
              std::nullopt);
    EXPECT_EQ(graph::build_settings::estimate_sharded_vamana_memory_bytes(1000, uint64_t{1} << 62, 16, 2, 0),
              std::nullopt);
}

// Passes when the required bytes equal the budget and fails with ErrorKind::OutOfMemory when they
// exceed it. An unrepresentable (std::nullopt) requirement counts as exceeding even the
// u64-maximum budget.
TEST(VamanaLimits, BudgetCheck) {
    EXPECT_NO_THROW(graph::build_settings::validate_build_memory_budget(1000, 1000));
    expect_error([] { graph::build_settings::validate_build_memory_budget(1000, 999); },
                 "Vamana build requires 1000 bytes, exceeding the 999 byte memory budget", ErrorKind::OutOfMemory);
    expect_error([] { graph::build_settings::validate_build_memory_budget(std::nullopt, kU64Max); },
                 "Vamana build requires an unrepresentable amount of memory bytes, exceeding the 18446744073709551615 "
                 "byte memory budget",
                 ErrorKind::OutOfMemory);
}

// The estimate adds the larger Vamana peak for the same count, degree, list size and workers to
// raw-vector, per-node, PQ-code and codebook terms. The Vamana figure 274657936 is the one-piece
// estimate checked above.
TEST(DiskAnnEstimate, OnePieceBuild) {
    options::diskann_limits::BuildMemoryInputs in;
    in.vector_count = 1000000;
    in.stored_values = 128000000;
    in.code_bytes_per_vector = 32;
    in.codebook_values = 128 * 256;
    in.m = 32;
    in.ksub = 256;
    in.config = config(64, 100);
    in.workers = 8;
    // max(274657936, 267250306) + 4v + 16n + codes + codebook + 8n + 8 x ceil(n / 16)
    const uint64_t base = 274657936ull + 512000000 + 16000000 + 32000000 + 131072 + 8000000 + 500000;
    // 512000000 is 4 × 128000000 stored values, and 16000000 and 8000000 are 16 and 8 bytes per
    // node. 32000000 is the codes, 131072 is 4 × 32768 codebook values, and 500000 is 8 × 62500,
    // where 62500 is ceil(1000000 / 16).
    EXPECT_EQ(options::diskann_limits::estimate_build_memory_bytes(in), base);
    in.config.build_distance = BuildDistance::ProductQuantized;
    // Product-quantized build distance adds a 4 × m × ksub × ksub table: 4 × 32 × 256 × 256 =
    // 8388608 bytes.
    EXPECT_EQ(options::diskann_limits::estimate_build_memory_bytes(in), base + 4ull * 32 * 256 * 256);

    // Copies the inputs and applies one change. The returned thunk captures the copy by value, so
    // each overflow row starts from the valid `in` and the estimate runs only inside expect_error.
    auto with = [&](auto change) {
        options::diskann_limits::BuildMemoryInputs copy = in;
        change(copy);
        return [copy] { options::diskann_limits::estimate_build_memory_bytes(copy); };
    };
    // Each row pushes a single term past u64 and expects the error naming that term, so the
    // message shows which sum or product overflowed.
    expect_error(with([](auto& c) { c.code_bytes_per_vector = kU64Max; }),
                 "DiskANN PQ codes byte size overflows usize");
    expect_error(with([](auto& c) { c.codebook_values = uint64_t{1} << 62; }),
                 "DiskANN PQ codebook byte size overflows usize");
    expect_error(with([](auto& c) { c.ksub = uint64_t{1} << 31; }), "DiskANN PQ build-distance table size overflows");
    expect_error(with([](auto& c) { c.config.max_degree = uint64_t{1} << 57; }),
                 "DiskANN Vamana memory estimate overflows usize");
    expect_error(with([](auto& c) { c.stored_values = uint64_t{1} << 62; }), "DiskANN memory estimate overflows usize");
}

TEST(DiskAnnEstimate, Helpers) {
    // checked_bytes returns count × size and names its label in the overflow message.
    EXPECT_EQ(options::diskann_limits::checked_bytes("PQ codes", 10, 32), 320u);
    expect_error([] { options::diskann_limits::checked_bytes("raw vectors", kU64Max, 2); },
                 "DiskANN raw vectors byte size overflows usize");
    EXPECT_EQ(options::diskann_limits::pq_code_bytes(32, 8), 32u);
    // Bits round up to whole bytes: 33 codes × 4 bits = 132 bits, or 17 bytes.
    EXPECT_EQ(options::diskann_limits::pq_code_bytes(33, 4), 17u);
}
