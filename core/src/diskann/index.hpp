// The DiskANN index under construction: a product quantizer trained on a
// sample, the added rows, and prepare_build, which plans the graph build
// against the memory budget, encodes every row, builds the graph and
// relabels the nodes in breadth-first order from the entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/default_init.hpp"
#include "cluster/kmeans.hpp"
#include "diskann/code_fit.hpp"
#include "graph/vamana.hpp"
#include "options/diskann_limits.hpp"
#include "quant/pq.hpp"

namespace tavren::diskann::index {

// new node ID -> old (insertion-order) node ID, and its inverse.
struct LocalityPermutation {
    std::vector<uint32_t> order;
    std::vector<uint32_t> inverse;
};

// Durations of prepare_build: PQ encoding, the four graph-build timings, the
// locality ordering.
struct PrepareTimings {
    std::chrono::nanoseconds pq_encoding{0};
    graph::vamana::VamanaBuildTimings graph;
    std::chrono::nanoseconds locality{0};
};

class DiskAnnIndex;

// What the writer lays out: the relabelled graph (new IDs), the permutation,
// the stored code with its codes in old node order, and the build settings
// the graph was built with.
struct PreparedDiskAnn {
    graph::vamana::VamanaGraph graph;
    LocalityPermutation permutation;
    // The stored code: one of the trained codes of the index prepared from,
    // which must outlive this record.
    const quant::pq::ProductQuantizer* pq = nullptr;
    LineAlignedVector<uint8_t> pq_codes;  // on a line: a PQ-guided build reads them at random
    options::diskann_limits::DiskAnnBuildConfig config;
    uint64_t shard_count = 1;
    PrepareTimings timings;

    // The values of new node k (asserts k < n).
    std::span<const float> vector(const DiskAnnIndex& index, uint64_t k) const;
    // The code bytes of new node k (asserts k < n).
    std::span<const uint8_t> pq_code(const DiskAnnIndex& index, uint64_t k) const;
};

// Why a build stores the trained code it stores (see DiskAnnIndex::choose_code).
enum class CodeChoiceReason : uint8_t {
    Only,             // training made one code
    Widest,           // the widest code training made fits the budget in one piece
    WidestThatFits,   // a narrower widened code: the wider ones do not fit in one piece
    NoWiderFits,      // the first code: no widened one fits in one piece
    FirstDoesNotFit,  // the first code: even its build needs more than one piece
};

// Which data-driven rule set the graph values of a widened code (see
// DiskAnnIndex::train_with_config).
enum class GraphRule : uint8_t {
    AsConfigured,           // the code did not widen, or neither rule applies
    EquidistantNeighbours,  // a smaller alpha and a longer build list
    SecondCodeGuides,       // the second code guides a PQ-guided build, at a list of the degree
};

// What training made of the raw-vector encoding (DiskAnnIndex::choose_raw_encoding).
enum class RawRule : uint8_t {
    AsConfigured,      // f32 configured, or f16 keeps the sample's neighbours
    F32ForNeighbours,  // f16 was left open and would reorder them: f32
    F16Costs,          // f16 was named and reorders them: kept, with a line saying so
};

// The trained code a build stores (an index into the trained codes) and why.
struct CodeChoice {
    size_t code = 0;
    CodeChoiceReason reason = CodeChoiceReason::Only;
};

// How prepare_build lays the graph build out under the budget.
struct GraphBuildPlan {
    CodeChoice code;           // the stored code
    uint64_t estimate = 0;     // one-piece estimate with that code
    uint64_t shard_count = 1;  // 1: one piece
    // Full-precision shards built at once: as many as the budget left over
    // by the plan holds, at most the pool size. Does not change the graph.
    uint64_t concurrent_shards = 1;
};

class DiskAnnIndex {
public:
    // An untrained quantizer with balanced chunks; metric 0 l2, 1 inner product, 2 cosine.
    DiskAnnIndex(size_t dimension, uint32_t metric, size_t pq_m, size_t pq_bits,
                 const options::diskann_limits::DiskAnnBuildConfig& config);

