// The DiskANN query scratch, PQ neighbour scoring, the exact record distances,
// the bounded heaps and the rerank set from seed windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "allocation_watch.hpp"
#include "base/error.hpp"
#include "base/metric.hpp"
#include "diskann/search.hpp"
#include "diskann/windows.hpp"
#include "expect.hpp"
#include "kernels/distance.hpp"

namespace {

using namespace tavren::diskann::search;
using tavren::diskann::windows::OffsetSet;
using tavren::diskann::windows::ReadWindow;
using tavren::ErrorKind;
using tavren::kF32Max;
using tavren::kMetricCosine;
using tavren::kMetricInnerProduct;
using tavren::kMetricL2;
using tavren::diskann::windows::OffsetSet;
using tavren::diskann::windows::ReadWindow;
using tavren::testing::expect_error;
namespace distance = tavren::kernels::distance;

// Runs `f` with the scalar kernels forced and, when the processor has AVX2, without.
template <class F>
void for_each_kernel_mode(F&& f) {
    // Runs f(false) with the scalar kernels forced, clears the forcing, then calls f(true) only on
    // an AVX2 processor. The flag passed to f tells which mode ran, and the forcing is left off
    // afterwards.
    tavren::kernels::cpu::force_scalar_for_testing(true);
    f(false);
    tavren::kernels::cpu::force_scalar_for_testing(false);
    if (tavren::kernels::cpu::avx2_available()) f(true);
}

struct ScalarGuard {
    // If f throws out of for_each_kernel_mode, the line that clears the forcing is skipped. This
    // destructor clears it instead, so later tests are not left running scalar-only.
    ~ScalarGuard() { tavren::kernels::cpu::force_scalar_for_testing(false); }
};

// Tests compare raw bit patterns rather than float values, so -0.0 and +0.0 count as different and
// a NaN matches its own bits.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// ---- orders ----------------------------------------------------------------------------

TEST(DiskAnnOrders, CandidatesCompareInTotalOrderThenNode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaNs of both signs, both zeros, an infinity and a tie at +0.0 (nodes 0 and 1) are mixed here
    // so that one sort exercises every part of the order.
    std::vector<SearchCandidate> c = {{5, nan}, {1, 0.0f}, {2, -0.0f}, {3, -nan}, {4, inf}, {0, 0.0f}, {9, 1.0f}};
    sort_candidates(c);
    std::vector<size_t> nodes;
    for (auto& x : c) nodes.push_back(x.node);
    // The result is the float total order with node as the tie-break: -NaN first, -0.0 before
    // +0.0, the two +0.0 entries by node (0 before 1), then 1.0 and +inf, with +NaN last.
    EXPECT_EQ(nodes, (std::vector<size_t>{3, 2, 0, 1, 9, 4, 5}));
    // -0.0 ranks below +0.0 even though node 7 is larger than node 1. The second check shows that
    // equal distances fall back to the signed id (-3 before 2), and the third that the order is
    // strict, so equal pairs are not less.
    EXPECT_TRUE(exact_result_less({7, -0.0f}, {1, 0.0f}));
    EXPECT_TRUE(exact_result_less({-3, 1.0f}, {2, 1.0f}));
    EXPECT_FALSE(exact_result_less({2, 1.0f}, {2, 1.0f}));
}

// ---- PQ scoring ------------------------------------------------------------------------

// The plain scalar sum, subspace by subspace.
float reference_pq(const std::vector<float>& table, const std::vector<uint8_t>& codes, size_t m, uint32_t bits,
                   size_t node) {
    // Each subspace row holds 256 entries for 8-bit codes and 16 for 4-bit. A node owns m code
    // bytes at 8 bits and ceil(m/2) at 4 bits, because m - m/2 rounds up: for m = 7 that is 7 - 3
    // = 4 bytes.
    const size_t ksub = bits == 8 ? 256 : 16;
    const size_t cb = bits == 8 ? m : m - m / 2;
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) {
        const uint8_t byte = codes[node * cb + (bits == 8 ? j : j / 2)];
        // At 4 bits, even subspaces take the low nibble and odd subspaces the high nibble of byte
        // j/2. With odd m, the high nibble of a node's last byte is never read.
        const uint8_t code = bits == 8 ? byte : (j % 2 == 0 ? byte & 15 : byte >> 4);
        // The sum is accumulated left to right in f32, so its bits fix the rounding that the
        // scoring must reproduce exactly.
        s += table[j * ksub + code];
    }
    return s;
}

TEST(ScorePqNeighbors, MatchesTheSubspaceOrderSum) {
    ScalarGuard guard;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (uint32_t bits : {4u, 8u}) {
        for (size_t m : {1u, 3u, 7u, 8u, 16u, 17u, 32u, 64u, 196u}) {
            const size_t ksub = bits == 8 ? 256 : 16;
            const size_t cb = bits == 8 ? m : m - m / 2;
            const size_t n_nodes = 50;
            std::vector<float> table(m * ksub);
            for (auto& x : table) x = u(rng);
            std::vector<uint8_t> codes(n_nodes * cb);
            // Codes are random bytes, including the unused high nibble at odd m under 4 bits, so
            // any read of that nibble would break the bitwise match with reference_pq.
            for (auto& b : codes) b = static_cast<uint8_t>(rng());
            for (size_t count : {0u, 1u, 3u, 4u, 7u, 9u, 33u}) {
                std::vector<uint32_t> nodes(count);
                for (auto& v : nodes) v = rng() % n_nodes;
                for_each_kernel_mode([&](bool avx2) {
                    // The output starts with a stale entry, so the size check shows that the call
                    // replaces the vector's contents instead of appending to them.
                    std::vector<ScoredNeighbor> out = {{99, 9.0f}};
                    score_pq_neighbors(table, codes, m, bits, nodes, out);
                    ASSERT_EQ(out.size(), count);
                    // grouped is count rounded down to a multiple of four: 9 gives 8, 3 gives 0.
                    // Those nodes are scored in groups; the rest form the tail.
                    const size_t grouped = count / 4 * 4;
                    for (size_t i = 0; i < count; ++i) {
                        EXPECT_EQ(out[i].node, nodes[i]);
                        const float want = reference_pq(table, codes, m, bits, nodes[i]);
                        // Grouped nodes, all 4-bit nodes, m < 8, and scalar mode must match the
                        // subspace-order sum bit for bit. Only an 8-bit tail node with m >= 8
                        // under AVX2 takes the gather kernel.
                        if (i < grouped || bits == 4 || m < 8 || !avx2) {
                            EXPECT_EQ(bits_of(out[i].distance), bits_of(want)) << bits << " " << m << " " << i;
                        } else {
                            // The gathered tail must match pq_distance_avx2 exactly, and the
                            // reference sum only within 1e-4, since the gather sums in a different
                            // order and rounds differently.
                            const float gathered = distance::pq_distance_avx2(
                                table, std::span<const uint8_t>(codes).subspan(nodes[i] * cb, cb), m);
                            EXPECT_EQ(bits_of(out[i].distance), bits_of(gathered));
                            EXPECT_NEAR(out[i].distance, want, 1e-4f);
                        }
                    }
                });
            }
        }
    }
}

