// The centroids' leading principal directions, for probe selections that
// rule most lists out by a distance in a few dimensions (kmeans_probe.cpp).
#include "cluster/kmeans_projection.hpp"

#include <immintrin.h>

#include <Eigen/Dense>
#include <Eigen/QR>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/rng.hpp"
#include "cluster/kmeans.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance.hpp"

namespace tavren::kmeans {
namespace {

using MatrixD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using Eigen::Index;

// Below these the 8-bit copy's products are already cheap next to a
// projection's: at d = 8 k a list's coordinate distance costs half its
// integer product, at d = 4 k as much.
constexpr size_t kMinDimension = 8 * kProjectionDirections;
constexpr size_t kMinLists = 64;

constexpr double kF32Unit = 0x1p-24;

// How far f32 coordinates of a vector of norm `norm` may lie (Euclidean)
// from the exact ones of the stored directions: each coordinate's d
// products and sums, fused or not, within 2 (d + 2) u of sum |x_t v_t| <=
// |x| |v| <= stretch |x|, and subnormal products and sums absolutely, by at
// most 2^-150 each.
double coordinate_error(double norm, double stretch, size_t d) noexcept {
    return (norm * 1.01 * stretch * kF32Unit + 0x1p-149) * std::sqrt(static_cast<double>(kProjectionDirections)) * 2.0 *
           static_cast<double>(d + 2);
}

// An orthonormal basis of the columns of `z` (Householder, so orthonormal
// to the double rounding whatever z's conditioning).
MatrixD orthonormal_columns(const MatrixD& z) {
    Eigen::HouseholderQR<MatrixD> qr(z);
    return qr.householderQ() * MatrixD::Identity(z.rows(), z.cols());
}

// The largest Euclidean norm of the centroids (in double); infinite or NaN
// when a value is not finite.
double largest_norm(std::span<const float> centroids, size_t nlist, size_t d) {
    double largest = 0.0;
    for (size_t c = 0; c < nlist; ++c) {
        double norm = 0.0;
        for (size_t t = 0; t < d; ++t) {
            const double x = static_cast<double>(centroids[c * d + t]);
            norm += x * x;
        }
        if (!std::isfinite(norm)) return norm;
        largest = std::max(largest, std::sqrt(norm));
    }
    return largest;
}

// A fixed, evenly spread sample of the centroids, centred and scaled to a
// largest magnitude of 1 (so that tiny or huge centroids neither underflow
// nor overflow in f32; the directions do not depend on the scale), row-major
// in `a` and transposed in `at`, with its total squared norm.
struct Sample {
    size_t rows = 0;
    std::vector<float> a, at;
    double spread = 0.0;
};

std::optional<Sample> centred_sample(std::span<const float> centroids, size_t nlist, size_t d) {
    Sample out;
    out.rows = std::min(nlist, kProjectionSample);
    const size_t rows = out.rows;
    const auto row_of = [&](size_t s) { return centroids.data() + s * nlist / rows * d; };
    std::vector<double> mean(d, 0.0);
    for (size_t s = 0; s < rows; ++s) {
        for (size_t t = 0; t < d; ++t) mean[t] += static_cast<double>(row_of(s)[t]);
    }
    for (double& v : mean) v /= static_cast<double>(rows);
    double largest = 0.0;
    for (size_t s = 0; s < rows; ++s) {
        for (size_t t = 0; t < d; ++t)
            largest = std::max(largest, std::abs(static_cast<double>(row_of(s)[t]) - mean[t]));
    }
    if (!(largest > 0.0)) return std::nullopt;
    const double scale = 1.0 / largest;
    out.a.resize(rows * d);
    out.at.resize(d * rows);
    for (size_t s = 0; s < rows; ++s) {
        for (size_t t = 0; t < d; ++t) {
            const float x = static_cast<float>((static_cast<double>(row_of(s)[t]) - mean[t]) * scale);
            out.a[s * d + t] = x;
            out.at[t * rows + s] = x;
            out.spread += static_cast<double>(x) * static_cast<double>(x);
        }
    }
    if (!(out.spread > 0.0)) return std::nullopt;
    return out;
}

// The sample's leading kProjectionDirections directions, one per row of d
// f32 values: subspace iteration from a fixed random start, two passes of
// A^T A through the library's products (their bits depend on the shapes
// only), each orthonormalised in double. Any orthonormal directions give
// valid bounds; these need only hold most of the spread.
std::vector<float> leading_directions(const Sample& sample, size_t d) {
    const size_t k = kProjectionDirections, rows = sample.rows;
    MatrixD q(static_cast<Index>(d), static_cast<Index>(k));
    rng::StdRng rng = rng::StdRng::seed_from_u64(0x5EED5EED);
    for (Index i = 0; i < q.size(); ++i) q.data()[i] = static_cast<double>(rng.gen_f32() - 0.5f);
    q = orthonormal_columns(q);
    std::vector<float> qt(k * d), y(rows * k), yt(k * rows), zt(k * d);
    const auto transpose_q = [&] {
        for (size_t t = 0; t < d; ++t) {
            for (size_t i = 0; i < k; ++i) {
                qt[i * d + t] = static_cast<float>(q(static_cast<Index>(t), static_cast<Index>(i)));
            }
        }
    };
    for (int pass = 0; pass < 2; ++pass) {
        transpose_q();
        blas::sgemm_a_bt(rows, k, d, 1.0f, sample.a, qt, 0.0f, y);  // Y = A Q
        for (size_t s = 0; s < rows; ++s) {
            for (size_t i = 0; i < k; ++i) yt[i * rows + s] = y[s * k + i];
        }
        blas::sgemm_a_bt(k, d, rows, 1.0f, yt, sample.at, 0.0f, zt);  // (A^T Y)^T
        MatrixD z(static_cast<Index>(d), static_cast<Index>(k));
        for (size_t i = 0; i < k; ++i) {
            for (size_t t = 0; t < d; ++t) z(static_cast<Index>(t), static_cast<Index>(i)) = zt[i * d + t];
        }
        q = orthonormal_columns(z);
    }
    transpose_q();
    return qt;
}

// At least the largest singular value of the stored directions (rows of
// qt): |V x| <= |x| sqrt(1 + |V V^T - I|_F), the Gram matrix's products
// exact in double and its sums within d 2^-53 of their magnitudes.
double stretch_of(const std::vector<float>& qt, size_t d) {
    const size_t k = kProjectionDirections;
    MatrixD v(static_cast<Index>(d), static_cast<Index>(k));
    for (size_t t = 0; t < d; ++t) {
        for (size_t i = 0; i < k; ++i) v(static_cast<Index>(t), static_cast<Index>(i)) = qt[i * d + t];
    }
    const MatrixD gram = v.transpose() * v;
    double off = 0.0;
    for (Index i = 0; i < gram.rows(); ++i) {
        for (Index j = 0; j < gram.cols(); ++j) {
            const double e = gram(i, j) - (i == j ? 1.0 : 0.0);
            off += e * e;
        }
    }
    const double gram_error = static_cast<double>(d + 2) * 0x1p-52 * static_cast<double>(k);
    return std::sqrt(1.0 + std::sqrt(off) + gram_error) * (1.0 + 1e-12);
}

// Every list's coordinates along the directions (f32 products of d terms,
// each within 2 (d + 2) u of sum |c_t v_t| <= stretch |c| whatever their
// order), their squared norms, and the bound of their rounding; false when
// a coordinate is not finite.
bool fill_coordinates(std::span<const float> centroids, const std::vector<float>& qt, double max_norm,
                      CentroidProjection& out) {
    const size_t k = kProjectionDirections, nlist = out.nlist, d = out.d;
    std::vector<float> coords(nlist * k);
    blas::sgemm_a_bt(nlist, k, d, 1.0f, centroids.first(nlist * d), qt, 0.0f, coords);
    out.padded = (nlist + 7) / 8 * 8;
    out.projected.assign(k * out.padded, 0.0f);
    // Padding lists are never within any limit.
    out.projected_norm.assign(out.padded, std::numeric_limits<float>::infinity());
    for (size_t c = 0; c < nlist; ++c) {
        double coords_norm = 0.0;
        for (size_t i = 0; i < k; ++i) {
            const float f = coords[c * k + i];
            if (!std::isfinite(f)) return false;
            out.projected[i * out.padded + c] = f;
            coords_norm += static_cast<double>(f) * static_cast<double>(f);
        }
        out.projected_norm[c] = static_cast<float>(coords_norm);
        out.max_projected_norm = std::max(out.max_projected_norm, static_cast<double>(out.projected_norm[c]));
    }
    out.centroid_error = coordinate_error(max_norm, out.stretch, d);
    return true;
}

}  // namespace

size_t CentroidProjection::bytes() const noexcept {
    return (basis_t.capacity() + projected.capacity() + projected_norm.capacity()) * sizeof(float);
}

CentroidProjection project_centroids(std::span<const float> centroids, size_t nlist, size_t d, double min_captured) {
    CentroidProjection out;
    out.nlist = nlist;
    out.d = d;
    if (d < kMinDimension || nlist < kMinLists || centroids.size() < nlist * d) return out;
    const size_t k = kProjectionDirections;
    const double max_norm = largest_norm(centroids, nlist, d);
    if (!(max_norm <= kProjectionMaxNorm)) return out;
    const std::optional<Sample> sample = centred_sample(centroids, nlist, d);
    if (!sample) return out;
    // The stored directions are these f32 values; every bound is of them.
    const std::vector<float> qt = leading_directions(*sample, d);
    out.basis_t.resize(d * k);
    for (size_t t = 0; t < d; ++t) {
        for (size_t i = 0; i < k; ++i) out.basis_t[t * k + i] = qt[i * d + t];
    }
    out.stretch = stretch_of(qt, d);
    std::vector<float> held(sample->rows * k);
    blas::sgemm_a_bt(sample->rows, k, d, 1.0f, sample->a, qt, 0.0f, held);
    double held_sq = 0.0;
    for (float x : held) held_sq += static_cast<double>(x) * static_cast<double>(x);
    out.captured = held_sq / sample->spread;
    if (!(out.captured >= min_captured)) return out;
    out.usable = fill_coordinates(centroids, qt, max_norm, out);
    return out;
}

}  // namespace tavren::kmeans

