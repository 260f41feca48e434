// The parallel two-pass Vamana build.
//
// Determinism: within a batch of 128 nodes, every search and prune runs
// against the graph as it stood before the batch (nobody writes until the
// parallel loop ends); the batch's lists are then written in batch order on
// the calling thread; and each target of a reverse edge is updated by exactly
// one task from its own list and its sorted sources. Every scratch is reset
// before use. So the graph depends only on the inputs, the configuration and
// the seed, never on the pool size or on timing.
//
// Locks, in the one order they are ever taken:
//   1. the scratch pool's mutex, held only to take or return a scratch (a
//      taken scratch belongs to its task alone, so it needs no lock of its own);
//   2. at most one shard lock at a time: the write lock of one list write, or
//      of a whole reverse-edge update. Searches and prunes take none: they
//      run while nothing writes (see list_while_frozen).
// No lock is held while entering parallel work: the parallel loops are
// started from the calling thread between phases, holding nothing.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include "base/error.hpp"
#include "base/pages.hpp"
#include "base/pool.hpp"
#include "base/prefetch.hpp"
#include "base/rng.hpp"
#include "graph/batch_phases.hpp"
#include "graph/vamana.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_block_sums.hpp"

namespace tavren::graph::vamana {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchNodes = 128;
static_assert(kBatchNodes <= 256, "a batch position fits a byte");
// Reverse-edge targets a pool thread claims at once (a batch has one to two
// thousand).
constexpr size_t kReverseTargetsPerClaim = 16;
constexpr uint64_t kBuilderSeedSalt = 0x61C8864680B583EBull;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The graph under construction: one read-write lock per block of 256 nodes.
class ParallelAdjacency {
public:
    struct LockedShard {
        std::shared_mutex lock;
        AdjacencyShard shard;
        // Per node: how many leading entries of its list are an output of a
        // prune of this pass (same alpha), so that no two of them separate
        // under the prune rule. 0 at the start of every pass.
        std::array<uint16_t, kShardNodes> compatible{};
    };

    // Every node gets d0 distinct random neighbours (a partial Fisher-Yates
    // shuffle over the other n - 1 nodes, in draw order), one task per shard,
    // each with its own generator derived from the seed and the shard index.
    static std::unique_ptr<ParallelAdjacency> new_random(size_t n, size_t d0, uint64_t seed) {
        auto adj = std::make_unique<ParallelAdjacency>();
        adj->node_count_ = n;
        adj->max_degree_ = d0;
        adj->shard_count_ = div_ceil(n, kShardNodes);
        adj->shards_ = std::make_unique<LockedShard[]>(adj->shard_count_);
        ParallelAdjacency& a = *adj;
        base::pool::parallel_for_each_index(a.shard_count_, [&](size_t s) {
            const size_t first = s * kShardNodes;
            AdjacencyShard shard = AdjacencyShard::zeroed(first, std::min(kShardNodes, n - first), d0);
            std::fill(shard.degrees.begin(), shard.degrees.end(), static_cast<uint16_t>(d0));
            base::rng::StdRng gen = base::rng::StdRng::seed_from_u64(mix64((uint64_t{s} * kGolden) ^ seed));
            auto swaps = base::sparse_table::SparseTable<uint32_t>::try_with_capacity(d0);
            if (!swaps) fail(ErrorKind::OutOfMemory, "SparseTable allocation failed");
            for (size_t k = 0; k < shard.node_count; ++k) {
                const size_t v = first + k;
                swaps->clear();
                uint32_t* slots = shard.neighbors.data() + k * d0;
                for (size_t j = 0; j < d0; ++j) {
                    const uint32_t p = static_cast<uint32_t>(gen.gen_range(j, n - 1));
                    const uint32_t jj = static_cast<uint32_t>(j);
                    const uint32_t x = swaps->get(p).value_or(p);
                    const uint32_t y = swaps->get(jj).value_or(jj);
                    if (p != jj) swaps->insert(p, y);
                    slots[j] = x >= v ? x + 1 : x;
                }
            }
            a.shards_[s].shard = std::move(shard);
        });
        a.blocks_.resize(a.shard_count_);
        for (size_t s = 0; s < a.shard_count_; ++s) {
            a.blocks_[s] = {a.shards_[s].shard.neighbors.data(), a.shards_[s].shard.degrees.data()};
        }
        return adj;
    }

    size_t node_count() const noexcept { return node_count_; }
    size_t max_degree() const noexcept { return max_degree_; }

    LockedShard& shard_of(size_t node) {
        check_index(node, node_count_);
        return shards_[node >> kShardShift];
    }

