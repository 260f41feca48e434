// The transposed encoder's scoring kernels: the AVX2 and FMA forms and their
// scalar twin. Scores are fused multiply-adds in every form (std::fma in the
// twin: one exact rounding, so the same bits as the instruction).
#include "kernels/pq_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "kernels/avx2_sum.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"

namespace tavren::pq_kernels {
namespace {

#define TD_AVX2_FMA __attribute__((target("avx2,fma")))

// Scores of all codewords, one dimension at a time over every codeword. From
// s = +0.0, fma(e, e, +0.0) is the rounded product e * e.
void scores_scalar(const float* x, size_t w, const float* block, size_t ksub, float* scores) noexcept {
    for (size_t c = 0; c < ksub; ++c) scores[c] = 0.0f;
    for (size_t t = 0; t < w; ++t) {
        const float xt = x[t];
        const float* row = block + t * ksub;
        for (size_t c = 0; c < ksub; ++c) {
            const float e = xt - row[c];
            scores[c] = std::fma(e, e, scores[c]);
        }
    }
}

// The same scores as scores_scalar: 32 codewords per step, then 4, then one.
TD_AVX2_FMA size_t score_argmin_avx2_generic(const float* x, size_t w, const float* block, size_t ksub,
                                             float* scores) noexcept {
    for (size_t c = 0; c < ksub; ++c) scores[c] = 0.0f;
    for (size_t t = 0; t < w; ++t) {
        const float* row = block + t * ksub;
        const __m256 xt = _mm256_set1_ps(x[t]);
        size_t c = 0;
        for (; c + 32 <= ksub; c += 32) {
            for (size_t q = 0; q < 32; q += 8) {
                const __m256 e = _mm256_sub_ps(xt, _mm256_loadu_ps(row + c + q));
                _mm256_storeu_ps(scores + c + q, _mm256_fmadd_ps(e, e, _mm256_loadu_ps(scores + c + q)));
            }
        }
        const __m128 xt4 = _mm256_castps256_ps128(xt);
        for (; c + 4 <= ksub; c += 4) {
            const __m128 e = _mm_sub_ps(xt4, _mm_loadu_ps(row + c));
            _mm_storeu_ps(scores + c, _mm_fmadd_ps(e, e, _mm_loadu_ps(scores + c)));
        }
        for (; c < ksub; ++c) {
            const float e = x[t] - row[c];
            scores[c] = std::fma(e, e, scores[c]);
        }
    }
    return nearest_codeword({scores, ksub});
}

// Eight running minima, one per lane, each with the codeword that gave it:
// a lane takes a value only when it is strictly smaller (NaN never), so each
// lane keeps its first minimum. reduce() takes the smallest lane value, equal
// values going to the smaller codeword: the sequential first-minimum rule.
struct LaneArgmin {
    __m256 best;
    __m256i best_index;
    __m256i index;

    TD_AVX2 LaneArgmin() noexcept
        : best(_mm256_set1_ps(kF32Max)),
          best_index(_mm256_setzero_si256()),
          index(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)) {}

    // Offers the scores of the next eight codewords.
    TD_AVX2 void update(__m256 v) noexcept {
        const __m256 smaller = _mm256_cmp_ps(v, best, _CMP_LT_OQ);
        best = _mm256_blendv_ps(best, v, smaller);
        best_index =
            _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_index), _mm256_castsi256_ps(index), smaller));
        index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
    }

    TD_AVX2 size_t reduce(float& value) const noexcept {
        alignas(32) float values[8];
        alignas(32) int32_t indexes[8];
        _mm256_store_ps(values, best);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indexes), best_index);
        float v = values[0];
        size_t at = static_cast<size_t>(indexes[0]);
        for (int lane = 1; lane < 8; ++lane) {
            const size_t i = static_cast<size_t>(indexes[lane]);
            if (values[lane] < v || (values[lane] == v && i < at)) {
                v = values[lane];
                at = i;
            }
        }
        value = v;
        return at;
    }
};

// Width 4, ksub a multiple of 8: eight lanes keep their own running minimum
// (strictly smaller, ordered values only) and its codeword; the lanes are
// then reduced in lane order, equal values going to the smaller codeword.
// s = e0 * e0 by a multiply, then fused multiply-adds for dimensions 1 to 3.
TD_AVX2_FMA size_t score_argmin_avx2_d4(const float* x, const float* block, size_t ksub) noexcept {
    const __m256 x0 = _mm256_set1_ps(x[0]);
    const __m256 x1 = _mm256_set1_ps(x[1]);
    const __m256 x2 = _mm256_set1_ps(x[2]);
    const __m256 x3 = _mm256_set1_ps(x[3]);
    LaneArgmin lanes;
    for (size_t c = 0; c < ksub; c += 8) {
        __m256 e = _mm256_sub_ps(x0, _mm256_loadu_ps(block + c));
        __m256 s = _mm256_mul_ps(e, e);
        e = _mm256_sub_ps(x1, _mm256_loadu_ps(block + ksub + c));
        s = _mm256_fmadd_ps(e, e, s);
        e = _mm256_sub_ps(x2, _mm256_loadu_ps(block + 2 * ksub + c));
        s = _mm256_fmadd_ps(e, e, s);
        e = _mm256_sub_ps(x3, _mm256_loadu_ps(block + 3 * ksub + c));
        s = _mm256_fmadd_ps(e, e, s);
        lanes.update(s);
    }
    float value = 0.0f;
    return lanes.reduce(value);
}

// Any width, ksub a multiple of 64: the scores of 64 codewords at a time stay
// in eight registers while every dimension is added, each by the same fused
// steps as scores_scalar, then go to the running minima in codeword order.
// Storing every score and reading it back once per dimension, as the generic
// kernel does, cost several times the arithmetic at width 8.
TD_AVX2_FMA size_t score_argmin_avx2_wide(const float* x, size_t w, const float* block, size_t ksub) noexcept {
    LaneArgmin lanes;
    for (size_t c = 0; c < ksub; c += 64) {
        __m256 s[8];
        for (__m256& v : s) v = _mm256_setzero_ps();
        const float* row = block + c;
        for (size_t t = 0; t < w; ++t, row += ksub) {
            const __m256 xt = _mm256_broadcast_ss(x + t);
            for (size_t q = 0; q < 8; ++q) {
                const __m256 e = _mm256_sub_ps(xt, _mm256_loadu_ps(row + 8 * q));
                s[q] = _mm256_fmadd_ps(e, e, s[q]);
            }
        }
        for (const __m256 v : s) lanes.update(v);
    }
    float value = 0.0f;
    return lanes.reduce(value);
}

