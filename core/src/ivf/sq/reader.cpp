#include "ivf/sq/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/prefetch.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/sq/format.hpp"
#include "kernels/distance.hpp"

// ---- Decoded lists and the list cache ----------------------------------------------

namespace tavren::ivfsq_io {

namespace util = index_io_util;
namespace fmtv = ivfsq_format;

namespace {

constexpr uint64_t kEntryOverheadBytes = 72;

}  // namespace

uint64_t cached_list_cost(const SqListData& list) noexcept {
    return 8 * static_cast<uint64_t>(list.ids.size()) + list.storage_bytes + kEntryOverheadBytes;
}

std::optional<SqListCache> SqListCache::create(size_t nlist, uint64_t budget) {
    const std::optional<uint64_t> bookkeeping = checked_mul(nlist, kBytesPerList);
    if (!bookkeeping || *bookkeeping >= budget) return std::nullopt;
    return SqListCache(nlist, budget - *bookkeeping);
}

SqListCache::SqListCache(size_t nlist, uint64_t capacity) : slots_(nlist), capacity_(capacity) {}

void SqListCache::insert(CachedSqList entry) {
    TD_ASSERT(entry.list != nullptr, "cache entry without a list");
    const size_t list = entry.list->list;
    check_index(list, slots_.size());
    const uint64_t cost = cached_list_cost(*entry.list);
    if (cost > capacity_ || slots_[list]) return;
    while (capacity_ - used_ < cost) {
        if (order_.empty()) panic("nonempty cache over budget");
        const size_t oldest = order_.front();
        order_.pop_front();
        remove(oldest);
    }
    used_ += cost;
    order_.push_back(list);
    slots_[list] = std::move(entry);
}

void SqListCache::remove(size_t list) {
    check_index(list, slots_.size());
    if (!slots_[list]) return;
    used_ -= cached_list_cost(*slots_[list]->list);
    slots_[list].reset();
}

void SqListCache::remove_stale(size_t list) {
    remove(list);
    std::erase(order_, list);
}

const CachedSqList* SqListCache::find(size_t list) const {
    check_index(list, slots_.size());
    return slots_[list] ? &*slots_[list] : nullptr;
}

size_t SqListCache::entries() const noexcept {
    size_t n = 0;
    for (const std::optional<CachedSqList>& slot : slots_) n += slot.has_value() ? 1 : 0;
    return n;
}

namespace {

// The checks of one payload of a list of `count` rows whose table gives
// `id_bytes_len`, in order; appends its row IDs to `ids`.
void check_payload(std::span<const uint8_t> bytes, uint64_t count, uint64_t id_bytes_len, size_t d,
                   std::vector<int64_t>& ids) {
    const uint64_t expected = list_payload_len(count, d, id_bytes_len);
    if (bytes.size() != expected) fail(ErrorKind::UnexpectedEof, "IVF-SQ list payload length mismatch");
    const size_t code_bytes = static_cast<size_t>(count * d);
    const fmtv::IdBlockHeader header =
        fmtv::IdBlockHeader::decode_from(bytes.subspan(code_bytes).first<fmtv::kIdBlockHeaderBytes>());
    if (!header.matches_table(id_bytes_len)) invalid_data("IVF-SQ list ID length does not match offset table");
    const std::span<const uint8_t> section = bytes.subspan(code_bytes + fmtv::kIdBlockHeaderBytes);
    const size_t used = util::append_delta_varint_ids(header.base_id, section, count, util::kDeltaVarintMessages, ids);
    if (used != section.size()) invalid_data("trailing bytes in delta-varint ID section");
}

}  // namespace

SqListData decode_list_payload(std::unique_ptr<uint8_t[]> buffer, size_t length, uint64_t count, uint64_t id_bytes_len,
                               size_t d) {
    SqListData out;
    // Every gap takes at least one byte: the section bounds the IDs, whatever the count claims.
    out.ids.reserve(static_cast<size_t>(std::min<uint64_t>(count, length)));
    check_payload(std::span<const uint8_t>(buffer.get(), length), count, id_bytes_len, d, out.ids);
    out.storage = std::move(buffer);
    out.storage_bytes = length;
    out.code_bytes = static_cast<size_t>(count * d);
    return out;
}

// ---- Reader: open ----------------------------------------------------------------------

namespace {

// Takes little-endian runs off the metadata buffer, front to back.
class MetadataCursor {
public:
    MetadataCursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    std::vector<float> f32s(uint64_t count) {
        const std::optional<uint64_t> bytes = checked_mul(count, 4);
        if (!bytes) invalid_data("IVF-SQ f32 size overflow");
        const uint8_t* p = take(*bytes);
        std::vector<float> out(static_cast<size_t>(count));
        std::memcpy(out.data(), p, static_cast<size_t>(*bytes));
        return out;
    }
    fmtv::OffsetEntry entry() {
        return fmtv::OffsetEntry::decode_from(
            std::span<const uint8_t, fmtv::kOffsetEntryBytes>(take(fmtv::kOffsetEntryBytes), fmtv::kOffsetEntryBytes));
    }

private:
    const uint8_t* take(uint64_t bytes) {
        const std::optional<uint64_t> end = checked_add(pos_, bytes);
        if (!end || *end > size_) invalid_data("IVF-SQ metadata offset overflow");
        const uint8_t* p = data_ + pos_;
        pos_ = *end;
        return p;
    }

    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// The header checks, in the file format's order.
fmtv::Header check_header(std::span<const uint8_t, 64> bytes) {
    const fmtv::Header h = fmtv::Header::decode_from(bytes);
    if (h.magic != fmtv::kMagic) invalid_data("Invalid IVF-SQ magic: 0x{:08X}", h.magic);
    if (h.version != fmtv::kVersion) invalid_data("Unsupported IVF-SQ version: {}", h.version);
    util::validate_positive_i32(h.dimension, "d");
    util::validate_positive_i32(h.nlist, "nlist");
    if (h.metric >= 3) invalid_data("Unknown metric type: {}", h.metric);
    if (h.total < 0) invalid_data("IVF-SQ total vector count must be non-negative");
    if (h.bit_width != fmtv::kBitWidth) invalid_data("Unsupported IVF-SQ bit width: {}", h.bit_width);
    util::validate_reserved_zero(h.reserved, "IVF-SQ");
    if ((h.flags & ~fmtv::kFlags) != 0) invalid_data("Unsupported IVF-SQ flags: 0x{:08X}", h.flags & ~fmtv::kFlags);
    if (h.flags != fmtv::kFlags) invalid_data("IVF-SQ v1 requires delta-varint IDs and 32-row blocked codes");
    return h;
}

uint64_t checked_or(std::optional<uint64_t> value, std::string_view message) {
    if (!value) invalid_data("{}", message);
    return *value;
}

// What the engine's list store needs to know of IVF-SQ payloads: d code
// bytes per row, codes first, streamed chunks of whole 32-row blocks.
ivf_lists::ListFormat list_format(size_t d) {
    ivf_lists::ListFormat f;
    f.family = "IVF-SQ";
    f.code_size = d;
    f.code_align = 1;
    f.batched_ids = ivf_lists::BatchedIds::Strict;
    f.ids_after_codes = true;
    f.chunk_rows = sq::kScanBlockRows;
    return f;
}

ivf_lists::ReadBudgets store_budgets(const SqReadBudgets& b) {
    ivf_lists::ReadBudgets out;
    out.stream_threshold = b.stream_threshold;
    out.id_block_budget = b.id_block_budget;
    out.id_window_bytes = b.id_window_bytes;
    out.metadata_piece_bytes = b.metadata_piece_bytes;
    return out;
}

}  // namespace

IVFSQIndexReader IVFSQIndexReader::open_with_header_and_options(std::unique_ptr<io::SeekRead> input,
                                                                std::span<const uint8_t, 64> header,
                                                                const read_options::VectorIndexReaderOptions& options,
                                                                const SqReadBudgets& budgets) {
    TD_ASSERT(input != nullptr, "reader input must not be null");
    TD_ASSERT(budgets.metadata_piece_bytes >= 1, "metadata piece must be at least one byte");
    const fmtv::Header h = check_header(header);
    const uint64_t d = static_cast<uint64_t>(h.dimension);
    const uint64_t nlist = static_cast<uint64_t>(h.nlist);

    // Both products are within 2^30 values, so no byte size below can overflow.
    const uint64_t bound_pairs = util::checked_section_size(nlist + 1, d);
    const uint64_t centroid_values = util::checked_section_size(nlist, d);
    const uint64_t bound_values = checked_or(checked_mul(bound_pairs, 2), "IVF-SQ bounds size overflow");
    const uint64_t bound_bytes = checked_or(checked_mul(bound_values, 4), "IVF-SQ bounds byte length overflow");
    const uint64_t centroid_bytes = checked_or(checked_mul(centroid_values, 4), "IVF-SQ centroid byte length overflow");
    const uint64_t table_bytes =
        checked_or(checked_mul(nlist, fmtv::kOffsetEntryBytes), "IVF-SQ offset table byte length overflow");
    std::optional<uint64_t> metadata_bytes = checked_add(bound_bytes, centroid_bytes);
    if (metadata_bytes) metadata_bytes = checked_add(*metadata_bytes, table_bytes);
    const uint64_t total_bytes = checked_or(metadata_bytes, "IVF-SQ metadata size overflow");

    const std::unique_ptr<uint8_t[]> data = util::read_section_grown(*input, fmtv::kHeaderBytes, total_bytes,
                                                                     budgets.metadata_piece_bytes, "IVF-SQ metadata");
    MetadataCursor cursor(data.get(), total_bytes);

    IVFSQIndexReader r;
    r.d_ = static_cast<size_t>(d);
    r.nlist_ = static_cast<size_t>(nlist);
    r.total_ = h.total;
    r.metric_ = h.metric;
    r.budgets_ = budgets;
    std::vector<float> mins = cursor.f32s(d);
    std::vector<float> maxs = cursor.f32s(d);
    validate_sq_bounds(r.d_, mins, maxs);
    const auto [summary_min, summary_max] = sq_global_bounds(mins, maxs);
    if (std::bit_cast<uint32_t>(summary_min) != std::bit_cast<uint32_t>(h.summary_min) ||
        std::bit_cast<uint32_t>(summary_max) != std::bit_cast<uint32_t>(h.summary_max)) {
        invalid_data("IVF-SQ bounds summary does not match global SQ bounds");
    }
    r.global_sq_ = sq::ScalarQuantizer::with_dimension_bounds(r.d_, std::move(mins), std::move(maxs));
    r.list_sqs_.reserve(r.nlist_);
    for (size_t l = 0; l < r.nlist_; ++l) {
        std::vector<float> list_mins = cursor.f32s(d);
        std::vector<float> list_maxs = cursor.f32s(d);
        validate_sq_bounds(r.d_, list_mins, list_maxs);
        r.list_sqs_.push_back(
            sq::ScalarQuantizer::with_dimension_bounds(r.d_, std::move(list_mins), std::move(list_maxs)));
    }
    r.centroids_ = cursor.f32s(centroid_values);
    r.coded_ = kmeans::code_centroids(r.centroids_, r.nlist_, r.d_);
    ivf_lists::ListTable table;
    table.offsets.resize(r.nlist_);
    table.counts.resize(r.nlist_);
    table.id_bytes_lens.resize(r.nlist_);
    int64_t sum = 0;
    for (size_t l = 0; l < r.nlist_; ++l) {
        const fmtv::OffsetEntry e = cursor.entry();
        if (e.count < 0 || e.id_bytes_len < 0) invalid_data("negative IVF-SQ list metadata at list {}", l);
        if (e.count > 0 && e.id_bytes_len == 0) invalid_data("missing delta ID bytes for non-empty IVF-SQ list {}", l);
        const std::optional<int64_t> next = checked_add_i64(sum, e.count);
        if (!next) invalid_data("IVF-SQ vector count overflow");
        sum = *next;
        table.offsets[l] = e.offset;
        table.counts[l] = e.count;
        table.id_bytes_lens[l] = e.id_bytes_len;
    }
    if (sum != h.total) invalid_data("IVF-SQ header vector count {} does not match list total {}", h.total, sum);
    r.lists_ = ivf_lists::ListStore(list_format(r.d_), r.nlist_);
    r.lists_.set_table(std::move(table));
    r.lists_.set_budgets(store_budgets(budgets));

    r.cache_ = SqListCache::create(r.nlist_, saturating_sub(options.memory_budget_bytes, r.resident_estimate()));
    r.input_ = std::move(input);
    return r;
}

IVFSQIndexReader IVFSQIndexReader::open_with_header(std::unique_ptr<io::SeekRead> input,
                                                    std::span<const uint8_t, 64> header) {
    return open_with_header_and_options(std::move(input), header, read_options::VectorIndexReaderOptions{});
}

uint64_t IVFSQIndexReader::resident_estimate() const noexcept {
    const uint64_t d = d_;
    const uint64_t n = nlist_;
    // Stored bound values, one quantizer record per list, offsets, then
    // counts, centroid values and ID lengths; 328 bytes of the reader itself.
    return 4 * (2 * d * (n + 1)) + 64 * n + 8 * n + 4 * (n + n * d + n) + 328;
}

std::span<const float> IVFSQIndexReader::centroid(size_t list) const {
    check_index(list, nlist_);
    return std::span<const float>(centroids_).subspan(list * d_, d_);
}

int32_t IVFSQIndexReader::list_count(size_t list) const {
    check_index(list, nlist_);
    return lists_.count(list);
}

void IVFSQIndexReader::set_read_budgets_for_testing(const SqReadBudgets& budgets) {
    TD_ASSERT(budgets.metadata_piece_bytes >= 1, "metadata piece must be at least one byte");
    TD_ASSERT(budgets.stream_threshold >= 1 && budgets.stream_threshold <= util::kReadBudgetBytes,
              "stream threshold out of range");
    TD_ASSERT(budgets.id_block_budget <= util::kReadBudgetBytes, "ID block budget out of range");
    TD_ASSERT(budgets.id_window_bytes >= 1 && budgets.id_window_bytes <= util::kReadBudgetBytes,
              "ID window out of range");
    budgets_ = budgets;
    lists_.set_budgets(store_budgets(budgets));
}

// ---- Reader: lists ---------------------------------------------------------------------

uint64_t IVFSQIndexReader::list_payload_len(size_t list) const {
    if (list >= nlist_) invalid_input("list_id {} out of range (nlist={})", list, nlist_);
    const int32_t count = lists_.count(list);
    if (count == 0) return 0;
    return ivfsq_io::list_payload_len(static_cast<uint64_t>(count), d_,
                                      static_cast<uint64_t>(lists_.id_bytes_len(list)));
}

size_t IVFSQIndexReader::batch_read_end(std::span<const size_t> lists) const {
    return lists_.batch_read_end(*input_, lists, SqPayloadLayout(*this));
}

uint64_t SqPayloadLayout::payload_len(size_t list) const { return reader_.list_payload_len(list); }

uint64_t SqPayloadLayout::payload_offset(size_t list) const {
    return util::checked_list_offset(reader_.lists_.offset(list), list);
}

uint64_t SqPayloadLayout::max_rows(size_t list) const { return static_cast<uint64_t>(reader_.lists_.count(list)); }

void SqPayloadLayout::parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
                            ivf_lists::ListView& view) const {
    const uint64_t count = static_cast<uint64_t>(reader_.lists_.count(list));
    check_payload(payload, count, static_cast<uint64_t>(reader_.lists_.id_bytes_len(list)), reader_.d_, ids);
    const size_t code_bytes = static_cast<size_t>(count * reader_.d_);
    view.codes = payload.first(code_bytes);
    view.side = payload.subspan(code_bytes);
}

const CachedSqList* IVFSQIndexReader::cached(size_t list) {
    if (!cache_) return nullptr;
    const CachedSqList* hit = cache_->find(list);
    if (hit == nullptr) return nullptr;
    if (hit->offset == lists_.offset(list) && hit->code_size == d_ && hit->count == lists_.count(list) &&
        hit->id_bytes_len == lists_.id_bytes_len(list)) {
        return hit;
    }
    cache_->remove_stale(list);
    return nullptr;
}

namespace {

// An owning copy of a list as read: its IDs, and its payload as the file
// holds it (the codes, then the ID block, which a layout view's side holds).
SqListData copy_of(const ivf_lists::ListView& view) {
    SqListData data;
    data.ids.assign(view.ids.begin(), view.ids.end());
    data.list = view.list;
    data.code_bytes = view.codes.size();
    data.storage_bytes = view.codes.size() + view.side.size();
    if (data.storage_bytes != 0) {
        data.storage = util::read_overwrite_buffer(data.storage_bytes, "IVF-SQ list payload");
        std::memcpy(data.storage.get(), view.codes.data(), view.codes.size());
        if (!view.side.empty()) std::memcpy(data.storage.get() + view.codes.size(), view.side.data(), view.side.size());
    }
    return data;
}

}  // namespace

SharedSqList IVFSQIndexReader::keep(const ivf_lists::ListView& view) {
    SharedSqList shared = std::make_shared<const SqListData>(copy_of(view));
    if (cache_) {
        const size_t l = view.list;
        cache_->insert(
            CachedSqList{shared, lists_.offset(l), d_, lists_.count(l), lists_.id_bytes_len(l), take_made_aids(l)});
    }
    return shared;
}

// The reader's list cache as the engine's walk sees it.
class SqCacheHook final : public ivf_lists::ListCache {
public:
    explicit SqCacheHook(IVFSQIndexReader& reader) noexcept : reader_(reader) {}
    bool find(size_t list, ivf_lists::ListView& view) override {
        const CachedSqList* hit = reader_.cached(list);
        if (hit == nullptr) return false;
        const SqListData& data = *hit->list;
        if (!hit->aids && !data.ids.empty()) {
            hit->aids = std::make_shared<const sq::SqListAids>(sq::make_list_aids(
                reader_.list_sqs_[list], reader_.centroid(list), data.codes(), data.ids.size(), reader_.metric_));
        }
        view.ids = data.ids;
        view.codes = data.codes();
        view.side = {};
        view.list = list;
        return true;
    }
    void offer(const ivf_lists::ListView& view) override { (void)reader_.keep(view); }

private:
    IVFSQIndexReader& reader_;
};

std::vector<SqListData> IVFSQIndexReader::read_inverted_lists(std::span<const size_t> lists) {
    const std::span<const ivf_lists::ListView> views = lists_.read_views(*input_, lists, SqPayloadLayout(*this));
    std::vector<SqListData> out;
    out.reserve(views.size());
    for (const ivf_lists::ListView& v : views) out.push_back(copy_of(v));
    return out;
}

std::vector<SharedSqList> IVFSQIndexReader::read_scan_lists(std::span<const size_t> lists) {
    if (cache_) {
        for (size_t l : lists) {
            if (l >= nlist_) invalid_input("IVF-SQ list ID out of range");
        }
    }
    std::vector<SharedSqList> out(lists.size());
    if (!cache_) {
        std::vector<SqListData> read = read_inverted_lists(lists);
        for (size_t i = 0; i < read.size(); ++i) out[i] = std::make_shared<const SqListData>(std::move(read[i]));
        return out;
    }
    // Hits first (a stale entry is dropped), then the misses in one read,
    // each kept (and offered to the cache) in request order.
    std::vector<size_t> miss_positions;
    std::vector<size_t> miss_lists;
    for (size_t i = 0; i < lists.size(); ++i) {
        if (const CachedSqList* hit = cached(lists[i])) {
            out[i] = hit->list;
        } else {
            miss_positions.push_back(i);
            miss_lists.push_back(lists[i]);
        }
    }
    if (miss_lists.empty()) return out;
    const std::span<const ivf_lists::ListView> views = lists_.read_views(*input_, miss_lists, SqPayloadLayout(*this));
    for (size_t m = 0; m < views.size(); ++m) out[miss_positions[m]] = keep(views[m]);
    return out;
}

void IVFSQIndexReader::read_list_streamed(size_t list, const ivf_lists::ChunkConsumer& consumer) {
    lists_.read_streamed(*input_, list, consumer);
}

// ---- Searches --------------------------------------------------------------------------

using row_id_filter::RowIdFilter;
using topk::TopKHeap;

namespace {

// Candidates a batch's group scan may hold at once (8 bytes each): the
// queries of a group are taken in chunks whose lists could yield at most
// this many; a query whose lists alone could yield more is scanned on its own.
constexpr size_t kCandidateBudget = size_t{16} << 20;
// Above this much room for candidates held by the pool threads together, the
// rooms are released after the batch instead of being kept for the next one.
constexpr size_t kKeptCandidates = size_t{4} << 20;
// Queries of one list per task of the group scan's second phase.
constexpr size_t kQueriesPerTile = 16;

// The second phase's waves: at most this many, of at least this many tiles.
constexpr size_t kMaxWaves = 8;
constexpr size_t kTilesPerWave = 64;

// Queries of one list whose codes a task loads once for all of them.
constexpr size_t kQueriesPerLoad = sq::kCollectShared;

// Asks for the cache lines of `values` ahead of their use. A batch's queries
// (4 * d bytes each) are taken list by list, each from wherever the codes
// streamed through since its last list left it; a scan's set-up then waits
// on every line of its query in turn unless they were asked for together.
[[gnu::always_inline]] inline void prefetch_floats(std::span<const float> values) noexcept {
    prefetch_bytes(values.data(), values.size() * sizeof(float));
}

// Asks for the first code block of a list (into the second-level cache: a
// block is larger than the first) before a scan's set-up, which then runs
// while the block comes from memory; the scan asks for each next block itself.
void prefetch_first_block(std::span<const uint8_t> codes, size_t d) noexcept {
    const size_t bytes = std::min(codes.size(), sq::kScanBlockRows * d);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(codes.data() + off, 0, 2);
}

// The candidates a pool thread keeps for later offers: what its pairs of
// the current chunk of queries kept, one after the other. It grows with what
// is kept, not with every row that could be, and lasts from batch to batch:
// a room for every row of every pair is tens of megabytes at wide probes,
// and faulting in fresh pages of that size for each batch costs more than
// the scan itself.
struct CandidateRoom {
    std::unique_ptr<sq::SqCandidate[]> data;
    size_t capacity = 0;
    size_t used = 0;

