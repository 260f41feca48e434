// The inner loop of every IVF-PQ search: the distance table of a (query,
// list) pair, the rows of a list or streamed chunk that pass the row-ID
// filter, the scoring of PQ codes in the file's transposed layout (code byte
// k of row r at k * R + r) and the offers to the result heap.
//
// PqScanner is the IVF-PQ scanner of the IVF engine (ivf_search): the engine
// plans the walk (probed lists in file order), reads and streams, seeds and
// pads; this module scans each read group and streamed list (tables and their
// reuse, the filter pass, per-list or per-query heaps and their merge). Its
// distances:
// under l2 the squared distance to the row's reconstruction (centroid plus
// decoded residual), under inner_product the negated inner product with the
// decoded row, under cosine the squared distance between the normalised
// query and the decoded row.
//
// Tables larger than the first-level cache (32 KiB, m > 32 at 8 bits) are
// never built whole: a batch scores its queries in blocks that share lists,
// a lone query its lists side by side, a tile of sub-quantizers at a time,
// with the bits of the whole tables (score_terms).
//
// Thread rules: plan_batch, scan_group and scan_streamed are called on the
// search's calling thread, which alone touches the scanner's mutable state
// (reuse decisions, the group's position map and results, the timing
// record); their pool tasks read the scanner and the prepared queries only,
// except each query's once-built table cell and its place in the group
// results (one task per query or per block of queries). Each thread's
// scratch buffers (tables and their rows, per-row distances, filter bits,
// heaps) are its own and reused from list to list and search to search.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/row_id_filter.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/pq/batch_log.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"
#include "kernels/topk.hpp"
#include "quant/pq.hpp"

namespace tavren::ivfpq {

using row_id_filter::RowIdFilter;

// The result heap of one query, or of one list or group task: an array of
// (distance, row ID) pairs, in offer order until it holds k, then arranged as
// a max-heap by distance (build-max-heap, root = the worst). A full heap
// takes a candidate only when it is strictly nearer than the root, which it
// replaces before sifting down. Comparisons are strict, so on equal
// distances a parent stays above its child and the left child goes before an
// equal right one: which of several tied worst pairs leaves is fixed by the
// array, and the sort is stable over it. Row IDs are never compared, nor
// merged (a row offered twice may be held twice). A NaN distance has no
// place in the order: a full heap refuses it, and one offered while the heap
// fills makes the heap's sort an assertion failure (the search fails),
// whatever is offered after it. Inside the heap it ranks as +inf, so it never
// reaches a comparator. Room for min(k, max_offers) pairs is reserved at
// creation; pushing never allocates beyond it. One thread at a time.
class TopKHeap {
public:
    struct Entry {
        float distance;
        uint32_t slot;  // the pair's array position when sorted
        int64_t row_id;
    };
    // Slots are 32-bit: a heap never holds more pairs than this.
    static constexpr size_t kMaxEntries = std::numeric_limits<uint32_t>::max();

    explicit TopKHeap(size_t k) : TopKHeap(k, k) {}
    TopKHeap(size_t k, size_t max_offers);

    void push(int64_t row_id, float distance) {
        if (full_) {
            // Strictly nearer than the root only: never a NaN.
            if (topk::distance_rank(distance) < worst_rank_) replace_root(row_id, distance);
            return;
        }
        if (k_ != 0) append(row_id, distance);
    }

    // Empties the heap for another query with this k, keeping its storage
    // and growing it to min(k, max_offers) pairs when smaller.
    void reset(size_t k, size_t max_offers);

    size_t k() const noexcept { return k_; }
    size_t size() const noexcept { return entries_.size(); }
    size_t capacity() const noexcept { return entries_.capacity(); }
    bool full() const noexcept { return full_; }
    // The rank of the root of a full heap (asserts fullness).
    float worst_rank() const;