    // Trains the quantizer on at most the planned sample of `rows` rows. When
    // the code is chosen from the data, the sub-quantizer count then doubles
    // (up to the dimension, each time trained afresh on the same sample) while
    // the spread of the code's distance error over sample rows' nearest
    // neighbours exceeds kCodeFitMaxNoiseToGap times the gap between their
    // nearest and tenth neighbour (diskann/code_fit.hpp); every code trained
    // is kept, and the build stores the widest one its budget allows
    // (choose_code).
    // When it widened, and the sample rows' nearest neighbours lie within
    // the preset's alpha of each other, the graph of a widened code is
    // pruned with kEquidistantNeighboursAlpha and built with a list of
    // kEquidistantNeighboursBuildList, each where the caller left it open
    // (GraphRule::EquidistantNeighbours). When it widened otherwise and the
    // first code's noise to gap exceeds kGuideMaxNoiseToGap, a PQ-guided
    // graph of a widened code is guided by the second code (guide_code) and,
    // where the caller left the list open, built with a list of the maximum
    // degree (GraphRule::SecondCodeGuides).
    void train_with_config(std::span<const float> data, uint64_t rows, const cluster::kmeans::KMeansConfig& kmeans);
    // Whether training may widen the code (the caller fixed neither pq.m nor
    // the code size). Off for an index made directly.
    void set_pq_m_from_data(bool on) noexcept { pq_m_from_data_ = on; }
    bool pq_m_from_data() const noexcept { return pq_m_from_data_; }
    // The graph values the caller named; training chooses only the others.
    // An index made directly has its alpha and build list named, and the
    // configured alpha as the preset's.
    void set_named_values(const options::diskann_limits::DiskAnnNamedValues& named) noexcept { named_ = named; }
    // The rule that set the graph values of a widened code at training.
    GraphRule graph_rule() const noexcept { return graph_rule_; }
    // What training made of the raw-vector encoding.
    RawRule raw_rule() const noexcept { return raw_rule_; }
    // Appends ids.size() rows (the facade checks the shape first).
    void add(std::span<const float> vectors, std::span<const int64_t> ids);

    // The input checks of a write, the first failure wins (InvalidInput).
    void validate_for_write() const;

    // The codes training made, narrowest first: the first code, then each
    // widening; the last is pq(). One code when training did not widen.
    size_t trained_code_count() const noexcept { return narrower_.size() + 1; }
    // Trained code i (asserts i < trained_code_count()).
    const quant::pq::ProductQuantizer& trained_code(size_t i) const;
    // The build settings that go with trained code i: the configured ones
    // for the first code, config() (training's choice) for a widened one.
    options::diskann_limits::DiskAnnBuildConfig config_for_code(size_t i) const;
    // The trained code whose distances guide a PQ-guided graph build that
    // stores code i: the first, or for a widened code the second when
    // training chose it (train_with_config). May be i itself.
    size_t guide_code(size_t i) const;
    // Estimated peak of a one-piece build storing trained code i with
    // `pool_threads` workers; a PQ-guided build is guided by guide_code(i).
    uint64_t estimate_build_memory_bytes_for_code(size_t i, uint64_t pool_threads) const;
    // The code a build stores: widening never costs a one-piece build the
    // first code would have had. When the first code's build fits the budget
    // in one piece, the widest trained code whose build does too; otherwise
    // the first code.
    CodeChoice choose_code(uint64_t pool_threads) const;

    // Estimated peak of a one-piece build of the chosen code with
    // `pool_threads` workers.
    uint64_t estimate_build_memory_bytes(uint64_t pool_threads) const;
    // The stored code and the one-piece or sharded choice against the budget
    // for `pool_threads` workers.
    GraphBuildPlan plan_graph_build(uint64_t pool_threads) const;
    // Estimated peak of the chosen code's graph build with `shards`
    // overlapping shards, without the fixed part (vectors, codes, codebook,
    // tables, adjacency index); with PQ guidance it includes the shard
    // builds' per-worker scratch for `pool_threads` workers. Absent when not
    // representable.
    std::optional<uint64_t> sharded_graph_estimate(uint64_t shards, uint64_t pool_threads) const;
    // Checks, plans, encodes, builds and relabels. Only reads the index.
    // When training widened the code, logs once (level 3) which code the
    // build stores and why; when it stores a widened code whose data-driven
    // graph values a named value overrode, one more line names them and what
    // to leave open to get them.
    PreparedDiskAnn prepare_build() const;

