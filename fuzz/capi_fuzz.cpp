// The C interface from arbitrary bytes, driven as a host drives it: a file
// opened with tavren_dadiza_reader_open_with_options over an in-memory host
// with fuzzed read hints and memory budget, then metadata, the read plan,
// optimize_for_search, warm-up and calibration, and one single and one batch
// search, each in any of its forms (plain, _ex, _v2, with a Roaring filter),
// with fuzzed top_k, width type and width, parameter records (an Ex record of
// any size, allocated exactly that large), filter bytes, output capacity and
// output pointers. Only the exported tavren_dadiza_* functions are called.
//
// Input: the control block and filter segment of capi_fuzz_input.hpp, then
// the file. Every call must keep the C contract: 0 with its outputs written,
// or -1 with a non-empty last-error text, either the export's prefix around a
// lower failure or one of the C layer's own texts, and its outputs untouched;
// a success leaves the last error as it was. A "native panic: " text is a
// finding, except the IVF-PQ result heap's NaN assertion on an IVF-PQ file
// (a search whose heap took a NaN distance fails that way by contract). A
// successful search gives exactly top_k pairs per query, none NaN, ascending,
// the padding (-1, f32::MAX) only after the real pairs, rows of the filter
// only (when the filter was built here) and, on files of at most
// kEnumerateRows rows, only row IDs that one search asking for every row
// returned with no padding (IVF: every list probed; DiskANN: unfiltered
// searches only, since a filtered one may reach rows the graph does not). A
// DiskANN read plan is its profile's plan fitted to the host's hints, with
// caches within the budget. The host traps when the library calls it with no
// range or with more ranges than its hint allows.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi_fuzz_input.hpp"
#include "tavren_dadiza.h"

namespace {

using namespace tavren::fuzz_capi;

constexpr uint32_t kPadBits = 0x7F7FFFFF;  // f32::MAX, the padding distance
constexpr int64_t kSentinelId = 0x5A5A5A5A5A5A5A5A;
constexpr uint32_t kSentinelBits = 0x7FC0DEAD;  // a NaN no search returns
constexpr uint64_t kMaxDimension = 1024;
constexpr uint64_t kEnumerateRows = 64;
constexpr std::string_view kPqHeapNan = "native panic: IVF-PQ result heap holds a NaN distance";

enum IndexType : uint32_t { kIvfFlat = 0, kIvfPq = 1, kIvfRq = 4, kDiskAnn = 5, kIvfSq = 6 };

// A broken promise: names the check, then ends the run as a crash.
[[noreturn]] void broken(const char* what, int line) {
    std::fprintf(stderr, "capi_fuzz: check failed at line %d: %s\n", line, what);
    __builtin_trap();
}
#define check(cond)                           \
    do {                                      \
        if (!(cond)) broken(#cond, __LINE__); \
    } while (0)

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- the host --------------------------------------------------------------

struct Host {
    std::span<const uint8_t> file;
    uint64_t max_ranges = 0;
    uint64_t fail_from = 0;  // first failing call, 1-based; 0 = none
    std::atomic<uint64_t> calls{0};
};

// Called from pool threads too (DiskANN batches), so it only reads.
int read_ranges(void* user_data, const FfiReadRange* ranges, size_t count) {
    Host& host = *static_cast<Host*>(user_data);
    check(count > 0);
    check(host.max_ranges == 0 || count <= host.max_ranges);
    const uint64_t call = host.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (host.fail_from != 0 && call >= host.fail_from) return 1;
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].offset > host.file.size() || host.file.size() - ranges[i].offset < ranges[i].len) return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].len != 0) std::memcpy(ranges[i].buf, host.file.data() + ranges[i].offset, ranges[i].len);
    }
    return 0;
}

// ---- the frame's contract --------------------------------------------------

bool g_ivfpq = false;  // the open file is IVF-PQ: its heap's NaN assertion is documented

