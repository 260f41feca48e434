// The AVX2 kernels. Every function here carries target("avx2") and nothing
// else: no FMA, so a multiply and an add stay two roundings.
#include "kernels/distance_avx2.hpp"

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "kernels/avx2_sum.hpp"

namespace tavren::kernels::distance::detail {
namespace {

TD_AVX2 inline __m256 sq_diff(const float* a, const float* b) noexcept {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    return _mm256_mul_ps(d, d);
}

}  // namespace

TD_AVX2 float fvec_l2sqr_avx2(const float* a, const float* b, size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, sq_diff(a + i, b + i));
    float s = avx2_sum::block_sum(acc);
    for (; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

TD_AVX2 float fvec_l2sqr_le_bytes_avx2(const float* a, const uint8_t* v, size_t n, uint32_t limit_bits,
                                       bool* all_in_range) noexcept {
    // A value is out of range when the bits of its magnitude exceed the
    // limit's (signed compares: both are below 2^31); infinities and NaNs
    // exceed every finite limit.
    const __m256i magnitude_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(limit_bits));
    __m256i bad = _mm256_setzero_si256();
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4 * i));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_and_si256(raw, magnitude_mask), limit));
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_castsi256_ps(raw));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    }
    bool in_range = _mm256_testz_si256(bad, bad) != 0;
    float s = avx2_sum::block_sum(acc);
    for (; i < n; ++i) {
        uint32_t bits;
        __builtin_memcpy(&bits, v + 4 * i, 4);
        if ((bits & 0x7FFFFFFFu) > limit_bits) in_range = false;
        float x;
        __builtin_memcpy(&x, &bits, 4);
        float d = a[i] - x;
        s += d * d;
    }
    *all_in_range = in_range;
    return s;
}

TD_AVX2 float fvec_inner_product_avx2(const float* a, const float* b, size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
    float s = avx2_sum::block_sum(acc);
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

TD_AVX2 float fvec_norm_l2sqr_avx2(const float* v, size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(v + i);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(x, x));
    }
    float s = avx2_sum::block_sum(acc);
    for (; i < n; ++i) s += v[i] * v[i];
    return s;
}

namespace {

// fvec_l2sqr_four's sums. Bounded: every kFourCheck values, once each of the
// four block sums so far exceeds `bound`, stops and returns false. Each
// final sum would exceed it too: a lane only grows (it adds squares, and a
// rounded sum is monotone), and the block sum and the tail's additions are
// monotone in the lanes.
constexpr size_t kFourCheck = 128;

template <bool Bounded>
TD_AVX2 inline bool l2sqr_four(const float* x, const float* y0, const float* y1, const float* y2, const float* y3,
                               size_t n, float bound, float out[4]) noexcept {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    size_t i = 0;
    size_t next_check = kFourCheck;
    for (; i + 8 <= n; i += 8) {
        __m256 xv = _mm256_loadu_ps(x + i);
        __m256 d0 = _mm256_sub_ps(xv, _mm256_loadu_ps(y0 + i));
        __m256 d1 = _mm256_sub_ps(xv, _mm256_loadu_ps(y1 + i));
        __m256 d2 = _mm256_sub_ps(xv, _mm256_loadu_ps(y2 + i));
        __m256 d3 = _mm256_sub_ps(xv, _mm256_loadu_ps(y3 + i));
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
        acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
        acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
        if constexpr (Bounded) {
            if (i + 8 == next_check) {
                next_check += kFourCheck;
                const __m128 sums = avx2_sum::block_sum4(acc0, acc1, acc2, acc3);
                if (_mm_movemask_ps(_mm_cmpgt_ps(sums, _mm_set1_ps(bound))) == 0xF) return false;
            }
        }
    }
    float s0 = avx2_sum::block_sum(acc0);
    float s1 = avx2_sum::block_sum(acc1);
    float s2 = avx2_sum::block_sum(acc2);
    float s3 = avx2_sum::block_sum(acc3);
    for (; i < n; ++i) {
        float d0 = x[i] - y0[i];
        float d1 = x[i] - y1[i];
        float d2 = x[i] - y2[i];
        float d3 = x[i] - y3[i];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
    return true;
}

}  // namespace

TD_AVX2 void fvec_l2sqr_four_avx2(const float* x, const float* y0, const float* y1, const float* y2, const float* y3,
                                  size_t n, float out[4]) noexcept {
    l2sqr_four<false>(x, y0, y1, y2, y3, n, 0.0f, out);
}

TD_AVX2 bool fvec_l2sqr_four_within_avx2(const float* x, const float* y0, const float* y1, const float* y2,
                                         const float* y3, size_t n, float bound, float out[4]) noexcept {
    return l2sqr_four<true>(x, y0, y1, y2, y3, n, bound, out);
}

TD_AVX2 bool fvec_l2sqr_scaled_exceeds_avx2(const float* a, const float* b, size_t n, float scale,
                                            float threshold) noexcept {
    float s = 0.0f;
    size_t i = 0;
    // Blocks of 128: four accumulators of 32 consecutive values each step,
    // combined lane by lane as (E + F) + (G + H) before the block sum.
    for (; i + 128 <= n; i += 128) {
        __m256 e = _mm256_setzero_ps();
        __m256 f = _mm256_setzero_ps();
        __m256 g = _mm256_setzero_ps();
        __m256 h = _mm256_setzero_ps();
        for (size_t t = i; t < i + 128; t += 32) {
            e = _mm256_add_ps(e, sq_diff(a + t, b + t));
            f = _mm256_add_ps(f, sq_diff(a + t + 8, b + t + 8));
            g = _mm256_add_ps(g, sq_diff(a + t + 16, b + t + 16));
            h = _mm256_add_ps(h, sq_diff(a + t + 24, b + t + 24));
        }
        __m256 l = _mm256_add_ps(_mm256_add_ps(e, f), _mm256_add_ps(g, h));
        s += avx2_sum::block_sum(l);
        if (scale * s > threshold) return true;
    }
    // The remaining full blocks of eight, tested once even when there are none.
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, sq_diff(a + i, b + i));
    s += avx2_sum::block_sum(acc);
    if (scale * s > threshold) return true;
    for (; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
        if (scale * s > threshold) return true;
    }
    return false;
}

