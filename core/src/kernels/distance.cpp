// Dispatching operations, their scalar twins, the composite operations and
// the PQ table-scan kernels. Intrinsics live in kernels/distance_avx2.cpp; the
// 4-bit scan needs nothing beyond baseline x86-64.
#include "kernels/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/avx2_sum.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance_avx2.hpp"

namespace tavren::kernels::distance {
namespace {

// ---- scalar twins: one accumulator from +0.0, index order ----------------

float l2sqr_scalar(const float* a, const float* b, size_t n) noexcept {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

float inner_product_scalar(const float* a, const float* b, size_t n) noexcept {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

float norm_l2sqr_scalar(const float* v, size_t n) noexcept {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
    return s;
}

// Kernels on lengths already checked by the caller.
inline float l2sqr_raw(const float* a, const float* b, size_t n) noexcept {
    if (n >= 8 && cpu::avx2_enabled()) return detail::fvec_l2sqr_avx2(a, b, n);
    return l2sqr_scalar(a, b, n);
}
inline float inner_product_raw(const float* a, const float* b, size_t n) noexcept {
    if (n >= 8 && cpu::avx2_enabled()) return detail::fvec_inner_product_avx2(a, b, n);
    return inner_product_scalar(a, b, n);
}
inline float norm_l2sqr_raw(const float* v, size_t n) noexcept {
    if (n >= 8 && cpu::avx2_enabled()) return detail::fvec_norm_l2sqr_avx2(v, n);
    return norm_l2sqr_scalar(v, n);
}

// 1 - dot(a, b) / d for d = sqrt(|a|^2) * sqrt(|b|^2), each root rounded.
// 1.0 exactly when d is not > 0: the dot product is not needed then, but a b
// shorter than a stays an assertion.
float cosine_given_norms(FloatSpan a, FloatSpan b, float d) {
    if (!(d > 0.0f)) {
        check_len(a.size(), b.size());
        return 1.0f;
    }
    return 1.0f - fvec_inner_product(a, b) / d;
}

size_t checked_product(size_t a, size_t b, const char* what) {
    auto r = checked_mul(a, b);
    if (!r) panic("{} overflows usize", what);
    return static_cast<size_t>(*r);
}

// The shapes of a batch of n rows of dim values against one query; dim * n.
size_t check_batch_shape(FloatSpan query, FloatSpan data, size_t dim, size_t n, std::span<float> out) {
    check_len(dim, query.size());
    check_len(n, out.size());
    const size_t total = checked_product(dim, n, "dim * n");
    check_len(total, data.size());
    return total;
}

// A checked batch one row at a time with a raw kernel; all zeros for dim 0.
template <float (*Kernel)(const float*, const float*, size_t) noexcept>
void batch_row_by_row(FloatSpan query, FloatSpan data, size_t dim, size_t n, std::span<float> out) {
    if (dim == 0) {
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = Kernel(query.data(), data.data() + i * dim, dim);
}

}  // namespace

bool f16c_enabled() noexcept { return !cpu::scalar_forced_for_testing() && f16c_available(); }

float fvec_l2sqr(FloatSpan a, FloatSpan b) {
    assert_eq(a.size(), b.size(), "fvec_l2sqr inputs must have the same length");
    return l2sqr_raw(a.data(), b.data(), a.size());
}

float fvec_inner_product(FloatSpan a, FloatSpan b) {
    check_len(a.size(), b.size());
    return inner_product_raw(a.data(), b.data(), a.size());
}

float fvec_norm_l2sqr(FloatSpan v) { return norm_l2sqr_raw(v.data(), v.size()); }

float fvec_distance(FloatSpan a, FloatSpan b, uint32_t metric) {
    if (metric == kMetricL2) return fvec_l2sqr(a, b);
    if (metric == kMetricInnerProduct) return -fvec_inner_product(a, b);
    float na = fvec_norm_l2sqr(a);
    float nb = fvec_norm_l2sqr(b);
    return cosine_given_norms(a, b, std::sqrt(na) * std::sqrt(nb));
}

float QueryDistance::distance_to(FloatSpan row) const {
    if (metric == kMetricL2) return fvec_l2sqr(query, row);
    if (metric == kMetricInnerProduct) return -fvec_inner_product(query, row);
    float r = fvec_norm_l2sqr(row);
    return cosine_given_norms(query, row, std::sqrt(r) * query_norm);
}

void query_block_distances(std::span<const float* const> queries, std::span<const float> query_norms, uint32_t metric,
                           const float* rows, size_t n, size_t d, float* out, std::span<const float> bounds) {
    const size_t nq = queries.size();
    TD_ASSERT(nq >= 1 && nq <= kQueryBlockMax, "a query block holds 1 to 4 queries");
    if (!bounds.empty()) assert_eq(bounds.size(), nq, "one bound per query");
    if (metric != kMetricL2 && metric != kMetricInnerProduct) assert_eq(query_norms.size(), nq, "one norm per query");
    if (n == 0) return;
    if (d < 8 || !cpu::avx2_enabled()) {
        for (size_t r = 0; r < n; ++r) {
            const FloatSpan row(rows + r * d, d);
            for (size_t j = 0; j < nq; ++j) {
                const float norm = metric == kMetricL2 || metric == kMetricInnerProduct ? 0.0f : query_norms[j];
                out[r * nq + j] = QueryDistance{FloatSpan(queries[j], d), norm, metric}.distance_to(row);
            }
        }
        return;
    }
    if (metric == kMetricL2) {
        detail::query_block_sums_avx2(queries.data(), nq, rows, n, d, detail::kBlockL2, out, nullptr,
                                      bounds.empty() ? nullptr : bounds.data());
        return;
    }
    if (metric == kMetricInnerProduct) {
        detail::query_block_sums_avx2(queries.data(), nq, rows, n, d, detail::kBlockInnerProduct, out, nullptr,
                                      nullptr);
        for (size_t i = 0; i < n * nq; ++i) out[i] = -out[i];
        return;
    }
    // Cosine: the row norms come out of the same pass as the dot products, so
    // a row costs what it costs under inner product.
    constexpr size_t kRowsPerPass = 64;
    float norms[kRowsPerPass];
    for (size_t r0 = 0; r0 < n; r0 += kRowsPerPass) {
        const size_t m = std::min(kRowsPerPass, n - r0);
        float* o = out + r0 * nq;
        detail::query_block_sums_avx2(queries.data(), nq, rows + r0 * d, m, d, detail::kBlockCosine, o, norms, nullptr);
        for (size_t r = 0; r < m; ++r) {
            const float row_norm = std::sqrt(norms[r]);
            for (size_t j = 0; j < nq; ++j) {
                // cosine_given_norms with the dot product already taken.
                const float dn = row_norm * query_norms[j];
                float& v = o[r * nq + j];
                v = !(dn > 0.0f) ? 1.0f : 1.0f - v / dn;
            }
        }
    }
}

void coded_dots(std::span<const int8_t* const> weights, const uint8_t* codes, size_t n, size_t stride, int32_t* out) {
    TD_ASSERT(weights.size() <= kQueryBlockMax, "coded_dots takes at most {} weight rows", kQueryBlockMax);
    TD_ASSERT(stride % 32 == 0 && stride <= uint64_t{0x7FFFFFFF} / (255 * 64), "coded_dots stride out of range");
    if (cpu::avx_vnni_enabled()) {
        detail::coded_dots_vnni(weights.data(), weights.size(), codes, n, stride, out);
        return;
    }
    if (cpu::avx2_enabled()) {
        detail::coded_dots_avx2(weights.data(), weights.size(), codes, n, stride, out);
        return;
    }
    for (size_t t = 0; t < weights.size(); ++t) {
        for (size_t c = 0; c < n; ++c) {
            int32_t sum = 0;
            for (size_t j = 0; j < stride; ++j) sum += weights[t][j] * static_cast<int32_t>(codes[c * stride + j]);
            out[t * n + c] = sum;
        }
    }
}

void coded_dots_rows(const int8_t* weights, std::span<const uint8_t* const> rows, size_t stride, int32_t* out) {
    TD_ASSERT(stride % 32 == 0 && stride <= uint64_t{0x7FFFFFFF} / (255 * 64), "coded_dots stride out of range");
    if (cpu::avx_vnni_enabled()) {
        detail::coded_dots_rows_vnni(weights, rows.data(), rows.size(), stride, out);
        return;
    }
    if (cpu::avx2_enabled()) {
        detail::coded_dots_rows_avx2(weights, rows.data(), rows.size(), stride, out);
        return;
    }
    for (size_t c = 0; c < rows.size(); ++c) {
        int32_t sum = 0;
        for (size_t j = 0; j < stride; ++j) sum += weights[j] * static_cast<int32_t>(rows[c][j]);
        out[c] = sum;
    }
}

void coded_bounds(const int32_t* dots, size_t n, double lambda, double shift, double rmax, double rnorm, double norm,
                  double eps, const uint32_t* spread, const double* code_norm, const double* decoded_norm,
                  double* lower, double* upper) {
    if (n >= 4 && cpu::avx2_enabled()) {
        detail::coded_bounds_avx2(dots, n, lambda, shift, rmax, rnorm, norm, eps, spread, code_norm, decoded_norm,
                                  lower, upper);
        return;
    }
    for (size_t c = 0; c < n; ++c) {
        const double x = lambda * (static_cast<double>(dots[c]) - shift);
        const double a = rmax * static_cast<double>(spread[c]);
        const double b = rnorm * code_norm[c];
        const double r = b < a ? b : a;
        const double base = norm + decoded_norm[c];
        const double slack = eps * (base + 2.0 * ((x < 0 ? -x : x) + r));
        lower[c] = (base - 2.0 * (x + r)) - slack;
        upper[c] = (base - 2.0 * (x - r)) + slack;
    }
}

double coded_query_scale(const float* query, const double* offset, const double* step, size_t d, double* w,
                         double* wmax) {
    if (d >= 4 && cpu::avx2_enabled()) return detail::coded_query_scale_avx2(query, offset, step, d, w, wmax);
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    double m = 0.0;
    detail::coded_query_scale_tail(query, offset, step, 0, d, w, lane, m);
    *wmax = m;
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

CodedRounding coded_query_round(double* w, size_t d, double lambda, double inverse, double limit, int8_t* weights) {
    CodedRounding out;
    if (d >= 4 && cpu::avx2_enabled()) {
        double r[3];
        detail::coded_query_round_avx2(w, d, lambda, inverse, limit, weights, r);
        out.rmax = r[0];
        out.rsq = r[1];
        out.sum = r[2];
        return out;
    }
    double rsq[4] = {0.0, 0.0, 0.0, 0.0};
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double rmax = 0.0;
    detail::coded_query_round_tail(w, 0, d, lambda, inverse, limit, weights, rsq, sum, rmax);
    out.rmax = rmax;
    out.rsq = (rsq[0] + rsq[1]) + (rsq[2] + rsq[3]);
    out.sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    return out;
}

namespace {

// fvec_l2sqr_four's portable sums, in value order; Bounded as the AVX2 twin.
template <bool Bounded>
bool l2sqr_four_scalar(FloatSpan x, FloatSpan y0, FloatSpan y1, FloatSpan y2, FloatSpan y3, float bound,
                       std::array<float, 4>& out) {
    const size_t n = x.size();
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float d0 = x[i] - y0[i];
        float d1 = x[i] - y1[i];
        float d2 = x[i] - y2[i];
        float d3 = x[i] - y3[i];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
        if constexpr (Bounded) {
            if ((i + 1) % 128 == 0 && s0 > bound && s1 > bound && s2 > bound && s3 > bound) return false;
        }
    }
    out = {s0, s1, s2, s3};
    return true;
}

template <bool Bounded>
bool l2sqr_four(FloatSpan x, FloatSpan y0, FloatSpan y1, FloatSpan y2, FloatSpan y3, float bound,
                std::array<float, 4>& out) {
    constexpr const char* kMsg = "fvec_l2sqr_four inputs must have the same length";
    assert_eq(x.size(), y0.size(), kMsg);
    assert_eq(x.size(), y1.size(), kMsg);
    assert_eq(x.size(), y2.size(), kMsg);
    assert_eq(x.size(), y3.size(), kMsg);
    const size_t n = x.size();
    if (n >= 8 && cpu::avx2_enabled()) {
        if constexpr (Bounded) {
            return detail::fvec_l2sqr_four_within_avx2(x.data(), y0.data(), y1.data(), y2.data(), y3.data(), n, bound,
                                                       out.data());
        } else {
            detail::fvec_l2sqr_four_avx2(x.data(), y0.data(), y1.data(), y2.data(), y3.data(), n, out.data());
            return true;
        }
    }
    return l2sqr_four_scalar<Bounded>(x, y0, y1, y2, y3, bound, out);
}

}  // namespace

std::array<float, 4> fvec_l2sqr_four(FloatSpan x, FloatSpan y0, FloatSpan y1, FloatSpan y2, FloatSpan y3) {
    std::array<float, 4> out{};
    l2sqr_four<false>(x, y0, y1, y2, y3, 0.0f, out);
    return out;
}

bool fvec_l2sqr_four_within(FloatSpan x, FloatSpan y0, FloatSpan y1, FloatSpan y2, FloatSpan y3, float bound,
                            std::array<float, 4>& out) {
    return l2sqr_four<true>(x, y0, y1, y2, y3, bound, out);
}

bool fvec_l2sqr_scaled_exceeds(FloatSpan a, FloatSpan b, float scale, float threshold) {
    assert_eq(a.size(), b.size(), "fvec_l2sqr_scaled_exceeds inputs must have the same length");
    TD_ASSERT(std::isfinite(scale) && !(scale < 0.0f),
              "fvec_l2sqr_scaled_exceeds scale must be finite and non-negative");
    if (threshold < 0.0f) return true;
    const size_t n = a.size();
    if (n >= 8 && cpu::avx2_enabled()) {
        return detail::fvec_l2sqr_scaled_exceeds_avx2(a.data(), b.data(), n, scale, threshold);
    }
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
        if (scale * s > threshold) return true;
    }
    return false;
}

void fvec_ip_batch(FloatSpan query, FloatSpan data, size_t dim, size_t n, std::span<float> out) {
    if (n == 0) return;
    const size_t total = check_batch_shape(query, data, dim, n, out);
    if ((dim == 4 || dim == 2) && n >= 8 && cpu::avx2_enabled()) {
        // The PQ distance tables of four- and two-dimensional sub-spaces:
        // the matrix product's and the scalar sum's bits (each row summed in
        // order from 0) at a fraction of the product's set-up cost.
        const size_t done = dim == 4 ? detail::ip_batch_dim4_avx2(query.data(), data.data(), n, out.data())
                                     : detail::ip_batch_dim2_avx2(query.data(), data.data(), n, out.data());
        for (size_t i = done; i < n; ++i) out[i] = inner_product_scalar(query.data(), data.data() + dim * i, dim);
        return;
    }
    if (dim >= 4 && n >= 8) {
        blas::sgemm_a_bt(1, n, dim, 1.0f, query.first(dim), data.first(total), 0.0f, out.first(n));
        return;
    }
    if (dim == 1) {
        // One-value rows (PQ sub-spaces of one dimension): the scalar sum's
        // 0 + q x v, in one loop the compiler vectorises rather than a call
        // per row.
        const float q = query[0];
        const float* v = data.data();
        float* o = out.data();
        for (size_t i = 0; i < n; ++i) o[i] = 0.0f + q * v[i];
        return;
    }
    batch_row_by_row<inner_product_raw>(query, data, dim, n, out);
}

void fvec_expanded_l2_batch(FloatSpan query, FloatSpan data, FloatSpan row_norms, size_t dim, size_t n,
                            std::span<float> out) {
    if (n == 0) return;
    check_batch_shape(query, data, dim, n, out);
    check_len(n, row_norms.size());
    const float qn = fvec_norm_l2sqr(query.first(dim));
    if (dim == 1) {
        // fvec_ip_batch's one-value rows and the formula in one loop.
        const float q = query[0];
        const float* v = data.data();
        const float* cn = row_norms.data();
        float* o = out.data();
        size_t i = cpu::avx2_enabled() ? detail::expanded_l2_batch_dim1_avx2(q, v, cn, qn, n, o) : 0;
        for (; i < n; ++i) o[i] = expanded_l2(cn[i], qn, 0.0f + q * v[i]);
        return;
    }
    if ((dim == 4 || dim == 2) && n >= 8 && cpu::avx2_enabled()) {
        const size_t done =
            dim == 4
                ? detail::expanded_l2_batch_dim4_avx2(query.data(), data.data(), row_norms.data(), qn, n, out.data())
                : detail::expanded_l2_batch_dim2_avx2(query.data(), data.data(), row_norms.data(), qn, n, out.data());
        for (size_t i = done; i < n; ++i) {
            out[i] = expanded_l2(row_norms[i], qn, inner_product_scalar(query.data(), data.data() + dim * i, dim));
        }
        return;
    }
    fvec_ip_batch(query, data, dim, n, out);
    for (size_t i = 0; i < n; ++i) out[i] = expanded_l2(row_norms[i], qn, out[i]);
}

namespace {

// Row i of dimension-major four-value rows, summed in the scalar order.
float ip_dim4_col(const float* q, const float* cols, size_t n, size_t i) noexcept {
    const float row[4] = {cols[i], cols[n + i], cols[2 * n + i], cols[3 * n + i]};
    return inner_product_scalar(q, row, 4);
}

}  // namespace

void fvec_ip_batch_dim4_cols(FloatSpan query, FloatSpan cols, size_t n, std::span<float> out) {
    if (n == 0) return;
    check_batch_shape(query, cols, 4, n, out);
    size_t i = cpu::avx2_enabled() ? detail::ip_batch_dim4_cols_avx2(query.data(), cols.data(), n, out.data()) : 0;
    for (; i < n; ++i) out[i] = ip_dim4_col(query.data(), cols.data(), n, i);
}

void fvec_ip_batch_cols(FloatSpan query, FloatSpan cols, size_t dim, size_t n, std::span<float> out) {
    if (n == 0) return;
    TD_ASSERT(dim >= 4 && n >= 8, "dimension-major inner products need rows of at least 4 values and 8 rows");
    check_batch_shape(query, cols, dim, n, out);
    size_t i = cpu::avx2_enabled() ? detail::ip_batch_cols_avx2(query.data(), cols.data(), dim, n, out.data()) : 0;
    // The matrix product's scalar twin for the rest.
    const size_t blocks = dim / 8 * 8;
    for (; i < n; ++i) {
        float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t p = 0; p < blocks; p += 8)
            for (size_t t = 0; t < 8; ++t) lane[t] += query[p + t] * cols[(p + t) * n + i];
        float s = avx2_sum::block_sum(lane);
        for (size_t p = blocks; p < dim; ++p) s += query[p] * cols[p * n + i];
        out[i] = s;
    }
}

void fvec_expanded_l2_batch_cols(FloatSpan query, FloatSpan cols, FloatSpan row_norms, size_t dim, size_t n,
                                 std::span<float> out) {
    if (n == 0) return;
    check_len(n, row_norms.size());
    const float qn = fvec_norm_l2sqr(query.first(dim));
    fvec_ip_batch_cols(query, cols, dim, n, out);
    for (size_t i = 0; i < n; ++i) out[i] = expanded_l2(row_norms[i], qn, out[i]);
}

void fvec_expanded_l2_batch_dim4_cols(FloatSpan query, FloatSpan cols, FloatSpan row_norms, size_t n,
                                      std::span<float> out) {
    if (n == 0) return;
    check_batch_shape(query, cols, 4, n, out);
    check_len(n, row_norms.size());
    const float qn = fvec_norm_l2sqr(query.first(4));
    size_t i = cpu::avx2_enabled() ? detail::expanded_l2_batch_dim4_cols_avx2(query.data(), cols.data(),
                                                                              row_norms.data(), qn, n, out.data())
                                   : 0;
    for (; i < n; ++i) out[i] = expanded_l2(row_norms[i], qn, ip_dim4_col(query.data(), cols.data(), n, i));
}

void l2sqr_min_update_cols(FloatSpan cols, size_t stride, size_t n, size_t d, FloatSpan centre,
                           std::span<float> nearest) {
    TD_ASSERT(d >= 1 && d <= 8, "column distance update needs 1 to 8 dimensions, got {}", d);
    if (n == 0) return;
    check_len(d, centre.size());
    check_len(n, nearest.size());
    TD_ASSERT(stride >= n, "column stride {} is below the row count {}", stride, n);
    auto cells = checked_mul(d - 1, stride);
    if (!cells) panic("column block shape overflows usize");
    check_len(*cells + n, cols.size());
    size_t j =
        cpu::avx2_enabled() ? detail::l2sqr_min_cols_avx2(cols.data(), stride, n, d, centre.data(), nearest.data()) : 0;
    float row[8];
    for (; j < n; ++j) {
        for (size_t t = 0; t < d; ++t) row[t] = cols[t * stride + j];
        const float e = fvec_l2sqr({row, d}, centre.first(d));
        if (nearest[j] > e) nearest[j] = e;
    }
}

void fvec_l2sqr_batch(FloatSpan query, FloatSpan data, size_t dim, size_t n, std::span<float> out) {
    if (n == 0) return;
    check_batch_shape(query, data, dim, n, out);
    if (dim < 4 || n < 8) {
        batch_row_by_row<l2sqr_raw>(query, data, dim, n, out);
        return;
    }
    fvec_ip_batch(query, data, dim, n, out);
    const float qn = norm_l2sqr_raw(query.data(), dim);
    for (size_t i = 0; i < n; ++i) {
        const float* row = data.data() + i * dim;
        const float xn = norm_l2sqr_raw(row, dim);
        const float ip = out[i];
        float d = (xn + qn) - (ip + ip);
        if (std::isnan(d)) {
            // inf - inf: the norms or the dot product overflowed although the
            // distance itself may be finite. Take the exact difference form;
            // a NaN left over (a NaN input) must read as far, never as a match.
            d = l2sqr_raw(query.data(), row, dim);
            if (std::isnan(d)) d = std::numeric_limits<float>::infinity();
        } else if (d < 0.0f) {
            d = 0.0f;
        }
        out[i] = d;
    }
}

void fvec_madd(FloatSpan a, float scale, FloatSpan b, std::span<float> out) {
    const size_t n = a.size();
    check_len(n, b.size());
    check_len(n, out.size());
    if (cpu::avx2_enabled()) {
        detail::fvec_madd_avx2(a.data(), scale, b.data(), out.data(), n);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = a[i] + scale * b[i];
}

float fvec_normalize(std::span<float> v) {
    float s = norm_l2sqr_raw(v.data(), v.size());
    float r = std::sqrt(s);
    if (!(s > 0.0f)) return r;
    float inv = 1.0f / r;
    for (float& x : v) x *= inv;
    return r;
}

namespace {

// body(lo, hi) over rows [0, n) of dim values: on the pool beyond 1,000 rows.
// Rows are disjoint and each is handled on its own, so the split does not
// change a bit of the result.
template <class Body>
void for_row_ranges(size_t n, size_t dim, Body&& body) {
    if (n > 1000) {
        base::pool::parallel_for(0, n, std::max<size_t>(1, 16384 / dim), body);
    } else {
        body(size_t{0}, n);
    }
}

}  // namespace

std::vector<float> preprocess_vectors(FloatSpan data, size_t n, size_t dim, uint32_t metric) {
    const size_t total = checked_product(n, dim, "n * dim");
    check_len(total, data.size());
    std::vector<float> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total));
    if (dim == 0 || metric != kMetricCosine) return out;
    float* base = out.data();
    for_row_ranges(n, dim, [base, dim](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) fvec_normalize({base + i * dim, dim});
    });
    return out;
}

