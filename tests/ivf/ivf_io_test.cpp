// Shared IVF I/O helpers: size checks, sections, delta-varint row IDs, bounded reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expect.hpp"
#include "host_io.hpp"
#include "ivf/ivf_io.hpp"
#include "memory_sink.hpp"

namespace util = tavren::ivf::io;
namespace io = tavren::base::io;
using tavren::Error;
using tavren::ErrorKind;

namespace {

// Sizes in the batched-read tests are written in MiB, so 64 MiB is 67108864 bytes and 100 MiB
// passes that mark.
constexpr uint64_t MiB = 1024 * 1024;
// The two ends of the signed range give the largest gaps a varint can carry: from kI64Min to
// kI64Max is 2^64-1.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

using tavren::testing::expect_error;

// A file in memory behind SeekRead, recording the request count of every call.
struct MemoryFile final : io::SeekRead {
    // Contents served by pread. A request reaching past the end throws the same error as a planned
    // failure.
    std::vector<uint8_t> bytes;
    // Returned as the third field of capabilities(). The batched-read cases treat it as the most
    // requests one call may carry, and 0 sets no cap: cap 0 with limit 1000 gives one call of 5.
    uint64_t cap = 0;
    // Zero-based index of the pread call that throws. It is compared after the call is recorded,
    // so -1 never matches.
    int fail_on_call = -1;
    // When false, requests are recorded but nothing is copied, so a 100 MiB request can be made
    // against an empty file.
    bool touch_buffers = true;
    // Both logs are mutable because pread is const. call_sizes holds one entry per non-empty call.
    mutable std::vector<size_t> call_sizes;
    mutable std::vector<io::ReadRequest> seen;

    // An empty span returns before anything is recorded, so call_sizes counts only calls that
    // carried requests.
    void pread(std::span<io::ReadRequest> requests) const override {
        if (requests.empty()) return;
        call_sizes.push_back(requests.size());
        seen.insert(seen.end(), requests.begin(), requests.end());
        // The failing call is already in call_sizes. With fail_on_call 1 the log holds two
        // entries, which FailuresAndEmptyLists checks.
        if (static_cast<int>(call_sizes.size()) - 1 == fail_on_call) {
            tavren::fail(ErrorKind::Other, "read_ranges callback failed");
        }
        if (!touch_buffers) return;
        for (const io::ReadRequest& r : requests) {
            // Written as two comparisons so offset + len is never formed and cannot wrap. Size 10,
            // offset 8, len 5: 10 - 8 = 2 < 5 throws.
            if (r.offset > bytes.size() || bytes.size() - r.offset < r.len) {
                tavren::fail(ErrorKind::Other, "read_ranges callback failed");
            }
            // A zero-length request copies nothing. The payload cases include one.
            if (r.len) std::memcpy(r.buf, bytes.data() + r.offset, r.len);
        }
    }
    io::ReadCapabilities capabilities() const override { return {0, 0, cap}; }
};

using tavren::testing::MemorySink;

// Lays out one list's ID block: 8-byte little-endian base, 4-byte stored length, then the section.
// The 12-byte prefix is why a read covers 12 + section bytes. stored_len is a separate argument,
// so a case can make it disagree with the section.
std::vector<uint8_t> id_block(int64_t base, int32_t stored_len, const std::vector<uint8_t>& section) {
    std::vector<uint8_t> out;
    tavren::base::io::append_le(out, base);
    tavren::base::io::append_le(out, stored_len);
    out.insert(out.end(), section.begin(), section.end());
    return out;
}

}  // namespace

// ---- Conversions and size checks -------------------------------------------

TEST(IndexIoUtil, IntegerConversions) {
    // kI64Max is the largest value accepted. 2^63 is the first refused, and the message carries
    // the value in decimal.
    EXPECT_EQ(util::u64_to_i64(static_cast<uint64_t>(kI64Max), "payload offset"), kI64Max);
    expect_error([] { util::u64_to_i64(uint64_t{1} << 63, "payload offset"); }, ErrorKind::InvalidInput,
                 "payload offset exceeds i64 offset limit: 9223372036854775808");
    // 2^31-1 is the top of the i32 range and passes. One more is refused.
    EXPECT_EQ(util::usize_to_i32(2147483647, "list length"), 2147483647);
    expect_error([] { util::usize_to_i32(2147483648u, "list length"); }, ErrorKind::InvalidInput,
                 "list length exceeds i32 length limit: 2147483648");
    // Even an all-ones u64 is printed in full in the message.
    expect_error([] { util::usize_to_i32(~uint64_t{0}, "id bytes"); }, ErrorKind::InvalidInput,
                 "id bytes exceeds i32 length limit: 18446744073709551615");
    // A lowered limit refuses the value above it, and the short wording names the type alone.
    constexpr auto kShort = util::RangeText::TypeOnly;
    // The third argument lowers the limit. It is inclusive: 5 passes at limit 5 and 6 fails.
    EXPECT_EQ(util::usize_to_i32(5, "count", 5), 5);
    expect_error([] { util::usize_to_i32(6, "count", 5); }, "count exceeds i32 length limit: 6");
    expect_error([] { util::usize_to_i32(6, "count", 5, kShort); }, "count exceeds i32");
    // An all-ones limit does not widen the range: 2^31 still fails the i32 bound in the short
    // wording.
    expect_error([] { util::usize_to_i32(uint64_t{1} << 31, "count", ~uint64_t{0}, kShort); }, "count exceeds i32");
    EXPECT_EQ(util::u64_to_i64(99, "offset", 99, kShort), 99);
    expect_error([] { util::u64_to_i64(100, "offset", 99); }, "offset exceeds i64 offset limit: 100");
    expect_error([] { util::u64_to_i64(100, "offset", 99, kShort); }, "offset exceeds i64");
    // The u32 form has the same shape. 2^32-1 passes and 2^32 fails, reported by type only.
    EXPECT_EQ(util::usize_to_u32(4294967295u, "bits"), 4294967295u);
    expect_error([] { util::usize_to_u32(uint64_t{1} << 32, "bits"); }, "bits exceeds u32");
}

