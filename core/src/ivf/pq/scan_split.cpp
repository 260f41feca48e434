/*
 * Builds the split path's tables and combines them into the per-pair distance tables that a pair
 * would otherwise build from its residual: a stable f64 table per list (2 <C_j, y> + |y|^2), an
 * ephemeral one per query (<q_j, y>) and |q_j - C_j|^2 per sub-quantizer. The sum stable + |q_j -
 * C_j|^2 - 2 ephemeral expands |q_j - C_j - y|^2. split_tables decides per read group through
 * group_splits, caches the norms and the transposed codebook on the scanner, and fills the stable
 * tables in parallel. score_split_tile is the batch-block form, working a tile of sub-quantizers
 * at a time.
 */
#include "ivf/pq/scan_split.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "ivf/pq/scan_terms.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

namespace {

// Lists of at least this many rows combine each split pair's whole table
// rows (256 entries a sub-quantizer) rather than the entries their codes
// select one by one.
constexpr size_t kSplitWholeRows = 144;
// Shorter lists compute the stable terms of only the codewords their codes
// select, not whole rows to gather from: below this many rows the selected
// codewords cost less arithmetic than the 256 of a whole row.
constexpr size_t kSplitSelectedRows = 112;

}  // namespace

std::vector<double> compute_stable_ephemeral_pq_norms(const quant::pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    const std::span<const float> book = pq.centroids();
    std::vector<double> norms(m * ksub, 0.0);
    for (size_t j = 0; j < m; ++j) {
        // Sub-quantizers may differ in width; sub-quantizer j's codewords start at off[j] * ksub
        // because each earlier one holds ksub codewords of its own width. With widths 3 and 5 and
        // ksub 256, j = 1 starts at 768 and codeword c sits at 768 + c * 5.
        const size_t w = off[j + 1] - off[j];
        const float* y = book.data() + off[j] * ksub;
        for (size_t c = 0; c < ksub; ++c) {
            double s = 0.0;
            // Products and sums in f64, in ascending dimension order, so the result does not
            // depend on the kernels.
            for (size_t t = 0; t < w; ++t)
                s = s + static_cast<double>(y[c * w + t]) * static_cast<double>(y[c * w + t]);
            norms[j * ksub + c] = s;
        }
    }
    return norms;
}

std::vector<float> transposed_codebook(const quant::pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    const std::span<const float> book = pq.centroids();
    std::vector<float> t(book.size());
    for (size_t j = 0; j < m; ++j) {
        const size_t w = off[j + 1] - off[j];
        const float* y = book.data() + off[j] * ksub;
        float* yt = t.data() + off[j] * ksub;
        for (size_t c = 0; c < ksub; ++c) {
            // Codeword-major y[c * w + d] becomes dimension-major yt[d * ksub + c] inside the same
            // block, so one dimension's values of consecutive codewords are adjacent.
            for (size_t d = 0; d < w; ++d) yt[d * ksub + c] = y[c * w + d];
        }
    }
    return t;
}

// out[j * ksub + c] = <v_j, y(j, c)> in f64.
void dot_table(std::span<const float> v, const quant::pq::ProductQuantizer& pq, std::span<const float> book_t,
               std::vector<double>& out) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    // book_t must be the transposed form of this codebook; only its size is compared.
    check_len(pq.centroids().size(), book_t.size());
    out.resize(m * ksub);
    for (size_t j = 0; j < m; ++j) {
        kernels::ivfpq_scan::dot_rows_f64(v.data() + off[j], book_t.data() + off[j] * ksub, off[j + 1] - off[j], ksub,
                                          out.data() + j * ksub);
    }
}

void list_table(std::span<const float> centroid, const quant::pq::ProductQuantizer& pq, std::span<const float> book_t,
                std::span<const double> norms, std::vector<double>& out) {
    check_len(static_cast<uint64_t>(pq.m()) * pq.ksub(), norms.size());
    dot_table(centroid, pq, book_t, out);
    // Doubling by addition is exact in floating point, so this equals 2 <C_j, y> + |y|^2.
    for (size_t i = 0; i < out.size(); ++i) out[i] = (out[i] + out[i]) + norms[i];
}

void fill_stable_ephemeral_list_table(std::span<const float> centroid, size_t d, const quant::pq::ProductQuantizer& pq,
                                      std::span<const double> norms, std::vector<double>& out) {
    check_len(d, centroid.size());
    // Transposes the codebook on every call; the group path instead passes its cached book_t_ to
    // list_table.
    list_table(centroid, pq, transposed_codebook(pq), norms, out);
}

