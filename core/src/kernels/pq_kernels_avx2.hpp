// The AVX2 cost vectors that the nearest-codeword kernels of pq_kernels.cpp
// and the skipping search of pq_kernels_skipping.cpp share, so that both
// score a codeword with the same bits. Callable only where
// cpu::avx2_enabled().
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "kernels/avx2_sum.hpp"

namespace tavren::kernels::pq {

// x[t] times dimension t of eight consecutive codewords.
TD_AVX2 inline __m256 product(__m256 xt, const float* b, size_t t, size_t stride) noexcept {
    return _mm256_mul_ps(xt, _mm256_loadu_ps(b + t * stride));
}

// The cost vector of eight codewords c .. c + 7 for width W (1 to 8): the
// dot product in the product's order (for W < 8 the tail terms in order; the
// leading +0.0 of the product's empty block sum is left out, which changes at
// most the sign of a zero dot product and never a cost), then
// (|c|^2 + |x|^2) - (dot + dot).
template <size_t W>
TD_AVX2 inline __m256 expanded_costs(const __m256* xb, const float* b, size_t stride, const float* norms, __m256 xnv,
                                     bool clamp) noexcept {
    __m256 s;
    if constexpr (W == 8) {
        const __m256 s04 = _mm256_add_ps(product(xb[0], b, 0, stride), product(xb[4], b, 4, stride));
        const __m256 s26 = _mm256_add_ps(product(xb[2], b, 2, stride), product(xb[6], b, 6, stride));
        const __m256 s15 = _mm256_add_ps(product(xb[1], b, 1, stride), product(xb[5], b, 5, stride));
        const __m256 s37 = _mm256_add_ps(product(xb[3], b, 3, stride), product(xb[7], b, 7, stride));
        s = _mm256_add_ps(_mm256_add_ps(s04, s26), _mm256_add_ps(s15, s37));
    } else {
        s = product(xb[0], b, 0, stride);
        for (size_t t = 1; t < W; ++t) s = _mm256_add_ps(s, product(xb[t], b, t, stride));
    }
    __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(norms), xnv), _mm256_add_ps(s, s));
    if (clamp) v = _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
    return v;
}

// The smallest ordered value of a lane vector; NaN lanes are skipped (the
// running minima never hold one).
TD_AVX2 inline float lane_min(__m256 m) noexcept {
    __m128 h = _mm_min_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_min_ps(h, _mm_movehl_ps(h, h));
    h = _mm_min_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

}  // namespace tavren::kernels::pq
