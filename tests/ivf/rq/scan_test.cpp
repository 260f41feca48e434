// The IVF-RQ list scan's refinement bounds: a candidate whose remaining
// planes a bound proves unable to pass the heap's threshold is not summed,
// and nothing observable changes. Every case scans the same list twice, once
// with the bounds and once summing every candidate (the scan as it was), and
// wants the same heap (row IDs and distance bits) and the same statistics:
// metrics, bit widths 1 to 8, planes with and without FastScan, filters, k
// above the row count, and thresholds placed exactly at, just above and just
// below each row's compared values, with ties at the k-th entry.
//
// The scan under a ceiling stands in for a scan under a higher one of which
// only the pairs below the ceiling count: wherever it vouches and nothing
// ties, its pairs must be those, at ceilings placed at and around each row's
// values; rows whose first tests lie above their distances (forged factors,
// FastScan sums beyond their allowance) must make it refuse.
//
// Terms in the query form leave the rows' add factors out on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "guards.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/rq/format.hpp"
#include "ivf/rq/reader.hpp"
#include "ivf/rq/scan.hpp"
#include "ivfrq_fixture.hpp"
#include "kernels/distance.hpp"
#include "quant/rabitq.hpp"

namespace {

using tavren::ivf::rq::IVFRQIndexReader;
using tavren::ivf::rq::IVFRQSearchStats;
using tavren::quant::rabitq::RQQueryContext;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::kernels::topk::TopKHeap;

struct Filter {
    RoaringTreemap treemap;
    RowIdFilter filter;
    explicit Filter(const std::vector<uint64_t>& ids)
        : treemap(tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(ids))),
          filter(treemap) {}
};

// One list (nlist 1) and a query prepared with both kinds of tables.
struct Case : tavren::testing::RqOneList {
    Case(size_t n, size_t d, uint32_t metric, size_t bits, uint32_t seed, bool near)
        : RqOneList(n, d, metric, bits, seed) {
        std::vector<float> q(d);
        if (near) {
            // A stored row, slightly moved: its neighbours crowd the threshold.
            std::mt19937 gen(seed + 7);
            std::normal_distribution<float> noise(0.0f, 0.01f);
            for (size_t i = 0; i < d; ++i) q[i] = fixture.rows[d * (seed % n) + i] + noise(gen);
        } else {
            std::mt19937 gen(seed + 1);
            std::uniform_real_distribution<float> u(-3.0f, 3.0f);
            for (float& x : q) x = u(gen);
        }
        prepare(std::move(q));
    }

    size_t rows() const { return list.ids.size(); }

    // Tables of a rotated query given as it is (the list terms stay those of
    // the query prepared before): rounding can be aimed at coordinates
    // directly.
    void prepare_rotated(std::vector<float> rotated) { ctx = reader.quantizer().prepare_query(rotated); }

    // The heap and statistics of one scan into `heap`, with or without the bounds.
    std::pair<std::vector<std::pair<float, int64_t>>, IVFRQSearchStats> scan(TopKHeap heap, const RowIdFilter* filter,
                                                                             bool bounds) const {
        tavren::ivf::rq::disable_refine_bounds_for_testing(!bounds);
        IVFRQSearchStats s;
        tavren::ivf::rq::scan_blocked_rows(list.ids, list.codes, list.side, reader.quantizer(), ctx, filter, heap,
                                           {q_term, q_norm}, s);
        tavren::ivf::rq::disable_refine_bounds_for_testing(false);
        return {std::move(heap).into_sorted(), s};
    }

    // The value the scan compares with the threshold before a FastScan
    // block's exact recomputation (row j of a full block, no filter).
    float fastscan_precheck(size_t j) const {
        const auto& qz = reader.quantizer();
        const size_t bits = qz.bits, p = qz.plane_size, fields = tavren::ivf::rq::factor_fields(bits);
        const size_t s = j / 32 * 32, r = j - s;
        const uint8_t* block = list.codes.data() + s * bits * p;
        float est[32];
        qz.fastscan_coarse_block(ctx, std::span<const uint8_t>(block, 32 * p), est);
        float fac[5 * 32];
        std::memcpy(fac, list.side.data() + 4 * s * fields, 4 * 32 * fields);
        const float w0 = static_cast<float>(1u << (bits - 1));
        float acc = est[r] * w0;
        for (size_t b = 1; b < bits; ++b) {
            const float w = static_cast<float>(1u << (bits - 1 - b));
            for (size_t c = 0; c < p; ++c) acc += ctx.byte_lut[256 * c + block[b * 32 * p + c * 32 + r]] * w;
        }
        const float t = static_cast<float>((1u << bits) - 1) * 0.5f;
        const float distance = (acc - t * ctx.query_sum) * fac[4 * 32 + r] + (fac[3 * 32 + r] + q_term);
        return distance - std::fabs(fac[4 * 32 + r]) * w0 * ctx.lut_error_bound;
    }

