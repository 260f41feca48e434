// The reader exports through the C interface, with hosts written as a C host
// would write them (a read callback over bytes in memory).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/numeric.hpp"
#include "base/search_result.hpp"
#include "ffi_params.hpp"
#include "frame.hpp"
#include "ivfflat_file_builder.hpp"
#include "options/search_params.hpp"
#include "reader_exports.hpp"
#include "tavren_dadiza.h"

using tavren::kF32Max;
using tavren::SearchResult;
using tavren::testing::IvfFlatFileBuilder;
using Bytes = std::vector<uint8_t>;

namespace {

// A quiet NaN fed as a query value; the exports must reject it and give its offset.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// A host file in memory with call counters; fail_from_call makes that call
// and every later one fail.
struct Host {
    // The whole file. read copies requested ranges straight out of it.
    Bytes bytes;
    // Index of the first failing call. The maximum value means no call ever fails.
    uint64_t fail_from_call = std::numeric_limits<uint64_t>::max();
    // Passed unchanged to the reader through input(), so it must be set before input() is called.
    uint64_t max_ranges_per_call = 0;
    std::vector<size_t> call_ranges;  // ranges of every call, in order

    // Has the C callback shape: user_data is the Host, and a nonzero return reports failure. The
    // call is logged before the failure check, so failed calls still appear in call_ranges.
    static int read(void* user_data, const FfiReadRange* ranges, size_t count) {
        Host* h = static_cast<Host*>(user_data);
        const uint64_t call = h->call_ranges.size();
        h->call_ranges.push_back(count);
        if (call >= h->fail_from_call) return 1;
        for (size_t i = 0; i < count; ++i) {
            // Rejects any range that reaches past the file. The test is written as len > size -
            // offset so offset + len cannot wrap. A read past the end of a short file therefore
            // reaches the reader as a failed callback, not as zeros.
            if (ranges[i].offset > h->bytes.size() || ranges[i].len > h->bytes.size() - ranges[i].offset) return 1;
            std::memcpy(ranges[i].buf, h->bytes.data() + ranges[i].offset, ranges[i].len);
        }
        return 0;
    }

    // The record points back at this Host, so the Host must stay alive and at the same address for
    // as long as a reader opened with it exists.
    FfiInputFile input() {
        FfiInputFile in{};
        in.user_data = this;
        in.read_ranges_fn = &Host::read;
        in.max_ranges_per_call = max_ranges_per_call;
        return in;
    }
    // Counts every callback call, failed ones included.
    size_t calls() const { return call_ranges.size(); }
};

// Runs an export that must fail and returns its text.
std::string failure(const std::function<int()>& call) {
    // Seeds the error text with a marker. An export that returns -1 without setting its own text
    // is then caught by the comparison.
    tavren::ffi::set_error("<unchanged>");
    const int rc = call();
    EXPECT_EQ(rc, -1);
    const char* text = tavren_dadiza_last_error();
    // A null text becomes "<null>", so the comparison fails readably instead of building a
    // std::string from null.
    return text == nullptr ? "<null>" : text;
}

std::string open_failure(Host& host) {
    tavren::ffi::set_error("<unchanged>");
    TavrenDadizaReaderHandle* h = tavren_dadiza_reader_open(host.input());
    // The handle is expected to be null. Passing it to free checks that freeing null is accepted
    // before the error text is read.
    EXPECT_EQ(h, nullptr);
    tavren_dadiza_reader_free(h);
    return tavren_dadiza_last_error();
}

using tavren::testing::with_magic;

using tavren::testing::line_file;

// An open reader over a host that outlives it.
struct Open {
    Host host;
    TavrenDadizaReaderHandle* reader = nullptr;

    // The host is filled before opening because the reader keeps a pointer to it.
    // max_ranges_per_call has to be set first as well, since input() copies it at open time.
    explicit Open(Bytes bytes, uint64_t max_ranges_per_call = 0) {
        host.bytes = std::move(bytes);
        host.max_ranges_per_call = max_ranges_per_call;
        reader = tavren_dadiza_reader_open(host.input());
        EXPECT_NE(reader, nullptr) << tavren_dadiza_last_error();
    }
    ~Open() { tavren_dadiza_reader_free(reader); }
    // Copying is deleted because the reader's callback data points at this object's host, and a
    // copy would also free the same reader twice.
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
};

// Builds the oldest, fixed-size record, which carries only top_k, the width type and the width.
FfiSearchParams p1(uint64_t top_k, uint32_t width_type, uint64_t width) {
    return FfiSearchParams{top_k, width_type, width};
}

FfiSearchParamsEx pex(uint64_t top_k, uint32_t width_type, uint64_t width) {
    return tavren::testing::search_params_ex(top_k, width_type, width);
}

// Zeroes the V2 record first so any fields not set here are 0. Reuse mode 2 is the value that the
// Ex conversion cases map to Auto. The max-bytes value equals the default that the older records
// convert to.
FfiSearchParamsV2 pv2(uint64_t top_k, uint32_t width_type, uint64_t width) {
    FfiSearchParamsV2 p;
    std::memset(&p, 0, sizeof p);
    p.top_k = top_k;
    p.width_type = width_type;
    p.width = width;
    p.ivfpq_table_reuse_mode = 2;
    p.ivfpq_table_reuse_max_bytes = 536870912;
    return p;
}

// Runs f and returns the text of the CheckFailure it throws, or "<no failure>". Any other
// exception propagates and fails the test.
std::string check_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const tavren::ffi::CheckFailure& e) {
        return e.text();
    }
    return "<no failure>";
}

}  // namespace

// ---- Open ----------------------------------------------------------------------------------

