/*
 * Checks build shapes and works out peak-memory estimates for the one-piece, sequential and
 * sharded Vamana builds. Products that can grow go through Checked or checked_mul, and an empty
 * result becomes std::nullopt instead of a wrapped number. The sharded helpers first size a shard
 * with sharded_capacity, clamp degree and list size to it, and then reuse the one-piece or
 * sequential estimate. validate_build_memory_budget turns an absent or too-large estimate into an
 * OutOfMemory error.
 */
#include "graph/build_settings.hpp"

#include <algorithm>
#include <bit>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "cluster/kmeans.hpp"

namespace tavren::graph::build_settings {

namespace {

// Bytes of the visit states of one greedy-search scratch over n nodes when a
// search can touch at most lr1 = L x R + 1 of them: a sparse table when it is
// far smaller than a dense mark per node. Requires n < 2^61.
std::optional<uint64_t> visit_state_bytes(uint64_t n, uint64_t lr1) {
    // A search marks at most min(n, lr1) nodes. For example, n = 1000 and lr1 = 6401 give w =
    // 1000.
    const uint64_t w = std::min(n, lr1);
    const uint64_t table_min = std::max<uint64_t>(2 * w, 8);  // w < 2^61, no overflow
    const uint64_t tcap = std::bit_ceil(table_min);
    const Checked sparse = Checked(5) * tcap + Checked(4) * w;
    const Checked dense = Checked(n) + Checked(4) * w;
    if (!sparse.v || !dense.v) return std::nullopt;
    // The sparse size is used only when it is under a sixteenth of the dense size. For n = 1e6 and
    // lr1 = 6401, tcap = 16384 and sparse = 81920 + 25604 = 107524, but 16 x sparse = 1720384
    // exceeds dense = 1025604, so the dense size is returned.
    auto sparse16 = checked_mul(16, *sparse.v);
    return (sparse16 && *sparse16 < *dense.v) ? *sparse.v : *dense.v;
}
}  // namespace

void validate_build_inputs(uint64_t vector_len, uint64_t n, uint64_t dim, uint64_t max_degree) {
    if (n == 0 || dim == 0 || max_degree == 0) {
        invalid_input("Vamana count, dimension, and maximum degree must be greater than zero");
    }
    if (n >= (uint64_t{1} << 32)) invalid_input("Vamana vector count exceeds u32 node ID limit");
    if (max_degree >= 65536) invalid_input("Vamana maximum degree exceeds u16 adjacency degree limit");
    auto values = checked_mul(n, dim);
    if (!values) invalid_input("Vamana vector shape overflows usize");
    if (vector_len != *values) invalid_input("Vamana vector length {} does not match {}", vector_len, *values);
}

std::optional<VamanaMemoryEstimate> estimate_vamana_memory_bytes(uint64_t n, uint64_t r, uint64_t l, uint64_t workers) {
    // n < 2^61 meets visit_state_bytes' precondition; any failed guard makes the estimate absent.
    if (r >= kPow57 || n >= kPow61) return std::nullopt;
    auto three_l = checked_mul(3, l);
    if (!three_l || *three_l >= kPow61) return std::nullopt;
    const Checked lr1 = Checked(l) * r + 1;
    if (!lr1.v) return std::nullopt;

    const Checked adjacency = Checked(n) * (Checked(4) * r + 2);
    // One block per 256 nodes, rounded up, so 1000 nodes give 4 blocks.
    const uint64_t blocks = div_ceil(n, 256);

    const auto visit_bytes = visit_state_bytes(n, *lr1.v);
    if (!visit_bytes) return std::nullopt;
    const uint64_t visit = *visit_bytes;

    const Checked scratch = Checked(visit) + Checked(40) * l + Checked(20) * r;
    // A workers value of 0 is counted as one worker's scratch.
    const Checked parallel = adjacency + Checked(80) * blocks + Checked(8) * n +
                             Checked(std::max<uint64_t>(workers, 1)) * scratch + Checked(1536) * r;
    const Checked finish = adjacency + Checked(64) * blocks + Checked(9) * n + Checked(4) * r + 2;
    if (!parallel.v || !finish.v) return std::nullopt;
    return VamanaMemoryEstimate{*parallel.v, *finish.v};
}

uint64_t sharded_capacity(uint64_t n, uint64_t s) noexcept {
    if (s < 2) return n;
    // Computes ceil(2n / (s - 1)) in integers. For n = 10, s = 5 this is (20 + 3) / 4 = 5, and for
    // s = 3 it is 21 / 2 = 10. Any s below 2 yields n.
    return s == 2 ? n : (2 * n + s - 2) / (s - 1);
}

std::optional<uint64_t> estimate_pq_shard_worker_bytes(uint64_t n, uint64_t r, uint64_t l, uint64_t s,
                                                       uint64_t workers) {
    if (n == 0 || s < 2 || n >= kPow60 || s >= kPow56) return std::nullopt;
    const uint64_t cap = sharded_capacity(n, s);
    // A shard of cap nodes has at most cap - 1 others, and its list size is kept at or above its
    // degree. cap >= 1 here because n > 0.
    const uint64_t rk = std::min(cap - 1, r);
    const uint64_t lk = std::max(std::min(cap, l), rk);
    // The part of a parallel build over cap nodes that grows with the pool
    // (or not with the nodes): one search scratch per worker and the
    // 1536 R of the pass's batch buffers. Its per-node part is within the
    // sharded estimate's per-member term.
    const auto full = estimate_vamana_memory_bytes(cap, rk, lk, workers);
    if (!full) return std::nullopt;
    const Checked adjacency = Checked(cap) * (Checked(4) * rk + 2);
    const Checked per_node = adjacency + Checked(80) * div_ceil(cap, 256) + Checked(8) * cap;
    // per_node matches the per-node terms of full's parallel peak, so the difference is the worker
    // scratches plus 1536 x rk. A per_node above the peak is reported absent rather than wrapping.
    if (!per_node.v || *per_node.v > full->parallel_peak) return std::nullopt;
    return full->parallel_peak - *per_node.v;
}

std::optional<uint64_t> estimate_concurrent_shard_bytes(uint64_t n, uint64_t dim, uint64_t r, uint64_t l, uint64_t s) {
    if (n == 0 || s < 2 || n >= kPow60) return std::nullopt;
    const uint64_t cap = sharded_capacity(n, s);
    const uint64_t rk = std::min(cap - 1, r);
    const uint64_t lk = std::max(std::min(cap, l), rk);
    const auto build = estimate_sequential_vamana_memory_bytes(cap, rk, lk);
    if (!build) return std::nullopt;
    // Adds cap rows of dim 4-byte values for the shard's vector copy.
    const Checked total = Checked(cap) * (Checked(4) * dim) + *build;
    return total.v;
}

std::optional<uint64_t> estimate_sequential_vamana_memory_bytes(uint64_t n, uint64_t r, uint64_t l) {
    if (n >= kPow61) return std::nullopt;
    // The random lists have degree at most n - 1, and 0 when n is 0.
    const uint64_t d0 = n == 0 ? 0 : std::min(n - 1, r);
    const uint64_t lp = std::min(n, l);
    if (d0 >= kPow61 || lp >= kPow61 / 3) return std::nullopt;
    auto d0l = checked_mul(d0, lp);
    // Excluding UINT64_MAX keeps the + 1 below from wrapping.
    if (!d0l || *d0l == UINT64_MAX) return std::nullopt;
    const auto visit = visit_state_bytes(n, *d0l + 1);
    if (!visit) return std::nullopt;
    // The random lists before they become the storage, the storage itself,
    // one search scratch and the repair's working state.
    const Checked lists = Checked(n) * (Checked(4) * d0 + 24);
    const Checked storage = Checked(n) * (Checked(4) * d0 + 2) + Checked(64) * div_ceil(n, 256);
    const Checked scratch =
        Checked(*visit) + Checked(24) * lp + Checked(12) * (Checked(lp) + d0) + Checked(4) * lp + Checked(8) * d0;
    // The three phases a, b and c hold their memory at different times, so the peak is the largest
    // of them, not their sum.
    const Checked a = lists + storage;
    const Checked b = Checked(8) * n + storage + scratch;
    const Checked c = storage + Checked(41) * n;
    if (!a.v || !b.v || !c.v) return std::nullopt;
    return std::max({*a.v, *b.v, *c.v});
}

std::optional<uint64_t> estimate_sharded_vamana_memory_bytes(uint64_t n, uint64_t dim, uint64_t r, uint64_t s,
                                                             uint64_t c) {
    if (n == 0 || s < 2 || r >= kPow61 || n >= kPow60 || s >= kPow56) return std::nullopt;
    // Per-shard capacity: each node lands in two shards.
    const uint64_t cap = s == 2 ? n : (2 * n + s - 2) / (s - 1);
    // The sample is capped by n, so s = 4 and n = 500 give g = 500 instead of 1024.
    const uint64_t g = std::min(256 * s, n);  // the k-means sample, 256 points per centroid
    const uint64_t limit = kPow62 - 1;
    auto s_cap = checked_mul(s, cap);
    auto s_dim = checked_mul(s, dim);
    auto g_dim = checked_mul(g, dim);
    auto cap_dim = checked_mul(cap, dim);
    // Each product must stay at or below 2^62 - 1, or the estimate is absent.
    if (!s_cap || *s_cap > limit || !s_dim || *s_dim > limit || !g_dim || *g_dim > limit || cap > limit || !cap_dim ||
        *cap_dim > limit) {
        return std::nullopt;
    }
    const uint64_t gs = saturating_mul(g, s);
    const Checked per_row = Checked(4) * dim + 4 + c + Checked(8) * r + 34;
    const Checked total = Checked(n) * (Checked(4) * r + 2) + Checked(16) * n + Checked(s) * (Checked(4) * cap + 24) +
                          Checked(16) * *s_dim + Checked(4) * *g_dim + Checked(12) * g +
                          Checked(4) * std::min(gs, cluster::kmeans::kMaxKmeansDistanceBlock) + Checked(cap) * per_row;
    if (!total.v) return std::nullopt;
    // The result is never below a one-worker one-piece finish peak over all n nodes, with a list
    // size of max(r, 1).
    auto one_piece = estimate_vamana_memory_bytes(n, r, std::max<uint64_t>(r, 1), 1);
    if (!one_piece) return std::nullopt;
    return std::max(*total.v, one_piece->finish_peak);
}

void validate_build_memory_budget(std::optional<uint64_t> estimate, uint64_t budget) {
    // An absent estimate never passes, whatever the budget.
    if (estimate && budget >= *estimate) return;
    const std::string need = estimate ? std::to_string(*estimate) : std::string("an unrepresentable amount of memory");
    fail(ErrorKind::OutOfMemory, "Vamana build requires {} bytes, exceeding the {} byte memory budget", need, budget);
}

}  // namespace tavren::graph::build_settings
