// DiskANN batch search on the reader: the choice among the serial, session
// and streaming ways, the worker set kept between batches, the session pass
// and the merge of its outputs, and the streaming candidate pass and chunk
// rerank.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "diskann/batch.hpp"
#include "diskann/format.hpp"
#include "diskann/load.hpp"
#include "diskann/reader.hpp"
#include "diskann/reader_views.hpp"
#include "diskann/search.hpp"
#include "diskann/windows.hpp"
#include "kernels/distance.hpp"

namespace tavren::diskann::reader {

namespace {

// nq x top_k entries in each result array; a product that overflows is the
// internal assertion the facade rules out by refusing such batches.
void reserve_results(size_t nq, uint64_t top_k, std::vector<int64_t>& ids, std::vector<float>& distances) {
    const std::optional<uint64_t> total = checked_mul(nq, top_k);
    TD_ASSERT(total.has_value() && *total <= SIZE_MAX / sizeof(int64_t), "capacity overflow");
    ids.clear();
    distances.clear();
    ids.reserve(static_cast<size_t>(*total));
    distances.reserve(static_cast<size_t>(*total));
}

uint64_t increment(uint64_t v) noexcept { return saturating_add(v, 1); }

}  // namespace

// ---- the worker set ---------------------------------------------------------------

void DiskAnnIndexReader::refresh_worker(DiskAnnIndexReader& worker, uint64_t window_buffer_limit) const {
    worker.header_ = header_;
    worker.resident_ = resident_;
    worker.cache_budgets_ = cache_budgets_;
    worker.read_capabilities_ = read_capabilities_;
    worker.header_read_latency_ = header_read_latency_;
    worker.calibrated_l_search_ = calibrated_l_search_;
    worker.adjacency_preload_ = adjacency_preload_;
    worker.row_id_order_ = row_id_order_;
    worker.input_ = input_;
    worker.cache_budgets_.vector_cache_bytes = std::min(window_buffer_limit, cache_budgets_.vector_cache_bytes);
    worker.scratch_->set_window_buffer_limit(window_buffer_limit);
}

std::vector<DiskAnnIndexReader> DiskAnnIndexReader::take_batch_workers(size_t count, bool resident_only) {
    const auto prepare = [&] {
        if (resident_only) {
            ensure_resident();
        } else {
            optimize_for_search();
        }
    };
    prepare();
    std::vector<DiskAnnIndexReader> workers = std::move(batch_workers_);
    batch_workers_.clear();
    try {
        if (workers.size() > count) workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(count), workers.end());
        workers.reserve(count);
        while (workers.size() < count) {
            prepare();
            workers.push_back(try_clone_with_shared_state());
        }
    } catch (...) {
        batch_workers_ = std::move(workers);
        throw;
    }
    const uint64_t limit = batch::window_buffer_limit_per_worker(count);
    for (DiskAnnIndexReader& w : workers) refresh_worker(w, limit);
    return workers;
}

// ---- the batch ------------------------------------------------------------------------

