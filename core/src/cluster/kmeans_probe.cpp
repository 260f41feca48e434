// Probe selection: the nearest coarse centroids of a query, nearest first,
// with exact distances and ties to the smaller list number.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "cluster/kmeans_projection.hpp"
#include "kernels/blas.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"

namespace tavren::cluster::kmeans {
namespace {

constexpr size_t kProbeBlockBudget = 4194304;  // matrix-product values per block
constexpr float kF32Epsilon = 1.1920929e-7f;   // 2^-23
constexpr size_t kSortedPlaces = 16;           // mth_smallest's branch-free places

std::span<const float> centroid_row(std::span<const float> centroids, size_t j, size_t d) {
    auto end = checked_mul(j + 1, d);
    if (!end) panic("{} shape overflows usize", "centroid");
    check_len(*end, centroids.size());
    return centroids.subspan(j * d, d);
}

float exact_distance(std::span<const float> query, std::span<const float> centroids, size_t j, size_t d) {
    return kernels::distance::fvec_l2sqr(query, centroid_row(centroids, j, d));
}

// Fills in the exact distance of each candidate's list, four lists per pass
// over the query (fvec_l2sqr_four has the bits of fvec_l2sqr).
void exact_distances(std::span<const float> query, std::span<const float> centroids, size_t d,
                     std::span<Candidate> candidates) {
    size_t i = 0;
    for (; i + 4 <= candidates.size(); i += 4) {
        const auto dist = kernels::distance::fvec_l2sqr_four(
            query, centroid_row(centroids, candidates[i].list, d), centroid_row(centroids, candidates[i + 1].list, d),
            centroid_row(centroids, candidates[i + 2].list, d), centroid_row(centroids, candidates[i + 3].list, d));
        for (size_t t = 0; t < 4; ++t) candidates[i + t].distance = dist[t];
    }
    for (; i < candidates.size(); ++i) candidates[i].distance = exact_distance(query, centroids, candidates[i].list, d);
}

// A candidate's place in candidate_less as one integer: the distance's
// total-order key with its sign bit flipped (so unsigned order is signed
// order), then the list number, which must fit in 32 bits.
inline uint64_t candidate_rank(const Candidate& c) noexcept {
    const uint32_t key = static_cast<uint32_t>(total_order_key(c.distance)) ^ 0x80000000u;
    return (uint64_t{key} << 32) | static_cast<uint64_t>(c.list);
}

// The m smallest candidates, sorted, in the first m places.
void select_sorted(std::vector<Candidate>& candidates, size_t m) {
    // Few places among many candidates (probe selection over every list):
    // a max-heap of the m smallest ranks rejects most candidates with one
    // integer comparison. The ranks are distinct, so the selection is the
    // one nth_element and sort give.
    if (m != 0 && m * 16 <= candidates.size() && m <= 1024) {
        bool small_lists = true;
        for (const Candidate& c : candidates) small_lists &= c.list <= 0xFFFFFFFFu;
        if (small_lists) {
            uint64_t best[1024];
            for (size_t i = 0; i < m; ++i) best[i] = candidate_rank(candidates[i]);
            std::make_heap(best, best + m);
            for (size_t i = m; i < candidates.size(); ++i) {
                const uint64_t r = candidate_rank(candidates[i]);
                if (r < best[0]) {
                    std::pop_heap(best, best + m);
                    best[m - 1] = r;
                    std::push_heap(best, best + m);
                }
            }
            std::sort(best, best + m);
            // Each rank names its candidate by list number; the distance is
            // taken back from the candidate itself (same bits).
            for (size_t i = 0; i < m; ++i) {
                const uint32_t key = static_cast<uint32_t>(best[i] >> 32) ^ 0x80000000u;
                const int32_t signed_key = static_cast<int32_t>(key);
                // total_order_key is its own inverse on the bit pattern.
                const int32_t bits = signed_key ^ static_cast<int32_t>(static_cast<uint32_t>(signed_key >> 31) >> 1);
                candidates[i] = Candidate{std::bit_cast<float>(bits), static_cast<size_t>(best[i] & 0xFFFFFFFFu)};
            }
            candidates.resize(m);
            return;
        }
    }
    if (m < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m - 1), candidates.end(),
                         candidate_less);
        candidates.resize(m);
    }
    std::sort(candidates.begin(), candidates.end(), candidate_less);
}

TopK to_topk(const std::vector<Candidate>& candidates) {
    TopK out;
    out.lists.reserve(candidates.size());
    out.distances.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        out.lists.push_back(c.list);
        out.distances.push_back(c.distance);
    }
    return out;
}