// ---- The query side ----------------------------------------------------------

namespace tavren::kmeans::projection {
namespace {

constexpr size_t kK = kProjectionDirections;

void finish_query(const CentroidProjection& p, float norm_sq, ProjectedQuery& out) {
    // The computed sum of squares is at least (1 - 2 (d + 2) u) of the real
    // one, less 2^-150 for each square or sum that falls below the normal
    // range: so |query| <= sqrt(norm_sq (1 + 4 (d + 2) u)) + sqrt(d) 2^-75.
    const double widen = 1.0 + 4.0 * static_cast<double>(p.d + 2) * kF32Unit;
    out.norm = std::sqrt(static_cast<double>(norm_sq) * widen) * 1.001 + std::sqrt(static_cast<double>(p.d)) * 0x1p-74;
    double cn = 0.0;
    for (size_t i = 0; i < kK; ++i) cn += static_cast<double>(out.coords[i]) * static_cast<double>(out.coords[i]);
    out.coords_norm = cn;
    out.usable = out.norm <= kProjectionMaxNorm && std::isfinite(cn);  // false for NaN too
}

void project_query_scalar(const CentroidProjection& p, const float* query, ProjectedQuery& out) {
    float acc[kK] = {};
    float norm = 0.0f;
    for (size_t t = 0; t < p.d; ++t) {
        const float x = query[t];
        norm += x * x;
        const float* v = p.basis_t.data() + t * kK;
        for (size_t i = 0; i < kK; ++i) acc[i] += x * v[i];
    }
    std::copy_n(acc, kK, out.coords);
    finish_query(p, norm, out);
}

__attribute__((target("avx2,fma"))) void project_query_avx2(const CentroidProjection& p, const float* query,
                                                            ProjectedQuery& out) {
    static_assert(kK % 8 == 0 && kK <= 64);
    constexpr size_t kRegs = kK / 8;
    __m256 norm8 = _mm256_setzero_ps();
    const float* v = p.basis_t.data();
    size_t t = 0;
    for (; t + 8 <= p.d; t += 8) {
        const __m256 x8 = _mm256_loadu_ps(query + t);
        norm8 = _mm256_fmadd_ps(x8, x8, norm8);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, norm8);
    float norm = 0.0f;
    for (float l : lanes) norm += l;
    for (; t < p.d; ++t) norm += query[t] * query[t];
    // Even and odd values in separate sums: at least eight chains of fused adds.
    __m256 even[kRegs], odd[kRegs];
    for (size_t r = 0; r < kRegs; ++r) even[r] = odd[r] = _mm256_setzero_ps();
    for (t = 0; t + 2 <= p.d; t += 2) {
        const __m256 x = _mm256_set1_ps(query[t]);
        const __m256 y = _mm256_set1_ps(query[t + 1]);
        const float* row = v + t * kK;
        for (size_t r = 0; r < kRegs; ++r) even[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row + 8 * r), even[r]);
        for (size_t r = 0; r < kRegs; ++r) odd[r] = _mm256_fmadd_ps(y, _mm256_loadu_ps(row + kK + 8 * r), odd[r]);
    }
    if (t < p.d) {
        const __m256 x = _mm256_set1_ps(query[t]);
        const float* row = v + t * kK;
        for (size_t r = 0; r < kRegs; ++r) even[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row + 8 * r), even[r]);
    }
    for (size_t r = 0; r < kRegs; ++r) _mm256_store_ps(out.coords + 8 * r, _mm256_add_ps(even[r], odd[r]));
    finish_query(p, norm, out);
}