void DiskAnnIndexReader::search_batch(std::span<const float> queries, uint64_t top_k, uint64_t l_search,
                                      std::vector<int64_t>& ids, std::vector<float>& distances) {
    const size_t d = header_.dimension;
    const size_t nq = d == 0 ? 0 : queries.size() / d;
    stats_ = search::DiskAnnSearchStats::for_queries(nq);
    ids.clear();
    distances.clear();
    if (top_k == 0) return;

    std::vector<float> normalized;
    std::span<const float> prepared = queries.first(nq * d);
    if (header_.metric == kMetricCosine) {
        normalized = kernels::distance::preprocess_vectors(prepared, nq, d, header_.metric);
        prepared = normalized;
    }

    const CandidateNodes unfiltered = [&](DiskAnnIndexReader& r, std::span<const float> q, std::vector<size_t>& nodes) {
        r.generate_unfiltered_candidate_nodes(q, top_k, l_search, nodes);
    };
    const size_t w = std::min(base::pool::current_num_threads(), nq);
    if (w < 2) {
        batch_workers_.clear();
        if (header_.interleaved()) {
            search_batch_serial(prepared, nq, top_k, l_search, ids, distances);
        } else {
            search_batch_streaming(prepared, nq, top_k, {}, unfiltered, ids, distances);
        }
        return;
    }
    BatchWorkerLease lease = BatchWorkerLease::take(*this, w, false);
    if (header_.interleaved() || nq <= batch::kSessionQueriesPerWorker * w) {
        const DiskAnnSessionTask task = [&](size_t i, DiskAnnIndexReader& worker) {
            std::vector<batch::DiskAnnSessionOutput> out;
            out.reserve(nq / w + 1);
            round_robin_queries(i, w, nq, [&](size_t q) {
                batch::DiskAnnSessionOutput o;
                o.query = q;
                worker.search_preprocessed(prepared.subspan(q * d, d), top_k, l_search, o.ids, o.distances);
                o.stats = worker.stats_;
                out.push_back(std::move(o));
            });
            return out;
        };
        search_batch_in_parallel_sessions(lease.span(), nq, top_k, task, ids, distances);
    } else {
        search_batch_streaming(prepared, nq, top_k, lease.span(), unfiltered, ids, distances);
    }
}

void DiskAnnIndexReader::search_batch_serial(std::span<const float> queries, size_t nq, uint64_t top_k,
                                             uint64_t l_search, std::vector<int64_t>& ids,
                                             std::vector<float>& distances) {
    const size_t d = header_.dimension;
    search::DiskAnnSearchStats total = search::DiskAnnSearchStats::for_queries(nq);
    total.query_batches = nq >= 1 ? 1 : 0;
    total.largest_query_batch = nq;
    reserve_results(nq, top_k, ids, distances);
    std::vector<int64_t> qids;
    std::vector<float> qdistances;
    for (size_t q = 0; q < nq; ++q) {
        // An error leaves the failed query's record as the reader's.
        search_preprocessed(queries.subspan(q * d, d), top_k, l_search, qids, qdistances);
        total.merge_complete_query(stats_);
        ids.insert(ids.end(), qids.begin(), qids.end());
        distances.insert(distances.end(), qdistances.begin(), qdistances.end());
    }
    total.merged_queries = 0;
    stats_ = total;
}

void DiskAnnIndexReader::search_batch_in_parallel_sessions(std::span<DiskAnnIndexReader> workers, size_t nq,
                                                           uint64_t top_k, const DiskAnnSessionTask& task,
                                                           std::vector<int64_t>& ids, std::vector<float>& distances) {
    stats_.query_batches = increment(stats_.query_batches);
    stats_.largest_query_batch = std::max<uint64_t>(stats_.largest_query_batch, nq);
    batch::DiskAnnSessionOutputs outputs(workers.size());
    // One task per worker, each owning its worker; the pool rethrows the
    // first error once every started task has ended.
    base::pool::parallel_for_each_index(workers.size(), [&](size_t i) { outputs[i] = task(i, workers[i]); });
    collect_parallel_session_outputs(std::move(outputs), nq, top_k, ids, distances);
}

void DiskAnnIndexReader::collect_parallel_session_outputs(batch::DiskAnnSessionOutputs outputs, size_t nq,
                                                          uint64_t top_k, std::vector<int64_t>& ids,
                                                          std::vector<float>& distances) {
    std::vector<batch::DiskAnnSessionOutput*> slots(nq, nullptr);
    for (std::vector<batch::DiskAnnSessionOutput>& worker_outputs : outputs) {
        for (batch::DiskAnnSessionOutput& o : worker_outputs) {
            if (o.query >= nq) invalid_data("DiskANN parallel session query index is invalid");
            if (slots[o.query] != nullptr) invalid_data("DiskANN parallel sessions returned a duplicate query");
            slots[o.query] = &o;
            stats_.merge_complete_query(o.stats);
        }
    }
    for (const batch::DiskAnnSessionOutput* slot : slots) {
        if (slot == nullptr) invalid_data("DiskANN parallel sessions did not return every query");
    }
    reserve_results(nq, top_k, ids, distances);
    for (const batch::DiskAnnSessionOutput* slot : slots) {
        TD_ASSERT(slot != nullptr, "validated DiskANN parallel session output");
        ids.insert(ids.end(), slot->ids.begin(), slot->ids.end());
        distances.insert(distances.end(), slot->distances.begin(), slot->distances.end());
    }
}

