// k-means training, nearest-centroid assignment and probe selection.
//
// Everything here is deterministic: results depend only on the inputs, the
// configuration and the distance kernel path (AVX2 or scalar), never on the
// number of pool threads or on how work is split between them. Matrices are
// row-major f32; sizes, labels and list numbers are size_t. Preconditions are
// assertions (AssertionFailure); nothing here returns an error.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_kernels.hpp"

namespace tavren::cluster::kmeans {

// k-means assignment scratch is capped at this many distances (the memory
// estimates of PQ training and of the sharded graph build count it).
inline constexpr uint64_t kMaxKmeansDistanceBlock = 4194304;

// ---- training ---------------------------------------------------------------

// The training defaults, here and nowhere else (the option parser and the
// trainers take them from here).
inline constexpr uint64_t kDefaultMaxPointsPerCentroid = 256;
inline constexpr uint64_t kDefaultSeed = 1234;

// Settings of one training call; never modified by it.
struct KMeansConfig {
    uint64_t max_iter = 25;  // Lloyd iterations of one run (fewer on convergence)
    uint64_t nredo = 1;      // runs from fresh k-means++ seeds; the best is kept
    // At most k * this many rows take part (0 acts as 1).
    uint64_t max_points_per_centroid = kDefaultMaxPointsPerCentroid;
    uint64_t seed = kDefaultSeed;  // seed of the call's own generator
    float balance = 0.0f;          // weight of the cluster-size penalty; 0 turns it off
};

// k centroids (k*d values) of n rows of d values. For k >= 257 with n > k it
// runs the hierarchical variant; otherwise kmeans_train_with_init without
// initial centroids. Asserts "data shape overflows usize", the data length
// ("data length does not match n * d") and "centroid shape overflows usize".
std::vector<float> kmeans_train(const KMeansConfig& config, std::span<const float> data, size_t n, size_t d, size_t k);

// What a kmeans_train_with_init call did (tests and diagnostics).
struct KMeansTrace {
    struct Run {
        std::vector<float> objectives;  // the assignment objective of every iteration that ran
        float objective = 0.0f;         // the run's objective, compared against the best so far
    };
    std::vector<Run> runs;
    std::optional<size_t> kept_run;  // nullopt: no run beat the sentinel
};

// Seeded Lloyd iterations with restarts. With `init` (k*d values) exactly one
// run starts from it. n = 0 or k = 0 gives k*d zeros; when the (sampled) rows
// number at most k, centroid j is sample row j mod rows. When no run reaches a
// finite objective below the largest finite f32 (overflowing inputs, or
// max_iter = 0), the first run's centroids are returned rather than zeros.
std::vector<float> kmeans_train_with_init(const KMeansConfig& config, std::span<const float> data, size_t n, size_t d,
                                          size_t k, std::optional<std::span<const float>> init,
                                          KMeansTrace* trace = nullptr);

// kmeans_train_with_init without initial centroids for several row sets of
// one shape: out[b] is that call's result for sets[b] (n rows of d values
// each), bit for bit. The first runs' k-means++ seedings of up to four sets
// run side by side (each draw waits on n dependent additions per centre, and
// the sets' chains are independent), and the sets' Lloyd runs may be spread
// over the pool. Holds the rows and seeding state of up to four sets at once.
std::vector<std::vector<float>> kmeans_train_sets(const KMeansConfig& config,
                                                  std::span<const std::span<const float>> sets, size_t n, size_t d,
                                                  size_t k);

// The convergence test of one iteration: prev is below the largest finite f32
// and |prev - obj| / max(prev, 1e-10) < 1e-6, all in f32.
bool objective_converged(float prev, float obj) noexcept;

// A 16-means on a sample, then 2-means splits of the most populated cluster
// until k centroids exist. Callers normally reach it through kmeans_train.
std::vector<float> kmeans_train_hierarchical(const KMeansConfig& config, std::span<const float> data, size_t n,
                                             size_t d, size_t k);

// k-means++ seeding of one run. Requires n >= 1. Draws one uniform integer,
// then one uniform f32 per further centre.
std::vector<float> kmeans_plusplus_init(std::span<const float> data, size_t n, size_t d, size_t k,
                                        base::rng::StdRng& rng);

// kmeans_plusplus_init of several row sets of one shape, set b drawing from
// rngs[b]: the same centres and draws as one call per set, with the sums of
// up to four sets' draws added side by side.
std::vector<std::vector<float>> kmeans_plusplus_init_sets(std::span<const std::span<const float>> data, size_t n,
                                                          size_t d, size_t k, std::span<base::rng::StdRng> rngs);

// The first m places of a random permutation of 0 .. n-1 by a partial
// Fisher-Yates shuffle: for i < m, place i swaps with gen_range(i, n).
// Exactly m draws. Requires m <= n.
std::vector<size_t> sample_positions(size_t n, size_t m, base::rng::StdRng& rng);

// m distinct rows (m*d values) by a partial Fisher-Yates shuffle. Requires m <= n.
std::vector<float> subsample(std::span<const float> data, size_t n, size_t d, size_t m, base::rng::StdRng& rng);

// A cluster of the hierarchical variant: a centroid and its members (row
// numbers into the first-level sample, ascending).
struct Cluster {
    std::vector<float> centroid;
    std::vector<size_t> members;
};

// Array-based binary max-heap of clusters ordered by member count alone. Its
// exact sift discipline decides which of equally populated clusters is split
// first, and with it the centroids of the hierarchical variant.
class ClusterHeap {
public:
    void push(Cluster cluster);
    // The most populated cluster, or nullopt when empty.
    std::optional<Cluster> pop();
    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

private:
    void sift_up(size_t pos);
    std::vector<Cluster> items_;
};

// ---- cluster assignment -----------------------------------------------------

// Labels every row with its nearest centroid by matrix-product costs
// (|c|^2 + |x|^2) - 2 x.c and returns the f32 objective (the sum of the
// rows' smallest costs, in groups of U = max(4194304 / max(k, 1), 1) rows). A
// positive balance hands over to assign_clusters_balanced_serial. n = 0 leaves
// the labels alone; d = 0 sets them all to 0. May spread row chunks over the pool.
float assign_clusters_fast(std::span<const float> rows, size_t n, size_t d, float balance,
                           std::span<const float> centroids, size_t k, std::span<size_t> labels);

// Where an assignment gives up the expanded cost of a row for exact
// distances: where the expanded cost's rounding hides the differences between
// the centroids around the row (kernels::distance::expanded_cost_loses), that
// is for rows far from the origin against how far apart those centroids are.
// A row is judged by its norms |x|^2 + |c|^2 (c its chosen centroid) against
// two spacings, and both must be lost: the set's (centroid_spacing), computed
// at once, and its centroid's own (the squared exact distance to its fourth
// nearest other centroid, copies left out), computed only for the centroids
// of rows that pass the first, once each, by whichever thread asks first. The
// centroid's own spacing keeps a dense region of the set (image blocks near
// black, say) from making the rows of a sparse region exact. The decision
// depends on the row, its centroid and the centroids alone. The centroids
// must outlive the object.
class ExactWhereLost {
public:
    ExactWhereLost() = default;
    // `cols`: a dimension-major copy of the centroids (entry t * k + j), or
    // empty; it must outlive the object too.
    ExactWhereLost(std::span<const float> centroids, size_t k, size_t d, std::span<const float> cols = {});
    // Whether the row whose norms sum to `norms` with centroid `label` is
    // lost. The set's spacing rules out nearly every row of data near the
    // origin at once, here, before the centroid's own is looked at.
    bool loses(size_t label, float norms) const { return may_lose(norms) && loses_locally(label, norms); }
    // False when no row whose norms sum to at most `norms` can be lost,
    // whatever its centroid (the set's spacing alone).
    bool may_lose(float norms) const { return norms > norms_floor_; }

private:
    bool loses_locally(size_t label, float norms) const;
    float local_spacing(size_t label) const;

