// The C interface from arbitrary bytes, driven as a host drives it: a file
// opened with tavren_dadiza_reader_open_with_options over an in-memory host
// with fuzzed read hints and memory budget, then metadata, the read plan,
// optimize_for_search, warm-up and calibration, and one single and one batch
// search, each in any of its forms (plain, _ex, _v2, with a Roaring filter),
// with fuzzed top_k, width type and width, parameter records (an Ex record of
// any size, allocated exactly that large), filter bytes, output capacity and
// output pointers; each query of a successful batch is then searched alone
// with the single form of the same record (plain for plain and v2, Ex for
// Ex, filtered for filtered). Only the exported tavren_dadiza_* functions
// are called.
//
// Input: the control block and filter segment of capi_fuzz_input.hpp, then
// the file. Every call must keep the C contract: 0 with its outputs written,
// or -1 with a non-empty last-error text, either the export's prefix around a
// lower failure or one of the C layer's own texts, and its outputs untouched;
// a success leaves the last error as it was. A "native panic: " text is a
// finding, except the IVF-PQ result heap's NaN assertion on an IVF-PQ file
// (a search whose heap took a NaN distance fails that way by contract).
//
// Every successful search gives exactly top_k pairs per query, checked
// against what the target reads itself (capi_fuzz_file.hpp: every row's ID
// for the five types, IVF-FLAT's rows, the stored form of IVF-SQ, IVF-PQ and
// DiskANN rows; capi_fuzz_filter.hpp: the filter's rows, whether its bytes
// came from the segment or were built here):
//  - ascending, finite, the padding (-1, f32::MAX) only after the real pairs,
//    DiskANN's equal distances by ascending row ID;
//  - no row ID more often than the file holds it (so none that it lacks);
//  - filtered: rows of the filter only, and filter bytes that decode at all
//    (the framing is self-delimiting, so a search that accepts bytes the
//    decoder cannot read took them for something they are not);
//  - with a finite query, at least min(top_k, distinct IDs that pass) rows
//    wherever the contract promises every such row a place: IVF over every
//    list or at automatic width, DiskANN behind a filter that leaves out a
//    row (it then scores every admitted row's code);
//  - IVF-FLAT over every list: the brute force's rows, up to equal
//    distances, each at its exact distance within a rounding bound relative
//    to the magnitudes summed (rounding_bound);
//  - IVF-SQ, IVF-PQ with 8-bit codes and DiskANN at any width: each row at
//    the distance that the file's formula gives from what the file stores
//    (IVF-SQ's decoded codes, IVF-PQ's reconstruction, DiskANN's raw f32 or
//    f16 vector), recomputed in double, within the bound of its rounding;
//  - a batch's query: what the single search gave it, up to which of equally
//    distant rows fill the last places (IVF-PQ distances within the rounding
//    of its tables; multi-bit IVF-RQ under a host range cap, which may
//    reorder a query's lists, only one estimate for a row in both).
// Where the target could not read the file, the returned rows of a file of
// at most kEnumerateRows rows must instead be ones that a search asking for
// every row returned. A DiskANN read plan is its profile's plan fitted to the
// host's hints, with caches within the budget. The host traps when the
// library calls it with no range or with more ranges than its hint allows.
//
// The checks see wrong answers: scripts/capi-fuzz-mutants builds the target
// with each fault of capi_fuzz_faults.hpp put in (a repeated row, an infinite
// distance, a dropped nearest row, a row outside the filter, a missing row,
// a swapped batch query, a row or a distance off the brute force, bytes the
// decoder cannot read taken as no filter, equal distances out of order,
// IVF-SQ, IVF-PQ and DiskANN distances scaled or shifted, an IVF-SQ row ID
// not of its distance) and requires the committed corpus to stop every one,
// and the unmodified target to pass it. CAPI_FUZZ_TALLY builds a variant that reports every
// search's outcome by type, form and metric (scripts/capi-fuzz-mutants
// --tally).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi_fuzz_file.hpp"
#include "capi_fuzz_filter.hpp"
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
constexpr double kUnitRoundoff = 0x1p-24;  // of f32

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

bool is_pad(int64_t id, float distance) { return id == -1 && std::bit_cast<uint32_t>(distance) == kPadBits; }

}  // namespace

// The search exports the target calls, in one place so that a mutant build
// (CAPI_FUZZ_MUTANT, capi_fuzz_faults.hpp) can corrupt what they return.
#if defined(CAPI_FUZZ_MUTANT)
#include "capi_fuzz_faults.hpp"
#else
namespace tavren::fuzz_capi::api {
constexpr auto search = tavren_dadiza_reader_search;
constexpr auto search_with_roaring_filter = tavren_dadiza_reader_search_with_roaring_filter;
constexpr auto search_batch = tavren_dadiza_reader_search_batch;
constexpr auto search_batch_v2 = tavren_dadiza_reader_search_batch_v2;
}  // namespace tavren::fuzz_capi::api
#endif