// ---- streaming ------------------------------------------------------------------------------

void DiskAnnIndexReader::search_batch_streaming(std::span<const float> queries, size_t nq, uint64_t top_k,
                                                std::span<DiskAnnIndexReader> workers, const CandidateNodes& candidates,
                                                std::vector<int64_t>& ids, std::vector<float>& distances) {
    const size_t d = header_.dimension;
    reserve_results(nq, top_k, ids, distances);
    batch::DiskAnnCandidateLists lists;
    std::vector<search::DiskAnnSearchStats> worker_stats(workers.size());
    std::vector<int64_t> chunk_ids;
    std::vector<float> chunk_distances;
    for (size_t first = 0; first < nq; first += batch::kStreamingQueryChunk) {
        const size_t m = std::min(batch::kStreamingQueryChunk, nq - first);
        const std::span<const float> chunk = queries.subspan(first * d, m * d);
        stats_.query_batches = increment(stats_.query_batches);
        stats_.largest_query_batch = std::max<uint64_t>(stats_.largest_query_batch, m);

        lists.assign(std::max<size_t>(workers.size(), 1), {});
        if (!workers.empty()) {
            // Candidate generation empties the worker's adjacency windows
            // after every query, so which worker takes which query changes
            // no list, read or statistics total: the queries go to whichever
            // worker is free next.
            const size_t w = workers.size();
            std::atomic<size_t> next_query{0};
            base::pool::parallel_for_each_index(w, [&](size_t i) {
                DiskAnnIndexReader& worker = workers[i];
                worker.stats_ = search::DiskAnnSearchStats{};
                take_next_queries(next_query, m, [&](size_t q) {
                    batch::DiskAnnCandidateList list{q, {}};
                    candidates(worker, chunk.subspan(q * d, d), list.nodes);
                    lists[i].push_back(std::move(list));
                });
                worker_stats[i] = worker.stats_;
            });
            for (const search::DiskAnnSearchStats& s : worker_stats) stats_.merge_candidate_generation(s);
        } else {
            for (size_t q = 0; q < m; ++q) {
                batch::DiskAnnCandidateList list{q, {}};
                candidates(*this, chunk.subspan(q * d, d), list.nodes);
                lists[0].push_back(std::move(list));
            }
        }
        rerank_candidate_batch_streaming(chunk, top_k, lists, chunk_ids, chunk_distances);
        ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
        distances.insert(distances.end(), chunk_distances.begin(), chunk_distances.end());
    }
}

void DiskAnnIndexReader::generate_unfiltered_candidate_nodes(std::span<const float> query, uint64_t top_k,
                                                             uint64_t l_search, std::vector<size_t>& nodes) {
    nodes.clear();
    ensure_resident();
    const size_t l = search::resolve_diskann_l_search(static_cast<size_t>(top_k), static_cast<size_t>(l_search));
    ReaderSource source(*this);
    const search::SingleSearchInput in = single_search_input(*this, source, session_read_plan(*this));
    load::AdjacencyLoadStats load_stats;
    // The scratch stays in place, as in the single search: the adjacency
    // windows are recycled on every way out.
    try {
        search::generate_graph_candidates(in.graph, source, query, l, static_cast<size_t>(in.beam_width), *scratch_,
                                          load_stats);
        const std::span<const search::SearchCandidate> set =
            search::choose_rerank_set(in, source, static_cast<size_t>(top_k), l, *scratch_);
        nodes.reserve(set.size());
        for (const search::SearchCandidate& c : set) nodes.push_back(c.node);
    } catch (...) {
        stats_.add(load_stats);
        scratch_->recycle_adjacency_windows();
        throw;
    }
    stats_.add(load_stats);
    scratch_->recycle_adjacency_windows();
}

