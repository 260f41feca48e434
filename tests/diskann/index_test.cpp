// DiskANN build and writer: the file a trained and filled index produces,
// re-decoded with the format codecs; the budget plan; input checks; the
// writer's position checks and pass-through of host failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/metric.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"
#include "diskann/format.hpp"
#include "diskann/index.hpp"
#include "diskann/writer.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"

using namespace tavren;
using namespace tavren::diskann::index;
using namespace tavren::diskann::writer;
using namespace tavren::options::diskann_limits;
namespace fmtd = tavren::diskann::format;
using tavren::testing::expect_error;
using tavren::testing::MemorySink;
using tavren::testing::PoolGuard;

namespace {

// A pool wide enough that the one-piece build's per-worker scratch makes the
// sharded build the cheaper one on small inputs.
constexpr size_t kWidePool = 64;

// Defaults for the small builds: degree 8, build list size 16, a fixed seed and a budget of 1 GiB
// (1 << 30). Tests that need a tight budget overwrite memory_budget_bytes after calling this.
DiskAnnBuildConfig small_config() {
    DiskAnnBuildConfig c;
    c.max_degree = 8;
    c.build_search_list_size = 16;
    c.seed = 7;
    c.memory_budget_bytes = uint64_t{1} << 30;
    c.alpha = 1.2f;
    return c;
}

// Each value is (gen_f32() - 0.5) * scale from an RNG seeded with seed, so the same arguments give
// the same rows on every call. Builds of tight and roomy indexes therefore see identical data.
std::vector<float> random_rows(size_t n, size_t d, uint64_t seed, float scale = 1.0f) {
    auto rng = base::rng::StdRng::seed_from_u64(seed);
    std::vector<float> v(n * d);
    for (float& x : v) x = (rng.gen_f32() - 0.5f) * scale;
    return v;
}

// Trains the quantizer with k-means capped at five iterations, then adds all n rows with IDs 1000
// + 3 * i. check_file inverts that mapping: row 2 gets ID 1006, and (1006 - 1000) / 3 gives 2
// back.
DiskAnnIndex trained_index(size_t n, size_t d, uint32_t metric, size_t m, size_t bits, const DiskAnnBuildConfig& c,
                           const std::vector<float>& data) {
    DiskAnnIndex index(d, metric, m, bits, c);
    cluster::kmeans::KMeansConfig km;
    km.max_iter = 5;
    index.train_with_config(data, n, km);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(1000 + 3 * i);
    index.add(data, ids);
    return index;
}

// The smallest budget under which `index` builds sharded: the fixed part of
// its estimate plus the cheapest sharded graph build (independent of the
// pool size, like the fixed part).
uint64_t cheapest_sharded_budget(const DiskAnnIndex& index) {
    // Every term is taken at the pool's current thread count, so callers fix the pool size with a
    // PoolGuard before asking.
    const uint64_t n = index.row_ids().size();
    const auto& c = index.config();
    const uint64_t threads = base::pool::current_num_threads();
    const uint64_t estimate = index.estimate_build_memory_bytes(threads);
    const auto one =
        graph::build_settings::estimate_vamana_memory_bytes(n, c.max_degree, c.build_search_list_size, threads);
    // Subtracting the larger of the one-piece graph's parallel and finish peaks leaves the fixed
    // part, which a sharded build pays as well.
    const uint64_t fixed = estimate - std::max(one->parallel_peak, one->finish_peak);
    uint64_t best = std::numeric_limits<uint64_t>::max();
    // Shard counts run from 2 to min(n / 2, 64), so 1000 rows try 2..64 and 64 rows try 2..32.
    // Counts with an empty estimate are skipped, and if none has one the result stays at the u64
    // maximum.
    for (uint64_t s = 2; s <= std::min<uint64_t>(n / 2, 64); ++s) {
        const auto sharded = index.sharded_graph_estimate(s, threads);
        if (sharded) best = std::min(best, fixed + *sharded);
    }
    return best;
}

// Cuts section s out of the file by the offset and length its header records.
std::span<const uint8_t> section(const std::vector<uint8_t>& file, const fmtd::DiskAnnHeader& h, size_t s) {
    return std::span<const uint8_t>(file).subspan(h.sections[s].offset, h.sections[s].length);
}

// Re-decodes the file and checks it against the index.
void check_file(const DiskAnnIndex& index, const std::vector<uint8_t>& file) {
    // The header is decoded from the start of the file and must account for every byte written.
    const auto h = fmtd::DiskAnnHeader::decode(file);
    ASSERT_EQ(h.file_length, file.size());
    const uint64_t n = index.row_ids().size();
    ASSERT_EQ(h.vector_count, n);
    // Section 1 holds the row IDs in node order and is decoded from an owned copy of its bytes.
    const auto s1 = section(file, h, 1);
    const auto rows = fmtd::decode_row_id_section_owned(std::vector<uint8_t>(s1.begin(), s1.end()), n);
    // Section 4 is the adjacency index, which locates each node's list inside the pages of section
    // 5.
    const auto ai = fmtd::decode_adjacency_index(section(file, h, 4), h);
    // Recover each node's original row from its row ID (IDs are distinct here).
    std::vector<uint32_t> order(n);
    // Node k's row comes from the ID alone. The assertion confirms that row of the index carries
    // that ID, so the file's node order maps back onto the added rows.
    for (uint64_t k = 0; k < n; ++k) {
        const int64_t id = *rows.get(k);
        order[k] = static_cast<uint32_t>((id - 1000) / 3);
        ASSERT_EQ(index.row_ids()[order[k]], id);
    }
    // Re-encodes every stored vector with the index's own quantizer. At node k, section 2 must
    // hold the code of row order[k], code_size bytes each, byte for byte.
    std::vector<uint8_t> codes(n * index.pq().code_size());
    index.pq().encode_batch(index.vectors(), n, codes);
    const size_t cb = index.pq().code_size();
    const auto s2 = section(file, h, 2);
    for (uint64_t k = 0; k < n; ++k) {
        ASSERT_EQ(0, std::memcmp(s2.data() + k * cb, codes.data() + size_t{order[k]} * cb, cb)) << k;
    }
    // The graph's entry point is node 0, and the search below starts there.
    EXPECT_EQ(h.entry_node, 0u);
    const auto pages = section(file, h, 5);
    std::vector<std::vector<uint32_t>> lists(n);
    // Each list is decoded at its locator's position in section 5, using the locator's degree and
    // raw field. Every neighbour must be a valid node number.
    for (uint64_t k = 0; k < n; ++k) {
        const auto loc = *ai.locator(k);
        const auto at = pages.subspan(loc.position());
        fmtd::decode_adjacency_list(at, loc.degree(), loc.raw(), lists[k]);
        for (uint32_t c : lists[k]) ASSERT_LT(c, n);
    }
    // Breadth-first search from the entry node must reach every node. A build that leaves a node
    // unconnected fails here even when each list decodes.
    std::vector<uint8_t> seen(n, 0);
    std::deque<uint32_t> q{0};
    seen[0] = 1;
    uint64_t reached = 0;
    while (!q.empty()) {
        const uint32_t p = q.front();
        q.pop_front();
        ++reached;
        for (uint32_t c : lists[p]) {
            if (!seen[c]) seen[c] = 1, q.push_back(c);
        }
    }
    EXPECT_EQ(reached, n);
}

// Writes the index to an in-memory sink and keeps only its bytes, dropping the stats.
std::vector<uint8_t> write(const DiskAnnIndex& index) {
    MemorySink sink;
    write_diskann_index_with_stats(index, sink);
    return sink.bytes();
}

// Reports a fixed position whatever was written.
class StuckSink final : public base::io::SeekWrite {
public:
    // pos() reports at whatever has been written. write_all records only the size of each call and
    // discards the bytes, so only the writer's own position checks can stop it.
    explicit StuckSink(uint64_t at) : at_(at) {}
    void write_all(std::span<const uint8_t> bytes) override { calls.push_back(bytes.size()); }
    uint64_t pos() override { return at_; }
    // Sizes of the writes in call order, compared by the tests to see how far the writer got.
    std::vector<size_t> calls;

private:
    uint64_t at_;
};

}  // namespace

