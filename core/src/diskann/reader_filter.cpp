// The DiskANN reader's filtered single-query search: the filter becomes a
// node set once per call, each query takes its PQ candidates from the graph
// (only when the filter admits every node and the graph's reach stays
// small) or from a scan of the matching nodes' resident codes, and the
// candidates are reranked exactly, unchanged (never widened to other nodes
// of their windows, which might lie outside the filter).
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "diskann/filter.hpp"
#include "diskann/format.hpp"
#include "diskann/reader.hpp"
#include "diskann/reader_views.hpp"
#include "diskann/search.hpp"
#include "options/read_options.hpp"

namespace tavren::diskann::reader {

namespace {

// Empties the scratch's adjacency windows into its pool on every way out, so
// a failed query leaves the session clean for the next one.
class RecycleAdjacencyOnExit {
public:
    // The guard holds only a reference, so the scratch must outlive it; each guard here is built
    // inside a with_search_input callback and ends with that callback.
    explicit RecycleAdjacencyOnExit(search::DiskAnnQueryScratch& scratch) noexcept : scratch_(scratch) {}
    // Runs on a normal return and during unwinding alike, so the windows are recycled whether the
    // graph search or the rerank throws.
    ~RecycleAdjacencyOnExit() { scratch_.recycle_adjacency_windows(); }
    // Copies are deleted so that exactly one guard recycles the scratch's windows per scope.
    RecycleAdjacencyOnExit(const RecycleAdjacencyOnExit&) = delete;
    RecycleAdjacencyOnExit& operator=(const RecycleAdjacencyOnExit&) = delete;

private:
    search::DiskAnnQueryScratch& scratch_;
};

// Every filtered-search counter in this file goes through saturating_add instead of a plain +=.
void bump(uint64_t& counter, uint64_t by) noexcept { counter = saturating_add(counter, by); }

// `count` pairs (-1, f32::MAX).
void pad_filtered_results(uint64_t count, std::vector<int64_t>& ids, std::vector<float>& distances) {
    // assign replaces whatever the caller's vectors held; called with top_k, so a query whose
    // filter matches nothing still returns top_k rows.
    ids.assign(static_cast<size_t>(count), -1);
    distances.assign(static_cast<size_t>(count), std::numeric_limits<float>::max());
}

}  // namespace

filter::NodeSet DiskAnnIndexReader::matching_nodes_for_filter(const base::row_id_filter::RoaringTreemap& filter) {
    ensure_resident();
    // The order path runs only for a nonempty filter of at most n / 16 row ids. For example, with
    // 1,600,000 vectors the limit is 100,000, so a 50,000-id filter takes it and a 200,000-id
    // filter scans. With fewer than 16 vectors the limit is 0, so the scan always runs.
    const uint64_t c = filter.cardinality();
    const uint64_t n = header_.vector_count;
    if (c != 0 && c <= n / 16) {
        // The order may be absent; the code then falls through to the sequential scan below, and
        // the result is the same node set either way.
        const SharedOrder order = ensure_row_id_order();
        if (order) {
            // The order path: one forward walk over the sorted order (the
            // same ranges as a binary search per value, in fewer lookups).
            const std::vector<filter::OrderRange> ranges =
                filter::matching_ranges_by_merge_walk(*order, filter, [this](uint32_t node) { return row_id(node); });
            // The ranges are positions in the sorted order, so they are turned into node ids
            // through that same order.
            return filter::node_set_from_ranges(*order, ranges);
        }
    }
    // The fallback, and the only path for large or empty filters: the filter is matched against
    // row ids visited block by block.
    return filter::matching_nodes_from_sequential_row_ids(
        filter, [this](const filter::RowIdBlockVisitor& visit) { try_for_each_row_id_block(visit); });
}

// The source and the input exist only for the call, so f must not keep either. ensure_resident
// comes first because single_search_input reads the resident data.
void DiskAnnIndexReader::with_search_input(const SearchInputVisitor& f) {
    ensure_resident();
    ReaderSource source(*this);
    const search::SingleSearchInput in = single_search_input(*this, source, session_read_plan(*this));
    f(in, source);
}

filter::FilteredCandidateStrategy DiskAnnIndexReader::filtered_strategy(uint64_t matches, uint64_t top_k,
                                                                        uint64_t l_search) const {
    const options::read_options::ReadPlan plan = session_read_plan(*this);
    // Counts as preloaded only when the preload covers the whole adjacency-pages section. A
    // partial preload is treated like no preload when the strategy is chosen.
    const bool preloaded = adjacency_preload().size() == header_.sections[format::kSectionAdjacencyPages].length;
    return filter::select_filtered_candidate_strategy(header_.vector_count, matches, top_k, l_search,
                                                      header_.max_degree, plan, preloaded);
}

void DiskAnnIndexReader::search_with_roaring_filter(std::span<const float> query, uint64_t top_k, uint64_t l_search,
                                                    std::span<const uint8_t> filter, std::vector<int64_t>& ids,
                                                    std::vector<float>& distances) {
    const std::span<const float> prepared =
        search::prepare_diskann_query(query, header_.dimension, header_.metric, *scratch_);
    // The filter is decoded before the record is reset and before top_k is checked, so a malformed
    // filter is rejected even when top_k is 0.
    const base::row_id_filter::RoaringTreemap treemap = base::row_id_filter::decode_roaring_filter(filter);
    stats_ = search::DiskAnnSearchStats::for_queries(1);
    ids.clear();
    distances.clear();
    // top_k of 0 gives empty vectors with no padding, and the filter is never turned into nodes.
    if (top_k == 0) return;
    // An empty filter gives top_k padded rows without any node-set work.
    if (treemap.is_empty()) return pad_filtered_results(top_k, ids, distances);
    const filter::NodeSet nodes = matching_nodes_for_filter(treemap);
    // A nonempty filter can still match no node, for example when its row ids are absent from the
    // index; the result is padded the same way.
    if (nodes.isEmpty()) return pad_filtered_results(top_k, ids, distances);
    search_with_matching_nodes(prepared, top_k, l_search, nodes, ids, distances);
}

void DiskAnnIndexReader::search_with_matching_nodes(std::span<const float> query, uint64_t top_k, uint64_t l_search,
                                                    const filter::NodeSet& nodes, std::vector<int64_t>& ids,
                                                    std::vector<float>& distances) {
    ids.clear();
    distances.clear();
    if (top_k == 0) return;
    // The candidates are built first, and that may already run a graph search in its own
    // with_search_input call. The rerank below then opens a second one.
    const std::vector<search::SearchCandidate> candidates = generate_filtered_candidates(query, top_k, l_search, nodes);
    scratch_->begin_rerank();
    with_search_input([&](const search::SingleSearchInput& in, search::DiskAnnSearchSource& source) {
        RecycleAdjacencyOnExit recycle(*scratch_);
        load::AdjacencyLoadStats load;
        search::RerankStats rerank;
        try {
            // Interleaved files rerank from the records read with the adjacency (their loads are
            // counted in load); other files rerank from the raw-vectors section.
            if (in.interleaved) {
                search::rerank_interleaved(*in.interleaved_rerank, source, query, candidates,
                                           static_cast<size_t>(top_k), *scratch_, load, rerank, ids, distances);
            } else {
                search::rerank(*in.raw, source, query, candidates, static_cast<size_t>(top_k), *scratch_, rerank, ids,
                               distances);
            }
        } catch (...) {
            // The partial load and rerank counts are added before rethrowing, so the record of a
            // failed query still shows the work it did.
            stats_.add(load);
            stats_.add(rerank);
            throw;
        }
        stats_.add(load);
        stats_.add(rerank);
    });
}

std::vector<search::SearchCandidate> DiskAnnIndexReader::generate_filtered_candidates(std::span<const float> query,
                                                                                      uint64_t top_k, uint64_t l_search,
                                                                                      const filter::NodeSet& nodes) {
    ensure_resident();
    // The strategy depends on how many nodes match, top_k, l_search, the read plan and whether the
    // adjacency is fully preloaded.
    const filter::FilteredCandidateStrategy strategy = filtered_strategy(filter::node_set_size(nodes), top_k, l_search);
    const auto budget = static_cast<size_t>(strategy.budget);
    if (strategy.kind == filter::FilteredStrategyKind::GraphPostFilter) {
        bump(stats_.filtered_graph_searches, 1);
        std::optional<std::vector<search::SearchCandidate>> kept;
        // A fixed beam of 4: the graph path runs only where pages are in
        // memory or read in small windows.
        constexpr size_t kFilteredBeamWidth = 4;
        with_search_input([&](const search::SingleSearchInput& in, search::DiskAnnSearchSource& source) {
            RecycleAdjacencyOnExit recycle(*scratch_);
            load::AdjacencyLoadStats load;
            // The filtered path reranks its post-filtered candidates, so the
            // expanded nodes' records are not scored here.
            search::GraphSearchInput graph = in.graph;
            graph.expanded_records.reset();
            try {
                search::generate_graph_candidates(graph, source, query, static_cast<size_t>(strategy.graph_list_size),
                                                  kFilteredBeamWidth, *scratch_, load);
            } catch (...) {
                stats_.add(load);
                throw;
            }
            stats_.add(load);
            // Reads the graph result from scratch_->candidates while it is still there. At most
            // budget nodes of the filter are kept.
            kept = filter::post_filter_graph_candidates(scratch_->candidates, nodes, budget);
        });
        // When no list is kept, the fallback counter rises and the exhaustive scan runs with the
        // same budget.
        if (kept) return std::move(*kept);
        bump(stats_.filtered_graph_fallbacks, 1);
    }
    return exhaustive_filtered_candidates(query, nodes, budget);
}

std::vector<search::SearchCandidate> DiskAnnIndexReader::exhaustive_filtered_candidates(std::span<const float> query,
                                                                                        const filter::NodeSet& nodes,
                                                                                        size_t budget) {
    const uint64_t matches = filter::node_set_size(nodes);
    bump(stats_.filtered_exhaustive_queries, 1);
    // Each matching node costs one PQ distance and one code read, because every matching node is
    // scored once.
    bump(stats_.filtered_pq_distances, matches);
    bump(stats_.filtered_code_reads, matches);
    search::DiskAnnQueryScratch& scratch = *scratch_;
    scratch.begin_rerank();
    const DiskAnnResidentData& res = resident();
    const search::PqCodeLayout layout = search::pq_code_layout(header_.pq_m, header_.pq_bits);
    // The table has one entry per subquantizer and code: with m = 16 and ksub = 256 it holds 4,096
    // floats, filled once and reused for every node.
    const std::span<float> table = scratch.prepare_distance_table(layout.m * layout.ksub);
    res.pq.compute_distance_table_by_dimension(query, header_.metric, table);
    std::vector<search::SearchCandidate> heap;
    filter::reserve_filtered_candidate_heap(heap, budget);
    // scratch.neighbor_ids is the buffer for each chunk. Scoring keeps at most budget candidates
    // in heap, and zero rows are excluded by their marks.
    filter::for_each_node_chunk(nodes, scratch.neighbor_ids, [&](std::span<const uint32_t> chunk) {
        filter::score_filtered_candidate_chunk(table, res.pq_codes, layout.m, header_.pq_bits, chunk,
                                               res.zero_row_marks(), scratch.scored_neighbors, heap, budget);
    });
    // The bounded heap is not in rank order, so it is sorted before it is returned.
    search::sort_candidates(heap);
    return heap;
}

}  // namespace tavren::diskann::reader