    // Room for `more` candidates after the ones used; keeps those.
    sq::SqCandidate* reserve(size_t more) {
        const size_t need = used + more;
        if (need > capacity) {
            const size_t grown = std::max({need, capacity * 2, size_t{1} << 16});
            std::unique_ptr<sq::SqCandidate[]> next(new sq::SqCandidate[grown]);
            if (used != 0) std::memcpy(next.get(), data.get(), used * sizeof(sq::SqCandidate));
            data = std::move(next);
            capacity = grown;
        }
        return data.get() + used;
    }
};

// A pool thread's list scans: one per query it scans a list for at once.
struct SqScans {
    sq::SqListQuery scans[kQueriesPerLoad];
    CandidateRoom room;
};

// What the searches reuse from call to call.
struct SqSearchScratch {
    pool::PerThread<SqScans> scans;  // per pool thread
    // The batch group scan's plan: per query its lists of the group in probe
    // order (positions), per position its first-list queries and its other
    // pairs, the candidates of those pairs.
    struct Pair {
        uint32_t pos;
        uint32_t query;
        const CandidateRoom* room;  // where its candidates are kept (set when collected)
        size_t offset;              // into that room
        size_t count;
        bool done;  // its candidates are kept (or it went straight into its query's heap)
    };
    std::vector<size_t> query_start;
    std::vector<uint32_t> query_pos;
    std::vector<uint32_t> pos_queries;  // per position: how many queries of the batch probe it
    std::vector<std::shared_ptr<const sq::SqListAids>> group_aids;  // per position, made for this group
    // Per list: the aids made for a list of the group just scanned, handed
    // to the cache with the list (so the next batch need not make them again).
    std::vector<std::shared_ptr<const sq::SqListAids>> made_aids;
    std::vector<uint32_t> made_lists;
    std::vector<const sq::SqListAids*> aids;  // per position
    std::vector<Pair> pairs;
    std::vector<size_t> pair_start;   // per query of a chunk, into pairs
    std::vector<size_t> first_start;  // per position, into first_queries
    std::vector<uint32_t> first_queries;
    std::vector<size_t> rest_start;  // per position, into rest_pairs
    std::vector<size_t> rest_pairs;
    std::vector<size_t> fill;
    struct Tile {
        uint32_t pos;
        size_t begin, end;  // into rest_pairs
    };
    std::vector<Tile> tiles;
    std::vector<uint32_t> first_tiles;  // positions with first-list queries
    std::vector<uint64_t> rank_sum;     // per position: its pairs' ranks among their queries' other pairs
    std::vector<uint32_t> pos_order;    // positions with other pairs, by mean rank
    std::vector<size_t> cursor;         // per query of a chunk: its next pair to offer
    std::vector<uint32_t> make_aids;
    std::vector<float> norms;  // per query of the batch: its scan_query_norm
    size_t candidate_budget = kCandidateBudget;
};

// IVF-SQ's scanner of the engine's probe walk: the searches' scan of
// scan.hpp with the list's centroid, quantizer and, for a list the cache
// holds, its aids; one SqListQuery per pool thread. A batch's group is
// scanned list by list for all its queries (scan_group).
class SqScanner {
public:
    struct Work {
        std::span<const float> query;  // as searched (normalised for cosine)
        float norm = 0.0f;             // its scan_query_norm
    };
    // IVF-SQ counts nothing per search.
    struct Stats {
        void add(const Stats&) noexcept {}
        void count_prescan() noexcept {}
        void count_parallel_lists(size_t) noexcept {}
    };

