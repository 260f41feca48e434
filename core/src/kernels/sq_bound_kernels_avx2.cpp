// The AVX2 kernels of the IVF-SQ scan's integer bound: the query's 8-bit
// weights and their set-up sums, the code-weight products of a block, the
// byte packing of chosen rows and the mask of rows the bound leaves open.
// Every function carries target("avx2") and nothing else (no FMA); the
// integer sums are exact, so they equal the portable kernels' sums.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/avx2_sum.hpp"
#include "kernels/sq_block_io_avx2.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::kernels::sq {

namespace {

// The weights of dimensions j and j + 1 as the byte pair maddubs takes (qq
// holds zeros up to a multiple of 4 dimensions).
TD_AVX2 inline __m256i weight_pair(const int8_t* qq, size_t j) noexcept {
    // Copying two bytes into an int16_t reads qq with no alignment demand. On little-endian x86,
    // qq[j] lands in the low byte of each 16-bit lane, which is where unpacklo/unpackhi_epi8(c0,
    // c1) puts the code of dimension j, so maddubs pairs each code with its own weight.
    int16_t pair;
    std::memcpy(&pair, qq + j, 2);
    return _mm256_set1_epi16(pair);
}

}  // namespace

// Computes integer dot products of one 8-bit query with the rows of a block, four dimensions per
// step. maddubs widens code-weight pairs to 16-bit sums (codes unsigned, weights signed), and madd
// against ones widens those to 32-bit row sums. All 32 outputs are stored whatever r is, so out
// needs room for 32 values.
TD_AVX2 void code_dots_avx2(const int8_t* qq, const uint8_t* block, size_t r, size_t d, int32_t* out) noexcept {
    const size_t size = r * d;
    const __m256i ones = _mm256_set1_epi16(1);
    // Rows (0-3, 16-19), (4-7, 20-23), (8-11, 24-27), (12-15, 28-31).
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const size_t fast = fast_dims(r, d);
    // The last step may run up to three dimensions past d; the zeros qq holds there make those
    // products vanish.
    for (size_t j = 0; j < d; j += 4) {
        __m256i c0, c1, c2, c3;
        load_dims4(block, r, size, j, d, fast, c0, c1, c2, c3);
        const __m256i q01 = weight_pair(qq, j);
        const __m256i q23 = weight_pair(qq, j + 2);
        // Per row, code j next to code j + 1: rows 0-7 and 16-23 (lo), 8-15 and 24-31 (hi).
        const __m256i m01lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(c0, c1), q01);
        const __m256i m01hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(c0, c1), q01);
        const __m256i m23lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(c2, c3), q23);
        const __m256i m23hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(c2, c3), q23);
        // unpacklo_epi16 sets a row's (j, j+1) pair sum beside its (j+2, j+3) pair sum, and madd
        // with ones adds them into one 32-bit lane per row. Each accumulator lane therefore
        // gathers all d products of one row.
        acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi16(m01lo, m23lo), ones));
        acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi16(m01lo, m23lo), ones));
        acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi16(m01hi, m23hi), ones));
        acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi16(m01hi, m23hi), ones));
    }
    int32_t* o = out;
    // Each accumulator holds rows from both 128-bit halves. Selector 0x20 joins the low halves of
    // two accumulators and 0x31 the high halves, giving out[0..8) rows 0-7, out[8..16) rows 8-15,
    // out[16..24) rows 16-23 and out[24..32) rows 24-31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(acc[0], acc[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), _mm256_permute2x128_si256(acc[2], acc[3], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), _mm256_permute2x128_si256(acc[0], acc[1], 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 24), _mm256_permute2x128_si256(acc[2], acc[3], 0x31));
}