void fill_stable_ephemeral_query_table(std::span<const float> query, size_t d, const quant::pq::ProductQuantizer& pq,
                                       std::vector<double>& out) {
    check_len(d, query.size());
    dot_table(query, pq, transposed_codebook(pq), out);
}

void combine_stable_ephemeral_tables(std::span<const double> stable, std::span<const double> ephemeral,
                                     std::span<const float> query, std::span<const float> centroid,
                                     const quant::pq::ProductQuantizer& pq, std::vector<float>& out) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    check_len(static_cast<uint64_t>(m) * ksub, stable.size());
    check_len(static_cast<uint64_t>(m) * ksub, ephemeral.size());
    check_len(off.back(), query.size());
    check_len(off.back(), centroid.size());
    out.resize(m * ksub);
    for (size_t j = 0; j < m; ++j) {
        // r = |q_j - C_j|^2 over sub-quantizer j's own dimensions, the only part of the expansion
        // that needs both the query and the list.
        double r = 0.0;
        for (size_t t = off[j]; t < off[j + 1]; ++t) {
            const double diff = static_cast<double>(query[t]) - static_cast<double>(centroid[t]);
            r += diff * diff;
        }
        kernels::ivfpq_scan::combine_rows_f64(stable.data() + j * ksub, ephemeral.data() + j * ksub, r, ksub,
                                              out.data() + j * ksub);
    }
}

// dsub = d / m and the fixed stride of 256 assume equal widths and ksub 256, which split_blocks
// requires. A list's codes are sub-quantizer-major, one byte per row: sub-quantizer j's codes
// start at l.codes + j * l.rows. Lists of 144 rows or more take whole rows, those from 112 to 143
// gather from a whole stable row, and shorter ones compute stable terms only for the codewords
// their codes select.
void PqScanner::score_split_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                                 size_t j0, size_t count) const {
    // The list's stable rows (s + s) + |y|^2, s = <C_j, y(j, c)> in f64,
    // once for all its pairs of the block; then each pair's squared
    // residuals and combined entries from its query's ephemeral rows. A long
    // list combines each pair's whole rows, in order, and adds them as table
    // rows: its codes select nearly every entry anyway. A short one combines
    // only the entries its codes select, from its rows' stable terms.
    ScanScratch& s = scratch();
    const size_t d = index_.d;
    const size_t dsub = d / index_.m;
    const size_t tile = kTermsTile;
    const quant::pq::TransposedCodebook& yt = index_.pq->transposed_codebook();
    const float* centroid = index_.centroids.data() + l.list * d;
    const bool whole = l.rows >= kSplitWholeRows;
    std::array<const double*, kTermsTile> g_of{};
    std::array<const double*, kTermsTile> eph_of{};
    std::array<const float*, kTermsTile> rows_of{};
    std::array<double, kTermsTile> r_sq{};
    for (size_t t = 0; t < count; ++t) {
        const size_t j = j0 + t;
        const float* c_j = centroid + j * dsub;
        const float* y_j = yt.values.data() + j * yt.stride;
        const double* norms_j = norms_.data() + j * 256;
        // Such a list's g64 holds one value per row for each tile position, indexed t * l.rows.
        if (!whole && l.rows < kSplitSelectedRows) {
            double* g = s.g64.data() + t * l.rows;
            const float* book_j = index_.pq->centroids().data() + index_.pq->chunk_offsets()[j] * 256;
            kernels::ivfpq_scan::stable_terms_f64(c_j, y_j, book_j, dsub, norms_j, l.codes + j * l.rows, l.rows, g);
            g_of[t] = g;
            continue;
        }
        double* st = s.stable_rows.data() + t * 256;
        kernels::ivfpq_scan::stable_row_f64(c_j, y_j, dsub, 256, norms_j, st);
        // The stable row serves as g_of[t]; row_tables receives each pair's combined row before it
        // is added.
        if (whole) {
            g_of[t] = st;
            rows_of[t] = s.row_tables.data() + t * 256;
            continue;
        }
        double* g = s.g64.data() + t * l.rows;
        kernels::ivfpq_scan::gather_f64_row(st, l.codes + j * l.rows, l.rows, g);
        g_of[t] = g;
    }
    const float* chunk_centroid = centroid + j0 * dsub;
    for (uint32_t e : own) {
        const TermsPair& p = pairs[e];
        // The block query's values, starting at the tile's first sub-quantizer j0.
        const float* q = s.split_values[p.query].data() + j0 * dsub;
        kernels::ivfpq_scan::split_residuals(q, chunk_centroid, dsub, count, r_sq.data());
        // Ephemeral rows are laid out per block query, then tile position, then 256 entries.
        for (size_t t = 0; t < count; ++t) eph_of[t] = s.eph_rows.data() + (p.query * tile + t) * 256;
        if (whole) {
            for (size_t t = 0; t < count; ++t) {
                kernels::ivfpq_scan::combine_rows_f64(g_of[t], eph_of[t], r_sq[t], 256, s.row_tables.data() + t * 256);
            }
            // row_tables is rewritten for each pair before this add, so pairs must be handled one
            // at a time. j0 == 0 marks a pair's first tile to the kernel.
            kernels::ivfpq_scan::add_table_tile(rows_of.data(), count, j0 == 0, l.codes + j0 * l.rows, l.rows, 0.0f,
                                                p.out);
        } else {
            kernels::ivfpq_scan::add_split_tile(g_of.data(), eph_of.data(), r_sq.data(), count, j0 == 0,
                                                l.codes + j0 * l.rows, l.rows, p.out);
        }
    }
}