TEST(ReaderExportsOpen, Failures) {
    {
        // A zero-initialised input has no callback, so both open entry points must refuse it
        // before attempting any read.
        FfiInputFile in{};
        tavren::ffi::set_error("<unchanged>");
        EXPECT_EQ(tavren_dadiza_reader_open(in), nullptr);
        EXPECT_STREQ(tavren_dadiza_last_error(), "open reader: read_ranges_fn is null");
        EXPECT_EQ(tavren_dadiza_reader_open_with_options(in, 1), nullptr);
        EXPECT_STREQ(tavren_dadiza_last_error(), "open reader: read_ranges_fn is null");
    }
    struct Case {
        const char* what;
        Bytes bytes;
        uint64_t fail_from_call;
        std::string message;
        std::vector<size_t> calls;
    };
    // A fail_from_call value that never triggers.
    const uint64_t never = std::numeric_limits<uint64_t>::max();
    // calls lists the range count of each host call during open, failed calls included. The
    // failing host sees two one-range calls even though both fail. A 4-byte file with an unknown
    // magic also takes two calls before the magic is reported, while a 64-byte one takes a single
    // call.
    const Case cases[] = {
        {"failing host", line_file(2, 2).build(), 0, "open reader: read_ranges callback failed", {1, 1}},
        {"unknown magic",
         with_magic(0x44434241, 64),
         never,
         "open reader: unknown vector index magic: 0x44434241",
         {1}},
        {"unknown magic, 4-byte file",
         with_magic(0x44434241, 4),
         never,
         "open reader: unknown vector index magic: 0x44434241",
         {1, 1}},
        {"known magic, short file",
         with_magic(0x4956464C, 10),
         never,
         "open reader: read_ranges callback failed",
         {1, 1}},
        {"IVF-SQ header error", with_magic(0x49565351, 64), never, "open reader: Unsupported IVF-SQ version: 0", {1}},
        {"IVF-PQ, zero version", with_magic(0x49565051, 64), never, "open reader: Unsupported IVFPQ version: 0", {1}},
        {"IVF-RQ", with_magic(0x49565251, 64), never, "open reader: unsupported IVF-RQ version: 0", {1}},
        {"DiskANN, short header",
         with_magic(0x4E4E4144, 64),
         never,
         "open reader: read_ranges callback failed",
         {1, 1}},
        {"IVF-FLAT header error",
         with_magic(0x4956464C, 64),
         never,
         "open reader: Unsupported IVFFLAT version: 0",
         {1}},
    };
    for (const Case& c : cases) {
        // A fresh Host per case keeps each call log separate.
        Host host;
        host.bytes = c.bytes;
        host.fail_from_call = c.fail_from_call;
        EXPECT_EQ(open_failure(host), c.message) << c.what;
        EXPECT_EQ(host.call_ranges, c.calls) << c.what;
    }
}

TEST(ReaderExportsOpen, OpenReadsTheHeaderOnly) {
    Host host;
    host.bytes = line_file(3, 2).build();
    // Opening a valid file, here with an options value of 1, must take exactly one host call with
    // one range.
    TavrenDadizaReaderHandle* reader = tavren_dadiza_reader_open_with_options(host.input(), 1);
    ASSERT_NE(reader, nullptr) << tavren_dadiza_last_error();
    EXPECT_EQ(host.call_ranges, (std::vector<size_t>{1}));
    tavren_dadiza_reader_free(reader);
    // Freeing a null handle must be accepted without effect.
    tavren_dadiza_reader_free(nullptr);
}

// ---- Metadata, read plan, optimize ------------------------------------------------------

TEST(ReaderExportsMetadata, ChecksAndValues) {
    // line_file(3, 4) gives 3 lists, 12 vectors and dimension 2, as checked below, so its second
    // argument acts as rows per list.
    Open open(line_file(3, 4).build());
    FfiIndexMetadata m;
    // With both pointers null, the out pointer is reported, so it is checked before the handle.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_metadata(nullptr, nullptr); }), "out pointer is null");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_metadata(open.reader, nullptr); }), "out pointer is null");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_metadata(nullptr, &m); }), "null reader handle");
    // The 0xCD fill shows which bytes the export writes: every named field is set, while the byte
    // positions listed below must keep the fill.
    std::memset(&m, 0xCD, sizeof m);
    ASSERT_EQ(tavren_dadiza_reader_metadata(open.reader, &m), 0);
    EXPECT_EQ(m.index_type, 0u);
    EXPECT_EQ(m.dimension, 2u);
    EXPECT_EQ(m.nlist, 3u);
    EXPECT_EQ(m.metric, 0u);
    EXPECT_EQ(m.vector_count, 12);
    EXPECT_EQ(m.pq_m, 0u);
    EXPECT_EQ(m.code_bits, 0u);
    EXPECT_EQ(m.rq_bits, 0u);
    EXPECT_EQ(m.diskann_max_degree, 0u);
    EXPECT_EQ(m.diskann_build_list_size, 0u);
    EXPECT_EQ(m.diskann_alpha, 0.0f);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&m);
    // These offsets still hold 0xCD, so the export assigns fields one by one rather than clearing
    // the whole record.
    for (size_t at : {4, 5, 6, 7, 28, 29, 30, 31, 84, 85, 86, 87}) EXPECT_EQ(raw[at], 0xCD) << at;
    // Metadata comes from what open already read; the log still holds only the single open call.
    EXPECT_EQ(open.host.calls(), 1u);  // no file read
}

TEST(ReaderExportsReadPlan, OnlyForDiskAnn) {
    Open open(line_file(3, 4).build());
    FfiReadPlan plan;
    // The 0x11 fill checks that a refused request leaves every byte of the out record unwritten.
    std::memset(&plan, 0x11, sizeof plan);
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_read_plan(nullptr, nullptr); }), "out pointer is null");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_read_plan(nullptr, &plan); }), "null reader handle");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_read_plan(open.reader, &plan); }),
              "read plan is only available for DiskANN");
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&plan);
    for (size_t i = 0; i < sizeof plan; ++i) ASSERT_EQ(raw[i], 0x11) << i;
}