// With a bound, every node comes back with the unbounded call's bits, or
// (an 8-bit node summed in subspace order) with a partial sum above the
// bound whose whole sum is above it too; nodes are never lost or reordered.
// The runs of subspaces are checked one by one, so some nodes stop early.
TEST(ScorePqNeighbors, BoundedScoringRefusesTheSameNodes) {
    ScalarGuard guard;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (uint32_t bits : {4u, 8u}) {
        for (size_t m : {8u, 17u, 64u, 128u}) {
            const size_t ksub = bits == 8 ? 256 : 16;
            const size_t cb = bits == 8 ? m : m - m / 2;
            const size_t n_nodes = 300;
            std::vector<float> table(m * ksub);
            for (auto& x : table) x = u(rng);
            // Putting -0.0 in the table checks that table_never_falls accepts a negative zero;
            // adding -0.0 to any sum leaves the sum unchanged.
            table[0] = -0.0f;  // allowed: adding it changes no sum
            // Bounded scoring is only compared here on tables whose entries are never negative.
            // That is what lets a partial sum above the bound prove the whole sum is above it too.
            ASSERT_TRUE(table_never_falls(table));
            std::vector<uint8_t> codes(n_nodes * cb);
            for (auto& b : codes) b = static_cast<uint8_t>(rng());
            for (size_t count : {0u, 1u, 5u, 8u, 13u, 64u, 71u, 150u}) {
                std::vector<uint32_t> nodes(count);
                for (auto& v : nodes) v = rng() % n_nodes;
                for_each_kernel_mode([&](bool) {
                    std::vector<ScoredNeighbor> plain;
                    // The unbounded call supplies the reference bits for every node, and its
                    // sorted distances provide bounds placed among the real values.
                    score_pq_neighbors(table, codes, m, bits, nodes, plain);
                    std::vector<float> sorted;
                    for (const auto& p : plain) sorted.push_back(p.distance);
                    std::sort(sorted.begin(), sorted.end());
                    // Bounds below, among and above the distances.
                    for (float bound : {0.0f, count ? sorted[count / 4] : 1.0f, count ? sorted[count / 2] : 1.0f, 1e30f,
                                        std::numeric_limits<float>::infinity()}) {
                        std::vector<ScoredNeighbor> out = {{99, 9.0f}};
                        score_pq_neighbors_bounded(table, codes, m, bits, nodes, bound, out);
                        ASSERT_EQ(out.size(), count);
                        size_t stopped = 0;
                        for (size_t i = 0; i < count; ++i) {
                            EXPECT_EQ(out[i].node, nodes[i]);
                            // A node whose bits match the unbounded result was scored in full; any
                            // other node must have stopped early.
                            if (bits_of(out[i].distance) == bits_of(plain[i].distance)) continue;
                            ++stopped;
                            // Only 8-bit nodes may stop early. An early stop leaves a partial sum
                            // above the bound, the full sum is also above it, and the partial sum
                            // is strictly smaller because later entries are non-negative and a
                            // stop skips at least one of them.
                            EXPECT_EQ(bits, 8u);
                            EXPECT_GT(out[i].distance, bound) << m << " " << i;
                            EXPECT_GT(plain[i].distance, bound) << m << " " << i;
                            EXPECT_LT(out[i].distance, plain[i].distance);
                        }
                        // With bound 0, many nodes and many subspaces, some node must stop early,
                        // so this case proves the early-exit path actually runs.
                        if (bits == 8 && m >= 64 && count >= 64 && bound == 0.0f) {
                            EXPECT_GT(stopped, 0u);
                        }
                        // This is true for 1e30 and for infinity. No sum of at most 128 entries
                        // below 1.0 can exceed those bounds, so no node may stop.
                        if (!(bound < 1e30f)) {
                            EXPECT_EQ(stopped, 0u);
                        }
                    }
                });
            }
        }
    }
}