TEST(DiskAnnBuild, EveryMetricEncodingLayoutAndCodeWidthBuildsAndDecodes) {
    const size_t n = 64, d = 8;
    // The one-piece builds use 64 rows. The sharded builds use 1000 so that
    // cheapest_sharded_budget can try shard counts up to 64.
    const auto data = random_rows(n, d, 3);
    constexpr size_t kShardedRows = 1000;
    const auto sharded_data = random_rows(kShardedRows, d, 4);
    // 3 metrics x 2 encodings x 2 layouts x 2 code widths x 2 build distances give 48 one-piece
    // builds. The sharded block runs once per code width, 24 times, without setting a build
    // distance.
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (auto enc : {RawVectorEncoding::F32, RawVectorEncoding::F16}) {
            for (auto layout : {StorageLayout::Compact, StorageLayout::Interleaved}) {
                for (size_t bits : {4u, 8u}) {
                    for (auto dist : {BuildDistance::FullPrecision, BuildDistance::ProductQuantized}) {
                        SCOPED_TRACE(::testing::Message() << metric << " " << int(enc) << " " << int(layout) << " "
                                                          << bits << " " << int(dist));
                        auto c = small_config();
                        c.raw_vector_encoding = enc;
                        c.storage_layout = layout;
                        c.build_distance = dist;
                        const auto index = trained_index(n, d, metric, 4, bits, c, data);
                        // Each one-piece build is written under the 1 GiB budget and re-decoded.
                        check_file(index, write(index));
                    }
                    // Sharded under a budget that only a sharded build fits
                    // (with many workers the one-piece build's per-worker
                    // visit states outweigh the shards).
                    SCOPED_TRACE(::testing::Message()
                                 << "sharded " << metric << " " << int(enc) << " " << int(layout) << " " << bits);
                    // The guard holds the pool at 64 workers for the rest of this iteration, and
                    // both the budget and the estimate below are taken under it.
                    PoolGuard wide(kWidePool);
                    auto c = small_config();
                    // Degree and list size are larger than in small_config. The assertion below
                    // checks that the resulting cheapest sharded budget lies under the one-piece
                    // estimate.
                    c.max_degree = 32;
                    c.build_search_list_size = 64;
                    c.raw_vector_encoding = enc;
                    c.storage_layout = layout;
                    // Built under the 1 GiB budget only to measure its estimates. tight is rebuilt
                    // from the same rows and config with the lowered budget.
                    const auto roomy = trained_index(kShardedRows, d, metric, 4, bits, c, sharded_data);
                    c.memory_budget_bytes = cheapest_sharded_budget(roomy);
                    // Without this, the tight budget might also admit the one-piece build, and
                    // shard_count could be 1.
                    ASSERT_LT(c.memory_budget_bytes, roomy.estimate_build_memory_bytes(kWidePool));
                    const auto tight = trained_index(kShardedRows, d, metric, 4, bits, c, sharded_data);
                    MemorySink sink;
                    const auto stats = write_diskann_index_with_stats(tight, sink);
                    EXPECT_GT(stats.shard_count, 1u);
                    check_file(tight, sink.bytes());
                }
            }
        }
    }
}

