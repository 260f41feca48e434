// The IVF-PQ file reader and the header checks it applies when it opens a
// file (layout in format.hpp; the writer is writer.hpp).
//
// Every failure throws tavren::Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/default_init.hpp"
#include "base/io.hpp"
#include "base/row_id_filter.hpp"
#include "base/search_result.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/pq/batch_log.hpp"
#include "ivf/pq/format.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/row_terms.hpp"
#include "ivf/pq/scan.hpp"
#include "options/read_options.hpp"

namespace tavren::ivf::pq {

// How a batch search reuses distance tables across its (query, list) pairs.
enum class BatchTableReuse : uint32_t { Off = 0, On = 1, Auto = 2 };
inline constexpr uint64_t kDefaultReuseBudgetBytes = 536870912;

// A batch's table strategy, decided once per call: the scanner's method and
// reuse options, and the bytes of one table per query (absent when the
// product overflows).
struct BatchReuseChoice {
    TableMethod method = TableMethod::PerPair;
    BatchReuse options;
    std::optional<uint64_t> required;
};

// The clock of the batch diagnostics.
using BatchClock = std::chrono::steady_clock;

// The header's fields checked in the reader's order (all InvalidData):
// magic, version, d / nlist / m / ksub / dsub positive, ksub 16 or 256,
// d = m * dsub, even m for ksub 16, metric, non-negative total, zero reserved
// bytes, no unknown flag bits, delta IDs and transposed codes both set.
Header validate_header(std::span<const uint8_t, kHeaderBytes> bytes);

// The precomputed residual table: entry (l * m + j) * ksub + c = 2 <centroid
// l's sub-vector j, codeword c of sub-quantizer j> + |codeword c|^2 (dot in
// f32, components in order). For a query q and a row of list l with codes
// c_j, |q - (centroid + codewords)|^2 = |q - centroid|^2 + sum_j (entry
// (l, j, c_j) - 2 <q_j, codeword c_j>). InvalidData "IVFPQ precomputed table
// size overflow" when nlist * m * ksub overflows; an allocation failure is an
// OutOfMemory error. One list per parallel item.
DefaultInitVector<float> compute_precomputed_table(std::span<const float> centroids,
                                                   const quant::pq::ProductQuantizer& pq, size_t nlist, size_t d);

// Reads an IVF-PQ file through the host's positional reads. Opening checks
// the header only; the metadata (rotation, centroids, codebook, offset table)
// is loaded on first use. One caller at a time; every read happens on the
// calling thread.
class IVFPQIndexReader {
public:
    // validate_header's checks; then an unloaded reader with an untrained
    // product quantizer of the file's shape.
    static IVFPQIndexReader open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                             std::span<const uint8_t, kHeaderBytes> header);
    // The same, keeping the memory budget of `options` for the precomputed table.
    static IVFPQIndexReader open_with_header_and_options(
        std::unique_ptr<base::io::SeekRead> input, std::span<const uint8_t, kHeaderBytes> header,
        const options::read_options::VectorIndexReaderOptions& options);

    uint64_t dimension() const noexcept { return d_; }
    uint64_t nlist() const noexcept { return nlist_; }
    uint32_t metric() const noexcept { return metric_; }
    uint64_t total() const noexcept { return static_cast<uint64_t>(total_); }
    uint64_t pq_m() const noexcept { return pq_.m(); }
    uint64_t code_bits() const noexcept { return pq_.nbits(); }
    bool by_residual() const noexcept { return by_residual_; }
    bool has_opq() const noexcept { return has_opq_; }
    bool loaded() const noexcept { return loaded_; }
    uint64_t code_size() const noexcept { return pq_.code_size(); }

    // Loads the metadata once. InvalidData, in this order: the element counts
    // d * d (whether or not the file has a rotation), nlist * d, m * ksub,
    // m * ksub * dsub ("section size overflow in index header", "section size
    // {} exceeds maximum {}", "m*ksub overflow"); the byte lengths; the read
    // (in pieces of at most 64 MiB, one call for any metadata that fits, so a
    // header claiming more than the file holds fails on the read before
    // anything near its claim is allocated; a read error unchanged); a
    // non-finite value in the rotation, centroids or codebook ("IVFPQ {}
    // holds a non-finite value"); the offset table in list order ("negative
    // list count {} at list {}", "IVFPQ vector count overflow", "negative
    // id_bytes_len {} at list {}"); "IVFPQ header vector count {} does not
    // match list total {}". OutOfMemory when the metadata does not fit in
    // memory. A failure leaves the reader unloaded. A non-empty list whose
    // ID length is 0 loads; reading it fails ("missing id_bytes_len for
    // non-empty IVFPQ list {}").
    void ensure_loaded();

    // Loaded state (REQUIRES: loaded()).
    const std::vector<float>& centroids() const noexcept { return centroids_; }
    const quant::pq::ProductQuantizer& pq() const noexcept { return pq_; }
    const std::optional<quant::opq::OPQMatrix>& opq() const noexcept { return opq_; }

    // One ListData per requested list, in request order: ascending row IDs
    // and the list's codes, transposed (code byte k of row r at k * count +
    // r). Loads first. Batched within 64 MiB and the host's range cap. ID
    // blocks are checked as the searches check them: "offset table
    // id_bytes_len {} does not match list header {}", the shared decoder's
    // faults ("truncated delta-varint value", "delta-varint value exceeds u64
    // limit", "trailing bytes in delta-varint ID section", a decreasing
    // sequence) and "missing id_bytes_len for non-empty IVFPQ list {}".
    std::vector<lists::ListData> read_lists(std::span<const size_t> lists);

