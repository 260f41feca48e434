// The IVF-RQ file reader and its searches: header checks at open, the lazy
// metadata load, payload checks and the batch search every search form goes
// through.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/value_limits.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/rq/format.hpp"
#include "ivf/rq/reader.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::rq {

// ---- Field checks ------------------------------------------------------------------------

int32_t validate_positive_i32(int32_t value, std::string_view name) {
    // Zero is refused along with negatives. The value is returned unchanged so a caller can check
    // and cast in one expression.
    if (value <= 0) invalid_data("invalid IVF-RQ {}: {}; expected positive", name, value);
    return value;
}

// Zero passes, so an empty list or an empty delta ID section is accepted.
int32_t validate_non_negative_i32(int32_t value, std::string_view name) {
    if (value < 0) invalid_data("invalid IVF-RQ {}: {}; expected non-negative", name, value);
    return value;
}

// Negatives are refused first, so the cast to uint64_t keeps every accepted value exactly.
uint64_t checked_list_offset(int64_t offset, size_t list) {
    if (offset < 0) invalid_data("negative IVF-RQ list offset {} for list {}", offset, list);
    return static_cast<uint64_t>(offset);
}

std::vector<float> bytes_to_f32_vec(std::span<const uint8_t> bytes) {
    // Example: 12 bytes give 3 floats, while 10 bytes are refused. The copy is bytewise, so the
    // source needs no float alignment.
    if (bytes.size() % 4 != 0) invalid_data("IVF-RQ f32 section is not aligned");
    std::vector<float> out(bytes.size() / 4);
    // The empty case skips memcpy, which must not be handed a null pointer even for a zero length.
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian host
    return out;
}

// ---- Open and load -----------------------------------------------------------------------

IVFRQIndexReader::IVFRQIndexReader(IVFRQIndexReader&&) noexcept = default;
IVFRQIndexReader& IVFRQIndexReader::operator=(IVFRQIndexReader&&) noexcept = default;
IVFRQIndexReader::~IVFRQIndexReader() = default;

IVFRQIndexReader IVFRQIndexReader::open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                                    std::span<const uint8_t, 64> header) {
    // Delegates with default-constructed options, so the reader gets the default memory budget.
    return open_with_header_and_options(std::move(input), header, options::read_options::VectorIndexReaderOptions{});
}