TD_AVX2 void fvec_madd_avx2(const float* a, float scale, const float* b, float* out, size_t n) noexcept {
    const __m256 sv = _mm256_set1_ps(scale);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 prod = _mm256_mul_ps(sv, _mm256_loadu_ps(b + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), prod));
    }
    for (; i < n; ++i) out[i] = a[i] + scale * b[i];
}

namespace {

// Lane k: entry (nibbles_k & 15) of the 16 at t. A sub-quantizer's entries sit
// in two registers; each lane picks from both halves by the nibble's low three
// bits and keeps the upper half's pick where bit 3 is set.
TD_AVX2 inline __m256 pq4_entries(const float* t, __m256i nibbles) noexcept {
    const __m256i idx = _mm256_and_si256(nibbles, _mm256_set1_epi32(15));
    const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(t), idx);
    const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(t + 8), idx);
    return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

}  // namespace

TD_AVX2 void pq4_sum8_sequential_avx2(const float* table, const uint8_t* const codes[8], size_t m,
                                      float out[8]) noexcept {
    __m256 acc = _mm256_setzero_ps();
    size_t j = 0;
    // Four code bytes (eight sub-quantizers) of the eight nodes at a time.
    for (size_t b = 0; j + 8 <= m; b += 4, j += 8) {
        uint32_t w[8];
        for (size_t k = 0; k < 8; ++k) std::memcpy(&w[k], codes[k] + b, 4);
        const __m256i g = _mm256_setr_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                                            static_cast<int>(w[3]), static_cast<int>(w[4]), static_cast<int>(w[5]),
                                            static_cast<int>(w[6]), static_cast<int>(w[7]));
        const float* t = table + 16 * j;
        acc = _mm256_add_ps(acc, pq4_entries(t, g));
        acc = _mm256_add_ps(acc, pq4_entries(t + 16, _mm256_srli_epi32(g, 4)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 32, _mm256_srli_epi32(g, 8)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 48, _mm256_srli_epi32(g, 12)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 64, _mm256_srli_epi32(g, 16)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 80, _mm256_srli_epi32(g, 20)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 96, _mm256_srli_epi32(g, 24)));
        acc = _mm256_add_ps(acc, pq4_entries(t + 112, _mm256_srli_epi32(g, 28)));
    }
    for (; j < m; ++j) {
        const size_t b = j >> 1;
        const int shift = (j & 1) != 0 ? 4 : 0;
        const __m256i g =
            _mm256_setr_epi32(codes[0][b] >> shift, codes[1][b] >> shift, codes[2][b] >> shift, codes[3][b] >> shift,
                              codes[4][b] >> shift, codes[5][b] >> shift, codes[6][b] >> shift, codes[7][b] >> shift);
        acc = _mm256_add_ps(acc, pq4_entries(table + 16 * j, g));
    }
    _mm256_storeu_ps(out, acc);
}

