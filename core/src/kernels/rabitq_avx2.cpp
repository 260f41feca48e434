#include "kernels/rabitq_avx2.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavren::kernels::rabitq {

__attribute__((target("avx2"))) void hadamard_blocks_avx2(float* x, size_t blocks) noexcept {
    const __m256 scale = _mm256_set1_ps(0.125f);
    for (size_t b = 0; b < blocks; ++b) {
        float* p = x + 64 * b;
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(p + 8 * i);
        // Stages h = 1, 2, 4 stay inside one register: t holds each lane's
        // partner; the lower lanes take r + t (= a + b, addition being
        // commutative) and the upper lanes t - r (= a - b exactly).
        for (int i = 0; i < 8; ++i) {
            // h = 1: partners (j, j + 1).
            __m256 t = _mm256_permute_ps(r[i], 0xB1);
            r[i] = _mm256_blend_ps(_mm256_add_ps(r[i], t), _mm256_sub_ps(t, r[i]), 0xAA);
            // h = 2: partners (j, j + 2).
            t = _mm256_permute_ps(r[i], 0x4E);
            r[i] = _mm256_blend_ps(_mm256_add_ps(r[i], t), _mm256_sub_ps(t, r[i]), 0xCC);
            // h = 4: partners (j, j + 4), across the 128-bit halves.
            t = _mm256_permute2f128_ps(r[i], r[i], 0x01);
            r[i] = _mm256_blend_ps(_mm256_add_ps(r[i], t), _mm256_sub_ps(t, r[i]), 0xF0);
        }
        // h = 8, 16, 32: partners are whole registers.
        for (int h = 1; h < 8; h *= 2) {
            for (int i = 0; i < 8; i += 2 * h) {
                for (int j = i; j < i + h; ++j) {
                    const __m256 a = r[j];
                    const __m256 c = r[j + h];
                    r[j] = _mm256_add_ps(a, c);
                    r[j + h] = _mm256_sub_ps(a, c);
                }
            }
        }
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(p + 8 * i, _mm256_mul_ps(r[i], scale));
    }
}

__attribute__((target("avx2"))) void quantize_avx2(const float* r, size_t n, float step, float t, float max_code,
                                                   uint8_t* codes, float* centred) noexcept {
    const __m256 vstep = _mm256_set1_ps(step);
    const __m256 vt = _mm256_set1_ps(t);
    const __m256 vmax = _mm256_set1_ps(max_code);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 sign_mask = _mm256_set1_ps(-0.0f);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(r + k), vstep), vt);
        // Halves away from zero: truncate |v|, add 1 when the (exact)
        // fraction is at least 0.5, give the sign back.
        const __m256 a = _mm256_andnot_ps(sign_mask, v);
        __m256 whole = _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        whole = _mm256_add_ps(whole, _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(a, whole), half, _CMP_GE_OQ), one));
        const __m256 rounded = _mm256_or_ps(whole, _mm256_and_ps(v, sign_mask));
        // max_ps returns its second operand for a NaN first one: NaN -> 0.
        const __m256 clamped = _mm256_min_ps(_mm256_max_ps(rounded, _mm256_setzero_ps()), vmax);
        _mm256_storeu_ps(centred + k, _mm256_sub_ps(clamped, vt));
        alignas(32) int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_cvttps_epi32(clamped));
        for (int j = 0; j < 8; ++j) codes[k + j] = static_cast<uint8_t>(lanes[j]);
    }
    for (; k < n; ++k) {
        const float v = std::round(r[k] / step + t);
        const float clamped = v != v ? 0.0f : std::fmin(std::fmax(v, 0.0f), max_code);
        codes[k] = static_cast<uint8_t>(clamped);
        centred[k] = clamped - t;
    }
}

__attribute__((target("avx2"))) float max_abs_avx2(const float* v, size_t n) noexcept {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 acc = _mm256_setzero_ps();
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 a = _mm256_and_ps(_mm256_loadu_ps(v + k), abs_mask);
        // max_ps returns its second operand when either is NaN: a NaN value
        // leaves the accumulator as it was.
        acc = _mm256_max_ps(a, acc);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float m = 0.0f;
    for (float lane : lanes) m = std::fmax(m, lane);
    for (; k < n; ++k) m = std::fmax(m, std::fabs(v[k]));
    return m;
}