    // Whether a NaN distance was taken while the heap filled.
    bool holds_nan() const noexcept { return nan_; }
    // The held pairs ascending by rank, equal ranks in array order, sorted
    // where they lie; the heap is consumed (it takes nothing until reset).
    // A heap that took a NaN fails an assertion instead.
    std::span<const Entry> sort_in_place();
    // The same as a partial result; the heap is consumed.
    topk::PartialResult into_sorted() &&;

private:
    void append(int64_t row_id, float distance);
    void replace_root(int64_t row_id, float distance) noexcept;
    void sift_down(size_t i) noexcept;

    std::vector<Entry> entries_;
    size_t k_;
    float worst_rank_ = 0.0f;
    bool full_ = false;
    bool nan_ = false;
};

// Rows of one 4-bit list or chunk scored exactly before the fast scan.
inline constexpr size_t kExactRows4 = 200;

// The rows of one list or chunk that pass the filter: ceil(R / 64) words,
// bit r % 64 of word r / 64 set for each matching position r, and their
// number. Held in the worker's scratch.
struct MatchingRows {
    std::span<const uint64_t> words;
    size_t count = 0;
};
// Tests every ID once, in order, into `words` (resized to ceil(R / 64)).
MatchingRows matching_rows(std::span<const int64_t> ids, const RowIdFilter& filter, std::vector<uint64_t>& words);

// Where a pair's table comes from.
enum class TableMethod : uint8_t {
    // A table per (query, list): of query - centroid for residual codes, of
    // the query otherwise. Coarse term 0.
    PerPair,
    // l2 residual codes with the reader's precomputed table P: table = P[list]
    // + (-2) x the query's inner-product table (built once per query); coarse
    // term |query - centroid|^2.
    Precomputed,
    // Codes not of residuals: one table per query (its cell), built by the
    // first scan that needs it, for every list. A batch under Auto keeps the
    // cells only when plan_batch finds them worth it; otherwise as PerPair.
    QueryTable,
};

// How a batch reuses table work beyond its TableMethod.
struct BatchReuse {
    // QueryTable under Auto: cells only from 64 queries, when some query
    // probes a non-empty list (A > 0) and those probes number at least 2 A,
    // counted over every rank of the probe lists.
    bool cells_auto = false;
    // 8-bit l2 residual codes without precomputed-term tables: per list a
    // stable table 2 <C_j, y> + |y|^2, per query an ephemeral table <q_j, y>,
    // both in f64, combined per pair into |q_j - C_j - y|^2 (coarse term 0).
    // Judged per read group (scan_group); streamed lists never split.
    bool split = false;
    bool split_auto = false;  // Auto's pair rule P_g >= 2 (G + A_g); On splits whenever the bound fits
    uint64_t budget_bytes = 0;
};

// The split's arithmetic, in f64 from f32 inputs, sums in ascending dimension
// order. Norms: |y(j, c)|^2.
std::vector<double> compute_stable_ephemeral_pq_norms(const pq::ProductQuantizer& pq);
// out[j * ksub + c] = 2 <C_j, y(j, c)> + norms[j * ksub + c]; resized to m x ksub.
void fill_stable_ephemeral_list_table(std::span<const float> centroid, size_t d, const pq::ProductQuantizer& pq,
                                      std::span<const double> norms, std::vector<double>& out);
// out[j * ksub + c] = <q_j, y(j, c)>; resized to m x ksub.
void fill_stable_ephemeral_query_table(std::span<const float> query, size_t d, const pq::ProductQuantizer& pq,
                                       std::vector<double>& out);
// out = f32(max((stable + |q_j - C_j|^2) - 2 ephemeral, 0)), NaN as 0;
// resized to m x ksub.
void combine_stable_ephemeral_tables(std::span<const double> stable, std::span<const double> ephemeral,
                                     std::span<const float> query, std::span<const float> centroid,
                                     const pq::ProductQuantizer& pq, std::vector<float>& out);

// The precomputed terms of each list's rows as its codes select them, kept
// from the first scan of the list (a lone query's or a batch block's) for
// the next ones: stripe j holds P[list][j][code of row r] for the list's
// rows r in order, so a scan reads m x rows floats of a list instead of its
// m x ksub table entries or computing them from the codebook (the table is
// memory traffic, and the codes pick few of its entries).
// Each list's terms are held with a copy of the codes they were taken for:
// codes that read differently later are scored from the table, so results
// never depend on what was held. Lists beyond `cap_bytes` in all (terms and
// codes), and lists of more than kMaxRows rows, are always scored from the
// table. Safe for concurrent scans: a list is filled by the first scan that
// claims it; the others meanwhile use the table.
class ListTermsCache {
public:
    // Lists of more rows are always scored from the table: their held terms
    // and codes (5 bytes a row per sub-quantizer) would cost more reading
    // than the table's 1 KiB rows (Fashion-MNIST at nlist 256, m 196, about
    // 230 rows a list: single queries 0.88 to 0.96 of the table's speed).
    static constexpr size_t kMaxRows = 128;