    // The node's current list and the length of its compatible prefix,
    // without a lock: only while no task can write, that is in the search
    // phase of a batch, which runs between the previous batch's reverse
    // edges and this batch's list writes (both end before it starts, and
    // the parallel loop's start and end order the memory).
    std::span<const uint32_t> list_while_frozen(size_t node, size_t& compatible) {
        LockedShard& ls = shard_of(node);
        const size_t local = node - ls.shard.first_node;
        compatible = ls.compatible[local];
        return {ls.shard.neighbors.data() + local * max_degree_, ls.shard.degrees[local]};
    }

    // The node's current list, under the same rule as list_while_frozen. The
    // searches expand a node right after choosing it, so its list is found
    // through the small table of block addresses (four blocks a line) rather
    // than the blocks' records with their locks, which miss more often.
    std::span<const uint32_t> neighbors_while_frozen(size_t node) const {
        check_index(node, node_count_);
        const BlockRows& b = blocks_[node >> kShardShift];
        const size_t local = node & (kShardNodes - 1);
        return {b.neighbors + local * max_degree_, b.degrees[local]};
    }

    // Where a node's list and degree lie, for asking for them ahead of use
    // (no check: the searches pass nodes below node_count).
    ListLines list_lines(size_t node) const noexcept {
        const BlockRows& b = blocks_[node >> kShardShift];
        const size_t local = node & (kShardNodes - 1);
        return {reinterpret_cast<const char*>(b.neighbors + local * max_degree_), max_degree_ * sizeof(uint32_t),
                b.degrees + local};
    }

    // Forgets every compatible prefix (a new pass prunes with another alpha).
    // Only between parallel phases.
    void reset_compatible() {
        for (size_t s = 0; s < shard_count_; ++s) shards_[s].compatible.fill(0);
    }

    // Takes the shards out, in shard order. Only after all parallel work ended.
    CompactAdjacency finish() {
        std::vector<AdjacencyShard> shards;
        shards.reserve(shard_count_);
        for (size_t s = 0; s < shard_count_; ++s) {
            std::unique_lock lock(shards_[s].lock);
            shards.push_back(std::move(shards_[s].shard));
        }
        shards_.reset();
        blocks_.clear();
        return CompactAdjacency(std::move(shards), node_count_, max_degree_);
    }

private:
    // Where each block's rows and degrees live; the blocks' buffers are
    // written in place and never reallocated until finish().
    struct BlockRows {
        uint32_t* neighbors;
        uint16_t* degrees;
    };

    std::unique_ptr<LockedShard[]> shards_;
    std::vector<BlockRows> blocks_;
    size_t shard_count_ = 0;
    size_t node_count_ = 0;
    size_t max_degree_ = 0;
};

// One worker's state for a pass, reused for every node it takes (nothing is
// allocated per node): the visit marks and the result list of its searches,
// and the working lists of its prunes.
//
// The result list is kept sorted by scored_node_order with an expanded flag
// per entry, instead of a result heap beside a frontier heap. The searches
// are the same: the frontier's top listed entry is the nearest unexpanded
// entry of the result list, a newcomer enters a full list exactly when it is
// nearer than the list's worst entry, and an evicted or expanded node is
// never offered again either way (only unseen nodes are).
// Which nodes one search has seen. The builds need only seen or unseen, so
// where a search scratch would keep a byte per node this keeps a bit (eight
// times less memory to miss in), with the list of words it set for the
// reset; where the scratch would use its sparse table (a graph far larger
// than one search reaches) it uses that table.
class SeenSet {
public:
    SeenSet(size_t n, size_t max_degree, size_t list_size) {
        const BuildVisitStates::Sizing sizing = BuildVisitStates::sizing(n, max_degree, list_size);
        if (sizing.sparse) {
            sparse_.emplace(n, max_degree, list_size);
            return;
        }
        words_.assign(div_ceil(n, 64), 0);
        touched_.resize(std::min(sizing.touched_capacity, words_.size()) + max_degree);
    }
    // Marks the node seen; true when it was unseen.
    bool insert(uint32_t node) {
        if (sparse_) {
            if (sparse_->get(node) != kUnseen) return false;
            sparse_->set(node, kSeen);
            return true;
        }
        const size_t w = node >> 6;
        check_index(w, words_.size());
        const uint64_t bit = uint64_t{1} << (node & 63);
        uint64_t& word = words_[w];
        if ((word & bit) != 0) return false;
        if (word == 0) {
            if (touched_count_ == touched_.size()) touched_.resize(touched_count_ + 1);
            touched_[touched_count_++] = static_cast<uint32_t>(w);
        }
        word |= bit;
        return true;
    }
    // Marks the nodes below n seen and writes those that were unseen to
    // `out`, in order; returns their count. Whether a neighbour was seen
    // is close to a coin toss, so the dense marks take no branch on it.
    size_t mark_unseen(std::span<const uint32_t> nodes, size_t n, uint32_t* out) {
        size_t count = 0;
        if (sparse_) {
            for (const uint32_t u : nodes) {
                if (u < n && insert(u)) out[count++] = u;
            }
            return count;
        }
        TD_ASSERT(n <= words_.size() * 64, "seen set smaller than the graph");
        if (touched_.size() < touched_count_ + nodes.size()) touched_.resize(touched_count_ + nodes.size());
        uint64_t* const words = words_.data();
        uint32_t* const touched = touched_.data();
        size_t t = touched_count_;
        for (const uint32_t u : nodes) {
            if (u >= n) continue;
            const size_t w = u >> 6;
            const uint64_t bit = uint64_t{1} << (u & 63);
            const uint64_t word = words[w];
            touched[t] = static_cast<uint32_t>(w);
            t += static_cast<size_t>(word == 0);
            words[w] = word | bit;
            out[count] = u;
            count += static_cast<size_t>((word & bit) == 0);
        }
        touched_count_ = t;
        return count;
    }
    void reset() {
        if (sparse_) {
            sparse_->reset();
            return;
        }
        for (size_t i = 0; i < touched_count_; ++i) words_[touched_[i]] = 0;
        touched_count_ = 0;
    }

private:
    std::vector<uint64_t> words_;
    std::vector<uint32_t> touched_;  // its first touched_count_ entries
    size_t touched_count_ = 0;
    std::optional<BuildVisitStates> sparse_;
};

struct BuildWorker {
    BuildWorker(size_t n, size_t max_degree, size_t list_size) : visits(n, max_degree, list_size) {
        const size_t both = saturating_add(list_size, max_degree);
        list.reserve(saturating_add(list_size, 1));
        expanded.reserve(saturating_add(list_size, 1));
        pending_ids.reserve(max_degree);
        pending_distances.reserve(max_degree);
        candidate_ids.reserve(list_size);
        prune_ids.reserve(both);
        prune_scored.reserve(both);
        prune_flags.reserve(both);
        pruned.reserve(max_degree);
    }

