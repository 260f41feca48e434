// Scoring kernels of the product quantizer's transposed encoder, and the
// nearest-codeword rule every PQ encoder applies.
//
// A transposed block holds the codewords of one chunk dimension-major: w rows
// of ksub values, entry t * ksub + c being dimension t of codeword c, so that
// one vector load reads eight codewords. The score of codeword c is the
// squared distance summed dimension by dimension with fused multiply-adds,
// s = 0, then s = fma(e, e, s) with e = x[t] - T[t][c] (the first term is the
// rounded product e * e). A fused multiply-add rounds once, exactly, so the
// AVX2/FMA kernels and their scalar twin (std::fma) give the same bits and
// the same code on every processor. Preconditions are assertions; nothing
// allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavren::kernels::pq {

// The nearest-codeword rule: a running minimum from the largest finite f32
// and index 0, replaced only by a strictly smaller score. The first of equal
// minima wins, NaN is never chosen, and scores that are all NaN, +inf or the
// largest finite f32 give 0.
size_t nearest_codeword(std::span<const float> scores) noexcept;

// Which scoring kernel a chunk of a transposed codebook uses.
enum class ScoreKernel : uint8_t {
    Scalar,   // the scalar twin (no AVX2 and FMA)
    Generic,  // AVX2 and FMA: scores accumulated over all codewords one dimension at a time
    D4,       // AVX2 and FMA, width 4 and ksub a multiple of 8: eight running minima, no stored scores
    Wide,     // AVX2 and FMA, any width, ksub a multiple of 64: scores kept in registers, no stored scores
};

// The kernel for a chunk of width w with ksub codewords on this processor:
// an AVX2 kernel when cpu::fma_enabled() (AVX2 and FMA in use; the test
// switches force the scalar twin), else the twin.
ScoreKernel choose_score_kernel(size_t w, size_t ksub) noexcept;

// The index of the nearest codeword of x (w values) in the transposed block
// (at least w * ksub values), by the kernel given; `scores` is scratch of at
// least ksub floats ("assertion failed: scores.len() >= ksub" otherwise).
size_t score_argmin(ScoreKernel kernel, std::span<const float> x, std::span<const float> block, size_t ksub,
                    std::span<float> scores);

// ---- nearest codeword by the expanded distance -------------------------------

// The nearest of k codewords of width w to x (w values) by the expanded cost
// (|c|^2 + |x|^2) - (x.c + x.c), reading the codewords from a dimension-major
// block (w rows of `stride` >= k values: entry t * stride + c) and their
// squared norms from `norms` (k values). x.c has the bits of
// blas::sgemm_a_bt's element for inner dimension w (its eight lanes over the
// full blocks of eight, the pairwise lane reduction, then the tail in order),
// so the costs equal those computed from that product, zero signs aside,
// which cannot change a cost. With `clamp` a cost not greater than 0 (NaN
// included) counts as 0. The first strictly smallest cost wins and NaN never
// does; `best` receives the winning cost, the largest finite f32 when none
// beats it (the index is then 0). AVX2 when cpu::avx2_enabled(), else a
// scalar twin with the same bits. Rows of many codewords at a time make this
// much faster than a product for narrow codewords.
size_t nearest_expanded_l2(std::span<const float> x, std::span<const float> block, size_t stride, size_t k,
                           std::span<const float> norms, float xn, bool clamp, float& best);

// ---- nearest codeword with codewords skipped by their norms ----------------

// One-value codewords by value, equal values by index: `values` padded with
// +inf to whole groups of eight, each one's index, and the first value of
// each group of eight (padded with +inf to whole groups of eight). A cost of
// one value grows with the codeword's distance from the row's value, so a
// search by value starts where the row's value falls and walks outwards.
struct ValueOrder {
    size_t k = 0;  // 0: not ordered
    std::vector<float> values;
    std::vector<int32_t> ids;
    std::vector<float> firsts;
};

// Orders k one-value codewords into `out`. Returns false, leaving `out`
// unusable (k 0), without AVX2, for more than INT32_MAX codewords, or when a
// value is neither 0 nor of magnitude 2^-60 .. 2^50 (see skippable_row).
bool order_by_value(std::span<const float> values, ValueOrder& out);

// The codewords of a dimension-major block reordered by squared norm, in
// groups of eight (the last group padded with copies of the last codeword),
// with each group's smallest and largest norm (square roots, rounded
// outwards to f32).
struct SortedCodewords {
    size_t w = 0;
    size_t k = 0;
    size_t padded = 0;         // k rounded up to a multiple of 8
    std::vector<float> block;  // w rows of `padded` values
    std::vector<float> norms;
    std::vector<int32_t> ids;        // each entry's index in the caller's order
    std::vector<uint32_t> group_of;  // per codeword (caller's order): its group
    std::vector<float> low;          // per group: the smallest root norm, rounded down
    std::vector<float> high;         // per group: the largest root norm, rounded up
    double margin = 0.0;
    float margin_f = 0.0f;  // margin rounded up
    // Width 1 only, instead of the norm order above (ids, group_of, block,
    // norms, low and high stay empty or stale): the codewords by value,
    // their squared norms in that order, and the largest magnitude among them.
    ValueOrder by_value;
    std::vector<float> value_norms;
    double largest = 0.0;
};