TEST(ReaderExportsOptimize, ChecksAndFailures) {
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_optimize_for_search(nullptr); }), "null reader handle");
    Open open(line_file(3, 4).build());
    // Call index 1 is the first call after open, so the optimize pass's first read fails.
    open.host.fail_from_call = 1;
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_optimize_for_search(open.reader); }),
              "optimize_for_search: read_ranges callback failed");
    open.host.fail_from_call = std::numeric_limits<uint64_t>::max();
    // After a failed attempt, optimizing again succeeds once reads work again.
    EXPECT_EQ(tavren_dadiza_reader_optimize_for_search(open.reader), 0);
    const size_t calls = open.host.calls();
    // A second successful optimize makes no host calls at all, so the reader keeps the first
    // successful result instead of rereading.
    EXPECT_EQ(tavren_dadiza_reader_optimize_for_search(open.reader), 0);
    EXPECT_EQ(open.host.calls(), calls);
}

// ---- Parameter records -------------------------------------------------------------------

TEST(ReaderExportsParams, Conversions) {
    using tavren::ffi::search_params_ex_from_ffi;
    using tavren::ffi::search_params_from_ffi;
    using tavren::ffi::search_params_v2_from_ffi;
    using tavren::options::search_params::IvfPqBatchTableReuseMode;

    // Width type 1 with width 0 converts without a check failure, and top_k 0 passes through
    // unchanged. A record without extension fields gets no expansion factor, Auto reuse and the
    // default max bytes.
    auto v1 = search_params_from_ffi(p1(0, 1, 0));
    EXPECT_EQ(v1.top_k, 0u);  // not examined here
    EXPECT_EQ(v1.width_type, 1u);
    EXPECT_FALSE(v1.max_initial_filter_expansion_factor);
    EXPECT_EQ(v1.ivfpq_table_reuse_mode, IvfPqBatchTableReuseMode::Auto);
    EXPECT_EQ(v1.ivfpq_table_reuse_max_bytes, 536870912u);
    EXPECT_EQ(search_params_from_ffi(p1(5, 2, 77)).width, 77u);
    // Width type 3 and the largest 32-bit value both fail, with the value printed in decimal.
    EXPECT_EQ(check_text([] { search_params_from_ffi(p1(5, 3, 0)); }), "invalid search width type: 3");
    EXPECT_EQ(check_text([] { search_params_from_ffi(p1(5, 0xFFFFFFFF, 0)); }),
              "invalid search width type: 4294967295");
    // Width type 0 is the automatic width and must come with width 0.
    EXPECT_EQ(check_text([] { search_params_from_ffi(p1(5, 0, 5)); }), "automatic search width must have width=0");

    // The Ex record is read through a pointer whose struct_size declares its own length, and that
    // length must be at least 32.
    EXPECT_EQ(check_text([] { search_params_ex_from_ffi(nullptr); }), "search params pointer is null");
    FfiSearchParamsEx ex = pex(4, 0, 0);
    ex.struct_size = 24;
    EXPECT_EQ(check_text([&] { search_params_ex_from_ffi(&ex); }),
              "search params struct size 24 is smaller than required 32");
    ex.struct_size = 0;
    EXPECT_EQ(check_text([&] { search_params_ex_from_ffi(&ex); }),
              "search params struct size 0 is smaller than required 32");

    // struct_size 32 in a buffer of exactly 32 bytes: nothing past it is read.
    {
        // Storage of exactly 32 bytes means any read past struct_size would run off the
        // allocation. The fields beyond 32 must come back as defaults.
        auto storage = std::make_unique<uint8_t[]>(32);
        FfiSearchParamsEx full = pex(9, 1, 3);
        full.struct_size = 32;
        std::memcpy(storage.get(), &full, 32);
        auto p = search_params_ex_from_ffi(reinterpret_cast<const FfiSearchParamsEx*>(storage.get()));
        EXPECT_EQ(p.top_k, 9u);
        EXPECT_EQ(p.width, 3u);
        EXPECT_FALSE(p.max_initial_filter_expansion_factor);
        EXPECT_EQ(p.ivfpq_table_reuse_mode, IvfPqBatchTableReuseMode::Auto);
        EXPECT_EQ(p.ivfpq_table_reuse_max_bytes, 536870912u);
    }
    // From the cases: struct_size 40 adds the expansion factor, 44 adds the reuse mode, and 56
    // adds the max bytes, so 48 still leaves max bytes at its default. A factor of 0 is read as no
    // factor.
    struct Case {
        uint64_t struct_size;
        uint64_t factor;
        uint32_t mode;
        uint64_t max_bytes;
        std::optional<uint64_t> want_factor;
        IvfPqBatchTableReuseMode want_mode;
        uint64_t want_max_bytes;
        std::string message;
    };
    const Case cases[] = {
        {32, 99, 7, 0, std::nullopt, IvfPqBatchTableReuseMode::Auto, 536870912, ""},  // garbage after byte 32
        {40, 0, 7, 0, std::nullopt, IvfPqBatchTableReuseMode::Auto, 536870912, ""},
        {40, 6, 7, 0, 6, IvfPqBatchTableReuseMode::Auto, 536870912, ""},
        {44, 6, 1, 0, 6, IvfPqBatchTableReuseMode::On, 536870912, ""},
        {48, 0, 1, 0, std::nullopt, IvfPqBatchTableReuseMode::On, 536870912, ""},
        {48, 0, 3, 0, std::nullopt, IvfPqBatchTableReuseMode::Auto, 0, "invalid IVF-PQ batch table reuse mode: 3"},
        {56, 0, 0, 1024, std::nullopt, IvfPqBatchTableReuseMode::Off, 1024, ""},
        {56, 0, 0, 0, std::nullopt, IvfPqBatchTableReuseMode::Off, 0,
         "IVF-PQ batch table reuse max bytes must be positive"},
        {4096, 0, 2, 8, std::nullopt, IvfPqBatchTableReuseMode::Auto, 8, ""},  // larger sizes read 56 bytes
    };
    for (const Case& c : cases) {
        FfiSearchParamsEx record = pex(4, 0, 0);
        record.struct_size = c.struct_size;
        record.max_initial_filter_expansion_factor = c.factor;
        record.ivfpq_table_reuse_mode = c.mode;
        record.ivfpq_table_reuse_max_bytes = c.max_bytes;
        // Cases with a message expect a check failure, and their want fields are not used.
        if (!c.message.empty()) {
            EXPECT_EQ(check_text([&] { search_params_ex_from_ffi(&record); }), c.message) << c.struct_size;
            continue;
        }
        const auto p = search_params_ex_from_ffi(&record);
        EXPECT_EQ(p.max_initial_filter_expansion_factor, c.want_factor) << c.struct_size;
        EXPECT_EQ(p.ivfpq_table_reuse_mode, c.want_mode) << c.struct_size;
        EXPECT_EQ(p.ivfpq_table_reuse_max_bytes, c.want_max_bytes) << c.struct_size;
    }
    // The width checks come before the extension fields.
    FfiSearchParamsEx both = pex(4, 0, 5);
    // Mode 9 would also fail, but only the width failure is reported.
    both.ivfpq_table_reuse_mode = 9;
    EXPECT_EQ(check_text([&] { search_params_ex_from_ffi(&both); }), "automatic search width must have width=0");

    // The V2 record is passed by value and always carries the reuse fields. Mode 0 converts to
    // Off, max bytes is taken as given, and there is no expansion factor.
    FfiSearchParamsV2 v2 = pv2(4, 1, 2);
    v2.ivfpq_table_reuse_mode = 0;
    v2.ivfpq_table_reuse_max_bytes = 77;
    auto p = search_params_v2_from_ffi(v2);
    EXPECT_EQ(p.ivfpq_table_reuse_mode, IvfPqBatchTableReuseMode::Off);
    EXPECT_EQ(p.ivfpq_table_reuse_max_bytes, 77u);
    EXPECT_FALSE(p.max_initial_filter_expansion_factor);
    // Mode 3 is rejected before the zero max bytes is looked at. With mode 1, the zero max bytes
    // is then reported.
    v2.ivfpq_table_reuse_mode = 3;
    v2.ivfpq_table_reuse_max_bytes = 0;
    EXPECT_EQ(check_text([&] { search_params_v2_from_ffi(v2); }), "invalid IVF-PQ batch table reuse mode: 3");
    v2.ivfpq_table_reuse_mode = 1;
    EXPECT_EQ(check_text([&] { search_params_v2_from_ffi(v2); }),
              "IVF-PQ batch table reuse max bytes must be positive");
    // With both the width type and max bytes invalid, the width type is reported, as for the Ex
    // record.
    v2.width_type = 3;
    EXPECT_EQ(check_text([&] { search_params_v2_from_ffi(v2); }), "invalid search width type: 3");
}

