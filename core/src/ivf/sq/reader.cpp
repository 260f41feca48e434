// The IVF-SQ reader's entry points: open (the header and metadata checks),
// list reads through the list cache, and the single and batch searches over
// the engine's probe walk.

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
#include "base/value_limits.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/sq/format.hpp"
#include "ivf/sq/scan_probe.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::sq {

// ---- Reader: open ----------------------------------------------------------------------

namespace {

// Takes little-endian runs off the metadata buffer, front to back.
class MetadataCursor {
public:
    // The cursor only borrows `data`; the buffer must outlive every pointer that take() hands out.
    MetadataCursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    // count = 0 consumes no bytes and yields an empty vector; otherwise count * 4 bytes are copied
    // out and the cursor moves past them.
    std::vector<float> f32s(uint64_t count) {
        const std::optional<uint64_t> bytes = checked_mul(count, 4);
        if (!bytes) invalid_data("IVF-SQ f32 size overflow");
        const uint8_t* p = take(*bytes);
        std::vector<float> out(static_cast<size_t>(count));
        std::memcpy(out.data(), p, static_cast<size_t>(*bytes));
        return out;
    }
    // Decodes the next kOffsetEntryBytes bytes as one list's entry; running past the buffer is
    // reported by take().
    format::OffsetEntry entry() {
        return format::OffsetEntry::decode_from(std::span<const uint8_t, format::kOffsetEntryBytes>(
            take(format::kOffsetEntryBytes), format::kOffsetEntryBytes));
    }

private:
    // The end position is computed overflow-safe; a read that would pass `size_` raises
    // InvalidData and leaves `pos_` where it was.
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
Header check_header(std::span<const uint8_t, 64> bytes) {
    // Magic is checked first, so a foreign file is reported as such rather than by some later
    // field.
    const Header h = Header::decode_from(bytes);
    if (h.magic != kMagic) invalid_data("Invalid IVF-SQ magic: 0x{:08X}", h.magic);
    if (h.version != kVersion) invalid_data("Unsupported IVF-SQ version: {}", h.version);
    io::validate_positive_i32(h.dimension, "d");
    io::validate_positive_i32(h.nlist, "nlist");
    // Accepted metric codes are 0, 1 and 2.
    if (h.metric >= 3) invalid_data("Unknown metric type: {}", h.metric);
    if (h.total < 0) invalid_data("IVF-SQ total vector count must be non-negative");
    if (h.bit_width != kBitWidth) invalid_data("Unsupported IVF-SQ bit width: {}", h.bit_width);
    io::validate_reserved_zero(h.reserved, "IVF-SQ");
    // Unknown bits are reported before missing ones. Example: flags 0x5 names the extra bit 0x4;
    // flags 0x1 has no extra bit and fails on the next line.
    if ((h.flags & ~kFlags) != 0) invalid_data("Unsupported IVF-SQ flags: 0x{:08X}", h.flags & ~kFlags);
    if (h.flags != kFlags) invalid_data("IVF-SQ v1 requires delta-varint IDs and 32-row blocked codes");
    return h;
}

// Turns an empty checked result into InvalidData carrying `message`.
uint64_t checked_or(std::optional<uint64_t> value, std::string_view message) {
    if (!value) invalid_data("{}", message);
    return *value;
}

// Copies the four read budgets the list store uses into its own type.
lists::ReadBudgets store_budgets(const SqReadBudgets& b) {
    lists::ReadBudgets out;
    out.stream_threshold = b.stream_threshold;
    out.id_block_budget = b.id_block_budget;
    out.id_window_bytes = b.id_window_bytes;
    out.metadata_piece_bytes = b.metadata_piece_bytes;
    return out;
}

}  // namespace

IVFSQIndexReader IVFSQIndexReader::open_with_header_and_options(
    std::unique_ptr<base::io::SeekRead> input, std::span<const uint8_t, 64> header,
    const options::read_options::VectorIndexReaderOptions& options, const SqReadBudgets& budgets) {
    // Input and metadata piece size are asserted, not reported: callers must pass them valid.
    TD_ASSERT(input != nullptr, "reader input must not be null");
    TD_ASSERT(budgets.metadata_piece_bytes >= 1, "metadata piece must be at least one byte");
    const Header h = check_header(header);
    // The header check has made both values positive.
    const uint64_t d = static_cast<uint64_t>(h.dimension);
    const uint64_t nlist = static_cast<uint64_t>(h.nlist);

    // Both products are within 2^30 values, so no byte size below can overflow.
    const uint64_t bound_pairs = io::checked_section_size(nlist + 1, d);
    const uint64_t centroid_values = io::checked_section_size(nlist, d);
    const uint64_t bound_values = checked_or(checked_mul(bound_pairs, 2), "IVF-SQ bounds size overflow");
    const uint64_t bound_bytes = checked_or(checked_mul(bound_values, 4), "IVF-SQ bounds byte length overflow");
    const uint64_t centroid_bytes = checked_or(checked_mul(centroid_values, 4), "IVF-SQ centroid byte length overflow");
    const uint64_t table_bytes =
        checked_or(checked_mul(nlist, format::kOffsetEntryBytes), "IVF-SQ offset table byte length overflow");
    std::optional<uint64_t> metadata_bytes = checked_add(bound_bytes, centroid_bytes);
    if (metadata_bytes) metadata_bytes = checked_add(*metadata_bytes, table_bytes);
    const uint64_t total_bytes = checked_or(metadata_bytes, "IVF-SQ metadata size overflow");

    // The whole metadata section is read in pieces of at most `metadata_piece_bytes`, starting
    // right after the 64-byte header.
    const std::unique_ptr<uint8_t[]> data =
        io::read_section_grown(*input, kHeaderBytes, total_bytes, budgets.metadata_piece_bytes, "IVF-SQ metadata");
    MetadataCursor cursor(data.get(), total_bytes);

    IVFSQIndexReader r;
    r.d_ = static_cast<size_t>(d);
    r.nlist_ = static_cast<size_t>(nlist);
    r.total_ = h.total;
    r.metric_ = h.metric;
    r.budgets_ = budgets;
    // Bounds and centroids beyond the stored limit would overflow a distance
    // (checked after each set's own finiteness and order); the offset counts
    // values from the first global minimum.
    const float limit = base::value_limits::for_index(d, h.metric).stored;
    // `bound_offset` indexes the reported value within all stored bounds. Example, d = 4: global
    // mins 0-3, global maxs 4-7, list 0 mins 8-11, list 0 maxs 12-15.
    uint64_t bound_offset = 0;
    auto check_bounds = [&](const std::vector<float>& lo, const std::vector<float>& hi) {
        if (const std::optional<size_t> at = base::value_limits::first_out_of_range(lo, limit)) {
            base::value_limits::stored_out_of_range("IVF-SQ bounds", bound_offset + *at, lo[*at], limit);
        }
        if (const std::optional<size_t> at = base::value_limits::first_out_of_range(hi, limit)) {
            base::value_limits::stored_out_of_range("IVF-SQ bounds", bound_offset + d + *at, hi[*at], limit);
        }
        bound_offset += 2 * d;
    };
    std::vector<float> mins = cursor.f32s(d);
    std::vector<float> maxs = cursor.f32s(d);
    // Order and finiteness are checked first; the stored-value limit comes after.
    validate_sq_bounds(r.d_, mins, maxs);
    check_bounds(mins, maxs);
    // The summary is recomputed from the global bounds and compared bit for bit, so even 0.0
    // against -0.0 is a mismatch.
    const auto [summary_min, summary_max] = sq_global_bounds(mins, maxs);
    if (std::bit_cast<uint32_t>(summary_min) != std::bit_cast<uint32_t>(h.summary_min) ||
        std::bit_cast<uint32_t>(summary_max) != std::bit_cast<uint32_t>(h.summary_max)) {
        invalid_data("IVF-SQ bounds summary does not match global SQ bounds");
    }
    r.global_sq_ = quant::sq::ScalarQuantizer::with_dimension_bounds(r.d_, std::move(mins), std::move(maxs));
    r.list_sqs_.reserve(r.nlist_);
    // Per-list bounds follow in list order, each mins then maxs, checked the same way as the
    // global pair.
    for (size_t l = 0; l < r.nlist_; ++l) {
        std::vector<float> list_mins = cursor.f32s(d);
        std::vector<float> list_maxs = cursor.f32s(d);
        validate_sq_bounds(r.d_, list_mins, list_maxs);
        check_bounds(list_mins, list_maxs);
        r.list_sqs_.push_back(
            quant::sq::ScalarQuantizer::with_dimension_bounds(r.d_, std::move(list_mins), std::move(list_maxs)));
    }
    r.centroids_ = cursor.f32s(centroid_values);
    base::value_limits::check_stored(r.centroids_, limit, "IVF-SQ centroids");
    // The coded centroids are what the searches use to pick probe lists.
    r.coded_ = cluster::kmeans::code_centroids(r.centroids_, r.nlist_, r.d_);
    lists::ListTable table;
    table.offsets.resize(r.nlist_);
    table.counts.resize(r.nlist_);
    table.id_bytes_lens.resize(r.nlist_);
    int64_t sum = 0;
    // The loop sums the counts with overflow checks and stores offsets, counts and ID lengths as
    // read.
    for (size_t l = 0; l < r.nlist_; ++l) {
        const format::OffsetEntry e = cursor.entry();
        if (e.count < 0 || e.id_bytes_len < 0) invalid_data("negative IVF-SQ list metadata at list {}", l);
        // A non-empty list must have ID bytes; an empty list may have any non-negative length.
        if (e.count > 0 && e.id_bytes_len == 0) invalid_data("missing delta ID bytes for non-empty IVF-SQ list {}", l);
        const std::optional<int64_t> next = checked_add_i64(sum, e.count);
        if (!next) invalid_data("IVF-SQ vector count overflow");
        sum = *next;
        table.offsets[l] = e.offset;
        table.counts[l] = e.count;
        table.id_bytes_lens[l] = e.id_bytes_len;
    }
    // The header's total must equal the sum of the list counts.
    if (sum != h.total) invalid_data("IVF-SQ header vector count {} does not match list total {}", h.total, sum);
    r.lists_ = lists::ListStore(list_format(r.d_), r.nlist_);
    r.lists_.set_table(std::move(table));
    r.lists_.set_budgets(store_budgets(budgets));

    // The cache gets the memory budget left after the resident estimate, saturating at zero when
    // the estimate exceeds the budget.
    r.cache_ = SqListCache::create(r.nlist_, saturating_sub(options.memory_budget_bytes, r.resident_estimate()));
    // The input is moved in last, after every check that could throw.
    r.input_ = std::move(input);
    return r;
}

IVFSQIndexReader IVFSQIndexReader::open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                                    std::span<const uint8_t, 64> header) {
    return open_with_header_and_options(std::move(input), header, options::read_options::VectorIndexReaderOptions{});
}

