// The DiskANN reader core: opening a file, the budgets every loading step is
// checked against, the resident sections and the adjacency preload, the
// window caches and the page validation cache that reader clones share
// (caches.hpp), and the lazily loaded row-ID order.
//
// A DiskAnnIndexReader is one reader session. The DiskANN search runs batches
// on the pool with one clone per worker (try_clone_with_shared_state): clones
// share the resident data (with its caches), the preload block and the
// row-ID-order state by reference count and own their scratch and statistics.
//
// Thread rules:
//  - one session must not be used by two threads at once; different
//    sessions of one family may be used at once;
//  - SharedWindowCache, AdjacencyValidationCache and the row-ID-order state
//    are safe to use from any number of threads;
//  - no lock of this module is held during a host read; the row-ID-order
//    lock is never taken while a shard lock is held (lock order: row-ID
//    order before shard), and no operation holds two shard locks at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/default_init.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/pool.hpp"
#include "diskann/batch.hpp"
#include "diskann/caches.hpp"
#include "diskann/filter.hpp"
#include "diskann/format.hpp"
#include "diskann/search.hpp"
#include "options/read_options.hpp"
#include "quant/pq.hpp"

namespace tavren::diskann::reader {

using DiskAnnCacheBudgets = options::read_options::CacheBudgets;

// ---- Budgets and read errors ---------------------------------------------------

// Bytes the resident sections hold once loaded: decoded row IDs, the decoded
// quantizer, the PQ codes, the decoded adjacency index, one validation byte
// per adjacency page, one f32 per codeword and, when d = 4 m, a
// dimension-major copy of the codebook (4 d ksub bytes) for the distance
// tables. InvalidInput "DiskANN pq.bits
// must be 4 or 8"; InvalidData "DiskANN row-ID section header is truncated",
// "DiskANN adjacency section is not page-aligned", "DiskANN resident size
// overflows usize".
uint64_t resident_steady_bytes(const format::DiskAnnHeader& header);
// The most bytes held at once while the resident sections are read and
// decoded (the four stages of ensure_resident). The checks above, then
// "DiskANN resident peak size overflows usize" / "DiskANN resident size
// overflows usize".
uint64_t resident_peak_bytes(const format::DiskAnnHeader& header);
// extra + steady + L3 + min(L3, 1 MiB): the peak while the row-ID order is
// streamed in. "DiskANN row-ID lookup peak size overflows usize".
uint64_t row_id_order_peak_bytes(const format::DiskAnnHeader& header, uint64_t extra_bytes);

// Section 0 as a ready quantizer (InvalidData, the format's messages, then
// the quantizer's own text, "DiskANN PQ norms allocation failed", "invalid
// DiskANN PQ codebook layout").
quant::pq::ProductQuantizer decode_pq_codebook(std::span<const uint8_t> bytes, const format::DiskAnnHeader& header);

// A section of little-endian u32 values streamed through one buffer of at
// most 1 MiB, one host range per read. InvalidData "DiskANN {name} section is
// not u32-aligned" (before any read), "DiskANN {name} allocation failed",
// "DiskANN {name} is truncated".
std::vector<uint32_t> read_u32_section(const base::io::SeekRead& input, uint64_t offset, uint64_t length,
                                       std::string_view name);

// ---- Resident data and the reader ---------------------------------------------------

// Loaded once by ensure_resident and shared by a reader and its clones;
// immutable except for the interior state of its three caches.
struct DiskAnnResidentData {
    quant::pq::ProductQuantizer pq;
    format::RowIdStorage row_ids;
    LineAlignedVector<uint8_t> pq_codes;  // on a cache line (see ensure_resident)
    format::AdjacencyIndex adjacency_index;
    std::unique_ptr<caches::AdjacencyValidationCache> adjacency_validation;
    std::unique_ptr<caches::SharedWindowCache> adjacency_cache;
    std::unique_ptr<caches::SharedWindowCache> raw_vector_cache;
    // Under cosine, the nodes whose PQ code reads as a zero row's
    // (quant::pq::zero_row_marks of the codes, made once here); no words
    // otherwise, and none when no node is marked.
    std::vector<uint64_t> zero_rows;

