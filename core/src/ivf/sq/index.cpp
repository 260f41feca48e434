// IVF-SQ training (coarse k-means, then the scalar quantizer over the
// residuals) and the assignment and encoding of added rows.

#include "ivf/sq/index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::sq {

// Each of the `nlist` lists gets its own d-dimensional quantizer copy and empty ID and code
// vectors; `centroids_` stays empty, which is what add's trained-check looks for.
IVFSQIndex::IVFSQIndex(size_t d, size_t nlist, uint32_t metric, coarse::CentroidGraphBuilder builder)
    : global_sq_(d),
      list_sqs_(nlist, quant::sq::ScalarQuantizer(d)),
      list_ids_(nlist),
      list_codes_(nlist),
      coarse_(builder),
      d_(d),
      nlist_(nlist),
      metric_(metric) {}

// Starts from the private default constructor, so the coarse assignment is default-built rather
// than made from a builder, and nothing checks that the vectors' sizes agree with `d` and `nlist`.
IVFSQIndex IVFSQIndex::from_parts(size_t d, size_t nlist, uint32_t metric, std::vector<float> centroids,
                                  quant::sq::ScalarQuantizer global_sq,
                                  std::vector<quant::sq::ScalarQuantizer> list_sqs,
                                  std::vector<std::vector<int64_t>> list_ids,
                                  std::vector<std::vector<uint8_t>> list_codes) {
    IVFSQIndex index;
    index.centroids_ = std::move(centroids);
    index.global_sq_ = std::move(global_sq);
    index.list_sqs_ = std::move(list_sqs);
    index.list_ids_ = std::move(list_ids);
    index.list_codes_ = std::move(list_codes);
    index.d_ = d;
    index.nlist_ = nlist;
    index.metric_ = metric;
    return index;
}

// Every list is scanned, so the setting can change after training (training fills no list) but not
// once any add has placed a row.
void IVFSQIndex::set_approximate_coarse_assignment(bool approximate) {
    for (const std::vector<int64_t>& ids : list_ids_) {
        if (!ids.empty()) panic("cannot change coarse assignment after vectors have been added");
    }
    coarse_.set_approximate(approximate);
}

namespace {

// The rows the index works on: the caller's rows, or an L2-normalised copy
// (kept in `normalised`) under cosine.
std::span<const float> preprocessed(std::span<const float> data, size_t n, size_t d, uint32_t metric,
                                    std::vector<float>& normalised) {
    // The product n * d is checked before it is compared with the span, so a huge n panics here
    // instead of wrapping into a small length.
    const std::optional<uint64_t> values = checked_mul(n, d);
    if (!values) panic("{} shape overflows usize", "vector");
    check_len(*values, data.size());
    // Non-cosine rows are used in place: only a view of the first n * d values, no copy.
    if (metric != kMetricCosine) return data.first(static_cast<size_t>(*values));
    // The returned span points into `normalised`, which is why the caller owns that vector and
    // must keep it alive while using the rows.
    normalised = kernels::distance::preprocess_vectors(data, n, d, metric);
    return normalised;
}

}  // namespace