namespace {

// The inner products of q with the eight four-value rows at r, in row order,
// each summed as ((((0 + q0 r0) + q1 r1) + q2 r2) + q3 r3).
TD_AVX2 inline __m256 ip8_dim4(__m256 q0, __m256 q1, __m256 q2, __m256 q3, const float* r) noexcept {
    // The transpose below leaves the rows in lane order 0 2 4 6 1 3 5 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256 r01 = _mm256_loadu_ps(r);       // rows 0 | 1
    const __m256 r23 = _mm256_loadu_ps(r + 8);   // rows 2 | 3
    const __m256 r45 = _mm256_loadu_ps(r + 16);  // rows 4 | 5
    const __m256 r67 = _mm256_loadu_ps(r + 24);  // rows 6 | 7
    const __m256 lo_a = _mm256_unpacklo_ps(r01, r23);
    const __m256 hi_a = _mm256_unpackhi_ps(r01, r23);
    const __m256 lo_b = _mm256_unpacklo_ps(r45, r67);
    const __m256 hi_b = _mm256_unpackhi_ps(r45, r67);
    const __m256 v0 = _mm256_shuffle_ps(lo_a, lo_b, 0x44);
    const __m256 v1 = _mm256_shuffle_ps(lo_a, lo_b, 0xEE);
    const __m256 v2 = _mm256_shuffle_ps(hi_a, hi_b, 0x44);
    const __m256 v3 = _mm256_shuffle_ps(hi_a, hi_b, 0xEE);
    __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(q0, v0));
    s = _mm256_add_ps(s, _mm256_mul_ps(q1, v1));
    s = _mm256_add_ps(s, _mm256_mul_ps(q2, v2));
    s = _mm256_add_ps(s, _mm256_mul_ps(q3, v3));
    return _mm256_permutevar8x32_ps(s, order);
}

// The inner products of q with the eight two-value rows at r, in row order,
// each summed as ((0 + q0 r0) + q1 r1): the PQ tables of two-dimensional
// sub-spaces (d = 2 m).
TD_AVX2 inline __m256 ip8_dim2(__m256 q0, __m256 q1, const float* r) noexcept {
    const __m256 a = _mm256_loadu_ps(r);      // rows 0 1 | 2 3
    const __m256 b = _mm256_loadu_ps(r + 8);  // rows 4 5 | 6 7
    // First and second values, rows in lane order 0 1 4 5 2 3 6 7.
    const __m256 first = _mm256_shuffle_ps(a, b, 0x88);
    const __m256 second = _mm256_shuffle_ps(a, b, 0xDD);
    __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(q0, first));
    s = _mm256_add_ps(s, _mm256_mul_ps(q1, second));
    return _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// The inner products of q with rows i .. i + 7 of four-value rows held
// dimension-major (value t of row i at cols[t * n + i]), each summed as
// ((((0 + q0 r0) + q1 r1) + q2 r2) + q3 r3), as ip8_dim4 sums them.
TD_AVX2 inline __m256 ip8_dim4_cols(const __m256 (&q)[4], const float* cols, size_t n, size_t i) noexcept {
    __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(q[0], _mm256_loadu_ps(cols + i)));
    s = _mm256_add_ps(s, _mm256_mul_ps(q[1], _mm256_loadu_ps(cols + n + i)));
    s = _mm256_add_ps(s, _mm256_mul_ps(q[2], _mm256_loadu_ps(cols + 2 * n + i)));
    return _mm256_add_ps(s, _mm256_mul_ps(q[3], _mm256_loadu_ps(cols + 3 * n + i)));
}

// Where the eight inner products of rows i .. i + 7 come from: row-major
// rows of two or four values through a shuffle or a transpose, or
// dimension-major four-value rows by plain loads.
struct RowMajorDim2 {
    static constexpr size_t kWidth = 2;
    const float* rows;
    TD_AVX2 __m256 operator()(const __m256 (&q)[2], size_t i) const noexcept {
        return ip8_dim2(q[0], q[1], rows + 2 * i);
    }
};
struct RowMajorDim4 {
    static constexpr size_t kWidth = 4;
    const float* rows;
    TD_AVX2 __m256 operator()(const __m256 (&q)[4], size_t i) const noexcept {
        return ip8_dim4(q[0], q[1], q[2], q[3], rows + 4 * i);
    }
};
struct DimensionMajorDim4 {
    static constexpr size_t kWidth = 4;
    const float* cols;
    size_t n;
    TD_AVX2 __m256 operator()(const __m256 (&q)[4], size_t i) const noexcept { return ip8_dim4_cols(q, cols, n, i); }
};