    // The candidate test's value of row j of a short last block (a table
    // block: its sign plane summed from the byte tables).
    float table_lower(size_t j) const {
        const auto& qz = reader.quantizer();
        const size_t bits = qz.bits, p = qz.plane_size, fields = tavren::ivf::rq::factor_fields(bits);
        const size_t s = j / 32 * 32, n = rows() - s, r = j - s;
        const uint8_t* block = list.codes.data() + s * bits * p;
        float est = 0.0f;
        for (size_t c = 0; c < p; ++c) est += ctx.byte_lut[256 * c + block[c * n + r]];
        std::vector<float> fac(fields * n);
        std::memcpy(fac.data(), list.side.data() + 4 * s * fields, 4 * n * fields);
        return ((est - 0.5f * ctx.query_sum) * fac[n + r] + (fac[r] + q_term)) - fac[2 * n + r] * q_norm;
    }
};

using Scanned = std::pair<std::vector<std::pair<float, int64_t>>, IVFRQSearchStats>;

void expect_same_as(const Case& c, const TopKHeap& heap, const RowIdFilter* filter, const Scanned& without,
                    const std::string& what) {
    const Scanned with = c.scan(heap, filter, true);
    ASSERT_EQ(with.first.size(), without.first.size()) << what;
    for (size_t i = 0; i < with.first.size(); ++i) {
        EXPECT_EQ(with.first[i].second, without.first[i].second) << what << " entry " << i;
        EXPECT_EQ(std::memcmp(&with.first[i].first, &without.first[i].first, 4), 0) << what << " entry " << i;
    }
    EXPECT_EQ(with.second, without.second) << what;
}

// The bounded scan on the AVX2 path (when the processor has it) and on the
// scalar one, each against the scan that sums every candidate.
void expect_same(const Case& c, const TopKHeap& heap, const RowIdFilter* filter, const std::string& what) {
    const Scanned without = c.scan(heap, filter, false);
    for (bool scalar : {false, true}) {
        tavren::testing::RestoreDetection restore;
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        expect_same_as(c, heap, filter, without, what + (scalar ? " scalar" : ""));
    }
}

// A heap of capacity k already holding k entries at `root` (row IDs below
// every stored one), so the threshold is exactly `root` and a row at that
// distance ties with the k-th entry.
TopKHeap full_heap_at(size_t k, float root) {
    TopKHeap heap(k);
    for (size_t i = 0; i < k; ++i) heap.push(-1000 - static_cast<int64_t>(i), root);
    return heap;
}

TEST(IvfRqScanBounds, SkippedCandidatesChangeNeitherHeapNorStatistics) {
    const char* metric_names[] = {"l2", "ip", "cosine"};
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits = 1; bits <= 8; ++bits) {
            // D' 64 and 192 (byte tables only) and 320 (FastScan blocks).
            for (size_t d : {size_t{50}, size_t{150}, size_t{300}}) {
                for (bool near : {false, true}) {
                    const uint32_t seed = static_cast<uint32_t>(100 * metric + 10 * bits + d + (near ? 1 : 0));
                    const Case c(90, d, metric, bits, seed, near);
                    std::vector<uint64_t> all, half;
                    for (size_t j = 0; j < c.rows(); ++j) {
                        all.push_back(static_cast<uint64_t>(c.list.ids[j]));
                        if (j % 2 == 0) half.push_back(static_cast<uint64_t>(c.list.ids[j]));
                    }
                    const Filter every(all), halves(half);
                    for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{200}}) {
                        for (const RowIdFilter* filter :
                             {static_cast<const RowIdFilter*>(nullptr), &every.filter, &halves.filter}) {
                            const std::string what = std::string(metric_names[metric]) + " bits " +
                                                     std::to_string(bits) + " d " + std::to_string(d) + " k " +
                                                     std::to_string(k) + (near ? " near" : " far") +
                                                     (filter == nullptr ? "" : " filter");
                            expect_same(c, TopKHeap(k), filter, what);
                        }
                    }
                }
            }
        }
    }
}