// The cost of one codeword from its dot product, as nearest_expanded_l2 states.
inline float expanded_cost(float cn, float xn, float dot, bool clamp) noexcept {
    return clamp ? distance::expanded_l2(cn, xn, dot) : (cn + xn) - (dot + dot);
}

// Scalar twin: per codeword, the product's lanes, reduction and tail.
size_t nearest_expanded_scalar(const float* x, size_t w, const float* block, size_t stride, size_t k,
                               const float* norms, float xn, bool clamp, float& best) noexcept {
    const size_t full = w / 8 * 8;
    best = kF32Max;
    size_t at = 0;
    for (size_t c = 0; c < k; ++c) {
        float s = 0.0f;
        if (full > 0) {
            float lane[8];
            for (size_t t = 0; t < 8; ++t) lane[t] = x[t] * block[t * stride + c];
            for (size_t p = 8; p < full; p += 8)
                for (size_t t = 0; t < 8; ++t) lane[t] += x[p + t] * block[(p + t) * stride + c];
            s = avx2_sum::block_sum(lane);
        }
        for (size_t p = full; p < w; ++p) s += x[p] * block[p * stride + c];
        const float v = expanded_cost(norms[c], xn, s, clamp);
        if (v < best) {
            best = v;
            at = c;
        }
    }
    return at;
}

// The lanes' winner, then the codewords c .. k - 1 past the last full group
// (larger indexes: they win only when strictly smaller).
TD_AVX2 size_t finish_expanded(const LaneArgmin& lanes, const float* x, size_t w, const float* block, size_t stride,
                               size_t c, size_t k, const float* norms, float xn, bool clamp, float& best_out) noexcept {
    float v = kF32Max;
    size_t at = lanes.reduce(v);
    for (; c < k; ++c) {
        float rest = 0.0f;
        (void)nearest_expanded_scalar(x, w, block + c, stride, 1, norms + c, xn, clamp, rest);
        if (rest < v) {
            v = rest;
            at = c;
        }
    }
    best_out = v;
    return at;
}

// x[t] times dimension t of eight consecutive codewords.
TD_AVX2 inline __m256 product(__m256 xt, const float* b, size_t t, size_t stride) noexcept {
    return _mm256_mul_ps(xt, _mm256_loadu_ps(b + t * stride));
}

// nearest_expanded_avx2 for width 8, the common PQ sub-vector: the row's
// broadcasts stay in registers and the eight products meet in the lane order
// at once: ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7)).
TD_AVX2 size_t nearest_expanded_avx2_w8(const float* x, const float* block, size_t stride, size_t k, const float* norms,
                                        float xn, bool clamp, float& best_out) noexcept {
    __m256 xb[8];
    for (size_t t = 0; t < 8; ++t) xb[t] = _mm256_set1_ps(x[t]);
    const __m256 xnv = _mm256_set1_ps(xn);
    const __m256 zero = _mm256_setzero_ps();
    LaneArgmin lanes;
    size_t c = 0;
    for (; c + 8 <= k; c += 8) {
        const float* b = block + c;
        const __m256 s04 = _mm256_add_ps(product(xb[0], b, 0, stride), product(xb[4], b, 4, stride));
        const __m256 s26 = _mm256_add_ps(product(xb[2], b, 2, stride), product(xb[6], b, 6, stride));
        const __m256 s15 = _mm256_add_ps(product(xb[1], b, 1, stride), product(xb[5], b, 5, stride));
        const __m256 s37 = _mm256_add_ps(product(xb[3], b, 3, stride), product(xb[7], b, 7, stride));
        const __m256 s = _mm256_add_ps(_mm256_add_ps(s04, s26), _mm256_add_ps(s15, s37));
        __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(norms + c), xnv), _mm256_add_ps(s, s));
        if (clamp) v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
        lanes.update(v);
    }
    return finish_expanded(lanes, x, 8, block, stride, c, k, norms, xn, clamp, best_out);
}

// Eight codewords per step: lane vectors across codewords, reduced exactly as
// the product reduces its lanes within one element.
TD_AVX2 size_t nearest_expanded_avx2(const float* x, size_t w, const float* block, size_t stride, size_t k,
                                     const float* norms, float xn, bool clamp, float& best_out) noexcept {
    const size_t full = w / 8 * 8;
    const __m256 xnv = _mm256_set1_ps(xn);
    const __m256 zero = _mm256_setzero_ps();
    LaneArgmin lanes;
    size_t c = 0;
    for (; c + 8 <= k; c += 8) {
        __m256 s = zero;
        if (full > 0) {
            __m256 l[8];
            for (size_t t = 0; t < 8; ++t)
                l[t] = _mm256_mul_ps(_mm256_set1_ps(x[t]), _mm256_loadu_ps(block + t * stride + c));
            for (size_t p = 8; p < full; p += 8)
                for (size_t t = 0; t < 8; ++t)
                    l[t] = _mm256_add_ps(
                        l[t], _mm256_mul_ps(_mm256_set1_ps(x[p + t]), _mm256_loadu_ps(block + (p + t) * stride + c)));
            s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(l[0], l[4]), _mm256_add_ps(l[2], l[6])),
                              _mm256_add_ps(_mm256_add_ps(l[1], l[5]), _mm256_add_ps(l[3], l[7])));
        }
        for (size_t p = full; p < w; ++p)
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(x[p]), _mm256_loadu_ps(block + p * stride + c)));
        __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(norms + c), xnv), _mm256_add_ps(s, s));
        if (clamp) v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
        lanes.update(v);
    }
    return finish_expanded(lanes, x, w, block, stride, c, k, norms, xn, clamp, best_out);
}