// The m-th smallest of `values` (1 <= m <= size; no NaN). For few places
// the m smallest so far (a sorted array up to kSortedPlaces, else a
// max-heap) reject most values with one comparison; otherwise a selection
// over a copy. `work` is reused scratch.
template <class T>
T mth_smallest(const std::vector<T>& values, size_t m, std::vector<T>& work) {
    if (m <= kSortedPlaces && m * 8 <= values.size()) {
        // Ascending in a fixed array: a value below the largest goes in by a
        // min and a max per place, with no branch (a heap's sifts branch on
        // every level, which for a probe selection's bounds would cost a
        // good part of the time of their products).
        T best[kSortedPlaces];
        for (size_t i = 0; i < m; ++i) best[i] = values[i];
        std::sort(best, best + m);
        const auto offer = [&](T v) {
            if (!(v < best[m - 1])) return;
            // Place i keeps its value, takes v, or takes place i - 1's old value.
            T before = std::numeric_limits<T>::lowest();
            for (size_t i = 0; i < m; ++i) {
                const T old = best[i];
                best[i] = std::min(old, std::max(before, v));
                before = old;
            }
        };
        // Eight values per test: their least against the largest kept.
        const T* v = values.data();
        const size_t n = values.size();
        size_t j = m;
        for (; j + 8 <= n; j += 8) {
            const T least = std::min(std::min(std::min(v[j], v[j + 1]), std::min(v[j + 2], v[j + 3])),
                                     std::min(std::min(v[j + 4], v[j + 5]), std::min(v[j + 6], v[j + 7])));
            if (!(least < best[m - 1])) continue;
            for (size_t i = j; i < j + 8; ++i) offer(v[i]);
        }
        for (; j < n; ++j) offer(v[j]);
        return best[m - 1];
    }
    if (m * 8 <= values.size()) {
        work.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m));
        std::make_heap(work.begin(), work.end());
        for (size_t j = m; j < values.size(); ++j) {
            const T v = values[j];
            if (v < work.front()) {
                std::pop_heap(work.begin(), work.end());
                work.back() = v;
                std::push_heap(work.begin(), work.end());
            }
        }
        return work.front();
    }
    work.assign(values.begin(), values.end());
    std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(m - 1), work.end());
    return work[m - 1];
}

}  // namespace

std::strong_ordering compare_distance_then_index(const Candidate& a, const Candidate& b) noexcept {
    const int32_t ka = total_order_key(a.distance);
    const int32_t kb = total_order_key(b.distance);
    if (ka != kb) return ka <=> kb;
    return a.list <=> b.list;
}

size_t probe_block_queries(size_t nlist) noexcept { return kProbeBlockBudget / std::max<size_t>(nlist, 1); }

TopK find_topk(std::span<const float> query, std::span<const float> centroids, size_t nlist, size_t d, size_t k) {
    const size_t m = std::min(k, nlist);
    if (m == 0) return {};
    std::vector<Candidate> candidates;
    candidates.reserve(nlist);
    size_t j = 0;
    for (; j + 4 <= nlist; j += 4) {
        const auto dist =
            kernels::distance::fvec_l2sqr_four(query, centroid_row(centroids, j, d), centroid_row(centroids, j + 1, d),
                                               centroid_row(centroids, j + 2, d), centroid_row(centroids, j + 3, d));
        for (size_t t = 0; t < 4; ++t) candidates.push_back({dist[t], j + t});
    }
    for (; j < nlist; ++j) candidates.push_back({exact_distance(query, centroids, j, d), j});
    select_sorted(candidates, m);
    return to_topk(candidates);
}

TopKBatch find_topk_batch(std::span<const float> queries, size_t nq, std::span<const float> centroids, size_t nlist,
                          size_t d, size_t k) {
    std::vector<float> norms(nlist);
    for (size_t j = 0; j < nlist; ++j) norms[j] = kernels::distance::fvec_norm_l2sqr(centroid_row(centroids, j, d));
    return find_topk_batch_with_centroid_norms(queries, nq, centroids, norms, nlist, d, k);
}

TopK refine_topk_boundary(std::span<const float> query, std::span<const float> centroids, size_t d, size_t m,
                          std::vector<Candidate> sure, std::span<const size_t> boundary) {
    TD_ASSERT(sure.size() <= m, "refine_topk_boundary: {} sure candidates exceed {}", sure.size(), m);
    std::vector<Candidate> edge;
    edge.reserve(boundary.size());
    for (size_t j : boundary) edge.push_back({0.0f, j});
    exact_distances(query, centroids, d, edge);
    const size_t need = m - sure.size();
    TD_ASSERT(edge.size() >= need, "refine_topk_boundary: {} boundary candidates for {} places", edge.size(), need);
    select_sorted(edge, need);
    sure.insert(sure.end(), edge.begin(), edge.end());
    std::sort(sure.begin(), sure.end(), candidate_less);
    return to_topk(sure);
}

namespace {

// Whether a batch is answered query by query: a lone query, every list
// probed, lists beyond one block, or norms the bound below cannot use.
bool probes_per_query(size_t nq, size_t k, size_t nlist, std::span<const float> norms) {
    if (nq == 1 || k >= nlist || nlist > kProbeBlockBudget) return true;
    check_len(nlist, norms.size());
    for (size_t j = 0; j < nlist; ++j) {
        if (!std::isfinite(norms[j]) || norms[j] < 0.0f) return true;
    }
    return false;
}

// How far an approximate distance ||c||^2 + ||q||^2 - 2 q.c may lie from
// the exact one: gamma * s, s from the largest centroid norm.
struct ApproxBound {
    float max_norm = 0.0f;
    float gamma = 0.0f;

