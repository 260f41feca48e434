// Nearest-centroid assignment: the k-means assignment step, its balanced
// variant, and exact single-vector lookups.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_kernels.hpp"

namespace tavren::cluster::kmeans {
namespace {

// The largest block of costs serial assignment materialises.
constexpr size_t kCostBudget = 4194304;
// At most this many costs per matrix-product call (see product_row_group).
constexpr size_t kGroupCostBudget = 262144;
constexpr size_t kMaxGroupRows = 64;
// Centroids up to this width are scored a row at a time against a
// dimension-major copy (the same costs as the product, much faster for
// narrow rows such as PQ sub-vectors).
constexpr size_t kNarrowWidth = 16;
// Multiply-adds (rows x k x d) from which member assignment uses the pool.
constexpr uint64_t kParallelMemberWork = uint64_t{1} << 22;
// Narrow assignment skips centroids by norm from this many centroids on.
constexpr size_t kMinSkippingCentroids = 32;

std::atomic<bool> skipping_on{true};
std::atomic<bool> grouped_rows_on{true};

size_t objective_group_rows(size_t k) noexcept { return std::max<size_t>(kCostBudget / std::max<size_t>(k, 1), 1); }

size_t checked_shape(size_t a, size_t b) {
    auto p = checked_mul(a, b);
    if (!p) panic("{} shape overflows usize", "matrix");
    return *p;
}

// Rows [lo, hi) of each of C groups, `group` rows apart, added into sums[0 ..
// C - 1], each group's rows in row order. A group's additions wait on one
// another, but the groups' chains are independent: C take about the time of one.
template <size_t C, class Cost>
inline void add_group_rows(const Cost& cost, size_t first, size_t group, size_t lo, size_t hi, float* sums) noexcept {
    float s[C];
    for (size_t g = 0; g < C; ++g) s[g] = sums[g];
    for (size_t r = lo; r < hi; ++r)
        for (size_t g = 0; g < C; ++g) s[g] += cost(first + g * group + r);
    for (size_t g = 0; g < C; ++g) sums[g] = s[g];
}

template <class Cost>
void add_group_rows_of(size_t groups, const Cost& cost, size_t first, size_t group, size_t lo, size_t hi,
                       float* sums) noexcept {
    switch (groups) {
        case 0: return;
        case 1: return add_group_rows<1>(cost, first, group, lo, hi, sums);
        case 2: return add_group_rows<2>(cost, first, group, lo, hi, sums);
        case 3: return add_group_rows<3>(cost, first, group, lo, hi, sums);
        default: return add_group_rows<4>(cost, first, group, lo, hi, sums);
    }
}

// The objective from the costs cost(0 .. n - 1): groups of `group` rows
// summed in row order from +0, the group sums added in group order. Four
// groups at a time are summed side by side; only the last group can be
// shorter, and it drops out once its rows end.
template <class Cost>
float objective_of(size_t n, size_t group, const Cost& cost) noexcept {
    float total = 0.0f;
    for (size_t first = 0; first < n; first += 4 * group) {
        const size_t groups = std::min<size_t>(4, div_ceil(n - first, group));
        const size_t last_rows = std::min(group, n - first - (groups - 1) * group);
        float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        add_group_rows_of(groups, cost, first, group, 0, last_rows, sums);
        if (last_rows < group) add_group_rows_of(groups - 1, cost, first, group, last_rows, group, sums);
        for (size_t g = 0; g < groups; ++g) total += sums[g];
    }
    return total;
}

float objective_from_minima(std::span<const float> minima, size_t group) noexcept {
    const float* m = minima.data();
    return objective_of(minima.size(), group, [m](size_t i) { return m[i]; });
}

// The first centroid of smallest cost (|c|^2 + |x|^2) - (x.c + x.c) from one
// row's dot products `p`; a NaN cost never wins. `best` receives the cost
// (the largest finite f32 when nothing beats it).
inline size_t nearest_by_products(const float* p, const float* cn, float xn, size_t k, float& best) noexcept {
    best = kF32Max;
    size_t label = 0;
    for (size_t j = 0; j < k; ++j) {
        const float v = (cn[j] + xn) - (p[j] + p[j]);
        if (best > v) {
            best = v;
            label = j;
        }
    }
    return label;
}

std::span<const float> row_of(std::span<const float> matrix, size_t j, size_t d) {
    check_len(checked_shape(j + 1, d), matrix.size());
    return matrix.subspan(j * d, d);
}

// The first centroid of smallest exact distance fvec_l2sqr (four at a time as
// fvec_l2sqr_four gives them, the same bits); a NaN distance never wins.
// `best` receives the distance (the largest finite f32 when nothing beats
// it, the index then 0).
size_t nearest_exact(std::span<const float> x, std::span<const float> centroids, size_t k, size_t d, float& best) {
    best = kF32Max;
    size_t label = 0;
    size_t j = 0;
    for (; j + 4 <= k; j += 4) {
        const auto costs = kernels::distance::fvec_l2sqr_four(x, row_of(centroids, j, d), row_of(centroids, j + 1, d),
                                                              row_of(centroids, j + 2, d), row_of(centroids, j + 3, d));
        for (size_t t = 0; t < 4; ++t) {
            if (costs[t] < best) {
                best = costs[t];
                label = j + t;
            }
        }
    }
    for (; j < k; ++j) {
        const float cost = kernels::distance::fvec_l2sqr(x, row_of(centroids, j, d));
        if (cost < best) {
            best = cost;
            label = j;
        }
    }
    return label;
}

// Where the expanded cost of a row is decided by rounding: the row's
// centroid and the centroids around it are all within what the norms'
// rounding hides (kernels::distance::expanded_cost_loses). Such a row, far
// from the origin against the centroids' spacing, takes the centroid of
// smallest exact distance, with that distance as its cost, so that the
// objective sums distances and not rounding. Every other row keeps the label
// and cost it came with, bit for bit. The spacing depends on the centroids
// alone (centroid_spacing), so a row's label does not depend on the rows
// assigned with it.
inline void settle_lost_row(const ExactWhereLost& lost, std::span<const float> row, std::span<const float> centroids,
                            size_t k, size_t d, float xn, std::span<const float> cn, size_t& label, float& best) {
    if (label >= cn.size() || !lost.loses(label, xn + cn[label])) return;
    label = nearest_exact(row, centroids, k, d, best);
}

// The rank-th smallest of `distances` (rank >= 1) under the IEEE total order,
// so that a NaN (from a NaN centroid) has a place too; reorders them.
float nth_smallest(std::vector<float>& distances, size_t rank) {
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(rank - 1), distances.end(),
                     [](float a, float b) { return total_order_less(a, b); });
    return distances[rank - 1];
}

constexpr size_t kSpacingRank = 4;

// The squared exact distance from centroid i to its rank-th nearest other
// centroid (rank at most kSpacingRank), copies of it (distance 0) left out:
// copies are one place, not a dense set (a codebook of few distinct
// sub-vectors repeats its codewords). The farthest kept when fewer remain;
// +inf when all are copies. A scale to compare norms with, not a decision.
// Narrow rows (PQ sub-vectors, where this runs on every k-means iteration of
// every sub-quantizer) are measured against the dimension-major copy `cols`
// (entry t * k + j) eight centroids at a time when it is given, else in a
// plain loop; wider ones by fvec_l2sqr. `scratch` holds k floats for the copy.
float nth_nearest_centroid(std::span<const float> centroids, std::span<const float> cols, size_t k, size_t d, size_t i,
                           size_t rank, std::vector<float>& scratch) {
    constexpr size_t kNarrowSpacingWidth = 16;
    check_len(checked_shape(k, d), centroids.size());
    check_index(i, k);
    const float* ci = centroids.data() + i * d;
    const bool by_cols = !cols.empty() && d <= 8;
    if (by_cols) {
        check_len(checked_shape(k, d), cols.size());
        scratch.assign(k, std::numeric_limits<float>::infinity());
        kernels::distance::l2sqr_min_update_cols(cols, k, k, d, {ci, d}, scratch);
    }
    float nearest[kSpacingRank];
    size_t held = 0;  // nearest[0 .. held), ascending
    auto keep = [&](float e) {
        if (!(e > 0.0f)) return;  // itself, a copy, or a NaN centroid
        if (held == rank) {
            if (!(e < nearest[rank - 1])) return;
            --held;
        }
        size_t at = held++;
        for (; at > 0 && e < nearest[at - 1]; --at) nearest[at] = nearest[at - 1];
        nearest[at] = e;
    };
    if (by_cols) {
        for (size_t j = 0; j < k; ++j) keep(scratch[j]);
    } else if (d <= kNarrowSpacingWidth) {
        for (size_t j = 0; j < k; ++j) {
            const float* cj = centroids.data() + j * d;
            float e = 0.0f;
            for (size_t t = 0; t < d; ++t) e += (ci[t] - cj[t]) * (ci[t] - cj[t]);
            keep(e);
        }
    } else {
        for (size_t j = 0; j < k; ++j) keep(kernels::distance::fvec_l2sqr({ci, d}, {centroids.data() + j * d, d}));
    }
    return held == 0 ? std::numeric_limits<float>::infinity() : nearest[held - 1];
}

// The largest n with !expanded_cost_loses(width * n, spacing) (width >= 1):
// the quotient, moved to the last float on the kept side. +inf when no
// finite n is lost (an infinite or NaN spacing).
float largest_kept_norms(float width, float spacing) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (!std::isfinite(kernels::distance::kExpandedCostLossRatio * spacing)) return kInf;
    auto lost = [&](float n) { return kernels::distance::expanded_cost_loses(width * n, spacing); };
    float n = kernels::distance::kExpandedCostLossRatio * spacing / width;
    while (lost(n)) n = std::nextafter(n, -kInf);
    while (n < std::numeric_limits<float>::max() && !lost(std::nextafter(n, kInf))) n = std::nextafter(n, kInf);
    return n;
}

}  // namespace