namespace {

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
    bool short_output;
    bool null_output;

    const FfiSearchParamsEx* ex_params() const { return reinterpret_cast<const FfiSearchParamsEx*>(ex.get()); }
};

// The forms, numbered as the control block picks them.
constexpr const char* kSingleForms[4] = {"search", "search_ex", "search_with_roaring_filter",
                                         "search_with_roaring_filter_ex"};
constexpr const char* kBatchForms[6] = {"search_batch",
                                        "search_batch_ex",
                                        "search_batch_v2",
                                        "search_batch_with_roaring_filter",
                                        "search_batch_with_roaring_filter_ex",
                                        "search_batch_with_roaring_filter_v2"};
bool filtered_form(unsigned form, bool batch) { return batch ? form >= 3 : form >= 2; }
// The single form that answers a batch form's query with the same record:
// plain and v2 by the plain search, Ex by Ex, and likewise when filtered.
constexpr unsigned kSingleOfBatch[6] = {0, 1, 0, 2, 3, 2};

// ---- what the target knows of the file and the filter ----------------------

struct Knowledge {
    const FfiIndexMetadata* meta = nullptr;
    uint64_t max_ranges = 0;  // the host's cap on ranges per call (0: none)
    uint64_t budget = 0;      // the reader's memory budget
    FileFacts file;
    DecodedFilter filter;  // of the bytes the filtered forms are given
    // The distinct IDs of the file, and of them those in the filter (known
    // when the file's IDs are and the filter's admitted rows are).
    uint64_t distinct = 0;
    bool admitted_known = false;
    uint64_t distinct_admitted = 0;
    bool excludes_some = false;  // the filter leaves out a row of the file
    // Rows returned, for the enumeration when the file's IDs are unknown.
    std::vector<int64_t> unfiltered_ids;
    std::vector<int64_t> filtered_ids;
};

void learn(Knowledge& k) {
    if (!k.file.ids_known) return;
    const std::vector<int64_t>& ids = k.file.ids;
    k.admitted_known = k.filter.ok() && !k.filter.repeated_key();
    for (size_t i = 0; i < ids.size(); ++i) {
        const bool in = k.admitted_known && k.filter.contains(ids[i]);
        k.excludes_some |= k.admitted_known && !in;
        if (i > 0 && ids[i] == ids[i - 1]) continue;
        ++k.distinct;
        k.distinct_admitted += in ? 1 : 0;
    }
}

