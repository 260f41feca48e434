#include "ivf/sq/scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "base/prefetch.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::sq {

namespace {

// One block of r rows of squared L2, starting at `block` (r * d codes) into
// out[0..r). The same operations, in the same order per row, as the AVX2
// block kernel.
void l2_block_scalar(const float* a, const float* s, const uint8_t* block, float threshold, size_t r, size_t d,
                     float* out) noexcept {
    for (size_t i = 0; i < r; ++i) out[i] = 0.0f;
    const size_t m = l2_abandon_split(d);
    for (size_t j = 0; j < m; ++j) {
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            const float diff = a[j] - s[j] * static_cast<float>(codes[i]);
            out[i] += diff * diff;
        }
    }
    if (m == d) return;
    bool all_beyond = true;
    for (size_t i = 0; i < r; ++i) {
        if (!(out[i] >= threshold)) {
            all_beyond = false;
            break;
        }
    }
    if (all_beyond) return;
    for (size_t j = m; j < d; ++j) {
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            const float diff = a[j] - s[j] * static_cast<float>(codes[i]);
            out[i] += diff * diff;
        }
    }
}

void check_run(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes, size_t n, size_t d,
               std::span<const float> out) {
    TD_ASSERT(a.size() >= d && s.size() >= d, "SQ query terms hold fewer than d values");
    TD_ASSERT(d == 0 || codes.size() / d >= n, "SQ codes hold fewer than n rows");
    TD_ASSERT(out.size() >= n, "SQ distances hold fewer than n values");
}

// Inner product (cosine = false) or cosine of one block of r rows; the dot
// products accumulate in out, the decoded rows' squared norms in `norm` (r
// values, cosine only).
void dot_block(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t d,
               float query_norm, bool cosine, float* norm, float* out) noexcept {
    for (size_t i = 0; i < r; ++i) out[i] = 0.0f;
    if (cosine) {
        for (size_t i = 0; i < r; ++i) norm[i] = 0.0f;
    }
    for (size_t j = 0; j < d; ++j) {
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            const float v = static_cast<float>(codes[i]) * s[j] + a[j];
            out[i] = out[i] + q[j] * v;
            if (cosine) norm[i] = norm[i] + v * v;
        }
    }
    for (size_t i = 0; i < r; ++i) {
        if (!cosine) {
            out[i] = -out[i];
            continue;
        }
        const float den = std::sqrt(norm[i]) * query_norm;
        out[i] = den > 0.0f ? 1.0f - out[i] / den : 1.0f;
    }
}

}  // namespace

void blocked_sq_l2_scalar(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                          float threshold, size_t n, size_t d, size_t block_rows, std::span<float> out) {
    if (block_rows == 0) panic("assertion failed: step != 0");
    check_run(a, s, codes, n, d, out);
    for (size_t first = 0; first < n; first += block_rows) {
        const size_t r = n - first < block_rows ? n - first : block_rows;
        l2_block_scalar(a.data(), s.data(), codes.data() + first * d, threshold, r, d, out.data() + first);
    }
}

void blocked_sq_l2_avx2(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                        float threshold, size_t n, size_t d, std::span<float> out) {
    check_run(a, s, codes, n, d, out);
    // The partial last block too: its rows get the portable twin's operations
    // in the same order, so the bits are the same.
    detail::blocked_sq_l2_avx2_blocks(a.data(), s.data(), codes.data(), threshold, n, d, l2_abandon_split(d),
                                      out.data());
}

void distances_to_blocked_codes_with_offset(const ScalarQuantizer& quantizer, std::span<const float> query,
                                            std::span<const uint8_t> codes, size_t n, float threshold,
                                            std::span<const float> offset, uint32_t metric, size_t block_rows,
                                            SqScanScratch& scratch) {
    const size_t d = quantizer.dimension();
    const std::vector<float>& mins = quantizer.mins();
    const std::vector<float>& maxs = quantizer.maxs();
    TD_ASSERT(query.size() >= d && offset.size() >= d && mins.size() >= d && maxs.size() >= d,
              "SQ scan inputs hold fewer than d values");
    scratch.query_terms.resize(2 * d);
    float* a = scratch.query_terms.data();
    float* s = a + d;
    for (size_t j = 0; j < d; ++j) {
        s[j] = (maxs[j] - mins[j]) * kInv255;
        a[j] = metric == kMetricL2 ? (query[j] - offset[j]) - mins[j] : offset[j] + mins[j];
    }
    scratch.distances.resize(n);
    const std::span<const float> terms_a(a, d);
    const std::span<const float> terms_s(s, d);
    if (metric == kMetricL2) {
        if (block_rows == kScanBlockRows && distance::avx2_enabled()) {
            blocked_sq_l2_avx2(terms_a, terms_s, codes, threshold, n, d, scratch.distances);
        } else {
            blocked_sq_l2_scalar(terms_a, terms_s, codes, threshold, n, d, block_rows, scratch.distances);
        }
        return;
    }
    if (block_rows == 0) panic("assertion failed: step != 0");
    check_run(terms_a, terms_s, codes, n, d, scratch.distances);
    const bool cosine = metric == kMetricCosine;
    const float query_norm = cosine ? std::sqrt(distance::fvec_norm_l2sqr(query.first(d))) : 0.0f;
    if (block_rows == kScanBlockRows && distance::avx2_enabled()) {
        detail::blocked_sq_dot_avx2_blocks(query.data(), a, s, codes.data(), n, d, cosine, query_norm,
                                           scratch.distances.data());
        return;
    }
    float small_norm[kScanBlockRows];
    std::vector<float> large_norm;
    float* norm = small_norm;
    if (cosine && block_rows > kScanBlockRows && n > kScanBlockRows) {
        large_norm.resize(n < block_rows ? n : block_rows);
        norm = large_norm.data();
    }
    for (size_t first = 0; first < n; first += block_rows) {
        const size_t r = n - first < block_rows ? n - first : block_rows;
        dot_block(query.data(), a, s, codes.data() + first * d, r, d, query_norm, cosine, norm,
                  scratch.distances.data() + first);
    }
}

void scan_sq_rows(std::span<const float> query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                  std::span<const float> centroid, const ScalarQuantizer& quantizer, uint32_t metric,
                  const row_id_filter::RowIdFilter* filter, SqScanScratch& scratch, topk::TopKHeap& heap) {
    distances_to_blocked_codes_with_offset(quantizer, query, codes, row_ids.size(), heap.threshold(), centroid, metric,
                                           kScanBlockRows, scratch);
    if (heap.k() == 0) return;
    const size_t n = scratch.distances.size() < row_ids.size() ? scratch.distances.size() : row_ids.size();
    for (size_t i = 0; i < n; ++i) {
        if (filter != nullptr && !filter->contains(row_ids[i])) continue;
        const float dist = scratch.distances[i];
        if (dist < heap.threshold()) heap.push(row_ids[i], dist);
    }
}

// ---- The searches' scan ---------------------------------------------------------------