// The fourth nearest and not the nearest, so that a pair or triple of
// centroids that nearly coincide (the halves of a split) does not make the
// set look dense; not a farther one, so that a group of five centroids far
// from the others still counts as dense.
float centroid_spacing(std::span<const float> centroids, size_t k, size_t d, std::span<const float> cols) {
    constexpr size_t kSampled = 8;
    if (k < 2 || d == 0) return std::numeric_limits<float>::infinity();
    const size_t sampled = std::min(k, kSampled);
    const size_t rank = std::min(kSpacingRank, k - 1);
    std::vector<float> spacing(sampled);
    // Small sets (PQ codebooks, the two-means of hierarchical training) are
    // not worth a pool task.
    if (saturating_mul(saturating_mul(sampled, k), d) >= kParallelMemberWork) {
        base::pool::parallel_for_each_index(sampled, [&](size_t s) {
            std::vector<float> scratch;
            spacing[s] = nth_nearest_centroid(centroids, cols, k, d, s * k / sampled, rank, scratch);
        });
    } else {
        std::vector<float> scratch;
        for (size_t s = 0; s < sampled; ++s) {
            spacing[s] = nth_nearest_centroid(centroids, cols, k, d, s * k / sampled, rank, scratch);
        }
    }
    return nth_smallest(spacing, sampled / 2 + 1);
}

