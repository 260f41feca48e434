// IVF-FLAT searches: the result heap, the list scan, single and batch search
// against an exhaustive search with the library's kernels, read counts, the
// batch and stream boundaries, and NaN distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/row_id_filter.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "ivf/flat/index.hpp"
#include "ivf/flat/reader.hpp"
#include "ivf/flat/writer.hpp"
#include "ivf/ivf_io.hpp"
#include "ivfflat_file_builder.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"
#include "memory_source.hpp"

#include "allocation_watch.hpp"  // replaces the global allocation functions in this executable

namespace {

using tavren::AssertionFailure;
using tavren::Error;
using tavren::ErrorKind;
using tavren::kF32Max;
using tavren::SearchResult;
using tavren::ivf::flat::IVFFlatIndexReader;
using tavren::kernels::topk::PartialResult;
using tavren::ivf::lists::ReadBudgets;
using tavren::ivf::flat::ReaderTopKHeap;
using tavren::kernels::topk::ScoredRow;
using tavren::base::row_id_filter::decode_roaring_filter;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::testing::brute_force_flat;
using tavren::testing::brute_force_has_tie_at_cut;
using tavren::testing::FlatFileList;
using tavren::testing::IvfFlatFileBuilder;
using tavren::testing::MemorySource;
using tavren::testing::open_flat_reader;
namespace ivf = tavren::ivf::flat;
namespace util = tavren::ivf::io;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using tavren::testing::AllocationWatch;

using tavren::testing::PoolGuard;

using tavren::testing::expect_error;

// Flattens a sorted result into (distance, row_id) pairs so a whole result can be compared with
// one EXPECT_EQ. A NaN distance never compares equal this way, so the tests whose results keep a
// NaN check row_id and std::isnan directly instead.
std::vector<std::pair<float, int64_t>> pairs(const PartialResult& p) {
    std::vector<std::pair<float, int64_t>> out;
    for (const auto& r : p) out.emplace_back(r.distance, r.row_id);
    return out;
}

// ---- Heap -----------------------------------------------------------------------------

TEST(ReaderTopKHeap, FillsThenReplacesOnlyStrictlyNearer) {
    {
        // k = 1: the first push fills the heap. The pushes at 5.0 (equal to the worst) and at 6.0
        // (farther) are both refused, so row 1 stays.
        ReaderTopKHeap h(1);
        h.push(1, 5.0f);
        EXPECT_TRUE(h.full());
        h.push(2, 5.0f);
        h.push(3, 6.0f);
        // into_sorted consumes its heap, so a copy is sorted here and h stays usable for the next
        // push.
        EXPECT_EQ(pairs(ReaderTopKHeap(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{5.0f, 1}}));
        // 4.0 is strictly nearer than the held 5.0, so row 4 takes the only place.
        h.push(4, 4.0f);
        EXPECT_EQ(pairs(std::move(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{4.0f, 4}}));
    }
    {
        // k = 2: rows at 5.0 and 3.0 fill the heap, and 5.0 becomes its worst.
        ReaderTopKHeap h(2);
        h.push(1, 5.0f);
        h.push(2, 3.0f);
        h.push(3, 5.0f);  // equal to the worst: refused
        EXPECT_EQ(pairs(std::move(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{3.0f, 2}, {5.0f, 1}}));
    }
    {
        // Among equal worst distances the highest slot goes first.
        ReaderTopKHeap h(3);
        h.push(10, 5.0f);
        h.push(11, 5.0f);
        h.push(12, 1.0f);
        h.push(13, 2.0f);  // replaces 11 (slot 1)
        h.push(14, 3.0f);  // replaces 10 (slot 0)
        EXPECT_EQ(pairs(std::move(h).into_sorted()),
                  (std::vector<std::pair<float, int64_t>>{{1.0f, 12}, {2.0f, 13}, {3.0f, 14}}));
    }
    {
        // Fewer than k entries: appended whatever their distance; a stable sort.
        ReaderTopKHeap h(5);
        h.push(1, 2.0f);
        h.push(2, -1.0f);
        h.push(3, 2.0f);
        EXPECT_FALSE(h.full());
        EXPECT_EQ(pairs(std::move(h).into_sorted()),
                  (std::vector<std::pair<float, int64_t>>{{-1.0f, 2}, {2.0f, 1}, {2.0f, 3}}));
    }
    {
        // A heap of k = 0 is full from the start and refuses every push. Padding to zero places
        // then gives an empty result.
        ReaderTopKHeap h(0);
        h.push(1, 1.0f);
        EXPECT_EQ(h.size(), 0u);
        EXPECT_TRUE(ivf::padded_flat_results(std::move(h), 0).ids.empty());
    }
}

// Padding turns a heap's content into a fixed-length result, nearest first, with row_id -1 and
// distance kF32Max in each place beyond the heap's size.
TEST(ReaderTopKHeap, PaddedResults) {
    ReaderTopKHeap h(4);
    h.push(8, 0.5f);
    h.push(9, 0.25f);
    // Two rows in four places: 0.25 (row 9) sorts before 0.5 (row 8), and the last two places are
    // padding.
    const SearchResult r = ivf::padded_flat_results(std::move(h), 4);
    EXPECT_EQ(r.ids, (std::vector<int64_t>{9, 8, -1, -1}));
    EXPECT_EQ(r.distances, (std::vector<float>{0.25f, 0.5f, kF32Max, kF32Max}));
}

// NaN distances are held and sorted as if they were +infinity, so they rank after every real
// distance and never break the heap's ordering.
TEST(ReaderTopKHeap, NanRanksAsInfinityAndNeverPanics) {
    {
        ReaderTopKHeap h(2);
        h.push(1, kNaN);
        h.push(2, 3.0f);
        // The heap holds NaN and 3.0, and the NaN makes the worst rank +inf.
        EXPECT_EQ(h.worst_rank(), kInf);
        h.push(3, 4.0f);  // displaces the NaN
        EXPECT_EQ(pairs(std::move(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{3.0f, 2}, {4.0f, 3}}));
    }
    {
        ReaderTopKHeap h(2);
        h.push(1, 1.0f);
        h.push(2, 2.0f);
        h.push(3, kNaN);  // never nearer than a real distance
        // A NaN with its sign bit set is still NaN and ranks as +inf as well, so it is refused
        // like the plain NaN before it.
        h.push(4, -kNaN);
        EXPECT_EQ(pairs(std::move(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{1.0f, 1}, {2.0f, 2}}));
    }
    {
        // Four places for four pushes, so NaN, +inf, -inf and -NaN all enter while the heap is not
        // yet full.
        ReaderTopKHeap h(4);
        h.push(1, kNaN);
        h.push(2, kInf);
        h.push(3, -kInf);
        h.push(4, -kNaN);
        h.push(5, kInf);  // ties with the worst rank (+inf): refused
        const PartialResult sorted = std::move(h).into_sorted();
        ASSERT_EQ(sorted.size(), 4u);
        // -inf is the only rank below +inf, so row 3 sorts first.
        EXPECT_EQ(sorted[0].row_id, 3);
        // +inf and the NaNs share the last rank and keep their slot order.
        EXPECT_EQ(sorted[1].row_id, 1);
        EXPECT_EQ(sorted[2].row_id, 2);
        EXPECT_EQ(sorted[3].row_id, 4);
        EXPECT_TRUE(std::isnan(sorted[1].distance));
    }
}

// The heap's reserved room is the smaller of k and the optional second argument, which bounds how
// many rows can ever be offered.
TEST(ReaderTopKHeap, RoomIsBoundedByWhatCanBeOffered) {
    EXPECT_GE(ReaderTopKHeap(5).capacity(), 5u);
    // k = 2^40 with at most 10 rows to offer reserves room for 10 only.
    EXPECT_EQ(ReaderTopKHeap(size_t{1} << 40, 10).capacity(), 10u);
    EXPECT_EQ(ReaderTopKHeap(3, 10).capacity(), 3u);
    // With no bound given, a k of size_t max is refused with an AssertionFailure.
    EXPECT_THROW((void)ReaderTopKHeap(std::numeric_limits<size_t>::max()), AssertionFailure);
}

// Seeds come as flat arrays of nq * k entries, and query i takes the range [i*k, (i+1)*k).
TEST(ReaderTopKHeap, SeedsFillHeapsQueryByQuery) {
    std::vector<ReaderTopKHeap> heaps;
    heaps.emplace_back(2);
    heaps.emplace_back(2);
    // Query 0 takes rows 1 and 2, and query 1 takes rows 3 and 4. Row 2's kF32Max marks a padding
    // place and is not pushed, so heap 0 keeps only row 1, while heap 1 keeps 0.25 (row 4) before
    // 0.5 (row 3).
    ivf::seed_flat_heaps(heaps, std::vector<int64_t>{1, 2, 3, 4}, std::vector<float>{1.0f, kF32Max, 0.5f, 0.25f}, 2);
    EXPECT_EQ(pairs(std::move(heaps[0]).into_sorted()), (std::vector<std::pair<float, int64_t>>{{1.0f, 1}}));
    EXPECT_EQ(pairs(std::move(heaps[1]).into_sorted()),
              (std::vector<std::pair<float, int64_t>>{{0.25f, 4}, {0.5f, 3}}));

    std::vector<ReaderTopKHeap> short_seeds;
    short_seeds.emplace_back(2);
    short_seeds.emplace_back(2);
    // Three entries where nq * k = 4: query 0's range [0, 2) fits and seeds two rows. Query 1's
    // range [2, 4) runs past the end, so nothing is seeded for it, not even row 3.
    ivf::seed_flat_heaps(short_seeds, std::vector<int64_t>{1, 2, 3}, std::vector<float>{1, 2, 3}, 2);
    EXPECT_EQ(short_seeds[0].size(), 2u);
    EXPECT_EQ(short_seeds[1].size(), 0u);  // its range lies beyond the arrays
    // Empty arrays seed nothing and are not an error.
    ivf::seed_flat_heaps(short_seeds, {}, {}, 2);
    EXPECT_EQ(short_seeds[1].size(), 0u);
}

TEST(FlatScan, FilterComesBeforeAnyDistance) {
    // Only rows 2 and 7 pass. Row -5 is negative, so no entry of the unsigned filter can match it.
    const std::vector<uint64_t> allowed{2, 7};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(treemap);
    const std::vector<float> query{0, 0};
    const std::vector<int64_t> ids{-5, 1, 2, 7};
    const std::vector<float> rows{0, 0, 1, 1, 2, 2, 3, 3};
    // For every metric the kept set is exactly {2, 7}, whatever the distances of the refused rows
    // would have been.
    for (uint32_t metric : {0u, 1u, 2u}) {
        ReaderTopKHeap h(10);
        ivf::scan_flat_rows(query, ids, rows, 2, metric, &filter, h);
        const PartialResult sorted = std::move(h).into_sorted();
        std::set<int64_t> got;
        for (const auto& r : sorted) got.insert(r.row_id);
        EXPECT_EQ(got, (std::set<int64_t>{2, 7})) << metric;
    }
}

// In metric 0 both rows lie on the query, at distance 0. A held worst of -1.0 is below any l2
// distance, so neither row is nearer and the heap keeps row 9 alone.
TEST(FlatScan, NegativeWorstRefusesEveryL2Row) {
    ReaderTopKHeap h(1);
    h.push(9, -1.0f);
    const std::vector<float> query{0, 0};
    ivf::scan_flat_rows(query, std::vector<int64_t>{1, 2}, std::vector<float>{0, 0, 0, 0}, 2, 0, nullptr, h);
    EXPECT_EQ(pairs(std::move(h).into_sorted()), (std::vector<std::pair<float, int64_t>>{{-1.0f, 9}}));
}

// The block scan gives every heap what the one-query scan gives it: the same
// pairs, distances and arrival order (ties between equal rows, rows after
// the heap fills, NaN rows, filtered rows), for every block size up to the
// engine's, runs longer than one chunk of rows, and both kernel paths.
TEST(FlatScan, BlockScanEqualsOneQueryScans) {
    // Held for the whole test, around the force_scalar_for_testing calls below.
    tavren::testing::RestoreDetection restore;
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> small(-2, 2);
    const std::vector<uint64_t> allowed{0, 3, 4, 5, 9, 33, 34, 35, 36, 60, 69};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(treemap);
    for (size_t d : {3u, 8u, 21u}) {
        const size_t n = 70;  // two full chunks of rows and a part
        std::vector<float> rows(n * d);
        for (float& v : rows) v = static_cast<float>(small(rng));  // many equal distances
        // Row 7 copies row 2, so every query sees two rows at the same distance.
        for (size_t i = 0; i < d; ++i) rows[7 * d + i] = rows[2 * d + i];
        // Row 11's first component is NaN, so each of its distances is NaN.
        rows[11 * d] = std::numeric_limits<float>::quiet_NaN();
        std::vector<int64_t> ids(n);
        std::iota(ids.begin(), ids.end(), 0);
        // One query per slot of the engine's query block; the loops below use the first nq of
        // them.
        std::vector<std::vector<float>> qv(tavren::ivf::search::kQueryBlock);
        for (auto& q : qv) {
            q.resize(d);
            for (float& v : q) v = static_cast<float>(small(rng));
        }
        // Query 5 copies query 4, so two heaps of one block see identical distances.
        qv[5] = qv[4];
        // The rows reinterpreted as their stored bytes, 4 per float, which is the form the scanner
        // reads.
        const std::span<const uint8_t> codes(reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * 4);
        for (bool scalar : {true, false}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            for (uint32_t metric : {0u, 1u, 2u}) {
                const ivf::FlatScanner scanner{d, metric};
                std::vector<ivf::FlatScanner::Query> prepared;
                for (auto& q : qv) prepared.push_back(scanner.prepare(q));
                for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                    // 1, 2, 5 and 16 queries per block, to cover partial blocks as well as a full
                    // one.
                    for (size_t nq : {1u, 2u, 5u, 16u}) {
                        for (size_t k : {1u, 4u, 100u}) {
                            SCOPED_TRACE(testing::Message()
                                         << "d " << d << " metric " << metric << " nq " << nq << " k " << k
                                         << " filter " << (f != nullptr) << " scalar " << scalar);
                            std::vector<ReaderTopKHeap> one, block;
                            std::vector<ReaderTopKHeap*> hp;
                            std::vector<const ivf::FlatScanner::Query*> qp;
                            for (size_t j = 0; j < nq; ++j) {
                                one.emplace_back(k);
                                block.emplace_back(k);
                                one.back().push(-1, 6.0f);  // a seed already held
                                block.back().push(-1, 6.0f);
                            }
                            for (size_t j = 0; j < nq; ++j) {
                                hp.push_back(&block[j]);
                                qp.push_back(&prepared[j]);
                                // The run in two pieces, as a streamed list arrives.
                                scanner.scan(prepared[j], std::span<const int64_t>(ids).first(40),
                                             codes.first(40 * d * 4), f, one[j]);
                                scanner.scan(prepared[j], std::span<const int64_t>(ids).subspan(40),
                                             codes.subspan(40 * d * 4), f, one[j]);
                            }
                            // Both paths see the same split at row 40, so a difference can only
                            // come from scan_block itself.
                            scanner.scan_block(qp, std::span<const int64_t>(ids).first(40), codes.first(40 * d * 4), f,
                                               hp);
                            scanner.scan_block(qp, std::span<const int64_t>(ids).subspan(40), codes.subspan(40 * d * 4),
                                               f, hp);
                            for (size_t j = 0; j < nq; ++j) {
                                const auto a = std::move(one[j]).into_sorted();
                                const auto b = std::move(block[j]).into_sorted();
                                ASSERT_EQ(a.size(), b.size()) << j;
                                for (size_t t = 0; t < a.size(); ++t) {
                                    EXPECT_EQ(a[t].row_id, b[t].row_id) << j << " " << t;
                                    // The distances are compared as bit patterns, so a NaN must
                                    // match a NaN and -0 must match -0.
                                    EXPECT_EQ(std::bit_cast<uint32_t>(a[t].distance),
                                              std::bit_cast<uint32_t>(b[t].distance))
                                        << j << " " << t;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(FlatScan, LoneQueryPoolPathGivesThePerListHeapsMergedInOrder) {
    // A lone query's read batch on the pool: each list scanned under the
    // worst its heap will have when the list is merged must leave the heap
    // exactly as heaps of k filled from every list, merged in list order, do:
    // the same pairs, bits and order. Coordinates on a small grid (many
    // equal distances, which send lists back to the unbounded scan), a
    // duplicated row and a NaN row; lists of 0 to 90 rows.
    tavren::testing::RestoreDetection restore;
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> small(-3, 3);
    const std::vector<uint64_t> allowed{1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(treemap);
    // Ten lists of 30, 0, 90, ... rows, 370 in all. The empty list and the single-row list are
    // edge cases of the per-list scan.
    const std::vector<size_t> sizes = {30, 0, 90, 7, 45, 1, 64, 12, 88, 33};
    for (size_t d : {5u, 16u}) {
        size_t total = 0;
        for (size_t n : sizes) total += n;
        std::vector<float> rows(total * d);
        for (float& v : rows) v = static_cast<float>(small(rng)) * 0.5f;
        // Row 40 (in the third list) copies row 3 (in the first), so a tie crosses lists.
        for (size_t i = 0; i < d; ++i) rows[40 * d + i] = rows[3 * d + i];
        // Row 77 gets a NaN in component 1, and with it a NaN distance for every metric.
        rows[77 * d + 1] = std::numeric_limits<float>::quiet_NaN();
        std::vector<int64_t> ids(total);
        std::iota(ids.begin(), ids.end(), 0);
        std::vector<tavren::ivf::lists::ListView> lists;
        size_t at = 0;
        for (size_t l = 0; l < sizes.size(); ++l) {
            lists.push_back(
                {std::span<const int64_t>(ids).subspan(at, sizes[l]),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows.data() + at * d), sizes[l] * d * 4),
                 l,
                 {}});
            at += sizes[l];
        }
        std::vector<float> query(d);
        for (float& v : query) v = static_cast<float>(small(rng)) * 0.5f;
        // One query set per list, each holding only query 0, so every list is probed by the lone
        // query.
        static constexpr size_t kOne[1] = {0};
        const std::vector<std::span<const size_t>> sets(lists.size(), std::span<const size_t>(kOne));
        for (bool scalar : {true, false}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            // Threads 0: a pool of 3 while another caller spreads a query of
            // its own over it, so the lone query's lists stay on this thread.
            for (size_t threads : {1u, 3u, 0u}) {
                // Threads 0 runs a pool of 3 with a LoneSpread held for its whole iteration.
                PoolGuard pool(threads == 0 ? 3 : threads);
                std::optional<tavren::base::pool::LoneSpread> other;
                if (threads == 0) other.emplace();
                for (uint32_t metric : {0u, 1u, 2u}) {
                    const ivf::FlatScanner scanner{d, metric};
                    const ivf::FlatScanner::Query prepared = scanner.prepare(query);
                    for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                        for (size_t k : {1u, 4u, 10u, 50u, 300u}) {
                            for (bool seeded : {false, true}) {
                                SCOPED_TRACE(testing::Message()
                                             << "d " << d << " scalar " << scalar << " threads " << threads
                                             << " metric " << metric << " filter " << (f != nullptr) << " k " << k
                                             << " seeded " << seeded);
                                ReaderTopKHeap want(k), got(k);
                                if (seeded) {
                                    for (ReaderTopKHeap* h : {&want, &got}) {
                                        // Seeds at 2, 3 and 4 with IDs -1 to -3. With k = 1 only
                                        // the nearest seed stays.
                                        for (int64_t s = 0; s < 3; ++s) h->push(-1 - s, 2.0f + static_cast<float>(s));
                                    }
                                }
                                tavren::ivf::search::SearchScratch a, b;
                                // The batch path with one query is the reference, and the lone
                                // path must reproduce its heap exactly.
                                tavren::ivf::search::detail::scan_batch_in_parallel(
                                    a, scanner, lists, sets, std::span<const ivf::FlatScanner::Query>(&prepared, 1),
                                    std::span<ReaderTopKHeap>(&want, 1), k, f);
                                tavren::ivf::search::detail::scan_lone_in_parallel(b, scanner, lists, prepared, got, k,
                                                                                   f);
                                const auto x = std::move(want).into_sorted();
                                const auto y = std::move(got).into_sorted();
                                ASSERT_EQ(x.size(), y.size());
                                for (size_t t = 0; t < x.size(); ++t) {
                                    EXPECT_EQ(x[t].row_id, y[t].row_id) << t;
                                    EXPECT_EQ(std::bit_cast<uint32_t>(x[t].distance),
                                              std::bit_cast<uint32_t>(y[t].distance))
                                        << t;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(FlatScan, BatchWavesGiveThePerListHeapsMergedInOrder) {
    // A batch's read on the pool goes in waves, a query whose heap is full
    // scanning the next wave's lists under its worst: every query's heap must
    // end as heaps of k filled from every (list, query) pair, merged list by
    // list, leave it. 40 lists of up to 300 rows on a small grid (ties), 200
    // queries of 20 lists each: several waves at k 50.
    tavren::testing::RestoreDetection restore;
    std::mt19937 rng(44);
    std::uniform_int_distribution<int> small(-3, 3);
    const size_t d = 4, nlist = 40, nq = 200, probes = 20;
    std::vector<size_t> sizes(nlist);
    // List l gets (l * 37) % 301 rows: 0 for list 0, 37 for list 1, 296 for list 8 and 32 for list
    // 9, so sizes range from empty to 300.
    for (size_t l = 0; l < nlist; ++l) sizes[l] = (l * 37) % 301;
    size_t total = 0;
    for (size_t n : sizes) total += n;
    std::vector<float> rows(total * d);
    for (float& v : rows) v = static_cast<float>(small(rng));
    std::vector<int64_t> ids(total);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<tavren::ivf::lists::ListView> lists;
    size_t at = 0;
    for (size_t l = 0; l < nlist; ++l) {
        lists.push_back(
            {std::span<const int64_t>(ids).subspan(at, sizes[l]),
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows.data() + at * d), sizes[l] * d * 4),
             l,
             {}});
        at += sizes[l];
    }
    std::vector<std::vector<size_t>> members(nlist);
    for (size_t q = 0; q < nq; ++q) {
        std::vector<size_t> all(nlist);
        std::iota(all.begin(), all.end(), size_t{0});
        std::shuffle(all.begin(), all.end(), rng);
        // Each query probes 20 distinct lists taken from a shuffle. members[l] lists the queries
        // probing list l, in ascending query order.
        for (size_t r = 0; r < probes; ++r) members[all[r]].push_back(q);
    }
    std::vector<std::span<const size_t>> sets;
    for (const auto& m : members) sets.emplace_back(m);
    std::vector<float> qv(nq * d);
    for (float& v : qv) v = static_cast<float>(small(rng)) + 0.25f;
    std::vector<uint64_t> allowed;
    // Every third ID passes: 0, 3, 6 and so on.
    for (uint64_t id = 0; id < total; id += 3) allowed.push_back(id);
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter odd(treemap);
    for (size_t threads : {1u, 4u}) {
        PoolGuard pool(threads);
        for (uint32_t metric : {0u, 1u}) {
            const ivf::FlatScanner scanner{d, metric};
            std::vector<ivf::FlatScanner::Query> prepared;
            for (size_t q = 0; q < nq; ++q)
                prepared.push_back(scanner.prepare(std::span<const float>(qv).subspan(q * d, d)));
            for (size_t k : {3u, 50u}) {
                for (bool seeded : {false, true}) {
                    for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &odd}) {
                        SCOPED_TRACE(testing::Message() << "threads " << threads << " metric " << metric << " k " << k
                                                        << " seeded " << seeded << " filter " << (f != nullptr));
                        std::vector<ReaderTopKHeap> want, got;
                        for (size_t q = 0; q < nq; ++q) {
                            want.emplace_back(k);
                            got.emplace_back(k);
                            if (seeded && q % 2 == 0) {
                                for (size_t t = 0; t < k; ++t) {
                                    // Even queries start with a full heap of k seeds: at 9, 10 and
                                    // 11 in turn for metric 0, and all at -4 otherwise.
                                    const float dist = metric == 0 ? 9.0f + static_cast<float>(t % 3) : -4.0f;
                                    want.back().push(-1 - static_cast<int64_t>(t), dist);
                                    got.back().push(-1 - static_cast<int64_t>(t), dist);
                                }
                            }
                        }
                        // The reference: for each list in order, each probing query scans it into
                        // a fresh heap of k, and the sorted part is merged into that query's heap.
                        for (size_t l = 0; l < nlist; ++l) {
                            for (size_t q : members[l]) {
                                ReaderTopKHeap own(k);
                                scanner.scan(prepared[q], lists[l].ids, lists[l].codes, f, own);
                                const PartialResult part = std::move(own).into_sorted();
                                tavren::ivf::search::merge_partial(want[q], std::span<const ScoredRow>(part));
                            }
                        }
                        tavren::ivf::search::SearchScratch sc;
                        // The wave-based path runs once over all lists and queries and must leave
                        // each heap exactly as the reference did.
                        tavren::ivf::search::detail::scan_batch_in_parallel(sc, scanner, lists, sets, prepared, got, k,
                                                                            f);
                        for (size_t q = 0; q < nq; ++q) {
                            const auto x = std::move(want[q]).into_sorted();
                            const auto y = std::move(got[q]).into_sorted();
                            ASSERT_EQ(x.size(), y.size()) << q;
                            for (size_t t = 0; t < x.size(); ++t) {
                                ASSERT_EQ(x[t].row_id, y[t].row_id) << q << " " << t;
                                ASSERT_EQ(std::bit_cast<uint32_t>(x[t].distance),
                                          std::bit_cast<uint32_t>(y[t].distance))
                                    << q << " " << t;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(FlatScan, LoneQueryPoolPathKeepsTheOrderOfTiedPairs) {
    // k = 3, d = 1, query 0. The first list fills the heap (36, 49, 50), so
    // the second is scanned under a ceiling of 50. Its rows 9, 8, 10 fill a
    // heap of its own (81, 64, 100), then the two rows at 1 replace 100
    // (slot 2) and 81 (slot 0): sorted, the later row (id 204) comes first.
    // Under the ceiling only the two rows at 1 enter, in row order: the
    // order of the tie must come from the unbounded heap. One pool thread:
    // one run takes both lists.
    PoolGuard pool(1);
    // Squared distances from 0 are 36, 49 and about 50 for list 0, then 81, 64, 100, 1 and 1 for
    // list 1.
    const std::vector<float> rows = {6.0f, 7.0f, 7.0710678f, 9.0f, 8.0f, 10.0f, 1.0f, 1.0f};
    const std::vector<int64_t> ids = {100, 101, 102, 200, 201, 202, 203, 204};
    const auto bytes = [&](size_t from, size_t n) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows.data() + from), n * 4);
    };
    const std::vector<tavren::ivf::lists::ListView> lists = {
        {std::span<const int64_t>(ids).first(3), bytes(0, 3), 0, {}},
        {std::span<const int64_t>(ids).subspan(3), bytes(3, 5), 1, {}},
    };
    const ivf::FlatScanner scanner{1, 0};
    const std::vector<float> zero = {0.0f};
    const ivf::FlatScanner::Query q = scanner.prepare(zero);
    static constexpr size_t kOne[1] = {0};
    const std::vector<std::span<const size_t>> sets(2, std::span<const size_t>(kOne));
    ReaderTopKHeap want(3), got(3);
    tavren::ivf::search::SearchScratch a, b;
    // The batch path with one query builds the heap the lone path must match, tie order included.
    tavren::ivf::search::detail::scan_batch_in_parallel(a, scanner, lists, sets,
                                                        std::span<const ivf::FlatScanner::Query>(&q, 1),
                                                        std::span<ReaderTopKHeap>(&want, 1), 3, nullptr);
    tavren::ivf::search::detail::scan_lone_in_parallel(b, scanner, lists, q, got, 3, nullptr);
    const auto x = std::move(want).into_sorted();
    const auto y = std::move(got).into_sorted();
    ASSERT_EQ(x.size(), 3u);
    ASSERT_EQ(y.size(), 3u);
    for (size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(x[t].row_id, y[t].row_id) << t;
        // Distances compare with == here: none of them is NaN.
        EXPECT_EQ(x[t].distance, y[t].distance) << t;
    }
}

TEST(FlatScan, BelowACeilingRowsWithinRoundingOfItAreNotVouchedFor) {
    // d = 8: the two l2 sums of a row may differ by a factor 1 + 8 d 2^-24.
    // Under a ceiling of 4, a row at 1 enters, a row at 9 is left out, and a
    // row at (2 - 2^-23)^2 = 3.9999995, within that rounding below 4, makes
    // the scan give up.
    const size_t d = 8;
    const ivf::FlatScanner scanner{d, 0};
    const std::vector<float> zero(d, 0.0f);
    const ivf::FlatScanner::Query q = scanner.prepare(zero);
    const auto scan = [&](std::vector<float> firsts, size_t k, ReaderTopKHeap& heap) {
        std::vector<float> rows(firsts.size() * d, 0.0f);
        for (size_t i = 0; i < firsts.size(); ++i) rows[i * d] = firsts[i];
        std::vector<int64_t> ids(firsts.size());
        std::iota(ids.begin(), ids.end(), 10);
        // reset reuses the one heap for each call, with room for k rows, bounded by the number of
        // rows offered.
        heap.reset(k, firsts.size());
        return scanner.scan_below(
            q, ids, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * 4), nullptr,
            heap, 4.0f);
    };
    ReaderTopKHeap heap(1);
    // k = 3 under a ceiling of 4: row 10 at 1 enters and row 11 at 9 is left out. The scan answers
    // true and the heap holds one row.
    EXPECT_TRUE(scan({1.0f, 3.0f}, 3, heap));
    auto kept = heap.sort_in_place();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].row_id, 10);
    // The middle row lands at 3.9999995, within rounding of the ceiling, so the scan answers false
    // rather than decide it.
    EXPECT_FALSE(scan({1.0f, std::nextafter(2.0f, 0.0f), 3.0f}, 3, heap));
    // Once the heap is full its own worst decides, as in the unbounded scan.
    EXPECT_TRUE(scan({1.0f, 0.5f, std::nextafter(2.0f, 0.0f)}, 2, heap));
    kept = heap.sort_in_place();
    ASSERT_EQ(kept.size(), 2u);
    // Row 11 at 0.25 comes before row 10 at 1. The third row, at 3.9999995, does not enter.
    EXPECT_EQ(kept[0].row_id, 11);
    EXPECT_EQ(kept[1].row_id, 10);
}

// ---- Data sets ---------------------------------------------------------------------------

struct Data {
    // The file's centroids and lists, which both the reader and brute_force_flat use.
    IvfFlatFileBuilder file;
    // nq queries stored flat, query i in [i*d, (i+1)*d).
    std::vector<float> queries;
    size_t nq;
};

// n rows in nlist lists (each row in its nearest centroid's list), distinct
// shuffled IDs, some negative; cosine rows are stored normalised.
Data random_data(size_t d, size_t nlist, size_t n, uint32_t metric, uint32_t seed, size_t nq = 8) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Data data{tavren::testing::random_flat_file(d, nlist, n, metric, rng, -20), {}, nq};
    data.queries.resize(nq * d);
    for (float& x : data.queries) x = u(rng);
    return data;
}

// Query i's d floats, taken from the flat query array.
std::span<const float> query_of(const Data& data, size_t i) {
    return std::span<const float>(data.queries).subspan(i * data.file.d(), data.file.d());
}

// The result equals the exhaustive one: distances bit for bit at every rank,
// and each returned row really has its distance (which of several rows sharing
// a distance comes first, or survives the cut, is the heap's choice).
void expect_exact(const Data& data, size_t i, size_t k, const RowIdFilter* filter, std::span<const int64_t> ids,
                  std::span<const float> distances) {
    // Counts the rows that pass the filter, so the exhaustive search below ranks every candidate,
    // not just k of them.
    size_t rows = 0;
    for (const auto& l : data.file.lists) {
        for (int64_t id : l.ids) rows += (filter == nullptr || filter->contains(id)) ? 1 : 0;
    }
    const SearchResult all = brute_force_flat(data.file, query_of(data, i), rows, filter);
    ASSERT_EQ(ids.size(), k);
    ASSERT_EQ(distances.size(), k);
    std::map<int64_t, float> distance_of;
    for (size_t j = 0; j < all.ids.size(); ++j) distance_of[all.ids[j]] = all.distances[j];
    std::set<int64_t> seen;
    for (size_t j = 0; j < k; ++j) {
        // Places beyond the candidate count must hold the padding distance kF32Max.
        const float want = j < all.distances.size() ? all.distances[j] : kF32Max;
        EXPECT_EQ(std::bit_cast<uint32_t>(distances[j]), std::bit_cast<uint32_t>(want))
            << "query " << i << " rank " << j << ": " << distances[j] << " vs " << want;
        if (j >= all.ids.size()) {
            EXPECT_EQ(ids[j], -1);
            continue;
        }
        // Every returned ID must be a candidate, and its reported distance must be bit for bit the
        // one the exhaustive search gives it.
        ASSERT_TRUE(distance_of.count(ids[j])) << "row " << ids[j] << " is not a candidate of query " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(distance_of[ids[j]]), std::bit_cast<uint32_t>(distances[j])) << ids[j];
        EXPECT_TRUE(seen.insert(ids[j]).second) << "row " << ids[j] << " returned twice";
    }
    if (!brute_force_has_tie_at_cut(data.file, query_of(data, i), k, filter)) {
        // Without ties the IDs are determined as well.
        std::vector<int64_t> want_ids(all.ids.begin(),
                                      all.ids.begin() + static_cast<ptrdiff_t>(std::min(k, all.ids.size())));
        std::vector<int64_t> got_ids(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(want_ids.size()));
        std::sort(want_ids.begin(), want_ids.end());
        std::sort(got_ids.begin(), got_ids.end());
        EXPECT_EQ(got_ids, want_ids) << "query " << i;
    }
    if (filter != nullptr) {
        for (int64_t id : ids) EXPECT_TRUE(id == -1 || filter->contains(id)) << id;
    }
}

// ---- Exact results at nprobe = nlist ----------------------------------------------------------

TEST(IvfFlatSearch, SingleAndBatchEqualExhaustiveSearch) {
    // Metrics 0, 1 and 2, each on its own data set with its own seed.
    for (uint32_t metric : {0u, 1u, 2u}) {
        const Data data = random_data(12, 9, 700, metric, 11 + metric);
        std::vector<uint64_t> allowed;
        // From -20 in steps of 3, only non-negative IDs are kept: -20 + 3 * 7 = 1, so the filter
        // allows 1, 4, 7, ... up to 697.
        for (int64_t id = -20; id < 700; id += 3) {
            if (id >= 0) allowed.push_back(static_cast<uint64_t>(id));
        }
        const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
        const RowIdFilter filter(treemap);
        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
            // k = 800 is more than the 700 rows, so the tail must be padding.
            for (size_t k : {size_t{1}, size_t{10}, size_t{800}}) {
                SCOPED_TRACE(::testing::Message() << "metric " << metric << " k " << k << " filter " << (f != nullptr));
                IVFFlatIndexReader r = open_flat_reader(data.file.build());
                for (size_t i = 0; i < data.nq; ++i) {
                    // nprobe 9 equals nlist, so every list is probed and the result must be
                    // exhaustive.
                    const SearchResult got = r.search_with_filter(query_of(data, i), k, 9, f);
                    expect_exact(data, i, k, f, got.ids, got.distances);
                }
                const SearchResult batch =
                    ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, k, 0, 9, {}, {}, f);
                ASSERT_EQ(batch.ids.size(), data.nq * k);
                for (size_t i = 0; i < data.nq; ++i) {
                    expect_exact(data, i, k, f, std::span<const int64_t>(batch.ids).subspan(i * k, k),
                                 std::span<const float>(batch.distances).subspan(i * k, k));
                }
            }
        }
    }
}

TEST(IvfFlatSearch, PoolSizeDoesNotChangeResults) {
    // 16 lists of 40,000 rows at d = 32: about 1.3 M row-dimension products per
    // batch, above the parallel threshold.
    for (uint32_t metric : {0u, 1u, 2u}) {
        SCOPED_TRACE(metric);
        // 16 lists and 40,000 rows at d = 32, with four queries.
        const Data data = random_data(32, 16, 40000, metric, 3 + metric, 4);
        std::vector<SearchResult> per_pool;
        for (size_t threads : {size_t{1}, size_t{8}}) {
            PoolGuard pool(threads);
            IVFFlatIndexReader r = open_flat_reader(data.file.build());
            SearchResult all;
            for (size_t i = 0; i < data.nq; ++i) {
                const SearchResult one = r.search_with_filter(query_of(data, i), 25, 16, nullptr);
                expect_exact(data, i, 25, nullptr, one.ids, one.distances);
                all.ids.insert(all.ids.end(), one.ids.begin(), one.ids.end());
                all.distances.insert(all.distances.end(), one.distances.begin(), one.distances.end());
            }
            const SearchResult batch =
                ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, 25, 0, 16, {}, {}, nullptr);
            for (size_t i = 0; i < data.nq; ++i) {
                expect_exact(data, i, 25, nullptr, std::span<const int64_t>(batch.ids).subspan(i * 25, 25),
                             std::span<const float>(batch.distances).subspan(i * 25, 25));
            }
            all.ids.insert(all.ids.end(), batch.ids.begin(), batch.ids.end());
            all.distances.insert(all.distances.end(), batch.distances.begin(), batch.distances.end());
            per_pool.push_back(std::move(all));
        }
        // Distances from 1 and 8 threads must match bit for bit. IDs are already checked against
        // the exhaustive search, which allows any of the rows sharing a distance at the cut.
        EXPECT_EQ(per_pool[0].distances, per_pool[1].distances);
    }
}

TEST(IvfFlatSearch, PaddingWhenFewerRowsMatch) {
    // Five rows in three lists.
    const Data data = random_data(4, 3, 5, 0, 2);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    // k = 8 over five rows leaves three padding places.
    const SearchResult got = r.search_with_filter(query_of(data, 0), 8, 100, nullptr);  // nprobe above nlist
    EXPECT_EQ(std::count(got.ids.begin(), got.ids.end(), -1), 3);
    // Place 5 is the first padding place.
    EXPECT_EQ(got.ids[5], -1);
    EXPECT_EQ(got.distances[7], kF32Max);
    expect_exact(data, 0, 8, nullptr, got.ids, got.distances);

    // The filter allows only ID 1000000, which no row has, so every place is padding.
    const std::vector<uint64_t> none{1000000};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(none));
    const RowIdFilter filter(treemap);
    const SearchResult empty = r.search_with_filter(query_of(data, 0), 3, 3, &filter);
    EXPECT_EQ(empty.ids, (std::vector<int64_t>{-1, -1, -1}));
    EXPECT_EQ(empty.distances, (std::vector<float>{kF32Max, kF32Max, kF32Max}));

    // d = 2, four lists and metric 1, with no rows at all. Each of the k = 2 places is padding.
    IvfFlatFileBuilder all_empty(2, 4, 1);
    IVFFlatIndexReader e = open_flat_reader(all_empty.build());
    EXPECT_EQ(e.search_with_filter(std::vector<float>{1, 2}, 2, 4, nullptr).ids, (std::vector<int64_t>{-1, -1}));
}

TEST(IvfFlatSearch, CosineNormalisesTheQueryFirst) {
    const Data data = random_data(6, 5, 300, 2, 9);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    std::vector<float> scaled(query_of(data, 0).begin(), query_of(data, 0).end());
    const SearchResult a = r.search_with_filter(scaled, 10, 2, nullptr);
    for (float& x : scaled) x *= 1024.0f;  // a power of two: the normalised copy is the same bits
    const SearchResult b = r.search_with_filter(scaled, 10, 2, nullptr);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.distances, b.distances);
}

// ---- Files of the library's writer --------------------------------------------------------

TEST(IvfFlatSearch, FilesOfTheLibrarysWriter) {
    for (uint32_t metric : {0u, 1u, 2u}) {
        SCOPED_TRACE(metric);
        constexpr size_t d = 8, nlist = 10, n = 2000;
        std::mt19937 rng(40 + metric);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> rows(n * d);
        for (float& x : rows) x = u(rng);
        std::vector<int64_t> ids(n);
        // A spread of IDs offset by -50: i = 0 gives -50, i = 1 gives 7869, and i = 13 gives
        // 102947 % 100003 - 50 = 2894.
        for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>((i * 7919) % 100003) - 50;
        tavren::ivf::flat::IVFFlatIndex index(d, nlist, metric);
        index.set_approximate_coarse_assignment(false);
        index.train_with_config(rows, n, tavren::cluster::kmeans::KMeansConfig{});
        index.add(rows, ids, n);
        tavren::testing::MemorySink sink;
        tavren::ivf::flat::write_ivfflat_index(index, sink);

        // The same lists, for the exhaustive search.
        Data data{IvfFlatFileBuilder(d, nlist, metric), {}, 5};
        // Copies the trained centroids and the filled lists, so the exhaustive search sees exactly
        // what the writer wrote.
        data.file.centroids = index.centroids();
        for (size_t l = 0; l < nlist; ++l) {
            data.file.lists[l].ids = index.list_ids()[l];
            data.file.lists[l].rows = index.list_rows()[l];
        }
        // The builder's bytes must equal the writer's, so the builder's lists mirror the written
        // file.
        ASSERT_EQ(data.file.build(), sink.bytes());
        data.queries.resize(5 * d);
        for (float& x : data.queries) x = u(rng);

        IVFFlatIndexReader r = open_flat_reader(sink.bytes());
        // nprobe and the probe range both equal nlist, so every result is exhaustive.
        const SearchResult batch =
            ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, 5, 12, 0, nlist, {}, {}, nullptr);
        for (size_t i = 0; i < 5; ++i) {
            const SearchResult one = r.search_with_filter(query_of(data, i), 12, nlist, nullptr);
            expect_exact(data, i, 12, nullptr, one.ids, one.distances);
            expect_exact(data, i, 12, nullptr, std::span<const int64_t>(batch.ids).subspan(i * 12, 12),
                         std::span<const float>(batch.distances).subspan(i * 12, 12));
        }
    }
}

// ---- Checks ---------------------------------------------------------------------------------

TEST(IvfFlatSearch, SingleSearchChecksInOrder) {
    const Data data = random_data(4, 3, 20, 0, 1);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    const std::vector<float> q3{1, 2, 3};
    const std::vector<float> q4{1, 2, 3, 4};
    // Query length is checked first: a 3-float query fails on length even with k = 0.
    expect_error([&] { r.search_with_filter(q3, 0, 1, nullptr); }, ErrorKind::InvalidInput,
                 "query length 3 does not match index dimension 4");
    // k is checked before nprobe.
    expect_error([&] { r.search_with_filter(q4, 0, 0, nullptr); }, ErrorKind::InvalidInput, "k must be greater than 0");
    expect_error([&] { r.search_with_filter(q4, 1, 0, nullptr); }, ErrorKind::InvalidInput,
                 "nprobe must be greater than 0");

    // A reader that cannot load reports that first.
    IvfFlatFileBuilder bad = data.file;
    // A list count of -1 makes the reader fail to load.
    bad.lists[0].entry_count = -1;
    IVFFlatIndexReader b = open_flat_reader(bad.build());
    // The load error wins over the wrong length, the zero k and the zero nprobe of this call.
    expect_error([&] { b.search_with_filter(q3, 0, 0, nullptr); }, ErrorKind::InvalidData,
                 "negative list count -1 at list 0");
    // The batch also reports the load error before any of its own argument checks.
    expect_error([&] { ivf::search_batch_ivfflat_reader_filter_range(b, {}, 0, 0, 0, 0, {}, {}, nullptr); },
                 ErrorKind::InvalidData, "negative list count -1 at list 0");
}

TEST(IvfFlatSearch, BatchChecksInOrder) {
    const Data data = random_data(4, 3, 20, 0, 1);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    const std::vector<float> q8(8, 0.5f);
    const std::vector<int64_t> ids4(4, 1);
    const std::vector<float> d4(4, 1.0f);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // Wraps one batch call in a closure so each case's arguments are captured at the time the case
    // is built.
    auto batch = [&](std::span<const float> q, size_t nq, size_t k, size_t s, size_t e, std::span<const int64_t> si,
                     std::span<const float> sd) {
        return [&r, q, nq, k, s, e, si, sd] {
            ivf::search_batch_ivfflat_reader_filter_range(r, q, nq, k, s, e, si, sd, nullptr);
        };
    };
    // Half of size_t max: huge * 4 overflows the nq * d product. Since max is odd, 2 * (huge + 1)
    // = max + 1 overflows nq * k.
    const size_t huge = std::numeric_limits<size_t>::max() / 2;
    // The cases follow the order of the checks: nq, nq * d, query length, k, range, nq * k, then
    // seed lengths. Each case breaks only its own check and any later ones.
    const Case cases[] = {
        {"nq before k", batch({}, 0, 0, 0, 1, {}, {}), "nq must be greater than 0"},
        {"nq * d", batch(q8, huge, 1, 0, 1, {}, {}), "nq * dimension overflows usize"},
        {"length before range", batch(q8, 1, 1, 3, 3, {}, {}), "queries length 8 does not match nq * dimension 4"},
        {"k", batch(q8, 2, 0, 3, 3, {}, {}), "k must be greater than 0"},
        {"range", batch(q8, 2, 1, 3, 3, {}, {}), "probe range must be non-empty"},
        {"reversed range", batch(q8, 2, 1, 4, 3, {}, {}), "probe range must be non-empty"},
        {"nq * k", batch(q8, 2, huge + 1, 0, 1, {}, {}), "nq * k overflows usize"},
        {"one seed array empty", batch(q8, 2, 2, 0, 1, ids4, {}), "seed result lengths must both equal nq * k"},
        {"other seed array empty", batch(q8, 2, 2, 0, 1, {}, d4), "seed result lengths must both equal nq * k"},
        {"wrong seed length", batch(q8, 2, 1, 0, 1, ids4, d4), "seed result lengths must both equal nq * k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.call, ErrorKind::InvalidInput, c.message);
    }
    // Seeds of length nq * k = 4, or both empty, are accepted.
    EXPECT_NO_THROW(tavren::ivf::io::validate_batch_seed(ids4, d4, 2, 2));
    EXPECT_NO_THROW(tavren::ivf::io::validate_batch_seed({}, {}, 2, 2));
}

// ---- Batch semantics --------------------------------------------------------------------------

// d = 1, eight lists whose centroids put query 0.1 on lists (7, 3) and query
// 1.5 on lists (3, 5); every list holds two rows.
IvfFlatFileBuilder eight_lists() {
    // d = 1, 8 lists, metric 0. Lists other than 3, 5 and 7 sit at 100 and above, far from both
    // queries.
    IvfFlatFileBuilder b(1, 8, 0);
    for (size_t l = 0; l < 8; ++l) b.centroids[l] = 100.0f + static_cast<float>(l);
    b.centroids[7] = 0.0f;
    b.centroids[3] = 1.0f;
    b.centroids[5] = 2.2f;
    for (size_t l = 0; l < 8; ++l) {
        // Each list holds row 10*l at its centroid + 0.05 and row 10*l + 1 at its centroid - 0.07.
        b.add(l, static_cast<int64_t>(10 * l), std::vector<float>{b.centroids[l] + 0.05f});
        b.add(l, static_cast<int64_t>(10 * l + 1), std::vector<float>{b.centroids[l] - 0.07f});
    }
    return b;
}

TEST(IvfFlatBatch, ListsInOrderOfFirstAppearanceReadOnce) {
    const IvfFlatFileBuilder b = eight_lists();
    const auto layout = b.layout();
    MemorySource::Observer obs;
    IVFFlatIndexReader r = open_flat_reader(b.build(), {}, &obs);
    r.ensure_loaded();
    obs.reset();
    const std::vector<float> queries{0.1f, 1.5f};
    // Two queries, k 4, probe range [0, 2): each query takes its two nearest lists.
    const SearchResult got = ivf::search_batch_ivfflat_reader_filter_range(r, queries, 2, 4, 0, 2, {}, {}, nullptr);
    const auto s = obs.stats();
    // One read call for the whole batch, holding lists 7, 3 and 5 in order of first appearance,
    // with list 3 read once though both queries probe it.
    ASSERT_EQ(s.calls, 1u);
    ASSERT_EQ(s.log[0].size(), 3u);
    EXPECT_EQ(s.log[0][0].offset, layout.payload_offset[7]);
    EXPECT_EQ(s.log[0][1].offset, layout.payload_offset[3]);
    EXPECT_EQ(s.log[0][2].offset, layout.payload_offset[5]);
    // Query 0.1 against 0.05, -0.07, 1.05 and 0.93: squared distances 0.0025, 0.0289, 0.6889 and
    // 0.9025, giving rows 70, 71, 31, 30.
    EXPECT_EQ((std::vector<int64_t>(got.ids.begin(), got.ids.begin() + 4)), (std::vector<int64_t>{70, 71, 31, 30}));
    // Query 1.5 against 1.05, 0.93, 2.13 and 2.25: squared distances 0.2025, 0.3249, 0.3969 and
    // 0.5625, giving rows 30, 31, 51, 50.
    EXPECT_EQ((std::vector<int64_t>(got.ids.begin() + 4, got.ids.end())), (std::vector<int64_t>{30, 31, 51, 50}));
}

TEST(IvfFlatBatch, RangesAndSeeds) {
    const IvfFlatFileBuilder b = eight_lists();
    MemorySource::Observer obs;
    IVFFlatIndexReader r = open_flat_reader(b.build(), {}, &obs);
    const std::vector<float> queries{0.1f, 1.5f};
    // A range beyond every probe list: seeds only, sorted and padded, and no list read.
    r.ensure_loaded();
    obs.reset();
    // k 3 for two queries: query 0 takes seeds 5, 6, 7 and query 1 takes seeds 8, 9, 10.
    const std::vector<int64_t> seed_ids{5, 6, 7, 8, 9, 10};
    const std::vector<float> seed_d{0.9f, kF32Max, 0.1f, kF32Max, kF32Max, kF32Max};
    const SearchResult seeded =
        ivf::search_batch_ivfflat_reader_filter_range(r, queries, 2, 3, 8, 12, seed_ids, seed_d, nullptr);
    EXPECT_EQ(obs.stats().calls, 0u);
    // Query 0 keeps 7 (0.1) and 5 (0.9), and its kF32Max seed becomes padding. All of query 1's
    // seeds are kF32Max, so its three places are padding.
    EXPECT_EQ(seeded.ids, (std::vector<int64_t>{7, 5, -1, -1, -1, -1}));
    EXPECT_EQ(seeded.distances, (std::vector<float>{0.1f, 0.9f, kF32Max, kF32Max, kF32Max, kF32Max}));

    // Ranges run one after the other, the first result as seeds, give the
    // distances of the whole range.
    const SearchResult whole = ivf::search_batch_ivfflat_reader_filter_range(r, queries, 2, 5, 0, 8, {}, {}, nullptr);
    const SearchResult first = ivf::search_batch_ivfflat_reader_filter_range(r, queries, 2, 5, 0, 3, {}, {}, nullptr);
    // The second range is seeded with the first range's padded result.
    const SearchResult rest =
        ivf::search_batch_ivfflat_reader_filter_range(r, queries, 2, 5, 3, 8, first.ids, first.distances, nullptr);
    EXPECT_EQ(rest.distances, whole.distances);

    // Single search agrees with the batch on distances.
    for (size_t i = 0; i < 2; ++i) {
        // Query i is the single float at position i, since d = 1.
        const SearchResult one = r.search_with_filter(std::span<const float>(queries).subspan(i, 1), 5, 8, nullptr);
        EXPECT_EQ(one.distances,
                  (std::vector<float>(whole.distances.begin() + 5 * i, whole.distances.begin() + 5 * i + 5)));
    }
}

TEST(IvfFlatBatch, ResultsOfQueriesNeverMix) {
    // 30 queries at d = 8 over 12 lists.
    const Data data = random_data(8, 12, 3000, 0, 21, 30);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    const SearchResult batch =
        ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, 30, 7, 0, 3, {}, {}, nullptr);
    for (size_t i = 0; i < 30; ++i) {
        const SearchResult one = r.search_with_filter(query_of(data, i), 7, 3, nullptr);
        EXPECT_EQ(one.distances,
                  (std::vector<float>(batch.distances.begin() + 7 * i, batch.distances.begin() + 7 * i + 7)));
    }
}

// ---- Reads ------------------------------------------------------------------------------------

TEST(IvfFlatSearch, OneCallPerBatchEachListOnceEmptyListsNoRange) {
    Data data = random_data(6, 20, 400, 0, 5, 10);
    // Lists 4 and 11 are emptied, and a read must never cover them.
    data.file.lists[4] = FlatFileList{};
    data.file.lists[11] = FlatFileList{};
    size_t non_empty = 0;
    for (const auto& l : data.file.lists) non_empty += l.ids.empty() ? 0 : 1;
    // Cap 0 leaves the number of ranges per call unbounded, and cap 3 allows at most 3.
    for (uint64_t cap : {uint64_t{0}, uint64_t{3}}) {
        SCOPED_TRACE(cap);
        MemorySource::Options o;
        o.max_ranges_per_call = cap;
        MemorySource::Observer obs;
        IVFFlatIndexReader r = open_flat_reader(data.file.build(), o, &obs);
        r.ensure_loaded();
        obs.reset();
        r.search_with_filter(query_of(data, 0), 5, 20, nullptr);
        auto s = obs.stats();
        EXPECT_EQ(s.ranges, non_empty);
        // With 18 non-empty lists, no cap gives 1 call and a cap of 3 gives 6.
        EXPECT_EQ(s.calls, cap == 0 ? 1u : tavren::div_ceil(non_empty, cap));
        EXPECT_EQ(s.cap_violations, 0u);
        for (const auto& call : s.log) {
            // No zero-length range is requested.
            for (const auto& range : call) EXPECT_GT(range.len, 0u);
        }
        obs.reset();
        ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, 5, 0, 20, {}, {}, nullptr);
        s = obs.stats();
        std::set<uint64_t> offsets;
        for (const auto& call : s.log) {
            // Across all calls of the batch, each list offset is read at most once.
            for (const auto& range : call) EXPECT_TRUE(offsets.insert(range.offset).second) << "read twice";
        }
        EXPECT_EQ(offsets.size(), non_empty);
        EXPECT_EQ(s.cap_violations, 0u);
    }
}

// One list whose payload is exactly `payload` bytes at d = 16 (gaps of 1 or
// 128 to reach the byte count), plus a small list. The big list's centroid is
// nearest to the zero query.
IvfFlatFileBuilder payload_of_exactly(uint64_t payload) {
    constexpr size_t d = 16;
    // Each row takes 64 bytes of floats plus one byte for its ID gap, and 12 bytes of the payload
    // are fixed. For payload 1000: 15 rows, and 988 - 975 = 13 extra bytes, absorbed by making
    // gaps 1 to 13 worth 128.
    const uint64_t per_row = 4 * d + 1;
    const uint64_t rows = (payload - 12) / per_row;
    const uint64_t extra = payload - 12 - rows * per_row;  // gaps of 128 take two bytes
    IvfFlatFileBuilder b(d, 2, 0);
    // List 1's centroid is 5 in every component, so list 0's centroid is the nearer to the zero
    // query.
    for (size_t j = 0; j < d; ++j) b.centroids[d + j] = 5.0f;
    FlatFileList& big = b.lists[0];
    big.ids.resize(rows);
    big.rows.resize(rows * d);
    int64_t id = 0;
    for (uint64_t i = 0; i < rows; ++i) {
        // The first `extra` gaps are 128 and the rest are 1, so the IDs stay ascending and the
        // payload hits the byte count exactly.
        if (i > 0) id += (i <= extra) ? 128 : 1;
        big.ids[i] = id;
        for (size_t j = 0; j < d; ++j)
            big.rows[i * d + j] = static_cast<float>((i * 7919 + j * 104729) % 1000003) * 1e-6f;
    }
    // Two rows in list 1: -1 at 5 in every component and -2 at 4.
    b.add(1, -1, std::vector<float>(d, 5.0f));
    b.add(1, -2, std::vector<float>(d, 4.0f));
    return b;
}

TEST(IvfFlatSearch, ExactlySixtyFourMebibytesIsBatchedOneMoreByteIsStreamed) {
    const std::vector<float> query(16, 0.0f);
    // A payload of exactly the read budget, then one byte more.
    for (uint64_t payload : {util::kReadBudgetBytes, util::kReadBudgetBytes + 1}) {
        SCOPED_TRACE(payload);
        const IvfFlatFileBuilder b = payload_of_exactly(payload);
        const auto layout = b.layout();
        ASSERT_EQ(layout.payload_len[0], payload);
        MemorySource::Observer obs;
        IVFFlatIndexReader r = open_flat_reader(b.build(), {}, &obs);
        r.ensure_loaded();
        obs.reset();
        // nprobe 2 probes both lists, so the result must equal the exhaustive one.
        const SearchResult got = r.search_with_filter(query, 5, 2, nullptr);
        const SearchResult want = brute_force_flat(b, query, 5, nullptr);
        EXPECT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.distances, want.distances);
        const auto s = obs.stats();
        if (payload == util::kReadBudgetBytes) {
            ASSERT_EQ(s.calls, 2u);  // the big list alone, then the small one
            ASSERT_EQ(s.log[0].size(), 1u);
            EXPECT_EQ(s.log[0][0].len, payload);
            EXPECT_EQ(s.log[0][0].offset, layout.payload_offset[0]);
        } else {
            // Its ID block, then row chunks, then the small list; no read covers it whole.
            EXPECT_GE(s.calls, 4u);
            // The first read is the fixed 12 bytes plus list 0's ID section.
            EXPECT_EQ(s.log[0][0].len, 12 + layout.id_len[0]);
            EXPECT_LE(s.max_call_bytes, util::kChunkBudgetBytes);
            // Read whole on request, it still comes in reads of at most the
            // budget, and holds what streaming hands out.
            std::vector<int64_t> streamed_ids;
            std::vector<float> streamed_rows;
            // Collects the IDs and rows that streaming hands out, chunk by chunk, in list order.
            r.read_list_streamed(0, [&](std::span<const int64_t> ids, std::span<const float> rows) {
                streamed_ids.insert(streamed_ids.end(), ids.begin(), ids.end());
                streamed_rows.insert(streamed_rows.end(), rows.begin(), rows.end());
            });
            obs.reset();
            const auto whole = r.read_inverted_lists(std::vector<size_t>{0});
            ASSERT_EQ(whole.size(), 1u);
            EXPECT_EQ(whole[0].ids, streamed_ids);
            EXPECT_TRUE(std::equal(streamed_rows.begin(), streamed_rows.end(), whole[0].rows.vectors().begin(),
                                   whole[0].rows.vectors().end()));
            // Two calls for the whole list, each within the read budget.
            EXPECT_EQ(obs.stats().calls, 2u);
            EXPECT_LE(obs.stats().max_call_bytes, util::kReadBudgetBytes);
        }
    }
}

TEST(IvfFlatSearch, StreamedListsServeEveryQueryFromOneRead) {
    // Four lists of about 500 rows each at d = 5, with six queries.
    const Data data = random_data(5, 4, 2000, 0, 17, 6);
    const std::vector<uint64_t> allowed{1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(treemap);
    for (bool piecewise_ids : {false, true}) {
        SCOPED_TRACE(piecewise_ids);
        MemorySource::Observer obs;
        IVFFlatIndexReader r = open_flat_reader(data.file.build(), {}, &obs);
        ReadBudgets budgets;
        budgets.stream_threshold = 1024;  // every list is streamed
        size_t largest_list = 0;
        for (const auto& l : data.file.lists) largest_list = std::max(largest_list, l.ids.size());
        // One-shot IDs: the largest list's IDs and 37 rows of 20 bytes per chunk.
        budgets.chunk_budget = piecewise_ids ? 4096 : 8 * largest_list + 20 * 37;
        if (piecewise_ids) {
            // Small ID budgets force the ID section to come in pieces too.
            budgets.id_block_budget = 512;
            budgets.id_window_bytes = 100;
        }
        r.set_read_budgets_for_testing(budgets);
        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
            r.ensure_loaded();
            obs.reset();
            const SearchResult batch =
                ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, 9, 0, 4, {}, {}, f);
            for (size_t i = 0; i < data.nq; ++i) {
                expect_exact(data, i, 9, f, std::span<const int64_t>(batch.ids).subspan(i * 9, 9),
                             std::span<const float>(batch.distances).subspan(i * 9, 9));
                const SearchResult one = r.search_with_filter(query_of(data, i), 9, 4, f);
                expect_exact(data, i, 9, f, one.ids, one.distances);
            }
            const auto s = obs.stats();
            // No single read exceeds the chunk budget.
            EXPECT_LE(s.max_call_bytes, budgets.chunk_budget);
        }
        // The batch read each byte of the lists once.
        r.ensure_loaded();
        obs.reset();
        ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, 9, 0, 4, {}, {}, nullptr);
        const auto s = obs.stats();
        const auto layout = data.file.layout();
        uint64_t payload_bytes = 0;
        for (uint64_t len : layout.payload_len) payload_bytes += len;
        // The bytes read equal the sum of the list payloads, so no byte was read twice for the
        // several queries.
        EXPECT_EQ(s.bytes, payload_bytes);
    }
}

// A list of 7,500,000 rows at d = 2 with one-byte gaps: its ID section and
// decoded IDs (67,500,012 bytes) exceed one bounded read, yet it is searchable.
TEST(IvfFlatSearch, ListsWhoseIdsExceedOneReadAreSearchable) {
    constexpr size_t n = 7500000;
    IvfFlatFileBuilder b(2, 2, 0);
    // List 0's centroid is at the origin and list 1's is at (50, 50).
    b.centroids = {0, 0, 50, 50};
    FlatFileList& big = b.lists[0];
    big.ids.resize(n);
    big.rows.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        big.ids[i] = static_cast<int64_t>(i);
        // Deterministic spread coordinates within [0, 100) and [0, 80).
        big.rows[2 * i] = static_cast<float>((i * 2654435761u) % 100000) * 1e-3f;
        big.rows[2 * i + 1] = static_cast<float>((i * 40503u) % 7919) * 1e-2f;
    }
    // List 1 holds one row, ID -5, on its centroid.
    b.add(1, -5, std::vector<float>{50, 50});
    const auto layout = b.layout();
    // 12 bytes, the ID section and 8 bytes per decoded ID together exceed one bounded read, as
    // does the payload itself.
    ASSERT_GT(12 + layout.id_len[0] + 8 * n, util::kReadBudgetBytes);
    ASSERT_GT(layout.payload_len[0], util::kReadBudgetBytes);
    // A few IDs across the big list, including its last, 7,499,999.
    const std::vector<uint64_t> allowed{3, 77, 4096, 1234567, 7499999};
    const RoaringTreemap treemap = decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(treemap);
    MemorySource::Observer obs;
    IVFFlatIndexReader r = open_flat_reader(b.build(), {}, &obs);
    const std::vector<float> query{12.5f, 3.25f};
    for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
        const SearchResult got = r.search_with_filter(query, 10, 2, f);
        const SearchResult want = brute_force_flat(b, query, 10, f);
        EXPECT_EQ(got.distances, want.distances);
        EXPECT_EQ(got.ids, want.ids);
    }
    // No single read exceeds the chunk budget, not even for this list.
    EXPECT_LE(obs.stats().max_call_bytes, util::kChunkBudgetBytes);
}