// One byte position of a FastScan block: the 32 rows' low and high nibbles
// looked up in the position's two 16-entry tables. The looked-up bytes are
// added as 16-bit lanes without widening: `pairs` takes each lane whole
// (even row + 256 x odd row, wrapping), `odd` the odd row's byte alone, so
// the even rows' sums come out as pairs - 256 x odd (see widen_into). Each
// sum is the same integer as byte-by-byte widening gives.
__attribute__((target("avx2"), always_inline)) inline void add_column_lookups(const uint8_t* lut, __m256i bytes,
                                                                              __m256i nibble, __m256i& pairs,
                                                                              __m256i& odd) noexcept {
    const __m256i low_table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut)));
    const __m256i high_table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16)));
    const __m256i lo = _mm256_and_si256(bytes, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    const __m256i a = _mm256_shuffle_epi8(low_table, lo);
    const __m256i b = _mm256_shuffle_epi8(high_table, hi);
    pairs = _mm256_add_epi16(pairs, _mm256_add_epi16(a, b));
    odd = _mm256_add_epi16(odd, _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)));
}

// Adds a chunk's 16-bit sums to the rows' 32-bit totals (rows 8i .. 8i + 7
// in total[i]). A position adds at most 2 x 255 to a row, so over a chunk of
// at most 120 positions every row's sum (61,200 at most) fits 16 bits: the
// odd rows' `odd` lanes never wrap, and pairs - 256 x odd, taken modulo
// 2^16, is exactly the even rows' sums. Lane i of a 128-bit half holds rows
// 2i and 2i + 1 of that half's 16 rows; interleaving puts them in order.
__attribute__((target("avx2"), always_inline)) inline void widen_into(__m256i (&total)[4], __m256i pairs,
                                                                      __m256i odd) noexcept {
    const __m256i even = _mm256_sub_epi16(pairs, _mm256_slli_epi16(odd, 8));
    const __m256i first = _mm256_unpacklo_epi16(even, odd);   // rows 0..7, 16..23
    const __m256i second = _mm256_unpackhi_epi16(even, odd);  // rows 8..15, 24..31
    total[0] = _mm256_add_epi32(total[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(first)));
    total[1] = _mm256_add_epi32(total[1], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(second)));
    total[2] = _mm256_add_epi32(total[2], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(first, 1)));
    total[3] = _mm256_add_epi32(total[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(second, 1)));
}

// u32 -> f32 with one rounding: both 16-bit halves convert exactly and
// hi x 65536 is exact, so only the final addition rounds.
__attribute__((target("avx2"), always_inline)) inline void store_scaled_totals(const __m256i (&total)[4],
                                                                               float lut_offset, float lut_delta,
                                                                               float* out) noexcept {
    const __m256 scale = _mm256_set1_ps(65536.0f);
    const __m256i low_mask = _mm256_set1_epi32(0xFFFF);
    const __m256 delta = _mm256_set1_ps(lut_delta);
    const __m256 offset = _mm256_set1_ps(lut_offset);
    for (int i = 0; i < 4; ++i) {
        const __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(total[i], 16)), scale);
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(total[i], low_mask));
        const __m256 sum = _mm256_add_ps(hi, lo);
        _mm256_storeu_ps(out + 8 * i, _mm256_add_ps(_mm256_mul_ps(sum, delta), offset));
    }
}

__attribute__((target("avx2"))) void fastscan_block_avx2(const uint8_t* lut, const uint8_t* block, size_t plane_size,
                                                         float lut_offset, float lut_delta, float* out) noexcept {
    // A byte position adds at most 2 x 255 per 16-bit lane, so 120 positions
    // (61,200) never overflow before the flush to 32 bits.
    constexpr size_t kChunk = 120;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i total[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (size_t start = 0; start < plane_size; start += kChunk) {
        const size_t stop = plane_size - start < kChunk ? plane_size : start + kChunk;
        __m256i pairs = _mm256_setzero_si256();
        __m256i odd = _mm256_setzero_si256();
        for (size_t c = start; c < stop; ++c) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * c));
            add_column_lookups(lut + 32 * c, bytes, nibble, pairs, odd);
        }
        widen_into(total, pairs, odd);
    }
    store_scaled_totals(total, lut_offset, lut_delta, out);
}

