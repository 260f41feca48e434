// The IVF-RQ file reader: header checks at open, the lazy metadata load, the
// payload layout it gives the engine's list store, its probe scanner and its
// searches (details below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "base/row_id_filter.hpp"
#include "base/search_result.hpp"
#include "base/value_limits.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/rq/format.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/rq/scan.hpp"
#include "kernels/topk.hpp"
#include "options/read_options.hpp"
#include "quant/rabitq.hpp"

namespace tavren::ivf::rq {

// The IVF-RQ file reader (layout in format.hpp; the writer is writer.hpp, the
// list scan scan.hpp).
//
// IVFRQIndexReader checks the 64-byte header at open and reads nothing else.
// The first search (or ensure_loaded, called by warm-up and
// optimize_for_search) reads the centroids and the offset table, then builds
// the rotation: only once the read proved the centroids exist, so a forged
// header cannot make the reader draw a rotation of absurd size. Searches read
// list payloads in groups of consecutive probed lists (64 MiB, the host's
// range cap), check and parse them, and score them with scan_blocked_rows.
//
// Memory: metadata, rotation and every payload group are charged against the
// reader's memory budget before anything of their size is allocated, and
// buffers are filled by reads that deliver bytes which exist (pieces of at
// most 64 MiB into a buffer grown with them), never zeroed first. An
// allocation that fails is an OutOfMemory error.
//
// Thread rule: calls on one reader must not overlap (a search updates its
// statistics and may load its metadata). Scans run on pool workers and share
// the loaded lists, contexts and filter read-only.

// Where one non-empty list's payload lies and what its sections hold.
struct RQListPayloadMeta {
    size_t list_id = 0;
    size_t count = 0;
    uint64_t offset = 0;
    size_t delta_id_bytes = 0;
    size_t code_bytes = 0;    // count x B x P
    size_t factor_count = 0;  // count x (2 when B = 1, else 5)
    size_t payload_len = 0;   // 16 + delta ID bytes + code bytes + 4 x factor count
};

// Where the codes of a checked payload lie: [code_start, code_end); the
// factors follow to the end.
struct PayloadSections {
    size_t code_start = 0;
    size_t code_end = 0;
};
// Checks one payload read whole for `meta` and appends its row IDs to `ids`.
// InvalidData, in order: "IVF-RQ list {} payload length mismatch", "IVF-RQ
// delta ID length mismatch", "IVF-RQ code length mismatch", the delta-varint
// decoder's faults, "IVF-RQ f32 section is not aligned", "IVF-RQ factor count
// mismatch".
PayloadSections check_list_payload(const RQListPayloadMeta& meta, std::span<const uint8_t> bytes, size_t bits,
                                   size_t plane_size, std::vector<int64_t>& ids);
// Refuses a factor section (`count` rows, blocked as stored) with a factor
// beyond its field's limit: "IVF-RQ list {} factors hold out-of-range value
// at offset {}: " then base::value_limits::stored_refusal with the place
// "row {}, field {}" (InvalidData), the offset counted in values from the
// section's start.
void check_factors(size_t list, std::span<const uint8_t> factors, std::span<const int64_t> ids, size_t bits,
                   const base::value_limits::ValueLimits& limits);

// InvalidData "invalid IVF-RQ {name}: {value}; expected positive" at 0 or below.
int32_t validate_positive_i32(int32_t value, std::string_view name);
// InvalidData "invalid IVF-RQ {name}: {value}; expected non-negative" below 0.
int32_t validate_non_negative_i32(int32_t value, std::string_view name);
// InvalidData "negative IVF-RQ list offset {offset} for list {list}" below 0.
uint64_t checked_list_offset(int64_t offset, size_t list);
// Little-endian f32 values; InvalidData "IVF-RQ f32 section is not aligned"
// for a length that is not a multiple of 4.
std::vector<float> bytes_to_f32_vec(std::span<const uint8_t> bytes);

// One query over a group of this many rows or more is spread over the
// group's lists (after a 32-row pre-scan of its first non-empty list).
inline constexpr uint64_t kParallelListRows = 8192;

class IVFRQIndexReader;

// One query rotated and prepared, with the buffers that did it; reused from
// query to query (a context is overwritten whole by the next prepare).
struct RQQueryWork {
    std::vector<float> query_values;  // the query as searched (d values)
    std::vector<float> rotated;
    std::vector<float> scratch;
    quant::rabitq::RQQueryContext ctx;
    float query_norm = 0.0f;  // squared norm of the query as searched