IVFRQIndexReader IVFRQIndexReader::open_with_header_and_options(
    std::unique_ptr<base::io::SeekRead> input, std::span<const uint8_t, 64> header,
    const options::read_options::VectorIndexReaderOptions& options) {
    // Only the 64 header bytes passed in are decoded; nothing is read from `input` here.
    TD_ASSERT(input != nullptr, "reader input must not be null");
    const Header h = Header::decode_from(header);
    if (h.magic != kMagic) invalid_data("invalid IVF-RQ magic: 0x{:08X}", h.magic);
    if (h.version != kVersion) invalid_data("unsupported IVF-RQ version: {}", h.version);
    const size_t d = static_cast<size_t>(validate_positive_i32(h.dimension, "dimension"));
    const size_t padded = static_cast<size_t>(validate_positive_i32(h.padded_dimension, "padded_dimension"));
    // The padded dimension must be exactly the one RaBitQ derives from d, so a header cannot pair
    // a small d with a huge padded buffer.
    if (padded != quant::rabitq::padded_dimension(d)) {
        invalid_data("IVF-RQ padded_dimension {} does not match dimension-derived {}", padded,
                     quant::rabitq::padded_dimension(d));
    }
    const size_t nlist = static_cast<size_t>(validate_positive_i32(h.nlist, "nlist"));
    // Only metric values 0, 1 and 2 are accepted.
    if (h.metric > 2) invalid_data("unknown metric type: {}", h.metric);
    const size_t plane = static_cast<size_t>(validate_positive_i32(h.plane_size, "plane_size"));
    if (h.total < 0) invalid_data("negative IVF-RQ vector count");
    // One plane holds one bit per padded coordinate. Example: padded 128 needs a plane of 16
    // bytes. Because plane_size is positive, padded must be at least 8.
    if (padded / 8 != plane) invalid_data("IVF-RQ plane size {} does not match padded dimension {}", plane, padded);
    // Bits outside 1..8 are refused before RaBitQuantizer::create sees them.
    if (h.bits < 1 || h.bits > 8) invalid_data("unsupported IVF-RQ bits {}; expected 1..=8", h.bits);
    if (h.rotation_rounds != kRotationRounds) {
        invalid_data("unsupported IVF-RQ rotation rounds {}; expected {}", h.rotation_rounds, kRotationRounds);
    }
    if (h.rotation_type != kRotationType) invalid_data("unsupported IVF-RQ rotation type {}", h.rotation_type);
    if (h.factor_layout != kFactorLayout) invalid_data("unsupported IVF-RQ factor layout {}", h.factor_layout);
    if (h.flags != kFlags) invalid_data("unsupported IVF-RQ flags 0x{:08X}", h.flags);
    // What the writer refuses, refused before anything is sized from it.
    checked_section_size(nlist, d);
    // Both products are checked because ensure_loaded sizes the centroids from nlist x d and the
    // rotation from the padded dimension.
    checked_section_size(nlist, padded);

    // Only scalar fields and the quantizer are set here. The centroids, the table and the rotation
    // stay empty, and loaded_ stays false, until ensure_loaded runs.
    IVFRQIndexReader r;
    r.input_ = std::move(input);
    r.quantizer_ = quant::rabitq::RaBitQuantizer::create(d, h.bits);
    r.d_ = d;
    r.padded_ = padded;
    r.nlist_ = nlist;
    r.total_ = h.total;
    r.seed_ = h.seed;
    r.metric_ = h.metric;
    // This budget bounds both the resident metadata in ensure_loaded and each payload group in
    // RQPayloadLayout::admit_group.
    r.budget_ = options.memory_budget_bytes;
    return r;
}

// rotation() asserts that the reader is loaded, so the reader must be loaded before this is
// called. The resize calls reuse capacity from earlier queries.
void RQQueryWork::prepare(const IVFRQIndexReader& r, std::span<const float> query, bool fastscan_tables) {
    const size_t dp = r.padded_dimension();
    rotated.resize(dp);
    scratch.resize(dp);
    r.rotation().rotate(query, rotated, scratch);
    r.quantizer().prepare_query_into(rotated, ctx, fastscan_tables);
    // The norm and the copied values are taken from the unrotated query, because pair_terms
    // combines them with the unrotated centroids.
    query_norm = kernels::distance::fvec_norm_l2sqr(query);
    query_values.assign(query.begin(), query.end());
}

// Created on first use and then reused by every later search. Per the thread rule, calls must not
// overlap.
RQQueryWork& IVFRQIndexReader::query_work() {
    if (!query_work_) query_work_ = std::make_unique<RQQueryWork>();
    return *query_work_;
}

void IVFRQIndexReader::set_read_piece_for_testing(uint64_t bytes) {
    // A piece must be between one byte and the normal read budget.
    TD_ASSERT(bytes >= 1 && bytes <= io::kReadBudgetBytes, "read piece out of range");
    read_piece_ = bytes;
}