TEST(ScorePqNeighbors, TablesThatNeverFall) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> table;
        bool never_falls;
    };
    // The table passes only when no entry is negative. -0.0 and +inf count as not negative, and an
    // empty table passes. A tiny negative, a NaN of either sign, or -inf fails it.
    const std::vector<Case> cases = {
        {{}, true},
        {{0.0f, 1.0f, 2.5f}, true},
        {{-0.0f, 3.0f}, true},
        {{inf, 0.0f}, true},
        {{1.0f, -1e-30f, 2.0f}, false},
        {{1.0f, nan}, false},
        {{-nan, 1.0f}, false},
        {{-inf}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(table_never_falls(c.table), c.never_falls) << c.table.size();
    std::vector<float> big(32768, 1.0f);
    EXPECT_TRUE(table_never_falls(big));
    // A single negative entry at the very last index must still fail the table, so the check has
    // to scan all 32768 entries and not just a prefix.
    big[32767] = -1.0f;
    EXPECT_FALSE(table_never_falls(big));
}

TEST(ScorePqNeighbors, SevenEightBitNodesSplitFourScalarThreeGathered) {
    // The split under test exists only in AVX2 mode, so the test is skipped on processors without
    // it.
    if (!tavren::kernels::cpu::avx2_available()) GTEST_SKIP() << "no AVX2";
    const size_t m = 16;
    std::vector<float> table(m * 256);
    // Entries of 1/(i+3) are distinct, non-integer values, so sums taken in different orders
    // usually round to different bits and reveal which kernel ran.
    for (size_t i = 0; i < table.size(); ++i) table[i] = 1.0f / static_cast<float>(i + 3);
    std::vector<uint8_t> codes(7 * m);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::vector<uint32_t> nodes = {0, 1, 2, 3, 4, 5, 6};
    std::vector<ScoredNeighbor> out;
    score_pq_neighbors(table, codes, m, 8, nodes, out);
    for (size_t i = 0; i < 7; ++i) {
        const auto code = std::span<const uint8_t>(codes).subspan(i * m, m);
        // With seven nodes, the first four form one group scored by the scalar table sum, and
        // nodes 4 to 6 form the tail that the gather kernel scores.
        const float want = i < 4 ? distance::pq_table_sum(table, code, m) : distance::pq_distance_avx2(table, code, m);
        EXPECT_EQ(bits_of(out[i].distance), bits_of(want)) << i;
    }
    // A single 8-bit node scored alone through score_pq_node also takes the gather kernel under
    // AVX2.
    EXPECT_EQ(bits_of(score_pq_node(table, codes, m, 8, 5)),
              bits_of(distance::pq_distance_avx2(table, std::span<const uint8_t>(codes).subspan(5 * m, m), m)));
}

TEST(ScorePqNeighbors, FourBitOddSubspaceCountUsesTheLowNibbleLast) {
    // m = 3: byte 0 holds subspaces 0 (low) and 1 (high), byte 1 subspace 2 (low).
    std::vector<float> table(3 * 16, 0.0f);
    table[0 * 16 + 0x5] = 1.0f;
    table[1 * 16 + 0xA] = 10.0f;
    table[2 * 16 + 0x3] = 100.0f;
    table[2 * 16 + 0xC] = 1000.0f;  // the high nibble of byte 1: never read
    // Byte 0xA5 gives subspace 0 code 5 (1.0) and subspace 1 code A (10.0). Byte 0xC3 gives
    // subspace 2 code 3 (100.0), and its high nibble C is ignored.
    const std::vector<uint8_t> codes = {0xA5, 0xC3};
    std::vector<ScoredNeighbor> out;
    score_pq_neighbors(table, codes, 3, 4, std::vector<uint32_t>{0}, out);
    // 1 + 10 + 100 = 111. Reading the unused high nibble would have added 1000.
    EXPECT_EQ(out[0].distance, 111.0f);
    EXPECT_EQ(score_pq_node(table, codes, 3, 4, 0), 111.0f);
}

TEST(ScorePqNeighbors, Errors) {
    // 8 x 256 entries exactly fill a table for m = 8 at 8 bits. The 32 code bytes hold four 8-bit
    // nodes of 8 bytes each (ids 0 to 3).
    const std::vector<float> table(8 * 256, 1.0f);
    const std::vector<uint8_t> codes(8 * 4, 0);
    std::vector<ScoredNeighbor> out;
    struct Case {
        size_t m;
        uint32_t bits;
        size_t table_len;
        std::vector<uint32_t> nodes;
        const char* message;
    };
    // The cases cover, in order: m = 0, a bit width other than 4 or 8, a table one entry short,
    // node 4 placed in the tail of five and in a full group, 4-bit m = 16 (8 bytes per node, so
    // node 4 needs bytes 32 to 39), and an m whose m x 256 overflows size_t.
    const std::vector<Case> cases = {
        {0, 8, table.size(), {0}, "DiskANN PQ subspace count must be positive"},
        {8, 5, table.size(), {0}, "DiskANN PQ bits must be 4 or 8"},
        {8, 8, 8 * 256 - 1, {0}, "DiskANN PQ distance table is truncated"},
        {8, 8, table.size(), {0, 1, 2, 3, 4}, "DiskANN PQ codes are truncated"},  // node 4 in the tail
        {8, 8, table.size(), {4, 1, 2, 3}, "DiskANN PQ codes are truncated"},     // node 4 in a group
        {16, 4, table.size(), {4}, "DiskANN PQ codes are truncated"},
        {(std::numeric_limits<size_t>::max() >> 7), 8, table.size(), {0}, "DiskANN PQ distance-table length overflows"},
    };
    for (const Case& c : cases) {
        expect_error(
            [&] {
                // The table is passed as a prefix of c.table_len entries, so only the truncation
                // case shortens it.
                score_pq_neighbors(std::span<const float>(table).first(c.table_len), codes, c.m, c.bits, c.nodes, out);
            },
            ErrorKind::InvalidData, c.message);
    }
    // Node 2^63 times 4 bytes per node overflows while computing the code offset.
    expect_error([&] { score_pq_node(table, codes, 4, 8, size_t{1} << 63); }, ErrorKind::InvalidData,
                 "DiskANN PQ code offset overflows");
    // SIZE_MAX / 4 times 4 is SIZE_MAX - 3, which still fits. Adding the 4-byte length then
    // overflows, so the range check fails instead of the offset check.
    expect_error([&] { score_pq_node(table, codes, 4, 8, std::numeric_limits<size_t>::max() / 4); },
                 ErrorKind::InvalidData, "DiskANN PQ code range overflows");
    // Node 4 at m = 8 needs bytes 32 to 39 of a 32-byte buffer.
    expect_error([&] { score_pq_node(table, codes, 8, 8, 4); }, ErrorKind::InvalidData,
                 "DiskANN PQ codes are truncated");
}

// ---- visited set and scratch ------------------------------------------------------------

TEST(DiskAnnQueryScratch, VisitedSetChoice) {
    struct Case {
        uint64_t n, l, r;
        bool sparse;
    };
    // Sparse is chosen only when its estimated size is strictly below the dense bitmap's ceil(n/8)
    // bytes. At n = 576 the two tie at 72 bytes and the dense set wins, while n = 577 needs 73.
    // Either overflow in the estimate falls back to dense.
    const std::vector<Case> cases = {
        {1000000, 100, 64, false},  // 2 x (65536 + 25604) = 182280 >= 125000
        {10000000, 100, 64, true},
        {100, 100, 64, false},
        {576, 0, 64, false},                          // w = 1, slots 8: 2 x (32 + 4) = 72, not < 72
        {577, 0, 64, true},                           // 72 < ceil(577 / 8) = 73
        {~uint64_t{0}, uint64_t{1} << 63, 2, false},  // L x R overflows
        {~uint64_t{0}, ~uint64_t{0}, 1, false},       // the increment overflows
    };
    for (const Case& c : cases) EXPECT_EQ(uses_sparse_visited_set(c.n, c.l, c.r), c.sparse) << c.n << " " << c.l;
}

TEST(DiskAnnQueryScratch, NewScratchIsEmpty) {
    // A fresh scratch uses the dense visited set, owns no dense words, caps its buffer pool at 8
    // MiB and starts the sparse set at 8 slots.
    auto s = DiskAnnQueryScratch::create();
    EXPECT_FALSE(s->uses_sparse_visited);
    EXPECT_EQ(s->buffer_pool.limit_bytes(), 8388608u);
    EXPECT_EQ(s->visited_sparse.slot_count(), 8u);
    EXPECT_TRUE(s->visited_bits.empty());
}

TEST(DiskAnnQueryScratch, DenseAndSparseVisitedSetsResetWhatTheyMarked) {
    auto s = DiskAnnQueryScratch::create();
    // For n = 1000 the dense set is chosen.
    s->begin_graph_search(1000, 10, 8);
    EXPECT_FALSE(s->uses_sparse_visited);
    // 1000 bits round up to 16 words of 64 bits.
    EXPECT_EQ(s->visited_bits.size(), 16u);  // 1000 bits
    EXPECT_TRUE(s->mark_visited(7));
    EXPECT_FALSE(s->mark_visited(7));
    EXPECT_TRUE(s->mark_visited(999));
    // Node 1000 still falls inside the last word (bits 960 to 1023), but it is not below n, so the
    // assertion rejects it.
    EXPECT_THROW(s->mark_visited(1000), tavren::AssertionFailure);  // beyond n, inside the last word
    // Sparse for a large graph: the dense bits are neither grown nor read.
    s->begin_graph_search(10000000, 100, 64);
    EXPECT_TRUE(s->uses_sparse_visited);
    EXPECT_EQ(s->visited_bits.size(), 16u);
    for (uint64_t w : s->visited_bits) EXPECT_EQ(w, 0u);  // the reset cleared the dense marks
    // For L = 100 and R = 64, the sparse table must hold at least 6401 marks under a 7/10 load.
    EXPECT_GE(s->visited_sparse.slot_count() * 7 / 10, 6401u);
    EXPECT_TRUE(s->mark_visited(7));
    EXPECT_TRUE(s->mark_visited(9999999));
    EXPECT_FALSE(s->mark_visited(9999999));
    const size_t slots = s->visited_sparse.slot_count();
    // A repeat search of the same size keeps the sparse slot count but forgets the marks, which is
    // why 9999999 is reported unvisited again.
    s->begin_graph_search(10000000, 100, 64);  // reused while large enough
    EXPECT_EQ(s->visited_sparse.slot_count(), slots);
    EXPECT_TRUE(s->mark_visited(9999999));
    // Going back to the dense set empties the sparse table.
    s->begin_graph_search(1000, 10, 8);
    EXPECT_FALSE(s->uses_sparse_visited);
    EXPECT_TRUE(s->visited_sparse.empty());
    EXPECT_TRUE(s->mark_visited(7));
}

// keep_unvisited filters a list as mark_visited would one node at a time, in
// both visited sets, and the next search's reset forgets its marks.
TEST(DiskAnnQueryScratch, KeepUnvisitedIsMarkVisitedOverAList) {
    struct Case {
        uint64_t n;  // 1000: dense; 10,000,000 with L 100, R 64: sparse
        bool sparse;
    };
    for (const Case c : {Case{1000, false}, Case{10000000, true}}) {
        auto s = DiskAnnQueryScratch::create();
        const size_t l = c.sparse ? 100 : 10;
        s->begin_graph_search(c.n, l, c.sparse ? 64 : 8);
        ASSERT_EQ(s->uses_sparse_visited, c.sparse);
        // Node 64 is marked before the call, so the filter must drop it.
        EXPECT_TRUE(s->mark_visited(64));
        // Two nodes of one word, word boundaries, one already marked, the
        // last node, a repeat inside the list.
        std::vector<uint32_t> nodes = {3, 5, 63, 64, 65, 127, 128, 999, 5, 0};
        s->keep_unvisited(nodes);
        // The survivors keep their order. 64 is dropped as already marked, and the second 5 is
        // dropped because the first 5 in the same list marked it.
        EXPECT_EQ(nodes, (std::vector<uint32_t>{3, 5, 63, 65, 127, 128, 999, 0})) << c.n;
        // Every node kept or dropped is now marked; node 4, which was not in the list, is still
        // free.
        for (uint32_t v : {3u, 5u, 63u, 64u, 65u, 127u, 128u, 999u, 0u}) EXPECT_FALSE(s->mark_visited(v)) << v;
        EXPECT_TRUE(s->mark_visited(4));
        std::vector<uint32_t> none;
        s->keep_unvisited(none);
        EXPECT_TRUE(none.empty());
        // A new search starts with nothing marked.
        s->begin_graph_search(c.n, l, c.sparse ? 64 : 8);
        std::vector<uint32_t> again = {0, 4, 64, 999};
        s->keep_unvisited(again);
        EXPECT_EQ(again, (std::vector<uint32_t>{0, 4, 64, 999})) << c.n;
        if (!c.sparse) {
            // Only the dense set checks node bounds here: 1000 is past n and asserts.
            std::vector<uint32_t> beyond = {1000};
            EXPECT_THROW(s->keep_unvisited(beyond), tavren::AssertionFailure);
        }
    }
}

// Collects candidate node ids in order, for comparing lists of candidates by node alone.
std::vector<size_t> nodes_of(const std::vector<SearchCandidate>& c) {
    std::vector<size_t> out;
    for (auto& x : c) out.push_back(x.node);
    return out;
}

// The retained list in both of its forms: sorted (lists up to
// kSortedRetainedListMax) and the heaps.
TEST(DiskAnnQueryScratch, RetainedListFrontierAndRounds) {
    for (const bool heaps : {false, true}) {
        SCOPED_TRACE(heaps ? "heaps" : "sorted list");
        auto s = DiskAnnQueryScratch::create();
        // prefer_heaps_for_testing forces the heap form even for a small L, so both forms run on
        // the same offers.
        s->prefer_heaps_for_testing = heaps;
        s->begin_graph_search(100, 3, 4);
        EXPECT_EQ(s->retained_sorted, !heaps);
        s->insert_graph_candidate(10, 3, 5.0f);
        s->insert_graph_candidate(11, 3, 1.0f);
        s->insert_graph_candidate(12, 3, 3.0f);
        // Full: an equal distance enters only with a smaller node id.
        s->insert_graph_candidate(13, 3, 5.0f);
        EXPECT_EQ(s->retained.size(), 3u);
        // 9 beats 10 on the tie, so 9 replaces 10. Then 0.5 evicts the worst remaining entry,
        // (5.0, 9), which leaves 14, 11 and 12.
        s->insert_graph_candidate(9, 3, 5.0f);   // replaces (5.0, 10)
        s->insert_graph_candidate(14, 3, 0.5f);  // replaces (5.0, 9)
        // A round picks the best unexpanded retained nodes, up to the width: here 14 (0.5) and 11
        // (1.0).
        s->select_round(2);
        EXPECT_EQ(s->round_nodes, (std::vector<size_t>{14, 11}));
        // Left: 12 is retained and unexpanded. The heaps' frontier also holds
        // the evicted 10 and 9; 9 is worse than the worst retained, so the
        // frontier is emptied there.
        s->select_round(5);
        EXPECT_EQ(s->round_nodes, (std::vector<size_t>{12}));
        EXPECT_TRUE(s->frontier.empty());
        s->select_round(5);
        EXPECT_TRUE(s->round_nodes.empty());
        // A better offer after the rounds is the next to expand.
        s->insert_graph_candidate(15, 3, 0.25f);
        s->select_round(5);
        EXPECT_EQ(s->round_nodes, (std::vector<size_t>{15}));
        s->finish_graph_candidates();
        // Finishing yields the retained nodes by ascending distance, 0.25, 0.5 and 1.0, and
        // empties the retained list.
        EXPECT_EQ(nodes_of(s->candidates), (std::vector<size_t>{15, 14, 11}));
        EXPECT_TRUE(s->retained.empty());
        // L = 0 inserts nothing.
        s->begin_graph_search(100, 0, 4);
        s->insert_graph_candidate(1, 0, 1.0f);
        EXPECT_TRUE(s->retained.empty());
        EXPECT_TRUE(s->candidates.empty());
    }
}

TEST(DiskAnnQueryScratch, ListSizeChoosesTheRetainedListForm) {
    auto s = DiskAnnQueryScratch::create();
    // The sorted form is used up to and including kSortedRetainedListMax; one more switches to the
    // heaps.
    s->begin_graph_search(100000, kSortedRetainedListMax, 4);
    EXPECT_TRUE(s->retained_sorted);
    s->begin_graph_search(100000, kSortedRetainedListMax + 1, 4);
    EXPECT_FALSE(s->retained_sorted);
}

// The sorted list and the heaps choose the same nodes in the same rounds and
// keep the same candidates: random offers with many equal distances (ties go
// to the smaller node), -0.0 beside +0.0, infinities and NaN, rounds of
// random width between them, list sizes on both sides of the linear-search
// length.
TEST(DiskAnnQueryScratch, SortedListAndHeapsMakeTheSameRounds) {
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
    // The L values run from 1 up to 700, so both short and long sorted lists are compared against
    // the heaps.
    for (const size_t l : {size_t{1}, size_t{2}, size_t{3}, size_t{12}, size_t{33}, size_t{100}, size_t{700}}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "L " << l << " seed " << seed);
            auto sorted = DiskAnnQueryScratch::create();
            auto heaps = DiskAnnQueryScratch::create();
            heaps->prefer_heaps_for_testing = true;
            sorted->begin_graph_search(100000, l, 8);
            heaps->begin_graph_search(100000, l, 8);
            ASSERT_TRUE(sorted->retained_sorted);
            ASSERT_FALSE(heaps->retained_sorted);
            std::mt19937 rng(seed);
            // With 20L + 50 offers, the list fills early and many later offers either evict an
            // entry or are refused.
            std::vector<size_t> order(20 * l + 50);
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);  // each node offered once, as the visited set ensures
            size_t rounds = 0;
            for (size_t i = 0; i < order.size(); ++i) {
                const uint32_t r = rng();
                // About one offer in 16 takes a special value. The rest are integers 0 to 63 minus
                // a multiple of 0.5 up to 3, which yields many exact ties.
                const float d = r % 16 == 0 ? specials[(r >> 4) % 4]
                                            : static_cast<float>((r >> 8) % 64) - static_cast<float>(i % 7) * 0.5f;
                sorted->insert_graph_candidate(order[i], l, d);
                heaps->insert_graph_candidate(order[i], l, d);
                // About one offer in five triggers a round of width 1 to 4. Both forms must pick
                // identical nodes every time.
                if (rng() % 5 == 0) {
                    const size_t width = 1 + rng() % 4;
                    sorted->select_round(width);
                    heaps->select_round(width);
                    ASSERT_EQ(sorted->round_nodes, heaps->round_nodes) << "round " << rounds;
                    ++rounds;
                }
            }
            // Rounds of width 2 drain both forms until neither has an unexpanded node left.
            for (;;) {
                sorted->select_round(2);
                heaps->select_round(2);
                ASSERT_EQ(sorted->round_nodes, heaps->round_nodes);
                if (sorted->round_nodes.empty()) break;
            }
            sorted->finish_graph_candidates();
            heaps->finish_graph_candidates();
            // order.size() always exceeds L, so exactly L candidates remain.
            ASSERT_EQ(sorted->candidates.size(), std::min(l, order.size()));
            EXPECT_EQ(sorted->candidates, heaps->candidates);
        }
    }
}

