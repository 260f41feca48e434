// The AVX2 kernels of the scalar quantizer's bounds, encoder and distances
// (the scan's integer bound is in sq_bound_kernels_avx2.cpp). Every function
// here carries target("avx2") and nothing else: no FMA, so a multiply and an
// add stay two roundings and the codes match the scalar twin's arithmetic
// order.
#include "kernels/sq_kernels_avx2.hpp"

#include <immintrin.h>

#include <cstring>

#include "kernels/avx2_sum.hpp"

namespace tavren::kernels::sq {

// Widens per-dimension bounds over a row-major batch of d floats per row: mins[j] and maxs[j] take
// the smaller and larger of themselves and each x[j]. Both paths pick the row value when either
// side is NaN: min_ps/max_ps return their second operand, and the scalar comparison is false. A
// NaN value therefore enters the bound, and a NaN bound is replaced by the next row's value.
TD_AVX2 void update_bounds_batch_avx2(const float* values, size_t rows, size_t d, float* mins, float* maxs) noexcept {
    // whole is d rounded down to a multiple of 8; for example d = 20 gives 16 vector dimensions
    // and 4 scalar ones.
    const size_t whole = d - d % 8;
    for (size_t r = 0; r < rows; ++r) {
        const float* x = values + r * d;
        for (size_t j = 0; j < whole; j += 8) {
            const __m256 v = _mm256_loadu_ps(x + j);
            // min_ps(a, b) = a < b ? a : b: the running bound stays on ties.
            _mm256_storeu_ps(mins + j, _mm256_min_ps(_mm256_loadu_ps(mins + j), v));
            _mm256_storeu_ps(maxs + j, _mm256_max_ps(_mm256_loadu_ps(maxs + j), v));
        }
        for (size_t j = whole; j < d; ++j) {
            mins[j] = mins[j] < x[j] ? mins[j] : x[j];
            maxs[j] = maxs[j] > x[j] ? maxs[j] : x[j];
        }
    }
}

// Encodes only the first whole = d - d % 8 dimensions, code = clamp((row - centroid - mins) *
// scales, 0, 255) rounded half up, and returns whole so the caller encodes the rest. Example: a
// scaled value of 12.5 gives 13, -3 gives 0 and 300 gives 255.
TD_AVX2 size_t encode_residual_avx2(const float* row, const float* centroid, const float* mins, const float* scales,
                                    uint8_t* out, size_t d) noexcept {
    const size_t whole = d - d % 8;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (size_t j = 0; j < whole; j += 8) {
        // The order (row - centroid) - mins, then the multiply, is kept as separately rounded
        // steps.
        __m256 v = _mm256_sub_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(centroid + j));
        v = _mm256_mul_ps(_mm256_sub_ps(v, _mm256_loadu_ps(mins + j)), _mm256_loadu_ps(scales + j));
        v = _mm256_max_ps(v, zero);  // a NaN lane becomes 0
        v = _mm256_min_ps(v, top);
        // Floor plus one when the fraction is at least 0.5 rounds halves up (2.5 to 3), unlike
        // round-to-even. After the clamp the result never exceeds 255.
        const __m256 f = _mm256_floor_ps(v);
        const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, f), half, _CMP_GE_OQ);
        v = _mm256_add_ps(f, _mm256_and_ps(up, one));
        // Lanes are integral and in 0..255, so truncation is exact, and the unsigned packs from 32
        // to 16 to 8 bits keep every code in dimension order; eight codes are stored.
        const __m256i ints = _mm256_cvttps_epi32(v);
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(ints), _mm256_extracti128_si256(ints, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(words, words));
    }
    return whole;
}