template <class Ip8>
TD_AVX2 inline size_t ip_batch_with(const float* q, size_t n, float* out, Ip8 ip8) noexcept {
    __m256 qv[Ip8::kWidth];
    for (size_t t = 0; t < Ip8::kWidth; ++t) qv[t] = _mm256_set1_ps(q[t]);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, ip8(qv, i));
    return i;
}

template <class Ip8>
TD_AVX2 inline size_t expanded_l2_batch_with(const float* q, const float* row_norms, float qn, size_t n, float* out,
                                             Ip8 ip8) noexcept {
    __m256 qv[Ip8::kWidth];
    for (size_t t = 0; t < Ip8::kWidth; ++t) qv[t] = _mm256_set1_ps(q[t]);
    const __m256 qnv = _mm256_set1_ps(qn);
    const __m256 zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 ip = ip8(qv, i);
        const __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(row_norms + i), qnv), _mm256_add_ps(ip, ip));
        // max takes its second operand unless v > 0: NaN and -0 become +0,
        // as the scalar v > 0 ? v : 0 does.
        _mm256_storeu_ps(out + i, _mm256_max_ps(v, zero));
    }
    return i;
}

}  // namespace

TD_AVX2 size_t count_checked_at_least_zero_avx2(const float* values, size_t n) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    // Four independent accumulators: one OR per load, no chain through one.
    __m256 below0 = zero, below1 = zero, below2 = zero, below3 = zero;
    const size_t full = n / 32 * 32;
    for (size_t i = 0; i < full; i += 32) {
        // Not (v >= 0), unordered included: true for negatives and NaN.
        below0 = _mm256_or_ps(below0, _mm256_cmp_ps(_mm256_loadu_ps(values + i), zero, _CMP_NGE_UQ));
        below1 = _mm256_or_ps(below1, _mm256_cmp_ps(_mm256_loadu_ps(values + i + 8), zero, _CMP_NGE_UQ));
        below2 = _mm256_or_ps(below2, _mm256_cmp_ps(_mm256_loadu_ps(values + i + 16), zero, _CMP_NGE_UQ));
        below3 = _mm256_or_ps(below3, _mm256_cmp_ps(_mm256_loadu_ps(values + i + 24), zero, _CMP_NGE_UQ));
    }
    const __m256 below = _mm256_or_ps(_mm256_or_ps(below0, below1), _mm256_or_ps(below2, below3));
    return _mm256_movemask_ps(below) == 0 ? full : std::numeric_limits<size_t>::max();
}

TD_AVX2 size_t expanded_l2_batch_dim1_avx2(float q, const float* values, const float* row_norms, float qn, size_t n,
                                           float* out) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 vq = _mm256_set1_ps(q);
    const __m256 vqn = _mm256_set1_ps(qn);
    const size_t full = n / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        // 0 + q v, then (cn + qn) - (ip + ip) kept where it is > 0, else +0.
        const __m256 ip = _mm256_add_ps(zero, _mm256_mul_ps(vq, _mm256_loadu_ps(values + i)));
        const __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(row_norms + i), vqn), _mm256_add_ps(ip, ip));
        _mm256_storeu_ps(out + i, _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
    }
    return full;
}

TD_AVX2 size_t ip_batch_dim2_avx2(const float* q, const float* rows, size_t n, float* out) noexcept {
    return ip_batch_with(q, n, out, RowMajorDim2{rows});
}

TD_AVX2 size_t expanded_l2_batch_dim2_avx2(const float* q, const float* rows, const float* row_norms, float qn,
                                           size_t n, float* out) noexcept {
    return expanded_l2_batch_with(q, row_norms, qn, n, out, RowMajorDim2{rows});
}

TD_AVX2 size_t ip_batch_dim4_avx2(const float* q, const float* rows, size_t n, float* out) noexcept {
    return ip_batch_with(q, n, out, RowMajorDim4{rows});
}

TD_AVX2 size_t expanded_l2_batch_dim4_avx2(const float* q, const float* rows, const float* row_norms, float qn,
                                           size_t n, float* out) noexcept {
    return expanded_l2_batch_with(q, row_norms, qn, n, out, RowMajorDim4{rows});
}

TD_AVX2 size_t ip_batch_dim4_cols_avx2(const float* q, const float* cols, size_t n, float* out) noexcept {
    return ip_batch_with(q, n, out, DimensionMajorDim4{cols, n});
}