    SqScanner(const IVFSQIndexReader& reader, const SqListCache* cache, SqSearchScratch& scratch) noexcept
        : reader_(reader), cache_(cache), sc_(scratch) {}
    void prepare(Work& work, std::span<const float> query) const {
        work.query = query;
        work.norm = sq::scan_query_norm(query, reader_.metric());
    }
    void scan(const Work& work, const ivf_lists::ListView& list, float, const RowIdFilter* filter, TopKHeap& heap,
              Stats&, size_t limit) const {
        sq::SqListQuery& scan = sc_.scans.local().scans[0];
        prefetch_first_block(list.codes, work.query.size());
        scan.prepare(work.query, work.norm, reader_.centroid(list.list), reader_.list_sqs()[list.list],
                     reader_.metric(), aids_of(list));
        scan.scan(list.ids.first(std::min(limit, list.ids.size())), list.codes, filter, heap);
    }
    // Groups of more than 8191 rows: the single search's first list alone,
    // then the others on the pool.
    uint64_t parallel_rows() const noexcept { return kSequentialGroupRows + 1; }
    // The scan offers a heap exactly the rows below its threshold (its
    // bounds only skip rows that could not be).
    static constexpr bool offers_below_threshold() noexcept { return true; }
    size_t prescan_rows() const noexcept { return std::numeric_limits<size_t>::max(); }