TEST(DiskAnnQueryScratch, FrontierIsPrunedBeyondTwiceTheList) {
    auto s = DiskAnnQueryScratch::create();
    s->prefer_heaps_for_testing = true;
    s->begin_graph_search(1000, 2, 4);
    // Descending distances: every insert enters and evicts the worst retained.
    for (size_t i = 0; i < 5; ++i) s->insert_graph_candidate(i, 2, 100.0f - static_cast<float>(i));
    // Frontier pruning keeps at most the entries not worse than the worst retained.
    EXPECT_LE(s->frontier.size(), 4u);
    // In the heap form, retained.front() is taken as the worst retained entry. No frontier entry
    // may rank after it.
    for (const auto& f : s->frontier) EXPECT_FALSE(candidate_less(s->retained.front(), f));
    s->finish_graph_candidates();
    // The two best offers, 96 (node 4) and 97 (node 3), remain.
    EXPECT_EQ(nodes_of(s->candidates), (std::vector<size_t>{4, 3}));
}

TEST(DiskAnnQueryScratch, PrepareDistanceTableAndRecycle) {
    auto s = DiskAnnQueryScratch::create();
    // The returned table has the requested 16 entries, all zero.
    auto t = s->prepare_distance_table(16);
    EXPECT_EQ(t.size(), 16u);
    for (float x : t) EXPECT_EQ(x, 0.0f);
    s->adjacency_cache.insert(0, tavren::diskann::windows::WindowPayload::owned(std::vector<uint8_t>(4096)));
    s->vector_cache.insert(0, tavren::diskann::windows::WindowPayload::owned(std::vector<uint8_t>(4096)));
    s->begin_rerank();  // empties the adjacency cache into the pool, keeps the vector cache
    EXPECT_TRUE(s->adjacency_cache.empty());
    EXPECT_EQ(s->vector_cache.len(), 1u);
    // The adjacency window's 4096 bytes are now in the pool.
    EXPECT_EQ(s->buffer_pool.pooled_bytes(), 4096u);
    s->recycle_window_caches();
    EXPECT_TRUE(s->vector_cache.empty());
    // The vector window joins the pool, bringing it to 8192 bytes.
    EXPECT_EQ(s->buffer_pool.pooled_bytes(), 8192u);
    // Lowering the pool limit to 0 releases every pooled buffer at once.
    s->set_window_buffer_limit(0);
    EXPECT_EQ(s->buffer_pool.pooled_bytes(), 0u);
}

