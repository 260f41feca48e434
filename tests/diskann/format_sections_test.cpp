// DiskANN flat sections: the buffered sink, PQ codebook, row IDs (raw and
// bit-packed), PQ code padding, row-ID order and raw vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "allocation_watch.hpp"
#include "bytes.hpp"
#include "diskann/format.hpp"
#include "expect.hpp"
#include "memory_sink.hpp"

using namespace tavren;
using namespace tavren::diskann::format;
using tavren::options::diskann_limits::RawVectorEncoding;
using tavren::testing::AllocationWatch;
using tavren::testing::expect_error;
using tavren::testing::MemorySink;
using tavren::testing::put;

namespace {

// Extremes of the signed 64-bit range, used below to push row-ID spans to the 63-bit packed limit
// and past it into the raw form.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Runs `write` against a fresh sink and returns what the output received.
std::vector<uint8_t> sink_bytes(const std::function<void(ChunkedSectionWriter&)>& write) {
    // finish must follow the callback: a partly filled last buffer reaches the output only then,
    // so without it the tail of every section would be missing from out.bytes().
    MemorySink out;
    ChunkedSectionWriter sink(out);
    write(sink);
    sink.finish();
    return out.bytes();
}

// The encoder is handed only a count and an index callback and picks raw or packed form itself;
// the row-ID tests check which form it chose.
RowIdStorage storage_of(const std::vector<int64_t>& ids) {
    return RowIdStorage::encode(ids.size(), [&](uint64_t i) { return ids[i]; });
}

// Produces the whole serialized section, 32-byte header plus payload, as the decoder expects to
// read it.
std::vector<uint8_t> row_id_section(const std::vector<int64_t>& ids) {
    const RowIdStorage s = storage_of(ids);
    return sink_bytes([&](ChunkedSectionWriter& sink) { write_row_id_section(s, sink); });
}

// Lays out the 32-byte row-ID header: two u32 fields (encoding, width), then three u64 fields
// (count, base, reserved). In the tests, encoding 0 is raw, which must have width 64 and base 0,
// and 1 is packed as base plus per-node deltas.
std::vector<uint8_t> row_id_header(uint32_t encoding, uint32_t width, uint64_t count, uint64_t base,
                                   uint64_t reserved = 0) {
    std::vector<uint8_t> b;
    put(b, encoding);
    put(b, width);
    put(b, count);
    put(b, base);
    put(b, reserved);
    return b;
}

// a is taken by value so it can be appended to and returned without touching the caller's vector.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Collects every ID through the callback walk, checking that nodes arrive as 0, 1, 2, ..., then
// cross-checks the block decoder against that walk.
std::vector<int64_t> all_ids(const RowIdStorage& s) {
    std::vector<int64_t> out;
    s.try_for_each([&](uint64_t node, int64_t id) {
        EXPECT_EQ(node, out.size());
        out.push_back(id);
    });
    // The block decoder agrees with the walk from any starting node.
    for (const uint64_t first : {uint64_t{0}, uint64_t{1}, out.size() / 2, out.size() - 1}) {
        // For an empty storage, out.size() - 1 wraps to the largest size_t and is skipped here;
        // for one node, starts 0 and 1 give 0, skip, 0, 0, and repeating 0 is harmless.
        if (first >= out.size()) continue;
        std::vector<int64_t> tail(out.size() - first);
        // tail is sized to exactly the nodes from first to the end, so the block decode must fill
        // all of them.
        s.try_decode_range(first, tail);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(first)))
            << "from node " << first;
    }
    return out;
}

// Only the PQ fields are set; the codebook decoder and the code-padding check cross-check them,
// and the other fields keep their defaults.
DiskAnnHeader codebook_header(uint32_t d, uint32_t m, uint32_t bits) {
    DiskAnnHeader h;
    h.dimension = d;
    h.pq_m = m;
    h.pq_bits = bits;
    return h;
}

}  // namespace

// ---- ChunkedSectionWriter --------------------------------------------------------

TEST(DiskAnnSink, ThreeMebibytesOfSmallAppendsMakeThreeWholeWrites) {
    // keep_bytes is false so the 3 MiB payload is only counted per call, not stored.
    MemorySink out(MemorySink::Options{.keep_bytes = false, .fail_on_call = std::nullopt});
    ChunkedSectionWriter sink(out);
    // 786432 four-byte appends make exactly 3 MiB, so every buffer ends up exactly full.
    for (uint32_t i = 0; i < 3 * 1048576 / 4; ++i) sink.write_le(i);
    // The third buffer is full but goes out only at finish.
    EXPECT_EQ(out.calls(), (std::vector<size_t>{1048576, 1048576}));
    sink.finish();
    EXPECT_EQ(out.calls(), (std::vector<size_t>{1048576, 1048576, 1048576}));
}