    // A batch's group, list by list. Each query's first list of the group
    // (and its next ones while its heap is not full) is scanned into its
    // heap (one task per list, each query in one task);
    // then every other (query, list) pair keeps the rows below the query's
    // threshold, which from then on can only fall (one task per list and
    // block of queries, the lists in up to eight waves); after each wave
    // each query offers to its heap, in its probe order, the rows of the
    // pairs it can offer next. A row left out could not have entered, so every
    // heap ends as the per-query walk leaves it, and each list is read from
    // memory about once for all its queries.
    void scan_group(const ivf_search::ProbeGroup<TopKHeap>& g) const;

private:
    // The aids of a list the cache holds (the view is then its codes); the
    // cache does not change while a group is scanned.
    const sq::SqListAids* aids_of(const ivf_lists::ListView& list) const {
        if (cache_ == nullptr) return nullptr;
        const CachedSqList* entry = cache_->find(list.list);
        if (entry == nullptr || entry->list->codes().data() != list.codes.data()) return nullptr;
        return entry->aids.get();
    }
    // `shared`: the list's queries are bounded together (a tile), so its
    // products skip the constant dimensions.
    void prepare_pair(sq::SqListQuery& scan, const ivf_search::ProbeGroup<TopKHeap>& g, size_t query, size_t pos,
                      bool shared = false) const {
        const std::span<const float> q = g.queries.subspan(query * g.d, g.d);
        const size_t list = g.views[pos].list;
        scan.prepare(q, sc_.norms[query], reader_.centroid(list), reader_.list_sqs()[list], reader_.metric(),
                     sc_.aids[pos], shared);
    }
    void scan_chunk(const ivf_search::ProbeGroup<TopKHeap>& g, size_t q0, size_t q1) const;