// Example, d = 4, nlist = 2: 96 + 128 + 16 + 48 + 328 = 616 bytes.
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
    // The same ranges are asserted before both the reader's copy and the list store's copy are
    // replaced.
    TD_ASSERT(budgets.metadata_piece_bytes >= 1, "metadata piece must be at least one byte");
    TD_ASSERT(budgets.stream_threshold >= 1 && budgets.stream_threshold <= io::kReadBudgetBytes,
              "stream threshold out of range");
    TD_ASSERT(budgets.id_block_budget <= io::kReadBudgetBytes, "ID block budget out of range");
    TD_ASSERT(budgets.id_window_bytes >= 1 && budgets.id_window_bytes <= io::kReadBudgetBytes,
              "ID window out of range");
    budgets_ = budgets;
    lists_.set_budgets(store_budgets(budgets));
}

// ---- Reader: lists ---------------------------------------------------------------------

uint64_t IVFSQIndexReader::list_payload_len(size_t list) const { return SqPayloadLayout(lists_, d_).payload_len(list); }

size_t IVFSQIndexReader::batch_read_end(std::span<const size_t> lists) const {
    return lists_.batch_read_end(*input_, lists, SqPayloadLayout(lists_, d_));
}

// A hit counts only if its offset, code size, count and ID length still match the current table;
// otherwise the entry is dropped and the call reports a miss.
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