    search::ZeroRowMarks zero_row_marks() const noexcept { return search::ZeroRowMarks{zero_rows}; }
};

// The row-ID order of a reader family: NotLoaded, Loading (one caller reads
// the section; others wait), Loaded or Unavailable (would exceed the budget).
struct RowIdOrderState {
    enum class Status : uint8_t { NotLoaded, Loading, Loaded, Unavailable };
    std::mutex mutex;
    std::condition_variable ready;
    Status status = Status::NotLoaded;
    bool poisoned = false;
    std::shared_ptr<const std::vector<uint32_t>> order;
};

using SharedOrder = std::shared_ptr<const std::vector<uint32_t>>;

class DiskAnnIndexReader;

// The work of one worker in a session pass: (worker position, the worker,
// owned exclusively by the task) -> that worker's outputs. It deals itself
// the batch positions i, i + w, i + 2w, ... (round_robin_queries).
using DiskAnnSessionTask = std::function<std::vector<batch::DiskAnnSessionOutput>(size_t, DiskAnnIndexReader&)>;

class DiskAnnIndexReader {
public:
    // One host read of the 256-byte header at offset 0, its decode, the read
    // profile from the latency hint (or the measured read time) and the
    // division of the budget. Reads nothing else and allocates nothing
    // proportional to the file.
    static DiskAnnIndexReader open_with_options(std::shared_ptr<const base::io::SeekRead> input,
                                                const options::read_options::VectorIndexReaderOptions& options);

    DiskAnnIndexReader(DiskAnnIndexReader&&) noexcept = default;
    DiskAnnIndexReader& operator=(DiskAnnIndexReader&&) noexcept = default;
    ~DiskAnnIndexReader();

    // ---- resident data (Part of every search) ----
    // Loads the resident sections once; nothing when they are loaded.
    void ensure_resident();
    // The resident data, or InvalidData "DiskANN resident sections are not loaded".
    DiskAnnResidentData& resident() const;
    bool has_resident() const noexcept { return resident_ != nullptr; }
    const std::shared_ptr<DiskAnnResidentData>& resident_handle() const noexcept { return resident_; }
    // ensure_resident, then (the first time, with a preload bound above 0)
    // the adjacency preload, validated in parallel, and the cache sizes.
    void optimize_for_search();
    // Gives the two window caches `total` bytes in the ratio of their budgets.
    void resize_shared_cache_budgets(uint64_t total) const;

    // ---- searching (diskann/reader_search.cpp) ----
    // One query: resets the statistics to a single query, checks the query
    // ("query dimension mismatch: expected {}, got {}", "query values must be
    // finite"), normalises it under cosine and runs search_preprocessed.
    // Exactly top_k row IDs and distances, ascending, padded with
    // (-1, f32::MAX). `l_search` 0 selects max(100, 2 x top_k).
    void search(std::span<const float> query, uint64_t top_k, uint64_t l_search, std::vector<int64_t>& ids,
                std::vector<float>& distances);
    // The same for a query already checked (and normalised for cosine):
    // resident sections, beam search, seed widening and exact rerank. top_k 0
    // gives two empty arrays and loads nothing. The scratch stays usable after
    // an error.
    void search_preprocessed(std::span<const float> query, uint64_t top_k, uint64_t l_search, std::vector<int64_t>& ids,
                             std::vector<float>& distances);

    // Warm-up: checks the queries ("warmup query length {} is not divisible
    // by dimension {}", "warmup query values must be finite"), runs
    // optimize_for_search, then searches each query for its nearest row with
    // `l_search` (0: the default), discarding the results and stopping at
    // the first error. The statistics record is put back either way.
    void warmup_queries(std::span<const float> queries, uint64_t l_search);