namespace {

// Adds dimensions [from, to) of one block to the four accumulators: the
// product s * code first, subtracted from a, squared, added. The block holds
// r rows (code j of row i at byte j * r + i) and `size` bytes in all; lanes
// at or above r take whatever bytes follow (or zeros past the block's end)
// and are never stored.
TD_AVX2 inline void l2_dimensions(const float* a, const float* s, const uint8_t* block, size_t r, size_t size,
                                  size_t from, size_t to, __m256 acc[4]) noexcept {
    alignas(32) uint8_t tail[32];
    for (size_t j = from; j < to; ++j) {
        const __m256 aj = _mm256_set1_ps(a[j]);
        const __m256 sj = _mm256_set1_ps(s[j]);
        const uint8_t* p = block + j * r;
        // When fewer than 32 bytes remain from j * r, the rest is copied into a zeroed buffer so
        // the 32-byte load stays inside the block. Example: r = 5, d = 10 (size 50): dimension 3
        // reads from byte 15 directly (15 + 32 <= 50), while dimension 4 copies 30 bytes from byte
        // 20.
        if (j * r + 32 > size) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, p, size - j * r < 32 ? size - j * r : 32);
            p = tail;
        }
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m128i lo = _mm256_castsi256_si128(bytes);
        const __m128i hi = _mm256_extracti128_si256(bytes, 1);
        // c[g] holds rows 8g..8g+7 as floats.
        const __m256 c[4] = {
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)),
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))),
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)),
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))),
        };
        for (int g = 0; g < 4; ++g) {
            // s * code is rounded before the subtraction from a, and the square is rounded before
            // the add; there is no fused multiply-add.
            const __m256 diff = _mm256_sub_ps(aj, _mm256_mul_ps(sj, c[g]));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(diff, diff));
        }
    }
}

// The 32 codes of dimension j of a block of r rows (`size` bytes in all) as
// four 8-lane float vectors; lanes at or above r hold whatever follows (or
// zeros past the block's end) and are never stored.
TD_AVX2 inline void load_codes(const uint8_t* block, size_t r, size_t size, size_t j, __m256 c[4]) noexcept {
    alignas(32) uint8_t tail[32];
    const uint8_t* p = block + j * r;
    if (j * r + 32 > size) {
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, p, size - j * r < 32 ? size - j * r : 32);
        p = tail;
    }
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m128i lo = _mm256_castsi256_si128(bytes);
    const __m128i hi = _mm256_extracti128_si256(bytes, 1);
    c[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo));
    c[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
    c[2] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi));
    c[3] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
}

// Stores the first r <= 32 lanes of four accumulators.
TD_AVX2 inline void store_rows(const __m256 v[4], size_t r, float* out) noexcept {
    // A full block is stored directly; a partial one goes through a stack buffer so nothing past
    // out[r) is written.
    if (r == 32) {
        for (int g = 0; g < 4; ++g) _mm256_storeu_ps(out + 8 * g, v[g]);
        return;
    }
    alignas(32) float all[32];
    for (int g = 0; g < 4; ++g) _mm256_store_ps(all + 8 * g, v[g]);
    std::memcpy(out, all, r * sizeof(float));
}

// Inner product or cosine of one block of r <= 32 rows into out[0..r).
TD_AVX2 inline void dot_block(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t d,
                              bool cosine, float query_norm, float zero_root, float* out) noexcept {
    const size_t size = r * d;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 norm[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 c[4];
    // Both paths decode a code as c * s + a. The cosine path also sums v squared per row and turns
    // the result into 1 - dot / (sqrt(norm) * query_norm). The inner-product path returns the
    // negated dot.
    if (cosine) {
        for (size_t j = 0; j < d; ++j) {
            const __m256 qj = _mm256_set1_ps(q[j]);
            const __m256 aj = _mm256_set1_ps(a[j]);
            const __m256 sj = _mm256_set1_ps(s[j]);
            load_codes(block, r, size, j, c);
            for (int g = 0; g < 4; ++g) {
                const __m256 v = _mm256_add_ps(_mm256_mul_ps(c[g], sj), aj);
                acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qj, v));
                norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(v, v));
            }
        }
        const __m256 qn = _mm256_set1_ps(query_norm);
        const __m256 zero = _mm256_setzero_ps();
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 zr = _mm256_set1_ps(zero_root);
        for (int g = 0; g < 4; ++g) {
            const __m256 root = _mm256_sqrt_ps(norm[g]);
            const __m256 den = _mm256_mul_ps(root, qn);
            // Example: dot 3, row norm 4 (root 2) and query_norm 3 give den 6 and a result of 1 -
            // 0.5 = 0.5.
            const __m256 cos = _mm256_sub_ps(one, _mm256_div_ps(acc[g], den));
            // den > 0 and root > zero_root (ordered: a NaN gives 1 too).
            const __m256 keep =
                _mm256_and_ps(_mm256_cmp_ps(den, zero, _CMP_GT_OQ), _mm256_cmp_ps(root, zr, _CMP_GT_OQ));
            acc[g] = _mm256_blendv_ps(one, cos, keep);
        }
    } else {
        for (size_t j = 0; j < d; ++j) {
            const __m256 qj = _mm256_set1_ps(q[j]);
            const __m256 aj = _mm256_set1_ps(a[j]);
            const __m256 sj = _mm256_set1_ps(s[j]);
            load_codes(block, r, size, j, c);
            for (int g = 0; g < 4; ++g) {
                const __m256 v = _mm256_add_ps(_mm256_mul_ps(c[g], sj), aj);
                acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qj, v));
            }
        }
        // A sign flip, so that an exact 0 becomes -0.
        const __m256 sign = _mm256_set1_ps(-0.0f);
        for (int g = 0; g < 4; ++g) acc[g] = _mm256_xor_ps(acc[g], sign);
    }
    store_rows(acc, r, out);
}

