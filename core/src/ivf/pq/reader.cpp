/*
 * Opens and searches an IVF-PQ file. validate_header checks the fixed header, and the reader is
 * built from it without reading further. ensure_loaded reads the rotation, centroids, codebook and
 * offset table on first need, refuses non-finite or out-of-limit values, and only then installs
 * them; every public entry point calls it first. build_precomputed_table, reached through
 * prepare_for_search, adds an l2 residual term table, and possibly a row-terms cache, within a
 * memory budget. The search calls preprocess queries, choose a table method, and hand a PqScanner
 * plus a ReaderView to the shared search engine.
 */
#include "ivf/pq/reader.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <new>
#include <numeric>
#include <optional>

#include "base/default_init.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pages.hpp"
#include "base/pool.hpp"
#include "base/value_limits.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/pq/batch_log.hpp"
#include "ivf/pq/scan_terms.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::pq {

// Checks run in this order and the first failure is reported: magic, version, positive fields,
// ksub, the d = m × dsub shape, then metric, total, reserved bytes and flags.
Header validate_header(std::span<const uint8_t, kHeaderBytes> bytes) {
    const Header h = Header::decode_from(bytes);
    if (h.magic != kMagic) invalid_data("Invalid IVFPQ magic: 0x{:08X}", h.magic);
    if (h.version != kVersion) invalid_data("Unsupported IVFPQ version: {}", h.version);
    io::validate_positive_i32(h.dimension, "d");
    io::validate_positive_i32(h.nlist, "nlist");
    io::validate_positive_i32(h.m, "m");
    io::validate_positive_i32(h.ksub, "ksub");
    io::validate_positive_i32(h.dsub, "dsub");
    if (h.ksub != 16 && h.ksub != 256) invalid_data("unsupported ksub {} (must be 16 or 256)", h.ksub);
    // Widened to 64 bits so two positive int32 values cannot overflow. With d = 128, m = 16 and
    // dsub = 8 the check passes; dsub = 7 gives 112 and fails.
    const int64_t product = int64_t{h.m} * int64_t{h.dsub};
    if (product != h.dimension) {
        invalid_data("PQ invariant violated: d={} != m*dsub={}*{}={}", h.dimension, h.m, h.dsub, product);
    }
    // ksub 16 means 4-bit codes, which need an even m, as with_nbits requires when an index is
    // built.
    if (h.ksub == 16 && h.m % 2 != 0) invalid_data("4-bit PQ requires even m, got {}", h.m);
    if (h.metric > kMetricCosine) invalid_data("Unknown metric type: {}", h.metric);
    if (h.total < 0) invalid_data("IVFPQ total vector count must be non-negative");
    io::validate_reserved_zero(bytes.subspan(kReservedAt, kReservedBytes), "IVFPQ");
    // Unknown flag bits are refused rather than ignored.
    if ((h.flags & ~kKnownFlags) != 0) {
        invalid_data("Unsupported IVFPQ flags: 0x{:08X}", h.flags & ~kKnownFlags);
    }
    const uint32_t required = kFlagDeltaIds | kFlagTransposedCodes;
    // Both layout flags must be set; the other known flags are optional.
    if ((h.flags & required) != required) invalid_data("IVFPQ v1 requires delta IDs and transposed codes");
    return h;
}