TEST(DiskAnnSink, EveryWriteButTheLastIsOneMebibyte) {
    MemorySink out;
    ChunkedSectionWriter sink(out);
    std::vector<uint8_t> expected;
    // Empty pieces, pieces just under and over 1 MiB and one larger than two buffers. They sum to
    // 4597163 bytes, so the checks below expect four 1048576-byte writes and a last one of 402859.
    const size_t sizes[] = {0, 1, 1048575, 1048577, 3, 2500000, 0, 7};
    uint8_t next = 0;
    for (size_t size : sizes) {
        std::vector<uint8_t> piece(size);
        // next wraps at 256, so the content is a running byte pattern and any misplaced or dropped
        // byte shows up in the comparison.
        for (uint8_t& b : piece) b = next++;
        sink.write_bytes(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    sink.finish();
    EXPECT_EQ(out.bytes(), expected);
    ASSERT_FALSE(out.calls().empty());
    for (size_t i = 0; i + 1 < out.calls().size(); ++i) EXPECT_EQ(out.calls()[i], 1048576u);
    EXPECT_EQ(out.calls().back(), expected.size() - 1048576 * (out.calls().size() - 1));
}

TEST(DiskAnnSink, NothingAppendedMeansNoWriteAndOutputErrorsPassThrough) {
    MemorySink empty;
    ChunkedSectionWriter sink(empty);
    // An empty append leaves nothing buffered, and finish then issues no write at all, not even a
    // zero-length one.
    sink.write_bytes({});
    sink.finish();
    EXPECT_TRUE(empty.calls().empty());

    // fail_on_call makes the memory sink report a write failure.
    MemorySink failing(MemorySink::Options{.start_position = 0, .keep_bytes = true, .fail_on_call = 1});
    ChunkedSectionWriter failing_sink(failing);
    // 2 MiB + 1 bytes force full-buffer writes inside write_bytes itself, so the failure surfaces
    // there, not at finish.
    std::vector<uint8_t> big(2 * 1048576 + 1);
    expect_error([&] { failing_sink.write_bytes(big); }, ErrorKind::Other, "memory sink write failed");
    // Only one 1 MiB call is recorded: the sink stops at the failing write instead of going on
    // with the rest.
    EXPECT_EQ(failing.calls(), (std::vector<size_t>{1048576}));
}

// ---- Section 0 ----------------------------------------------------------------------

TEST(DiskAnnCodebook, RoundTripsAndChecksInOrder) {
    // Offsets hold m + 1 = 3 entries ending at the dimension: chunk 0 covers dimensions 0-2 and
    // chunk 1 covers 3-4.
    const std::vector<uint64_t> offsets = {0, 3, 5};
    std::vector<float> centroids(5 * 16);
    // Values run from -3.0 in steps of 0.5, all exactly representable, so the round trip can be
    // compared with ==.
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = 0.5f * float(i) - 3.0f;
    const std::vector<uint8_t> bytes = sink_bytes([&](ChunkedSectionWriter& sink) {
        // The view fields are dimension 5, m 2, nbits 4, ksub 16, then the offsets and the 80
        // centroid floats.
        write_pq_codebook({5, 2, 4, 16, offsets, centroids}, sink);
    });
    ASSERT_EQ(bytes.size(), pq_codebook_serialized_len(5, 2, 16));
    std::vector<uint8_t> head;
    // 32-byte header (magic, version 1, dimension, m, nbits, ksub, offset count 3, reserved zero),
    // then the three offsets as u32. That puts the centroid floats at byte 44, for 44 + 80 * 4 =
    // 364 bytes in all.
    for (uint32_t w : {0x31515044u, 1u, 5u, 2u, 4u, 16u, 3u, 0u, 0u, 3u, 5u}) put(head, w);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), head);
    // The magic is stored little-endian, so its low byte 'D' comes first and its high byte '1'
    // last.
    EXPECT_EQ(bytes[0], 'D');
    EXPECT_EQ(bytes[3], '1');

    const DiskAnnHeader h = codebook_header(5, 2, 4);
    // The decoder checks the section's own fields against the file header's dimension, m and bit
    // count, as the "header says 8 bits" case shows.
    const PqCodebookSection s = decode_pq_codebook_section(bytes, h);
    EXPECT_EQ(s.dimension, 5u);
    EXPECT_EQ(s.m, 2u);
    EXPECT_EQ(s.nbits, 4u);
    EXPECT_EQ(s.ksub, 16u);
    EXPECT_EQ(s.chunk_offsets, offsets);
    EXPECT_EQ(decode_pq_centroids(s), centroids);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        DiskAnnHeader header;
        std::string message;
    };
    // word(at, v) overwrites the 32-bit field at byte offset at with memcpy, in host byte order.
    // Offsets used: magic 0, version 4, dimension 8, m 12, nbits 16, ksub 20, offset count 24,
    // reserved 28.
    auto word = [](size_t at, uint32_t v) { return [=](std::vector<uint8_t>& b) { std::memcpy(&b[at], &v, 4); }; };
    const std::string meta = "invalid DiskANN PQ codebook metadata";
    // Cases follow the decoder's check order: truncation first, then each metadata field, then
    // agreement with the file header, then total length. With 4-bit codes, ksub must be 16, so 256
    // is refused.
    const std::vector<Case> cases = {
        {"31 bytes", [](std::vector<uint8_t>& b) { b.resize(31); }, h, "DiskANN PQ codebook header is truncated"},
        {"magic", word(0, 0x31515045), h, meta},
        {"version", word(4, 2), h, meta},
        {"dimension", word(8, 6), h, meta},
        {"m", word(12, 1), h, meta},
        {"nbits", word(16, 8), h, meta},
        {"ksub 256 with 4 bits", word(20, 256), h, meta},
        {"offset count", word(24, 2), h, meta},
        {"reserved", word(28, 1), h, meta},
        {"header says 8 bits", [](std::vector<uint8_t>&) {}, codebook_header(5, 2, 8), meta},
        {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }, h, "invalid DiskANN PQ codebook length"},
        {"one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }, h, "invalid DiskANN PQ codebook length"},
        {"metadata before length",
         [](std::vector<uint8_t>& b) {
             // Byte 4 is the version's low byte. Corrupting it while also dropping a byte shows
             // the metadata error is reported before the length error.
             b[4] = 9;
             b.pop_back();
         },
         h, meta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case corrupts its own copy, so the golden bytes stay intact for the next one.
        std::vector<uint8_t> b = bytes;
        c.corrupt(b);
        expect_error([&] { (void)decode_pq_codebook_section(b, c.header); }, ErrorKind::InvalidData, c.message);
    }
    std::vector<uint8_t> with_nan = bytes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 44 + 4 * 17 is the 18th centroid float, just past the header and offsets.
    std::memcpy(&with_nan[44 + 4 * 17], &nan, 4);
    // Section decoding still succeeds here; finiteness is checked only when the centroids are
    // decoded.
    const PqCodebookSection bad = decode_pq_codebook_section(with_nan, h);
    expect_error([&] { (void)decode_pq_centroids(bad); }, ErrorKind::InvalidData,
                 "DiskANN PQ centroids must be finite");
}