ExactWhereLost::ExactWhereLost(std::span<const float> centroids, size_t k, size_t d, std::span<const float> cols)
    : centroids_(centroids),
      cols_(cols),
      k_(k),
      d_(d),
      spacing_(centroid_spacing(centroids, k, d, cols)),
      width_factor_(kernels::distance::expanded_cost_width_factor(d)) {
    norms_floor_ = largest_kept_norms(width_factor_, spacing_);
    if (k_ < 2) return;
    local_ = std::make_unique<std::atomic<uint32_t>[]>(k_);
    for (size_t j = 0; j < k_; ++j) local_[j].store(kUnknown, std::memory_order_relaxed);
}

bool ExactWhereLost::loses_locally(size_t label, float norms) const {
    if (label >= k_) return false;
    return kernels::distance::expanded_cost_loses(width_factor_ * norms, local_spacing(label));
}

float ExactWhereLost::local_spacing(size_t label) const {
    // Threads that race on one centroid compute the same value.
    const uint32_t known = local_[label].load(std::memory_order_relaxed);
    if (known != kUnknown) return std::bit_cast<float>(known);
    std::vector<float> scratch;
    const float spacing =
        nth_nearest_centroid(centroids_, cols_, k_, d_, label, std::min(kSpacingRank, k_ - 1), scratch);
    uint32_t bits = std::bit_cast<uint32_t>(spacing);
    if (bits == kUnknown) bits = std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN());
    local_[label].store(bits, std::memory_order_relaxed);
    return std::bit_cast<float>(bits);
}