bool all_finite(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

#ifdef CAPI_FUZZ_TALLY
// Counting mode: one line per search outcome on standard error, for
// scripts/capi-fuzz-mutants --tally.
void tally(const Knowledge& k, const char* form, bool ok) {
    static constexpr const char* kMetrics[3] = {"l2", "inner_product", "cosine"};
    const uint32_t t = k.meta->index_type;
    const char* type = t == kIvfFlat ? "ivf_flat"
                       : t == kIvfPq ? "ivf_pq"
                       : t == kIvfSq ? "ivf_sq"
                       : t == kIvfRq ? "ivf_rq"
                                     : "diskann";
    std::fprintf(stderr, "capi_fuzz tally: %s %s %s %s%s\n", type, form, kMetrics[k.meta->metric % 3],
                 ok ? "ok" : "failed: ", ok ? "" : last_error().c_str());
}
#else
void tally(const Knowledge&, const char*, bool) {}
#endif

// ---- one query's result ----------------------------------------------------

// What one query was asked.
struct Ask {
    std::span<const float> query;  // d values
    uint64_t top_k;
    uint32_t width_type;
    uint64_t width;
    bool filtered;
};

// Whether the search scanned every row it was allowed to: IVF at nprobe =
// nlist or more.
bool every_list(const FfiIndexMetadata& m, const Ask& a) {
    return m.index_type != kDiskAnn && a.width_type == TAVREN_DADIZA_WIDTH_NPROBE && a.width >= m.nlist;
}

// A bound on the rounding of one f32 distance between a query and a row, from
// any correct evaluation: a sum of d terms in f32, in any order, lies within
// gamma_d x (the sum of the terms' magnitudes) of the exact sum, gamma_d =
// d u / (1 - d u) with u = 2^-24, and each term carries at most three
// roundings of its own (a difference and a square; a product). So with S
// the sum of the magnitudes the error is below (d + 4) u S; the bound takes
// four times that. l2 takes S = sum (|q_i| + |x_i|)^2, which also bounds an
// evaluation as |q|^2 + |x|^2 - 2 q.x; inner product S = sum |q_i x_i|;
// cosine, 1 - q.x / (|q| |x|), has every term below 1 once divided by the
// norms, and the norms and the normalisation add as much again: S = 2. An
// absolute 4 d 2^-126 covers products that fall below f32's normal range.
double rounding_bound(size_t d, double s) {
    return 4.0 * static_cast<double>(d + 4) * kUnitRoundoff * s + 4.0 * static_cast<double>(d) * 0x1p-126;
}

// An IVF-FLAT search over every list equals the brute force over the file's
// rows that pass the filter: each returned row is one of them at its exact
// distance within rounding, and the j-th returned distance is the j-th
// smallest exact distance within the largest rounding bound (the j-th of
// values each moved by at most t moves by at most t). Skipped when two
// passing rows share an ID (which one a search keeps is its own affair) or,
// under cosine, when a norm is too small for its rounding to be bounded.
void check_exact(const Knowledge& k, const Ask& a, std::span<const int64_t> ids, std::span<const float> distances,
                 size_t real) {
    const FileFacts& f = k.file;
    const size_t d = a.query.size();
    const uint32_t metric = k.meta->metric;
    struct Row {
        int64_t id;
        double exact;
        double bound;
    };
    std::vector<Row> rows;
    double qq = 0.0;
    for (float q : a.query) qq += static_cast<double>(q) * q;
    if (metric >= 2 && qq < 1e-20) return;
    for (size_t r = 0; r < f.row_ids.size(); ++r) {
        if (a.filtered && !k.filter.contains(f.row_ids[r])) continue;
        const float* x = f.rows.data() + r * d;
        double dot = 0.0, xx = 0.0, l2 = 0.0, s = 0.0, abs_dot = 0.0;
        for (size_t i = 0; i < d; ++i) {
            const double q = a.query[i], v = x[i];
            dot += q * v;
            xx += v * v;
            l2 += (q - v) * (q - v);
            s += (std::fabs(q) + std::fabs(v)) * (std::fabs(q) + std::fabs(v));
            abs_dot += std::fabs(q * v);
        }
        if (metric >= 2 && xx < 1e-20) return;
        const double exact = metric == 0 ? l2 : metric == 1 ? -dot : 1.0 - dot / (std::sqrt(qq) * std::sqrt(xx));
        rows.push_back(Row{f.row_ids[r], exact, rounding_bound(d, metric == 0 ? s : metric == 1 ? abs_dot : 2.0)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.id < y.id; });
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].id == rows[i - 1].id) return;
    }
    check(real == std::min<uint64_t>(a.top_k, rows.size()));
    std::vector<double> order;
    double widest = 0.0;
    for (const Row& r : rows) {
        order.push_back(r.exact);
        widest = std::max(widest, r.bound);
    }
    std::sort(order.begin(), order.end());
    for (size_t j = 0; j < real; ++j) {
        check(std::fabs(static_cast<double>(distances[j]) - order[j]) <= widest);
        const auto row =
            std::lower_bound(rows.begin(), rows.end(), ids[j], [](const Row& x, int64_t id) { return x.id < id; });
        check(row != rows.end() && row->id == ids[j]);
        check(std::fabs(static_cast<double>(distances[j]) - row->exact) <= row->bound);
    }
}

// ---- each returned row at its stored distance --------------------------------

// A distance recomputed in double from a row as the file stores it, and how
// far any correct single-precision evaluation may lie from it.
struct Recomputed {
    double exact;
    double bound;
    // The search may also read the row as a zero row under cosine: exactly 1.
    bool may_read_one = false;
};

// The IEEE binary16 value of h (infinite or NaN for an all-ones exponent).
double half_value(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const double mantissa = h & 0x3FF;
    const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                             : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                              : std::ldexp(mantissa + 1024.0, exponent - 25);
    return (h & 0x8000) != 0 ? -magnitude : magnitude;
}

// Norms below this (squared) are taken as zero under cosine, and a pair
// with one is not checked: the cosine distance of a zero vector is a fixed
// value of the search's choosing, not the formula's, and a norm this small
// has no bounded rounding. In single precision such a vector's squares may
// all underflow to 0, while above it the largest square is a normal number
// and the underflowed ones lie below its rounding.
constexpr double kZeroNorm = 1e-20;

