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
// The table paths, one file each (scan_group picks one per read group):
//   scan_codes    a ready table over a list's codes; every path ends here
//                 or falls back to it (selective filters, 4-bit codes)
//   scan_terms    pairs scored a tile of sub-quantizers at a time
//   scan_lone     a lone query's read group (per-list heaps, merged)
//   scan_blocks   a batch group through scan_terms, queries in blocks
//   scan_query    a batch group query by query, a whole table per pair
//   scan_split    a batch group's stable and ephemeral tables
//   scan_streamed a list read chunk by chunk
// This file holds the scanner's entry points: prepare, the per-list scans
// of the engine's plain walk, the table of one pair, and scan_group.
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
#include "ivf/pq/heap.hpp"
#include "ivf/pq/scan_codes.hpp"
#include "quant/pq.hpp"

namespace tavren::ivf::pq {

// Defined in the files of the paths that use them.
class ListTermsCache;
struct TermsList;
struct TermsQuery;
struct TermsPair;
struct GroupPairs;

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

// What the scans read of a loaded reader.
struct ScanIndex {
    const quant::pq::ProductQuantizer* pq = nullptr;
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
    // Under cosine: zero_codewords() of the quantizer (m x ksub), or null
    // when no code decodes to the zero vector.
    const uint8_t* zero_codewords = nullptr;
};

class PqScanner {
public:
    using Heap = TopKHeap;
    struct Query {
        std::span<const float> values;  // preprocessed: normalised (cosine), rotated (OPQ)
        // Cosine, a query of norm 0: every row reads kZeroCosineDistance
        // (its tables say so, zero_query_row).
        bool zero = false;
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
    PqScanner(const ScanIndex& index, TableMethod method, BatchReuse reuse = {}, BatchTiming* timing = nullptr);

    TableMethod method() const noexcept { return method_; }

    // The batch's plan, before any query is prepared: the cells' Auto rule,
    // and the counters of the plan.
    void plan_batch(const search::BatchPlan& plan) const;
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
    void scan(const Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes,
              const base::row_id_filter::RowIdFilter* filter, TopKHeap& heap) const;
    // Scores a run of rows of `list`.
    void scan_list(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                   const base::row_id_filter::RowIdFilter* filter, TopKHeap& heap) const;
    uint64_t row_work() const noexcept { return index_.m; }

    // A read group. A lone query: one pool task per list into a heap of its
    // own, merged in walk order. A batch: the group's filter pass per list,
    // the split when it applies, then one pool task per query scanning its
    // lists of the group in probe order into a fresh heap, merged query by
    // query.
    void scan_group(const search::GroupWork<Query, TopKHeap>& group) const;
    // A streamed list on the calling thread: each query's table built once
    // for all chunks (a cell at its first chunk) while the list's tables fit
    // the reuse budget, else rebuilt per chunk in one buffer; the filter once
    // per chunk; scores straight into the queries' heaps. Never split.
    void scan_streamed(const search::StreamWork<Query, TopKHeap>& stream) const;

    // The table of (query, list) into `out` (resized to m x ksub) and the
    // pair's coarse term.
    float fill_table(const Query& q, size_t list, std::vector<float>& out) const;

private:
    struct GroupRows;
    // The three ways of scanning a read group (scan_group reads it, maps its
    // lists and runs the filter pass first).
    void scan_lone_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    // A lone query's squared distance to a list's centroid (the
    // precomputed terms' coarse term), as probe selection gave it.
    float lone_coarse(const search::GroupWork<Query, TopKHeap>& g, size_t list) const;
    void scan_terms_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void scan_query_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    // Whether a batch's groups go through scan_terms_group.
    bool terms_batch() const noexcept;
    // Whether a batch group that splits goes through scan_terms_group, the
    // split's entries a tile at a time (split_now_ set meanwhile).
    bool split_blocks() const noexcept;
    // The split's per-group rule (budget bound, Auto's pair rule).
    bool group_splits(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void score_split_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                          size_t j0, size_t count) const;
    // Whether a pair's table is too large for the first-level cache, so
    // that tiles of its rows pay (kWholeTableBytes).
    bool tiles_pay() const noexcept;
    // scan_terms_group's steps: the pairs of the group, then per block of
    // queries their 8-bit pairs scored together and every pair offered.
    GroupPairs group_pairs(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const;
    void score_terms_block(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows, const GroupPairs& p,
                           std::span<const uint32_t> qs) const;
    void offer_terms_block(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows, const GroupPairs& p,
                           std::span<const uint32_t> qs) const;
    // A batch group's results: room for each query's best min(k,
    // offerable[i]) pairs, one query's heap kept there (its task), and all
    // merged into the call's heaps, query by query (calling thread).
    void begin_group_results(size_t k, std::span<const uint64_t> offerable) const;
    void keep_group_result(size_t i, TopKHeap& heap) const;
    void merge_group_results(std::span<TopKHeap> heaps) const;
    // The split's stable tables of a batch group (one per active list), or
    // none when the group does not split.
    std::vector<std::vector<double>> split_tables(const search::GroupWork<Query, TopKHeap>& g,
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
    // The same for a prepared query: a zero query's is zero_query_row's.
    void query_distance_table(const Query& q, std::span<float> out) const;
    // Row j (ksub values) of a cosine zero query's table: kZeroCosineDistance
    // in row 0, zeros after it, so that every code sums to exactly that in
    // any order (4-bit fast scan included).
    void zero_query_row(size_t j, std::span<float> row) const;
    // The rows of a run that decode to the zero vector (inactive unless
    // index_.zero_codewords is set).
    ZeroDecodedRows zero_decoded(std::span<const uint8_t> codes, size_t rows) const;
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
    BatchTiming* timing_ = nullptr;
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
    mutable std::vector<kernels::topk::ScoredRow> group_rows_;
    mutable std::vector<size_t> group_offsets_;
    mutable std::vector<size_t> group_counts_;
};
static_assert(search::GroupScanner<PqScanner>);

}  // namespace tavren::ivf::pq
