#include "ivf/rq/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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

// The heap's threshold as the scan tests it, read once and again after each
// push (nothing else changes it): a distance passes when it is strictly below
// (a NaN never does); nothing passes for a heap of capacity 0.
struct Threshold {
    explicit Threshold(const TopKHeap& heap) noexcept : heap_(heap) { refresh(); }
    void refresh() noexcept { value_ = heap_.threshold(); }
    bool passes(float distance) const noexcept { return open_ && value_ > distance; }

private:
    const TopKHeap& heap_;
    bool open_ = heap_.k() != 0;
    float value_ = 0.0f;
};

// What every block of one scan shares.
struct ScanSetup {
    size_t bits = 0;
    size_t p = 0;  // plane size
    size_t fields = 0;
    const float* lut = nullptr;  // the query's byte tables
    float t = 0.0f;              // (2^B - 1) / 2
    float w0 = 0.0f;             // 2^(B - 1), the sign plane's weight
    float half_sum = 0.0f;
    float t_sum = 0.0f;
    float lut_error_bound = 0.0f;
    float q_term = 0.0f;
    float q_norm = 0.0f;
    bool fastscan = false;
};

// One block of n rows: its codes (plane by plane), IDs and factor fields,
// and the per-row work of its steps (fixed arrays: a scan allocates nothing).
struct Block {
    const uint8_t* codes = nullptr;
    const int64_t* ids = nullptr;
    const float* bin_add = nullptr;
    const float* bin_rescale = nullptr;
    const float* bin_error = nullptr;
    const float* ex_add = nullptr;
    const float* ex_rescale = nullptr;
    size_t n = 0;
    bool approximate = false;  // sign-plane estimates from FastScan
    float est[32];
    float acc[32];
    float exact[32];  // the exact sums of an approximate block's candidates
    bool selected[32];
    uint8_t chosen[32];
    size_t candidates = 0;
};

// The block's factor fields, where they lie when the section is f32-aligned,
// else copied into `copy` (5 x 32 floats).
void locate_factors(Block& b, std::span<const uint8_t> factor_bytes, size_t start, size_t fields, float* copy) {
    const float* fac = copy;
    if (reinterpret_cast<uintptr_t>(factor_bytes.data()) % alignof(float) == 0) {
        fac = reinterpret_cast<const float*>(factor_bytes.data()) + start * fields;
    } else {
        std::memcpy(copy, factor_bytes.data() + 4 * start * fields, 4 * b.n * fields);
    }
    b.bin_add = fac;
    b.bin_rescale = fac + b.n;
    if (fields > 2) {
        b.bin_error = fac + 2 * b.n;
        b.ex_add = fac + 3 * b.n;
        b.ex_rescale = fac + 4 * b.n;
    }
}

// Sign-plane estimates: FastScan for a full block when allowed (every row
// selected, estimates approximate), else the exact byte-table sums of the rows
// the filter keeps. Returns the number of selected rows.
size_t estimate_sign_plane(const ScanSetup& s, const RaBitQuantizer& quantizer, const RQQueryContext& ctx,
                           const RowIdFilter* filter, Block& b, IVFRQSearchStats& stats) {
    const size_t n = b.n;
    if (s.fastscan && n == 32) {
        quantizer.fastscan_coarse_block(ctx, std::span<const uint8_t>(b.codes, 32 * s.p), b.est);
        stats.fastscan_blocks = saturating_add(stats.fastscan_blocks, 1);
        b.approximate = true;
        for (size_t j = 0; j < n; ++j) b.selected[j] = true;
        return n;
    }
    stats.lut_blocks = saturating_add(stats.lut_blocks, 1);
    b.approximate = false;
    size_t m = 0;
    for (size_t j = 0; j < n; ++j) {
        b.selected[j] = filter == nullptr || filter->contains(b.ids[j]);
        b.est[j] = 0.0f;
        m += b.selected[j] ? 1 : 0;
    }
    if (m == n) {
        // Every row selected: the same sums without a test per byte.
        rabitq::byte_table_block_sums(s.lut, b.codes, s.p, n, b.est);
        return m;
    }
    for (size_t c = 0; c < s.p; ++c) {
        const float* row = s.lut + 256 * c;
        const uint8_t* bytes = b.codes + c * n;
        for (size_t j = 0; j < n; ++j) {
            if (b.selected[j]) b.est[j] += row[bytes[j]];
        }
    }
    return m;
}