TD_AVX2 size_t ip_batch_cols_avx2(const float* q, const float* cols, size_t dim, size_t n, float* out) noexcept {
    const size_t blocks = dim / 8 * 8;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Lane t of the row kernel holds the products of positions 8b + t;
        // here vector t holds them for eight rows at once. The row kernel's
        // lanes start at +0, which only turns an all -0 sum into +0: adding
        // +0 once after the reduction gives the same bits.
        __m256 lane[8];
        __m256 s = _mm256_setzero_ps();
        if (blocks != 0) {
#pragma GCC unroll 8
            for (size_t t = 0; t < 8; ++t)
                lane[t] = _mm256_mul_ps(_mm256_set1_ps(q[t]), _mm256_loadu_ps(cols + t * n + i));
            for (size_t p = 8; p < blocks; p += 8) {
#pragma GCC unroll 8
                for (size_t t = 0; t < 8; ++t) {
                    lane[t] = _mm256_add_ps(
                        lane[t], _mm256_mul_ps(_mm256_set1_ps(q[p + t]), _mm256_loadu_ps(cols + (p + t) * n + i)));
                }
            }
            const __m256 a = _mm256_add_ps(_mm256_add_ps(lane[0], lane[4]), _mm256_add_ps(lane[2], lane[6]));
            const __m256 b = _mm256_add_ps(_mm256_add_ps(lane[1], lane[5]), _mm256_add_ps(lane[3], lane[7]));
            s = _mm256_add_ps(_mm256_add_ps(a, b), s);
        }
        for (size_t p = blocks; p < dim; ++p) {
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(q[p]), _mm256_loadu_ps(cols + p * n + i)));
        }
        _mm256_storeu_ps(out + i, s);
    }
    return i;
}

TD_AVX2 size_t expanded_l2_batch_dim4_cols_avx2(const float* q, const float* cols, const float* row_norms, float qn,
                                                size_t n, float* out) noexcept {
    return expanded_l2_batch_with(q, row_norms, qn, n, out, DimensionMajorDim4{cols, n});
}

namespace {
template <size_t D>
TD_AVX2 size_t l2sqr_min_cols_d(const float* cols, size_t stride, size_t n, const float* centre,
                                float* nearest) noexcept {
    __m256 c[D];
    for (size_t t = 0; t < D; ++t) c[t] = _mm256_set1_ps(centre[t]);
    const size_t full = n / 8 * 8;
    for (size_t j = 0; j < full; j += 8) {
        __m256 q[D];
        for (size_t t = 0; t < D; ++t) {
            const __m256 e = _mm256_sub_ps(_mm256_loadu_ps(cols + t * stride + j), c[t]);
            q[t] = _mm256_mul_ps(e, e);
        }
        __m256 s;
        if constexpr (D == 8) {
            // One block of eight: lane t holds 0 + q[t] = q[t], reduced in
            // the block order.
            s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(q[0], q[4]), _mm256_add_ps(q[2], q[6])),
                              _mm256_add_ps(_mm256_add_ps(q[1], q[5]), _mm256_add_ps(q[3], q[7])));
        } else {
            // 0 + q0 is q0 itself: a square is +0 at its smallest.
            s = q[0];
            for (size_t t = 1; t < D; ++t) s = _mm256_add_ps(s, q[t]);
        }
        // min(s, nearest) is s exactly when nearest > s (a NaN s keeps nearest).
        _mm256_storeu_ps(nearest + j, _mm256_min_ps(s, _mm256_loadu_ps(nearest + j)));
    }
    return full;
}
}  // namespace

TD_AVX2 size_t l2sqr_min_cols_avx2(const float* cols, size_t stride, size_t n, size_t d, const float* centre,
                                   float* nearest) noexcept {
    switch (d) {
        case 1: return l2sqr_min_cols_d<1>(cols, stride, n, centre, nearest);
        case 2: return l2sqr_min_cols_d<2>(cols, stride, n, centre, nearest);
        case 3: return l2sqr_min_cols_d<3>(cols, stride, n, centre, nearest);
        case 4: return l2sqr_min_cols_d<4>(cols, stride, n, centre, nearest);
        case 5: return l2sqr_min_cols_d<5>(cols, stride, n, centre, nearest);
        case 6: return l2sqr_min_cols_d<6>(cols, stride, n, centre, nearest);
        case 7: return l2sqr_min_cols_d<7>(cols, stride, n, centre, nearest);
        case 8: return l2sqr_min_cols_d<8>(cols, stride, n, centre, nearest);
        default: return 0;
    }
}

}  // namespace tavren::kernels::distance::detail

// ---- Query blocks ----------------------------------------------------------------

namespace tavren::kernels::distance::detail {
namespace {

// R rows against Q queries: R * Q accumulators (plus R norm accumulators
// under cosine), each row block of eight loaded once for every query and each
// query block once for every row. Every accumulator adds its own pair's terms
// in the order of the one-pair kernels, so the results are theirs bit for bit.
template <int Q, int R>
TD_AVX2 inline bool tile_exceeds(const __m256 (&acc)[R][Q], const float* bounds) noexcept {
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < Q; ++j) {
            if (!(avx2_sum::block_sum(acc[r][j]) > bounds[j])) return false;
        }
    }
    return true;
}