    // ---- batches (diskann/reader_batch.cpp) ----
    // nq = len / d queries (the caller passes a whole multiple), each
    // answered exactly as search would answer it: nq x top_k row IDs and
    // distances, query after query. Resets the statistics to nq queries;
    // top_k 0 gives two empty arrays and touches nothing else. Runs on
    // w = min(pool threads, nq) workers: w < 2 empties the worker set and
    // runs serially (interleaved file) or streaming on the reader; otherwise
    // parallel sessions (interleaved, or nq <= 4w) or streaming with the
    // workers, which are back in the worker set on every way out. The first
    // error of any query is returned; no partial result.
    void search_batch(std::span<const float> queries, uint64_t top_k, uint64_t l_search, std::vector<int64_t>& ids,
                      std::vector<float>& distances);
    // Prepares the reader (ensure_resident when resident_only, else
    // optimize_for_search), then moves exactly `count` workers out of the
    // worker set (kept ones first, trimmed or topped up with clones), each
    // refreshed with the reader's settings and handles and its window buffers
    // and raw-vector cache budget capped by window_buffer_limit_per_worker.
    // The caller must store them back (BatchWorkerLease does). An error of
    // the first preparation leaves the set untouched; a later one puts the
    // workers gathered so far back.
    std::vector<DiskAnnIndexReader> take_batch_workers(size_t count, bool resident_only);
    // One session pass: query_batches + 1, largest_query_batch raised to nq,
    // `task` run once per worker on the pool, the outputs merged by
    // collect_parallel_session_outputs. The first task error is returned and
    // every output dropped.
    void search_batch_in_parallel_sessions(std::span<DiskAnnIndexReader> workers, size_t nq, uint64_t top_k,
                                           const DiskAnnSessionTask& task, std::vector<int64_t>& ids,
                                           std::vector<float>& distances);
    // Merges session outputs (one array per worker, flattened in worker
    // order) into nq x top_k results in query order, and each output's
    // statistics into the reader's with merge_complete_query. InvalidData
    // "DiskANN parallel session query index is invalid", "DiskANN parallel
    // sessions returned a duplicate query", "DiskANN parallel sessions did
    // not return every query".
    void collect_parallel_session_outputs(batch::DiskAnnSessionOutputs outputs, size_t nq, uint64_t top_k,
                                          std::vector<int64_t>& ids, std::vector<float>& distances);
    // One query's rerank set without the rerank: the beam search with
    // L = resolve_diskann_l_search(top_k, l_search) and the seeds widened to
    // their windows, as node ids into `nodes` (replaced). The query is
    // checked and normalised already. Counters accumulate in the statistics.
    void generate_unfiltered_candidate_nodes(std::span<const float> query, uint64_t top_k, uint64_t l_search,
                                             std::vector<size_t>& nodes);
    // The exact rerank of a chunk of m = len / d queries together: every
    // (query, node) pair grouped by raw-vector window, each window loaded
    // once, in file order, in window chunks of <= 1024 windows and <= 64 MiB,
    // scored on the pool when a chunk has r x d >= 16384 and the pool two
    // threads. m x top_k results into ids / distances (replaced), padded.
    // Runs on the reader's own scratch, whose raw-vector cache keeps the
    // last windows within the raw-vector cache budget. InvalidData "DiskANN
    // interleaved rerank must run inside a search session", "DiskANN
    // filtered batch query index is invalid", "DiskANN filtered batch
    // contains duplicate query results", "DiskANN filtered batch is missing
    // query candidates", "DiskANN raw-vector record is out of range",
    // "DiskANN vector window is not loaded", and the loaders' errors.
    void rerank_candidate_batch_streaming(std::span<const float> queries, uint64_t top_k,
                                          const batch::DiskAnnCandidateLists& candidate_lists,
                                          std::vector<int64_t>& ids, std::vector<float>& distances);