    ApproxBound(std::span<const float> norms, size_t nlist, size_t d) {
        max_norm = norms[0];
        for (size_t j = 1; j < nlist; ++j) max_norm = std::fmax(max_norm, norms[j]);
        const float u = static_cast<float>(d) * kF32Epsilon;
        gamma = u < 1.0f ? (4.0f * u) / (1.0f - u) : std::numeric_limits<float>::infinity();
    }
    // The half-width of the band around the m-th approximate distance.
    float band(float query_norm) const {
        const float root = std::sqrt(query_norm * max_norm);
        const float s = (root + root) + (max_norm + query_norm);
        return s == 0.0f ? 0.0f : (gamma * s) + (gamma * s);
    }
};

// The scratch of one pool range of a block.
struct ProbeScratch {
    explicit ProbeScratch(size_t nlist) : approx(nlist) {}
    std::vector<float> approx;
    std::vector<float> ranked;
    std::vector<Candidate> sure;
    std::vector<size_t> boundary;
};

// The approximate distances of one query from its row of products `g`, each
// a non-positive or NaN value made +0.0; false when any is NaN or infinite.
// Branch-free so that the loop vectorises.
bool approximate_distances(const float* g, std::span<const float> norms, float query_norm, std::vector<float>& approx) {
    const float* nm = norms.data();
    float* ap = approx.data();
    const size_t nlist = approx.size();
    unsigned bad = 0;
    for (size_t j = 0; j < nlist; ++j) {
        const float raw = (nm[j] + query_norm) - (g[j] + g[j]);
        bad |= static_cast<unsigned>(!(std::fabs(raw) <= kF32Max));
        ap[j] = raw > 0.0f ? raw : 0.0f;
    }
    return bad == 0;
}

// How a query of a block was answered, counted into the stats after the block.
enum class ProbeAnswer : uint8_t { kByBand, kExact, kRefined };

// One query of a block from its row of products: the lists surely among the
// m nearest (below the band around the m-th approximate distance) and those
// in the band, ranked exactly; every list ranked exactly when the products
// are not usable or the band decides nothing.
ProbeAnswer answer_from_products(std::span<const float> q, const float* g, std::span<const float> centroids,
                                 std::span<const float> norms, size_t d, size_t m, const ApproxBound& bound,
                                 ProbeScratch& s, TopK& out) {
    const size_t nlist = norms.size();
    auto exactly = [&] {
        out = find_topk(q, centroids, nlist, d, m);
        return ProbeAnswer::kExact;
    };
    const float qn = kernels::distance::fvec_norm_l2sqr(q);
    if (!std::isfinite(qn)) return exactly();
    if (!approximate_distances(g, norms, qn, s.approx)) return exactly();

    // tau: the m-th smallest approximate distance. All are finite and at
    // least +0.0, so plain comparison is the total order here, and only the
    // value matters, not which list holds it.
    const float tau = mth_smallest(s.approx, m, s.ranked);
    const float band = bound.band(qn);
    const float lower = tau - band;
    const float upper = tau + band;
    s.sure.clear();
    s.boundary.clear();
    for (size_t j = 0; j < nlist; ++j) {
        const float a = s.approx[j];
        if (a < lower) {
            s.sure.push_back({0.0f, j});
        } else if (a <= upper) {
            s.boundary.push_back(j);
        }
    }
    // Every candidate uncertain, or (never expected) too few to fill m
    // places: rank them all exactly.
    if (s.boundary.size() == nlist || s.sure.size() >= m || s.sure.size() + s.boundary.size() < m) return exactly();
    exact_distances(q, centroids, d, s.sure);
    out = refine_topk_boundary(q, centroids, d, m, std::move(s.sure), s.boundary);
    s.sure = {};
    return ProbeAnswer::kRefined;
}

void store(TopKBatch& out, size_t query, TopK&& r) {
    out.lists[query] = std::move(r.lists);
    out.distances[query] = std::move(r.distances);
}

}  // namespace

TopKBatch find_topk_batch_with_centroid_norms(std::span<const float> queries, size_t nq,
                                              std::span<const float> centroids, std::span<const float> norms,
                                              size_t nlist, size_t d, size_t k, ProbeBatchStats* stats) {
    const size_t m = std::min(k, nlist);
    TopKBatch out;
    out.lists.resize(nq);
    out.distances.resize(nq);
    if (m == 0 || nq == 0) return out;

    auto nqd = checked_mul(nq, d);
    if (!nqd) panic("{} shape overflows usize", "query");
    check_len(*nqd, queries.size());
    auto query = [&](size_t i) { return queries.subspan(i * d, d); };

    if (probes_per_query(nq, k, nlist, norms)) {
        if (stats) stats->per_query_path = true;
        base::pool::parallel_for(0, nq, 1, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) store(out, i, find_topk(query(i), centroids, nlist, d, m));
        });
        return out;
    }

    const ApproxBound bound(norms, nlist, d);
    check_len(checked_mul(nlist, d).value_or(SIZE_MAX), centroids.size());
    const std::span<const float> list_norms = norms.first(nlist);
    const size_t block = probe_block_queries(nlist);
    std::vector<ProbeAnswer> how;
    std::vector<float> products;
    for (size_t b0 = 0; b0 < nq; b0 += block) {
        const size_t r = std::min(block, nq - b0);
        if (stats) stats->block_sizes.push_back(r);
        products.resize(r * nlist);  // beta = 0: the product never reads it
        // Every element depends on its two rows only: the pool's split of the
        // rows gives the bits of one call.
        kernels::blas::sgemm_a_bt_parallel(r, nlist, d, 1.0f, queries.subspan(b0 * d, r * d),
                                           centroids.first(nlist * d), 0.0f, products);
        how.assign(r, ProbeAnswer::kByBand);
        // Each query's answer depends on its own row of products only, so the
        // queries of a block are answered on the pool, each range with its
        // own scratch.
        base::pool::parallel_for(0, r, 8, [&](size_t lo, size_t hi) {
            ProbeScratch scratch(nlist);
            TopK res;
            for (size_t i = lo; i < hi; ++i) {
                how[i] = answer_from_products(query(b0 + i), products.data() + i * nlist, centroids, list_norms, d, m,
                                              bound, scratch, res);
                store(out, b0 + i, std::move(res));
            }
        });
        if (stats) {
            for (ProbeAnswer h : how) {
                stats->exact_fallbacks += h == ProbeAnswer::kExact ? 1 : 0;
                stats->refined += h == ProbeAnswer::kRefined ? 1 : 0;
            }
        }
    }
    return out;
}