template <int Q, int R, int M>
TD_AVX2 inline void block_tile(const float* const* q, const float* rows, size_t d, float* out, float* norms,
                               const float* bounds) noexcept {
    __m256 acc[R][Q];
    __m256 nacc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        nacc[r] = _mm256_setzero_ps();
#pragma GCC unroll 4
        for (int j = 0; j < Q; ++j) acc[r][j] = _mm256_setzero_ps();
    }
    size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        __m256 x[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            x[r] = _mm256_loadu_ps(rows + r * d + i);
            if constexpr (M == kBlockCosine) nacc[r] = _mm256_add_ps(nacc[r], _mm256_mul_ps(x[r], x[r]));
        }
#pragma GCC unroll 4
        for (int j = 0; j < Q; ++j) {
            const __m256 qv = _mm256_loadu_ps(q[j] + i);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                if constexpr (M == kBlockL2) {
                    const __m256 diff = _mm256_sub_ps(qv, x[r]);
                    acc[r][j] = _mm256_add_ps(acc[r][j], _mm256_mul_ps(diff, diff));
                } else {
                    acc[r][j] = _mm256_add_ps(acc[r][j], _mm256_mul_ps(qv, x[r]));
                }
            }
        }
        if constexpr (M == kBlockL2) {
            // After every 128 values: once each pair's running sum is above
            // its query's bound, so is its distance (every term and every
            // rounding only adds), and the tile stops.
            if (bounds != nullptr && ((i + 8) & 127) == 0 && i + 8 < d && tile_exceeds<Q, R>(acc, bounds)) {
                for (int t = 0; t < R * Q; ++t) out[t] = std::numeric_limits<float>::infinity();
                return;
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        const float* row = rows + r * d;
        for (int j = 0; j < Q; ++j) {
            float s = avx2_sum::block_sum(acc[r][j]);
            for (size_t t = i; t < d; ++t) {
                if constexpr (M == kBlockL2) {
                    const float diff = q[j][t] - row[t];
                    s += diff * diff;
                } else {
                    s += q[j][t] * row[t];
                }
            }
            out[r * Q + j] = s;
        }
        if constexpr (M == kBlockCosine) {
            float s = avx2_sum::block_sum(nacc[r]);
            for (size_t t = i; t < d; ++t) s += row[t] * row[t];
            norms[r] = s;
        }
    }
}

template <int Q, int M>
TD_AVX2 void block_rows(const float* const* q, const float* rows, size_t n, size_t d, float* out, float* norms,
                        const float* bounds) noexcept {
    // A single query takes four rows per step so that enough sums are in
    // flight; a block of queries two.
    constexpr int R = Q == 1 ? 4 : 2;
    size_t r = 0;
    // Row norms are written under cosine only (norms may be null otherwise).
    for (; r + R <= n; r += R) {
        block_tile<Q, R, M>(q, rows + r * d, d, out + r * Q, M == kBlockCosine ? norms + r : nullptr, bounds);
    }
    for (; r < n; ++r)
        block_tile<Q, 1, M>(q, rows + r * d, d, out + r * Q, M == kBlockCosine ? norms + r : nullptr, bounds);
}

template <int M>
TD_AVX2 void block_dispatch(const float* const* q, size_t nq, const float* rows, size_t n, size_t d, float* out,
                            float* norms, const float* bounds) noexcept {
    switch (nq) {
        case 1: block_rows<1, M>(q, rows, n, d, out, norms, bounds); break;
        case 2: block_rows<2, M>(q, rows, n, d, out, norms, bounds); break;
        case 3: block_rows<3, M>(q, rows, n, d, out, norms, bounds); break;
        default: block_rows<4, M>(q, rows, n, d, out, norms, bounds); break;
    }
}

}  // namespace

TD_AVX2 void query_block_sums_avx2(const float* const* queries, size_t nq, const float* rows, size_t n, size_t d,
                                   int kind, float* out, float* norms, const float* bounds) noexcept {
    if (kind == kBlockL2) {
        block_dispatch<kBlockL2>(queries, nq, rows, n, d, out, norms, bounds);
    } else if (kind == kBlockInnerProduct) {
        block_dispatch<kBlockInnerProduct>(queries, nq, rows, n, d, out, norms, nullptr);
    } else {
        block_dispatch<kBlockCosine>(queries, nq, rows, n, d, out, norms, nullptr);
    }
}

// ---- Integer products of an 8-bit probe selection ----------------------------------

