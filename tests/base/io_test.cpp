// Host I/O adapters under scripted host callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "expect.hpp"
#include "host_io.hpp"

namespace io = tavren::base::io;
using tavren::Error;
using tavren::ErrorKind;

namespace {

// A host file in memory that records every read call.
struct HostFile {
    // Contents served to the read callback; each range offset indexes this vector directly.
    std::vector<uint8_t> bytes;
    // The check runs after the call is recorded, so a failing call still shows up in calls and
    // user_data_seen; -1 never matches because the index is at least 0.
    int fail_on_call = -1;  // 0-based call index that returns non-zero
    // A copy of the range list from each callback invocation, so tests can check count, order,
    // buf, offset and len after pread returns.
    std::vector<std::vector<FfiReadRange>> calls;
    std::vector<void*> user_data_seen;

    // Static so its address fits the record's function slot, and the HostFile comes back through
    // user_data. It returns 0 on success, 7 for the scripted failure and 1 for an out-of-range
    // request. Because offset > size is tested first, size - offset cannot wrap. For example, with
    // size 8, offset 6 and len 4, 8 - 6 = 2 < 4, so it returns 1. Ranges before a bad one have
    // already been filled.
    static int read_ranges(void* user_data, const FfiReadRange* ranges, size_t count) {
        auto* self = static_cast<HostFile*>(user_data);
        self->user_data_seen.push_back(user_data);
        self->calls.emplace_back(ranges, ranges + count);
        if (static_cast<int>(self->calls.size()) - 1 == self->fail_on_call) return 7;
        for (size_t i = 0; i < count; ++i) {
            if (ranges[i].offset > self->bytes.size() || self->bytes.size() - ranges[i].offset < ranges[i].len)
                return 1;
            // A zero-length range is skipped, so its buffer is never touched; the zero-length test
            // relies on this.
            if (ranges[i].len != 0) std::memcpy(ranges[i].buf, self->bytes.data() + ranges[i].offset, ranges[i].len);
        }
        return 0;
    }

    // Passes this object as user_data. The three trailing values come back unchanged from
    // capabilities() as read_latency_ns, io_block_size and max_ranges_per_call.
    FfiInputFile record(uint64_t latency = 0, uint64_t block = 0, uint64_t cap = 0) {
        return FfiInputFile{this, &HostFile::read_ranges, latency, block, cap};
    }
};

// A host output that records writes, and scripts failures and positions.
struct HostOutput {
    std::vector<uint8_t> bytes;
    // Pushed before the failure check, so failed and zero-length writes are listed too.
    std::vector<size_t> write_lengths;
    int fail_on_write = -1;  // 0-based write index that returns non-zero
    int flush_calls = 0;
    int flush_result = 0;
    int position_calls = 0;
    // Returned as-is by pos(); PositionRules feeds negative values here to get the bytes-written
    // fallback.
    int64_t position = -1;

