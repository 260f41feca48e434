/*
 * Computes coordinates along kK stored directions, squared coordinate distances from up to four
 * queries to every list, and scans over those distances. Each public entry point picks an AVX2/FMA
 * kernel or its scalar twin on every call, using the cpu flags. The kernels share no state and
 * allocate nothing. They read and write only through the pointers they are given, so every length
 * rule below is the caller's to keep.
 */
#include "kernels/projection_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "base/error.hpp"
#include "kernels/cpu.hpp"

namespace tavren::kernels::projection {
namespace {

constexpr size_t kK = kDirections;

// basis_t is row-major with one row of kK values per input dimension, so row t starts at t * kK.
// The norm and all kK sums are built in one pass, in index order.
float project_scalar(const float* basis_t, size_t d, const float* query, float* coords) noexcept {
    float acc[kK] = {};
    float norm = 0.0f;
    for (size_t t = 0; t < d; ++t) {
        const float x = query[t];
        norm += x * x;
        const float* v = basis_t + t * kK;
        for (size_t i = 0; i < kK; ++i) acc[i] += x * v[i];
    }
    std::copy_n(acc, kK, coords);
    return norm;
}

__attribute__((target("avx2,fma"))) float project_avx2(const float* basis_t, size_t d, const float* query,
                                                       float* coords) noexcept {
    // kRegs registers cover one set of kK sums. The cap of 64 keeps the even and odd sets at no
    // more than 16 registers together.
    static_assert(kK % 8 == 0 && kK <= 64);
    constexpr size_t kRegs = kK / 8;
    __m256 norm8 = _mm256_setzero_ps();
    size_t t = 0;
    // The norm gets its own pass: eight lane sums, then a horizontal sum, then the tail in order.
    // For d = 10, lanes cover 0..7 and the tail adds 8 and 9.
    for (; t + 8 <= d; t += 8) {
        const __m256 x8 = _mm256_loadu_ps(query + t);
        norm8 = _mm256_fmadd_ps(x8, x8, norm8);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, norm8);
    float norm = 0.0f;
    for (float l : lanes) norm += l;
    for (; t < d; ++t) norm += query[t] * query[t];
    // Even and odd values in separate sums: at least eight chains of fused adds.
    __m256 even[kRegs], odd[kRegs];
    for (size_t r = 0; r < kRegs; ++r) even[r] = odd[r] = _mm256_setzero_ps();
    // Rows t and t + 1 feed separate accumulators; row t + 1 starts kK floats after row t. For d =
    // 5 the pairs are (0,1) and (2,3), and row 4 is left for the branch below.
    for (t = 0; t + 2 <= d; t += 2) {
        const __m256 x = _mm256_set1_ps(query[t]);
        const __m256 y = _mm256_set1_ps(query[t + 1]);
        const float* row = basis_t + t * kK;
        for (size_t r = 0; r < kRegs; ++r) even[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row + 8 * r), even[r]);
        for (size_t r = 0; r < kRegs; ++r) odd[r] = _mm256_fmadd_ps(y, _mm256_loadu_ps(row + kK + 8 * r), odd[r]);
    }
    if (t < d) {
        const __m256 x = _mm256_set1_ps(query[t]);
        const float* row = basis_t + t * kK;
        for (size_t r = 0; r < kRegs; ++r) even[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row + 8 * r), even[r]);
    }
    // The even and odd sums are joined only here, so rounding differs from the scalar twin's
    // order.
    for (size_t r = 0; r < kRegs; ++r) _mm256_storeu_ps(coords + 8 * r, _mm256_add_ps(even[r], odd[r]));
    return norm;
}

// lists is stored by direction: direction i of list c sits at lists[i * padded + c].
void distances_scalar(const float* lists, const float* list_norm, size_t padded, const float* const* coords,
                      const float* coords_norm, size_t nq, float* s2) noexcept {
    for (size_t t = 0; t < nq; ++t) {
        const float* q = coords[t];
        const float qn = coords_norm[t];
        for (size_t c = 0; c < padded; ++c) {
            float dot = 0.0f;
            for (size_t i = 0; i < kK; ++i) dot += q[i] * lists[i * padded + c];
            s2[t * padded + c] = (qn + list_norm[c]) - 2.0f * dot;
        }
    }
}