// Entry (l, j, c), at (l × m + j) × ksub + c, is 2⟨centroid l's chunk j, codeword c⟩ + ‖codeword
// c‖². This is the query-independent part of ‖q − (centroid + r)‖² = ‖q − centroid‖² + ‖r‖² +
// 2⟨centroid, r⟩ − 2⟨q, r⟩ for a residual-coded row. With nlist 1024, m 16 and ksub 256 it holds
// 4,194,304 floats.
DefaultInitVector<float> compute_precomputed_table(std::span<const float> centroids,
                                                   const quant::pq::ProductQuantizer& pq, size_t nlist, size_t d) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    // m = 0 would divide by zero.
    const size_t dsub = m == 0 ? 0 : d / m;
    std::optional<uint64_t> len = checked_mul(nlist, m);
    if (len) len = checked_mul(*len, ksub);
    // Also refuses a float count whose byte size would not fit in size_t.
    if (!len || *len > std::numeric_limits<size_t>::max() / sizeof(float)) {
        invalid_data("IVFPQ precomputed table size overflow");
    }
    check_len(static_cast<uint64_t>(nlist) * d, centroids.size());
    check_len(static_cast<uint64_t>(m) * ksub * dsub, pq.centroids().size());
    // Left unfilled: every entry is written below, on the pool, so the pages
    // (nlist x m x ksub floats) are first touched by the threads
    // computing them rather than by one zero-filling pass; large pages
    // where the system grants them, since page faults cost more than the
    // arithmetic here.
    DefaultInitVector<float> table;
    try {
        table.resize(static_cast<size_t>(*len));
    } catch (const std::bad_alloc&) {
        // An allocation failure becomes an OutOfMemory error instead of escaping as bad_alloc.
        throw Error(ErrorKind::OutOfMemory, "IVFPQ precomputed table allocation failed");
    }
    base::pages::advise_large_pages(table.data(), table.size() * sizeof(float));
    const std::vector<float> norms = pq.compute_centroid_norms();
    // The quantizer's dimension-major codebook (built once and kept for its
    // searches), so that the dots of all codewords of a sub-quantizer
    // advance side by side: each still sums its components in order, from
    // +0.0.
    const quant::pq::TransposedCodebook& by_component = pq.transposed_codebook();
    TD_ASSERT(ksub <= 256, "PQ codebooks have at most 256 codewords");
    base::pool::parallel_for_each_index(nlist, [&](size_t l) {
        // A fixed 256-entry array on each task's stack, which is why ksub is asserted above.
        std::array<float, 256> dots;
        for (size_t j = 0; j < m; ++j) {
            const float* sub = centroids.data() + l * d + j * dsub;
            std::fill(dots.begin(), dots.begin() + static_cast<ptrdiff_t>(ksub), 0.0f);
            for (size_t t = 0; t < dsub; ++t) {
                const float x = sub[t];
                // Component t of all ksub codewords of sub-quantizer j lies contiguously, so the
                // inner loop walks one row of the transposed codebook.
                const float* words = by_component.values.data() + j * by_component.stride + t * ksub;
                for (size_t c = 0; c < ksub; ++c) dots[c] += x * words[c];
            }
            float* out = table.data() + (l * m + j) * ksub;
            const float* norm = norms.data() + j * ksub;
            // Combines the summed dots with the codeword norms once per (list, chunk) pair.
            for (size_t c = 0; c < ksub; ++c) out[c] = 2.0f * dots[c] + norm[c];
        }
    });
    return table;
}

// ---- Reader ------------------------------------------------------------------

IVFPQIndexReader::IVFPQIndexReader(std::unique_ptr<base::io::SeekRead> input, const Header& h)
    : input_(std::move(input)),
      pq_(quant::pq::ProductQuantizer::with_nbits(static_cast<size_t>(h.dimension), static_cast<size_t>(h.m),
                                                  h.ksub == 16 ? 4 : 8)),
      lists_(lists::ListFormat{"IVF-PQ", pq_.code_size(), 1, true, lists::BatchedIds::Strict, "IVFPQ"},
             static_cast<size_t>(h.nlist)),
      d_(static_cast<uint64_t>(h.dimension)),
      nlist_(static_cast<uint64_t>(h.nlist)),
      m_(static_cast<uint64_t>(h.m)),
      ksub_(static_cast<uint64_t>(h.ksub)),
      dsub_(static_cast<uint64_t>(h.dsub)),
      total_(h.total),
      metric_(h.metric),
      by_residual_((h.flags & kFlagByResidual) != 0),
      has_opq_((h.flags & kFlagOpq) != 0) {}

// Validates the header only; nothing more is read until a call needs the sections.
IVFPQIndexReader IVFPQIndexReader::open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                                    std::span<const uint8_t, kHeaderBytes> header) {
    const Header h = validate_header(header);
    return IVFPQIndexReader(std::move(input), h);
}

IVFPQIndexReader IVFPQIndexReader::open_with_header_and_options(
    std::unique_ptr<base::io::SeekRead> input, std::span<const uint8_t, kHeaderBytes> header,
    const options::read_options::VectorIndexReaderOptions& options) {
    IVFPQIndexReader reader = open_with_header(std::move(input), header);
    // This budget is later split by prepare_for_search between what is resident and the
    // precomputed table.
    reader.memory_budget_ = options.memory_budget_bytes;
    return reader;
}