void IVFSQIndex::train_with_config(std::span<const float> data, size_t n, const cluster::kmeans::KMeansConfig& config) {
    std::vector<float> normalised;
    const std::span<const float> rows = preprocessed(data, n, d_, metric_, normalised);
    centroids_ = cluster::kmeans::kmeans_train(config, rows, n, d_, nlist_);
    // The coarse assignment is reset before the first assign against the freshly trained
    // centroids.
    coarse_.reset();
    const std::vector<size_t> labels = coarse_.assign(rows, n, centroids_, nlist_, d_);
    // With no labels there are no residuals to measure, so every quantizer falls back to the
    // d-dimensional default.
    if (labels.empty()) {
        global_sq_ = quant::sq::ScalarQuantizer(d_);
        list_sqs_.assign(nlist_, global_sq_);
        return;
    }
    const coarse::ListGroups groups = coarse::group_rows_by_list(labels, nlist_);

    // Bounds of each list's residuals, one task per list, kept in list order.
    std::vector<std::optional<quant::sq::ScalarQuantizer>> per_list(nlist_);
    // Each task writes only its own slot `per_list[l]`, so tasks need no lock; lists with no rows
    // stay empty optionals and are skipped below.
    base::pool::parallel_for_each_index(nlist_, [&](size_t l) {
        if (groups.size(l) == 0) return;
        const std::span<const float> centroid = std::span<const float>(centroids_).subspan(l * d_, d_);
        per_list[l] = quant::sq::ScalarQuantizer::train_residual_rows(rows, groups.rows(l), centroid);
    });

    // Starting from +inf / -inf, fmin and fmax take the union per dimension. Example, d = 2: list
    // A mins [0, 2], list B mins [-1, 3] give [-1, 2].
    std::vector<float> mins(d_, std::numeric_limits<float>::infinity());
    std::vector<float> maxs(d_, -std::numeric_limits<float>::infinity());
    for (const std::optional<quant::sq::ScalarQuantizer>& q : per_list) {
        if (!q) continue;
        for (size_t j = 0; j < d_; ++j) {
            mins[j] = std::fmin(mins[j], q->mins()[j]);
            maxs[j] = std::fmax(maxs[j], q->maxs()[j]);
        }
    }
    // Every list's quantizer is then the same global one; the per-list bounds above only feed this
    // union.
    global_sq_ = quant::sq::ScalarQuantizer::with_dimension_bounds(d_, std::move(mins), std::move(maxs));
    list_sqs_.assign(nlist_, global_sq_);
}

void IVFSQIndex::add(std::span<const float> vectors, std::span<const int64_t> ids, size_t n) {
    std::vector<float> normalised;
    const std::span<const float> rows = preprocessed(vectors, n, d_, metric_, normalised);
    check_len(n, ids.size());
    // An untrained index has no centroids, so this assertion fires before any assignment.
    assert_eq(centroids_.size(), nlist_ * d_, "IVF-SQ index must be trained before vectors are added");
    // An empty add returns after the shape checks, touching no list.
    if (n == 0) return;
    const std::vector<size_t> labels = coarse_.assign(rows, n, centroids_, nlist_, d_);
    check_len(n, labels.size());
    const coarse::ListGroups groups = coarse::group_rows_by_list(labels, nlist_);

    // Lists are disjoint and each appends its rows in input order, so the
    // result is the same whether the lists run one after another or in parallel.
    auto encode_list = [&](size_t l) {
        const std::span<const size_t> list_rows = groups.rows(l);
        if (list_rows.empty()) return;
        std::vector<uint8_t>& codes = list_codes_[l];
        std::vector<int64_t>& list_ids = list_ids_[l];
        // Codes are appended after the list's existing rows; `old_len` marks where this add's rows
        // start.
        const size_t old_len = codes.size();
        const size_t new_len = old_len + list_rows.size() * d_;
        // Geometric growth keeps many small adds amortised O(1) per row.
        if (new_len > codes.capacity()) codes.reserve(std::max(new_len, codes.capacity() * 2));
        if (list_ids.size() + list_rows.size() > list_ids.capacity()) {
            list_ids.reserve(std::max(list_ids.size() + list_rows.size(), list_ids.capacity() * 2));
        }
        // The tail is zero-filled first, then encode_residual_rows writes into just that tail.
        codes.resize(new_len, 0);
        const std::span<const float> centroid = std::span<const float>(centroids_).subspan(l * d_, d_);
        list_sqs_[l].encode_residual_rows(rows, list_rows, centroid, std::span<uint8_t>(codes).subspan(old_len));
        // IDs are pushed in the order of `list_rows`, the same order the codes were encoded, so
        // the i-th ID belongs to the i-th code row.
        for (size_t r : list_rows) {
            check_index(r, ids.size());
            list_ids.push_back(ids[r]);
        }
    };
    // Small adds, or an index with a single list, run the lists in order on this thread.
    if (n <= kSequentialAddRows || nlist_ < 2) {
        for (size_t l = 0; l < nlist_; ++l) encode_list(l);
    } else {
        base::pool::parallel_for_each_index(nlist_, encode_list);
    }
}

}  // namespace tavren::ivf::sq