    SeenSet visits;
    std::vector<uint64_t> list;     // scored_node_key of each result, ascending
    std::vector<uint8_t> expanded;  // per position of `list`
    std::vector<uint32_t> pending_ids;
    std::vector<float> pending_distances;
    std::vector<uint32_t> candidate_ids;
    std::vector<uint32_t> prune_ids;
    std::vector<ScoredNode> prune_scored;
    std::vector<uint8_t> prune_flags;
    std::vector<uint32_t> pruned;
    std::vector<float> pq_rows;  // PqBuildDistance::node_rows of the node searched for

    // Offers a node already marked seen: the list keeps the `list_size` best.
    // Returns the position it took, or list_size when it did not enter.
    size_t offer(uint32_t node, float distance, size_t list_size) {
        const uint64_t key = scored_node_key(ScoredNode{node, distance});
        if (list.size() >= list_size) {
            if (key >= list.back()) return list_size;
            list.pop_back();
            expanded.pop_back();
        }
        const size_t at = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), key) - list.begin());
        list.insert(list.begin() + static_cast<ptrdiff_t>(at), key);
        expanded.insert(expanded.begin() + static_cast<ptrdiff_t>(at), uint8_t{0});
        return at;
    }

    // The distance of the list's last entry.
    float worst_distance() const noexcept {
        // The total-order key is its own inverse.
        const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(list.back() >> 32) ^ 0x80000000u);
        return std::bit_cast<float>(key ^ static_cast<int32_t>(static_cast<uint32_t>(key >> 31) >> 1));
    }

    // Greedy search from `entry`: neighbors(node) gives a node's list,
    // score(ids, out, bound) the distances of a batch of nodes (a node whose
    // distance is above `bound` may get any value above it, since a full
    // list refuses it either way), lines(node) where a node's list lies,
    // asked for ahead of its expansion (of every node that enters the list).
    // Leaves the results in `list`.
    template <class Neighbors, class Score, class Lines>
    void search(uint32_t entry, size_t n, size_t list_size, Neighbors&& neighbors, Score&& score, Lines&& lines) {
        visits.reset();
        list.clear();
        expanded.clear();
        if (list_size == 0 || n == 0) return;
        float entry_distance = 0.0f;
        constexpr float kNoBound = std::numeric_limits<float>::infinity();
        score(std::span<const uint32_t>(&entry, 1), std::span<float>(&entry_distance, 1), kNoBound);
        visits.insert(entry);
        offer(entry, entry_distance, list_size);
        size_t next = 0;  // no unexpanded entry lies before it
        for (;;) {
            while (next < list.size() && expanded[next] != 0) ++next;
            if (next == list.size()) return;
            expanded[next] = 1;
            const uint32_t node = static_cast<uint32_t>(list[next]);
            // The unseen neighbours, in list order, are marked seen and scored
            // in one batch, then offered in list order: the same offers as
            // scoring them one by one.
            const std::span<const uint32_t> around = neighbors(node);
            pending_ids.resize(around.size());
            pending_ids.resize(visits.mark_unseen(around, n, pending_ids.data()));
            if (pending_distances.size() < pending_ids.size()) pending_distances.resize(pending_ids.size());
            score(std::span<const uint32_t>(pending_ids),
                  std::span<float>(pending_distances.data(), pending_ids.size()),
                  list.size() >= list_size ? worst_distance() : kNoBound);
            for (size_t i = 0; i < pending_ids.size(); ++i) {
                const size_t at = offer(pending_ids[i], pending_distances[i], list_size);
                if (at >= list_size) continue;
                if (at < next) next = at;
                // A node that enters the list may well be expanded soon, and
                // its list is known only now: ask for it early.
                prefetch_lines(lines(pending_ids[i]));
            }
        }
    }
};