    // ---- calibration (diskann/reader_calibrate.cpp) ----
    // Chooses the search-list size of automatic-width searches from sample
    // queries: batches at max(k, 100), max(k, 200) and max(k, 400); the
    // smallest whose results are stable (>= 0.98) against the next larger.
    // Stores it in the reader and its kept workers and returns it; the
    // statistics are put back. InvalidInput "calibration queries must contain
    // one or more complete vectors", "calibration top_k must be greater than
    // 0", "calibration query values must be finite"; a failing batch is
    // returned with the previous size kept.
    uint64_t calibrate_l_search(std::span<const float> queries, uint64_t top_k);

    // What the search module needs of this session for one query: the read
    // plan, the budgets and the views over the resident data. Loads the
    // resident sections first, then runs f once.
    using SearchInputVisitor = std::function<void(const search::SingleSearchInput&, search::DiskAnnSearchSource&)>;
    void with_search_input(const SearchInputVisitor& f);

    // ---- filtered searching (diskann/reader_filter.cpp) ----
    // The nodes whose row ID is in the filter. Filters of 1 to floor(n / 16)
    // values walk the row-ID order (loaded once per reader family when the
    // budget allows it); every other filter, and every filter once the order
    // is unavailable, scans all row IDs. Both give the same set.
    filter::NodeSet matching_nodes_for_filter(const base::row_id_filter::RoaringTreemap& filter);
    // One filtered query: checks the query, normalises it under cosine,
    // decodes the filter ("invalid RoaringTreemap filter: {}"), resets the
    // statistics, then exactly top_k pairs from the filter's rows, padded with
    // (-1, f32::MAX). An empty filter, or one no node carries, reads nothing
    // of the index beyond the translation.
    void search_with_roaring_filter(std::span<const float> query, uint64_t top_k, uint64_t l_search,
                                    std::span<const uint8_t> filter, std::vector<int64_t>& ids,
                                    std::vector<float>& distances);
    // The same for a prepared query and a computed node set.
    void search_with_matching_nodes(std::span<const float> query, uint64_t top_k, uint64_t l_search,
                                    const filter::NodeSet& nodes, std::vector<int64_t>& ids,
                                    std::vector<float>& distances);
    // At most `budget` matching nodes, ascending by (PQ distance, node): the
    // graph post-filter where the strategy allows it (falling back to the
    // scan when it keeps too few), else the exhaustive PQ scan.
    std::vector<search::SearchCandidate> generate_filtered_candidates(std::span<const float> query, uint64_t top_k,
                                                                      uint64_t l_search, const filter::NodeSet& nodes);
    // Every matching node scored with the resident PQ codes; the `budget` best.
    std::vector<search::SearchCandidate> exhaustive_filtered_candidates(std::span<const float> query,
                                                                        const filter::NodeSet& nodes, size_t budget);
    // The strategy of a query of this reader (n, R, read plan, preload).
    filter::FilteredCandidateStrategy filtered_strategy(uint64_t matches, uint64_t top_k, uint64_t l_search) const;