void preprocess_vectors_into(FloatSpan data, size_t n, size_t dim, uint32_t metric, DefaultInitVector<float>& out) {
    const size_t total = checked_product(n, dim, "n * dim");
    check_len(total, data.size());
    out.resize(total);
    if (dim == 0) return;
    const float* from = data.data();
    float* to = out.data();
    const bool cosine = metric == kMetricCosine;
    for_row_ranges(n, dim, [&](size_t lo, size_t hi) {
        std::copy(from + lo * dim, from + hi * dim, to + lo * dim);
        if (cosine) {
            for (size_t i = lo; i < hi; ++i) fvec_normalize({to + i * dim, dim});
        }
    });
}

std::vector<float> row_norms_l2sqr(FloatSpan data, size_t dim) {
    TD_ASSERT(dim != 0, "chunk size must be non-zero");
    const size_t rows = data.size() / dim;
    std::vector<float> out(rows);
    for (size_t i = 0; i < rows; ++i) out[i] = norm_l2sqr_raw(data.data() + i * dim, dim);
    return out;
}

// ---- PQ table-scan kernels ------------------------------------------------

RecordDistance fvec_l2sqr_le_record(FloatSpan query, std::span<const uint8_t> record, bool avx2, uint32_t limit_bits) {
    const size_t n = query.size();
    assert_eq(record.size(), 4 * n, "fvec_l2sqr_le_record record must hold 4 bytes per query value");
    RecordDistance out;
    if (avx2) {
        TD_ASSERT(cpu::avx2_enabled(), "fvec_l2sqr_le_record AVX2 kernel requires AVX2");
        out.distance = detail::fvec_l2sqr_le_bytes_avx2(query.data(), record.data(), n, limit_bits, &out.in_range);
        return out;
    }
    float s = 0.0f;
    bool in_range = true;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, record.data() + 4 * i, 4);
        if ((bits & 0x7FFFFFFFu) > limit_bits) in_range = false;
        const float d = query[i] - std::bit_cast<float>(bits);
        s += d * d;
    }
    out.distance = s;
    out.in_range = in_range;
    return out;
}