// ---- Probe selection through an 8-bit copy of the centroids ---------------------------

namespace {

// The largest magnitude of a query's 8-bit weights. The AVX2 products add
// two code-weight products in 16 bits, which holds them up to 64; AVX-VNNI
// and the portable products add into 32 bits, so 127 there: half the
// rounding error of each weight, fewer lists left in doubt. The fine copy's
// weights (the remainders at 1/128 of the first copy's step) stay within 64.
constexpr int32_t kCodedWeightLimit = 64;
constexpr int32_t kCodedWideLimit = 127;

int32_t coded_weight_limit() noexcept {
    return kernels::cpu::avx_vnni_enabled() || !kernels::cpu::avx2_enabled() ? kCodedWideLimit : kCodedWeightLimit;
}
constexpr double kF32Unit = 0x1p-24;
// Relative slack for the double arithmetic of the bounds (far above its
// rounding, far below the copy's own error).
constexpr double kDoubleSlack = 1e-9;

// How far fvec_l2sqr's f32 value F over d values may lie from the real
// squared distance R of the same values, whatever its order of additions:
// each term is a difference and a square, each rounded (within (1 + u)^2
// and (1 - u)^2 of the real square, u = 2^-24), and passes through at most
// d - 1 rounded additions of non-negative values, so F lies between
// (1 - u)^(d + 1) R and (1 + u)^(d + 1) R; subnormal results add at most
// 2^-150 each. With g bounding (1 + u)^(d + 1) - 1 (and so 1 - (1 - u)^(d +
// 1)) and `tiny` every subnormal loss: R (1 - g) - tiny <= F <= R (1 + g) +
// tiny. g keeps kDoubleSlack of room for the double arithmetic that uses it.
struct F32DistanceError {
    double g;
    double tiny;
};
F32DistanceError f32_distance_error(size_t d) noexcept {
    const double n = (static_cast<double>(d) + 16.0) * kF32Unit;
    // n < 1/2 for any d below 2^23 - 16 (a copy takes at most 66,311);
    // beyond, no bound holds.
    const double g = n < 0.5 ? n / (1.0 - n) + kDoubleSlack : std::numeric_limits<double>::infinity();
    return {g, static_cast<double>(d) * 0x1p-120};
}

// One query's 8-bit weights against a coded copy and what its bounds need.
struct CodedQuery {
    std::vector<int8_t> weights;  // stride values
    double lambda = 1.0;
    double rmax = 0.0;
    double rnorm = 0.0;       // the remainders' Euclidean norm
    double weight_sum = 0.0;  // sum of the weights (for the codes' 128)
    // The remainders w - lambda * weights once more in 8 bits, at lambda / 128,
    // for the lists the first copy leaves in doubt.
    std::vector<int8_t> fine;
    double fine_rmax = 0.0;
    double fine_rnorm = 0.0;
    double fine_sum = 0.0;
    bool has_fine = false;
    std::vector<double> rest;  // the remainders, until the fine copy is made
    double norm = 0.0;         // sum over j of (q - offset)^2
    double wmax = 0.0;
    bool usable = false;
};

void code_query(const CodedCentroids& coded, std::span<const float> query, CodedQuery& out) {
    const size_t d = coded.d;
    // Only the first d weights are written below: the padding stays zero.
    if (out.weights.size() != coded.stride) out.weights.assign(coded.stride, 0);
    out.usable = false;
    // The real weights, replaced by their remainders below.
    std::vector<double>& w = out.rest;
    w.resize(d);
    // Any order of the sums serves: their rounding (at most (d + 3) 2^-53 of
    // the sum of non-negative terms, below 2^-36 for any d a copy takes) is
    // far inside kDoubleSlack and the 2^-30 below.
    double wmax = 0.0;
    const double norm =
        kernels::distance::coded_query_scale(query.data(), coded.offset.data(), coded.step.data(), d, w.data(), &wmax);
    if (!std::isfinite(norm) || !(wmax <= 1e150)) return;
    const int32_t limit = coded_weight_limit();
    const double lambda = wmax > 0.0 ? wmax / limit : 1.0;
    const double inverse = 1.0 / lambda;
    const kernels::distance::CodedRounding rounded = kernels::distance::coded_query_round(
        w.data(), d, lambda, inverse, static_cast<double>(limit), out.weights.data());
    // Widened for the rounding of w (two roundings of p step, 2^-52 wmax)
    // and of the remainders (2^-53 of w and of lambda v each), and of the
    // sum of their squares.
    const double widen = wmax * 0x1p-48;
    out.lambda = lambda;
    out.rmax = rounded.rmax * (1.0 + 0x1p-30) + widen;
    out.rnorm = std::sqrt(rounded.rsq) * (1.0 + 0x1p-30) + widen * std::sqrt(static_cast<double>(d));
    out.weight_sum = rounded.sum;
    out.has_fine = false;
    out.wmax = wmax;
    out.norm = norm;
    out.usable = true;
}

// The remainders' own 8-bit copy, at lambda / 128 (made when first needed).
void code_query_fine(const CodedCentroids& coded, CodedQuery& q) {
    if (q.has_fine) return;
    const size_t d = coded.d;
    if (q.fine.size() != coded.stride) q.fine.assign(coded.stride, 0);
    // The remainders are not needed after this copy: the kernel leaves the
    // fine copy's own remainders in their place.
    const kernels::distance::CodedRounding rounded = kernels::distance::coded_query_round(
        q.rest.data(), d, q.lambda / 128.0, 128.0 / q.lambda, static_cast<double>(kCodedWeightLimit), q.fine.data());
    const double fine_rmax = rounded.rmax, fine_rsq = rounded.rsq, fine_sum = rounded.sum;
    const double widen = q.wmax * 0x1p-48;
    q.fine_rmax = fine_rmax * (1.0 + 0x1p-30) + widen;
    q.fine_rnorm = std::sqrt(fine_rsq) * (1.0 + 0x1p-30) + widen * std::sqrt(static_cast<double>(d));
    q.fine_sum = fine_sum;
    q.has_fine = true;
}

// ---- The projection's lower bounds ----------------------------------------------

// What a projected selection works in, reused from query to query.
struct ProjectedScratch {
    projection::ProjectedQuery queries[projection::kQueriesAtOnce];
    std::vector<float> s2;  // per query, per list (padded): squared coordinate distance
    std::vector<float> work;
    std::vector<float> minima;
    std::vector<Candidate> candidates;
};

// find_topk's answer (lists, order, distance bits) through the projection:
// the lists of smallest coordinate distance are scored exactly, their m-th
// distance tau bounds the m-th nearest, and every list whose coordinate
// distance, widened by all rounding, could still put it within tau is
// scored too; the others cannot be among the m nearest. False (nothing
// decided) when too many lists stay in doubt for the saving to hold; the
// 8-bit copy then decides.
bool select_projected(const CentroidProjection& p, const projection::ProjectedQuery& q, float* s2,
                      std::span<const float> query, std::span<const float> centroids, size_t m, ProjectedScratch& s,
                      TopK& out) {
    const size_t nlist = p.nlist, d = p.d;
    // A few lists of small coordinate distance.
    const size_t first = std::min(nlist, m + m / 4 + 2);
    std::vector<Candidate>& cand = s.candidates;
    projection::seeds(s2, nlist, first, s.minima, cand);
    // They are scored below; the scan for the rest skips them.
    for (const Candidate& c : cand) s2[c.list] = std::numeric_limits<float>::infinity();
    exact_distances(query, centroids, d, cand);
    s.work.clear();
    for (const Candidate& c : cand) s.work.push_back(c.distance);
    std::nth_element(s.work.begin(), s.work.begin() + static_cast<std::ptrdiff_t>(m - 1), s.work.end());
    const double tau = static_cast<double>(s.work[m - 1]);
    // A list within tau: its real distance R is at most (tau + tiny) / (1 -
    // g) (f32_distance_error), the exact coordinates' distance at most the
    // directions' stretch times sqrt(R), and the stored and computed
    // coordinates within their rounding of the exact ones.
    const F32DistanceError error = f32_distance_error(d);
    const double g = error.g, tiny = error.tiny;
    if (!(g < 1.0)) return false;
    const double reach =
        p.stretch * std::sqrt((tau + tiny) / (1.0 - g)) + projection::query_error(p, q) + p.centroid_error;
    const double limit = reach * reach * (1.0 + 1e-12) + projection::distance_error(p, q);
    if (!(limit < static_cast<double>(std::numeric_limits<float>::max()))) return false;
    float limit_f = static_cast<float>(limit);
    if (static_cast<double>(limit_f) < limit) limit_f = std::nextafter(limit_f, std::numeric_limits<float>::infinity());
    if (!projection::within(s2, nlist, limit_f, nlist / 4, cand)) return false;
    // The rest four at a time, dropped as soon as all four are past tau (at
    // least m seeds lie within it); the last group repeats its last list.
    size_t kept = first;
    const float tau_f = s.work[m - 1];
    for (size_t i = first; i < cand.size(); i += 4) {
        size_t at[4];
        for (size_t t = 0; t < 4; ++t) at[t] = std::min(i + t, cand.size() - 1);
        std::array<float, 4> dist{};
        if (!kernels::distance::fvec_l2sqr_four_within(query, centroid_row(centroids, cand[at[0]].list, d),
                                                       centroid_row(centroids, cand[at[1]].list, d),
                                                       centroid_row(centroids, cand[at[2]].list, d),
                                                       centroid_row(centroids, cand[at[3]].list, d), tau_f, dist)) {
            continue;
        }
        for (size_t t = 0; t < 4 && i + t < cand.size(); ++t) cand[kept++] = {dist[t], cand[i + t].list};
    }
    cand.resize(kept);
    select_sorted(cand, m);
    out = to_topk(cand);
    return true;
}

// Probe orders through the projection for up to kQueriesAtOnce queries
// (queries[t] of d values); answered[t] tells which were decided.
void select_projected_block(const CentroidProjection& p, std::span<const float> const* queries, size_t count,
                            std::span<const float> centroids, size_t m, ProjectedScratch& s, TopK* out,
                            bool* answered) {
    const projection::ProjectedQuery* usable[projection::kQueriesAtOnce];
    size_t slot[projection::kQueriesAtOnce];
    size_t n = 0;
    for (size_t t = 0; t < count; ++t) {
        answered[t] = false;
        projection::project_query(p, queries[t].data(), s.queries[t]);
        if (s.queries[t].usable) {
            slot[t] = n;
            usable[n++] = &s.queries[t];
        }
    }
    if (n == 0) return;
    s.s2.resize(n * p.padded);
    projection::distances(p, usable, n, s.s2.data());
    for (size_t t = 0; t < count; ++t) {
        if (!s.queries[t].usable) continue;
        answered[t] =
            select_projected(p, s.queries[t], s.s2.data() + slot[t] * p.padded, queries[t], centroids, m, s, out[t]);
    }
}

// The lists that may be among the m nearest of one query, from its integer
// products with the codes, then their exact distances, selected as
// find_topk selects. With x = sum over j of w k (w the query's real weights,
// k the codes' integers), ||q - decoded c||^2 = norm - 2 x + decoded_norm,
// and x lies within lambda (dot - 128 weight_sum) +- rmax * spread; the real
// distance's root is within `error` of that decoded distance's root; the f32
// distance within f32_distance_error of the real one.
TopK select_coded(const CodedCentroids& coded, CodedQuery& q, const int32_t* dots, std::span<const float> query,
                  std::span<const float> centroids, size_t m, std::vector<double>& lower, std::vector<double>& upper,
                  std::vector<double>& work, std::vector<Candidate>& candidates) {
    const size_t nlist = coded.nlist;
    // An infinite g (a huge d) makes tau infinite: every list is scored.
    const F32DistanceError error = f32_distance_error(coded.d);
    const double g = error.g, tiny = error.tiny;
    lower.resize(nlist);
    upper.resize(nlist);
    // Of the decoded distances; |sum r k| is at most rmax sum |k| and at
    // most |r| |k|.
    kernels::distance::coded_bounds(dots, nlist, q.lambda, 128.0 * q.weight_sum, q.rmax, q.rnorm, q.norm, kDoubleSlack,
                                    coded.spread.data(), coded.code_norm.data(), coded.decoded_norm.data(),
                                    lower.data(), upper.data());
    // Every one of the m lists of smallest decoded upper bounds has an f32
    // distance of at most tau; a list whose decoded lower bound puts its f32
    // distance above tau cannot be among the m nearest.
    const double h = mth_smallest(upper, m, work);
    const double reach = std::sqrt(std::max(h, 0.0)) + coded.max_error;
    const double tau = reach * reach * (1.0 + g) + tiny;
    candidates.clear();
    const auto limit_of = [&](double t) {
        const double far = std::sqrt((t + tiny) / (1.0 - g)) + coded.max_error;
        return far * far;
    };
    if (!(tau < static_cast<double>(std::numeric_limits<float>::max()))) {
        // An f32 distance may overflow: no bound holds, every list is scored.
        for (size_t c = 0; c < nlist; ++c) candidates.push_back({0.0f, c});
    } else {
        const double limit = limit_of(tau);
        // Lists eight at a time: a run the bound rules out whole costs one
        // branch (under l2 most do); in the others every list is written
        // and the count advanced by its test, since which lists stay in
        // doubt (many under cosine) follows no pattern a branch could learn.
        size_t c0 = 0;
        for (; c0 + 8 <= nlist; c0 += 8) {
            bool any = false;
            for (size_t i = 0; i < 8; ++i) any |= !(lower[c0 + i] > limit);
            if (!any) continue;
            size_t doubtful[8];
            size_t count = 0;
            for (size_t i = 0; i < 8; ++i) {
                doubtful[count] = c0 + i;
                count += lower[c0 + i] > limit ? 0 : 1;
            }
            for (size_t i = 0; i < count; ++i) candidates.push_back({0.0f, doubtful[i]});
        }
        for (; c0 < nlist; ++c0) {
            if (!(lower[c0] > limit)) candidates.push_back({0.0f, c0});
        }
        // Many lists in doubt (the first copy's remainders are large next
        // to the distances' spread): their sums once more with the
        // remainders' own 8-bit copy, then the same selection over them
        // (the m lists of smallest upper bounds are among them).
        if (candidates.size() > 2 * m + 16) {
            code_query_fine(coded, q);
            const double fine = q.lambda / 128.0;
            work.clear();
            // The fine products a few lists at a time: one list's sum alone
            // waits on each of its adds.
            constexpr size_t kRows = 14;
            for (size_t first = 0; first < candidates.size(); first += kRows) {
                const size_t some = std::min(kRows, candidates.size() - first);
                const uint8_t* rows[kRows];
                int32_t extra[kRows];
                for (size_t i = 0; i < some; ++i) {
                    rows[i] = coded.codes.data() + candidates[first + i].list * coded.stride;
                }
                kernels::distance::coded_dots_rows(q.fine.data(), std::span<const uint8_t* const>(rows, some),
                                                   coded.stride, extra);
                for (size_t i = 0; i < some; ++i) {
                    const size_t c = candidates[first + i].list;
                    const double x = q.lambda * (static_cast<double>(dots[c]) - 128.0 * q.weight_sum) +
                                     fine * (static_cast<double>(extra[i]) - 128.0 * q.fine_sum);
                    const double r = std::min(q.fine_rmax * coded.spread[c], q.fine_rnorm * coded.code_norm[c]);
                    const double base = q.norm + coded.decoded_norm[c];
                    const double slack = kDoubleSlack * (base + 2.0 * (std::abs(x) + r));
                    lower[c] = base - 2.0 * (x + r) - slack;
                    upper[c] = base - 2.0 * (x - r) + slack;
                    work.push_back(upper[c]);
                }
            }
            // The upper bounds are not read again: their buffer serves the selection.
            const double h2 = mth_smallest(work, m, upper);
            const double reach2 = std::sqrt(std::max(h2, 0.0)) + coded.max_error;
            const double tau2 = std::min(tau, reach2 * reach2 * (1.0 + g) + tiny);
            const double limit2 = limit_of(tau2);
            size_t kept = 0;
            for (size_t i = 0; i < candidates.size(); ++i) {
                const Candidate cand = candidates[i];
                candidates[kept] = cand;
                kept += lower[cand.list] > limit2 ? 0 : 1;
            }
            candidates.resize(kept);
        }
    }
    exact_distances(query, centroids, coded.d, candidates);
    select_sorted(candidates, m);
    return to_topk(candidates);
}

}  // namespace