// A bound on the rounding of IVF-PQ distances: 4 x `roundings` x u x S + an
// absolute 1e-30 for values below f32's normal range, S = (|y| + |c| +
// |r|)^2 for the rotated query y, a centroid c and a reconstruction r,
// bounded by the file: |y| <= |R|_F |q| (|q| = 1 once normalised), |c| and
// |r| by the largest centroid and reconstruction. Distance tables are built
// from y, c and codewords by formulas whose terms are bounded by S, with
// d + 2m + 8 roundings on the way, as in rounding_bound.
double pq_rounding_bound(const Knowledge& k, std::span<const float> query, size_t roundings) {
    double qq = 0.0;
    for (float q : query) qq += static_cast<double>(q) * q;
    const double qn = (k.meta->metric >= 2 ? 1.0 : std::sqrt(qq)) * k.file.pq_rotation;
    const double s = (qn + k.file.pq_centroid + k.file.pq_code) * (qn + k.file.pq_centroid + k.file.pq_code);
    return 4.0 * static_cast<double>(roundings) * kUnitRoundoff * s + 1e-30;
}

// IVF-SQ: code c of dimension j of a list with centroid cen and bounds
// [min, max] stands for x_j = (cen_j + min_j) + c s_j, s_j = (max_j - min_j)
// x 1/255, the step rounded to f32 as the format has it; x is taken in
// double. A search works in single precision from offsets (q - cen) - min
// (l2) or cen + min and the products s_j c, so its x_j is off by at most
// 3u M_j, M_j = |cen_j| + |min_j| + |c s_j| (u = 2^-24):
//  - l2, sum (a_j - s_j c)^2: each difference is off by 3u (|q_j| + M_j),
//    its square by 7u (|q_j| + M_j)^2, and the sum of d terms adds d u of
//    their magnitudes: (d + 8) u S with S = sum (|q_j| + M_j)^2;
//  - inner product, -(q . x): (d + 5) u S with S = sum |q_j| M_j;
//  - cosine, 1 - q.x / (|q| |x|): the decoded row is off by at most
//    3u (sum M_j^2)^1/2, which turns its direction by at most twice that
//    over |x|; the rest is IVF-FLAT's cosine: S = 2 + 2 (sum M_j^2)^1/2 / |x|.
// rounding_bound's 4 (d + 4) u S lies above each.
// Under cosine a row that decodes to root norm at most 1/2 reads 1 (a zero
// row, stored normalised rows decode near 1) in a list whose half steps sum,
// squared, below 1/16; both compared with a margin of the search's f32
// rounding, where either reading is right.
std::optional<Recomputed> sq_distance(const FileFacts& f, const StoredRow& row, std::span<const float> query,
                                      uint32_t metric) {
    const size_t d = query.size();
    const size_t block = row.row / 32;
    const size_t block_rows = std::min<size_t>(32, row.count - 32 * block);
    const uint8_t* codes = f.file.data() + row.at + 32 * d * block + row.row % 32;
    const float* mins = f.sq_bounds.data() + 2 * d * row.list;
    const float* maxs = mins + d;
    const float* centroid = f.centroids.data() + d * row.list;
    double l2 = 0.0, dot = 0.0, qq = 0.0, xx = 0.0, s_l2 = 0.0, s_ip = 0.0, mm = 0.0, half_steps = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const float step = (maxs[j] - mins[j]) * (1.0f / 255.0f);
        half_steps += 0.25 * static_cast<double>(step) * step;
        const double c = codes[j * block_rows];
        const double x = (static_cast<double>(centroid[j]) + mins[j]) + c * step;
        const double q = query[j];
        const double m = std::fabs(centroid[j]) + std::fabs(mins[j]) + c * std::fabs(step);
        l2 += (q - x) * (q - x);
        dot += q * x;
        qq += q * q;
        xx += x * x;
        s_l2 += (std::fabs(q) + m) * (std::fabs(q) + m);
        s_ip += std::fabs(q) * m;
        mm += m * m;
    }
    if (metric == 0) return Recomputed{l2, rounding_bound(d, s_l2)};
    if (metric == 1) return Recomputed{-dot, rounding_bound(d, s_ip)};
    if (qq < kZeroNorm || xx < kZeroNorm) return std::nullopt;
    constexpr double kMargin = 1.0 + 1e-5;
    const bool short_row = half_steps <= 0.0625 * kMargin && std::sqrt(xx) <= 0.5 * kMargin;
    return Recomputed{1.0 - dot / (std::sqrt(qq) * std::sqrt(xx)), rounding_bound(d, 2.0 + 2.0 * std::sqrt(mm / xx)),
                      short_row};
}

