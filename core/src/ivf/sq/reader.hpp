// The IVF-SQ file reader: open (all metadata at once), list reads through its
// cache, and its searches, which walk the probes with the engine
// (search::walk_probes). Layout and the rules the writer shares are in
// format.hpp; the list cache, the payload layout and the scanner are the
// scan files (scan_cache.hpp, scan_payload.hpp, scan_probe.hpp), the row scan
// scan.hpp.
//
// The reader loads all metadata at open (one host read for any file whose
// metadata is within 64 MiB). Searches read list payloads through the
// engine's list store: consecutive probed lists in one batched read of at
// most 64 MiB within the host's range cap, lists above 64 MiB streamed in
// 32-row-aligned chunks. Decoded lists are kept between searches in a
// byte-budgeted first-in-first-out cache (SqListCache), which the walk asks
// before each read and offers what it read; streamed lists are never cached.
//
// Every failure throws tavren::Error (InvalidData for file contents,
// InvalidInput for arguments, UnexpectedEof for a payload of the wrong
// length, OutOfMemory when metadata cannot be held); internal invariants are
// assertions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/io.hpp"
#include "base/row_id_filter.hpp"
#include "base/search_result.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/sq/format.hpp"
#include "ivf/sq/index.hpp"
#include "ivf/sq/scan.hpp"
#include "ivf/sq/scan_cache.hpp"
#include "ivf/sq/scan_payload.hpp"
#include "kernels/topk.hpp"
#include "options/read_options.hpp"
#include "quant/sq.hpp"

namespace tavren::ivf::sq {

// ---- Reader ---------------------------------------------------------------------------

// Byte budgets of the reader. The defaults are the file format's; tests lower
// them to reach the piecewise paths with small files.
struct SqReadBudgets {
    // Most metadata bytes per read call at open.
    uint64_t metadata_piece_bytes = io::kReadBudgetBytes;
    // A list whose payload is above this is streamed instead of batched.
    uint64_t stream_threshold = io::kReadBudgetBytes;
    // A streamed list whose ID block (12 bytes, ID section, 8 bytes per
    // decoded ID) fits in this reads its IDs at once; a larger one reads its
    // ID section in windows alongside its code chunks.
    uint64_t id_block_budget = io::kReadBudgetBytes;
    // Most ID-section bytes held at once when the IDs are read in windows.
    uint64_t id_window_bytes = uint64_t{8} << 20;
};

class IVFSQIndexReader {
public:
    // Checks the 64 header bytes (already read by the facade), reads and
    // checks all metadata, and sizes the list cache from the memory budget.
    // One host read for metadata within 64 MiB; larger metadata is read in
    // 64 MiB pieces into a buffer that grows only with what was read, so a
    // header claiming more than the file holds fails on a read first.
    static IVFSQIndexReader open_with_header_and_options(std::unique_ptr<base::io::SeekRead> input,
                                                         std::span<const uint8_t, 64> header,
                                                         const options::read_options::VectorIndexReaderOptions& options,
                                                         const SqReadBudgets& budgets = {});

    // The same with the default reader options (a 4 GiB memory budget).
    static IVFSQIndexReader open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                             std::span<const uint8_t, 64> header);

    IVFSQIndexReader(IVFSQIndexReader&&) noexcept;
    IVFSQIndexReader& operator=(IVFSQIndexReader&&) noexcept;
    ~IVFSQIndexReader();

    size_t dimension() const noexcept { return d_; }
    size_t nlist() const noexcept { return nlist_; }
    uint32_t metric() const noexcept { return metric_; }
    int64_t total_vectors() const noexcept { return total_; }
    // The header's vector count, checked non-negative and equal to the table's sum at open.
    uint64_t total() const noexcept { return static_cast<uint64_t>(total_); }
    uint64_t code_bits() const noexcept { return 8; }
    // Everything is loaded at open: nothing to do.
    void ensure_loaded() noexcept {}
    const quant::sq::ScalarQuantizer& global_sq() const noexcept { return global_sq_; }
    const std::vector<quant::sq::ScalarQuantizer>& list_sqs() const noexcept { return list_sqs_; }
    std::span<const float> centroids() const noexcept { return centroids_; }
    std::span<const float> centroid(size_t list) const;
    int32_t list_count(size_t list) const;
    // The bytes of metadata the reader keeps, charged against the budget.
    uint64_t resident_estimate() const noexcept;
    // Null when the budget left no room for a cache.
    const SqListCache* list_cache() const noexcept { return cache_ ? &*cache_ : nullptr; }
    const base::io::SeekRead& input() const noexcept { return *input_; }
    const SqReadBudgets& budgets() const noexcept { return budgets_; }
    // Test seam: lower the streaming budgets (each at most its default).
    void set_read_budgets_for_testing(const SqReadBudgets& budgets);
    // Test seam: the candidates a batch's group scan may hold at once (16 Mi
    // by default); a query whose lists could yield more is scanned alone, in
    // its probe order, straight into its heap.
    void set_candidate_budget_for_testing(size_t candidates);