__attribute__((target("avx2"))) void byte_table_add_avx2(const float* lut, const uint8_t* plane, size_t plane_size,
                                                         size_t n, float w, float* out) noexcept {
    const size_t full = n / 8;
    const __m256 wv = _mm256_set1_ps(w);
    __m256 acc[4];
    for (size_t g = 0; g < full; ++g) acc[g] = _mm256_loadu_ps(out + 8 * g);
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        const uint8_t* b = plane + c * n;
        for (size_t g = 0; g < full; ++g) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * g)));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_i32gather_ps(row, idx, 4), wv));
        }
    }
    for (size_t g = 0; g < full; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
    for (size_t v = 8 * full; v < n; ++v) {
        float sum = out[v];
        for (size_t c = 0; c < plane_size; ++c) sum += lut[256 * c + plane[c * n + v]] * w;
        out[v] = sum;
    }
}

__attribute__((target("avx2"))) void byte_table_add_pair_avx2(const float* lut, const uint8_t* plane, size_t plane_size,
                                                              size_t n, float w, float* first, float* second) noexcept {
    const size_t full = n / 8;
    const __m256 wv = _mm256_set1_ps(w);
    __m256 a[4];
    __m256 b[4];
    for (size_t g = 0; g < full; ++g) {
        a[g] = _mm256_loadu_ps(first + 8 * g);
        b[g] = _mm256_loadu_ps(second + 8 * g);
    }
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        const uint8_t* bytes = plane + c * n;
        for (size_t g = 0; g < full; ++g) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * g)));
            const __m256 term = _mm256_mul_ps(_mm256_i32gather_ps(row, idx, 4), wv);
            a[g] = _mm256_add_ps(a[g], term);
            b[g] = _mm256_add_ps(b[g], term);
        }
    }
    for (size_t g = 0; g < full; ++g) {
        _mm256_storeu_ps(first + 8 * g, a[g]);
        _mm256_storeu_ps(second + 8 * g, b[g]);
    }
    for (size_t v = 8 * full; v < n; ++v) {
        float x = first[v];
        float y = second[v];
        for (size_t c = 0; c < plane_size; ++c) {
            const float term = lut[256 * c + plane[c * n + v]] * w;
            x += term;
            y += term;
        }
        first[v] = x;
        second[v] = y;
    }
}

namespace {
// Eight bytes as the gather indexes of eight rows.
__attribute__((target("avx2"))) inline __m256i index(const uint8_t* bytes) noexcept {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}
}  // namespace