namespace {

// Adds the four lanes in a fixed order, (0 + 1) + (2 + 3); the callers then add their scalar tail
// onto this, so the summation order depends only on d.
TD_AVX2 inline double lane_sum(__m256d v) noexcept {
    alignas(32) double x[4];
    _mm256_store_pd(x, v);
    return (x[0] + x[1]) + (x[2] + x[3]);
}

// Takes the largest of four lanes by pairwise comparison in a fixed order; the scalar tails
// continue the same running maximum.
TD_AVX2 inline double lane_max(__m256d v) noexcept {
    alignas(32) double x[4];
    _mm256_store_pd(x, v);
    const double a = x[0] > x[1] ? x[0] : x[1];
    const double b = x[2] > x[3] ? x[2] : x[3];
    return a > b ? a : b;
}

// Clears only the sign bit, so -0 becomes +0 and a NaN stays a NaN.
TD_AVX2 inline __m256d abs_pd(__m256d v) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

// Four u8 as doubles.
TD_AVX2 inline __m256d load_u8x4(const uint8_t* p) noexcept {
    // Reads exactly four bytes, zero-extends them to 32-bit integers and converts them to double,
    // which is exact for 0..255.
    int32_t word;
    std::memcpy(&word, p, 4);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

}  // namespace

// Per dimension it stores a = (q - c) - mins in float, forms b = a - s * center in double and
// stores w = b * s; out[0] gets the sum of b squared and out[1] the largest |w|. Example for one
// dimension with q = 3, c = 1, mins = 0.5, s = 0.25, center = 4: a = 1.5, b = 0.5, w = 0.125,
// adding 0.25 to out[0].
TD_AVX2 void coarse_setup_l2_avx2(const float* q, const float* c, const float* mins, const float* s,
                                  const uint8_t* center, size_t d, float* a, double* w, double* out) noexcept {
    // Both accumulators start at zero, so d = 0 yields out = {0, 0}.
    __m256d b2 = _mm256_setzero_pd();
    __m256d wmax = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        // a is formed in float in the same order as the tail, (q - c) - mins, so vector and scalar
        // dimensions store identical values.
        const __m128 aj = _mm_sub_ps(_mm_sub_ps(_mm_loadu_ps(q + j), _mm_loadu_ps(c + j)), _mm_loadu_ps(mins + j));
        _mm_storeu_ps(a + j, aj);
        const __m256d sj = _mm256_cvtps_pd(_mm_loadu_ps(s + j));
        // The float a is widened before the subtraction, so b, w and the sums carry double
        // precision from here on.
        const __m256d b = _mm256_sub_pd(_mm256_cvtps_pd(aj), _mm256_mul_pd(sj, load_u8x4(center + j)));
        const __m256d wj = _mm256_mul_pd(b, sj);
        _mm256_storeu_pd(w + j, wj);
        b2 = _mm256_add_pd(b2, _mm256_mul_pd(b, b));
        wmax = _mm256_max_pd(wmax, abs_pd(wj));
    }
    // The scalar loop continues from the reduced vector results over the last d % 4 dimensions.
    double sum = lane_sum(b2);
    double top = lane_max(wmax);
    for (; j < d; ++j) {
        a[j] = (q[j] - c[j]) - mins[j];
        const double sj = s[j];
        const double b = static_cast<double>(a[j]) - sj * center[j];
        w[j] = b * sj;
        sum += b * b;
        const double x = w[j] < 0 ? -w[j] : w[j];
        top = x > top ? x : top;
    }
    out[0] = sum;
    out[1] = top;
}

