// AVX2 kernels of the scalar quantizer, private to the sq module: each may
// run only after cpu::avx2_enabled() said yes, and takes raw pointers
// whose lengths the caller has checked. None allocates; loads are unaligned.
// Bounds, encoder and distances are defined in sq_kernels_avx2.cpp, the
// scan's integer bound in sq_bound_kernels_avx2.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavren::kernels::sq {

// Weights [from, d) of a query's 8-bit copy, one at a time: w (or q * s with
// kProduct) times inv, rounded to the nearest integer and clamped to +-limit,
// added to the dot product with the centre codes and to the absolute sum.
// The portable copy runs it over every weight, the vector kernel over its tail.
template <bool kProduct>
inline void quantize_weights_scalar_from(const float* q, const float* s, const uint8_t* center, size_t from, size_t d,
                                         float inv, int32_t limit, int8_t* qq, int64_t& center_dot,
                                         int64_t& absolute) noexcept {
    const float lo = static_cast<float>(-limit), hi = static_cast<float>(limit);
    for (size_t j = from; j < d; ++j) {
        float w = q[j];
        if constexpr (kProduct) w = w * s[j];
        const float v = std::clamp(std::nearbyint(w * inv), lo, hi);
        const int32_t n = static_cast<int32_t>(v);
        qq[j] = static_cast<int8_t>(n);
        center_dot += static_cast<int64_t>(n) * center[j];
        absolute += n < 0 ? -n : n;
    }
}

// Folds `rows` consecutive rows of d values into mins/maxs, eight dimensions
// at a time; the d mod 8 last dimensions with the scalar rule. A bound moves
// only when the value is strictly beyond it.
void update_bounds_batch_avx2(const float* values, size_t rows, size_t d, float* mins, float* maxs) noexcept;

// Encodes the first 8 * floor(d / 8) dimensions of one row: v = ((x - c) -
// min) * scale, clamped to [0, 255] (NaN to 0), rounded half up through
// floor, stored as a byte. Returns the number of dimensions encoded; the
// caller encodes the rest with the scalar formula.
size_t encode_residual_avx2(const float* row, const float* centroid, const float* mins, const float* scales,
                            uint8_t* out, size_t d) noexcept;

// Squared L2 of n rows in 32-row blocks (the last may be partial; codes
// dimension-major inside each block) with offsets a and scales s: per row the
// sum over j ascending of (a[j] - s[j] * code)^2, four 8-lane accumulators
// per block, each row's operations those of the portable kernel. After the
// first m dimensions a block whose partial sums are all >= threshold
// (ordered: NaN is not) keeps them as its outputs. Reads only the n * d code
// bytes; writes out[0 .. n).
void blocked_sq_l2_avx2_blocks(const float* a, const float* s, const uint8_t* codes, float threshold, size_t n,
                               size_t d, size_t m, float* out) noexcept;

// Inner product (cosine = false) or cosine of n rows in 32-row blocks (the
// last may be partial) with query q, offsets a and scales s: per row, over j
// ascending, v = code * s[j] + a[j] and dot = dot + q[j] * v (cosine also
// norm = norm + v * v), four 8-lane accumulators per block, each row's
// operations those of the portable kernel. Outputs -dot, or for cosine
// 1 - dot / (sqrt(norm) * query_norm) when that denominator is above 0 and
// sqrt(norm) above zero_root, and 1 otherwise. Reads only the n * d code
// bytes; writes out[0 .. n).
void blocked_sq_dot_avx2_blocks(const float* q, const float* a, const float* s, const uint8_t* codes, size_t n,
                                size_t d, bool cosine, float query_norm, float zero_root, float* out) noexcept;