bool PqScanner::split_blocks() const noexcept {
    // The tiled split needs batch mode, split reuse enabled, paying tiles and 8-bit codes with 256
    // codewords, matching the 256-entry rows above.
    return batch_ && reuse_.split && tiles_pay() && index_.nbits == 8 && index_.ksub == 256;
}

bool PqScanner::group_splits(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    // The split, judged for this group: G active lists, P_g probes of them
    // from the range's start over A_g queries; its tables (G stable, one
    // ephemeral per task alive at once, the norms) must fit the budget.
    if (!reuse_.split) return false;
    const size_t n = rows.views.size();
    const size_t nq = g.queries.size();
    uint64_t active_lists = 0;
    for (size_t j = 0; j < n; ++j) active_lists += rows.active(j) ? 1 : 0;
    uint64_t pairs = 0;
    uint64_t active_queries = 0;
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        uint64_t own = 0;
        // Only probes from probe_start count. slot_of_ maps a list to its position in this group,
        // or kNoSlot when the list is outside it.
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t j = slot_of_[probed[r]];
            own += j != kNoSlot && rows.active(j) ? 1 : 0;
        }
        pairs = saturating_add(pairs, own);
        active_queries += own > 0 ? 1 : 0;
    }
    const uint64_t threads = std::max<size_t>(base::pool::current_num_threads(), 1);
    // Tables alive at once: one stable table per active list, one ephemeral table per worker,
    // limited by the active queries, plus one for the norms.
    std::optional<uint64_t> tables = checked_add(active_lists, std::min(threads, active_queries));
    if (tables) tables = checked_add(*tables, 1);
    std::optional<uint64_t> bytes = tables;
    if (bytes) bytes = checked_mul(*bytes, index_.m);
    if (bytes) bytes = checked_mul(*bytes, index_.ksub);
    // Any overflow leaves bytes empty, so the group does not fit. With 10 active lists, 8 threads,
    // 20 active queries, m 16 and ksub 256: 19 * 16 * 256 * 8 = 622,592 bytes.
    if (bytes) bytes = checked_mul(*bytes, sizeof(double));
    const bool fits = bytes && *bytes <= reuse_.budget_bytes;
    // Under auto, the pairs must be at least twice the tables built; 10 lists and 20 queries need
    // 60 pairs.
    const bool pays = !reuse_.split_auto || pairs >= saturating_mul(saturating_add(active_lists, active_queries), 2);
    return active_lists != 0 && fits && pays;
}

// An empty result means the group does not split. An inactive list keeps an empty table, which the
// callers read as no split for that pair.
std::vector<std::vector<double>> PqScanner::split_tables(const search::GroupWork<Query, TopKHeap>& g,
                                                         const GroupRows& rows) const {
    std::vector<std::vector<double>> stable;
    if (!group_splits(g, rows)) return stable;
    // Filled lazily on the first split and kept on the scanner, so later groups reuse them.
    if (norms_.empty()) norms_ = compute_stable_ephemeral_pq_norms(*index_.pq);
    if (book_t_.empty()) book_t_ = transposed_codebook(*index_.pq);
    const std::span<const lists::ListView> views = rows.views;
    stable.resize(views.size());
    base::pool::parallel_for_each_index(views.size(), [&](size_t j) {
        if (!rows.active(j)) return;
        const size_t d = index_.d;
        list_table(index_.centroids.subspan(views[j].list * d, d), *index_.pq, book_t_, norms_, stable[j]);
    });
    // Records that the split path was taken.
    split_used_ = true;
    return stable;
}

}  // namespace tavren::ivf::pq