TEST(IvfRqScanBounds, ThresholdsAtAndAroundEachRowsComparedValue) {
    // Every row's refined distance and, in FastScan blocks, its pre-check
    // value, each as the threshold of a heap that is not full (its maximum
    // distance) and of a full one (ties at the k-th), and one step of f32
    // above and below: a bound that claimed a row out while its value could
    // still pass would differ here.
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{2}, size_t{3}, size_t{4}, size_t{8}}) {
            for (size_t d : {size_t{60}, size_t{300}}) {
                const uint32_t seed = static_cast<uint32_t>(7 + 3 * metric + 11 * bits + d);
                const Case c(70, d, metric, bits, seed, true);
                const bool fastscan = tavren::ivf::rq::rq_scan_uses_fastscan(c.reader.quantizer(), nullptr);
                for (size_t j = 0; j < c.rows(); ++j) {
                    std::vector<float> values = {
                        tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term)};
                    if (fastscan && j < c.rows() / 32 * 32) values.push_back(c.fastscan_precheck(j));
                    for (float v : values) {
                        for (float t : {v, std::nextafter(v, std::numeric_limits<float>::infinity()),
                                        std::nextafter(v, -std::numeric_limits<float>::infinity())}) {
                            const std::string what = "metric " + std::to_string(metric) + " bits " +
                                                     std::to_string(bits) + " d " + std::to_string(d) + " row " +
                                                     std::to_string(j);
                            expect_same(c, TopKHeap::with_max_distance(500, t), nullptr, what + " bound");
                            expect_same(c, full_heap_at(4, t), nullptr, what + " full");
                        }
                    }
                }
            }
        }
    }
}

TEST(IvfRqScanBounds, ShortBlocksChooseTheTableBlocksCandidates) {
    // A short last block takes its sign plane from FastScan and sums the
    // byte tables only for the rows it must: thresholds exactly at, and one
    // step of f32 around, each of its rows' candidate-test values (a heap
    // that is not full and a full one with ties) must leave the heap and the
    // statistics of the scan that sums every row.
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{2}, size_t{4}, size_t{7}}) {
            for (size_t n : {size_t{1}, size_t{9}, size_t{45}, size_t{63}}) {
                const uint32_t seed = static_cast<uint32_t>(31 + 5 * metric + 13 * bits + n);
                const Case c(n, 300, metric, bits, seed, true);
                ASSERT_TRUE(tavren::ivf::rq::rq_scan_uses_fastscan(c.reader.quantizer(), nullptr));
                for (size_t j = c.rows() / 32 * 32; j < c.rows(); ++j) {
                    const float v = c.table_lower(j);
                    for (float t : {v, std::nextafter(v, std::numeric_limits<float>::infinity()),
                                    std::nextafter(v, -std::numeric_limits<float>::infinity())}) {
                        const std::string what = "metric " + std::to_string(metric) + " bits " + std::to_string(bits) +
                                                 " n " + std::to_string(n) + " row " + std::to_string(j);
                        expect_same(c, TopKHeap::with_max_distance(500, t), nullptr, what + " bound");
                        for (size_t k : {size_t{1}, size_t{3}}) {
                            expect_same(c, full_heap_at(k, t), nullptr, what + " full " + std::to_string(k));
                        }
                    }
                }
            }
        }
    }
}

TEST(IvfRqScanBounds, MostCandidatesOfAFullHeapAreNeverSummed) {
    // The bounds do work: near a stored row with k 10, most candidates are
    // ruled out unsummed once the heap is full (FastScan and table blocks).
    for (size_t d : {size_t{100}, size_t{300}}) {
        const Case c(600, d, 0, 4, 5, true);
        IVFRQSearchStats stats;
        {
            const uint64_t before = tavren::ivf::rq::refine_skips_for_testing();
            stats = c.scan(TopKHeap(10), nullptr, true).second;
            const uint64_t skipped = tavren::ivf::rq::refine_skips_for_testing() - before;
            EXPECT_GT(4 * skipped, stats.refine_candidates) << d;
        }
        const uint64_t before = tavren::ivf::rq::refine_skips_for_testing();
        (void)c.scan(TopKHeap(10), nullptr, false);
        EXPECT_EQ(tavren::ivf::rq::refine_skips_for_testing(), before) << d;
        expect_same(c, TopKHeap(10), nullptr, "600 rows");
    }
}

