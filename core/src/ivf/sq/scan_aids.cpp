// A list's scan aids (SqListAids): made once from its codes when the list
// cache holds it or a batch scans it for several queries, and read by every
// bounded scan of the list.

#include "ivf/sq/scan.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "ivf/sq/scan_internal.hpp"
#include "kernels/distance.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::ivf::sq {

// The kernel's terms of a list: s[j], and a[j] = (q[j] - c[j]) - min[j] for
// l2 (q may be null for the aids), else c[j] + min[j].
void list_terms(const quant::sq::ScalarQuantizer& quantizer, const float* q, std::span<const float> centroid,
                uint32_t metric, float* a, float* s) {
    const size_t d = quantizer.dimension();
    const std::vector<float>& mins = quantizer.mins();
    const std::vector<float>& maxs = quantizer.maxs();
    TD_ASSERT(centroid.size() >= d && mins.size() >= d && maxs.size() >= d, "SQ scan inputs hold fewer than d values");
    for (size_t j = 0; j < d; ++j) s[j] = (maxs[j] - mins[j]) * quant::sq::kInv255;
    if (metric == kMetricL2) {
        for (size_t j = 0; j < d; ++j) a[j] = (q[j] - centroid[j]) - mins[j];
    } else {
        for (size_t j = 0; j < d; ++j) a[j] = centroid[j] + mins[j];
    }
}

namespace {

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

}  // namespace

float zero_row_root(std::span<const float> s) noexcept {
    double e2 = 0.0;
    for (float v : s) {
        const double half = 0.5 * static_cast<double>(v);
        e2 += half * half;
    }
    return e2 < 0.0625 ? 0.5f : 0.0f;
}

size_t SqListAids::bytes() const noexcept {
    return center.capacity() + spread.capacity() * sizeof(uint32_t) +
           (scale.capacity() + offset.capacity() + residual_norm.capacity() + root_norm.capacity()) * sizeof(float) +
           live.capacity() * sizeof(uint16_t) + live_center.capacity() + live_pick.capacity() + live_window.capacity();
}

SqListAids make_list_aids(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid,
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
        if (kernels::cpu::avx2_enabled()) {
            kernels::sq::root_norms_avx2(a, s, codes.data(), n, d, aids.root_norm.data());
        } else {
            root_norms_scalar(a, s, codes.data(), n, d, aids.root_norm.data());
        }
        // A zero row's root 0: the scans' denominators then give it 1.
        aids.zero_root = zero_row_root(aids.scale);
        for (float& root : aids.root_norm) {
            if (!(root > aids.zero_root)) root = 0.0f;
        }
    }
    return aids;
}

float scan_query_norm(std::span<const float> query, uint32_t metric) {
    return metric == kMetricCosine ? std::sqrt(kernels::distance::fvec_norm_l2sqr(query)) : 0.0f;
}

}  // namespace tavren::ivf::sq