void IVFRQIndexReader::ensure_loaded() {
    // Once loaded, every later call returns at once, so searches may call this on each call.
    if (loaded_) return;
    const uint64_t values = checked_section_size(nlist_, d_);
    // Example: nlist 1024 and d 128 give 131072 values, or 524288 centroid bytes, followed by 1024
    // table entries.
    const uint64_t centroid_bytes = checked_list_bytes(values, 4);
    const uint64_t table_bytes = checked_list_bytes(nlist_, format::kOffsetEntryBytes);
    const std::optional<uint64_t> total = checked_add(centroid_bytes, table_bytes);
    if (!total) invalid_data("IVF-RQ resident metadata size overflow");

    // What stays resident: the bytes read (centroids and table, kept as
    // arrays), the centroid norms and the rotation (a sign byte per 8
    // coordinates, an 8-byte index per coordinate and a 4-byte one of its
    // inverse, per round).
    const uint64_t rotation_bytes = saturating_mul(kRotationRounds, saturating_add(padded_ / 8, 12 * padded_));
    // The centroid norms add 4 bytes per list.
    const uint64_t resident = saturating_add(saturating_add(*total, 4 * static_cast<uint64_t>(nlist_)), rotation_bytes);
    // This refusal happens before anything is allocated, so an oversized header costs no memory.
    if (resident > budget_) {
        invalid_input("IVF-RQ metadata of {} bytes exceeds the reader memory budget of {} bytes", resident, budget_);
    }

    // The centroids and the offset table lie contiguously right after the header. They are read
    // into one buffer, in pieces of at most read_piece_ bytes.
    const std::unique_ptr<uint8_t[]> bytes =
        io::read_section_grown(*input_, kHeaderBytes, *total, read_piece_, "IVF-RQ metadata");
    // Everything is built in locals and moved into the members only at the end. A failure
    // therefore leaves the reader unloaded with its members untouched. Only bad_alloc is
    // translated; data and read errors propagate as thrown.
    try {
        std::vector<float> centroids = bytes_to_f32_vec(std::span<const uint8_t>(bytes.get(), centroid_bytes));
        std::vector<int64_t> offsets(nlist_);
        std::vector<int32_t> counts(nlist_);
        std::vector<int32_t> delta_lens(nlist_);
        int64_t sum = 0;
        for (size_t i = 0; i < nlist_; ++i) {
            // Entry i begins 16 x i bytes after the centroids.
            const format::OffsetEntry e = format::OffsetEntry::decode_from(
                std::span<const uint8_t, format::kOffsetEntryBytes>(bytes.get() + centroid_bytes + 16 * i, 16));
            offsets[i] = e.offset;
            counts[i] = validate_non_negative_i32(e.count, "list count");
            delta_lens[i] = validate_non_negative_i32(e.id_bytes_len, "delta ID bytes");
            sum += counts[i];  // at most 2^30 lists of at most 2^31 rows
        }
        // The per-list counts must add up to the header's vector count exactly.
        if (sum != total_) invalid_data("IVF-RQ list counts total {} does not match header {}", sum, total_);
        // Centroids beyond the stored limit would overflow a distance.
        base::value_limits::check_stored(centroids, base::value_limits::for_index(d_, metric_).stored,
                                         "IVF-RQ centroids");
        std::vector<float> norms(nlist_);
        // These are squared L2 norms, one per centroid. Batch probe selection and pair_terms use
        // them.
        for (size_t i = 0; i < nlist_; ++i) {
            norms[i] = kernels::distance::fvec_norm_l2sqr(std::span<const float>(centroids).subspan(i * d_, d_));
        }
        // Built only now that the read proved the centroids exist.
        auto rotation = std::make_unique<quant::rabitq::RQRotation>(d_, seed_, kRotationRounds);
        cluster::kmeans::CodedCentroids coded = cluster::kmeans::code_centroids(centroids, nlist_, d_);

        // The moves happen after every check and allocation above has succeeded.
        centroids_ = std::move(centroids);
        centroid_norms_ = std::move(norms);
        coded_ = std::move(coded);
        list_offsets_ = std::move(offsets);
        list_counts_ = std::move(counts);
        delta_id_lens_ = std::move(delta_lens);
        rotation_ = std::move(rotation);
        lists_ =
            lists::ListStore(lists::ListFormat{"IVF-RQ", quantizer_.bits * quantizer_.plane_size, 1, false}, nlist_);
        // Set last, so loaded() never reports a partly built reader.
        loaded_ = true;
    } catch (const std::bad_alloc&) {
        // The message gives the full resident size that was charged against the budget.
        fail(ErrorKind::OutOfMemory, "IVF-RQ metadata of {} bytes does not fit in memory", resident);
    }
}