template <class SearchDistance>
class ParallelVamanaBuilder {
public:
    ParallelVamanaBuilder(std::unique_ptr<ParallelAdjacency> adjacency, SearchDistance search_distance,
                          std::span<const float> vectors, size_t dimension, uint32_t metric, uint32_t entry,
                          const ZeroRows* apart)
        : adjacency_(std::move(adjacency)),
          search_distance_(search_distance),
          vectors_(vectors),
          dimension_(dimension),
          metric_(metric),
          entry_(entry),
          apart_(apart) {}

    void run_pass(const build_settings::VamanaBuildConfig& config, base::rng::StdRng& gen, float alpha) {
        const size_t n = adjacency_->node_count();
        const size_t r = static_cast<size_t>(config.max_degree);
        const size_t l = static_cast<size_t>(config.build_search_list_size);
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
        gen.shuffle(std::span<uint32_t>(order));

        adjacency_->reset_compatible();
        // One search scratch per pool task: a batch's task `t` alone uses
        // scratches[t], and every node it runs resets it before use.
        std::vector<std::unique_ptr<BuildWorker>> scratches(std::max<size_t>(base::pool::current_num_threads(), 1));
        for (auto& scratch : scratches) scratch = std::make_unique<BuildWorker>(n, r, l);
        std::vector<std::vector<uint32_t>> outputs(std::min(kBatchNodes, n));
        for (auto& out : outputs) out.reserve(r);
        // The two may trade storage (the sort of the pairs), so both hold
        // the run starts' count.
        std::vector<uint64_t> pairs;
        pairs.reserve(kBatchNodes * r + 1);
        std::vector<uint64_t> runs;
        runs.reserve(kBatchNodes * r + 1);

        for (size_t begin = 0; begin < n; begin += kBatchNodes) {
            const size_t count = std::min(kBatchNodes, n - begin);
            const std::span<const uint32_t> batch(order.data() + begin, count);
            // One pool call runs the batch's searches and prunes, then its
            // reverse edges: the task that finishes the last search writes the
            // batch's rows and lists its reverse pairs, and the others wait
            // for that awake instead of the pool waking them for a second call
            // (a woken pool thread starts its share late, and the reverse
            // edges are a short step, so the wake-up would be a large part
            // of it).
            BatchPhases phases;
            run_batch_tasks(std::min(count, scratches.size()), phases, [&](size_t task) {
                BuildWorker& scratch = *scratches[task];
                // Which thread runs an item never matters: each writes only its
                // own output, or one row under its shard's lock.
                base::pool::take_next(phases.next_first, count, 1, [&](size_t i) {
                    search_and_prune(batch[i], l, r, alpha, scratch, outputs[i]);
                    if (phases.finish_first(count)) {
                        list_reverse_pairs(batch, outputs, pairs, runs);
                        phases.open_second();
                    }
                });
                if (!phases.wait_for_second()) return;
                // A target's reverse edges take a microsecond or two: claimed
                // in runs of them.
                base::pool::take_next(phases.next_second, runs.size() - 1, kReverseTargetsPerClaim, [&](size_t k) {
                    insert_reverse_edges(std::span<const uint64_t>(pairs.data() + runs[k], runs[k + 1] - runs[k]), r,
                                         alpha, scratch);
                });
            });
            pairs.clear();
            for (auto& out : outputs) out.clear();
        }
    }

