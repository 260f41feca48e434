// The IVF-SQ reader: open (two host reads with the facade's header read,
// every refusal of a corrupted file, bounded metadata reads for forged
// headers, the cache budget), and list reads counted at the host: cache
// hits, groups under a range cap, streamed lists and failed group reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "expect.hpp"
#include "facade/index_reader.hpp"
#include "ivf/sq/format.hpp"
#include "ivf/sq/reader.hpp"
#include "ivfsq_fixture.hpp"
#include "memory_source.hpp"
#include "options/read_options.hpp"

using tavren::ErrorKind;
using tavren::ivf::sq::IVFSQIndex;
using tavren::ivf::sq::IVFSQIndexReader;
using tavren::quant::sq::ScalarQuantizer;
using tavren::testing::Failure;
using tavren::testing::failure_of;
using tavren::testing::MemorySource;
using tavren::testing::make_sq_fixture;
using tavren::testing::open_sq_reader;
using tavren::testing::sq_file_of;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the bytes of value at offset at, with no alignment needed; the caller must keep at +
// sizeof(T) within the buffer.
template <class T>
void put_at(Bytes& b, size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof(T));
}

// Byte offsets of the metadata sections of a file of d dimensions and nlist lists.
struct Layout {
    // Offsets assume the 64-byte header is followed directly by the metadata sections.
    size_t d, nlist;
    // The global minimums come first, one 4-byte float per dimension; the global maximums follow
    // at 64 + 4 x d.
    size_t global_min(size_t j) const { return 64 + 4 * j; }
    size_t global_max(size_t j) const { return 64 + 4 * d + 4 * j; }
    // Each list's bounds take 8 x d bytes and start after the 8 x d bytes of the global pair; only
    // the minimum half is addressed here.
    size_t list_min(size_t l, size_t j) const { return 64 + 8 * d + 8 * d * l + 4 * j; }
    // Entries are 16 bytes per list, after all bound pairs and a block of 4 bytes per list and
    // dimension; for d = 4, nlist = 3, table(2) = 64 + 128 + 48 + 32 = 272.
    size_t table(size_t l) const { return 64 + 8 * d * (nlist + 1) + 4 * nlist * d + 16 * l; }
};

// An index with `counts[l]` rows in list l (row IDs 0, 1, ...), codes i * 7 +
// j mod 256, bounds [-1, 1], centroid l in every dimension.
IVFSQIndex index_with_counts(size_t d, const std::vector<size_t>& counts) {
    const size_t nlist = counts.size();
    // One quantizer with bounds [-1, 1] in every dimension serves as the global quantizer and as
    // every list's quantizer.
    const ScalarQuantizer q =
        ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, -1.0f), std::vector<float>(d, 1.0f));
    std::vector<float> centroids(nlist * d);
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    // IDs run on across lists, so counts {3, 0, 5} give list 0 IDs 0-2 and list 2 IDs 3-7.
    int64_t next = 0;
    for (size_t l = 0; l < nlist; ++l) {
        for (size_t j = 0; j < d; ++j) centroids[l * d + j] = static_cast<float>(l);
        for (size_t i = 0; i < counts[l]; ++i) {
            ids[l].push_back(next++);
            // Codes are pushed row by row here; for row 40, dimension 3 the code is 283 mod 256 =
            // 27.
            for (size_t j = 0; j < d; ++j) codes[l].push_back(static_cast<uint8_t>((i * 7 + j) % 256));
        }
    }
    return IVFSQIndex::from_parts(d, nlist, 0, std::move(centroids), q, std::vector<ScalarQuantizer>(nlist, q),
                                  std::move(ids), std::move(codes));
}