const quant::rabitq::RQRotation& IVFRQIndexReader::rotation() const {
    // This is a precondition, not a runtime check; an unloaded reader has no rotation.
    TD_ASSERT(rotation_ != nullptr, "IVF-RQ reader is not loaded");
    return *rotation_;
}

int32_t IVFRQIndexReader::list_count(size_t list) const {
    // Before loading, list_counts_ is empty, so any list fails this assertion.
    TD_ASSERT(list < list_counts_.size(), "list {} out of range", list);
    return list_counts_[list];
}

std::optional<RQListPayloadMeta> IVFRQIndexReader::list_payload_meta(size_t list) const {
    // Out-of-range IDs are refused as InvalidInput, even on an unloaded reader, before the load
    // assertion.
    if (list >= nlist_) invalid_input("list ID {} out of range for nlist={}", list, nlist_);
    TD_ASSERT(list < list_counts_.size(), "IVF-RQ reader is not loaded");
    const size_t count = static_cast<size_t>(list_counts_[list]);
    // An empty list has no payload at all, so it gets no meta and no offset check.
    if (count == 0) return std::nullopt;
    const size_t bits = quantizer_.bits;
    // Example: 100 rows with a 16-byte plane at 4 bits give 6400 code bytes. Since bits is above
    // 1, that is 500 factors, or 2000 bytes, and with the head and delta IDs the length is 8416
    // plus the delta ID bytes.
    const uint64_t code_bytes = checked_list_bytes(count, checked_list_bytes(quantizer_.plane_size, bits));
    const uint64_t factor_count = checked_list_bytes(count, factor_fields(bits));
    std::optional<uint64_t> len = checked_mul(factor_count, 4);
    if (len) len = checked_add(*len, code_bytes);
    if (len) len = checked_add(*len, kPayloadHeadBytes + static_cast<uint64_t>(delta_id_lens_[list]));
    // Capping at ptrdiff_t keeps the length usable as a size_t and as a span extent.
    if (!len || *len > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        invalid_data("IVF-RQ list payload overflow");
    }
    RQListPayloadMeta m;
    m.list_id = list;
    m.count = count;
    // The offset is checked only here, for lists that have a payload.
    m.offset = checked_list_offset(list_offsets_[list], list);
    m.delta_id_bytes = static_cast<size_t>(delta_id_lens_[list]);
    m.code_bytes = static_cast<size_t>(code_bytes);
    m.factor_count = static_cast<size_t>(factor_count);
    m.payload_len = static_cast<size_t>(*len);
    return m;
}

uint64_t IVFRQIndexReader::list_payload_len(size_t list) const {
    const std::optional<RQListPayloadMeta> m = list_payload_meta(list);
    // An empty list reports 0, so it costs no read range.
    return m ? m->payload_len : 0;
}

// ---- The engine's view of the payloads -------------------------------------------------------

uint64_t RQPayloadLayout::payload_len(size_t list) const { return reader_.list_payload_len(list); }

uint64_t RQPayloadLayout::payload_offset(size_t list) const {
    // This indexes the table directly, so `list` must be below nlist and the reader must be
    // loaded.
    return checked_list_offset(reader_.list_offsets_[list], list);
}

uint64_t RQPayloadLayout::code_start(size_t list) const {
    // This offset is relative to the payload start: the codes follow the head and the delta IDs.
    return kPayloadHeadBytes + static_cast<uint64_t>(reader_.delta_id_lens_[list]);
}

void RQPayloadLayout::admit_group(uint64_t payload_bytes) const {
    // Because the group limit below equals the budget, only a single list larger than the budget
    // reaches this refusal.
    if (payload_bytes > reader_.budget_) {
        invalid_input("IVF-RQ list payloads of {} bytes exceed the reader memory budget of {} bytes", payload_bytes,
                      reader_.budget_);
    }
}

uint64_t RQPayloadLayout::group_byte_limit() const { return reader_.budget_; }