void distances_scalar(const CentroidProjection& p, const ProjectedQuery* const* queries, size_t nq, float* s2) {
    for (size_t t = 0; t < nq; ++t) {
        const ProjectedQuery& q = *queries[t];
        const float qn = static_cast<float>(q.coords_norm);
        for (size_t c = 0; c < p.padded; ++c) {
            float dot = 0.0f;
            for (size_t i = 0; i < kK; ++i) dot += q.coords[i] * p.projected[i * p.padded + c];
            s2[t * p.padded + c] = (qn + p.projected_norm[c]) - 2.0f * dot;
        }
    }
}

// NQ queries against `Blocks` runs of eight lists: NQ x Blocks independent
// chains of fused adds, enough to keep both FMA units busy.
template <size_t NQ, size_t Blocks>
__attribute__((target("avx2,fma"), always_inline)) inline void distances_step(const CentroidProjection& p,
                                                                              const ProjectedQuery* const* queries,
                                                                              size_t c0, float* s2) {
    __m256 acc[NQ][Blocks];
    for (size_t t = 0; t < NQ; ++t) {
        for (size_t b = 0; b < Blocks; ++b) acc[t][b] = _mm256_setzero_ps();
    }
    const float* proj = p.projected.data() + c0;
    for (size_t i = 0; i < kK; ++i) {
        __m256 rows[Blocks];
        for (size_t b = 0; b < Blocks; ++b) rows[b] = _mm256_loadu_ps(proj + i * p.padded + 8 * b);
        for (size_t t = 0; t < NQ; ++t) {
            const __m256 x = _mm256_set1_ps(queries[t]->coords[i]);
            for (size_t b = 0; b < Blocks; ++b) acc[t][b] = _mm256_fmadd_ps(x, rows[b], acc[t][b]);
        }
    }
    const __m256 two = _mm256_set1_ps(2.0f);
    for (size_t t = 0; t < NQ; ++t) {
        const __m256 qn = _mm256_set1_ps(static_cast<float>(queries[t]->coords_norm));
        for (size_t b = 0; b < Blocks; ++b) {
            const __m256 base = _mm256_add_ps(qn, _mm256_loadu_ps(p.projected_norm.data() + c0 + 8 * b));
            _mm256_storeu_ps(s2 + t * p.padded + c0 + 8 * b, _mm256_fnmadd_ps(two, acc[t][b], base));
        }
    }
}

