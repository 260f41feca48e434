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

#include "kernels/sq_block_io_avx2.hpp"
#include "kernels/sq_kernels_avx2.hpp"
#include "kernels/vnni_dpbusd.hpp"

#define TD_AVX_VNNI __attribute__((target("avx2,avxvnni")))

namespace tavren::kernels::sq {
namespace {

// The dimension of position i: i itself (Live false: d rounded up to 4
// positions) or live[i] (ascending, below d).
template <bool Live>
inline size_t dim_at(const uint16_t* live, size_t i) noexcept {
    if constexpr (Live) {
        return live[i];
    } else {
        return i;
    }
}

// The positions (a multiple of 4) below which every dimension's 32 bytes
// lie inside the block, so that they load without a test: the dimensions
// ascend with the positions.
template <bool Live>
inline size_t fast_positions(size_t r, size_t d, const uint16_t* live, size_t positions) noexcept {
    const size_t size = r * d;
    size_t fast = positions;
    while (fast > 0) {
        const size_t last = dim_at<Live>(live, fast - 1);
        if (last < d && last * r + 32 <= size) break;
        fast -= 4;
    }
    return fast;
}

// The code vectors of the four dimensions of positions i .. i + 3, loaded
// straight (Fast) or through load_dim32.
template <bool Live, bool Fast>
TD_AVX_VNNI inline void load_quad(const uint8_t* block, size_t r, size_t d, const uint16_t* live, size_t i, __m256i& c0,
                                  __m256i& c1, __m256i& c2, __m256i& c3) noexcept {
    const size_t j0 = dim_at<Live>(live, i), j1 = dim_at<Live>(live, i + 1);
    const size_t j2 = dim_at<Live>(live, i + 2), j3 = dim_at<Live>(live, i + 3);
    if constexpr (Fast) {
        c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j0 * r));
        c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j1 * r));
        c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j2 * r));
        c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j3 * r));
    } else {
        const size_t size = r * d;
        c0 = load_dim32(block, r, size, j0, d);
        c1 = load_dim32(block, r, size, j1, d);
        c2 = load_dim32(block, r, size, j2, d);
        c3 = load_dim32(block, r, size, j3, d);
    }
}

// One half of a block (rows 0-7 and 16-23 when High is false, else 8-15 and
// 24-31) for Q queries from position `from` to `to`: each row's four codes
// of the dimensions of positions j .. j + 3 side by side in a 32-bit lane,
// against each query's four weights.
template <int Q, bool High, bool Live, bool Fast>
TD_AVX_VNNI inline void half_run(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                                 const uint16_t* live, size_t from, size_t to, __m256i (&sums)[Q][2]) noexcept {
    // The sums in a local for the loop: through the reference GCC stores
    // each one back after every product.
    __m256i acc[Q][2];
    for (int t = 0; t < Q; ++t) acc[t][0] = sums[t][0], acc[t][1] = sums[t][1];
    for (size_t j = from; j < to; j += 4) {
        __m256i c0, c1, c2, c3;
        load_quad<Live, Fast>(block, r, d, live, j, c0, c1, c2, c3);
        const __m256i p01 = High ? _mm256_unpackhi_epi8(c0, c1) : _mm256_unpacklo_epi8(c0, c1);
        const __m256i p23 = High ? _mm256_unpackhi_epi8(c2, c3) : _mm256_unpacklo_epi8(c2, c3);
        // Rows 0-3 | 16-19 (x0) and 4-7 | 20-23 (x1) of the half, four codes each.
        const __m256i x0 = _mm256_unpacklo_epi16(p01, p23);
        const __m256i x1 = _mm256_unpackhi_epi16(p01, p23);
#pragma GCC unroll 4
        for (int t = 0; t < Q; ++t) {
            int32_t quad;
            std::memcpy(&quad, qq[t] + j, 4);
            const __m256i w = _mm256_set1_epi32(quad);
            acc[t][0] = vnni_dpbusd::dpbusd_vnni(acc[t][0], x0, w);
            acc[t][1] = vnni_dpbusd::dpbusd_vnni(acc[t][1], x1, w);
        }
    }
    for (int t = 0; t < Q; ++t) sums[t][0] = acc[t][0], sums[t][1] = acc[t][1];
}