// One block of r <= 32 rows into out[0..r).
TD_AVX2 inline void l2_block(const float* a, const float* s, const uint8_t* block, float threshold, size_t r, size_t d,
                             size_t m, float* out) noexcept {
    const size_t size = r * d;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    l2_dimensions(a, s, block, r, size, 0, m, acc);
    // With m < d, the first m dimensions act as a screen: each row's partial sum is compared with
    // threshold. The remaining dimensions run for the whole block unless every row already reached
    // it; in that case the stored values are the partial sums, each >= threshold.
    if (m < d) {
        const __m256 th = _mm256_set1_ps(threshold);
        uint32_t beyond = 0;
        for (int g = 0; g < 4; ++g) {
            // _CMP_GE_OQ is false for NaN, so a NaN partial sum keeps its row in play and forces
            // the full pass.
            beyond |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(acc[g], th, _CMP_GE_OQ))) << (8 * g);
        }
        // Shifting a 32-bit 1 by 32 is undefined, so the full block uses an explicit all-ones
        // mask; r = 5 gives 0x1F.
        const uint32_t rows = r == 32 ? 0xFFFFFFFFu : (uint32_t{1} << r) - 1;
        if ((beyond & rows) != rows) l2_dimensions(a, s, block, r, size, m, d, acc);
    }
    // This is the same store as store_rows.
    if (r == 32) {
        for (int g = 0; g < 4; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
        return;
    }
    alignas(32) float all[32];
    for (int g = 0; g < 4; ++g) _mm256_store_ps(all + 8 * g, acc[g]);
    std::memcpy(out, all, r * sizeof(float));
}

}  // namespace

// Processes blocks of 32 rows, each stored contiguously as r * d bytes from codes + first * d; the
// last block holds the remaining n % 32 rows. Example: n = 70 gives blocks of 32, 32 and 6 rows at
// byte offsets 0, 32d and 64d.
TD_AVX2 void blocked_sq_l2_avx2_blocks(const float* a, const float* s, const uint8_t* codes, float threshold, size_t n,
                                       size_t d, size_t m, float* out) noexcept {
    for (size_t first = 0; first < n; first += 32) {
        const size_t r = n - first < 32 ? n - first : 32;
        l2_block(a, s, codes + first * d, threshold, r, d, m, out + first);
    }
}

namespace {

// Rows [8g, 8g + 8) of dimension j of a block, as floats: straight from the
// block while `at + 8` bytes lie inside it, else through a zeroed copy.
TD_AVX2 inline __m256 group_codes(const uint8_t* block, size_t size, size_t at) noexcept {
    // The fallback copies only size - at bytes into a zeroed 16-byte buffer, so rows past the
    // block read as code 0.
    if (at + 8 <= size) {
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + at))));
    }
    alignas(16) uint8_t tail[16] = {};
    std::memcpy(tail, block + at, size - at);
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(tail))));
}

// The first dimension from which some group's 8 bytes may pass the block's
// end (d when none does).
inline size_t unchecked_dims(size_t r, size_t d, const size_t* first, size_t count) noexcept {
    size_t safe = d;
    const size_t size = r * d;
    for (size_t k = 0; k < count; ++k) {
        // Dimension j is safe while j * r + first + 8 <= size.
        const size_t need = first[k] + 8;
        // Example: r = 20, d = 10 (size 200) and a group at row 16 need 24 bytes from j * 20, so
        // dims = (200 - 24) / 20 + 1 = 9. Dimension 8 ends at byte 184, while dimension 9 would
        // end at 204; the smallest count over all groups is returned.
        const size_t dims = size >= need ? (size - need) / r + 1 : 0;
        safe = dims < safe ? dims : safe;
    }
    return safe;
}