namespace {

constexpr size_t kGroupRows = 8;
// Queries whose integer products one kernel call takes for a block.
constexpr size_t kGroupQueries = 4;
constexpr double kUnit = 0x1p-24;  // the unit roundoff of f32

// Asks for the codes of the block after `first` (up to kScanBlockRows rows
// of d codes) while this one is scored. A batch reads a group of lists long
// before it scans most of them, so their codes come from the outer caches.
[[gnu::always_inline]] inline void prefetch_next_block(const uint8_t* codes, size_t first, size_t n,
                                                       size_t d) noexcept {
    const size_t next = first + kScanBlockRows;
    if (next >= n) return;
    prefetch_bytes(codes + next * d, std::min(kScanBlockRows, n - next) * d);
}

// Portable twins of the group, norm and integer kernels of sq_kernels_avx2.
void l2_rows8_scalar(const float* a, const float* s, const uint8_t* block, size_t r, size_t first, size_t d,
                     float* out) noexcept {
    const size_t rows = std::min(kGroupRows, r - first);
    for (size_t t = 0; t < rows; ++t) {
        float sum = 0.0f;
        for (size_t j = 0; j < d; ++j) {
            const float diff = a[j] - s[j] * static_cast<float>(block[j * r + first + t]);
            sum += diff * diff;
        }
        out[t] = sum;
    }
}

void dot_rows8_scalar(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t first,
                      size_t d, float* out) noexcept {
    const size_t rows = std::min(kGroupRows, r - first);
    for (size_t t = 0; t < rows; ++t) {
        float acc = 0.0f;
        for (size_t j = 0; j < d; ++j) {
            const float v = static_cast<float>(block[j * r + first + t]) * s[j] + a[j];
            acc = acc + q[j] * v;
        }
        out[t] = acc;
    }
}

// Portable twins of the packed kernels: one row of a block at a time.
float l2_row_scalar(const float* a, const float* s, const uint8_t* block, size_t r, size_t i, size_t d) noexcept {
    float sum = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        const float diff = a[j] - s[j] * static_cast<float>(block[j * r + i]);
        sum += diff * diff;
    }
    return sum;
}

float dot_row_scalar(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t i,
                     size_t d) noexcept {
    float acc = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        const float v = static_cast<float>(block[j * r + i]) * s[j] + a[j];
        acc = acc + q[j] * v;
    }
    return acc;
}

void root_norms_scalar(const float* a, const float* s, const uint8_t* codes, size_t n, size_t d, float* out) noexcept {
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes + first * d;
        for (size_t i = 0; i < r; ++i) {
            float norm = 0.0f;
            for (size_t j = 0; j < d; ++j) {
                const float v = static_cast<float>(block[j * r + i]) * s[j] + a[j];
                norm = norm + v * v;
            }
            out[first + i] = std::sqrt(norm);
        }
    }
}

void code_dots_scalar(const int8_t* qq, const uint8_t* block, size_t r, size_t d, int32_t* out) noexcept {
    for (size_t i = 0; i < r; ++i) out[i] = 0;
    for (size_t j = 0; j < d; ++j) {
        const int32_t w = qq[j];
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) out[i] += w * static_cast<int32_t>(codes[i]);
    }
}

// The kernel's terms of a list: s[j], and a[j] = (q[j] - c[j]) - min[j] for
// l2 (q may be null for the aids), else c[j] + min[j].
void list_terms(const ScalarQuantizer& quantizer, const float* q, std::span<const float> centroid, uint32_t metric,
                float* a, float* s) {
    const size_t d = quantizer.dimension();
    const std::vector<float>& mins = quantizer.mins();
    const std::vector<float>& maxs = quantizer.maxs();
    TD_ASSERT(centroid.size() >= d && mins.size() >= d && maxs.size() >= d, "SQ scan inputs hold fewer than d values");
    for (size_t j = 0; j < d; ++j) s[j] = (maxs[j] - mins[j]) * kInv255;
    if (metric == kMetricL2) {
        for (size_t j = 0; j < d; ++j) a[j] = (q[j] - centroid[j]) - mins[j];
    } else {
        for (size_t j = 0; j < d; ++j) a[j] = centroid[j] + mins[j];
    }
}

// std::nextafter(x, +infinity), without the library call: the rows' bounds
// round each upper dot sum up this way.
inline float next_up(float x) noexcept {
    if (x != x || x == std::numeric_limits<float>::infinity()) return x;
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    return std::bit_cast<float>(x > 0.0f ? bits + 1 : bits - 1);
}

// The largest magnitude of the 8-bit query copy, so that the int32 sums of
// d products with codes cannot overflow; below 4 the bound is not worth it.
// The AVX2 products add two code-weight products in 16 bits, which holds
// them up to 64; AVX-VNNI adds four straight into 32 bits, so 127 (half
// the rounding error of each weight, a tighter bound) when it is in use.
int32_t coarse_limit(size_t d, bool vnni) noexcept {
    const uint64_t limit = uint64_t{0x7FFFFFFF} / (255 * static_cast<uint64_t>(std::max<size_t>(d, 1)));
    return static_cast<int32_t>(std::min<uint64_t>(limit, vnni ? 127 : 64));
}

}  // namespace

size_t SqListAids::bytes() const noexcept {
    return center.capacity() + spread.capacity() * sizeof(uint32_t) +
           (scale.capacity() + offset.capacity() + residual_norm.capacity() + root_norm.capacity()) * sizeof(float) +
           live.capacity() * sizeof(uint16_t) + live_center.capacity() + live_pick.capacity() + live_window.capacity();
}

SqListAids make_list_aids(const ScalarQuantizer& quantizer, std::span<const float> centroid,
                          std::span<const uint8_t> codes, size_t n, uint32_t metric) {
    const size_t d = quantizer.dimension();
    TD_ASSERT(d == 0 || codes.size() / d >= n, "SQ codes hold fewer than n rows");
    SqListAids aids;
    aids.metric = metric;
    aids.center.assign(d, 0);
    aids.spread.assign(n, 0);
    if (n == 0 || d == 0) return aids;
    // Each dimension's spreads count from its mean code, rounded.
    std::vector<uint64_t> sums(d, 0);
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        for (size_t j = 0; j < d; ++j) {
            // A local sum: the codes are bytes, which may alias the sums.
            uint64_t sum = 0;
            for (size_t i = 0; i < r; ++i) sum += block[j * r + i];
            sums[j] += sum;
        }
    }
    for (size_t j = 0; j < d; ++j) aids.center[j] = static_cast<uint8_t>((sums[j] + n / 2) / n);
    aids.scale.resize(d);
    aids.offset.resize(d);
    float* a = aids.offset.data();
    float* s = aids.scale.data();
    list_terms(quantizer, nullptr, centroid, kMetricInnerProduct, a, s);
    for (size_t j = 0; j < d; ++j) aids.code_range += 65025.0 * static_cast<double>(s[j]) * s[j];
    if (metric == kMetricL2) aids.offset.clear();
    if (metric == kMetricL2) aids.residual_norm.assign(n, 0.0f);
    std::vector<double> residual(metric == kMetricL2 ? kScanBlockRows : 0);
    std::vector<uint8_t> varies(d, 0);  // per dimension: some row's code is not the centre
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        std::fill(residual.begin(), residual.end(), 0.0);
        for (size_t j = 0; j < d; ++j) {
            const int32_t m = aids.center[j];
            const double sj = s[j];
            uint32_t away = 0;
            for (size_t i = 0; i < r; ++i) {
                const int32_t e = static_cast<int32_t>(block[j * r + i]) - m;
                const uint32_t size = static_cast<uint32_t>(e < 0 ? -e : e);
                aids.spread[first + i] += size;
                away |= size;
                if (!residual.empty()) {
                    const double x = sj * e;
                    residual[i] += x * x;
                }
            }
            varies[j] = static_cast<uint8_t>(varies[j] | (away != 0 ? 1 : 0));
        }
        for (size_t i = 0; i < r && !residual.empty(); ++i) {
            // Below the exact sum whatever the rounding of the double sum.
            const double below = residual[i] * (1.0 - (static_cast<double>(d) + 2.0) * 0x1p-52);
            float f = static_cast<float>(below);
            if (static_cast<double>(f) > below) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
            aids.residual_norm[first + i] = f;
        }
    }
    // A dimension whose codes are all one value has that value as its
    // centre: it adds nothing to any row's spread or residual norm, and the
    // same product to every row.
    for (size_t j = 0; j < d; ++j) {
        if (varies[j] != 0) aids.live.push_back(static_cast<uint16_t>(j));
    }
    if (aids.live.size() < d && d <= 65536) {
        aids.live_only = true;
        aids.live_count = aids.live.size();
        while (aids.live.size() % 4 != 0) aids.live.push_back(aids.live.back());
        aids.live_center = aids.center;
        for (size_t j = 0; j < d; ++j) {
            if (varies[j] == 0) aids.live_center[j] = 0;
        }
        const size_t windows = (d + 15) / 16;
        aids.live_pick.assign(16 * windows, 0x80);
        aids.live_window.assign(windows, 0);
        for (size_t w = 0; w < windows; ++w) {
            uint8_t taken = 0;
            for (size_t j = 16 * w; j < std::min(d, 16 * w + 16); ++j) {
                if (varies[j] != 0) aids.live_pick[16 * w + taken++] = static_cast<uint8_t>(j - 16 * w);
            }
            aids.live_window[w] = taken;
        }
    } else {
        aids.live.clear();
    }
    if (metric == kMetricCosine) {
        aids.root_norm.assign(n, 0.0f);
        a = aids.offset.data();
        if (distance::avx2_enabled()) {
            detail::root_norms_avx2(a, s, codes.data(), n, d, aids.root_norm.data());
        } else {
            root_norms_scalar(a, s, codes.data(), n, d, aids.root_norm.data());
        }
    }
    return aids;
}