size_t CodedCentroids::bytes() const noexcept {
    return (offset.capacity() + step.capacity() + decoded_norm.capacity() + code_norm.capacity() + error.capacity()) *
               sizeof(double) +
           codes.capacity() + spread.capacity() * sizeof(uint32_t) + projection.bytes();
}

CodedCentroids code_centroids(std::span<const float> centroids, size_t nlist, size_t d) {
    CodedCentroids out;
    out.nlist = nlist;
    out.d = d;
    const std::optional<uint64_t> values = checked_mul(nlist, d);
    if (nlist == 0 || d == 0 || !values || *values > centroids.size()) return out;
    out.stride = (d + 31) / 32 * 32;
    // Integer products must fit int32 (255 x 127 per dimension).
    if (out.stride > uint64_t{0x7FFFFFFF} / (255 * kCodedWideLimit)) return out;
    std::vector<double> lo(d, std::numeric_limits<double>::infinity());
    std::vector<double> hi(d, -std::numeric_limits<double>::infinity());
    for (size_t c = 0; c < nlist; ++c) {
        for (size_t j = 0; j < d; ++j) {
            const float v = centroids[c * d + j];
            if (!std::isfinite(v)) return out;
            lo[j] = std::min(lo[j], static_cast<double>(v));
            hi[j] = std::max(hi[j], static_cast<double>(v));
        }
    }
    out.offset.resize(d);
    out.step.resize(d);
    for (size_t j = 0; j < d; ++j) {
        out.offset[j] = 0.5 * (lo[j] + hi[j]);
        out.step[j] = (hi[j] - lo[j]) / 254.0;
    }
    out.codes.assign(nlist * out.stride, 128);
    out.decoded_norm.assign(nlist, 0.0);
    out.spread.assign(nlist, 0);
    out.error.assign(nlist, 0.0);
    out.code_norm.assign(nlist, 0.0);
    for (size_t c = 0; c < nlist; ++c) {
        double norm = 0.0, err = 0.0, ksq = 0.0;
        uint32_t spread = 0;
        for (size_t j = 0; j < d; ++j) {
            const double v = centroids[c * d + j];
            const double step = out.step[j];
            const double k = step > 0.0 ? std::clamp(std::nearbyint((v - out.offset[j]) / step), -127.0, 127.0) : 0.0;
            out.codes[c * out.stride + j] = static_cast<uint8_t>(static_cast<int>(k) + 128);
            const double decoded = step * k;
            norm += decoded * decoded;
            const double at = out.offset[j] + decoded;
            const double e = v - at;
            // The decoded value is offset + step k in real arithmetic: the
            // three roundings of e move it by at most 2^-52 (|e| + |at| +
            // |decoded|), taken at twice that.
            const double bound = std::abs(e) + 0x1p-51 * (std::abs(e) + std::abs(at) + std::abs(decoded));
            err += bound * bound;
            spread += static_cast<uint32_t>(std::abs(k));
            ksq += k * k;
        }
        out.code_norm[c] = std::sqrt(ksq) * (1.0 + 1e-12);
        out.decoded_norm[c] = norm;
        out.spread[c] = spread;
        // The double sum of d squares within (d + 2) 2^-53 < 2^-30 of its own.
        out.error[c] = std::sqrt(err) * (1.0 + 0x1p-30) + 1e-300;
        out.max_error = std::max(out.max_error, out.error[c]);
    }
    out.usable = true;
    out.projection = project_centroids(centroids, nlist, d);
    return out;
}

