// The DiskANN reader core: budgets, open and read profile, resident sections,
// adjacency preload, the shared window cache, the page validation cache,
// clones, row-ID lookups and the row-ID order.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "diskann/format.hpp"
#include "diskann/reader.hpp"
#include "diskann_file_builder.hpp"
#include "expect.hpp"
#include "memory_source.hpp"

namespace {

using namespace tavren;
using namespace tavren::diskann::caches;
using namespace tavren::diskann::reader;
using tavren::diskann::load::LockWait;
using tavren::diskann::load::map_read_error;
using tavren::diskann::windows::OffsetLru;
using tavren::diskann::windows::SharedWindow;
using tavren::options::read_options::DeploymentProfile;
using tavren::testing::build_diskann_file;
using tavren::testing::DiskAnnFile;
using tavren::testing::expect_error;
using tavren::testing::failure_of;
using tavren::testing::MemorySource;
using tavren::testing::ring_contents;
namespace fmtd = tavren::diskann::format;

// One mebibyte, 2^20 bytes; cache budgets, preload bounds and the row-ID order read buffer below
// are sized in multiples of it.
constexpr uint64_t kMiB = 1048576;

// ---- Files ----------------------------------------------------------------------

DiskAnnFile compact_file(uint64_t n, uint64_t degree = 4) { return build_diskann_file(ring_contents(n, degree)); }

// An interleaved file (64 f32 values per node, about 15 records per page)
// with exactly `pages` adjacency pages.
DiskAnnFile paged_file(uint64_t pages) {
    // Starts near the expected node count (about 15 records per full page) and adds one node at a
    // time until the built file has exactly `pages` pages; for 30 pages the search starts at n =
    // 435, for one page at n = 1.
    for (uint64_t n = pages > 1 ? 15 * (pages - 1) : 1;; ++n) {
        auto contents = ring_contents(n, 4, 64);
        contents.config.storage_layout = options::diskann_limits::StorageLayout::Interleaved;
        contents.pq_bits = 4;  // a small codebook keeps the resident peak near the steady bytes
        DiskAnnFile f = build_diskann_file(contents);
        if (f.plan.page_count == pages) return f;
        // Once the page count jumps past the target no larger node count can reach it, so the
        // failure is recorded and the oversized file returned to end the loop; callers' page-count
        // assertions then stop the test.
        if (f.plan.page_count > pages) ADD_FAILURE() << "no file of " << pages << " pages";
        if (f.plan.page_count > pages) return f;
    }
}

// Sets only the total memory budget, so the opened reader derives its cache budgets from the read
// profile it measures (see BudgetsFromTheOptions).
options::read_options::VectorIndexReaderOptions budget(uint64_t memory) {
    options::read_options::VectorIndexReaderOptions o;
    o.memory_budget_bytes = memory;
    return o;
}

// Arguments are, in order, the adjacency preload bound, the adjacency cache, the total memory and
// the raw-vector cache; the profile is left Auto, and the opened reader reports its measured
// profile in its place.
options::read_options::VectorIndexReaderOptions explicit_budgets(uint64_t preload, uint64_t adjacency, uint64_t memory,
                                                                 uint64_t raw) {
    options::read_options::VectorIndexReaderOptions o;
    o.explicit_cache_budgets =
        options::read_options::CacheBudgets{preload, adjacency, memory, raw, DeploymentProfile::Auto};
    return o;
}

// Keeps the source's observer beside the reader, because the source itself moves into the reader
// and tests still count its calls and ranges.
struct Opened {
    MemorySource::Observer source;
    DiskAnnIndexReader reader;
};

// Opening already reads the header (one 256-byte range at offset 0), so the observer's counts
// include that call unless a test resets them.
Opened open_bytes(std::vector<uint8_t> bytes, const options::read_options::VectorIndexReaderOptions& options,
                  MemorySource::Options source_options = {}) {
    MemorySource::Observer observer;
    std::shared_ptr<const base::io::SeekRead> input = MemorySource::make(std::move(bytes), source_options, &observer);
    DiskAnnIndexReader reader = DiskAnnIndexReader::open_with_options(std::move(input), options);
    return Opened{observer, std::move(reader)};
}

// A source that reports an early end like a file input does.
class EofSource final : public base::io::SeekRead {
public:
    // Unlike MemorySource, whose short reads surface as an Other error "read_ranges callback
    // failed", this source throws UnexpectedEof, which the reader maps to an InvalidData "is
    // truncated" error.
    explicit EofSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void pread(std::span<base::io::ReadRequest> requests) const override {
        for (const base::io::ReadRequest& r : requests) {
            // Comparing size - offset with len only after offset <= size holds means an offset
            // plus length that would overflow u64 cannot slip past the check.
            if (r.offset > bytes_.size() || bytes_.size() - r.offset < r.len) {
                fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
            }
            // A zero-length request copies nothing.
            if (r.len != 0) std::memcpy(r.buf, bytes_.data() + r.offset, r.len);
        }
    }
    // Default-constructed capabilities; tests use this source only for its end-of-file behaviour.
    base::io::ReadCapabilities capabilities() const override { return {}; }

private:
    std::vector<uint8_t> bytes_;
};

// The header of the worked example: d 8, m 4, 8-bit codes, n 100, a packed
// row-ID section of 120 bytes, 3 adjacency pages.
fmtd::DiskAnnHeader worked_header() {
    fmtd::DiskAnnHeader h;
    h.dimension = 8;
    h.pq_m = 4;
    h.pq_bits = 8;
    h.vector_count = 100;
    // Section lengths by index: 0 the codebook, 1 the packed row IDs (a 32-byte header plus 88
    // bytes), 2 the PQ codes (100 nodes x m 4 = 400), 3 the row-ID order (100 u32 values = 400), 4
    // a 456-byte section, 5 the adjacency pages (3 x 4096 = 12288) and 6 the raw vectors (100 x 8
    // f32 = 3200).
    const uint64_t lengths[7] = {8244, 120, 400, 400, 456, 12288, 3200};
    for (size_t s = 0; s < 7; ++s) h.sections[s].length = lengths[s];
    return h;
}

// ---- Budgets ------------------------------------------------------------------------

TEST(DiskAnnBudgets, WorkedExample) {
    const fmtd::DiskAnnHeader h = worked_header();
    // Steady bytes stay resident; the peak adds what loading briefly needs on top (4178 bytes
    // here). The order peak is steady + 400 for the order + 400 for its read buffer = 14075, and
    // the second argument is added as is: 14075 + 1000 = 15075.
    EXPECT_EQ(resident_steady_bytes(h), 13275u);
    EXPECT_EQ(resident_peak_bytes(h), 17453u);
    EXPECT_EQ(row_id_order_peak_bytes(h, 0), 14075u);
    EXPECT_EQ(row_id_order_peak_bytes(h, 1000), 15075u);

    fmtd::DiskAnnHeader four = h;
    // With 4-bit codes ksub is 16, so the table term is 4 x 4 x 16 = 256; the sum also holds the
    // 88 decoded row-ID bytes, the 400 code bytes and the 456-byte section 4.
    four.pq_bits = 4;  // P = 552, 4 m ksub = 256
    EXPECT_EQ(resident_steady_bytes(four), 88u + 552 + 400 + 456 + 3 + 256);

    // Four-dimensional chunks (d = 4 m): the codebook grows by 4 x 8 x 256
    // and its dimension-major copy for the distance tables, 4 x 16 x 256, is
    // charged too.
    fmtd::DiskAnnHeader dim4 = h;
    // With m 4 and dimension 16 each chunk spans 4 dimensions; the peak grows only by the
    // codebook's part, and max() covers the steady bytes overtaking it.
    dim4.dimension = 16;
    EXPECT_EQ(resident_steady_bytes(dim4), 13275u + 4 * 8 * 256 + 4 * 16 * 256);
    EXPECT_EQ(resident_peak_bytes(dim4), std::max<uint64_t>(resident_steady_bytes(dim4), 17453u + 4 * 8 * 256));

    // Under cosine a bit per node for the zero-row marks, in whole u64 words
    // (two for 100 nodes), whether or not a node turns out marked.
    fmtd::DiskAnnHeader cosine = h;
    // 2 selects cosine. 100 and 128 nodes both fit two 64-bit words (16 bytes), 129 needs three
    // (24 bytes); the peak does not change with the marks.
    cosine.metric = 2;
    EXPECT_EQ(resident_steady_bytes(cosine), 13275u + 16);
    EXPECT_EQ(resident_peak_bytes(cosine), 17453u);
    cosine.vector_count = 128;
    EXPECT_EQ(resident_steady_bytes(cosine), 13275u + 16);
    cosine.vector_count = 129;
    EXPECT_EQ(resident_steady_bytes(cosine), 13275u + 24);
}

// Each case breaks one size check; the first also breaks the later ones, so its pq-bits error
// shows that check runs before any section length is examined.
TEST(DiskAnnBudgets, ChecksInOrder) {
    struct Case {
        const char* what;
        void (*edit)(fmtd::DiskAnnHeader&);
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"pq bits 6 before any length",
         [](fmtd::DiskAnnHeader& h) {
             h.pq_bits = 6;
             h.sections[1].length = 3;
             h.sections[5].length = 4097;
         },
         ErrorKind::InvalidInput, "DiskANN pq.bits must be 4 or 8"},
        {"row-ID section of 31 bytes", [](fmtd::DiskAnnHeader& h) { h.sections[1].length = 31; },
         ErrorKind::InvalidData, "DiskANN row-ID section header is truncated"},
        {"pages of 4097 bytes", [](fmtd::DiskAnnHeader& h) { h.sections[5].length = 4097; }, ErrorKind::InvalidData,
         "DiskANN adjacency section is not page-aligned"},
        {"huge PQ codes", [](fmtd::DiskAnnHeader& h) { h.sections[2].length = std::numeric_limits<uint64_t>::max(); },
         ErrorKind::InvalidData, "DiskANN resident size overflows usize"},
    };
    for (const Case& c : cases) {
        fmtd::DiskAnnHeader h = worked_header();
        c.edit(h);
        SCOPED_TRACE(c.what);
        // All three budget functions run the same checks, so each must throw the same first
        // failure with the same kind and message.
        expect_error([&] { (void)resident_steady_bytes(h); }, c.kind, c.message);
        expect_error([&] { (void)resident_peak_bytes(h); }, c.kind, c.message);
        expect_error([&] { (void)row_id_order_peak_bytes(h, 0); }, c.kind, c.message);
    }
    fmtd::DiskAnnHeader exact = worked_header();
    exact.sections[1].length = 32;  // no decoded row IDs
    // A 32-byte row-ID section is only its header, so the 88 decoded bytes of the worked example
    // drop out: 13275 - 88.
    EXPECT_EQ(resident_steady_bytes(exact), 13275u - 88);