// ---- expanded costs, stored and then searched ---------------------------------
//
// The forms above keep a running argmin per lane: each step waits for the
// previous step's compare and blends, so the loop runs at the latency of that
// chain. The forms below write every cost to a buffer and keep only running
// minima (four independent ones), then find the first codeword whose cost
// equals the smallest: the same codeword and cost as the strict first-minimum
// rule, because a NaN never equals anything and a cost that is not below the
// largest finite f32 never wins.

// Costs per buffer of the stored form (on the stack).
constexpr size_t kStoredCodewords = 1024;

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

// The first c below `count` with costs[c] == value (count a multiple of 8),
// or `count` when there is none.
TD_AVX2 inline size_t first_equal(const float* costs, size_t count, float value) noexcept {
    const __m256 target = _mm256_set1_ps(value);
    for (size_t c = 0; c < count; c += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(costs + c), target, _CMP_EQ_OQ));
        if (mask != 0) return c + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    return count;
}

// nearest_expanded_l2 for width W (1 to 8) and k up to kStoredCodewords.
template <size_t W>
TD_AVX2 size_t nearest_expanded_stored(const float* x, const float* block, size_t stride, size_t k, const float* norms,
                                       float xn, bool clamp, float& best_out) noexcept {
    alignas(32) float costs[kStoredCodewords];
    __m256 xb[W];
    for (size_t t = 0; t < W; ++t) xb[t] = _mm256_set1_ps(x[t]);
    const __m256 xnv = _mm256_set1_ps(xn);
    const size_t full = k / 8 * 8;
    __m256 m0 = _mm256_set1_ps(kF32Max), m1 = m0, m2 = m0, m3 = m0;
    size_t c = 0;
    for (; c + 32 <= full; c += 32) {
        const __m256 v0 = expanded_costs<W>(xb, block + c, stride, norms + c, xnv, clamp);
        const __m256 v1 = expanded_costs<W>(xb, block + c + 8, stride, norms + c + 8, xnv, clamp);
        const __m256 v2 = expanded_costs<W>(xb, block + c + 16, stride, norms + c + 16, xnv, clamp);
        const __m256 v3 = expanded_costs<W>(xb, block + c + 24, stride, norms + c + 24, xnv, clamp);
        _mm256_store_ps(costs + c, v0);
        _mm256_store_ps(costs + c + 8, v1);
        _mm256_store_ps(costs + c + 16, v2);
        _mm256_store_ps(costs + c + 24, v3);
        // min(v, m) takes m when v is NaN.
        m0 = _mm256_min_ps(v0, m0);
        m1 = _mm256_min_ps(v1, m1);
        m2 = _mm256_min_ps(v2, m2);
        m3 = _mm256_min_ps(v3, m3);
    }
    for (; c < full; c += 8) {
        const __m256 v = expanded_costs<W>(xb, block + c, stride, norms + c, xnv, clamp);
        _mm256_store_ps(costs + c, v);
        m0 = _mm256_min_ps(v, m0);
    }
    float best = lane_min(_mm256_min_ps(_mm256_min_ps(m0, m1), _mm256_min_ps(m2, m3)));
    size_t at = 0;
    if (best < kF32Max) {
        at = first_equal(costs, full, best);
    } else {
        best = kF32Max;
    }
    // Codewords past the last group of eight: larger indexes, so they win
    // only when strictly smaller.
    for (c = full; c < k; ++c) {
        float rest = 0.0f;
        (void)nearest_expanded_scalar(x, W, block + c, stride, 1, norms + c, xn, clamp, rest);
        if (rest < best) {
            best = rest;
            at = c;
        }
    }
    best_out = best;
    return at;
}

}  // namespace

size_t nearest_expanded_l2(std::span<const float> x, std::span<const float> block, size_t stride, size_t k,
                           std::span<const float> norms, float xn, bool clamp, float& best) {
    const size_t w = x.size();
    check_len(k, norms.size());
    TD_ASSERT(stride >= k, "codeword block stride {} is below the codeword count {}", stride, k);
    if (w > 0 && k > 0) {
        auto cells = checked_mul(w - 1, stride);
        if (!cells) panic("codeword block shape overflows usize");
        check_len(*cells + k, block.size());
    }
    if (distance::avx2_enabled()) {
        if (k <= kStoredCodewords) {
            const float* xp = x.data();
            const float* bp = block.data();
            const float* np = norms.data();
            switch (w) {
                case 1: return nearest_expanded_stored<1>(xp, bp, stride, k, np, xn, clamp, best);
                case 2: return nearest_expanded_stored<2>(xp, bp, stride, k, np, xn, clamp, best);
                case 3: return nearest_expanded_stored<3>(xp, bp, stride, k, np, xn, clamp, best);
                case 4: return nearest_expanded_stored<4>(xp, bp, stride, k, np, xn, clamp, best);
                case 5: return nearest_expanded_stored<5>(xp, bp, stride, k, np, xn, clamp, best);
                case 6: return nearest_expanded_stored<6>(xp, bp, stride, k, np, xn, clamp, best);
                case 7: return nearest_expanded_stored<7>(xp, bp, stride, k, np, xn, clamp, best);
                case 8: return nearest_expanded_stored<8>(xp, bp, stride, k, np, xn, clamp, best);
                default: break;
            }
        }
        if (w == 8) return nearest_expanded_avx2_w8(x.data(), block.data(), stride, k, norms.data(), xn, clamp, best);
        return nearest_expanded_avx2(x.data(), w, block.data(), stride, k, norms.data(), xn, clamp, best);
    }
    return nearest_expanded_scalar(x.data(), w, block.data(), stride, k, norms.data(), xn, clamp, best);
}

