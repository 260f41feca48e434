// The IVF-PQ reader over files of the writer: header checks at open, the
// metadata in one read with every refusal in order, non-finite metadata,
// sorted IDs and transposed codes back from the lists, batched reads within
// the host's range cap, truncation at each section, the precomputed table
// within its budget, and the search argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bytes.hpp"
#include "expect.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/pq/writer.hpp"
#include "memory_sink.hpp"
#include "memory_source.hpp"

using tavren::ErrorKind;
using tavren::ivf::pq::IVFPQIndex;
using tavren::ivf::pq::IVFPQIndexReader;
using tavren::quant::pq::ProductQuantizer;
using tavren::testing::MemorySink;
using tavren::testing::MemorySource;
using tavren::testing::put;

namespace {

using Bytes = std::vector<uint8_t>;
using Ids = std::vector<std::vector<int64_t>>;
using Codes = std::vector<std::vector<uint8_t>>;

// Builds an index without training. The codebook holds (i % 97) / 64, the list centroids hold i /
// 8 in row-major order, and, when asked, a rotation that reverses component order (row k has its 1
// at column d - 1 - k). The list count comes from ids, so ids and codes need one entry per list.
IVFPQIndex index_of(size_t d, size_t m, size_t nbits, Ids ids, Codes codes, uint32_t metric = 0,
                    bool with_opq = false) {
    const size_t nlist = ids.size();
    ProductQuantizer pq = ProductQuantizer::with_nbits(d, m, nbits);
    std::vector<float> codebook(m * pq.ksub() * (d / m));
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = static_cast<float>(i % 97) / 64.0f;
    pq.set_centroids(std::move(codebook));
    std::vector<float> centroids(nlist * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i) / 8.0f;
    std::optional<tavren::quant::opq::OPQMatrix> opq;
    if (with_opq) {
        std::vector<float> rotation(d * d, 0.0f);
        for (size_t k = 0; k < d; ++k) rotation[k * d + (d - 1 - k)] = 1.0f;
        opq = tavren::quant::opq::OPQMatrix::from_rotation(d, m, std::move(rotation));
    }
    return IVFPQIndex::from_parts(d, nlist, metric, std::move(centroids), std::move(pq), std::move(opq), std::move(ids),
                                  std::move(codes));
}

// Serializes the index into an in-memory sink and returns the bytes as written.
Bytes file_of(const IVFPQIndex& index) {
    MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(index, sink);
    return sink.bytes();
}

// The observer stays with the test after the source is moved into the reader, so source calls can
// be counted afterwards.
struct Opened {
    IVFPQIndexReader reader;
    MemorySource::Observer observer;
};

// Copies the first 64 bytes as the header the reader opens with, so `file` must hold at least 64
// bytes. The observer is taken before the source is moved.
Opened open(const Bytes& file, MemorySource::Options options = {}) {
    auto source = std::make_unique<MemorySource>(file, options);
    MemorySource::Observer observer = source->observer();
    std::array<uint8_t, 64> header{};
    std::memcpy(header.data(), file.data(), 64);
    return Opened{IVFPQIndexReader::open_with_header(std::move(source), header), observer};
}

// Returns a copy of b with value's bytes written at offset in host byte order. b is taken by
// value, so each case starts from an unchanged file.
template <class T>
Bytes with(Bytes b, size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof(T));
    return b;
}

// A list index's IDs and codes of rows 5, 3, 3 (codes 10 r + k).
IVFPQIndex three_lists(bool with_opq = false) {
    // d = m = 4 with 8-bit codes, so each row has 4 code bytes. The lists hold 3, 0 and 2 rows, 5
    // in total, with ID 3 twice in list 0 and a negative ID in list 2.
    return index_of(4, 4, 8, Ids{{5, 3, 3}, {}, {-2, 8}},
                    Codes{{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}, {}, {30, 31, 32, 33, 40, 41, 42, 43}}, 0,
                    with_opq);
}

}  // namespace