TEST(IndexIoUtil, ListAndSectionSizes) {
    // Multiplies two counts in u64. 2^20 * 2^20 = 2^40 fits, but 2^32 * 2^32 = 2^64 is refused as
    // InvalidData instead of wrapping to 0.
    EXPECT_EQ(util::checked_list_bytes(1u << 20, 1u << 20), uint64_t{1} << 40);
    expect_error([] { util::checked_list_bytes(uint64_t{1} << 32, uint64_t{1} << 32); }, ErrorKind::InvalidData,
                 "list byte size overflow");

    // Turns a signed table offset into an unsigned one. Zero through kI64Max pass unchanged, and a
    // negative offset names both its value and the list index.
    EXPECT_EQ(util::checked_list_offset(0, 3), 0u);
    EXPECT_EQ(util::checked_list_offset(kI64Max, 3), static_cast<uint64_t>(kI64Max));
    expect_error([] { util::checked_list_offset(-64, 7); }, ErrorKind::InvalidData,
                 "negative list offset -64 at list 7");

    // The product is capped at 2^30 = 1073741824, inclusive: 32768 * 32768 passes and 32769 *
    // 32768 = 1073774592 is refused. A product that wraps u64, such as 2^33 * 2^31, is reported as
    // overflow instead. Zero times any count is 0.
    EXPECT_EQ(util::checked_section_size(32768, 32768), uint64_t{1} << 30);
    EXPECT_EQ(util::checked_section_size(0, ~uint64_t{0}), 0u);
    expect_error([] { util::checked_section_size(32769, 32768); }, ErrorKind::InvalidData,
                 "section size 1073774592 exceeds maximum 1073741824");
    expect_error([] { util::checked_section_size(uint64_t{1} << 33, uint64_t{1} << 31); }, ErrorKind::InvalidData,
                 "section size overflow");
}

TEST(IndexIoUtil, HeaderFieldChecks) {
    // Returns the value when positive. Zero and negatives are InvalidData naming the field.
    EXPECT_EQ(util::validate_positive_i32(1, "dimension"), 1);
    expect_error([] { util::validate_positive_i32(0, "dimension"); }, ErrorKind::InvalidData,
                 "invalid header field dimension: 0 (must be positive)");
    expect_error([] { util::validate_positive_i32(-5, "nlist"); }, ErrorKind::InvalidData,
                 "invalid header field nlist: -5 (must be positive)");

    // Any non-zero byte fails, here the last of 32. An empty span passes. The format name argument
    // prefixes the message.
    std::vector<uint8_t> reserved(32, 0);
    EXPECT_NO_THROW(util::validate_reserved_zero(reserved, "IVF-FLAT"));
    EXPECT_NO_THROW(util::validate_reserved_zero({}, "IVF-FLAT"));
    reserved[31] = 1;
    expect_error([&] { util::validate_reserved_zero(reserved, "IVFPQ"); }, ErrorKind::InvalidData,
                 "IVFPQ reserved bytes must be zero");
}

// ---- Sections ----------------------------------------------------------------

TEST(IndexIoUtil, F32SectionsAreLittleEndianInOneWrite) {
    // MemorySink keeps the bytes and the length of every write call.
    MemorySink w;
    const std::vector<float> values{1.0f, -2.5f, 0.0f};
    // The whole slice goes out in one call as little-endian IEEE floats: 1.0f is 00 00 80 3F and
    // -2.5f is 00 00 20 C0.
    util::write_f32_slice(w, values);
    EXPECT_EQ(w.calls().size(), 1u);
    EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0, 0, 0, 0, 0}));
    EXPECT_EQ(util::bytes_to_f32_vec(w.bytes()), values);

    // An empty slice still makes a write call: the count goes from 1 to 2.
    util::write_f32_slice(w, {});
    EXPECT_EQ(w.calls().size(), 2u);
    EXPECT_TRUE(util::bytes_to_f32_vec({}).empty());
    // Five bytes cannot hold a whole number of floats and are refused as InvalidData.
    expect_error([&] { util::bytes_to_f32_vec(std::span(w.bytes()).first(5)); }, ErrorKind::InvalidData,
                 "f32 byte section is not 4-byte aligned");
}

TEST(IndexIoUtil, F32SectionWriteErrorPropagates) {
    int calls = 0;
    // Returns nonzero to report failure and counts its own calls through user_data.
    auto failing = [](void* user_data, const uint8_t*, size_t) -> int {
        ++*static_cast<int*>(user_data);
        return 1;
    };
    // The output's callbacks take &calls as user data and the failing write. The other two slots
    // are left null.
    tavren::ffi::HostOutputFile out(FfiOutputCallbacks{&calls, failing, nullptr, nullptr});
    const float v[2] = {1, 2};
    expect_error([&] { util::write_f32_slice(out, v); }, ErrorKind::Other, "write callback failed");
    // Exactly one callback call is made, so the error is passed through without a retry or a
    // second write.
    EXPECT_EQ(calls, 1);
}