    ListTermsCache(size_t nlist, size_t m, uint64_t cap_bytes);
    ~ListTermsCache();
    ListTermsCache(const ListTermsCache&) = delete;
    ListTermsCache& operator=(const ListTermsCache&) = delete;

    // The row terms of `list` (rows x m floats, stripe j at j * rows) for
    // these codes (rows x m, transposed), taken from `list_terms` (the
    // list's m x 256 table terms) when first asked for; null when the list
    // is not held (over the cap, being filled, out of memory, other codes).
    const float* row_terms(size_t list, std::span<const uint8_t> codes, size_t rows, const float* list_terms) noexcept;
    // The same without comparing: a list held before gives its terms and,
    // in held_codes, the codes they were taken for (rows x m), which the
    // caller compares with its codes before using the terms; a list filled
    // now (from these codes) or not held gives null held_codes.
    const float* unchecked_row_terms(size_t list, std::span<const uint8_t> codes, size_t rows, const float* list_terms,
                                     const uint8_t*& held_codes) noexcept;
    // Asks for the held codes and row terms of the first tile of
    // sub-quantizers of `list`, when held (a hint, no effect on results): a
    // lone query starts every list's first tile at once, and these lines
    // come from memory.
    void prefetch(size_t list) const noexcept;
    // Bytes held (terms and codes of the filled lists, and those claimed).
    uint64_t held_bytes() const noexcept { return held_.load(std::memory_order_relaxed); }
    uint64_t cap_bytes() const noexcept { return cap_; }

private:
    struct Entry;
    std::unique_ptr<Entry[]> entries_;
    size_t nlist_;
    size_t m_;
    uint64_t cap_;
    std::atomic<uint64_t> held_{0};
};

// What the scans read of a loaded reader.
struct ScanIndex {
    const pq::ProductQuantizer* pq = nullptr;
    std::span<const float> centroids;    // nlist x d
    std::span<const float> precomputed;  // nlist x m x ksub, or empty
    size_t d = 0;
    size_t m = 0;
    size_t ksub = 0;
    size_t nbits = 0;
    uint32_t metric = 0;
    bool by_residual = false;
    // With the precomputed table: the lists' terms by row, or null.
    ListTermsCache* row_terms = nullptr;
};

// Scores the rows of a code buffer (ids.size() rows, transposed) with a ready
// table, plus `coarse`, into `heap`; with `matching`, only matching rows are
// offered (8-bit: gathered when 8 x matches <= rows, else every row scored
// and the matching ones offered; 4-bit: every row scored). `dist` is scratch.
// 4-bit: rows [0, min(R, 200)) exactly, the rest from the quantised table.
// `ahead`: bytes the caller scans next, asked for during an 8-bit full scan
// (a hint, no effect on results).
void scan_reader_codes(std::span<const float> table, std::span<const uint8_t> codes, std::span<const int64_t> ids,
                       float coarse, size_t m, size_t nbits, const MatchingRows* matching, std::vector<float>& dist,
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead = {});

// A set of (query, list) pairs scored together, a tile of sub-quantizers at
// a time (PqScanner::score_terms): under the precomputed terms, the split,
// or a query's own table (codes not of residuals). A list with two or more
// pairs has its terms for its codes taken once per sub-quantizer for all of
// them, and each pair adds terms + (-2) x inner product per row without
// building table rows it would read a few entries of; a list of one pair
// builds a table row from the table's row.
//
// Sub-quantizers scored together: a block of rows keeps its running
// distances in registers over them, and each query's inner-product rows of
// the tile (8 KiB) stay in the first-level cache while its lists pass.
inline constexpr size_t kTermsTile = 8;
// A pair's table up to this size (m x ksub floats) stays in the first-level
// cache whole: it is built whole and scanned with sums held in registers
// over every sub-quantizer, which beats the tiles (at m 32: 12,000 against
// 9,500 single queries per second on a 1M x 128 set).
inline constexpr size_t kWholeTableBytes = size_t{32} << 10;
struct TermsList {
    size_t list;           // the list number
    const uint8_t* codes;  // rows x m, transposed
    size_t rows;
    bool gathered;  // its terms for its codes taken once per sub-quantizer for all its pairs
    // Its terms for its codes already held (ListTermsCache, rows x m), or null.
    const float* row_terms = nullptr;
    // The codes those terms were taken for, when not yet compared with
    // `codes`: score_terms compares them a tile at a time before using the
    // terms (the compare then reads them from the near caches, beside the
    // terms, instead of all of them from memory up front), and scores a
    // list whose codes differ from the table.
    const uint8_t* held_codes = nullptr;
};
struct TermsQuery {
    std::span<const float> values;
    // Its whole inner-product table and zero rows (a lone query), or null:
    // each row is computed when its sub-quantizer comes (a batch block).
    const float* ip = nullptr;
    const uint8_t* zero_rows = nullptr;
};
struct TermsPair {
    uint32_t list;   // into the lists
    uint32_t query;  // into the queries
    float coarse;
    float* out;  // rows distances
};

// A batch read group's pairs of every query (CSR, in each query's rank
// order): the list's position in the group and the query's coarse distance
// to it, and per query the rows of its pairs.
struct GroupPairs {
    std::vector<size_t> start;  // nq + 1
    std::vector<uint32_t> slot;
    std::vector<float> coarse;
    std::vector<uint64_t> rows;
};

class PqScanner {
public:
    using Heap = TopKHeap;
    struct Query {
        std::span<const float> values;  // preprocessed: normalised (cosine), rotated (OPQ)
        // Precomputed, lone query: its inner-product table (m x ksub) and
        // which of its rows are all +0 (a zero chunk of the query), in the
        // calling thread's buffers. A batch builds them per block of queries
        // in its scan tasks instead, so they never all exist at once.
        std::span<const float> ip;
        std::span<const uint8_t> zero_rows;
        // Whether ip and zero_rows hold the query's values: a lone query's
        // table is built when a scan first needs it whole (on the calling
        // thread, before any task reads it).
        mutable bool ip_ready = false;
        // QueryTable: the distance table (the query's cell), built by the
        // first scan that offers a row (so a query that reaches no matching
        // row builds none); otherwise empty.
        mutable std::vector<float> table;
        size_t index = 0;  // its place in the batch (0 for a lone query)
        // QueryTable: guards the one build of `table` (tasks of different
        // lists may scan one query at once).
        std::unique_ptr<std::once_flag> table_once;
    };