TEST(IvfPqReader, WriteOpenReadListsGivesSortedIdsAndTransposedCodes) {
    for (bool with_opq : {false, true}) {
        const IVFPQIndex index = three_lists(with_opq);
        Opened o = open(file_of(index));
        // Opening reads nothing; the first ensure_loaded fetches all metadata in one call.
        EXPECT_FALSE(o.reader.loaded());
        EXPECT_EQ(o.observer.stats().calls, 0u);
        o.reader.ensure_loaded();
        EXPECT_EQ(o.observer.stats().calls, 1u);  // all metadata in one read
        EXPECT_EQ(o.reader.has_opq(), with_opq);
        EXPECT_EQ(o.reader.centroids(), index.centroids());
        EXPECT_EQ(std::vector<float>(o.reader.pq().centroids().begin(), o.reader.pq().centroids().end()),
                  std::vector<float>(index.pq().centroids().begin(), index.pq().centroids().end()));
        if (with_opq) {
            EXPECT_EQ(std::vector<float>(o.reader.opq()->rotation().begin(), o.reader.opq()->rotation().end()),
                      std::vector<float>(index.opq()->rotation().begin(), index.opq()->rotation().end()));
        }
        EXPECT_EQ(o.reader.total(), 5u);
        EXPECT_EQ(o.reader.pq_m(), 4u);
        EXPECT_EQ(o.reader.code_bits(), 8u);

        // List 0 is asked for twice and list 1 is empty, yet the payloads still take one call. The
        // result keeps the requested order, with one entry per request.
        const std::vector<size_t> lists{0, 1, 2, 0};
        const std::vector<tavren::ivf::lists::ListData> got = o.reader.read_lists(lists);
        EXPECT_EQ(o.observer.stats().calls, 2u);  // one batched read for all non-empty payloads
        ASSERT_EQ(got.size(), 4u);
        // IDs come back sorted: 5, 3, 3 becomes 3, 3, 5, and the two rows with ID 3 keep their
        // order (codes 10.. before 20..).
        EXPECT_EQ(got[0].ids, (std::vector<int64_t>{3, 3, 5}));
        const auto codes0 = got[0].codes.codes();
        // Codes follow the sorted rows and are transposed to one run per sub-quantizer: byte 0 of
        // rows 3, 3, 5 is 10, 20, 0, then byte 1 is 11, 21, 1, and so on.
        EXPECT_EQ(Bytes(codes0.begin(), codes0.end()), (Bytes{10, 20, 0, 11, 21, 1, 12, 22, 2, 13, 23, 3}));
        EXPECT_TRUE(got[1].ids.empty());
        EXPECT_EQ(got[1].codes.codes().size(), 0u);
        EXPECT_EQ(got[2].ids, (std::vector<int64_t>{-2, 8}));
        const auto codes2 = got[2].codes.codes();
        // List 2 is already sorted, so only the transposition shows: 30, 40, 31, 41, and so on.
        EXPECT_EQ(Bytes(codes2.begin(), codes2.end()), (Bytes{30, 40, 31, 41, 32, 42, 33, 43}));
        EXPECT_EQ(got[3].ids, got[0].ids);
    }
}

// With one range per call, each non-empty list takes its own call, and empty list 1 takes none.
// read_lists loads the metadata itself, which is the first call.
TEST(IvfPqReader, RangeCapOfOneGivesOneCallPerList) {
    MemorySource::Options options;
    options.max_ranges_per_call = 1;
    Opened o = open(file_of(three_lists()), options);
    const std::vector<size_t> lists{0, 1, 2};
    o.reader.read_lists(lists);
    const tavren::testing::SourceStats s = o.observer.stats();
    EXPECT_EQ(s.calls, 3u);  // metadata, list 0, list 2
    // The reader never asked for more ranges per call than the cap allows.
    EXPECT_EQ(s.cap_violations, 0u);
}