std::string last_error() {
    const char* text = tavren_dadiza_last_error();
    return text != nullptr ? std::string(text) : std::string();
}

// The C layer's own texts that a reader export may report.
bool c_layer_text(std::string_view t) {
    static constexpr std::string_view kStarts[] = {
        "null reader handle",
        "out pointer is null",
        "invalid search width type: ",
        "automatic search width must have width=0",
        "search params pointer is null",
        "search params struct size ",
        "invalid IVF-PQ batch table reuse mode: ",
        "IVF-PQ batch table reuse max bytes must be positive",
        "result buffers length ",
        "read plan is only available for DiskANN",
        "memory allocation failed",
    };
    for (std::string_view s : kStarts) {
        if (t.starts_with(s)) return true;
    }
    return t.ends_with(" pointer is null") || t.ends_with(" length overflow");
}

// One export call returning a status: 0, with the last error unchanged, or
// -1 with a documented text. Returns whether it succeeded.
template <class F>
bool status_call(std::string_view prefix, F&& f) {
    const std::string before = last_error();
    const int rc = f();
    if (rc == 0) {
        check(last_error() == before);
        return true;
    }
    check(rc == -1);
    const std::string text = last_error();
    check(!text.empty());
    if (text.starts_with("native panic: ")) {
        check(g_ivfpq && text == kPqHeapNan);
    } else {
        check((!prefix.empty() && text.starts_with(prefix)) || c_layer_text(text));
    }
    return false;
}

// ---- inputs of the searches ------------------------------------------------

// Row IDs 0..63, 100..163 and 1000..1063 whose bit is set in a mask made from
// the seed (the seed files number their rows from 100).
struct MaskFilter {
    uint64_t mask = 0;
    bool contains(int64_t id) const {
        for (int64_t base : {int64_t{0}, int64_t{100}, int64_t{1000}}) {
            if (id >= base && id < base + 64 && ((mask >> (id - base)) & 1) != 0) return true;
        }
        return false;
    }
    std::vector<uint8_t> serialize() const {
        std::vector<uint32_t> values;
        for (uint32_t base : {0u, 100u, 1000u}) {
            for (uint32_t i = 0; i < 64; ++i) {
                if ((mask >> i) & 1) values.push_back(base + i);
            }
        }
        std::sort(values.begin(), values.end());
        roaring_bitmap_t* r = roaring_bitmap_of_ptr(values.size(), values.data());
        std::vector<uint8_t> bytes = low_filter_bytes(r);
        roaring_bitmap_free(r);
        return bytes;
    }
};

// nq x d values in [-s, s] for s = 1, 100 or 10^6, or (kind 3) the same with
// one NaN or infinity among them.
std::vector<float> make_queries(size_t nq, size_t d, uint8_t control) {
    static constexpr float kScales[4] = {1.0f, 100.0f, 1e6f, 1.0f};
    const unsigned kind = (control >> 2) & 3;
    std::vector<float> q(nq * d);
    uint64_t s = control >> 4;
    for (float& x : q) {
        s = mix(s);
        x = (static_cast<float>(s >> 40) / 8388608.0f - 1.0f) * kScales[kind];
    }
    if (kind == 3 && !q.empty()) {
        s = mix(s);
        q[s % q.size()] = (s >> 32) & 1 ? std::nanf("") : -INFINITY;
    }
    return q;
}

// Output arrays of `capacity` elements filled with sentinels, so that what a
// call wrote can be told from what it left.
struct Out {
    std::vector<int64_t> ids;
    std::vector<float> distances;
    explicit Out(size_t capacity)
        : ids(capacity, kSentinelId), distances(capacity, std::bit_cast<float>(kSentinelBits)) {}
    bool untouched_from(size_t from) const {
        for (size_t i = from; i < ids.size(); ++i) {
            if (ids[i] != kSentinelId || std::bit_cast<uint32_t>(distances[i]) != kSentinelBits) return false;
        }
        return true;
    }
};