TEST(DiskAnnQueryScratch, BoundedCandidateHeap) {
    std::vector<SearchCandidate> heap;
    // With k = 0, nothing is ever kept.
    push_bounded_candidate(heap, 1, 0, 1.0f);
    EXPECT_TRUE(heap.empty());
    // All four candidates tie at 2.0, so node 1 replaces 5, the largest id, and the three smallest
    // ids remain.
    for (size_t v : {5u, 3u, 4u, 1u}) push_bounded_candidate(heap, v, 3, 2.0f);
    sort_candidates(heap);
    EXPECT_EQ(nodes_of(heap), (std::vector<size_t>{1, 3, 4}));
}

// ---- exact distances ------------------------------------------------------------------------

std::vector<uint8_t> f32_record(const std::vector<float>& v) {
    // Copies the floats' in-memory bytes, four per component, as an f32 record.
    std::vector<uint8_t> out(4 * v.size());
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}
// Rounds each component to half precision and stores the 16-bit patterns, two bytes per component.
std::vector<uint8_t> f16_record(const std::vector<float>& v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = distance::f32_to_f16_bits(v[i]);
    std::vector<uint8_t> out(2 * v.size());
    std::memcpy(out.data(), h.data(), out.size());
    return out;
}

TEST(RawVectorDistance, F32MetricsAndKernels) {
    ScalarGuard guard;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (size_t d : {1u, 7u, 8u, 13u, 128u, 1024u}) {
        std::vector<float> q(d), v(d);
        for (auto& x : q) x = u(rng);
        for (auto& x : v) x = u(rng);
        const auto rec = f32_record(v);
        for_each_kernel_mode([&](bool avx2) {
            const RawVectorKernel k = selected_raw_vector_distance_kernel(d);
            // The AVX2 kernel is selected only when AVX2 is available and not forced off, and d >=
            // 8; d = 1 and 7 stay scalar even on AVX2.
            EXPECT_EQ(k == RawVectorKernel::Avx2, avx2 && d >= 8);
            // l2: the AVX2 kernel has the bits of the distance module's; the scalar a sequential sum.
            float seq = 0.0f;
            // The scalar l2 must equal this left-to-right f32 sum bit for bit.
            for (size_t i = 0; i < d; ++i) seq += (q[i] - v[i]) * (q[i] - v[i]);
            const float l2 = raw_vector_distance(q, rec, kRawVectorF32, kMetricL2, k);
            if (k == RawVectorKernel::Avx2) {
                // The AVX2 l2 must equal fvec_l2sqr's bits, and the little-endian byte entry point
                // must give the same bits as the dispatching call.
                EXPECT_EQ(bits_of(l2), bits_of(distance::fvec_l2sqr(q, v)));
                EXPECT_EQ(bits_of(l2_distance_from_le_bytes_avx2(q, rec)), bits_of(l2));
            } else {
                EXPECT_EQ(bits_of(l2), bits_of(seq));
            }
            float dot = 0.0f, vv = 0.0f, qq = 0.0f;
            for (size_t i = 0; i < d; ++i) {
                dot += v[i] * q[i];
                vv += v[i] * v[i];
                qq += q[i] * q[i];
            }
            // Inner product is scored as the negated dot product, summed in v[i] x q[i] order in
            // either mode.
            EXPECT_EQ(bits_of(raw_vector_distance(q, rec, kRawVectorF32, kMetricInnerProduct, k)), bits_of(-dot));
            const float cos = raw_vector_distance(q, rec, kRawVectorF32, kMetricCosine, k);
            // Cosine divides by one root of vv x qq, with the same bits in both modes.
            EXPECT_EQ(bits_of(cos), bits_of(1.0f - dot / std::sqrt(vv * qq)));
        });
    }
}

