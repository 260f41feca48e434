// The integer products of an 8-bit probe selection with AVX-VNNI: one
// vpdpbusd adds four byte products into each 32-bit lane, where AVX2 needs
// a vpmaddubsw, a vpmaddwd and an add. The sums are exact integers (their
// bound is asserted by coded_dots), so they equal the AVX2 and scalar paths'.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/distance_avx2.hpp"
#include "kernels/vnni_dpbusd.hpp"

#define TD_AVX_VNNI __attribute__((target("avx2,avxvnni")))

namespace tavren::kernels::distance::detail {
namespace {

TD_AVX_VNNI inline int32_t lane_sum(__m256i v) noexcept {
    const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtsi128_si32(_mm_add_epi32(y, _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 3, 0, 1))));
}

// The lane sums of four vectors, in order.
TD_AVX_VNNI inline __m128i lane_sums4(__m256i a, __m256i b, __m256i c, __m256i d) noexcept {
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Q weight rows against code rows c .. c + C - 1: Q * C running sums, each
// code and weight vector loaded once per 32 dimensions.
template <int Q, int C>
TD_AVX_VNNI inline void tile(const int8_t* const* weights, const uint8_t* codes, size_t c, size_t n, size_t stride,
                             int32_t* out) noexcept {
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
            for (int u = 0; u < C; ++u) acc[t][u] = vnni_dpbusd::dpbusd_vnni(acc[t][u], row[u], w);
        }
    }
    // The sums' lanes added four accumulators at a time: a lane sum each
    // would cost a sizeable share of the tile's products.
    constexpr int kSums = Q * C;
    alignas(16) int32_t sums[(kSums + 3) / 4 * 4];
    for (int i = 0; i < kSums; i += 4) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) v[k] = i + k < kSums ? acc[(i + k) / C][(i + k) % C] : _mm256_setzero_si256();
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + i), lane_sums4(v[0], v[1], v[2], v[3]));
    }
    for (int t = 0; t < Q; ++t) {
        for (int u = 0; u < C; ++u) out[static_cast<size_t>(t) * n + c + u] = sums[t * C + u];
    }
}

// As many code rows per tile as the sixteen vector registers hold beside
// the sums (Q * C sums, C code vectors, one weight vector).
template <int Q, int C>
TD_AVX_VNNI inline void rows(const int8_t* const* weights, const uint8_t* codes, size_t n, size_t stride,
                             int32_t* out) noexcept {
    size_t c = 0;
    for (; c + C <= n; c += C) tile<Q, C>(weights, codes, c, n, stride, out);
    for (; c < n; ++c) tile<Q, 1>(weights, codes, c, n, stride, out);
}

// One weight row against C code rows given by pointer: C running sums, the
// weight vector loaded once per 32 dimensions for all of them.
template <int C>
TD_AVX_VNNI inline void rows_tile(const int8_t* weights, const uint8_t* const* rows, size_t stride,
                                  int32_t* out) noexcept {
    __m256i acc[C];
    for (int u = 0; u < C; ++u) acc[u] = _mm256_setzero_si256();
    for (size_t j = 0; j < stride; j += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + j));
        for (int u = 0; u < C; ++u) {
            const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[u] + j));
            acc[u] = vnni_dpbusd::dpbusd_vnni(acc[u], row, w);
        }
    }
    for (int u = 0; u < C; ++u) out[u] = lane_sum(acc[u]);
}

}  // namespace

TD_AVX_VNNI void coded_dots_rows_vnni(const int8_t* weights, const uint8_t* const* rows, size_t n, size_t stride,
                                      int32_t* out) noexcept {
    size_t c = 0;
    for (; c + 7 <= n; c += 7) rows_tile<7>(weights, rows + c, stride, out + c);
    switch (n - c) {
        case 1: rows_tile<1>(weights, rows + c, stride, out + c); break;
        case 2: rows_tile<2>(weights, rows + c, stride, out + c); break;
        case 3: rows_tile<3>(weights, rows + c, stride, out + c); break;
        case 4: rows_tile<4>(weights, rows + c, stride, out + c); break;
        case 5: rows_tile<5>(weights, rows + c, stride, out + c); break;
        case 6: rows_tile<6>(weights, rows + c, stride, out + c); break;
        default: break;
    }
}

TD_AVX_VNNI void coded_dots_vnni(const int8_t* const* weights, size_t q, const uint8_t* codes, size_t n, size_t stride,
                                 int32_t* out) noexcept {
    switch (q) {
        case 1: rows<1, 7>(weights, codes, n, stride, out); break;
        case 2: rows<2, 5>(weights, codes, n, stride, out); break;
        case 3: rows<3, 3>(weights, codes, n, stride, out); break;
        case 4: rows<4, 3>(weights, codes, n, stride, out); break;
        default: break;
    }
}

}  // namespace tavren::kernels::distance::detail
