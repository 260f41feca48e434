// Reader exports: open, metadata, read plan, optimize, the ten searches,
// warm-up, calibration and free. Each fallible export runs under
// ffi::guarded; the C layer's own checks report fixed texts, the facade's
// errors carry the export's prefix.
//
// Result buffers: the expected pair count (top_k, or nq x top_k) is known
// before searching, so the host's capacity and output pointers are checked
// first. A garbage top_k therefore fails on the host's capacity before the
// library reserves anything for it, and a failed search writes nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/search_result.hpp"
#include "facade/index_reader.hpp"
#include "frame.hpp"
#include "host_io.hpp"
#include "options/read_options.hpp"
#include "options/search_params.hpp"
#include "reader_exports.hpp"
#include "tavren_dadiza.h"

// The object behind the opaque reader handle.
struct TavrenDadizaReaderHandle {
    // The reader is held by value, so the handle owns it, and tavren_dadiza_reader_free destroys
    // both together.
    tavren::facade::index_reader::VectorIndexReader reader;
};

namespace tavren::ffi {
namespace {

// Bytes of FfiSearchParamsEx that carry fields, and the least a host must fill.
constexpr uint64_t kSearchParamsExFullSize = 56;
// Records shorter than this are refused. The three fields from offset 32 on are optional, and each
// is read only when struct_size reaches its end.
constexpr uint64_t kSearchParamsExMinSize = 32;
// These offsets are what the struct_size thresholds below rely on: 40 covers the 8-byte expansion
// factor, 44 the 4-byte reuse mode, and 56 the 8-byte reuse max bytes.
static_assert(sizeof(FfiSearchParamsEx) == kSearchParamsExFullSize);
static_assert(offsetof(FfiSearchParamsEx, max_initial_filter_expansion_factor) == 32);
static_assert(offsetof(FfiSearchParamsEx, ivfpq_table_reuse_mode) == 40);
static_assert(offsetof(FfiSearchParamsEx, ivfpq_table_reuse_max_bytes) == 48);

// Serves both const and non-const exports; a const handle yields a const reader. A NULL handle
// fails with the fixed text before the caller's later checks run.
template <class Handle>  // [const] TavrenDadizaReaderHandle
auto& reader_of(Handle* handle) {
    if (handle == nullptr) check_failed("null reader handle");
    return handle->reader;
}

// top_k, width type and width as every record carries them.
options::search_params::VectorSearchParams base_params(uint64_t top_k, uint32_t width_type, uint64_t width) {
    // Accepts either explicit width type with any width, or the automatic type with width 0.
    // Automatic with width 64 fails on the width. A type matching none of the three constants
    // fails with its number in the text. top_k is not examined at this layer.
    if (width_type != options::search_params::kWidthIvfNprobe &&
        width_type != options::search_params::kWidthDiskAnnLSearch) {
        if (width_type != options::search_params::kWidthAutomatic)
            check_failed(fmt::format("invalid search width type: {}", width_type));
        if (width != 0) check_failed("automatic search width must have width=0");
    }
    options::search_params::VectorSearchParams p;
    p.top_k = top_k;
    p.width_type = width_type;
    p.width = width;
    return p;
}

// Values from 0 up to Auto's numeric value pass and are cast directly, so this relies on the
// enum's values running contiguously from 0 to Auto.
options::search_params::IvfPqBatchTableReuseMode reuse_mode(uint32_t mode) {
    if (mode > static_cast<uint32_t>(options::search_params::IvfPqBatchTableReuseMode::Auto)) {
        check_failed(fmt::format("invalid IVF-PQ batch table reuse mode: {}", mode));
    }
    return static_cast<options::search_params::IvfPqBatchTableReuseMode>(mode);
}

// Zero is refused. Any positive value passes unchanged, with no upper bound at this layer.
uint64_t reuse_max_bytes(uint64_t bytes) {
    if (bytes == 0) check_failed("IVF-PQ batch table reuse max bytes must be positive");
    return bytes;
}

}  // namespace

// The plain record carries only the three base fields, so every other search setting keeps
// VectorSearchParams' default.
options::search_params::VectorSearchParams search_params_from_ffi(const FfiSearchParams& params) {
    return base_params(params.top_k, params.width_type, params.width);
}

options::search_params::VectorSearchParams search_params_ex_from_ffi(const FfiSearchParamsEx* params) {
    if (params == nullptr) check_failed("search params pointer is null");
    uint64_t struct_size;
    // Only the leading 8 bytes are read before struct_size is known, because the host's record may
    // be shorter than FfiSearchParamsEx.
    std::memcpy(&struct_size, params, sizeof struct_size);
    if (struct_size < kSearchParamsExMinSize) {
        check_failed(fmt::format("search params struct size {} is smaller than required {}", struct_size,
                                 kSearchParamsExMinSize));
    }
    // Only the bytes the host says it filled are read; an older, shorter
    // record may end right after them.
    FfiSearchParamsEx record;
    // Zeroing first leaves every byte the host did not supply at 0. With struct_size 44, bytes 0
    // to 43 are copied and ivfpq_table_reuse_max_bytes is neither read nor applied. A struct_size
    // above 56 copies only 56 bytes.
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, params, static_cast<size_t>(std::min(struct_size, kSearchParamsExFullSize)));
    options::search_params::VectorSearchParams p = base_params(record.top_k, record.width_type, record.width);
    // A zero expansion factor, or a record too short to hold one, keeps the default rather than
    // setting 0.
    if (struct_size >= 40 && record.max_initial_filter_expansion_factor != 0) {
        p.max_initial_filter_expansion_factor = record.max_initial_filter_expansion_factor;
    }
    // Once covered, the mode is always validated and applied, unlike the expansion factor, where 0
    // means keep the default.
    if (struct_size >= 44) p.ivfpq_table_reuse_mode = reuse_mode(record.ivfpq_table_reuse_mode);
    // Once covered, a 0 here fails, so a host that extends its record to 56 bytes must fill this
    // field.
    if (struct_size >= 56) p.ivfpq_table_reuse_max_bytes = reuse_max_bytes(record.ivfpq_table_reuse_max_bytes);
    return p;
}