struct CodedScratch::Buffers {
    ProjectedScratch projected;
    CodedQuery query;
    std::vector<int32_t> dots;
    std::vector<double> lower, upper, work;
    std::vector<Candidate> candidates;
};

CodedScratch::CodedScratch() = default;
CodedScratch::CodedScratch(CodedScratch&&) noexcept = default;
CodedScratch& CodedScratch::operator=(CodedScratch&&) noexcept = default;
CodedScratch::~CodedScratch() = default;

TopK find_topk_coded(const CodedCentroids& coded, std::span<const float> query, std::span<const float> centroids,
                     size_t nlist, size_t d, size_t k) {
    CodedScratch scratch;
    return find_topk_coded(coded, query, centroids, nlist, d, k, scratch);
}

TopK find_topk_coded(const CodedCentroids& coded, std::span<const float> query, std::span<const float> centroids,
                     size_t nlist, size_t d, size_t k, CodedScratch& scratch) {
    const size_t m = std::min(k, nlist);
    // Few lists, or most of them wanted: the exact selection is as cheap.
    if (!coded.usable || coded.nlist != nlist || coded.d != d || m == 0 || m * 4 > nlist || query.size() < d) {
        return find_topk(query, centroids, nlist, d, k);
    }
    if (!scratch.buffers) scratch.buffers = std::make_unique<CodedScratch::Buffers>();
    CodedScratch::Buffers& b = *scratch.buffers;
    if (coded.projection.usable) {
        TopK out;
        bool answered = false;
        select_projected_block(coded.projection, &query, 1, centroids, m, b.projected, &out, &answered);
        if (answered) return out;
    }
    CodedQuery& q = b.query;
    code_query(coded, query, q);
    if (!q.usable) return find_topk(query, centroids, nlist, d, k);
    b.dots.resize(nlist);
    const int8_t* weights[1] = {q.weights.data()};
    kernels::distance::coded_dots(weights, coded.codes.data(), nlist, coded.stride, b.dots.data());
    return select_coded(coded, q, b.dots.data(), query, centroids, m, b.lower, b.upper, b.work, b.candidates);
}