    std::unique_ptr<ParallelAdjacency> take_adjacency() noexcept { return std::move(adjacency_); }

private:
    // After a batch's searches: writes each node's pruned list and lists the
    // reverse pairs (target << 32 | source) in ascending order, without
    // repeats, with the start of each target's run in `runs` (and the end
    // after the last). `runs` also serves as the sort's second buffer (it
    // may trade storage with `pairs`).
    void list_reverse_pairs(std::span<const uint32_t> batch, const std::vector<std::vector<uint32_t>>& outputs,
                            std::vector<uint64_t>& pairs, std::vector<uint64_t>& runs) {
        for (size_t i = 0; i < batch.size(); ++i) {
            const uint32_t v = batch[i];
            ParallelAdjacency::LockedShard& ls = adjacency_->shard_of(v);
            std::unique_lock lock(ls.lock);
            write_row(ls.shard, v, outputs[i]);
            ls.compatible[v - ls.shard.first_node] = static_cast<uint16_t>(outputs[i].size());
        }
        // The pairs by ascending source, then ordered by target keeping that
        // order: ascending as whole keys.
        std::array<uint8_t, kBatchNodes> by_source;
        for (size_t i = 0; i < batch.size(); ++i) by_source[i] = static_cast<uint8_t>(i);
        std::sort(by_source.begin(), by_source.begin() + static_cast<ptrdiff_t>(batch.size()),
                  [&](uint8_t a, uint8_t b) { return batch[a] < batch[b]; });
        for (size_t j = 0; j < batch.size(); ++j) {
            const size_t i = by_source[j];
            for (const uint32_t u : outputs[i]) pairs.push_back((uint64_t{u} << 32) | batch[i]);
        }
        sort_by_target(pairs, runs, adjacency_->node_count());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        runs.clear();
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i == 0 || (pairs[i] >> 32) != (pairs[i - 1] >> 32)) runs.push_back(i);
        }
        runs.push_back(pairs.size());
    }

    void write_row(AdjacencyShard& shard, size_t node, std::span<const uint32_t> list) const {
        const size_t local = node - shard.first_node;
        const size_t cap = adjacency_->max_degree();
        TD_ASSERT(list.size() <= cap, "assertion failed: neighbors.len() <= max_degree");
        std::copy(list.begin(), list.end(), shard.neighbors.begin() + static_cast<ptrdiff_t>(local * cap));
        shard.degrees[local] = static_cast<uint16_t>(list.size());
    }

    void search_and_prune(uint32_t v, size_t l, size_t r, float alpha, BuildWorker& scratch,
                          std::vector<uint32_t>& out) {
        ParallelAdjacency& adj = *adjacency_;
        const size_t n = adj.node_count();
        if (apart_ != nullptr && apart_->contains(v)) {
            out.clear();  // a zero row keeps no list: no search needed
            return;
        }
        auto score = search_distance_.for_node(v, scratch);
        // Searches and prunes of a batch read the graph as the previous
        // batch left it; nothing writes until they are all done, so lists
        // are read in place, without the shard locks.
        scratch.search(
            entry_, n, l, [&](uint32_t node) { return adj.neighbors_while_frozen(node); }, score,
            [&](uint32_t node) { return adj.list_lines(node); });
        // The prune takes the union of the candidates in ID order, so their
        // order here does not matter.
        scratch.candidate_ids.clear();
        for (const uint64_t key : scratch.list) scratch.candidate_ids.push_back(static_cast<uint32_t>(key));
        size_t compatible = 0;
        const std::span<const uint32_t> current = adj.list_while_frozen(v, compatible);
        robust_prune_compatible_into(vectors_, dimension_, v, scratch.candidate_ids, alpha, current,
                                     current.first(compatible), n, r, metric_, scratch.prune_ids, scratch.prune_scored,
                                     &scratch.prune_flags, out, apart_);
    }

    void insert_reverse_edges(std::span<const uint64_t> run, size_t r, float alpha, BuildWorker& scratch) {
        const uint32_t t = static_cast<uint32_t>(run.front() >> 32);
        scratch.candidate_ids.clear();
        for (const uint64_t p : run) scratch.candidate_ids.push_back(static_cast<uint32_t>(p));
        ParallelAdjacency::LockedShard& ls = adjacency_->shard_of(t);
        std::unique_lock lock(ls.lock);
        const size_t local = t - ls.shard.first_node;
        const size_t cap = adjacency_->max_degree();
        uint32_t* row = ls.shard.neighbors.data() + local * cap;
        const size_t degree = ls.shard.degrees[local];
        const std::span<const uint32_t> current(row, degree);
        size_t count = 0;
        for (const uint32_t s : scratch.candidate_ids) {
            if (std::find(current.begin(), current.end(), s) == current.end()) ++count;
        }
        if (count == 0) return;
        if (saturating_add(degree, count) > r) {
            robust_prune_compatible_into(vectors_, dimension_, t, scratch.candidate_ids, alpha, current,
                                         current.first(ls.compatible[local]), adjacency_->node_count(), r, metric_,
                                         scratch.prune_ids, scratch.prune_scored, &scratch.prune_flags, scratch.pruned,
                                         apart_);
            write_row(ls.shard, t, scratch.pruned);
            ls.compatible[local] = static_cast<uint16_t>(scratch.pruned.size());
            return;
        }
        // Room for all: append the new sources (already ascending).
        size_t d = degree;
        for (const uint32_t s : scratch.candidate_ids) {
            if (std::find(row, row + degree, s) != row + degree) continue;
            TD_ASSERT(d < cap, "compact adjacency node is full");
            row[d++] = s;
        }
        ls.shard.degrees[local] = static_cast<uint16_t>(d);
    }

    std::unique_ptr<ParallelAdjacency> adjacency_;
    SearchDistance search_distance_;
    std::span<const float> vectors_;
    size_t dimension_;
    uint32_t metric_;
    uint32_t entry_;
    const ZeroRows* apart_;  // null unless zero rows are kept apart
};