namespace {

std::vector<float> finite_section(std::span<const uint8_t> bytes, std::string_view what) {
    std::vector<float> values = io::bytes_to_f32_vec(bytes);
    for (float v : values) {
        // NaN and infinities are refused in every section read through here.
        if (!std::isfinite(v)) invalid_data("IVFPQ {} holds a non-finite value", what);
    }
    return values;
}

// A rotated query component is at most its row's norm times the query's
// norm; an orthogonal rotation's rows have norm 1.
void check_rotation_rows(std::span<const float> rotation, uint64_t d, float limit) {
    // Sums squares in double, where the squares of finite floats cannot overflow; the negated test
    // below also refuses a NaN norm.
    for (uint64_t i = 0; i < d; ++i) {
        double sum = 0.0;
        for (uint64_t j = 0; j < d; ++j) {
            const double v = rotation[i * d + j];
            sum += v * v;
        }
        const double norm = std::sqrt(sum);
        if (!(norm <= static_cast<double>(limit))) {
            invalid_data("IVFPQ rotation row {} has norm {} (limit {})", i, static_cast<float>(norm),
                         base::value_limits::limit_text(limit));
        }
    }
}

// Four bytes per float value.
uint64_t checked_bytes(uint64_t elements, std::string_view message) {
    const std::optional<uint64_t> bytes = checked_mul(elements, 4);
    if (!bytes) invalid_data("{}", message);
    return *bytes;
}

}  // namespace

// Reads and checks everything after the header on first use: the rotation (under OPQ), the
// centroids, the codebook, then one offset entry per list, back to back from kHeaderBytes. Every
// size is checked for overflow first. With d 128, nlist 1024, m 16, ksub 256 and dsub 8, the
// centroids take 524,288 bytes and the codebook 131,072.
void IVFPQIndexReader::ensure_loaded() {
    if (loaded_) return;
    constexpr std::string_view kOverflow = "section size overflow in index header";
    const uint64_t rotation_values = io::checked_section_size(d_, d_, kOverflow);
    const uint64_t centroid_values = io::checked_section_size(nlist_, d_, kOverflow);
    const std::optional<uint64_t> m_ksub = checked_mul(m_, ksub_);
    if (!m_ksub) invalid_data("m*ksub overflow");
    const uint64_t codebook_values = io::checked_section_size(*m_ksub, dsub_, kOverflow);
    const uint64_t rotation_bytes = has_opq_ ? checked_bytes(rotation_values, "OPQ byte length overflow") : 0;
    const uint64_t centroid_bytes = checked_bytes(centroid_values, "centroid byte length overflow");
    const uint64_t codebook_bytes = checked_bytes(codebook_values, "PQ centroid byte length overflow");
    const std::optional<uint64_t> table_bytes = checked_mul(nlist_, format::kOffsetEntryBytes);
    if (!table_bytes) invalid_data("IVFPQ offset table byte length overflow");
    std::optional<uint64_t> total_bytes = checked_add(rotation_bytes, centroid_bytes);
    if (total_bytes) total_bytes = checked_add(*total_bytes, codebook_bytes);
    if (total_bytes) total_bytes = checked_add(*total_bytes, *table_bytes);
    // The total must also fit size_t, since the buffer is sized and indexed with it.
    if (!total_bytes || *total_bytes > std::numeric_limits<size_t>::max()) {
        invalid_data("IVFPQ metadata size overflow");
    }

    // The buffer grows with what has been read: a header that claims more
    // than the file holds fails on the read, not on an allocation of its claim.
    std::vector<uint8_t> bytes;
    try {
        for (uint64_t pos = 0; pos < *total_bytes;) {
            // Each read is at most kReadBudgetBytes; the last one may be shorter.
            const uint64_t n = std::min(io::kReadBudgetBytes, *total_bytes - pos);
            bytes.resize(static_cast<size_t>(pos + n));
            // File offsets start just past the header.
            base::io::ReadRequest request{bytes.data() + pos, static_cast<size_t>(n), kHeaderBytes + pos};
            input_->pread(std::span<base::io::ReadRequest>(&request, 1));
            pos += n;
        }
    } catch (const std::bad_alloc&) {
        fail(ErrorKind::OutOfMemory, "IVFPQ metadata of {} bytes does not fit in memory", *total_bytes);
    }
    const std::span<const uint8_t> all(bytes);
    size_t at = 0;
    // Slices the buffer in section order; since total_bytes is the sum of these sizes, every slice
    // stays inside it.
    auto take = [&](uint64_t len) {
        const std::span<const uint8_t> piece = all.subspan(at, static_cast<size_t>(len));
        at += static_cast<size_t>(len);
        return piece;
    };
    // Beyond the limits some distance of a search would overflow; every path
    // loads through here, so each refuses such a file alike.
    const base::value_limits::ValueLimits limits = base::value_limits::for_index(d_, metric_);
    std::optional<quant::opq::OPQMatrix> rotation;
    if (has_opq_) {
        std::vector<float> r = finite_section(take(rotation_bytes), "rotation");
        // A row whose norm exceeds limits.rotation_row_norm is refused before the matrix is built.
        check_rotation_rows(r, d_, limits.rotation_row_norm);
        rotation = quant::opq::OPQMatrix::from_rotation(d_, m_, std::move(r));
    }
    std::vector<float> centroids = finite_section(take(centroid_bytes), "centroids");
    base::value_limits::check_stored(centroids, limits.stored, "IVFPQ centroids");
    std::vector<float> codebook = finite_section(take(codebook_bytes), "codebook");
    base::value_limits::check_stored(codebook, limits.stored, "IVFPQ codebook");

    lists::ListTable table;
    table.offsets.assign(nlist_, 0);
    table.counts.assign(nlist_, 0);
    table.id_bytes_lens.assign(nlist_, 0);
    int64_t sum = 0;
    // Counts are summed with overflow checks so the sum can be compared with the header's total.
    for (size_t l = 0; l < nlist_; ++l) {
        const format::OffsetEntry e =
            format::OffsetEntry::decode_from(take(format::kOffsetEntryBytes).first<format::kOffsetEntryBytes>());
        if (e.count < 0) invalid_data("negative list count {} at list {}", e.count, l);
        const std::optional<int64_t> next = checked_add_i64(sum, e.count);
        if (!next) invalid_data("IVFPQ vector count overflow");
        sum = *next;
        if (e.id_bytes_len < 0) invalid_data("negative id_bytes_len {} at list {}", e.id_bytes_len, l);
        // A non-empty list without ID bytes fails when it is read, so the
        // other lists stay searchable.
        table.offsets[l] = e.offset;
        table.counts[l] = e.count;
        table.id_bytes_lens[l] = e.id_bytes_len;
    }
    // The list counts must add up to the header's total exactly.
    if (sum != total_) invalid_data("IVFPQ header vector count {} does not match list total {}", total_, sum);

    // Members are assigned only here, after every check above, so a load that fails leaves the
    // reader unloaded and its members as they were.
    pq_.set_centroids(std::move(codebook));
    // Kept for scan_index, which hands them to the scans under cosine.
    if (metric_ == kMetricCosine) zero_codewords_ = zero_codewords(pq_);
    opq_ = std::move(rotation);
    centroids_ = std::move(centroids);
    // Built from the loaded centroids; view exposes it only when coded_probes_ is set.
    coded_ = cluster::kmeans::code_centroids(centroids_, nlist_, d_);
    lists_.set_table(std::move(table));
    loaded_ = true;
}

