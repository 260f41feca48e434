#include "ivf/rq/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/rq/format.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivfrq_io {

namespace fmtv = ivfrq_format;
using rabitq::RaBitQuantizer;
using rabitq::RQQueryContext;
using row_id_filter::RowIdFilter;
using topk::TopKHeap;

void IVFRQSearchStats::add(const IVFRQSearchStats& o) noexcept {
    query_count = saturating_add(query_count, o.query_count);
    rows_scanned = saturating_add(rows_scanned, o.rows_scanned);
    rows_after_filter = saturating_add(rows_after_filter, o.rows_after_filter);
    coarse_estimates = saturating_add(coarse_estimates, o.coarse_estimates);
    refine_candidates = saturating_add(refine_candidates, o.refine_candidates);
    fastscan_recheck_bytes = saturating_add(fastscan_recheck_bytes, o.fastscan_recheck_bytes);
    refine_code_bytes = saturating_add(refine_code_bytes, o.refine_code_bytes);
    extended_estimates = saturating_add(extended_estimates, o.extended_estimates);
    heap_pushes = saturating_add(heap_pushes, o.heap_pushes);
    fastscan_blocks = saturating_add(fastscan_blocks, o.fastscan_blocks);
    lut_blocks = saturating_add(lut_blocks, o.lut_blocks);
    prescans = saturating_add(prescans, o.prescans);
    parallel_list_scans = saturating_add(parallel_list_scans, o.parallel_list_scans);
}

void IVFRQSearchStats::count_prescan() noexcept { prescans = saturating_add(prescans, 1); }

void IVFRQSearchStats::count_parallel_lists(uint64_t lists) noexcept {
    parallel_list_scans = saturating_add(parallel_list_scans, lists);
}

namespace {

// Whether a distance enters the heap now: strictly below the heap's
// threshold (a NaN never does); nothing enters a heap of capacity 0.
inline bool passes(const TopKHeap& heap, float distance) noexcept {
    return heap.k() != 0 && heap.threshold() > distance;
}

}  // namespace

void scan_blocked_list(const RQReadList& list, const RaBitQuantizer& quantizer, const RQQueryContext& ctx,
                       const RowIdFilter* filter, TopKHeap& heap, float q_term, float q_norm,
                       IVFRQSearchStats& stats, size_t limit) {
    const std::span<const uint8_t> factors(reinterpret_cast<const uint8_t*>(list.factors.data()),
                                           list.factors.size() * sizeof(float));
    scan_blocked_rows(list.ids, list.codes(), factors, quantizer, ctx, filter, heap, q_term, q_norm, stats, limit);
}