// NQ queries against `Blocks` runs of eight lists: NQ x Blocks independent
// chains of fused adds, enough to keep both FMA units busy.
template <size_t NQ, size_t Blocks>
__attribute__((target("avx2,fma"), always_inline)) inline void distances_step(const float* lists,
                                                                              const float* list_norm, size_t padded,
                                                                              const float* const* coords,
                                                                              const float* coords_norm, size_t c0,
                                                                              float* s2) noexcept {
    // Holds NQ x Blocks accumulators of eight lists each. They stay in registers because both
    // counts are template constants.
    __m256 acc[NQ][Blocks];
    for (size_t t = 0; t < NQ; ++t) {
        for (size_t b = 0; b < Blocks; ++b) acc[t][b] = _mm256_setzero_ps();
    }
    const float* proj = lists + c0;
    for (size_t i = 0; i < kK; ++i) {
        __m256 rows[Blocks];
        // Each direction's row slice is loaded once and reused for every query.
        for (size_t b = 0; b < Blocks; ++b) rows[b] = _mm256_loadu_ps(proj + i * padded + 8 * b);
        for (size_t t = 0; t < NQ; ++t) {
            const __m256 x = _mm256_set1_ps(coords[t][i]);
            for (size_t b = 0; b < Blocks; ++b) acc[t][b] = _mm256_fmadd_ps(x, rows[b], acc[t][b]);
        }
    }
    const __m256 two = _mm256_set1_ps(2.0f);
    for (size_t t = 0; t < NQ; ++t) {
        const __m256 qn = _mm256_set1_ps(coords_norm[t]);
        for (size_t b = 0; b < Blocks; ++b) {
            const __m256 base = _mm256_add_ps(qn, _mm256_loadu_ps(list_norm + c0 + 8 * b));
            // fnmadd gives base - 2 * dot with a single rounding of the product.
            _mm256_storeu_ps(s2 + t * padded + c0 + 8 * b, _mm256_fnmadd_ps(two, acc[t][b], base));
        }
    }
}

template <size_t NQ>
__attribute__((target("avx2,fma"))) void distances_avx2(const float* lists, const float* list_norm, size_t padded,
                                                        const float* const* coords, const float* coords_norm,
                                                        float* s2) noexcept {
    // Blocks per step: for NQ = 1, 2 and 4, NQ x kBlocks is 8 chains; for NQ = 3 it is 6. Each
    // full step covers 8 * kBlocks lists.
    constexpr size_t kBlocks = NQ == 1 ? 8 : NQ == 2 ? 4 : 2;
    size_t c0 = 0;
    for (; c0 + 8 * kBlocks <= padded; c0 += 8 * kBlocks) {
        distances_step<NQ, kBlocks>(lists, list_norm, padded, coords, coords_norm, c0, s2);
    }
    // Leftover lists go eight at a time, so padded must be a multiple of 8. For NQ = 1 and padded
    // = 72, one 64-list step runs, then one step at c0 = 64.
    for (; c0 < padded; c0 += 8) distances_step<NQ, 1>(lists, list_norm, padded, coords, coords_norm, c0, s2);
}

__attribute__((target("avx2"))) void run_minima_avx2(const float* v, size_t runs, float* out) noexcept {
    for (size_t r = 0; r < runs; ++r) {
        const __m256 x = _mm256_loadu_ps(v + 8 * r);
        // The horizontal minimum folds the two halves, then the high pair onto the low pair, then
        // lane 1 onto lane 0.
        __m128 m = _mm_min_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
        m = _mm_min_ps(m, _mm_movehl_ps(m, m));
        m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
        out[r] = _mm_cvtss_f32(m);
    }
}

void run_minima_scalar(const float* v, size_t runs, float* out) noexcept {
    for (size_t r = 0; r < runs; ++r) out[r] = *std::min_element(v + 8 * r, v + 8 * r + 8);
}

__attribute__((target("avx2"))) size_t count_at_most_avx2(const float* v, size_t n, float x) noexcept {
    const __m256 xv = _mm256_set1_ps(x);
    size_t count = 0;
    // No tail loop: n must be a multiple of 8, or the last load reads past v. The ordered
    // comparison counts NaN as false.
    for (size_t i = 0; i < n; i += 8) {
        const unsigned mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), xv, _CMP_LE_OQ)));
        count += static_cast<size_t>(std::popcount(mask));
    }
    return count;
}