namespace {

// The heaps of a chunk are filled on the pool from this many (query, node)
// pairs on, a few dozen queries per task.
constexpr size_t kParallelHeapMinPairs = 4096;
constexpr size_t kHeapQueriesPerTask = 32;

// The candidate list of each of the chunk's m queries, by query position:
// every query has exactly one list.
std::vector<const std::vector<size_t>*> candidate_slots(const batch::DiskAnnCandidateLists& candidate_lists, size_t m) {
    std::vector<const std::vector<size_t>*> slots(m, nullptr);
    for (const auto& worker_lists : candidate_lists) {
        for (const batch::DiskAnnCandidateList& list : worker_lists) {
            if (list.query >= m) invalid_data("DiskANN filtered batch query index is invalid");
            if (slots[list.query] != nullptr) invalid_data("DiskANN filtered batch contains duplicate query results");
            slots[list.query] = &list.nodes;
        }
    }
    for (const auto* slot : slots) {
        if (slot == nullptr) invalid_data("DiskANN filtered batch is missing query candidates");
    }
    return slots;
}

// The pairs in window order: query and node.
struct WindowOrderPairs {
    std::vector<size_t> query;
    std::vector<size_t> node;
};

WindowOrderPairs pairs_in_window_order(const batch::WindowGroups& groups,
                                       std::span<const std::vector<size_t>* const> slots) {
    const size_t m = slots.size();
    const size_t pairs = groups.query_start[m];
    const std::vector<size_t>& pos = groups.place;
    WindowOrderPairs out{std::vector<size_t>(pairs), std::vector<size_t>(pairs)};
    for (size_t q = 0, i = 0; q < m; ++q) {
        for (const size_t node : *slots[q]) {
            out.query[pos[i]] = q;
            out.node[pos[i]] = node;
            ++i;
        }
    }
    return out;
}

// The loading and scoring of one streaming rerank's window chunks, and the
// state its steps share. The scorers read only the queries, the window bytes
// and the pair arrays, and write each pair's own row ID and distance, so any
// split of the windows gives the same values.
struct StreamingRerank {
    const DiskAnnIndexReader& reader;  // for the row IDs
    search::DiskAnnSearchStats& stats;
    search::DiskAnnQueryScratch& scratch;
    const base::io::SeekRead& input;
    load::SharedWindowCacheView* shared;  // null without a raw-vector cache budget
    uint64_t budget;                      // of the raw-vector cache
    bool pool_parallel;
    std::span<const float> queries;
    size_t d;
    uint32_t encoding;
    uint32_t metric;
    search::RawVectorKernel kernel;
    const windows::VectorWindowPlanner& planner;
    const std::vector<windows::ReadWindow>& windows;
    const std::vector<size_t>& group_start;
    const WindowOrderPairs& pairs;
    // Row ID and distance of every pair, in window order.
    std::vector<search::ExactSearchResult>& results;
    // The bytes of every window of the chunks loaded so far, taken from the
    // query cache right after each chunk's load: the scorers read only
    // these, never the cache itself.
    std::vector<std::span<const uint8_t>> window_bytes;

    std::span<const windows::ReadWindow> chunk_windows(const batch::WindowChunk& c) const {
        return std::span<const windows::ReadWindow>(windows).subspan(c.begin, c.end - c.begin);
    }

    // `pool_scoring`: the pool is scoring an earlier chunk meanwhile, so the
    // shared-cache lookups stay on the caller.
    uint64_t load_chunk(const batch::WindowChunk& c, bool pool_scoring = false) {
        const load::VectorWindowLoad load = load::load_vector_windows(
            chunk_windows(c), shared, input, scratch.vector_cache, scratch.buffer_pool, scratch.load_work,
            {pool_parallel, pool_parallel && !pool_scoring},
            std::span<std::span<const uint8_t>>(window_bytes).subspan(c.begin, c.end - c.begin));
        stats.vector_windows_found = saturating_add(stats.vector_windows_found, load.windows_found);
        stats.vector_windows_read = saturating_add(stats.vector_windows_read, load.windows_read);
        stats.vector_window_evictions = saturating_add(stats.vector_window_evictions, load.shared_evictions);
        return load.charge;
    }