float scan_query_norm(std::span<const float> query, uint32_t metric) {
    return metric == kMetricCosine ? std::sqrt(distance::fvec_norm_l2sqr(query)) : 0.0f;
}

void SqListQuery::prepare(std::span<const float> query, float query_norm, std::span<const float> centroid,
                          const ScalarQuantizer& quantizer, uint32_t metric, const SqListAids* aids,
                          bool skip_constant) {
    d_ = quantizer.dimension();
    TD_ASSERT(query.size() >= d_, "SQ scan inputs hold fewer than d values");
    metric_ = metric;
    query_norm_ = query_norm;
    q_ = query.data();
    aids_ = aids != nullptr && aids->metric == metric && aids->center.size() == d_ && aids->scale.size() == d_
                ? aids
                : nullptr;
    bounded_ = false;
    live_ = false;
    skip_constant_ = skip_constant;
    if (aids_ == nullptr) {
        terms_.resize(2 * d_);
        list_terms(quantizer, query.data(), centroid, metric, terms_.data(), terms_.data() + d_);
        a_ = terms_.data();
        s_ = terms_.data() + d_;
        return;
    }
    // The list's decoding steps (and, but for l2, its offsets) are the aids'.
    s_ = aids_->scale.data();
    if (metric == kMetricL2) {
        terms_.resize(d_);
        a_ = terms_.data();
    } else {
        a_ = aids_->offset.data();
    }
    prepare_bound(quantizer, centroid);
}

namespace {

// Portable twins of the bound's set-up kernels (sequential sums).
void coarse_setup_l2_scalar(const float* q, const float* c, const float* mins, const float* s, const uint8_t* center,
                            size_t d, float* a, double* w, double* out) noexcept {
    double b2 = 0.0, top = 0.0;
    for (size_t j = 0; j < d; ++j) {
        a[j] = (q[j] - c[j]) - mins[j];
        const double sj = s[j];
        const double b = static_cast<double>(a[j]) - sj * center[j];
        w[j] = b * sj;
        b2 += b * b;
        top = std::max(top, std::abs(w[j]));
    }
    out[0] = b2;
    out[1] = top;
}

void coarse_weights_dot_scalar(const float* q, const float* a, const float* s, const uint8_t* center, size_t d,
                               double* w, double* out) noexcept {
    double offset = 0.0, magnitude = 0.0, error = 0.0, top = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double qj = q[j], aj = a[j], sj = s[j];
        w[j] = qj * sj;
        const double qa = qj * aj, wc = w[j] * center[j];
        offset += qa + wc;
        magnitude += std::abs(qa) + std::abs(wc);
        error += std::abs(qj) * (255.0 * std::abs(sj) + std::abs(aj));
        top = std::max(top, std::abs(w[j]));
    }
    out[0] = offset;
    out[1] = magnitude;
    out[2] = error;
    out[3] = top;
}

void coarse_quantize_scalar(const double* w, const uint8_t* center, size_t d, double lambda, int32_t limit, int8_t* qq,
                            double* out) noexcept {
    double top = 0.0, center_dot = 0.0, absolute = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double v =
            std::clamp(std::nearbyint(w[j] / lambda), -static_cast<double>(limit), static_cast<double>(limit));
        qq[j] = static_cast<int8_t>(v);
        top = std::max(top, std::abs(w[j] - lambda * v));
        center_dot += v * center[j];
        absolute += std::abs(v);
    }
    out[0] = top;
    out[1] = center_dot;
    out[2] = absolute;
}

// Portable twins of the single-precision l2 set-up (the same f32
// operations, the squares summed sequentially in f32).
void coarse_setup_l2_f32_scalar(const float* q, const float* c, const float* mins, const float* s,
                                const uint8_t* center, size_t d, float* a, float* w, double* out) noexcept {
    float b2 = 0.0f, top = 0.0f, amax = 0.0f, smax = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        a[j] = (q[j] - c[j]) - mins[j];
        const float b = a[j] - s[j] * static_cast<float>(center[j]);
        w[j] = b * s[j];
        b2 += b * b;
        top = std::fabs(w[j]) > top ? std::fabs(w[j]) : top;
        amax = std::fabs(a[j]) > amax ? std::fabs(a[j]) : amax;
        smax = std::fabs(s[j]) > smax ? std::fabs(s[j]) : smax;
    }
    out[0] = b2;
    out[1] = top;
    out[2] = amax;
    out[3] = smax;
}

// The portable twin of the AVX2 copy: weights w (or q * s with kProduct)
// times inv, rounded and clamped to +-limit.
template <bool kProduct>
void quantize_weights_f32_scalar(const float* q, const float* s, const uint8_t* center, size_t d, float inv,
                                 int32_t limit, int8_t* qq, int64_t* out) noexcept {
    int64_t center_dot = 0, absolute = 0;
    detail::quantize_weights_scalar_from<kProduct>(q, s, center, 0, d, inv, limit, qq, center_dot, absolute);
    out[0] = center_dot;
    out[1] = absolute;
}

void coarse_quantize_f32_scalar(const float* w, const uint8_t* center, size_t d, float inv, int32_t limit, int8_t* qq,
                                int64_t* out) noexcept {
    quantize_weights_f32_scalar<false>(w, nullptr, center, d, inv, limit, qq, out);
}

// Portable twins of the single-precision set-up for inner product and
// cosine (the same f32 operations, summed sequentially).
void coarse_sums_dot_f32_scalar(const float* q, const float* a, const float* s, const uint8_t* center, size_t d,
                                double* out) noexcept {
    float offset = 0.0f, error = 0.0f, top = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        const float g = a[j] + s[j] * static_cast<float>(center[j]);
        offset += q[j] * g;
        const float e = 255.0f * std::fabs(s[j]) + std::fabs(a[j]);
        error += std::fabs(q[j]) * e;
        const float w = std::fabs(q[j] * s[j]);
        top = w > top ? w : top;
    }
    out[0] = offset;
    out[1] = error;
    out[2] = top;
}

void coarse_quantize_dot_f32_scalar(const float* q, const float* s, const uint8_t* center, size_t d, float inv,
                                    int32_t limit, int8_t* qq, int64_t* out) noexcept {
    quantize_weights_f32_scalar<true>(q, s, center, d, inv, limit, qq, out);
}

}  // namespace