// Returns 0 .. n - 1, used as a list order that visits every list once.
std::vector<size_t> iota_lists(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

TEST(IVFSQReaderOpen, FacadeOpensWithTwoHostReadsAndReportsTypeSix) {
    const auto f = make_sq_fixture(300, 8, 4, 0, 1);
    MemorySource::Observer obs;
    auto reader = tavren::facade::index_reader::VectorIndexReader::open_with_options(
        MemorySource::make(f.file, {}, &obs), tavren::options::read_options::VectorIndexReaderOptions{});
    const auto stats = obs.stats();
    // The facade makes exactly two host calls: the 64-byte header, then all metadata in one range.
    ASSERT_EQ(stats.calls, 2u);
    ASSERT_EQ(stats.log[0].size(), 1u);
    EXPECT_EQ(stats.log[0][0].offset, 0u);
    EXPECT_EQ(stats.log[0][0].len, 64u);
    ASSERT_EQ(stats.log[1].size(), 1u);
    EXPECT_EQ(stats.log[1][0].offset, 64u);
    // 320 bytes of bound pairs (8 x 8 x 5), 128 (4 x 4 x 8) and 16 per list for four lists: 512
    // bytes, matching Layout{8, 4}.
    EXPECT_EQ(stats.log[1][0].len, 8u * 8 * 5 + 4 * 4 * 8 + 16 * 4);
    const auto m = reader.metadata();
    EXPECT_EQ(m.index_type, 6u);
    EXPECT_EQ(m.dimension, 8u);
    EXPECT_EQ(m.nlist, 4u);
    EXPECT_EQ(m.metric, 0u);
    EXPECT_EQ(m.vector_count, 300);
    EXPECT_EQ(m.code_bits, std::optional<uint64_t>(8));
    // Warm-up and optimize have nothing to load.
    reader.optimize_for_search();
    reader.warmup_queries(std::vector<float>(8, 0.5f), 1, 10);
    // The count is still 2, so neither call issued a host read.
    EXPECT_EQ(obs.stats().calls, 2u);
}

TEST(IVFSQReaderOpen, KeepsQuantizersCentroidsAndTableAsWritten) {
    const auto f = make_sq_fixture(300, 8, 4, 2, 2);
    const IVFSQIndexReader r = open_sq_reader(f.file);
    EXPECT_EQ(r.dimension(), 8u);
    EXPECT_EQ(r.nlist(), 4u);
    EXPECT_EQ(r.metric(), 2u);
    EXPECT_EQ(r.total_vectors(), 300);
    // Quantizers compare equal to those written, so the reader keeps the bounds exactly as stored.
    EXPECT_EQ(r.global_sq(), f.index.global_sq());
    EXPECT_EQ(r.list_sqs(), f.index.list_sqs());
    EXPECT_TRUE(
        std::equal(r.centroids().begin(), r.centroids().end(), f.index.centroids().begin(), f.index.centroids().end()));
    // Each count read back from the table equals the number of IDs the fixture wrote to that list.
    for (size_t l = 0; l < 4; ++l) EXPECT_EQ(static_cast<size_t>(r.list_count(l)), f.index.list_ids()[l].size());
}

TEST(IVFSQReaderOpen, CacheBudgetIsTheMemoryBudgetLessTheResidentEstimate) {
    const Bytes file = sq_file_of(index_with_counts(4, {0, 0}));
    // 4 x 24 + 128 + 16 + 4 x 12 + 328.
    EXPECT_EQ(open_sq_reader(file).resident_estimate(), 616u);
    // 696 leaves 80 bytes above the 616 estimate; two lists need more than 40 bytes each, so no
    // cache is made.
    EXPECT_EQ(open_sq_reader(file, {}, nullptr, 696).list_cache(), nullptr);
    EXPECT_EQ(open_sq_reader(file, {}, nullptr, 0).list_cache(), nullptr);
    // 697 leaves 81 bytes, one above the 80-byte floor for two lists.
    const IVFSQIndexReader r = open_sq_reader(file, {}, nullptr, 697);
    ASSERT_NE(r.list_cache(), nullptr);
    EXPECT_EQ(r.list_cache()->capacity(), 1u);  // 81 - 40 x 2
    const IVFSQIndexReader big = open_sq_reader(file);
    ASSERT_NE(big.list_cache(), nullptr);
    // With no budget given, the expected capacity implies a budget of 2^32 bytes, less the
    // estimate and the 80-byte floor.
    EXPECT_EQ(big.list_cache()->capacity(), (uint64_t{1} << 32) - 616 - 80);
}

TEST(IVFSQReaderOpen, RefusesEveryCorruptionWithItsText) {
    const auto f = make_sq_fixture(40, 4, 3, 0, 3);
    // The fixture has d = 4 and three lists, so Layout{4, 3} gives the offsets the mutations below
    // patch.
    const Layout at{4, 3};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string what;
        std::function<void(Bytes&)> mutate;
        ErrorKind kind;
        std::string message;
    };
    // Each case patches one field of a fresh copy of the fixture file and names the exact error
    // text and kind expected.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { put_at<uint32_t>(b, 0, 0x12345678); }, ErrorKind::InvalidData,
         "Invalid IVF-SQ magic: 0x12345678"},
        {"version", [](Bytes& b) { put_at<uint32_t>(b, 4, 2); }, ErrorKind::InvalidData,
         "Unsupported IVF-SQ version: 2"},
        {"d", [](Bytes& b) { put_at<int32_t>(b, 8, 0); }, ErrorKind::InvalidData,
         "invalid header field d: 0 (must be positive)"},
        {"nlist", [](Bytes& b) { put_at<int32_t>(b, 12, -1); }, ErrorKind::InvalidData,
         "invalid header field nlist: -1 (must be positive)"},
        {"metric", [](Bytes& b) { put_at<uint32_t>(b, 16, 3); }, ErrorKind::InvalidData, "Unknown metric type: 3"},
        {"total", [](Bytes& b) { put_at<int64_t>(b, 20, -1); }, ErrorKind::InvalidData,
         "IVF-SQ total vector count must be non-negative"},
        {"bit width", [](Bytes& b) { put_at<uint32_t>(b, 28, 4); }, ErrorKind::InvalidData,
         "Unsupported IVF-SQ bit width: 4"},
        {"reserved before flags",
         [](Bytes& b) {
             // With byte 50 and the flags both bad, the expected text shows the reserved-byte
             // check comes before the flags check.
             b[50] = 1;
             put_at<uint32_t>(b, 32, 7);
         },
         ErrorKind::InvalidData, "IVF-SQ reserved bytes must be zero"},
        {"flags above bit 1", [](Bytes& b) { put_at<uint32_t>(b, 32, 7); }, ErrorKind::InvalidData,
         "Unsupported IVF-SQ flags: 0x00000004"},
        {"flags 1", [](Bytes& b) { put_at<uint32_t>(b, 32, 1); }, ErrorKind::InvalidData,
         "IVF-SQ v1 requires delta-varint IDs and 32-row blocked codes"},
        {"flags 0", [](Bytes& b) { put_at<uint32_t>(b, 32, 0); }, ErrorKind::InvalidData,
         "IVF-SQ v1 requires delta-varint IDs and 32-row blocked codes"},
        {"bound pairs above 2^30",
         [](Bytes& b) {
             // (32768 + 1) x 32768 = 1,073,774,592 bound pairs, 32,768 above the 2^30 =
             // 1,073,741,824 cap, so the size check refuses before any read.
             put_at<int32_t>(b, 8, 32768);
             put_at<int32_t>(b, 12, 32768);
         },
         ErrorKind::InvalidData, "section size 1073774592 exceeds maximum 1073741824"},
        {"metadata beyond the file",
         [](Bytes& b) {
             // About a million bound pairs stays under the cap, so the refusal comes from the host
             // read past the file's end, as ErrorKind::Other.
             put_at<int32_t>(b, 8, 1000);
             put_at<int32_t>(b, 12, 1000);
         },
         ErrorKind::Other, "read_ranges callback failed"},
        {"truncated metadata", [&](Bytes& b) { b.resize(at.table(2) + 8); }, ErrorKind::Other,
         "read_ranges callback failed"},
        {"global minimum NaN", [&](Bytes& b) { put_at<float>(b, at.global_min(2), nan); }, ErrorKind::InvalidData,
         "invalid IVF-SQ bounds at dimension 2"},
        {"global minimum above maximum", [&](Bytes& b) { put_at<float>(b, at.global_min(1), 1e30f); },
         ErrorKind::InvalidData, "invalid IVF-SQ bounds at dimension 1"},
        {"summary", [](Bytes& b) { put_at<float>(b, 36, -12345.0f); }, ErrorKind::InvalidData,
         "IVF-SQ bounds summary does not match global SQ bounds"},
        {"list bounds NaN", [&](Bytes& b) { put_at<float>(b, at.list_min(1, 3), nan); }, ErrorKind::InvalidData,
         "invalid IVF-SQ bounds at dimension 3"},
        {"negative count", [&](Bytes& b) { put_at<int32_t>(b, at.table(2) + 8, -1); }, ErrorKind::InvalidData,
         "negative IVF-SQ list metadata at list 2"},
        {"negative ID length", [&](Bytes& b) { put_at<int32_t>(b, at.table(1) + 12, -3); }, ErrorKind::InvalidData,
         "negative IVF-SQ list metadata at list 1"},
        {"missing ID bytes",
         [&](Bytes& b) {
             // A list given three rows but no ID bytes is refused; compare the empty list with ID
             // bytes, which opens below.
             put_at<int32_t>(b, at.table(0) + 8, 3);
             put_at<int32_t>(b, at.table(0) + 12, 0);
         },
         ErrorKind::InvalidData, "missing delta ID bytes for non-empty IVF-SQ list 0"},
        {"header count", [](Bytes& b) { put_at<int64_t>(b, 20, 41); }, ErrorKind::InvalidData,
         "IVF-SQ header vector count 41 does not match list total 40"},
    };
    // Each case starts from an unmodified copy, so every mutation is tested alone.
    for (const Case& c : cases) {
        Bytes b = f.file;
        c.mutate(b);
        MemorySource::Observer obs;
        const Failure got = failure_of([&] { open_sq_reader(b, {}, &obs); });
        EXPECT_EQ(got.message, c.message) << c.what;
        EXPECT_EQ(got.kind, c.kind) << c.what;
        // At most one host call: header faults are refused before any read, and metadata faults
        // during the single metadata read.
        EXPECT_LE(obs.stats().calls, 1u) << c.what;
    }
}