TopKBatch find_topk_batch_coded(const CodedCentroids& coded, std::span<const float> queries, size_t nq,
                                std::span<const float> centroids, size_t nlist, size_t d, size_t k) {
    const size_t m = std::min(k, nlist);
    if (!coded.usable || coded.nlist != nlist || coded.d != d || m == 0 || m * 4 > nlist) {
        return find_topk_batch(queries, nq, centroids, nlist, d, k);
    }
    auto nqd = checked_mul(nq, d);
    if (!nqd) panic("{} shape overflows usize", "query");
    check_len(*nqd, queries.size());
    TopKBatch out;
    out.lists.resize(nq);
    out.distances.resize(nq);
    constexpr size_t kBlock = kernels::distance::kQueryBlockMax;
    const size_t blocks = (nq + kBlock - 1) / kBlock;
    // One set of buffers per pool thread for the whole call (the pool hands
    // a thread many small ranges).
    struct BlockScratch {
        ProjectedScratch projected;
        CodedQuery q[kBlock];
        std::vector<int32_t> dots;
        std::vector<double> lower, upper, work;
        std::vector<Candidate> candidates;
    };
    base::pool::PerThread<BlockScratch> scratch;
    base::pool::parallel_for(0, blocks, 4, [&](size_t lo, size_t hi) {
        BlockScratch& s = scratch.local();
        CodedQuery* q = s.q;
        std::vector<int32_t>& dots = s.dots;
        dots.resize(kBlock * nlist);
        std::vector<double>& lower = s.lower;
        std::vector<double>& upper = s.upper;
        std::vector<double>& work = s.work;
        std::vector<Candidate>& candidates = s.candidates;
        for (size_t b = lo; b < hi; ++b) {
            const size_t first = b * kBlock;
            const size_t count = std::min(kBlock, nq - first);
            const int8_t* weights[kBlock];
            size_t coded_count = 0;
            size_t slot[kBlock];
            bool answered[kBlock] = {};
            if (coded.projection.usable) {
                static_assert(kBlock <= projection::kQueriesAtOnce);
                std::span<const float> block[kBlock];
                TopK r[kBlock];
                for (size_t t = 0; t < count; ++t) block[t] = queries.subspan((first + t) * d, d);
                select_projected_block(coded.projection, block, count, centroids, m, s.projected, r, answered);
                for (size_t t = 0; t < count; ++t) {
                    if (!answered[t]) continue;
                    out.lists[first + t] = std::move(r[t].lists);
                    out.distances[first + t] = std::move(r[t].distances);
                }
            }
            for (size_t t = 0; t < count; ++t) {
                if (answered[t]) continue;
                const std::span<const float> query = queries.subspan((first + t) * d, d);
                code_query(coded, query, q[t]);
                if (q[t].usable) {
                    slot[t] = coded_count;
                    weights[coded_count++] = q[t].weights.data();
                }
            }
            if (coded_count > 0) {
                kernels::distance::coded_dots(std::span<const int8_t* const>(weights, coded_count), coded.codes.data(),
                                              nlist, coded.stride, dots.data());
            }
            for (size_t t = 0; t < count; ++t) {
                if (answered[t]) continue;
                const std::span<const float> query = queries.subspan((first + t) * d, d);
                TopK r = q[t].usable ? select_coded(coded, q[t], dots.data() + slot[t] * nlist, query, centroids, m,
                                                    lower, upper, work, candidates)
                                     : find_topk(query, centroids, nlist, d, k);
                out.lists[first + t] = std::move(r.lists);
                out.distances[first + t] = std::move(r.distances);
            }
        }
    });
    return out;
}

TopK select_probes(const CodedCentroids* coded, std::span<const float> query, std::span<const float> centroids,
                   size_t nlist, size_t d, size_t k, CodedScratch& scratch) {
    if (coded == nullptr) return find_topk(query, centroids, nlist, d, k);
    return find_topk_coded(*coded, query, centroids, nlist, d, k, scratch);
}

TopKBatch select_probes_batch(const CodedCentroids* coded, std::span<const float> queries, size_t nq,
                              std::span<const float> centroids, std::span<const float> norms, size_t nlist, size_t d,
                              size_t k) {
    if (coded != nullptr && coded->usable) return find_topk_batch_coded(*coded, queries, nq, centroids, nlist, d, k);
    if (norms.empty()) return find_topk_batch(queries, nq, centroids, nlist, d, k);
    return find_topk_batch_with_centroid_norms(queries, nq, centroids, norms, nlist, d, k);
}

}  // namespace tavren::cluster::kmeans