    // `timing`, when given, receives the work counters and the prepare,
    // decode, filter and scan times of the calls it makes (calling thread).
    PqScanner(const ScanIndex& index, TableMethod method, BatchReuse reuse = {},
              ivfpq_batch_log::BatchTiming* timing = nullptr);

    TableMethod method() const noexcept { return method_; }

    // The batch's plan, before any query is prepared: the cells' Auto rule,
    // and the counters of the plan.
    void plan_batch(const ivf_search::BatchPlan& plan) const;
    // Whether the queries keep one table each (QueryTable with the cells on).
    bool cells_active() const noexcept { return cells_active_; }
    // QueryTable: the query tables built so far by this scanner's scans.
    uint64_t tables_built() const noexcept;
    // Whether a read group of the last batch used the split.
    bool split_used() const noexcept { return split_used_; }
    // The distinct non-empty lists of the last batch's plan.
    uint64_t planned_lists() const noexcept { return planned_lists_; }

    Query prepare(std::span<const float> query) const;
    // For codes whose table does not depend on the list (QueryTable, or
    // PerPair on codes not of residuals); residual codes need scan_list.
    void scan(const Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes, const RowIdFilter* filter,
              TopKHeap& heap) const;
    // Scores a run of rows of `list`.
    void scan_list(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                   const RowIdFilter* filter, TopKHeap& heap) const;
    uint64_t row_work() const noexcept { return index_.m; }