    const IVFSQIndexReader& reader_;
    const SqListCache* cache_;
    SqSearchScratch& sc_;
};

void SqScanner::scan_group(const ivf_search::ProbeGroup<TopKHeap>& g) const {
    const size_t nq = g.heaps.size();
    const size_t npos = g.lists.size();
    // Each query's lists of the group, in its probe order.
    sc_.query_start.assign(nq + 1, 0);
    sc_.query_pos.clear();
    sc_.pos_queries.assign(npos, 0);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probes.lists[i];
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t pos = g.slot[probed[r]];
            if (pos == ivf_search::kNoSlot) continue;
            sc_.query_pos.push_back(pos);
            ++sc_.pos_queries[pos];
        }
        sc_.query_start[i + 1] = sc_.query_pos.size();
    }
    // Aids: a cached list's, else made here for a list scanned by several queries.
    sc_.aids.assign(npos, nullptr);
    if (sc_.group_aids.size() < npos) sc_.group_aids.resize(npos);
    std::vector<uint32_t>& make = sc_.make_aids;
    make.clear();
    for (size_t p = 0; p < npos; ++p) {
        sc_.aids[p] = aids_of(g.views[p]);
        if (sc_.aids[p] == nullptr && sc_.pos_queries[p] >= 2 && !g.views[p].ids.empty()) {
            make.push_back(static_cast<uint32_t>(p));
        }
    }
    pool::parallel_for_each_index(make.size(), [&](size_t t) {
        const size_t p = make[t];
        const ivf_lists::ListView& v = g.views[p];
        sc_.group_aids[p] = std::make_shared<const sq::SqListAids>(sq::make_list_aids(
            reader_.list_sqs()[v.list], reader_.centroid(v.list), v.codes, v.ids.size(), reader_.metric()));
    });
    for (uint32_t p : make) {
        sc_.aids[p] = sc_.group_aids[p].get();
        // The lists read for this group are offered to the cache once it is scanned.
        if (cache_ != nullptr) {
            const size_t list = g.views[p].list;
            if (sc_.made_aids.size() <= list) sc_.made_aids.resize(list + 1);
            sc_.made_aids[list] = sc_.group_aids[p];
            sc_.made_lists.push_back(static_cast<uint32_t>(list));
        }
    }
    sc_.norms.resize(nq);
    for (size_t i = 0; i < nq; ++i)
        sc_.norms[i] = sq::scan_query_norm(g.queries.subspan(i * g.d, g.d), reader_.metric());