    std::span<const float> centroids_;
    std::span<const float> cols_;
    size_t k_ = 0;
    size_t d_ = 0;
    float spacing_ = std::numeric_limits<float>::infinity();
    float width_factor_ = 1.0f;  // kernels::distance::expanded_cost_width_factor(d)
    // The largest norms the set's spacing rules out: norms > norms_floor_
    // exactly when expanded_cost_loses(width_factor_ * norms, spacing_), one
    // compare per row instead of the product.
    float norms_floor_ = std::numeric_limits<float>::infinity();
    // Per centroid: its own spacing's bits once computed, kUnknown before.
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    std::unique_ptr<std::atomic<uint32_t>[]> local_;
};

// How far apart k centroids of d values typically are: over up to 8 of them
// spread evenly over the set (all when fewer), the median of each one's
// squared exact distance to its fourth nearest other centroid (the farthest
// when there are fewer than five; copies left out); +inf for fewer than two
// centroids or all copies. `cols` as for ExactWhereLost.
float centroid_spacing(std::span<const float> centroids, size_t k, size_t d, std::span<const float> cols = {});

// What assign_clusters_fast derives from the centroids and keeps per row
// (centroid norms, the narrow path's dimension-major centroids, the minima),
// held by a caller that assigns many times (a k-means run) so that no
// iteration allocates. The results do not depend on it. A caller that assigns
// the same rows many times may fill `row_norms` with their
// kernels::distance::fvec_norm_l2sqr values (n of them: used only when the count
// matches), which then are not recomputed per call.
struct AssignWorkspace {
    std::vector<float> centroid_norms;
    std::vector<float> transposed;
    std::vector<float> minima;
    std::vector<float> row_norms;
    // With row_norms: every one of those rows is kernels::pq::skippable_row,
    // checked once for all calls instead of per row and call.
    bool row_norms_skippable = false;
    std::vector<size_t> distinct_labels;  // assign_clusters_distinct: labels of the distinct rows
    kernels::pq::SortedCodewords sorted;  // narrow rows: centroids by norm (k 0: not used)
    ExactWhereLost lost;
};
float assign_clusters_fast(std::span<const float> rows, size_t n, size_t d, float balance,
                           std::span<const float> centroids, size_t k, std::span<size_t> labels,
                           AssignWorkspace& workspace);

// One block of r rows: labels, and either the sum of the minima (minima
// empty) or the minima themselves (minima of r values; the result is then 0).
// Rows that are the same bits have the same nearest centroid and cost: the
// distinct rows of a matrix (first occurrences, in row order) and, per row, the
// number of its distinct row. `count` is 0 when the distinct rows were not
// worth keeping (more than 7/8 of the rows).
struct DistinctRows {
    std::vector<float> rows;   // count x d values
    std::vector<uint32_t> of;  // per row: its distinct row
    size_t count = 0;
};
DistinctRows distinct_rows(std::span<const float> rows, size_t n, size_t d);

// assign_clusters_fast without balance over rows given by their distinct rows
// (`workspace.row_norms` may hold the distinct rows' norms): every distinct
// row is assigned once, and each row takes its distinct row's label and cost.
// The same labels and objective bits as assign_clusters_fast over the rows.
float assign_clusters_distinct(const DistinctRows& distinct, size_t n, size_t d, std::span<const float> centroids,
                               size_t k, std::span<size_t> labels, AssignWorkspace& workspace);

namespace detail {
// assign_clusters_distinct without the rows' own labels: the objective, with
// each distinct row's label left in workspace.distinct_labels (a row's label
// is that of its distinct row).
float assign_distinct_rows(const DistinctRows& distinct, size_t n, size_t d, std::span<const float> centroids, size_t k,
                           AssignWorkspace& workspace);
// Test switch: k-means training assigns repeated rows of up to 16 values once
// (on, the default) or every row by itself (off). The results are the same
// either way.
void set_distinct_assignment(bool on) noexcept;
// Test switch: narrow rows skip centroids whose norm rules them out (on, the
// default) or score every centroid (off). The results are the same either way.
void set_skipping_assignment(bool on) noexcept;
// Whether narrow assignment searches skippable rows several at a time
// (default on; the results are the same bits either way).
void set_grouped_rows_assignment(bool on) noexcept;
}  // namespace detail

float assign_block(std::span<const float> rows, size_t r, size_t d, std::span<const float> centroids, size_t k,
                   std::span<const float> centroid_norms, std::span<size_t> labels, std::span<float> minima);

// Assignment with a penalty ln(count_j) * balance for every cluster j that
// held count_j > 0 rows in the labels passed in; returns the penalised objective.
float assign_clusters_balanced_serial(std::span<const float> rows, size_t n, size_t d, std::span<const float> centroids,
                                      float balance, size_t k, std::span<size_t> labels);

// The nearest centroid by exact distances; the first of equal ones; 0 when k = 0.
size_t find_nearest(std::span<const float> x, std::span<const float> centroids, size_t k, size_t d);

// Labels of n rows: one row by find_nearest, several by assign_clusters_fast.
std::vector<size_t> find_nearest_batch(std::span<const float> rows, size_t n, std::span<const float> centroids,
                                       size_t k, size_t d);

// How assign_clusters_fast splits n rows for a pool of `threads` threads.
struct AssignmentPlan {
    enum class Mode { Single, SerialBlocks, Parallel };
    Mode mode = Mode::Single;
    size_t block_rows = 0;  // rows per serial block or parallel chunk (all rows for Single)
    size_t group_rows = 0;  // U: rows per objective group
};
AssignmentPlan assignment_plan(size_t n, size_t d, size_t k, size_t threads);

// Rows per matrix-product call inside a block: keeps the product buffer near
// 262144 values (at most 64 rows) so it stays in cache. Results do not depend
// on it.
size_t product_row_group(size_t k) noexcept;

namespace detail {
// Labels of the rows base[members[p]] (the costs and first-minimum rule of
// assign_block, balance 0, objective discarded), gathering a few rows at a
// time instead of copying all members out first; spread over the pool when
// large. Module-internal.
void assign_member_rows(std::span<const float> base, std::span<const size_t> members, size_t d,
                        std::span<const float> centroids, size_t k, std::span<size_t> labels);
}  // namespace detail

// ---- probe selection --------------------------------------------------------

// A candidate list with its distance.
struct Candidate {
    float distance;
    size_t list;
};

// Distances by the IEEE 754 totalOrder (-NaN < -inf < ... < -0.0 < +0.0 < ...
// < +inf < +NaN), then the smaller list number.
std::strong_ordering compare_distance_then_index(const Candidate& a, const Candidate& b) noexcept;
inline bool candidate_less(const Candidate& a, const Candidate& b) noexcept {
    return compare_distance_then_index(a, b) < 0;
}

// Probe order of one query: min(k, nlist) list numbers, nearest first, with
// their exact fvec_l2sqr distances.
struct TopK {
    std::vector<size_t> lists;
    std::vector<float> distances;
};
// Probe orders of many queries, in query order.
struct TopKBatch {
    std::vector<std::vector<size_t>> lists;
    std::vector<std::vector<float>> distances;
};

// How a batch was answered (tests and diagnostics).
struct ProbeBatchStats {
    bool per_query_path = false;      // whole batch answered query by query
    std::vector<size_t> block_sizes;  // queries per matrix-product block, in order
    size_t exact_fallbacks = 0;       // block-path queries answered by find_topk
    size_t refined = 0;               // block-path queries answered by refine_topk_boundary
};

TopK find_topk(std::span<const float> query, std::span<const float> centroids, size_t nlist, size_t d, size_t k);

TopKBatch find_topk_batch(std::span<const float> queries, size_t nq, std::span<const float> centroids, size_t nlist,
                          size_t d, size_t k);

// As find_topk_batch with the centroids' squared norms supplied (nlist values,
// fvec_norm_l2sqr of each centroid). The result equals find_topk per query,
// bit for bit, whenever the matrix-product rounding stays within its band.
TopKBatch find_topk_batch_with_centroid_norms(std::span<const float> queries, size_t nq,
                                              std::span<const float> centroids, std::span<const float> norms,
                                              size_t nlist, size_t d, size_t k, ProbeBatchStats* stats = nullptr);

// The centroids' leading principal directions (at most kProjectionDirections,
// found by a subspace iteration on at most kProjectionSample of them) and
// each centroid's coordinates along them. The distance between a query's
// and a list's coordinates, widened by every rounding of both and by how far
// the stored directions are from orthonormal, bounds the list's f32 distance
// from below: a probe selection scores exactly only the lists that bound
// cannot place beyond the k-th nearest, with no full-length product for the
// others. Usable only where the directions hold most of the centroids'
// spread (images, embeddings); elsewhere the 8-bit copy's bounds serve.
inline constexpr size_t kProjectionDirections = 32;
inline constexpr size_t kProjectionSample = 4096;
struct CentroidProjection {
    size_t nlist = 0;
    size_t d = 0;
    size_t padded = 0;  // nlist rounded up to a multiple of 8
    bool usable = false;
    std::vector<float> basis_t;         // d x k: value t of direction i at t * k + i
    std::vector<float> projected;       // k x padded: list c's coordinate i at i * padded + c (padding 0)
    std::vector<float> projected_norm;  // padded: each list's squared coordinate norm (padding +inf)
    double max_projected_norm = 0.0;    // the largest of them
    double stretch = 1.0;               // at least the largest singular value of the stored directions
    double centroid_error = 0.0;        // at least |stored coordinates - exact ones| of any list
    double captured = 0.0;              // share of the (sampled) centroids' spread the directions hold