void SqListQuery::prepare_bound(const ScalarQuantizer& quantizer, std::span<const float> centroid) {
    const size_t d = d_;
    const float* s = s_;
    const uint8_t* center = aids_->center.data();
    const bool avx2 = distance::avx2_enabled();
    const bool vnni = cpu::avx_vnni_enabled();
    const int32_t limit = coarse_limit(d, vnni);
    wide_ = limit > 64;
    live_ = vnni && skip_constant_ && aids_->live_only;
    if (metric_ == kMetricL2) {
        // The kernel's a = (q - c) - min, written with the bound's weights.
        TD_ASSERT(centroid.size() >= d, "SQ scan inputs hold fewer than d values");
        float* a = terms_.data();
        if (d == 0 || limit < 4) {
            for (size_t j = 0; j < d; ++j) a[j] = (q_[j] - centroid[j]) - quantizer.mins()[j];
            return;
        }
    } else if (d == 0 || limit < 4) {
        return;
    }
    const float* a = a_;
    if (metric_ == kMetricL2 ? prepare_bound_l2_f32(quantizer, centroid, center, limit, avx2)
                             : prepare_bound_dot_f32(center, limit, avx2)) {
        return;
    }
    // The real weights w of the codes' part: l2, with b = a - s * center,
    // sum (a - s c)^2 = sum b^2 - 2 sum w (c - center) + sum (s (c - center))^2
    // with w = b s; inner product and cosine, sum q (c s + a) = sum q a +
    // sum w center + sum w (c - center) with w = q s.
    weights_.resize(d);
    double sums[4] = {};
    if (metric_ == kMetricL2) {
        float* terms = terms_.data();
        if (avx2) {
            detail::coarse_setup_l2_avx2(q_, centroid.data(), quantizer.mins().data(), s, center, d, terms,
                                         weights_.data(), sums);
        } else {
            coarse_setup_l2_scalar(q_, centroid.data(), quantizer.mins().data(), s, center, d, terms, weights_.data(),
                                   sums);
        }
        sums[3] = sums[1];
    } else if (avx2) {
        detail::coarse_weights_dot_avx2(q_, a, s, center, d, weights_.data(), sums);
    } else {
        coarse_weights_dot_scalar(q_, a, s, center, d, weights_.data(), sums);
    }
    const double wmax = sums[3];
    if (!std::isfinite(sums[0]) || !std::isfinite(sums[1]) || !std::isfinite(sums[2]) || !(wmax <= 1e30)) return;
    const double lambda = wmax > 0.0 ? wmax / limit : 1.0;
    coarse_.assign((d + 15) / 16 * 16, 0);
    double q[3];
    if (avx2) {
        detail::coarse_quantize_avx2(weights_.data(), product_center(), d, lambda, limit, coarse_.data(), q);
    } else {
        coarse_quantize_scalar(weights_.data(), product_center(), d, lambda, limit, coarse_.data(), q);
    }
    pack_live();
    // sum w (c - center) <= lambda (dot - coarse_center) + rmax * spread,
    // dot = sum qq c; rmax widened for the rounding of w and of its
    // remainders, the slack for the double sums of all this.
    const double rmax = q[0] * (1.0 + 0x1p-40) + wmax * 0x1p-48;
    const double coarse_center = q[1];
    const double dot_mag = lambda * 255.0 * q[2];
    const double spread_mag = rmax * 255.0 * static_cast<double>(d);
    double magnitude = 0.0;
    if (metric_ == kMetricL2) {
        // S >= (1 - (d + 3) u) sum (a - s c)^2 - 2 u sum (s c)^2 - d 2^-148
        // for the kernel's f32 sum S, and sum (s c)^2 <= 65025 sum s^2.
        const double b2 = sums[0];
        const double code_range = aids_->code_range;
        magnitude = b2 + 2.0 * dot_mag + 2.0 * spread_mag + code_range;
        const double slack = 1e-9 * magnitude;
        const double rho = 1.0 - (static_cast<double>(d) + 8.0) * kUnit;
        const double kappa = 3.0 * kUnit * code_range + static_cast<double>(d) * 0x1p-140;
        c0_ = rho * (b2 + 2.0 * lambda * coarse_center - slack) - kappa;
        c_dot_ = rho * 2.0 * lambda;
        c_spread_ = rho * 2.0 * rmax;
        c_res_ = rho;
    } else {
        // |dot_f32 - sum q (c s + a)| <= (d + 4) u sum |q| (255 |s| + |a|),
        // and 2^-150 more for each product q v that falls below the normal
        // range (c s, an integer times s, is exact there, and so is a sum).
        const double offset = sums[0], float_error = sums[2];
        magnitude = sums[1] + dot_mag + spread_mag + float_error;
        const double slack = 1e-9 * magnitude;
        const double error =
            (static_cast<double>(d) + 8.0) * kUnit * float_error + (static_cast<double>(d) + 2.0) * 0x1p-148;
        const double upper0 = offset - lambda * coarse_center + error + slack;
        // Inner product: the distance is -dot, its lower bound -upper.
        c0_ = metric_ == kMetricInnerProduct ? -upper0 : upper0;
        c_dot_ = lambda;
        c_spread_ = rmax;
        c_res_ = 0.0;
    }
    if (!std::isfinite(c0_) || !std::isfinite(magnitude)) return;
    bounded_ = true;
}

bool SqListQuery::prepare_bound_l2_f32(const ScalarQuantizer& quantizer, std::span<const float> centroid,
                                       const uint8_t* center, int32_t limit, bool avx2) {
    // prepare_bound's l2 set-up in f32 (eight lanes wide with AVX2: a
    // quarter of the vector work of the double one), with margins for its
    // roundings. With u = 2^-24, b_j = a_j - s_j center_j (real), its f32
    // value B_j and G_j = |a_j| + 255 |s_j| (at least |a_j| + |s_j center_j|):
    // - |b_j - B_j| <= 2u (1 + u) G_j + 2^-149 (two roundings, one of them a
    //   product that may underflow), |B_j| <= (1 + u)^2 G_j + 2^-149, so
    //   b_j^2 >= B_j^2 - 2 |B_j| |b_j - B_j| >= B_j^2 - 6u G_j^2 - 2^-269;
    // - G_j^2 <= 2 a_j^2 + 2 (255 s_j)^2 and a_j^2 <= 2 b_j^2 + 2 (255 s_j)^2,
    //   so the sum of G_j^2 is at most 4 sum b^2 + 6 R (R = 65025 sum s^2, the
    //   aids' code range);
    // - the f32 sum F of the rounded squares (non-negative terms, each
    //   rounded once, passing through at most d + 1 additions) is at most
    //   (1 + u)^(d + 1) times their sum, and each rounded square is at most
    //   (1 + u) B_j^2 + 2^-150;
    //   together sum b^2 >= F (1 - (d + 26) u) - 36 u R - d 2^-149;
    // - the weights: W_j = fl(B_j s_j) lies within 3.01 u G_j |s_j| +
    //   2^-148 (|s_j| + 1) of b_j s_j, and G_j |s_j| <= (max |a| + 255 max |s|)
    //   max |s|; v_j = round(fl(W_j * inv)) with lambda = wmax / L (wmax the
    //   largest |W_j|, between 2^-60 and 2^60), inv = fl(1 / lambda): then
    //   z_j = W_j / lambda has |z_j| <= L (1 + 2^-52), its f32 value lies
    //   within 2.03 u |z_j| + 2^-150 < 2^-15 of it (L <= 127), so the clamp
    //   never acts and |W_j - lambda v_j| <= lambda (1/2 + 2^-15).
    const size_t d = d_;
    weights_f32_.resize(d);
    double sums[4];
    if (avx2) {
        detail::coarse_setup_l2_f32_avx2(q_, centroid.data(), quantizer.mins().data(), s_, center, d, terms_.data(),
                                         weights_f32_.data(), sums);
    } else {
        coarse_setup_l2_f32_scalar(q_, centroid.data(), quantizer.mins().data(), s_, center, d, terms_.data(),
                                   weights_f32_.data(), sums);
    }
    const double squares = sums[0], wmax = sums[1], amax = sums[2], smax = sums[3];
    // A finite sum of squares means every a, b and s is finite; a product
    // that overflowed makes wmax infinite.
    if (!std::isfinite(squares) || !(wmax >= 0x1p-60 && wmax <= 0x1p60)) return false;
    const double dd = static_cast<double>(d);
    const double lambda = wmax / limit;
    const float inv = static_cast<float>(1.0 / lambda);
    coarse_.resize((d + 15) / 16 * 16);
    std::fill(coarse_.begin() + static_cast<std::ptrdiff_t>(d), coarse_.end(), int8_t{0});
    int64_t q[2];
    if (avx2) {
        detail::coarse_quantize_f32_avx2(weights_f32_.data(), product_center(), d, inv, limit, coarse_.data(), q);
    } else {
        coarse_quantize_f32_scalar(weights_f32_.data(), product_center(), d, inv, limit, coarse_.data(), q);
    }
    pack_live();
    const double code_range = aids_->code_range * (1.0 + 0x1p-40);  // its double sum's rounding
    const double g_s = (amax + 255.0 * smax) * smax * (1.0 + 0x1p-50);
    const double rmax = lambda * (0.5 + 0x1p-14) + 3.5 * kUnit * g_s + 0x1p-147 * (smax + 1.0);
    const double b2 = squares * (1.0 - (dd + 32.0) * kUnit) - 40.0 * kUnit * code_range - dd * 0x1p-140;
    const double coarse_center = static_cast<double>(q[0]);
    const double dot_mag = lambda * 255.0 * static_cast<double>(q[1]);
    const double spread_mag = rmax * 255.0 * dd;
    // From here as the double set-up: the kernel's rounding and the double
    // sums of the bound itself.
    const double magnitude = squares + 2.0 * dot_mag + 2.0 * spread_mag + code_range;
    const double slack = 1e-9 * magnitude;
    const double rho = 1.0 - (dd + 8.0) * kUnit;
    const double kappa = 3.0 * kUnit * code_range + dd * 0x1p-140;
    c0_ = rho * (b2 + 2.0 * lambda * coarse_center - slack) - kappa;
    c_dot_ = rho * 2.0 * lambda;
    c_spread_ = rho * 2.0 * rmax;
    c_res_ = rho;
    if (!std::isfinite(c0_) || !std::isfinite(magnitude) || !std::isfinite(c_spread_)) return false;
    bounded_ = true;
    return true;
}