// The V2 record always carries both reuse fields, so both are always validated, and a zero
// max-bytes value fails.
options::search_params::VectorSearchParams search_params_v2_from_ffi(const FfiSearchParamsV2& params) {
    options::search_params::VectorSearchParams p = base_params(params.top_k, params.width_type, params.width);
    p.ivfpq_table_reuse_mode = reuse_mode(params.ivfpq_table_reuse_mode);
    p.ivfpq_table_reuse_max_bytes = reuse_max_bytes(params.ivfpq_table_reuse_max_bytes);
    return p;
}

namespace {

// The host's result arrays for `expected` pairs: capacity first, then the two
// pointers (not examined when nothing is expected).
void check_result_buffers(const int64_t* out_ids, const float* out_distances, size_t out_capacity, uint64_t expected) {
    // For example, nq 4 with top_k 10 needs a capacity of at least 40. Capacity 39 fails naming 39
    // and 40, even when both pointers are NULL.
    if (out_capacity < expected) {
        check_failed(fmt::format("result buffers length {} is smaller than required {}", out_capacity, expected));
    }
    if (expected != 0) {
        require_pointer(out_ids, "out_ids");
        require_pointer(out_distances, "out_distances");
    }
}

}  // namespace

void copy_search_result(const SearchResult& result, int64_t* out_ids, float* out_distances, size_t out_capacity,
                        uint64_t expected) {
    // The library's result must hold exactly expected ids and expected distances. A mismatch fails
    // before anything is written, so the host's buffers are either fully written or untouched.
    if (result.ids.size() != expected || result.distances.size() != expected) {
        check_failed(fmt::format("native result length mismatch: ids={}, distances={}, expected={}", result.ids.size(),
                                 result.distances.size(), expected));
    }
    // Repeated here so this function enforces its own preconditions for any caller, not only for
    // the search helpers that already checked before searching.
    check_result_buffers(out_ids, out_distances, out_capacity, expected);
    // With no pairs, neither pointer is touched, since both may be NULL.
    if (expected == 0) return;
    // Exactly expected elements go into each array. Any host capacity beyond that is left as it
    // was.
    std::memcpy(out_ids, result.ids.data(), static_cast<size_t>(expected) * sizeof(int64_t));
    std::memcpy(out_distances, result.distances.data(), static_cast<size_t>(expected) * sizeof(float));
}