TEST(ReaderExportsParams, CopySearchResult) {
    SearchResult r{{1, 2, 3}, {0.5f, 1.5f, 2.5f}};
    int64_t ids[5] = {9, 9, 9, 9, 9};
    float dist[5] = {9, 9, 9, 9, 9};
    // Both native counts must equal the expected count before anything is copied. The message
    // gives both counts, so an uneven result is visible.
    EXPECT_EQ(check_text([&] { tavren::ffi::copy_search_result(r, ids, dist, 5, 4); }),
              "native result length mismatch: ids=3, distances=3, expected=4");
    SearchResult uneven{{1, 2, 3}, {0.5f, 1.5f}};
    EXPECT_EQ(check_text([&] { tavren::ffi::copy_search_result(uneven, ids, dist, 5, 3); }),
              "native result length mismatch: ids=3, distances=2, expected=3");
    // With valid pointers, a capacity of 2 is too short for the expected 3.
    EXPECT_EQ(check_text([&] { tavren::ffi::copy_search_result(r, ids, dist, 2, 3); }),
              "result buffers length 2 is smaller than required 3");
    // With both pointers null, out_ids is named, so it is checked before out_distances.
    EXPECT_EQ(check_text([&] { tavren::ffi::copy_search_result(r, nullptr, nullptr, 3, 3); }),
              "out_ids pointer is null");
    EXPECT_EQ(check_text([&] { tavren::ffi::copy_search_result(r, ids, nullptr, 3, 3); }),
              "out_distances pointer is null");
    // An empty result with an expected count of 0 passes with null buffers and zero capacity,
    // because nothing is to be written.
    tavren::ffi::copy_search_result(SearchResult{}, nullptr, nullptr, 0, 0);  // nothing expected, nothing examined
    // Copies exactly the expected count of 3. A capacity of 5 does not widen the copy.
    tavren::ffi::copy_search_result(r, ids, dist, 5, 3);
    EXPECT_EQ(ids[2], 3);
    EXPECT_EQ(dist[2], 2.5f);
    EXPECT_EQ(ids[3], 9);  // beyond the expected count: untouched
    EXPECT_EQ(dist[3], 9.0f);
}

// ---- Search checks ------------------------------------------------------------------------