    // Chunks of queries whose other pairs could yield at most the budget.
    size_t q0 = 0;
    while (q0 < nq) {
        size_t room = 0;
        size_t q1 = q0;
        while (q1 < nq) {
            size_t own = 0;
            for (size_t at = sc_.query_start[q1] + 1; at < sc_.query_start[q1 + 1]; ++at) {
                own += g.views[sc_.query_pos[at]].ids.size();
            }
            if (q1 > q0 && room + own > sc_.candidate_budget) break;
            room += own;
            ++q1;
            if (room > sc_.candidate_budget) break;  // a query alone above the budget
        }
        if (room > sc_.candidate_budget) {
            // One query whose lists could yield more than the budget: its
            // lists in probe order straight into its heap.
            sq::SqListQuery& scan = sc_.scans.local().scans[0];
            for (size_t at = sc_.query_start[q0]; at < sc_.query_start[q0 + 1]; ++at) {
                const size_t pos = sc_.query_pos[at];
                prepare_pair(scan, g, q0, pos);
                scan.scan(g.views[pos].ids, g.views[pos].codes, g.filter, g.heaps[q0]);
            }
        } else {
            sc_.scans.for_each([](SqScans& own) { own.room.used = 0; });
            scan_chunk(g, q0, q1);
        }
        q0 = q1;
    }
}