bool SqListQuery::prepare_bound_dot_f32(const uint8_t* center, int32_t limit, bool avx2) {
    // The sums of prepare_bound's double set-up in f32 (eight lanes wide
    // with AVX2: half the work), with margins for their roundings. With
    // E_j = 255 |s_j| + |a_j|, FE = sum |q_j| E_j, u = 2^-24 and
    // g = (d + 8) u / (1 - (d + 8) u) ((d + 8) u stays below 0.13 where the bound
    // is used: the limit is at least 4):
    // - the offset sum of q_j (a_j + s_j center_j): each f32 term is three
    //   roundings from q_j (a_j + s_j center_j), whose magnitude is at most
    //   |q_j| E_j (center_j <= 255), and a sum of at most d terms adds at
    //   most (d - 1) u / (1 - (d - 1) u) of their magnitudes, so the f32
    //   offset lies within g FE of the real one;
    // - FE itself: every term and partial sum is non-negative and each of
    //   at most d + 3 roundings loses at most a factor (1 - u), so FE <=
    //   (1 + 2 (d + 8) u) times its f32 sum;
    // - the weights: v_j = round(fl(fl(q_j s_j) * inv)), clamped to the
    //   limit L, with lambda = wmax / L (wmax the f32 maximum of |fl(q s)|,
    //   so |q_j s_j| <= wmax / (1 - u)) and inv = fl(1 / lambda). Then
    //   z_j = q_j s_j / lambda has |z_j| <= L / (1 - u), the f32 value of z_j
    //   lies within 3.01 u |z_j| < 400 u of it (L <= 127; wmax between 2^-60 and 2^60:
    //   no overflow, and a subnormal's absolute error divided by lambda is
    //   below 2^-80), and rounding adds 1/2; a clamped v_j = +-L lies within
    //   L u / (1 - u) of z_j. So |q_j s_j - lambda v_j| <= lambda (1/2 +
    //   2^-14) for every j, the remainder the bound widens by.
    double sums[3];
    if (avx2) {
        detail::coarse_sums_dot_f32_avx2(q_, a_, s_, center, d_, sums);
    } else {
        coarse_sums_dot_f32_scalar(q_, a_, s_, center, d_, sums);
    }
    const double wmax = sums[2];
    if (!std::isfinite(sums[0]) || !std::isfinite(sums[1]) || !(wmax >= 0x1p-60 && wmax <= 0x1p60)) return false;
    const double d = static_cast<double>(d_);
    const double lambda = wmax / limit;
    const float inv = static_cast<float>(1.0 / lambda);
    // The kernels write the first d; the products read zeros up to a multiple of 4.
    coarse_.resize((d_ + 15) / 16 * 16);
    std::fill(coarse_.begin() + static_cast<std::ptrdiff_t>(d_), coarse_.end(), int8_t{0});
    int64_t q[2];
    if (avx2) {
        detail::coarse_quantize_dot_f32_avx2(q_, s_, product_center(), d_, inv, limit, coarse_.data(), q);
    } else {
        coarse_quantize_dot_f32_scalar(q_, s_, product_center(), d_, inv, limit, coarse_.data(), q);
    }
    pack_live();
    const double rmax = lambda * (0.5 + 0x1p-14);
    const double float_error = sums[1] * (1.0 + 2.0 * (d + 8.0) * kUnit);
    const double coarse_center = static_cast<double>(q[0]);
    const double dot_mag = lambda * 255.0 * static_cast<double>(q[1]);
    const double spread_mag = rmax * 255.0 * d;
    // sum (|q a| + |w center|) <= FE: the double path's magnitude.
    const double magnitude = 2.0 * float_error + dot_mag + spread_mag;
    const double slack = 1e-9 * magnitude;
    // The kernel's rounding, (d + 8) u FE as in the double set-up, and the
    // offset sum's, g FE; products below the normal range, in the kernel, in
    // the offset sum and in FE, 2^-150 each.
    const double gamma = (d + 8.0) * kUnit / (1.0 - (d + 8.0) * kUnit);
    const double error = ((d + 8.0) * kUnit + gamma) * float_error + (d + 2.0) * 0x1p-146;
    const double upper0 = sums[0] - lambda * coarse_center + error + slack;
    c0_ = metric_ == kMetricInnerProduct ? -upper0 : upper0;
    c_dot_ = lambda;
    c_spread_ = rmax;
    c_res_ = 0.0;
    if (!std::isfinite(c0_) || !std::isfinite(magnitude)) return false;
    bounded_ = true;
    return true;
}

const uint8_t* SqListQuery::product_center() const noexcept {
    return live_ ? aids_->live_center.data() : aids_->center.data();
}

void SqListQuery::pack_live() {
    if (!live_) return;
    const SqListAids& aids = *aids_;
    packed_.resize(aids.live.size() + 16);
    const size_t windows = aids.live_window.size();
    size_t packed = 0;
    if (distance::avx2_enabled()) {
        packed = detail::pack_bytes_avx2(coarse_.data(), windows, aids.live_pick.data(), aids.live_window.data(),
                                         packed_.data());
    } else {
        for (; packed < aids.live_count; ++packed) packed_[packed] = coarse_[aids.live[packed]];
    }
    TD_ASSERT(packed == aids.live_count, "the packed weights are the live dimensions'");
    std::fill(packed_.begin() + static_cast<std::ptrdiff_t>(packed), packed_.end(), int8_t{0});
}