TEST(DiskAnnBuild, WriteSequenceAndPoolSizeIndependence) {
    const size_t n = 600, d = 16;
    const auto data = random_rows(n, d, 5);
    // 600 rows with metric 0 and code width 8 build in one piece under 1 GiB.
    const auto index = trained_index(n, d, 0, 8, 8, small_config(), data);
    MemorySink sink;
    const auto stats = write_diskann_index_with_stats(index, sink);
    EXPECT_EQ(stats.shard_count, 1u);
    check_file(index, sink.bytes());
    const auto h = fmtd::DiskAnnHeader::decode(sink.bytes());
    // The writes come in a fixed sequence: the 256-byte header, then 3840 bytes padding it to
    // 4096, then one write covering everything from 4096 to the end of section 4.
    ASSERT_GE(sink.calls().size(), 4u);
    EXPECT_EQ(sink.calls()[0], 256u);
    EXPECT_EQ(sink.calls()[1], 3840u);
    EXPECT_EQ(sink.calls()[2], h.sections[4].offset + h.sections[4].length - 4096);

    std::vector<uint8_t> capped;
    // Rewriting with the pool capped at one thread must give the same bytes, so the file does not
    // depend on the worker count.
    base::pool::run_with_thread_cap(1, [&] { capped = write(index); });
    EXPECT_EQ(capped, sink.bytes());
}