template <size_t NQ>
__attribute__((target("avx2,fma"))) void distances_avx2(const CentroidProjection& p,
                                                        const ProjectedQuery* const* queries, float* s2) {
    constexpr size_t kBlocks = NQ == 1 ? 8 : NQ == 2 ? 4 : 2;
    size_t c0 = 0;
    for (; c0 + 8 * kBlocks <= p.padded; c0 += 8 * kBlocks) distances_step<NQ, kBlocks>(p, queries, c0, s2);
    for (; c0 < p.padded; c0 += 8) distances_step<NQ, 1>(p, queries, c0, s2);
}

void insert_nearest(float v, size_t c, std::vector<kmeans::Candidate>& best) {
    size_t at = best.size() - 1;
    while (at > 0 && best[at - 1].distance > v) {
        best[at] = best[at - 1];
        --at;
    }
    best[at] = {v, c};
}

void nearest_scalar(const float* s2, size_t from, size_t n, std::vector<kmeans::Candidate>& best) {
    for (size_t c = from; c < n; ++c) {
        if (s2[c] < best.back().distance) insert_nearest(s2[c], c, best);
    }
}

__attribute__((target("avx2"))) void nearest_avx2(const float* s2, size_t from, size_t n,
                                                  std::vector<kmeans::Candidate>& best) {
    size_t c0 = from;
    for (; c0 + 8 <= n; c0 += 8) {
        unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(s2 + c0), _mm256_set1_ps(best.back().distance), _CMP_LT_OQ)));
        while (mask != 0) {
            const size_t c = c0 + static_cast<size_t>(std::countr_zero(mask));
            mask &= mask - 1;
            if (s2[c] < best.back().distance) insert_nearest(s2[c], c, best);
        }
    }
    nearest_scalar(s2, c0, n, best);
}

