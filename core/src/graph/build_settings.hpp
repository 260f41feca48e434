// The Vamana build settings and what a build costs before it starts: the
// shape checks every build runs first and the closed-form peak-memory
// estimates of the one-piece, sequential and sharded builds.
//
// Everything here is pure integer arithmetic on build parameters: nothing
// allocates and nothing keeps state. Every failure is an Error of kind
// InvalidInput, except validate_build_memory_budget, which reports
// OutOfMemory. An estimate that cannot be represented in 64 bits is "absent"
// (std::nullopt) and never fits a budget.
#pragma once

#include <cstdint>
#include <optional>

namespace tavren::graph::build_settings {

// The settings every Vamana build reads. The DiskANN build settings extend
// them with what its file writer needs.
struct VamanaBuildConfig {
    uint64_t max_degree = 0;              // R: maximum out-degree of a node
    uint64_t build_search_list_size = 0;  // L: greedy-search list size during the build
    uint64_t seed = 0;                    // every random choice of the build and the training sample
    uint64_t memory_budget_bytes = 0;     // budget of PQ training and the graph build
    float alpha = 1.0f;                   // prune factor
    // The rows are the L2-normalised rows of a cosine index, built under l2.
    // A zero row (its normalised copy stays zero) has no direction: cosine
    // reads 1 from it to every row, but l2 reads 1, as near as a row at 60
    // degrees, and from there it occludes every row farther away. With this
    // set, zero rows are kept apart (see vamana::ZeroRows): nobody's
    // neighbour, the entry only when every row is zero, and hung from the
    // graph as leaves. Rows without a zero row build as without it.
    bool zero_rows_apart = false;

    friend bool operator==(const VamanaBuildConfig&, const VamanaBuildConfig&) = default;
};

// Shape checks every Vamana build runs first: n, dim and R non-zero, n below
// 2^32 (u32 node IDs), R below 65536 (u16 degrees), n x dim representable and
// equal to the number of supplied values.
void validate_build_inputs(uint64_t vector_len, uint64_t n, uint64_t dim, uint64_t max_degree);

// Peak bytes of a one-piece build as (parallel peak, finish peak).
struct VamanaMemoryEstimate {
    uint64_t parallel_peak = 0;
    uint64_t finish_peak = 0;
    friend bool operator==(const VamanaMemoryEstimate&, const VamanaMemoryEstimate&) = default;
};
std::optional<VamanaMemoryEstimate> estimate_vamana_memory_bytes(uint64_t n, uint64_t max_degree,
                                                                 uint64_t build_search_list_size, uint64_t workers);

// Peak bytes of a sequential (single-threaded) build of n nodes with maximum
// degree R and list size L: its random lists, storage, one search scratch and
// the repair state. Absent when not representable.
std::optional<uint64_t> estimate_sequential_vamana_memory_bytes(uint64_t n, uint64_t max_degree,
                                                                uint64_t build_search_list_size);

// Peak bytes of an overlapping sharded build with `shards` shards; `pq_code_bytes`
// is 0 when the build does not use PQ codes.
std::optional<uint64_t> estimate_sharded_vamana_memory_bytes(uint64_t n, uint64_t dim, uint64_t max_degree,
                                                             uint64_t shards, uint64_t pq_code_bytes);

// Members a shard may keep in an overlapping sharded build of n vectors with
// s >= 2 shards: n for two shards, else ceil(2n / (s - 1)).
uint64_t sharded_capacity(uint64_t n, uint64_t s) noexcept;

// What the sharded estimate leaves out when shards are built with the
// parallel PQ-guided build: one search scratch per pool worker and the
// pass's fixed buffers, for a shard of the largest allowed size (shard
// degree and list size fitted as the sharded build fits them). Absent when
// not representable.
std::optional<uint64_t> estimate_pq_shard_worker_bytes(uint64_t n, uint64_t max_degree, uint64_t build_search_list_size,
                                                       uint64_t shards, uint64_t workers);

// What one more full-precision shard build running at the same time adds:
// a shard's vector copy and the peak of its sequential build, for a shard of
// the largest allowed size. Absent when not representable.
std::optional<uint64_t> estimate_concurrent_shard_bytes(uint64_t n, uint64_t dim, uint64_t max_degree,
                                                        uint64_t build_search_list_size, uint64_t shards);

// Succeeds when the estimate is present and at most `budget`; otherwise throws
// an OutOfMemory error naming both.
void validate_build_memory_budget(std::optional<uint64_t> estimate, uint64_t budget);

}  // namespace tavren::graph::build_settings