// One-bit codes: the sign-plane estimate is the distance.
void offer_one_bit(const ScanSetup& s, const Block& b, TopKHeap& heap, IVFRQSearchStats& stats) {
    Threshold threshold(heap);
    for (size_t j = 0; j < b.n; ++j) {
        if (!b.selected[j]) continue;
        const float distance = (b.est[j] - s.half_sum) * b.bin_rescale[j] + (b.bin_add[j] + s.q_term);
        if (threshold.passes(distance)) {
            stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
            heap.push(b.ids[j], distance);
            threshold.refresh();
        }
    }
}

// The rows whose sign-plane lower bound (less the FastScan error for an
// approximate block) beats the heap's threshold; nothing is pushed meanwhile,
// so every row meets the same threshold.
void choose_candidates(const ScanSetup& s, const TopKHeap& heap, Block& b, IVFRQSearchStats& stats) {
    const Threshold threshold(heap);
    size_t candidates = 0;
    for (size_t j = 0; j < b.n; ++j) {
        if (!b.selected[j]) continue;
        float lower =
            ((b.est[j] - s.half_sum) * b.bin_rescale[j] + (b.bin_add[j] + s.q_term)) - b.bin_error[j] * s.q_norm;
        if (b.approximate) lower -= std::fabs(b.bin_rescale[j]) * s.lut_error_bound;
        if (threshold.passes(lower)) b.chosen[candidates++] = static_cast<uint8_t>(j);
    }
    b.candidates = candidates;
    stats.refine_candidates = saturating_add(stats.refine_candidates, candidates);
    stats.refine_code_bytes =
        saturating_add(stats.refine_code_bytes, saturating_mul(candidates, saturating_mul(s.bits - 1, s.p)));
}

// Every row of the block through the block kernel (each row's terms in the
// order of the per-candidate loops, so the candidates get the same bits; the
// others' sums go unused); an approximate block's exact sums take the same
// plane terms as its approximate ones, one lookup for both. The kernel's
// waiting terms live in a buffer of the thread's, grown once.
void sum_planes_whole_block(const ScanSetup& s, Block& b) {
    thread_local std::vector<float> terms;
    const size_t need = rabitq::refine_terms(s.bits, s.p, b.n);
    if (terms.size() < need) terms.resize(need);
    rabitq::byte_table_block_refine(s.lut, b.codes, s.p, s.bits, b.n, s.w0, b.acc, b.approximate ? b.exact : nullptr,
                                    terms.data());
}

// The candidates one by one, byte position by byte position; for an
// approximate block the exact sum is carried beside the approximate one:
// its sign-plane part from the byte tables, then the same plane terms.
void sum_planes_of_candidates(const ScanSetup& s, Block& b) {
    const size_t n = b.n;
    if (b.approximate) {
        for (size_t i = 0; i < b.candidates; ++i) b.exact[b.chosen[i]] = 0.0f;
        for (size_t c = 0; c < s.p; ++c) {
            const float* row = s.lut + 256 * c;
            const uint8_t* bytes = b.codes + c * n;
            for (size_t i = 0; i < b.candidates; ++i) {
                const size_t j = b.chosen[i];
                b.exact[j] += row[bytes[j]];
            }
        }
        for (size_t i = 0; i < b.candidates; ++i) b.exact[b.chosen[i]] *= s.w0;
    }
    for (size_t bit = 1; bit < s.bits; ++bit) {
        const float w = static_cast<float>(1u << (s.bits - 1 - bit));
        const uint8_t* plane = b.codes + bit * n * s.p;
        for (size_t c = 0; c < s.p; ++c) {
            const float* row = s.lut + 256 * c;
            const uint8_t* bytes = plane + c * n;
            for (size_t i = 0; i < b.candidates; ++i) {
                const size_t j = b.chosen[i];
                const float term = row[bytes[j]] * w;
                b.acc[j] += term;
                if (b.approximate) b.exact[j] += term;
            }
        }
    }
}