void SqScanner::scan_chunk(const ivf_search::ProbeGroup<TopKHeap>& g, size_t q0, size_t q1) const {
    const size_t npos = g.lists.size();
    // The plan: each query's first list, and its other pairs with room for
    // every row of their list.
    sc_.first_start.assign(npos + 1, 0);
    sc_.pairs.clear();
    sc_.pair_start.assign(q1 - q0 + 1, 0);
    for (size_t i = q0; i < q1; ++i) {
        const size_t begin = sc_.query_start[i], end = sc_.query_start[i + 1];
        if (begin < end) ++sc_.first_start[sc_.query_pos[begin] + 1];
        for (size_t at = begin + 1; at < end; ++at) {
            const uint32_t pos = sc_.query_pos[at];
            sc_.pairs.push_back({pos, static_cast<uint32_t>(i), nullptr, 0, 0, false});
        }
        sc_.pair_start[i - q0 + 1] = sc_.pairs.size();
    }
    for (size_t p = 0; p < npos; ++p) sc_.first_start[p + 1] += sc_.first_start[p];
    sc_.first_queries.resize(sc_.first_start[npos]);
    sc_.fill.assign(sc_.first_start.begin(), sc_.first_start.end() - 1);
    for (size_t i = q0; i < q1; ++i) {
        if (sc_.query_start[i] < sc_.query_start[i + 1]) {
            const uint32_t pos = sc_.query_pos[sc_.query_start[i]];
            sc_.first_queries[sc_.fill[pos]++] = static_cast<uint32_t>(i);
        }
    }

    // 1: every query's first list, straight into its heap.
    sc_.first_tiles.clear();
    for (size_t p = 0; p < npos; ++p) {
        if (sc_.first_start[p] < sc_.first_start[p + 1]) sc_.first_tiles.push_back(static_cast<uint32_t>(p));
    }
    pool::parallel_for_each_index(sc_.first_tiles.size(), [&](size_t t) {
        const size_t pos = sc_.first_tiles[t];
        SqScans& own = sc_.scans.local();
        prefetch_first_block(g.views[pos].codes, g.d);
        // The queries whose first list this is, up to kQueriesPerLoad at a
        // time: their scans share the list's code loads.
        for (size_t at = sc_.first_start[pos]; at < sc_.first_start[pos + 1]; at += kQueriesPerLoad) {
            const size_t count = std::min(kQueriesPerLoad, sc_.first_start[pos + 1] - at);
            sq::SqListQuery* scans[kQueriesPerLoad];
            TopKHeap* heaps[kQueriesPerLoad];
            for (size_t k = 0; k < count; ++k) {
                const size_t i = sc_.first_queries[at + k];
                if (k + 1 < count) prefetch_floats(g.queries.subspan(sc_.first_queries[at + k + 1] * g.d, g.d));
                prepare_pair(own.scans[k], g, i, pos, count > 1);
                scans[k] = &own.scans[k];
                heaps[k] = &g.heaps[i];
            }
            sq::SqListQuery::scan_many(std::span<sq::SqListQuery* const>(scans, count), g.views[pos].ids,
                                       g.views[pos].codes, g.filter, std::span<TopKHeap* const>(heaps, count));
        }
        sq::SqListQuery& scan = own.scans[0];
        for (size_t at = sc_.first_start[pos]; at < sc_.first_start[pos + 1]; ++at) {
            const size_t i = sc_.first_queries[at];
            // While the heap is not full its threshold bounds nothing, and
            // every row of the other pairs would be kept and scored exactly:
            // the query's next lists go straight into its heap, in its probe
            // order, until one fills it (a short first list, a filter).
            TopKHeap& heap = g.heaps[i];
            for (size_t k = sc_.pair_start[i - q0];
                 k < sc_.pair_start[i - q0 + 1] && !(heap.threshold() < std::numeric_limits<float>::infinity()); ++k) {
                SqSearchScratch::Pair& pair = sc_.pairs[k];
                prepare_pair(scan, g, i, pair.pos);
                scan.scan(g.views[pair.pos].ids, g.views[pair.pos].codes, g.filter, heap);
                pair.done = true;  // no candidates: count stays 0
            }
        }
    });

    // 2: the other pairs' rows below their query's threshold, wave by wave,
    // and after each wave every query offers, in its probe order, the pairs
    // whose earlier pairs have all been offered (3). Heaps change only
    // between waves, and a row left out was at or above a threshold its heap
    // can only have fallen below by the time the row would have been offered.
    // The lists are taken in the order of their pairs' mean rank among their
    // queries' pairs, so a query's earlier lists tend to reach its heap
    // before its later ones are bounded, while each list is still loaded
    // once for all its queries of the chunk.
    sc_.rest_start.assign(npos + 1, 0);
    sc_.rank_sum.assign(npos, 0);
    for (size_t i = q0; i < q1; ++i) {
        uint64_t rank = 0;
        for (size_t k = sc_.pair_start[i - q0]; k < sc_.pair_start[i - q0 + 1]; ++k) {
            const SqSearchScratch::Pair& pair = sc_.pairs[k];
            if (pair.done) continue;
            ++sc_.rest_start[pair.pos + 1];
            sc_.rank_sum[pair.pos] += rank++;
        }
    }
    sc_.pos_order.clear();
    for (size_t p = 0; p < npos; ++p) {
        if (sc_.rest_start[p + 1] != 0) sc_.pos_order.push_back(static_cast<uint32_t>(p));
    }
    // Mean ranks compared exactly: sum_a / n_a < sum_b / n_b.
    std::stable_sort(sc_.pos_order.begin(), sc_.pos_order.end(), [&](uint32_t x, uint32_t y) {
        return sc_.rank_sum[x] * sc_.rest_start[y + 1] < sc_.rank_sum[y] * sc_.rest_start[x + 1];
    });
    for (size_t p = 0; p < npos; ++p) sc_.rest_start[p + 1] += sc_.rest_start[p];
    sc_.rest_pairs.resize(sc_.rest_start[npos]);
    sc_.fill.assign(sc_.rest_start.begin(), sc_.rest_start.end() - 1);
    for (size_t k = 0; k < sc_.pairs.size(); ++k) {
        if (!sc_.pairs[k].done) sc_.rest_pairs[sc_.fill[sc_.pairs[k].pos]++] = k;
    }
    sc_.tiles.clear();
    for (uint32_t p : sc_.pos_order) {
        for (size_t at = sc_.rest_start[p]; at < sc_.rest_start[p + 1]; at += kQueriesPerTile) {
            sc_.tiles.push_back({p, at, std::min(at + kQueriesPerTile, sc_.rest_start[p + 1])});
        }
    }
    const auto collect_tile = [&](size_t t) {
        const SqSearchScratch::Tile& tile = sc_.tiles[t];
        SqScans& own = sc_.scans.local();
        const ivf_lists::ListView& view = g.views[tile.pos];
        const size_t rows = view.ids.size();
        for (size_t at = tile.begin; at < tile.end; at += kQueriesPerLoad) {
            const size_t count = std::min(kQueriesPerLoad, tile.end - at);
            sq::SqListQuery* scans[kQueriesPerLoad];
            float thresholds[kQueriesPerLoad];
            sq::SqCandidate* outs[kQueriesPerLoad];
            size_t kept[kQueriesPerLoad];
            if (at == tile.begin) prefetch_first_block(view.codes, g.d);
            for (size_t k = 0; k < count; ++k) {
                prefetch_floats(g.queries.subspan(sc_.pairs[sc_.rest_pairs[at + k]].query * g.d, g.d));
            }
            // Each pair may keep every row of the list; what it keeps is
            // then moved up behind the pair before it.
            sq::SqCandidate* const out = own.room.reserve(count * rows);
            for (size_t k = 0; k < count; ++k) {
                const SqSearchScratch::Pair& pair = sc_.pairs[sc_.rest_pairs[at + k]];
                prepare_pair(own.scans[k], g, pair.query, tile.pos, count > 1);
                scans[k] = &own.scans[k];
                thresholds[k] = g.heaps[pair.query].threshold();
                outs[k] = out + k * rows;
            }
            sq::SqListQuery::collect_many(std::span<sq::SqListQuery* const>(scans, count), view.ids, view.codes,
                                          g.filter, std::span<const float>(thresholds, count),
                                          std::span<sq::SqCandidate* const>(outs, count),
                                          std::span<size_t>(kept, count));
            for (size_t k = 0; k < count; ++k) {
                SqSearchScratch::Pair& pair = sc_.pairs[sc_.rest_pairs[at + k]];
                sq::SqCandidate* const to = own.room.data.get() + own.room.used;
                if (to != outs[k] && kept[k] != 0) std::memmove(to, outs[k], kept[k] * sizeof(sq::SqCandidate));
                pair.room = &own.room;
                pair.offset = own.room.used;
                pair.count = kept[k];
                pair.done = true;
                own.room.used += kept[k];
            }
        }
    };
    sc_.cursor.assign(sc_.pair_start.begin(), sc_.pair_start.end() - 1);
    const auto offer_ready = [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            TopKHeap& heap = g.heaps[i];
            size_t& k = sc_.cursor[i - q0];
            // The threshold changes only with a push.
            float threshold = heap.threshold();
            for (; k < sc_.pair_start[i - q0 + 1] && sc_.pairs[k].done; ++k) {
                const SqSearchScratch::Pair& pair = sc_.pairs[k];
                const std::span<const int64_t> ids = g.views[pair.pos].ids;
                const sq::SqCandidate* const candidates = pair.count != 0 ? pair.room->data.get() : nullptr;
                for (size_t c = 0; c < pair.count; ++c) {
                    const sq::SqCandidate& cand = candidates[pair.offset + c];
                    if (cand.distance < threshold) {
                        heap.push(ids[cand.row], cand.distance);
                        threshold = heap.threshold();
                    }
                }
            }
        }
    };
    const size_t ntiles = sc_.tiles.size();
    const size_t waves = std::clamp<size_t>(ntiles / kTilesPerWave, 1, kMaxWaves);
    for (size_t w = 0; w < waves; ++w) {
        const size_t begin = ntiles * w / waves, end = ntiles * (w + 1) / waves;
        pool::parallel_for_each_index(end - begin, [&](size_t t) { collect_tile(begin + t); });
        pool::parallel_for(q0, q1, 8, offer_ready);
    }
}

}  // namespace