namespace {

// Scalar twin of nearest_l2_direct over codewords from..k-1, continuing a
// search that stands at (best, at): per codeword s = 0, then s += e * e (a
// product, then a sum) for e = x[t] - T[t][c] in dimension order.
size_t nearest_l2_direct_from(const float* x, size_t w, const float* block, size_t k, size_t from, float best,
                              size_t at) noexcept {
    for (size_t c = from; c < k; ++c) {
        float s = 0.0f;
        for (size_t t = 0; t < w; ++t) {
            const float e = x[t] - block[t * k + c];
            s += e * e;
        }
        if (s < best) {
            best = s;
            at = c;
        }
    }
    return at;
}

// Eight codewords per step. The first term is e0 * e0 itself: +0.0 plus a
// square (never -0.0) is that square.
template <size_t W>
TD_AVX2 size_t nearest_l2_direct_avx2(const float* x, const float* block, size_t k) noexcept {
    __m256 xb[W];
    for (size_t t = 0; t < W; ++t) xb[t] = _mm256_set1_ps(x[t]);
    LaneArgmin lanes;
    size_t c = 0;
    for (; c + 8 <= k; c += 8) {
        __m256 e = _mm256_sub_ps(xb[0], _mm256_loadu_ps(block + c));
        __m256 s = _mm256_mul_ps(e, e);
        for (size_t t = 1; t < W; ++t) {
            e = _mm256_sub_ps(xb[t], _mm256_loadu_ps(block + t * k + c));
            s = _mm256_add_ps(s, _mm256_mul_ps(e, e));
        }
        lanes.update(s);
    }
    float best = kF32Max;
    const size_t at = lanes.reduce(best);
    return nearest_l2_direct_from(x, W, block, k, c, best, at);
}

}  // namespace

size_t nearest_l2_direct(std::span<const float> x, std::span<const float> block, size_t k) {
    const size_t w = x.size();
    auto cells = checked_mul(w, k);
    if (!cells) panic("codeword block shape overflows usize");
    check_len(*cells, block.size());
    if (distance::avx2_enabled()) {
        switch (w) {
            case 1: return nearest_l2_direct_avx2<1>(x.data(), block.data(), k);
            case 2: return nearest_l2_direct_avx2<2>(x.data(), block.data(), k);
            case 3: return nearest_l2_direct_avx2<3>(x.data(), block.data(), k);
            default: break;
        }
    }
    return nearest_l2_direct_from(x.data(), w, block.data(), k, 0, kF32Max, 0);
}

size_t nearest_codeword(std::span<const float> scores) noexcept {
    float best = kF32Max;
    size_t at = 0;
    for (size_t c = 0; c < scores.size(); ++c) {
        if (scores[c] < best) {
            best = scores[c];
            at = c;
        }
    }
    return at;
}

ScoreKernel choose_score_kernel(size_t w, size_t ksub) noexcept {
    if (!cpu::fma_enabled()) return ScoreKernel::Scalar;
    if (w == 4 && ksub % 8 == 0) return ScoreKernel::D4;
    return ksub % 64 == 0 ? ScoreKernel::Wide : ScoreKernel::Generic;
}

size_t score_argmin(ScoreKernel kernel, std::span<const float> x, std::span<const float> block, size_t ksub,
                    std::span<float> scores) {
    if (scores.size() < ksub) panic("assertion failed: scores.len() >= ksub");
    const size_t w = x.size();
    auto cells = checked_mul(w, ksub);
    if (!cells) panic("transposed block shape overflows usize");
    check_len(*cells, block.size());
    switch (kernel) {
        case ScoreKernel::D4:
            TD_ASSERT(w == 4 && ksub % 8 == 0, "the width-4 kernel needs 4 dimensions and ksub a multiple of 8");
            TD_ASSERT(distance::avx2_available() && cpu::fma_available(), "AVX2 kernel chosen without AVX2 and FMA");
            return score_argmin_avx2_d4(x.data(), block.data(), ksub);
        case ScoreKernel::Wide:
            TD_ASSERT(ksub % 64 == 0, "the wide kernel needs ksub a multiple of 64");
            TD_ASSERT(distance::avx2_available() && cpu::fma_available(), "AVX2 kernel chosen without AVX2 and FMA");
            return score_argmin_avx2_wide(x.data(), w, block.data(), ksub);
        case ScoreKernel::Generic:
            TD_ASSERT(distance::avx2_available() && cpu::fma_available(), "AVX2 kernel chosen without AVX2 and FMA");
            return score_argmin_avx2_generic(x.data(), w, block.data(), ksub, scores.data());
        case ScoreKernel::Scalar: break;
    }
    scores_scalar(x.data(), w, block.data(), ksub, scores.data());
    return nearest_codeword(scores.first(ksub));
}

namespace {

// Magnitudes a skippable value may have besides 0: products of two stay
// normal and finite, so the rounding of every cost is relative.
constexpr float kSkipTiny = 0x1p-60f;
constexpr float kSkipHuge = 0x1p50f;

inline bool skippable_value(float v) noexcept {
    const float m = std::fabs(v);
    return m == 0.0f || (m >= kSkipTiny && m <= kSkipHuge);
}

// Offers group g of the sorted codewords to the lanes' running (cost, index)
// minima; equal costs go to the lower index.
template <size_t W>
TD_AVX2 inline void skipping_group(const __m256* xb, const SortedCodewords& s, size_t g, __m256 xnv, __m256& best_v,
                                   __m256i& best_i) noexcept {
    const __m256 v = expanded_costs<W>(xb, s.block.data() + g * 8, s.padded, s.norms.data() + g * 8, xnv, false);
    const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.ids.data() + g * 8));
    const __m256 lower = _mm256_cmp_ps(v, best_v, _CMP_LT_OQ);
    const __m256 tie =
        _mm256_and_ps(_mm256_cmp_ps(v, best_v, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpgt_epi32(best_i, id)));
    const __m256 take = _mm256_or_ps(lower, tie);
    best_v = _mm256_blendv_ps(best_v, v, take);
    best_i = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_i), _mm256_castsi256_ps(id), take));
}