    static int write(void* user_data, const uint8_t* data, size_t len) {
        auto* self = static_cast<HostOutput*>(user_data);
        self->write_lengths.push_back(len);
        if (static_cast<int>(self->write_lengths.size()) - 1 == self->fail_on_write) return 1;
        if (len != 0) self->bytes.insert(self->bytes.end(), data, data + len);
        return 0;
    }
    static int flush(void* user_data) {
        auto* self = static_cast<HostOutput*>(user_data);
        ++self->flush_calls;
        return self->flush_result;
    }
    static int64_t pos(void* user_data) {
        auto* self = static_cast<HostOutput*>(user_data);
        ++self->position_calls;
        return self->position;
    }
};

using tavren::testing::expect_error;

// Byte i is (i*7+3) mod 256, e.g. 0→3, 1→10, 37→6. Because 7 is odd, the first 256 bytes are all
// distinct, so a copy from a wrong offset cannot match by chance.
std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

// ---- FfiInputFile ----------------------------------------------------------

TEST(FfiInputFile, EmptyRequestListMakesNoCallEvenWithoutCallback) {
    HostFile host;
    tavren::ffi::HostInputFile with_fn(host.record());
    // An empty list returns before any callback, so calls stays empty.
    with_fn.pread({});
    EXPECT_TRUE(host.calls.empty());

    // With a null function, an empty list is still accepted, unlike any non-empty list in the next
    // test.
    tavren::ffi::HostInputFile without_fn(FfiInputFile{&host, nullptr, 0, 0, 0});
    EXPECT_NO_THROW(without_fn.pread({}));
}

TEST(FfiInputFile, NullCallbackFailsForAnyRequest) {
    FfiInputFile record{nullptr, nullptr, 0, 0, 0};
    tavren::ffi::HostInputFile file(record);
    uint8_t b = 0;
    // Fields are {buf, len, offset}: a zero-length read at offset 0 still fails on the null
    // function.
    io::ReadRequest r{&b, 0, 0};
    expect_error([&] { file.pread(std::span(&r, 1)); }, ErrorKind::Other, "read_ranges_fn is null");
}

TEST(FfiInputFile, ZeroLengthRequestStillCallsOnceWithOneRange) {
    HostFile host;
    host.bytes = iota_bytes(16);
    tavren::ffi::HostInputFile file(host.record());
    uint8_t b = 0xAA;
    // Length 0 at offset 5: the range is passed on rather than dropped, and b keeps 0xAA.
    io::ReadRequest r{&b, 0, 5};
    file.pread(std::span(&r, 1));
    ASSERT_EQ(host.calls.size(), 1u);
    ASSERT_EQ(host.calls[0].size(), 1u);
    EXPECT_EQ(host.calls[0][0].len, 0u);
    EXPECT_EQ(host.calls[0][0].offset, 5u);
    EXPECT_EQ(host.calls[0][0].buf, &b);
    EXPECT_EQ(b, 0xAA);
}

TEST(FfiInputFile, OneCallCarriesAllRangesInOrderAndFillsThem) {
    HostFile host;
    host.bytes = iota_bytes(100);
    tavren::ffi::HostInputFile file(host.record());
    std::vector<uint8_t> a(10), b(3), c(20);
    // The offsets 50, 0, 80 are out of order, so passing them on sorted would fail the per-index
    // checks below.
    std::vector<io::ReadRequest> reqs{{a.data(), a.size(), 50}, {b.data(), b.size(), 0}, {c.data(), c.size(), 80}};
    file.pread(reqs);
    ASSERT_EQ(host.calls.size(), 1u);
    ASSERT_EQ(host.calls[0].size(), 3u);
    EXPECT_EQ(host.user_data_seen[0], &host);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(host.calls[0][i].offset, reqs[i].offset);
        EXPECT_EQ(host.calls[0][i].buf, reqs[i].buf);
        EXPECT_EQ(host.calls[0][i].len, reqs[i].len);
    }
    EXPECT_TRUE(std::equal(a.begin(), a.end(), host.bytes.begin() + 50));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), host.bytes.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), host.bytes.begin() + 80));
}

TEST(FfiInputFile, NonZeroResultFailsWithFixedText) {
    HostFile host;
    host.bytes = iota_bytes(8);
    // Index 0 makes the first call return 7; the message does not carry the code.
    host.fail_on_call = 0;
    tavren::ffi::HostInputFile file(host.record());
    uint8_t b[4];
    io::ReadRequest r{b, 4, 0};
    expect_error([&] { file.pread(std::span(&r, 1)); }, ErrorKind::Other, "read_ranges callback failed");
    // Reading past the host's end is the host's failure too.
    host.fail_on_call = -1;
    io::ReadRequest past{b, 4, 6};
    expect_error([&] { file.pread(std::span(&past, 1)); }, ErrorKind::Other, "read_ranges callback failed");
}

TEST(FfiInputFile, CapabilitiesAreTheRecordHintsAndPreadNeverSplits) {
    HostFile host;
    host.bytes = iota_bytes(64);
    // Latency 1234, block 4096 and cap 2; capabilities() returns them without checking.
    tavren::ffi::HostInputFile file(host.record(1234, 4096, 2));
    io::ReadCapabilities caps = file.capabilities();
    EXPECT_EQ(caps.read_latency_ns, 1234u);
    EXPECT_EQ(caps.io_block_size, 4096u);
    EXPECT_EQ(caps.max_ranges_per_call, 2u);

    // Keeping lists within the cap is the caller's job; pread passes a longer
    // list on in one call.
    std::vector<uint8_t> bufs(5 * 4);
    std::vector<io::ReadRequest> reqs;
    // Five 4-byte reads at offsets 0, 8, …, 32, all inside 64 bytes, which is more than the cap of
    // 2.
    for (size_t i = 0; i < 5; ++i) reqs.push_back({bufs.data() + 4 * i, 4, 8 * i});
    file.pread(reqs);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].size(), 5u);
}

// ---- FfiOutputFile ---------------------------------------------------------