// Rows added in one call or in pieces, on one thread or several, are kept in
// order with their IDs, normalised row by row under cosine exactly as the
// searches' own preprocessing does (a zero row stays zero).
TEST(DiskAnnBuild, AddKeepsRowsInOrderAcrossCallsAndThreads) {
    const size_t n = 20000, d = 8;  // several copy tasks per call
    auto data = random_rows(n, d, 31, 4.0f);
    std::fill(data.begin() + 5 * d, data.begin() + 6 * d, 0.0f);
    std::vector<int64_t> ids(n);
    // IDs 7 * i - 100 are negative for the first 15 rows (row 14 is -2, row 15 is 5) and must be
    // kept exactly as given.
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(7 * i) - 100;
    for (uint32_t metric : {kMetricL2, kMetricInnerProduct, kMetricCosine}) {
        // The expected rows come from the searches' own preprocessing, run once on all rows. A
        // piecewise or parallel add must match it bit for bit: memcmp, not a tolerance.
        const std::vector<float> expected = kernels::distance::preprocess_vectors(data, n, d, metric);
        for (size_t threads : {1u, 4u}) {
            PoolGuard pool(threads);
            // The splits are one call; 1 + 8199 + 11800 rows, cutting the data at uneven points;
            // and an empty call before the whole.
            for (const std::vector<size_t>& pieces :
                 {std::vector<size_t>{n}, std::vector<size_t>{1, 8199, n - 8200}, std::vector<size_t>{0, n}}) {
                SCOPED_TRACE(::testing::Message()
                             << "metric " << metric << ", " << threads << " threads, " << pieces.size() << " pieces");
                DiskAnnIndex index(d, metric, 4, 8, small_config());
                size_t at = 0;
                for (size_t rows : pieces) {
                    index.add(std::span<const float>(data).subspan(at * d, rows * d),
                              std::span<const int64_t>(ids).subspan(at, rows));
                    at += rows;
                }
                ASSERT_EQ(index.row_ids(), ids);
                ASSERT_EQ(index.vectors().size(), expected.size());
                EXPECT_EQ(std::memcmp(index.vectors().data(), expected.data(), expected.size() * sizeof(float)), 0);
            }
        }
    }
}

TEST(DiskAnnBuild, OneVector) {
    const auto data = random_rows(1, 4, 9);
    const auto index = trained_index(1, 4, 0, 2, 4, small_config(), data);
    const auto file = write(index);
    check_file(index, file);
}

