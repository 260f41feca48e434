/*
 * Opens an IVF-FLAT index from its 64 header bytes and serves list reads and searches over it. The
 * header is checked up front, while the centroids and offset table are read only on the first
 * ensure_loaded. Each list read and each search calls ensure_loaded first. The shared ListStore
 * and search engine do the I/O and the ranking; this file reinterprets their byte payloads as f32
 * rows. The views it returns, and the search scratch, live in buffers the reader keeps and reuses
 * across calls.
 */
#include "ivf/flat/reader.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/value_limits.hpp"
#include "ivf/flat/format.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::flat {

// Each row is d f32 values, so d = 128 gives 512 row bytes; d is widened to 64 bits before
// multiplying so the product cannot wrap a 32-bit size_t.
lists::ListFormat flat_list_format(size_t d, float value_limit) {
    lists::ListFormat f{"IVF-FLAT", static_cast<uint64_t>(d) * 4, 4};
    f.value_limit = value_limit;
    return f;
}

// ---- Read buffers ----------------------------------------------------------------

AlignedFlatPayload::AlignedFlatPayload(uint64_t total_len, uint64_t prefix_len, uint64_t row_bytes)
    : lists::AlignedPayload(total_len, prefix_len, row_bytes, flat_list_format(1, 0.0f)) {}

// vectors() yields row_bytes / 4 floats, that is ids.size() * d values, which scan_flat_rows
// checks against the ID count.
void scan_flat_list(std::span<const float> query, const FlatListData& list, size_t d, uint32_t metric,
                    const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap) {
    scan_flat_rows(query, list.ids, list.rows.vectors(), d, metric, filter, heap);
}

// Both overloads forward to the shared merge; the heap keeps whatever the merge accepts.
void merge_flat_results(ReaderTopKHeap& heap, kernels::topk::PartialResult partial) {
    search::merge_partial(heap, partial);
}

void merge_flat_results(ReaderTopKHeap& heap, std::span<const kernels::topk::ScoredRow> partial) {
    search::merge_partial(heap, partial);
}

void seed_flat_heaps(std::span<ReaderTopKHeap> heaps, std::span<const int64_t> seed_ids,
                     std::span<const float> seed_distances, size_t k) {
    search::seed_heaps(heaps, seed_ids, seed_distances, k);
}

// The heap is taken by value and moved, so the caller's heap is consumed.
SearchResult padded_flat_results(ReaderTopKHeap heap, size_t k) { return search::padded_results(std::move(heap), k); }

// ---- Reader ------------------------------------------------------------------------

IVFFlatIndexReader::IVFFlatIndexReader() = default;
IVFFlatIndexReader::IVFFlatIndexReader(IVFFlatIndexReader&&) noexcept = default;
IVFFlatIndexReader& IVFFlatIndexReader::operator=(IVFFlatIndexReader&&) noexcept = default;
IVFFlatIndexReader::~IVFFlatIndexReader() = default;

// Checks run in order and the first failure throws, so a bad magic is reported before a bad
// version, dimension or flag.
IVFFlatIndexReader IVFFlatIndexReader::open_with_header(std::unique_ptr<base::io::SeekRead> input,
                                                        std::span<const uint8_t, 64> header) {
    TD_ASSERT(input != nullptr, "IVF-FLAT reader needs an input");
    const Header h = Header::decode_from(header);
    if (h.magic != kMagic) invalid_data("Invalid IVFFLAT magic: 0x{:08X}", h.magic);
    if (h.version != kVersion) invalid_data("Unsupported IVFFLAT version: {}", h.version);
    io::validate_positive_i32(h.dimension, "d");
    io::validate_positive_i32(h.nlist, "nlist");
    // Only metric codes 0, 1 and 2 are accepted.
    if (h.metric > 2) invalid_data("Unknown metric type: {}", h.metric);
    io::validate_reserved_zero(header.subspan(kReservedAt, kReservedBytes), "IVFFLAT");
    // Any bit other than kFlagDeltaIds is refused first; after that, flags can only be 0 or that
    // bit, so a zero value here means the required delta-ID flag is missing.
    if ((h.flags & ~kFlagDeltaIds) != 0) {
        invalid_data("Unsupported IVFFLAT flags: 0x{:08X}", h.flags & ~kFlagDeltaIds);
    }
    if (h.flags == 0) invalid_data("IVFFLAT v1 requires delta IDs");

    IVFFlatIndexReader reader;
    reader.input_ = std::move(input);
    reader.d_ = static_cast<size_t>(h.dimension);
    reader.nlist_ = static_cast<size_t>(h.nlist);
    reader.total_ = h.total;
    reader.metric_ = h.metric;
    // Rows beyond the stored limit would overflow a distance. The centroids
    // only choose lists: a probe distance that overflows ranks its list
    // last, as an infinite centroid does, and no result is computed from it.
    reader.value_limit_ = base::value_limits::for_index(reader.d_, reader.metric_).stored;
    // The store is built with the row format now, but its offset table arrives only in
    // load_metadata.
    reader.lists_ = lists::ListStore(flat_list_format(reader.d_, reader.value_limit_), reader.nlist_);
    return reader;
}

void IVFFlatIndexReader::ensure_loaded() {
    // loaded_ becomes true only after every step of load_metadata succeeds, so a throw leaves the
    // reader unloaded and the next call retries the whole load.
    if (loaded_) return;
    load_metadata();
}