// distance(candidate u, node v) over the full-precision rows, for a batch of
// candidates; for(v, scratch) gives the scorer of one search for v.
struct FullPrecisionDistance {
    FullPrecisionSearch s;
    auto for_node(uint32_t v, BuildWorker&) const {
        const std::span<const float> query = node_row(s.vectors, s.dimension, v);
        return [this, query](std::span<const uint32_t> candidates, std::span<float> out, float) {
            score_rows(s.vectors, s.dimension, s.metric, query, candidates, out);
        };
    }
};

// distance(candidate u, node v) from the PQ tables, for a batch of
// candidates: v's rows of the tables are looked up once per search.
struct PqDistance {
    const PqBuildDistance* d;
    auto for_node(uint32_t v, BuildWorker& scratch) const {
        d->node_rows(v, scratch.pq_rows);
        const std::span<const float> rows(scratch.pq_rows);
        return [this, rows](std::span<const uint32_t> candidates, std::span<float> out, float bound) {
            d->score_from_rows(rows, candidates, out, bound);
        };
    }
};

template <class SearchDistance>
BuiltGraph build_parallel(std::span<const float> vectors, size_t n, size_t dimension, uint32_t metric,
                          const build_settings::VamanaBuildConfig& config, SearchDistance search_distance) {
    build_settings::validate_build_inputs(vectors.size(), n, dimension, config.max_degree);
    const auto estimate = build_settings::estimate_vamana_memory_bytes(
        n, config.max_degree, config.build_search_list_size, base::pool::current_num_threads());
    std::optional<uint64_t> peak;
    if (estimate) peak = std::max(estimate->parallel_peak, estimate->finish_peak);
    build_settings::validate_build_memory_budget(peak, config.memory_budget_bytes);

    BuiltGraph result;
    const ZeroRows zero_rows = ZeroRows::find(vectors, n, dimension, config.zero_rows_apart);
    const ZeroRows* apart = zero_rows.if_any();
    const uint32_t entry = centroid_entry(vectors, n, dimension, metric, apart);
    const size_t r = static_cast<size_t>(config.max_degree);
    const size_t d0 = std::min(n - 1, r);

    auto t0 = Clock::now();
    auto adjacency = ParallelAdjacency::new_random(n, d0, config.seed);
    auto t1 = Clock::now();
    result.timings.initialization = t1 - t0;

    base::rng::StdRng gen = base::rng::StdRng::seed_from_u64(mix64(config.seed ^ kBuilderSeedSalt));
    ParallelVamanaBuilder<SearchDistance> builder(std::move(adjacency), search_distance, vectors, dimension, metric,
                                                  entry, apart);
    builder.run_pass(config, gen, 1.0f);
    auto t2 = Clock::now();
    result.timings.first_pass = t2 - t1;
    builder.run_pass(config, gen, config.alpha);
    result.graph = VamanaGraph(builder.take_adjacency()->finish(), entry);
    auto t3 = Clock::now();
    result.timings.second_pass = t3 - t2;

    result.graph.repair_connectivity(vectors, dimension, r, metric, apart);
    result.timings.repair = Clock::now() - t3;
    result.graph.validate(r);
    if (!result.graph.is_fully_reachable()) {
        invalid_data("parallel Vamana graph is not fully reachable from its entry node");
    }
    return result;
}

}  // namespace

// A radix sort: a batch's few thousand pairs sort so much faster than by
// comparisons, whose branches random targets mispredict half the time, and
// the sort is the larger part of the batch's one serial step.
void sort_by_target(std::vector<uint64_t>& pairs, std::vector<uint64_t>& spare, size_t n) {
    constexpr unsigned kDigitBits = 11;
    constexpr size_t kDigits = size_t{1} << kDigitBits;
    const unsigned target_bits = n > 1 ? static_cast<unsigned>(std::bit_width(n - 1)) : 0;
    const size_t count = pairs.size();
    if (count < 2 || target_bits == 0) return;
    TD_ASSERT(count <= UINT32_MAX, "too many reverse pairs for one sort");
    spare.resize(count);
    std::array<uint32_t, kDigits> starts;
    for (unsigned shift = 32; shift < 32 + target_bits; shift += kDigitBits) {
        starts.fill(0);
        for (const uint64_t p : pairs) ++starts[(p >> shift) & (kDigits - 1)];
        uint32_t at = 0;
        for (uint32_t& s : starts) {
            const uint32_t c = s;
            s = at;
            at += c;
        }
        for (const uint64_t p : pairs) spare[starts[(p >> shift) & (kDigits - 1)]++] = p;
        pairs.swap(spare);
    }
}