// Per dimension it stores w = q * s in double. offset sums q * a + w * center, magnitude sums |q *
// a| + |w * center|, error sums |q| * (255 |s| + |a|), and top is the largest |w|; all go to
// out[0..4). Since any code k lies in 0..255, |q * (a + s * k)| <= |q| * (255 |s| + |a|), so
// out[2] bounds that sum for any codes. Example: q = 2, a = -1, s = 0.5, center = 10 give w = 1,
// offset 8, magnitude 12, error 257.
TD_AVX2 void coarse_weights_dot_avx2(const float* q, const float* a, const float* s, const uint8_t* center, size_t d,
                                     double* w, double* out) noexcept {
    __m256d offset = _mm256_setzero_pd();
    __m256d magnitude = _mm256_setzero_pd();
    __m256d error = _mm256_setzero_pd();
    __m256d wmax = _mm256_setzero_pd();
    const __m256d range = _mm256_set1_pd(255.0);
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const __m256d qj = _mm256_cvtps_pd(_mm_loadu_ps(q + j));
        const __m256d aj = _mm256_cvtps_pd(_mm_loadu_ps(a + j));
        const __m256d sj = _mm256_cvtps_pd(_mm_loadu_ps(s + j));
        const __m256d wj = _mm256_mul_pd(qj, sj);
        _mm256_storeu_pd(w + j, wj);
        const __m256d qa = _mm256_mul_pd(qj, aj);
        const __m256d wc = _mm256_mul_pd(wj, load_u8x4(center + j));
        offset = _mm256_add_pd(offset, _mm256_add_pd(qa, wc));
        magnitude = _mm256_add_pd(magnitude, _mm256_add_pd(abs_pd(qa), abs_pd(wc)));
        error = _mm256_add_pd(error,
                              _mm256_mul_pd(abs_pd(qj), _mm256_add_pd(_mm256_mul_pd(range, abs_pd(sj)), abs_pd(aj))));
        wmax = _mm256_max_pd(wmax, abs_pd(wj));
    }
    // The three sums are reduced in the order offset, magnitude, error; the d % 4 tail then adds
    // onto each.
    double sums[3] = {lane_sum(offset), lane_sum(magnitude), lane_sum(error)};
    double top = lane_max(wmax);
    for (; j < d; ++j) {
        const double qj = q[j], aj = a[j], sj = s[j];
        w[j] = qj * sj;
        const double qa = qj * aj;
        const double wc = w[j] * center[j];
        sums[0] += qa + wc;
        sums[1] += (qa < 0 ? -qa : qa) + (wc < 0 ? -wc : wc);
        sums[2] += (qj < 0 ? -qj : qj) * (255.0 * (sj < 0 ? -sj : sj) + (aj < 0 ? -aj : aj));
        const double x = w[j] < 0 ? -w[j] : w[j];
        top = x > top ? x : top;
    }
    out[0] = sums[0];
    out[1] = sums[1];
    out[2] = sums[2];
    out[3] = top;
}

// Turns double weights into 8-bit ones: v = w / lambda rounded to nearest and clamped to +-limit.
// out[0] is the largest residual |w - lambda * v|, out[1] the sum of v * center and out[2] the sum
// of |v|. Example with lambda = 0.1 and limit = 3: w = 0.37 gives about 3.7, rounded to 4, clamped
// to 3, residual about 0.07.
TD_AVX2 void coarse_quantize_avx2(const double* w, const uint8_t* center, size_t d, double lambda, int32_t limit,
                                  int8_t* qq, double* out) noexcept {
    const __m256d inv = _mm256_set1_pd(1.0 / lambda);
    const __m256d lam = _mm256_set1_pd(lambda);
    const __m256d hi = _mm256_set1_pd(static_cast<double>(limit));
    const __m256d lo = _mm256_set1_pd(-static_cast<double>(limit));
    __m256d rmax = _mm256_setzero_pd();
    __m256d dot = _mm256_setzero_pd();
    __m256d sum_abs = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const __m256d wj = _mm256_loadu_pd(w + j);
        __m256d v = _mm256_round_pd(_mm256_mul_pd(wj, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // Clamping after rounding keeps v in [-limit, limit]; a clamped weight's residual then
        // includes the clipped part, as in the example above.
        v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
        rmax = _mm256_max_pd(rmax, abs_pd(_mm256_sub_pd(wj, _mm256_mul_pd(lam, v))));
        dot = _mm256_add_pd(dot, _mm256_mul_pd(v, load_u8x4(center + j)));
        sum_abs = _mm256_add_pd(sum_abs, abs_pd(v));
        // v is already integral and within +-limit, so the conversion is exact. The two signed
        // packs narrow 32 to 16 to 8 bits without saturating for limit <= 127, leaving the four
        // weights in dimension order in the low 32 bits.
        const __m128i ints = _mm256_cvtpd_epi32(v);
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(ints, ints), _mm_setzero_si128());
        const int32_t word = _mm_cvtsi128_si32(bytes);
        std::memcpy(qq + j, &word, 4);
    }
    double top = lane_max(rmax);
    double center_dot = lane_sum(dot);
    double absolute = lane_sum(sum_abs);
    for (; j < d; ++j) {
        // nearbyint follows the current rounding mode, round-to-nearest-even by default, like
        // _MM_FROUND_TO_NEAREST_INT.
        double v = std::nearbyint(w[j] / lambda);
        v = v < -limit ? -limit : (v > limit ? limit : v);
        qq[j] = static_cast<int8_t>(v);
        const double r = w[j] - lambda * v;
        top = (r < 0 ? -r : r) > top ? (r < 0 ? -r : r) : top;
        center_dot += v * center[j];
        absolute += v < 0 ? -v : v;
    }
    out[0] = top;
    out[1] = center_dot;
    out[2] = absolute;
}