TEST(DiskAnnCodebook, WriterRefusesAnInconsistentView) {
    const std::vector<uint64_t> offsets = {0, 4};
    const std::vector<float> centroids(4 * 16);
    // The view is captured by value, so expect_error can run the write later; the spans inside
    // still refer to offsets and centroids, which outlive the call.
    auto write = [&](PqCodebookView view) {
        return [=] { (void)sink_bytes([&](ChunkedSectionWriter& sink) { write_pq_codebook(view, sink); }); };
    };
    // m = 2 needs three offsets but only two are given.
    expect_error(write({4, 2, 4, 16, offsets, centroids}), "DiskANN PQ codebook layout is invalid");
    // 63 floats instead of ksub * dimension = 64.
    expect_error(write({4, 1, 4, 16, offsets, std::span<const float>(centroids).first(63)}),
                 "DiskANN PQ codebook layout is invalid");
    expect_error(write({4, 0, 4, 16, {}, centroids}), "DiskANN PQ codebook layout is invalid");
    const std::vector<uint64_t> wide = {0, uint64_t{1} << 32};
    // 2^32 fits the view's u64 offsets but not the u32 field written to the file, so the writer
    // refuses it with its own message.
    expect_error(write({4, 1, 4, 16, wide, centroids}), "DiskANN PQ chunk offset exceeds u32");
}

// ---- Section 1 ----------------------------------------------------------------------