// ---- NaN distances -----------------------------------------------------------------------------

TEST(IvfFlatSearch, RowsBeyondTheStoredLimitAreRefusedAndNanSeedsRankLast) {
    // Row 1's products would overflow to +inf and -inf (a NaN distance): its
    // list is refused when read, by the single and the batch search alike.
    const std::vector<float> query{3e38f, -3e38f};
    // d = 2, one list, metric 1. Row 1's components are above the 2^56 limit the message names.
    IvfFlatFileBuilder overflowing(2, 1, 1);
    overflowing.add(0, 1, std::vector<float>{3e38f, 3e38f});
    overflowing.add(0, 2, std::vector<float>{1.0f, 0.5f});
    const std::string refusal =
        "IVF-FLAT list 0 holds out-of-range value at offset 0: 3e+38 (row 1, component 0, magnitude limit 2^56 = "
        "7.2057594e+16, beyond which f32 distances can overflow); rebuild the index with this version from rows it "
        "accepts";
    IvfFlatFileBuilder b(2, 1, 1);
    b.add(0, 2, std::vector<float>{1.0f, 0.5f});
    b.add(0, 3, std::vector<float>{0.5f, 1.0f});
    b.add(0, 4, std::vector<float>{0.5f, 0.5f});
    // Each check is repeated on a pool of 1 and a pool of 8.
    for (size_t threads : {size_t{1}, size_t{8}}) {
        PoolGuard pool(threads);
        IVFFlatIndexReader refused = open_flat_reader(overflowing.build());
        // The single search and the batch must report the same refusal.
        expect_error([&] { refused.search_with_filter(query, 5, 1, nullptr); }, ErrorKind::InvalidData, refusal);
        expect_error(
            [&] { ivf::search_batch_ivfflat_reader_filter_range(refused, query, 1, 3, 0, 1, {}, {}, nullptr); },
            ErrorKind::InvalidData, refusal);
        IVFFlatIndexReader r = open_flat_reader(b.build());
        // Three rows under k 5, so the last two places are padding.
        EXPECT_EQ(r.search_with_filter(query, 5, 1, nullptr).ids, (std::vector<int64_t>{2, 4, 3, -1, -1}));
        // A NaN seed ranks last.
        const SearchResult seeded = ivf::search_batch_ivfflat_reader_filter_range(
            r, query, 1, 3, 0, 1, std::vector<int64_t>{99, 98, 97}, std::vector<float>{kNaN, -kInf, kF32Max}, nullptr);
        EXPECT_EQ(seeded.ids, (std::vector<int64_t>{98, 2, 4}));
    }
}