// Float counterpart of coarse_weights_dot_avx2 without the magnitude term. out[0] sums q * (a + s
// * center), out[1] sums |q| * (255 |s| + |a|), and out[2] is the largest |q * s|; nothing is
// stored per dimension. Eight lanes accumulate in float, and only the per-lane totals and the
// float tail terms are added in double.
TD_AVX2 void coarse_sums_dot_f32_avx2(const float* q, const float* a, const float* s, const uint8_t* center, size_t d,
                                      double* out) noexcept {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 range = _mm256_set1_ps(255.0f);
    __m256 offset = _mm256_setzero_ps();
    __m256 error = _mm256_setzero_ps();
    __m256 wmax = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 8 <= d; j += 8) {
        const __m256 qj = _mm256_loadu_ps(q + j);
        const __m256 aj = _mm256_loadu_ps(a + j);
        const __m256 sj = _mm256_loadu_ps(s + j);
        const __m256 cj =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(center + j))));
        const __m256 g = _mm256_add_ps(aj, _mm256_mul_ps(sj, cj));
        offset = _mm256_add_ps(offset, _mm256_mul_ps(qj, g));
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(range, _mm256_andnot_ps(sign, sj)), _mm256_andnot_ps(sign, aj));
        error = _mm256_add_ps(error, _mm256_mul_ps(_mm256_andnot_ps(sign, qj), e));
        // A NaN or infinite product makes the error sum NaN or infinite
        // too, which the caller checks.
        wmax = _mm256_max_ps(wmax, _mm256_andnot_ps(sign, _mm256_mul_ps(qj, sj)));
    }
    alignas(32) float lanes[3][8];
    _mm256_store_ps(lanes[0], offset);
    _mm256_store_ps(lanes[1], error);
    _mm256_store_ps(lanes[2], wmax);
    double sums[2] = {0.0, 0.0};
    float top = 0.0f;
    // The lanes are added into doubles in lane order 0..7; the d % 8 tail dimensions then continue
    // the same sums.
    for (int t = 0; t < 8; ++t) {
        sums[0] += lanes[0][t];
        sums[1] += lanes[1][t];
        top = lanes[2][t] > top ? lanes[2][t] : top;
    }
    for (; j < d; ++j) {
        const float g = a[j] + s[j] * static_cast<float>(center[j]);
        sums[0] += q[j] * g;
        const float e = 255.0f * std::fabs(s[j]) + std::fabs(a[j]);
        sums[1] += std::fabs(q[j]) * e;
        const float w = std::fabs(q[j] * s[j]);
        top = w > top ? w : top;
    }
    out[0] = sums[0];
    out[1] = sums[1];
    out[2] = top;
}