TEST(DiskAnnRowIds, EncodingRuleAndGoldenBytes) {
    struct Case {
        const char* name;
        std::vector<int64_t> ids;
        std::vector<uint8_t> header;
        std::vector<uint8_t> payload;
    };
    std::vector<int64_t> hundred(100);
    for (int64_t i = 0; i < 100; ++i) hundred[size_t(i)] = i;
    // Base is the minimum ID and width the bits of the largest delta, packed least-significant bit
    // first. For 10 13 11, deltas 0, 3, 1 at width 2 fill bits 0-5 as 0b011100 = 0x1C. For 100 185
    // 142, deltas 0, 85, 42 need 7 bits: 85 starts at bit 7, giving 0x80, 0xAA, then 42 >> 2 =
    // 0x0A.
    const std::vector<Case> cases = {
        {"all equal", {-5, -5, -5, -5}, row_id_header(1, 0, 4, uint64_t(-5)), {}},
        {"10 13 11", {10, 13, 11}, row_id_header(1, 2, 3, 10), {0x1C}},
        {"100 185 142", {100, 185, 142}, row_id_header(1, 7, 3, 100), {0x80, 0xAA, 0x0A}},
        {"span 2^63 - 1",
         {-1, kI64Max - 1},
         row_id_header(1, 63, 2, uint64_t(-1)),
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = row_id_section(c.ids);
        EXPECT_EQ(bytes, cat(c.header, c.payload));
        // section_length predicts the exact serialized size without writing anything.
        EXPECT_EQ(storage_of(c.ids).section_length(), bytes.size());
        // The caller supplies the expected node count, which the decoder checks against the
        // header.
        const RowIdStorage back = decode_row_id_section_owned(std::vector<uint8_t>(bytes), c.ids.size());
        EXPECT_EQ(all_ids(back), c.ids);
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(back.get(i), c.ids[i]);
        // Looking up one past the last node yields none rather than an error.
        EXPECT_EQ(back.get(c.ids.size()), std::nullopt);
    }

    // 0..99: w 7, 88 bytes, 120 in all; the last byte uses 4 bits.
    const std::vector<uint8_t> bytes = row_id_section(hundred);
    EXPECT_EQ(bytes.size(), 120u);
    EXPECT_EQ(bytes[4], 7);
    // 700 payload bits leave the top 4 bits of byte 87 as tail padding, which must be zero.
    EXPECT_EQ(bytes.back() >> 4, 0);
    EXPECT_EQ(bytes.back(), 99 >> 3);  // node 99's value 99 at bit 693: its top 4 bits in the last byte
    EXPECT_EQ(all_ids(decode_row_id_section_owned(std::vector<uint8_t>(bytes), 100)), hundred);

    // i64::MIN and i64::MAX: span 2^64 - 1, raw.
    const std::vector<int64_t> extremes = {kI64Max, kI64Min, 0};
    // The span no longer fits 63 bits, so the encoder falls back to raw: encoding 0, width 64,
    // base 0 and each ID as its own 8 bytes in node order.
    const std::vector<uint8_t> raw = row_id_section(extremes);
    std::vector<uint8_t> payload;
    for (int64_t id : extremes) put(payload, id);
    EXPECT_EQ(raw, cat(row_id_header(0, 64, 3, 0), payload));
    const RowIdStorage back = decode_row_id_section_owned(std::vector<uint8_t>(raw), 3);
    ASSERT_NE(back.raw(), nullptr);
    EXPECT_EQ(all_ids(back), extremes);
}

TEST(DiskAnnRowIds, SixtyThreeBitValuesReadNineBytes) {
    // Node 1's 63-bit value starts at bit 63: bit 7 of byte 7 through byte 15.
    const std::vector<int64_t> ids = {kI64Min, kI64Min + (kI64Max - 5), kI64Min + 3};
    const RowIdStorage s = storage_of(ids);
    ASSERT_NE(s.packed(), nullptr);
    EXPECT_EQ(s.packed()->width, 63);
    EXPECT_EQ(s.packed()->payload.size(), 24u);
    EXPECT_EQ(all_ids(s), ids);
    // Arguments are payload, starting bit and width; bit 63 is the top bit of byte 7.
    EXPECT_EQ(unpack_row_id_delta_at_bit_offset(s.packed()->payload, 63, 63), uint64_t(kI64Max - 5));
    // The 9 bytes needed run one byte past a 15-byte payload: none.
    EXPECT_EQ(unpack_row_id_delta_at_bit_offset(std::span<const uint8_t>(s.packed()->payload).first(15), 63, 63),
              std::nullopt);
    // Width 0 reads no bytes, so even a far offset into an empty payload yields 0.
    EXPECT_EQ(unpack_row_id_delta_at_bit_offset({}, 12345, 0), 0u);
    // Offset plus width overflows u64 here; the reader reports none instead of wrapping to a low
    // bit.
    EXPECT_EQ(unpack_row_id_delta_at_bit_offset(s.packed()->payload, ~uint64_t{0}, 1), std::nullopt);

    // Point lookups read the packed payload in place; no allocation is allowed.
    AllocationWatch watch;
    for (uint64_t node = 0; node < 3; ++node) EXPECT_EQ(s.get(node), ids[node]);
    EXPECT_EQ(watch.largest(), 0u);
}

TEST(DiskAnnRowIds, DecoderChecksInOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t n;
        std::string message;
    };
    auto u64 = [](uint64_t v) {
        std::vector<uint8_t> b;
        put(b, v);
        return b;
    };
    // The case order shows which checks come first: reserved before count, count before encoding,
    // tail bits before overflow. Width 7 with count 3 needs 21 bits, so exactly 3 payload bytes;
    // byte 2's bits 5-7 are tail. In the overflow case, 0xB0 gives node 1 delta 11, and base 2^63
    // - 11 plus 11 passes i64::MAX. Raw 2^60 rows need 2^63 bytes, a length mismatch, while 2^62 *
    // 8 overflows the size computation.
    const std::vector<Case> cases = {
        {"31 bytes", std::vector<uint8_t>(31), 0, "DiskANN row-ID section header is truncated"},
        {"reserved", row_id_header(1, 0, 1, 0, 1), 1, "DiskANN row-ID section reserved bytes must be zero"},
        {"reserved before count", row_id_header(1, 0, 2, 0, 1 << 8), 1,
         "DiskANN row-ID section reserved bytes must be zero"},
        {"count", row_id_header(1, 0, 2, 0), 1, "DiskANN row-ID count does not match header"},
        {"width 64", row_id_header(1, 64, 1, 0), 1, "invalid DiskANN FOR row-ID bit width"},
        {"raw base 1", cat(row_id_header(0, 64, 1, 1), u64(0)), 1, "invalid DiskANN raw row-ID metadata"},
        {"raw width 63", cat(row_id_header(0, 63, 1, 0), u64(0)), 1, "invalid DiskANN raw row-ID metadata"},
        {"encoding 2", row_id_header(2, 0, 1, 0), 1, "unsupported DiskANN row-ID encoding"},
        {"count before encoding", row_id_header(2, 0, 2, 0), 1, "DiskANN row-ID count does not match header"},
        {"packed short", cat(row_id_header(1, 7, 3, 0), {1, 2}), 3, "invalid DiskANN row-ID payload length"},
        {"packed long", cat(row_id_header(1, 7, 3, 0), {1, 2, 3, 4}), 3, "invalid DiskANN row-ID payload length"},
        {"width 0 with payload", cat(row_id_header(1, 0, 3, 0), {0}), 3, "invalid DiskANN row-ID payload length"},
        {"raw short", cat(row_id_header(0, 64, 2, 0), u64(0)), 2, "invalid DiskANN row-ID payload length"},
        {"tail bit 5", cat(row_id_header(1, 7, 3, 0), {0, 0, 0x20}), 3, "DiskANN packed row-ID tail bits must be zero"},
        {"overflow", cat(row_id_header(1, 4, 2, uint64_t(kI64Max - 10)), {0xB0}), 2,
         "DiskANN packed row ID overflows i64"},
        {"tail before overflow", cat(row_id_header(1, 7, 3, uint64_t(kI64Max)), {0x7F, 0, 0x20}), 3,
         "DiskANN packed row-ID tail bits must be zero"},
        {"a count the bytes cannot hold", row_id_header(0, 64, uint64_t{1} << 60, 0), uint64_t{1} << 60,
         "invalid DiskANN row-ID payload length"},
        {"a raw count that overflows", row_id_header(0, 64, uint64_t{1} << 62, 0), uint64_t{1} << 62,
         "DiskANN raw row-ID length overflows usize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh watch so its largest allocation is measured alone.
        AllocationWatch watch;
        expect_error([&] { (void)decode_row_id_section_owned(std::vector<uint8_t>(c.bytes), c.n); },
                     ErrorKind::InvalidData, c.message);
        // The decoder must reject forged counts such as 2^62 without sizing any buffer from them:
        // at most the input copy plus a small margin.
        EXPECT_LE(watch.largest(), c.bytes.size() + 64);
    }
    // base 2^63 - 10 with value 9 passes (width 4: values 9 and 0).
    const RowIdStorage ok = decode_row_id_section_owned(cat(row_id_header(1, 4, 2, uint64_t(kI64Max - 10)), {0x09}), 2);
    EXPECT_EQ(all_ids(ok), (std::vector<int64_t>{kI64Max - 1, kI64Max - 10}));
    // An empty payload with a width (n = 0) is fine too.
    EXPECT_EQ(decode_row_id_section_owned(row_id_header(1, 5, 0, 0), 0).count(), 0u);
}

TEST(DiskAnnRowIds, ForgedStorageFailsTheWalkAndLooksUpNone) {
    // A payload shorter than the count claims: get gives none, the walk fails.
    const RowIdStorage short_payload(PackedRowIds{{0xFF}, 0, 3, 7});
    EXPECT_EQ(short_payload.get(0), 127);
    EXPECT_EQ(short_payload.get(1), std::nullopt);
    expect_error([&] { all_ids(short_payload); }, ErrorKind::InvalidData, "DiskANN packed row-ID payload is truncated");
    // Delta 15 on base 2^63 - 11 exceeds i64::MAX, so the lookup gives none and the walk fails.
    const RowIdStorage near_max(PackedRowIds{{0x0F}, kI64Max - 10, 1, 4});
    EXPECT_EQ(near_max.get(0), std::nullopt);
    expect_error([&] { all_ids(near_max); }, ErrorKind::InvalidData, "DiskANN packed row ID overflows i64");
    std::vector<int64_t> block(3);
    // The block decoder reports the same errors as the walk for both forged storages.
    expect_error([&] { short_payload.try_decode_range(0, block); }, ErrorKind::InvalidData,
                 "DiskANN packed row-ID payload is truncated");
    expect_error([&] { near_max.try_decode_range(0, std::span<int64_t>(block).first(1)); }, ErrorKind::InvalidData,
                 "DiskANN packed row ID overflows i64");
    // The callback's own error ends the walk.
    const RowIdStorage s = storage_of({1, 2, 3});
    int calls = 0;
    // An error thrown by the callback propagates out of try_for_each unchanged.
    expect_error(
        [&] {
            s.try_for_each([&](uint64_t, int64_t) {
                if (++calls == 2) invalid_data("stop");
            });
        },
        ErrorKind::InvalidData, "stop");
    // Exactly two calls: the walk did not reach node 2 after the throw.
    EXPECT_EQ(calls, 2);
}

// ---- Sections 2 and 3 ---------------------------------------------------------------------

TEST(DiskAnnCodes, OddFourBitCodesMustZeroTheUnusedNibble) {
    // Five 4-bit codes take 3 bytes per record, leaving the high nibble of every third byte
    // unused. The six bytes here are two records, each with that nibble clear.
    const DiskAnnHeader m5 = codebook_header(8, 5, 4);
    std::vector<uint8_t> codes = {0x12, 0x34, 0x05, 0xFF, 0xFF, 0x0F};
    EXPECT_NO_THROW(validate_pq_code_padding(m5, codes));
    // 0x1F sets the unused high nibble of the first record's last byte.
    codes[2] = 0x1F;
    expect_error([&] { validate_pq_code_padding(m5, codes); }, ErrorKind::InvalidData,
                 "DiskANN odd 4-bit PQ codes must zero the unused high nibble");
    // An incomplete trailing code is not looked at; even m and 8-bit codes never are.
    EXPECT_NO_THROW(validate_pq_code_padding(m5, std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF}));
    // With m = 4, two whole bytes are filled, so no nibble is spare; with 8-bit codes, each code
    // is its own byte.
    EXPECT_NO_THROW(validate_pq_code_padding(codebook_header(8, 4, 4), std::vector<uint8_t>(6, 0xFF)));
    EXPECT_NO_THROW(validate_pq_code_padding(codebook_header(8, 5, 8), std::vector<uint8_t>(10, 0xFF)));
}