// One sweep over the byte positions: each position's table row is read from
// memory once for every plane (a table of 104 positions is twice the
// first-level cache, so a sweep per plane brought every row in again), and
// the sums still take their terms in plane order: the terms of the planes a
// sum cannot take yet wait in `terms`, as the byte position loop made them.
__attribute__((target("avx2"))) void byte_table_refine_avx2(const float* lut, const uint8_t* codes, size_t plane_size,
                                                            size_t bits, size_t n, float w0, float* acc, float* exact,
                                                            float* terms) noexcept {
    const size_t full = n / 8;
    const size_t stride = 8 * full;  // floats of one position of one plane in `terms`
    __m256 a[4];
    __m256 e[4];
    for (size_t g = 0; g < full; ++g) {
        a[g] = _mm256_loadu_ps(acc + 8 * g);
        e[g] = _mm256_setzero_ps();
    }
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        if (exact != nullptr) {
            const uint8_t* sign = codes + c * n;
            for (size_t g = 0; g < full; ++g)
                e[g] = _mm256_add_ps(e[g], _mm256_i32gather_ps(row, index(sign + 8 * g), 4));
        }
        for (size_t b = 1; b < bits; ++b) {
            const __m256 w = _mm256_set1_ps(static_cast<float>(1u << (bits - 1 - b)));
            const uint8_t* plane = codes + b * n * plane_size + c * n;
            float* out = terms + ((b - 1) * plane_size + c) * stride;
            for (size_t g = 0; g < full; ++g) {
                const __m256 t = _mm256_mul_ps(_mm256_i32gather_ps(row, index(plane + 8 * g), 4), w);
                if (b == 1) a[g] = _mm256_add_ps(a[g], t);
                if (b > 1 || exact != nullptr) _mm256_storeu_ps(out + 8 * g, t);
            }
        }
    }
    for (size_t b = 2; b < bits; ++b) {
        for (size_t c = 0; c < plane_size; ++c) {
            const float* in = terms + ((b - 1) * plane_size + c) * stride;
            for (size_t g = 0; g < full; ++g) a[g] = _mm256_add_ps(a[g], _mm256_loadu_ps(in + 8 * g));
        }
    }
    for (size_t g = 0; g < full; ++g) _mm256_storeu_ps(acc + 8 * g, a[g]);
    if (exact != nullptr) {
        const __m256 w = _mm256_set1_ps(w0);
        for (size_t g = 0; g < full; ++g) e[g] = _mm256_mul_ps(e[g], w);
        for (size_t b = 1; b < bits; ++b) {
            for (size_t c = 0; c < plane_size; ++c) {
                const float* in = terms + ((b - 1) * plane_size + c) * stride;
                for (size_t g = 0; g < full; ++g) e[g] = _mm256_add_ps(e[g], _mm256_loadu_ps(in + 8 * g));
            }
        }
        for (size_t g = 0; g < full; ++g) _mm256_storeu_ps(exact + 8 * g, e[g]);
    }
    // Rows past the last multiple of eight (at most seven), each in the same
    // order, side by side in local sums: a row's additions are a dependent
    // chain, which would otherwise also wait on a store and a reload per term.
    const size_t tail = n - stride;
    if (tail == 0) return;
    float ta[8];
    float te[8];
    for (size_t i = 0; i < tail; ++i) ta[i] = acc[stride + i];
    if (exact != nullptr) {
        for (size_t i = 0; i < tail; ++i) te[i] = 0.0f;
        for (size_t c = 0; c < plane_size; ++c) {
            const float* row = lut + 256 * c;
            const uint8_t* bytes = codes + c * n + stride;
            for (size_t i = 0; i < tail; ++i) te[i] += row[bytes[i]];
        }
        for (size_t i = 0; i < tail; ++i) te[i] *= w0;
    }
    for (size_t b = 1; b < bits; ++b) {
        const float w = static_cast<float>(1u << (bits - 1 - b));
        const uint8_t* plane = codes + b * n * plane_size;
        for (size_t c = 0; c < plane_size; ++c) {
            const float* row = lut + 256 * c;
            const uint8_t* bytes = plane + c * n + stride;
            for (size_t i = 0; i < tail; ++i) {
                const float t = row[bytes[i]] * w;
                ta[i] += t;
                if (exact != nullptr) te[i] += t;
            }
        }
    }
    for (size_t i = 0; i < tail; ++i) {
        acc[stride + i] = ta[i];
        if (exact != nullptr) exact[stride + i] = te[i];
    }
}

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256d magnitude_pd(__m256d mask, __m256d v) noexcept {
    return _mm256_and_pd(v, mask);
}

}  // namespace