BuiltGraph VamanaGraph::build_with_search_distance(std::span<const float> vectors, size_t n, size_t dimension,
                                                   uint32_t metric, const build_settings::VamanaBuildConfig& config,
                                                   const BuildSearchDistance& search_distance) {
    try {
        return std::visit(
            [&](const auto& s) -> BuiltGraph {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, FullPrecisionSearch>) {
                    return build_parallel(vectors, n, dimension, metric, config, FullPrecisionDistance{s});
                } else {
                    TD_ASSERT(s.distance != nullptr, "PQ search distance has tables");
                    return build_parallel(vectors, n, dimension, metric, config, PqDistance{s.distance});
                }
            },
            search_distance);
    } catch (const std::bad_alloc&) {
        fail(ErrorKind::OutOfMemory, "parallel Vamana build could not allocate memory");
    } catch (const std::length_error&) {
        fail(ErrorKind::OutOfMemory, "parallel Vamana build could not allocate memory");
    }
}

// ---- PQ-guided build ----------------------------------------------------------

PqBuildDistance::PqBuildDistance(const quant::pq::ProductQuantizer& quantizer, std::span<const uint8_t> codes,
                                 uint32_t metric)
    : codes_(codes),
      code_bytes_(quantizer.code_size()),
      m_(quantizer.m()),
      ksub_(quantizer.ksub()),
      nbits_(quantizer.nbits()) {
    const auto per_subspace = checked_mul(ksub_, ksub_);
    const auto entries = per_subspace ? checked_mul(m_, *per_subspace) : std::nullopt;
    if (!entries || !checked_mul(*entries, sizeof(float))) {
        invalid_input("Vamana PQ build-distance table size overflows usize");
    }
    // Left unfilled here: each subspace's table is written whole below, on
    // the pool, so its pages are first touched by the thread filling them
    // (m x ksub^2 floats, 50 MiB at m 196 with 8-bit codes: faulting them
    // in on one thread costs more than computing them). Large pages also spare node_rows a page walk
    // for most of the rows it gathers from all over the tables.
    try {
        tables_.resize(*entries);
        base::pages::advise_large_pages(tables_.data(), tables_.size() * sizeof(float));
    } catch (const std::bad_alloc&) {
        invalid_input("Vamana PQ build-distance table allocation failed");
    } catch (const std::length_error&) {
        invalid_input("Vamana PQ build-distance table allocation failed");
    }
    const auto offsets = quantizer.chunk_offsets();
    const auto centroids = quantizer.centroids();
    // Per subspace: does its table hold an entry that could make a running
    // sum fall or turn NaN (a negative number, -0, an infinity, NaN)?
    std::vector<uint8_t> may_fall(m_, 0);
    base::pool::parallel_for_each_index(m_, [&](size_t s) {
        const size_t w = offsets[s + 1] - offsets[s];
        const size_t base = offsets[s] * ksub_;
        float* table = tables_.data() + s * ksub_ * ksub_;
        bool falls = false;
        for (size_t i = 0; i < ksub_; ++i) {
            const auto ci = centroids.subspan(base + i * w, w);
            for (size_t j = i; j < ksub_; ++j) {
                const float d = kernels::distance::fvec_distance(ci, centroids.subspan(base + j * w, w), metric);
                table[i * ksub_ + j] = d;
                table[j * ksub_ + i] = d;
                falls |= !(std::isfinite(d) && !std::signbit(d));
            }
        }
        may_fall[s] = falls ? 1 : 0;
    });
    nonnegative_ = std::find(may_fall.begin(), may_fall.end(), uint8_t{1}) == may_fall.end();
}

std::span<const uint8_t> PqBuildDistance::code_of(size_t node) const {
    const size_t start = node * code_bytes_;
    check_len(start + code_bytes_, codes_.size());
    return codes_.subspan(start, code_bytes_);
}

float PqBuildDistance::sum_codes(const uint8_t* cu, const uint8_t* cv) const noexcept {
    // The tables are symmetric, so entry [s][code of u][code of v] is read as
    // row (code of v) of subspace s: the same bits in either order.
    const float* t = tables_.data();
    const size_t kk = ksub_ * ksub_;
    float sum = 0.0f;
    if (nbits_ == 8) {
        for (size_t s = 0; s < m_; ++s) sum += t[s * kk + size_t{cv[s]} * 256 + cu[s]];
        return sum;
    }
    for (size_t s = 0; s < m_; ++s) {
        const unsigned shift = (s & 1) ? 4 : 0;
        const size_t a = (cv[s >> 1] >> shift) & 0xF;
        const size_t b = (cu[s >> 1] >> shift) & 0xF;
        sum += t[s * kk + a * 16 + b];
    }
    return sum;
}

float PqBuildDistance::between(size_t a, size_t b) const { return sum_codes(code_of(a).data(), code_of(b).data()); }