// The groups the norm bound cannot rule out for a row of root norm a against
// the best cost so far: those from `from` up to (not including) `to`. Every
// codeword of group g has a root norm b in [low, high], so its cost is at
// least gap^2 - margin * (a + b)^2 for gap the distance from a to that range,
// and a group with gap^2 - margin * (a + largest)^2 above the best cost cannot
// hold the winner (nor tie with it). That is gap above
// t = sqrt(best + margin * (a + largest)^2): low above a + t or high below
// a - t. Both bounds rise with the group (the groups are in norm order), so
// the groups left form one range.
//
// The bounds are taken in f32, loose on the safe side: low rounded down, high,
// the largest root and the margin rounded up, and t widened by 2^-12 of
// itself. Each f32 step is off by at most 2^-24 of its value, so the computed
// a, t and a +- t are off by a few units of 2^-24 of (a + t); t is at least
// sqrt(margin) * a = 2^-9 * a, so 2^-12 of t covers that many times over.
// Widening only keeps more groups, which the rows score for nothing.
struct GroupRange {
    size_t from = 0;
    size_t to = 0;
};

constexpr float kWiden = 1.0f + 0x1p-12f;

// t, widened, for rows' root norms a and best costs.
TD_AVX2 inline __m256 widened_t(const SortedCodewords& s, __m256 a, __m256 best) noexcept {
    const __m256 reach = _mm256_add_ps(a, _mm256_set1_ps(s.high[s.padded / 8 - 1]));  // the largest root
    return _mm256_mul_ps(
        _mm256_sqrt_ps(_mm256_add_ps(best, _mm256_mul_ps(_mm256_set1_ps(s.margin_f), _mm256_mul_ps(reach, reach)))),
        _mm256_set1_ps(kWiden));
}

// How many of the first `count` values of an ascending array (padded with
// +inf to a multiple of eight) are below x (kBelow) or at most x: counted in
// vectors for up to 64 values, found by a search beyond.
template <bool kBelow>
TD_AVX2 inline size_t count_prefix(const float* v, size_t count, float x) noexcept {
    if (count <= 64) {
        const __m256 xv = _mm256_set1_ps(x);
        size_t n = 0;
        for (size_t g = 0; g < count; g += 8) {
            const __m256 value = _mm256_loadu_ps(v + g);
            const __m256 in = kBelow ? _mm256_cmp_ps(value, xv, _CMP_LT_OQ) : _mm256_cmp_ps(value, xv, _CMP_LE_OQ);
            n += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(in))));
        }
        return n;
    }
    const float* end = v + count;
    return static_cast<size_t>((kBelow ? std::lower_bound(v, end, x) : std::upper_bound(v, end, x)) - v);
}

TD_AVX2 inline GroupRange needed_range(const SortedCodewords& s, float xn, float best) noexcept {
    const size_t groups = s.padded / 8;
    const float a = std::sqrt(xn);
    const float t = _mm256_cvtss_f32(widened_t(s, _mm256_set1_ps(a), _mm256_set1_ps(best)));
    GroupRange r;
    r.from = count_prefix<true>(s.high.data(), groups, a - t);
    r.to = count_prefix<false>(s.low.data(), groups, a + t);
    return r;
}

// The winner among the lanes' running minima: the lowest index among the
// lanes holding the smallest cost, with the plain rule's index 0 when no
// cost is below the largest f32.
TD_AVX2 inline size_t lanes_winner(__m256 best_v, __m256i best_i, float& best_out) noexcept {
    const float v = lane_min(best_v);
    const __m256i held = _mm256_castps_si256(_mm256_cmp_ps(best_v, _mm256_set1_ps(v), _CMP_EQ_OQ));
    __m256i ids = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), best_i, held);
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(ids), _mm256_extracti128_si256(ids, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    const int32_t at = _mm_cvtsi128_si32(m);
    if (!(v < kF32Max)) {
        best_out = kF32Max;
        return 0;
    }
    best_out = v;
    return static_cast<size_t>(at);
}

template <size_t W>
TD_AVX2 size_t nearest_skipping(const float* x, const SortedCodewords& s, float xn, size_t hint,
                                float& best_out) noexcept {
    __m256 xb[W];
    for (size_t t = 0; t < W; ++t) xb[t] = _mm256_set1_ps(x[t]);
    const __m256 xnv = _mm256_set1_ps(xn);
    __m256 best_v = _mm256_set1_ps(kF32Max);
    __m256i best_i = _mm256_set1_epi32(INT32_MAX);
    // The hint's group first: its best cost decides which groups can hold a
    // better one.
    const size_t first = hint < s.k ? s.group_of[hint] : 0;
    skipping_group<W>(xb, s, first, xnv, best_v, best_i);
    const GroupRange range = needed_range(s, xn, lane_min(best_v));
    for (size_t g = range.from; g < range.to; ++g) {
        if (g != first) skipping_group<W>(xb, s, g, xnv, best_v, best_i);
    }
    return lanes_winner(best_v, best_i, best_out);
}

// nearest_skipping for n rows, at most 64 groups. Each row's hint group is
// scored and its range of needed groups found first, for up to kRowChunk rows;
// then the rows go kLockstep at a time, in order of how many groups they
// still need, so the rows side by side need about as many: the dependent
// chains (each group's running minima wait on the previous group's)
// interleave, and few turns are spent on a row that is done. A row that has
// scored all its groups offers its hint's group again, which changes nothing:
// its minima already hold every cost of that group, and an equal cost
// replaces one only from a lower index. A row's result depends only on the
// groups it scored, so the order of the rows does not change it.
constexpr size_t kRowChunk = 64;
constexpr size_t kLockstep = 4;
// Group indexes and counts fit a byte.
constexpr size_t kMaxRowsGroups = kMaxSkippingRowsCodewords / 8;
static_assert(kMaxRowsGroups <= 255);

