// The centroids' leading principal directions, for probe selections that
// rule most lists out by a distance in a few dimensions (kmeans_probe.cpp).
#include "cluster/kmeans_projection.hpp"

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
#include "kernels/projection_kernels.hpp"

namespace tavren::cluster::kmeans {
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
    base::rng::StdRng rng = base::rng::StdRng::seed_from_u64(0x5EED5EED);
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
        kernels::blas::sgemm_a_bt(rows, k, d, 1.0f, sample.a, qt, 0.0f, y);  // Y = A Q
        for (size_t s = 0; s < rows; ++s) {
            for (size_t i = 0; i < k; ++i) yt[i * rows + s] = y[s * k + i];
        }
        kernels::blas::sgemm_a_bt(k, d, rows, 1.0f, yt, sample.at, 0.0f, zt);  // (A^T Y)^T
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
    kernels::blas::sgemm_a_bt(nlist, k, d, 1.0f, centroids.first(nlist * d), qt, 0.0f, coords);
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
    kernels::blas::sgemm_a_bt(sample->rows, k, d, 1.0f, sample->a, qt, 0.0f, held);
    double held_sq = 0.0;
    for (float x : held) held_sq += static_cast<double>(x) * static_cast<double>(x);
    out.captured = held_sq / sample->spread;
    if (!(out.captured >= min_captured)) return out;
    out.usable = fill_coordinates(centroids, qt, max_norm, out);
    return out;
}

}  // namespace tavren::cluster::kmeans

// ---- The query side ----------------------------------------------------------

namespace tavren::cluster::kmeans::projection {
namespace {

constexpr size_t kK = kProjectionDirections;
static_assert(kK == kernels::projection::kDirections, "the kernels project onto every stored direction");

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

void insert_nearest(float v, size_t c, std::vector<Candidate>& best) {
    size_t at = best.size() - 1;
    while (at > 0 && best[at - 1].distance > v) {
        best[at] = best[at - 1];
        --at;
    }
    best[at] = {v, c};
}

// The lists one mask pass of the scans below covers.
constexpr size_t kScanLists = 1024;

// Offers every list c in [from, n), in order, whose s2 is below the worst of
// `best` at that point.
void nearest(const float* s2, size_t from, size_t n, std::vector<Candidate>& best) {
    uint64_t masks[kScanLists / 64];
    for (size_t c0 = from; c0 < n; c0 += kScanLists) {
        const size_t len = std::min(kScanLists, n - c0);
        // The worst only falls during the pass, so the masks hold every list
        // still below it.
        kernels::projection::less_masks(s2 + c0, len, best.back().distance, masks);
        for (size_t w = 0; w < (len + 63) / 64; ++w) {
            for (uint64_t m = masks[w]; m != 0; m &= m - 1) {
                const size_t c = c0 + 64 * w + static_cast<size_t>(std::countr_zero(m));
                if (s2[c] < best.back().distance) insert_nearest(s2[c], c, best);
            }
        }
    }
}

}  // namespace

void project_query(const CentroidProjection& p, const float* query, ProjectedQuery& out) {
    const float norm_sq = kernels::projection::project(p.basis_t.data(), p.d, query, out.coords);
    finish_query(p, norm_sq, out);
}

void distances(const CentroidProjection& p, const ProjectedQuery* const* queries, size_t nq, float* s2) {
    for (size_t t0 = 0; t0 < nq; t0 += kQueriesAtOnce) {
        const size_t some = std::min(kQueriesAtOnce, nq - t0);
        const float* coords[kQueriesAtOnce];
        float coords_norm[kQueriesAtOnce];
        for (size_t t = 0; t < some; ++t) {
            coords[t] = queries[t0 + t]->coords;
            coords_norm[t] = static_cast<float>(queries[t0 + t]->coords_norm);
        }
        kernels::projection::distances(p.projected.data(), p.projected_norm.data(), p.padded, coords, coords_norm, some,
                                       s2 + t0 * p.padded);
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

void seeds(const float* s2, size_t n, size_t count, std::vector<float>& minima, std::vector<Candidate>& out) {
    out.clear();
    const size_t runs = (n + 7) / 8;
    if (count * 4 > runs) {
        // Few runs: the lists of smallest s2 themselves.
        for (size_t c = 0; c < count; ++c) out.push_back({s2[c], c});
        std::sort(out.begin(), out.end(),
                  [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        nearest(s2, count, n, out);
        return;
    }
    // The runs of eight with about the smallest minima, and each one's
    // nearest list: count lists of small s2 for a fraction of a full
    // selection. The runs are found by halving a value range until about
    // count minima lie at or below it, each step one pass of comparisons.
    const size_t slots = (runs + 7) / 8 * 8;
    minima.assign(slots, std::numeric_limits<float>::infinity());
    kernels::projection::run_minima(s2, runs, minima.data());
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (size_t r = 0; r < runs; ++r) {
        lo = std::min(lo, minima[r]);
        hi = std::max(hi, minima[r]);
    }
    const auto at_most = [&](float x) { return kernels::projection::count_at_most(minima.data(), slots, x); };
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
    for (Candidate& c : out) {
        const float* run = s2 + 8 * c.list;
        c.list = 8 * c.list + static_cast<size_t>(std::min_element(run, run + 8) - run);
    }
}

bool within(const float* s2, size_t n, float limit, size_t most, std::vector<Candidate>& out) {
    uint64_t masks[kScanLists / 64];
    for (size_t c0 = 0; c0 < n; c0 += kScanLists) {
        const size_t len = std::min(kScanLists, n - c0);
        kernels::projection::at_most_masks(s2 + c0, len, limit, masks);
        for (size_t w = 0; w < (len + 63) / 64; ++w) {
            uint64_t m = masks[w];
            if (m == 0) continue;
            if (out.size() + static_cast<size_t>(std::popcount(m)) > most) return false;
            for (; m != 0; m &= m - 1) out.push_back({0.0f, c0 + 64 * w + static_cast<size_t>(std::countr_zero(m))});
        }
    }
    return true;
}

}  // namespace tavren::cluster::kmeans::projection