// Full-precision estimates of the candidates, offered in row order. An
// approximate block's row must first pass with its FastScan error allowed
// for; it is then offered with its exact sum, the distance a table block
// gives the same row.
void offer_refined(const ScanSetup& s, const Block& b, TopKHeap& heap, IVFRQSearchStats& stats) {
    Threshold threshold(heap);
    for (size_t i = 0; i < b.candidates; ++i) {
        const size_t j = b.chosen[i];
        float distance = (b.acc[j] - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
        if (b.approximate) {
            if (!threshold.passes(distance - std::fabs(b.ex_rescale[j]) * s.w0 * s.lut_error_bound)) continue;
            stats.fastscan_recheck_bytes = saturating_add(stats.fastscan_recheck_bytes, s.p);
            stats.refine_code_bytes = saturating_add(stats.refine_code_bytes, saturating_mul(s.bits - 1, s.p));
            distance = (b.exact[j] - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
        }
        stats.extended_estimates = saturating_add(stats.extended_estimates, 1);
        if (threshold.passes(distance)) {
            stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
            heap.push(b.ids[j], distance);
            threshold.refresh();
        }
    }
}

}  // namespace

void scan_blocked_rows(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       std::span<const uint8_t> factor_bytes, const RaBitQuantizer& quantizer,
                       const RQQueryContext& ctx, const RowIdFilter* filter, TopKHeap& heap, float q_term, float q_norm,
                       IVFRQSearchStats& stats, size_t limit) {
    const size_t rows = std::min(limit, row_ids.size());
    if (rows == 0) return;
    ScanSetup s;
    s.bits = quantizer.bits;
    s.p = quantizer.plane_size;
    s.fields = fmtv::factor_fields(s.bits);
    TD_ASSERT(codes.size() / (s.bits * s.p) >= rows && factor_bytes.size() / (4 * s.fields) >= rows,
              "IVF-RQ list too short");
    TD_ASSERT(ctx.byte_lut.size() >= s.p * 256, "IVF-RQ query context too short");
    s.lut = ctx.byte_lut.data();
    s.t = static_cast<float>((1u << s.bits) - 1) * 0.5f;
    s.w0 = static_cast<float>(1u << (s.bits - 1));
    s.half_sum = 0.5f * ctx.query_sum;
    s.t_sum = s.t * ctx.query_sum;
    s.lut_error_bound = ctx.lut_error_bound;
    s.q_term = q_term;
    s.q_norm = q_norm;
    s.fastscan = rq_scan_uses_fastscan(quantizer, filter);
    TD_ASSERT(!s.fastscan || ctx.fastscan_lut.size() >= s.p * 32, "IVF-RQ query context has no FastScan tables");

    Block b;
    float factor_copy[5 * 32];
    for (size_t start = 0; start < rows; start += 32) {
        b.n = std::min<size_t>(32, rows - start);
        stats.rows_scanned = saturating_add(stats.rows_scanned, b.n);
        b.codes = codes.data() + start * s.bits * s.p;
        b.ids = row_ids.data() + start;
        locate_factors(b, factor_bytes, start, s.fields, factor_copy);
        const size_t m = estimate_sign_plane(s, quantizer, ctx, filter, b, stats);
        stats.rows_after_filter = saturating_add(stats.rows_after_filter, m);
        stats.coarse_estimates = saturating_add(stats.coarse_estimates, m);
        if (m == 0) continue;
        if (s.bits == 1) {
            offer_one_bit(s, b, heap, stats);
            continue;
        }
        choose_candidates(s, heap, b, stats);
        if (b.candidates == 0) continue;
        for (size_t j = 0; j < b.n; ++j) b.acc[j] = b.est[j] * s.w0;
        // Many candidates: the block kernels over every row.
        if (2 * b.candidates >= b.n && b.n >= 8) {
            sum_planes_whole_block(s, b);
        } else {
            sum_planes_of_candidates(s, b);
        }
        offer_refined(s, b, heap, stats);
    }
}

}  // namespace tavren::ivfrq_io