    // Payload bytes of a list, 0 when empty. InvalidInput "list_id {} out of
    // range (nlist={})"; InvalidData "IVF-SQ list size overflow".
    uint64_t list_payload_len(size_t list) const;
    // How many of `lists`, from the first (at least one when any are given),
    // one batched read takes: payloads within 64 MiB, non-empty lists within
    // the host's range cap. Lengths are computed only up to the list that
    // ends the group.
    size_t batch_read_end(std::span<const size_t> lists) const;
    // One decoded list per entry, in order, through the cache, as a search
    // reads a group: hits are shared, stale entries dropped, all misses read
    // with one batched read and inserted after all of them decoded (a
    // failure inserts nothing). InvalidInput "IVF-SQ list ID out of range".
    std::vector<SharedSqList> read_scan_lists(std::span<const size_t> lists);
    // One decoded list per entry, in order, without the cache; empty lists
    // cost no range.
    std::vector<SqListData> read_inverted_lists(std::span<const size_t> lists);

    // Reads one list in chunks of whole 32-row blocks (but the last), one
    // host call per chunk, each within 64 MiB together with the IDs held,
    // and hands each to `consumer` before reading the next. The IDs are read
    // at once when they fit the ID budget, else in windows with the chunks,
    // so any list the writer accepts can be read. Spans are valid only
    // during the consumer call.
    void read_list_streamed(size_t list, const lists::ChunkConsumer& consumer);

    // One query: exactly k pairs, ascending, padded with (-1, kF32Max).
    // filter may be null. Calls on one reader must not overlap.
    SearchResult search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                    const base::row_id_filter::RowIdFilter* filter);
    // search_batch_ivfsq_reader_filter_range on this reader.
    SearchResult search_batch_range(std::span<const float> queries, size_t nq, size_t k, size_t probe_start,
                                    size_t probe_end, std::span<const int64_t> seed_ids,
                                    std::span<const float> seed_distances,
                                    const base::row_id_filter::RowIdFilter* filter);

private:
    // search_with_filter after its checks; the batch's one-query shortcut
    // enters here, its arguments checked already.
    SearchResult search_lone(std::span<const float> query, size_t k, size_t nprobe,
                             const base::row_id_filter::RowIdFilter* filter);

    friend class SqCacheHook;
    friend SearchResult search_batch_ivfsq_reader_filter_range(IVFSQIndexReader&, std::span<const float>, size_t,
                                                               size_t, size_t, size_t, std::span<const int64_t>,
                                                               std::span<const float>,
                                                               const base::row_id_filter::RowIdFilter*);
    struct Search;
    IVFSQIndexReader();
    // The walk over probe ranks [probe_start, end) of `probes` for the
    // prepared queries into their heaps (a lone query's single search when
    // `single`, else a batch's queries).
    void walk(std::span<const float> queries, const cluster::kmeans::TopKBatch& probes, size_t probe_start,
              std::span<kernels::topk::TopKHeap> heaps, const base::row_id_filter::RowIdFilter* filter, bool single);
    // The cache's entry for a list when it matches the offset table (a stale
    // one is dropped), else null.
    const CachedSqList* cached(size_t list);
    // A decoded copy of a list as read (its view), offered to the cache with
    // the scan aids a batch made for it while scanning its group, if any.
    SharedSqList keep(const lists::ListView& view);
    // The aids the batch scan made for a list of the group just scanned
    // (null if none), handed over once.
    std::shared_ptr<const SqListAids> take_made_aids(size_t list);

    quant::sq::ScalarQuantizer global_sq_;
    std::vector<quant::sq::ScalarQuantizer> list_sqs_;
    std::vector<float> centroids_;
    cluster::kmeans::CodedCentroids coded_;  // the probe selections' 8-bit copy of the centroids
    lists::ListStore lists_;                 // the offset table and the read scratch
    std::optional<SqListCache> cache_;
    std::unique_ptr<base::io::SeekRead> input_;
    std::unique_ptr<Search> search_;  // what searches reuse from call to call
    size_t d_ = 0;
    size_t nlist_ = 0;
    int64_t total_ = 0;
    uint32_t metric_ = 0;
    SqReadBudgets budgets_;
};

// padded_results and seed_heaps over kernels::topk::TopKHeap: the engine's (ivf/ivf_search.hpp).
// InvalidInput: "nq * k overflows usize"; "seed result lengths must both
// equal nq * k" unless both are empty or both hold nq * k. The check every
// IVF batch search shares.

// nq queries, probe ranks [probe_start, probe_end) of each query's probe
// order, optional seeds (both empty or both nq * k long), optional filter:
// nq * k padded pairs, query after query. Each probed list is read once for
// all the queries that probe it; a group's queries are scanned in parallel,
// one task per query.
SearchResult search_batch_ivfsq_reader_filter_range(IVFSQIndexReader& reader, std::span<const float> queries, size_t nq,
                                                    size_t k, size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances,
                                                    const base::row_id_filter::RowIdFilter* filter);

}  // namespace tavren::ivf::sq