// The exact kernels of 8-row groups, for the scan that computes distances
// only where its integer bound cannot rule a row out. `block` holds r <= 32
// rows in the blocked layout (code j of row i at j * r + i). Squared L2 over
// all d dimensions (no abandon), and the dot sum of the inner-product and
// cosine kernels, not negated; each row's operations are the whole-block
// kernels'. `groups` holds `count` <= 4 distinct group numbers g (rows
// [8g, 8g + 8), each with a row below r); their sums run side by side, so
// each row's chain of adds overlaps the others'. Group g's sums go to
// out[8g .. 8g + 8) (out holds 32 values; lanes at or above r are garbage).
void l2_groups_avx2(const float* a, const float* s, const uint8_t* block, size_t r, const uint8_t* groups, size_t count,
                    size_t d, float* out) noexcept;
void dot_groups_avx2(const float* q, const float* a, const float* s, const uint8_t* block, size_t r,
                     const uint8_t* groups, size_t count, size_t d, float* out) noexcept;

// The exact kernels of chosen rows of one block, packed eight to a vector.
// Job k scores the rows rows[8k .. 8k + 8) (each below r, any order; 0xFF
// leaves a lane empty) into out[8k .. 8k + 8) (an empty lane's value is
// garbage). Lanes 0-3 of job k belong to a query whose vector is v[2k], lanes
// 4-7 to one whose vector is v[2k + 1] (the same or another). Up to 4 jobs
// run side by side, sharing each dimension's code load; each row's
// operations are the whole-block kernels'. Squared L2: v the queries'
// offsets, the scales s shared; the dot sum (not negated): v the queries,
// the offsets a and scales s shared.
void l2_packed_avx2(const float* const* v, const float* s, const uint8_t* block, size_t r, size_t d,
                    const uint8_t* rows, size_t jobs, float* out) noexcept;
void dot_packed_avx2(const float* const* v, const float* a, const float* s, const uint8_t* block, size_t r, size_t d,
                     const uint8_t* rows, size_t jobs, float* out) noexcept;

// sqrt(norm) of each of n blocked rows, norm the cosine kernel's sum over j
// ascending of v * v, v = code * s[j] + a[j]: the root of its denominator.
void root_norms_avx2(const float* a, const float* s, const uint8_t* codes, size_t n, size_t d, float* out) noexcept;

// out[i] = sum over j of qq[j] * code_ij for the r <= 32 rows of a block
// (int32, exact while 255 * d * max |qq| fits). `qq` holds d values of at
// most 64 in magnitude (so each pair of products fits 16 bits), then zeros
// up to a multiple of 4; out[r .. 32) is garbage.
void code_dots_avx2(const int8_t* qq, const uint8_t* block, size_t r, size_t d, int32_t* out) noexcept;

// code_dots_avx2 for up to 4 queries at once: each code vector is loaded and
// rearranged once for all of them. out[t][i] for query t.
void code_dots_multi_avx2(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                          int32_t* const* out) noexcept;
// The rows of a block of r rows (r <= 32) whose lower bound is not at or
// above `threshold` (NaN counts as not), as bit i of the result for row i.
// The bound of row i, from its integer product dots[i] and spread[i], with
// c = {c0, c_dot, c_spread, c_res}, every operation in double unless said:
//   kind 0 (l2)      ((c0 - c_dot dot) - c_spread spread) + c_res extra[i]
//   kind 1 (inner)   (c0 - c_dot dot) - c_spread spread
//   kind 2 (cosine)  up = (c0 + c_dot dot) + c_spread spread rounded to the
//                    f32 at or above it; with den = extra[i] * query_norm
//                    (f32), 1 - up / den in f32 when den > 0, else 1.
// The same values as the scan's portable loop, so the same rows.
uint32_t bound_open_mask_avx2(uint32_t kind, const double* c, const int32_t* dots, const uint32_t* spread,
                              const float* extra, float query_norm, size_t r, float threshold) noexcept;