    // The precomputed residual table, built once when the metric is l2, the
    // codes are residuals and nlist * m * ksub floats fit in
    // `budget_bytes`; searches are correct without it. Loads first. Returns
    // whether the table is held.
    bool build_precomputed_table(uint64_t budget_bytes);
    const DefaultInitVector<float>& precomputed_table() const noexcept { return precomputed_table_; }
    // The lists' terms by row (made with the table for 8-bit codes whose
    // table exceeds the first-level cache, within what the budget leaves),
    // or null.
    const ListTermsCache* row_terms() const noexcept { return row_terms_.get(); }

    // What optimize_for_search and warm-up do: load, then build the
    // precomputed table when it fits the memory budget the reader was opened
    // with, less the metadata it holds. Returns whether the table is held.
    bool prepare_for_search();

    // One query: probe ranks [0, nprobe) in file order, exactly k pairs
    // ascending, padded with (-1, kF32Max). Loads first (a load error wins),
    // then InvalidInput "query length {} does not match index dimension {}",
    // "k must be greater than 0", "nprobe must be greater than 0". Uses the
    // precomputed table when held (l2 residual codes). filter may be null.
    SearchResult search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                    const base::row_id_filter::RowIdFilter* filter);
    // nq queries over probe ranks [probe_start, probe_end) of each query,
    // optional seeds (both empty or both nq * k), optional filter: nq * k
    // padded pairs, query-major. Each probed list is read once per call.
    // Default reuse: Auto under 536870912 bytes.
    SearchResult search_batch_range(std::span<const float> queries, size_t nq, size_t k, size_t probe_start,
                                    size_t probe_end, std::span<const int64_t> seed_ids,
                                    std::span<const float> seed_distances,
                                    const base::row_id_filter::RowIdFilter* filter);
    // The same with the caller's table reuse: Off builds a table per (query,
    // list) pair; On and Auto keep one table per query (the precomputed-term
    // method for l2 residual codes when the precomputed table is held; the
    // query's own table for codes not of residuals; Auto only from 64 queries
    // and two probes on) when nq x m x ksub x 4 bytes fit `budget_bytes`.
    // Results are the same in every mode up to float rounding.
    SearchResult search_batch_range_with_reuse(std::span<const float> queries, size_t nq, size_t k, size_t probe_start,
                                               size_t probe_end, std::span<const int64_t> seed_ids,
                                               std::span<const float> seed_distances,
                                               const base::row_id_filter::RowIdFilter* filter, BatchTableReuse mode,
                                               uint64_t budget_bytes);

    // Whether the last batch search combined per-list and per-query tables
    // (the split of 8-bit l2 residual codes without the precomputed table).
    bool last_batch_used_split() const noexcept { return last_batch_split_; }

    // Payload bytes of a list (0 when empty); loads first.
    uint64_t list_payload_len(size_t list);
    // Test seam: lower the streaming budgets (each within its default).
    void set_read_budgets_for_testing(const lists::ReadBudgets& budgets) { lists_.set_budgets(budgets); }
    // The probe selections' 8-bit copy of the centroids (made when they are
    // loaded; empty before), and a test seam that turns its use off (the
    // exact selection; results are the same either way).
    const cluster::kmeans::CodedCentroids& coded_centroids() const noexcept { return coded_; }
    void set_coded_probes_for_testing(bool on) noexcept { coded_probes_ = on; }
    // The host input (tests count its calls through their own source).
    const base::io::SeekRead& input() const noexcept { return *input_; }

private:
    IVFPQIndexReader(std::unique_ptr<base::io::SeekRead> input, const Header& h);
    // The table strategy of a batch of nq queries over `probes` ranks.
    BatchReuseChoice choose_batch_reuse(size_t nq, size_t probes, BatchTableReuse mode, uint64_t budget_bytes) const;
    // The batch search with its reads measured, its phases timed and the
    // timing line logged (reader_diagnostics.cpp); `t` holds the scanner's
    // share and the preprocessing time already.
    SearchResult search_batch_timed(const PqScanner& scanner, std::span<const float> q, size_t nq, size_t k,
                                    size_t probe_start, size_t probe_end, std::span<const int64_t> seed_ids,
                                    std::span<const float> seed_distances,
                                    const base::row_id_filter::RowIdFilter* filter, BatchTiming& t,
                                    BatchClock::time_point load_start, BatchClock::time_point load_end);
    search::ReaderView view(uint32_t engine_metric);
    ScanIndex scan_index() const;
    // The queries as searched: normalised under cosine and rotated with OPQ
    // into `owned`, or the caller's own values when neither applies.
    std::span<const float> preprocess(std::span<const float> queries, size_t nq, DefaultInitVector<float>& owned) const;

    std::unique_ptr<base::io::SeekRead> input_;
    search::SearchScratch scratch_;
    uint64_t memory_budget_ = options::read_options::kDefaultReaderMemoryBudget;
    quant::pq::ProductQuantizer pq_;
    std::optional<quant::opq::OPQMatrix> opq_;
    std::vector<float> centroids_;
    cluster::kmeans::CodedCentroids coded_;
    bool coded_probes_ = true;
    lists::ListStore lists_;
    DefaultInitVector<float> precomputed_table_;
    // Built with the precomputed table when the budget leaves room.
    std::unique_ptr<ListTermsCache> row_terms_;
    // Under cosine, made at load: zero_codewords() of the codebook.
    std::vector<uint8_t> zero_codewords_;
    uint64_t d_ = 0;
    uint64_t nlist_ = 0;
    uint64_t m_ = 0;
    uint64_t ksub_ = 0;
    uint64_t dsub_ = 0;
    int64_t total_ = 0;
    uint32_t metric_ = 0;
    bool by_residual_ = false;
    bool has_opq_ = false;
    bool loaded_ = false;
    bool last_batch_split_ = false;
};

}  // namespace tavren::ivf::pq