namespace {

// fvec_norm_l2sqr of each of the k centroids; the caller has checked k * d.
void squared_norms_into(std::span<const float> centroids, size_t k, size_t d, std::vector<float>& cn) {
    cn.resize(k);
    for (size_t j = 0; j < k; ++j) cn[j] = kernels::distance::fvec_norm_l2sqr(centroids.subspan(j * d, d));
}

std::vector<float> squared_norms(std::span<const float> centroids, size_t k, size_t d) {
    std::vector<float> cn;
    squared_norms_into(centroids, k, d, cn);
    return cn;
}

// Whether narrow rows are scored against a dimension-major copy of the
// centroids (the same costs as the product, much faster for narrow rows).
bool narrow_path(size_t d, size_t k) noexcept { return d <= kNarrowWidth && k >= 8 && kernels::cpu::avx2_enabled(); }

// The dimension-major copy of the narrow path: entry t * k + j is value t of
// centroid j.
void transpose_into(std::span<const float> centroids, size_t k, size_t d, std::vector<float>& out) {
    out.resize(d * k);
    for (size_t j = 0; j < k; ++j)
        for (size_t t = 0; t < d; ++t) out[t * k + j] = centroids[j * d + t];
}

// Fills the workspace for one assignment of `rows` rows: the centroids'
// squared norms, the narrow path's dimension-major copy (empty when the path
// does not apply), and returns the rows' squared norms when the caller keeps
// them for exactly these rows (the same values the blocks would compute),
// else an empty span.
std::span<const float> prepare_workspace(AssignWorkspace& workspace, std::span<const float> centroids, size_t rows,
                                         size_t k, size_t d) {
    squared_norms_into(centroids, k, d, workspace.centroid_norms);
    workspace.transposed.clear();
    workspace.sorted.k = 0;
    if (narrow_path(d, k)) {
        transpose_into(centroids, k, d, workspace.transposed);
        if (k >= kMinSkippingCentroids && skipping_on.load(std::memory_order_relaxed))
            (void)kernels::pq::sort_codewords(workspace.transposed, d, k, workspace.centroid_norms,
                                              kernels::pq::kSkipMargin, workspace.sorted);
    }
    workspace.lost = ExactWhereLost(centroids, k, d, workspace.transposed);
    return workspace.row_norms.size() == rows ? std::span<const float>(workspace.row_norms) : std::span<const float>{};
}

// assign_block with the narrow path's copy made by the caller (or empty when
// the path does not apply).
float assign_block_with(std::span<const float> rows, size_t r, size_t d, std::span<const float> centroids, size_t k,
                        std::span<const float> centroid_norms, std::span<const float> transposed,
                        const ExactWhereLost& lost, std::span<size_t> labels, std::span<float> minima,
                        std::span<const float> row_norms = {}, const kernels::pq::SortedCodewords* sorted = nullptr,
                        bool rows_skippable = false);

}  // namespace

void detail::set_skipping_assignment(bool on) noexcept { skipping_on.store(on, std::memory_order_relaxed); }
void detail::set_grouped_rows_assignment(bool on) noexcept { grouped_rows_on.store(on, std::memory_order_relaxed); }

size_t product_row_group(size_t k) noexcept {
    return std::clamp<size_t>(kGroupCostBudget / std::max<size_t>(k, 1), 1, kMaxGroupRows);
}

AssignmentPlan assignment_plan(size_t n, size_t d, size_t k, size_t threads) {
    const size_t kk = std::max<size_t>(k, 1);
    const size_t u = objective_group_rows(k);
    AssignmentPlan plan;
    plan.group_rows = u;
    // Blocks of b rows in `mode`, or one block of all rows when they fit in one.
    auto blocks = [&](AssignmentPlan::Mode mode, size_t b) {
        if (n <= b) {
            plan.mode = AssignmentPlan::Mode::Single;
            plan.block_rows = n;
        } else {
            plan.mode = mode;
            plan.block_rows = b;
        }
        return plan;
    };
    if (threads < 2) return blocks(AssignmentPlan::Mode::SerialBlocks, u);
    // X: the fewest rows that make a task worth about 4,000,000 flops, at least 32.
    const uint64_t two_kd = saturating_mul(saturating_mul(2, k), d);
    const size_t x = std::min<size_t>(std::max<uint64_t>(div_ceil(4000000, std::max<uint64_t>(two_kd, 1)), 32), u);
    // Y: rows per task so that `threads` tasks together hold about 4194304 costs.
    const size_t y = std::max<size_t>((kCostBudget / threads) / kk, 1);
    const size_t c = std::min(y, u);
    if (y >= x) {
        const size_t z = std::min(std::max<size_t>(div_ceil(n, 64), x), c);
        return blocks(AssignmentPlan::Mode::Parallel, z);
    }
    return blocks(AssignmentPlan::Mode::SerialBlocks, c);
}