// The same sums with AVX-VNNI (kernels/sq_kernels_vnni.cpp), one query too
// (qq[t] holds zeros up to a multiple of 4); only after
// cpu::avx_vnni_enabled() said yes.
void code_dots_multi_vnni(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                          int32_t* const* out) noexcept;
// code_dots_multi_vnni over chosen dimensions: `live` holds `count` (a
// multiple of 4) dimensions, ascending and below d, and weight p of qq[t]
// weighs dimension live[p]: out[t][i] = the sum over p < count of qq[t][p] *
// the code of dimension live[p] of row i.
void code_dots_live_vnni(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                         const uint16_t* live, size_t count, int32_t* const* out) noexcept;
// Packs chosen bytes of `src` (16 * windows bytes): window w's pick[16w ..
// 16w + 16) moves its chosen bytes first, in order (0x80 past them), and
// taken[w] says how many; they land one window after the other in dst,
// which has room for 16 bytes past the last of them. Returns how many.
size_t pack_bytes_avx2(const int8_t* src, size_t windows, const uint8_t* pick, const uint8_t* taken,
                       int8_t* dst) noexcept;

// The set-up of the scan's integer bound for one query and one list, in
// double precision. Only which rows the bound rules out depends on these
// sums, never a distance, so their order is free (the portable twins add
// sequentially, these four lanes at a time); the caller's margin covers the
// rounding of either.
// l2: the kernel's a[j] = (q[j] - c[j]) - mins[j] (f32, those operations),
// w[j] = b * s[j] with b = a[j] - s[j] * center[j]; out = {sum b^2, max |w|}.
void coarse_setup_l2_avx2(const float* q, const float* c, const float* mins, const float* s, const uint8_t* center,
                          size_t d, float* a, double* w, double* out) noexcept;
// Inner product and cosine: w[j] = q[j] * s[j]; out = {sum (q a + w center),
// sum (|q a| + |w center|), sum |q| (255 |s| + |a|), max |w|}.
void coarse_weights_dot_avx2(const float* q, const float* a, const float* s, const uint8_t* center, size_t d, double* w,
                             double* out) noexcept;
// qq[j] = w[j] / lambda rounded to nearest, clamped to [-limit, limit]
// (limit <= 64); out = {max |w - lambda qq|, sum qq center, sum |qq|}.
void coarse_quantize_avx2(const double* w, const uint8_t* center, size_t d, double lambda, int32_t limit, int8_t* qq,
                          double* out) noexcept;

// l2 in single precision, eight lanes: a[j] = (q[j] - c[j]) - mins[j] (f32,
// the kernel's offsets, those operations) and w[j] = (a[j] - s[j] * center[j])
// * s[j], every operation in f32; out = {sum of the f32 squares of
// a[j] - s[j] * center[j] (each lane's running sum in f32, the lanes added in
// double), max |w|, max |a|, max |s|}. A NaN or infinite a or s makes the
// first sum NaN or infinite; while it is finite the maxima are exact. The
// caller widens its margin for these roundings.
void coarse_setup_l2_f32_avx2(const float* q, const float* c, const float* mins, const float* s, const uint8_t* center,
                              size_t d, float* a, float* w, double* out) noexcept;
// qq[j] = w[j] * inv (f32) rounded to nearest and clamped to [-limit,
// limit] (limit <= 127); out = {sum qq center, sum |qq|}, exact.
void coarse_quantize_f32_avx2(const float* w, const uint8_t* center, size_t d, float inv, int32_t limit, int8_t* qq,
                              int64_t* out) noexcept;

// Inner product and cosine in single precision, eight lanes: with w[j] the
// f32 product q[j] * s[j], out = {sum q (a + s center), sum |q| (255 |s| +
// |a|), max |w|}, each term and each lane's running sum in f32 (the lanes
// added in double). The caller widens its margin for these roundings.
void coarse_sums_dot_f32_avx2(const float* q, const float* a, const float* s, const uint8_t* center, size_t d,
                              double* out) noexcept;
// qq[j] = the f32 product q[j] * s[j] times inv (f32), rounded to nearest
// and clamped to [-limit, limit] (limit <= 64); out = {sum qq center, sum
// |qq|}, exact.
void coarse_quantize_dot_f32_avx2(const float* q, const float* s, const uint8_t* center, size_t d, float inv,
                                  int32_t limit, int8_t* qq, int64_t* out) noexcept;

}  // namespace tavren::kernels::sq