uint64_t RQPayloadLayout::read_piece() const { return reader_.read_piece_; }

uint64_t RQPayloadLayout::max_rows(size_t list) const { return static_cast<uint64_t>(reader_.list_count(list)); }

PayloadSections check_list_payload(const RQListPayloadMeta& meta, std::span<const uint8_t> bytes, size_t bits,
                                   size_t plane_size, std::vector<int64_t>& ids) {
    // The payload must be exactly the length derived from the offset table, before any field
    // inside it is trusted.
    if (bytes.size() != meta.payload_len) invalid_data("IVF-RQ list {} payload length mismatch", meta.list_id);
    check_len(kPayloadHeadBytes, bytes.size());
    const PayloadHead head = PayloadHead::decode_from(bytes.first<kPayloadHeadBytes>());
    const int64_t base = head.base_id;
    const int32_t delta_len = head.id_bytes_len;
    const int32_t code_len = head.code_bytes;
    // The head's own lengths must match the table's. Negative values are refused first, so the
    // casts are exact.
    if (delta_len < 0 || static_cast<uint64_t>(delta_len) != meta.delta_id_bytes) {
        invalid_data("IVF-RQ delta ID length mismatch");
    }
    // The multiplication is checked, because count x bits x plane could overflow.
    const std::optional<uint64_t> expected_codes = checked_mul(meta.count, static_cast<uint64_t>(bits) * plane_size);
    if (code_len < 0 || !expected_codes || static_cast<uint64_t>(code_len) != *expected_codes) {
        invalid_data("IVF-RQ code length mismatch");
    }
    const size_t code_start = kPayloadHeadBytes + meta.delta_id_bytes;
    const size_t code_end = code_start + static_cast<size_t>(code_len);
    // The lengths above agree with the payload length, so both sections lie inside it.
    if (code_end > bytes.size()) invalid_data("IVF-RQ code length mismatch");
    // The decoder appends `count` IDs to `ids`, starting from the base ID, and returns the bytes
    // it consumed. Any unconsumed byte in the section is refused.
    const std::span<const uint8_t> section = bytes.subspan(kPayloadHeadBytes, meta.delta_id_bytes);
    const size_t used = io::append_delta_varint_ids(base, section, meta.count, io::kDeltaVarintMessages, ids);
    if (used != section.size()) invalid_data("trailing bytes in delta-varint ID section");
    // The factors take everything after the codes. That length must be a whole number of floats
    // and equal the count from the table.
    const size_t factor_bytes = bytes.size() - code_end;
    if (factor_bytes % 4 != 0) invalid_data("IVF-RQ f32 section is not aligned");
    if (factor_bytes / 4 != meta.factor_count) invalid_data("IVF-RQ factor count mismatch");
    // Both offsets are relative to the payload start.
    return PayloadSections{code_start, code_end};
}

void check_factors(size_t list, std::span<const uint8_t> factors, std::span<const int64_t> ids, size_t bits,
                   const base::value_limits::ValueLimits& limits) {
    // Fields in stored order: bin_add, bin_rescale (1 bit); bin_add,
    // bin_rescale, bin_error, ex_add, ex_rescale (more bits).
    const float field_limits[5] = {limits.rabitq_add, limits.rabitq_rescale, limits.rabitq_error, limits.rabitq_add,
                                   limits.rabitq_rescale};
    const size_t fields = factor_fields(bits);
    const size_t count = ids.size();
    // The section must hold exactly count x fields floats.
    check_len(count * fields * 4, factors.size());
    // Within each 32-row block, the fields are stored one after another, each holding n values.
    // Example: with 5 fields and 40 rows, field 2 of the second block (start 32, n 8) begins at
    // value 32 x 5 + 2 x 8 = 176.
    for (size_t start = 0; start < count; start += 32) {
        const size_t n = std::min<size_t>(32, count - start);
        for (size_t f = 0; f < fields; ++f) {
            const size_t first = start * fields + f * n;
            float values[32];
            // The values are copied into an aligned local array because the payload bytes need not
            // be float-aligned. The reported offset is counted in values, and the row ID comes
            // from the same position in `ids`.
            std::memcpy(values, factors.data() + 4 * first, 4 * n);
            const std::optional<size_t> at =
                base::value_limits::first_out_of_range(std::span<const float>(values, n), field_limits[f]);
            if (at) {
                invalid_data("IVF-RQ list {} factors hold out-of-range value at offset {}: {}", list, first + *at,
                             base::value_limits::stored_refusal(values[*at], field_limits[f],
                                                                fmt::format("row {}, field {}", ids[start + *at], f)));
            }
        }
    }
}