TEST(DiskAnnRowIdOrder, SortsByRowIdThenNodeAndChecksInOrder) {
    // Sorted by (row ID, node): node 1 (ID 3), then nodes 0 and 2 (both ID 7), with the tie broken
    // by node number.
    const RowIdStorage s = storage_of({7, 3, 7});
    const std::vector<uint32_t> order = row_id_order(s);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 0, 2}));
    // The order section is the node list as little-endian u32 values, 4 bytes per node.
    EXPECT_EQ(sink_bytes([&](ChunkedSectionWriter& sink) { write_row_id_order(order, sink); }),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_NO_THROW(validate_row_id_order(s, order));

    struct Case {
        std::vector<uint32_t> order;
        std::string message;
    };
    // Strictness applies to (row ID, node) pairs across the whole list: {1, 2, 0} puts (7, 2)
    // before (7, 0), and a repeated node gives an equal pair. The length must equal the node count
    // exactly.
    const std::vector<Case> cases = {
        {{1, 2, 0}, "DiskANN row-ID order must be globally strictly increasing"},
        {{1, 0, 3}, "DiskANN row-ID order node is out of range"},
        {{1, 0, 0}, "DiskANN row-ID order must be globally strictly increasing"},
        {{1, 0}, "DiskANN row-ID order has an invalid node count"},
        {{1, 0, 2, 3}, "DiskANN row-ID order has an invalid node count"},
        // The node's range check comes before the pair that ends at it.
        {{2, 5, 1}, "DiskANN row-ID order node is out of range"},
    };
    for (const Case& c : cases) {
        expect_error([&] { validate_row_id_order(s, c.order); }, ErrorKind::InvalidData, c.message);
    }
    // Negative and raw row IDs compare as signed values.
    const RowIdStorage raw = storage_of({kI64Max, kI64Min, -1});
    // Signed order puts i64::MIN (node 1) first, then -1 (node 2), then i64::MAX (node 0).
    EXPECT_EQ(row_id_order(raw), (std::vector<uint32_t>{1, 2, 0}));
    // An unreadable packed value is out of range.
    const RowIdStorage short_payload(PackedRowIds{{0xFF}, 0, 3, 7});
    // Node 1 cannot be read from the one-byte payload, and the check reports that as out of range,
    // not as a decode error.
    expect_error(
        [&] {
            validate_row_id_order(short_payload, std::vector<uint32_t>{0, 1, 2});
        },
        ErrorKind::InvalidData, "DiskANN row-ID order node is out of range");
    // An empty storage with an empty order passes.
    EXPECT_NO_THROW(validate_row_id_order(storage_of({}), std::vector<uint32_t>{}));
}

