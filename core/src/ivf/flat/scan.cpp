#include "ivf/flat/scan.hpp"

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::flat {

namespace {

// The rows of a run against a block of prepared queries, each row read once
// per four queries; heap j receives what scan_prepared gives it for query j.
// With `Below`, a heap that is not full is not offered a distance ranking at
// or above `ceiling`.
template <bool Below = false>
void scan_block_prepared(std::span<const FlatScanner::Query* const> queries, std::span<const int64_t> row_ids,
                         std::span<const float> rows, size_t d, uint32_t metric,
                         const base::row_id_filter::RowIdFilter* filter, std::span<ReaderTopKHeap* const> heaps,
                         float ceiling = 0.0f) {
    assert_eq(queries.size(), heaps.size(), "one heap per query of a block");
    const size_t n = row_ids.size();
    check_len(saturating_mul(n, d), rows.size());
    if (n == 0 || queries.empty()) return;
    for (const FlatScanner::Query* q : queries)
        assert_eq(q->values.size(), d, "query length must equal the index dimension");

    // Rows go in chunks small enough to stay in the second-level cache while
    // the queries pass over them four at a time. Under l2 a full heap's worst
    // rank, taken before a chunk, bounds its queries' distances: a tile whose
    // sums all pass their bounds stops early, and what it gives instead (+inf)
    // the heap refuses as it would the distance itself, since its worst only
    // falls while the chunk is pushed.
    constexpr size_t kChunkRows = 32;
    constexpr size_t kSub = kernels::distance::kQueryBlockMax;
    float dist[kChunkRows * kSub];
    size_t picked[kChunkRows];
    const float* qp[kSub];
    float qn[kSub];
    float bound[kSub];
    const bool bounded = metric == kMetricL2;
    const float* base = rows.data();
    // The queries j0 .. j0 + b - 1 into qp and qn.
    const auto take_queries = [&](size_t j0, size_t b) {
        for (size_t j = 0; j < b; ++j) {
            qp[j] = queries[j0 + j]->values.data();
            qn[j] = queries[j0 + j]->norm;
        }
    };
    // Row `id`'s distances to those queries (row[j] for query j0 + j) to
    // their heaps; with Below a heap not yet full refuses one ranking at or
    // above the ceiling.
    const auto offer_row = [&](size_t j0, size_t b, int64_t id, const float* row) {
        for (size_t j = 0; j < b; ++j) {
            ReaderTopKHeap& h = *heaps[j0 + j];
            if constexpr (Below) {
                if (!h.full() && !(kernels::topk::distance_rank(row[j]) < ceiling)) continue;
            }
            h.push(id, row[j]);
        }
    };
    for (size_t r0 = 0; r0 < n; r0 += kChunkRows) {
        const size_t m = std::min(kChunkRows, n - r0);
        if (filter == nullptr) {
            for (size_t j0 = 0; j0 < queries.size(); j0 += kSub) {
                const size_t b = std::min(kSub, queries.size() - j0);
                take_queries(j0, b);
                for (size_t j = 0; j < b; ++j) {
                    const ReaderTopKHeap& h = *heaps[j0 + j];
                    bound[j] = h.full() ? h.worst_rank() : std::numeric_limits<float>::infinity();
                }
                kernels::distance::query_block_distances(
                    std::span<const float* const>(qp, b), std::span<const float>(qn, b), metric, base + r0 * d, m, d,
                    dist, bounded ? std::span<const float>(bound, b) : std::span<const float>());
                for (size_t r = 0; r < m; ++r) offer_row(j0, b, row_ids[r0 + r], dist + r * b);
            }
            continue;
        }
        // Rows the filter lacks get no distance work; the others are scored
        // one at a time against each group of four queries.
        size_t kept = 0;
        for (size_t r = 0; r < m; ++r) {
            if (filter->contains(row_ids[r0 + r])) picked[kept++] = r0 + r;
        }
        for (size_t j0 = 0; j0 < queries.size(); j0 += kSub) {
            const size_t b = std::min(kSub, queries.size() - j0);
            take_queries(j0, b);
            for (size_t t = 0; t < kept; ++t) {
                kernels::distance::query_block_distances(std::span<const float* const>(qp, b),
                                                         std::span<const float>(qn, b), metric, base + picked[t] * d, 1,
                                                         d, dist);
                offer_row(j0, b, row_ids[picked[t]], dist);
            }
        }
    }
}

// What scan_prepared_below cuts while the heap is not full: rows ranking at
// or above `ceiling`, and without computing their distance those whose
// early-exit sum exceeds `skip_above`; `widen` bounds the two sums' rounding.
struct L2Cut {
    float ceiling = 0.0f;
    float skip_above = 0.0f;
    double widen = 1.0;
};

// Offers the rows of a run (d values each in `rows`) to `heap` under l2,
// skipping those the filter (may be null) lacks. A full heap first runs the
// early-exit test against its worst. With `Cut`, a heap that is not full
// gets only rows below the cut, and the call returns false at a row whose
// distance lies within the rounding below the ceiling; otherwise true.
template <bool Cut>
bool offer_l2_rows(const FlatScanner::Query& query, std::span<const int64_t> row_ids, std::span<const float> rows,
                   size_t d, const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap,
                   const L2Cut& cut = {}) {
    const float* base = rows.data();
    for (size_t i = 0; i < row_ids.size(); ++i) {
        const int64_t id = row_ids[i];
        if (filter != nullptr && !filter->contains(id)) continue;
        const std::span<const float> row(base + i * d, d);
        if (heap.full()) {
            const float threshold = heap.worst_rank();
            if (threshold < 0.0f) continue;
            if (kernels::distance::fvec_l2sqr_scaled_exceeds(query.values, row, 1.0f, threshold)) continue;
        } else if constexpr (Cut) {
            if (kernels::distance::fvec_l2sqr_scaled_exceeds(query.values, row, 1.0f, cut.skip_above)) continue;
            const float distance = kernels::distance::fvec_l2sqr(query.values, row);
            if (!(kernels::topk::distance_rank(distance) < cut.ceiling)) continue;
            if (static_cast<double>(distance) * cut.widen >= static_cast<double>(cut.ceiling)) return false;
            heap.push(id, distance);
            continue;
        }
        heap.push(id, kernels::distance::fvec_l2sqr(query.values, row));
    }
    return true;
}

// The rows of a run against a prepared query.
void scan_prepared(const FlatScanner::Query& query, std::span<const int64_t> row_ids, std::span<const float> rows,
                   size_t d, uint32_t metric, const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap) {
    const size_t n = row_ids.size();
    check_len(saturating_mul(n, d), rows.size());
    if (n == 0) return;
    if (metric == kMetricL2) {
        offer_l2_rows<false>(query, row_ids, rows, d, filter, heap);
        return;
    }
    // Inner product and cosine take every distance in full: several rows at a
    // time, and under cosine the row norm in the pass of the dot product.
    const FlatScanner::Query* q = &query;
    ReaderTopKHeap* h = &heap;
    scan_block_prepared(std::span<const FlatScanner::Query* const>(&q, 1), row_ids, rows, d, metric, filter,
                        std::span<ReaderTopKHeap* const>(&h, 1));
}

// scan_prepared into an empty heap, except that while the heap is not full
// a row ranking at or above `ceiling` is not offered. Under l2 scan_prepared
// skips a row of a full heap by a second sum (fvec_l2sqr_scaled_exceeds)
// that can round either side of the distance fvec_l2sqr gives: so here a
// row is skipped only when that sum exceeds the ceiling widened by both
// sums' rounding (then its distance is certainly not below it), and a row
// whose distance lies within that rounding below the ceiling makes the call
// return false, since scan_prepared might have skipped it against a worst at
// or above the ceiling. Returns true otherwise.
bool scan_prepared_below(const FlatScanner::Query& query, std::span<const int64_t> row_ids, std::span<const float> rows,
                         size_t d, uint32_t metric, const base::row_id_filter::RowIdFilter* filter,
                         ReaderTopKHeap& heap, float ceiling) {
    const size_t n = row_ids.size();
    check_len(saturating_mul(n, d), rows.size());
    if (n == 0) return true;
    if (metric != kMetricL2) {
        const FlatScanner::Query* q = &query;
        ReaderTopKHeap* h = &heap;
        scan_block_prepared<true>(std::span<const FlatScanner::Query* const>(&q, 1), row_ids, rows, d, metric, filter,
                                  std::span<ReaderTopKHeap* const>(&h, 1), ceiling);
        return true;
    }
    // Two sums of the same d non-negative squares in any order each lie
    // within gamma = (d u) / (1 - d u) of the exact sum (u = 2^-24), so each
    // lies within a factor (1 + gamma) / (1 - gamma) <= 1 + 8 d u of the
    // other while d u <= 1/16.
    const double du = static_cast<double>(d) * 0x1p-24;
    if (!(du <= 1.0 / 16.0) || !(ceiling > 0.0f) || !std::isfinite(ceiling)) return false;
    const double widen = 1.0 + 8.0 * du + 0x1p-40;
    const double wide = static_cast<double>(ceiling) * widen;
    if (!(wide < static_cast<double>(std::numeric_limits<float>::max()) / 4.0)) return false;
    float skip_above = static_cast<float>(wide);
    if (static_cast<double>(skip_above) < wide)
        skip_above = std::nextafter(skip_above, std::numeric_limits<float>::infinity());
    return offer_l2_rows<true>(query, row_ids, rows, d, filter, heap, L2Cut{ceiling, skip_above, widen});
}

}  // namespace

FlatScanner::Query FlatScanner::prepare(std::span<const float> query) const {
    return Query{query, metric == kMetricCosine ? std::sqrt(kernels::distance::fvec_norm_l2sqr(query)) : 0.0f};
}

void FlatScanner::scan(const Query& query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap) const {
    // The store puts f32 codes on a 4-byte boundary.
    const std::span<const float> rows(reinterpret_cast<const float*>(codes.data()), codes.size() / 4);
    scan_prepared(query, row_ids, rows, d, metric, filter, heap);
}

void FlatScanner::scan_block(std::span<const Query* const> queries, std::span<const int64_t> row_ids,
                             std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                             std::span<ReaderTopKHeap* const> heaps) const {
    // The store puts f32 codes on a 4-byte boundary.
    const std::span<const float> rows(reinterpret_cast<const float*>(codes.data()), codes.size() / 4);
    scan_block_prepared(queries, row_ids, rows, d, metric, filter, heaps);
}

bool FlatScanner::scan_below(const Query& query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                             const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap,
                             float ceiling) const {
    // The store puts f32 codes on a 4-byte boundary.
    const std::span<const float> rows(reinterpret_cast<const float*>(codes.data()), codes.size() / 4);
    return scan_prepared_below(query, row_ids, rows, d, metric, filter, heap, ceiling);
}

void scan_flat_rows(std::span<const float> query, std::span<const int64_t> row_ids, std::span<const float> rows,
                    size_t d, uint32_t metric, const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap) {
    scan_prepared(FlatScanner{d, metric}.prepare(query), row_ids, rows, d, metric, filter, heap);
}

}  // namespace tavren::ivf::flat