    // A read group. A lone query: one pool task per list into a heap of its
    // own, merged in walk order. A batch: the group's filter pass per list,
    // the split when it applies, then one pool task per query scanning its
    // lists of the group in probe order into a fresh heap, merged query by
    // query.
    void scan_group(const ivf_search::GroupWork<Query, TopKHeap>& group) const;
    // A streamed list on the calling thread: each query's table built once
    // for all chunks (a cell at its first chunk) while the list's tables fit
    // the reuse budget, else rebuilt per chunk in one buffer; the filter once
    // per chunk; scores straight into the queries' heaps. Never split.
    void scan_streamed(const ivf_search::StreamWork<Query, TopKHeap>& stream) const;

    // The table of (query, list) into `out` (resized to m x ksub) and the
    // pair's coarse term.
    float fill_table(const Query& q, size_t list, std::vector<float>& out) const;

private:
    struct GroupRows;
    // The three ways of scanning a read group (scan_group reads it, maps its
    // lists and runs the filter pass first).
    void scan_lone_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    // A lone query's squared distance to a list's centroid (the
    // precomputed terms' coarse term), as probe selection gave it.
    float lone_coarse(const ivf_search::GroupWork<Query, TopKHeap>& g, size_t list) const;
    void scan_terms_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void scan_query_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    // Whether a batch's groups go through scan_terms_group.
    bool terms_batch() const noexcept;
    // Whether a batch group that splits goes through scan_terms_group, the
    // split's entries a tile at a time (split_now_ set meanwhile).
    bool split_blocks() const noexcept;
    // The split's per-group rule (budget bound, Auto's pair rule).
    bool group_splits(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void score_split_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                          size_t j0, size_t count) const;
    // Whether a pair's table is too large for the first-level cache, so
    // that tiles of its rows pay (kWholeTableBytes).
    bool tiles_pay() const noexcept;
    // scan_terms_group's steps: the pairs of the group, then per block of
    // queries their 8-bit pairs scored together and every pair offered.
    GroupPairs group_pairs(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void score_terms_block(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows, const GroupPairs& p,
                           std::span<const uint32_t> qs) const;
    void offer_terms_block(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows, const GroupPairs& p,
                           std::span<const uint32_t> qs) const;
    // A batch group's results: room for each query's best min(k,
    // offerable[i]) pairs, one query's heap kept there (its task), and all
    // merged into the call's heaps, query by query (calling thread).
    void begin_group_results(size_t k, std::span<const uint64_t> offerable) const;
    void keep_group_result(size_t i, TopKHeap& heap) const;
    void merge_group_results(std::span<TopKHeap> heaps) const;
    // The split's stable tables of a batch group (one per active list), or
    // none when the group does not split.
    std::vector<std::vector<double>> split_tables(const ivf_search::GroupWork<Query, TopKHeap>& g,
                                                  const GroupRows& rows) const;
    // A lone query's whole inner-product table, built once (calling thread).
    void ensure_ip(const Query& q) const;
    // The inner-product table and zero rows of a query into ip / zero_rows.
    void query_terms(std::span<const float> query, std::span<float> ip, std::span<uint8_t> zero_rows) const;
    // Scores every pair of a job (8-bit codes, precomputed terms) into its
    // `out`: the bits of the pair's whole table and the 8-bit scan.
    void score_terms(std::span<const TermsList> lists, std::span<const TermsQuery> queries,
                     std::span<const TermsPair> pairs) const;
    // score_terms' steps for sub-quantizers [j0, j0 + count): the queries'
    // inner-product rows, then one list's pairs (`own`, indexes into pairs).
    void terms_tile_queries(std::span<const TermsQuery> queries, size_t j0, size_t count) const;
    void score_terms_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                          size_t j0, size_t count) const;
    // A query's cell counted as built (tables_built).
    void note_cell(size_t query) const;
    // The query's distance table (compute_distance_table's bits) into out.
    void distance_table(std::span<const float> query, std::span<float> out) const;
    // A whole list of a read group under the precomputed terms (8-bit),
    // with its held terms and their codes when held (index_.row_terms).
    TermsList held_list(size_t list, std::span<const uint8_t> codes, size_t rows) const;
    // Precomputed: out = P[list] + (-2) x ip; returns |query - centroid|^2.
    float fill_terms_table(const Query& q, std::span<const float> ip, size_t list, std::vector<float>& out) const;
    // QueryTable: the query's table, built on first use.
    std::span<const float> query_table(const Query& q) const;
    // Scores rows of `list` whose filter pass is done (matching may be
    // null); `whole`: the rows are the whole list (a read group's), whose
    // terms by row may be held, not a streamed chunk.
    void scan_matching(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                       const MatchingRows* matching, bool whole, TopKHeap& heap) const;