void PqBuildDistance::score(std::span<const uint32_t> ids, uint32_t node, std::span<float> out) const {
    check_len(ids.size(), out.size());
    const uint8_t* cv = code_of(node).data();
    for (size_t i = 0; i < ids.size(); ++i) out[i] = sum_codes(code_of(ids[i]).data(), cv);
}

void PqBuildDistance::node_rows(uint32_t node, std::vector<float>& rows) const {
    const uint8_t* cv = code_of(node).data();
    const float* t = tables_.data();
    const size_t kk = ksub_ * ksub_;
    rows.resize(m_ * ksub_);
    const auto source = [&](size_t s) {
        const size_t c = nbits_ == 8 ? size_t{cv[s]} : size_t{(cv[s >> 1] >> ((s & 1) ? 4 : 0)) & 0xFu};
        return t + s * kk + c * ksub_;
    };
    constexpr size_t kAhead = 4;
    for (size_t s = 0; s < std::min(m_, kAhead); ++s) prefetch_bytes(source(s), ksub_ * sizeof(float));
    for (size_t s = 0; s < m_; ++s) {
        if (s + kAhead < m_) prefetch_bytes(source(s + kAhead), ksub_ * sizeof(float));
        std::copy_n(source(s), ksub_, rows.data() + s * ksub_);
    }
}

namespace {

// Out of line: inlined into score_from_rows, the 4-bit adds' loop spilled
// registers and ran 11% more instructions.
template <size_t Bits>
[[gnu::noinline]] void score_rows_bits(const float* rows, size_t m, const uint8_t* codes, size_t code_bytes,
                                       size_t code_len, std::span<const uint32_t> ids, float bound,
                                       std::span<float> out) {
    // The node's rows of the tables span m KiB with 8-bit codes, more than
    // the first-level cache holds, and each candidate reads one line of
    // each. So the candidates are scored a run of subspaces at a time,
    // every candidate of the block in turn, while that run's rows stay in
    // the first-level cache; eight candidates side by side (four with 4-bit
    // codes) hide the adds' latency. A block's lanes past its last
    // candidate repeat its first and sum into spare slots, so every call
    // takes whole lanes.
    //
    // With a bound (the tables all finite and non-negative, so a running sum
    // never falls), a candidate whose sum has passed it after a run is
    // dropped from the block with that partial sum: its whole sum would be
    // above the bound too, and the caller treats both alike.
    constexpr size_t kBlock = 64;
    constexpr size_t kSubspaces = 32;  // 32 KiB of rows with 8-bit codes
    kernels::pq_block_sums::bounded_table_sums<Bits, kBlock>(
        rows, ids.size(), m, kSubspaces, bound,
        [=](size_t b, size_t count, const uint8_t** c) {
            for (size_t k = 0; k < count; ++k) {
                const size_t start = size_t{ids[b + k]} * code_bytes;
                check_len(start + code_bytes, code_len);
                c[k] = codes + start;
                prefetch_bytes(c[k], code_bytes);
            }
        },
        out.data());
}

}  // namespace

void PqBuildDistance::score_from_rows(std::span<const float> rows, std::span<const uint32_t> ids, std::span<float> out,
                                      float bound) const {
    check_len(ids.size(), out.size());
    check_len(m_ * ksub_, rows.size());
    // NaN or a bound under tables that may hold negative entries: no bound.
    if (!nonnegative_ || !(bound < std::numeric_limits<float>::infinity())) {
        bound = std::numeric_limits<float>::infinity();
    }
    if (nbits_ == 8) {
        score_rows_bits<8>(rows.data(), m_, codes_.data(), code_bytes_, codes_.size(), ids, bound, out);
    } else {
        score_rows_bits<4>(rows.data(), m_, codes_.data(), code_bytes_, codes_.size(), ids, bound, out);
    }
}

BuiltGraph VamanaGraph::build_with_pq_stats(std::span<const float> vectors,
                                            const quant::pq::ProductQuantizer& quantizer,
                                            std::span<const uint8_t> codes, size_t n, size_t dimension, uint32_t metric,
                                            const build_settings::VamanaBuildConfig& config) {
    build_settings::validate_build_inputs(vectors.size(), n, dimension, config.max_degree);
    const auto expected = checked_mul(n, quantizer.code_size());
    if (quantizer.d() != dimension || (quantizer.nbits() != 4 && quantizer.nbits() != 8) ||
        !quantizer.has_valid_layout() || !expected || *expected != codes.size()) {
        invalid_input("Vamana PQ-guided build received an invalid codebook or code buffer");
    }
    const auto t0 = Clock::now();
    const PqBuildDistance tables(quantizer, codes, metric);
    const auto table_time = Clock::now() - t0;
    BuiltGraph built =
        build_with_search_distance(vectors, n, dimension, metric, config, ProductQuantizedSearch{&tables});
    built.timings.initialization = add_saturating(built.timings.initialization, table_time);
    return built;
}

}  // namespace tavren::graph::vamana