bool all_at_least_zero(FloatSpan values) noexcept {
    size_t i = 0;
    if (cpu::avx2_enabled()) {
        i = detail::count_checked_at_least_zero_avx2(values.data(), values.size());
        if (i == std::numeric_limits<size_t>::max()) return false;
    }
    uint32_t below = 0;
    for (; i < values.size(); ++i) below |= values[i] >= 0.0f ? 0u : 1u;
    return below == 0;
}

float pq_table_sum(FloatSpan table, std::span<const uint8_t> code, size_t m) {
    check_len(m, code.size());
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) {
        size_t idx = 256 * j + code[j];
        check_index(idx, table.size());
        s += table[idx];
    }
    return s;
}

namespace {

// Eight table sums without AVX2: out[k] adds, from +0.0 and in sub-quantizer
// order, entry code(k, j) of each sub-quantizer j's ksub entries.
template <class Code>
void scalar_table_sums8(const float* table, size_t ksub, size_t m, float out[8], Code code) {
    float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t j = 0; j < m; ++j) {
        const float* t = table + ksub * j;
        for (size_t k = 0; k < 8; ++k) s[k] += t[code(k, j)];
    }
    for (size_t k = 0; k < 8; ++k) out[k] = s[k];
}

}  // namespace

namespace {

// Eight 8-bit code sums with one scalar running sum per node. Putting the
// eight entries of a sub-quantizer into one vector register costs a shuffle
// per entry, and a hardware gather is slower still on some processors; plain
// loads and adds measured fastest on every machine tried. Each sum adds in
// sub-quantizer order, sub-quantizer j's entries from row j of the table
// (256 entries each). kWords
// takes eight code bytes of each node per load apart by shifts
// (cpu::CodeLoads::Words), else each byte is loaded on its own (Bytes): the
// same bits. The code pointers are held in locals: read through the array,
// the byte loop measured slower. The empty asm statement, which claims to
// read and write every sum, keeps each in a register of its own: with sums
// that come in from memory the compiler packed four into one vector register
// and paid three shuffles every four entries.
template <bool kWords>
void add_row_sums8(const float* table, const uint8_t* const codes[8], size_t j, size_t end, float out[8]) noexcept {
    const auto row = [table](size_t at) { return table + 256 * at; };
    float s0 = out[0], s1 = out[1], s2 = out[2], s3 = out[3], s4 = out[4], s5 = out[5], s6 = out[6], s7 = out[7];
    const uint8_t *c0 = codes[0], *c1 = codes[1], *c2 = codes[2], *c3 = codes[3], *c4 = codes[4], *c5 = codes[5],
                  *c6 = codes[6], *c7 = codes[7];
    const auto keep_apart = [&] {
        asm("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3), "+x"(s4), "+x"(s5), "+x"(s6), "+x"(s7));
    };
    if constexpr (kWords) {
        const auto word = [](const uint8_t* p) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            return w;
        };
        for (; j + 8 <= end; j += 8) {
            // Byte b of each word is sub-quantizer j + b: the lowest byte first.
            uint64_t w0 = word(c0 + j), w1 = word(c1 + j), w2 = word(c2 + j), w3 = word(c3 + j), w4 = word(c4 + j),
                     w5 = word(c5 + j), w6 = word(c6 + j), w7 = word(c7 + j);
            for (size_t b = 0; b < 8; ++b) {
                const float* t = row(j + b);
                s0 += t[w0 & 255];
                s1 += t[w1 & 255];
                s2 += t[w2 & 255];
                s3 += t[w3 & 255];
                s4 += t[w4 & 255];
                s5 += t[w5 & 255];
                s6 += t[w6 & 255];
                s7 += t[w7 & 255];
                keep_apart();
                w0 >>= 8;
                w1 >>= 8;
                w2 >>= 8;
                w3 >>= 8;
                w4 >>= 8;
                w5 >>= 8;
                w6 >>= 8;
                w7 >>= 8;
            }
        }
    }
    for (; j < end; ++j) {
        const float* t = row(j);
        s0 += t[c0[j]];
        s1 += t[c1[j]];
        s2 += t[c2[j]];
        s3 += t[c3[j]];
        s4 += t[c4[j]];
        s5 += t[c5[j]];
        s6 += t[c6[j]];
        s7 += t[c7[j]];
        keep_apart();
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
    out[4] = s4;
    out[5] = s5;
    out[6] = s6;
    out[7] = s7;
}

}  // namespace

void pq_table_sums8(FloatSpan table, const uint8_t* const codes[8], size_t m, float out[8]) {
    check_len(checked_product(m, 256, "256 * m"), table.size());
    std::fill(out, out + 8, 0.0f);
    pq_row_sums8(table.data(), codes, 0, m, out);
}

void pq_row_sums8(const float* table, const uint8_t* const codes[8], size_t begin, size_t end, float sums[8]) {
    // With the code loads this processor is given.
    if (std::endian::native == std::endian::little && cpu::code_loads() == cpu::CodeLoads::Words) {
        add_row_sums8<true>(table, codes, begin, end, sums);
    } else {
        add_row_sums8<false>(table, codes, begin, end, sums);
    }
}

void pq4_table_sums8(FloatSpan table, const uint8_t* const codes[8], size_t m, float out[8]) {
    check_len(checked_product(m, 16, "16 * m"), table.size());
    if (cpu::avx2_enabled()) {
        detail::pq4_sum8_sequential_avx2(table.data(), codes, m, out);
        return;
    }
    scalar_table_sums8(table.data(), 16, m, out,
                       [&](size_t k, size_t j) { return (codes[k][j >> 1] >> ((j & 1) != 0 ? 4 : 0)) & 15; });
}

float pq_distance_avx2(FloatSpan table, std::span<const uint8_t> code, size_t m) {
    const size_t groups = m / 8;
    float sum = 0.0f;
    if (groups > 0) {
        check_len(8 * groups, code.size());
        // Every gathered entry must lie within the table. A table of 256 entries
        // per grouped sub-quantizer is the common case; otherwise check each.
        if (table.size() / 256 < 8 * groups) {
            for (size_t j = 0; j < 8 * groups; ++j) check_index(256 * j + code[j], table.size());
        }
        // Lane t adds sub-quantizers t, t + 8, t + 16, ..., then the lanes
        // are reduced pairwise as the vector kernels do. Plain loads into
        // eight scalar lanes measured faster than filling a vector register
        // entry by entry, and give the same bits.
        float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f, l4 = 0.0f, l5 = 0.0f, l6 = 0.0f, l7 = 0.0f;
        const float* t = table.data();
        const uint8_t* c = code.data();
        for (size_t g = 0; g < groups; ++g, t += 2048, c += 8) {
            l0 += t[c[0]];
            l1 += t[256 + c[1]];
            l2 += t[512 + c[2]];
            l3 += t[768 + c[3]];
            l4 += t[1024 + c[4]];
            l5 += t[1280 + c[5]];
            l6 += t[1536 + c[6]];
            l7 += t[1792 + c[7]];
        }
        const float lane[8] = {l0, l1, l2, l3, l4, l5, l6, l7};
        sum = avx2_sum::block_sum(lane);
    }
    for (size_t j = 8 * groups; j < m; ++j) {
        check_index(j, code.size());
        size_t idx = 256 * j + code[j];
        check_index(idx, table.size());
        sum += table[idx];
    }
    return sum;
}

void scan_4bit_simd(FloatSpan table, std::span<const uint8_t> codes, size_t n, size_t m, std::span<float> out) {
    if (n == 0) return;
    constexpr size_t kExact = 200;
    const size_t bytes = m / 2;
    const size_t e = std::min(n, kExact);
    check_len(n, out.size());
    check_len(checked_product(n, bytes, "n * code bytes"), codes.size());
    check_len(checked_product(32, bytes, "table size"), table.size());

    for (size_t i = 0; i < e; ++i) {
        const uint8_t* c = codes.data() + i * bytes;
        float total = 0.0f;
        for (size_t b = 0; b < bytes; ++b) {
            const float* sub = table.data() + 32 * b;
            total = (total + sub[c[b] & 15]) + sub[16 + (c[b] >> 4)];
        }
        out[i] = total;
    }
    if (n <= kExact) return;

    // The range of the quantization: from the smallest table entry to the
    // largest exact distance. NaN is ignored on both ends.
    float dmax = -kF32Max;
    for (size_t i = 0; i < kExact; ++i) dmax = std::fmax(dmax, out[i]);
    float tmin = std::numeric_limits<float>::infinity();
    for (float v : table) tmin = std::fmin(tmin, v);
    float width = dmax - tmin;
    if (!(width > 1e-10f)) width = 1e-10f;
    const float scale = 255.0f / width;

    std::vector<uint8_t> q(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        float x = (table[i] - tmin) * scale;
        if (x < 0.0f) x = 0.0f;
        if (x > 255.0f) x = 255.0f;
        q[i] = saturating_cast<uint8_t>(x);  // NaN -> 0
    }

    const float step = width / 255.0f;
    const float base = tmin * static_cast<float>(m);
    // 16-bit sums, folded into 32-bit totals every 128 code bytes (256
    // sub-quantizers, at most 256 * 255 = 65280): a long code never wraps.
    // Vectors go in chunks so that a chunk's codes and sums stay in cache.
    constexpr size_t kFoldBytes = 128;
    constexpr size_t kChunk = 256;
    uint16_t sum16[kChunk];
    uint32_t total32[kChunk];
    for (size_t l0 = kExact; l0 < n; l0 += kChunk) {
        const size_t cnt = std::min(kChunk, n - l0);
        const uint8_t* chunk = codes.data() + l0 * bytes;
        std::fill(total32, total32 + cnt, 0u);
        for (size_t b0 = 0; b0 < bytes; b0 += kFoldBytes) {
            const size_t b1 = std::min(bytes, b0 + kFoldBytes);
            std::fill(sum16, sum16 + cnt, uint16_t{0});
            for (size_t b = b0; b < b1; ++b) {
                const uint8_t* lo = q.data() + 32 * b;
                const uint8_t* hi = lo + 16;
                const uint8_t* c = chunk + b;
                for (size_t l = 0; l < cnt; ++l) {
                    const uint8_t cc = c[l * bytes];
                    sum16[l] = static_cast<uint16_t>(sum16[l] + lo[cc & 15] + hi[cc >> 4]);
                }
            }
            for (size_t l = 0; l < cnt; ++l) total32[l] += sum16[l];
        }
        for (size_t l = 0; l < cnt; ++l) out[l0 + l] = static_cast<float>(total32[l]) * step + base;
    }
}

}  // namespace tavren::kernels::distance