    ScanIndex index_;
    TableMethod method_;
    BatchReuse reuse_;
    ivfpq_batch_log::BatchTiming* timing_ = nullptr;
    // Set on the calling thread before any task starts.
    mutable bool batch_ = false;      // plan_batch has run: queries are prepared without tables
    mutable bool split_now_ = false;  // the current group splits in the blocks
    mutable bool cells_active_ = false;
    mutable bool split_used_ = false;
    mutable uint64_t planned_lists_ = 0;
    mutable std::atomic<uint64_t> tables_built_{0};  // lone query's cell
    // QueryTable with cells, a batch: which queries' cells would hold a table
    // (the block scans build the rows of a query's table instead; a query's
    // flag is written only by the task or thread that scans it).
    mutable std::vector<uint8_t> cell_built_;
    mutable size_t prepared_ = 0;
    // Split: built by the first group that splits.
    mutable std::vector<double> norms_;
    mutable std::vector<float> book_t_;  // the codebook transposed per sub-quantizer
    // The codeword norms (m x ksub) the precomputed terms of short lists
    // are computed with; empty when the quantizer holds none (the terms are
    // then read from the table).
    std::span<const float> terms_norms_;
    // A batch's list -> position in the current group (nlist entries, all
    // "none" between groups); calling thread only.
    mutable std::vector<uint32_t> slot_of_;
    // A batch group's results per query (its best k of the group, ascending),
    // at offsets of the group's plan; calling thread between groups.
    mutable std::vector<topk::ScoredRow> group_rows_;
    mutable std::vector<size_t> group_offsets_;
    mutable std::vector<size_t> group_counts_;
};
static_assert(ivf_search::GroupScanner<PqScanner>);

}  // namespace tavren::ivfpq
