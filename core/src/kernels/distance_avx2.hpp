// AVX2 kernels behind the dispatching operations of kernels/distance.hpp.
//
// Private to the distance module: each kernel may run only after
// avx2_enabled() said yes, and takes raw pointers whose lengths the
// dispatching operation has already checked. None allocates; loads are
// unaligned. Every kernel adds with a separate multiply and add (never a fused
// multiply-add), so its bits do not depend on the build.
//
// The 8-lane reduction shared by the sums: lane j of one accumulator adds the
// term of position 8q + j for every full block q; the block sum is
// ((A0 + A4) + (A2 + A6)) + ((A1 + A5) + (A3 + A7)); the n mod 8 tail terms are
// then added one at a time in index order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavren::kernels::distance::detail {

float fvec_l2sqr_avx2(const float* a, const float* b, size_t n) noexcept;
float fvec_inner_product_avx2(const float* a, const float* b, size_t n) noexcept;
float fvec_norm_l2sqr_avx2(const float* v, size_t n) noexcept;
// fvec_l2sqr_avx2(a, v) where v is n little-endian f32 values held as bytes
// (loaded unaligned); *all_finite says whether every value of v is finite.
float fvec_l2sqr_le_bytes_avx2(const float* a, const uint8_t* v, size_t n, uint32_t limit_bits,
                               bool* all_in_range) noexcept;
// coded_dots for q <= 4 weight rows (stride a multiple of 32).
void coded_dots_avx2(const int8_t* const* weights, size_t q, const uint8_t* codes, size_t n, size_t stride,
                     int32_t* out) noexcept;
// The same with AVX-VNNI (kernels/coded_dots_vnni.cpp); only after
// cpu::avx_vnni_enabled() said yes.
void coded_dots_vnni(const int8_t* const* weights, size_t q, const uint8_t* codes, size_t n, size_t stride,
                     int32_t* out) noexcept;
// coded_dots_rows (stride a multiple of 32), and the same with AVX-VNNI
// (kernels/coded_dots_vnni.cpp; only after cpu::avx_vnni_enabled() said yes).
void coded_dots_rows_avx2(const int8_t* weights, const uint8_t* const* rows, size_t n, size_t stride,
                          int32_t* out) noexcept;
void coded_dots_rows_vnni(const int8_t* weights, const uint8_t* const* rows, size_t n, size_t stride,
                          int32_t* out) noexcept;
// coded_bounds, four lists per vector.
void coded_bounds_avx2(const int32_t* dots, size_t n, double lambda, double shift, double rmax, double rnorm,
                       double norm, double eps, const uint32_t* spread, const double* code_norm,
                       const double* decoded_norm, double* lower, double* upper) noexcept;
// The scalar steps of coded_query_scale and coded_query_round for
// dimensions from..d-1, summing into lane j & 3 as the vector forms do (the
// scalar path runs them from 0, the vector kernels for their tails).
inline void coded_query_scale_tail(const float* query, const double* offset, const double* step, size_t from, size_t d,
                                   double* w, double lane[4], double& wmax) noexcept {
    for (size_t j = from; j < d; ++j) {
        const double p = static_cast<double>(query[j]) - offset[j];
        w[j] = p * step[j];
        lane[j & 3] += p * p;
        const double a = w[j] < 0.0 ? -w[j] : w[j];
        wmax = wmax < a ? a : wmax;
    }
}
inline void coded_query_round_tail(double* w, size_t from, size_t d, double lambda, double inverse, double limit,
                                   int8_t* weights, double rsq[4], double sum[4], double& rmax) noexcept {
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    for (size_t j = from; j < d; ++j) {
        double v = (w[j] * inverse + kMagic) - kMagic;
        v = v < -limit ? -limit : v;
        v = limit < v ? limit : v;
        weights[j] = static_cast<int8_t>(v);
        const double rest = w[j] - lambda * v;
        w[j] = rest;
        const double a = rest < 0.0 ? -rest : rest;
        rmax = rmax < a ? a : rmax;
        rsq[j & 3] += rest * rest;
        sum[j & 3] += v;
    }
}
// coded_query_scale and coded_query_round, four dimensions per vector.
double coded_query_scale_avx2(const float* query, const double* offset, const double* step, size_t d, double* w,
                              double* wmax) noexcept;
void coded_query_round_avx2(double* w, size_t d, double lambda, double inverse, double limit, int8_t* weights,
                            double out[3]) noexcept;
// out[j] equals fvec_l2sqr_avx2(x, yj, n) bit for bit; x is loaded once per block.
void fvec_l2sqr_four_avx2(const float* x, const float* y0, const float* y1, const float* y2, const float* y3, size_t n,
                          float out[4]) noexcept;
// The same, or false (out unset) once every sum is known to exceed `bound`.
bool fvec_l2sqr_four_within_avx2(const float* x, const float* y0, const float* y1, const float* y2, const float* y3,
                                 size_t n, float bound, float out[4]) noexcept;