// Computes squared distances for N groups of eight rows starting at rows first[k]. Dimensions
// below safe load 8 bytes directly, and later ones go through group_codes. All eight lanes are
// stored at out + first[k], so out needs room for first[k] + 8 floats even when fewer rows exist.
template <int N>
TD_AVX2 inline void l2_groups_n(const float* a, const float* s, const uint8_t* block, size_t r, const size_t* first,
                                size_t d, float* out) noexcept {
    const size_t size = r * d;
    const size_t safe = unchecked_dims(r, d, first, N);
    __m256 acc[N];
    for (int k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
    size_t j = 0;
    for (; j < safe; ++j) {
        const __m256 aj = _mm256_broadcast_ss(a + j);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        const uint8_t* row = block + j * r;
        for (int k = 0; k < N; ++k) {
            const __m256 c = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + first[k]))));
            const __m256 diff = _mm256_sub_ps(aj, _mm256_mul_ps(sj, c));
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(diff, diff));
        }
    }
    for (; j < d; ++j) {
        const __m256 aj = _mm256_broadcast_ss(a + j);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        for (int k = 0; k < N; ++k) {
            const __m256 c = group_codes(block, size, j * r + first[k]);
            const __m256 diff = _mm256_sub_ps(aj, _mm256_mul_ps(sj, c));
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(diff, diff));
        }
    }
    for (int k = 0; k < N; ++k) _mm256_storeu_ps(out + first[k], acc[k]);
}

// Works like l2_groups_n, but each lane sums q * (c * s + a) and stores it as is, without the sign
// flip or cosine step of dot_block.
template <int N>
TD_AVX2 inline void dot_groups_n(const float* q, const float* a, const float* s, const uint8_t* block, size_t r,
                                 const size_t* first, size_t d, float* out) noexcept {
    const size_t size = r * d;
    const size_t safe = unchecked_dims(r, d, first, N);
    __m256 acc[N];
    for (int k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
    size_t j = 0;
    for (; j < safe; ++j) {
        const __m256 qj = _mm256_broadcast_ss(q + j);
        const __m256 aj = _mm256_broadcast_ss(a + j);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        const uint8_t* row = block + j * r;
        for (int k = 0; k < N; ++k) {
            const __m256 c = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + first[k]))));
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(c, sj), aj);
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(qj, v));
        }
    }
    for (; j < d; ++j) {
        const __m256 qj = _mm256_broadcast_ss(q + j);
        const __m256 aj = _mm256_broadcast_ss(a + j);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        for (int k = 0; k < N; ++k) {
            const __m256 c = group_codes(block, size, j * r + first[k]);
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(c, sj), aj);
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(qj, v));
        }
    }
    for (int k = 0; k < N; ++k) _mm256_storeu_ps(out + first[k], acc[k]);
}

}  // namespace

// groups[k] is a group number, turned into first row 8 * groups[k]. Counts 1-4 dispatch to a
// fixed-N kernel; any other count writes nothing.
TD_AVX2 void l2_groups_avx2(const float* a, const float* s, const uint8_t* block, size_t r, const uint8_t* groups,
                            size_t count, size_t d, float* out) noexcept {
    size_t first[4];
    for (size_t k = 0; k < count && k < 4; ++k) first[k] = size_t{8} * groups[k];
    switch (count) {
        case 1: l2_groups_n<1>(a, s, block, r, first, d, out); break;
        case 2: l2_groups_n<2>(a, s, block, r, first, d, out); break;
        case 3: l2_groups_n<3>(a, s, block, r, first, d, out); break;
        case 4: l2_groups_n<4>(a, s, block, r, first, d, out); break;
        default: break;
    }
}

// Uses the same dispatch as l2_groups_avx2, for the inner-product kernel.
TD_AVX2 void dot_groups_avx2(const float* q, const float* a, const float* s, const uint8_t* block, size_t r,
                             const uint8_t* groups, size_t count, size_t d, float* out) noexcept {
    size_t first[4];
    for (size_t k = 0; k < count && k < 4; ++k) first[k] = size_t{8} * groups[k];
    switch (count) {
        case 1: dot_groups_n<1>(q, a, s, block, r, first, d, out); break;
        case 2: dot_groups_n<2>(q, a, s, block, r, first, d, out); break;
        case 3: dot_groups_n<3>(q, a, s, block, r, first, d, out); break;
        case 4: dot_groups_n<4>(q, a, s, block, r, first, d, out); break;
        default: break;
    }
}