__attribute__((target("avx2"))) void refine_lower_bounds_avx2(const float* est, const float* plane_sums, size_t planes,
                                                              const float* ex_rescale, const float* ex_add,
                                                              float q_term, double w0, double t_sum, double lut_error,
                                                              double fixed, double per_s0, double sign_spread,
                                                              bool approximate, size_t n, double* lower) noexcept {
    constexpr double u = 5.9604644775390625e-8;  // 2^-24
    constexpr double tiny = 1e-30;
    const __m256d magnitude_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d vw0 = _mm256_set1_pd(w0);
    const __m256d vt = _mm256_set1_pd(t_sum);
    const __m256d ve = _mm256_set1_pd(lut_error);
    const __m256d vfixed = _mm256_set1_pd(fixed);
    const __m256d vper = _mm256_set1_pd(per_s0);
    const __m256d vsign = _mm256_set1_pd(sign_spread);
    const __m256d vtiny = _mm256_set1_pd(tiny);
    const __m256d four_u = _mm256_set1_pd(4.0 * u);
    const __m256d two_u = _mm256_set1_pd(2.0 * u);
    const __m256d widen = _mm256_set1_pd(1.0 + 3.0 * u);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d none = _mm256_set1_pd(-__builtin_inf());
    const __m128 vq = _mm_set1_ps(q_term);
    for (size_t j = 0; j + 4 <= n; j += 4) {
        const __m256d ew = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(est + j)), vw0);
        __m256d x = ew;
        for (size_t b = 0; b < planes; ++b) {
            const __m256d w = _mm256_set1_pd(static_cast<double>(1u << (planes - 1 - b)));
            x = _mm256_add_pd(x, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(plane_sums + 32 * b + j))));
        }
        const __m256d s0 = _mm256_add_pd(magnitude_pd(magnitude_mask, ew), vsign);
        const __m256d spread = _mm256_add_pd(_mm256_add_pd(vfixed, _mm256_mul_pd(vper, s0)), vsign);
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(ex_rescale + j));
        const __m256d a = _mm256_cvtps_pd(_mm_add_ps(_mm_loadu_ps(ex_add + j), vq));
        const __m256d lo = _mm256_sub_pd(_mm256_sub_pd(x, spread), vt);
        const __m256d hi = _mm256_sub_pd(_mm256_add_pd(x, spread), vt);
        // min_pd(p, q) is p < q ? p : q and max_pd(p, q) is p > q ? p : q,
        // the scalar formula's choices, NaN operands included.
        const __m256d least = _mm256_min_pd(_mm256_mul_pd(lo, r), _mm256_mul_pd(hi, r));
        const __m256d size = _mm256_add_pd(
            _mm256_mul_pd(_mm256_max_pd(magnitude_pd(magnitude_mask, hi), magnitude_pd(magnitude_mask, lo)),
                          magnitude_pd(magnitude_mask, r)),
            magnitude_pd(magnitude_mask, a));
        __m256d bound = _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(least, a), _mm256_mul_pd(four_u, size)), vtiny);
        if (approximate) {
            const __m256d y = _mm256_sub_pd(
                bound, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(magnitude_pd(magnitude_mask, r), vw0), ve), widen));
            bound = _mm256_sub_pd(_mm256_sub_pd(y, _mm256_mul_pd(two_u, magnitude_pd(magnitude_mask, y))), vtiny);
        }
        const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(bound, bound), zero, _CMP_EQ_OQ);
        _mm256_storeu_pd(lower + j, _mm256_blendv_pd(none, bound, finite));
    }
}

__attribute__((target("avx2"))) void flip_signs_avx2(float* x, const uint8_t* signs, size_t n) noexcept {
    const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i sign_bit = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i byte = _mm256_set1_epi32(signs[k / 8]);
        const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(byte, lane_bit), lane_bit);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + k), _mm256_xor_si256(v, _mm256_and_si256(set, sign_bit)));
    }
    for (; k < n; ++k) {
        uint32_t bits;
        __builtin_memcpy(&bits, x + k, 4);
        bits ^= static_cast<uint32_t>((signs[k / 8] >> (k % 8)) & 1u) << 31;
        __builtin_memcpy(x + k, &bits, 4);
    }
}

}  // namespace tavren::kernels::rabitq

namespace tavren::kernels::rabitq {

// Entry 8m + i of a position's table is entry 8m plus the values of i's set
// bits, highest bit first (the order in which the recursion on the lowest set
// bit adds them); an unset bit adds +0, which leaves a table entry unchanged
// (entries are never -0: each is a sum that starts from +0). Entry 8m is the
// same recursion over the five high bits: its low three bits (q[3..5], lanes
// j) on top of its two top bits (q[6], q[7]).
__attribute__((target("avx2"))) void byte_lut_avx2(const float* q, size_t plane, float* lut, float* sum,
                                                   float* abs_sum) noexcept {
    const __m256 bit0 = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1));
    const __m256 bit1 = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, -1, -1, 0, 0, -1, -1));
    const __m256 bit2 = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1));
    alignas(32) float base[32];
    float s = *sum;
    float a = *abs_sum;
    for (size_t c = 0; c < plane; ++c) {
        const float* qc = q + 8 * c;
        float* row = lut + 256 * c;
        for (int k = 0; k < 8; ++k) {
            s += qc[k];
            a += std::fabs(qc[k]);
        }
        const __m256 q0 = _mm256_and_ps(_mm256_set1_ps(qc[0]), bit0);
        const __m256 q1 = _mm256_and_ps(_mm256_set1_ps(qc[1]), bit1);
        const __m256 q2 = _mm256_and_ps(_mm256_set1_ps(qc[2]), bit2);
        const __m256 q3 = _mm256_and_ps(_mm256_set1_ps(qc[3]), bit0);
        const __m256 q4 = _mm256_and_ps(_mm256_set1_ps(qc[4]), bit1);
        const __m256 q5 = _mm256_and_ps(_mm256_set1_ps(qc[5]), bit2);
        // Entries 8m for m = 8a + j: the top bits a (0, q6, q7, q7 + q6).
        const float top[4] = {0.0f, 0.0f + qc[6], 0.0f + qc[7], (0.0f + qc[7]) + qc[6]};
        for (int a = 0; a < 4; ++a) {
            __m256 v = _mm256_set1_ps(top[a]);
            v = _mm256_add_ps(v, q5);
            v = _mm256_add_ps(v, q4);
            v = _mm256_add_ps(v, q3);
            _mm256_store_ps(base + 8 * a, v);
        }
        for (int m = 0; m < 32; ++m) {
            __m256 v = _mm256_broadcast_ss(base + m);
            v = _mm256_add_ps(v, q2);
            v = _mm256_add_ps(v, q1);
            v = _mm256_add_ps(v, q0);
            _mm256_storeu_ps(row + 8 * m, v);
        }
        // Entry 0 is +0 whatever q holds (0 + (+0 masked) = +0).
    }
    *sum = s;
    *abs_sum = a;
}