// ---- Section 6 ---------------------------------------------------------------------------

TEST(DiskAnnRawVectors, F32IsUnchangedAndF16RoundsOrRefuses) {
    // Starting out with two bytes shows that encoding replaces its contents: afterwards there are
    // exactly 16 bytes.
    std::vector<uint8_t> out = {9, 9};
    // Negative zero, the largest finite float and the smallest subnormal must all come through as
    // F32 bit for bit.
    const std::vector<float> values = {1.0f, -0.0f, 3.4028235e38f, 1e-45f};
    encode_raw_vector(values, RawVectorEncoding::F32, out);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(std::memcmp(out.data(), values.data(), 16), 0);

    // Half-precision results little-endian: 65504 is 0x7BFF, the largest finite f16; -2 is 0xC000;
    // 0.5 is 0x3800; and 1/3 rounds to 0x3555.
    encode_raw_vector(std::vector<float>{65504.0f, -2.0f, 0.5f, 1.0f / 3.0f}, RawVectorEncoding::F16, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x7B, 0x00, 0xC0, 0x00, 0x38, 0x55, 0x35}));
    EXPECT_TRUE(raw_vector_record_is_finite(out, RawVectorEncoding::F16));

    // 65520 is the midpoint between 65504 and the overflow step, so round-to-nearest-even would
    // give infinity; it and larger magnitudes, infinity and NaN are refused. The bad value sits
    // second, so every element is checked, not just the first.
    for (float bad : {65520.0f, -1e9f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        expect_error(
            [&] {
                encode_raw_vector(std::vector<float>{0.0f, bad}, RawVectorEncoding::F16, out);
            },
            "DiskANN vector value is outside the finite f16 range");
    }
    // 65519 still rounds down to 65504.
    encode_raw_vector(std::vector<float>{65519.0f}, RawVectorEncoding::F16, out);
    // 65519 is below that midpoint and rounds down to the largest finite half.
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x7B}));
}