void scan_blocked_rows(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       std::span<const uint8_t> factor_bytes, const RaBitQuantizer& quantizer,
                       const RQQueryContext& ctx, const RowIdFilter* filter, TopKHeap& heap, float q_term,
                       float q_norm, IVFRQSearchStats& stats, size_t limit) {
    const size_t rows = std::min(limit, row_ids.size());
    if (rows == 0) return;
    const size_t bits = quantizer.bits;
    const size_t p = quantizer.plane_size;
    const size_t fields = fmtv::factor_fields(bits);
    TD_ASSERT(codes.size() / (bits * p) >= rows && factor_bytes.size() / (4 * fields) >= rows, "IVF-RQ list too short");
    TD_ASSERT(ctx.byte_lut.size() >= p * 256, "IVF-RQ query context too short");
    const float* lut = ctx.byte_lut.data();
    // Factors are used where they lie when they are f32-aligned (the store's
    // batched reads); otherwise each block's are copied out first.
    const bool factors_aligned = reinterpret_cast<uintptr_t>(factor_bytes.data()) % alignof(float) == 0;
    float fac_copy[5 * 32];

    const float t = static_cast<float>((1u << bits) - 1) * 0.5f;
    const float w0 = static_cast<float>(1u << (bits - 1));
    const float half_sum = 0.5f * ctx.query_sum;
    const float t_sum = t * ctx.query_sum;
    const bool fastscan = rq_scan_uses_fastscan(quantizer, filter);
    TD_ASSERT(!fastscan || ctx.fastscan_lut.size() >= p * 32, "IVF-RQ query context has no FastScan tables");

    float est[32];
    float acc[32];
    float exact[32];
    bool selected[32];
    uint8_t chosen[32];
    for (size_t s = 0; s < rows; s += 32) {
        const size_t n = std::min<size_t>(32, rows - s);
        stats.rows_scanned = saturating_add(stats.rows_scanned, n);
        const uint8_t* block = codes.data() + s * bits * p;
        const float* fac = fac_copy;
        if (factors_aligned) {
            fac = reinterpret_cast<const float*>(factor_bytes.data()) + s * fields;
        } else {
            std::memcpy(fac_copy, factor_bytes.data() + 4 * s * fields, 4 * n * fields);
        }
        const int64_t* ids = row_ids.data() + s;
        bool approximate = false;
        size_t m = 0;
        if (fastscan && n == 32) {
            quantizer.fastscan_coarse_block(ctx, std::span<const uint8_t>(block, 32 * p), est);
            stats.fastscan_blocks = saturating_add(stats.fastscan_blocks, 1);
            approximate = true;
            for (size_t j = 0; j < n; ++j) selected[j] = true;
            m = n;
        } else {
            stats.lut_blocks = saturating_add(stats.lut_blocks, 1);
            for (size_t j = 0; j < n; ++j) {
                selected[j] = filter == nullptr || filter->contains(ids[j]);
                est[j] = 0.0f;
                m += selected[j] ? 1 : 0;
            }
            if (m == n) {
                // Every row selected: the same sums without a test per byte.
                rabitq::byte_table_block_sums(lut, block, p, n, est);
            } else {
                for (size_t c = 0; c < p; ++c) {
                    const float* row = lut + 256 * c;
                    const uint8_t* b = block + c * n;
                    for (size_t j = 0; j < n; ++j) {
                        if (selected[j]) est[j] += row[b[j]];
                    }
                }
            }
        }
        stats.rows_after_filter = saturating_add(stats.rows_after_filter, m);
        stats.coarse_estimates = saturating_add(stats.coarse_estimates, m);
        if (m == 0) continue;

        const float* bin_add = fac;
        const float* bin_rescale = fac + n;
        if (bits == 1) {
            for (size_t j = 0; j < n; ++j) {
                if (!selected[j]) continue;
                const float distance = (est[j] - half_sum) * bin_rescale[j] + (bin_add[j] + q_term);
                if (passes(heap, distance)) {
                    stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
                    heap.push(ids[j], distance);
                }
            }
            continue;
        }

        const float* bin_error = fac + 2 * n;
        const float* ex_add = fac + 3 * n;
        const float* ex_rescale = fac + 4 * n;
        size_t candidates = 0;
        for (size_t j = 0; j < n; ++j) {
            if (!selected[j]) continue;
            float lower = ((est[j] - half_sum) * bin_rescale[j] + (bin_add[j] + q_term)) - bin_error[j] * q_norm;
            if (approximate) lower -= std::fabs(bin_rescale[j]) * ctx.lut_error_bound;
            if (passes(heap, lower)) chosen[candidates++] = static_cast<uint8_t>(j);
        }
        stats.refine_candidates = saturating_add(stats.refine_candidates, candidates);
        stats.refine_code_bytes =
            saturating_add(stats.refine_code_bytes, saturating_mul(candidates, saturating_mul(bits - 1, p)));
        if (candidates == 0) continue;

        for (size_t j = 0; j < n; ++j) acc[j] = est[j] * w0;
        // Many candidates: every row of the block is summed by the block
        // kernels (each row's terms in the order of the loops below, so the
        // chosen rows get the same bits); the others' sums go unused.
        const bool whole_block = 2 * candidates >= n && n >= 8;
        if (whole_block) {
            if (approximate) {
                rabitq::byte_table_block_sums(lut, block, p, n, exact);
                for (size_t j = 0; j < n; ++j) exact[j] *= w0;
            }
            for (size_t b = 1; b < bits; ++b) {
                const float w = static_cast<float>(1u << (bits - 1 - b));
                const uint8_t* plane = block + b * n * p;
                rabitq::byte_table_block_add(lut, plane, p, n, w, acc);
                if (approximate) rabitq::byte_table_block_add(lut, plane, p, n, w, exact);
            }
        } else if (approximate) {
            // The exact sum a table block would have computed, carried beside
            // the approximate one: its sign-plane part summed from the byte
            // tables, then the same plane terms in the same order as acc, so
            // each plane byte is looked up once for both.
            for (size_t i = 0; i < candidates; ++i) exact[chosen[i]] = 0.0f;
            for (size_t c = 0; c < p; ++c) {
                const float* row = lut + 256 * c;
                const uint8_t* sb = block + c * n;
                for (size_t i = 0; i < candidates; ++i) {
                    const size_t j = chosen[i];
                    exact[j] += row[sb[j]];
                }
            }
            for (size_t i = 0; i < candidates; ++i) exact[chosen[i]] *= w0;
            for (size_t b = 1; b < bits; ++b) {
                const float w = static_cast<float>(1u << (bits - 1 - b));
                const uint8_t* plane = block + b * n * p;
                for (size_t c = 0; c < p; ++c) {
                    const float* row = lut + 256 * c;
                    const uint8_t* pb = plane + c * n;
                    for (size_t i = 0; i < candidates; ++i) {
                        const size_t j = chosen[i];
                        const float term = row[pb[j]] * w;
                        acc[j] += term;
                        exact[j] += term;
                    }
                }
            }
        } else {
            for (size_t b = 1; b < bits; ++b) {
                const float w = static_cast<float>(1u << (bits - 1 - b));
                const uint8_t* plane = block + b * n * p;
                for (size_t c = 0; c < p; ++c) {
                    const float* row = lut + 256 * c;
                    const uint8_t* pb = plane + c * n;
                    for (size_t i = 0; i < candidates; ++i) {
                        const size_t j = chosen[i];
                        acc[j] += row[pb[j]] * w;
                    }
                }
            }
        }
        for (size_t i = 0; i < candidates; ++i) {
            const size_t j = chosen[i];
            float distance = (acc[j] - t_sum) * ex_rescale[j] + (ex_add[j] + q_term);
            if (approximate) {
                if (heap.k() == 0) continue;
                if (!passes(heap, distance - std::fabs(ex_rescale[j]) * w0 * ctx.lut_error_bound)) continue;
                // The exact recomputation (carried above), so both paths
                // offer the same distance for the same row.
                stats.fastscan_recheck_bytes = saturating_add(stats.fastscan_recheck_bytes, p);
                stats.refine_code_bytes = saturating_add(stats.refine_code_bytes, saturating_mul(bits - 1, p));
                distance = (exact[j] - t_sum) * ex_rescale[j] + (ex_add[j] + q_term);
            }
            stats.extended_estimates = saturating_add(stats.extended_estimates, 1);
            if (passes(heap, distance)) {
                stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
                heap.push(ids[j], distance);
            }
        }
    }
}

}  // namespace tavren::ivfrq_io