struct Search {
    TavrenDadizaReaderHandle* reader;
    FfiSearchParams v1;
    FfiSearchParamsV2 v2;
    std::unique_ptr<uint8_t[]> ex;  // exactly the Ex record's struct_size bytes
    const uint8_t* filter;
    size_t filter_len;
    const MaskFilter* known;  // the filter's rows, when built here
    bool short_output;
    bool null_output;
    std::vector<int64_t>* unfiltered_ids;  // rows to look up in the enumeration
    std::vector<int64_t>* filtered_ids;

    const FfiSearchParamsEx* ex_params() const { return reinterpret_cast<const FfiSearchParamsEx*>(ex.get()); }
};

// A successful result: nq runs of k pairs, each ascending with no NaN, the
// padding only after the real pairs, filter rows only.
void check_result(const Search& s, const Out& out, size_t nq, size_t k, bool filtered) {
    for (size_t q = 0; q < nq; ++q) {
        bool padding = false;
        for (size_t j = 0; j < k; ++j) {
            const size_t at = q * k + j;
            const int64_t id = out.ids[at];
            const float distance = out.distances[at];
            if (id == -1 && std::bit_cast<uint32_t>(distance) == kPadBits) {
                padding = true;
                continue;
            }
            check(!padding);
            check(!std::isnan(distance));
            if (j > 0) check(out.distances[at - 1] <= distance);
            if (filtered && s.known != nullptr) check(s.known->contains(id));
            (filtered ? s.filtered_ids : s.unfiltered_ids)->push_back(id);
        }
    }
}

// One search of the given form; `queries` holds nq vectors (nq = 1 for the
// single forms).
void run_search(const Search& s, unsigned form, bool batch, std::span<const float> queries, size_t nq) {
    const size_t k = s.v1.top_k;
    const size_t expected = nq * k;
    const size_t capacity = s.short_output && expected > 0 ? expected - 1 : expected + 2;
    Out out(capacity);
    // A NULL output array: out_ids for a single search, out_distances for a batch.
    int64_t* ids = s.null_output && !batch ? nullptr : out.ids.data();
    float* distances = s.null_output && batch ? nullptr : out.distances.data();
    const float* q = queries.data();
    const bool filtered = batch ? form >= 3 : form >= 2;
    std::string_view prefix;
    bool ok = false;
    if (!batch) {
        prefix = filtered ? "search_with_roaring_filter: " : "search: ";
        ok = status_call(prefix, [&] {
            switch (form) {
                case 0: return tavren_dadiza_reader_search(s.reader, q, s.v1, ids, distances, capacity);
                case 1: return tavren_dadiza_reader_search_ex(s.reader, q, s.ex_params(), ids, distances, capacity);
                case 2:
                    return tavren_dadiza_reader_search_with_roaring_filter(s.reader, q, s.v1, s.filter, s.filter_len,
                                                                           ids, distances, capacity);
                default:
                    return tavren_dadiza_reader_search_with_roaring_filter_ex(s.reader, q, s.ex_params(), s.filter,
                                                                              s.filter_len, ids, distances, capacity);
            }
        });
    } else {
        prefix = filtered ? "search_batch_with_roaring_filter: " : "search_batch: ";
        ok = status_call(prefix, [&] {
            switch (form) {
                case 0: return tavren_dadiza_reader_search_batch(s.reader, q, nq, s.v1, ids, distances, capacity);
                case 1:
                    return tavren_dadiza_reader_search_batch_ex(s.reader, q, nq, s.ex_params(), ids, distances,
                                                                capacity);
                case 2: return tavren_dadiza_reader_search_batch_v2(s.reader, q, nq, s.v2, ids, distances, capacity);
                case 3:
                    return tavren_dadiza_reader_search_batch_with_roaring_filter(
                        s.reader, q, nq, s.v1, s.filter, s.filter_len, ids, distances, capacity);
                case 4:
                    return tavren_dadiza_reader_search_batch_with_roaring_filter_ex(
                        s.reader, q, nq, s.ex_params(), s.filter, s.filter_len, ids, distances, capacity);
                default:
                    return tavren_dadiza_reader_search_batch_with_roaring_filter_v2(
                        s.reader, q, nq, s.v2, s.filter, s.filter_len, ids, distances, capacity);
            }
        });
    }
    if (!ok) {
        check(out.untouched_from(0));
        return;
    }
    // A short or missing output array is refused whatever the search gave.
    check(!s.null_output && !s.short_output && expected > 0);
    check(out.untouched_from(expected));
    check_result(s, out, nq, k, filtered);
}