template <int Q, bool High, bool Live>
TD_AVX_VNNI inline void dots_half(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                                  const uint16_t* live, size_t positions, int32_t* const* out) noexcept {
    __m256i acc[Q][2];
    for (int t = 0; t < Q; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_si256();
    const size_t fast = fast_positions<Live>(r, d, live, positions);
    half_run<Q, High, Live, true>(qq, block, r, d, live, 0, fast, acc);
    half_run<Q, High, Live, false>(qq, block, r, d, live, fast, positions, acc);
    store_half<Q, High>(acc, out);
}

// dots_one's products from position `from` to `to`. Its four sums stay in
// registers through the intrinsic: the asm helper's copies, which GCC does
// not schedule away here, would slow lone queries.
template <bool Live, bool Fast>
TD_AVX_VNNI inline void one_run(const int8_t* qq, const uint8_t* block, size_t r, size_t d, const uint16_t* live,
                                size_t from, size_t to, __m256i (&acc)[4]) noexcept {
    for (size_t j = from; j < to; j += 4) {
        __m256i c0, c1, c2, c3;
        load_quad<Live, Fast>(block, r, d, live, j, c0, c1, c2, c3);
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
}

// One query over the whole block in one pass: each dimension quad's four
// code vectors are loaded once for both halves (dots_half would load them
// twice), four sums side by side.
template <bool Live>
TD_AVX_VNNI inline void dots_one(const int8_t* qq, const uint8_t* block, size_t r, size_t d, const uint16_t* live,
                                 size_t positions, int32_t* out) noexcept {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const size_t fast = fast_positions<Live>(r, d, live, positions);
    one_run<Live, true>(qq, block, r, d, live, 0, fast, acc);
    one_run<Live, false>(qq, block, r, d, live, fast, positions, acc);
    // acc[0] rows 0-3 | 16-19, acc[1] 4-7 | 20-23, acc[2] 8-11 | 24-27, acc[3] 12-15 | 28-31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(acc[0], acc[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(acc[2], acc[3], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(acc[0], acc[1], 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), _mm256_permute2x128_si256(acc[2], acc[3], 0x31));
}

// One query over every dimension of the block in one pass: each dimension
// quad's four code vectors are loaded once for both halves (dots_half would
// load them twice), four sums side by side. A lone query's scan keeps this
// one loop with the tail test inside, apart from dots_one: split into two
// runs as dots_one is for the packed dimensions, or sharing its quad step
// and stores through inline helpers, it makes single searches slower.
TD_AVX_VNNI inline void dots_one_plain(const int8_t* qq, const uint8_t* block, size_t r, size_t d,
                                       int32_t* out) noexcept {
    const size_t size = r * d;
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const size_t fast = fast_positions<false>(r, d, nullptr, d / 4 * 4);  // fast_dims(r, d)
    for (size_t j = 0; j < d; j += 4) {
        __m256i c0, c1, c2, c3;
        load_dims4(block, r, size, j, d, fast, c0, c1, c2, c3);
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

template <int Q, bool Live>
TD_AVX_VNNI inline void dots_q(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d, const uint16_t* live,
                               size_t positions, int32_t* const* out) noexcept {
    dots_half<Q, false, Live>(qq, block, r, d, live, positions, out);
    dots_half<Q, true, Live>(qq, block, r, d, live, positions, out);
}

template <bool Live>
TD_AVX_VNNI inline void dots_multi(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                                   const uint16_t* live, size_t positions, int32_t* const* out) noexcept {
    switch (queries) {
        case 1:
            if constexpr (Live) {
                dots_one<Live>(qq[0], block, r, d, live, positions, out[0]);
            } else {
                dots_one_plain(qq[0], block, r, d, out[0]);
            }
            break;
        case 2: dots_q<2, Live>(qq, block, r, d, live, positions, out); break;
        case 3: dots_q<3, Live>(qq, block, r, d, live, positions, out); break;
        case 4: dots_q<4, Live>(qq, block, r, d, live, positions, out); break;
        default: break;
    }
}

}  // namespace

TD_AVX_VNNI void code_dots_multi_vnni(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                                      int32_t* const* out) noexcept {
    dots_multi<false>(qq, queries, block, r, d, nullptr, (d + 3) / 4 * 4, out);
}

TD_AVX_VNNI void code_dots_live_vnni(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                                     const uint16_t* live, size_t count, int32_t* const* out) noexcept {
    dots_multi<true>(qq, queries, block, r, d, live, count, out);
}

}  // namespace tavren::kernels::sq