namespace {

// The 16 sums of eight groups of four values (lane l: group g0 + l, values
// q[4 (g0 + l) .. + 3]): t[n] = t[n & (n - 1)] + q[4g + tz(n)], t[0] = +0.
__attribute__((target("avx2"))) inline void group_tables(const float* q, __m256 t[16]) noexcept {
    // v[j] lane l = q[4l + j]: the 32 values transposed as eight groups of
    // four (these moves cost less than gathers).
    const __m256 r0 = _mm256_loadu_ps(q);
    const __m256 r1 = _mm256_loadu_ps(q + 8);
    const __m256 r2 = _mm256_loadu_ps(q + 16);
    const __m256 r3 = _mm256_loadu_ps(q + 24);
    // Groups (0, 4), (1, 5), (2, 6), (3, 7) in the low and high halves.
    const __m256 g04 = _mm256_permute2f128_ps(r0, r2, 0x20);
    const __m256 g15 = _mm256_permute2f128_ps(r0, r2, 0x31);
    const __m256 g26 = _mm256_permute2f128_ps(r1, r3, 0x20);
    const __m256 g37 = _mm256_permute2f128_ps(r1, r3, 0x31);
    const __m256 u0 = _mm256_unpacklo_ps(g04, g15);
    const __m256 u1 = _mm256_unpackhi_ps(g04, g15);
    const __m256 u2 = _mm256_unpacklo_ps(g26, g37);
    const __m256 u3 = _mm256_unpackhi_ps(g26, g37);
    __m256 v[4];
    v[0] = _mm256_shuffle_ps(u0, u2, 0x44);
    v[1] = _mm256_shuffle_ps(u0, u2, 0xEE);
    v[2] = _mm256_shuffle_ps(u1, u3, 0x44);
    v[3] = _mm256_shuffle_ps(u1, u3, 0xEE);
    t[0] = _mm256_setzero_ps();
    for (unsigned n = 1; n < 16; ++n) t[n] = _mm256_add_ps(t[n & (n - 1)], v[__builtin_ctz(n)]);
}

// Lane-wise minimum and maximum over the 16 sums, a NaN sum ignored (the
// second operand of min/max is returned when either is NaN).
__attribute__((target("avx2"))) inline void group_bounds(const __m256 t[16], __m256& lo, __m256& hi) noexcept {
    lo = _mm256_set1_ps(__builtin_inff());
    hi = _mm256_set1_ps(-__builtin_inff());
    for (int n = 0; n < 16; ++n) {
        lo = _mm256_min_ps(t[n], lo);
        hi = _mm256_max_ps(t[n], hi);
    }
}

}  // namespace

__attribute__((target("avx2"))) float fastscan_range_avx2(const float* q, size_t groups) noexcept {
    __m256 range = _mm256_setzero_ps();
    __m256 t[16];
    for (size_t g = 0; g + 8 <= groups; g += 8) {
        group_tables(q + 4 * g, t);
        __m256 lo, hi;
        group_bounds(t, lo, hi);
        range = _mm256_max_ps(_mm256_sub_ps(hi, lo), range);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, range);
    float out = 0.0f;
    for (float r : lanes) out = r > out ? r : out;  // no NaN left: max_ps kept the old value
    return out;
}