// f32 records under cosine: 1 - dot / sqrt(vv x qq) with sequential f32 sums,
// one root of the product, whenever that root is finite and non-zero. Taking
// two roots rounds differently for a good share of pairs.
TEST(RawVectorDistance, CosineTakesOneRootOfTheProduct) {
    std::mt19937 rng(600);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    size_t two_roots_differ = 0;
    for (size_t pair = 0; pair < 600; ++pair) {
        const size_t d = 1 + pair % 40;
        std::vector<float> q(d), v(d);
        for (auto& x : q) x = u(rng);
        for (auto& x : v) x = u(rng);
        float dot = 0.0f, vv = 0.0f, qq = 0.0f;
        for (size_t i = 0; i < d; ++i) {
            vv += v[i] * v[i];
            qq += q[i] * q[i];
            dot += v[i] * q[i];
        }
        const float want = 1.0f - dot / std::sqrt(vv * qq);
        // The count records how often two separate roots would round differently, which shows that
        // the test can tell the two formulas apart.
        two_roots_differ += bits_of(want) != bits_of(1.0f - dot / (std::sqrt(vv) * std::sqrt(qq)));
        // Both kernel choices are passed explicitly, and both must give the single-root bits.
        for (RawVectorKernel k : {RawVectorKernel::Scalar, RawVectorKernel::Avx2}) {
            ASSERT_EQ(bits_of(raw_vector_distance(q, f32_record(v), kRawVectorF32, kMetricCosine, k)), bits_of(want))
                << "pair " << pair;
        }
    }
    // At least one of the 600 pairs must differ, otherwise the check above would not distinguish
    // the formulas.
    EXPECT_GT(two_roots_differ, 0u);
}

TEST(RawVectorDistance, CosineIsNeverNaN) {
    struct Case {
        float q_scale, v_scale;
        float want;  // the cosine distance of parallel vectors: 0, or 1 for a zero vector
    };
    // Stored values stay within the stored limit (2^54 at d = 16); the
    // queries, which only the search exports bound, need not.
    const std::vector<Case> cases = {
        {1e30f, 1e15f, 0.0f},    // the query's squared sum overflows f32
        {1e-30f, 1e-30f, 0.0f},  // squared sums underflow to 0
        {1e20f, 1e-20f, 0.0f},   // product of squared sums would overflow/underflow
        {1.0f, 0.0f, 1.0f},      // stored zero vector
        {0.0f, 1.0f, 1.0f},      // zero query
    };
    for (const Case& c : cases) {
        const size_t d = 16;
        std::vector<float> q(d), v(d);
        for (size_t i = 0; i < d; ++i) {
            // The components scale 1 to 16, so q and v are parallel for positive scales, and one
            // zero scale makes the whole vector zero.
            q[i] = c.q_scale * static_cast<float>(i + 1);
            v[i] = c.v_scale * static_cast<float>(i + 1);
        }
        const float got = raw_vector_distance(q, f32_record(v), kRawVectorF32, kMetricCosine, RawVectorKernel::Scalar);
        EXPECT_FALSE(std::isnan(got)) << c.q_scale << " " << c.v_scale;
        // Besides never being NaN, each result must land within 1e-6 of 0 for parallel vectors and
        // of 1 for a zero vector.
        EXPECT_NEAR(got, c.want, 1e-6f) << c.q_scale << " " << c.v_scale;
    }
    // Opposite directions whose dot product overflows: distance 2, not NaN.
    std::vector<float> q(4, 3e38f), v(4, -1e15f);
    // 3e38 x -1e15 overflows to -inf per term. The result must still come out near 2 and not NaN.
    const float got = raw_vector_distance(q, f32_record(v), kRawVectorF32, kMetricCosine, RawVectorKernel::Scalar);
    EXPECT_NEAR(got, 2.0f, 1e-6f);
}

TEST(RawVectorDistance, NonFiniteStoredValuesFailEveryMetric) {
    ScalarGuard guard;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t d : {3u, 16u}) {
        for (float bad : {nan, inf, -inf}) {
            // The bad value is placed at the first and at the last component, for d = 3 and d =
            // 16.
            for (size_t pos : {size_t{0}, d - 1}) {
                std::vector<float> q(d, 1.0f), v(d, 0.5f);
                v[pos] = bad;
                const auto rec = f32_record(v);
                const auto rec16 = f16_record(v);
                for_each_kernel_mode([&](bool) {
                    // Every metric rejects it, for both f32 and f16 records, in each kernel mode.
                    for (uint32_t metric : {kMetricL2, kMetricInnerProduct, kMetricCosine}) {
                        const auto k = selected_raw_vector_distance_kernel(d);
                        expect_error([&] { raw_vector_distance(q, rec, kRawVectorF32, metric, k); },
                                     ErrorKind::InvalidData, "DiskANN raw vectors must be finite");
                        expect_error([&] { raw_vector_distance(q, rec16, kRawVectorF16, metric, k); },
                                     ErrorKind::InvalidData, "DiskANN raw vectors must be finite");
                    }
                });
            }
        }
    }
}