TEST(IVFSQReaderOpen, EmptyListWithIdLengthOpensWithPayloadZero) {
    Bytes file = sq_file_of(index_with_counts(4, {2, 0}));
    // List 1 has no rows but claims 5 ID bytes.
    put_at<int32_t>(file, Layout{4, 2}.table(1) + 12, 5);
    const IVFSQIndexReader r = open_sq_reader(file);
    // An empty list's claimed ID bytes are ignored and its payload length is 0.
    EXPECT_EQ(r.list_payload_len(1), 0u);
    // Two rows of four code bytes, 12 bytes of ID head and one delta byte per row.
    EXPECT_EQ(r.list_payload_len(0), 2u * 4 + 12 + 2);
    // A list index equal to nlist is refused with this message.
    tavren::testing::expect_error([&] { (void)r.list_payload_len(2); }, "list_id 2 out of range (nlist=2)");
}

TEST(IVFSQReaderOpen, ForgedHeaderFailsOnABoundedReadBeforeAllocatingItsClaim) {
    // (32767 + 1) x 32768 bound pairs: 12 GiB of metadata claimed by a
    // 64-byte file.
    Bytes file = sq_file_of(index_with_counts(4, {1}));
    // Only the header is left, so any metadata read must run past the end of the file.
    file.resize(64);
    put_at<int32_t>(file, 8, 32768);
    // Here (32767 + 1) x 32768 is exactly 2^30 pairs, at the cap and so accepted, unlike the 32768
    // x 32768 case above.
    put_at<int32_t>(file, 12, 32767);
    MemorySource::Observer obs;
    const Failure got = failure_of([&] { open_sq_reader(file, {}, &obs); });
    EXPECT_EQ(got.message, "read_ranges callback failed");
    const auto stats = obs.stats();
    EXPECT_EQ(stats.calls, 1u);
    // The single failing read asked for at most 64 MiB, so the 12 GiB claim was never requested or
    // allocated in one piece.
    EXPECT_EQ(stats.max_call_bytes, uint64_t{64} << 20);
}