TEST(FfiOutputFile, EmptyWriteCallsWriteFnOnce) {
    HostOutput host;
    // Fields are {user_data, write, flush, position}; flush and position are optional here.
    tavren::ffi::HostOutputFile out(FfiOutputCallbacks{&host, &HostOutput::write, nullptr, nullptr});
    // An empty span still reaches the host as one zero-length write, and the count stays 0.
    out.write_all({});
    ASSERT_EQ(host.write_lengths.size(), 1u);
    EXPECT_EQ(host.write_lengths[0], 0u);
    EXPECT_EQ(out.bytes_written(), 0u);
}

TEST(FfiOutputFile, FailingNthWriteLeavesCountUnchanged) {
    HostOutput host;
    // Index 2 makes the third write fail. The trace is 10 + 3 = 13, then the failing 10 is not
    // counted, then + 4 gives 17. With no position callback, pos() equals the count.
    host.fail_on_write = 2;
    tavren::ffi::HostOutputFile out(FfiOutputCallbacks{&host, &HostOutput::write, nullptr, nullptr});
    std::vector<uint8_t> chunk(10, 1);
    out.write_all(chunk);
    out.write_all(std::span(chunk).first(3));
    expect_error([&] { out.write_all(chunk); }, ErrorKind::Other, "write callback failed");
    EXPECT_EQ(out.bytes_written(), 13u);
    EXPECT_EQ(out.pos(), 13u);
    out.write_all(std::span(chunk).first(4));
    EXPECT_EQ(out.bytes_written(), 17u);
    // The failed write's length is recorded, showing the host was still called.
    EXPECT_EQ(host.write_lengths, (std::vector<size_t>{10, 3, 10, 4}));
}

TEST(FfiOutputFile, NullWriteFnFails) {
    tavren::ffi::HostOutputFile out(FfiOutputCallbacks{nullptr, nullptr, nullptr, nullptr});
    // A null write function fails even for empty data, before any count changes.
    expect_error([&] { out.write_all({}); }, ErrorKind::Other, "write_fn is null");
    EXPECT_EQ(out.bytes_written(), 0u);
}

TEST(FfiOutputFile, PositionRules) {
    struct Case {
        bool with_position_fn;
        int64_t host_position;
        uint64_t before;  // pos() before any write
        uint64_t after;   // pos() after writing 5 + 7 bytes
    };
    // Only a non-negative host position replaces the bytes-written count. Both -1 and the int64
    // minimum fall back, while 0 and 1000 are used whatever was written.
    const Case cases[] = {
        {false, 0, 0, 12},  // no callback: bytes written
        {true, -1, 0, 12},  // negative: no position, bytes written
        {true, std::numeric_limits<int64_t>::min(), 0, 12},
        {true, 1000, 1000, 1000},  // the host's position whatever was written
        {true, 0, 0, 0},           // 0 is a position
    };
    for (const Case& c : cases) {
        HostOutput host;
        host.position = c.host_position;
        tavren::ffi::HostOutputFile out(
            FfiOutputCallbacks{&host, &HostOutput::write, nullptr, c.with_position_fn ? &HostOutput::pos : nullptr});
        EXPECT_EQ(out.pos(), c.before) << c.host_position;
        std::vector<uint8_t> data(7, 2);
        out.write_all(std::span(data).first(5));
        out.write_all(data);
        EXPECT_EQ(out.pos(), c.after) << c.host_position;
        EXPECT_EQ(out.bytes_written(), 12u);
        // Nothing is cached: every pos() asks the host again.
        EXPECT_EQ(host.position_calls, c.with_position_fn ? 2 : 0);
    }
}

TEST(FfiOutputFile, ByteCountOverflowIsReportedAfterTheHostTookTheBytes) {
    HostOutput host;
    // The callback only records lengths for these writes; it never reads the bytes.
    auto count_only = [](void* user_data, const uint8_t*, size_t len) -> int {
        static_cast<HostOutput*>(user_data)->write_lengths.push_back(len);
        return 0;
    };
    tavren::ffi::HostOutputFile out(FfiOutputCallbacks{&host, count_only, nullptr, nullptr});
    uint8_t byte = 0;
    // 2^63 bytes; a second such write would bring the total to 2^64, one past the uint64 maximum.
    const size_t half = size_t{1} << 63;
    out.write_all(std::span<const uint8_t>(&byte, half));
    expect_error([&] { out.write_all(std::span<const uint8_t>(&byte, half)); }, ErrorKind::Other,
                 "output position overflow");
    // Both writes reached the callback; only the count update after the second one failed, leaving
    // it at 2^63.
    EXPECT_EQ(host.write_lengths.size(), 2u);
    EXPECT_EQ(out.bytes_written(), half);
}