// Float counterpart of coarse_setup_l2_avx2: a = (q - c) - mins and w = (a - s * center) * s are
// stored as float. out[0] is the sum of b squared (per-lane float sums, then added in double), and
// out[1..3] are the largest |w|, |a| and |s|.
TD_AVX2 void coarse_setup_l2_f32_avx2(const float* q, const float* c, const float* mins, const float* s,
                                      const uint8_t* center, size_t d, float* a, float* w, double* out) noexcept {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 b2 = _mm256_setzero_ps();
    __m256 wmax = _mm256_setzero_ps();
    __m256 amax = _mm256_setzero_ps();
    __m256 smax = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 8 <= d; j += 8) {
        const __m256 aj =
            _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(q + j), _mm256_loadu_ps(c + j)), _mm256_loadu_ps(mins + j));
        _mm256_storeu_ps(a + j, aj);
        const __m256 sj = _mm256_loadu_ps(s + j);
        const __m256 cj =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(center + j))));
        const __m256 b = _mm256_sub_ps(aj, _mm256_mul_ps(sj, cj));
        const __m256 wj = _mm256_mul_ps(b, sj);
        _mm256_storeu_ps(w + j, wj);
        b2 = _mm256_add_ps(b2, _mm256_mul_ps(b, b));
        // A NaN or infinite a or s makes b NaN or infinite and so the sum
        // of squares; while that sum is finite every maximum is exact.
        wmax = _mm256_max_ps(wmax, _mm256_andnot_ps(sign, wj));
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, aj));
        smax = _mm256_max_ps(smax, _mm256_andnot_ps(sign, sj));
    }
    alignas(32) float lanes[4][8];
    _mm256_store_ps(lanes[0], b2);
    _mm256_store_ps(lanes[1], wmax);
    _mm256_store_ps(lanes[2], amax);
    _mm256_store_ps(lanes[3], smax);
    double sum = 0.0;
    float top[3] = {0.0f, 0.0f, 0.0f};
    for (int t = 0; t < 8; ++t) {
        sum += lanes[0][t];
        // top[m] tracks lanes[m + 1]: the maxima of |w|, |a| and |s| in that order.
        for (int m = 0; m < 3; ++m) top[m] = lanes[m + 1][t] > top[m] ? lanes[m + 1][t] : top[m];
    }
    for (; j < d; ++j) {
        a[j] = (q[j] - c[j]) - mins[j];
        const float b = a[j] - s[j] * static_cast<float>(center[j]);
        w[j] = b * s[j];
        sum += b * b;
        const float x[3] = {std::fabs(w[j]), std::fabs(a[j]), std::fabs(s[j])};
        for (int m = 0; m < 3; ++m) top[m] = x[m] > top[m] ? x[m] : top[m];
    }
    out[0] = sum;
    out[1] = top[0];
    out[2] = top[1];
    out[3] = top[2];
}

// Eight weights of quantize_weights_f32 from j as 16-bit integers, their
// products with the centre codes and their magnitudes added to the sums.
template <bool kProduct>
TD_AVX2 inline __m128i weights8(const float* q, const float* s, const uint8_t* center, size_t j, __m256 scale,
                                __m256i lo, __m256i hi, __m256i& dot, __m256i& sum_abs) noexcept {
    __m256 w = _mm256_loadu_ps(q + j);
    if constexpr (kProduct) w = _mm256_mul_ps(w, _mm256_loadu_ps(s + j));
    const __m256 x = _mm256_mul_ps(w, scale);
    // Rounding to nearest in float first means the truncating conversion only meets integral
    // values; the integer min/max then clamp to [-limit, limit].
    __m256i v = _mm256_cvttps_epi32(_mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    v = _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
    const __m256i cj = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(center + j)));
    dot = _mm256_add_epi32(dot, _mm256_mullo_epi32(v, cj));
    sum_abs = _mm256_add_epi32(sum_abs, _mm256_abs_epi32(v));
    // The signed pack to 16 bits keeps the eight weights in dimension order: lanes 0-3 come from
    // the low half, lanes 4-7 from the high half.
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The query's weights (w, or q * s with kProduct) times inv, rounded to the
// nearest integer and clamped to +-limit: the 8-bit copy, its dot product
// with the centre codes and its absolute sum.
template <bool kProduct>
TD_AVX2 inline void quantize_weights_f32(const float* q, const float* s, const uint8_t* center, size_t d, float inv,
                                         int32_t limit, int8_t* qq, int64_t* out) noexcept {
    const __m256 scale = _mm256_set1_ps(inv);
    const __m256i hi = _mm256_set1_epi32(limit);
    const __m256i lo = _mm256_set1_epi32(-limit);
    __m256i dot = _mm256_setzero_si256();
    __m256i sum_abs = _mm256_setzero_si256();
    size_t j = 0;
    // Sixteen bytes per store: a later 16-byte load of them (the live
    // weights' packing) is then served from the store.
    for (; j + 16 <= d; j += 16) {
        const __m128i first = weights8<kProduct>(q, s, center, j, scale, lo, hi, dot, sum_abs);
        const __m128i second = weights8<kProduct>(q, s, center, j + 8, scale, lo, hi, dot, sum_abs);
        // packs_epi16 narrows the sixteen 16-bit weights to bytes in dimension order; values
        // within +-127 pass unchanged.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(qq + j), _mm_packs_epi16(first, second));
    }
    // At most one eight-dimension step remains here, and it is stored as eight bytes.
    for (; j + 8 <= d; j += 8) {
        const __m128i words = weights8<kProduct>(q, s, center, j, scale, lo, hi, dot, sum_abs);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(qq + j), _mm_packs_epi16(words, words));
    }
    alignas(32) int32_t lanes[2][8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), dot);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), sum_abs);
    int64_t center_dot = 0, absolute = 0;
    // The eight lanes' sums are widened to 64 bits before they are added.
    for (int t = 0; t < 8; ++t) {
        center_dot += lanes[0][t];
        absolute += lanes[1][t];
    }
    // The fewer than eight dimensions left from j go to quantize_weights_scalar_from, together
    // with the running sums, before out is written.
    quantize_weights_scalar_from<kProduct>(q, s, center, j, d, inv, limit, qq, center_dot, absolute);
    out[0] = center_dot;
    out[1] = absolute;
}