void SqListQuery::dots_together(const SqListQuery& lead, const int8_t* const* weights, size_t count,
                                const uint8_t* block, size_t r, bool vnni, int32_t* const* out) {
    const size_t d = lead.d_;
    for (size_t g = 0; g < count; g += kGroupQueries) {
        const size_t some = std::min(kGroupQueries, count - g);
        if (lead.live_) {
            detail::code_dots_live_vnni(weights + g, some, block, r, d, lead.aids_->live.data(),
                                        lead.aids_->live.size(), out + g);
        } else if (vnni) {
            detail::code_dots_multi_vnni(weights + g, some, block, r, d, out + g);
        } else {
            detail::code_dots_multi_avx2(weights + g, some, block, r, d, out + g);
        }
    }
}

void SqListQuery::dots(const uint8_t* block, size_t r, int32_t* out) const {
    if (live_) {
        const int8_t* qq = packed_.data();
        detail::code_dots_live_vnni(&qq, 1, block, r, d_, aids_->live.data(), aids_->live.size(), &out);
    } else if (cpu::avx_vnni_enabled()) {
        const int8_t* qq = coarse_.data();
        detail::code_dots_multi_vnni(&qq, 1, block, r, d_, &out);
    } else if (distance::avx2_enabled() && !wide_) {
        detail::code_dots_avx2(coarse_.data(), block, r, d_, out);
    } else {
        code_dots_scalar(coarse_.data(), block, r, d_, out);
    }
}

void SqListQuery::bounds(const int32_t* dots, size_t r, size_t row, double* lower) const {
    const uint32_t* spread = aids_->spread.data() + row;
    if (metric_ == kMetricL2) {
        const float* res = aids_->residual_norm.data() + row;
        for (size_t i = 0; i < r; ++i) {
            lower[i] = c0_ - c_dot_ * dots[i] - c_spread_ * spread[i] + c_res_ * res[i];
        }
    } else if (metric_ == kMetricInnerProduct) {
        for (size_t i = 0; i < r; ++i) lower[i] = c0_ - c_dot_ * dots[i] - c_spread_ * spread[i];
    } else {
        // The distance 1 - dot / den falls as dot rises: the f32 operations
        // of the kernel on an upper bound of dot (rounded up to f32) give a
        // lower bound of its distance.
        const float* root = aids_->root_norm.data() + row;
        for (size_t i = 0; i < r; ++i) {
            const double upper = c0_ + c_dot_ * dots[i] + c_spread_ * spread[i];
            float up = static_cast<float>(upper);
            if (static_cast<double>(up) < upper) up = next_up(up);
            const float den = root[i] * query_norm_;
            lower[i] = den > 0.0f ? static_cast<double>(1.0f - up / den) : 1.0;
        }
    }
}

void SqListQuery::exact_groups(const uint8_t* block, size_t r, const uint8_t* groups, size_t count, size_t row,
                               float* out) const {
    const float* a = a_;
    const float* s = s_;
    const bool avx2 = distance::avx2_enabled();
    for (size_t at = 0; at < count; at += 4) {
        const size_t some = std::min<size_t>(4, count - at);
        if (metric_ == kMetricL2) {
            if (avx2) {
                detail::l2_groups_avx2(a, s, block, r, groups + at, some, d_, out);
            } else {
                for (size_t k = at; k < at + some; ++k) {
                    l2_rows8_scalar(a, s, block, r, kGroupRows * groups[k], d_, out + kGroupRows * groups[k]);
                }
            }
        } else if (avx2) {
            detail::dot_groups_avx2(q_, a, s, block, r, groups + at, some, d_, out);
        } else {
            for (size_t k = at; k < at + some; ++k) {
                dot_rows8_scalar(q_, a, s, block, r, kGroupRows * groups[k], d_, out + kGroupRows * groups[k]);
            }
        }
    }
    if (metric_ == kMetricL2) return;
    for (size_t k = 0; k < count; ++k) {
        const size_t first = kGroupRows * groups[k];
        const size_t rows = std::min(kGroupRows, r - first);
        float* o = out + first;
        if (metric_ == kMetricInnerProduct) {
            for (size_t t = 0; t < rows; ++t) o[t] = -o[t];
            continue;
        }
        const float* root = aids_->root_norm.data() + row + first;
        for (size_t t = 0; t < rows; ++t) {
            const float den = root[t] * query_norm_;
            o[t] = den > 0.0f ? 1.0f - o[t] / den : 1.0f;
        }
    }
}

size_t SqListQuery::open_rows(const int32_t* dots, size_t r, size_t row, size_t from, float threshold,
                              uint8_t* rows) const {
    if (distance::avx2_enabled()) {
        const double c[4] = {c0_, c_dot_, c_spread_, c_res_};
        const float* extra = metric_ == kMetricL2       ? aids_->residual_norm.data() + row
                             : metric_ == kMetricCosine ? aids_->root_norm.data() + row
                                                        : nullptr;
        const uint32_t kind = metric_ == kMetricL2 ? 0 : (metric_ == kMetricInnerProduct ? 1 : 2);
        uint32_t mask =
            detail::bound_open_mask_avx2(kind, c, dots, aids_->spread.data() + row, extra, query_norm_, r, threshold);
        mask &= ~((uint32_t{1} << from) - 1);  // from < r <= 32
        size_t count = 0;
        for (; mask != 0; mask &= mask - 1) rows[count++] = static_cast<uint8_t>(std::countr_zero(mask));
        return count;
    }
    double lower[kScanBlockRows];
    bounds(dots, r, row, lower);
    size_t count = 0;
    for (size_t i = from; i < r; ++i) {
        if (!(lower[i] >= static_cast<double>(threshold))) rows[count++] = static_cast<uint8_t>(i);
    }
    return count;
}

void SqListQuery::finish_rows(const uint8_t* rows, size_t count, size_t row, float* out) const {
    if (metric_ == kMetricL2) return;
    if (metric_ == kMetricInnerProduct) {
        for (size_t i = 0; i < count; ++i) out[i] = -out[i];
        return;
    }
    const float* root = aids_->root_norm.data() + row;
    for (size_t i = 0; i < count; ++i) {
        const float den = root[rows[i]] * query_norm_;
        out[i] = den > 0.0f ? 1.0f - out[i] / den : 1.0f;
    }
}

void SqListQuery::exact_rows(std::span<SqListQuery* const> scans, const uint8_t* block, size_t r, size_t row,
                             const uint8_t* const* rows, const size_t* counts, float* const* out) {
    const size_t nq = scans.size();
    const SqListQuery& lead = *scans[0];
    const size_t d = lead.d_;
    if (!distance::avx2_enabled()) {
        for (size_t t = 0; t < nq; ++t) {
            const SqListQuery& q = *scans[t];
            for (size_t i = 0; i < counts[t]; ++i) {
                out[t][i] = q.metric_ == kMetricL2 ? l2_row_scalar(q.a_, q.s_, block, r, rows[t][i], d)
                                                   : dot_row_scalar(q.q_, q.a_, q.s_, block, r, rows[t][i], d);
            }
            q.finish_rows(rows[t], counts[t], row, out[t]);
        }
        return;
    }
    // Jobs of two halves of at most 4 rows each (of one query, or of two),
    // four jobs at a time.
    constexpr size_t kJobs = 4, kHalf = kGroupRows / 2;
    const float* vec[2 * kJobs];
    uint8_t lanes[kJobs * kGroupRows];
    float values[kJobs * kGroupRows];
    float* half_out[2 * kJobs];  // where each half's values go
    size_t half_count[2 * kJobs];
    size_t halves = 0;
    const auto flush = [&] {
        if (halves == 0) return;
        if (halves % 2 == 1) {
            vec[halves] = vec[halves - 1];
            std::memset(lanes + kHalf * halves, 0xFF, kHalf);
            half_out[halves] = nullptr;  // an empty half: nothing to copy out
            half_count[halves++] = 0;
        }
        const size_t jobs = halves / 2;
        if (lead.metric_ == kMetricL2) {
            detail::l2_packed_avx2(vec, lead.s_, block, r, d, lanes, jobs, values);
        } else {
            detail::dot_packed_avx2(vec, lead.a_, lead.s_, block, r, d, lanes, jobs, values);
        }
        for (size_t h = 0; h < halves; ++h) {
            if (half_count[h] != 0) std::memcpy(half_out[h], values + kHalf * h, half_count[h] * sizeof(float));
        }
        halves = 0;
    };
    for (size_t t = 0; t < nq; ++t) {
        const SqListQuery& q = *scans[t];
        TD_ASSERT(
            q.d_ == d && q.metric_ == lead.metric_ && q.s_ == lead.s_ && (q.metric_ == kMetricL2 || q.a_ == lead.a_),
            "queries scored together share their list's terms");
        for (size_t at = 0; at < counts[t]; at += kHalf) {
            const size_t some = std::min(kHalf, counts[t] - at);
            vec[halves] = q.metric_ == kMetricL2 ? q.a_ : q.q_;
            uint8_t* lane = lanes + kHalf * halves;
            std::memset(lane, 0xFF, kHalf);
            std::memcpy(lane, rows[t] + at, some);
            half_out[halves] = out[t] + at;
            half_count[halves] = some;
            if (++halves == 2 * kJobs) flush();
        }
    }
    flush();
    for (size_t t = 0; t < nq; ++t) scans[t]->finish_rows(rows[t], counts[t], row, out[t]);
}