TEST(IvfRqScanBounds, FastScanRowsTakeTheirRunningSumOnlyWhereTheExactSumCannotDecide) {
    // A FastScan block's row is first tested on its running sum from the
    // estimate; the scan decides that test from the exact sum and takes the
    // running sum only for a row whose value lies within rounding of the
    // threshold. Far from it (a plain scan) no running sum is taken; with the
    // threshold exactly at a row's value one is, and heaps and statistics
    // stay those of the scan that takes every running sum.
    for (uint32_t metric : {0u, 2u}) {
        const Case c(300, 300, metric, 4, 17 + metric, true);
        ASSERT_TRUE(tavren::ivf::rq::rq_scan_uses_fastscan(c.reader.quantizer(), nullptr));
        uint64_t before = tavren::ivf::rq::running_sums_for_testing();
        const Scanned plain = c.scan(TopKHeap(10), nullptr, true);
        EXPECT_GT(plain.second.fastscan_recheck_bytes, 0u) << metric;
        EXPECT_EQ(tavren::ivf::rq::running_sums_for_testing(), before) << metric;
        expect_same(c, TopKHeap(10), nullptr, "plain " + std::to_string(metric));
        uint64_t taken = 0;
        for (size_t j : {size_t{0}, size_t{33}, size_t{95}, size_t{250}}) {
            const float v = c.fastscan_precheck(j);
            before = tavren::ivf::rq::running_sums_for_testing();
            (void)c.scan(TopKHeap::with_max_distance(500, v), nullptr, true);
            taken += tavren::ivf::rq::running_sums_for_testing() - before;
            expect_same(c, TopKHeap::with_max_distance(500, v), nullptr, "at row " + std::to_string(j));
        }
        EXPECT_GT(taken, 0u) << metric;
    }
}

TEST(IvfRqScanBounds, FastScanSumsFarFromTheirAllowanceStillDecideNothingWrongly) {
    // A rotated query whose every fourth coordinate is -(1 + 2^-16 - 2^-23)
    // and the rest 0: each group's minimum is that value, and their f32 sum
    // over the 512 groups of D' 2048 drifts by about 2^-8 (each addition
    // past 256 drops just under half a unit in the last place), so FastScan
    // sums lie further from the table sums than lut_error_bound allows
    // (about 1.5e-3). Scaled by 2^40 and 2^-14 the same roundings happen at
    // other magnitudes; at 2^-40 the step is below 2^-23, every table code
    // is 0 and E spans whole groups. Thresholds exactly at, and one step of
    // f32 around,
    // each row's candidate-test value and refined value, with heaps not full
    // and full, must leave heaps and statistics as the scan that sums every
    // candidate leaves them; on both kernel paths.
    const float x = 1.0f + 0x1p-16f - 0x1p-23f;
    for (uint32_t metric : {0u, 2u}) {
        for (size_t bits : {size_t{2}, size_t{4}, size_t{8}}) {
            const uint32_t seed = static_cast<uint32_t>(3 + metric + 7 * bits);
            // 45 rows: one FastScan block and a short table block; d 1999
            // pads to 2048.
            Case c(45, 1999, metric, bits, seed, true);
            const size_t padded = c.reader.quantizer().padded_dimension;
            ASSERT_EQ(padded, 2048u);
            for (float scale : {1.0f, 0x1p40f, 0x1p-14f, 0x1p-40f}) {
                std::vector<float> rotated(padded, 0.0f);
                for (size_t i = 0; i < padded; i += 4) rotated[i] = -x * scale;
                c.prepare_rotated(rotated);
                ASSERT_TRUE(tavren::ivf::rq::rq_scan_uses_fastscan(c.reader.quantizer(), nullptr));
                size_t beyond = 0;
                for (size_t j = 0; j < c.rows(); ++j) {
                    std::vector<float> values = {
                        tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term)};
                    if (j >= 32) {
                        values.push_back(c.table_lower(j));
                    } else {
                        values.push_back(c.fastscan_precheck(j));
                    }
                    for (float v : values) {
                        for (float t : {v, std::nextafter(v, std::numeric_limits<float>::infinity()),
                                        std::nextafter(v, -std::numeric_limits<float>::infinity())}) {
                            const std::string what = "metric " + std::to_string(metric) + " bits " +
                                                     std::to_string(bits) + " scale " + std::to_string(scale) +
                                                     " row " + std::to_string(j);
                            expect_same(c, TopKHeap::with_max_distance(500, t), nullptr, what + " bound");
                            expect_same(c, full_heap_at(3, t), nullptr, what + " full");
                        }
                    }
                }
                // The attack holds: a short-block row's FastScan sum lies
                // beyond lut_error_bound of its table sum.
                const auto& qz = c.reader.quantizer();
                const size_t p = qz.plane_size, n = c.rows() - 32;
                const uint8_t* block = c.list.codes.data() + 32 * bits * p;
                float fs[32];
                tavren::quant::rabitq::fastscan_rows(c.ctx, p, block, n, bits * p * n, fs);
                for (size_t r = 0; r < n; ++r) {
                    float table = 0.0f;
                    for (size_t b = 0; b < p; ++b) table += c.ctx.byte_lut[256 * b + block[b * n + r]];
                    beyond += std::fabs(fs[r] - table) > c.ctx.lut_error_bound ? 1 : 0;
                }
                if (scale != 0x1p-40f) {
                    EXPECT_GT(beyond, 0u) << "metric " << metric << " bits " << bits << " scale " << scale;
                }
            }
        }
    }
}