TEST(IVFSQReaderOpen, MetadataAbovePieceSizeArrivesInPieces) {
    const auto f = make_sq_fixture(200, 8, 4, 0, 4);
    MemorySource::Observer obs;
    tavren::ivf::sq::SqReadBudgets budgets;
    budgets.metadata_piece_bytes = 100;
    // The header is passed in, so every counted host call is a metadata piece.
    Bytes header(f.file.begin(), f.file.begin() + 64);
    const auto r = IVFSQIndexReader::open_with_header_and_options(
        MemorySource::make(f.file, {}, &obs), std::span<const uint8_t, 64>(header.data(), 64),
        tavren::options::read_options::VectorIndexReaderOptions{}, budgets);
    const uint64_t meta = 8 * 8 * 5 + 4 * 4 * 8 + 16 * 4;
    // 512 metadata bytes in pieces of 100 bytes take (512 + 99) / 100 = 6 calls.
    EXPECT_EQ(obs.stats().calls, (meta + 99) / 100);
    EXPECT_EQ(r.list_sqs(), f.index.list_sqs());
    EXPECT_EQ(r.total_vectors(), 200);
}

// ---- Counted list reads -------------------------------------------------------------------

TEST(IVFSQListReads, RepeatedQueryWithALargeBudgetReadsNoPayload) {
    const auto f = make_sq_fixture(500, 8, 6, 0, 5);
    MemorySource::Observer obs;
    IVFSQIndexReader r = open_sq_reader(f.file, {}, &obs);
    const std::vector<float> q(f.rows.begin(), f.rows.begin() + 8);
    // Reset after open, so only the search's list reads are counted.
    obs.reset();
    const auto first = r.search_with_filter(q, 5, 6, nullptr);
    // The first search fetches all its lists in one host call.
    EXPECT_EQ(obs.stats().calls, 1u);
    obs.reset();
    const auto again = r.search_with_filter(q, 5, 6, nullptr);
    // The repeated search finds every list in the cache and makes no host call, yet returns
    // identical results.
    EXPECT_EQ(obs.stats().calls, 0u);
    EXPECT_EQ(first.ids, again.ids);
    EXPECT_EQ(first.distances, again.distances);
    EXPECT_EQ(r.list_cache()->entries(), 6u);
}