namespace {

// Every search export, called with a uniform argument set; `kind` picks the record.
enum class Rec { V1, Ex, V2 };
// One row per search export. batch adds the nq argument, filtered adds the roaring filter
// arguments, rec picks the parameter record, and prefix is the text that reader-side errors start
// with. Record variants of one search share a prefix.
struct Export {
    const char* name;
    bool batch;
    bool filtered;
    Rec rec;
    const char* prefix;
};
const Export kExports[] = {
    {"search", false, false, Rec::V1, "search: "},
    {"search_ex", false, false, Rec::Ex, "search: "},
    {"search_with_roaring_filter", false, true, Rec::V1, "search_with_roaring_filter: "},
    {"search_with_roaring_filter_ex", false, true, Rec::Ex, "search_with_roaring_filter: "},
    {"search_batch", true, false, Rec::V1, "search_batch: "},
    {"search_batch_ex", true, false, Rec::Ex, "search_batch: "},
    {"search_batch_v2", true, false, Rec::V2, "search_batch: "},
    {"search_batch_with_roaring_filter", true, true, Rec::V1, "search_batch_with_roaring_filter: "},
    {"search_batch_with_roaring_filter_ex", true, true, Rec::Ex, "search_batch_with_roaring_filter: "},
    {"search_batch_with_roaring_filter_v2", true, true, Rec::V2, "search_batch_with_roaring_filter: "},
};

// Defaults used by call(). top_k 2 with width type 1 and width 1 is a valid explicit width.
struct Args {
    TavrenDadizaReaderHandle* reader = nullptr;
    const float* queries = nullptr;
    size_t nq = 1;
    uint64_t top_k = 2;
    uint32_t width_type = 1;
    uint64_t width = 1;
    const FfiSearchParamsEx* ex = nullptr;  // overrides the Ex record when set
    // Forces a null Ex record pointer. It takes precedence over ex in call().
    bool null_ex = false;
    const uint8_t* filter = nullptr;
    size_t filter_len = 0;
    int64_t* out_ids = nullptr;
    float* out_distances = nullptr;
    // Compared with top_k for single searches, and with nq times top_k for batches.
    size_t out_capacity = 0;
};

// Builds all three record kinds from the same fields, so every export sees the same top_k and
// width, then dispatches on the export's name. Any name not matched falls to the last export.
int call(const Export& e, const Args& a) {
    const FfiSearchParams v1 = p1(a.top_k, a.width_type, a.width);
    const FfiSearchParamsV2 v2 = pv2(a.top_k, a.width_type, a.width);
    const FfiSearchParamsEx ex_record = pex(a.top_k, a.width_type, a.width);
    // The choice order is null_ex first, then an explicit ex, then the record built here.
    const FfiSearchParamsEx* ex = a.null_ex ? nullptr : a.ex != nullptr ? a.ex : &ex_record;
    const std::string n = e.name;
    if (n == "search")
        return tavren_dadiza_reader_search(a.reader, a.queries, v1, a.out_ids, a.out_distances, a.out_capacity);
    if (n == "search_ex")
        return tavren_dadiza_reader_search_ex(a.reader, a.queries, ex, a.out_ids, a.out_distances, a.out_capacity);
    if (n == "search_with_roaring_filter")
        return tavren_dadiza_reader_search_with_roaring_filter(a.reader, a.queries, v1, a.filter, a.filter_len,
                                                               a.out_ids, a.out_distances, a.out_capacity);
    if (n == "search_with_roaring_filter_ex")
        return tavren_dadiza_reader_search_with_roaring_filter_ex(a.reader, a.queries, ex, a.filter, a.filter_len,
                                                                  a.out_ids, a.out_distances, a.out_capacity);
    if (n == "search_batch")
        return tavren_dadiza_reader_search_batch(a.reader, a.queries, a.nq, v1, a.out_ids, a.out_distances,
                                                 a.out_capacity);
    if (n == "search_batch_ex")
        return tavren_dadiza_reader_search_batch_ex(a.reader, a.queries, a.nq, ex, a.out_ids, a.out_distances,
                                                    a.out_capacity);
    if (n == "search_batch_v2")
        return tavren_dadiza_reader_search_batch_v2(a.reader, a.queries, a.nq, v2, a.out_ids, a.out_distances,
                                                    a.out_capacity);
    if (n == "search_batch_with_roaring_filter")
        return tavren_dadiza_reader_search_batch_with_roaring_filter(
            a.reader, a.queries, a.nq, v1, a.filter, a.filter_len, a.out_ids, a.out_distances, a.out_capacity);
    if (n == "search_batch_with_roaring_filter_ex")
        return tavren_dadiza_reader_search_batch_with_roaring_filter_ex(
            a.reader, a.queries, a.nq, ex, a.filter, a.filter_len, a.out_ids, a.out_distances, a.out_capacity);
    return tavren_dadiza_reader_search_batch_with_roaring_filter_v2(
        a.reader, a.queries, a.nq, v2, a.filter, a.filter_len, a.out_ids, a.out_distances, a.out_capacity);
}

}  // namespace