float assign_block(std::span<const float> rows, size_t r, size_t d, std::span<const float> centroids, size_t k,
                   std::span<const float> centroid_norms, std::span<size_t> labels, std::span<float> minima) {
    std::vector<float> transposed;
    if (narrow_path(d, k) && r > 0) {
        check_len(checked_shape(k, d), centroids.size());
        transpose_into(centroids, k, d, transposed);
    }
    const ExactWhereLost lost = r > 0 ? ExactWhereLost(centroids, k, d, transposed) : ExactWhereLost{};
    return assign_block_with(rows, r, d, centroids, k, centroid_norms, transposed, lost, labels, minima);
}

namespace {

float assign_block_with(std::span<const float> rows, size_t r, size_t d, std::span<const float> centroids, size_t k,
                        std::span<const float> centroid_norms, std::span<const float> transposed,
                        const ExactWhereLost& lost, std::span<size_t> labels, std::span<float> minima,
                        std::span<const float> row_norms, const kernels::pq::SortedCodewords* sorted,
                        bool rows_skippable) {
    check_len(checked_shape(r, d), rows.size());
    check_len(checked_shape(k, d), centroids.size());
    check_len(k, centroid_norms.size());
    check_len(r, labels.size());
    const bool store = !minima.empty();
    if (store) check_len(r, minima.size());
    if (r == 0) return 0.0f;
    const bool norms_given = !row_norms.empty();
    if (norms_given) check_len(r, row_norms.size());
    auto row_norm = [&](size_t i) {
        return norms_given ? row_norms[i] : kernels::distance::fvec_norm_l2sqr(rows.subspan(i * d, d));
    };

    const float* cn = centroid_norms.data();
    float sum = 0.0f;
    if (!transposed.empty()) {
        const bool skipping = sorted != nullptr && sorted->k == k;
        // Runs of rows that may all skip go to the search of many rows at
        // once, which interleaves them.
        constexpr size_t kRun = 64;
        const bool grouped = skipping && sorted->padded <= kernels::pq::kMaxSkippingRowsCodewords &&
                             grouped_rows_on.load(std::memory_order_relaxed);
        // Rows known to be skippable (checked once by the caller) are not checked again.
        auto skippable_at = [&](size_t i) {
            return rows_skippable || kernels::pq::skippable_row(rows.subspan(i * d, d));
        };
        for (size_t i = 0; i < r;) {
            size_t run = 0;
            if (grouped) {
                while (run < kRun && i + run < r && skippable_at(i + run)) ++run;
            }
            if (run > 0) {
                float xn[kRun];
                float run_best[kRun];
                for (size_t q = 0; q < run; ++q) xn[q] = row_norm(i + q);
                kernels::pq::nearest_expanded_l2_skipping_rows(rows.subspan(i * d, run * d), *sorted,
                                                               std::span<const float>(xn, run), labels.subspan(i, run),
                                                               std::span<float>(run_best, run));
                for (size_t q = 0; q < run; ++q) {
                    settle_lost_row(lost, rows.subspan((i + q) * d, d), centroids, k, d, xn[q], centroid_norms,
                                    labels[i + q], run_best[q]);
                    if (store) {
                        minima[i + q] = run_best[q];
                    } else {
                        sum += run_best[q];
                    }
                }
                i += run;
                continue;
            }
            const std::span<const float> row = rows.subspan(i * d, d);
            const float xn = row_norm(i);
            float best = kF32Max;
            // A row a run did not take cannot skip.
            if (skipping && !grouped && skippable_at(i)) {
                labels[i] = kernels::pq::nearest_expanded_l2_skipping(row, *sorted, xn, labels[i], best);
            } else {
                labels[i] =
                    kernels::pq::nearest_expanded_l2(row, transposed, k, k, centroid_norms.first(k), xn, false, best);
            }
            settle_lost_row(lost, row, centroids, k, d, xn, centroid_norms, labels[i], best);
            if (store) {
                minima[i] = best;
            } else {
                sum += best;
            }
            ++i;
        }
        return sum;
    }
    const size_t group = product_row_group(k);
    std::vector<float> products(std::min(group, r) * k);
    for (size_t g0 = 0; g0 < r; g0 += group) {
        const size_t rr = std::min(group, r - g0);
        kernels::blas::sgemm_a_bt(rr, k, d, 1.0f, rows.subspan(g0 * d, rr * d), centroids.first(k * d), 0.0f, products);
        for (size_t i = 0; i < rr; ++i) {
            const float xn = row_norm(g0 + i);
            float best = kF32Max;
            size_t label = nearest_by_products(products.data() + i * k, cn, xn, k, best);
            settle_lost_row(lost, rows.subspan((g0 + i) * d, d), centroids, k, d, xn, centroid_norms, label, best);
            labels[g0 + i] = label;
            if (store) {
                minima[g0 + i] = best;
            } else {
                sum += best;
            }
        }
    }
    return sum;
}

}  // namespace