    // The code training chose (the widest trained).
    const quant::pq::ProductQuantizer& pq() const noexcept { return pq_; }
    quant::pq::ProductQuantizer& pq() noexcept { return pq_; }
    const std::vector<int64_t>& row_ids() const noexcept { return row_ids_; }
    const LineAlignedVector<float>& vectors() const noexcept { return vectors_; }
    LineAlignedVector<float>& vectors() noexcept { return vectors_; }
    // The build settings training chose (those of pq()).
    const options::diskann_limits::DiskAnnBuildConfig& config() const noexcept { return config_; }
    size_t dimension() const noexcept { return dimension_; }
    uint32_t metric() const noexcept { return metric_; }
    uint64_t pq_bits() const noexcept { return pq_bits_; }

private:
    uint64_t estimate_for_code(size_t i, const options::diskann_limits::DiskAnnBuildConfig& config,
                               uint64_t pool_threads) const;
    // The line naming the data-driven graph values that named ones kept from
    // a widened code's build; empty when none.
    std::string named_values_line() const;
    // With f16 configured: whether f16 rounding would reorder the sample
    // rows' nearest neighbours (their noise to gap above kF16MaxNoiseToGap,
    // or a value beyond f16's range); then f32 where the encoding is open
    // (an interleaved layout chosen automatically becomes compact when an
    // f32 row does not fit its page), else f16 kept with its cost noted.
    void choose_raw_encoding(std::span<const float> sample, const code_fit::SampleNeighbours& neighbours,
                             uint32_t fit_metric);
    // The line that says what choose_raw_encoding found and chose.
    std::string raw_encoding_line() const;
    GraphBuildPlan plan_for_code(CodeChoice choice, uint64_t pool_threads) const;
    std::optional<uint64_t> sharded_estimate_for_code(size_t code, uint64_t shards, uint64_t pool_threads) const;

    quant::pq::ProductQuantizer pq_;
    // The codes trained before pq_ when training widened, narrowest first.
    std::vector<quant::pq::ProductQuantizer> narrower_;
    std::vector<int64_t> row_ids_;
    LineAlignedVector<float> vectors_;
    options::diskann_limits::DiskAnnBuildConfig config_;
    size_t dimension_ = 0;
    uint32_t metric_ = 0;
    uint64_t pq_bits_ = 8;
    bool pq_m_from_data_ = false;
    options::diskann_limits::DiskAnnNamedValues named_;
    GraphRule graph_rule_ = GraphRule::AsConfigured;
    // The configuration's alpha and build search-list size before training.
    float configured_alpha_ = 0.0f;
    uint64_t configured_build_list_ = 0;
    // The configuration's raw-vector encoding and layout before training.
    options::diskann_limits::RawVectorEncoding configured_encoding_ = options::diskann_limits::RawVectorEncoding::F32;
    options::diskann_limits::StorageLayout configured_layout_ = options::diskann_limits::StorageLayout::Compact;
    RawRule raw_rule_ = RawRule::AsConfigured;
    double f16_noise_ = 0.0;     // f16's noise to gap on the sample (code_fit)
    bool f16_overflow_ = false;  // the sample holds a value beyond the finite f16 range
};

// The largest spread of f16 rounding's distance error over nearest
// neighbours that raw vectors stored as f16 may have, as a share of the gap
// between the sample's nearest and tenth neighbour distances, when the
// encoding is left open. Rows near the origin against their spread stay
// far below it (1e-3 for Gaussian clusters; 0 for 8-bit integers); a cluster
// of spread 1 shifted 100 from the origin reaches 0.02, where f16 costs 0.02
// of recall@10 in the rerank.
inline constexpr double kF16MaxNoiseToGap = 0.01;

// The largest spread of a code's distance error over nearest neighbours
// that a code chosen from the data may have, as a share of the gap between
// the sample's nearest and tenth neighbour distances.
inline constexpr double kCodeFitMaxNoiseToGap = 0.15;
// A widened code's PQ-guided graph is guided by the second code (when the
// rows are not equidistant) only when the first code's noise to gap exceeds
// this.
inline constexpr double kGuideMaxNoiseToGap = 2 * kCodeFitMaxNoiseToGap;

// The graph of rows whose code training widened and whose sample rows' ten
// nearest neighbours lie within the preset's alpha of each other
// (neighbour_distance_spread): pruned with at most this alpha, and built
// with a search list of at least this size, where the caller left them open.
inline constexpr float kEquidistantNeighboursAlpha = 1.05f;
inline constexpr uint64_t kEquidistantNeighboursBuildList = 200;

// Breadth-first order from `entry` over `adjacency`, then the unvisited nodes
// ascending; fills order and inverse.
LocalityPermutation locality_order(const graph::vamana::CompactAdjacency& adjacency, uint32_t entry);

}  // namespace tavren::diskann::index