    // Only the codebook is huge: the steady bytes fit, stage 1 does not.
    fmtd::DiskAnnHeader big_codebook = worked_header();
    // The codebook length leaves the steady bytes unchanged, so they do not charge the raw
    // codebook section; only the peak includes it, and it overflows.
    big_codebook.sections[0].length = std::numeric_limits<uint64_t>::max() - 8244;
    EXPECT_EQ(resident_steady_bytes(big_codebook), 13275u);
    expect_error([&] { (void)resident_peak_bytes(big_codebook); }, ErrorKind::InvalidData,
                 "DiskANN resident peak size overflows usize");
    // A huge extra amount overflows the order peak even on an otherwise valid header.
    expect_error([&] { (void)row_id_order_peak_bytes(worked_header(), std::numeric_limits<uint64_t>::max()); },
                 ErrorKind::InvalidData, "DiskANN row-ID lookup peak size overflows usize");
}

TEST(DiskAnnBudgets, RowIdOrderReadBufferIsAtMostOneMiB) {
    fmtd::DiskAnnHeader h = worked_header();
    const uint64_t steady = resident_steady_bytes(h);
    h.sections[3].length = 3 * kMiB;
    // The order's read buffer is charged as min(section length, 1 MiB): a 3 MiB order costs 3 MiB
    // + 1 MiB, a 4096-byte order 4096 + 4096.
    EXPECT_EQ(row_id_order_peak_bytes(h, 0), steady + 3 * kMiB + kMiB);
    h.sections[3].length = 4096;
    EXPECT_EQ(row_id_order_peak_bytes(h, 0), steady + 4096 + 4096);
}

