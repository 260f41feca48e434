// SqListQuery's set-up for one list: the kernel's terms and, with the list's
// aids, the 8-bit query copy and the coefficients of the integer lower
// bound; run once per query and list before its rows are scanned.

#include "ivf/sq/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "ivf/sq/scan_internal.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::ivf::sq {

namespace {

constexpr double kUnit = 0x1p-24;  // the unit roundoff of f32

// The largest magnitude of the 8-bit query copy, so that the int32 sums of
// d products with codes cannot overflow; below 4 the bound is not worth it.
// The AVX2 products add two code-weight products in 16 bits, which holds
// them up to 64; AVX-VNNI adds four straight into 32 bits, so 127 (half
// the rounding error of each weight, a tighter bound) when it is in use.
int32_t coarse_limit(size_t d, bool vnni) noexcept {
    const uint64_t limit = uint64_t{0x7FFFFFFF} / (255 * static_cast<uint64_t>(std::max<size_t>(d, 1)));
    return static_cast<int32_t>(std::min<uint64_t>(limit, vnni ? 127 : 64));
}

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
    kernels::sq::quantize_weights_scalar_from<kProduct>(q, s, center, 0, d, inv, limit, qq, center_dot, absolute);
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

void SqListQuery::prepare(std::span<const float> query, float query_norm, std::span<const float> centroid,
                          const quant::sq::ScalarQuantizer& quantizer, uint32_t metric, const SqListAids* aids,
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
        zero_root_ = metric == kMetricCosine ? zero_row_root(std::span<const float>(s_, d_)) : 0.0f;
        return;
    }
    // The list's decoding steps (and, but for l2, its offsets) are the aids'.
    s_ = aids_->scale.data();
    zero_root_ = aids_->zero_root;
    if (metric == kMetricL2) {
        terms_.resize(d_);
        a_ = terms_.data();
    } else {
        a_ = aids_->offset.data();
    }
    prepare_bound(quantizer, centroid);
}

void SqListQuery::prepare_bound(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid) {
    const size_t d = d_;
    const float* s = s_;
    const uint8_t* center = aids_->center.data();
    const bool avx2 = kernels::cpu::avx2_enabled();
    const bool vnni = kernels::cpu::avx_vnni_enabled();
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
            kernels::sq::coarse_setup_l2_avx2(q_, centroid.data(), quantizer.mins().data(), s, center, d, terms,
                                              weights_.data(), sums);
        } else {
            coarse_setup_l2_scalar(q_, centroid.data(), quantizer.mins().data(), s, center, d, terms, weights_.data(),
                                   sums);
        }
        sums[3] = sums[1];
    } else if (avx2) {
        kernels::sq::coarse_weights_dot_avx2(q_, a, s, center, d, weights_.data(), sums);
    } else {
        coarse_weights_dot_scalar(q_, a, s, center, d, weights_.data(), sums);
    }
    const double wmax = sums[3];
    if (!std::isfinite(sums[0]) || !std::isfinite(sums[1]) || !std::isfinite(sums[2]) || !(wmax <= 1e30)) return;
    const double lambda = wmax > 0.0 ? wmax / limit : 1.0;
    coarse_.assign((d + 15) / 16 * 16, 0);
    double q[3];
    if (avx2) {
        kernels::sq::coarse_quantize_avx2(weights_.data(), product_center(), d, lambda, limit, coarse_.data(), q);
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

bool SqListQuery::prepare_bound_l2_f32(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid,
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
        kernels::sq::coarse_setup_l2_f32_avx2(q_, centroid.data(), quantizer.mins().data(), s_, center, d,
                                              terms_.data(), weights_f32_.data(), sums);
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
        kernels::sq::coarse_quantize_f32_avx2(weights_f32_.data(), product_center(), d, inv, limit, coarse_.data(), q);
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
        kernels::sq::coarse_sums_dot_f32_avx2(q_, a_, s_, center, d_, sums);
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
        kernels::sq::coarse_quantize_dot_f32_avx2(q_, s_, product_center(), d_, inv, limit, coarse_.data(), q);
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
    if (kernels::cpu::avx2_enabled()) {
        packed = kernels::sq::pack_bytes_avx2(coarse_.data(), windows, aids.live_pick.data(), aids.live_window.data(),
                                              packed_.data());
    } else {
        for (; packed < aids.live_count; ++packed) packed_[packed] = coarse_[aids.live[packed]];
    }
    TD_ASSERT(packed == aids.live_count, "the packed weights are the live dimensions'");
    std::fill(packed_.begin() + static_cast<std::ptrdiff_t>(packed), packed_.end(), int8_t{0});
}

}  // namespace tavren::ivf::sq