// ---- Delta-varint row IDs ----------------------------------------------------------

TEST(DeltaVarint, EncodingExamples) {
    struct Case {
        std::vector<int64_t> ids;
        int64_t base;
        std::vector<uint8_t> bytes;
    };
    // The base is the first ID, and the first gap is written as 0x00. Each later gap is a varint
    // with 7 bits per byte, low bits first and the high bit marking more. Trace 7→300: gap 293 =
    // 2*128 + 37 gives 0xA5 then 0x02. From kI64Min to kI64Max the gap 2^64-1 takes nine 0xFF and
    // 0x01.
    const Case cases[] = {
        {{}, 0, {}},
        {{42}, 42, {0x00}},
        {{5, 5, 7, 300}, 5, {0x00, 0x00, 0x02, 0xA5, 0x02}},
        {{-10, -3, 4}, -10, {0x00, 0x07, 0x07}},
        {{0, 127, 128 + 127}, 0, {0x00, 0x7F, 0x80, 0x01}},
        {{kI64Min, kI64Max}, kI64Min, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {{-1, kI64Max}, -1, {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const Case& c : cases) {
        util::EncodedIds e = util::encode_delta_varint_ids(c.ids);
        EXPECT_EQ(e.base, c.base);
        EXPECT_EQ(e.bytes, c.bytes);
        // The decoder needs the base and the count as well as the bytes, since the section stores
        // neither.
        EXPECT_EQ(util::decode_delta_varint_ids(e.base, e.bytes, c.ids.size()), c.ids);
    }
}

TEST(DeltaVarint, RandomRoundTrips) {
    // A fixed seed keeps every run's inputs the same.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const size_t n = rng() % 300;
        std::vector<int64_t> ids(n);
        for (int64_t& id : ids) {
            // Mixing IDs near both ends of the range with small ones forces gaps from one byte up
            // to the ten-byte maximum.
            switch (rng() % 4) {
                case 0: id = static_cast<int64_t>(rng()); break;                 // anywhere
                case 1: id = static_cast<int64_t>(rng() % 1000) - 500; break;    // small, negative too
                case 2: id = kI64Max - static_cast<int64_t>(rng() % 4); break;   // near the top
                default: id = kI64Min + static_cast<int64_t>(rng() % 4); break;  // near the bottom
            }
        }
        // Sorted first: decoding refuses any decrease, so only non-decreasing lists can
        // round-trip.
        std::sort(ids.begin(), ids.end());
        util::EncodedIds e = util::encode_delta_varint_ids(ids);
        ASSERT_EQ(util::decode_delta_varint_ids(e.base, e.bytes, ids.size()), ids);
    }
}

TEST(DeltaVarint, DecodingFailures) {
    struct Case {
        const char* name;
        int64_t base;
        std::vector<uint8_t> bytes;
        uint64_t count;
        std::string message;
    };
    const std::string truncated = "truncated delta-varint value";
    const std::string too_long = "delta-varint value exceeds u64 limit";
    const std::string decreasing = "decoded ID sequence is not monotonically non-decreasing";
    const std::string trailing = "trailing bytes in delta-varint ID section";
    // Nine 0xFF bytes carry 63 one-bits. The tenth byte decides: 0x01 completes 2^64-1, while
    // 0x02, or a set high bit, would need more than 64 bits.
    const std::vector<uint8_t> nine_ff{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> tail) {
        v.insert(v.end(), tail);
        return v;
    };
    // Gaps are added modulo 2^64 and the sum must not fall below the previous ID. From 0 a gap of
    // 2^64-1 wraps to -1, kI64Max + 1 wraps to kI64Min, and 0 + 2^63 reads as kI64Min, so each
    // counts as decreasing. A huge count is not refused up front: decoding stops at the first
    // fault met.
    const Case cases[] = {
        {"count 0 with bytes", 0, {0x00}, 0, trailing},
        {"bytes left after count", 0, {0x00, 0x01, 0x01}, 2, trailing},
        {"empty section", 0, {}, 1, truncated},
        {"ends inside a number", 0, {0x00, 0x80}, 2, truncated},
        {"fewer numbers than count", 0, {0x00, 0x01}, 3, truncated},
        {"tenth byte 0x02", 0, with(nine_ff, {0x02}), 1, too_long},
        {"tenth byte 0x81", 0, with(nine_ff, {0x81, 0x00}), 1, too_long},
        {"gap 2^64-1 wraps below", 0, with(nine_ff, {0x01}), 1, decreasing},
        {"gap 2^64-1 from a negative base", -5, with(nine_ff, {0x01}), 1, decreasing},
        {"top of the range plus one", kI64Max, {0x01}, 1, decreasing},
        // Short gaps with more bytes after them, one byte and two.
        {"one-byte gap past the top", kI64Max - 1, {0x05, 0x00}, 2, decreasing},
        {"two-byte gap past the top", kI64Max - 100, {0x80, 0x01, 0x00}, 2, decreasing},
        {"short gaps, then a cut number", 0, {0x00, 0x81, 0x01, 0x80}, 3, truncated},
        {"2^63 from 0", 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1, decreasing},
        // A count beyond the section's bytes still reports the first fault met.
        {"huge count, overlong first number", 0, with(nine_ff, {0x02}), uint64_t{1} << 59, too_long},
        {"huge count, decreasing first", kI64Max, {0x01}, uint64_t{1} << 59, decreasing},
        {"huge count, short section", 0, {0x00, 0x00, 0x00}, uint64_t{1} << 59, truncated},
        {"maximal count", 0, {0x00}, ~uint64_t{0}, truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { util::decode_delta_varint_ids(c.base, c.bytes, c.count); }, ErrorKind::InvalidData,
                     c.message);
    }
}

TEST(DeltaVarint, MatchesByteAtATimeDecoding) {
    // Sections of short numbers (where the decoder takes gaps apart in
    // bulk), longer ones, cut numbers and gaps that pass the top of the
    // range: the IDs, or the first fault, of decoding one byte at a time.
    auto reference = [](int64_t base, const std::vector<uint8_t>& bytes, uint64_t count,
                        std::vector<int64_t>& ids) -> std::string {
        // Cursor into the section, checked against its end after the last number.
        size_t pos = 0;
        // Running out of bytes throws the decoder's own truncated message from
        // kDeltaVarintMessages, so the messages can be compared as strings.
        auto next_byte = [&] {
            if (pos == bytes.size()) tavren::invalid_data("{}", util::kDeltaVarintMessages.truncated);
            return bytes[pos++];
        };
        try {
            // Kept as uint64_t so the additions in next_delta_varint_id wrap instead of
            // overflowing a signed value.
            uint64_t previous = static_cast<uint64_t>(base);
            for (uint64_t i = 0; i < count; ++i) {
                previous = util::next_delta_varint_id(previous, util::kDeltaVarintMessages, next_byte);
                ids.push_back(static_cast<int64_t>(previous));
            }
            // After count numbers, every byte must have been used.
            if (pos != bytes.size()) tavren::invalid_data("trailing bytes in delta-varint ID section");
        } catch (const tavren::Error& e) {
            // Returns the first fault's message, or an empty string when decoding succeeded.
            return e.message();
        }
        return {};
    };
    std::mt19937_64 rng(11);
    size_t faults = 0;
    for (int round = 0; round < 3000; ++round) {
        // Sections of 0 to 11 bytes, enough for a complete ten-byte number and a cut one.
        std::vector<uint8_t> bytes(rng() % 12);
        for (uint8_t& b : bytes) {
            const uint64_t kind = rng() % 4;
            // A quarter of the bytes are continuation bytes with random bits, a quarter are 0xFF,
            // and half are end bytes 0x00 to 0x7F.
            b = static_cast<uint8_t>(kind == 0 ? 0x80 | (rng() & 0x7F) : kind == 1 ? 0xFF : rng() & 0x7F);
        }
        // Every third round starts within 300 of kI64Max, so even one-byte gaps can pass the top
        // of the range.
        const int64_t base =
            round % 3 == 0 ? kI64Max - static_cast<int64_t>(rng() % 300) : static_cast<int64_t>(rng() % 1000) - 500;
        // Mostly as many numbers as the section ends, else any count.
        const auto ends =
            static_cast<uint64_t>(std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; }));
        // Three rounds in four ask for exactly that many numbers. The rest take any count up to
        // size + 1 to reach truncation and trailing bytes.
        const uint64_t count = rng() % 4 != 0 ? ends : rng() % (bytes.size() + 2);
        std::vector<int64_t> expected;
        const std::string fault = reference(base, bytes, count, expected);
        SCOPED_TRACE(round);
        if (fault.empty()) {
            EXPECT_EQ(util::decode_delta_varint_ids(base, bytes, count), expected);
        } else {
            ++faults;
            expect_error([&] { util::decode_delta_varint_ids(base, bytes, count); }, ErrorKind::InvalidData, fault);
        }
    }
    // Both outcomes were met often.
    EXPECT_GT(faults, 300u);
    EXPECT_LT(faults, 2700u);
}

