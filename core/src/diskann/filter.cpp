// DiskANN filtered search without the reader: node sets, strategy choice,
// post-filter and exhaustive PQ scoring.
#include "diskann/filter.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/numeric.hpp"

namespace tavren::diskann::filter {

namespace {

// Filter values are unsigned 64-bit but row IDs are signed, so a value at or above this bit would
// be a negative row ID and can never match a node.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// The first position in [lo, hi) whose node's row ID is not below v
// (`strict` false) or above v (`strict` true); the row IDs ascend along the
// order. Halving with mid = lo + (hi - lo) / 2.
uint64_t bound_in(std::span<const uint32_t> order, uint64_t lo, uint64_t hi, int64_t v, bool strict,
                  const RowIdLookup& row_id_of) {
    // Invariant: every position before lo fails the bound and none from hi on does. With row IDs
    // [3, 5, 5, 7] and v = 5, the non-strict search returns 1 and the strict one returns 3, so
    // value 5 owns positions [1, 3).
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const int64_t r = row_id_of(order[mid]);
        if (strict ? r <= v : r < v) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The same bound searched from `from` on: positions before `from` are known
// to be below it. Exponential steps find a window, halving finishes.
uint64_t gallop_bound(std::span<const uint32_t> order, uint64_t from, int64_t v, bool strict,
                      const RowIdLookup& row_id_of) {
    // Probes lie at lo + step - 1 with step doubling. From 0 it tries positions 0, 2, 6, 14 and so
    // on until a row ID reaches the bound, then halves inside the last window [lo, probe).
    const uint64_t n = order.size();
    uint64_t lo = from;
    uint64_t step = 1;
    for (;;) {
        if (lo >= n) return n;
        // Comparing step - 1 against n - lo keeps lo + step - 1 from wrapping, and the probe is
        // clamped to the last position.
        const uint64_t probe = step - 1 < n - lo ? lo + step - 1 : n - 1;
        const int64_t r = row_id_of(order[probe]);
        // bound_in searches [lo, probe) and returns probe itself when nothing before it passes,
        // which is right because the probe is already known to pass.
        if (strict ? r > v : r >= v) return bound_in(order, lo, probe, v, strict, row_id_of);
        lo = probe + 1;
        // Doubling stops once step exceeds n, so step stays below 2n and cannot overflow; the
        // clamp above already covers any larger window.
        if (step <= n) step *= 2;
    }
}

// Turns an allocation failure of the reservation into an InvalidInput error instead of letting
// bad_alloc or length_error escape.
void reserve_or_fail(std::vector<search::SearchCandidate>& heap, size_t n) {
    try {
        heap.reserve(n);
    } catch (const std::bad_alloc&) {
        invalid_input("DiskANN filtered candidate allocation failed");
    } catch (const std::length_error&) {
        invalid_input("DiskANN filtered candidate allocation failed");
    }
}

}  // namespace

std::vector<OrderRange> matching_ranges_from_row_id_order(std::span<const uint32_t> order,
                                                          const base::row_id_filter::RoaringTreemap& filter,
                                                          const RowIdLookup& row_id_of) {
    std::vector<OrderRange> ranges;
    const uint64_t n = order.size();
    filter.for_each([&](uint64_t value) {
        // Returning false stops the walk over the remaining filter values.
        if (value >= kSignBit) return false;  // ascending: every later value is negative as i64
        const auto v = static_cast<int64_t>(value);
        const uint64_t lower = bound_in(order, 0, n, v, false, row_id_of);
        const uint64_t upper = bound_in(order, 0, n, v, true, row_id_of);
        // A value with no nodes gives equal bounds and adds no range, so the result holds only
        // non-empty ranges in ascending order.
        if (lower != upper) ranges.push_back({lower, upper});
        return true;
    });
    return ranges;
}

std::vector<OrderRange> matching_ranges_by_merge_walk(std::span<const uint32_t> order,
                                                      const base::row_id_filter::RoaringTreemap& filter,
                                                      const RowIdLookup& row_id_of) {
    std::vector<OrderRange> ranges;
    // End of the previous value's range; since both the filter values and the order ascend, the
    // next lower bound cannot lie before it.
    uint64_t at = 0;
    filter.for_each([&](uint64_t value) {
        // Once the order is used up, no later value can find a node, so the walk stops early.
        if (value >= kSignBit || at >= order.size()) return false;
        const auto v = static_cast<int64_t>(value);
        const uint64_t lower = gallop_bound(order, at, v, false, row_id_of);
        // Nodes of one row ID are few: gallop on from the lower bound.
        const uint64_t upper = gallop_bound(order, lower, v, true, row_id_of);
        if (lower != upper) ranges.push_back({lower, upper});
        // Starting the next search here is what keeps the walk forward-only.
        at = upper;
        return true;
    });
    return ranges;
}

NodeSet node_set_from_ranges(std::span<const uint32_t> order, std::span<const OrderRange> ranges) {
    NodeSet nodes;
    for (const OrderRange& r : ranges) {
        // Ranges come from the order itself, so an out-of-bounds range is a logic error rather
        // than bad data.
        TD_ASSERT(r.start <= r.end && r.end <= order.size(), "row-ID order range out of bounds");
        for (uint64_t p = r.start; p < r.end; ++p) nodes.add(order[p]);
    }
    return nodes;
}

NodeSet matching_nodes_from_sequential_row_ids(const base::row_id_filter::RoaringTreemap& filter,
                                               const RowIdEnumeration& enumerate) {
    NodeSet nodes;
    // Nodes come in ascending order: buffer them and append in bulk.
    std::vector<uint32_t> pending;
    // At most one chunk is buffered, so the scratch memory stays fixed whatever the number of
    // matches.
    pending.reserve(kFilteredScoreChunk);
    const auto flush = [&] {
        nodes.addMany(pending.size(), pending.data());
        pending.clear();
    };
    enumerate([&](uint64_t first, std::span<const int64_t> row_ids) {
        for (size_t i = 0; i < row_ids.size(); ++i) {
            const int64_t row_id = row_ids[i];
            // A negative row ID is skipped before it is converted to unsigned, which matches the
            // order path's rejection of values of 2^63 and above.
            if (row_id < 0 || !filter.contains(static_cast<uint64_t>(row_id))) continue;
            const uint64_t node = first + i;
            // Only a matching node is checked, so non-matching nodes beyond u32 do not raise this
            // error.
            if (node > std::numeric_limits<uint32_t>::max()) invalid_data("DiskANN internal node ID exceeds u32");
            pending.push_back(static_cast<uint32_t>(node));
            if (pending.size() == kFilteredScoreChunk) flush();
        }
    });
    // Appends the final partial chunk; when nothing matched this adds zero nodes.
    flush();
    return nodes;
}

FilteredCandidateStrategy select_filtered_candidate_strategy(uint64_t n, uint64_t matches, uint64_t k, uint64_t l,
                                                             uint64_t max_degree,
                                                             const options::read_options::ReadPlan& plan,
                                                             bool fully_preloaded) noexcept {
    // Worked example: k = 10 and l = 0 give l = 100, list 100 and budget min(max(40, 64, 50),
    // matches) = 64; list is below 200, so the scan is exhaustive.
    if (l == 0) l = std::max<uint64_t>(saturating_mul(k, 2), 100);
    const uint64_t list = std::max(k, l);
    // The unfiltered search's rule: at least half the list, so a wider
    // search reranks more.
    const uint64_t budget = std::min(std::max({saturating_mul(k, 4), uint64_t{64}, list / 2}), matches);
    const FilteredCandidateStrategy exhaustive{FilteredStrategyKind::ExhaustivePq, budget, 0};
    // The graph is tried only for a filter that admits every node; any excluded node, or an empty
    // index, goes to the exhaustive scan.
    if (n == 0 || matches != n) return exhaustive;
    if (list < 200) return exhaustive;
    // Without a full preload, adjacency windows larger than 16384 bytes make graph hops too
    // costly, so the scan is used.
    if (!fully_preloaded && plan.window_bytes > 16384) return exhaustive;
    // 2 x budget passes 64 bits only when 4k does (k of 2^61 or more: L / 2
    // stays below 2^63); it saturates then, and L_g is matches either way.
    const uint64_t twice_budget =
        budget > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * budget;
    const uint64_t graph_list = std::min(matches, std::max(list, twice_budget));
    const uint64_t reach = std::min(matches, saturating_mul(graph_list, saturating_add(max_degree, 1)));
    // Example: n = matches = 1,000,000, k = 10, l = 400, R = 64 give budget 200, L_g 400 and reach
    // 26,000, which is under 500,000, so GraphPostFilter is chosen with (200, 400).
    if (reach > matches / 2) return exhaustive;
    return {FilteredStrategyKind::GraphPostFilter, budget, graph_list};
}

std::optional<std::vector<search::SearchCandidate>> post_filter_graph_candidates(
    std::span<const search::SearchCandidate> candidates, const NodeSet& nodes, size_t budget) {
    std::vector<search::SearchCandidate> kept;
    // The reservation is capped by the candidate count, so a huge budget does not allocate beyond
    // what can be kept.
    reserve_or_fail(kept, std::min(budget, candidates.size()));
    for (const search::SearchCandidate& c : candidates) {
        if (kept.size() >= budget) break;
        // A node id above u32 cannot be in the 32-bit set, so it is rejected before the narrowing
        // cast.
        if (c.node <= std::numeric_limits<uint32_t>::max() && nodes.contains(static_cast<uint32_t>(c.node))) {
            kept.push_back(c);
        }
    }
    // A budget of 0 returns an empty vector at once; a shortfall returns none so that another
    // strategy can be used.
    if (kept.size() < budget) return std::nullopt;
    return kept;
}

void reserve_filtered_candidate_heap(std::vector<search::SearchCandidate>& heap, size_t budget) {
    // Clearing first lets one heap be reused across queries.
    heap.clear();
    if (budget == 0) return;
    reserve_or_fail(heap, std::min(std::max<size_t>(budget, 4), kFilteredHeapReserveCap));
}

void score_filtered_candidate_chunk(std::span<const float> table, std::span<const uint8_t> codes, size_t m,
                                    uint32_t bits, std::span<const uint32_t> chunk,
                                    const search::ZeroRowMarks& zero_rows, std::vector<search::ScoredNeighbor>& scored,
                                    std::vector<search::SearchCandidate>& heap, size_t budget) {
    search::score_pq_neighbors(table, codes, m, bits, chunk, scored);
    // Marks are applied after scoring and before the heap sees the distances, so marked rows
    // compete with their forced distance.
    zero_rows.apply(scored);
    for (const search::ScoredNeighbor& s : scored) search::push_bounded_candidate(heap, s.node, budget, s.distance);
}

void for_each_node_chunk(const NodeSet& nodes, std::vector<uint32_t>& chunk,
                         const std::function<void(std::span<const uint32_t>)>& visit) {
    // The chunk is resized, not reserved, because the iterator writes straight into its storage.
    chunk.resize(kFilteredScoreChunk);
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&nodes.roaring, &it);
    for (;;) {
        const uint32_t got = roaring_read_uint32_iterator(&it, chunk.data(), static_cast<uint32_t>(chunk.size()));
        if (got == 0) break;
        visit(std::span<const uint32_t>(chunk.data(), got));
        // A short read means the iterator is exhausted, which saves one more call; an empty set
        // visits nothing.
        if (got < chunk.size()) break;
    }
}

size_t filtered_pq_query_tile_size(uint64_t m, uint64_t ksub) noexcept {
    const std::optional<uint64_t> p = checked_mul(m, ksub);
    // p is floats per table; for p of 524289 or more even two tables pass 2 MiB, so tiles hold one
    // query.
    if (!p || *p >= (uint64_t{1} << 62) || *p >= 524289) return 1;
    // Example: m = 64 and ksub = 256 give p = 16384, i.e. 65536 bytes per table and 32 tables per
    // 2 MiB, capped at 4; m = 1024 gives 2.
    return static_cast<size_t>(std::min<uint64_t>(4, 2097152 / std::max<uint64_t>(4 * *p, 1)));
}

std::vector<std::vector<size_t>> exhaustive_filtered_candidate_nodes_tile(
    size_t tile_queries, const std::function<void(size_t, std::span<float>)>& fill_table, size_t table_len,
    std::span<const uint8_t> codes, size_t m, uint32_t bits, const search::ZeroRowMarks& zero_rows,
    const NodeSet& nodes, size_t budget) {
    // Tables sit back to back, query q at offset q × table_len, so their total size must fit in
    // size_t.
    const std::optional<uint64_t> total = checked_mul(tile_queries, table_len);
    TD_ASSERT(total.has_value(), "filtered tile table size overflows");
    std::vector<float> tables(*total, 0.0f);
    // Every table is filled before any node is scored, so the scoring loop only reads them.
    for (size_t q = 0; q < tile_queries; ++q) fill_table(q, std::span<float>(tables).subspan(q * table_len, table_len));
    std::vector<std::vector<search::SearchCandidate>> heaps(tile_queries);
    for (auto& h : heaps) reserve_filtered_candidate_heap(h, budget);
    std::vector<uint32_t> chunk;
    std::vector<search::ScoredNeighbor> scored;
    // The chunk's codes are read from memory once and stay in cache for the
    // tile's other queries.
    for_each_node_chunk(nodes, chunk, [&](std::span<const uint32_t> ids) {
        for (size_t q = 0; q < tile_queries; ++q) {
            score_filtered_candidate_chunk(std::span<const float>(tables).subspan(q * table_len, table_len), codes, m,
                                           bits, ids, zero_rows, scored, heaps[q], budget);
        }
    });
    std::vector<std::vector<size_t>> out(tile_queries);
    for (size_t q = 0; q < tile_queries; ++q) {
        // Sorting leaves each query's candidates ascending by distance before the node ids are
        // copied out.
        search::sort_candidates(heaps[q]);
        out[q].reserve(heaps[q].size());
        for (const search::SearchCandidate& c : heaps[q]) out[q].push_back(c.node);
    }
    return out;
}

}  // namespace tavren::diskann::filter
