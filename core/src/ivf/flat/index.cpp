/*
 * Builds an IVF-FLAT index in memory: training sets the centroids, and add labels each row and
 * appends its ID and row to the chosen list. Training replaces the centroids and resets the coarse
 * assignment, so any graph is rebuilt over the new centroids on the next add. The assignment mode
 * can only change while every list is empty. add preprocesses cosine rows before labelling, groups
 * rows by list, then fills the lists in parallel by ranges of lists. vector_count sums the list
 * sizes.
 */
#include "ivf/flat/index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::flat {

// ---- IVFFlatIndex -----------------------------------------------------------

IVFFlatIndex::IVFFlatIndex(size_t d, size_t nlist, uint32_t metric, coarse::CentroidGraphBuilder builder)
    : list_ids_(nlist), list_rows_(nlist), coarse_(builder), d_(d), nlist_(nlist), metric_(metric) {}

// Fields are set through the private default constructor, so no lengths are checked and the coarse
// assignment keeps its default state and default builder.
IVFFlatIndex IVFFlatIndex::from_parts(size_t d, size_t nlist, uint32_t metric, std::vector<float> centroids,
                                      std::vector<std::vector<int64_t>> list_ids,
                                      std::vector<std::vector<float>> list_rows) {
    IVFFlatIndex index;
    index.centroids_ = std::move(centroids);
    index.list_ids_ = std::move(list_ids);
    index.list_rows_ = std::move(list_rows);
    index.d_ = d;
    index.nlist_ = nlist;
    index.metric_ = metric;
    return index;
}

void IVFFlatIndex::train_with_config(std::span<const float> data, size_t n,
                                     const cluster::kmeans::KMeansConfig& config) {
    // For cosine, the centroids are fit to the same normalised rows that add later labels and
    // stores.
    std::vector<float> rows = kernels::distance::preprocess_vectors(data, n, d_, metric_);
    centroids_ = cluster::kmeans::kmeans_train(config, rows, n, d_, nlist_);
    // Without this reset, a graph built over the old centroids would keep labelling rows.
    coarse_.reset();
}

void IVFFlatIndex::set_approximate_coarse_assignment(bool approximate) {
    // Any non-empty list blocks the change; an index with no added rows, trained or not, may still
    // switch.
    for (const std::vector<int64_t>& ids : list_ids_) {
        if (!ids.empty()) panic("cannot change coarse assignment after vectors have been added");
    }
    coarse_.set_approximate(approximate);
}

namespace {

// Makes room for `extra` more elements with geometric growth, so that many
// small adds stay amortised O(1) per element.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
    const size_t needed = v.size() + extra;
    // Example: capacity 100 and size 95 with extra 10 needs 105 and reserves 200; with extra 300
    // it reserves exactly 395.
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

}  // namespace

void IVFFlatIndex::add(std::span<const float> vectors, std::span<const int64_t> ids, size_t n) {
    const std::optional<uint64_t> values = checked_mul(n, d_);
    if (!values) panic("{} shape overflows usize", "vector");
    check_len(*values, vectors.size());
    check_len(n, ids.size());
    // This runs before the n == 0 return, so an untrained index rejects even an empty add.
    assert_eq(centroids_.size(), nlist_ * d_, "IVF-FLAT index must be trained before vectors are added");
    if (n == 0) return;

    // Only cosine changes rows; the other metrics use the caller's rows as they are.
    std::vector<float> normalised;
    // rows is limited to the n * d values of this batch.
    std::span<const float> rows = vectors.first(static_cast<size_t>(*values));
    if (metric_ == kMetricCosine) {
        normalised = kernels::distance::preprocess_vectors(vectors, n, d_, metric_);
        rows = normalised;
    }
    // Rows are labelled in their stored form, so a cosine row is placed by its normalised values.
    const std::vector<size_t> labels = coarse_.assign(rows, n, centroids_, nlist_, d_);
    check_len(n, labels.size());

    // Rows grouped by list, in input order within each list.
    const coarse::ListGroups groups = coarse::group_rows_by_list(labels, nlist_);
    const std::vector<size_t>& first = groups.first;
    const std::vector<size_t>& order = groups.order;

    // Lists are disjoint, so they fill in parallel; each list appends its rows
    // in input order, so the result does not depend on the split.
    base::pool::parallel_for(0, nlist_, 1, [&](size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j) {
            // order[first[j] .. first[j + 1]) holds the input positions of list j's rows in
            // ascending order.
            const size_t begin = first[j], end = first[j + 1];
            if (begin == end) continue;
            std::vector<int64_t>& list_ids = list_ids_[j];
            std::vector<float>& list_rows = list_rows_[j];
            // Both vectors grow once per call for this list's batch rather than per pushed row.
            reserve_more(list_ids, end - begin);
            reserve_more(list_rows, (end - begin) * d_);
            for (size_t r = begin; r < end; ++r) {
                // i is an input position, so the ID and the row are both read at the row's
                // original index.
                const size_t i = order[r];
                list_ids.push_back(ids[i]);
                const float* row = rows.data() + i * d_;
                list_rows.insert(list_rows.end(), row, row + d_);
            }
        }
    });
}

uint64_t IVFFlatIndex::vector_count() const noexcept {
    uint64_t total = 0;
    // Saturating addition holds the total at the uint64_t maximum instead of wrapping.
    for (const std::vector<int64_t>& ids : list_ids_) total = saturating_add(total, ids.size());
    return total;
}

}  // namespace tavren::ivf::flat