// Copies the view into owned data; when a cache exists it also stores any aids this search built
// for the list, moving them out of the scratch.
SharedSqList IVFSQIndexReader::keep(const lists::ListView& view) {
    SharedSqList shared = std::make_shared<const SqListData>(copy_of(view));
    if (cache_) {
        const size_t l = view.list;
        cache_->insert(
            CachedSqList{shared, lists_.offset(l), d_, lists_.count(l), lists_.id_bytes_len(l), take_made_aids(l)});
    }
    return shared;
}

// The reader's list cache as the engine's walk sees it.
class SqCacheHook final : public lists::ListCache {
public:
    explicit SqCacheHook(IVFSQIndexReader& reader) noexcept : reader_(reader) {}
    bool find(size_t list, lists::ListView& view) override {
        const CachedSqList* hit = reader_.cached(list);
        if (hit == nullptr) return false;
        const SqListData& data = *hit->list;
        // Aids are built on first use of a cached non-empty list that has none; they are stored on
        // the entry itself, so later hits reuse them.
        if (!hit->aids && !data.ids.empty()) {
            hit->aids = std::make_shared<const SqListAids>(make_list_aids(
                reader_.list_sqs_[list], reader_.centroid(list), data.codes(), data.ids.size(), reader_.metric_));
        }
        view.ids = data.ids;
        view.codes = data.codes();
        view.side = {};
        view.list = list;
        return true;
    }
    // Offering keeps a cached copy; the shared pointer returned is not needed here.
    void offer(const lists::ListView& view) override { (void)reader_.keep(view); }

private:
    IVFSQIndexReader& reader_;
};