void SqListQuery::exact_block(const uint8_t* block, size_t r, float threshold, float* out) const {
    const float* a = a_;
    const float* s = s_;
    if (metric_ == kMetricL2) {
        if (distance::avx2_enabled()) {
            detail::blocked_sq_l2_avx2_blocks(a, s, block, threshold, r, d_, l2_abandon_split(d_), out);
        } else {
            l2_block_scalar(a, s, block, threshold, r, d_, out);
        }
        return;
    }
    const bool cosine = metric_ == kMetricCosine;
    if (distance::avx2_enabled()) {
        detail::blocked_sq_dot_avx2_blocks(q_, a, s, block, r, d_, cosine, query_norm_, out);
    } else {
        float norm[kScanBlockRows];
        dot_block(q_, a, s, block, r, d_, query_norm_, cosine, norm, out);
    }
}

template <class Threshold, class Room, class Emit>
size_t SqListQuery::step_head(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
                              const row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit,
                              float& t) {
    float dist[kScanBlockRows];
    if (aids_ == nullptr) {
        exact_block(block, r, threshold(), dist);
        for (size_t i = 0; i < r; ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
        return r;
    }
    // While the threshold is infinite (a heap not yet full), group by group,
    // the threshold read afresh for each: the first groups a heap takes may
    // make it full, and the bounds (made when they can first rule a row out)
    // then apply to the rest. Those groups the bound cannot rule out at that
    // threshold are then scored together (their sums run side by side). The
    // threshold only falls, so a group scored here that a later threshold
    // would have ruled out holds only rows the offers below reject.
    const auto offer = [&](size_t g) {
        for (size_t i = g; i < std::min(g + kGroupRows, r); ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
    };
    if (!bounded_) {
        uint8_t groups[kScanBlockRows / kGroupRows] = {};
        size_t count = 0;
        for (size_t g = 0; g < r; g += kGroupRows) groups[count++] = static_cast<uint8_t>(g / kGroupRows);
        exact_groups(block, r, groups, count, first, dist);
        for (size_t k = 0; k < count; ++k) offer(kGroupRows * groups[k]);
        return r;
    }
    return fill_groups(block, r, first, dist, threshold, room, offer, t);
}

template <class Threshold, class Room, class Offer>
inline size_t SqListQuery::fill_groups(const uint8_t* block, size_t r, size_t first, float* dist, Threshold&& threshold,
                                       Room&& room, Offer&& offer, float& t) const {
    size_t g = 0;
    t = threshold();
    while (g < r && !(t < std::numeric_limits<float>::infinity())) {
        const size_t free = room();
        size_t count = 0;
        uint8_t some[4];
        for (size_t rows = 0; g < r && count < 4 && (count == 0 || rows < free); g += kGroupRows) {
            some[count++] = static_cast<uint8_t>(g / kGroupRows);
            rows += std::min(kGroupRows, r - g);
        }
        exact_groups(block, r, some, count, first, dist);
        for (size_t k = 0; k < count; ++k) offer(kGroupRows * some[k]);
        t = threshold();
    }
    return g;
}

template <class Threshold, class Room, class Emit>
void SqListQuery::step(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
                       const row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit,
                       const int32_t* given_dots) {
    float dist[kScanBlockRows];
    if (aids_ == nullptr) {
        exact_block(block, r, threshold(), dist);
        for (size_t i = 0; i < r; ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
        return;
    }
    // While the threshold is infinite (a heap not yet full), group by group,
    // the threshold read afresh for each: the first groups a heap takes may
    // make it full, and the bounds (made when they can first rule a row out)
    // then apply to the rest. Those groups the bound cannot rule out at that
    // threshold are then scored together (their sums run side by side). The
    // threshold only falls, so a group scored here that a later threshold
    // would have ruled out holds only rows the offers below reject.
    const auto offer = [&](size_t g) {
        for (size_t i = g; i < std::min(g + kGroupRows, r); ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
    };
    uint8_t groups[kScanBlockRows / kGroupRows];
    size_t count = 0;
    size_t g = 0;
    if (!bounded_) {
        for (; g < r; g += kGroupRows) groups[count++] = static_cast<uint8_t>(g / kGroupRows);
    } else {
        float t;
        g = fill_groups(block, r, first, dist, threshold, room, offer, t);
        if (g < r) {
            // The rest: only the rows the bound leaves open, packed.
            int32_t own[kScanBlockRows];
            if (given_dots == nullptr) dots(block, r, own);
            uint8_t rows[kScanBlockRows];
            const size_t open = open_rows(given_dots != nullptr ? given_dots : own, r, first, g, t, rows);
            if (open == 0) return;
            float exact[kScanBlockRows];
            SqListQuery* self = this;
            const uint8_t* row_list = rows;
            float* exact_out = exact;
            exact_rows(std::span<SqListQuery* const>(&self, 1), block, r, first, &row_list, &open, &exact_out);
            for (size_t i = 0; i < open; ++i) {
                const size_t row = first + rows[i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                emit(row, exact[i]);
            }
            return;
        }
    }
    if (count == 0) return;
    exact_groups(block, r, groups, count, first, dist);
    for (size_t k = 0; k < count; ++k) offer(kGroupRows * groups[k]);
}

template <class Threshold, class Room, class Emit>
void SqListQuery::run(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                      const row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit) {
    const size_t n = row_ids.size();
    TD_ASSERT(d_ == 0 || codes.size() / d_ >= n, "SQ codes hold fewer than n rows");
    TD_ASSERT(!bounded_ || aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        prefetch_next_block(codes.data(), first, n, d_);
        step(row_ids, first, r, codes.data() + first * d_, filter, threshold, room, emit, nullptr);
    }
}

void SqListQuery::scan(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       const row_id_filter::RowIdFilter* filter, topk::TopKHeap& heap) {
    if (heap.k() == 0) return;
    // The heap's threshold, which changes only with a push.
    float threshold = heap.threshold();
    run(
        row_ids, codes, filter, [&] { return threshold; }, [&] { return heap.k() - heap.len(); },
        [&](size_t row, float distance) {
            if (distance < threshold) {
                heap.push(row_ids[row], distance);
                threshold = heap.threshold();
            }
        });
}

void SqListQuery::scan_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                            std::span<const uint8_t> codes, const row_id_filter::RowIdFilter* filter,
                            std::span<topk::TopKHeap* const> heaps) {
    const size_t nq = scans.size();
    TD_ASSERT(nq == heaps.size() && nq <= kCollectShared, "one heap per scan, at most kCollectShared");
    if (nq == 0) return;
    const size_t n = row_ids.size();
    const SqListQuery& lead = *scans[0];
    const size_t d = lead.d_;
    for (size_t k = 0; k < nq; ++k) {
        const SqListQuery& q = *scans[k];
        TD_ASSERT(q.d_ == d && q.metric_ == lead.metric_ && q.aids_ == lead.aids_ && q.live_ == lead.live_,
                  "queries scanned together share their list");
        TD_ASSERT(d == 0 || codes.size() / d >= n, "SQ codes hold fewer than n rows");
        TD_ASSERT(!q.bounded_ || q.aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
    }
    // Each heap's threshold, which changes only with a push.
    float live[kCollectShared];
    for (size_t k = 0; k < nq; ++k)
        live[k] = heaps[k]->k() == 0 ? -std::numeric_limits<float>::infinity() : heaps[k]->threshold();
    const bool vnni = cpu::avx_vnni_enabled();
    const bool avx2 = distance::avx2_enabled();
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        prefetch_next_block(codes.data(), first, n, d);
        // Per query as scan takes the block up to its bound; the bounded
        // rests then share the code loads of their products and the exact
        // kernel's vectors.
        SqListQuery* rest[kCollectShared];
        size_t which[kCollectShared];
        size_t from[kCollectShared];
        float at[kCollectShared];
        size_t nrest = 0;
        for (size_t k = 0; k < nq; ++k) {
            if (heaps[k]->k() == 0) continue;
            topk::TopKHeap& heap = *heaps[k];
            float& threshold = live[k];
            float t = 0.0f;
            const size_t g = scans[k]->step_head(
                row_ids, first, r, block, filter, [&] { return threshold; }, [&] { return heap.k() - heap.len(); },
                [&](size_t row, float distance) {
                    if (distance < threshold) {
                        heap.push(row_ids[row], distance);
                        threshold = heap.threshold();
                    }
                },
                t);
            if (g >= r) continue;
            rest[nrest] = scans[k];
            which[nrest] = k;
            from[nrest] = g;
            at[nrest++] = t;
        }
        if (nrest == 0) continue;
        int32_t dots[kCollectShared][kScanBlockRows];
        int32_t* dot_out[kCollectShared];
        const int8_t* weights[kCollectShared];
        bool joint = avx2 && nrest > 1;
        for (size_t m = 0; m < nrest; ++m) {
            dot_out[m] = dots[m];
            weights[m] = rest[m]->product_weights();
            joint = joint && (vnni || !rest[m]->wide_);
        }
        if (!joint) {
            for (size_t m = 0; m < nrest; ++m) rest[m]->dots(block, r, dots[m]);
        } else {
            dots_together(lead, weights, nrest, block, r, vnni, dot_out);
        }
        uint8_t rows[kCollectShared][kScanBlockRows];
        const uint8_t* row_lists[kCollectShared];
        size_t open[kCollectShared];
        float exact[kCollectShared][kScanBlockRows];
        float* exact_out[kCollectShared];
        for (size_t m = 0; m < nrest; ++m) {
            open[m] = rest[m]->open_rows(dots[m], r, first, from[m], at[m], rows[m]);
            row_lists[m] = rows[m];
            exact_out[m] = exact[m];
        }
        exact_rows(std::span<SqListQuery* const>(rest, nrest), block, r, first, row_lists, open, exact_out);
        for (size_t m = 0; m < nrest; ++m) {
            topk::TopKHeap& heap = *heaps[which[m]];
            float& threshold = live[which[m]];
            for (size_t i = 0; i < open[m]; ++i) {
                const size_t row = first + rows[m][i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                if (exact[m][i] < threshold) {
                    heap.push(row_ids[row], exact[m][i]);
                    threshold = heap.threshold();
                }
            }
        }
    }
}

size_t SqListQuery::collect(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                            const row_id_filter::RowIdFilter* filter, float threshold, SqCandidate* out) {
    size_t count = 0;
    // A threshold that bounds nothing never falls here: every group is
    // scored, several side by side.
    run(
        row_ids, codes, filter, [&] { return threshold; }, [] { return std::numeric_limits<size_t>::max(); },
        [&](size_t row, float distance) {
            if (distance < threshold) out[count++] = SqCandidate{static_cast<uint32_t>(row), distance};
        });
    return count;
}

void SqListQuery::collect_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                               std::span<const uint8_t> codes, const row_id_filter::RowIdFilter* filter,
                               std::span<const float> thresholds, std::span<SqCandidate* const> outs,
                               std::span<size_t> counts) {
    TD_ASSERT(thresholds.size() == scans.size() && outs.size() == scans.size() && counts.size() == scans.size(),
              "one threshold, output and count per scan");
    const size_t n = row_ids.size();
    // The queries whose bound is in use share the loads of each block's
    // codes (the block stays in the first-level cache while the products
    // of every group of four of them are taken); the others are scanned as
    // collect scans them.
    constexpr size_t kShared = kCollectShared;
    size_t shared[kShared];
    size_t nshared = 0;
    const bool vnni = cpu::avx_vnni_enabled();
    for (size_t t = 0; t < scans.size(); ++t) {
        counts[t] = 0;
        SqListQuery& q = *scans[t];
        TD_ASSERT(q.d_ == 0 || codes.size() / q.d_ >= n, "SQ codes hold fewer than n rows");
        const bool bound = q.bounded_ && thresholds[t] < std::numeric_limits<float>::infinity();
        if (!bound || !distance::avx2_enabled() || nshared == kShared || (q.wide_ && !vnni)) {
            counts[t] = q.collect(row_ids, codes, filter, thresholds[t], outs[t]);
        } else {
            TD_ASSERT(q.aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
            shared[nshared++] = t;
        }
    }
    if (nshared == 0) return;
    const size_t d = scans[shared[0]]->d_;
    const int8_t* coarse[kShared];
    int32_t dots[kShared][kScanBlockRows];
    int32_t* dot_out[kShared];
    SqListQuery* group[kShared];
    uint8_t rows[kShared][kScanBlockRows];
    const uint8_t* row_lists[kShared];
    size_t open[kShared];
    float exact[kShared][kScanBlockRows];
    float* exact_out[kShared];
    const SqListQuery& lead = *scans[shared[0]];
    for (size_t k = 0; k < nshared; ++k) {
        const SqListQuery& q = *scans[shared[k]];
        TD_ASSERT(q.d_ == d && q.live_ == lead.live_ && (!q.live_ || q.aids_ == lead.aids_),
                  "queries of one list share its dimension and its live dimensions");
        coarse[k] = q.product_weights();
        dot_out[k] = dots[k];
        group[k] = scans[shared[k]];
        row_lists[k] = rows[k];
        exact_out[k] = exact[k];
    }
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        prefetch_next_block(codes.data(), first, n, d);
        dots_together(lead, coarse, nshared, block, r, vnni, dot_out);
        // Each query's open rows, then their exact distances for all the
        // queries at once (their sums side by side), then the keeps in row order.
        for (size_t k = 0; k < nshared; ++k) {
            open[k] = group[k]->open_rows(dots[k], r, first, 0, thresholds[shared[k]], rows[k]);
        }
        exact_rows(std::span<SqListQuery* const>(group, nshared), block, r, first, row_lists, open, exact_out);
        for (size_t k = 0; k < nshared; ++k) {
            const size_t t = shared[k];
            const float threshold = thresholds[t];
            SqCandidate* out = outs[t];
            size_t& count = counts[t];
            for (size_t i = 0; i < open[k]; ++i) {
                const size_t row = first + rows[k][i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                if (exact[k][i] < threshold) out[count++] = SqCandidate{static_cast<uint32_t>(row), exact[k][i]};
            }
        }
    }
}

}  // namespace tavren::sq