TEST(DiskAnnRawVectors, RecordFinitenessCheck) {
    std::vector<uint8_t> f32;
    put(f32, 1.5f);
    EXPECT_TRUE(raw_vector_record_is_finite(f32, RawVectorEncoding::F32));
    put(f32, std::numeric_limits<float>::infinity());
    EXPECT_FALSE(raw_vector_record_is_finite(f32, RawVectorEncoding::F32));
    // Six bytes is not a whole number of f32 values, so the record is refused; as f16 it is three
    // zeros and finite.
    EXPECT_FALSE(raw_vector_record_is_finite(std::vector<uint8_t>(6), RawVectorEncoding::F32));
    EXPECT_TRUE(raw_vector_record_is_finite(std::vector<uint8_t>(6), RawVectorEncoding::F16));
    // An odd byte count cannot hold whole f16 values.
    EXPECT_FALSE(raw_vector_record_is_finite(std::vector<uint8_t>(5), RawVectorEncoding::F16));
    // 0x7C00 is f16 infinity, and 0xFE01 has an all-ones exponent with a nonzero mantissa, a NaN.
    EXPECT_FALSE(raw_vector_record_is_finite(std::vector<uint8_t>{0x00, 0x7C}, RawVectorEncoding::F16));
    EXPECT_FALSE(raw_vector_record_is_finite(std::vector<uint8_t>{0x01, 0xFE}, RawVectorEncoding::F16));
}