// The row IDs of a file of at most kEnumerateRows rows, from one search that
// asks for every row; false when that search fails or gives fewer rows than
// the file holds (a heap may leave out a row whose distance to this query is
// NaN or infinite, and a DiskANN graph may not reach every node).
bool enumerate(TavrenDadizaReaderHandle* reader, const FfiIndexMetadata& meta, std::vector<int64_t>& rows) {
    const std::vector<float> query(meta.dimension, 0.5f);
    const uint64_t n = static_cast<uint64_t>(meta.vector_count);
    const FfiSearchParams params{
        n, meta.index_type == kDiskAnn ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE,
        meta.index_type == kDiskAnn ? n : meta.nlist};
    std::vector<float> distances(n);
    rows.resize(n);
    if (tavren_dadiza_reader_search(reader, query.data(), params, rows.data(), distances.data(), n) != 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (rows[i] == -1 && std::bit_cast<uint32_t>(distances[i]) == kPadBits) return false;
    }
    std::sort(rows.begin(), rows.end());
    return true;
}

void check_metadata(const FfiIndexMetadata& m) {
    check(m.index_type == kIvfFlat || m.index_type == kIvfPq || m.index_type == kIvfRq || m.index_type == kDiskAnn ||
          m.index_type == kIvfSq);
    // The count is the header's, read as signed: an IVF header's may be
    // negative until a load compares it with the lists.
    check(m.dimension > 0 && m.metric < 3);
    const bool diskann = m.index_type == kDiskAnn;
    if (diskann) check(m.nlist == 1);
    if (!diskann) check(m.diskann_max_degree == 0 && m.diskann_build_list_size == 0 && m.diskann_alpha == 0.0f);
    if (m.index_type != kIvfPq && !diskann) check(m.pq_m == 0);
    if (m.index_type != kIvfRq) check(m.rq_bits == 0);
    if (m.index_type == kIvfSq) check(m.code_bits == 8);
    if (m.index_type == kIvfFlat || m.index_type == kIvfRq) check(m.code_bits == 0);
}