TEST(DiskAnnBuild, InputChecks) {
    const size_t n = 32, d = 4;
    auto c = small_config();
    c.raw_vector_encoding = RawVectorEncoding::F16;
    auto data = random_rows(n, d, 11);
    auto index = trained_index(n, d, 0, 2, 8, c, data);
    index.vectors()[5] = std::nextafter(65520.0f, 0.0f);  // rounds down to 65504
    EXPECT_NO_THROW(index.validate_for_write());
    // -65520 rounds past the f16 maximum, so it is rejected while the value just below 65520 was
    // not. Offsets count floats in the flat vector array, row after row.
    index.vectors()[6] = -65520.0f;
    expect_error([&] { index.validate_for_write(); },
                 "DiskANN vector data at offset 6 is outside the finite f16 range");
    // A non-finite value is named first, wherever it lies.
    index.vectors()[20] = std::numeric_limits<float>::infinity();
    expect_error([&] { index.validate_for_write(); }, "DiskANN vector data contains a non-finite value at offset 20");
    // The NaN at the lower offset 3 now wins over the infinity at 20: among non-finite values, the
    // first in order is named.
    index.vectors()[3] = std::numeric_limits<float>::quiet_NaN();
    expect_error([&] { index.validate_for_write(); }, "DiskANN vector data contains a non-finite value at offset 3");
    // Stored as f32, any finite value goes.
    auto c32 = small_config();
    c32.raw_vector_encoding = RawVectorEncoding::F32;
    auto wide = trained_index(n, d, 0, 2, 8, c32, data);
    wide.vectors()[7] = 1e30f;
    EXPECT_NO_THROW(wide.validate_for_write());
    wide.vectors()[9] = -std::numeric_limits<float>::infinity();
    expect_error([&] { wide.validate_for_write(); }, "DiskANN vector data contains a non-finite value at offset 9");
    // The quantizer is copied in, so this index fails only on its vector count of zero.
    DiskAnnIndex empty(d, 0, 2, 8, small_config());
    empty.pq() = index.pq();
    expect_error([&] { empty.validate_for_write(); }, "DiskANN vector count must be between 1 and u32::MAX");
    expect_error([&] { empty.train_with_config({}, 0, {}); },
                 "DiskANN training vector count must be greater than zero");
    // The data holds 32 rows * 4 dimensions = 128 floats, while n = 3 asks for 3 * 4 = 12.
    expect_error([&] { empty.train_with_config(data, 3, {}); },
                 "DiskANN training data length 128 does not match n * dimension 12");
}

TEST(DiskAnnBuild, BudgetPlan) {
    const size_t d = 4, n = 20000;
    const auto data = random_rows(n, d, 13);
    // The quantizer is trained once on the first 200 rows. Each rebudgeted index copies it, so
    // every build compared below uses the same codes.
    const auto trained =
        trained_index(200, d, 0, 2, 8, small_config(), std::vector<float>(data.begin(), data.begin() + 200 * d));
    // An index of `rows` rows with the trained quantizer, degree 64 and list
    // size 128 (the graph dominates the estimate), under `budget`.
    auto rebudget = [&](size_t rows, uint64_t budget) {
        auto c = small_config();
        c.max_degree = 64;
        c.build_search_list_size = 128;
        c.memory_budget_bytes = budget;
        DiskAnnIndex idx(d, 0, 2, 8, c);
        // Copying the quantizer skips training. add then fills the first rows rows with IDs
        // 0..rows-1.
        idx.pq() = trained.pq();
        std::vector<int64_t> ids(rows);
        for (size_t i = 0; i < rows; ++i) ids[i] = static_cast<int64_t>(i);
        idx.add(std::span<const float>(data).first(rows * d), ids);
        return idx;
    };
    // Budget 0 is used here only to read the one-piece estimate for 64 workers, not to plan.
    const uint64_t estimate = rebudget(n, 0).estimate_build_memory_bytes(64);
    // A budget equal to the estimate admits the one-piece build.
    EXPECT_EQ(rebudget(n, estimate).plan_graph_build(64).shard_count, 1u);
    // One byte less looks for the smallest shard count that fits.
    const auto one = graph::build_settings::estimate_vamana_memory_bytes(n, 64, 128, 64);
    const uint64_t fixed = estimate - std::max(one->parallel_peak, one->finish_peak);
    // The cheapest shard count; a budget of exactly its total picks the first
    // count that fits it.
    uint64_t best = std::numeric_limits<uint64_t>::max(), best_s = 0;
    // Strict < keeps the lowest count on ties, so best_s is the count the planner must pick at a
    // budget of exactly best.
    for (uint64_t s = 2; s <= 64; ++s) {
        const uint64_t total = fixed + *graph::build_settings::estimate_sharded_vamana_memory_bytes(n, d, 64, s, 0);
        if (total < best) best = total, best_s = s;
    }
    ASSERT_LT(best, estimate);
    EXPECT_EQ(rebudget(n, best).plan_graph_build(64).shard_count, best_s);
    // Between best and the estimate some shard count fits, though not necessarily best_s.
    EXPECT_GT(rebudget(n, estimate - 1).plan_graph_build(64).shard_count, 1u);
    // At best - 1 no count fits. The message names the one-piece estimate, not any sharded total.
    expect_error([&] { (void)rebudget(n, best - 1).plan_graph_build(64); },
                 fmt::format("DiskANN estimated build memory {} exceeds memory budget {}; overlapping sharded build "
                             "also cannot fit",
                             estimate, best - 1));
    // With three rows on one worker, no sharded build fits one byte under the one-piece estimate
    // either.
    const auto three = rebudget(3, 0);
    const uint64_t e3 = three.estimate_build_memory_bytes(1);
    expect_error([&] { (void)rebudget(3, e3 - 1).plan_graph_build(1); },
                 fmt::format("DiskANN estimated build memory {} exceeds memory budget {}; overlapping sharded build "
                             "also cannot fit",
                             e3, e3 - 1));
}