std::vector<lists::ListData> IVFPQIndexReader::read_lists(std::span<const size_t> lists) {
    ensure_loaded();
    // Uses the offset table installed by ensure_loaded.
    return lists_.read_lists(*input_, lists);
}

// Returns true when a table exists or has now been built. It returns false, leaving none, under
// any metric other than l2 with residuals, or when nlist × m × ksub × 4 bytes exceed the budget
// (1024 × 16 × 256 × 4 = 16 MiB).
bool IVFPQIndexReader::build_precomputed_table(uint64_t budget_bytes) {
    ensure_loaded();
    // A table built earlier is kept and reported, whatever budget is passed now.
    if (!precomputed_table_.empty()) return true;
    if (metric_ != kMetricL2 || !by_residual_) return false;
    std::optional<uint64_t> bytes = checked_mul(nlist_, m_);
    if (bytes) bytes = checked_mul(*bytes, ksub_);
    if (bytes) bytes = checked_mul(*bytes, sizeof(float));
    if (!bytes || *bytes > budget_bytes) return false;
    precomputed_table_ = compute_precomputed_table(centroids_, pq_, nlist_, d_);
    // Searches keep each list's terms by row, in what the budget leaves
    // (at most m x 5 bytes per row): for tables scored a tile at a time.
    const uint64_t left = budget_bytes - *bytes;
    // The row-terms cache is only for 8-bit codes with 256 codewords whose per-list table exceeds
    // kWholeTableBytes, and only when some budget is left over.
    if (pq_.nbits() == 8 && ksub_ == 256 && m_ * ksub_ * sizeof(float) > kWholeTableBytes && left > 0) {
        // At most total rows × m × 5 bytes, saturating instead of wrapping, then capped at what is
        // left.
        const uint64_t most = saturating_mul(static_cast<uint64_t>(total_), saturating_mul(m_, sizeof(float) + 1));
        row_terms_ = std::make_unique<ListTermsCache>(nlist_, m_, std::min(most, left));
    }
    return true;
}

