// The code loads and sum stores that the AVX2 and AVX-VNNI kernels of the
// IVF-SQ bound share: 32 rows of one dimension of a dimension-major block of
// r rows, four such dimensions at a time, and the 32-bit sums of half a
// block. Target("avx2") only, so that both kernel files inline them;
// callable only where cpu::avx2_enabled(). Include only from those kernel
// modules.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/avx2_sum.hpp"

namespace tavren::kernels::sq {

// Internal to each kernel file: with vague linkage GCC inlines the AVX2
// multi-query products differently, and three queries measured 4% slower.
namespace {

// 32 bytes of dimension j of a block of r rows (`size` bytes); bytes past
// the block (or of a dimension at or above d) read as 0.
TD_AVX2 inline __m256i load_dim32(const uint8_t* block, size_t r, size_t size, size_t j, size_t d) noexcept {
    if (j >= d) return _mm256_setzero_si256();
    const size_t at = j * r;
    if (at + 32 <= size) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at));
    alignas(32) uint8_t tail[32] = {};
    std::memcpy(tail, block + at, size - at < 32 ? size - at : 32);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
}

// The dimensions j (a multiple of 4) below which the 32 bytes of each of
// j .. j + 3 lie inside a block of r rows and d dimensions, so that they
// load without a test.
inline size_t fast_dims(size_t r, size_t d) noexcept {
    const size_t size = r * d;
    size_t j = d / 4 * 4;
    while (j > 0 && (j - 1) * r + 32 > size) j -= 4;
    return j;
}

// The 32 bytes of each of dimensions j .. j + 3 (j a multiple of 4) of a
// block of r rows (`size` bytes) and d dimensions; `fast` is fast_dims(r, d),
// below which they load without a test. Forced inline: left to GCC, this
// extra level stops code_dots_half being inlined into code_dots_multi_avx2,
// and the single-query loop changes shape.
[[gnu::always_inline]] TD_AVX2 inline void load_dims4(const uint8_t* block, size_t r, size_t size, size_t j, size_t d,
                                                      size_t fast, __m256i& c0, __m256i& c1, __m256i& c2,
                                                      __m256i& c3) noexcept {
    if (j < fast) {
        const uint8_t* p = block + j * r;
        c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r));
        c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * r));
        c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * r));
    } else {
        c0 = load_dim32(block, r, size, j, d);
        c1 = load_dim32(block, r, size, j + 1, d);
        c2 = load_dim32(block, r, size, j + 2, d);
        c3 = load_dim32(block, r, size, j + 3, d);
    }
}

// The 32-bit sums of one half of a block (rows 0-7 and 16-23 when High is
// false, else 8-15 and 24-31) for Q queries: acc[t][0] holds rows 0-3 | 16-19
// of the half, acc[t][1] rows 4-7 | 20-23; out[t] receives them in row order.
template <int Q, bool High>
[[gnu::always_inline]] TD_AVX2 inline void store_half(const __m256i (&acc)[Q][2], int32_t* const* out) noexcept {
    const size_t at = High ? 8 : 0;
    for (int t = 0; t < Q; ++t) {
        int32_t* o = out[t];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at), _mm256_permute2x128_si256(acc[t][0], acc[t][1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at + 16),
                            _mm256_permute2x128_si256(acc[t][0], acc[t][1], 0x31));
    }
}

}  // namespace

}  // namespace tavren::kernels::sq