namespace {

using FilterArg = std::optional<std::span<const uint8_t>>;

// The filter bytes of a filtered export: NULL is refused only with a non-zero
// length; a length of 0 is an empty byte sequence whatever the pointer.
std::span<const uint8_t> filter_bytes(const uint8_t* roaring_filter, size_t roaring_filter_len) {
    return input_array(roaring_filter, roaring_filter_len, "roaring_filter");
}

// Steps run in this order: handle, query, filter, parameters, result buffers, search, copy. Every
// C-layer check precedes the search, so the first bad argument in that order names the error, and
// a failed export never writes the host's buffers. Only the search call itself carries the
// export's prefix.
template <class Convert>
int single_search(TavrenDadizaReaderHandle* handle, const float* query, Convert&& convert, const uint8_t* filter,
                  size_t filter_len, bool filtered, int64_t* out_ids, float* out_distances, size_t out_capacity,
                  fmt::format_string<const std::string&> prefix) {
    facade::index_reader::VectorIndexReader& reader = reader_of(handle);
    const uint64_t dimension = reader.dimension();
    // The length comes from the index, not from the host, so the host must supply exactly
    // dimension floats behind query.
    const std::span<const float> q = input_array(query, dimension, "query");
    FilterArg bytes;
    // Once filtered is set, the optional is engaged even with an empty span. A zero-length filter
    // therefore runs the filtered search with no bytes, not the plain search.
    if (filtered) bytes = filter_bytes(filter, filter_len);
    // Parameters are converted only after the query and filter checks, so a bad parameter record
    // is reported after those.
    const options::search_params::VectorSearchParams params = convert();
    const uint64_t expected = params.top_k;
    // One query expects top_k pairs; top_k 10 needs an out_capacity of at least 10.
    check_result_buffers(out_ids, out_distances, out_capacity, expected);
    // Facade errors become the export's prefix applied to the message, such as "search: ...". The
    // C-layer failures above keep their bare texts.
    SearchResult result = prefixed(prefix, [&] {
        return bytes ? reader.search_with_roaring_filter(q, params, *bytes) : reader.search(q, params);
    });
    copy_search_result(result, out_ids, out_distances, out_capacity, expected);
    return 0;
}

// Follows the same order as single_search, with two overflow-checked products: nq times dimension
// floats for the queries, and nq times top_k pairs for the results.
template <class Convert>
int batch_search(TavrenDadizaReaderHandle* handle, const float* queries, size_t nq, Convert&& convert,
                 const uint8_t* filter, size_t filter_len, bool filtered, int64_t* out_ids, float* out_distances,
                 size_t out_capacity, fmt::format_string<const std::string&> prefix) {
    facade::index_reader::VectorIndexReader& reader = reader_of(handle);
    // For example, nq 1000 and dimension 128 give 128000 floats (512000 bytes). A product past 64
    // bits, or past PTRDIFF_MAX bytes, fails with "queries length overflow". nq 0 gives 0 and lets
    // queries be NULL.
    const uint64_t values = checked_length(nq, reader.dimension(), "queries", sizeof(float));
    const std::span<const float> qs = input_array(queries, values, "queries");
    FilterArg bytes;
    if (filtered) bytes = filter_bytes(filter, filter_len);
    const options::search_params::VectorSearchParams params = convert();
    // nq 10 with top_k 100 expects 1000 pairs. A product that cannot be counted fails with "batch
    // result length overflow" before the capacity check.
    const uint64_t expected = checked_length(nq, params.top_k, "batch result");
    check_result_buffers(out_ids, out_distances, out_capacity, expected);
    SearchResult result = prefixed(prefix, [&] {
        // The queries are passed as one flat span of nq times dimension floats, together with nq.
        return bytes ? reader.search_batch_with_roaring_filter(qs, nq, params, *bytes)
                     : reader.search_batch(qs, nq, params);
    });
    copy_search_result(result, out_ids, out_distances, out_capacity, expected);
    return 0;
}

// Builds the reader from a copy of the host's record and moves it into a new handle, which the
// host owns until tavren_dadiza_reader_free. If new throws, guarded reports the allocation text
// and the export returns NULL, while the opened reader is destroyed during unwinding.
TavrenDadizaReaderHandle* open_reader(const ::FfiInputFile& input, uint64_t memory_budget_bytes) {
    options::read_options::VectorIndexReaderOptions options;
    options.memory_budget_bytes = memory_budget_bytes;
    options.explicit_cache_budgets.reset();  // every cache budget comes from the memory budget
    // The record is not checked here: a NULL callback surfaces from the first read.
    facade::index_reader::VectorIndexReader reader = prefixed("open reader: {}", [&] {
        // Facade failures while opening, including a failing host read callback, are reported as
        // "open reader: " followed by the message.
        return facade::index_reader::VectorIndexReader::open_with_options(std::make_unique<HostInputFile>(input),
                                                                          options);
    });
    return new TavrenDadizaReaderHandle{std::move(reader)};
}

}  // namespace
}  // namespace tavren::ffi

