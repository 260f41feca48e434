// The skipping search of the nearest codeword (AVX2 only): codewords sorted
// by norm in groups of eight, skipped when the norm bound rules them out,
// or, for one-value codewords, searched by value outwards from the row's
// value. The encoders and k-means take it where sort_codewords or
// order_by_value accepted the codebook (AVX2 present, values in the
// skippable range); otherwise they score every codeword.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "kernels/avx2_sum.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_kernels.hpp"
#include "kernels/pq_kernels_avx2.hpp"

namespace tavren::kernels::pq {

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
    if (w == 0 || w > 8 || k == 0 || k > static_cast<size_t>(INT32_MAX) - 8 || !cpu::avx2_enabled()) return false;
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
    if (k == 0 || k > static_cast<size_t>(INT32_MAX) - 8 || !cpu::avx2_enabled()) return false;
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

}  // namespace tavren::kernels::pq