TEST(DiskAnnBudgets, ReadErrors) {
    const Error eof(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    for (const char* what : {"header", "resident sections", "adjacency preload", "paged section", "row-ID order"}) {
        // Only UnexpectedEof is rewritten, into InvalidData "DiskANN <what> is truncated"; any
        // other kind, like this host failure, keeps its kind and message.
        const Error mapped = map_read_error(eof, what);
        EXPECT_EQ(mapped.kind(), ErrorKind::InvalidData);
        EXPECT_EQ(mapped.message(), fmt::format("DiskANN {} is truncated", what));
    }
    const Error host(ErrorKind::Other, "read_ranges callback failed");
    const Error kept = map_read_error(host, "header");
    EXPECT_EQ(kept.kind(), ErrorKind::Other);
    EXPECT_EQ(kept.message(), "read_ranges callback failed");
}

// ---- Open -----------------------------------------------------------------------------

TEST(DiskAnnOpen, ReadsOnlyTheHeaderOnce) {
    const DiskAnnFile f = compact_file(100);
    // 1 << 30 is a 1 GiB budget, ample for this file.
    Opened o = open_bytes(f.bytes, budget(1 << 30));
    const auto stats = o.source.stats();
    // Open issues a single call holding a single 256-byte range at offset 0 and loads nothing
    // else: no resident sections, preload, row-ID order or calibration.
    EXPECT_EQ(stats.calls, 1u);
    ASSERT_EQ(stats.log.size(), 1u);
    ASSERT_EQ(stats.log[0].size(), 1u);
    EXPECT_EQ(stats.log[0][0].offset, 0u);
    EXPECT_EQ(stats.log[0][0].len, 256u);
    EXPECT_EQ(o.reader.header(), f.header);
    EXPECT_FALSE(o.reader.has_resident());
    EXPECT_TRUE(o.reader.adjacency_preload().empty());
    EXPECT_EQ(o.reader.loaded_row_id_order_bytes(), 0u);
    EXPECT_FALSE(o.reader.calibrated_l_search().has_value());
    EXPECT_EQ(o.reader.stats(), tavren::diskann::search::DiskAnnSearchStats{});
    // The resident accessor and the cache resize both need the resident sections and fail until
    // they are loaded.
    expect_error([&] { (void)o.reader.resident(); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    expect_error([&] { o.reader.resize_shared_cache_budgets(10); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
}

TEST(DiskAnnOpen, ProfileFromTheLatencyHint) {
    const DiskAnnFile f = compact_file(100);
    // Boundaries in nanoseconds: below 50,000 Memory, 50,000 to 749,999 LocalStorage, 750,000 to
    // 2,999,999 RemoteStorage, 3,000,000 and up ObjectStore; each pair sits on one side of a
    // boundary.
    const std::pair<uint64_t, DeploymentProfile> cases[] = {
        {1, DeploymentProfile::Memory},
        {49'999, DeploymentProfile::Memory},
        {50'000, DeploymentProfile::LocalStorage},
        {749'999, DeploymentProfile::LocalStorage},
        {750'000, DeploymentProfile::RemoteStorage},
        {2'999'999, DeploymentProfile::RemoteStorage},
        {3'000'000, DeploymentProfile::ObjectStore},
        {5'000'000'000, DeploymentProfile::ObjectStore},
    };
    for (const auto& [hint, profile] : cases) {
        MemorySource::Options so;
        so.read_latency_ns = hint;
        Opened o = open_bytes(f.bytes, budget(1 << 30), so);
        EXPECT_EQ(o.reader.read_profile(), profile) << hint;
        EXPECT_EQ(o.reader.cache_budgets().profile, profile) << hint;
        // The reported header latency equals the source's hint exactly.
        EXPECT_EQ(o.reader.header_read_latency().count(), static_cast<int64_t>(hint));
    }
    // Without a hint: the measured read, at least 1 ns.
    Opened o = open_bytes(f.bytes, budget(1 << 30));
    EXPECT_GE(o.reader.header_read_latency().count(), 1);
    // Whatever the measured latency is, the profile comes from the same mapping function; 1 ns
    // lands in Memory.
    EXPECT_EQ(o.reader.read_profile(), read_profile_for_latency(o.reader.header_read_latency()));
    EXPECT_EQ(read_profile_for_latency(std::chrono::nanoseconds(1)), DeploymentProfile::Memory);
}

TEST(DiskAnnOpen, BudgetsFromTheOptions) {
    const DiskAnnFile f = compact_file(100);
    const uint64_t steady = resident_steady_bytes(f.header);
    const options::read_options::VectorIndexReaderOptions options = budget(1 << 30);
    MemorySource::Options so;
    // 1000 ns is below 50,000, so the profile is Memory.
    so.read_latency_ns = 1000;
    Opened o = open_bytes(f.bytes, options, so);
    // Memory-only options resolve through resolve_cache_budgets with that profile, the steady
    // bytes and the lengths of sections 5 and 6, and the reader must match that call exactly.
    EXPECT_EQ(o.reader.cache_budgets(),
              options.resolve_cache_budgets(DeploymentProfile::Memory, steady, f.header.sections[5].length,
                                            f.header.sections[6].length));
    Opened e = open_bytes(f.bytes, explicit_budgets(1, 2, 3, 4), so);
    // Explicit budgets are taken as given; only the Auto profile is replaced by the measured one.
    EXPECT_EQ(e.reader.cache_budgets(), (options::read_options::CacheBudgets{1, 2, 3, 4, DeploymentProfile::Memory}));
}

TEST(DiskAnnOpen, Failures) {
    const DiskAnnFile f = compact_file(100);
    // 200 bytes fall short of the 256-byte header read.
    std::vector<uint8_t> short_header(f.bytes.begin(), f.bytes.begin() + 200);
    // Through EofSource the short read becomes InvalidData "header is truncated"; through
    // MemorySource, on the next call, it stays the host's Other error.
    expect_error([&] { (void)DiskAnnIndexReader::open_with_options(std::make_shared<EofSource>(short_header), {}); },
                 ErrorKind::InvalidData, "DiskANN header is truncated");
    expect_error([&] { (void)open_bytes(short_header, {}); }, ErrorKind::Other, "read_ranges callback failed");
    std::vector<uint8_t> bad = f.bytes;
    bad[4] = 2;  // version
    EXPECT_EQ(failure_of([&] { (void)open_bytes(bad, {}); }).kind, ErrorKind::InvalidData);
}

// ---- Resident sections ---------------------------------------------------------------------

TEST(DiskAnnResident, BudgetEqualToThePeakLoads) {
    const DiskAnnFile f = compact_file(300);
    const uint64_t peak = resident_peak_bytes(f.header);
    // One byte under the resident peak is refused, with both numbers in the message.
    Opened tight = open_bytes(f.bytes, budget(peak - 1));
    expect_error([&] { tight.reader.ensure_resident(); }, ErrorKind::InvalidData,
                 fmt::format("DiskANN resident warmup requires {} bytes, exceeding reader budget {}", peak, peak - 1));
    EXPECT_EQ(tight.source.stats().calls, 1u);  // refused before reading
    EXPECT_FALSE(tight.reader.has_resident());

    // A budget exactly equal to the peak loads, so the check accepts budget >= peak.
    Opened ok = open_bytes(f.bytes, budget(peak));
    ok.reader.ensure_resident();
    ASSERT_TRUE(ok.reader.has_resident());
    const DiskAnnResidentData& r = ok.reader.resident();
    EXPECT_EQ(r.pq.m(), 4u);
    EXPECT_EQ(r.pq_codes.size(), f.header.sections[2].length);
    // The validation cache holds one state per adjacency page of the file.
    EXPECT_EQ(r.adjacency_validation->page_count(), f.plan.page_count);
    // Once loaded, nothing more is read.
    const uint64_t calls = ok.source.stats().calls;
    ok.reader.ensure_resident();
    EXPECT_EQ(ok.source.stats().calls, calls);
}

TEST(DiskAnnResident, HostRangeLimitGroupsTheFiveRanges) {
    const DiskAnnFile f = compact_file(100);
    // Pairs of (max ranges per call, expected calls) for the five resident ranges: calls are
    // ceil(5 / limit), e.g. limit 2 gives 2 + 2 + 1 = 3 calls, and a limit of 0 reads all five in
    // one call.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 5}, {2, 3}, {4, 2}, {5, 1}, {9, 1}};
    for (const auto& [limit, calls] : cases) {
        MemorySource::Options so;
        so.max_ranges_per_call = limit;
        Opened o = open_bytes(f.bytes, budget(1 << 30), so);
        // Resetting drops the header read from the counts, leaving only the resident load.
        o.source.reset();
        o.reader.ensure_resident();
        const auto stats = o.source.stats();
        EXPECT_EQ(stats.calls, calls) << limit;
        EXPECT_EQ(stats.ranges, 5u) << limit;
        EXPECT_EQ(stats.cap_violations, 0u);
        // The last range is the 1-byte probe at the file's end.
        EXPECT_EQ(stats.log.back().back().offset, f.header.file_length - 1);
        EXPECT_EQ(stats.log.back().back().len, 1u);
    }
}

TEST(DiskAnnResident, ShortFileFailsTheProbe) {
    const DiskAnnFile f = compact_file(100);
    std::vector<uint8_t> cut = f.bytes;
    // Without the last byte the end-of-file probe at file_length - 1 reads past the data.
    cut.pop_back();
    Opened o = open_bytes(cut, budget(1 << 30));
    expect_error([&] { o.reader.ensure_resident(); }, ErrorKind::Other, "read_ranges callback failed");
    EXPECT_FALSE(o.reader.has_resident());
    DiskAnnIndexReader eof = DiskAnnIndexReader::open_with_options(std::make_shared<EofSource>(cut), budget(1 << 30));
    expect_error([&] { eof.ensure_resident(); }, ErrorKind::InvalidData, "DiskANN resident sections is truncated");
}

TEST(DiskAnnResident, DecodeErrorsLeaveNothingLoaded) {
    const DiskAnnFile f = compact_file(100);
    std::vector<uint8_t> bad = f.bytes;
    bad[f.header.sections[0].offset] ^= 1;  // codebook magic
    Opened o = open_bytes(bad, budget(1 << 30));
    expect_error([&] { o.reader.ensure_resident(); }, ErrorKind::InvalidData, "invalid DiskANN PQ codebook metadata");
    EXPECT_FALSE(o.reader.has_resident());
    // Not-finite codebook values.
    std::vector<uint8_t> nan = f.bytes;
    const float v = std::numeric_limits<float>::quiet_NaN();
    // The codebook's last 4 bytes become a NaN float, so its metadata still parses and only the
    // finiteness check fails.
    std::memcpy(nan.data() + f.header.sections[0].length + f.header.sections[0].offset - 4, &v, 4);
    Opened n = open_bytes(nan, budget(1 << 30));
    expect_error([&] { n.reader.ensure_resident(); }, ErrorKind::InvalidData, "DiskANN PQ centroids must be finite");
}

// ---- Preload ----------------------------------------------------------------------------------

struct PreloadCase {
    const char* what;
    uint64_t pages;
    // The preload bound, passed as the first explicit budget.
    uint64_t bound;
    std::optional<uint64_t> available;  // memory = steady + available; absent: ample
    // Expected preload size in bytes.
    uint64_t preload;
    uint64_t caches;  // total capacity of both caches afterwards
};

TEST(DiskAnnPreload, SizesFromBoundSectionAndMemory) {
    // Preload is min(bound rounded up to 64 KiB, adjacency section, memory left after the steady
    // bytes rounded down to 64 KiB): 100,000 rounds up to 131,072; 13 pages (53,248) are taken
    // whole; 30 pages (122,880) cut the 131,072 target; 200,000 available rounds to 196,608,
    // leaving 3,392 for the caches; 60,000 is under one step and gives no preload.
    const PreloadCase cases[] = {
        {"bound rounded up to 64 KiB", 64, 100'000, std::nullopt, 131'072, 2 * kMiB},
        {"whole short section", 13, 16 * kMiB, std::nullopt, 53'248, 2 * kMiB},
        {"rounded target lowered to the section", 30, 100'000, std::nullopt, 122'880, 2 * kMiB},
        {"memory rounds down", 64, 16 * kMiB, 200'000, 196'608, 200'000 - 196'608},
        {"too little memory", 64, 16 * kMiB, 60'000, 0, 60'000},
    };
    for (const PreloadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const DiskAnnFile f = paged_file(c.pages);
        ASSERT_EQ(f.plan.page_count, c.pages);
        const uint64_t steady = resident_steady_bytes(f.header);
        // 2^40 bytes means memory never limits the preload.
        const uint64_t memory = c.available ? steady + *c.available : uint64_t{1} << 40;
        // Both caches are budgeted 1 MiB, so with ample memory their total stays 2 MiB after the
        // preload.
        Opened o = open_bytes(f.bytes, explicit_budgets(c.bound, kMiB, memory, kMiB));
        o.reader.ensure_resident();
        // Before optimize_for_search the adjacency cache holds its full explicit budget.
        EXPECT_EQ(o.reader.adjacency_cache().total_capacity(), kMiB);
        o.source.reset();
        o.reader.optimize_for_search();
        EXPECT_EQ(o.reader.adjacency_preload().size(), c.preload);
        // The caches split what is left after the preload, up to their own budgets: 200,000
        // available minus 196,608 preloaded leaves them 3,392 together.
        EXPECT_EQ(o.reader.adjacency_cache().total_capacity() + o.reader.raw_vector_cache().total_capacity(), c.caches);
        // A non-empty preload costs one read call; an empty one reads nothing.
        EXPECT_EQ(o.source.stats().calls, c.preload == 0 ? 0u : 1u);
        if (c.preload != 0) {
            EXPECT_EQ(0, std::memcmp(o.reader.adjacency_preload().data(), f.bytes.data() + f.header.sections[5].offset,
                                     c.preload));
            // Each fully preloaded page is marked valid, so later reads of it skip the check.
            for (uint64_t p = 0; p < c.preload / 4096; ++p) {
                EXPECT_EQ(o.reader.resident().adjacency_validation->state(p), AdjacencyValidationCache::kValid);
            }
        }
        // Once preloaded, a second call reads nothing.
        o.source.reset();
        o.reader.optimize_for_search();
        if (c.preload != 0) {
            EXPECT_EQ(o.source.stats().calls, 0u);
        }
    }
}

TEST(DiskAnnPreload, SixteenMiBBound) {
    // 70,000 nodes of 64 dimensions make the adjacency section larger than 16 MiB, so the bound is
    // what stops the preload.
    auto contents = ring_contents(70'000, 4, 64);
    contents.config.storage_layout = options::diskann_limits::StorageLayout::Interleaved;
    const DiskAnnFile f = build_diskann_file(contents);
    ASSERT_GT(f.header.sections[5].length, 16 * kMiB);
    Opened o = open_bytes(f.bytes, explicit_budgets(16 * kMiB, 0, uint64_t{1} << 40, 0));
    // Called without ensure_resident first, yet resident() works afterwards, so this call loads
    // the resident sections itself.
    o.reader.optimize_for_search();
    EXPECT_EQ(o.reader.adjacency_preload().size(), 16 * kMiB);
    // 16 MiB is 4096 pages of 4096 bytes: pages 0 to 4095 are valid, page 4096 is still unchecked.
    EXPECT_EQ(o.reader.resident().adjacency_validation->state(4095), AdjacencyValidationCache::kValid);
    EXPECT_EQ(o.reader.resident().adjacency_validation->state(4096), AdjacencyValidationCache::kUnchecked);
}

TEST(DiskAnnPreload, ZeroBoundLeavesTheCaches) {
    const DiskAnnFile f = paged_file(4);
    // The 1 MiB memory budget is below the 4 MiB of cache budgets, yet with a zero bound the
    // caches keep their explicit sizes.
    Opened o = open_bytes(f.bytes, explicit_budgets(0, 3 * kMiB, 1 << 20, kMiB));
    o.reader.optimize_for_search();
    EXPECT_TRUE(o.reader.adjacency_preload().empty());
    EXPECT_EQ(o.reader.adjacency_cache().total_capacity(), 3 * kMiB);
    EXPECT_EQ(o.reader.raw_vector_cache().total_capacity(), kMiB);
}

TEST(DiskAnnPreload, CorruptPageFailsAndReplaysItsError) {
    DiskAnnFile f = paged_file(30);
    // The first list on page 5 gets an out-of-range first neighbour.
    uint64_t node = 0;
    while (f.plan.locators[node].page != 5) ++node;
    // position() is the record's offset within the adjacency section, so the four 0xFF bytes land
    // inside the first record of page 5.
    const uint64_t at = f.header.sections[5].offset + f.plan.locators[node].position();
    for (int i = 0; i < 4; ++i) f.bytes[at + i] = 0xFF;
    // The file checker's message is the one the reader must report for the same page.
    const std::string error = tavren::testing::check_diskann_file(f.bytes);
    ASSERT_NE(error, "");

    // The 1 MiB bound covers all 30 pages (122,880 bytes), so the preload reaches page 5.
    Opened o = open_bytes(f.bytes, explicit_budgets(kMiB, kMiB, uint64_t{1} << 40, kMiB));
    const auto first = failure_of([&] { o.reader.optimize_for_search(); });
    EXPECT_EQ(first.kind, ErrorKind::InvalidData);
    EXPECT_EQ(first.message, error);
    // A failed preload keeps no bytes, and page 5 is recorded invalid together with its error.
    EXPECT_TRUE(o.reader.adjacency_preload().empty());
    const AdjacencyValidationCache& states = *o.reader.resident().adjacency_validation;
    EXPECT_EQ(states.state(5), AdjacencyValidationCache::kInvalid);
    // Caches keep the size set before the read: available minus the preload.
    EXPECT_EQ(o.reader.adjacency_cache().total_capacity() + o.reader.raw_vector_cache().total_capacity(), 2 * kMiB);

    // Again: one more read of the preload, the same error from the record.
    o.source.reset();
    const auto second = failure_of([&] { o.reader.optimize_for_search(); });
    EXPECT_EQ(second.kind, first.kind);
    EXPECT_EQ(second.message, first.message);
    // The preload range is read again in one call, but page 5 is not rechecked: its recorded error
    // is replayed.
    EXPECT_EQ(o.source.stats().calls, 1u);
    EXPECT_EQ(states.state(5), AdjacencyValidationCache::kInvalid);
}

TEST(DiskAnnPreload, ResizeKeepsTheBudgetRatio) {
    const DiskAnnFile f = compact_file(100);
    Opened o = open_bytes(f.bytes, explicit_budgets(0, 3 * kMiB, uint64_t{1} << 40, kMiB));
    o.reader.ensure_resident();
    // Shrinking to 2 MiB keeps the 3:1 ratio of the adjacency and raw-vector budgets: 1.5 MiB and
    // 0.5 MiB.
    o.reader.resize_shared_cache_budgets(2 * kMiB);
    EXPECT_EQ(o.reader.adjacency_cache().total_capacity(), 3 * kMiB / 2);
    EXPECT_EQ(o.reader.raw_vector_cache().total_capacity(), kMiB / 2);
    // A size above the budgets' 4 MiB sum is capped at the budgets.
    o.reader.resize_shared_cache_budgets(10 * kMiB);
    EXPECT_EQ(o.reader.adjacency_cache().total_capacity(), 3 * kMiB);
    EXPECT_EQ(o.reader.raw_vector_cache().total_capacity(), kMiB);
    // Shard counts stay as created.
    EXPECT_EQ(o.reader.adjacency_cache().shard_count(), 16u);
    // The largest u64 does not overflow the split and still caps at the budgets.
    o.reader.resize_shared_cache_budgets(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(o.reader.adjacency_cache().total_capacity(), 3 * kMiB);

    Opened zero = open_bytes(f.bytes, explicit_budgets(0, 0, uint64_t{1} << 40, 0));
    zero.reader.ensure_resident();
    // Zero budgets have nothing to split, so any size leaves both caches at zero.
    zero.reader.resize_shared_cache_budgets(5);
    EXPECT_EQ(zero.reader.adjacency_cache().total_capacity(), 0u);
    EXPECT_EQ(zero.reader.raw_vector_cache().total_capacity(), 0u);
}

// ---- Clones and lookups --------------------------------------------------------------------------

TEST(DiskAnnClones, ShareWhatExistsAtCloneTime) {
    const DiskAnnFile f = paged_file(20);
    Opened o = open_bytes(f.bytes, budget(uint64_t{1} << 32));
    // calibrated_l_search() returns a writable optional; it is set before the first clone.
    o.reader.calibrated_l_search() = 77;
    // A clone made before anything is loaded has its own empty resident slot; loading through the
    // clone does not fill the parent's.
    DiskAnnIndexReader early = o.reader.try_clone_with_shared_state();
    EXPECT_FALSE(early.has_resident());
    early.ensure_resident();
    EXPECT_FALSE(o.reader.has_resident());  // the parent does not get the clone's
    // The calibration value is carried into the clone.
    EXPECT_EQ(*early.calibrated_l_search(), 77u);

    o.reader.optimize_for_search();
    o.reader.stats().filtered_exhaustive_queries = 9;
    DiskAnnIndexReader late = o.reader.try_clone_with_shared_state();
    // Loaded resident data, the preload, the order state, the adjacency cache and the input are
    // shared by handle; header, budgets and latency are equal; stats, scratch and batch workers
    // belong to each reader.
    EXPECT_EQ(late.resident_handle(), o.reader.resident_handle());
    EXPECT_EQ(late.adjacency_preload_handle(), o.reader.adjacency_preload_handle());
    EXPECT_EQ(late.row_id_order_state(), o.reader.row_id_order_state());
    // The early clone has the same order state object, so that state is shared from open, before
    // any load.
    EXPECT_EQ(late.row_id_order_state(), early.row_id_order_state());
    EXPECT_EQ(&late.adjacency_cache(), &o.reader.adjacency_cache());
    EXPECT_EQ(late.input_handle(), o.reader.input_handle());
    EXPECT_EQ(late.header(), o.reader.header());
    EXPECT_EQ(late.cache_budgets(), o.reader.cache_budgets());
    EXPECT_EQ(late.header_read_latency(), o.reader.header_read_latency());
    EXPECT_EQ(late.stats().filtered_exhaustive_queries, 0u);
    EXPECT_NE(&late.scratch(), &o.reader.scratch());
    EXPECT_TRUE(late.batch_workers().empty());
    // Nothing was copied: the resident data and the preload have one more owner each.
    EXPECT_EQ(o.reader.resident_handle().use_count(), 2);
}

TEST(DiskAnnLookups, RowIdsAndLocators) {
    auto contents = ring_contents(50, 3);
    // Row IDs 1000 + 3i make every lookup checkable: node 49 maps to 1147.
    for (size_t i = 0; i < contents.row_ids.size(); ++i) contents.row_ids[i] = 1000 + 3 * static_cast<int64_t>(i);
    const DiskAnnFile f = build_diskann_file(contents);
    Opened o = open_bytes(f.bytes, budget(1 << 30));
    // Before ensure_resident every lookup fails with the same not-loaded error.
    expect_error([&] { (void)o.reader.row_id(0); }, ErrorKind::InvalidData, "DiskANN resident sections are not loaded");
    expect_error([&] { (void)o.reader.adjacency_locator(0); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    expect_error([&] { (void)o.reader.adjacency_cache(); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    expect_error([&] { o.reader.try_for_each_row_id([](uint64_t, int64_t) {}); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    o.reader.ensure_resident();
    EXPECT_EQ(o.reader.row_id(0), 1000);
    EXPECT_EQ(o.reader.row_id(49), 1147);
    // Nodes run 0 to 49; 50 is one past the end, which the locator lookup reports as a truncated
    // adjacency index.
    expect_error([&] { (void)o.reader.row_id(50); }, ErrorKind::InvalidData, "DiskANN row-ID node is out of range");
    EXPECT_EQ(o.reader.adjacency_locator(7), f.plan.locators[7]);
    expect_error([&] { (void)o.reader.adjacency_locator(50); }, ErrorKind::InvalidData,
                 "DiskANN adjacency index is truncated");
    std::vector<uint64_t> visited;
    const auto stop = failure_of([&] {
        // Nodes are visited in increasing order; an error thrown by the callback stops the walk
        // and reaches the caller unchanged.
        o.reader.try_for_each_row_id([&](uint64_t node, int64_t id) {
            EXPECT_EQ(id, 1000 + 3 * static_cast<int64_t>(node));
            visited.push_back(node);
            if (node == 3) invalid_input("stop at {}", node);
        });
    });
    EXPECT_EQ(stop.message, "stop at 3");
    EXPECT_EQ(visited, (std::vector<uint64_t>{0, 1, 2, 3}));

    // Width 0: every node has the base.
    auto same = ring_contents(20, 2);
    // Equal row IDs pack with a bit width of 0, leaving only the base value.
    for (auto& id : same.row_ids) id = -5;
    Opened s = open_bytes(build_diskann_file(same).bytes, budget(1 << 30));
    s.reader.ensure_resident();
    ASSERT_NE(s.reader.resident().row_ids.packed(), nullptr);
    EXPECT_EQ(s.reader.resident().row_ids.packed()->width, 0);
    EXPECT_EQ(s.reader.row_id(19), -5);
}

// ---- Row-ID order ------------------------------------------------------------------------------

TEST(DiskAnnRowIdOrder, BudgetEqualToThePeakLoads) {
    auto contents = ring_contents(1000, 4);
    // 7 and 1000 share no factor, so (i x 7) mod 1000 is a permutation of 0 to 999 and the order
    // is not the identity.
    for (size_t i = 0; i < contents.row_ids.size(); ++i) contents.row_ids[i] = static_cast<int64_t>((i * 7) % 1000);
    const DiskAnnFile f = build_diskann_file(contents);
    const uint64_t peak = row_id_order_peak_bytes(f.header, 0);
    // The order peak must exceed the resident peak, so that a budget of peak - 1 still lets
    // ensure_resident succeed while refusing the order.
    ASSERT_GT(peak, resident_peak_bytes(f.header));

    Opened tight = open_bytes(f.bytes, budget(peak - 1));
    tight.reader.ensure_resident();
    DiskAnnIndexReader clone = tight.reader.try_clone_with_shared_state();
    tight.source.reset();
    // Over budget the call returns null without reading and marks the shared state Unavailable, so
    // the clone gets null too.
    EXPECT_EQ(tight.reader.ensure_row_id_order(), nullptr);
    EXPECT_EQ(clone.ensure_row_id_order(), nullptr);  // Unavailable for the whole family
    EXPECT_EQ(tight.source.stats().calls, 0u);
    EXPECT_EQ(tight.reader.row_id_order_state()->status, RowIdOrderState::Status::Unavailable);

    Opened ok = open_bytes(f.bytes, budget(peak));
    ok.reader.ensure_resident();
    ok.source.reset();
    const SharedOrder order = ok.reader.ensure_row_id_order();
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->size(), 1000u);
    for (size_t k = 1; k < order->size(); ++k) {
        // The order lists nodes by strictly increasing row ID.
        EXPECT_LT(ok.reader.row_id((*order)[k - 1]), ok.reader.row_id((*order)[k]));
    }
    EXPECT_EQ(ok.source.stats().calls, 1u);
    // 1000 nodes x 4 bytes.
    EXPECT_EQ(ok.reader.loaded_row_id_order_bytes(), 4000u);
    // Caches get back what is left: budget - steady - order bytes, in the budgets' ratio.
    const uint64_t left = peak - resident_steady_bytes(f.header) - 4000;
    EXPECT_EQ(
        ok.reader.adjacency_cache().total_capacity() + ok.reader.raw_vector_cache().total_capacity(),
        std::min(left, ok.reader.cache_budgets().adjacency_cache_bytes + ok.reader.cache_budgets().vector_cache_bytes));
    // Loaded: shared, no more reads.
    EXPECT_EQ(ok.reader.ensure_row_id_order(), order);
    EXPECT_EQ(ok.source.stats().calls, 1u);
}

TEST(DiskAnnRowIdOrder, TwoClonesReadTheSectionOnce) {
    const DiskAnnFile f = compact_file(2000);
    const uint64_t section_at = f.header.sections[3].offset;
    // Twenty rounds of two clones, released together by a barrier, race to load the order.
    for (int round = 0; round < 20; ++round) {
        Opened o = open_bytes(f.bytes, budget(uint64_t{1} << 32));
        o.reader.ensure_resident();
        DiskAnnIndexReader a = o.reader.try_clone_with_shared_state();
        DiskAnnIndexReader b = o.reader.try_clone_with_shared_state();
        SharedOrder got_a, got_b;
        std::barrier start(2);
        std::thread ta([&] {
            start.arrive_and_wait();
            got_a = a.ensure_row_id_order();
        });
        std::thread tb([&] {
            start.arrive_and_wait();
            got_b = b.ensure_row_id_order();
        });
        ta.join();
        tb.join();
        ASSERT_NE(got_a, nullptr);
        EXPECT_EQ(got_a, got_b);
        uint64_t reads = 0;
        // Counts ranges starting at the order section's offset across all calls; a count of one
        // means the second clone reused the first one's load.
        for (const auto& call : o.source.stats().log) {
            for (const auto& r : call) reads += r.offset == section_at ? 1 : 0;
        }
        EXPECT_EQ(reads, 1u);
    }
}

TEST(DiskAnnRowIdOrder, FailedLoadCanBeRetried) {
    const DiskAnnFile f = compact_file(500);
    MemorySource::Options so;
    so.fail_on_call = 2;  // header, resident sections, then the order read fails
    Opened o = open_bytes(f.bytes, budget(uint64_t{1} << 32), so);
    o.reader.ensure_resident();
    expect_error([&] { (void)o.reader.ensure_row_id_order(); }, ErrorKind::Other, "read_ranges callback failed");
    // A failed read leaves the state NotLoaded rather than Unavailable, so the next call reads
    // again and succeeds.
    EXPECT_EQ(o.reader.row_id_order_state()->status, RowIdOrderState::Status::NotLoaded);
    EXPECT_NE(o.reader.ensure_row_id_order(), nullptr);

    // Without resident data the load fails and stays retryable.
    Opened cold = open_bytes(f.bytes, budget(uint64_t{1} << 32));
    // Without resident sections the load fails too, and the state stays retryable.
    expect_error([&] { (void)cold.reader.ensure_row_id_order(); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    EXPECT_EQ(cold.reader.row_id_order_state()->status, RowIdOrderState::Status::NotLoaded);

    // A corrupt order: its validation error, NotLoaded.
    std::vector<uint8_t> bad = f.bytes;
    // Zeroing the first 8 bytes makes the order start 0, 0, node 0 twice, so its row IDs are not
    // strictly increasing.
    std::memset(bad.data() + f.header.sections[3].offset, 0, 8);
    Opened c = open_bytes(bad, budget(uint64_t{1} << 32));
    c.reader.ensure_resident();
    EXPECT_EQ(failure_of([&] { (void)c.reader.ensure_row_id_order(); }).message,
              "DiskANN row-ID order must be globally strictly increasing");
    EXPECT_EQ(c.reader.row_id_order_state()->status, RowIdOrderState::Status::NotLoaded);
}

TEST(DiskAnnRowIdOrder, LoadedOrderCountsAgainstThePreload) {
    const DiskAnnFile f = paged_file(64);
    const uint64_t steady = resident_steady_bytes(f.header);
    const uint64_t n = f.header.vector_count;
    const uint64_t peak = row_id_order_peak_bytes(f.header, 0);
    // Budget: the order's peak, and after it 131,072 + 4 n bytes of room for the preload.
    const uint64_t memory = std::max(peak, steady + 4 * n + 131'072);
    Opened o = open_bytes(f.bytes, explicit_budgets(16 * kMiB, kMiB, memory, kMiB));
    o.reader.ensure_resident();
    ASSERT_NE(o.reader.ensure_row_id_order(), nullptr);
    o.reader.optimize_for_search();
    // The loaded order's 4n bytes come off the memory left for the preload, which is then rounded
    // down to 64 KiB and capped at the 64-page section (262,144 bytes).
    const uint64_t available = memory - steady - 4 * n;
    EXPECT_EQ(o.reader.adjacency_preload().size(), std::min<uint64_t>(available / 65536 * 65536, 64 * 4096));
}

TEST(DiskAnnRowIdOrder, ReadU32Section) {
    // 3 MiB + 16 bytes of a repeating pattern, so read values can be compared at any offset.
    std::vector<uint8_t> bytes(3 * kMiB + 16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    Opened unused = open_bytes(compact_file(10).bytes, {});
    (void)unused;
    MemorySource::Observer observer;
    auto source = MemorySource::make(bytes, {}, &observer);
    // A length that is not a multiple of 4 is refused before any read.
    expect_error([&] { (void)read_u32_section(*source, 0, 10, "row-ID order"); }, ErrorKind::InvalidData,
                 "DiskANN row-ID order section is not u32-aligned");
    EXPECT_EQ(observer.stats().calls, 0u);
    // A zero length returns an empty vector without reading.
    EXPECT_TRUE(read_u32_section(*source, 0, 0, "x").empty());
    EXPECT_EQ(observer.stats().calls, 0u);
    const std::vector<uint32_t> values = read_u32_section(*source, 16, 3 * kMiB, "x");
    // 3 MiB read in chunks of at most 1 MiB takes three calls.
    EXPECT_EQ(observer.stats().calls, 3u);
    EXPECT_EQ(observer.stats().max_call_bytes, kMiB);
    ASSERT_EQ(values.size(), 3 * kMiB / 4);
    // Values are compared with the 4 bytes at 16 + 4i taken in host byte order.
    for (size_t i : {size_t{0}, size_t{1}, values.size() - 1}) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 16 + 4 * i, 4);
        EXPECT_EQ(values[i], v);
    }
    EofSource eof(std::vector<uint8_t>(100));
    // A read past the end of the 100-byte source maps to "<label> is truncated".
    expect_error([&] { (void)read_u32_section(eof, 0, 200, "row-ID order"); }, ErrorKind::InvalidData,
                 "DiskANN row-ID order is truncated");
}

// ---- Shared window cache ---------------------------------------------------------------------------

SharedWindow window_of(size_t length, size_t capacity = 0, uint8_t fill = 7) {
    auto v = std::make_shared<std::vector<uint8_t>>();
    // Reserving max(length, capacity) lets a window's buffer be larger than its length; the cache
    // charges that capacity (see StaleLengthAndCharges).
    v->reserve(std::max(length, capacity));
    v->assign(length, fill);
    return v;
}

TEST(DiskAnnWindowCache, ShardsAndCapacities) {
    // Just under 1 MiB of capacity the cache keeps one shard, so any offset maps to shard 0; from
    // 1 MiB it keeps 16.
    SharedWindowCache one(1'048'575);
    EXPECT_EQ(one.shard_count(), 1u);
    EXPECT_EQ(one.total_capacity(), 1'048'575u);
    EXPECT_EQ(one.shard_of(123456789), 0u);
    SharedWindowCache even(1'048'576);
    EXPECT_EQ(even.shard_count(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(even.snapshot(i).capacity, 65'536u);
    SharedWindowCache odd(1'048'591);
    // 1,048,591 = 16 x 65,536 + 15: the 15 spare bytes go one each to the first 15 shards.
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(odd.snapshot(i).capacity, 65'537u);
    EXPECT_EQ(odd.snapshot(15).capacity, 65'536u);
    EXPECT_EQ(odd.total_capacity(), 1'048'591u);
    // Shard choice by page.
    const std::pair<uint64_t, size_t> pages[] = {{0, 15}, {4095, 15}, {4096, 1}, {8192, 14}, {12288, 13}, {65536, 7}};
    for (const auto& [offset, shard] : pages) EXPECT_EQ(even.shard_of(offset), shard) << offset;
    // Setting the capacity to zero keeps all 16 shards.
    odd.set_total_capacity(0);
    EXPECT_EQ(odd.total_capacity(), 0u);
    EXPECT_EQ(odd.shard_count(), 16u);
}

TEST(DiskAnnWindowCache, ReserveWaitPublishCancel) {
    SharedWindowCache cache(100'000);
    // The first lookup of an offset reserves it for the caller, taking the shard lock once.
    SharedWindowLookup first = cache.lookup_or_reserve(4096, 100);
    EXPECT_EQ(first.kind, SharedWindowLookup::Kind::Reserved);
    EXPECT_EQ(first.lock_wait.acquisitions, 1u);
    EXPECT_TRUE(first.reservation.active());
    // A second lookup while the reservation is pending must wait instead of reserving again.
    EXPECT_EQ(cache.lookup_or_reserve(4096, 100).kind, SharedWindowLookup::Kind::Wait);
    const SharedWindow w = window_of(100);
    // Publishing through the reservation ends it; nothing is evicted under a 100,000-byte
    // capacity.
    const WindowPublishResult published = first.reservation.publish(w);
    EXPECT_EQ(published.evicted, 0u);
    EXPECT_FALSE(first.reservation.active());
    const WindowWaitResult waited = cache.wait_for(4096, 100);
    EXPECT_EQ(waited.window, w);  // the same buffer, not a copy
    SharedWindowLookup hit = cache.lookup_or_reserve(4096, 100);
    EXPECT_EQ(hit.kind, SharedWindowLookup::Kind::Hit);
    EXPECT_EQ(hit.window, w);

    // Cancel: the waiter gets no window.
    SharedWindowLookup r2 = cache.lookup_or_reserve(8192, 10);
    ASSERT_EQ(r2.kind, SharedWindowLookup::Kind::Reserved);
    const uint64_t offsets[] = {8192, 8192 + 4096 * 3};
    // The second offset was never reserved; the call still succeeds.
    const LockWait lw = cache.cancel(offsets);
    EXPECT_GE(lw.acquisitions, 1u);
    // After a cancel, a waiter for that offset gets a null window.
    EXPECT_EQ(cache.wait_for(8192, 10).window, nullptr);
    // Releasing a reservation that was already cancelled is allowed.
    r2.reservation.release();

    // A dropped reservation cancels.
    {
        SharedWindowLookup r3 = cache.lookup_or_reserve(12288, 10);
        ASSERT_EQ(r3.kind, SharedWindowLookup::Kind::Reserved);
    }
    // Dropping the lookup releases its reservation, so nothing is pending and the offset can be
    // reserved again.
    EXPECT_EQ(cache.snapshot(0).pending, 0u);
    EXPECT_EQ(cache.lookup_or_reserve(12288, 10).kind, SharedWindowLookup::Kind::Reserved);
}

TEST(DiskAnnWindowCache, StaleLengthAndCharges) {
    SharedWindowCache cache(100'000);
    // The charge is the buffer's capacity (12,288), not its 8,192-byte length.
    cache.publish(0, window_of(8192, 12288));
    EXPECT_EQ(cache.snapshot(0).resident_bytes, 12288u);
    EXPECT_EQ(cache.lookup_or_reserve(0, 8192).kind, SharedWindowLookup::Kind::Hit);
    // Another length: the old window is dropped, the caller reserves.
    SharedWindowLookup stale = cache.lookup_or_reserve(0, 4096);
    EXPECT_EQ(stale.kind, SharedWindowLookup::Kind::Reserved);
    EXPECT_EQ(cache.snapshot(0).resident_bytes, 0u);
    EXPECT_EQ(cache.snapshot(0).windows, 0u);
    // Held with another length and pending: Wait.
    cache.publish(4096, window_of(10));
    SharedWindowLookup again = cache.lookup_or_reserve(0, 4096);
    EXPECT_EQ(again.kind, SharedWindowLookup::Kind::Wait);
    // The stale reservation still publishes; a waiter asking for 4095 bytes gets null because the
    // published window is 4096 bytes long.
    stale.reservation.publish(window_of(4096));
    EXPECT_EQ(cache.wait_for(0, 4095).window, nullptr);  // published with another length
    // Replacing a window releases its charge.
    cache.publish(0, window_of(4096, 5000));
    // The 4096-byte window's charge is released; only the new 5000-byte buffer and the 10-byte
    // window at 4096 stay charged.
    EXPECT_EQ(cache.snapshot(0).resident_bytes, 5000u + 10);
}

TEST(DiskAnnWindowCache, EvictionOldestFirstAndCapacityZero) {
    // 300 bytes of capacity hold three 100-byte windows.
    SharedWindowCache cache(300);
    cache.publish(0, window_of(100));
    cache.publish(4096, window_of(100));
    cache.publish(8192, window_of(100));
    EXPECT_EQ(cache.lookup_or_reserve(0, 100).kind, SharedWindowLookup::Kind::Hit);  // 0 becomes newest
    // The fourth window evicts the oldest, 4096, because the hit moved 0 to newest.
    EXPECT_EQ(cache.publish(12288, window_of(100)).evicted, 1u);
    EXPECT_EQ(cache.snapshot(0).lru_order, (std::vector<uint64_t>{8192, 0, 12288}));
    // A window larger than the capacity evicts everything, itself last.
    EXPECT_EQ(cache.publish(16384, window_of(400)).evicted, 4u);
    EXPECT_EQ(cache.snapshot(0).windows, 0u);

    // With zero capacity a window is evicted as soon as it is published, and the waiter wakes with
    // null.
    SharedWindowCache none(0);
    SharedWindowLookup r = none.lookup_or_reserve(0, 10);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(none.wait_for(0, 10).window, nullptr);
        woke = true;
    });
    const SharedWindow w = window_of(10);
    EXPECT_EQ(r.reservation.publish(w).evicted, 1u);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(w.use_count(), 1);  // the caller's reference is untouched
    // Nothing was kept, so the next lookup reserves again.
    EXPECT_EQ(none.lookup_or_reserve(0, 10).kind, SharedWindowLookup::Kind::Reserved);

    SharedWindowCache shrink(1000);
    shrink.publish(0, window_of(500));
    shrink.publish(4096, window_of(400));
    // Shrinking to 450 evicts oldest first until the rest fits: dropping 0 (500 bytes) leaves 400.
    shrink.set_total_capacity(450);
    EXPECT_EQ(shrink.snapshot(0).lru_order, (std::vector<uint64_t>{4096}));
    shrink.set_total_capacity(0);
    EXPECT_EQ(shrink.snapshot(0).windows, 0u);
    EXPECT_EQ(shrink.total_capacity(), 0u);
}

// A shared window's buffer comes back for a later read of the same length
// once its last reference is gone (evicted here, dropped by every other
// holder), never while someone still reads it, and only within the shard's
// bound.
TEST(DiskAnnWindowCache, BuffersComeBackWhenTheLastReferenceGoes) {
    SharedWindowCache cache(16 * 4096);  // one shard: bound 4096 bytes
    ASSERT_EQ(cache.shard_count(), 1u);
    // For this capacity the recycled bound is 4096 bytes; for a huge capacity it stops at the
    // fixed per-shard maximum.
    EXPECT_EQ(SharedWindowCache::recycled_limit(16 * 4096), 4096u);
    EXPECT_EQ(SharedWindowCache::recycled_limit(uint64_t{1} << 40), SharedWindowCache::kMaxRecycledBytesPerShard);
    // An empty pool returns an empty vector.
    EXPECT_TRUE(cache.take_recycled(0, 4096).empty());

    std::vector<uint8_t> bytes(4096, 7);
    const uint8_t* storage = bytes.data();
    // share wraps the bytes so that releasing the last reference hands the buffer to this cache's
    // pool.
    SharedWindow held = cache.share(0, std::move(bytes));
    cache.publish(0, held);
    // Evicted while another holder still reads it: nothing comes back yet.
    cache.set_total_capacity(0);
    EXPECT_EQ(cache.snapshot(0).windows, 0u);
    EXPECT_EQ(cache.recycled_bytes(), 0u);
    EXPECT_EQ((*held)[4095], 7);
    // The capacity is restored before the release so the bound again allows 4096 bytes.
    cache.set_total_capacity(16 * 4096);
    held.reset();
    EXPECT_EQ(cache.recycled_bytes(), 4096u);
    // Another length finds nothing; the same length gets the same storage,
    // its bytes as they were.
    EXPECT_TRUE(cache.take_recycled(0, 4095).empty());
    // Recycled buffers are matched by length; the offset passed here differs from the one shared.
    std::vector<uint8_t> again = cache.take_recycled(8192, 4096);
    ASSERT_EQ(again.size(), 4096u);
    EXPECT_EQ(again.capacity(), 4096u);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again[0], 7);
    EXPECT_EQ(cache.recycled_bytes(), 0u);

    // Beyond the bound a released buffer is freed; a smaller capacity stops
    // the cache from keeping any.
    SharedWindow a = cache.share(0, std::vector<uint8_t>(4096));
    SharedWindow b = cache.share(4096, std::vector<uint8_t>(4096));
    a.reset();
    b.reset();
    // Two 4096-byte buffers are released, but the 4096-byte bound keeps only one.
    EXPECT_EQ(cache.recycled_bytes(), 4096u);
    cache.set_total_capacity(4096);
    // Shrinking the capacity to 4096 lowers the bound below the pooled bytes, which are freed.
    EXPECT_EQ(cache.recycled_bytes(), 0u);
    SharedWindow c = cache.share(0, std::vector<uint8_t>(4096));
    c.reset();
    EXPECT_EQ(cache.recycled_bytes(), 0u);

    // A buffer released after its cache is gone is freed with it.
    SharedWindow outlives;
    {
        SharedWindowCache gone(16 * 4096);
        outlives = gone.share(0, std::vector<uint8_t>(4096, 1));
    }
    // The buffer stays readable after its cache is destroyed.
    EXPECT_EQ((*outlives)[0], 1);
    outlives.reset();
}

// Windows coming and going reuse the recency order's slots: after many
// evictions every held window is still the one published at its offset,
// replacing a window keeps one entry, and the evicted ones are gone. A thread
// prefetching lookups without any lock meanwhile (the lookups' hint) changes
// nothing.
TEST(DiskAnnWindowCache, WindowsStayWithTheirOffsetsAsSlotsAreReused) {
    // 5,000 bytes hold 50 windows of 100 bytes, and being under 1 MiB the cache has one shard.
    SharedWindowCache cache(50 * 100);
    ASSERT_EQ(cache.shard_count(), 1u);
    std::atomic<bool> done{false};
    std::thread prefetcher([&] {
        uint64_t o = 0;
        while (!done.load(std::memory_order_relaxed)) {
            cache.prefetch(o);
            // The prefetcher strides seven pages at a time over 600 pages.
            o = (o + 4096 * 7) % (4096 * 600);
        }
    });
    // 500 publishes into room for 50 evict 450 windows oldest first, leaving pages 450 to 499.
    for (uint64_t i = 0; i < 500; ++i) cache.publish(i * 4096, window_of(100, 0, static_cast<uint8_t>(i)));
    // A replacement of a held window with a new length of bytes.
    cache.publish(499 * 4096, window_of(100, 0, 200));
    done = true;
    prefetcher.join();
    const auto snap = cache.snapshot(0);
    EXPECT_EQ(snap.windows, 50u);
    EXPECT_EQ(snap.resident_bytes, 50u * 100);
    std::vector<uint64_t> expected;
    for (uint64_t i = 450; i < 500; ++i) expected.push_back(i * 4096);
    EXPECT_EQ(snap.lru_order, expected);
    for (uint64_t i = 450; i < 500; ++i) {
        const SharedWindowLookup r = cache.lookup_or_reserve(i * 4096, 100);
        ASSERT_EQ(r.kind, SharedWindowLookup::Kind::Hit) << i;
        // Fill 200 marks the replacement at page 499.
        EXPECT_EQ((*r.window)[0], i == 499 ? 200 : static_cast<uint8_t>(i)) << i;
    }
    for (uint64_t i : {0, 1, 200, 449}) {
        EXPECT_EQ(cache.lookup_or_reserve(i * 4096, 100).kind, SharedWindowLookup::Kind::Reserved) << i;
    }
}

TEST(DiskAnnWindowCache, PoisonedShardFailsEveryUseAndWakesWaiters) {
    SharedWindowCache cache(1000);
    // The pending reservation gives the waiter something to block on.
    SharedWindowLookup r = cache.lookup_or_reserve(0, 10);
    std::thread waiter([&] {
        EXPECT_EQ(failure_of([&] { (void)cache.wait_for(0, 10); }).message,
                  "DiskANN shared window cache state is poisoned");
    });
    // Let the waiter sleep first (not required: it fails either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A panic inside the shard lock poisons the shard; assertion_text captures it instead of
    // letting it end the test.
    EXPECT_NE(tavren::testing::assertion_text(
                  [&] { cache.with_shard_lock_for_testing(0, [] { panic("broken invariant"); }); }),
              "<no assertion>");
    waiter.join();
    const std::string poisoned = "DiskANN shared window cache state is poisoned";
    // Once poisoned, lookups, publishes and resizes fail with the poisoned error.
    expect_error([&] { (void)cache.lookup_or_reserve(4096, 1); }, ErrorKind::InvalidData, poisoned);
    expect_error([&] { (void)cache.publish(4096, window_of(1)); }, ErrorKind::InvalidData, poisoned);
    expect_error([&] { cache.set_total_capacity(5); }, ErrorKind::InvalidData, poisoned);
    // The reservation's drop swallows the poison instead of throwing from a destructor.
}

TEST(DiskAnnWindowCache, OffsetLru) {
    OffsetLru lru;
    EXPECT_EQ(lru.pop_oldest(), std::nullopt);
    lru.touch(1);
    lru.touch(2);
    lru.touch(3);
    lru.touch(3);  // newest: nothing changes
    EXPECT_EQ(lru.oldest_to_newest(), (std::vector<uint64_t>{1, 2, 3}));
    lru.touch(1);  // the oldest of three: the middle one becomes oldest
    EXPECT_EQ(lru.oldest_to_newest(), (std::vector<uint64_t>{2, 3, 1}));
    EXPECT_EQ(lru.oldest(), 2u);
    lru.remove(3);
    // Removing an offset that is not present changes nothing.
    lru.remove(99);
    EXPECT_EQ(lru.oldest_to_newest(), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(lru.pop_oldest(), 2u);
    EXPECT_EQ(lru.pop_oldest(), 1u);
    EXPECT_EQ(lru.pop_oldest(), std::nullopt);
    EXPECT_TRUE(lru.empty());
    EXPECT_EQ(lru.newest(), std::nullopt);
}

// ---- Validation cache ---------------------------------------------------------------------------

TEST(DiskAnnValidationCache, ChecksOnceAndReplaysFailures) {
    AdjacencyValidationCache cache(4);
    int checks = 0;
    // A passing check runs once; later calls see the page valid and skip it.
    cache.validate_once(0, [&] { ++checks; });
    cache.validate_once(0, [&] { ++checks; });
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(cache.state(0), AdjacencyValidationCache::kValid);

    const auto bad = [&] {
        ++checks;
        fail(ErrorKind::InvalidInput, "page {} is bad", 1);
    };
    // A failing check runs once; its kind and message are stored and thrown again without
    // rerunning it.
    const auto first = failure_of([&] { cache.validate_once(1, bad); });
    const auto second = failure_of([&] { cache.validate_once(1, bad); });
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(first.kind, ErrorKind::InvalidInput);
    EXPECT_EQ(first.message, "page 1 is bad");
    EXPECT_EQ(second.kind, first.kind);
    EXPECT_EQ(second.message, first.message);
    EXPECT_EQ(cache.state(1), AdjacencyValidationCache::kInvalid);

    // Pages run 0 to count - 1, so 4 is out of range for four pages, and a zero-page cache rejects
    // page 0.
    expect_error([&] { cache.validate_once(4, [] {}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency page is out of range");
    AdjacencyValidationCache empty(0);
    expect_error([&] { empty.validate_once(0, [] {}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency page is out of range");
}

TEST(DiskAnnValidationCache, DroppedClaimLetsAWaiterCheck) {
    AdjacencyValidationCache cache(2);
    std::atomic<int> checks{0};
    // try_claim hands the page to one caller; a second claim fails while the first is held.
    std::optional<AdjacencyValidationClaim> claim = cache.try_claim(0);
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(cache.try_claim(0).has_value());
    EXPECT_EQ(cache.state(0), AdjacencyValidationCache::kClaimed);
    // The waiter blocks inside validate_once while the page is claimed.
    std::thread waiter([&] { cache.validate_once(0, [&] { ++checks; }); });
    // The sleep lets the waiter block first, though the outcome is the same in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    claim.reset();  // dropped unpublished: back to unchecked, waiter wakes and checks
    waiter.join();
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(cache.state(0), AdjacencyValidationCache::kValid);

    // A check that throws something other than Error (an assertion) unwinds
    // through the claim: the page is unchecked again, not stuck claimed.
    EXPECT_NE(tavren::testing::assertion_text([&] { cache.validate_once(1, [] { panic("check broke"); }); }),
              "<no assertion>");
    EXPECT_EQ(cache.state(1), AdjacencyValidationCache::kUnchecked);
}

TEST(DiskAnnValidationCache, TwoWorkersOneCheck) {
    for (int round = 0; round < 50; ++round) {
        AdjacencyValidationCache cache(1);
        std::atomic<int> checks{0};
        std::barrier start(2);
        auto work = [&] {
            start.arrive_and_wait();
            return failure_of([&] {
                cache.validate_once(0, [&] {
                    ++checks;
                    // The sleep keeps the check running long enough for the other worker to find
                    // the page claimed and wait.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    invalid_data("bad page");
                });
            });
        };
        tavren::testing::Failure fa, fb;
        std::thread ta([&] { fa = work(); });
        std::thread tb([&] { fb = work(); });
        ta.join();
        tb.join();
        // Only one worker runs the check; the other receives the same recorded error.
        EXPECT_EQ(checks.load(), 1);
        EXPECT_EQ(fa.message, "bad page");
        EXPECT_EQ(fb.message, "bad page");
        EXPECT_EQ(fb.kind, ErrorKind::InvalidData);
    }
}

}  // namespace