// IVF-PQ, 8-bit codes: code byte k of the list's row r at k x n + r picks
// codeword c_k of sub-quantizer k; the reconstruction r is the codewords
// side by side. With y = R q (R = I without a rotation; q normalised first
// under cosine) and b = y - the list's centroid for residual codes, else y:
// l2 and cosine |b - r|^2, inner product -(b . r), all in double. `rotated`
// is y. The search's y is off by at most (1.5 d + 2) u |R|_F |q| (d u from
// the rotation's sums, d / 2 + 2 from the normalisation), which moves the
// distance by at most (3 d + 4) u S; with the tables' d + 2m + 8, below
// pq_rounding_bound with 2 d + 2m + 8 roundings, at least twice their sum.
std::optional<Recomputed> pq_distance(const Knowledge& k, const StoredRow& row, std::span<const double> rotated,
                                      double bound) {
    const FileFacts& f = k.file;
    const size_t d = rotated.size();
    const size_t dsub = f.pq_dsub;
    const float* centroid = f.centroids.data() + d * row.list;
    const uint8_t* codes = f.file.data() + row.at + row.row;
    double l2 = 0.0, dot = 0.0, rr = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const size_t sub = j / dsub;
        const double r = f.pq_codebook[(sub * 256 + codes[sub * row.count]) * dsub + j % dsub];
        const double b = f.pq_residual ? rotated[j] - centroid[j] : rotated[j];
        l2 += (b - r) * (b - r);
        dot += b * r;
        rr += r * r;
    }
    if (k.meta->metric == 1) return Recomputed{-dot, bound};
    if (k.meta->metric >= 2 && rr < kZeroNorm) return std::nullopt;
    return Recomputed{l2, bound};
}

// DiskANN: the record's d values (f32, or f16 converted exactly) by the
// formulas and bound of IVF-FLAT's brute force. A record that is not finite
// is never returned (a search refuses it), so it matches nothing.
std::optional<Recomputed> diskann_distance(const FileFacts& f, const StoredRow& row, std::span<const float> query,
                                           uint32_t metric) {
    const size_t d = query.size();
    double l2 = 0.0, dot = 0.0, qq = 0.0, xx = 0.0, s = 0.0, abs_dot = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double x = f.raw_encoding == 1 ? static_cast<double>(load<float>(f.file.data() + row.at + 4 * j))
                                             : half_value(load<uint16_t>(f.file.data() + row.at + 2 * j));
        if (!std::isfinite(x)) return Recomputed{NAN, 0.0};
        const double q = query[j];
        l2 += (q - x) * (q - x);
        dot += q * x;
        qq += q * q;
        xx += x * x;
        s += (std::fabs(q) + std::fabs(x)) * (std::fabs(q) + std::fabs(x));
        abs_dot += std::fabs(q * x);
    }
    if (metric == 0) return Recomputed{l2, rounding_bound(d, s)};
    if (metric == 1) return Recomputed{-dot, rounding_bound(d, abs_dot)};
    if (qq < kZeroNorm || xx < kZeroNorm) return std::nullopt;
    return Recomputed{1.0 - dot / (std::sqrt(qq) * std::sqrt(xx)), rounding_bound(d, 2.0)};
}

// Each returned row of IVF-SQ, IVF-PQ (8-bit codes, residual codes exactly
// under l2, as the writer makes them) and DiskANN, at whatever width, at the
// distance its stored form gives within the bound of its rounding: some row
// of the file with the returned ID (IDs may repeat) must match. A row whose
// distance has no bound (a zero norm under cosine) matches any distance.
void check_stored(const Knowledge& k, const Ask& a, std::span<const int64_t> ids, std::span<const float> distances,
                  size_t real) {
    const FileFacts& f = k.file;
    const uint32_t type = k.meta->index_type;
    const uint32_t metric = k.meta->metric;
    if (!f.stored_known || (type == kIvfPq && f.pq_residual != (metric == 0))) return;
    const size_t d = a.query.size();
    std::vector<double> rotated;
    double bound = 0.0;
    if (type == kIvfPq) {
        double qq = 0.0;
        for (float q : a.query) qq += static_cast<double>(q) * q;
        if (metric >= 2 && qq < kZeroNorm) return;
        const double scale = metric >= 2 ? 1.0 / std::sqrt(qq) : 1.0;
        rotated.assign(d, 0.0);
        for (size_t i = 0; i < d; ++i) {
            if (f.pq_rotation_rows.empty()) {
                rotated[i] = a.query[i] * scale;
                continue;
            }
            for (size_t j = 0; j < d; ++j) rotated[i] += f.pq_rotation_rows[i * d + j] * (a.query[j] * scale);
        }
        bound = pq_rounding_bound(k, a.query, 2 * d + 2 * k.file.pq_m + 8);
    }
    for (size_t j = 0; j < real; ++j) {
        bool matched = false;
        for (const StoredRow& row : f.stored_rows(ids[j])) {
            const std::optional<Recomputed> r = type == kIvfSq   ? sq_distance(f, row, a.query, metric)
                                                : type == kIvfPq ? pq_distance(k, row, rotated, bound)
                                                                 : diskann_distance(f, row, a.query, metric);
            matched = !r || std::fabs(static_cast<double>(distances[j]) - r->exact) <= r->bound ||
                      (r->may_read_one && distances[j] == 1.0f);
            if (matched) break;
        }
        check(matched);
    }
}