TD_AVX2 void coarse_quantize_f32_avx2(const float* w, const uint8_t* center, size_t d, float inv, int32_t limit,
                                      int8_t* qq, int64_t* out) noexcept {
    // s is nullptr here; weights8 reads it only when kProduct is true, and w takes the place of q.
    quantize_weights_f32<false>(w, nullptr, center, d, inv, limit, qq, out);
}

TD_AVX2 void coarse_quantize_dot_f32_avx2(const float* q, const float* s, const uint8_t* center, size_t d, float inv,
                                          int32_t limit, int8_t* qq, int64_t* out) noexcept {
    // With kProduct true, each weight is q[j] * s[j] in float before the scaling by inv.
    quantize_weights_f32<true>(q, s, center, d, inv, limit, qq, out);
}

namespace {

// The weights of dimensions j .. j + 3 as the four bytes maddubs takes next
// to each row's four codes (qq holds zeros up to a multiple of 4).
TD_AVX2 inline __m256i weight_quad(const int8_t* qq, size_t j) noexcept {
    // Four bytes are broadcast to every 32-bit lane; byte k is the weight of dimension j + k,
    // matching the order of the four codes x0 and x1 hold per row.
    int32_t quad;
    std::memcpy(&quad, qq + j, 4);
    return _mm256_set1_epi32(quad);
}

// One half of a block (rows 0-7 and 16-23 when `high` is false, else 8-15
// and 24-31) for Q queries: each row's four codes of dimensions j .. j + 3
// side by side, multiplied with each query's four weights.
template <int Q, bool High>
TD_AVX2 inline void code_dots_half(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                                   int32_t* const* out) noexcept {
    const size_t size = r * d;
    const __m256i ones = _mm256_set1_epi16(1);
    // Two accumulators per query: [0] for rows 0-3 | 16-19 and [1] for rows 4-7 | 20-23 of this
    // half (8-11 | 24-27 and 12-15 | 28-31 when High).
    __m256i acc[Q][2];
    for (int t = 0; t < Q; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_si256();
    const size_t fast = fast_dims(r, d);
    for (size_t j = 0; j < d; j += 4) {
        __m256i c0, c1, c2, c3;
        load_dims4(block, r, size, j, d, fast, c0, c1, c2, c3);
        const __m256i p01 = High ? _mm256_unpackhi_epi8(c0, c1) : _mm256_unpacklo_epi8(c0, c1);
        const __m256i p23 = High ? _mm256_unpackhi_epi8(c2, c3) : _mm256_unpacklo_epi8(c2, c3);
        // Rows 0-3 | 16-19 (x0) and 4-7 | 20-23 (x1) of the half, four codes each.
        const __m256i x0 = _mm256_unpacklo_epi16(p01, p23);
        const __m256i x1 = _mm256_unpackhi_epi16(p01, p23);
        for (int t = 0; t < Q; ++t) {
            // maddubs forms two 16-bit pair sums per row, dimensions (j, j+1) and (j+2, j+3), and
            // madd with ones joins them into one 32-bit sum per row. The 16-bit saturation limit
            // noted in code_dots_avx2 applies here too.
            const __m256i w = weight_quad(qq[t], j);
            acc[t][0] = _mm256_add_epi32(acc[t][0], _mm256_madd_epi16(_mm256_maddubs_epi16(x0, w), ones));
            acc[t][1] = _mm256_add_epi32(acc[t][1], _mm256_madd_epi16(_mm256_maddubs_epi16(x1, w), ones));
        }
    }
    store_half<Q, High>(acc, out);
}

// Runs the low half, then the high half. Each pass reloads all d dimensions of the block, and
// together the two passes cover rows 0-31 for every query.
template <int Q>
TD_AVX2 inline void code_dots_q(const int8_t* const* qq, const uint8_t* block, size_t r, size_t d,
                                int32_t* const* out) noexcept {
    code_dots_half<Q, false>(qq, block, r, d, out);
    code_dots_half<Q, true>(qq, block, r, d, out);
}

}  // namespace

// Compacts chosen bytes window by window. For each 16-byte window of src, pshufb with that
// window's pick bytes writes 16 bytes at dst + at; a pick byte with its high bit set yields zero.
// at then advances by taken[w], so the next window overwrites the unused tail. Example: taken =
// {5, 3} writes dst[0..16), then dst[5..21), and returns 8. dst needs 16 writable bytes past every
// position at reaches.
TD_AVX2 size_t pack_bytes_avx2(const int8_t* src, size_t windows, const uint8_t* pick, const uint8_t* taken,
                               int8_t* dst) noexcept {
    size_t at = 0;
    for (size_t w = 0; w < windows; ++w) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * w));
        const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pick + 16 * w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_shuffle_epi8(bytes, order));
        at += taken[w];
    }
    return at;
}