// ---- Heaps sized by what can be offered --------------------------------------------------------

TEST(IvfFlatSearch, AHugeKReservesOnlyWhatTheListsHold) {
    // Four lists of 600 rows at d = 512 (about 1.2 M products): scanned in
    // parallel, one task per list.
    const Data data = random_data(512, 4, 2400, 0, 8, 1);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    r.ensure_loaded();
    // k = 2^22 places, far more than the 2400 rows.
    const size_t k = size_t{1} << 22;
    size_t largest = 0;
    {
        AllocationWatch watch;
        const SearchResult one = r.search_with_filter(query_of(data, 0), k, 4, nullptr);
        const SearchResult batch =
            ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, 1, k, 0, 4, {}, {}, nullptr);
        largest = watch.largest();
        // Place 2400 is just past the last real row, so it holds padding.
        EXPECT_EQ(one.ids[2399 + 1], -1);
        EXPECT_EQ(batch.ids[2400], -1);
        EXPECT_EQ(one.distances, batch.distances);
    }
    // The padded output (8 bytes per place) is the largest block; a heap of k
    // pairs would take twice that.
    EXPECT_LE(largest, 8 * k);
}

// ---- Scratch kept between searches -----------------------------------------------------------

TEST(IvfFlatSearch, SteadySearchesMakeNoLargeAllocation) {
    // 16 lists of 2,500 rows at d = 32: 320 KB of rows per list. nprobe 4
    // scans serially, nprobe 16 in parallel (1.28 M products).
    PoolGuard pool(4);
    // 16 lists of 2500 rows at d = 32, with four queries.
    const Data data = random_data(32, 16, 40000, 0, 21, 4);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    const size_t k = 25;
    std::vector<SearchResult> warm;
    auto run_all = [&] {
        std::vector<SearchResult> out;
        for (size_t nprobe : {size_t{4}, size_t{16}}) {
            for (size_t i = 0; i < data.nq; ++i)
                out.push_back(r.search_with_filter(query_of(data, i), k, nprobe, nullptr));
            out.push_back(
                ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, k, 0, nprobe, {}, {}, nullptr));
        }
        return out;
    };
    warm = run_all();
    // What the reader keeps between searches after the warm-up run.
    const size_t held = r.scratch_bytes();
    // The largest batch (all 16 lists, 5.1 MB of rows) and what comes with it.
    EXPECT_GE(held, 16 * 2500 * 32 * 4u);
    EXPECT_LE(held, 16 * 2500 * 32 * 4u * 3 / 2);
    size_t largest = 0;
    std::vector<SearchResult> again;
    {
        AllocationWatch watch;
        again = run_all();
        largest = watch.largest();
    }
    // Nothing of 64 KiB or more is allocated in steady state.
    EXPECT_LT(largest, size_t{64} << 10);  // a list alone is 320 KB
    // The retained scratch neither grows nor shrinks from the repeat.
    EXPECT_EQ(r.scratch_bytes(), held);
    ASSERT_EQ(again.size(), warm.size());
    for (size_t i = 0; i < warm.size(); ++i) {
        EXPECT_EQ(again[i].ids, warm[i].ids) << i;
        EXPECT_EQ(again[i].distances, warm[i].distances) << i;
    }
    // run_all produces four singles and a batch at nprobe 4, then the same at nprobe 16. So warm[5
    // + i] is query i's single search over all 16 lists, which must be exhaustive.
    for (size_t i = 0; i < data.nq; ++i) expect_exact(data, i, k, nullptr, warm[5 + i].ids, warm[5 + i].distances);
}

TEST(IvfFlatSearch, LargePartialResultsAreNotKept) {
    // 110 queries probing all 16 lists (40,000 rows) with k = 40,000: the
    // parallel scan holds 110 x 40,000 partial pairs (70 MB) for the batch,
    // more than the reader keeps once it is done.
    PoolGuard pool(4);
    // 110 queries over 16 lists of 2500 rows at d = 32.
    const Data data = random_data(32, 16, 40000, 0, 22, 110);
    IVFFlatIndexReader r = open_flat_reader(data.file.build());
    const size_t k = 40000;
    const SearchResult got =
        ivf::search_batch_ivfflat_reader_filter_range(r, data.queries, data.nq, k, 0, 16, {}, {}, nullptr);
    // Afterwards the reader keeps less than 16 MiB, far below the roughly 70 MB of partial pairs
    // the batch held.
    EXPECT_LT(r.scratch_bytes(), size_t{16} << 20);
    // The first and the last query, spot-checked against the exhaustive search.
    for (size_t i : {size_t{0}, size_t{109}}) {
        expect_exact(data, i, k, nullptr, std::span<const int64_t>(got.ids).subspan(i * k, k),
                     std::span<const float>(got.distances).subspan(i * k, k));
    }
}

}  // namespace