TEST(FfiOutputFile, FlushCallsTheOptionalCallbackOnce) {
    HostOutput host;
    tavren::ffi::HostOutputFile none(FfiOutputCallbacks{&host, &HostOutput::write, nullptr, nullptr});
    // With no flush callback, flush() does nothing and succeeds.
    EXPECT_NO_THROW(none.flush());

    tavren::ffi::HostOutputFile ok(FfiOutputCallbacks{&host, &HostOutput::write, &HostOutput::flush, nullptr});
    ok.flush();
    EXPECT_EQ(host.flush_calls, 1);

    host.flush_result = 1;
    // A non-zero flush result fails, yet the callback count shows it was still called.
    expect_error([&] { ok.flush(); }, ErrorKind::Other, "flush callback failed");
    EXPECT_EQ(host.flush_calls, 2);
}

// ---- MeasuredSeekRead ------------------------------------------------------

namespace {
// An inner source that records calls and never touches the buffers.
struct CountingSource final : io::SeekRead {
    // Mutable because pread is const.
    mutable int calls = 0;
    bool fail = false;
    void pread(std::span<io::ReadRequest>) const override {
        ++calls;
        if (fail) tavren::fail(ErrorKind::Other, "read_ranges callback failed");
    }
    // Distinct values let a test tell which field was forwarded; the wrapper passes
    // max_ranges_per_call 7 through.
    io::ReadCapabilities capabilities() const override { return {5, 6, 7}; }
};
}  // namespace

TEST(MeasuredSeekRead, ForwardsWithoutCountingWhenOff) {
    io::MeasuredSeekRead<CountingSource> m{CountingSource{}};
    uint8_t b[8];
    io::ReadRequest r{b, 8, 0};
    m.pread(std::span(&r, 1));
    EXPECT_EQ(m.inner().calls, 1);
    EXPECT_FALSE(m.measuring());
    io::ReadMeasurement t = m.take_measurement();
    EXPECT_EQ(t.read_calls, 0u);
    EXPECT_EQ(t.read_bytes, 0u);
    EXPECT_EQ(t.read_time.count(), 0);
    EXPECT_EQ(m.capabilities().max_ranges_per_call, 7u);
}

TEST(MeasuredSeekRead, CountsCallsBytesAndFailedReads) {
    io::MeasuredSeekRead<CountingSource> m{CountingSource{}};
    uint8_t b[8];
    std::vector<io::ReadRequest> two{{b, 8, 0}, {b, 3, 100}};
    // Two ranges of 8 + 3 = 11 bytes; this call is not counted.
    m.pread(two);  // before measuring: not counted
    m.begin_measurement();
    EXPECT_TRUE(m.measuring());
    m.pread(two);
    m.pread({});  // an empty list is a call too
    m.inner().fail = true;
    // Counted even though it fails. Totals are 11 + 0 + 8 = 19 bytes over 3 calls; bytes are what
    // was requested, since the inner source fills nothing.
    expect_error([&] { m.pread(std::span(two).first(1)); }, ErrorKind::Other, "read_ranges callback failed");
    io::ReadMeasurement t = m.take_measurement();
    EXPECT_EQ(t.read_calls, 3u);
    EXPECT_EQ(t.read_bytes, 19u);
    EXPECT_GE(t.read_time.count(), 0);
    EXPECT_FALSE(m.measuring());
    // Off again: nothing counted, and a new measurement starts from zero.
    m.inner().fail = false;
    m.pread(two);
    EXPECT_EQ(m.take_measurement().read_calls, 0u);
    m.begin_measurement();
    m.pread(two);
    EXPECT_EQ(m.take_measurement().read_bytes, 11u);
}