TEST(RawVectorDistance, StoredValuesBeyondTheLimitFailEveryMetric) {
    // The stored limit is 2^55 at d = 3 and 2^54 at d = 16: a value at it is
    // scored, the next f32 above it refused (the query is ordinary).
    struct Case {
        size_t d;
        int exponent;
        const char* above;  // the next f32 above the limit, negated
        const char* limit;
    } const cases[] = {{3, 55, "-3.60288e+16", "2^55 = 3.6028797e+16"},
                       {16, 54, "-1.80144e+16", "2^54 = 1.8014399e+16"}};
    for (const auto& [d, exponent, above_text, limit_text] : cases) {
        // The limit is 2^55 at d = 3 and 2^54 at d = 16, as the case table gives.
        const float limit = std::ldexp(1.0f, exponent);
        for (size_t pos : {size_t{0}, d - 1}) {
            std::vector<float> q(d, 1.0f), at(d, 0.5f);
            at[pos] = -limit;
            std::vector<float> above = at;
            // nextafter toward kF32Max gives the next f32 above the limit, which is then negated,
            // so the test exercises the negative side.
            above[pos] = -std::nextafter(limit, kF32Max);
            // The message names the component, the refused value and the limit, and both values
            // are written as the fixed texts of the case.
            const std::string message = fmt::format(
                "DiskANN raw vector holds out-of-range value at component {}: {} (magnitude limit {}, beyond which "
                "f32 distances can overflow); rebuild the index with this version from rows it accepts",
                pos, above_text, limit_text);
            // The init-capture copies d into the lambda for the mode checks.
            for_each_kernel_mode([&, d = d](bool avx2) {
                // Under AVX2 with d >= 8, the direct little-endian entry point applies the same
                // limit: the value at the limit scores finite, and the next value above it is
                // refused.
                if (avx2 && d >= 8) {
                    EXPECT_TRUE(std::isfinite(l2_distance_from_le_bytes_avx2(q, f32_record(at))));
                    expect_error([&] { l2_distance_from_le_bytes_avx2(q, f32_record(above)); }, ErrorKind::InvalidData,
                                 message);
                }
                for (uint32_t metric : {kMetricL2, kMetricInnerProduct, kMetricCosine}) {
                    const auto k = selected_raw_vector_distance_kernel(d);
                    // At the limit, every metric must return a finite distance.
                    EXPECT_TRUE(std::isfinite(raw_vector_distance(q, f32_record(at), kRawVectorF32, metric, k)));
                    expect_error([&] { raw_vector_distance(q, f32_record(above), kRawVectorF32, metric, k); },
                                 ErrorKind::InvalidData, message);
                }
            });
        }
    }
}

TEST(RawVectorDistance, F16RecordsAndLimits) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (size_t d : {5u, 8u, 100u, 1024u}) {
        std::vector<float> q(d), v(d);
        for (auto& x : q) x = u(rng);
        // Each stored value is first rounded through f16, so the record holds it exactly and f32
        // kernels on v must give the same bits.
        for (auto& x : v) x = distance::f16_bits_to_f32(distance::f32_to_f16_bits(u(rng)));  // exact in f16
        const auto rec = f16_record(v);
        const auto k = selected_raw_vector_distance_kernel(d);
        // f16 l2 matches fvec_l2sqr on the decoded values, and the other metrics match
        // fvec_distance.
        EXPECT_EQ(bits_of(raw_vector_distance(q, rec, kRawVectorF16, kMetricL2, k)),
                  bits_of(distance::fvec_l2sqr(q, v)));
        for (uint32_t metric : {kMetricInnerProduct, kMetricCosine}) {
            EXPECT_EQ(bits_of(raw_vector_distance(q, rec, kRawVectorF16, metric, k)),
                      bits_of(distance::fvec_distance(q, v, metric)));
        }
    }
    // A zero stored vector under cosine: 1.
    std::vector<float> q(8, 1.0f), zero(8, 0.0f);
    // A zero stored vector under cosine scores exactly 1, with f16 records as with f32.
    EXPECT_EQ(raw_vector_distance(q, f16_record(zero), kRawVectorF16, kMetricCosine, RawVectorKernel::Scalar), 1.0f);
    // Longer than the v1 limit: only a direct call can ask for it.
    std::vector<float> q1025(1025, 0.0f);
    std::vector<uint8_t> rec1025(2050, 0);
    // 1025 components exceed the f16 dimension limit. The record length of 2050 bytes is right, so
    // only the dimension check fires.
    expect_error([&] { raw_vector_distance(q1025, rec1025, kRawVectorF16, kMetricL2, RawVectorKernel::Scalar); },
                 ErrorKind::InvalidData, "DiskANN f16 raw-vector dimension exceeds the v1 limit");
}

TEST(RawVectorDistance, RecordLengthsAndEncoding) {
    std::vector<float> q(4, 1.0f);
    // With four query components, an f32 record needs 16 bytes and an f16 record 8. The lengths 15
    // and 8 fail for f32, and 16 and 7 fail for f16.
    const std::vector<uint8_t> rec15(15), rec16(16), rec8(8), rec7(7);
    expect_error([&] { raw_vector_distance(q, rec15, kRawVectorF32, kMetricL2, RawVectorKernel::Scalar); },
                 ErrorKind::InvalidData, "DiskANN raw vector record has invalid length");
    expect_error([&] { raw_vector_distance(q, rec8, kRawVectorF32, kMetricCosine, RawVectorKernel::Scalar); },
                 ErrorKind::InvalidData, "DiskANN raw vector record has invalid length");
    expect_error([&] { raw_vector_distance(q, rec16, kRawVectorF16, kMetricL2, RawVectorKernel::Scalar); },
                 ErrorKind::InvalidData, "DiskANN f16 raw-vector record has invalid length");
    expect_error([&] { raw_vector_distance(q, rec7, kRawVectorF16, kMetricL2, RawVectorKernel::Scalar); },
                 ErrorKind::InvalidData, "DiskANN f16 raw-vector record has invalid length");
    // Encoding 3 is neither f32 nor f16.
    expect_error([&] { raw_vector_distance(q, rec16, 3, kMetricL2, RawVectorKernel::Scalar); }, ErrorKind::InvalidData,
                 "DiskANN raw-vector encoding is invalid");
    // The 16 zero bytes decode as four 0.0f components, so l2 against four ones is 4 x 1 = 4.
    EXPECT_EQ(raw_vector_distance(q, rec16, kRawVectorF32, kMetricL2, RawVectorKernel::Scalar), 4.0f);
}

// ---- exact result heap ---------------------------------------------------------------------

TEST(ExactResults, FewerCandidatesThanTopKArePadded) {
    std::vector<ExactSearchResult> heap;
    push_bounded_exact_result(heap, 30, 5, 3.0f);
    push_bounded_exact_result(heap, 10, 5, 1.0f);
    push_bounded_exact_result(heap, 20, 5, 2.0f);
    std::vector<int64_t> ids;
    std::vector<float> d;
    // Finishing writes exactly k pairs, sorted by ascending distance, and empties the heap.
    finish_exact_results(heap, 5, ids, d);
    EXPECT_EQ(ids, (std::vector<int64_t>{10, 20, 30, -1, -1}));
    // Missing places are padded with id -1 and distance kF32Max.
    EXPECT_EQ(d, (std::vector<float>{1.0f, 2.0f, 3.0f, kF32Max, kF32Max}));
    // The padding distance is the largest finite f32, not infinity.
    EXPECT_EQ(d[3], 3.4028235e38f);
    EXPECT_TRUE(heap.empty());
}

