// AVX2 kernels of the RaBitQ rotation and encoder.
//
// Private to the rabitq module: each kernel may run only after
// cpu::avx2_enabled() said yes. Each performs the same single-precision
// operations on the same operands as its scalar twin in quant/rabitq.cpp, so the
// results are bit-identical; none allocates, loads are unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavren::kernels::rabitq {

// The unnormalised Walsh-Hadamard transform of `blocks` consecutive blocks of
// 64 values, each then scaled by 0.125.
void hadamard_blocks_avx2(float* x, size_t blocks) noexcept;
// codes[k] = roundf(r[k] / step + t) (halves away from zero) clamped to
// [0, max_code], NaN -> 0; centred[k] = codes[k] - t.
void quantize_avx2(const float* r, size_t n, float step, float t, float max_code, uint8_t* codes,
                   float* centred) noexcept;
// The largest |v[k]|, starting from 0, NaN values ignored.
float max_abs_avx2(const float* v, size_t n) noexcept;
// FastScan of one 32-row block (plane_size x 32 bytes of sign plane, the
// context's table of plane_size x 32 bytes): 16-bit lane sums flushed to
// 32 bits every 120 byte positions, then out[v] = f32(S_v) x delta + offset.
// No length checks: the caller guarantees both sizes.
void fastscan_block_avx2(const uint8_t* lut, const uint8_t* block, size_t plane_size, float lut_offset, float lut_delta,
                         float* out) noexcept;

// out[v] += lut[c][byte] * w for c in order, eight rows per gather.
void byte_table_add_avx2(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, float w,
                         float* out) noexcept;

// The same terms added to two sums at once (one gather per eight rows):
// first[v] += t w and second[v] += t w, each in byte-position order.
void byte_table_add_pair_avx2(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, float w,
                              float* first, float* second) noexcept;
// The planes after the sign plane of a block of n >= 8 rows in one sweep of
// the byte positions (see byte_table_block_refine in quant/rabitq.hpp);
// `terms` holds (bits - 1) x plane_size x (n rounded down to 8) floats.
void byte_table_refine_avx2(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n, float w0,
                            float* acc, float* exact, float* terms) noexcept;
// fastscan_block_avx2 over n <= 32 rows whose byte position c starts at
// codes + c x stride; no load reaches `readable` bytes past `codes` (the
// outputs of rows n..31 are unspecified).
void fastscan_strided_avx2(const uint8_t* lut, const uint8_t* codes, size_t stride, size_t readable, size_t plane_size,
                           float lut_offset, float lut_delta, float* out) noexcept;
// fastscan_strided_avx2 of `planes` consecutive planes of a block of n <= 32
// rows (plane b's byte position c at codes + b x n x plane_size + c x n),
// plane b's outputs at out + 32 b; no load reaches `readable` bytes past
// `codes`.
void fastscan_planes_avx2(const uint8_t* lut, const uint8_t* codes, size_t n, size_t readable, size_t plane_size,
                          size_t planes, float lut_offset, float lut_delta, float* out) noexcept;
// The refinement lower bounds of rows 0 .. n - 1, n a multiple of four (see
// refine_lower_bounds in quant/rabitq.hpp; its terms passed one by one):
// the scalar formula's operations in its order, four rows per register.
void refine_lower_bounds_avx2(const float* est, const float* plane_sums, size_t planes, const float* ex_rescale,
                              const float* ex_add, float q_term, double w0, double t_sum, double lut_error,
                              double fixed, double per_s0, double sign_spread, bool approximate, size_t n,
                              double* lower) noexcept;
// x[k] with its sign bit flipped where bit (k mod 8) of signs[k / 8] is set.
void flip_signs_avx2(float* x, const uint8_t* signs, size_t n) noexcept;
// The exact byte tables of a rotated query: lut[256 c + x] for every byte
// position c < plane, each entry the sum of q[8c + b] over the set bits b of
// x in the order of the scalar recursion (lut[256 c] = +0). Adds q[0 .. 8
// plane) in index order onto *sum and their magnitudes onto *abs_sum, one
// value at a time: two chains of dependent additions that run beside the
// table's work instead of before it.
void byte_lut_avx2(const float* q, size_t plane, float* lut, float* sum, float* abs_sum) noexcept;
// The widest span (largest minus smallest of its 16 sums) over the groups of
// four values, folded from 0 with NaN spans ignored; groups is a multiple of 8.
float fastscan_range_avx2(const float* q, size_t groups) noexcept;
// The 8-bit FastScan codes of every group (16 per group) for the step
// `delta` (all 0 when degenerate), and, added in group order onto *offset
// and *table_err, each group's smallest sum and its largest code error.
void fastscan_codes_avx2(const float* q, size_t groups, float delta, bool degenerate, uint8_t* codes, float* offset,
                         float* table_err) noexcept;

}  // namespace tavren::kernels::rabitq