TEST(ReaderExportsSearch, CheckTextsOfEveryExport) {
    // 4 lists of 3 two-dimensional rows. q holds two queries for the batch exports.
    Open open(line_file(4, 3).build());
    const float q[4] = {1, 1, 2, 2};
    int64_t ids[8];
    float dist[8];
    // Unfiltered exports keep this pointer but get a length of 0.
    const Bytes filter = tavren::testing::roaring_filter_bytes(std::vector<uint64_t>{0, 1, 100});
    // Returns an argument set that succeeds for the given export. Each check below starts from it
    // and breaks one or two things.
    auto valid = [&](const Export& e) {
        Args a;
        a.reader = open.reader;
        a.queries = q;
        a.filter = filter.data();
        a.filter_len = e.filtered ? filter.size() : 0;
        a.out_ids = ids;
        a.out_distances = dist;
        a.out_capacity = 8;
        return a;
    };
    // Unprefixed texts match those of the conversion helpers and argument checks above. Texts with
    // the prefix carry the reader's operation name.
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        const std::string prefix = e.prefix;
        // Each export must first succeed with valid arguments, so every failure below comes from
        // the argument that was changed.
        ASSERT_EQ(call(e, valid(e)), 0) << tavren_dadiza_last_error();

        Args a = valid(e);
        a.reader = nullptr;
        a.queries = nullptr;
        // With both the handle and the queries null, the handle is reported, so it is checked
        // first.
        EXPECT_EQ(failure([&] { return call(e, a); }), "null reader handle");

        a = valid(e);
        a.queries = nullptr;
        a.null_ex = true;  // the query is reported first
        // Single-query exports say "query" and batch exports say "queries".
        EXPECT_EQ(failure([&] { return call(e, a); }), e.batch ? "queries pointer is null" : "query pointer is null");

        if (e.batch) {
            a = valid(e);
            a.nq = size_t{1} << 63;  // x dimension 2 overflows
            EXPECT_EQ(failure([&] { return call(e, a); }), "queries length overflow");
            a.nq = size_t{1} << 62;  // 2^63 values, whose bytes overflow
            EXPECT_EQ(failure([&] { return call(e, a); }), "queries length overflow");
            a = valid(e);
            a.nq = 0;
            a.queries = nullptr;  // not examined for 0 values; the reader refuses the count
            EXPECT_EQ(failure([&] { return call(e, a); }), prefix + "query count must be greater than 0");
            a = valid(e);
            a.nq = 2;
            // With nq 2, a top_k of 2^63 makes nq times top_k overflow 64 bits.
            a.top_k = uint64_t{1} << 63;
            EXPECT_EQ(failure([&] { return call(e, a); }), "batch result length overflow");
        }
        if (e.filtered) {
            a = valid(e);
            a.filter = nullptr;
            a.null_ex = true;  // the filter is reported before the parameters
            EXPECT_EQ(failure([&] { return call(e, a); }), "roaring_filter pointer is null");
            a = valid(e);
            a.filter = nullptr;
            a.filter_len = 0;  // an empty byte sequence, whatever the pointer
            // Automatic width reports a serialized-filter error, and an explicit width reports the
            // same cause with different wording.
            a.width_type = 0;
            a.width = 0;
            EXPECT_EQ(failure([&] { return call(e, a); }),
                      prefix + "invalid serialized RoaringTreemap filter: failed to fill whole buffer");
            a.width_type = 1;
            a.width = 1;
            EXPECT_EQ(failure([&] { return call(e, a); }),
                      prefix + "invalid RoaringTreemap filter: failed to fill whole buffer");
        }
        if (e.rec == Rec::Ex) {
            a = valid(e);
            a.null_ex = true;
            EXPECT_EQ(failure([&] { return call(e, a); }), "search params pointer is null");
            // Rejected with the same text as in the conversion test.
            FfiSearchParamsEx small = pex(2, 1, 1);
            small.struct_size = 24;
            a = valid(e);
            a.ex = &small;
            EXPECT_EQ(failure([&] { return call(e, a); }), "search params struct size 24 is smaller than required 32");
            FfiSearchParamsEx mode = pex(2, 1, 1);
            // struct_size 48 reaches the mode field, so mode 3 is read and rejected.
            mode.struct_size = 48;
            mode.ivfpq_table_reuse_mode = 3;
            a.ex = &mode;
            EXPECT_EQ(failure([&] { return call(e, a); }), "invalid IVF-PQ batch table reuse mode: 3");
            FfiSearchParamsEx bytes0 = pex(2, 1, 1);
            // Left at pex's default struct_size, the zero max bytes is read and rejected, so that
            // default covers the field.
            bytes0.ivfpq_table_reuse_max_bytes = 0;
            a.ex = &bytes0;
            EXPECT_EQ(failure([&] { return call(e, a); }), "IVF-PQ batch table reuse max bytes must be positive");
            FfiSearchParamsEx factor = pex(2, 1, 1);
            // struct_size 40 reaches the factor, and with explicit width type 1 the reader refuses
            // it.
            factor.struct_size = 40;
            factor.max_initial_filter_expansion_factor = 4;
            a.ex = &factor;
            EXPECT_EQ(failure([&] { return call(e, a); }),
                      prefix + "maximum initial filter expansion factor requires automatic IVF search");
            factor.struct_size = 32;  // the factor is not read
            // The same record with struct_size 32 succeeds, so the factor is ignored rather than
            // checked.
            EXPECT_EQ(call(e, a), 0) << tavren_dadiza_last_error();
        }
        if (e.rec == Rec::V2) {
            // The V2 record's own fields are checked through the conversion test.
        }
        a = valid(e);
        a.width_type = 3;
        EXPECT_EQ(failure([&] { return call(e, a); }), "invalid search width type: 3");
        a = valid(e);
        a.width_type = 0;
        a.width = 5;
        EXPECT_EQ(failure([&] { return call(e, a); }), "automatic search width must have width=0");
        a = valid(e);
        a.width = 0;
        // Explicit width type 1 with width 0 passes the export checks and is refused by the reader
        // as an nprobe of 0.
        EXPECT_EQ(failure([&] { return call(e, a); }), prefix + "nprobe must be greater than 0");
        a = valid(e);
        a.width_type = 2;
        // Width type 2 carries a DiskANN l_search, which the reader refuses on this IVF file.
        EXPECT_EQ(failure([&] { return call(e, a); }), prefix + "DiskANN l_search cannot be used with an IVF index");
        a = valid(e);
        a.top_k = 0;
        a.out_ids = nullptr;  // nothing expected: the pointers are not examined
        a.out_distances = nullptr;
        EXPECT_EQ(failure([&] { return call(e, a); }), prefix + "top_k must be greater than 0");
        a = valid(e);
        a.out_capacity = 1;   // one short of top_k 2
        a.out_ids = nullptr;  // capacity is reported before the pointers
        EXPECT_EQ(failure([&] { return call(e, a); }), "result buffers length 1 is smaller than required 2");
        a = valid(e);
        a.out_ids = nullptr;
        a.out_distances = nullptr;
        // With both null, out_ids is named first.
        EXPECT_EQ(failure([&] { return call(e, a); }), "out_ids pointer is null");
        a = valid(e);
        a.out_distances = nullptr;
        EXPECT_EQ(failure([&] { return call(e, a); }), "out_distances pointer is null");
        a = valid(e);
        const float nan_q[2] = {kNan, 0};
        a.queries = nan_q;
        // The offset counts floats from the start of the query data, so the leading NaN is at 0.
        EXPECT_EQ(failure([&] { return call(e, a); }),
                  prefix + (e.batch ? "queries" : "query") + " contains non-finite value at offset 0: NaN");
    }
}