    // nq filtered queries sharing one filter, nq x top_k pairs query after
    // query. The filter is translated once; the form is chosen from the
    // layout, the strategy and the pool's thread count. Every form gives the
    // single filtered search's answer for every query.
    void search_batch_with_roaring_filter(std::span<const float> queries, uint64_t top_k, uint64_t l_search,
                                          std::span<const uint8_t> filter, std::vector<int64_t>& ids,
                                          std::vector<float>& distances);
    // The five forms over prepared queries and a node set (see the .cpp).
    void search_batch_filtered_exhaustive(std::span<const float> queries, uint64_t top_k, const filter::NodeSet& nodes,
                                          size_t budget, std::vector<int64_t>& ids, std::vector<float>& distances);
    // One query's rerank set as node ids into `nodes` (replaced), on the
    // given reader (the batch's reader or one of its workers).
    using CandidateNodes = std::function<void(DiskAnnIndexReader&, std::span<const float>, std::vector<size_t>&)>;
    // The filtered single search's candidates, as the streaming batch takes them.
    static CandidateNodes filtered_candidate_nodes(uint64_t top_k, uint64_t l_search, const filter::NodeSet& nodes);
    void search_batch_with_matching_nodes_serial(std::span<const float> queries, uint64_t top_k, uint64_t l_search,
                                                 const filter::NodeSet& nodes, std::vector<int64_t>& ids,
                                                 std::vector<float>& distances);
    void search_batch_with_matching_nodes_direct_serial(std::span<const float> queries, uint64_t top_k,
                                                        uint64_t l_search, const filter::NodeSet& nodes,
                                                        std::vector<int64_t>& ids, std::vector<float>& distances);
    void search_batch_with_matching_nodes_in_parallel_sessions(std::span<const float> queries, uint64_t top_k,
                                                               uint64_t l_search, const filter::NodeSet& nodes,
                                                               std::vector<DiskAnnIndexReader>& workers,
                                                               std::vector<int64_t>& ids,
                                                               std::vector<float>& distances);
    void search_batch_with_matching_nodes_chunked(std::span<const float> queries, uint64_t top_k, uint64_t l_search,
                                                  const filter::NodeSet& nodes,
                                                  std::vector<DiskAnnIndexReader>& workers, std::vector<int64_t>& ids,
                                                  std::vector<float>& distances);

    // ---- clones and lookups ----
    DiskAnnIndexReader try_clone_with_shared_state() const;
    int64_t row_id(uint64_t node) const;
    void try_for_each_row_id(const std::function<void(uint64_t, int64_t)>& f) const;
    // f(first node, row IDs of the nodes from it) over every node in order,
    // in blocks of up to 1024: one call per block, not per node.
    void try_for_each_row_id_block(const std::function<void(uint64_t, std::span<const int64_t>)>& f) const;
    format::AdjacencyLocator adjacency_locator(uint64_t node) const;
    caches::SharedWindowCache& adjacency_cache() const;
    caches::SharedWindowCache& raw_vector_cache() const;
    // The shared order, or null when it is unavailable under the budget.
    SharedOrder ensure_row_id_order() const;
    uint64_t loaded_row_id_order_bytes() const;

    // ---- what the facade and the search read ----
    const format::DiskAnnHeader& header() const noexcept { return header_; }
    const base::io::SeekRead& input() const noexcept { return *input_; }
    const std::shared_ptr<const base::io::SeekRead>& input_handle() const noexcept { return input_; }
    const base::io::ReadCapabilities& read_capabilities() const noexcept { return read_capabilities_; }
    std::chrono::nanoseconds header_read_latency() const noexcept { return header_read_latency_; }
    const DiskAnnCacheBudgets& cache_budgets() const noexcept { return cache_budgets_; }
    options::read_options::DeploymentProfile read_profile() const noexcept { return cache_budgets_.profile; }
    std::span<const uint8_t> adjacency_preload() const noexcept { return *adjacency_preload_; }
    const std::shared_ptr<const std::vector<uint8_t>>& adjacency_preload_handle() const noexcept {
        return adjacency_preload_;
    }
    const std::shared_ptr<RowIdOrderState>& row_id_order_state() const noexcept { return row_id_order_; }
    std::optional<uint64_t>& calibrated_l_search() noexcept { return calibrated_l_search_; }
    std::optional<uint64_t> calibrated_l_search() const noexcept { return calibrated_l_search_; }
    std::vector<DiskAnnIndexReader>& batch_workers() noexcept { return batch_workers_; }
    search::DiskAnnQueryScratch& scratch() noexcept { return *scratch_; }
    search::DiskAnnSearchStats& stats() noexcept { return stats_; }
    const search::DiskAnnSearchStats& stats() const noexcept { return stats_; }

private:
    DiskAnnIndexReader() = default;
    // Copies the reader's settings and shared handles into a kept or new
    // worker and caps its window buffers and raw-vector cache budget.
    void refresh_worker(DiskAnnIndexReader& worker, uint64_t window_buffer_limit) const;
    void search_batch_serial(std::span<const float> queries, size_t nq, uint64_t top_k, uint64_t l_search,
                             std::vector<int64_t>& ids, std::vector<float>& distances);
    // Chunks of up to 1024 queries: each query's candidates from `candidates`,
    // dealt round-robin to the workers (on the reader itself when there are
    // none), then one streaming rerank per chunk on the reader.
    void search_batch_streaming(std::span<const float> queries, size_t nq, uint64_t top_k,
                                std::span<DiskAnnIndexReader> workers, const CandidateNodes& candidates,
                                std::vector<int64_t>& ids, std::vector<float>& distances);