// One query's k pairs from a successful search: ascending, finite, the
// padding (-1, f32::MAX) only after the real pairs, DiskANN's equal
// distances by row ID; no row more often than the file holds its ID; rows
// of the filter only; as many rows as a search that scanned every allowed
// row must find; for IVF-FLAT over every list, the brute force's rows; for
// IVF-SQ, IVF-PQ and DiskANN, each row at its stored distance.
void check_query(Knowledge& k, const Ask& a, std::span<const int64_t> ids, std::span<const float> distances) {
    const FfiIndexMetadata& m = *k.meta;
    size_t real = 0;
    for (size_t j = 0; j < ids.size(); ++j) {
        if (is_pad(ids[j], distances[j])) continue;
        check(real == j);  // no real pair after a pad
        check(std::isfinite(distances[j]));
        if (j > 0) check(distances[j - 1] <= distances[j]);
        if (m.index_type == kDiskAnn && j > 0 &&
            std::bit_cast<uint32_t>(distances[j - 1]) == std::bit_cast<uint32_t>(distances[j])) {
            check(ids[j - 1] <= ids[j]);
        }
        if (a.filtered) {
            check(k.filter.ok());  // the framing is self-delimiting: accepted bytes decode
            check(k.filter.contains(ids[j]));
        }
        ++real;
    }
    if (!k.file.ids_known) {
        std::vector<int64_t>& seen = a.filtered ? k.filtered_ids : k.unfiltered_ids;
        seen.insert(seen.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(real));
        return;
    }
    std::vector<int64_t> sorted(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(real));
    std::sort(sorted.begin(), sorted.end());
    for (size_t j = 0; j < real;) {
        size_t run = 1;
        while (j + run < real && sorted[j + run] == sorted[j]) ++run;
        check(run <= k.file.multiplicity(sorted[j]));
        j += run;
    }
    // With a finite query every distance is finite (the value limits), so
    // nothing keeps a scanned row out but the top_k places. IVF scans every
    // list at nprobe >= nlist and, at automatic width, promises min(top_k,
    // rows) whenever that many rows pass; a DiskANN filter that leaves out a
    // row scores every admitted row's code and reranks the best exactly.
    // Rows are counted as distinct IDs, which any heap returns at least.
    if (all_finite(a.query) && (!a.filtered || k.admitted_known)) {
        const bool promised = m.index_type == kDiskAnn ? a.filtered && k.excludes_some
                                                       : a.width_type == TAVREN_DADIZA_WIDTH_AUTO || every_list(m, a);
        if (promised) check(real >= std::min<uint64_t>(a.top_k, a.filtered ? k.distinct_admitted : k.distinct));
        if (m.index_type == kIvfFlat && k.file.rows_known && every_list(m, a)) check_exact(k, a, ids, distances, real);
    }
    if (all_finite(a.query)) check_stored(k, a, ids, distances, real);
}

// ---- a batch against single searches ----------------------------------------