TEST(DeltaVarint, AcceptedOddities) {
    // The tenth byte may be 0x00 (a non-minimal encoding) or 0x01.
    const std::vector<uint8_t> padded_zero{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    // Nine 0x80 and a final 0x00 spell gap 0 in ten bytes, and it is accepted: 9 + 0 = 9.
    EXPECT_EQ(util::decode_delta_varint_ids(9, padded_zero, 1), (std::vector<int64_t>{9}));
    // A gap of 2^64-1 from the bottom of the range lands on the top.
    const std::vector<uint8_t> max_gap{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // kI64Min + (2^64-1) lands on kI64Max without wrapping below, so it is not a decrease.
    EXPECT_EQ(util::decode_delta_varint_ids(kI64Min, max_gap, 1), (std::vector<int64_t>{kI64Max}));
    // A first gap other than 0 is added to the base.
    EXPECT_EQ(util::decode_delta_varint_ids(10, std::vector<uint8_t>{0x05, 0x00}, 2), (std::vector<int64_t>{15, 15}));
    // Count 0 with an empty section yields no IDs, whatever the base.
    EXPECT_TRUE(util::decode_delta_varint_ids(123, {}, 0).empty());
}

// ---- Reading one list's IDs ---------------------------------------------------------

TEST(ReadIdsAt, ReadsTheBlockInOneCall) {
    // Duplicates, negatives and a multi-byte gap in one list.
    const std::vector<int64_t> ids{-7, -7, 0, 99, 1000000};
    util::EncodedIds e = util::encode_delta_varint_ids(ids);
    MemoryFile file;
    // 0xCC before and 0xDD after the block: any read off the exact range would decode wrong bytes
    // or leave trailing ones.
    file.bytes.assign(100, 0xCC);
    std::vector<uint8_t> block = id_block(e.base, static_cast<int32_t>(e.bytes.size()), e.bytes);
    file.bytes.insert(file.bytes.end(), block.begin(), block.end());
    file.bytes.resize(file.bytes.size() + 10, 0xDD);

    // The arguments are file, block offset, ID count, section length and a format name used in
    // messages.
    EXPECT_EQ(util::read_delta_varint_ids_at(file, 100, ids.size(), e.bytes.size(), "IVF-FLAT"), ids);
    // Prefix and section come in one request of one call: 12 + section bytes at offset 100.
    ASSERT_EQ(file.call_sizes, std::vector<size_t>{1});
    EXPECT_EQ(file.seen[0].offset, 100u);
    EXPECT_EQ(file.seen[0].len, 12 + e.bytes.size());
}

TEST(ReadIdsAt, Failures) {
    // From base 1 this section decodes to 1, 2, 3.
    const std::vector<uint8_t> section{0x00, 0x01, 0x01};
    struct Case {
        const char* name;
        uint64_t count;
        uint64_t id_bytes_len;
        int32_t stored_len;
        std::string message;
        bool reads;
    };
    const uint64_t max = ~uint64_t{0};
    // The budget covers the 12-byte prefix, the section and 8 bytes per decoded ID, against
    // 67108864. With count (67108864-16)/8 = 8388606 and 4 section bytes, 67108848 + 12 + 4 fits
    // exactly, and one more ID is refused. max-11 + 12 wraps, so it reports prefix overflow. 2^61
    // * 8 wraps, so it reports decoded size overflow. A wrapping total is reported as over the
    // budget.
    const Case cases[] = {
        {"prefix overflow", 3, max - 11, 3, "IVFPQ ID prefix size overflows usize", false},
        {"largest prefix", 0, max - 12, 3, "IVFPQ ID section and decoded IDs exceed the bounded streaming allocation",
         false},
        {"decoded size overflow", uint64_t{1} << 61, 3, 3, "IVFPQ decoded ID size overflows usize", false},
        {"total overflow", (uint64_t{1} << 61) - 1, max - 13, 3,
         "IVFPQ ID section and decoded IDs exceed the bounded streaming allocation", false},
        {"one byte over the budget", (67108864 - 16) / 8 + 1, 4, 4,
         "IVFPQ ID section and decoded IDs exceed the bounded streaming allocation", false},
        {"stored length differs", 3, 3, 4, "IVFPQ ID length does not match the offset table", true},
        {"stored length negative", 3, 3, -3, "IVFPQ ID length does not match the offset table", true},
        {"trailing bytes refused", 2, 3, 3, "trailing bytes in delta-varint ID section", true},
        // Exactly at the budget the read happens; the decoder then finds too few bytes.
        {"exactly the budget", (67108864 - 16) / 8, 4, 4, "truncated delta-varint value", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        std::vector<uint8_t> padded = section;
        // Short section lengths are padded with zeros to match. Cases with huge lengths keep the
        // three bytes, since those are refused before any read.
        padded.resize(c.id_bytes_len < 16 ? c.id_bytes_len : 3, 0x00);
        file.bytes = id_block(1, c.stored_len, padded);
        expect_error([&] { util::read_delta_varint_ids_at(file, 0, c.count, c.id_bytes_len, "IVFPQ"); },
                     ErrorKind::InvalidData, c.message);
        // Refusals decided from sizes alone make no read call. A stored length that disagrees, a
        // negative one included, is found only after the read.
        EXPECT_EQ(file.call_sizes.size(), c.reads ? 1u : 0u);
    }
}

TEST(ReadIdsAt, ReadErrorPassesThrough) {
    MemoryFile file;
    file.bytes = id_block(0, 1, {0x00});
    // The first call throws, and its error reaches the caller unchanged in kind and message.
    file.fail_on_call = 0;
    expect_error([&] { util::read_delta_varint_ids_at(file, 0, 1, 1, "IVF-FLAT"); }, ErrorKind::Other,
                 "read_ranges callback failed");
}

// ---- Bounded batched reads ------------------------------------------------------------

TEST(BatchedReads, RangeCapAndByteLimitSplitCalls) {
    MemoryFile file;
    file.bytes.resize(1000);
    // Each byte equals its position modulo 256. Offsets stay below 256 here, so payload byte j
    // read from offset o must equal o + j.
    for (size_t i = 0; i < file.bytes.size(); ++i) file.bytes[i] = static_cast<uint8_t>(i);
    std::vector<std::vector<uint8_t>> payloads{std::vector<uint8_t>(4), std::vector<uint8_t>(0),
                                               std::vector<uint8_t>(8), std::vector<uint8_t>(2),
                                               std::vector<uint8_t>(5)};
    const std::vector<uint64_t> offsets{10, 20, 30, 40, 50};

    // With two requests per call, the five payloads go out as 2, 2, 1.
    file.cap = 2;
    util::pread_batched_payloads(file, offsets, payloads);
    // A zero-length buffer is a request like any other.
    EXPECT_EQ(file.call_sizes, (std::vector<size_t>{2, 2, 1}));
    for (size_t i = 0; i < payloads.size(); ++i) {
        for (size_t j = 0; j < payloads[i].size(); ++j) EXPECT_EQ(payloads[i][j], offsets[i] + j);
    }

    struct Case {
        uint64_t cap;
        uint64_t limit;
        std::vector<size_t> calls;
    };
    // Requests join a call while the byte total stays within the limit, and a call takes its first
    // request whatever its size. Limit 12: 4 + 0 + 8 = 12 fits, then 2 + 5. Limit 11: 4 + 0, then
    // 8 + 2, then 5. Cap 3 with limit 13: three requests of 12 bytes, then two.
    const Case cases[] = {
        {0, 1000, {5}},
        {0, 12, {3, 2}},          // 4+0+8 = 12 fits exactly; 2+5 together
        {0, 11, {2, 2, 1}},       // 4+0, then 8+2, then 5
        {0, 1, {1, 1, 1, 1, 1}},  // a call always takes its first request, however long
        {1, 1000, {1, 1, 1, 1, 1}},
        {3, 13, {3, 2}},
    };
    for (const Case& c : cases) {
        file.cap = c.cap;
        file.call_sizes.clear();
        std::vector<std::span<uint8_t>> spans;
        for (auto& p : payloads) spans.emplace_back(p);
        tavren::base::io::pread_batched_slices_with_limit(file, offsets, spans, c.limit);
        EXPECT_EQ(file.call_sizes, c.calls) << "cap " << c.cap << " limit " << c.limit;
    }
}

TEST(BatchedReads, OneLargeBufferIsOneCall) {
    MemoryFile file;
    // No bytes are copied, so the 100 MiB and 40 MiB buffers need no file behind them.
    file.touch_buffers = false;
    const size_t len = 100 * MiB;
    std::unique_ptr<uint8_t[]> big(new uint8_t[len]);
    std::vector<std::span<uint8_t>> spans{std::span<uint8_t>(big.get(), len)};
    const std::vector<uint64_t> offsets{0};
    // A single buffer above kReadBudgetBytes is still one call, being the first request of its
    // call.
    tavren::base::io::pread_batched_slices_with_limit(file, offsets, spans, util::kReadBudgetBytes);
    EXPECT_EQ(file.call_sizes, std::vector<size_t>{1});

    // Over the budget after the first: every large buffer is a call of its own.
    std::unique_ptr<uint8_t[]> big2(new uint8_t[40 * MiB]);
    // The 40 MiB buffer goes alone because adding 30 MiB would pass the budget. 30 MiB and 1 byte
    // then share a call.
    std::vector<std::span<uint8_t>> three{std::span<uint8_t>(big2.get(), 40 * MiB),
                                          std::span<uint8_t>(big2.get(), 30 * MiB), std::span<uint8_t>(big2.get(), 1)};
    file.call_sizes.clear();
    const std::vector<uint64_t> offs3{0, 0, 0};
    tavren::base::io::pread_batched_slices_with_limit(file, offs3, three, util::kReadBudgetBytes);
    EXPECT_EQ(file.call_sizes, (std::vector<size_t>{1, 2}));
}

TEST(BatchedReads, FailuresAndEmptyLists) {
    MemoryFile file;
    file.bytes.resize(100);
    // Prefilled with 0xEE so a payload no read reached stays visible.
    std::vector<std::vector<uint8_t>> payloads(3, std::vector<uint8_t>(4, 0xEE));
    const std::vector<uint64_t> two_offsets{0, 4};
    // Mismatched lengths are InvalidInput before any read is made.
    expect_error([&] { util::pread_batched_payloads(file, two_offsets, payloads); }, ErrorKind::InvalidInput,
                 "IVF batch offsets and payloads must have the same length");
    EXPECT_TRUE(file.call_sizes.empty());

    // Empty lists make no call at all.
    util::pread_batched_payloads(file, {}, {});
    EXPECT_TRUE(file.call_sizes.empty());

    // The first failing call stops the loop: earlier calls stay filled, later ones are not made.
    file.cap = 1;
    // One request per call and the second call fails: payload 0 was filled with the file's zeros,
    // payload 1's call threw, and payload 2's call was never made.
    file.fail_on_call = 1;
    const std::vector<uint64_t> offsets{0, 4, 8};
    expect_error([&] { util::pread_batched_payloads(file, offsets, payloads); }, ErrorKind::Other,
                 "read_ranges callback failed");
    EXPECT_EQ(file.call_sizes.size(), 2u);
    EXPECT_EQ(payloads[0], std::vector<uint8_t>(4, 0));
    EXPECT_EQ(payloads[2], std::vector<uint8_t>(4, 0xEE));
}

TEST(BatchedReads, PayloadBatchEnd) {
    struct Case {
        std::vector<uint64_t> lengths;
        uint64_t cap;
        size_t end;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{70 * MiB, 1}, 0, 1},
        {{10 * MiB, 50 * MiB, 5 * MiB}, 0, 2},
        {{1, 0, 0, 1}, 1, 3},
        {{1, 0, 0, 1}, 0, 4},
        {{0, 0, 0}, 1, 3},
        {{0, 1, 0, 1, 1}, 2, 4},
        {{64 * MiB, 0, 0}, 0, 3},
        {{64 * MiB, 1}, 0, 1},
        {{32 * MiB, 32 * MiB, 0, 1}, 0, 3},
        {{5, 6, 7}, 2, 2},
    };
    for (const Case& c : cases) {
        // Returns one past the last list of the first batch. The first list is always taken, and
        // 64 MiB lengths fill exactly while 64 MiB + 1 does not. Here the cap counts only
        // non-empty lengths: with cap 1, {1,0,0,1} ends at 3. With cap 2, {0,1,0,1,1} ends at 4.
        // {10,50,5} MiB stops at 2, since 60 + 5 = 65 MiB.
        EXPECT_EQ(util::bounded_ivf_payload_batch_end(c.lengths, c.cap), c.end);
    }
    const std::vector<uint64_t> overflow{~uint64_t{0}, 1};
    // The sum of max and 1 wraps u64 and is refused as InvalidData instead of fitting.
    expect_error([&] { util::bounded_ivf_payload_batch_end(overflow, 0); }, ErrorKind::InvalidData,
                 "IVF batch payload size overflow");
    // A byte limit in place of the read budget (a reader's memory budget,
    // below it) ends the batch the same way; the first list is taken
    // whatever its length.
    struct Limited {
        std::vector<uint64_t> lengths;
        uint64_t cap;
        uint64_t limit;
        size_t end;
    };
    // With limit 35: 10 + 20 + 0 + 5 = 35 ends at 4. Limit 30 stops before the 5, ending at 3.
    // Limit 29 keeps only the first list. Limit 100 MiB lets 70 MiB + 1 byte share a batch that
    // the default budget would split.
    const Limited limited[] = {
        {{10, 20, 0, 5, 40}, 0, 35, 4},   {{10, 20, 0, 5, 40}, 0, 30, 3},
        {{10, 20, 0, 5, 40}, 0, 29, 1},   {{50, 1}, 0, 10, 1},
        {{10, 20, 0, 5, 40}, 2, 1000, 3}, {{70 * MiB, 1}, 0, 100 * MiB, 2},
    };
    for (const Limited& c : limited) {
        EXPECT_EQ(util::bounded_ivf_payload_batch_end(
                      c.lengths.size(), c.cap, [&](size_t i) { return c.lengths[i]; }, c.limit),
                  c.end);
    }
}

TEST(BatchedReads, StreamChunkRows) {
    struct Case {
        uint64_t remaining, bytes_per_row, fixed, multiple, rows;
    };
    // Rows per chunk fill what is left after fixed: 14430 rows of 4096 bytes beside 8000000 fixed.
    // A multiple rounds down, 14430 to 14400, unless every remaining row fits, as with 1000. With
    // nothing remaining the result is 0 and no argument is checked.
    const Case cases[] = {
        {1000000, 4096, 8000000, 1, 14430},
        {1000000, 4096, 8000000, 32, 14400},
        {1000, 4096, 8000000, 1, 1000},
        {1000, 4096, 8000000, 32, 1000},  // the last chunk is not rounded
        {14431, 4096, 8000000, 32, 14400},
        {0, 0, ~uint64_t{0}, 0, 0},  // nothing remains: nothing is checked
        {5, 67108800, 0, 1, 1},
        {3, 1, 67108799, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::bounded_ivf_stream_chunk_rows(c.remaining, c.bytes_per_row, c.fixed, c.multiple), c.rows)
            << c.remaining << " " << c.bytes_per_row << " " << c.fixed << " " << c.multiple;
    }
    const std::string shape = "IVF streaming row shape must be greater than zero";
    const std::string ids = "IVF decoded row IDs exceed the bounded streaming allocation";
    const std::string block = "one IVF streaming block exceeds the bounded allocation";
    struct Fail {
        uint64_t remaining, bytes_per_row, fixed, multiple;
        std::string message;
    };
    // Zero bytes per row or a zero multiple is a shape error. Fixed 67108801 fails the decoded-ID
    // check, while 67108800 passes it yet leaves no room for an 8-byte row. 1000000-byte rows fit
    // 67 times, and rounding to 128 leaves 0, which is refused.
    const Fail fails[] = {
        {1, 0, 0, 1, shape},        {1, 8, 0, 0, shape},           {1, 8, 67108801, 1, ids}, {1, 8, 67108800, 1, block},
        {1, 67108801, 0, 1, block}, {100, 1000000, 0, 128, block},  // 67 rows fit, rounded down to 0
    };
    for (const Fail& f : fails) {
        expect_error([&] { util::bounded_ivf_stream_chunk_rows(f.remaining, f.bytes_per_row, f.fixed, f.multiple); },
                     ErrorKind::InvalidData, f.message);
    }
}

// ---- Search argument checks ------------------------------------------------------

TEST(IndexIoUtil, ValidateSearchInputs) {
    const std::vector<float> six(6, 0.5f);
    struct Case {
        size_t len;
        uint64_t nq, d, k, nprobe;
        std::string message;  // empty: passes
    };
    // The nq check comes first, even when every other argument is zero. Next come nq * d overflow
    // (2^33 * 2^31 = 2^64), the queries length, k, then nprobe. Dimension 0 passes with an empty
    // span, since 4 * 0 = 0.
    const Case cases[] = {
        {0, 0, 3, 1, 1, "nq must be greater than 0"},
        {6, 0, 0, 0, 0, "nq must be greater than 0"},
        {6, uint64_t{1} << 33, uint64_t{1} << 31, 1, 1, "nq * dimension overflows usize"},
        {5, 2, 3, 1, 1, "queries length 5 does not match nq * dimension 6"},
        {6, 2, 3, 0, 0, "k must be greater than 0"},
        {6, 2, 3, 1, 0, "nprobe must be greater than 0"},
        {6, 2, 3, 1, 1, ""},
        {0, 4, 0, 1, 1, ""},
    };
    for (const Case& c : cases) {
        auto call = [&] { util::validate_search_inputs(std::span(six).first(c.len), c.nq, c.d, c.k, c.nprobe); };
        if (c.message.empty()) {
            EXPECT_NO_THROW(call());
        } else {
            expect_error(call, ErrorKind::InvalidInput, c.message);
        }
    }
}

TEST(IndexIoUtil, ValidateSearchInputsOfALoneQuery) {
    struct Case {
        size_t len;
        uint64_t k, nprobe;
        std::string message;  // empty: passes
    };
    // The single-query form checks length against the dimension first, then k, then nprobe.
    const Case cases[] = {
        {3, 0, 0, "query length 3 does not match index dimension 4"},
        {5, 1, 1, "query length 5 does not match index dimension 4"},
        {4, 0, 0, "k must be greater than 0"},
        {4, 1, 0, "nprobe must be greater than 0"},
        {4, 1, 1, ""},
    };
    const std::vector<float> five(5, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto call = [&] { util::validate_search_inputs(std::span(five).first(c.len), 4, c.k, c.nprobe); };
        if (c.message.empty()) {
            EXPECT_NO_THROW(call());
        } else {
            expect_error(call, ErrorKind::InvalidInput, c.message);
        }
    }
}

TEST(IndexIoUtil, ValidateSearchInputsOfABatchRangeInOrder) {
    const std::vector<float> eight(8, 0.5f);
    const std::vector<int64_t> ids4(4, 1);
    const std::vector<float> d4(4, 1.0f);
    using util::ZeroProbeEnd;
    struct Case {
        size_t len;
        uint64_t nq, k, start, end;
        bool seeds_ids, seeds_distances;
        ZeroProbeEnd zero_end;
        std::string message;  // empty: passes
    };
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
    const auto E = ZeroProbeEnd::EmptyRange;
    const auto Z = ZeroProbeEnd::ZeroNprobe;
    // Checks run in order: nq, nq * d overflow, length, k, probe range, nq * k overflow (2 * 2^63
    // wraps), then seeds. ZeroNprobe changes only the wording for the range {0,0}. A range such as
    // {3,3} or {4,3} is refused as non-empty in both modes. Seeds must be both absent, or both of
    // length nq * k.
    const Case cases[] = {
        {0, 0, 0, 0, 0, false, false, Z, "nq must be greater than 0"},
        {8, huge, 1, 0, 1, false, false, E, "nq * dimension overflows usize"},
        {8, 1, 1, 3, 3, false, false, E, "queries length 8 does not match nq * dimension 4"},
        {8, 2, 0, 3, 3, false, false, E, "k must be greater than 0"},
        {8, 2, 1, 0, 0, false, false, E, "probe range must be non-empty"},
        {8, 2, 1, 0, 0, false, false, Z, "nprobe must be greater than 0"},
        {8, 2, 1, 3, 3, false, false, Z, "probe range must be non-empty"},
        {8, 2, 1, 4, 3, false, false, E, "probe range must be non-empty"},
        {8, 2, huge + 1, 0, 1, false, false, E, "nq * k overflows usize"},
        {8, 2, 2, 0, 1, true, false, E, "seed result lengths must both equal nq * k"},
        {8, 2, 2, 0, 1, false, true, Z, "seed result lengths must both equal nq * k"},
        {8, 2, 1, 0, 1, true, true, E, "seed result lengths must both equal nq * k"},
        {8, 2, 2, 0, 1, true, true, E, ""},
        {8, 2, 2, 1, 2, false, false, Z, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto call = [&] {
            util::validate_search_inputs(std::span(eight).first(c.len), c.nq, 4, c.k, {c.start, c.end},
                                         c.seeds_ids ? std::span<const int64_t>(ids4) : std::span<const int64_t>(),
                                         c.seeds_distances ? std::span<const float>(d4) : std::span<const float>(),
                                         c.zero_end);
        };
        if (c.message.empty()) {
            EXPECT_NO_THROW(call());
        } else {
            expect_error(call, ErrorKind::InvalidInput, c.message);
        }
    }
}

// ---- Little-endian helpers ----------------------------------------------------------

TEST(IndexIoUtil, LittleEndianHelpers) {
    std::vector<uint8_t> out;
    tavren::base::io::append_le<uint32_t>(out, 0x4956464Cu);
    // -2 in two's complement is FE followed by seven FF, lowest byte first.
    tavren::base::io::append_le<int64_t>(out, -2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x4C, 0x46, 0x56, 0x49, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(tavren::base::io::load_le<uint32_t>(out, 0), 0x4956464Cu);
    EXPECT_EQ(tavren::base::io::load_le<int64_t>(out, 4), -2);
    // Eight bytes from offset 5 would reach byte 12 of a 12-byte buffer, so the load fails an
    // assertion instead of reading past the end.
    EXPECT_THROW(tavren::base::io::load_le<int64_t>(out, 5), tavren::AssertionFailure);
}