std::vector<SqListData> IVFSQIndexReader::read_inverted_lists(std::span<const size_t> lists) {
    // Each view is copied into an owned SqListData, so the result does not depend on the store's
    // buffers.
    const std::span<const lists::ListView> views = lists_.read_views(*input_, lists, SqPayloadLayout(lists_, d_));
    std::vector<SqListData> out;
    out.reserve(views.size());
    for (const lists::ListView& v : views) out.push_back(copy_of(v));
    return out;
}

std::vector<SharedSqList> IVFSQIndexReader::read_scan_lists(std::span<const size_t> lists) {
    // With a cache, list IDs are range-checked up front with InvalidInput; without one, the read
    // path handles them.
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
    const std::span<const lists::ListView> views = lists_.read_views(*input_, miss_lists, SqPayloadLayout(lists_, d_));
    for (size_t m = 0; m < views.size(); ++m) out[miss_positions[m]] = keep(views[m]);
    return out;
}

void IVFSQIndexReader::read_list_streamed(size_t list, const lists::ChunkConsumer& consumer) {
    lists_.read_streamed(*input_, list, consumer);
}

// ---- Searches --------------------------------------------------------------------------

// What searches reuse from call to call: the scans' scratch and the lone
// query's work.
struct IVFSQIndexReader::Search {
    SqSearchScratch scratch;
    SqScanner::Work single;
    search::ProbeWalkScratch walk;
    cluster::kmeans::CodedScratch probes;
};

// The aids are moved out, leaving an empty slot; with no search state yet, or a list past the
// vector, there are none.
std::shared_ptr<const SqListAids> IVFSQIndexReader::take_made_aids(size_t list) {
    if (!search_) return nullptr;
    std::vector<std::shared_ptr<const SqListAids>>& made = search_->scratch.made_aids;
    return list < made.size() ? std::move(made[list]) : nullptr;
}

IVFSQIndexReader::IVFSQIndexReader() = default;
IVFSQIndexReader::IVFSQIndexReader(IVFSQIndexReader&&) noexcept = default;
IVFSQIndexReader& IVFSQIndexReader::operator=(IVFSQIndexReader&&) noexcept = default;
IVFSQIndexReader::~IVFSQIndexReader() = default;

void IVFSQIndexReader::set_candidate_budget_for_testing(size_t candidates) {
    // Search state is created lazily, here and in every search path.
    if (!search_) search_ = std::make_unique<Search>();
    search_->scratch.candidate_budget = candidates;
}

// One probe walk over the store, using the cache hook only when a cache exists and lone-list
// grouping only for single queries; afterwards the per-search state is trimmed.
void IVFSQIndexReader::walk(std::span<const float> queries, const cluster::kmeans::TopKBatch& probes,
                            size_t probe_start, std::span<kernels::topk::TopKHeap> heaps,
                            const base::row_id_filter::RowIdFilter* filter, bool single) {
    if (!search_) search_ = std::make_unique<Search>();
    const SqPayloadLayout layout(lists_, d_);
    SqCacheHook hook(*this);
    search::ProbeSource src{lists_, *input_, layout};
    src.cache = cache_ ? &hook : nullptr;
    src.stream = true;
    src.lone = single ? search::LoneGroups::FirstListThenTheRest : search::LoneGroups::Never;
    src.scratch = &search_->walk;
    const SqScanner scanner(SqScanLists{centroids_, list_sqs_, d_, metric_}, cache_ ? &*cache_ : nullptr,
                            search_->scratch);
    (void)search::walk_probes<search::DistinctRowHeapPolicy>(src, scanner, queries, d_, probes, probe_start, heaps,
                                                             search_->single, filter);
    SqSearchScratch& sc = search_->scratch;
    // Aids built this walk but not taken by keep() are dropped, so they cannot attach to a later
    // cache insert.
    for (uint32_t list : sc.made_lists) sc.made_aids[list].reset();
    sc.made_lists.clear();
    for (std::shared_ptr<const SqListAids>& aids : sc.group_aids) aids.reset();
    size_t held = 0;
    sc.scans.for_each([&](SqScans& own) { held += own.room.capacity; });
    // When the rooms together hold more than kKeptCandidates candidates, all are released so one
    // large search does not pin that memory.
    if (held > kKeptCandidates) {
        sc.scans.for_each([](SqScans& own) { own.room = CandidateRoom{}; });
    }
}