TEST(DiskAnnWriter, PositionChecksAndHostFailure) {
    const size_t n = 300, d = 8;
    const auto data = random_rows(n, d, 17);
    const auto index = trained_index(n, d, 0, 4, 8, small_config(), data);

    // A sink already at position 100 is refused before any byte is written.
    MemorySink offset({.start_position = 100, .keep_bytes = true, .fail_on_call = std::nullopt});
    expect_error([&] { write_diskann_index_with_stats(index, offset); }, "DiskANN output must start at offset zero");
    EXPECT_TRUE(offset.calls().empty());

    // A position stuck at 0 is caught at the first zero fill, after the header only.
    StuckSink stuck(0);
    expect_error([&] { write_diskann_index_with_stats(index, stuck); }, "DiskANN writer ended at 0, expected 256");
    // Only the 256-byte header went out before the position was checked.
    EXPECT_EQ(stuck.calls, std::vector<size_t>{256});

    // A position ahead of the writes: the first zero fill refuses to go back.
    StuckSink ahead(5000);
    // A position ahead of the writes is rejected with the start-of-output message, before any
    // write, just like a nonzero start.
    expect_error([&] { write_diskann_index_with_stats(index, ahead); }, "DiskANN output must start at offset zero");
    EXPECT_TRUE(ahead.calls.empty());

    MemorySink ok;
    write_diskann_index_with_stats(index, ok);
    const auto h = fmtd::DiskAnnHeader::decode(ok.bytes());
    // Sums the sizes of a good run's writes until they reach section 5's offset. call then indexes
    // the first write of the adjacency pages.
    size_t call = 0;
    for (uint64_t at = 0; at < h.sections[5].offset; ++call) at += ok.calls()[call];
    // Failing that write stops the writer at section 5. The sink's error passes through unchanged
    // with kind Other, and exactly the bytes before section 5 were accepted.
    MemorySink failing({.start_position = 0, .keep_bytes = true, .fail_on_call = call});
    expect_error([&] { write_diskann_index_with_stats(index, failing); }, "memory sink write failed", ErrorKind::Other);
    EXPECT_EQ(failing.bytes_accepted(), h.sections[5].offset);
}