void check_read_plan(TavrenDadizaReaderHandle* reader, const FfiIndexMetadata& meta, const FfiInputFile& input,
                     uint64_t budget, bool before_searches) {
    FfiReadPlan plan;
    std::memset(&plan, 0xA5, sizeof plan);
    FfiReadPlan untouched;
    std::memcpy(&untouched, &plan, sizeof plan);
    const bool ok = status_call("", [&] { return tavren_dadiza_reader_read_plan(reader, &plan); });
    if (meta.index_type != kDiskAnn) {
        check(!ok && last_error() == "read plan is only available for DiskANN");
        check(std::memcmp(&plan, &untouched, sizeof plan) == 0);
        return;
    }
    check(ok);
    check(plan.latency_ns == input.read_latency_ns && plan.max_ranges_per_call == input.max_ranges_per_call);
    check(plan.memory_budget_bytes == budget);
    // The profile's plan (the latency hints of kLatencies fall one in each
    // profile: memory, local and remote storage, object store), fitted to the
    // host's block size and range cap.
    static constexpr uint64_t kWindow[4] = {4096, 16384, 32768, 65536};
    static constexpr uint64_t kBeam[4] = {1, 4, 16, 16};  // the memory profile expands one node a round
    const size_t profile = input.read_latency_ns < 50000     ? 0
                           : input.read_latency_ns < 750000  ? 1
                           : input.read_latency_ns < 3000000 ? 2
                                                             : 3;
    const uint64_t w = input.io_block_size != 0 ? input.io_block_size : kWindow[profile];
    const uint64_t window = w <= 4096 ? 4096 : w >= 1048576 ? 1048576 : (w + 4095) / 4096 * 4096;
    const uint64_t cap = input.max_ranges_per_call;
    check(plan.window_bytes == window);
    check(plan.beam_width == (cap != 0 ? std::max<uint64_t>(1, std::min(kBeam[profile], cap)) : kBeam[profile]));
    check(plan.ranges_per_read == (cap != 0 ? std::max<uint64_t>(1, std::min<uint64_t>(4, cap)) : 4));
    // The preload and both caches come out of what the budget leaves.
    check(plan.preloaded_adjacency_bytes <= budget && plan.adjacency_cache_bytes <= budget &&
          plan.vector_cache_bytes <= budget - plan.adjacency_cache_bytes &&
          plan.preloaded_adjacency_bytes <= budget - plan.adjacency_cache_bytes - plan.vector_cache_bytes);
    if (before_searches) {
        check(plan.preloaded_adjacency_bytes == 0 && plan.adjacency_cache_bytes == 0 && plan.vector_cache_bytes == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint8_t* c = data;
    const size_t filter_len = std::min<size_t>(load<uint16_t>(c + kFilterLenAt), size - kControlBytes);
    const std::span<const uint8_t> filter_segment(data + kControlBytes, filter_len);

    Host host;
    host.file = std::span<const uint8_t>(data + kControlBytes + filter_len, size - kControlBytes - filter_len);
    host.max_ranges = (c[kHostAt] & 7) % 5;
    if ((c[kHostAt] & 0x80) != 0) host.fail_from = 1 + c[kFailCallAt];
    const FfiInputFile input{&host, read_ranges, kLatencies[(c[kHostAt] >> 3) & 3], kBlockSizes[(c[kHostAt] >> 5) & 3],
                             host.max_ranges};
    const uint64_t budget = kBudgets[c[kBudgetAt] & 7];

    std::unique_ptr<TavrenDadizaReaderHandle, void (*)(TavrenDadizaReaderHandle*)> reader(nullptr,
                                                                                          tavren_dadiza_reader_free);
    g_ivfpq = false;
    {
        const std::string before = last_error();
        reader.reset(tavren_dadiza_reader_open_with_options(input, budget));
        if (!reader) {
            const std::string text = last_error();
            check(!text.empty() && (text.starts_with("open reader: ") || text == "memory allocation failed"));
            return 0;
        }
        check(last_error() == before);
    }

    FfiIndexMetadata meta;
    std::memset(&meta, 0, sizeof meta);
    check(status_call("", [&] { return tavren_dadiza_reader_metadata(reader.get(), &meta); }));
    check_metadata(meta);
    g_ivfpq = meta.index_type == kIvfPq;
    const bool diskann = meta.index_type == kDiskAnn;

    const uint8_t calls = c[kCallsAt];
    const bool plan_after = (calls & 0x40) != 0;
    if (!plan_after) check_read_plan(reader.get(), meta, input, budget, true);

    if ((calls & 1) != 0) {
        status_call("optimize_for_search: ", [&] { return tavren_dadiza_reader_optimize_for_search(reader.get()); });
    }
    const size_t d = meta.dimension <= kMaxDimension ? static_cast<size_t>(meta.dimension) : 0;
    const size_t nq = 1 + (c[kQueriesAt] & 3) % 3;
    // Exactly nq x d values: a read past them is an overflow.
    const std::vector<float> queries = make_queries(nq, d, c[kQueriesAt]);
    if (d > 0 && (calls & 2) != 0) {
        status_call("warmup_queries: ", [&] {
            return tavren_dadiza_reader_warmup_queries(reader.get(), queries.data(), nq, c[kSampleAt]);
        });
    }
    if (d > 0 && (calls & 4) != 0) {
        uint64_t l_search = 0xA5A5A5A5A5A5A5A5ull;
        const bool ok = status_call("calibrate_search_width: ", [&] {
            return tavren_dadiza_reader_calibrate_search_width(reader.get(), queries.data(), nq, 1 + c[kSampleAt] % 8,
                                                               &l_search);
        });
        check(ok ? l_search > 0 && l_search != 0xA5A5A5A5A5A5A5A5ull : l_search == 0xA5A5A5A5A5A5A5A5ull);
        if (!diskann) check(!ok);
    }

    std::vector<int64_t> unfiltered_ids;
    std::vector<int64_t> filtered_ids;
    if (d > 0) {
        const uint64_t top_k = c[kTopKAt] % 17;
        const uint32_t width_type = c[kWidthAt] & 3;
        const uint64_t width = width_type != 0 || (c[kWidthAt] & 4) != 0 ? c[kWidthAt] >> 3 : 0;
        const uint32_t reuse_mode = c[kReuseAt] & 3;
        const uint64_t reuse_bytes = static_cast<uint64_t>(c[kReuseAt] >> 2) * 65536;

        Search s;
        s.reader = reader.get();
        s.v1 = FfiSearchParams{top_k, width_type, width};
        s.v2 = FfiSearchParamsV2{top_k, width_type, width, reuse_mode, reuse_bytes};
        const FfiSearchParamsEx full{
            sizeof(FfiSearchParamsEx), top_k, width_type, width, c[kFactorAt], reuse_mode, reuse_bytes};
        const uint64_t ex_size = kExSizes[(c[kBatchAt] >> 3) & 7];
        s.ex = std::make_unique<uint8_t[]>(ex_size);
        std::memset(s.ex.get(), 0xEE, ex_size);
        std::memcpy(s.ex.get(), &full, std::min<uint64_t>(ex_size, sizeof full));
        std::memcpy(s.ex.get(), &ex_size, sizeof ex_size);

        MaskFilter mask;
        std::vector<uint8_t> filter_bytes;
        if ((calls & 8) != 0) {
            mask.mask = mix(load<uint16_t>(c + kMaskAt));
            filter_bytes = mask.serialize();
            s.known = &mask;
        } else {
            // Exactly the segment's bytes, so that a read past them is an overflow.
            filter_bytes.assign(filter_segment.begin(), filter_segment.end());
            s.known = nullptr;
        }
        static const uint8_t kNoBytes[1] = {0};
        s.filter = !filter_bytes.empty() ? filter_bytes.data() : (calls & 0x80) != 0 ? nullptr : kNoBytes;
        s.filter_len = filter_bytes.size();
        s.short_output = (c[kBatchAt] & 0x40) != 0;
        s.null_output = (c[kBatchAt] & 0x80) != 0;
        s.unfiltered_ids = &unfiltered_ids;
        s.filtered_ids = &filtered_ids;

        run_search(s, (calls >> 4) & 3, false, std::span<const float>(queries).first(d), 1);
        run_search(s, (c[kBatchAt] & 7) % 6, true, queries, nq);
    }

    if (plan_after) check_read_plan(reader.get(), meta, input, budget, false);

    // Every row a search returned is a row of the file.
    if (d > 0 && meta.vector_count > 0 && static_cast<uint64_t>(meta.vector_count) <= kEnumerateRows &&
        (!unfiltered_ids.empty() || !filtered_ids.empty())) {
        std::vector<int64_t> rows;
        if (enumerate(reader.get(), meta, rows)) {
            for (int64_t id : unfiltered_ids) check(std::binary_search(rows.begin(), rows.end(), id));
            if (!diskann) {
                for (int64_t id : filtered_ids) check(std::binary_search(rows.begin(), rows.end(), id));
            }
        }
    }
    return 0;
}