namespace {

// The 8 x 8 transpose of 32-bit lanes: out[l] lane n = in[n] lane l.
__attribute__((target("avx2"), always_inline)) inline void transpose_8x8(const __m256i in[8], __m256i out[8]) noexcept {
    const __m256i a0 = _mm256_unpacklo_epi32(in[0], in[1]);
    const __m256i a1 = _mm256_unpackhi_epi32(in[0], in[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(in[2], in[3]);
    const __m256i a3 = _mm256_unpackhi_epi32(in[2], in[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(in[4], in[5]);
    const __m256i a5 = _mm256_unpackhi_epi32(in[4], in[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(in[6], in[7]);
    const __m256i a7 = _mm256_unpackhi_epi32(in[6], in[7]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6);
    const __m256i b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi64(a5, a7);
    out[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
    out[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
    out[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
    out[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
    out[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
    out[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
    out[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
    out[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
}

}  // namespace

__attribute__((target("avx2"))) void fastscan_codes_avx2(const float* q, size_t groups, float delta, bool degenerate,
                                                         uint8_t* codes, float* offset, float* table_err) noexcept {
    const __m256 dv = _mm256_set1_ps(delta);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 t[16];
    __m256i code_lanes[16];
    alignas(32) float lo_lanes[8];
    alignas(32) float err_lanes[8];
    float off = *offset;
    float terr = *table_err;
    for (size_t g = 0; g + 8 <= groups; g += 8) {
        group_tables(q + 4 * g, t);
        __m256 lo, hi;
        group_bounds(t, lo, hi);
        __m256 err = zero;
        for (int n = 0; n < 16; ++n) {
            __m256 code = zero;
            if (!degenerate) {
                // roundf of a value >= 0: its integer part, plus one from a
                // fraction of one half or more (exact below 2^23, and above
                // it the value is whole); NaN becomes 0 through the max.
                const __m256 v = _mm256_div_ps(_mm256_sub_ps(t[n], lo), dv);
                const __m256 whole = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
                const __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(v, whole), half, _CMP_GE_OQ), one);
                code = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(whole, up), zero), top);
            }
            code_lanes[n] = _mm256_cvttps_epi32(code);
            const __m256 back = _mm256_mul_ps(code, dv);
            const __m256 dev = _mm256_and_ps(_mm256_sub_ps(_mm256_add_ps(back, lo), t[n]), abs_mask);
            err = _mm256_max_ps(dev, err);
        }
        // Group g + l's codes 0 .. 15 into its 16 bytes in registers (byte by
        // byte through memory they cost more than the table sums): two
        // 8 x 8 transposes give each group its codes by lane, and the packs
        // narrow them in order (codes lie in 0 .. 255, so none saturates).
        __m256i first[8];
        __m256i second[8];
        transpose_8x8(code_lanes, first);
        transpose_8x8(code_lanes + 8, second);
        for (int l = 0; l < 8; ++l) {
            // Words of codes 0-3, 8-11, 4-7, 12-15; the permute orders them.
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(first[l], second[l]), 0xD8);
            // Bytes of codes 0-7 twice in the low half, 8-15 twice in the
            // high one; the permute puts one of each in the low half.
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16 * (g + static_cast<size_t>(l))),
                             _mm256_castsi256_si128(bytes));
        }
        _mm256_store_ps(lo_lanes, lo);
        _mm256_store_ps(err_lanes, err);
        for (int l = 0; l < 8; ++l) {
            terr += err_lanes[l];
            off += lo_lanes[l];
        }
    }
    *offset = off;
    *table_err = terr;
}

}  // namespace tavren::kernels::rabitq

namespace tavren::kernels::rabitq {

__attribute__((target("avx2"))) void fastscan_strided_avx2(const uint8_t* lut, const uint8_t* codes, size_t stride,
                                                           size_t readable, size_t plane_size, float lut_offset,
                                                           float lut_delta, float* out) noexcept {
    // fastscan_block_avx2 with the rows of byte position c at c x stride:
    // lanes past the block's rows take whatever bytes follow (their sums are
    // unused), and a position whose 32 bytes would run past `readable` is
    // copied first.
    constexpr size_t kChunk = 120;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i total[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    alignas(32) uint8_t tail[32] = {};
    for (size_t start = 0; start < plane_size; start += kChunk) {
        const size_t stop = plane_size - start < kChunk ? plane_size : start + kChunk;
        __m256i pairs = _mm256_setzero_si256();
        __m256i odd = _mm256_setzero_si256();
        for (size_t c = start; c < stop; ++c) {
            const uint8_t* at = codes + c * stride;
            __m256i bytes;
            if (c * stride + 32 <= readable) {
                bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            } else {
                std::memcpy(tail, at, readable - c * stride < 32 ? readable - c * stride : 32);
                bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            }
            add_column_lookups(lut + 32 * c, bytes, nibble, pairs, odd);
        }
        widen_into(total, pairs, odd);
    }
    store_scaled_totals(total, lut_offset, lut_delta, out);
}

namespace {

// G planes of fastscan_planes_avx2 in one sweep of the byte positions, their
// accumulators in registers (G is a constant, so the plane loops unroll).
template <size_t G>
__attribute__((target("avx2"), always_inline)) inline void fastscan_plane_group(const uint8_t* lut,
                                                                                const uint8_t* codes, size_t n,
                                                                                size_t readable, size_t plane_size,
                                                                                float lut_offset, float lut_delta,
                                                                                float* out) noexcept {
    constexpr size_t kChunk = 120;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const size_t plane_bytes = n * plane_size;
    alignas(32) uint8_t tail[32] = {};
    __m256i total[G][4];
    for (size_t b = 0; b < G; ++b) {
        for (int i = 0; i < 4; ++i) total[b][i] = _mm256_setzero_si256();
    }
    for (size_t start = 0; start < plane_size; start += kChunk) {
        const size_t stop = plane_size - start < kChunk ? plane_size : start + kChunk;
        __m256i pairs[G];
        __m256i odd[G];
        for (size_t b = 0; b < G; ++b) {
            pairs[b] = _mm256_setzero_si256();
            odd[b] = _mm256_setzero_si256();
        }
        for (size_t c = start; c < stop; ++c) {
            const __m256i low_table =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * c)));
            const __m256i high_table =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * c + 16)));
            // Only the last position of the last plane can run past `readable`.
            const bool whole = (G - 1) * plane_bytes + c * n + 32 <= readable;
            for (size_t b = 0; b < G; ++b) {
                const size_t at = b * plane_bytes + c * n;
                __m256i bytes;
                if (whole || at + 32 <= readable) {
                    bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + at));
                } else {
                    std::memcpy(tail, codes + at, readable - at < 32 ? readable - at : 32);
                    bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
                }
                const __m256i lo = _mm256_and_si256(bytes, nibble);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
                const __m256i x = _mm256_shuffle_epi8(low_table, lo);
                const __m256i y = _mm256_shuffle_epi8(high_table, hi);
                pairs[b] = _mm256_add_epi16(pairs[b], _mm256_add_epi16(x, y));
                odd[b] = _mm256_add_epi16(odd[b], _mm256_add_epi16(_mm256_srli_epi16(x, 8), _mm256_srli_epi16(y, 8)));
            }
        }
        for (size_t b = 0; b < G; ++b) widen_into(total[b], pairs[b], odd[b]);
    }
    for (size_t b = 0; b < G; ++b) store_scaled_totals(total[b], lut_offset, lut_delta, out + 32 * b);
}

}  // namespace

__attribute__((target("avx2"))) void fastscan_planes_avx2(const uint8_t* lut, const uint8_t* codes, size_t n,
                                                          size_t readable, size_t plane_size, size_t planes,
                                                          float lut_offset, float lut_delta, float* out) noexcept {
    // fastscan_strided_avx2 for up to three planes at once: each byte
    // position's two tables are loaded once for all of them. A plane's sums
    // are the same integers as its own call gives, so the outputs are too.
    const size_t plane_bytes = n * plane_size;
    size_t b = 0;
    for (; b + 3 <= planes; b += 3) {
        fastscan_plane_group<3>(lut, codes + b * plane_bytes, n, readable - b * plane_bytes, plane_size, lut_offset,
                                lut_delta, out + 32 * b);
    }
    if (planes - b == 2) {
        fastscan_plane_group<2>(lut, codes + b * plane_bytes, n, readable - b * plane_bytes, plane_size, lut_offset,
                                lut_delta, out + 32 * b);
    } else if (planes - b == 1) {
        fastscan_plane_group<1>(lut, codes + b * plane_bytes, n, readable - b * plane_bytes, plane_size, lut_offset,
                                lut_delta, out + 32 * b);
    }
}

}  // namespace tavren::kernels::rabitq
