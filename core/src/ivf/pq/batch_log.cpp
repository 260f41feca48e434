/*
 * Builds the IVF-PQ batch search's two log lines and sorts each scanned payload's work into sparse
 * or dense scoring. The environment flags are looked up at each call. record_scan_work adds rows,
 * matches and per-query code counts into a BatchTiming with saturating sums. timing_line prints
 * those counters and phase times. reuse_line prints the per-query table decision with readable
 * mode and metric names.
 */
#include "ivf/pq/batch_log.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/numeric.hpp"

namespace tavren::ivf::pq {

bool timing_enabled() noexcept { return base::logging::env_flag_present(kTimingVariable); }
bool reuse_enabled() noexcept { return base::logging::env_flag_present(kReuseVariable); }

namespace {

// Metric 0 prints l2, 1 prints inner_product, and any other value prints cosine.
const char* metric_text(uint32_t metric) noexcept {
    switch (metric) {
        case 0: return "l2";
        case 1: return "inner_product";
        default: return "cosine";
    }
}

// Mode 0 prints Off, 1 prints On, and any other value prints Auto.
const char* mode_text(uint32_t mode) noexcept {
    switch (mode) {
        case 0: return "Off";
        case 1: return "On";
        default: return "Auto";
    }
}

}  // namespace

void BatchTiming::record_scan_work(uint64_t rows, std::optional<uint64_t> matched, uint64_t queries,
                                   size_t nbits) noexcept {
    // g is the number of rows actually scored: the matches under a filter, or every row without
    // one.
    const uint64_t g = matched ? *matched : rows;
    unique_list_rows = saturating_add(unique_list_rows, rows);
    matched_rows = saturating_add(matched_rows, g);
    // The nominal code count uses g for both paths, while actual_pq_codes_evaluated below charges
    // dense pairs for every row.
    pq_codes_evaluated = saturating_add(pq_codes_evaluated, saturating_mul(g, queries));
    // With no queries or no matches, the totals still grow but no pair is classed.
    if (queries == 0 || g == 0) return;
    // For example, 800 rows with 100 matches and 3 queries gives 800 >= 800, so the payload is
    // sparse, adding 3 pairs and 300 codes. With 101 matches, 800 < 808, so it is dense and adds
    // 2400 codes. Unfiltered payloads and 4-bit codes are always dense.
    if (matched && nbits != 4 && rows >= saturating_mul(8, g)) {
        sparse_query_list_pairs = saturating_add(sparse_query_list_pairs, queries);
        actual_pq_codes_evaluated = saturating_add(actual_pq_codes_evaluated, saturating_mul(g, queries));
    } else {
        dense_query_list_pairs = saturating_add(dense_query_list_pairs, queries);
        actual_pq_codes_evaluated = saturating_add(actual_pq_codes_evaluated, saturating_mul(rows, queries));
    }
}

std::string timing_line(const BatchTiming& t, size_t nq, size_t nprobe, size_t nbits, size_t k, bool filtered) {
    fmt::memory_buffer buf;
    buf.reserve(256);
    fmt::format_to(std::back_inserter(buf),
                   "[tavren-dadiza] ivfpq_batch_timing nq={} nprobe={} pq_bits={} topk={} unique_lists={} "
                   "unique_list_rows={} query_list_pairs={} pq_codes_evaluated={} sparse_query_list_pairs={} "
                   "dense_query_list_pairs={} actual_pq_codes_evaluated={} matched_rows={} read_calls={} "
                   "requested_bytes={} queries_below_k={} min_hits_per_query={} filtered={} ",
                   nq, nprobe, nbits, k, t.unique_lists, t.unique_list_rows, t.query_list_pairs, t.pq_codes_evaluated,
                   t.sparse_query_list_pairs, t.dense_query_list_pairs, t.actual_pq_codes_evaluated, t.matched_rows,
                   t.read_calls, t.requested_bytes, t.queries_below_k, t.min_hits_per_query,
                   filtered ? "true" : "false");
    // Appends to the same buffer; the first part ends in a space that separates it from total_ms.
    fmt::format_to(std::back_inserter(buf),
                   "total_ms={:.3f} load_ms={:.3f} preprocess_ms={:.3f} coarse_ms={:.3f} prepare_ms={:.3f} "
                   "io_read_ms={:.3f} decode_ms={:.3f} filter_ms={:.3f} scan_ms={:.3f} finalize_ms={:.3f}",
                   t.total_ms, t.load_ms, t.preprocess_ms, t.coarse_ms, t.prepare_ms, t.io_read_ms, t.decode_ms,
                   t.filter_ms, t.scan_ms, t.finalize_ms);
    return fmt::to_string(buf);
}

std::string reuse_line(uint32_t mode, bool enabled, bool used, uint32_t metric, size_t nbits, size_t nq,
                       size_t probe_end, uint64_t unique_lists, bool filtered, std::optional<uint64_t> required_bytes,
                       uint64_t budget_bytes, uint64_t tables_built) {
    // An overflowed size prints None, otherwise Some(n).
    const std::string required = required_bytes ? fmt::format("Some({})", *required_bytes) : std::string("None");
    return fmt::format(
        "[tavren-dadiza] ivfpq_batch_table_reuse strategy=non_residual_query_table mode={} enabled={} used={} "
        "metric={} pq_bits={} nq={} nprobe={} unique_lists={} filtered={} required_bytes={} budget_bytes={} "
        "tables_built={}",
        mode_text(mode), enabled ? "true" : "false", used ? "true" : "false", metric_text(metric), nbits, nq, probe_end,
        unique_lists, filtered ? "true" : "false", required, budget_bytes, tables_built);
}

}  // namespace tavren::ivf::pq