TEST(IvfPqReader, LoadRefusalsInOrderLeaveTheReaderUnloaded) {
    const Bytes good = file_of(three_lists());
    // Offset of the list table in the three-list file: 64 header bytes, then 3 * 4 centroid
    // floats, then 4 * 256 one-float codewords, so 64 + 48 + 4096 = 4208.
    const size_t table = 64 + 4 * 12 + 4 * 4 * 256;
    struct Case {
        std::string name;
        Bytes file;
        std::string message;
        ErrorKind kind;
    };
    // A header of zeros with a few fields set. The fields at offsets 8 and 24 are 32769, and the d
    // x d section the case names is 32769^2 = 1073807361 values, above the 1073741824 cap in the
    // message.
    Bytes wide(64, 0);
    wide = with<uint32_t>(wide, 0, 0x49565051);
    wide = with<uint32_t>(wide, 4, 1);
    wide = with<int32_t>(wide, 8, 32769);
    wide = with<int32_t>(wide, 12, 1);
    wide = with<int32_t>(wide, 16, 1);
    wide = with<int32_t>(wide, 20, 256);
    wide = with<int32_t>(wide, 24, 32769);
    wide = with<uint32_t>(wide, 40, 0xC);
    // A forged header claiming 2^30 centroid values over a 64-byte file.
    Bytes forged = with<int32_t>(with<int32_t>(with<int32_t>(wide, 8, 1024), 24, 1024), 12, 1048576);
    // The forged count, 1024 * 1048576 = 2^30, equals the cap and passes the size check, so that
    // case fails in the source read instead. The later cases patch the good file: the header count
    // at 32, list 0's count and ID length at table + 8 and + 12, the third centroid at 64 + 8, and
    // codebook value 100 at 64 + 48 + 400.
    const std::vector<Case> cases{
        {"d x d above the limit", wide, "section size 1073807361 exceeds maximum 1073741824", ErrorKind::InvalidData},
        {"forged sizes", forged, "read_ranges callback failed", ErrorKind::Other},
        {"total one more", with<int64_t>(good, 32, 6), "IVFPQ header vector count 6 does not match list total 5",
         ErrorKind::InvalidData},
        {"negative count", with<int32_t>(good, table + 8, -1), "negative list count -1 at list 0",
         ErrorKind::InvalidData},
        {"negative id length", with<int32_t>(good, table + 12, -4), "negative id_bytes_len -4 at list 0",
         ErrorKind::InvalidData},
        {"NaN centroid", with<float>(good, 64 + 8, std::nanf("")), "IVFPQ centroids holds a non-finite value",
         ErrorKind::InvalidData},
        {"infinite codeword", with<float>(good, 64 + 48 + 400, INFINITY), "IVFPQ codebook holds a non-finite value",
         ErrorKind::InvalidData},
    };
    // Each refusal must leave the reader unloaded, so nothing half-read is kept.
    for (const Case& c : cases) {
        Opened o = open(c.file);
        tavren::testing::expect_error([&] { o.reader.ensure_loaded(); }, c.kind, c.message);
        EXPECT_FALSE(o.reader.loaded()) << c.name;
    }
    // With a rotation, its section follows the header directly, so offset 64 + 4 is its second
    // value.
    Bytes rotated = file_of(three_lists(true));
    rotated = with<float>(rotated, 64 + 4, -INFINITY);
    Opened o = open(rotated);
    tavren::testing::expect_error([&] { o.reader.ensure_loaded(); }, ErrorKind::InvalidData,
                                  "IVFPQ rotation holds a non-finite value");
}