void RQPayloadLayout::parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
                            lists::ListView& view) const {
    const std::optional<RQListPayloadMeta> meta = reader_.list_payload_meta(list);
    // The store parses only lists with a payload, so meta exists here.
    TD_ASSERT(meta.has_value(), "an empty IVF-RQ list has no payload");
    const PayloadSections at =
        check_list_payload(*meta, payload, reader_.quantizer_.bits, reader_.quantizer_.plane_size, ids);
    // The codes view covers exactly the code section, and the side view covers the factors to the
    // end.
    view.codes = payload.subspan(at.code_start, at.code_end - at.code_start);
    view.side = payload.subspan(at.code_end);
}

void RQPayloadLayout::check_values(const lists::ListView& view) const {
    // Factors beyond their limits would overflow an estimate.
    check_factors(view.list, view.side, view.ids, reader_.quantizer_.bits,
                  base::value_limits::for_index(reader_.d_, reader_.metric_));
}

std::span<const lists::ListView> IVFRQIndexReader::read_group(std::span<const size_t> lists) {
    // Loads first, so the layout's table lookups are valid. An empty request returns an empty span
    // without touching the input.
    ensure_loaded();
    if (lists.empty()) return {};
    const RQPayloadLayout layout(*this);
    // batch_read_end picks how many leading lists form the first group. Only those lists are read,
    // and their views live in lists_ until the next read.
    const size_t count = lists_.batch_read_end(*input_, lists, layout);
    return lists_.read_views(*input_, lists.subspan(0, count), layout);
}

// ---- Search ----------------------------------------------------------------------------------

RQListScanner::RQListScanner(const IVFRQIndexReader& reader, const base::row_id_filter::RowIdFilter* filter) noexcept
    : reader_(reader), fastscan_tables_(rq_scan_uses_fastscan_tables(reader.quantizer(), filter)) {}

void RQListScanner::prepare(Work& work, std::span<const float> query) const {
    // The FastScan choice was fixed at construction, from the quantizer and the filter.
    work.prepare(reader_, query, fastscan_tables_);
}

quant::rabitq::RQQueryTerms RQListScanner::terms(const Work& work, const lists::ListView& list,
                                                 float probe_distance) const {
    const size_t d = reader_.dimension();
    // The centroid for the list is the d-value slice starting at list x d.
    return quant::rabitq::pair_terms(probe_distance, reader_.metric(), work.query_norm,
                                     reader_.centroid_norms()[list.list], work.query_values,
                                     reader_.centroids().subspan(list.list * d, d));
}

void RQListScanner::scan(const Work& work, const lists::ListView& list, float probe_distance,
                         const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap, Stats& stats,
                         size_t limit) const {
    const quant::rabitq::RQQueryTerms t = terms(work, list, probe_distance);
    scan_blocked_rows(list.ids, list.codes, list.side, reader_.quantizer(), work.ctx, filter, heap, t, stats, limit);
}

bool RQListScanner::scan_below(const Work& work, const lists::ListView& list, float probe_distance,
                               const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap,
                               Stats& stats, float outer) const {
    const quant::rabitq::RQQueryTerms t = terms(work, list, probe_distance);
    // Returns the lower-level result: false when it cannot vouch for its pairs.
    return scan_blocked_rows_below(list.ids, list.codes, list.side, reader_.quantizer(), work.ctx, filter, heap, outer,
                                   t, stats);
}

