#include "ivf/rq/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/prefetch.hpp"
#include "ivf/rq/format.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::rq {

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
    explicit Threshold(const kernels::topk::TopKHeap& heap) noexcept : heap_(heap) { refresh(); }
    void refresh() noexcept { value_ = heap_.threshold(); }
    bool passes(float distance) const noexcept { return open_ && value_ > distance; }
    // The heap's threshold itself.
    float value() const noexcept { return value_; }

private:
    const kernels::topk::TopKHeap& heap_;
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
    // The rows' add factors count (the residual form of the terms).
    bool with_add = true;
    bool fastscan = false;
    // Candidates provably out of the heap are not summed (RefineBounds).
    bool bounds = false;
    double bound_fixed = 0.0;   // the part of a row's allowance alike for all rows
    double bound_per_s0 = 0.0;  // the part in proportion to |est x w0|
    // How far a plane's FastScan sum may lie from its byte-table sum in f32
    // (fastscan_spreads).
    double table_spread = 0.0;
    // A FastScan block's running sum from the estimate is taken from the
    // exact sum where that decides its test (see pretest_from_exact).
    bool pretest_from_exact = false;
    double pretest_fixed = 0.0;  // the allowance alike for all rows
    double pretest_per = 0.0;    // the part in proportion to |est w0| + |T w0|
    // A scan under a ceiling (scan_blocked_rows_below): the heap's own
    // ceiling, and the ceiling of the heap whose pairs below it this scan
    // must reproduce (see "Scans under a ceiling" below).
    bool below = false;
    float ceiling = 0.0f;
    float outer = 0.0f;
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
    // A short block scored as a table block, its sign-plane estimates from
    // FastScan: each row's table sums are taken only where they can matter
    // (see pick_table_candidates), its exact sum then comes with the
    // remaining planes' (in `exact`).
    bool sign_fastscan = false;
    bool bounded = false;  // the candidates have their bounds (lower)
    float est[32];
    float acc[32];
    float exact[32];    // the exact sums of an approximate block's candidates
    float sign_w0[32];  // their sign-plane table sums times w0
    bool selected[32];
    uint8_t chosen[32];
    size_t candidates = 0;
    // The candidates whose sums are taken before the offers (all of them
    // without bounds), and which rows have their sums.
    uint8_t summed_rows[32];
    size_t summed = 0;
    bool has_sums[32];
    double lower[32];  // a lower bound of each candidate's compared value
    // The FastScan sums of the planes after the sign plane (plane b + 1's at
    // 32 b), once taken for the block.
    float plane_sums[32 * 7];
    bool has_plane_sums = false;
    // Under a ceiling: the rows a scan under the outer ceiling might have
    // decided otherwise, unless their distance is not below this scan's
    // ceiling (see "Scans under a ceiling").
    uint8_t doubts[32];
    size_t doubt_count = 0;
    // Candidates left unsummed by this scan, added to the thread's count at
    // its end (a thread-local access per candidate cost a call in the
    // shared library).
    uint64_t skips = 0;
    uint64_t running_sums = 0;  // likewise, the running sums taken
};

// The add factors of a scan whose terms leave them out: every estimate then
// adds 0 + q_term, which is q_term exactly, on every path that reads them.
constexpr float kNoAdds[32] = {};

// The block's factor fields, where they lie when the section is f32-aligned,
// else copied into `copy` (5 x 32 floats); the add fields zero without them.
void locate_factors(Block& b, std::span<const uint8_t> factor_bytes, size_t start, size_t fields, bool with_add,
                    float* copy) {
    const float* fac = copy;
    if (reinterpret_cast<uintptr_t>(factor_bytes.data()) % alignof(float) == 0) {
        fac = reinterpret_cast<const float*>(factor_bytes.data()) + start * fields;
    } else {
        std::memcpy(copy, factor_bytes.data() + 4 * start * fields, 4 * b.n * fields);
    }
    b.bin_add = with_add ? fac : kNoAdds;
    b.bin_rescale = fac + b.n;
    if (fields > 2) {
        b.bin_error = fac + 2 * b.n;
        b.ex_add = with_add ? fac + 3 * b.n : kNoAdds;
        b.ex_rescale = fac + 4 * b.n;
    }
}