TEST(ExactResults, EqualDistancesKeepTheSmallerRowId) {
    std::vector<ExactSearchResult> heap;
    push_bounded_exact_result(heap, 1, 0, 1.0f);  // k = 0: nothing
    EXPECT_TRUE(heap.empty());
    push_bounded_exact_result(heap, 8, 2, 1.0f);
    push_bounded_exact_result(heap, 9, 2, 2.0f);
    // 7 ties 9 at 2.0 with a smaller id, so it takes the second place from 9.
    push_bounded_exact_result(heap, 7, 2, 2.0f);   // equal distance, smaller row ID: wins the last place
    // 12 ties at 2.0 with a larger id than 7 and is refused.
    push_bounded_exact_result(heap, 12, 2, 2.0f);  // equal, larger: stays out
    std::vector<int64_t> ids;
    std::vector<float> d;
    finish_exact_results(heap, 2, ids, d);
    EXPECT_EQ(ids, (std::vector<int64_t>{8, 7}));
    // An empty candidate set gives k padded pairs.
    finish_exact_results(heap, 3, ids, d);
    // The earlier call left the heap empty, so all three places are padding.
    EXPECT_EQ(ids, (std::vector<int64_t>{-1, -1, -1}));
}

// ---- rerank set from seed windows -------------------------------------------------------------

TEST(RerankSet, SeedWindowWidening) {
    // A, B, C, D: C shares A's window, D has its own.
    const std::vector<SearchCandidate> cands = {{100, 0.1f}, {200, 0.2f}, {101, 0.3f}, {300, 0.4f}};
    // Nodes 100 and 101 share the window at 4096, 200 maps to 8192 and 300 to 12288.
    auto window_of = [](size_t node) { return ReadWindow{node / 100 * 4096, 4096}; };
    OffsetSet seeds;
    // The output starts with a stale entry, which each call replaces.
    std::vector<SearchCandidate> out = {{1, 1.0f}};
    struct Case {
        size_t budget;
        std::vector<size_t> want;
    };
    for (const Case& c : std::vector<Case>{
             {2, {100, 200, 101}}, {4, {100, 200, 101, 300}}, {9, {100, 200, 101, 300}}, {1, {100, 101}}, {0, {}}}) {
        // The same seed set is reused across calls. Budget 1 after budget 9 excludes 200, so each
        // call starts from fresh seeds.
        expand_rerank_candidates_within_seed_windows(cands, c.budget, window_of, seeds, out);
        EXPECT_EQ(nodes_of(out), c.want) << c.budget;
    }
    // A budget of 0 or no candidates computes no window.
    size_t calls = 0;
    auto counting = [&](size_t node) {
        ++calls;
        return window_of(node);
    };
    expand_rerank_candidates_within_seed_windows(cands, 0, counting, seeds, out);
    expand_rerank_candidates_within_seed_windows({}, 3, counting, seeds, out);
    // Neither an empty budget nor an empty candidate list calls the window function.
    EXPECT_EQ(calls, 0u);
    // A call that produces nothing still clears the stale output.
    EXPECT_TRUE(out.empty());
    // A window error of a candidate that is not a seed ends the operation.
    auto failing = [&](size_t node) {
        // Node 300 is not among the two seeds, but its window is still computed, and the error
        // propagates.
        if (node == 300) tavren::invalid_data("DiskANN raw-vector record is out of range");
        return window_of(node);
    };
    expect_error([&] { expand_rerank_candidates_within_seed_windows(cands, 2, failing, seeds, out); },
                 ErrorKind::InvalidData, "DiskANN raw-vector record is out of range");
}

// ---- steady state ----------------------------------------------------------------------------

// One query's worth of scratch work: graph search bookkeeping, PQ scoring,
// window caching through the pool, the exact heap and the rerank set.
void steady_query(DiskAnnQueryScratch& s, const std::vector<float>& table, const std::vector<uint8_t>& codes,
                  std::vector<ExactSearchResult>& heap, size_t seed) {
    using tavren::diskann::windows::WindowPayload;
    // Codes are 16 bytes per node (m = 16 at 8 bits), so n = 2000 here.
    const size_t n = codes.size() / 16;
    s.begin_graph_search(n, 50, 16);
    // Node 0 is both offered and marked, so neighbour lists never offer it again.
    s.insert_graph_candidate(0, 50, 0.0f);
    s.mark_visited(0);
    for (size_t round = 0; round < 20; ++round) {
        s.select_round(4);
        if (s.round_nodes.empty()) break;
        for (size_t u : s.round_nodes) {
            // Eight consecutive nodes share one adjacency window, so the cache is hit as well as
            // filled.
            const uint64_t w = (u / 8) * 4096;
            if (!s.adjacency_cache.contains_offset(w))
                s.adjacency_cache.insert(w, WindowPayload::owned(s.buffer_pool.take(4096)));
            s.neighbor_ids.clear();
            for (size_t k = 1; k <= 16; ++k) {
                // Neighbour ids are a fixed function of u, k and seed, so every query repeats the
                // same work.
                const uint32_t v = static_cast<uint32_t>((u * 31 + k * 7 + seed) % n);
                // Only unvisited neighbours are scored, so no node is offered twice.
                if (s.mark_visited(v)) s.neighbor_ids.push_back(v);
            }
            // scored_neighbors is overwritten in place on each call.
            score_pq_neighbors(table, codes, 16, 8, s.neighbor_ids, s.scored_neighbors);
            for (const auto& sn : s.scored_neighbors) s.insert_graph_candidate(sn.node, 50, sn.distance);
        }
        // Trimming to 8 MiB returns any excess windows' buffers to the pool.
        s.adjacency_cache.trim(s.buffer_pool, 8388608);
    }
    s.finish_graph_candidates();
    // Candidates within the same group of four share a read window, so rerank picks up non-seed
    // candidates beyond the ten seeds.
    expand_rerank_candidates_within_seed_windows(
        s.candidates, 10,
        [](size_t node) {
            return ReadWindow{node / 4 * 4096, 4096};
        },
        s.seed_windows, s.rerank_set);
    for (const auto& c : s.rerank_set) push_bounded_exact_result(heap, static_cast<int64_t>(c.node), 10, c.distance);
    // Clearing keeps the reserved capacity of ten, so later pushes do not allocate.
    heap.clear();
    // The adjacency windows go back into the pool for the next query.
    s.recycle_adjacency_windows();
}

TEST(DiskAnnQueryScratch, SteadyStateQueriesDoNotAllocate) {
    const size_t n = 2000;
    std::vector<float> table(16 * 256);
    // Table entries lie in [0, 0.999] and codes follow a fixed pattern, so every query is
    // deterministic.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    std::vector<uint8_t> codes(n * 16);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 131 + 7);
    auto s = DiskAnnQueryScratch::create();
    std::vector<ExactSearchResult> heap;
    heap.reserve(10);
    // Warm-up: the scratch grows to its working size.
    for (size_t q = 0; q < 5; ++q) steady_query(*s, table, codes, heap, 0);
    // The watch counts heap allocations made from this point on.
    tavren::testing::AllocationWatch watch;
    for (size_t q = 0; q < 20; ++q) steady_query(*s, table, codes, heap, 0);
    // Twenty identical queries after warm-up must allocate nothing.
    EXPECT_EQ(watch.count(), 0u);
}

}  // namespace