TEST(DiskAnnRawVectors, RecordsGoOutInWholeMebibytes) {
    // 3000 records of 128 f16 values (256 bytes): 768000 bytes, one write;
    // 9000 records: 2304000 bytes, writes of 1 MiB, 1 MiB, 206848.
    const uint64_t d = 128;
    std::vector<float> row(d);
    for (uint64_t j = 0; j < d; ++j) row[j] = float(j) * 0.5f;
    MemorySink out;
    // Records are encoded straight into the output, buffered into the same 1 MiB writes as the
    // section sink.
    write_vector_records(
        9000, [&](uint64_t) { return std::span<const float>(row); }, RawVectorEncoding::F16, out);
    EXPECT_EQ(out.calls(), (std::vector<size_t>{1048576, 1048576, 206848}));
    std::vector<uint8_t> record;
    encode_raw_vector(row, RawVectorEncoding::F16, record);
    // The last 256 bytes are one encoded row, so no record is split or reordered at a write
    // boundary.
    EXPECT_EQ(std::vector<uint8_t>(out.bytes().end() - 256, out.bytes().end()), record);

    MemorySink none;
    // Zero records produce no write call, matching the empty-sink behaviour above.
    write_vector_records(
        0, [&](uint64_t) { return std::span<const float>(row); }, RawVectorEncoding::F32, none);
    EXPECT_TRUE(none.calls().empty());
}

// ---- Allocation bounds -----------------------------------------------------------------------

TEST(DiskAnnDecoders, SizesClaimedByAFileNeverSizeAnAllocation) {
    // A header claiming u32::MAX nodes and a 16 MiB adjacency index, with 12 bytes given.
    DiskAnnHeader h;
    // 2^32 - 1 nodes with a section length derived from that count, while only 12 bytes are
    // actually supplied.
    h.vector_count = 0xFFFFFFFFull;
    h.max_degree = 8;
    h.flags = kFlagsCompact;
    h.sections[kSectionAdjacencyIndex].length = adjacency_index_serialized_len(h.vector_count);
    h.sections[kSectionAdjacencyPages].length = 4096;
    const std::vector<uint8_t> small(12);
    {
        AllocationWatch watch;
        // The truncation must be found before any buffer is sized from the claimed node count; the
        // largest allocation stays under 1 KiB.
        expect_error([&] { (void)decode_adjacency_index(small, h); }, ErrorKind::InvalidData,
                     "DiskANN adjacency index payload is truncated");
        EXPECT_LT(watch.largest(), 1024u);
    }
    // A codebook header claiming d = m = 1024 with 8-bit codes, and nothing after it.
    std::vector<uint8_t> codebook;
    // A bare 32-byte header: magic, version 1, d 1024, m 1024, 8 bits, ksub 256, 1025 offsets and
    // reserved zero. No offsets or centroids follow.
    for (uint32_t w : {0x31515044u, 1u, 1024u, 1024u, 8u, 256u, 1025u, 0u}) put(codebook, w);
    {
        AllocationWatch watch;
        // The length check fails before any storage for 1025 offsets or 256 * 1024 centroid floats
        // is allocated.
        expect_error([&] { (void)decode_pq_codebook_section(codebook, codebook_header(1024, 1024, 8)); },
                     ErrorKind::InvalidData, "invalid DiskANN PQ codebook length");
        EXPECT_LT(watch.largest(), 1024u);
    }
    // A raw row-ID section claiming 2^32 - 1 rows in 40 bytes.
    {
        AllocationWatch watch;
        expect_error(
            [&] {
                (void)decode_row_id_section_owned(cat(row_id_header(0, 64, 0xFFFFFFFFull, 0), {1, 2, 3, 4, 5, 6, 7, 8}),
                                                  0xFFFFFFFFull);
            },
            ErrorKind::InvalidData, "invalid DiskANN row-ID payload length");
        EXPECT_LT(watch.largest(), 1024u);
    }
    // A list degree is at most 32767: the decoder's growth is bounded by that, not by the bytes.
    {
        std::vector<uint32_t> out;
        AllocationWatch watch;
        // Arguments are the bytes, the degree bound 32767, a flag and the output list, which may
        // grow toward the bound.
        expect_error([&] { (void)decode_adjacency_list(small, 0x7FFF, false, out); }, ErrorKind::InvalidData,
                     "DiskANN adjacency varint is truncated");
        // One u32 per neighbour: at most 4 * 32767 bytes, whatever the 12 input bytes claim.
        EXPECT_LE(watch.largest(), 4u * 0x7FFF);
    }
}