uint64_t IVFPQIndexReader::list_payload_len(size_t list) {
    ensure_loaded();
    return lists_.payload_len(list);
}

bool IVFPQIndexReader::prepare_for_search() {
    ensure_loaded();
    // What the reader already holds counts against its budget.
    uint64_t resident = saturating_mul(centroids_.size(), sizeof(float));
    // The codebook counts two floats per value, each list 16 bytes, and a rotation d × d floats.
    resident = saturating_add(resident, saturating_mul(pq_.centroids().size(), 2 * sizeof(float)));
    resident = saturating_add(resident, saturating_mul(nlist_, 16));
    if (opq_) resident = saturating_add(resident, saturating_mul(d_ * d_, sizeof(float)));
    // When the resident estimate passes the budget, saturating_sub gives 0 and no new table fits;
    // a table built before is still reported.
    return build_precomputed_table(saturating_sub(memory_budget_, resident));
}

search::ReaderView IVFPQIndexReader::view(uint32_t engine_metric) {
    // Probed lists in file order: consecutive ones form one bounded read.
    search::ReaderView v{lists_, *input_, scratch_,      centroids_,
                         d_,     nlist_,  engine_metric, search::VisitOrder::PayloadOffset};
    // Centroid coding is offered to the engine only when coded_probes_ is set.
    if (coded_probes_) v.coded = &coded_;
    return v;
}

// The result points into this reader's members, so it is usable only while the reader lives.
// Without a table, precomputed is an empty span; without zero codewords, the pointer is null.
ScanIndex IVFPQIndexReader::scan_index() const {
    ScanIndex idx;
    idx.pq = &pq_;
    idx.centroids = centroids_;
    idx.precomputed = precomputed_table_;
    idx.d = d_;
    idx.m = m_;
    idx.ksub = ksub_;
    idx.nbits = pq_.nbits();
    idx.metric = metric_;
    idx.by_residual = by_residual_;
    idx.row_terms = row_terms_.get();
    idx.zero_codewords = zero_codewords_.empty() ? nullptr : zero_codewords_.data();
    return idx;
}

std::span<const float> IVFPQIndexReader::preprocess(std::span<const float> queries, size_t nq,
                                                    DefaultInitVector<float>& owned) const {
    // Nothing to change: the scans read the caller's values, never a copy
    // (a copy of a large batch would be faulted in afresh on every call).
    if (metric_ != kMetricCosine && !opq_) return queries;
    kernels::distance::preprocess_vectors_into(queries, nq, d_, metric_, owned);
    if (opq_) {
        // Normalisation first, then the rotation the centroids and codes live in.
        DefaultInitVector<float> rotated(owned.size(), 0.0f);
        opq_->apply_batch(owned, rotated, nq);
        owned.swap(rotated);
    }
    return owned;
}

SearchResult IVFPQIndexReader::search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    ensure_loaded();
    io::validate_search_inputs(query, d_, k, nprobe);
    DefaultInitVector<float> owned;
    const std::span<const float> q = preprocess(query, 1, owned);
    // The table is used only for l2 with residuals. Without it, residual codes are scored per
    // (query, list) pair, and plain codes use one table per query.
    const bool precomputed = metric_ == kMetricL2 && by_residual_ && !precomputed_table_.empty();
    const TableMethod method = precomputed    ? TableMethod::Precomputed
                               : by_residual_ ? TableMethod::PerPair
                                              : TableMethod::QueryTable;
    const PqScanner scanner(scan_index(), method);
    // The queries arrive preprocessed: the engine must not normalise again.
    return search::search_one(view(kMetricL2), scanner, q, k, nprobe, filter);
}

SearchResult IVFPQIndexReader::search_batch_range(std::span<const float> queries, size_t nq, size_t k,
                                                  size_t probe_start, size_t probe_end,
                                                  std::span<const int64_t> seed_ids,
                                                  std::span<const float> seed_distances,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    // Reuse mode Auto with the default budget.
    return search_batch_range_with_reuse(queries, nq, k, probe_start, probe_end, seed_ids, seed_distances, filter,
                                         BatchTableReuse::Auto, kDefaultReuseBudgetBytes);
}