float assign_clusters_fast(std::span<const float> rows, size_t n, size_t d, float balance,
                           std::span<const float> centroids, size_t k, std::span<size_t> labels) {
    AssignWorkspace workspace;
    return assign_clusters_fast(rows, n, d, balance, centroids, k, labels, workspace);
}

float assign_clusters_fast(std::span<const float> rows, size_t n, size_t d, float balance,
                           std::span<const float> centroids, size_t k, std::span<size_t> labels,
                           AssignWorkspace& workspace) {
    if (balance > 0.0f) return assign_clusters_balanced_serial(rows, n, d, centroids, balance, k, labels);
    if (n == 0) return 0.0f;
    check_len(n, labels.size());
    if (d == 0) {
        std::fill(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(n), size_t{0});
        return 0.0f;
    }
    check_len(checked_shape(n, d), rows.size());
    check_len(checked_shape(k, d), centroids.size());

    const std::span<const float> row_norms = prepare_workspace(workspace, centroids, n, k, d);
    const bool skippable = !row_norms.empty() && workspace.row_norms_skippable;
    const std::vector<float>& cn = workspace.centroid_norms;
    const std::vector<float>& transposed = workspace.transposed;

    const AssignmentPlan plan = assignment_plan(n, d, k, base::pool::current_num_threads());
    if (plan.mode == AssignmentPlan::Mode::Single) {
        return assign_block_with(rows, n, d, centroids, k, cn, transposed, workspace.lost, labels, {}, row_norms,
                                 &workspace.sorted, skippable);
    }

    // A row's costs depend on the row and the centroids only (the matrix
    // product gives each element one summation order whatever the call
    // shape), so labels and minima are the same in every mode and split.
    const size_t block = plan.block_rows;
    std::vector<float>& minima = workspace.minima;
    minima.resize(n);
    const size_t blocks = div_ceil(n, block);
    auto run_block = [&](size_t b) {
        const size_t start = b * block;
        const size_t r = std::min(block, n - start);
        assign_block_with(rows.subspan(start * d, r * d), r, d, centroids, k, cn, transposed, workspace.lost,
                          labels.subspan(start, r), std::span<float>(minima).subspan(start, r),
                          row_norms.empty() ? row_norms : row_norms.subspan(start, r), &workspace.sorted, skippable);
    };
    if (plan.mode == AssignmentPlan::Mode::Parallel) {
        base::pool::parallel_for_each_index(blocks, run_block);
    } else {
        for (size_t b = 0; b < blocks; ++b) run_block(b);
    }
    return objective_from_minima(std::span<const float>(minima).first(n), plan.group_rows);
}

DistinctRows distinct_rows(std::span<const float> rows, size_t n, size_t d) {
    DistinctRows out;
    check_len(checked_shape(n, d), rows.size());
    if (n == 0 || d == 0 || n > UINT32_MAX) return out;
    // Open addressing on the rows' bits; a slot holds a distinct row + 1.
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    std::vector<uint32_t> slots(capacity, 0);
    out.of.resize(n);
    std::vector<uint32_t> firsts;
    auto bits = [&](size_t row, size_t t) {
        uint32_t b;
        std::memcpy(&b, rows.data() + row * d + t, sizeof b);
        return b;
    };
    for (size_t i = 0; i < n; ++i) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (size_t t = 0; t < d; ++t) h = (h ^ bits(i, t)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
        size_t slot = static_cast<size_t>(h) & (capacity - 1);
        for (;;) {
            const uint32_t held = slots[slot];
            if (held == 0) {
                firsts.push_back(static_cast<uint32_t>(i));
                slots[slot] = static_cast<uint32_t>(firsts.size());
                out.of[i] = static_cast<uint32_t>(firsts.size() - 1);
                break;
            }
            const size_t other = firsts[held - 1];
            if (std::memcmp(rows.data() + other * d, rows.data() + i * d, d * sizeof(float)) == 0) {
                out.of[i] = held - 1;
                break;
            }
            slot = (slot + 1) & (capacity - 1);
        }
    }
    if (firsts.size() * 8 > n * 7) {
        out.of.clear();
        return out;
    }
    out.count = firsts.size();
    out.rows.resize(out.count * d);
    for (size_t u = 0; u < out.count; ++u) std::copy_n(rows.data() + size_t{firsts[u]} * d, d, out.rows.data() + u * d);
    return out;
}