TEST(IVFSQListReads, WithoutACacheEverySearchReads) {
    const auto f = make_sq_fixture(500, 8, 6, 0, 5);
    MemorySource::Observer obs;
    // The last term, 40 x 6, is the per-list floor a cache must exceed; this budget leaves no room
    // above it, as the null cache asserted next shows.
    const uint64_t budget = 4 * 2 * 8 * 7 + 64 * 6 + 8 * 6 + 4 * (6 + 6 * 8 + 6) + 328 + 40 * 6;
    IVFSQIndexReader r = open_sq_reader(f.file, {}, &obs, budget);
    ASSERT_EQ(r.list_cache(), nullptr);
    const std::vector<float> q(f.rows.begin(), f.rows.begin() + 8);
    // With no cache, each pass fetches its lists again with one call.
    for (int pass = 0; pass < 2; ++pass) {
        obs.reset();
        (void)r.search_with_filter(q, 5, 6, nullptr);
        EXPECT_EQ(obs.stats().calls, 1u);
    }
}

TEST(IVFSQListReads, RangeCapOfTwoSplitsGroupsAndEmptyListsDoNotCount) {
    const Bytes file = sq_file_of(index_with_counts(4, {3, 0, 5, 0, 7}));
    MemorySource::Options opts;
    // Each host call may carry at most two byte ranges.
    opts.max_ranges_per_call = 2;
    MemorySource::Observer obs;
    IVFSQIndexReader r = open_sq_reader(file, opts, &obs);
    const std::vector<size_t> lists = iota_lists(5);
    // Lists 0 and 2 fill the two ranges; list 4 would need a third, so the batch ends before it.
    EXPECT_EQ(r.batch_read_end(lists), 4u);  // lists 0-3: two non-empty
    obs.reset();
    const auto read = r.read_scan_lists(std::span<const size_t>(lists).first(4));
    EXPECT_EQ(obs.stats().calls, 1u);
    // Empty lists 1 and 3 need no range.
    EXPECT_EQ(obs.stats().ranges, 2u);
    ASSERT_EQ(read.size(), 4u);
    // Empty lists still come back as entries with no IDs.
    EXPECT_EQ(read[1]->ids.size(), 0u);
    EXPECT_EQ(read[2]->ids.size(), 5u);
    EXPECT_EQ(read[2]->list, 2u);
    // The empty lists are cached at 72 bytes each.
    EXPECT_EQ(r.list_cache()->entries(), 4u);
    // A search over all five lists: two groups, two host calls.
    IVFSQIndexReader fresh = open_sq_reader(file, opts, &obs);
    obs.reset();
    (void)fresh.search_with_filter(std::vector<float>(4, 0.0f), 3, 5, nullptr);
    // Lists 0-3 form one group and list 4 a second, two calls with no call over the cap.
    EXPECT_EQ(obs.stats().calls, 2u);
    EXPECT_EQ(obs.stats().cap_violations, 0u);
}