TEST(IvfPqReader, TruncationAtEachSection) {
    for (bool with_opq : {false, true}) {
        const Bytes good = file_of(three_lists(with_opq));
        // Sections in order: the 64-byte header, a 4 * 4-float rotation (64 bytes, only with OPQ),
        // 48 bytes of centroids, 4096 bytes of codebook, then the 3 * 16-byte list table, followed
        // by the payloads.
        const size_t rotation = with_opq ? 64 : 0;
        const size_t centroids_end = 64 + rotation + 48;
        const size_t codebook_end = centroids_end + 4 * 4 * 256;
        const size_t table_end = codebook_end + 48;
        // A cut two bytes past the header, and cuts one byte before the end of each later metadata
        // section, must all fail the load.
        for (size_t cut : {size_t{64 + 2}, centroids_end - 1, codebook_end - 1, table_end - 1}) {
            Opened o = open(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
            tavren::testing::expect_error([&] { o.reader.ensure_loaded(); }, ErrorKind::Other,
                                          "read_ranges callback failed");
            EXPECT_FALSE(o.reader.loaded());
        }
        // Cuts past the table let the metadata load. Reading lists 0 and 2 then fails, whether the
        // cut is 5 bytes into the payloads or one byte short of the end, and the reader stays
        // loaded.
        for (size_t cut : {table_end + 5, good.size() - 1}) {
            Opened o = open(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
            o.reader.ensure_loaded();
            const std::vector<size_t> lists{0, 2};
            tavren::testing::expect_error([&] { o.reader.read_lists(lists); }, ErrorKind::Other,
                                          "read_ranges callback failed");
            EXPECT_TRUE(o.reader.loaded());
        }
    }
}

TEST(IvfPqReader, PrecomputedTableWithinItsBudget) {
    Opened l2 = open(file_of(three_lists()));
    // The budget is in bytes: 3 lists * 4 sub-quantizers * 256 codewords * 4 bytes = 12288. One
    // byte less is refused and leaves no table; the exact size builds the same table as
    // compute_precomputed_table.
    EXPECT_FALSE(l2.reader.build_precomputed_table(3 * 4 * 256 * 4 - 1));
    EXPECT_TRUE(l2.reader.precomputed_table().empty());
    EXPECT_TRUE(l2.reader.build_precomputed_table(3 * 4 * 256 * 4));
    EXPECT_EQ(l2.reader.precomputed_table(),
              tavren::ivf::pq::compute_precomputed_table(l2.reader.centroids(), l2.reader.pq(), 3, 4));
    // The index built with metric 1 gets no table even with the largest budget, though the call
    // still loads the metadata.
    const IVFPQIndex ip = index_of(4, 4, 8, Ids{{1}}, Codes{{1, 2, 3, 4}}, 1);
    Opened o = open(file_of(ip));
    EXPECT_FALSE(o.reader.build_precomputed_table(std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(o.reader.loaded());
}

TEST(IvfPqReader, SearchValidatesAfterLoadingInOrder) {
    Opened o = open(file_of(three_lists()));
    const std::vector<float> q(4, 0.0f);
    const std::vector<float> short_q(3, 0.0f);
    // The query length is checked only after loading, so the reader ends up loaded even though the
    // call fails; k is checked next, then nprobe.
    tavren::testing::expect_error([&] { o.reader.search_with_filter(short_q, 0, 0, nullptr); },
                                  "query length 3 does not match index dimension 4");
    EXPECT_TRUE(o.reader.loaded());
    tavren::testing::expect_error([&] { o.reader.search_with_filter(q, 0, 0, nullptr); }, "k must be greater than 0");
    tavren::testing::expect_error([&] { o.reader.search_with_filter(q, 1, 0, nullptr); },
                                  "nprobe must be greater than 0");
    // In the batch form, nq 0 is refused, and then the empty probe range from 2 to 2.
    tavren::testing::expect_error([&] { o.reader.search_batch_range(q, 0, 1, 0, 1, {}, {}, nullptr); },
                                  "nq must be greater than 0");
    tavren::testing::expect_error([&] { o.reader.search_batch_range(q, 1, 1, 2, 2, {}, {}, nullptr); },
                                  "probe range must be non-empty");
    const std::vector<int64_t> ids(2, 0);
    const std::vector<float> dists(1, 0.0f);
    // With nq 1 and k 2, both seed vectors must hold 2 entries; the 2 IDs pass but the single
    // distance does not.
    tavren::testing::expect_error([&] { o.reader.search_batch_range(q, 1, 2, 0, 1, ids, dists, nullptr); },
                                  "seed result lengths must both equal nq * k");
}

namespace {

// Where list l's table entry lies in a file of `index` (no rotation).
size_t table_entry(const IVFPQIndex& index, size_t l) {
    // The table follows the header, the nlist * d centroid floats and the codebook, at 16 bytes
    // per entry, so three_lists' list 0 entry sits at 4208. An entry starts with the payload
    // offset as an int64, then the row count at + 8 and the ID length at + 12 as int32.
    const size_t d = index.dimension();
    return 64 + 4 * index.nlist() * d + 4 * index.pq().centroids().size() + 16 * l;
}

template <class T>
T load(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The centroid of list l of three_lists(), as a query that probes it first.
std::vector<float> centroid_query(size_t l) {
    // Matches index_of's centroids, value i / 8 at index l * 4 + k, so the query sits on centroid
    // l at distance 0.
    std::vector<float> q(4);
    for (size_t k = 0; k < 4; ++k) q[k] = static_cast<float>(l * 4 + k) / 8.0f;
    return q;
}

}  // namespace

// Lists read in a batch check their ID blocks as streamed lists do: the
// table's length must be the payload's, the gaps decode with the shared
// decoder's texts, and bytes left after the last gap are refused (codes read
// one byte off would otherwise be scored as valid rows).
TEST(IvfPqReader, BatchedListsCheckIdBlocksWithTheSharedDecoder) {
    const IVFPQIndex index = three_lists();
    const Bytes good = file_of(index);
    const size_t entry0 = table_entry(index, 0);
    // List 0's payload starts where its table entry points; within the payload, the ID length sits
    // at + 8 and the ID bytes start at + 12.
    const size_t payload0 = static_cast<size_t>(load<int64_t>(good, entry0));
    // Two rows whose gap takes ten bytes: base -2^62, then +2^63.
    const IVFPQIndex wide =
        index_of(4, 4, 8, Ids{{int64_t{-1} << 62, int64_t{1} << 62}}, Codes{{1, 2, 3, 4, 5, 6, 7, 8}});
    const Bytes wide_file = file_of(wide);
    const size_t wide_payload = static_cast<size_t>(load<int64_t>(wide_file, table_entry(wide, 0)));
    // One byte for gap 0 and ten bytes for 2^63 (seven bits per byte, so 64 bits need ten) make
    // 11.
    ASSERT_EQ(load<int32_t>(wide_file, wide_payload + 8), 11);  // gaps 0 and 2^63

    struct Case {
        std::string name;
        Bytes file;
        std::string message;
    };
    // Every case keeps the metadata consistent, so the load succeeds and the fault shows only when
    // list IDs are decoded. In the first case the header total at 32 drops to 4, matching list 0's
    // new count of 2 (2 + 0 + 2). The third case sets the continuation bit on the last byte of
    // list 0's three-byte section. A tenth byte may carry only the 64th bit, so both 0x02 and 0x81
    // are refused.
    const std::vector<Case> cases{
        // List 0 claims two rows of its three-gap section (the total follows).
        {"bytes after the last gap", with<int64_t>(with<int32_t>(good, entry0 + 8, 2), 32, 4),
         "trailing bytes in delta-varint ID section"},
        {"payload length other than the table's", with<int32_t>(good, payload0 + 8, 7),
         "offset table id_bytes_len 3 does not match list header 7"},
        {"section ends inside a gap", with<uint8_t>(good, payload0 + 12 + 2, 0x82), "truncated delta-varint value"},
        {"tenth byte above 1", with<uint8_t>(wide_file, wide_payload + 12 + 10, 0x02),
         "delta-varint value exceeds u64 limit"},
        {"tenth byte announcing an eleventh", with<uint8_t>(wide_file, wide_payload + 12 + 10, 0x81),
         "delta-varint value exceeds u64 limit"},
    };
    // The single search probes all three lists with k 2. The batch runs the same query twice with
    // probe range 0 to 3, so both paths decode list 0.
    const std::vector<float> q = centroid_query(0);
    const std::vector<float> two = [&] {
        std::vector<float> b = q;
        b.insert(b.end(), q.begin(), q.end());
        return b;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened single = open(c.file);
        tavren::testing::expect_error([&] { single.reader.search_with_filter(q, 2, 3, nullptr); },
                                      ErrorKind::InvalidData, c.message);
        Opened batch = open(c.file);
        tavren::testing::expect_error([&] { batch.reader.search_batch_range(two, 2, 2, 0, 3, {}, {}, nullptr); },
                                      ErrorKind::InvalidData, c.message);
        // The metadata was fine: the reader stays loaded.
        EXPECT_TRUE(batch.reader.loaded());
    }
}

// A non-empty list whose table entry has ID length 0 fails when it is read,
// not when the metadata loads: searches of the other lists go on.
TEST(IvfPqReader, MissingIdLengthFailsOnlyTheListThatHasIt) {
    const IVFPQIndex index = three_lists();
    // List 0's table entry gets ID length 0 while the list still holds 3 rows.
    const Bytes file = with<int32_t>(file_of(index), table_entry(index, 0) + 12, 0);
    Opened o = open(file);
    // The metadata accepts this: one call, and the reader is loaded.
    o.reader.ensure_loaded();
    EXPECT_TRUE(o.reader.loaded());
    EXPECT_EQ(o.observer.stats().calls, 1u);

    // Probing list 2 alone: one read of its payload, its rows found.
    const std::vector<float> near2 = centroid_query(2);
    // With nprobe 1, the query at centroid 2 probes list 2 alone; k 2 returns both of its rows,
    // read in one more call.
    const tavren::SearchResult r = o.reader.search_with_filter(near2, 2, 1, nullptr);
    std::vector<int64_t> ids = r.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{-2, 8}));
    EXPECT_EQ(o.observer.stats().calls, 2u);
    // The batch form, with nq 1 and probe range 0 to 1, returns the same IDs in the same order and
    // takes a third call.
    const tavren::SearchResult b = o.reader.search_batch_range(near2, 1, 2, 0, 1, {}, {}, nullptr);
    EXPECT_EQ(b.ids, r.ids);

    // Probing list 0 fails, single and batch, without reading anything.
    const std::vector<float> near0 = centroid_query(0);
    // The query at centroid 0 probes list 0 first. Both forms fail before any read, the batch even
    // with all three lists in range, so the call count stays at 3.
    tavren::testing::expect_error([&] { o.reader.search_with_filter(near0, 2, 1, nullptr); }, ErrorKind::InvalidData,
                                  "missing id_bytes_len for non-empty IVFPQ list 0");
    tavren::testing::expect_error([&] { o.reader.search_batch_range(near0, 1, 2, 0, 3, {}, {}, nullptr); },
                                  ErrorKind::InvalidData, "missing id_bytes_len for non-empty IVFPQ list 0");
    EXPECT_EQ(o.observer.stats().calls, 3u);  // metadata and the two searches of list 2
}