    size_t bytes() const noexcept;
};
// The directions of `centroids` (finite, nlist x d); not usable when d or
// nlist is too small for it to pay, a value is not finite or too large, or
// the directions hold less than `min_captured` of the spread (below
// kProjectionMinCaptured most lists stay in doubt and the 8-bit copy is
// cheaper; tests force it lower).
inline constexpr double kProjectionMinCaptured = 0.6;
// Centroids and queries of larger norm keep the 8-bit copy (an f32 distance
// could overflow).
inline constexpr double kProjectionMaxNorm = 1e17;
CentroidProjection project_centroids(std::span<const float> centroids, size_t nlist, size_t d,
                                     double min_captured = kProjectionMinCaptured);

// An 8-bit copy of the centroids for probe selections that compute exact
// distances only for the lists the copy cannot rule out: per dimension an
// offset and a step, per centroid its codes (128 + k, k = (c - offset) /
// step rounded, |k| <= 127), the squared norm of its decoded steps, the sum
// of |k|, the norm of k and an upper bound of its distance to its decoded
// self. Made once
// from a reader's centroids; read by any number of threads at once.
struct CodedCentroids {
    size_t nlist = 0;
    size_t d = 0;
    size_t stride = 0;    // d rounded up to a multiple of 32
    bool usable = false;  // false (non-finite centroids, a huge d): selections are find_topk's own
    std::vector<double> offset;
    std::vector<double> step;
    std::vector<uint8_t> codes;  // nlist x stride, padded with 128
    std::vector<double> decoded_norm;
    std::vector<uint32_t> spread;
    std::vector<double> code_norm;  // per centroid: sqrt of the sum of k^2
    std::vector<double> error;
    double max_error = 0.0;
    CentroidProjection projection;  // tried first when usable