TEST(DiskAnnBuild, TightBudgetBuildsShardedAndPoolIndependent) {
    // PQ-guided shards are parallel builds with a scratch per worker, so
    // they pay off later than sequential ones: 10,000 rows at degree 64.
    const size_t n = 10000, d = 4;
    const auto data = random_rows(n, d, 17);
    PoolGuard wide(kWidePool);
    for (auto dist : {BuildDistance::FullPrecision, BuildDistance::ProductQuantized}) {
        SCOPED_TRACE(int(dist));
        auto c = small_config();
        c.max_degree = 64;
        c.build_search_list_size = 128;
        c.build_distance = dist;
        // roomy uses the 1 GiB budget, builds in one piece, and supplies the estimates for the
        // tight budget.
        const auto roomy = trained_index(n, d, 0, 2, 8, c, data);
        MemorySink one_piece;
        EXPECT_EQ(write_diskann_index_with_stats(roomy, one_piece).shard_count, 1u);
        c.memory_budget_bytes = cheapest_sharded_budget(roomy);
        ASSERT_LT(c.memory_budget_bytes, roomy.estimate_build_memory_bytes(kWidePool));
        const auto tight = trained_index(n, d, 0, 2, 8, c, data);
        MemorySink sink;
        const auto stats = write_diskann_index_with_stats(tight, sink);
        EXPECT_GT(stats.shard_count, 1u);
        // The writer's shard count equals the plan for 64 workers, the pool size under the guard.
        EXPECT_EQ(stats.shard_count, tight.plan_graph_build(kWidePool).shard_count);
        check_file(tight, sink.bytes());
        // The sharded graph does not depend on the pool size either, as long
        // as the plan is the same (the PQ-guided plan counts a scratch per
        // worker, so near the threshold its shard count may change).
        std::vector<uint8_t> capped;
        uint64_t capped_shards = 0;
        // With one worker fewer, the plan is recomputed for 63 workers. The file is written only
        // if that plan chose the same shard count, since only then is a byte comparison
        // meaningful.
        base::pool::run_with_thread_cap(kWidePool - 1, [&] {
            capped_shards = tight.plan_graph_build(base::pool::current_num_threads()).shard_count;
            if (capped_shards == stats.shard_count) capped = write(tight);
        });
        // For full-precision builds the shard count must not move with the pool size.
        if (dist == BuildDistance::FullPrecision) {
            EXPECT_EQ(capped_shards, stats.shard_count);
        }
        if (capped_shards == stats.shard_count) {
            EXPECT_EQ(capped, sink.bytes());
        }
        if (dist == BuildDistance::FullPrecision) {
            // Room left over for more shards at once: as many as it holds,
            // at most the pool size.
            auto roomier = c;
            // each is the cost of running one more shard at once at the tight plan's shard count.
            // The budget gets three of them on top, capped one byte under the one-piece estimate.
            const auto each = graph::build_settings::estimate_concurrent_shard_bytes(n, d, 64, 128, stats.shard_count);
            // Still below the one-piece estimate.
            roomier.memory_budget_bytes =
                std::min(roomier.memory_budget_bytes + 3 * *each, roomy.estimate_build_memory_bytes(kWidePool) - 1);
            const auto idx = trained_index(n, d, 0, 2, 8, roomier, data);
            const auto plan = idx.plan_graph_build(kWidePool);
            ASSERT_GT(plan.shard_count, 1u);
            // Only the parallel peak is subtracted here, unlike cheapest_sharded_budget, which
            // subtracts the larger of the two peaks.
            const uint64_t fixed =
                idx.estimate_build_memory_bytes(kWidePool) -
                graph::build_settings::estimate_vamana_memory_bytes(n, 64, 128, kWidePool)->parallel_peak;
            const uint64_t total = fixed + *idx.sharded_graph_estimate(plan.shard_count, kWidePool);
            const uint64_t each_then =
                *graph::build_settings::estimate_concurrent_shard_bytes(n, d, 64, 128, plan.shard_count);
            // Concurrency is one plus how many extra shards the leftover budget pays for, capped
            // at 64. A leftover of exactly 3 * each_then gives 4.
            EXPECT_EQ(plan.concurrent_shards,
                      std::min<uint64_t>(kWidePool, 1 + (roomier.memory_budget_bytes - total) / each_then));
            if (roomier.memory_budget_bytes - total >= each_then) {
                EXPECT_GE(plan.concurrent_shards, 2u);
            }
            MemorySink roomy_sink;
            EXPECT_EQ(write_diskann_index_with_stats(idx, roomy_sink).shard_count, plan.shard_count);
            check_file(idx, roomy_sink.bytes());
        }
        // A budget that fits no shard count.
        c.memory_budget_bytes -= 1;
        const auto over = trained_index(n, d, 0, 2, 8, c, data);
        expect_error(
            [&] { (void)write(over); },
            fmt::format("DiskANN estimated build memory {} exceeds memory budget {}; overlapping sharded "
                        "build also cannot fit",
                        over.estimate_build_memory_bytes(base::pool::current_num_threads()), c.memory_budget_bytes));
    }
}