// Each run of eight lists' smallest s2 (padding is +inf).
__attribute__((target("avx2"))) void run_minima_avx2(const float* s2, size_t runs, float* out) {
    for (size_t r = 0; r < runs; ++r) {
        const __m256 v = _mm256_loadu_ps(s2 + 8 * r);
        __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_min_ps(m, _mm_movehl_ps(m, m));
        m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
        out[r] = _mm_cvtss_f32(m);
    }
}

void run_minima_scalar(const float* s2, size_t runs, float* out) {
    for (size_t r = 0; r < runs; ++r) out[r] = *std::min_element(s2 + 8 * r, s2 + 8 * r + 8);
}

// How many of v[0..n) (n a multiple of 8) are at most x.
__attribute__((target("avx2"))) size_t count_at_most_avx2(const float* v, size_t n, float x) {
    const __m256 xv = _mm256_set1_ps(x);
    size_t count = 0;
    for (size_t i = 0; i < n; i += 8) {
        const unsigned mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), xv, _CMP_LE_OQ)));
        count += static_cast<size_t>(std::popcount(mask));
    }
    return count;
}

size_t count_at_most_scalar(const float* v, size_t n, float x) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += v[i] <= x ? 1 : 0;
    return count;
}

bool within_scalar(const float* s2, size_t from, size_t n, float limit, size_t most,
                   std::vector<kmeans::Candidate>& out) {
    for (size_t c = from; c < n; ++c) {
        if (s2[c] <= limit) {
            if (out.size() >= most) return false;
            out.push_back({0.0f, c});
        }
    }
    return true;
}

__attribute__((target("avx2"))) bool within_avx2(const float* s2, size_t n, float limit, size_t most,
                                                 std::vector<kmeans::Candidate>& out) {
    const __m256 lim = _mm256_set1_ps(limit);
    size_t c0 = 0;
    for (; c0 + 8 <= n; c0 += 8) {
        unsigned mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s2 + c0), lim, _CMP_LE_OQ)));
        if (mask == 0) continue;
        if (out.size() + static_cast<size_t>(std::popcount(mask)) > most) return false;
        while (mask != 0) {
            out.push_back({0.0f, c0 + static_cast<size_t>(std::countr_zero(mask))});
            mask &= mask - 1;
        }
    }
    return within_scalar(s2, c0, n, limit, most, out);
}

}  // namespace

void project_query(const CentroidProjection& p, const float* query, ProjectedQuery& out) {
    if (distance::avx2_enabled()) {
        project_query_avx2(p, query, out);
    } else {
        project_query_scalar(p, query, out);
    }
}