void IVFFlatIndexReader::load_metadata() {
    // The load is bounded by the store's current budgets, so lowering them through
    // set_read_budgets_for_testing before the first use also constrains the metadata read.
    lists::Metadata m = lists::load_metadata(*input_, kHeaderBytes, nlist_, d_, total_, lists_.budgets(), "IVF-FLAT");
    centroids_ = std::move(m.centroids);
    // The 8-bit centroid copy is derived once here; view() passes it to probe selection only while
    // coded_probes_ is on.
    coded_ = cluster::kmeans::code_centroids(centroids_, nlist_, d_);
    lists_.set_table(std::move(m.table));
    // Set last, after the centroids, codes and table are all in place.
    loaded_ = true;
}

void IVFFlatIndexReader::set_read_budgets_for_testing(const lists::ReadBudgets& budgets) {
    lists_.set_budgets(budgets);
}

// Neither this accessor nor the next two loads the metadata, so the caller must have loaded the
// reader.
int32_t IVFFlatIndexReader::list_count(size_t list) const { return lists_.count(list); }

uint64_t IVFFlatIndexReader::list_payload_len(size_t list) const { return lists_.payload_len(list); }

size_t IVFFlatIndexReader::batch_read_end(std::span<const size_t> lists) const {
    return lists_.batch_read_end(*input_, lists);
}

std::vector<FlatListData> IVFFlatIndexReader::read_inverted_lists(std::span<const size_t> lists) {
    ensure_loaded();
    std::vector<lists::ListData> read = lists_.read_lists(*input_, lists);
    std::vector<FlatListData> out(read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        out[i].ids = std::move(read[i].ids);
        // The payload buffer is moved rather than copied, so each row block keeps the alignment
        // the store gave it.
        out[i].rows = AlignedFlatPayload(std::move(read[i].codes));
        out[i].list = read[i].list;
    }
    return out;
}

std::span<const FlatListView> IVFFlatIndexReader::read_inverted_list_views(std::span<const size_t> lists) {
    ensure_loaded();
    const std::span<const lists::ListView> views = lists_.read_views(*input_, lists);
    // resize keeps the existing capacity, so repeated batched reads of similar size reuse the same
    // vector; the earlier views become invalid.
    flat_views_.resize(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
        const std::span<const uint8_t> codes = views[i].codes;
        // The codes are reinterpreted in place as codes.size() / 4 floats, which relies on the
        // store placing f32 codes on a 4-byte boundary.
        flat_views_[i] = FlatListView{
            views[i].ids, std::span<const float>(reinterpret_cast<const float*>(codes.data()), codes.size() / 4),
            views[i].list};
    }
    return flat_views_;
}

void IVFFlatIndexReader::read_list_streamed(size_t list, const ChunkConsumer& consumer) {
    ensure_loaded();
    // The chunk spans point into the store's scratch, so the consumer may use them only during its
    // own call.
    lists_.read_streamed(*input_, list, [&](std::span<const int64_t> ids, std::span<const uint8_t> codes) {
        consumer(ids, std::span<const float>(reinterpret_cast<const float*>(codes.data()), codes.size() / 4));
    });
}

size_t IVFFlatIndexReader::scratch_bytes() const noexcept {
    // Capacities are counted rather than sizes, because memory kept from earlier calls stays
    // allocated.
    size_t n = lists_.scratch_bytes() + flat_views_.capacity() * sizeof(FlatListView);
    if (search_scratch_) n += search_scratch_->bytes();
    return n;
}

search::ReaderView IVFFlatIndexReader::view() {
    // The scratch is created on the first search, so scratch_bytes counts it only from then on.
    if (!search_scratch_) search_scratch_ = std::make_unique<search::SearchScratch>();
    search::ReaderView v{lists_, *input_, *search_scratch_, centroids_, d_, nlist_, metric_};
    // When the coded copy is left out, probe selection falls back to the exact centroids.
    if (coded_probes_) v.coded = &coded_;
    return v;
}

// ---- Searches ------------------------------------------------------------------------

SearchResult IVFFlatIndexReader::search_with_filter(std::span<const float> query, size_t k, size_t nprobe,
                                                    const base::row_id_filter::RowIdFilter* filter) {
    // Loading comes first, so a corrupt file is reported before any argument error.
    ensure_loaded();
    io::validate_search_inputs(query, d_, k, nprobe);
    return search::search_one(view(), scanner(), query, k, nprobe, filter);
}

SearchResult IVFFlatIndexReader::search_batch_range(std::span<const float> queries, size_t nq, size_t k,
                                                    size_t probe_start, size_t probe_end,
                                                    std::span<const int64_t> seed_ids,
                                                    std::span<const float> seed_distances,
                                                    const base::row_id_filter::RowIdFilter* filter) {
    ensure_loaded();
    // With io::ZeroProbeEnd::EmptyRange, an empty probe range is refused as such.
    io::validate_search_inputs(queries, nq, d_, k, {probe_start, probe_end}, seed_ids, seed_distances,
                               io::ZeroProbeEnd::EmptyRange);
    return search::search_batch(view(), scanner(), queries, nq, k, probe_start, probe_end, seed_ids, seed_distances,
                                filter);
}

SearchResult search_batch_ivfflat_reader_filter_range(IVFFlatIndexReader& reader, std::span<const float> queries,
                                                      size_t nq, size_t k, size_t probe_start, size_t probe_end,
                                                      std::span<const int64_t> seed_ids,
                                                      std::span<const float> seed_distances,
                                                      const base::row_id_filter::RowIdFilter* filter) {
    // A thin free-function entry point that forwards everything to the member function.
    return reader.search_batch_range(queries, nq, k, probe_start, probe_end, seed_ids, seed_distances, filter);
}

}  // namespace tavren::ivf::flat