// ---- Scans under a ceiling ------------------------------------------------------

using Pairs = std::vector<std::pair<float, int64_t>>;

// A list's rows with its factors copied, so a test can forge them.
struct OwnedList {
    std::vector<int64_t> ids;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> side;
    explicit OwnedList(const tavren::ivf::lists::ListView& v)
        : ids(v.ids.begin(), v.ids.end()), codes(v.codes.begin(), v.codes.end()), side(v.side.begin(), v.side.end()) {}
    tavren::ivf::lists::ListView view() const { return {ids, codes, 0, side}; }
    // Adds `delta` to row j's sign-plane additive factor: its candidate test
    // value moves by it, its distance (B >= 2) does not.
    void shift_first_test(size_t j, size_t bits, float delta) {
        const size_t fields = tavren::ivf::rq::factor_fields(bits);
        const size_t s = j / 32 * 32;
        const size_t at = 4 * (s * fields + (j - s));
        float v = 0.0f;
        std::memcpy(&v, side.data() + at, 4);
        v += delta;
        std::memcpy(side.data() + at, &v, 4);
    }
};

// The pairs below `ceiling` of the scan into an empty heap of k bounded by
// `outer` (what a list on the pool keeps).
Pairs outer_pairs(const Case& c, const tavren::ivf::lists::ListView& list, size_t k, float outer, float ceiling,
                  const RowIdFilter* filter = nullptr) {
    TopKHeap heap = TopKHeap::for_distinct_rows(k, outer);
    IVFRQSearchStats s;
    tavren::ivf::rq::scan_blocked_rows(list.ids, list.codes, list.side, c.reader.quantizer(), c.ctx, filter, heap,
                                       {c.q_term, c.q_norm}, s);
    Pairs out;
    heap.sorted_below(ceiling, out);
    return out;
}

struct Below {
    bool vouched = false;
    bool tied = false;  // a tie the caller must settle with the outer scan
    Pairs pairs;
};

Below below_pairs(const Case& c, const tavren::ivf::lists::ListView& list, size_t k, float outer, float ceiling,
                  const RowIdFilter* filter = nullptr) {
    TopKHeap heap = TopKHeap::for_distinct_rows(k, ceiling, TopKHeap::Placement::Loose);
    IVFRQSearchStats s;
    Below r;
    r.vouched = tavren::ivf::rq::scan_blocked_rows_below(list.ids, list.codes, list.side, c.reader.quantizer(), c.ctx,
                                                         filter, heap, outer, {c.q_term, c.q_norm}, s);
    r.tied = heap.replaced_tied_worst();
    heap.sorted_below(ceiling, r.pairs);
    for (size_t i = 1; i < r.pairs.size(); ++i) r.tied = r.tied || r.pairs[i - 1].first == r.pairs[i].first;
    return r;
}

void expect_pairs(const Pairs& got, const Pairs& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second, want[i].second) << what << " entry " << i;
        EXPECT_EQ(std::memcmp(&got[i].first, &want[i].first, 4), 0) << what << " entry " << i;
    }
}

// One ceiling and outer ceiling: a vouched scan without ties gives the outer
// scan's pairs below the ceiling. Returns whether it vouched.
bool expect_below_matches(const Case& c, const tavren::ivf::lists::ListView& list, size_t k, float outer, float ceiling,
                          const std::string& what, const RowIdFilter* filter = nullptr) {
    const Below got = below_pairs(c, list, k, outer, ceiling, filter);
    if (!got.vouched || got.tied) return got.vouched;
    expect_pairs(got.pairs, outer_pairs(c, list, k, outer, ceiling, filter), what);
    return true;
}