// A batch gives each query what a single search gives it, except which of
// equally distant rows it keeps and in what order: the same number of rows,
// the same distances place by place, and below the last distance of a full
// result the same rows. IVF-PQ distances agree up to rounding: within
// pq_rounding_bound, and the same rows where they lie clearly below the last.
void compare_with_single(const Knowledge& k, std::span<const float> query, std::span<const int64_t> b_ids,
                         std::span<const float> b_dist, std::span<const int64_t> s_ids, std::span<const float> s_dist) {
    const size_t top_k = b_ids.size();
    size_t real = 0;
    while (real < top_k && !is_pad(b_ids[real], b_dist[real])) ++real;
    size_t s_real = 0;
    while (s_real < top_k && !is_pad(s_ids[s_real], s_dist[s_real])) ++s_real;
    check(real == s_real);
    if (k.meta->index_type == kIvfRq && k.meta->rq_bits > 1 && (k.max_ranges != 0 || k.budget < (64u << 20))) {
        // A multi-bit IVF-RQ scan refines only the rows whose one-bit bound
        // still beats its heap, so which rows it keeps depends on the order
        // its lists come in. A batch scans a query's lists in probe order
        // within a read group, but the groups in the order the batch first
        // meets their lists: when the host's range cap or the reader's
        // memory budget (below 64 MiB) splits a query's lists over groups,
        // it may refine other rows than the single search. A row in both
        // still has one estimate; an ID that several rows carry may name
        // another row in each.
        for (size_t j = 0; j < real; ++j) {
            if (k.file.multiplicity(b_ids[j]) != 1) continue;
            for (size_t i = 0; i < real; ++i) {
                if (b_ids[j] == s_ids[i])
                    check(std::bit_cast<uint32_t>(b_dist[j]) == std::bit_cast<uint32_t>(s_dist[i]));
            }
        }
        return;
    }
    const bool full = real == top_k;
    using Pair = std::pair<float, int64_t>;
    const auto pairs = [&](std::span<const int64_t> ids, std::span<const float> dist, float below) {
        std::vector<Pair> out;
        for (size_t j = 0; j < real; ++j) {
            if (!full || dist[j] < below) out.emplace_back(dist[j], ids[j]);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    if (k.meta->index_type != kIvfPq) {
        for (size_t j = 0; j < real; ++j) check(b_dist[j] == s_dist[j]);
        const float last = real > 0 ? s_dist[real - 1] : 0.0f;
        check(pairs(b_ids, b_dist, last) == pairs(s_ids, s_dist, last));
        return;
    }
    if (!k.file.pq_known || !all_finite(query)) return;
    // Both sides are sums of table entries, rounded as pq_rounding_bound says.
    const double bound = pq_rounding_bound(k, query, query.size() + 2 * k.file.pq_m + 8);
    for (size_t j = 0; j < real; ++j) check(std::fabs(static_cast<double>(b_dist[j]) - s_dist[j]) <= bound);
    if (!full) {
        std::vector<int64_t> b(b_ids.begin(), b_ids.begin() + static_cast<std::ptrdiff_t>(real));
        std::vector<int64_t> s(s_ids.begin(), s_ids.begin() + static_cast<std::ptrdiff_t>(real));
        std::sort(b.begin(), b.end());
        std::sort(s.begin(), s.end());
        check(b == s);
        return;
    }
    // Each row clearly inside one result is in the other at its distance.
    const double last = std::min<double>(b_dist[real - 1], s_dist[real - 1]);
    const auto inside = [&](std::span<const int64_t> ids, std::span<const float> dist,
                            std::span<const int64_t> other_ids, std::span<const float> other_dist) {
        for (size_t j = 0; j < real; ++j) {
            if (!(dist[j] < last - 2.0 * bound)) continue;
            bool found = false;
            for (size_t i = 0; i < real && !found; ++i) {
                found = other_ids[i] == ids[j] && std::fabs(static_cast<double>(other_dist[i]) - dist[j]) <= bound;
            }
            check(found);
        }
    };
    inside(b_ids, b_dist, s_ids, s_dist);
    inside(s_ids, s_dist, b_ids, b_dist);
}

// ---- the searches ----------------------------------------------------------

// One call of the given form; `queries` holds nq vectors (nq = 1 for the
// single forms). Returns whether it succeeded, having checked the status
// and the last error.
bool call_search(const Knowledge& k, const Search& s, unsigned form, bool batch, const float* q, size_t nq,
                 int64_t* ids, float* distances, size_t capacity) {
    const bool filtered = filtered_form(form, batch);
    bool ok = false;
    if (!batch) {
        ok = status_call(filtered ? "search_with_roaring_filter: " : "search: ", [&] {
            switch (form) {
                case 0: return api::search(s.reader, q, s.v1, ids, distances, capacity);
                case 1: return tavren_dadiza_reader_search_ex(s.reader, q, s.ex_params(), ids, distances, capacity);
                case 2:
                    return api::search_with_roaring_filter(s.reader, q, s.v1, s.filter, s.filter_len, ids, distances,
                                                           capacity);
                default:
                    return tavren_dadiza_reader_search_with_roaring_filter_ex(s.reader, q, s.ex_params(), s.filter,
                                                                              s.filter_len, ids, distances, capacity);
            }
        });
    } else {
        ok = status_call(filtered ? "search_batch_with_roaring_filter: " : "search_batch: ", [&] {
            switch (form) {
                case 0: return api::search_batch(s.reader, q, nq, s.v1, ids, distances, capacity);
                case 1:
                    return tavren_dadiza_reader_search_batch_ex(s.reader, q, nq, s.ex_params(), ids, distances,
                                                                capacity);
                case 2: return api::search_batch_v2(s.reader, q, nq, s.v2, ids, distances, capacity);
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
    tally(k, batch ? kBatchForms[form] : kSingleForms[form], ok);
    return ok;
}

// One search of the given form with the fuzzed output arrays, its result
// checked query by query; a successful batch is then compared with single
// searches of each of its queries.
void run_search(Knowledge& k, const Search& s, unsigned form, bool batch, std::span<const float> queries, size_t nq) {
    const size_t top_k = s.v1.top_k;
    const size_t expected = nq * top_k;
    const size_t capacity = s.short_output && expected > 0 ? expected - 1 : expected + 2;
    Out out(capacity);
    // A NULL output array: out_ids for a single search, out_distances for a batch.
    int64_t* ids = s.null_output && !batch ? nullptr : out.ids.data();
    float* distances = s.null_output && batch ? nullptr : out.distances.data();
    if (!call_search(k, s, form, batch, queries.data(), nq, ids, distances, capacity)) {
        check(out.untouched_from(0));
        return;
    }
    // A short or missing output array is refused whatever the search gave.
    check(!s.null_output && !s.short_output && expected > 0);
    check(out.untouched_from(expected));
    const size_t d = queries.size() / nq;
    const bool filtered = filtered_form(form, batch);
    for (size_t i = 0; i < nq; ++i) {
        const Ask ask{queries.subspan(i * d, d), top_k, s.v1.width_type, s.v1.width, filtered};
        check_query(k, ask, std::span<const int64_t>(out.ids).subspan(i * top_k, top_k),
                    std::span<const float>(out.distances).subspan(i * top_k, top_k));
    }
    if (!batch) return;
    const unsigned single = kSingleOfBatch[form];
    for (size_t i = 0; i < nq; ++i) {
        Out one(top_k);
        const std::span<const float> query = queries.subspan(i * d, d);
        if (!call_search(k, s, single, false, query.data(), 1, one.ids.data(), one.distances.data(), top_k)) continue;
        const Ask ask{query, top_k, s.v1.width_type, s.v1.width, filtered};
        check_query(k, ask, one.ids, one.distances);
        compare_with_single(k, query, std::span<const int64_t>(out.ids).subspan(i * top_k, top_k),
                            std::span<const float>(out.distances).subspan(i * top_k, top_k), one.ids, one.distances);
    }
}

// The row IDs of a file of at most kEnumerateRows rows whose IDs the target
// could not read itself, from one search that asks for every row; false when
// that search fails or gives fewer rows than the file holds (a heap may
// leave out a row whose distance to this query is NaN or infinite, and a
// DiskANN graph may not reach every node).
bool enumerate(TavrenDadizaReaderHandle* reader, const FfiIndexMetadata& meta, std::vector<int64_t>& rows) {
    const std::vector<float> query(meta.dimension, 0.5f);
    const uint64_t n = static_cast<uint64_t>(meta.vector_count);
    const FfiSearchParams params{
        n, meta.index_type == kDiskAnn ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE,
        meta.index_type == kDiskAnn ? n : meta.nlist};
    std::vector<float> distances(n);
    rows.resize(n);
    if (api::search(reader, query.data(), params, rows.data(), distances.data(), n) != 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (is_pad(rows[i], distances[i])) return false;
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

    Knowledge k;
    k.meta = &meta;
    k.max_ranges = host.max_ranges;
    k.budget = budget;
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
        } else {
            // Exactly the segment's bytes, so that a read past them is an overflow.
            filter_bytes.assign(filter_segment.begin(), filter_segment.end());
        }
        static const uint8_t kNoBytes[1] = {0};
        s.filter = !filter_bytes.empty() ? filter_bytes.data() : (calls & 0x80) != 0 ? nullptr : kNoBytes;
        s.filter_len = filter_bytes.size();
        s.short_output = (c[kBatchAt] & 0x40) != 0;
        s.null_output = (c[kBatchAt] & 0x80) != 0;

        k.file =
            read_file_facts(host.file, meta.index_type, meta.dimension, meta.nlist, meta.metric, meta.vector_count);
        k.filter = DecodedFilter::decode(filter_bytes);
        if ((calls & 8) != 0) {
            // The decoder reads back exactly the rows of a filter built here.
            check(k.filter.ok() && !k.filter.repeated_key());
            for (int64_t id = -1; id < 1100; ++id) check(k.filter.contains(id) == mask.contains(id));
        }
        learn(k);

        run_search(k, s, (calls >> 4) & 3, false, std::span<const float>(queries).first(d), 1);
        run_search(k, s, (c[kBatchAt] & 7) % 6, true, queries, nq);
    }

    if (plan_after) check_read_plan(reader.get(), meta, input, budget, false);

    // Without the file's IDs: every row a search returned is a row of the
    // file, as far as one search asking for every row tells.
    if (d > 0 && meta.vector_count > 0 && static_cast<uint64_t>(meta.vector_count) <= kEnumerateRows &&
        (!k.unfiltered_ids.empty() || !k.filtered_ids.empty())) {
        std::vector<int64_t> rows;
        if (enumerate(reader.get(), meta, rows)) {
            for (int64_t id : k.unfiltered_ids) check(std::binary_search(rows.begin(), rows.end(), id));
            if (!diskann) {
                for (int64_t id : k.filtered_ids) check(std::binary_search(rows.begin(), rows.end(), id));
            }
        }
    }
    return 0;
}