namespace {

TD_AVX2 inline int32_t lane_sum_epi32(__m256i v) noexcept {
    const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtsi128_si32(_mm_add_epi32(y, _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 3, 0, 1))));
}

// Q weight rows against rows c and c + 1 (or c alone) of the codes.
template <int Q, int C>
TD_AVX2 inline void coded_dots_tile(const int8_t* const* weights, const uint8_t* codes, size_t c, size_t n,
                                    size_t stride, int32_t* out) noexcept {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[Q][C];
    for (int t = 0; t < Q; ++t) {
        for (int u = 0; u < C; ++u) acc[t][u] = _mm256_setzero_si256();
    }
    for (size_t j = 0; j < stride; j += 32) {
        __m256i row[C];
        for (int u = 0; u < C; ++u) {
            row[u] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + (c + u) * stride + j));
        }
        for (int t = 0; t < Q; ++t) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights[t] + j));
            for (int u = 0; u < C; ++u) {
                acc[t][u] = _mm256_add_epi32(acc[t][u], _mm256_madd_epi16(_mm256_maddubs_epi16(row[u], w), ones));
            }
        }
    }
    for (int t = 0; t < Q; ++t) {
        for (int u = 0; u < C; ++u) out[static_cast<size_t>(t) * n + c + u] = lane_sum_epi32(acc[t][u]);
    }
}

template <int Q>
TD_AVX2 inline void coded_dots_q(const int8_t* const* weights, const uint8_t* codes, size_t n, size_t stride,
                                 int32_t* out) noexcept {
    size_t c = 0;
    for (; c + 2 <= n; c += 2) coded_dots_tile<Q, 2>(weights, codes, c, n, stride, out);
    if (c < n) coded_dots_tile<Q, 1>(weights, codes, c, n, stride, out);
}

// One weight row against C code rows given by pointer.
template <int C>
TD_AVX2 inline void coded_rows_tile(const int8_t* weights, const uint8_t* const* rows, size_t stride,
                                    int32_t* out) noexcept {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[C];
    for (int u = 0; u < C; ++u) acc[u] = _mm256_setzero_si256();
    for (size_t j = 0; j < stride; j += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + j));
        for (int u = 0; u < C; ++u) {
            const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[u] + j));
            acc[u] = _mm256_add_epi32(acc[u], _mm256_madd_epi16(_mm256_maddubs_epi16(row, w), ones));
        }
    }
    for (int u = 0; u < C; ++u) out[u] = lane_sum_epi32(acc[u]);
}

}  // namespace

TD_AVX2 void coded_dots_rows_avx2(const int8_t* weights, const uint8_t* const* rows, size_t n, size_t stride,
                                  int32_t* out) noexcept {
    size_t c = 0;
    for (; c + 4 <= n; c += 4) coded_rows_tile<4>(weights, rows + c, stride, out + c);
    switch (n - c) {
        case 1: coded_rows_tile<1>(weights, rows + c, stride, out + c); break;
        case 2: coded_rows_tile<2>(weights, rows + c, stride, out + c); break;
        case 3: coded_rows_tile<3>(weights, rows + c, stride, out + c); break;
        default: break;
    }
}

TD_AVX2 void coded_dots_avx2(const int8_t* const* weights, size_t q, const uint8_t* codes, size_t n, size_t stride,
                             int32_t* out) noexcept {
    switch (q) {
        case 1: coded_dots_q<1>(weights, codes, n, stride, out); break;
        case 2: coded_dots_q<2>(weights, codes, n, stride, out); break;
        case 3: coded_dots_q<3>(weights, codes, n, stride, out); break;
        case 4: coded_dots_q<4>(weights, codes, n, stride, out); break;
        default: break;
    }
}