// One query goes to the single-query kernel and two to four queries go to code_dots_q; any other
// count, zero included, returns without writing out.
TD_AVX2 void code_dots_multi_avx2(const int8_t* const* qq, size_t queries, const uint8_t* block, size_t r, size_t d,
                                  int32_t* const* out) noexcept {
    switch (queries) {
        case 1: code_dots_avx2(qq[0], block, r, d, out[0]); break;
        case 2: code_dots_q<2>(qq, block, r, d, out); break;
        case 3: code_dots_q<3>(qq, block, r, d, out); break;
        case 4: code_dots_q<4>(qq, block, r, d, out); break;
        default: break;
    }
}

namespace {

// One row of bound_open_mask_avx2, for the rows past the last group of four.
inline bool bound_open_one(uint32_t kind, const double* c, int32_t dot, uint32_t spread, float extra, float query_norm,
                           float threshold) noexcept {
    // Uses the same formulas and operation order as the vector loop. Kinds 0 and 1 are linear:
    // ((c0 - c1 * dot) - c2 * spread), plus c3 * extra for kind 0. Any other kind turns an upper
    // value into 1 - up / (extra * query_norm).
    double lower;
    if (kind == 0) {
        lower = c[0] - c[1] * dot - c[2] * spread + c[3] * extra;
    } else if (kind == 1) {
        lower = c[0] - c[1] * dot - c[2] * spread;
    } else {
        const double upper = c[0] + c[1] * dot + c[2] * spread;
        float up = static_cast<float>(upper);
        // The float conversion rounds to nearest, which may land below the double. One ulp step up
        // then makes up >= upper, so the float never understates the upper value.
        if (static_cast<double>(up) < upper) {
            // Zero, including -0, compares equal here and steps to the smallest positive
            // subnormal.
            if (up == 0.0f) {
                up = std::numeric_limits<float>::denorm_min();
            } else {
                uint32_t bits;
                std::memcpy(&bits, &up, 4);
                // Adding 1 to the bits of a positive float moves it one ulp up; subtracting 1 from
                // a negative float shrinks its magnitude, which also moves it up.
                bits = up > 0.0f ? bits + 1 : bits - 1;
                std::memcpy(&up, &bits, 4);
            }
        }
        const float den = extra * query_norm;
        // A den that is zero, negative or NaN gives lower = 1.0. The quotient is taken in float
        // and widened afterwards, as in the vector path.
        lower = den > 0.0f ? static_cast<double>(1.0f - up / den) : 1.0;
    }
    // The negated test makes a NaN lower count as open too. Example: with threshold 0.5, lower 0.6
    // is closed, while lower 0.4 or NaN is open.
    return !(lower >= static_cast<double>(threshold));
}

}  // namespace

