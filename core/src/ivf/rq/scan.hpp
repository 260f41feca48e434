// The IVF-RQ list scan: a run of rows in the file's 32-row blocks (codes and
// factors) scored for one query into its heap, sign-plane estimates first
// (FastScan or the exact byte table), then the remaining planes of the rows
// whose lower bound beats the heap; and the statistics a scan counts. Pure
// functions of their arguments, the heap and the statistics they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/row_id_filter.hpp"
#include "kernels/topk.hpp"
#include "quant/rabitq.hpp"

namespace tavren::ivf::rq {

// Last-search statistics: 13 saturating counters.
struct IVFRQSearchStats {
    uint64_t query_count = 0;
    uint64_t rows_scanned = 0;
    uint64_t rows_after_filter = 0;
    uint64_t coarse_estimates = 0;
    uint64_t refine_candidates = 0;
    uint64_t fastscan_recheck_bytes = 0;
    uint64_t refine_code_bytes = 0;
    uint64_t extended_estimates = 0;
    uint64_t heap_pushes = 0;
    uint64_t fastscan_blocks = 0;
    uint64_t lut_blocks = 0;
    uint64_t prescans = 0;
    uint64_t parallel_list_scans = 0;

    // Field by field, saturating.
    void add(const IVFRQSearchStats& other) noexcept;
    // The walk's own counts: a pre-scan, and lists scanned one task each.
    void count_prescan() noexcept;
    void count_parallel_lists(uint64_t lists) noexcept;
    friend bool operator==(const IVFRQSearchStats&, const IVFRQSearchStats&) = default;
};

// Scores the first min(limit, rows) rows of one list (its row IDs, its
// blocked codes and its blocked factors as little-endian f32 bytes, at any
// alignment) for one query into its heap, with the query's terms for the list
// (their form says whether the rows' add factors count): sign-plane estimates (FastScan for
// full blocks when there is no filter, B >= 2 and D' >= 256; the exact byte
// table otherwise, a short last block taking it only for the rows whose
// FastScan sums cannot decide), then, for B >= 2, the remaining planes of the
// rows whose lower bound beats the heap's threshold. Counts into `stats`.
// Cannot fail; allocates nothing.
void scan_blocked_rows(std::span<const int64_t> ids, std::span<const uint8_t> codes, std::span<const uint8_t> factors,
                       const quant::rabitq::RaBitQuantizer& quantizer, const quant::rabitq::RQQueryContext& ctx,
                       const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap,
                       const quant::rabitq::RQQueryTerms& terms, IVFRQSearchStats& stats,
                       size_t limit = std::numeric_limits<size_t>::max());
// scan_blocked_rows into an empty heap bounded by its max_distance c (the
// ceiling), standing in for the same scan into an empty heap bounded by
// `outer` (>= c) of which only the pairs below c are kept. Returns true when
// the heap's pairs are those pairs, or would be but for ties (pairs of equal
// distance, or a full heap replacing its worst while another pair held the
// same distance: which of them stay then follows their places in the heap);
// false when a row whose distance lies below c might have been decided
// otherwise (rows whose first tests do not bound their distance; then the
// heap and the statistics do not count), which is always the case for codes
// of two bits or more scanned without the refinement bounds (a filter).
// Counts into `stats` the work of the scan as it went, not that of the
// outer one.
bool scan_blocked_rows_below(std::span<const int64_t> ids, std::span<const uint8_t> codes,
                             std::span<const uint8_t> factors, const quant::rabitq::RaBitQuantizer& quantizer,
                             const quant::rabitq::RQQueryContext& ctx, const base::row_id_filter::RowIdFilter* filter,
                             kernels::topk::TopKHeap& heap, float outer, const quant::rabitq::RQQueryTerms& terms,
                             IVFRQSearchStats& stats, size_t limit = std::numeric_limits<size_t>::max());
// Asks for the cache lines of a list's first block (its codes and factors),
// ahead of its scan.
void prefetch_first_block(std::span<const uint8_t> codes, std::span<const uint8_t> factors,
                          const quant::rabitq::RaBitQuantizer& quantizer) noexcept;
// Test-only (true): sum every candidate's remaining planes, skipping none a
// bound rules out, and take every FastScan block's running sums beside its
// exact ones, not only where the exact sum cannot decide a row's first test,
// so tests can compare the bounded scan with the full one; false restores
// both.
void disable_refine_bounds_for_testing(bool disable) noexcept;
// Test-only: the candidates this thread's scans have left unsummed so far.
uint64_t refine_skips_for_testing() noexcept;
// Test-only: the FastScan rows whose running sum this thread's scans took
// because the exact sum could not decide their first test.
uint64_t running_sums_for_testing() noexcept;
// Test-only (true): scan_blocked_rows_below vouches for nothing, so lists
// take the scan under the outer ceiling; false restores it.
void disable_ceiling_scans_for_testing(bool disable) noexcept;
// Test-only: this thread's calls of scan_blocked_rows_below so far, by
// outcome.
struct CeilingScanCounts {
    uint64_t vouched = 0;
    uint64_t refused = 0;
};
CeilingScanCounts ceiling_scans_for_testing() noexcept;
// Whether scan_blocked_rows takes the FastScan path for full blocks.
inline bool rq_scan_uses_fastscan(const quant::rabitq::RaBitQuantizer& q,
                                  const base::row_id_filter::RowIdFilter* filter) noexcept {
    return filter == nullptr && q.bits >= 2 && q.padded_dimension >= 256;
}
// Whether scan_blocked_rows reads a query's FastScan tables: for full blocks
// as above, and at any D' for the refinement bounds and the table blocks'
// sign-plane candidates.
inline bool rq_scan_uses_fastscan_tables(const quant::rabitq::RaBitQuantizer& q,
                                         const base::row_id_filter::RowIdFilter* filter) noexcept {
    return filter == nullptr && q.bits >= 2;
}

}  // namespace tavren::ivf::rq