// The early-exit test: one test per 128 values, one after the remaining
// blocks of eight, then one after every tail value. Requires threshold >= 0 or
// NaN (a negative threshold is answered before any kernel runs).
bool fvec_l2sqr_scaled_exceeds_avx2(const float* a, const float* b, size_t n, float scale, float threshold) noexcept;
void fvec_madd_avx2(const float* a, float scale, const float* b, float* out, size_t n) noexcept;
// The PQ distances of eight nodes with 4-bit codes over m sub-quantizers
// (table: m x 16; byte b of a code holds sub-quantizer 2b in its low and
// 2b + 1 in its high nibble): lane k adds node k's entries from +0.0 in
// sub-quantizer order. codes[k] must hold m - m / 2 bytes.
void pq4_sum8_sequential_avx2(const float* table, const uint8_t* const codes[8], size_t m, float out[8]) noexcept;
// out[i] = the inner product of the 4 values of q with row i of the n rows of
// four values in `rows`, for i below n rounded down to a multiple of 8, each
// summed as ((((0 + q0 r0) + q1 r1) + q2 r2) + q3 r3): the bits of the scalar
// inner product and of the matrix product for four-value rows. Returns the
// number of rows done. This is the PQ distance table of four-dimensional
// sub-spaces, eight centroids per step from four loads and one transpose.
size_t ip_batch_dim4_avx2(const float* q, const float* rows, size_t n, float* out) noexcept;
// The same for two-value rows, each summed as ((0 + q0 r0) + q1 r1): the
// tables of two-dimensional sub-spaces, eight centroids per step from two
// loads, two shuffles and one permute.
size_t ip_batch_dim2_avx2(const float* q, const float* rows, size_t n, float* out) noexcept;
// out[i] = expanded_l2(row_norms[i], qn, 0 + q values[i]) for i below n
// rounded down to a multiple of 8 (one-value rows); returns that count.
size_t expanded_l2_batch_dim1_avx2(float q, const float* values, const float* row_norms, float qn, size_t n,
                                   float* out) noexcept;
// The values of [0, n rounded down to a multiple of 32) checked against
// >= 0: that count when all pass, SIZE_MAX when one does not (NaN included).
size_t count_checked_at_least_zero_avx2(const float* values, size_t n) noexcept;
size_t expanded_l2_batch_dim2_avx2(const float* q, const float* rows, const float* row_norms, float qn, size_t n,
                                   float* out) noexcept;
// out[i] = expanded_l2(row_norms[i], qn, ip_i) with ip_i the inner product
// that ip_batch_dim4_avx2 gives for row i, over the same rows; returns the
// number of rows done.
size_t expanded_l2_batch_dim4_avx2(const float* q, const float* rows, const float* row_norms, float qn, size_t n,
                                   float* out) noexcept;
// The same two for rows held dimension-major (value t of row i at
// cols[t * n + i]): eight rows per step from four plain loads, no transpose.
size_t ip_batch_dim4_cols_avx2(const float* q, const float* cols, size_t n, float* out) noexcept;
// For rows j below n rounded down to a multiple of 8, held dimension-major
// (value t of row j at cols[t * stride + j]) with d from 1 to 8:
// e = fvec_l2sqr(row j, centre) as its AVX2 path computes it (for d below 8
// ((0 + (x0 - c0)^2) + (x1 - c1)^2) + ... in dimension order, for d = 8 one
// block of eight lanes), and nearest[j] = e when nearest[j] > e. Returns the
// number of rows done.
size_t l2sqr_min_cols_avx2(const float* cols, size_t stride, size_t n, size_t d, const float* centre,
                           float* nearest) noexcept;
size_t expanded_l2_batch_dim4_cols_avx2(const float* q, const float* cols, const float* row_norms, float qn, size_t n,
                                        float* out) noexcept;

// The inner products of rows of `dim` values held dimension-major (value t of
// row i at cols[t * n + i]) with q, in the matrix product's order per row
// (lanes over the blocks of eight, the block sum, the tail in order): the
// bits fvec_ip_batch gives for dim >= 4 and n >= 8. Rows i below n rounded
// down to a multiple of 8; returns their number.
size_t ip_batch_cols_avx2(const float* q, const float* cols, size_t dim, size_t n, float* out) noexcept;

// The sums of a query block (see distance::query_block_distances): kind
// kBlockL2 gives out[r * nq + j] = fvec_l2sqr_avx2(query j, row r, d); the
// other two the inner products, and kBlockCosine also norms[r] =
// fvec_norm_l2sqr_avx2(row r, d). 1 <= nq <= 4, d >= 8; each row is loaded
// once for all nq queries. With `bounds` (nq values, kBlockL2 only), a tile
// whose running sums all exceed their queries' bounds after some multiple of
// 128 values stops, and its results are +inf.
inline constexpr int kBlockL2 = 0;
inline constexpr int kBlockInnerProduct = 1;
inline constexpr int kBlockCosine = 2;
void query_block_sums_avx2(const float* const* queries, size_t nq, const float* rows, size_t n, size_t d, int kind,
                           float* out, float* norms, const float* bounds) noexcept;

}  // namespace tavren::kernels::distance::detail