// Buffers and pointers are checked before searching: a garbage top_k or a
// short buffer never reaches the index, and a failed search writes nothing.
TEST(ReaderExportsSearch, ResultBuffersAreCheckedBeforeSearching) {
    Open open(line_file(4, 3).build());
    const float q[2] = {1, 1};
    int64_t ids[4] = {7, 7, 7, 7};
    float dist[4] = {7, 7, 7, 7};
    const size_t calls = open.host.calls();
    // 2^62 slots, far beyond the capacity of 4; the message prints the full value.
    const uint64_t garbage = uint64_t{1} << 62;
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        Args a;
        a.reader = open.reader;
        a.queries = q;
        a.top_k = garbage;
        // Automatic width with width 0 passes the width checks, so the capacity check is the one
        // that fails.
        a.width_type = 0;
        a.width = 0;
        const Bytes filter = tavren::testing::roaring_filter_bytes(std::vector<uint64_t>{1});
        a.filter = filter.data();
        a.filter_len = filter.size();
        a.out_ids = ids;
        a.out_distances = dist;
        a.out_capacity = 4;
        EXPECT_EQ(failure([&] { return call(e, a); }),
                  "result buffers length 4 is smaller than required 4611686018427387904");
        // One slot over capacity also fails. The required count here equals top_k, since nq stays
        // at its default of 1 for the batch exports.
        a.top_k = 5;
        EXPECT_EQ(failure([&] { return call(e, a); }), "result buffers length 4 is smaller than required 5");
        // top_k 4 fits exactly, so the check reached next is the distances pointer.
        a.top_k = 4;
        a.out_distances = nullptr;
        EXPECT_EQ(failure([&] { return call(e, a); }), "out_distances pointer is null");
    }
    EXPECT_EQ(open.host.calls(), calls);  // no search read anything
    // The 7 fill is intact in every slot.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i], 7);
        EXPECT_EQ(dist[i], 7.0f);
    }
    // A search failing inside the reader leaves the buffers untouched too.
    open.host.fail_from_call = 0;
    // Width type 1 with width 2 is an explicit nprobe of 2. The reader's failure carries the
    // search prefix.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_search(open.reader, q, p1(4, 1, 2), ids, dist, 4); }),
              "search: read_ranges callback failed");
    EXPECT_EQ(ids[0], 7);
    EXPECT_EQ(dist[0], 7.0f);
}

TEST(ReaderExportsSearch, ResultsAndPadding) {
    IvfFlatFileBuilder file = line_file(4, 3);
    Open open(file.build());
    // Two queries of dimension 2. The single search uses the first pair.
    const float q[4] = {11, 1, 29, 1.2f};
    std::vector<int64_t> ids(40, 7);
    std::vector<float> dist(40, 7);
    // top_k 15 exceeds the 12 rows, so the tail is padded. Width 4 probes all 4 lists, so the
    // result must equal the brute-force one.
    ASSERT_EQ(tavren_dadiza_reader_search(open.reader, q, p1(15, 1, 4), ids.data(), dist.data(), 40), 0);
    const SearchResult want = tavren::testing::brute_force_flat(file, std::span<const float>(q, 2), 15, nullptr);
    EXPECT_TRUE(std::equal(want.ids.begin(), want.ids.end(), ids.begin()));
    EXPECT_TRUE(std::equal(want.distances.begin(), want.distances.end(), dist.begin()));
    // Slots from 12 hold padding: id -1 and distance kF32Max.
    EXPECT_EQ(ids[12], -1);
    EXPECT_EQ(dist[14], kF32Max);
    EXPECT_EQ(ids[15], 7);  // beyond top_k: untouched
    // Batch results are laid out query by query with top_k slots each. The second query starts at
    // slot 15, and slots from 30 keep the fill.
    ASSERT_EQ(tavren_dadiza_reader_search_batch(open.reader, q, 2, p1(15, 1, 9), ids.data(), dist.data(), 40), 0);
    const SearchResult want2 = tavren::testing::brute_force_flat(file, std::span<const float>(q + 2, 2), 15, nullptr);
    EXPECT_TRUE(std::equal(want.ids.begin(), want.ids.end(), ids.begin()));
    EXPECT_TRUE(std::equal(want2.ids.begin(), want2.ids.end(), ids.begin() + 15));
    EXPECT_TRUE(std::equal(want2.distances.begin(), want2.distances.end(), dist.begin() + 15));
    EXPECT_EQ(ids[30], 7);
}

// ---- Progressive widening, seen by the host ---------------------------------------------------