    // Rotates the (preprocessed) query of d values and prepares its context
    // (the FastScan tables only when asked for).
    void prepare(const IVFRQIndexReader& reader, std::span<const float> query, bool fastscan_tables = true);
};

// How IVF-RQ payloads lie, for the engine's list store: a 16-byte head (base
// ID, ID-section length, code length), the delta-varint IDs, the codes in
// 32-row blocks, then the factors in the same blocks (the view's side
// section). Refers to its reader, which must be loaded and outlive it.
class RQPayloadLayout final : public lists::ListPayloadLayout {
public:
    explicit RQPayloadLayout(const IVFRQIndexReader& reader) noexcept : reader_(reader) {}
    uint64_t payload_len(size_t list) const override;
    uint64_t payload_offset(size_t list) const override;
    uint64_t code_start(size_t list) const override;
    // A group above the memory budget is refused ("IVF-RQ list payloads of
    // {} bytes exceed the reader memory budget of {} bytes"); groups are
    // split at the budget, so only a list above it alone is.
    void admit_group(uint64_t payload_bytes) const override;
    uint64_t group_byte_limit() const override;
    uint64_t read_piece() const override;
    uint64_t max_rows(size_t list) const override;
    // check_list_payload's checks, in its order.
    void parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
               lists::ListView& view) const override;
    // check_factors.
    void check_values(const lists::ListView& view) const override;

private:
    const IVFRQIndexReader& reader_;
};

// The IVF-RQ scanner of the engine's probe walk (search::walk_probes).
class RQListScanner {
public:
    using Work = RQQueryWork;
    using Stats = IVFRQSearchStats;
    // A scan with `filter` takes the FastScan path only without a filter,
    // from 2 bits and from D' = 256; queries get their FastScan tables
    // without a filter from 2 bits at any D' (the refinement bounds read them).
    RQListScanner(const IVFRQIndexReader& reader, const base::row_id_filter::RowIdFilter* filter) noexcept;
    void prepare(Work& work, std::span<const float> query) const;
    void scan(const Work& work, const lists::ListView& list, float probe_distance,
              const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap, Stats& stats,
              size_t limit) const;
    // scan() of a whole list into an empty heap bounded by its max_distance,
    // standing in for a scan into one bounded by `outer` (see
    // scan_blocked_rows_below); false when it cannot vouch for its pairs.
    bool scan_below(const Work& work, const lists::ListView& list, float probe_distance,
                    const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap, Stats& stats,
                    float outer) const;
    // The first block of a list (codes and factors) into the caches.
    void prefetch(const lists::ListView& list) const noexcept;
    uint64_t parallel_rows() const noexcept { return kParallelListRows; }
    size_t prescan_rows() const noexcept { return quant::rabitq::kFastScanRows; }

private:
    // The query's terms for one list (quant::rabitq::pair_terms of its probe
    // distance, centroid and centroid norm).
    quant::rabitq::RQQueryTerms terms(const Work& work, const lists::ListView& list, float probe_distance) const;

    const IVFRQIndexReader& reader_;
    bool fastscan_tables_;
};