namespace {

// The two byte shuffles that gather a job's rows from the 32 codes of one
// dimension, each code straight into the low byte of its 32-bit lane (lanes
// 0-3 in the low half, 4-7 in the high half): `lo` picks rows below 16 from
// the first 16 bytes (held in both halves), `hi` the others from the last
// 16; every other byte is zeroed.
struct RowPick {
    __m256i lo, hi;
};

TD_AVX2 inline RowPick row_pick(const uint8_t* rows) noexcept {
    alignas(32) uint8_t lo[32], hi[32];
    // 0x80 has the high bit set, so pshufb writes zero there; this zeroes the upper three bytes of
    // each lane and any lane whose row is 32 or more.
    std::memset(lo, 0x80, sizeof lo);
    std::memset(hi, 0x80, sizeof hi);
    for (size_t i = 0; i < 8; ++i) {
        // This is the byte offset of lane i's low byte: lanes 0-3 at 0, 4, 8, 12 and lanes 4-7 at
        // 16, 20, 24, 28, because pshufb selects within each 128-bit half. Example: rows[5] = 20
        // puts 4 at hi[20], which takes byte 4 of the last 16 bytes, the code of row 20.
        const size_t at = (i / 4) * 16 + (i % 4) * 4;
        if (rows[i] < 16) {
            lo[at] = rows[i];
        } else if (rows[i] < 32) {
            hi[at] = static_cast<uint8_t>(rows[i] - 16);
        }
    }
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(lo)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(hi))};
}

// One dimension's value of the two queries of a job, each in its four lanes.
TD_AVX2 inline __m256 halves(const float* const* v, int k, size_t j) noexcept {
    // Lanes 0-3 come from query 2k and lanes 4-7 from query 2k + 1, so job k pairs its first four
    // picked rows with one query and its last four with the next; v holds 2 * jobs pointers.
    return _mm256_blend_ps(_mm256_broadcast_ss(v[2 * k] + j), _mm256_broadcast_ss(v[2 * k + 1] + j), 0xF0);
}

// The picked codes of one dimension (its first and last 16 bytes, each in
// both halves) as floats.
TD_AVX2 inline __m256 picked(__m256i lo, __m256i hi, const RowPick& pick) noexcept {
    // Each lane is nonzero in at most one of the two shuffles, so OR merges them.
    return _mm256_cvtepi32_ps(_mm256_or_si256(_mm256_shuffle_epi8(lo, pick.lo), _mm256_shuffle_epi8(hi, pick.hi)));
}

// Dimensions whose 32 bytes from j * r lie inside a block of `size` bytes.
inline size_t whole_dims(size_t r, size_t d) noexcept {
    const size_t size = r * d;
    if (size < 32) return 0;
    // Example: r = 8, d = 6 (size 48) gives (48 - 32) / 8 + 1 = 3 dimensions; dimension 2 ends
    // exactly at byte 48.
    const size_t dims = (size - 32) / r + 1;
    return dims < d ? dims : d;
}

// The 32 bytes of dimension j of a block (zeros past its end), each half
// broadcast to both halves of a vector.
TD_AVX2 inline void dim_bytes(const uint8_t* block, size_t size, size_t at, bool whole, __m256i& lo,
                              __m256i& hi) noexcept {
    if (whole) {
        lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)));
        hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at + 16)));
        return;
    }
    // The buffer is zero-initialised, so bytes past the block read as code 0.
    alignas(32) uint8_t tail[32] = {};
    std::memcpy(tail, block + at, size - at < 32 ? size - at : 32);
    lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tail + 16)));
}

// Computes squared distances for N jobs of eight picked rows: each lane sums (v - s * code)^2,
// where v is the lane's query value from halves. Job k's eight results go to out + 8k.
template <int N>
TD_AVX2 inline void l2_packed_n(const float* const* v, const float* s, const uint8_t* block, size_t r, size_t d,
                                const RowPick* pick, float* out) noexcept {
    const size_t size = r * d;
    const size_t whole = whole_dims(r, d);
    __m256 acc[N];
    for (int k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
    for (size_t j = 0; j < d; ++j) {
        __m256i lo, hi;
        dim_bytes(block, size, j * r, j < whole, lo, hi);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        for (int k = 0; k < N; ++k) {
            const __m256 diff = _mm256_sub_ps(halves(v, k, j), _mm256_mul_ps(sj, picked(lo, hi, pick[k])));
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(diff, diff));
        }
    }
    for (int k = 0; k < N; ++k) _mm256_storeu_ps(out + 8 * k, acc[k]);
}