    std::optional<uint64_t> calibrated_l_search_;
    std::vector<DiskAnnIndexReader> batch_workers_;
    std::chrono::nanoseconds header_read_latency_{1};
    DiskAnnCacheBudgets cache_budgets_;
    std::shared_ptr<const std::vector<uint8_t>> adjacency_preload_;
    std::shared_ptr<RowIdOrderState> row_id_order_;
    std::unique_ptr<search::DiskAnnQueryScratch> scratch_;
    std::shared_ptr<const base::io::SeekRead> input_;
    format::DiskAnnHeader header_;
    std::shared_ptr<DiskAnnResidentData> resident_;
    base::io::ReadCapabilities read_capabilities_;
    search::DiskAnnSearchStats stats_;
};

// Workers taken from a reader for one batch, stored back into its worker set
// when the lease ends, on success and on every error path. The reader must
// outlive the lease; its worker set stays empty meanwhile.
class BatchWorkerLease {
public:
    // take_batch_workers(count, resident_only); its error leaves nothing to restore.
    static BatchWorkerLease take(DiskAnnIndexReader& reader, size_t count, bool resident_only) {
        return BatchWorkerLease(reader, reader.take_batch_workers(count, resident_only));
    }
    BatchWorkerLease(DiskAnnIndexReader& reader, std::vector<DiskAnnIndexReader> workers) noexcept
        : reader_(&reader), workers_(std::move(workers)) {}
    BatchWorkerLease(BatchWorkerLease&& other) noexcept
        : reader_(std::exchange(other.reader_, nullptr)), workers_(std::move(other.workers_)) {}
    BatchWorkerLease(const BatchWorkerLease&) = delete;
    BatchWorkerLease& operator=(const BatchWorkerLease&) = delete;
    BatchWorkerLease& operator=(BatchWorkerLease&&) = delete;
    ~BatchWorkerLease() {
        if (reader_ != nullptr) reader_->batch_workers() = std::move(workers_);
    }

    std::vector<DiskAnnIndexReader>& workers() noexcept { return workers_; }
    std::span<DiskAnnIndexReader> span() noexcept { return workers_; }
    size_t size() const noexcept { return workers_.size(); }

private:
    DiskAnnIndexReader* reader_;
    std::vector<DiskAnnIndexReader> workers_;
};

// Worker i of w deals itself the positions i, i + w, i + 2w, ... below m.
template <class F>
void round_robin_queries(size_t worker, size_t workers, size_t m, F&& f) {
    if (workers == 0) return;
    for (size_t q = worker; q < m; q += workers) f(q);
}

// The workers of one pass share `next`; each takes the lowest position not yet
// taken, below m, until none is left. Used where a worker keeps nothing from
// one query to the next that could change another query's answer, reads or
// statistics totals: fixed shares (round_robin_queries) leave the whole pass
// waiting for the slowest share, and a share's cost varies with its queries
// and with the time its thread loses to other work.
template <class F>
void take_next_queries(std::atomic<size_t>& next, size_t m, F&& f) {
    base::pool::take_next(next, m, 1, std::forward<F>(f));
}

// The read profile of a latency: below 50 us memory, below 750 us local
// storage, below 3 ms remote storage, else object store.
options::read_options::DeploymentProfile read_profile_for_latency(std::chrono::nanoseconds latency) noexcept;

}  // namespace tavren::diskann::reader