TEST(MeasuredSeekRead, RequestedBytesSaturate) {
    io::MeasuredSeekRead<CountingSource> m{CountingSource{}};
    uint8_t b = 0;
    // Four requests of 2^64 - 2 bytes overflow the uint64 sum, which stops at the maximum.
    const size_t huge = std::numeric_limits<size_t>::max() - 1;
    std::vector<io::ReadRequest> reqs{{&b, huge, 0}, {&b, huge, 0}};
    m.begin_measurement();
    m.pread(reqs);
    m.pread(reqs);
    io::ReadMeasurement t = m.take_measurement();
    EXPECT_EQ(t.read_bytes, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(t.read_calls, 2u);
}

TEST(MeasuredSeekRead, OverHostFileCountsAFailingHost) {
    HostFile host;
    host.bytes = iota_bytes(32);
    // Call index 1 fails, so both 16-byte reads are counted: 2 calls and 32 bytes.
    host.fail_on_call = 1;
    io::MeasuredSeekRead<tavren::ffi::HostInputFile> m{tavren::ffi::HostInputFile(host.record())};
    std::vector<uint8_t> buf(16);
    io::ReadRequest r{buf.data(), 16, 4};
    m.begin_measurement();
    m.pread(std::span(&r, 1));
    expect_error([&] { m.pread(std::span(&r, 1)); }, ErrorKind::Other, "read_ranges callback failed");
    io::ReadMeasurement t = m.take_measurement();
    EXPECT_EQ(t.read_calls, 2u);
    EXPECT_EQ(t.read_bytes, 32u);
}

// ---- PreadCursor -----------------------------------------------------------

TEST(PreadCursor, ReadsWithinTheBufferAndRefusesShortReads) {
    const std::vector<uint8_t> header = iota_bytes(64);
    struct Case {
        uint64_t position;
        size_t len;
        bool ok;
        uint64_t position_after;
    };
    // A failing read copies nothing and leaves the position unchanged. At 60, only 4 of 8 bytes
    // are available. Zero-length reads succeed at or past the end, e.g. at 100.
    const Case cases[] = {
        {0, 64, true, 64},    {60, 4, true, 64},
        {60, 8, false, 60},   {64, 0, true, 64},
        {64, 1, false, 64},   {100, 0, true, 100},
        {100, 1, false, 100}, {std::numeric_limits<uint64_t>::max(), 1, false, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) {
        io::PreadCursor cursor(header, c.position);
        std::vector<uint8_t> dest(c.len, 0xEE);
        if (c.ok) {
            cursor.read_exact(dest);
            EXPECT_TRUE(std::equal(dest.begin(), dest.end(), header.begin() + static_cast<ptrdiff_t>(c.position)));
        } else {
            expect_error([&] { cursor.read_exact(dest); }, ErrorKind::UnexpectedEof, "failed to fill whole buffer");
            EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xEE; }));
        }
        EXPECT_EQ(cursor.position(), c.position_after) << c.position << "+" << c.len;
    }
}

TEST(PreadCursor, TypedLittleEndianReads) {
    // Little-endian throughout. FE FF FF FF is -2; 01 then six zeros then 80 is
    // 0x8000000000000001, the int64 minimum + 1; 00 00 80 3F is 0x3F800000, which is 1.0f. That
    // makes 20 bytes, so read_u8 then hits the end.
    std::vector<uint8_t> bytes{0x4C, 0x46, 0x56, 0x49, 0xFE, 0xFF, 0xFF, 0xFF, 1,    0,
                               0,    0,    0,    0,    0,    0x80, 0,    0,    0x80, 0x3F};
    io::PreadCursor cursor(bytes);
    EXPECT_EQ(cursor.read_u32(), 0x4956464Cu);
    EXPECT_EQ(cursor.read_i32(), -2);
    EXPECT_EQ(cursor.read_i64(), std::numeric_limits<int64_t>::min() + 1);
    EXPECT_EQ(cursor.read_f32(), 1.0f);
    EXPECT_EQ(cursor.position(), 20u);
    expect_error([&] { cursor.read_u8(); }, ErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

TEST(LittleEndianFields, StoreLoadAndAppendAgreeAndStayInBounds) {
    std::vector<uint8_t> bytes(12, 0xEE);
    io::store_le<int32_t>(bytes, 0, -2);
    io::store_le<uint64_t>(bytes, 4, 0x0102030405060708ull);
    // The u64 is stored at indexes 4..11 as 8 down to 1, lowest byte first.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(io::load_le<int32_t>(bytes, 0), -2);
    EXPECT_EQ(io::load_le<uint64_t>(bytes, 4), 0x0102030405060708ull);
    std::vector<uint8_t> appended;
    io::append_le<int32_t>(appended, -2);
    io::append_le<uint64_t>(appended, 0x0102030405060708ull);
    EXPECT_EQ(appended, bytes);
    // A field past the end is an assertion, never a write outside the buffer.
    EXPECT_NE(tavren::testing::assertion_text([&] { io::store_le<uint32_t>(bytes, 9, 1); }), "<no assertion>");
    EXPECT_NE(tavren::testing::assertion_text([&] { io::load_le<uint32_t>(bytes, 9); }), "<no assertion>");
    // Index 9 still holds 3 from the u64 store. A 4-byte field at 9 would need indexes 9..12 of a
    // 12-byte buffer, so it asserts without writing.
    EXPECT_EQ(bytes[9], 3);
}