// Computes inner products for N jobs: each lane sums query * (code * s + a), with the query from
// halves and a shared; results go to out + 8k.
template <int N>
TD_AVX2 inline void dot_packed_n(const float* const* v, const float* a, const float* s, const uint8_t* block, size_t r,
                                 size_t d, const RowPick* pick, float* out) noexcept {
    const size_t size = r * d;
    const size_t whole = whole_dims(r, d);
    __m256 acc[N];
    for (int k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
    for (size_t j = 0; j < d; ++j) {
        __m256i lo, hi;
        dim_bytes(block, size, j * r, j < whole, lo, hi);
        const __m256 aj = _mm256_broadcast_ss(a + j);
        const __m256 sj = _mm256_broadcast_ss(s + j);
        for (int k = 0; k < N; ++k) {
            const __m256 c = _mm256_add_ps(_mm256_mul_ps(picked(lo, hi, pick[k]), sj), aj);
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(halves(v, k, j), c));
        }
    }
    for (int k = 0; k < N; ++k) _mm256_storeu_ps(out + 8 * k, acc[k]);
}

}  // namespace

// rows holds eight row numbers per job. Jobs 1-4 dispatch to a fixed-N kernel; any other count
// writes nothing.
TD_AVX2 void l2_packed_avx2(const float* const* v, const float* s, const uint8_t* block, size_t r, size_t d,
                            const uint8_t* rows, size_t jobs, float* out) noexcept {
    RowPick pick[4];
    for (size_t k = 0; k < jobs && k < 4; ++k) pick[k] = row_pick(rows + 8 * k);
    switch (jobs) {
        case 1: l2_packed_n<1>(v, s, block, r, d, pick, out); break;
        case 2: l2_packed_n<2>(v, s, block, r, d, pick, out); break;
        case 3: l2_packed_n<3>(v, s, block, r, d, pick, out); break;
        case 4: l2_packed_n<4>(v, s, block, r, d, pick, out); break;
        default: break;
    }
}

TD_AVX2 void dot_packed_avx2(const float* const* v, const float* a, const float* s, const uint8_t* block, size_t r,
                             size_t d, const uint8_t* rows, size_t jobs, float* out) noexcept {
    RowPick pick[4];
    for (size_t k = 0; k < jobs && k < 4; ++k) pick[k] = row_pick(rows + 8 * k);
    switch (jobs) {
        case 1: dot_packed_n<1>(v, a, s, block, r, d, pick, out); break;
        case 2: dot_packed_n<2>(v, a, s, block, r, d, pick, out); break;
        case 3: dot_packed_n<3>(v, a, s, block, r, d, pick, out); break;
        case 4: dot_packed_n<4>(v, a, s, block, r, d, pick, out); break;
        default: break;
    }
}

// Per row, takes the square root of the sum of (c * s + a)^2 over d dimensions, block by block of
// 32 rows. This uses the same decoding and order as the norm in dot_block's cosine path.
TD_AVX2 void root_norms_avx2(const float* a, const float* s, const uint8_t* codes, size_t n, size_t d,
                             float* out) noexcept {
    for (size_t first = 0; first < n; first += 32) {
        const size_t r = n - first < 32 ? n - first : 32;
        const uint8_t* block = codes + first * d;
        const size_t size = r * d;
        __m256 norm[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        __m256 c[4];
        for (size_t j = 0; j < d; ++j) {
            const __m256 aj = _mm256_set1_ps(a[j]);
            const __m256 sj = _mm256_set1_ps(s[j]);
            load_codes(block, r, size, j, c);
            for (int g = 0; g < 4; ++g) {
                const __m256 v = _mm256_add_ps(_mm256_mul_ps(c[g], sj), aj);
                norm[g] = _mm256_add_ps(norm[g], _mm256_mul_ps(v, v));
            }
        }
        for (int g = 0; g < 4; ++g) norm[g] = _mm256_sqrt_ps(norm[g]);
        store_rows(norm, r, out + first);
    }
}

// Splits rows into blocks of up to 32 as blocked_sq_l2_avx2_blocks does, and writes each block's
// results to out + first.
TD_AVX2 void blocked_sq_dot_avx2_blocks(const float* q, const float* a, const float* s, const uint8_t* codes, size_t n,
                                        size_t d, bool cosine, float query_norm, float zero_root, float* out) noexcept {
    for (size_t first = 0; first < n; first += 32) {
        const size_t r = n - first < 32 ? n - first : 32;
        dot_block(q, a, s, codes + first * d, r, d, cosine, query_norm, zero_root, out + first);
    }
}

}  // namespace tavren::kernels::sq