// The relative margin by which a skip must be certain: the computed cost
// (|c|^2 + |x|^2) - (x.c + x.c) of a row of up to 8 values is at least
// (a - b)^2 - margin * (a + b)^2 for a and b the roots of the computed squared
// norms, whatever the summation orders. With no product underflowing or
// overflowing (the value range below), each computed norm and dot product of
// w <= 8 terms is off by at most about 8 units in the last place relative to
// (|x| + |c|)^2, the final sum and difference add 2 more, and using a and b
// for |x| and |c| moves (|x| - |c|)^2 by at most twice the norms' error: in
// all below (3 * 8 + 3) units (2^-24 each). This is 64 units, more than
// twice that; the bound is evaluated in double, whose rounding is far inside
// the difference.
inline constexpr double kSkipMargin = 1.0 / 262144.0;

// Fills `out` for k codewords of width w (1 to 8) from a dimension-major
// block (stride k) and their squared norms. Returns false, leaving `out`
// unusable, when skipping is not safe: no AVX2, a width past 8, or a value
// outside 0 and 2^-60 .. 2^50 in magnitude (no product may underflow or
// overflow, or the margin would not hold).
bool sort_codewords(std::span<const float> block, size_t w, size_t k, std::span<const float> norms, double margin,
                    SortedCodewords& out);

// Whether a row may use nearest_expanded_l2_skipping: every value 0 or of
// magnitude 2^-60 .. 2^50.
inline bool skippable_row(std::span<const float> x) noexcept {
    // On the magnitude's bits (sign cleared) the order is the value order,
    // NaN above infinity: one unsigned range check per value, no branch.
    constexpr uint32_t kLow = 0x21800000u;   // 2^-60
    constexpr uint32_t kHigh = 0x58800000u;  // 2^50
    static_assert(std::bit_cast<uint32_t>(0x1p-60f) == kLow && std::bit_cast<uint32_t>(0x1p50f) == kHigh);
    bool ok = true;
    for (float v : x) {
        const uint32_t m = std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu;
        ok &= (m == 0) | (m - kLow <= kHigh - kLow);
    }
    return ok;
}

// nearest_expanded_l2 (clamp off) over the sorted codewords: the group of
// codeword `hint` (a likely winner such as the row's previous label; any
// value is safe) is scored first, then only the groups whose norm bound
// does not rule them out against that group's best cost. The same index and
// cost as nearest_expanded_l2 over the caller's order: every skipped
// codeword's cost is certainly above the winner's, and equal costs go to the
// lowest index. Codewords of one value are searched by value instead (the
// hint is not needed).
size_t nearest_expanded_l2_skipping(std::span<const float> x, const SortedCodewords& sorted, float xn, size_t hint,
                                    float& best);

// nearest_expanded_l2_skipping for xn.size() rows of width sorted.w, stored
// one after the other in x, with squared norms xn; labels holds each row's
// hint on entry and its nearest codeword on return, best its cost. For at
// most kMaxSkippingRowsCodewords codewords; the same results as one call per
// row, faster: rows that need as many groups are searched side by side.
inline constexpr size_t kMaxSkippingRowsCodewords = 512;
void nearest_expanded_l2_skipping_rows(std::span<const float> x, const SortedCodewords& sorted,
                                       std::span<const float> xn, std::span<size_t> labels, std::span<float> best);

// ---- nearest codeword by direct differences ----------------------------------

// The nearest of k codewords of width w to x (w values) by the direct squared
// distance, s = 0 then s += e * e (a product, then a sum) for e = x[t] -
// codeword[t] in dimension order (the bits of distance::fvec_l2sqr_batch for
// rows of fewer than four values), with the nearest-codeword rule. The
// codewords are read from a dimension-major block (w rows of k values). AVX2
// for w of 1 to 3 when cpu::avx2_enabled(), else a scalar twin with the
// same bits.
size_t nearest_l2_direct(std::span<const float> x, std::span<const float> block, size_t k);

// nearest_l2_direct for one value x over one-value codewords ordered by
// order_by_value: the same index, from the two codewords around x and those
// equal to them in cost. (x - c)^2 rounded never falls as c moves away from
// x, so nothing farther can win. For x 0 or of magnitude 2^-60 .. 2^50
// (skippable_row), where every cost is finite.
size_t nearest_l2_direct_by_value(float x, const ValueOrder& order);

}  // namespace tavren::kernels::pq