    size_t bytes() const noexcept;
};
CodedCentroids code_centroids(std::span<const float> centroids, size_t nlist, size_t d);

// find_topk, bit for bit (lists, order and distances), computing exact
// distances only for the lists whose distance the coded copy cannot place
// beyond the k-th: each list's distance is bounded on both sides from the
// copy (integer products with an 8-bit copy of the query, widened by every
// rounding of both and of the exact kernel), and a list whose lower bound
// exceeds the k-th smallest upper bound cannot be among the k nearest.
TopK find_topk_coded(const CodedCentroids& coded, std::span<const float> query, std::span<const float> centroids,
                     size_t nlist, size_t d, size_t k);
// What find_topk_coded works in, kept by a caller that selects for one query
// after another (a reader's single searches) so that a selection allocates
// nothing once the buffers have grown.
struct CodedScratch {
    CodedScratch();
    CodedScratch(CodedScratch&&) noexcept;
    CodedScratch& operator=(CodedScratch&&) noexcept;
    ~CodedScratch();
    struct Buffers;
    std::unique_ptr<Buffers> buffers;
};
TopK find_topk_coded(const CodedCentroids& coded, std::span<const float> query, std::span<const float> centroids,
                     size_t nlist, size_t d, size_t k, CodedScratch& scratch);
// find_topk_coded for each of nq queries (their probe orders equal
// find_topk's), the coded copy read once per block of four queries, blocks
// on the pool.
TopKBatch find_topk_batch_coded(const CodedCentroids& coded, std::span<const float> queries, size_t nq,
                                std::span<const float> centroids, size_t nlist, size_t d, size_t k);

// Probe selection by the cheapest path that gives find_topk's result (lists,
// order and distance bits) for every query: through `coded` when it is given
// and usable, else exactly. A reader keeps `coded` (made once when it loads
// its centroids) and `scratch` (its single searches' buffers).
TopK select_probes(const CodedCentroids* coded, std::span<const float> query, std::span<const float> centroids,
                   size_t nlist, size_t d, size_t k, CodedScratch& scratch);
// The same for nq queries. `norms` holds the centroids' squared norms when
// the caller keeps them (empty: computed when the matrix-product path is
// taken); the path is chosen by shape (see kmeans_probe.cpp), never per query.
TopKBatch select_probes_batch(const CodedCentroids* coded, std::span<const float> queries, size_t nq,
                              std::span<const float> centroids, std::span<const float> norms, size_t nlist, size_t d,
                              size_t k);

// Completes a probe order of m lists from the sure candidates (exact
// distances, fewer than m) and the boundary lists, ranked by exact distance.
TopK refine_topk_boundary(std::span<const float> query, std::span<const float> centroids, size_t d, size_t m,
                          std::vector<Candidate> sure, std::span<const size_t> boundary);

// Queries per matrix-product block of the batch path: 4194304 / nlist.
size_t probe_block_queries(size_t nlist) noexcept;

}  // namespace tavren::cluster::kmeans
