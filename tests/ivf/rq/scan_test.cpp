// The IVF-RQ list scan's refinement bounds: a candidate whose remaining
// planes a bound proves unable to pass the heap's threshold is not summed,
// and nothing observable changes. Every case scans the same list twice, once
// with the bounds and once summing every candidate (the scan as it was), and
// wants the same heap (row IDs and distance bits) and the same statistics:
// metrics, bit widths 1 to 8, planes with and without FastScan, filters, k
// above the row count, and thresholds placed exactly at, just above and just
// below each row's compared values, with ties at the k-th entry.
#include <gtest/gtest.h>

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
                                           q_term, q_norm, s);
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

}  // namespace