TD_AVX2 void coded_bounds_avx2(const int32_t* dots, size_t n, double lambda, double shift, double rmax, double rnorm,
                               double norm, double eps, const uint32_t* spread, const double* code_norm,
                               const double* decoded_norm, double* lower, double* upper) noexcept {
    const __m256d vl = _mm256_set1_pd(lambda), vs = _mm256_set1_pd(shift), vr = _mm256_set1_pd(rmax);
    const __m256d vn = _mm256_set1_pd(rnorm), vq = _mm256_set1_pd(norm), ve = _mm256_set1_pd(eps);
    const __m256d two = _mm256_set1_pd(2.0), sign = _mm256_set1_pd(-0.0);
    size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m256d dot = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dots + c)));
        const __m256d x = _mm256_mul_pd(vl, _mm256_sub_pd(dot, vs));
        // The spreads are below 2^31: a signed conversion is exact.
        const __m256d sp = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(spread + c)));
        const __m256d r = _mm256_min_pd(_mm256_mul_pd(vr, sp), _mm256_mul_pd(vn, _mm256_loadu_pd(code_norm + c)));
        const __m256d base = _mm256_add_pd(vq, _mm256_loadu_pd(decoded_norm + c));
        const __m256d slack =
            _mm256_mul_pd(ve, _mm256_add_pd(base, _mm256_mul_pd(two, _mm256_add_pd(_mm256_andnot_pd(sign, x), r))));
        _mm256_storeu_pd(lower + c, _mm256_sub_pd(_mm256_sub_pd(base, _mm256_mul_pd(two, _mm256_add_pd(x, r))), slack));
        _mm256_storeu_pd(upper + c, _mm256_add_pd(_mm256_sub_pd(base, _mm256_mul_pd(two, _mm256_sub_pd(x, r))), slack));
    }
    for (; c < n; ++c) {
        const double x = lambda * (static_cast<double>(dots[c]) - shift);
        const double a = rmax * static_cast<double>(spread[c]);
        const double b = rnorm * code_norm[c];
        const double r = b < a ? b : a;
        const double base = norm + decoded_norm[c];
        const double slack = eps * (base + 2.0 * ((x < 0 ? -x : x) + r));
        lower[c] = (base - 2.0 * (x + r)) - slack;
        upper[c] = (base - 2.0 * (x - r)) + slack;
    }
}

}  // namespace tavren::kernels::distance::detail

namespace tavren::kernels::distance::detail {

TD_AVX2 double coded_query_scale_avx2(const float* query, const double* offset, const double* step, size_t d, double* w,
                                      double* wmax) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d acc = _mm256_setzero_pd(), m = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const __m256d p = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(query + j)), _mm256_loadu_pd(offset + j));
        const __m256d x = _mm256_mul_pd(p, _mm256_loadu_pd(step + j));
        _mm256_storeu_pd(w + j, x);
        acc = _mm256_add_pd(acc, _mm256_mul_pd(p, p));
        m = _mm256_max_pd(m, _mm256_andnot_pd(sign, x));
    }
    alignas(32) double lane[4], top[4];
    _mm256_store_pd(lane, acc);
    _mm256_store_pd(top, m);
    double mx = top[0];
    for (size_t t = 1; t < 4; ++t) mx = mx < top[t] ? top[t] : mx;
    coded_query_scale_tail(query, offset, step, j, d, w, lane, mx);
    *wmax = mx;
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

TD_AVX2 void coded_query_round_avx2(double* w, size_t d, double lambda, double inverse, double limit, int8_t* weights,
                                    double out[3]) noexcept {
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
    const __m256d sign = _mm256_set1_pd(-0.0), magic = _mm256_set1_pd(kMagic);
    const __m256d vl = _mm256_set1_pd(lambda), vi = _mm256_set1_pd(inverse);
    const __m256d hi = _mm256_set1_pd(limit), lo = _mm256_set1_pd(-limit);
    __m256d rsq = _mm256_setzero_pd(), sum = _mm256_setzero_pd(), m = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const __m256d x = _mm256_loadu_pd(w + j);
        __m256d v = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, vi), magic), magic);
        v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
        // v is a small integer: the conversion is exact, the packs keep it.
        const __m128i i32 = _mm256_cvtpd_epi32(v);
        const __m128i i8 = _mm_packs_epi16(_mm_packs_epi32(i32, i32), _mm_setzero_si128());
        const int32_t four = _mm_cvtsi128_si32(i8);
        std::memcpy(weights + j, &four, 4);
        const __m256d rest = _mm256_sub_pd(x, _mm256_mul_pd(vl, v));
        _mm256_storeu_pd(w + j, rest);
        m = _mm256_max_pd(m, _mm256_andnot_pd(sign, rest));
        rsq = _mm256_add_pd(rsq, _mm256_mul_pd(rest, rest));
        sum = _mm256_add_pd(sum, v);
    }
    alignas(32) double lr[4], ls[4], top[4];
    _mm256_store_pd(lr, rsq);
    _mm256_store_pd(ls, sum);
    _mm256_store_pd(top, m);
    double mx = top[0];
    for (size_t t = 1; t < 4; ++t) mx = mx < top[t] ? top[t] : mx;
    coded_query_round_tail(w, j, d, lambda, inverse, limit, weights, lr, ls, mx);
    out[0] = mx;
    out[1] = (lr[0] + lr[1]) + (lr[2] + lr[3]);
    out[2] = (ls[0] + ls[1]) + (ls[2] + ls[3]);
}

}  // namespace tavren::kernels::distance::detail