// Bit i of the result is set when row i is open, so r must be at most 32 for the shift. Four rows
// per step are computed in double, and the last r % 4 rows go through bound_open_one. Kind 1 never
// reads extra in the vector loop, and the tail reads a null extra as 0.
TD_AVX2 uint32_t bound_open_mask_avx2(uint32_t kind, const double* c, const int32_t* dots, const uint32_t* spread,
                                      const float* extra, float query_norm, size_t r, float threshold) noexcept {
    const __m256d c0 = _mm256_set1_pd(c[0]);
    const __m256d c_dot = _mm256_set1_pd(c[1]);
    const __m256d c_spread = _mm256_set1_pd(c[2]);
    const __m256d c_res = _mm256_set1_pd(c[3]);
    const __m256d limit = _mm256_set1_pd(static_cast<double>(threshold));
    const __m128 norm = _mm_set1_ps(query_norm);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    // These are the indices of the low 32 bits of each 64-bit compare result. Each compare lane is
    // all ones or all zeros, so those low halves form a four-lane 32-bit mask.
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    uint32_t mask = 0;
    size_t i = 0;
    for (; i + 4 <= r; i += 4) {
        // Converting int32 to double is exact.
        const __m256d dot = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dots + i)));
        // Spreads are at most 255 d, below 2^31 wherever the bound is used.
        const __m256d spr = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(spread + i)));
        __m256d lower;
        if (kind == 0) {
            lower = _mm256_sub_pd(_mm256_sub_pd(c0, _mm256_mul_pd(c_dot, dot)), _mm256_mul_pd(c_spread, spr));
            lower = _mm256_add_pd(lower, _mm256_mul_pd(c_res, _mm256_cvtps_pd(_mm_loadu_ps(extra + i))));
        } else if (kind == 1) {
            lower = _mm256_sub_pd(_mm256_sub_pd(c0, _mm256_mul_pd(c_dot, dot)), _mm256_mul_pd(c_spread, spr));
        } else {
            const __m256d upper =
                _mm256_add_pd(_mm256_add_pd(c0, _mm256_mul_pd(c_dot, dot)), _mm256_mul_pd(c_spread, spr));
            // Rounds the four upper values to float to nearest, as static_cast<float> does in
            // bound_open_one.
            const __m128 up = _mm256_cvtpd_ps(upper);
            // Rounded below the double: one step up (from zero the least subnormal).
            const __m128i need = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                _mm256_castpd_si256(_mm256_cmp_pd(_mm256_cvtps_pd(up), upper, _CMP_LT_OQ)), low_halves));
            const __m128i bits = _mm_castps_si128(up);
            // step is +1 where up > 0 and -1 elsewhere. stepped puts bit pattern 1, the least
            // subnormal, in zero and -0 lanes, and only lanes flagged by need take it.
            const __m128i step =
                _mm_blendv_epi8(_mm_set1_epi32(-1), _mm_set1_epi32(1), _mm_castps_si128(_mm_cmpgt_ps(up, zero)));
            const __m128i stepped =
                _mm_blendv_epi8(_mm_add_epi32(bits, step), _mm_set1_epi32(1), _mm_castps_si128(_mm_cmpeq_ps(up, zero)));
            const __m128 rounded = _mm_castsi128_ps(_mm_blendv_epi8(bits, stepped, need));
            const __m128 den = _mm_mul_ps(_mm_loadu_ps(extra + i), norm);
            const __m128 value = _mm_sub_ps(one, _mm_div_ps(rounded, den));
            // Where den > 0 the quotient is used; otherwise, including a NaN den, the lower value
            // is 1.
            lower = _mm256_cvtps_pd(_mm_blendv_ps(one, value, _mm_cmpgt_ps(den, zero)));
        }
        // _CMP_NGE_UQ is true for lower < limit and for NaN, the same test as !(lower >=
        // threshold); the four mask bits are shifted to rows i..i+3.
        mask |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(lower, limit, _CMP_NGE_UQ))) << i;
    }
    for (; i < r; ++i) {
        // Rows past the last group of four use the same order of operations; a null extra reads as
        // 0 here.
        const float e = extra != nullptr ? extra[i] : 0.0f;
        if (bound_open_one(kind, c, dots[i], spread[i], e, query_norm, threshold)) mask |= 1u << i;
    }
    return mask;
}

}  // namespace tavren::kernels::sq