template <size_t W>
TD_AVX2 void nearest_skipping_rows(const float* x, size_t n, const SortedCodewords& s, const float* xn, size_t* labels,
                                   float* best_out) noexcept {
    struct alignas(32) Minima {
        __m256 v;
        __m256i i;
    };
    Minima minima[kRowChunk];
    uint8_t first[kRowChunk];
    uint8_t from[kRowChunk];
    uint8_t to[kRowChunk];
    uint8_t left[kRowChunk];
    uint8_t order[kRowChunk + kLockstep];
    for (size_t c0 = 0; c0 < n; c0 += kRowChunk) {
        const size_t rows = std::min(kRowChunk, n - c0);
        const float* xc = x + c0 * W;
        // Each row's hint group, then the rows' ranges eight at a time: a
        // range waits on its row's best cost, and eight rows side by side
        // keep those waits apart.
        alignas(32) float row_best[kRowChunk];
        alignas(32) float row_xn[kRowChunk];
        for (size_t q = 0; q < rows; ++q) {
            __m256 xb[W];
            for (size_t t = 0; t < W; ++t) xb[t] = _mm256_set1_ps(xc[q * W + t]);
            const size_t hint = labels[c0 + q];
            const size_t f = hint < s.k ? s.group_of[hint] : 0;
            __m256 bv = _mm256_set1_ps(kF32Max);
            __m256i bi = _mm256_set1_epi32(INT32_MAX);
            skipping_group<W>(xb, s, f, _mm256_set1_ps(xn[c0 + q]), bv, bi);
            minima[q] = {bv, bi};
            row_best[q] = lane_min(bv);
            row_xn[q] = xn[c0 + q];
            first[q] = static_cast<uint8_t>(f);
        }
        for (size_t q = rows; q < (rows + 7) / 8 * 8; ++q) row_best[q] = row_xn[q] = 0.0f;
        const size_t groups = s.padded / 8;
        for (size_t q = 0; q < rows; q += 8) {
            const __m256 a = _mm256_sqrt_ps(_mm256_load_ps(row_xn + q));
            const __m256 t = widened_t(s, a, _mm256_load_ps(row_best + q));
            const __m256 below = _mm256_sub_ps(a, t);
            const __m256 above = _mm256_add_ps(a, t);
            __m256i from_v = _mm256_setzero_si256();
            __m256i to_v = _mm256_setzero_si256();
            for (size_t g = 0; g < groups; ++g) {
                // A true compare is -1: subtracting it counts.
                const __m256 high_below = _mm256_cmp_ps(_mm256_set1_ps(s.high[g]), below, _CMP_LT_OQ);
                const __m256 low_within = _mm256_cmp_ps(_mm256_set1_ps(s.low[g]), above, _CMP_LE_OQ);
                from_v = _mm256_sub_epi32(from_v, _mm256_castps_si256(high_below));
                to_v = _mm256_sub_epi32(to_v, _mm256_castps_si256(low_within));
            }
            alignas(32) int32_t from8[8];
            alignas(32) int32_t to8[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(from8), from_v);
            _mm256_store_si256(reinterpret_cast<__m256i*>(to8), to_v);
            for (size_t l = 0; l < 8 && q + l < rows; ++l) {
                from[q + l] = static_cast<uint8_t>(from8[l]);
                to[q + l] = static_cast<uint8_t>(to8[l]);
            }
        }
        size_t per_count[kMaxRowsGroups + 1] = {};
        for (size_t q = 0; q < rows; ++q) {
            const size_t f = first[q];
            const size_t needed = size_t{to[q]} - from[q] - static_cast<size_t>(from[q] <= f && f < to[q]);
            left[q] = static_cast<uint8_t>(needed);
            ++per_count[needed];
        }
        // The rows by how many groups they still need (a counting sort); the
        // rows that need none are done.
        size_t start[kMaxRowsGroups + 1];
        size_t at = 0;
        for (size_t c = 0; c <= kMaxRowsGroups; ++c) {
            start[c] = at;
            at += per_count[c];
        }
        for (size_t q = 0; q < rows; ++q) order[start[left[q]]++] = static_cast<uint8_t>(q);
        const size_t done = per_count[0];
        for (size_t j = 0; j < done; ++j) {
            const size_t q = order[j];
            labels[c0 + q] = lanes_winner(minima[q].v, minima[q].i, best_out[c0 + q]);
        }
        // A last short turn repeats its last row: both lanes reach the same
        // result.
        for (size_t j = rows; j < rows + kLockstep; ++j) order[j] = order[rows - 1];
        for (size_t j = done; j < rows; j += kLockstep) {
            __m256 xb[kLockstep][W];
            __m256 xnv[kLockstep];
            __m256 bv[kLockstep];
            __m256i bi[kLockstep];
            size_t next[kLockstep];
            size_t end[kLockstep];
            size_t hint_group[kLockstep];
            size_t turns = 0;
            for (size_t l = 0; l < kLockstep; ++l) {
                const size_t q = order[j + l];
                for (size_t t = 0; t < W; ++t) xb[l][t] = _mm256_set1_ps(xc[q * W + t]);
                xnv[l] = _mm256_set1_ps(xn[c0 + q]);
                bv[l] = minima[q].v;
                bi[l] = minima[q].i;
                next[l] = from[q];
                end[l] = to[q];
                hint_group[l] = first[q];
                turns = std::max<size_t>(turns, left[q]);
            }
            for (size_t turn = 0; turn < turns; ++turn) {
                for (size_t l = 0; l < kLockstep; ++l) {
                    size_t g = next[l];
                    g += static_cast<size_t>(g == hint_group[l]);
                    const bool more = g < end[l];
                    next[l] = more ? g + 1 : next[l];
                    skipping_group<W>(xb[l], s, more ? g : hint_group[l], xnv[l], bv[l], bi[l]);
                }
            }
            for (size_t l = 0; l < kLockstep; ++l) {
                const size_t q = order[j + l];
                labels[c0 + q] = lanes_winner(bv[l], bi[l], best_out[c0 + q]);
            }
        }
    }
}

// How many of the ordered codewords are below x: the groups of eight whose
// first value is below x, then the values below x in the last of them (the
// pad is +inf, never below).
TD_AVX2 inline size_t count_below(const ValueOrder& o, float x) noexcept {
    const __m256 xv = _mm256_set1_ps(x);
    int groups = 0;
    for (size_t g = 0; g < o.firsts.size(); g += 8) {
        const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(o.firsts.data() + g), xv, _CMP_LT_OQ);
        groups += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(below)));
    }
    if (groups == 0) return 0;
    const size_t base = static_cast<size_t>(groups - 1) * 8;
    const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(o.values.data() + base), xv, _CMP_LT_OQ);
    return base + static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(below))));
}