SearchResult IVFSQIndexReader::search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    // Checks the query length, k and nprobe before the lone path, which only asserts them.
    io::validate_search_inputs(query, 1, d_, k, nprobe);
    return search_lone(query, k, nprobe, filter);
}

SearchResult IVFSQIndexReader::search_lone(std::span<const float> query, size_t k, size_t nprobe,
                                           const base::row_id_filter::RowIdFilter* filter) {
    TD_ASSERT(query.size() == d_ && k > 0 && nprobe > 0, "IVF-SQ lone search arguments were not checked");
    // Cosine queries are normalised here, as rows were when the index was built.
    const std::vector<float> q = kernels::distance::preprocess_vectors(query, 1, d_, metric_);
    cluster::kmeans::TopKBatch probes;
    if (!search_) search_ = std::make_unique<Search>();
    // The nprobe nearest lists come from the coded centroids, reusing the search's probe scratch.
    cluster::kmeans::TopK one =
        cluster::kmeans::find_topk_coded(coded_, q, centroids_, nlist_, d_, nprobe, search_->probes);
    probes.lists.push_back(std::move(one.lists));
    probes.distances.push_back(std::move(one.distances));
    kernels::topk::TopKHeap heap(k);
    walk(q, probes, 0, std::span<kernels::topk::TopKHeap>(&heap, 1), filter, true);
    // Pads the heap's results out to k entries.
    return search::padded_results(std::move(heap), k);
}

SearchResult IVFSQIndexReader::search_batch_range(std::span<const float> queries, size_t nq, size_t k,
                                                  size_t probe_start, size_t probe_end,
                                                  std::span<const int64_t> seed_ids,
                                                  std::span<const float> seed_distances,
                                                  const base::row_id_filter::RowIdFilter* filter) {
    return search_batch_ivfsq_reader_filter_range(*this, queries, nq, k, probe_start, probe_end, seed_ids,
                                                  seed_distances, filter);
}

SearchResult search_batch_ivfsq_reader_filter_range(IVFSQIndexReader& reader, std::span<const float> queries, size_t nq,
                                                    size_t k, size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances,
                                                    const base::row_id_filter::RowIdFilter* filter) {
    const size_t d = reader.d_;
    io::validate_search_inputs(queries, nq, d, k, {probe_start, probe_end}, seed_ids, seed_distances,
                               io::ZeroProbeEnd::ZeroNprobe);
    // Either seed span being non-empty counts as a seeded search.
    const bool seeded = !seed_ids.empty() || !seed_distances.empty();
    // One unseeded query starting at probe 0 takes the lone path, with `probe_end` as its nprobe.
    if (nq == 1 && probe_start == 0 && !seeded) return reader.search_lone(queries, k, probe_end, filter);

    const std::vector<float> q = kernels::distance::preprocess_vectors(queries, nq, d, reader.metric_);
    // Probes are ranked up to `probe_end`; the walk skips the first `probe_start` of them.
    const cluster::kmeans::TopKBatch probes =
        cluster::kmeans::find_topk_batch_coded(reader.coded_, q, nq, reader.centroids_, reader.nlist_, d, probe_end);
    std::vector<kernels::topk::TopKHeap> heaps;
    heaps.reserve(nq);
    for (size_t i = 0; i < nq; ++i) heaps.emplace_back(k);
    // Seeds go into the heaps before any list is scanned.
    search::seed_heaps(heaps, seed_ids, seed_distances, k);
    reader.walk(q, probes, probe_start, heaps, filter, false);
    return search::padded_batch_results(heaps, k);
}

}  // namespace tavren::ivf::sq