float assign_clusters_distinct(const DistinctRows& distinct, size_t n, size_t d, std::span<const float> centroids,
                               size_t k, std::span<size_t> labels, AssignWorkspace& workspace) {
    if (n == 0) return 0.0f;
    check_len(n, labels.size());
    const float objective = detail::assign_distinct_rows(distinct, n, d, centroids, k, workspace);
    const std::vector<size_t>& ulabels = workspace.distinct_labels;
    for (size_t i = 0; i < n; ++i) labels[i] = ulabels[distinct.of[i]];
    return objective;
}

float detail::assign_distinct_rows(const DistinctRows& distinct, size_t n, size_t d, std::span<const float> centroids,
                                   size_t k, AssignWorkspace& workspace) {
    if (n == 0) return 0.0f;
    check_len(n, distinct.of.size());
    const size_t nu = distinct.count;
    check_len(checked_shape(nu, d), distinct.rows.size());
    check_len(checked_shape(k, d), centroids.size());
    TD_ASSERT(nu >= 1 && d >= 1, "distinct rows need rows and dimensions");

    const std::span<const float> row_norms = prepare_workspace(workspace, centroids, nu, k, d);
    const bool skippable = !row_norms.empty() && workspace.row_norms_skippable;
    const std::vector<float>& cn = workspace.centroid_norms;
    const std::vector<float>& transposed = workspace.transposed;

    // Each distinct row's label and cost, as the blocks of any mode give them.
    std::vector<size_t>& ulabels = workspace.distinct_labels;
    ulabels.resize(nu);
    std::vector<float>& uminima = workspace.minima;
    uminima.resize(nu);
    const AssignmentPlan plan = assignment_plan(nu, d, k, base::pool::current_num_threads());
    const size_t block = plan.mode == AssignmentPlan::Mode::Single ? nu : plan.block_rows;
    auto run_block = [&](size_t b) {
        const size_t start = b * block;
        const size_t r = std::min(block, nu - start);
        assign_block_with(std::span<const float>(distinct.rows).subspan(start * d, r * d), r, d, centroids, k, cn,
                          transposed, workspace.lost, std::span<size_t>(ulabels).subspan(start, r),
                          std::span<float>(uminima).subspan(start, r),
                          row_norms.empty() ? row_norms : row_norms.subspan(start, r), &workspace.sorted, skippable);
    };
    const size_t blocks = div_ceil(nu, block);
    if (plan.mode == AssignmentPlan::Mode::Parallel) {
        base::pool::parallel_for_each_index(blocks, run_block);
    } else {
        for (size_t b = 0; b < blocks; ++b) run_block(b);
    }
    // Every row's cost in row order, summed as the objective of n rows is.
    const float* costs = uminima.data();
    const uint32_t* of = distinct.of.data();
    return objective_of(n, objective_group_rows(k), [costs, of](size_t i) { return costs[of[i]]; });
}