// Each sampled row's distance and first-test values, and one step of f32
// around each.
std::vector<float> ceilings_around(const Case& c, size_t j) {
    std::vector<float> values = {tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term)};
    const bool fastscan = tavren::ivf::rq::rq_scan_uses_fastscan(c.reader.quantizer(), nullptr);
    if (c.reader.quantizer().bits >= 2) {
        if (fastscan && j < c.rows() / 32 * 32) {
            values.push_back(c.fastscan_precheck(j));
        } else if (j >= c.rows() / 32 * 32) {
            values.push_back(c.table_lower(j));
        }
    }
    std::vector<float> out;
    for (float v : values) {
        for (float t : {v, std::nextafter(v, std::numeric_limits<float>::infinity()),
                        std::nextafter(v, -std::numeric_limits<float>::infinity())}) {
            out.push_back(t);
        }
    }
    return out;
}

TEST(IvfRqScanBelow, VouchedPairsAreTheOuterScansBelowTheCeiling) {
    // Metrics, bit widths, odd dimensions with byte tables only (D' 64 and
    // 192) and with FastScan blocks (D' 320, a short last block), queries
    // near a stored row (neighbours crowd each other) and far; ceilings at
    // and around sampled rows' values, outer ceilings at +inf, just above the
    // ceiling and at the largest distance; heaps that fill and that do not.
    const char* metric_names[] = {"l2", "ip", "cosine"};
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
            for (size_t d : {size_t{37}, size_t{129}, size_t{301}}) {
                for (bool near : {false, true}) {
                    const uint32_t seed = static_cast<uint32_t>(300 + 100 * metric + 10 * bits + d + (near ? 1 : 0));
                    const Case c(90, d, metric, bits, seed, near);
                    float largest = -std::numeric_limits<float>::infinity();
                    for (size_t j = 0; j < c.rows(); ++j) {
                        largest = std::max(largest, tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(),
                                                                                     c.ctx, c.q_term));
                    }
                    size_t vouched = 0, tried = 0;
                    for (size_t j = 0; j < c.rows(); j += (j < 64 ? 7 : 3)) {
                        for (float ceiling : ceilings_around(c, j)) {
                            const float outers[] = {std::numeric_limits<float>::infinity(),
                                                    std::nextafter(ceiling, std::numeric_limits<float>::infinity()),
                                                    std::max(largest, ceiling)};
                            for (float outer : outers) {
                                for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{200}}) {
                                    const std::string what =
                                        std::string(metric_names[metric]) + " bits " + std::to_string(bits) + " d " +
                                        std::to_string(d) + (near ? " near" : " far") + " row " + std::to_string(j) +
                                        " k " + std::to_string(k) + " ceiling " + std::to_string(ceiling) + " outer " +
                                        std::to_string(outer);
                                    ++tried;
                                    vouched += expect_below_matches(c, c.list, k, outer, ceiling, what) ? 1 : 0;
                                }
                            }
                        }
                    }
                    // Nearly every scan vouches: the check is not vacuous.
                    EXPECT_GT(10 * vouched, 9 * tried) << metric_names[metric] << " bits " << bits << " d " << d;
                }
            }
        }
    }
}

TEST(IvfRqScanBelow, WithoutBoundsItVouchesForNothingFromTwoBits) {
    // Without the refinement bounds (a search with a filter has no FastScan
    // tables) nothing cheap clears a doubtful row: from two bits the scan
    // refuses; one-bit codes, offered by their distance alone, still vouch.
    // With a filter and the tables, it vouches and matches.
    for (size_t bits : {size_t{1}, size_t{3}}) {
        const Case c(70, 40, 0, bits, 77, true);
        std::vector<uint64_t> half;
        for (size_t j = 0; j < c.rows(); j += 2) half.push_back(static_cast<uint64_t>(c.list.ids[j]));
        const Filter halves(half);
        const float inf = std::numeric_limits<float>::infinity();
        const std::string what = "bits " + std::to_string(bits);
        for (size_t j : {size_t{4}, size_t{30}, size_t{66}}) {
            const float ceiling = tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term);
            tavren::ivf::rq::disable_refine_bounds_for_testing(true);
            const bool unbounded = below_pairs(c, c.list, 10, inf, ceiling).vouched;
            tavren::ivf::rq::disable_refine_bounds_for_testing(false);
            EXPECT_EQ(unbounded, bits == 1) << what;
            EXPECT_TRUE(expect_below_matches(c, c.list, 10, inf, ceiling, what)) << what;
            EXPECT_TRUE(expect_below_matches(c, c.list, 10, inf, ceiling, what + " filter", &halves.filter)) << what;
        }
    }
}

