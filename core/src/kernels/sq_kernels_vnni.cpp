// The integer products of the IVF-SQ scan's bound with AVX-VNNI: one
// vpdpbusd adds a row's four code-weight products into its 32-bit lane,
// where AVX2 needs a vpmaddubsw, a vpmaddwd and an add per query. The sums
// are exact integers (the weights are at most 64 in magnitude and the
// caller keeps d * 255 * 64 inside 32 bits), so they equal the AVX2 and
// portable kernels' sums.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/sq_kernels_avx2.hpp"

#define TD_AVX_VNNI __attribute__((target("avx2,avxvnni")))

namespace tavren::sq::detail {
namespace {

// 32 bytes of dimension j of a block of r rows (`size` bytes); bytes past
// the block (or of a dimension at or above d) read as 0.
TD_AVX_VNNI inline __m256i load_dim32_vnni(const uint8_t* block, size_t r, size_t size, size_t j, size_t d) noexcept {
    if (j >= d) return _mm256_setzero_si256();
    const size_t at = j * r;
    if (at + 32 <= size) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at));
    alignas(32) uint8_t tail[32] = {};
    std::memcpy(tail, block + at, size - at < 32 ? size - at : 32);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
}

// One half of a block (rows 0-7 and 16-23 when High is false, else 8-15 and
// 24-31) for Q queries: each row's four codes of dimensions j .. j + 3 side
// by side in a 32-bit lane, against each query's four weights.
template <int Q, bool High>
TD_AVX_VNNI inline void dots_half(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                                  int32_t* const* out) noexcept {
    const size_t size = r * d;
    __m256i acc[Q][2];
    for (int t = 0; t < Q; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_si256();
    // Below `fast` the 32 bytes of each of j .. j + 3 lie inside the block.
    size_t fast = d / 4 * 4;
    while (fast > 0 && (fast - 1) * r + 32 > size) fast -= 4;
    for (size_t j = 0; j < d; j += 4) {
        __m256i c0, c1, c2, c3;
        if (j < fast) {
            const uint8_t* p = block + j * r;
            c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r));
            c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * r));
            c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * r));
        } else {
            c0 = load_dim32_vnni(block, r, size, j, d);
            c1 = load_dim32_vnni(block, r, size, j + 1, d);
            c2 = load_dim32_vnni(block, r, size, j + 2, d);
            c3 = load_dim32_vnni(block, r, size, j + 3, d);
        }
        const __m256i p01 = High ? _mm256_unpackhi_epi8(c0, c1) : _mm256_unpacklo_epi8(c0, c1);
        const __m256i p23 = High ? _mm256_unpackhi_epi8(c2, c3) : _mm256_unpacklo_epi8(c2, c3);
        // Rows 0-3 | 16-19 (x0) and 4-7 | 20-23 (x1) of the half, four codes each.
        const __m256i x0 = _mm256_unpacklo_epi16(p01, p23);
        const __m256i x1 = _mm256_unpackhi_epi16(p01, p23);
        for (int t = 0; t < Q; ++t) {
            int32_t quad;
            std::memcpy(&quad, qq[t] + j, 4);
            const __m256i w = _mm256_set1_epi32(quad);
            acc[t][0] = _mm256_dpbusd_avx_epi32(acc[t][0], x0, w);
            acc[t][1] = _mm256_dpbusd_avx_epi32(acc[t][1], x1, w);
        }
    }
    const size_t at = High ? 8 : 0;
    for (int t = 0; t < Q; ++t) {
        int32_t* o = out[t];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at), _mm256_permute2x128_si256(acc[t][0], acc[t][1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at + 16),
                            _mm256_permute2x128_si256(acc[t][0], acc[t][1], 0x31));
    }
}

// One query over the whole block in one pass: each dimension quad's four
// code vectors are loaded once for both halves (dots_half would load them
// twice), four sums side by side.
TD_AVX_VNNI inline void dots_one(const int8_t* qq, const uint8_t* block, size_t r, size_t d, int32_t* out) noexcept {
    const size_t size = r * d;
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t fast = d / 4 * 4;
    while (fast > 0 && (fast - 1) * r + 32 > size) fast -= 4;
    for (size_t j = 0; j < d; j += 4) {
        __m256i c0, c1, c2, c3;
        if (j < fast) {
            const uint8_t* p = block + j * r;
            c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r));
            c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * r));
            c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * r));
        } else {
            c0 = load_dim32_vnni(block, r, size, j, d);
            c1 = load_dim32_vnni(block, r, size, j + 1, d);
            c2 = load_dim32_vnni(block, r, size, j + 2, d);
            c3 = load_dim32_vnni(block, r, size, j + 3, d);
        }
        int32_t quad;
        std::memcpy(&quad, qq + j, 4);
        const __m256i w = _mm256_set1_epi32(quad);
        const __m256i lo01 = _mm256_unpacklo_epi8(c0, c1), lo23 = _mm256_unpacklo_epi8(c2, c3);
        const __m256i hi01 = _mm256_unpackhi_epi8(c0, c1), hi23 = _mm256_unpackhi_epi8(c2, c3);
        acc[0] = _mm256_dpbusd_avx_epi32(acc[0], _mm256_unpacklo_epi16(lo01, lo23), w);
        acc[1] = _mm256_dpbusd_avx_epi32(acc[1], _mm256_unpackhi_epi16(lo01, lo23), w);
        acc[2] = _mm256_dpbusd_avx_epi32(acc[2], _mm256_unpacklo_epi16(hi01, hi23), w);
        acc[3] = _mm256_dpbusd_avx_epi32(acc[3], _mm256_unpackhi_epi16(hi01, hi23), w);
    }
    // acc[0] rows 0-3 | 16-19, acc[1] 4-7 | 20-23, acc[2] 8-11 | 24-27, acc[3] 12-15 | 28-31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(acc[0], acc[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(acc[2], acc[3], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(acc[0], acc[1], 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), _mm256_permute2x128_si256(acc[2], acc[3], 0x31));
}

template <int Q>
TD_AVX_VNNI inline void dots_q(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                               int32_t* const* out) noexcept {
    dots_half<Q, false>(qq, block, r, d, out);
    dots_half<Q, true>(qq, block, r, d, out);
}

}  // namespace

TD_AVX_VNNI void code_dots_multi_vnni(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                                      int32_t* const* out) noexcept {
    switch (queries) {
        case 1: dots_one(qq[0], block, r, d, out[0]); break;
        case 2: dots_q<2>(qq, block, r, d, out); break;
        case 3: dots_q<3>(qq, block, r, d, out); break;
        case 4: dots_q<4>(qq, block, r, d, out); break;
        default: break;
    }
}

}  // namespace tavren::sq::detail