// nearest_l2_direct_by_value's search.
TD_AVX2 inline size_t direct_by_value(float x, const ValueOrder& order) noexcept {
    const size_t k = order.k;
    const float* v = order.values.data();
    const int32_t* ids = order.ids.data();
    const size_t p = count_below(order, x);
    // The kernels' cost: the difference, then its square.
    auto cost = [&](size_t i) {
        const float e = x - v[i];
        return e * e;
    };
    const float below = p > 0 ? cost(p - 1) : kF32Max;
    const float above = p < k ? cost(p) : kF32Max;
    const float best = std::min(below, above);
    // Equal costs lie next to the nearest on its side; the lowest index wins.
    int32_t at = INT32_MAX;
    for (size_t i = p; i > 0 && cost(i - 1) == best; --i) at = std::min(at, ids[i - 1]);
    for (size_t i = p; i < k && cost(i) == best; ++i) at = std::min(at, ids[i]);
    return at == INT32_MAX ? 0 : static_cast<size_t>(at);
}

// nearest_skipping for one value. A codeword's computed cost is at least
// (x - c)^2 - margin * (|x| + |c|)^2: the cost of one value rounds four
// times, each off by at most a unit of (|x| + |c|)^2, far inside the margin.
// So the eight codewords around where x falls among their values are scored
// together, and when the nearer of the two next ones outside them is, by that
// bound taken with the largest magnitude of all, above the best cost, every
// codeword outside is (they lie at least as far from x). Otherwise, and with
// fewer than eight codewords, all are scored outwards from x, the nearer of
// the next two first, until that test holds.
TD_AVX2 inline size_t nearest_by_value(float x, float xn, const SortedCodewords& s, float& best_out) noexcept {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    const float* v = s.by_value.values.data();
    const int32_t* ids = s.by_value.ids.data();
    const size_t k = s.k;
    const size_t p = count_below(s.by_value, x);
    const double xd = x;
    const double reach = std::fabs(xd) + s.largest;
    const double slack = s.margin * reach * reach;
    if (k >= 8) {
        const size_t first = std::min(p > 4 ? p - 4 : 0, k - 8);
        // The lanes' cost, (|c|^2 + |x|^2) - (x.c + x.c), in their order.
        const __m256 xv = _mm256_set1_ps(x);
        const __m256 product = _mm256_mul_ps(xv, _mm256_loadu_ps(v + first));
        const __m256 cost =
            _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(s.value_norms.data() + first), _mm256_set1_ps(xn)),
                          _mm256_add_ps(product, product));
        float best = 0.0f;
        const size_t at = lanes_winner(cost, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + first)), best);
        const double below = first > 0 ? xd - static_cast<double>(v[first - 1]) : kNone;
        const double above = first + 8 < k ? static_cast<double>(v[first + 8]) - xd : kNone;
        const double gap = std::min(below, above);
        if (best < kF32Max && (gap == kNone || gap * gap - slack > static_cast<double>(best))) {
            best_out = best;
            return at;
        }
    }
    float best = kF32Max;
    int32_t at = INT32_MAX;
    size_t left = p;
    size_t right = p;
    for (;;) {
        const double below = left > 0 ? xd - static_cast<double>(v[left - 1]) : kNone;
        const double above = right < k ? static_cast<double>(v[right]) - xd : kNone;
        const bool take_below = below <= above;
        const double gap = take_below ? below : above;
        if (gap == kNone || gap * gap - slack > static_cast<double>(best)) break;
        const size_t i = take_below ? --left : right++;
        const float product = x * v[i];
        const float cost = (s.value_norms[i] + xn) - (product + product);
        const int32_t id = ids[i];
        if (cost < best || (cost == best && id < at)) {
            best = cost;
            at = id;
        }
    }
    if (!(best < kF32Max)) {
        best_out = kF32Max;
        return 0;
    }
    best_out = best;
    return static_cast<size_t>(at);
}