void RQListScanner::prefetch(const lists::ListView& list) const noexcept {
    // Touches only the first block, hinting the caches before the scan.
    prefetch_first_block(list.codes, list.side, reader_.quantizer());
}

SearchResult search_batch_ivfrq_reader_filter_range(IVFRQIndexReader& reader, std::span<const float> queries, size_t nq,
                                                    size_t k, size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances,
                                                    const base::row_id_filter::RowIdFilter* filter) {
    // Loading happens first, so d_, nlist_ and the centroids are valid for the checks and probe
    // selection below.
    reader.ensure_loaded();
    const size_t d = reader.d_;
    const size_t nlist = reader.nlist_;
    io::validate_search_inputs(queries, nq, d, k, {probe_start, probe_end}, seed_ids, seed_distances,
                               io::ZeroProbeEnd::ZeroNprobe);

    // The preprocessed queries are used both to choose probes and to scan, so both see the same
    // vectors.
    const std::vector<float> q = kernels::distance::preprocess_vectors(queries, nq, d, reader.metric_);
    // Passing null selects the exact probe selection instead of the 8-bit one.
    const cluster::kmeans::CodedCentroids* coded = reader.coded_probes_ ? &reader.coded_ : nullptr;
    cluster::kmeans::TopKBatch probes;
    // A single query reuses the reader's probe scratch. A batch instead uses the centroid norms.
    // Both select probe_end ranks, and the walk skips ranks below probe_start.
    if (nq == 1) {
        cluster::kmeans::TopK one =
            cluster::kmeans::select_probes(coded, q, reader.centroids_, nlist, d, probe_end, reader.probe_scratch_);
        probes.lists.push_back(std::move(one.lists));
        probes.distances.push_back(std::move(one.distances));
    } else {
        probes = cluster::kmeans::select_probes_batch(coded, q, nq, reader.centroids_, reader.centroid_norms_, nlist, d,
                                                      probe_end);
    }

    std::vector<kernels::topk::TopKHeap> heaps;
    heaps.reserve(nq);
    // Each query gets its own heap of capacity k.
    for (size_t i = 0; i < nq; ++i) heaps.emplace_back(k);
    if (!seed_ids.empty()) search::seed_heaps(heaps, seed_ids, seed_distances, k);

    const RQPayloadLayout layout(reader);
    const RQListScanner scanner(reader, filter);
    IVFRQSearchStats total;
    total.query_count = nq;
    // All queries share one probe walk, so each probed list is read once per call even when
    // several queries probe it.
    total.add(search::walk_probes<search::DistinctRowHeapPolicy>(
        search::ProbeSource{reader.lists_, *reader.input_, layout}, scanner, q, d, probes, probe_start,
        std::span<kernels::topk::TopKHeap>(heaps), reader.query_work(), filter));

    SearchResult out = search::padded_batch_results(heaps, k);
    // Statistics are recorded only after the walk returns, so a throwing search leaves the last
    // statistics as they were.
    reader.last_stats_ = total;
    reader.accumulated_stats_.add(total);
    return out;
}

SearchResult IVFRQIndexReader::search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    // One query with probe ranks [0, nprobe) and no seeds. An nprobe of 0 is refused by the
    // ZeroNprobe input check.
    return search_batch_ivfrq_reader_filter_range(*this, query, 1, k, 0, nprobe, {}, {}, filter);
}

SearchResult IVFRQIndexReader::search_batch_range(std::span<const float> queries, size_t nq, size_t k,
                                                  size_t probe_start, size_t probe_end,
                                                  std::span<const int64_t> seed_ids,
                                                  std::span<const float> seed_distances,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    return search_batch_ivfrq_reader_filter_range(*this, queries, nq, k, probe_start, probe_end, seed_ids,
                                                  seed_distances, filter);
}

}  // namespace tavren::ivf::rq