// Sign-plane estimates: FastScan for a full block when allowed (every row
// selected, estimates approximate), else the exact byte-table sums of the rows
// the filter keeps. Returns the number of selected rows.
size_t estimate_sign_plane(const ScanSetup& s, const quant::rabitq::RaBitQuantizer& quantizer,
                           const quant::rabitq::RQQueryContext& ctx, const base::row_id_filter::RowIdFilter* filter,
                           Block& b, IVFRQSearchStats& stats) {
    const size_t n = b.n;
    b.sign_fastscan = false;
    if (s.fastscan && n == 32) {
        quantizer.fastscan_coarse_block(ctx, std::span<const uint8_t>(b.codes, 32 * s.p), b.est);
        stats.fastscan_blocks = saturating_add(stats.fastscan_blocks, 1);
        b.approximate = true;
        for (size_t j = 0; j < n; ++j) b.selected[j] = true;
        return n;
    }
    stats.lut_blocks = saturating_add(stats.lut_blocks, 1);
    b.approximate = false;
    if (s.fastscan && s.bounds) {
        // A short block without a filter: nearly every row turns out a
        // candidate that the bounds then rule out, so its table sums are
        // taken only for the rows that need them.
        quant::rabitq::fastscan_rows(ctx, s.p, b.codes, n, s.bits * s.p * n, b.est);
        b.sign_fastscan = true;
        for (size_t j = 0; j < n; ++j) b.selected[j] = true;
        return n;
    }
    if (filter == nullptr) {
        for (size_t j = 0; j < n; ++j) b.selected[j] = true;
        quant::rabitq::byte_table_block_sums(s.lut, b.codes, s.p, n, b.est);
        return n;
    }
    size_t m = 0;
    for (size_t j = 0; j < n; ++j) {
        b.selected[j] = filter == nullptr || filter->contains(b.ids[j]);
        b.est[j] = 0.0f;
        m += b.selected[j] ? 1 : 0;
    }
    if (m == n) {
        // Every row selected: the same sums without a test per byte.
        quant::rabitq::byte_table_block_sums(s.lut, b.codes, s.p, n, b.est);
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
void offer_one_bit(const ScanSetup& s, const Block& b, kernels::topk::TopKHeap& heap, IVFRQSearchStats& stats) {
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

// The rows whose sign-plane table bound lies below `threshold` (none
// unless `open`), in row order, into `chosen_rows` (see below).
size_t pick_table_candidates(const ScanSetup& s, Block& b, bool open, float threshold, uint8_t* chosen_rows);
// Under a ceiling, the doubtful rows of a sign_fastscan block beginning with
// the heap not full (see "Scans under a ceiling").
void note_outer_table_doubts(const ScanSetup& s, Block& b);

// The rows whose sign-plane lower bound (less the FastScan error for an
// approximate block) beats the heap's threshold; nothing is pushed meanwhile,
// so every row meets the same threshold. Under a ceiling, with the heap not
// full, also the rows whose bound lies at or above it but below the outer
// ceiling, as doubtful.
template <bool Below>
void choose_candidates(const ScanSetup& s, const kernels::topk::TopKHeap& heap, Block& b, IVFRQSearchStats& stats) {
    const Threshold threshold(heap);
    size_t candidates = 0;
    b.doubt_count = 0;
    const bool doubts = Below && heap.len() < heap.k();
    if (b.sign_fastscan) {
        candidates = pick_table_candidates(s, b, heap.k() != 0, threshold.value(), b.chosen);
        b.candidates = candidates;
        if (doubts) note_outer_table_doubts(s, b);
    } else {
        // Every row's bound first, then the rows that pass, without a branch
        // per row: at D' = 128 a row passes or fails about as often.
        float lower[32];
        for (size_t j = 0; j < b.n; ++j) {
            lower[j] =
                ((b.est[j] - s.half_sum) * b.bin_rescale[j] + (b.bin_add[j] + s.q_term)) - b.bin_error[j] * s.q_norm;
        }
        if (b.approximate) {
            for (size_t j = 0; j < b.n; ++j) lower[j] -= std::fabs(b.bin_rescale[j]) * s.lut_error_bound;
        }
        for (size_t j = 0; j < b.n; ++j) {
            b.chosen[candidates] = static_cast<uint8_t>(j);
            candidates += b.selected[j] && threshold.passes(lower[j]) ? 1 : 0;
        }
        if (doubts) {
            size_t count = 0;
            for (size_t j = 0; j < b.n; ++j) {
                b.doubts[count] = static_cast<uint8_t>(j);
                count += b.selected[j] && !threshold.passes(lower[j]) && s.outer > lower[j] ? 1 : 0;
            }
            b.doubt_count = count;
        }
    }
    b.candidates = candidates;
    stats.refine_candidates = saturating_add(stats.refine_candidates, candidates);
    stats.refine_code_bytes =
        saturating_add(stats.refine_code_bytes, saturating_mul(candidates, saturating_mul(s.bits - 1, s.p)));
}

// The listed rows' planes, each row's additions those of the block kernel:
// a table block's running sums; a FastScan or sign_fastscan block's exact
// sums alone (a FastScan block's running sum is taken where its test needs
// it, see offer_refined).
void sum_planes_of_rows(const ScanSetup& s, Block& b, const uint8_t* rows, size_t count) {
    if (b.approximate && !s.pretest_from_exact) {
        quant::rabitq::byte_table_rows_refine(s.lut, b.codes, s.p, s.bits, b.n, rows, count, s.w0, b.acc, b.exact);
    } else if (b.approximate || b.sign_fastscan) {
        quant::rabitq::byte_table_rows_exact(s.lut, b.codes, s.p, s.bits, b.n, rows, count, s.w0, b.exact, b.sign_w0);
    } else {
        quant::rabitq::byte_table_rows_refine(s.lut, b.codes, s.p, s.bits, b.n, rows, count, s.w0, b.acc, nullptr);
    }
    for (size_t i = 0; i < count; ++i) b.has_sums[rows[i]] = true;
}

// ---- Refinement bounds ------------------------------------------------------
//
// A candidate's remaining planes cost (B - 1) x p table lookups; most
// candidates then fail the heap's threshold. Their sums are skipped when a
// rigorous lower bound L of the value the threshold test compares already
// fails it: the value would not pass, so nothing that the heap, the later
// rows or the statistics see changes, and results keep every bit.
//
// L comes from the FastScan sums F_b of planes b = 1 .. B - 1 (the query's
// 8-bit tables apply to any plane: each selects coordinates by its bits).
// With p byte positions, u = 2^-24 the unit roundoff, E = lut_error_bound,
// w_b = 2^(B-1-b), w0 = 2^(B-1) and Q >= (1 + 8u) x sum |q| (every table
// sum of a plane is at most Q in size):
//  - the scan's sum acc = fl(est w0 + plane terms in order), N = 1 + (B-1)p
//    rounded additions, lies within 1.01 N u (|est w0| + (w0 - 1) Q) of the
//    real sum est w0 + sum_b w_b R_b, R_b the real sum of plane b's table
//    entries;
//  - |F_b - R_b| <= S_R of fastscan_spreads (below): how far a FastScan sum
//    may lie from the real sum of the byte-table entries it stands for;
//  - so acc lies in [X - D, X + D], X = est w0 + sum_b w_b F_b (in double,
//    whose own rounding the margins below cover), D the sum of the above
//    with the weights sum_b w_b = w0 - 1;
//  - the distance fl(fl(fl(acc - t_sum) r) + a), r = ex_rescale and
//    a = fl(ex_add + q_term) as the scan computes it, is at least the
//    smallest real value over that interval less 4u of the magnitudes it
//    passes through (three roundings, each within u of its result; every
//    step is monotone, so an overflow only rounds away from the bound);
//  - for a FastScan block the compared value is fl(distance -
//    fl(fl(|r| w0) E)): subtract |r| w0 E (1 + 3u), then 2u of the result.
// A NaN or infinite L bounds nothing (the row is summed). A skipped row
// is one whose value is NaN or >= L >= the threshold: it fails the strict
// test either way. Subnormal results add at most 2^-150 per rounding,
// covered by an absolute 1e-30.
constexpr double kUnitRoundoff = 5.9604644775390625e-8;  // 2^-24
constexpr double kTiny = 1e-30;

std::atomic<bool> g_bounds_disabled{false};
thread_local uint64_t t_skips = 0;
thread_local uint64_t t_running_sums = 0;
std::atomic<bool> g_ceilings_disabled{false};
thread_local uint64_t t_ceiling_scans[2] = {0, 0};  // refused, vouched

// Q of the argument above: at least (1 + 8u) x sum |q|, the largest size of
// a plane's table sum. The f32 sum of |q| in index order is within 1.01 P u
// of the real one.
double table_sum_limit(const quant::rabitq::RQQueryContext& ctx, size_t padded_dimension) noexcept {
    const double u = kUnitRoundoff;
    const double pd = static_cast<double>(padded_dimension);
    return static_cast<double>(ctx.query_abs_sum) * (1.0 + 2.0 * pd * u) * (1.0 + 8.0 * u);
}

// How far a FastScan sum F of one plane (p byte positions, G = 2 p groups
// of four coordinates) may lie from what it stands for, for any bits of the
// plane. The context's E (lut_error_bound) is the table error plus an
// allowance of 16 u for the f32 sums, which the sum of the G group minima
// (lut_offset) can exceed with many groups: a same-signed sum of G terms
// drifts by up to (G - 1) u of its size. So, from the real sum T of the
// selected coordinates:
//  - the group tables' entries, each at most three roundings from their real
//    sums, are within 3.01 u of the coordinates' magnitudes;
//  - each group's measured error e_g, three roundings of its own, hides at
//    most u (2.03 x 255 delta + 1.02 |min_g|), and their f32 sum lut_err <= E
//    at most 1.01 G u of it;
//  - the minima are all <= 0, so their sum's size is that of |lut_offset|,
//    within 1.02 G u of it; f32(S) delta and the final addition add at most
//    2.01 u x 255 G delta and u |F|;
// |F - T| <= E (1 + 1.02 (G + 1) u) + u (5.1 x 255 G delta + (1.02 G + 2.1)
// |lut_offset| + 3.1 sum |q|), taken here with larger factors (E_real).
// The real sum R of the byte-table entries F stands for is within 7.1 u Q of
// T (each entry seven roundings from its coordinates), and their f32 sum in
// byte order within 1.02 p u Q of R. Where E_real is the smaller, the 1.0625
// E the scan has always allowed is kept: same rows skipped, same work.
struct FastScanSpreads {
    double real;   // |F - R|
    double table;  // |F - fl(sum of the entries in byte order)|
};
FastScanSpreads fastscan_spreads(const quant::rabitq::RQQueryContext& ctx, size_t p, double q_max) noexcept {
    const double u = kUnitRoundoff;
    const double pp = static_cast<double>(p);
    const double groups = 2.0 * pp;
    const double e = static_cast<double>(ctx.lut_error_bound);
    const double e_real = e * (1.0 + 2.0 * (groups + 1.0) * u) +
                          u * (6.0 * 255.0 * groups * static_cast<double>(ctx.lut_delta) +
                               (2.0 * groups + 3.0) * std::fabs(static_cast<double>(ctx.lut_offset)) + 4.0 * q_max) +
                          kTiny;
    return {std::max(1.0625 * e + 1.01 * pp * u * q_max, e_real + 7.1 * u * q_max),
            std::max(1.0625 * e, e_real + (1.02 * pp + 7.1) * u * q_max)};
}

void setup_bounds(ScanSetup& s, const quant::rabitq::RQQueryContext& ctx, size_t padded_dimension) {
    s.bounds = s.bits >= 2 && ctx.fastscan_lut.size() >= s.p * 32 && !g_bounds_disabled.load(std::memory_order_relaxed);
    if (!s.bounds) return;
    const double u = kUnitRoundoff;
    const double p = static_cast<double>(s.p);
    const double n_adds = 1.0 + static_cast<double>(s.bits - 1) * p;
    const double q_max = table_sum_limit(ctx, padded_dimension);
    const double weights = static_cast<double>(s.w0) - 1.0;
    const FastScanSpreads spreads = fastscan_spreads(ctx, s.p, q_max);
    s.table_spread = spreads.table;
    s.bound_fixed = weights * spreads.real + 1.01 * n_adds * u * weights * q_max + kTiny;
    s.bound_per_s0 = 1.01 * n_adds * u;
    if (!std::isfinite(s.bound_fixed) || !std::isfinite(s.table_spread) || !std::isfinite(s.lut_error_bound)) {
        s.bounds = false;
    }
}

// ---- A FastScan block's first test from the exact sum ------------------------
//
// A FastScan block's row is first tested with the distance of its running
// sum acc (from the estimate est) less the FastScan error; only a row that
// passes is offered with its exact sum, and counted. Both sums add the same
// terms tau in the same order, acc from a0 = est w0 and the exact sum from
// e0 = T w0 (T the sign plane's table sum), N - 1 = (B - 1) p rounded
// additions each: so acc lies within 1.01 N u (|a0| + |e0| + 2 (w0 - 1) Q)
// of exact + (a0 - e0) (sum |tau| <= (w0 - 1) Q, see above), plus the
// double rounding of that centre, covered by 1e-12 of the magnitudes. The
// test's value is a monotone function of acc (fl(x - t_sum), times r, plus
// a, less a constant; each rounding monotone), so when the f32 ends of that
// interval, rounded outwards, give the same outcome and neither a NaN, every
// acc inside gives it too: the running sum is then not taken. Otherwise
// (rarely: rows within rounding of the threshold) it is, and the test runs
// on it as it would without the pre-test, so outcomes and statistics keep
// every bit.

void setup_pretest(ScanSetup& s, const quant::rabitq::RQQueryContext& ctx, size_t padded_dimension) {
    s.pretest_from_exact = s.fastscan && s.bits >= 2 && !g_bounds_disabled.load(std::memory_order_relaxed);
    if (!s.pretest_from_exact) return;
    const double n_adds = 1.0 + static_cast<double>(s.bits - 1) * static_cast<double>(s.p);
    s.pretest_per = 1.01 * n_adds * kUnitRoundoff;
    s.pretest_fixed =
        s.pretest_per * 2.0 * (static_cast<double>(s.w0) - 1.0) * table_sum_limit(ctx, padded_dimension) + kTiny;
    if (!std::isfinite(s.pretest_fixed)) s.pretest_from_exact = false;
}

// The value a FastScan block's row is first tested with, from its running
// sum: its distance less the FastScan error.
float pretest_value(const ScanSetup& s, const Block& b, size_t j, float acc) noexcept {
    const float distance = (acc - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
    return distance - std::fabs(b.ex_rescale[j]) * s.w0 * s.lut_error_bound;
}

// The largest f32 at or below x, and the smallest at or above it.
float f32_down(double x) noexcept {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
float f32_up(double x) noexcept {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The first test of a FastScan block's row j, whose exact sum is taken:
// 1 passes, 0 fails, -1 when the exact sum cannot decide it (see above).
int pretest_from_exact(const ScanSetup& s, const Block& b, size_t j, const Threshold& threshold) noexcept {
    const double a0 = static_cast<double>(b.acc[j]);  // est w0, where the running sum would start
    const double e0 = static_cast<double>(b.sign_w0[j]);
    const double exact = static_cast<double>(b.exact[j]);
    const double scale = std::fabs(a0) + std::fabs(e0);
    const double centre = exact + (a0 - e0);
    const double spread = s.pretest_fixed + s.pretest_per * scale + 1e-12 * (std::fabs(exact) + scale);
    // Far from overflow, so the bound holds and the ends are finite f32.
    if (!(scale + spread < 1e37) || !(std::fabs(centre) < 1e37)) return -1;
    const float lo = pretest_value(s, b, j, f32_down(centre - spread));
    const float hi = pretest_value(s, b, j, f32_up(centre + spread));
    if (std::isnan(lo) || std::isnan(hi)) return -1;
    const bool lo_passes = threshold.passes(lo);
    return lo_passes == threshold.passes(hi) ? (lo_passes ? 1 : 0) : -1;
}

// Whether a FastScan block's row j passes its first test, its running sum
// taken only where the exact sum cannot decide.
bool passes_pretest(const ScanSetup& s, Block& b, size_t j, const Threshold& threshold) {
    if (s.pretest_from_exact) {
        const int decided = pretest_from_exact(s, b, j, threshold);
        if (decided >= 0) return decided == 1;
        const uint8_t row = static_cast<uint8_t>(j);
        quant::rabitq::byte_table_rows_refine(s.lut, b.codes, s.p, s.bits, b.n, &row, 1, s.w0, b.acc, nullptr);
        ++b.running_sums;
    }
    return threshold.passes(pretest_value(s, b, j, b.acc[j]));
}

// The sign-plane table sum of row j of a block, in the order of
// byte_table_block_sums.
float table_sum_of_row(const ScanSetup& s, const Block& b, size_t j) noexcept {
    float sum = 0.0f;
    for (size_t c = 0; c < s.p; ++c) sum += s.lut[256 * c + b.codes[c * b.n + j]];
    return sum;
}

// The candidates a table block would choose, from the FastScan sums of a
// sign_fastscan block. The table sum T of a row lies within S_T (the table
// spread of fastscan_spreads) of its FastScan sum F, and the compared value
// fl(fl(fl(fl(T - h) r) + a) - e) (a = fl(bin_add + q_term), e =
// fl(bin_error q_norm)) is monotone in T, within 4u of the magnitudes it
// passes through of the real one: so a row whose value over all of [F -
// S_T, F + S_T], widened by 5u of those magnitudes, lies below the
// threshold is a candidate, one whose value lies at or above it is not, and
// only a row in between has its table sum taken and tested as a table block
// tests it. NaN or infinite interval ends decide nothing.
size_t pick_table_candidates(const ScanSetup& s, Block& b, bool open, float threshold, uint8_t* chosen_rows) {
    if (!open) return 0;
    const double limit = static_cast<double>(threshold);
    const double u = kUnitRoundoff;
    const double spread = s.table_spread;
    const double half = static_cast<double>(s.half_sum);
    // Every row's interval first, without a branch per row (whether a row
    // is in, out or undecided follows no pattern a predictor learns): 1 in,
    // 0 out, 2 undecided. Then the rows in order, a table sum only for the
    // undecided, about one row in twenty.
    uint8_t verdict[32];
    for (size_t j = 0; j < b.n; ++j) {
        const double f = static_cast<double>(b.est[j]);
        const double r = static_cast<double>(b.bin_rescale[j]);
        const float a_f = b.bin_add[j] + s.q_term;
        const float e_f = b.bin_error[j] * s.q_norm;
        const double a = static_cast<double>(a_f) - static_cast<double>(e_f);
        const double lo = (f - spread) - half;
        const double hi = (f + spread) - half;
        const double least = r >= 0.0 ? lo * r : hi * r;
        const double most = r >= 0.0 ? hi * r : lo * r;
        const double margin = 5.0 * u *
                                  (std::max(std::fabs(lo), std::fabs(hi)) * std::fabs(r) +
                                   std::fabs(static_cast<double>(a_f)) + std::fabs(static_cast<double>(e_f))) +
                              kTiny;
        // in and out exclude each other (most >= least, margin >= 0; a NaN
        // makes both false): 2 - in - 2 out without a branch.
        const int in = most + a + margin < limit ? 1 : 0;
        const int out = least + a - margin >= limit ? 1 : 0;
        verdict[j] = static_cast<uint8_t>(2 - in - 2 * out);
    }
    size_t candidates = 0;
    for (size_t j = 0; j < b.n; ++j) {
        bool chosen = verdict[j] == 1;
        if (verdict[j] == 2) {
            const float a_f = b.bin_add[j] + s.q_term;
            const float e_f = b.bin_error[j] * s.q_norm;
            const float lower = ((table_sum_of_row(s, b, j) - s.half_sum) * b.bin_rescale[j] + a_f) - e_f;
            chosen = threshold > lower;
        }
        chosen_rows[candidates] = static_cast<uint8_t>(j);
        candidates += chosen ? 1 : 0;
    }
    return candidates;
}

// L of every candidate (see above); -infinity where it bounds nothing.
// Taken for every row of the block, without a branch, which costs less than
// picking the candidates out (the other rows' values are never read).
void take_plane_sums(const ScanSetup& s, const quant::rabitq::RQQueryContext& ctx, Block& b) {
    const size_t plane = b.n * s.p;
    quant::rabitq::fastscan_plane_rows(ctx, s.p, b.codes + plane, b.n, s.bits - 1, (s.bits - 1) * plane, b.plane_sums);
    b.has_plane_sums = true;
}

// The refinement bound's terms of a scan; `from_table_sums`: the block's
// sums start from the table sum, within the table spread of the FastScan
// one, so w0 times that spread more either way.
quant::rabitq::RefineBoundTerms refine_terms(const ScanSetup& s, bool from_table_sums, bool approximate) noexcept {
    quant::rabitq::RefineBoundTerms t;
    t.w0 = static_cast<double>(s.w0);
    t.t_sum = static_cast<double>(s.t_sum);
    t.lut_error = static_cast<double>(s.lut_error_bound);
    t.fixed = s.bound_fixed;
    t.per_s0 = s.bound_per_s0;
    t.sign_spread = from_table_sums ? t.w0 * s.table_spread : 0.0;
    t.q_term = s.q_term;
    t.approximate = approximate;
    return t;
}

void bound_candidates(const ScanSetup& s, const quant::rabitq::RQQueryContext& ctx, Block& b) {
    take_plane_sums(s, ctx, b);
    const quant::rabitq::RefineBoundTerms t = refine_terms(s, b.sign_fastscan, b.approximate);
    quant::rabitq::refine_lower_bounds(b.est, b.plane_sums, s.bits, b.ex_rescale, b.ex_add, t, b.n, b.lower);
}

// Whether a candidate's compared value provably fails a threshold test
// against `threshold` (the heap's, as Threshold reads it).
bool provably_out(double lower, float threshold) noexcept { return lower >= static_cast<double>(threshold); }

// Before any sums of a block: where each row's running sum starts.
void reset_sums(const ScanSetup& s, Block& b) noexcept {
    for (size_t j = 0; j < b.n; ++j) {
        b.acc[j] = b.est[j] * s.w0;
        b.has_sums[j] = false;
    }
}

// Before the offers: each candidate's bound, when the threshold is already
// finite (a heap that fills up within the block leaves its first rows
// unbounded anyway) and there are more candidates than one batch of sums
// takes.
void prepare_candidates(const ScanSetup& s, const quant::rabitq::RQQueryContext& ctx,
                        const kernels::topk::TopKHeap& heap, Block& b) {
    reset_sums(s, b);
    // Eight candidates or fewer are one batch of sums, cheaper than the
    // planes' FastScan.
    const bool finite = heap.threshold() < std::numeric_limits<float>::infinity();
    b.bounded = s.bounds && b.candidates > 8 && finite;
    if (b.bounded) {
        bound_candidates(s, ctx, b);
        return;
    }
    for (size_t i = 0; i < b.candidates; ++i) b.lower[b.chosen[i]] = -std::numeric_limits<double>::infinity();
}

// The sums of candidate `from` (not provably out) and of the next ones that
// the current threshold cannot rule out either; in a bounded block at most
// as many as the heap still needs to fill up while it is not full: once it
// is, the threshold falls and bounds rule out more. A block without bounds
// (the one that fills the heap, mostly) sums all its candidates at once:
// split, its rows would take two batches for the same sums. Rows are summed
// in as few batches as that allows (a row's sum is a chain of dependent
// additions; a batch runs several chains side by side), only the listed
// ones, in local sums: they cost less than the gathering block kernel, which
// sums every row of the block, even for all 32 rows.
void sum_from(const ScanSetup& s, const kernels::topk::TopKHeap& heap, Block& b, size_t from) {
    const float threshold = heap.threshold();
    const size_t cap = b.bounded && heap.len() < heap.k() ? heap.k() - heap.len() : 32;
    b.summed = 0;
    for (size_t i = from; i < b.candidates && b.summed < cap; ++i) {
        const size_t j = b.chosen[i];
        if (b.has_sums[j] || provably_out(b.lower[j], threshold)) continue;
        b.summed_rows[b.summed++] = static_cast<uint8_t>(j);
    }
    sum_planes_of_rows(s, b, b.summed_rows, b.summed);
}

// Under a ceiling, a FastScan block's candidate j that fails its first test
// while the heap is not full: its test value need not bound its distance.
void note_doubt(const ScanSetup& s, const kernels::topk::TopKHeap& heap, Block& b, size_t j) noexcept {
    if (s.below && heap.len() < heap.k()) b.doubts[b.doubt_count++] = static_cast<uint8_t>(j);
}

// Full-precision estimates of the candidates, offered in row order. An
// approximate block's row must first pass with its FastScan error allowed
// for; it is then offered with its exact sum, the distance a table block
// gives the same row. A row provably out at the current threshold is not
// summed (a table block's row still counts as estimated).
void offer_summed_table_block(const ScanSetup& s, Block& b, kernels::topk::TopKHeap& heap, IVFRQSearchStats& stats);

void offer_refined(const ScanSetup& s, Block& b, kernels::topk::TopKHeap& heap, IVFRQSearchStats& stats) {
    if (!b.approximate && !b.sign_fastscan) return offer_summed_table_block(s, b, heap, stats);
    Threshold threshold(heap);
    for (size_t i = 0; i < b.candidates; ++i) {
        const size_t j = b.chosen[i];
        if (!b.has_sums[j]) {
            if (provably_out(b.lower[j], threshold.value())) {
                ++b.skips;
                if (!b.approximate) stats.extended_estimates = saturating_add(stats.extended_estimates, 1);
                // Out by its running sum, which need not bound its exact one.
                if (b.approximate) note_doubt(s, heap, b, j);
                continue;
            }
            sum_from(s, heap, b, i);
        }
        // A FastScan block's row must first pass with its running sum; the
        // exact sums (a sign_fastscan block's are the table block's) give
        // the distance.
        if (b.approximate) {
            if (!passes_pretest(s, b, j, threshold)) {
                note_doubt(s, heap, b, j);
                continue;
            }
            stats.fastscan_recheck_bytes = saturating_add(stats.fastscan_recheck_bytes, s.p);
            stats.refine_code_bytes = saturating_add(stats.refine_code_bytes, saturating_mul(s.bits - 1, s.p));
        }
        const float sum = b.approximate || b.sign_fastscan ? b.exact[j] : b.acc[j];
        const float distance = (sum - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
        stats.extended_estimates = saturating_add(stats.extended_estimates, 1);
        if (threshold.passes(distance)) {
            stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
            heap.push(b.ids[j], distance);
            threshold.refresh();
        }
    }
}

// offer_refined for a table block: the candidates that are not provably out
// at the block's first threshold (all of them without bounds: a block has
// candidates only when that threshold is above -infinity) are summed in one
// batch, every row's distance is taken at once, and only the rows below that
// threshold, which only falls as rows are pushed, are tested in order. A row
// left out would not have passed, so heaps and statistics are those of the
// offers one by one.
void offer_summed_table_block(const ScanSetup& s, Block& b, kernels::topk::TopKHeap& heap, IVFRQSearchStats& stats) {
    Threshold threshold(heap);
    uint8_t open[32];
    size_t count = 0;
    for (size_t i = 0; i < b.candidates; ++i) {
        const size_t j = b.chosen[i];
        open[count] = static_cast<uint8_t>(j);
        count += provably_out(b.lower[j], threshold.value()) ? 0 : 1;
    }
    b.skips += b.candidates - count;
    sum_planes_of_rows(s, b, open, count);
    float distance[32];
    for (size_t j = 0; j < b.n; ++j) distance[j] = (b.acc[j] - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
    stats.extended_estimates = saturating_add(stats.extended_estimates, b.candidates);
    size_t passing = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t j = open[i];
        open[passing] = static_cast<uint8_t>(j);
        passing += threshold.passes(distance[j]) ? 1 : 0;
    }
    for (size_t i = 0; i < passing; ++i) {
        const size_t j = open[i];
        if (threshold.passes(distance[j])) {
            stats.heap_pushes = saturating_add(stats.heap_pushes, 1);
            heap.push(b.ids[j], distance[j]);
            threshold.refresh();
        }
    }
}

// ---- Scans under a ceiling --------------------------------------------------
//
// A lone query's list on the pool is defined by a scan into an empty heap of
// k bounded by an outer ceiling B, of which only the pairs below a lower
// ceiling c <= B count (the merge refuses the rest). Scanning into a heap
// bounded by c instead is cheaper: its threshold is c, not the list's own
// k-th distance, until k rows lie below c. It gives the same pairs below c
// unless a row decided by a test on another value than its distance goes
// another way, which is checked here.
//
// A row j enters a heap with threshold T(t) (T at its offer, T(s) at its
// block's start; a threshold only falls) when v1_j < T(s), v2_j < T(t) and
// d_j < T(t): v1 the sign-plane bound, v2 a FastScan block's first test
// value (-inf for other blocks; a bound that rules a row out stands for the
// value it bounds, rigorously), d the distance. A heap's threshold is its
// ceiling until it holds k pairs, then the k-th smallest distance it took.
// Let P_B and P_c be the rows the two scans took so far, and suppose P_c is
// P_B's rows below c (true at the start). Then T_c = min(T_B, c): with k of
// P_B below c both hold those and have one k-th distance, below c;
// otherwise T_c = c and T_B >= c. At the next row:
//  - d >= c: the c scan refuses it (d >= c >= T_c), and P_B's rows below c
//    do not change;
//  - d < c: the c scan takes it when v1 < min(T_B(s), c) and v2, d <
//    min(T_B(t), c); the outer scan when v1 < T_B(s) and v2, d < T_B(t).
//    These differ only if v1 >= c or v2 >= c while the outer scan passes
//    them, so only while T_B > c, that is while the c heap is not full;
//    and the outer scan passes them only below T_B <= B.
// So the pairs below c agree (heaps hold the k smallest they took; ties,
// which placement decides, are the caller's to check) unless some row with
// d < c has, while the c heap is not full, c <= v1 < B or, having passed
// its first test, v2 >= c. Such rows are the doubtful ones: those whose v1
// lies in [T(s), B) of a block that begins with the heap not full, and a
// FastScan block's candidates that fail their first test while it is not
// full (a sign_fastscan or table block's second test is d itself). Each is
// cleared when a rigorous lower bound of its distance (the refinement bound
// of the compared value of a table block; a FastScan block's sums start
// from the table sum, within the table spread of its FastScan sum, as a
// sign_fastscan block's do) is at or above c, else when its distance,
// computed as the outer scan would, is not below c; otherwise the scan
// cannot vouch for its pairs. Without the FastScan tables (a filter) or
// the bounds there is nothing cheap to clear a row with: such a scan
// vouches for nothing.

// The doubtful rows of a sign_fastscan block beginning with the heap not
// full (its threshold is the ceiling), after its candidates are chosen:
// those that would be candidates below the outer ceiling.
void note_outer_table_doubts(const ScanSetup& s, Block& b) {
    uint8_t outer[32];
    const size_t m = pick_table_candidates(s, b, true, s.outer, outer);
    // Both lists ascend, and the candidates are among the outer rows (a
    // lower limit passes fewer rows).
    size_t at = 0;
    for (size_t i = 0; i < m; ++i) {
        const uint8_t j = outer[i];
        while (at < b.candidates && b.chosen[at] < j) ++at;
        if (at < b.candidates && b.chosen[at] == j) continue;
        b.doubts[b.doubt_count++] = j;
    }
}

// Whether no doubtful row of the block has a distance below the ceiling.
bool clear_doubts(const ScanSetup& s, const quant::rabitq::RQQueryContext& ctx, Block& b) {
    // A table or sign_fastscan block's bounds, once taken (for every row),
    // are these.
    double own[32];
    const double* lower = b.lower;
    if (b.approximate || !b.bounded) {
        if (!b.has_plane_sums) take_plane_sums(s, ctx, b);
        const quant::rabitq::RefineBoundTerms t = refine_terms(s, b.approximate || b.sign_fastscan, false);
        quant::rabitq::refine_lower_bounds(b.est, b.plane_sums, s.bits, b.ex_rescale, b.ex_add, t, b.n, own);
        lower = own;
    }
    uint8_t open[32];
    uint8_t unsummed[32];
    size_t count = 0;
    size_t needed = 0;
    for (size_t i = 0; i < b.doubt_count; ++i) {
        const size_t j = b.doubts[i];
        if (provably_out(lower[j], s.ceiling)) continue;
        open[count++] = static_cast<uint8_t>(j);
        if (!b.has_sums[j]) unsummed[needed++] = static_cast<uint8_t>(j);
    }
    sum_planes_of_rows(s, b, unsummed, needed);
    for (size_t i = 0; i < count; ++i) {
        const size_t j = open[i];
        const float sum = b.approximate || b.sign_fastscan ? b.exact[j] : b.acc[j];
        const float distance = (sum - s.t_sum) * b.ex_rescale[j] + (b.ex_add[j] + s.q_term);
        if (s.ceiling > distance) return false;
    }
    return true;
}

}  // namespace

void prefetch_first_block(std::span<const uint8_t> codes, std::span<const uint8_t> factors,
                          const quant::rabitq::RaBitQuantizer& quantizer) noexcept {
    const size_t block_codes = 32 * quantizer.bits * quantizer.plane_size;
    prefetch_bytes(codes.data(), std::min(codes.size(), block_codes));
    prefetch_bytes(factors.data(), std::min(factors.size(), 32 * 4 * factor_fields(quantizer.bits)));
}

void disable_refine_bounds_for_testing(bool disable) noexcept {
    g_bounds_disabled.store(disable, std::memory_order_relaxed);
}

uint64_t refine_skips_for_testing() noexcept { return t_skips; }

uint64_t running_sums_for_testing() noexcept { return t_running_sums; }

void disable_ceiling_scans_for_testing(bool disable) noexcept {
    g_ceilings_disabled.store(disable, std::memory_order_relaxed);
}

CeilingScanCounts ceiling_scans_for_testing() noexcept { return {t_ceiling_scans[1], t_ceiling_scans[0]}; }

namespace {

// scan_blocked_rows, or under a ceiling (Below, with s.below set): then
// false as soon as a doubtful row has a distance below the ceiling.
template <bool Below>
bool scan_rows(ScanSetup& s, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
               std::span<const uint8_t> factor_bytes, const quant::rabitq::RaBitQuantizer& quantizer,
               const quant::rabitq::RQQueryContext& ctx, const base::row_id_filter::RowIdFilter* filter,
               kernels::topk::TopKHeap& heap, const quant::rabitq::RQQueryTerms& terms, IVFRQSearchStats& stats,
               size_t limit) {
    const size_t rows = std::min(limit, row_ids.size());
    if (rows == 0) return true;
    s.bits = quantizer.bits;
    s.p = quantizer.plane_size;
    s.fields = factor_fields(s.bits);
    TD_ASSERT(codes.size() / (s.bits * s.p) >= rows && factor_bytes.size() / (4 * s.fields) >= rows,
              "IVF-RQ list too short");
    TD_ASSERT(ctx.byte_lut.size() >= s.p * 256, "IVF-RQ query context too short");
    s.lut = ctx.byte_lut.data();
    s.t = static_cast<float>((1u << s.bits) - 1) * 0.5f;
    s.w0 = static_cast<float>(1u << (s.bits - 1));
    s.half_sum = 0.5f * ctx.query_sum;
    s.t_sum = s.t * ctx.query_sum;
    s.lut_error_bound = ctx.lut_error_bound;
    s.q_term = terms.q_term;
    s.q_norm = terms.q_norm;
    s.with_add = terms.residual;
    s.fastscan = rq_scan_uses_fastscan(quantizer, filter);
    TD_ASSERT(!s.fastscan || ctx.fastscan_lut.size() >= s.p * 32, "IVF-RQ query context has no FastScan tables");
    setup_bounds(s, ctx, quantizer.padded_dimension);
    setup_pretest(s, ctx, quantizer.padded_dimension);
    // One-bit codes are offered by their distance alone: nothing to doubt.
    if (Below && s.bits >= 2 && !s.bounds) return false;

    Block b;
    float factor_copy[5 * 32];
    bool vouched = true;
    for (size_t start = 0; start < rows && vouched; start += 32) {
        b.n = std::min<size_t>(32, rows - start);
        if (start + 32 < rows) {
            // The next block's codes and factors, while this one is scored: a
            // batch reads its lists long before it scans them, so they come
            // from the outer caches and the scan would wait for each line.
            const size_t next_rows = std::min<size_t>(32, rows - start - 32);
            prefetch_bytes(codes.data() + (start + 32) * s.bits * s.p, next_rows * s.bits * s.p);
            prefetch_bytes(factor_bytes.data() + (start + 32) * 4 * s.fields, next_rows * 4 * s.fields);
        }
        stats.rows_scanned = saturating_add(stats.rows_scanned, b.n);
        b.codes = codes.data() + start * s.bits * s.p;
        b.ids = row_ids.data() + start;
        locate_factors(b, factor_bytes, start, s.fields, s.with_add, factor_copy);
        const size_t m = estimate_sign_plane(s, quantizer, ctx, filter, b, stats);
        stats.rows_after_filter = saturating_add(stats.rows_after_filter, m);
        stats.coarse_estimates = saturating_add(stats.coarse_estimates, m);
        if (m == 0) continue;
        if (s.bits == 1) {
            offer_one_bit(s, b, heap, stats);
            continue;
        }
        choose_candidates<Below>(s, heap, b, stats);
        if constexpr (Below) {
            b.has_plane_sums = false;
            b.bounded = false;
            if (b.candidates == 0) {
                if (b.doubt_count == 0) continue;
                reset_sums(s, b);
            } else {
                prepare_candidates(s, ctx, heap, b);
                offer_refined(s, b, heap, stats);
            }
            if (b.doubt_count != 0) vouched = clear_doubts(s, ctx, b);
        } else {
            if (b.candidates == 0) continue;
            prepare_candidates(s, ctx, heap, b);
            offer_refined(s, b, heap, stats);
        }
    }
    if (b.skips != 0) t_skips += b.skips;
    if (b.running_sums != 0) t_running_sums += b.running_sums;
    return vouched;
}

}  // namespace

void scan_blocked_rows(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       std::span<const uint8_t> factor_bytes, const quant::rabitq::RaBitQuantizer& quantizer,
                       const quant::rabitq::RQQueryContext& ctx, const base::row_id_filter::RowIdFilter* filter,
                       kernels::topk::TopKHeap& heap, const quant::rabitq::RQQueryTerms& terms, IVFRQSearchStats& stats,
                       size_t limit) {
    ScanSetup s;
    (void)scan_rows<false>(s, row_ids, codes, factor_bytes, quantizer, ctx, filter, heap, terms, stats, limit);
}

bool scan_blocked_rows_below(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                             std::span<const uint8_t> factor_bytes, const quant::rabitq::RaBitQuantizer& quantizer,
                             const quant::rabitq::RQQueryContext& ctx, const base::row_id_filter::RowIdFilter* filter,
                             kernels::topk::TopKHeap& heap, float outer, const quant::rabitq::RQQueryTerms& terms,
                             IVFRQSearchStats& stats, size_t limit) {
    TD_ASSERT(heap.empty(), "a scan under a ceiling starts from an empty heap");
    ScanSetup s;
    s.below = true;
    s.ceiling = heap.max_distance();
    s.outer = outer;
    TD_ASSERT(!(s.outer < s.ceiling), "the outer ceiling lies at or above the heap's");
    const bool vouched =
        !g_ceilings_disabled.load(std::memory_order_relaxed) &&
        scan_rows<true>(s, row_ids, codes, factor_bytes, quantizer, ctx, filter, heap, terms, stats, limit);
    ++t_ceiling_scans[vouched ? 1 : 0];
    return vouched;
}

}  // namespace tavren::ivf::rq