TEST(IvfRqScanBelow, RowsWhoseCandidateTestLiesAboveTheirDistanceAreCaught) {
    // A forged sign-plane factor puts a row's candidate test far above its
    // distance. Under a ceiling just above that distance, the outer scan (at
    // +inf, a heap that never fills) keeps the row while a plain scan under
    // the ceiling would drop it: the ceiling scan must refuse. With the outer
    // ceiling at the ceiling both drop it, and the scan may vouch. Table
    // blocks (D' 64), FastScan blocks and a short block (D' 320); metrics.
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{2}, size_t{4}}) {
            for (size_t d : {size_t{50}, size_t{300}}) {
                const Case c(80, d, metric, bits, static_cast<uint32_t>(900 + 10 * metric + bits + d), true);
                for (size_t j : {size_t{3}, size_t{40}, size_t{70}}) {
                    OwnedList forged(c.list);
                    const float distance =
                        tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term);
                    forged.shift_first_test(j, bits, 1e4f * (1.0f + std::fabs(distance)));
                    const tavren::ivf::lists::ListView list = forged.view();
                    ASSERT_EQ(tavren::testing::rq_row_estimate(list, j, c.reader.quantizer(), c.ctx, c.q_term),
                              distance);
                    const float ceiling = std::nextafter(distance, std::numeric_limits<float>::infinity());
                    const float inf = std::numeric_limits<float>::infinity();
                    const std::string what = "metric " + std::to_string(metric) + " bits " + std::to_string(bits) +
                                             " d " + std::to_string(d) + " row " + std::to_string(j);
                    const Pairs outer = outer_pairs(c, list, 500, inf, ceiling);
                    ASSERT_TRUE(std::any_of(outer.begin(), outer.end(), [&](const auto& e) {
                        return e.second == list.ids[j];
                    })) << what;
                    EXPECT_FALSE(below_pairs(c, list, 500, inf, ceiling).vouched) << what;
                    EXPECT_TRUE(expect_below_matches(c, list, 500, ceiling, ceiling, what + " outer at ceiling"));
                }
            }
        }
    }
}

