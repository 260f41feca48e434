/*
 * Picks an inverted list for each vector and groups rows by the lists they were given. It either
 * runs the exact batch nearest-centroid search, or runs greedy searches over a graph built once
 * over the centroids. CoarseAssignment::assign calls prepare first, which decides once per reset
 * whether a graph exists; without one, the exact path is taken. On the graph path, rows are split
 * into chunks that pool tasks label through the shared read-only graph. group_rows_by_list then
 * turns the labels into per-list row ranges with a counting sort.
 */
#include "ivf/coarse.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "graph/vamana.hpp"

namespace tavren::ivf::coarse {
namespace {

// During the build, searches measure distance against the centroid rows at full precision. The
// result is wrapped so each row's search is a direct call.
std::unique_ptr<CentroidGraph> vamana_builder(std::span<const float> centroids, size_t nlist, size_t d) {
    graph::vamana::BuiltGraph built = graph::vamana::VamanaGraph::build_with_search_distance(
        centroids, nlist, d, kGraphMetric, kCentroidGraphBuildConfig,
        graph::vamana::FullPrecisionSearch{centroids, d, kGraphMetric});
    return std::make_unique<CentroidGraphAdapter<graph::vamana::VamanaGraph>>(std::move(built.graph));
}

}  // namespace

CentroidGraphBuilder default_centroid_graph_builder() noexcept { return &vamana_builder; }

CoarseAssignment::CoarseAssignment() noexcept : builder_(default_centroid_graph_builder()) {}

// A null builder falls back to the default, so builder_ is never null and prepare calls it
// unchecked.
CoarseAssignment::CoarseAssignment(CentroidGraphBuilder builder) noexcept
    : builder_(builder != nullptr ? builder : default_centroid_graph_builder()) {}

void CoarseAssignment::reset() noexcept {
    graph_.reset();
    prepared_ = false;
}

void CoarseAssignment::set_approximate(bool approximate) noexcept {
    reset();
    approximate_ = approximate;
}

void CoarseAssignment::prepare(std::span<const float> centroids, size_t nlist, size_t d) {
    if (prepared_) return;
    // prepared_ is set before any early return, so exact mode, a small set or a failed build are
    // all settled once and not retried until reset.
    prepared_ = true;
    if (!approximate_) return;
    const auto values = checked_mul(nlist, d);
    // When nlist * d overflows, both the size test and the length check are skipped and the build
    // is attempted.
    if (values && *values < kApproximateMinValues) return;
    if (values) check_len(*values, centroids.size());
    // Only Error is caught; a failed build or a null graph leaves graph_ empty, so assign falls
    // back to the exact search.
    try {
        std::unique_ptr<CentroidGraph> built = builder_(centroids, nlist, d);
        if (!built) fail(ErrorKind::Other, "centroid graph builder returned no graph");
        graph_ = std::move(built);
    } catch (const Error& e) {
        base::logging::emit_log(2, fmt::format("automatic approximate coarse assignment disabled: {}", e.message()));
    }
}

size_t graph_chunk_rows(size_t n, size_t threads) noexcept {
    const size_t tasks = saturating_mul(4, threads);
    // Example: 10000 rows on 8 threads gives 32 tasks and 312 rows per chunk; 100 rows gives 3,
    // raised to 16; 1,000,000 rows gives 31250, capped at 1024.
    return std::min<size_t>(std::max<size_t>(n / std::max<size_t>(tasks, 1), 16), 1024);
}

std::vector<size_t> CoarseAssignment::assign(std::span<const float> vectors, size_t n, std::span<const float> centroids,
                                             size_t nlist, size_t d) {
    if (n == 0) return {};
    prepare(centroids, nlist, d);
    if (!graph_) return cluster::kmeans::find_nearest_batch(vectors, n, centroids, nlist, d);

    const auto nd = checked_mul(n, d);
    if (!nd) panic("{} shape overflows usize", "vector");
    check_len(*nd, vectors.size());
    const auto cd = checked_mul(nlist, d);
    if (!cd) panic("{} shape overflows usize", "centroid");
    check_len(*cd, centroids.size());

    std::vector<size_t> labels(n, 0);
    const size_t chunk = graph_chunk_rows(n, base::pool::current_num_threads());
    const size_t chunks = div_ceil(n, chunk);
    const CentroidGraph& graph = *graph_;
    std::span<size_t> out(labels);
    // Each task covers whole chunks and writes only its own rows of labels, so no output element
    // is shared; the last chunk is cut at n.
    base::pool::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
        graph.assign_rows(centroids, d, vectors, lo * chunk, std::min(hi * chunk, n), out);
    });
    // Graph node numbers become labels, so each one is checked against nlist here.
    for (size_t l : labels) check_index(l, nlist);
    return labels;
}

ListGroups group_rows_by_list(std::span<const size_t> labels, size_t nlist) {
    ListGroups groups;
    // The prefix sum makes first[j] the start of list j. Example: labels 2,0,2 with nlist 3 count
    // to 0,1,0,2 and sum to 0,1,1,3; order becomes 1,0,2.
    groups.first.assign(nlist + 1, 0);
    for (size_t label : labels) {
        check_index(label, nlist);
        ++groups.first[label + 1];
    }
    for (size_t j = 0; j < nlist; ++j) groups.first[j + 1] += groups.first[j];
    groups.order.resize(labels.size());
    std::vector<size_t> next(groups.first.begin(), groups.first.end() - 1);
    // Filling in increasing i keeps each list's rows in input order.
    for (size_t i = 0; i < labels.size(); ++i) groups.order[next[labels[i]]++] = i;
    return groups;
}

}  // namespace tavren::ivf::coarse