    // The records of the next window are requested while a window's pairs
    // are scored: the windows' buffers lie scattered in memory, so the
    // processor cannot guess where the next one is.
    void prefetch_records(size_t wi) const noexcept {
        size_t last = std::numeric_limits<size_t>::max();
        for (size_t i = group_start[wi]; i < group_start[wi + 1]; ++i) {
            if (pairs.node[i] == last) continue;
            last = pairs.node[i];
            search::prefetch_lines(planner.record_if_present(windows[wi], window_bytes[wi], last));
        }
    }

    // Scores the pairs of windows [lo, hi).
    void score_windows(size_t lo, size_t hi) {
        for (size_t wi = lo; wi < hi; ++wi) {
            if (wi + 1 < hi) prefetch_records(wi + 1);
            for (size_t i = group_start[wi]; i < group_start[wi + 1]; ++i) {
                const size_t node = pairs.node[i];
                const std::span<const uint8_t> record = planner.record(windows[wi], window_bytes[wi], node);
                results[i] = search::ExactSearchResult{
                    reader.row_id(node), search::raw_vector_distance(queries.subspan(pairs.query[i] * d, d), record,
                                                                     encoding, metric, kernel)};
            }
        }
    }

    // A chunk is scored on the pool from kParallelRerankMinProducts products
    // on, in slices of about kParallelRerankGrainProducts.
    bool parallel_chunk(const batch::WindowChunk& c) const {
        const size_t r = group_start[c.end] - group_start[c.begin];
        const std::optional<uint64_t> products = checked_mul(r, d);
        return pool_parallel && (!products || *products >= batch::kParallelRerankMinProducts);
    }
    size_t slice_windows(const batch::WindowChunk& c) const {
        const size_t r = group_start[c.end] - group_start[c.begin];
        const size_t windows_in_chunk = c.end - c.begin;
        const size_t refs_per_window = (r + windows_in_chunk - 1) / windows_in_chunk;
        return std::max<size_t>(
            1, batch::kParallelRerankGrainProducts / std::max<size_t>(refs_per_window * std::max<size_t>(d, 1), 1));
    }
    void count_parallel_chunk(const batch::WindowChunk& c) {
        stats.parallel_rerank_chunks = increment(stats.parallel_rerank_chunks);
        stats.parallel_rerank_references =
            saturating_add(stats.parallel_rerank_references, group_start[c.end] - group_start[c.begin]);
    }
    void trim() {
        stats.vector_window_evictions =
            saturating_add(stats.vector_window_evictions, scratch.vector_cache.trim(scratch.buffer_pool, budget));
    }
    void touch_and_trim(const batch::WindowChunk& c) {
        scratch.vector_cache.touch_windows(chunk_windows(c));
        trim();
    }

    // One chunk as the plain loop does it: scoring, then recency and trim.
    void score_chunk_in_place(const batch::WindowChunk& c) {
        if (!parallel_chunk(c)) {
            score_windows(c.begin, c.end);
            touch_and_trim(c);
            return;
        }
        count_parallel_chunk(c);
        const size_t grain = slice_windows(c);
        const size_t slices = (c.end - c.begin + grain - 1) / grain;
        // The recency update runs beside the scoring, as task 0: it changes
        // only the cache's recency order, which the scorers never read, and
        // the trim waits for both.
        base::pool::parallel_for_each_index(slices + 1, [&](size_t i) {
            if (i == 0) {
                scratch.vector_cache.touch_windows(chunk_windows(c));
                return;
            }
            const size_t lo = c.begin + (i - 1) * grain;
            score_windows(lo, std::min(c.end, lo + grain));
        });
        trim();
    }

    // The plain loop: each chunk loaded, then scored.
    void score_chunks_in_order(std::span<const batch::WindowChunk> chunks) {
        for (const batch::WindowChunk& c : chunks) {
            load_chunk(c);
            score_chunk_in_place(c);
        }
    }