// What searches reuse from call to call: the scans' scratch and the lone
// query's work.
struct IVFSQIndexReader::Search {
    SqSearchScratch scratch;
    SqScanner::Work single;
    ivf_search::ProbeWalkScratch walk;
    kmeans::CodedScratch probes;
};

std::shared_ptr<const sq::SqListAids> IVFSQIndexReader::take_made_aids(size_t list) {
    if (!search_) return nullptr;
    std::vector<std::shared_ptr<const sq::SqListAids>>& made = search_->scratch.made_aids;
    return list < made.size() ? std::move(made[list]) : nullptr;
}

IVFSQIndexReader::IVFSQIndexReader() = default;
IVFSQIndexReader::IVFSQIndexReader(IVFSQIndexReader&&) noexcept = default;
IVFSQIndexReader& IVFSQIndexReader::operator=(IVFSQIndexReader&&) noexcept = default;
IVFSQIndexReader::~IVFSQIndexReader() = default;

void IVFSQIndexReader::set_candidate_budget_for_testing(size_t candidates) {
    if (!search_) search_ = std::make_unique<Search>();
    search_->scratch.candidate_budget = candidates;
}

void IVFSQIndexReader::walk(std::span<const float> queries, const kmeans::TopKBatch& probes, size_t probe_start,
                            std::span<TopKHeap> heaps, const RowIdFilter* filter, bool single) {
    if (!search_) search_ = std::make_unique<Search>();
    const SqPayloadLayout layout(*this);
    SqCacheHook hook(*this);
    ivf_search::ProbeSource src{lists_, *input_, layout};
    src.cache = cache_ ? &hook : nullptr;
    src.stream = true;
    src.lone = single ? ivf_search::LoneGroups::FirstListThenTheRest : ivf_search::LoneGroups::Never;
    src.scratch = &search_->walk;
    const SqScanner scanner(*this, cache_ ? &*cache_ : nullptr, search_->scratch);
    (void)ivf_search::walk_probes<ivf_search::DistinctRowHeapPolicy>(src, scanner, queries, d_, probes, probe_start,
                                                                     heaps, search_->single, filter);
    SqSearchScratch& sc = search_->scratch;
    for (uint32_t list : sc.made_lists) sc.made_aids[list].reset();
    sc.made_lists.clear();
    for (std::shared_ptr<const sq::SqListAids>& aids : sc.group_aids) aids.reset();
    size_t held = 0;
    sc.scans.for_each([&](SqScans& own) { held += own.room.capacity; });
    if (held > kKeptCandidates) {
        sc.scans.for_each([](SqScans& own) { own.room = CandidateRoom{}; });
    }
}

SearchResult IVFSQIndexReader::search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                                  const RowIdFilter* filter) {
    util::validate_search_inputs(query, 1, d_, k, nprobe);
    const std::vector<float> q = distance::preprocess_vectors(query, 1, d_, metric_);
    kmeans::TopKBatch probes;
    if (!search_) search_ = std::make_unique<Search>();
    kmeans::TopK one = kmeans::find_topk_coded(coded_, q, centroids_, nlist_, d_, nprobe, search_->probes);
    probes.lists.push_back(std::move(one.lists));
    probes.distances.push_back(std::move(one.distances));
    TopKHeap heap(k);
    walk(q, probes, 0, std::span<TopKHeap>(&heap, 1), filter, true);
    return padded_results(std::move(heap), k);
}

SearchResult IVFSQIndexReader::search_batch_range(std::span<const float> queries, size_t nq, size_t k,
                                                  size_t probe_start, size_t probe_end,
                                                  std::span<const int64_t> seed_ids,
                                                  std::span<const float> seed_distances, const RowIdFilter* filter) {
    return search_batch_ivfsq_reader_filter_range(*this, queries, nq, k, probe_start, probe_end, seed_ids,
                                                  seed_distances, filter);
}

SearchResult search_batch_ivfsq_reader_filter_range(IVFSQIndexReader& reader, std::span<const float> queries, size_t nq,
                                                    size_t k, size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances, const RowIdFilter* filter) {
    const size_t d = reader.d_;
    util::validate_search_inputs(queries, nq, d, k, probe_end);
    if (probe_start >= probe_end) invalid_input("probe range must be non-empty");
    validate_batch_seed(seed_ids, seed_distances, nq, k);
    const bool seeded = !seed_ids.empty() || !seed_distances.empty();
    if (nq == 1 && probe_start == 0 && !seeded) return reader.search_with_filter(queries, k, probe_end, filter);

    const std::vector<float> q = distance::preprocess_vectors(queries, nq, d, reader.metric_);
    const kmeans::TopKBatch probes =
        kmeans::find_topk_batch_coded(reader.coded_, q, nq, reader.centroids_, reader.nlist_, d, probe_end);
    std::vector<TopKHeap> heaps;
    heaps.reserve(nq);
    for (size_t i = 0; i < nq; ++i) heaps.emplace_back(k);
    seed_heaps(heaps, seed_ids, seed_distances, k);
    reader.walk(q, probes, probe_start, heaps, filter, false);
    return ivf_search::padded_batch_results(heaps, k);
}

}  // namespace tavren::ivfsq_io