// Picks the method from the bytes that all nq query tables need, nq × m × ksub × 4; for example
// 1000 × 16 × 256 × 4 = 16,384,000. An existing precomputed table wins. Otherwise plain 8-bit
// codes with two or more probes reuse one query table. Off disables both and the split.
BatchReuseChoice IVFPQIndexReader::choose_batch_reuse(size_t nq, size_t probes, BatchTableReuse mode,
                                                      uint64_t budget_bytes) const {
    // One table per query (precomputed-term inner products, or the cells of
    // codes not of residuals) only when all nq of them fit the budget; the
    // split has its own bound, judged per group.
    BatchReuseChoice c;
    c.required = checked_mul(nq, m_);
    if (c.required) c.required = checked_mul(*c.required, ksub_);
    if (c.required) c.required = checked_mul(*c.required, sizeof(float));
    const bool fits = c.required && *c.required <= budget_bytes;
    const bool reuse = mode != BatchTableReuse::Off;
    c.options.budget_bytes = budget_bytes;
    if (reuse && fits && metric_ == kMetricL2 && by_residual_ && !precomputed_table_.empty()) {
        c.method = TableMethod::Precomputed;
    } else if (reuse && fits && !by_residual_ && pq_.nbits() == 8 && probes >= 2) {
        c.method = TableMethod::QueryTable;
        c.options.cells_auto = mode == BatchTableReuse::Auto;
    }
    // The split is considered only while the method is still PerPair, for l2 residual 8-bit codes.
    // On always sets it; Auto sets it at 64 or more queries and marks it split_auto.
    if (reuse && c.method == TableMethod::PerPair && metric_ == kMetricL2 && by_residual_ && pq_.nbits() == 8 &&
        (mode == BatchTableReuse::On || nq >= 64)) {
        c.options.split = true;
        c.options.split_auto = mode == BatchTableReuse::Auto;
    }
    return c;
}

SearchResult IVFPQIndexReader::search_batch_range_with_reuse(std::span<const float> queries, size_t nq, size_t k,
                                                             size_t probe_start, size_t probe_end,
                                                             std::span<const int64_t> seed_ids,
                                                             std::span<const float> seed_distances,
                                                             const base::row_id_filter::RowIdFilter* filter,
                                                             BatchTableReuse mode, uint64_t budget_bytes) {
    // ensure_loaded is timed on its own so the timed path can report load time.
    const bool timing = timing_enabled();
    const BatchClock::time_point load_start = BatchClock::now();
    ensure_loaded();
    const BatchClock::time_point load_end = BatchClock::now();
    // A zero probe end is accepted as an empty probe range.
    io::validate_search_inputs(queries, nq, d_, k, {probe_start, probe_end}, seed_ids, seed_distances,
                               io::ZeroProbeEnd::EmptyRange);

    // The probe count is the width of the range.
    const BatchReuseChoice choice = choose_batch_reuse(nq, probe_end - probe_start, mode, budget_bytes);
    // The reuse line is logged only for codes not of residuals, and only when reuse logging is
    // enabled.
    const bool reuse_log = !by_residual_ && reuse_enabled();
    BatchTiming t;
    const PqScanner scanner(scan_index(), choice.method, choice.options, timing ? &t : nullptr);
    const BatchClock::time_point t0 = BatchClock::now();
    DefaultInitVector<float> owned;
    const std::span<const float> q = preprocess(queries, nq, owned);
    t.preprocess_ms = std::chrono::duration<double, std::milli>(BatchClock::now() - t0).count();
    // Cleared before the search, so a search that throws leaves it false.
    last_batch_split_ = false;
    SearchResult out;
    if (timing) {
        out = search_batch_timed(scanner, q, nq, k, probe_start, probe_end, seed_ids, seed_distances, filter, t,
                                 load_start, load_end);
    } else {
        out = search::search_batch(view(kMetricL2), scanner, q, nq, k, probe_start, probe_end, seed_ids, seed_distances,
                                   filter);
    }
    // Records whether the scanner actually used the split, readable after the call.
    last_batch_split_ = scanner.split_used();
    if (reuse_log) {
        const uint64_t built = scanner.tables_built();
        // Logged at level 3 with the scanner's counters, after the search finishes.
        base::logging::emit_log(
            3, reuse_line(static_cast<uint32_t>(mode), scanner.cells_active(), built > 0, metric_, pq_.nbits(), nq,
                          probe_end, scanner.planned_lists(), filter != nullptr, choice.required, budget_bytes, built));
    }
    return out;
}

}  // namespace tavren::ivf::pq