    // The caller loads chunk c + 1, and updates the recency order and trims
    // after it, while the pool scores chunk c. The cache goes through the
    // plain loop's steps in the same order (scoring never touches it), so
    // counts and cached windows are the same. A trim only ever evicts the
    // oldest windows, and while the windows this call has loaded fit the
    // budget they are the newest, so no window being scored is evicted; past
    // the budget the rest runs as the plain loop. The error returned is the
    // one the plain loop meets first: a failed scoring of chunk c wins over a
    // failed load of a later chunk (which the caller may have begun before
    // the scoring failed), and once a failure is seen no further chunk is
    // loaded.
    void score_chunks_overlapped(std::span<const batch::WindowChunk> chunks) {
        std::mutex error_mutex;
        size_t error_chunk = std::numeric_limits<size_t>::max();
        std::exception_ptr scoring_error;
        std::atomic<size_t> failed_chunk{std::numeric_limits<size_t>::max()};
        const auto score_or_record = [&](size_t ci, size_t lo, size_t hi) noexcept {
            try {
                score_windows(lo, hi);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(error_mutex);
                if (ci < error_chunk) {
                    error_chunk = ci;
                    scoring_error = std::current_exception();
                    failed_chunk.store(ci, std::memory_order_release);
                }
            }
        };
        size_t at = 0;
        std::exception_ptr caller_error;
        try {
            base::pool::run_spawning([&](base::pool::Spawner& spawner) {
                uint64_t held = 0;  // the charge of the windows this call has loaded
                bool overlapped = true;
                for (; at < chunks.size(); ++at) {
                    if (failed_chunk.load(std::memory_order_acquire) < at) return;
                    const batch::WindowChunk& c = chunks[at];
                    held = saturating_add(held, load_chunk(c, overlapped && at > 0));
                    if (overlapped && held > budget) {
                        spawner.drain();
                        overlapped = false;
                        if (failed_chunk.load(std::memory_order_acquire) < at) return;
                    }
                    if (!overlapped) {
                        score_chunk_in_place(c);
                        continue;
                    }
                    const size_t ci = at;
                    if (!parallel_chunk(c)) {
                        spawner.spawn(
                            [&score_or_record, ci, lo = c.begin, hi = c.end] { score_or_record(ci, lo, hi); });
                    } else {
                        count_parallel_chunk(c);
                        const size_t grain = slice_windows(c);
                        for (size_t lo = c.begin; lo < c.end; lo += grain) {
                            spawner.spawn([&score_or_record, ci, lo, hi = std::min(c.end, lo + grain)] {
                                score_or_record(ci, lo, hi);
                            });
                        }
                    }
                    touch_and_trim(c);
                }
            });
        } catch (...) {
            caller_error = std::current_exception();
        }
        // `at` is the chunk whose load or scoring failed on the caller.
        if (scoring_error && (!caller_error || error_chunk < at)) std::rethrow_exception(scoring_error);
        if (caller_error) std::rethrow_exception(caller_error);
    }
};

// The heaps, one query at a time: a query's pairs are pushed in query order
// rather than window order, which changes nothing since the heap keeps the
// top_k least by (distance in total order, row ID), whatever the order of
// the pushes. Queries are independent, so they are filled and finished on
// the pool. m x top_k results into ids / distances (replaced), padded.
void finish_query_heaps(std::span<const search::ExactSearchResult> pair_results, const batch::WindowGroups& groups,
                        size_t m, uint64_t top_k, bool pool_parallel, std::vector<int64_t>& ids,
                        std::vector<float>& distances) {
    const std::vector<size_t>& query_start = groups.query_start;
    const std::vector<size_t>& pos = groups.place;
    reserve_results(m, top_k, ids, distances);
    ids.resize(m * static_cast<size_t>(top_k));
    distances.resize(m * static_cast<size_t>(top_k));
    const size_t k = static_cast<size_t>(top_k);
    const auto finish_queries = [&](size_t lo, size_t hi) {
        std::vector<search::ExactSearchResult> heap;
        std::vector<int64_t> qids;
        std::vector<float> qdistances;
        for (size_t q = lo; q < hi; ++q) {
            for (size_t i = query_start[q]; i < query_start[q + 1]; ++i) {
                const search::ExactSearchResult& r = pair_results[pos[i]];
                search::push_bounded_exact_result(heap, r.row_id, k, r.distance);
            }
            search::finish_exact_results(heap, k, qids, qdistances);
            std::copy(qids.begin(), qids.end(), ids.begin() + static_cast<std::ptrdiff_t>(q * k));
            std::copy(qdistances.begin(), qdistances.end(), distances.begin() + static_cast<std::ptrdiff_t>(q * k));
        }
    };
    if (pool_parallel && pair_results.size() >= kParallelHeapMinPairs) {
        base::pool::parallel_for(0, m, kHeapQueriesPerTask, finish_queries);
    } else {
        finish_queries(0, m);
    }
}

}  // namespace