// 100 lists of 10 rows on a line; a filter that claims 1000 rows (so the first
// nprobe is the unfiltered 8) but matches a single row, so the search stays
// incomplete and widens to every list. Each pass reads its probed lists in one
// host call, one range per list.
TEST(ReaderExportsSearch, AutomaticWidthPassesAndRetryGroupsSeenByTheHost) {
    IvfFlatFileBuilder file = line_file(100, 10);
    Open open(file.build());
    std::vector<uint64_t> values = {3};
    // 999 ids from 1000000 on, plus id 3, give the filter 1000 values.
    for (uint64_t i = 0; i < 999; ++i) values.push_back(1000000 + i);
    const Bytes filter = tavren::testing::roaring_filter_bytes(values);
    // Optimize runs before the log is cleared, so its reads are not counted below.
    ASSERT_EQ(tavren_dadiza_reader_optimize_for_search(open.reader), 0);
    // The first query sits at the start of the line and the second near its far end.
    const float q[4] = {0, 1, 990, 1};
    int64_t ids[20];
    float dist[20];

    open.host.call_ranges.clear();
    ASSERT_EQ(tavren_dadiza_reader_search_with_roaring_filter(open.reader, q, p1(10, 0, 0), filter.data(),
                                                              filter.size(), ids, dist, 10),
              0)
        << tavren_dadiza_last_error();
    // Widths double from 8 until all 100 lists are probed, and this export rereads every probed
    // list on each pass, so each call's range count equals the width.
    EXPECT_EQ(open.host.call_ranges, (std::vector<size_t>{8, 16, 32, 64, 100}));
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], -1);

    open.host.call_ranges.clear();
    ASSERT_EQ(tavren_dadiza_reader_search_batch_with_roaring_filter(open.reader, q, 1, p1(10, 0, 0), filter.data(),
                                                                    filter.size(), ids, dist, 10),
              0);
    // Ranks [0, 8), then [8, 16), [16, 32), [32, 64), [64, 100).
    EXPECT_EQ(open.host.call_ranges, (std::vector<size_t>{8, 8, 16, 32, 36}));
    EXPECT_EQ(ids[0], 3);

    // Two stuck queries from opposite ends: each retry reads the union of
    // their new ranks once.
    open.host.call_ranges.clear();
    ASSERT_EQ(tavren_dadiza_reader_search_batch_with_roaring_filter(open.reader, q, 2, p1(10, 0, 0), filter.data(),
                                                                    filter.size(), ids, dist, 20),
              0);
    // Each count is the union of the two queries' new lists. The first three passes add 16, 16 and
    // 32. In the fourth pass, two windows of 32 new ranks mostly share lists, giving 36. The last
    // windows share none: 36 + 36.
    EXPECT_EQ(open.host.call_ranges, (std::vector<size_t>{16, 16, 32, 36, 72}));
    // The second query's results start at slot 10, and its only match is again id 3.
    EXPECT_EQ(ids[10], 3);

    // An explicit width runs one pass.
    open.host.call_ranges.clear();
    ASSERT_EQ(tavren_dadiza_reader_search_with_roaring_filter(open.reader, q, p1(10, 1, 8), filter.data(),
                                                              filter.size(), ids, dist, 10),
              0);
    EXPECT_EQ(open.host.call_ranges, (std::vector<size_t>{8}));

    // Without the filter every query is complete after the first pass.
    open.host.call_ranges.clear();
    ASSERT_EQ(tavren_dadiza_reader_search_batch(open.reader, q, 2, p1(10, 0, 0), ids, dist, 20), 0);
    // Two queries at width 8 read their 16 lists in one call, with no list shared.
    EXPECT_EQ(open.host.call_ranges, (std::vector<size_t>{16}));
}

// ---- Warm-up and calibration ----------------------------------------------------------------

TEST(ReaderExportsPrepare, WarmupAndCalibrationChecks) {
    Open open(line_file(4, 3).build());
    // The NaN is the fourth value, so a two-query warmup fails at offset 3.
    const float q[4] = {1, 2, 3, kNan};
    uint64_t out = 42;
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_warmup_queries(nullptr, q, 1, 0); }), "null reader handle");
    // 2^63 and 2^62 queries overflow the value count and the byte count respectively, as in the
    // batch search checks.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_warmup_queries(open.reader, q, size_t{1} << 63, 0); }),
              "warmup queries length overflow");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_warmup_queries(open.reader, q, size_t{1} << 62, 0); }),
              "warmup queries length overflow");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_warmup_queries(open.reader, nullptr, 1, 0); }),
              "warmup queries pointer is null");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_warmup_queries(open.reader, q, 2, 0); }),
              "warmup_queries: warmup queries contains non-finite value at offset 3: NaN");
    // None of the failed calls above reached the host.
    EXPECT_EQ(open.host.calls(), 1u);
    // Zero queries accept a null pointer, since the pointer is not examined when the length is 0.
    EXPECT_EQ(tavren_dadiza_reader_warmup_queries(open.reader, nullptr, 0, 0), 0);
    EXPECT_EQ(open.host.calls(), 2u);  // the metadata, and no query
    // One query with a last argument of 500 succeeds without any further host call.
    EXPECT_EQ(tavren_dadiza_reader_warmup_queries(open.reader, q, 1, 500), 0);
    EXPECT_EQ(open.host.calls(), 2u);

    // As for metadata, the out pointer is checked before the handle.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(nullptr, q, 1, 1, nullptr); }),
              "out_l_search pointer is null");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(nullptr, q, 1, 1, &out); }),
              "null reader handle");
    EXPECT_EQ(
        failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, q, size_t{1} << 63, 1, &out); }),
        "calibration queries length overflow");
    EXPECT_EQ(
        failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, q, size_t{1} << 62, 1, &out); }),
        "calibration queries length overflow");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, nullptr, 1, 1, &out); }),
              "calibration queries pointer is null");
    // A count of 0 passes the export checks and is refused by the reader, so the null queries
    // pointer is not examined.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, nullptr, 0, 1, &out); }),
              "calibrate_search_width: query count must be greater than 0");
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, q, 1, 0, &out); }),
              "calibrate_search_width: top_k must be greater than 0");
    // Valid arguments reach the reader, which refuses calibration on this IVF file.
    EXPECT_EQ(failure([&] { return tavren_dadiza_reader_calibrate_search_width(open.reader, q, 1, 10, &out); }),
              "calibrate_search_width: search-width calibration is currently only available for DiskANN");
    // No failing call wrote out_l_search, so it keeps the 42 set above.
    EXPECT_EQ(out, 42u);
}