float assign_clusters_balanced_serial(std::span<const float> rows, size_t n, size_t d, std::span<const float> centroids,
                                      float balance, size_t k, std::span<size_t> labels) {
    check_len(n, labels.size());
    check_len(checked_shape(n, d), rows.size());
    check_len(checked_shape(k, d), centroids.size());
    if (n == 0) return 0.0f;

    // Ranges of rows, each balanced against its own previous labels. A k above
    // the cost budget still gets ranges of one row.
    const size_t range_rows = saturating_mul(n, k) <= kCostBudget ? n : std::max<size_t>(kCostBudget / k, 1);

    const std::vector<float> cn = squared_norms(centroids, k, d);
    const ExactWhereLost lost(centroids, k, d);
    std::vector<float> penalty(k);
    std::vector<uint32_t> counts(k);
    std::vector<float> xn;
    std::vector<float> products;
    float total = 0.0f;
    for (size_t start = 0; start < n; start += range_rows) {
        const size_t r = std::min(range_rows, n - start);
        auto rrows = rows.subspan(start * d, r * d);
        auto rlabels = labels.subspan(start, r);
        xn.resize(r);
        for (size_t i = 0; i < r; ++i) xn[i] = kernels::distance::fvec_norm_l2sqr(rrows.subspan(i * d, d));
        products.assign(r * k, 0.0f);
        kernels::blas::sgemm_a_bt(r, k, d, 1.0f, rrows, centroids.first(k * d), 0.0f, products);

        std::fill(counts.begin(), counts.end(), 0u);
        for (size_t l : rlabels) {
            if (l < k) counts[l] += 1;
        }
        for (size_t j = 0; j < k; ++j) {
            penalty[j] = counts[j] != 0 ? std::log(static_cast<float>(counts[j])) * balance : 0.0f;
        }
        float range_total = 0.0f;
        for (size_t i = 0; i < r; ++i) {
            const float* p = products.data() + i * k;
            float best = kF32Max;
            size_t label = 0;
            for (size_t j = 0; j < k; ++j) {
                float v = (xn[i] + cn[j]) - (p[j] + p[j]);
                if (counts[j] != 0) v = v + penalty[j];
                if (best > v) {
                    best = v;
                    label = j;
                }
            }
            // The penalty aside, the chosen cost is the expanded one of the
            // plain assignment: where that is lost to rounding, every cost
            // is the exact distance with its penalty.
            if (lost.loses(label, xn[i] + cn[label])) {
                const std::span<const float> row = rrows.subspan(i * d, d);
                best = kF32Max;
                label = 0;
                for (size_t j = 0; j < k; ++j) {
                    float v = kernels::distance::fvec_l2sqr(row, row_of(centroids, j, d));
                    if (counts[j] != 0) v = v + penalty[j];
                    if (best > v) {
                        best = v;
                        label = j;
                    }
                }
            }
            rlabels[i] = label;
            range_total += best;
        }
        total += range_total;
    }
    return total;
}

size_t find_nearest(std::span<const float> x, std::span<const float> centroids, size_t k, size_t d) {
    float best = kF32Max;
    return nearest_exact(x, centroids, k, d, best);
}

void detail::assign_member_rows(std::span<const float> base, std::span<const size_t> members, size_t d,
                                std::span<const float> centroids, size_t k, std::span<size_t> labels) {
    const size_t m = members.size();
    check_len(m, labels.size());
    check_len(checked_shape(k, d), centroids.size());
    if (m == 0) return;
    if (d == 0) {
        std::fill(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(m), size_t{0});
        return;
    }
    const std::vector<float> cn = squared_norms(centroids, k, d);
    std::vector<float> transposed;
    if (narrow_path(d, k)) transpose_into(centroids, k, d, transposed);
    const ExactWhereLost lost(centroids, k, d, transposed);

    // Members are gathered a group at a time into a small buffer per task
    // (one product per group is much faster than one per row).
    const size_t group = product_row_group(k);
    const size_t groups = div_ceil(m, group);
    auto run = [&](size_t g0, size_t g1) {
        std::vector<float> buffer(std::min(group, m) * d);
        for (size_t g = g0; g < g1; ++g) {
            const size_t start = g * group;
            const size_t rr = std::min(group, m - start);
            for (size_t p = 0; p < rr; ++p) {
                const std::span<const float> src = row_of(base, members[start + p], d);
                std::copy(src.begin(), src.end(), buffer.begin() + static_cast<std::ptrdiff_t>(p * d));
            }
            (void)assign_block_with(buffer, rr, d, centroids, k, cn, transposed, lost, labels.subspan(start, rr), {});
        }
    };
    const size_t threads = base::pool::current_num_threads();
    if (threads >= 2 && saturating_mul(saturating_mul(m, k), d) >= kParallelMemberWork) {
        base::pool::parallel_for(0, groups, std::max<size_t>(groups / (4 * threads), 1), run);
    } else {
        run(0, groups);
    }
}

std::vector<size_t> find_nearest_batch(std::span<const float> rows, size_t n, std::span<const float> centroids,
                                       size_t k, size_t d) {
    if (n == 0) return {};
    if (n == 1) {
        check_len(d, rows.size());
        return {find_nearest(rows.first(d), centroids, k, d)};
    }
    std::vector<size_t> labels(n, 0);
    (void)assign_clusters_fast(rows, n, d, 0.0f, centroids, k, labels);
    return labels;
}

}  // namespace tavren::cluster::kmeans