// f32 values on either side of v.
float f32_at_most(double v) noexcept {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

float f32_at_least(double v) noexcept {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

}  // namespace

bool sort_codewords(std::span<const float> block, size_t w, size_t k, std::span<const float> norms, double margin,
                    SortedCodewords& out) {
    // A previous order of as many codewords (a permutation of them) is where
    // the sort starts.
    bool reorder = out.k == k && out.ids.size() >= k;
    if (reorder) {
        out.group_of.assign(k, 0);
        for (size_t c = 0; c < k && reorder; ++c) {
            const int32_t id = out.ids[c];
            reorder = id >= 0 && static_cast<size_t>(id) < k && out.group_of[static_cast<size_t>(id)] == 0;
            if (reorder) out.group_of[static_cast<size_t>(id)] = 1;
        }
    }
    out.k = 0;
    if (w == 0 || w > 8 || k == 0 || k > static_cast<size_t>(INT32_MAX) - 8 || !distance::avx2_enabled()) return false;
    check_len(k, norms.size());
    check_len(w * k, block.size());
    for (size_t i = 0; i < w * k; ++i)
        if (!skippable_value(block[i])) return false;
    const size_t padded = (k + 7) / 8 * 8;
    out.w = w;
    out.padded = padded;
    out.margin = margin;
    if (w == 1) {
        // One value is searched by value alone: no norm order to keep.
        (void)order_by_value(block.first(k), out.by_value);  // the values were checked above
        out.value_norms.resize(k);
        out.largest = 0.0;
        for (size_t c = 0; c < k; ++c) {
            out.value_norms[c] = norms[static_cast<size_t>(out.by_value.ids[c])];
            out.largest = std::max(out.largest, std::fabs(static_cast<double>(out.by_value.values[c])));
        }
        out.k = k;
        return true;
    }
    // By norm, equal norms by index: a total order (the norms of skippable
    // values are finite), so any sort gives the one order. k-means sorts the
    // codewords of every iteration, which move little: an insertion sort from
    // the previous iteration's order does few moves.
    auto before = [&](int32_t p, int32_t q) {
        const float np = norms[static_cast<size_t>(p)], nq = norms[static_cast<size_t>(q)];
        return np < nq || (np == nq && p < q);
    };
    out.ids.resize(padded);
    if (reorder) {
        for (size_t c = 1; c < k; ++c) {
            const int32_t id = out.ids[c];
            size_t at = c;
            for (; at > 0 && before(id, out.ids[at - 1]); --at) out.ids[at] = out.ids[at - 1];
            out.ids[at] = id;
        }
    } else {
        for (size_t c = 0; c < k; ++c) out.ids[c] = static_cast<int32_t>(c);
        std::sort(out.ids.begin(), out.ids.begin() + static_cast<std::ptrdiff_t>(k), before);
    }
    for (size_t c = k; c < padded; ++c) out.ids[c] = out.ids[k - 1];
    out.group_of.resize(k);
    for (size_t c = 0; c < k; ++c) out.group_of[static_cast<size_t>(out.ids[c])] = static_cast<uint32_t>(c / 8);
    out.block.resize(w * padded);
    out.norms.resize(padded);
    for (size_t c = 0; c < padded; ++c) {
        const size_t j = static_cast<size_t>(out.ids[c]);
        out.norms[c] = norms[j];
        for (size_t t = 0; t < w; ++t) out.block[t * padded + c] = block[t * k + j];
    }
    const size_t groups = padded / 8;
    // Read eight at a time: padded to a multiple of eight with +inf, which no
    // range bound passes. Rounded outwards, so each range holds the exact one.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    out.low.assign((groups + 7) / 8 * 8, kInf);
    out.high.assign((groups + 7) / 8 * 8, kInf);
    for (size_t g = 0; g < groups; ++g) {
        out.low[g] = f32_at_most(std::sqrt(static_cast<double>(out.norms[g * 8])));
        out.high[g] = f32_at_least(std::sqrt(static_cast<double>(out.norms[g * 8 + 7])));
    }
    out.margin_f = f32_at_least(margin);
    out.k = k;
    return true;
}

size_t nearest_expanded_l2_skipping(std::span<const float> x, const SortedCodewords& sorted, float xn, size_t hint,
                                    float& best) {
    TD_ASSERT(sorted.k > 0 && x.size() == sorted.w, "skipping search needs sorted codewords of the row's width");
    switch (sorted.w) {
        case 1: return nearest_by_value(x[0], xn, sorted, best);
        case 2: return nearest_skipping<2>(x.data(), sorted, xn, hint, best);
        case 3: return nearest_skipping<3>(x.data(), sorted, xn, hint, best);
        case 4: return nearest_skipping<4>(x.data(), sorted, xn, hint, best);
        case 5: return nearest_skipping<5>(x.data(), sorted, xn, hint, best);
        case 6: return nearest_skipping<6>(x.data(), sorted, xn, hint, best);
        case 7: return nearest_skipping<7>(x.data(), sorted, xn, hint, best);
        default: return nearest_skipping<8>(x.data(), sorted, xn, hint, best);
    }
}

void nearest_expanded_l2_skipping_rows(std::span<const float> x, const SortedCodewords& sorted,
                                       std::span<const float> xn, std::span<size_t> labels, std::span<float> best) {
    const size_t n = xn.size();
    TD_ASSERT(sorted.k > 0 && sorted.padded <= kMaxSkippingRowsCodewords && x.size() == n * sorted.w &&
                  labels.size() == n && best.size() == n,
              "grouped skipping search needs one label, cost and norm per row and at most {} codewords",
              kMaxSkippingRowsCodewords);
    const float* xp = x.data();
    switch (sorted.w) {
        case 1:
            for (size_t q = 0; q < n; ++q) labels[q] = nearest_by_value(xp[q], xn[q], sorted, best[q]);
            return;
        case 2: return nearest_skipping_rows<2>(xp, n, sorted, xn.data(), labels.data(), best.data());
        case 3: return nearest_skipping_rows<3>(xp, n, sorted, xn.data(), labels.data(), best.data());
        case 4: return nearest_skipping_rows<4>(xp, n, sorted, xn.data(), labels.data(), best.data());
        case 5: return nearest_skipping_rows<5>(xp, n, sorted, xn.data(), labels.data(), best.data());
        case 6: return nearest_skipping_rows<6>(xp, n, sorted, xn.data(), labels.data(), best.data());
        case 7: return nearest_skipping_rows<7>(xp, n, sorted, xn.data(), labels.data(), best.data());
        default: return nearest_skipping_rows<8>(xp, n, sorted, xn.data(), labels.data(), best.data());
    }
}

bool order_by_value(std::span<const float> values, ValueOrder& out) {
    out.k = 0;
    const size_t k = values.size();
    if (k == 0 || k > static_cast<size_t>(INT32_MAX) - 8 || !distance::avx2_enabled()) return false;
    for (const float v : values)
        if (!skippable_value(v)) return false;
    constexpr float kPad = std::numeric_limits<float>::infinity();
    const size_t groups = (k + 7) / 8;
    out.ids.resize(k);
    for (size_t c = 0; c < k; ++c) out.ids[c] = static_cast<int32_t>(c);
    std::sort(out.ids.begin(), out.ids.end(), [&](int32_t p, int32_t q) {
        const float vp = values[static_cast<size_t>(p)], vq = values[static_cast<size_t>(q)];
        return vp < vq || (vp == vq && p < q);
    });
    out.values.assign(groups * 8, kPad);
    for (size_t c = 0; c < k; ++c) out.values[c] = values[static_cast<size_t>(out.ids[c])];
    out.firsts.assign((groups + 7) / 8 * 8, kPad);
    for (size_t g = 0; g < groups; ++g) out.firsts[g] = out.values[g * 8];
    out.k = k;
    return true;
}

size_t nearest_l2_direct_by_value(float x, const ValueOrder& order) {
    TD_ASSERT(order.k > 0, "search by value needs ordered codewords");
    return direct_by_value(x, order);
}

}  // namespace tavren::pq_kernels