TEST(IvfRqScanBelow, FastScanFirstTestsAboveTheirDistanceAreCaught) {
    // The query of FastScanSumsFarFromTheirAllowanceStillDecideNothingWrongly
    // with coordinates -(1 + 2^-16 + 2^-23): each addition of the group
    // minima now rounds their sum away from zero, so FastScan sums lie below
    // the table sums by more than lut_error_bound, and where the distance
    // falls as the sum rises (l2, ip), a FastScan row's first test value
    // lies above its distance. Under a ceiling just above such a distance the
    // outer scan keeps the row, and the ceiling scan must refuse; at and
    // around every row's values it must give the outer scan's pairs wherever
    // it vouches.
    const float x = 1.0f + 0x1p-16f + 0x1p-23f;
    size_t inverted = 0;
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{2}, size_t{4}, size_t{8}}) {
            Case c(45, 1999, metric, bits, static_cast<uint32_t>(3 + metric + 7 * bits), true);
            const size_t padded = c.reader.quantizer().padded_dimension;
            ASSERT_EQ(padded, 2048u);
            for (float scale : {1.0f, 0x1p40f, 0x1p-14f}) {
                std::vector<float> rotated(padded, 0.0f);
                for (size_t i = 0; i < padded; i += 4) rotated[i] = -x * scale;
                c.prepare_rotated(rotated);
                const float inf = std::numeric_limits<float>::infinity();
                for (size_t j = 0; j < c.rows(); ++j) {
                    const std::string what = "metric " + std::to_string(metric) + " bits " + std::to_string(bits) +
                                             " scale " + std::to_string(scale) + " row " + std::to_string(j);
                    const float distance =
                        tavren::testing::rq_row_estimate(c.list, j, c.reader.quantizer(), c.ctx, c.q_term);
                    if (j < 32 && c.fastscan_precheck(j) > distance) {
                        ++inverted;
                        const float ceiling = std::nextafter(distance, inf);
                        const Pairs outer = outer_pairs(c, c.list, 500, inf, ceiling);
                        ASSERT_TRUE(std::any_of(outer.begin(), outer.end(), [&](const auto& e) {
                            return e.second == c.list.ids[j];
                        })) << what;
                        EXPECT_FALSE(below_pairs(c, c.list, 500, inf, ceiling).vouched) << what;
                    }
                    for (float ceiling : ceilings_around(c, j)) {
                        for (size_t k : {size_t{3}, size_t{500}}) {
                            expect_below_matches(c, c.list, k, inf, ceiling, what + " k " + std::to_string(k));
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(inverted, 0u);
}

// ---- The query form ------------------------------------------------------------------

// The list with its add factors (bin_add, ex_add) set to 0.
OwnedList without_adds(const tavren::ivf::lists::ListView& v, size_t bits) {
    OwnedList o(v);
    const size_t fields = tavren::ivf::rq::factor_fields(bits);
    const float zero = 0.0f;
    for (size_t s = 0; s < o.ids.size(); s += 32) {
        const size_t n = std::min<size_t>(32, o.ids.size() - s);
        for (size_t j = 0; j < n; ++j) {
            std::memcpy(o.side.data() + 4 * (s * fields + j), &zero, 4);
            if (fields > 2) std::memcpy(o.side.data() + 4 * (s * fields + 3 * n + j), &zero, 4);
        }
    }
    return o;
}

Scanned scan_with(const Case& c, const tavren::ivf::lists::ListView& list,
                  const tavren::quant::rabitq::RQQueryTerms& terms, TopKHeap heap, const RowIdFilter* filter,
                  bool bounds) {
    tavren::ivf::rq::disable_refine_bounds_for_testing(!bounds);
    IVFRQSearchStats s;
    tavren::ivf::rq::scan_blocked_rows(list.ids, list.codes, list.side, c.reader.quantizer(), c.ctx, filter, heap,
                                       terms, s);
    tavren::ivf::rq::disable_refine_bounds_for_testing(false);
    return {std::move(heap).into_sorted(), s};
}

// Terms without the residual form score every row without its add factors:
// the scan (FastScan and table blocks, short blocks, a filter, the bounds,
// AVX2 and scalar kernels) and the scan under a ceiling must give the heap,
// the statistics and the pairs that the same terms in the residual form give
// over the list with its add factors set to 0, summing every candidate.
TEST(IvfRqScan, TheQueryFormLeavesOutTheAddFactorsOnEveryPath) {
    for (size_t bits : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}}) {
        for (size_t d : {size_t{50}, size_t{300}}) {
            for (bool near : {false, true}) {
                const uint32_t seed = static_cast<uint32_t>(31 * bits + d + (near ? 1 : 0));
                const Case c(75, d, 1, bits, seed, near);
                const OwnedList zeroed = without_adds(c.list, bits);
                // A q_norm of its own: the query form's is |q|, not |q - c|.
                const tavren::quant::rabitq::RQQueryTerms query_form{c.q_term, 0.5f * c.q_norm, false};
                const tavren::quant::rabitq::RQQueryTerms residual{c.q_term, 0.5f * c.q_norm, true};
                std::vector<uint64_t> half;
                for (size_t j = 0; j < c.rows(); j += 2) half.push_back(static_cast<uint64_t>(c.list.ids[j]));
                const Filter halves(half);
                for (size_t k : {size_t{1}, size_t{10}, size_t{200}}) {
                    for (const RowIdFilter* filter : {static_cast<const RowIdFilter*>(nullptr), &halves.filter}) {
                        const std::string what = "bits " + std::to_string(bits) + " d " + std::to_string(d) + " k " +
                                                 std::to_string(k) + (near ? " near" : " far") +
                                                 (filter == nullptr ? "" : " filter");
                        const Scanned want = scan_with(c, zeroed.view(), residual, TopKHeap(k), filter, false);
                        for (bool scalar : {false, true}) {
                            tavren::testing::RestoreDetection restore;
                            tavren::kernels::cpu::force_scalar_for_testing(scalar);
                            const Scanned got = scan_with(c, c.list, query_form, TopKHeap(k), filter, true);
                            expect_pairs(got.first, want.first, what + (scalar ? " scalar" : ""));
                            EXPECT_EQ(got.second, want.second) << what << (scalar ? " scalar" : "");
                        }
                        if (filter != nullptr || want.first.empty()) continue;
                        // Under a ceiling at the k-th distance: what the scan
                        // vouches for are the pairs below it.
                        const float ceiling = want.first.back().first;
                        const float inf = std::numeric_limits<float>::infinity();
                        TopKHeap heap = TopKHeap::for_distinct_rows(k, ceiling, TopKHeap::Placement::Loose);
                        IVFRQSearchStats s;
                        const bool vouched = tavren::ivf::rq::scan_blocked_rows_below(
                            c.list.ids, c.list.codes, c.list.side, c.reader.quantizer(), c.ctx, nullptr, heap, inf,
                            query_form, s);
                        Pairs pairs;
                        heap.sorted_below(ceiling, pairs);
                        Pairs below;
                        for (const auto& p : want.first) {
                            if (p.first < ceiling) below.push_back(p);
                        }
                        if (vouched && !heap.replaced_tied_worst()) expect_pairs(pairs, below, what + " ceiling");
                    }
                }
            }
        }
    }
}

}  // namespace