size_t count_at_most_scalar(const float* v, size_t n, float x) noexcept {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += v[i] <= x ? 1 : 0;
    return count;
}

template <bool OrEqual>
void masks_scalar(const float* v, size_t from, size_t n, float x, uint64_t* masks) noexcept {
    for (size_t i = from; i < n; ++i) {
        const bool set = OrEqual ? v[i] <= x : v[i] < x;
        // Bits are OR-ed into words that must already be zero.
        masks[i / 64] |= static_cast<uint64_t>(set) << (i % 64);
    }
}

template <bool OrEqual>
__attribute__((target("avx2"))) void masks_avx2(const float* v, size_t n, float x, uint64_t* masks) noexcept {
    const __m256 xv = _mm256_set1_ps(x);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 cmp = _mm256_cmp_ps(_mm256_loadu_ps(v + i), xv, OrEqual ? _CMP_LE_OQ : _CMP_LT_OQ);
        // i is a multiple of 8, so i % 64 is at most 56 and the eight mask bits never straddle two
        // words.
        masks[i / 64] |= static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(cmp))) << (i % 64);
    }
    // The scalar loop finishes the final n % 8 values from index i.
    masks_scalar<OrEqual>(v, i, n, x, masks);
}

template <bool OrEqual>
void masks(const float* v, size_t n, float x, uint64_t* out) noexcept {
    // Both paths only OR bits in, so every one of the ceil(n / 64) words is cleared first. This
    // also leaves the bits from n onward clear.
    std::fill(out, out + (n + 63) / 64, uint64_t{0});
    if (cpu::avx2_enabled()) {
        masks_avx2<OrEqual>(v, n, x, out);
    } else {
        masks_scalar<OrEqual>(v, 0, n, x, out);
    }
}

}  // namespace

float project(const float* basis_t, size_t d, const float* query, float* coords) noexcept {
    // The AVX2 kernels fuse their products: a processor with AVX2 but no FMA
    // takes the scalar twin.
    return cpu::fma_enabled() ? project_avx2(basis_t, d, query, coords) : project_scalar(basis_t, d, query, coords);
}

void distances(const float* lists, const float* list_norm, size_t padded, const float* const* coords,
               const float* coords_norm, size_t nq, float* s2) {
    // The check runs before dispatch, so neither path ever sees more than four queries.
    TD_ASSERT(nq <= kQueriesAtOnce, "at most four projected queries at once");
    if (!cpu::fma_enabled()) {
        distances_scalar(lists, list_norm, padded, coords, coords_norm, nq, s2);
        return;
    }
    // With nq = 0, nothing is written to s2.
    switch (nq) {
        case 1: distances_avx2<1>(lists, list_norm, padded, coords, coords_norm, s2); return;
        case 2: distances_avx2<2>(lists, list_norm, padded, coords, coords_norm, s2); return;
        case 3: distances_avx2<3>(lists, list_norm, padded, coords, coords_norm, s2); return;
        case 4: distances_avx2<4>(lists, list_norm, padded, coords, coords_norm, s2); return;
        default: return;  // nq = 0
    }
}

void run_minima(const float* v, size_t runs, float* out) noexcept {
    // The scans only compare, so they need AVX2 but not FMA.
    if (cpu::avx2_enabled()) {
        run_minima_avx2(v, runs, out);
    } else {
        run_minima_scalar(v, runs, out);
    }
}

size_t count_at_most(const float* v, size_t n, float x) noexcept {
    return cpu::avx2_enabled() ? count_at_most_avx2(v, n, x) : count_at_most_scalar(v, n, x);
}

// Strict less-than for less_masks and at-most for at_most_masks select the two template variants.
void less_masks(const float* v, size_t n, float x, uint64_t* out) noexcept { masks<false>(v, n, x, out); }
void at_most_masks(const float* v, size_t n, float x, uint64_t* out) noexcept { masks<true>(v, n, x, out); }

}  // namespace tavren::kernels::projection