extern "C" {

// Uses the library's default memory budget and otherwise matches the _with_options export: NULL on
// failure, with the text available from tavren_dadiza_last_error.
TAVREN_DADIZA_API TavrenDadizaReaderHandle* tavren_dadiza_reader_open(FfiInputFile input) {
    return tavren::ffi::guarded(nullptr, [&] {
        return tavren::ffi::open_reader(input, tavren::options::read_options::kDefaultReaderMemoryBudget);
    });
}

TAVREN_DADIZA_API TavrenDadizaReaderHandle* tavren_dadiza_reader_open_with_options(FfiInputFile input,
                                                                                   uint64_t memory_budget_bytes) {
    return tavren::ffi::guarded(nullptr, [&] { return tavren::ffi::open_reader(input, memory_budget_bytes); });
}

// Not guarded and cannot fail, since deleting NULL does nothing. The handle must not be used or
// freed again afterwards.
TAVREN_DADIZA_API void tavren_dadiza_reader_free(TavrenDadizaReaderHandle* reader) { delete reader; }

TAVREN_DADIZA_API int tavren_dadiza_reader_metadata(const TavrenDadizaReaderHandle* reader, FfiIndexMetadata* out) {
    return tavren::ffi::guarded(-1, [&] {
        // The out pointer is checked before the handle, so when both are NULL the text is "out
        // pointer is null".
        FfiIndexMetadata& record = tavren::ffi::out_pointer(out);
        const tavren::facade::index_reader::VectorIndexMetadata m = tavren::ffi::reader_of(reader).metadata();
        // Field by field: the host's padding bytes are left as they are.
        record.index_type = m.index_type;
        record.dimension = m.dimension;
        record.nlist = m.nlist;
        record.metric = m.metric;
        record.vector_count = m.vector_count;
        // Absent optional fields are written as 0, and the three DiskANN fields are 0 for an index
        // without DiskANN settings, so the record is always fully set on success.
        record.pq_m = m.pq_m.value_or(0);
        record.code_bits = m.code_bits.value_or(0);
        record.rq_bits = m.rq_bits.value_or(0);
        record.diskann_max_degree = m.diskann ? m.diskann->max_degree : 0;
        record.diskann_build_list_size = m.diskann ? m.diskann->build_list_size : 0;
        record.diskann_alpha = m.diskann ? m.diskann->alpha : 0.0f;
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_read_plan(const TavrenDadizaReaderHandle* reader, FfiReadPlan* out) {
    return tavren::ffi::guarded(-1, [&] {
        FfiReadPlan& record = tavren::ffi::out_pointer(out);
        const std::optional<tavren::facade::index_reader::DiskAnnReadReport> report =
            tavren::ffi::reader_of(reader).diskann_read_report();
        // The record is left untouched when the index has no DiskANN read report.
        if (!report) tavren::ffi::check_failed("read plan is only available for DiskANN");
        record.latency_ns = report->latency_ns;
        record.window_bytes = report->plan.window_bytes;
        record.max_ranges_per_call = report->max_ranges_per_call;
        record.beam_width = report->plan.beam_width;
        record.ranges_per_read = report->plan.ranges_per_read;
        record.preloaded_adjacency_bytes = report->preloaded_adjacency_bytes;
        record.adjacency_cache_bytes = report->adjacency_cache_bytes;
        record.vector_cache_bytes = report->vector_cache_bytes;
        record.memory_budget_bytes = report->memory_budget_bytes;
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_optimize_for_search(TavrenDadizaReaderHandle* reader) {
    return tavren::ffi::guarded(-1, [&] {
        tavren::facade::index_reader::VectorIndexReader& r = tavren::ffi::reader_of(reader);
        // The body returns nothing. prefixed passes that through, and the export reports 0 only
        // when the facade call did not throw.
        tavren::ffi::prefixed("optimize_for_search: {}", [&] { r.optimize_for_search(); });
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search(TavrenDadizaReaderHandle* reader, const float* query,
                                                  FfiSearchParams params, int64_t* out_ids, float* out_distances,
                                                  size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        // The params record is captured by reference and converted inside single_search, after the
        // handle, query and filter checks.
        return tavren::ffi::single_search(
            reader, query, [&] { return tavren::ffi::search_params_from_ffi(params); }, nullptr, 0, false, out_ids,
            out_distances, out_capacity, "search: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_ex(TavrenDadizaReaderHandle* reader, const float* query,
                                                     const FfiSearchParamsEx* params, int64_t* out_ids,
                                                     float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        // A NULL params pointer is found only when the converter runs, so a NULL handle, query or
        // filter is reported first.
        return tavren::ffi::single_search(
            reader, query, [&] { return tavren::ffi::search_params_ex_from_ffi(params); }, nullptr, 0, false, out_ids,
            out_distances, out_capacity, "search: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_with_roaring_filter(TavrenDadizaReaderHandle* reader,
                                                                      const float* query, FfiSearchParams params,
                                                                      const uint8_t* roaring_filter,
                                                                      size_t roaring_filter_len, int64_t* out_ids,
                                                                      float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        // filtered is true here, so even a zero-length filter takes the filtered search path. This
        // shares its prefix with the _ex variant.
        return tavren::ffi::single_search(
            reader, query, [&] { return tavren::ffi::search_params_from_ffi(params); }, roaring_filter,
            roaring_filter_len, true, out_ids, out_distances, out_capacity, "search_with_roaring_filter: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_with_roaring_filter_ex(TavrenDadizaReaderHandle* reader,
                                                                         const float* query,
                                                                         const FfiSearchParamsEx* params,
                                                                         const uint8_t* roaring_filter,
                                                                         size_t roaring_filter_len, int64_t* out_ids,
                                                                         float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        return tavren::ffi::single_search(
            reader, query, [&] { return tavren::ffi::search_params_ex_from_ffi(params); }, roaring_filter,
            roaring_filter_len, true, out_ids, out_distances, out_capacity, "search_with_roaring_filter: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch(TavrenDadizaReaderHandle* reader, const float* queries,
                                                        size_t nq, FfiSearchParams params, int64_t* out_ids,
                                                        float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        // Passes nullptr, 0 and filtered false, so the plain batch search runs without any filter
        // argument.
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_from_ffi(params); }, nullptr, 0, false,
            out_ids, out_distances, out_capacity, "search_batch: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch_ex(TavrenDadizaReaderHandle* reader, const float* queries,
                                                           size_t nq, const FfiSearchParamsEx* params, int64_t* out_ids,
                                                           float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_ex_from_ffi(params); }, nullptr, 0, false,
            out_ids, out_distances, out_capacity, "search_batch: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch_v2(TavrenDadizaReaderHandle* reader, const float* queries,
                                                           size_t nq, FfiSearchParamsV2 params, int64_t* out_ids,
                                                           float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        // The V2 converter always validates both reuse fields, whereas in the _ex record they
        // depend on struct_size.
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_v2_from_ffi(params); }, nullptr, 0, false,
            out_ids, out_distances, out_capacity, "search_batch: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch_with_roaring_filter(TavrenDadizaReaderHandle* reader,
                                                                            const float* queries, size_t nq,
                                                                            FfiSearchParams params,
                                                                            const uint8_t* roaring_filter,
                                                                            size_t roaring_filter_len, int64_t* out_ids,
                                                                            float* out_distances, size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_from_ffi(params); }, roaring_filter,
            roaring_filter_len, true, out_ids, out_distances, out_capacity, "search_batch_with_roaring_filter: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch_with_roaring_filter_ex(
    TavrenDadizaReaderHandle* reader, const float* queries, size_t nq, const FfiSearchParamsEx* params,
    const uint8_t* roaring_filter, size_t roaring_filter_len, int64_t* out_ids, float* out_distances,
    size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_ex_from_ffi(params); }, roaring_filter,
            roaring_filter_len, true, out_ids, out_distances, out_capacity, "search_batch_with_roaring_filter: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_search_batch_with_roaring_filter_v2(
    TavrenDadizaReaderHandle* reader, const float* queries, size_t nq, FfiSearchParamsV2 params,
    const uint8_t* roaring_filter, size_t roaring_filter_len, int64_t* out_ids, float* out_distances,
    size_t out_capacity) {
    return tavren::ffi::guarded(-1, [&] {
        return tavren::ffi::batch_search(
            reader, queries, nq, [&] { return tavren::ffi::search_params_v2_from_ffi(params); }, roaring_filter,
            roaring_filter_len, true, out_ids, out_distances, out_capacity, "search_batch_with_roaring_filter: {}");
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_warmup_queries(TavrenDadizaReaderHandle* reader, const float* queries,
                                                          size_t nq, size_t l_search) {
    return tavren::ffi::guarded(-1, [&] {
        tavren::facade::index_reader::VectorIndexReader& r = tavren::ffi::reader_of(reader);
        // Uses the same overflow-checked nq times dimension count as batch search, so nq 0 lets
        // queries be NULL. l_search is passed to the facade unchecked.
        const uint64_t values = tavren::ffi::checked_length(nq, r.dimension(), "warmup queries", sizeof(float));
        const std::span<const float> qs = tavren::ffi::input_array(queries, values, "warmup queries");
        tavren::ffi::prefixed("warmup_queries: {}", [&] { r.warmup_queries(qs, nq, l_search); });
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_reader_calibrate_search_width(TavrenDadizaReaderHandle* reader,
                                                                  const float* queries, size_t nq, size_t top_k,
                                                                  uint64_t* out_l_search) {
    return tavren::ffi::guarded(-1, [&] {
        // The output pointer is checked before the handle. *out is written only after calibration
        // succeeds, so on any failure the host's value is unchanged.
        uint64_t* out = tavren::ffi::require_pointer(out_l_search, "out_l_search");
        tavren::facade::index_reader::VectorIndexReader& r = tavren::ffi::reader_of(reader);
        const uint64_t values = tavren::ffi::checked_length(nq, r.dimension(), "calibration queries", sizeof(float));
        const std::span<const float> qs = tavren::ffi::input_array(queries, values, "calibration queries");
        // top_k is forwarded unchecked. Facade errors are reported as "calibrate_search_width: "
        // followed by the message.
        const uint64_t l_search = tavren::ffi::prefixed("calibrate_search_width: {}",
                                                        [&] { return r.calibrate_search_width(qs, nq, top_k); });
        *out = l_search;
        return 0;
    });
}

}  // extern "C"