void distances(const CentroidProjection& p, const ProjectedQuery* const* queries, size_t nq, float* s2) {
    if (!distance::avx2_enabled()) {
        distances_scalar(p, queries, nq, s2);
        return;
    }
    switch (nq) {
        case 0: return;
        case 1: distances_avx2<1>(p, queries, s2); return;
        case 2: distances_avx2<2>(p, queries, s2); return;
        case 3: distances_avx2<3>(p, queries, s2); return;
        default:
            for (size_t t = 0; t < nq; t += 4) {
                const size_t some = std::min<size_t>(4, nq - t);
                if (some == 4) {
                    distances_avx2<4>(p, queries + t, s2 + t * p.padded);
                } else {
                    distances(p, queries + t, some, s2 + t * p.padded);
                }
            }
            return;
    }
}

double distance_error(const CentroidProjection& p, const ProjectedQuery& q) noexcept {
    // |a - b|^2 = |a|^2 + |b|^2 - 2 <a, b>: k + 4 roundings of terms within
    // (|a| + |b|)^2 <= 2 (|a|^2 + |b|^2).
    return 2.0 * (static_cast<double>(kK) + 6.0) * kF32Unit * 2.0 * (q.coords_norm + p.max_projected_norm) * 1.02 +
           1e-40;
}

double query_error(const CentroidProjection& p, const ProjectedQuery& q) noexcept {
    return coordinate_error(q.norm, p.stretch, p.d);
}

void seeds(const float* s2, size_t n, size_t count, std::vector<float>& minima, std::vector<kmeans::Candidate>& out) {
    out.clear();
    const size_t runs = (n + 7) / 8;
    if (count * 4 > runs) {
        // Few runs: the lists of smallest s2 themselves.
        for (size_t c = 0; c < count; ++c) out.push_back({s2[c], c});
        std::sort(out.begin(), out.end(),
                  [](const kmeans::Candidate& a, const kmeans::Candidate& b) { return a.distance < b.distance; });
        if (distance::avx2_enabled()) {
            nearest_avx2(s2, count, n, out);
        } else {
            nearest_scalar(s2, count, n, out);
        }
        return;
    }
    // The runs of eight with about the smallest minima, and each one's
    // nearest list: count lists of small s2 for a fraction of a full
    // selection. The runs are found by halving a value range until about
    // count minima lie at or below it, each step one pass of comparisons.
    const size_t slots = (runs + 7) / 8 * 8;
    minima.assign(slots, std::numeric_limits<float>::infinity());
    const bool avx2 = distance::avx2_enabled();
    if (avx2) {
        run_minima_avx2(s2, runs, minima.data());
    } else {
        run_minima_scalar(s2, runs, minima.data());
    }
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (size_t r = 0; r < runs; ++r) {
        lo = std::min(lo, minima[r]);
        hi = std::max(hi, minima[r]);
    }
    const auto at_most = [&](float x) {
        return avx2 ? count_at_most_avx2(minima.data(), slots, x) : count_at_most_scalar(minima.data(), slots, x);
    };
    if (std::isfinite(lo) && std::isfinite(hi)) {
        // hi keeps at least count minima at or below it.
        for (int step = 0; step < 24; ++step) {
            const float mid = lo + (hi - lo) * 0.5f;
            if (!(mid > lo && mid < hi)) break;
            const size_t n_mid = at_most(mid);
            if (n_mid >= count) {
                hi = mid;
                if (n_mid <= count + count / 4) break;
            } else {
                lo = mid;
            }
        }
    }
    for (size_t r = 0; r < runs && out.size() < count; ++r) {
        if (minima[r] <= hi) out.push_back({minima[r], r});
    }
    // Never fewer than count (a NaN or infinite minimum decides nothing).
    for (size_t r = 0; r < runs && out.size() < count; ++r) {
        if (!(minima[r] <= hi)) out.push_back({minima[r], r});
    }
    for (kmeans::Candidate& c : out) {
        const float* run = s2 + 8 * c.list;
        c.list = 8 * c.list + static_cast<size_t>(std::min_element(run, run + 8) - run);
    }
}

bool within(const float* s2, size_t n, float limit, size_t most, std::vector<kmeans::Candidate>& out) {
    return distance::avx2_enabled() ? within_avx2(s2, n, limit, most, out) : within_scalar(s2, 0, n, limit, most, out);
}

}  // namespace tavren::kmeans::projection