TEST(IVFSQListReads, FailedGroupReadInsertsNothingAndKeepsHits) {
    const Bytes file = sq_file_of(index_with_counts(4, {3, 4, 5}));
    MemorySource::Observer obs;
    IVFSQIndexReader r = open_sq_reader(file, {}, &obs);
    const std::vector<size_t> first = {0};
    (void)r.read_scan_lists(first);
    ASSERT_EQ(r.list_cache()->entries(), 1u);
    // Fail the next host call (calls so far: metadata, list 0).
    MemorySource::Options fail_third;
    fail_third.fail_on_call = 2;
    // fail_on_call counts from zero: call 0 is metadata, call 1 reads list 0, call 2 fails.
    IVFSQIndexReader failing = open_sq_reader(file, fail_third, &obs);
    (void)failing.read_scan_lists(first);
    const std::vector<size_t> all = {0, 1, 2};
    // List 0 is a hit; lists 1 and 2 go to one host call, which fails.
    const Failure got = failure_of([&] { (void)failing.read_scan_lists(all); });
    EXPECT_EQ(got.message, "read_ranges callback failed");
    // The failed group adds nothing, and the earlier hit for list 0 stays cached.
    EXPECT_EQ(failing.list_cache()->entries(), 1u);
    EXPECT_NE(failing.list_cache()->find(0), nullptr);
    EXPECT_EQ(failing.list_cache()->find(1), nullptr);
}

TEST(IVFSQListReads, ListAbove64MiBStreamsInTwoChunks) {
    // d = 960, 100,000 rows: 96,000,000 code bytes. The IDs are held while
    // streaming, so the first chunk is 69,056 rows (69,071 rounded down to
    // whole 32-row blocks), the second the remaining 30,944.
    const size_t d = 960, n = 100000;
    const ScalarQuantizer q =
        ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, -1.0f), std::vector<float>(d, 1.0f));
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(i);
    std::vector<uint8_t> codes(n * d);
    // Only dimension 0 varies, cycling through codes 0-250; all other codes are 0.
    for (size_t i = 0; i < n; ++i) codes[i * d] = static_cast<uint8_t>(i % 251);
    const Bytes file = sq_file_of(
        IVFSQIndex::from_parts(d, 1, 0, std::vector<float>(d, 0.0f), q, {q}, {std::move(ids)}, {std::move(codes)}));
    MemorySource::Options opts;
    // The full call log is kept so the second call's length can be checked.
    opts.keep_log = true;
    MemorySource::Observer obs;
    IVFSQIndexReader r = open_sq_reader(file, opts, &obs);
    // 96,000,000 code bytes exceed 64 MiB (67,108,864), so this list must be streamed.
    EXPECT_GT(r.list_payload_len(0), uint64_t{64} << 20);
    obs.reset();
    std::vector<size_t> chunk_rows;
    int64_t expected_id = 0;
    bool ids_ok = true;
    // The callback gets one chunk at a time; IDs must continue in order across chunks.
    r.read_list_streamed(0, [&](std::span<const int64_t> chunk_ids, std::span<const uint8_t> chunk_codes) {
        chunk_rows.push_back(chunk_ids.size());
        EXPECT_EQ(chunk_codes.size(), chunk_ids.size() * d);
        for (int64_t id : chunk_ids) ids_ok = ids_ok && id == expected_id++;
    });
    EXPECT_TRUE(ids_ok);
    EXPECT_EQ(chunk_rows, (std::vector<size_t>{69056, 30944}));
    const auto stats = obs.stats();
    EXPECT_EQ(stats.calls, 3u);  // the ID block, then the two chunks
    // log[1] is the first code chunk: 69,056 x 960 = 66,293,760 bytes.
    EXPECT_EQ(stats.log[1][0].len, 69056u * d);
    // A search streams it too and never caches it.
    std::vector<float> query(d, 0.0f);
    // Rows whose dimension-0 code is 0 decode to -1 there under bounds [-1, 1], the same as this
    // query.
    query[0] = -1.0f;
    obs.reset();
    const auto res = r.search_with_filter(query, 3, 1, nullptr);
    // The search streams the list the same way: the ID block and two chunks.
    EXPECT_EQ(obs.stats().calls, 3u);
    // A streamed list is never inserted into the cache.
    EXPECT_EQ(r.list_cache()->entries(), 0u);
    EXPECT_EQ(res.ids.size(), 3u);
    // The best match is expected among rows whose dimension-0 code is 0, and those IDs are
    // multiples of 251.
    EXPECT_EQ(res.ids[0] % 251, 0);
}