class IVFRQIndexReader {
public:
    // Checks the header fields in file order (messages in the file-format
    // notes) and the writer's limits nlist x d and nlist x D' <= 2^30
    // ("IVF-RQ section size overflow"). Reads nothing; builds no rotation.
    static IVFRQIndexReader open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                             std::span<const uint8_t, 64> header);
    static IVFRQIndexReader open_with_header_and_options(
        std::unique_ptr<base::io::SeekRead> input, std::span<const uint8_t, 64> header,
        const options::read_options::VectorIndexReaderOptions& options);

    IVFRQIndexReader(IVFRQIndexReader&&) noexcept;
    IVFRQIndexReader& operator=(IVFRQIndexReader&&) noexcept;
    ~IVFRQIndexReader();

    uint64_t dimension() const noexcept { return d_; }
    uint64_t padded_dimension() const noexcept { return padded_; }
    uint64_t nlist() const noexcept { return nlist_; }
    uint32_t metric() const noexcept { return metric_; }
    // The header's vector count, checked non-negative at open.
    uint64_t total() const noexcept { return static_cast<uint64_t>(total_); }
    uint64_t rq_bits() const noexcept { return quantizer_.bits; }
    uint64_t seed() const noexcept { return seed_; }
    bool loaded() const noexcept { return loaded_; }
    const quant::rabitq::RaBitQuantizer& quantizer() const noexcept { return quantizer_; }
    const base::io::SeekRead& input() const noexcept { return *input_; }
    uint64_t memory_budget() const noexcept { return budget_; }

    // Reads and checks the centroids and the offset table (one host call when
    // they fit in 64 MiB), then builds the rotation. InvalidData "IVF-RQ
    // section size overflow", "IVF-RQ list byte size overflow", "IVF-RQ
    // resident metadata size overflow"; InvalidInput "IVF-RQ metadata of {}
    // bytes exceeds the reader memory budget of {} bytes"; read errors
    // unchanged; "invalid IVF-RQ list count: {}; expected non-negative",
    // "invalid IVF-RQ delta ID bytes: {}; expected non-negative", "IVF-RQ
    // list counts total {} does not match header {}"; OutOfMemory when an
    // allocation fails. A failure leaves the reader unloaded; the next call
    // repeats everything. No-op once loaded.
    void ensure_loaded();

    // REQUIRES: loaded().
    std::span<const float> centroids() const noexcept { return centroids_; }
    std::span<const float> centroid_norms() const noexcept { return centroid_norms_; }
    const quant::rabitq::RQRotation& rotation() const;
    int32_t list_count(size_t list) const;
    // Nothing for an empty list. InvalidInput "list ID {} out of range for
    // nlist={}"; InvalidData "IVF-RQ list byte size overflow", "IVF-RQ list
    // payload overflow", "negative IVF-RQ list offset {} for list {}".
    std::optional<RQListPayloadMeta> list_payload_meta(size_t list) const;
    // The payload length of a list, 0 when empty (list_payload_meta's faults).
    uint64_t list_payload_len(size_t list) const;

    // Reads, checks and parses the first read group of `lists` (at least one
    // list: the lists a search would read together, in order; empty lists
    // cost no range) exactly as a search does, and returns their views, valid
    // until the next read or search on this reader. Loads first. Faults as
    // the search's (payload meta, budget, read, payload).
    std::span<const lists::ListView> read_group(std::span<const size_t> lists);

    // The statistics of the last successful search call, and their sum over
    // the calls since reset_search_stats (a progressive search's passes).
    const IVFRQSearchStats& last_search_stats() const noexcept { return last_stats_; }
    const IVFRQSearchStats& accumulated_search_stats() const noexcept { return accumulated_stats_; }
    void reset_search_stats() noexcept { accumulated_stats_ = {}; }

    SearchResult search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                    const base::row_id_filter::RowIdFilter* filter);
    SearchResult search_batch_range(std::span<const float> queries, size_t nq, size_t k, size_t probe_start,
                                    size_t probe_end, std::span<const int64_t> seed_ids,
                                    std::span<const float> seed_distances,
                                    const base::row_id_filter::RowIdFilter* filter);

    // Test seam: a smaller read piece (metadata and oversized lists).
    void set_read_piece_for_testing(uint64_t bytes);
    // The probe selections' 8-bit copy of the centroids (made when they are
    // loaded; empty before), and a test seam that turns its use off (the
    // exact selection; results are the same either way).
    const cluster::kmeans::CodedCentroids& coded_centroids() const noexcept { return coded_; }
    void set_coded_probes_for_testing(bool on) noexcept { coded_probes_ = on; }

private:
    friend SearchResult search_batch_ivfrq_reader_filter_range(IVFRQIndexReader&, std::span<const float>, size_t,
                                                               size_t, size_t, size_t, std::span<const int64_t>,
                                                               std::span<const float>,
                                                               const base::row_id_filter::RowIdFilter*);
    friend class RQPayloadLayout;
    IVFRQIndexReader() = default;
    // The single-query work buffers, kept between calls.
    RQQueryWork& query_work();

    std::unique_ptr<base::io::SeekRead> input_;
    std::vector<float> centroids_;
    std::vector<float> centroid_norms_;
    cluster::kmeans::CodedCentroids coded_;
    cluster::kmeans::CodedScratch probe_scratch_;  // a single search's probe selection
    bool coded_probes_ = true;
    std::vector<int64_t> list_offsets_;
    std::vector<int32_t> list_counts_;
    std::vector<int32_t> delta_id_lens_;
    std::unique_ptr<quant::rabitq::RQRotation> rotation_;
    // Planning, batched reads and the read arena of list payloads.
    lists::ListStore lists_;
    quant::rabitq::RaBitQuantizer quantizer_;
    size_t d_ = 0;
    size_t padded_ = 0;
    size_t nlist_ = 0;
    int64_t total_ = 0;
    uint64_t seed_ = 0;
    uint32_t metric_ = 0;
    uint64_t budget_ = options::read_options::kDefaultReaderMemoryBudget;
    uint64_t read_piece_ = io::kReadBudgetBytes;
    std::unique_ptr<RQQueryWork> query_work_;
    IVFRQSearchStats last_stats_;
    IVFRQSearchStats accumulated_stats_;
    bool loaded_ = false;
};

// The batch search of an IVF-RQ reader: nq queries, probe ranks
// [probe_start, probe_end), optional seeds (both empty or both nq x k long),
// optional filter; nq x k padded pairs, query after query. Each probed list is
// read once per call. Loads the metadata first; then the input checks
// (validate_search_inputs, a range ending at 0 refused as a zero nprobe).
SearchResult search_batch_ivfrq_reader_filter_range(IVFRQIndexReader& reader, std::span<const float> queries, size_t nq,
                                                    size_t k, size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances,
                                                    const base::row_id_filter::RowIdFilter* filter);

}  // namespace tavren::ivf::rq