// The steps: each query's candidate list, the pairs grouped by window and the
// window chunks, the loading and scoring of the chunks (StreamingRerank),
// then each query's heap.
void DiskAnnIndexReader::rerank_candidate_batch_streaming(std::span<const float> queries, uint64_t top_k,
                                                          const batch::DiskAnnCandidateLists& candidate_lists,
                                                          std::vector<int64_t>& ids, std::vector<float>& distances) {
    if (header_.interleaved()) invalid_data("DiskANN interleaved rerank must run inside a search session");
    const size_t d = header_.dimension;
    const size_t m = d == 0 ? 0 : queries.size() / d;
    const search::RawVectorKernel kernel = search::selected_raw_vector_distance_kernel(d);
    const std::vector<const std::vector<size_t>*> slots = candidate_slots(candidate_lists, m);

    const options::read_options::ReadPlan plan = session_read_plan(*this);
    const auto& raw = header_.sections[format::kSectionRawVectors];
    const windows::VectorWindowPlanner planner =
        windows::VectorWindowPlanner::create(plan, raw.offset, raw.length, header_.record_bytes);
    const batch::WindowGroups groups = batch::group_pairs_by_window(planner, slots);
    const WindowOrderPairs pairs = pairs_in_window_order(groups, slots);
    const size_t pair_count = groups.query_start[m];
    const std::vector<batch::WindowChunk> chunks = batch::plan_streaming_window_chunks(groups.windows);
    stats_.rerank_candidates = saturating_add(stats_.rerank_candidates, pair_count);
    stats_.rerank_windows = saturating_add(stats_.rerank_windows, groups.windows.size());
    stats_.rerank_window_batches = saturating_add(stats_.rerank_window_batches, chunks.size());

    // Row ID and distance of every pair, in window order, side by side: the
    // heaps read them back in query order, one scattered read per pair.
    std::vector<search::ExactSearchResult> pair_results(pair_count);
    const uint64_t budget = cache_budgets_.vector_cache_bytes;
    ReaderSource source(*this);
    search::DiskAnnQueryScratch& scratch = *scratch_;
    scratch.begin_rerank();
    StreamingRerank rerank{.reader = *this,
                           .stats = stats_,
                           .scratch = scratch,
                           .input = *input_,
                           .shared = budget > 0 ? &source.shared_vector_cache() : nullptr,
                           .budget = budget,
                           .pool_parallel = base::pool::current_num_threads() >= 2,
                           .queries = queries,
                           .d = d,
                           .encoding = header_.raw_vector_encoding,
                           .metric = header_.metric,
                           .kernel = kernel,
                           .planner = planner,
                           .windows = groups.windows,
                           .group_start = groups.group_start,
                           .pairs = pairs,
                           .results = pair_results,
                           .window_bytes = std::vector<std::span<const uint8_t>>(groups.windows.size())};
    try {
        if (!rerank.pool_parallel || chunks.size() < 2) {
            rerank.score_chunks_in_order(chunks);
        } else {
            rerank.score_chunks_overlapped(chunks);
        }
    } catch (...) {
        scratch.recycle_window_caches();
        throw;
    }
    scratch.recycle_adjacency_windows();
    finish_query_heaps(pair_results, groups, m, top_k, rerank.pool_parallel, ids, distances);
}

}  // namespace tavren::diskann::reader
