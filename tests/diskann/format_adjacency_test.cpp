// DiskANN adjacency lists, page planning, the adjacency index and page
// checks, and whole files composed from hand-made graphs.
#include <gtest/gtest.h>

#include <iterator>

#include <random>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/numeric.hpp"
#include "diskann/format.hpp"
#include "diskann_file_builder.hpp"
#include "expect.hpp"
#include "memory_sink.hpp"

using namespace tavren;
using namespace tavren::diskann::format;
using tavren::options::diskann_limits::RawVectorEncoding;
using tavren::testing::check_diskann_file;
using tavren::testing::DiskAnnFileContents;
using tavren::testing::expect_error;
using tavren::testing::ring_contents;

namespace {

using Lists = std::vector<std::vector<uint32_t>>;

// Builds a GraphView whose callbacks read `lists` and `*vectors` in place, so both must outlive
// the view. Its node count is the number of lists.
GraphView view_of(const Lists& lists, const std::vector<float>* vectors = nullptr, uint64_t d = 0) {
    GraphView g;
    g.node_count = lists.size();
    // The callback captures `lists` by reference, so a list changed after this call is what later
    // readers see. The writer-guard test relies on exactly that.
    g.neighbors = [&lists](uint64_t i) { return std::span<const uint32_t>(lists[i]); };
    // The vector callback is set only when vectors are given. Node i's vector is the d floats
    // starting at i*d, so `vectors` must hold at least node_count*d floats.
    if (vectors) g.vector = [vectors, d](uint64_t i) { return std::span<const float>(*vectors).subspan(i * d, d); };
    return g;
}

// Encodes a list in the form the planner chose for it, raw or varint. `out` starts empty, so the
// result holds just the list's bytes.
std::vector<uint8_t> encoded(const std::vector<uint32_t>& list) {
    std::vector<uint8_t> out;
    encode_adjacency_list(list, plan_adjacency_list(list).raw, out);
    return out;
}

// Ascending ids from `first` in steps of `step`: large values force raw lists.
std::vector<uint32_t> spaced(uint64_t count, uint64_t first, uint64_t step) {
    // For example, spaced(3, 1<<28, 1<<21) gives 2^28, 2^28+2^21 and 2^28+2^22. Each value is cast
    // to u32, so first + (count-1)*step must stay below 2^32.
    std::vector<uint32_t> v;
    for (uint64_t k = 0; k < count; ++k) v.push_back(static_cast<uint32_t>(first + k * step));
    return v;
}

// A compact header for index and page checks: n nodes, R, P pages.
DiskAnnHeader check_header(uint64_t n, uint32_t r, uint64_t pages, uint32_t vector_bytes = 0, uint32_t encoding = 1) {
    // Only the fields the index and page checks read are set. The flags come from the layout: a
    // non-zero vector size means interleaved records of that many bytes, and zero means compact.
    // The two section lengths are derived from n and the page count.
    DiskAnnHeader h;
    h.vector_count = n;
    h.max_degree = r;
    h.flags = vector_bytes > 0 ? kFlagsInterleaved : kFlagsCompact;
    h.record_bytes = vector_bytes;
    h.raw_vector_encoding = encoding;
    h.sections[kSectionAdjacencyIndex].length = adjacency_index_serialized_len(n);
    h.sections[kSectionAdjacencyPages].length = pages * kPageBytes;
    return h;
}

// An index from (position, metadata) per node, blocks taken from nodes 16b.
AdjacencyIndex index_of(const std::vector<std::pair<uint64_t, uint16_t>>& nodes) {
    // Each node whose index is a multiple of 16 starts a block, and the block keeps the node's
    // absolute position. Every node stores its distance from the start of its block in 16 bits, so
    // that distance must fit in a u16. For example, positions 0, 10 and 4096 give one block at 0
    // with relative offsets 0, 10 and 4096.
    AdjacencyIndex index;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i % 16 == 0) index.block_offsets.push_back(nodes[i].first);
        index.relative_offsets.push_back(static_cast<uint16_t>(nodes[i].first - index.block_offsets.back()));
        index.metadata.push_back(nodes[i].second);
    }
    return index;
}

// The locator metadata is this raw flag ORed with the degree. For example, kRaw | 25 marks a raw
// list of 25 ids.
constexpr uint16_t kRaw = kLocatorRawBit;

}  // namespace

// ---- Lists --------------------------------------------------------------------------

TEST(DiskAnnAdjacencyList, EncodingChoiceAndGoldenBytes) {
    // Each case gives a list, the plan expected for it as {raw, byte length}, and the exact bytes
    // the encoder must write.
    struct Case {
        std::vector<uint32_t> list;
        ListPlan plan;
        std::vector<uint8_t> bytes;
    };
    // 2^28 is the smallest id that needs five 7-bit varint groups, so lists starting at 2^28 or
    // 2^29 are stored raw, as four little-endian bytes per id.
    const uint32_t p28 = 1u << 28, p29 = 1u << 29;
    // A varint list stores its first id and then the differences between neighbours. For example,
    // {5, 6, 7} becomes 5, 1, 1. An empty list is a varint list of zero bytes.
    const std::vector<Case> cases = {
        {{5, 6, 7}, {false, 3}, {0x05, 0x01, 0x01}},
        {{0}, {false, 1}, {0x00}},
        {{200000, 400000}, {false, 6}, {0xC0, 0x9A, 0x0C, 0xC0, 0x9A, 0x0C}},
        {{p28, p29}, {true, 8}, {0, 0, 0, 0x10, 0, 0, 0, 0x20}},
        {{}, {false, 0}, {}},
        {{4294967295u}, {true, 4}, {0xFF, 0xFF, 0xFF, 0xFF}},  // 5 varint bytes: raw
        {{2097151}, {false, 3}, {0xFF, 0xFF, 0x7F}},
        {{2097152}, {true, 4}, {0x00, 0x00, 0x20, 0x00}},  // 4 = 4: raw wins the tie
    };
    // Each case checks the planner's choice, the encoder's bytes, and that decoding returns the
    // list and consumes exactly the encoded length.
    for (const Case& c : cases) {
        // Several cases share a length, so the trace narrows a failure down but does not always
        // name one case.
        SCOPED_TRACE(c.list.size());
        EXPECT_EQ(plan_adjacency_list(c.list), c.plan);
        const std::vector<uint8_t> bytes = encoded(c.list);
        EXPECT_EQ(bytes, c.bytes);
        // `back` is seeded with a stray value, so the comparison also shows that decoding replaces
        // the vector's contents rather than appending to them.
        std::vector<uint32_t> back = {99};
        EXPECT_EQ(decode_adjacency_list(bytes, static_cast<uint32_t>(c.list.size()), c.plan.raw, back), bytes.size());
        EXPECT_EQ(back, c.list);
    }
    // The planner refuses both a repeated id and a descending pair, before any encoding is chosen.
    expect_error(
        [] {
            (void)plan_adjacency_list(std::vector<uint32_t>{3, 3});
        },
        "DiskANN adjacency neighbors must be strictly increasing");
    expect_error(
        [] {
            (void)plan_adjacency_list(std::vector<uint32_t>{4, 2});
        },
        "DiskANN adjacency neighbors must be strictly increasing");
}

TEST(DiskAnnAdjacencyList, VarintDecoderRefusesEveryMalformedValue) {
    // Each case gives the input bytes, the number of ids to read, the raw flag and the exact
    // message expected.
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t degree;
        bool raw;
        std::string message;
    };
    // The malformed forms are: a value ending in a zero continuation group (not canonical); a
    // fifth byte carrying bits above 32; a value or list that stops early; a second difference
    // pushing the sum past u32; and a raw list one byte short of 2*4 bytes.
    const std::vector<Case> cases = {
        {{0x80, 0x00}, 1, false, "DiskANN adjacency varint is not canonical"},
        {{0x85, 0x80, 0x00}, 1, false, "DiskANN adjacency varint is not canonical"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 1, false, "DiskANN adjacency varint exceeds u32"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}, 1, false, "DiskANN adjacency varint exceeds u32"},
        {{0x80}, 1, false, "DiskANN adjacency varint is truncated"},
        {{0x05}, 2, false, "DiskANN adjacency varint is truncated"},
        {{}, 1, false, "DiskANN adjacency varint is truncated"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, 2, false, "DiskANN adjacency delta overflows u32"},
        {{1, 0, 0, 0, 2, 0, 0}, 2, true, "DiskANN raw adjacency list is truncated"},
    };
    // Every malformed input must fail as InvalidData with exactly its own message.
    for (const Case& c : cases) {
        std::vector<uint32_t> out;
        expect_error([&] { (void)decode_adjacency_list(c.bytes, c.degree, c.raw, out); }, ErrorKind::InvalidData,
                     c.message);
    }
    std::vector<uint32_t> out;
    // Four 0xFF bytes followed by 0x0F make u32 max in five bytes. The trailing 0xAA lies beyond
    // the single requested id, so it is never read and the call reports 5 bytes consumed.
    EXPECT_EQ(decode_adjacency_list(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xAA}, 1, false, out), 5u);
    EXPECT_EQ(out, (std::vector<uint32_t>{4294967295u}));
    // A zero difference decodes (the page check refuses it); bytes after the list are not read.
    EXPECT_EQ(decode_adjacency_list(std::vector<uint8_t>{0x02, 0x00, 0x80}, 2, false, out), 2u);
    // The list 0x02, 0x00 decodes as 2 and then 2 + 0, giving a repeated id.
    EXPECT_EQ(out, (std::vector<uint32_t>{2, 2}));
    // The caller's vector is reused when it is large enough.
    out.reserve(64);
    // The buffer address is recorded before the call. An unchanged address afterwards means the
    // reserved storage was reused, with no reallocation.
    const uint32_t* data = out.data();
    // The differences 1, 1, 1 decode as the ids 1, 2, 3.
    EXPECT_EQ(decode_adjacency_list(std::vector<uint8_t>{1, 1, 1}, 3, false, out), 3u);
    EXPECT_EQ(out.data(), data);
}

// Lists are decoded a word at a time where eight bytes remain and byte by
// byte near the end: every value length (one to five bytes) at every
// distance from the end decodes alike, and a malformed value is refused with
// the same message however many bytes follow it.
TEST(DiskAnnAdjacencyList, DecodingDoesNotDependOnTheBytesAfterTheList) {
    // The fixed seed makes the random list the same on every run.
    std::mt19937 rng(3);
    std::vector<uint32_t> list;
    uint32_t id = 0;
    // Each pair of steps sits on either side of a varint length boundary: 127/128, 16383/16384,
    // 2^21-1/2^21 and 2^28-1/2^28. This gives differences of one to five bytes.
    const uint32_t steps[] = {1, 127, 128, 16383, 16384, (1u << 21) - 1, 1u << 21, (1u << 28) - 1, 1u << 28};
    // The loop stops at 40 ids or once the id reaches 2^31. Since no step exceeds 2^28, the sum
    // never wraps a u32.
    for (int k = 0; k < 40 && id < (1u << 31); ++k) {
        id += steps[rng() % std::size(steps)];
        list.push_back(id);
    }
    std::vector<uint8_t> bytes;
    // Varint is forced here whatever the planner would choose, so that every value length is
    // exercised.
    encode_adjacency_list(list, false, bytes);
    for (size_t pad = 0; pad <= 12; ++pad) {
        std::vector<uint8_t> padded = bytes;
        // The padding bytes all have the continuation bit set. Reading any of them as part of the
        // list would change the result or raise an error.
        padded.insert(padded.end(), pad, static_cast<uint8_t>(0x80 | pad));
        std::vector<uint32_t> back;
        // With 0 to 12 bytes of padding, the list's last values fall both inside and outside the
        // last eight bytes. The consumed count must stay at the unpadded length.
        EXPECT_EQ(decode_adjacency_list(padded, static_cast<uint32_t>(list.size()), false, back), bytes.size()) << pad;
        EXPECT_EQ(back, list) << pad;
    }
    struct Bad {
        std::vector<uint8_t> bytes;
        uint32_t degree;
        std::string message;
    };
    // The malformed values come in several lengths and positions, including a second value five
    // bytes long, so that both decoding paths meet each fault.
    std::vector<Bad> bad = {
        {{0x80, 0x00}, 1, "DiskANN adjacency varint is not canonical"},
        {{0x85, 0x80, 0x00}, 1, "DiskANN adjacency varint is not canonical"},
        {{0x81, 0x80, 0x80, 0x00}, 1, "DiskANN adjacency varint is not canonical"},
        {{0x05, 0x81, 0x80, 0x80, 0x80, 0x00}, 2, "DiskANN adjacency varint is not canonical"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 1, "DiskANN adjacency varint exceeds u32"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}, 1, "DiskANN adjacency varint exceeds u32"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, 2, "DiskANN adjacency delta overflows u32"},
    };
    // Seventeen four-byte deltas of 2^28 - 1 pass u32 at the last.
    std::vector<uint8_t> sum_over;
    // The bytes FF FF FF 7F encode 2^28-1 in four bytes. Sixteen of them sum to 2^32-16, which
    // still fits. The seventeenth brings the total past 2^32-1.
    for (int k = 0; k < 17; ++k) sum_over.insert(sum_over.end(), {0xFF, 0xFF, 0xFF, 0x7F});
    bad.push_back({sum_over, 17, "DiskANN adjacency delta overflows u32"});
    for (const Bad& b : bad) {
        // The padding is complete one-byte values. Whether 0, 4, 8 or 16 of them follow, the same
        // bytes must produce the same message.
        for (size_t pad : {0u, 4u, 8u, 16u}) {
            std::vector<uint8_t> padded = b.bytes;
            padded.insert(padded.end(), pad, uint8_t{0x01});
            std::vector<uint32_t> out;
            expect_error([&] { (void)decode_adjacency_list(padded, b.degree, false, out); }, ErrorKind::InvalidData,
                         b.message);
        }
    }
}

// ---- Page planning --------------------------------------------------------------------

TEST(DiskAnnPagePlan, RecordsMoveToTheNextPageOnlyWhenTheyDoNotFit) {
    // Raw lists of 4000 bytes (1000 ids) and of 100 or 96 bytes.
    const std::vector<uint32_t> big = spaced(1000, 1u << 28, 1u << 21);
    // Every id is at least 2^28 and so would take five varint bytes. Raw, at four bytes each, is
    // smaller: 1000 ids take 4000 bytes.
    ASSERT_EQ(plan_adjacency_list(big), (ListPlan{true, 4000}));
    // 4000 + 25*4 = 4100 bytes is more than 4096, so node 1's list starts page 1 at offset 0.
    const Lists spill = {big, spaced(25, 1u << 28, 1u << 21)};
    // A vector size of 0 plans compact records that hold only adjacency lists.
    const PagePlan a = plan_adjacency_pages(view_of(spill), 0);
    EXPECT_EQ(a.page_count, 2u);
    EXPECT_EQ(a.locators[1], (AdjacencyLocator{1, 0, kRaw | 25}));

    // 4000 + 24*4 = 4096 fills page 0 exactly, so node 1 stays on page 0 at offset 4000.
    const Lists fit = {big, spaced(24, 1u << 28, 1u << 21)};
    const PagePlan b = plan_adjacency_pages(view_of(fit), 0);
    EXPECT_EQ(b.page_count, 1u);
    EXPECT_EQ(b.locators[0], (AdjacencyLocator{0, 0, kRaw | 1000}));
    EXPECT_EQ(b.locators[1], (AdjacencyLocator{0, 4000, kRaw | 24}));
}

TEST(DiskAnnPagePlan, InterleavedOffsetsSkipEachVector) {
    // The varint lists take 3, 2 and 1 bytes. Each record is a 512-byte vector followed by its
    // list.
    const Lists lists = {{1, 2, 3}, {0, 2}, {0}};
    // A locator points at the list, after its vector. Node 1's list is at 512+3+512 = 1027. The
    // three records end at 1542, so they share one page.
    const PagePlan plan = plan_adjacency_pages(view_of(lists), 512);
    EXPECT_EQ(plan.locators[0], (AdjacencyLocator{0, 512, 3}));
    EXPECT_EQ(plan.locators[1], (AdjacencyLocator{0, 512 + 3 + 512, 2}));
    EXPECT_EQ(plan.locators[2], (AdjacencyLocator{0, 512 + 3 + 512 + 2 + 512, 1}));
    EXPECT_EQ(plan.page_count, 1u);

    // Records of 4095 bytes: one page each.
    const PagePlan tall = plan_adjacency_pages(view_of(lists), 4092);
    // Each record is 4092 + 3, 4092 + 2 or 4092 + 1 bytes. No two fit together, so each takes its
    // own page, and node 2's list sits at page 2, offset 4092.
    EXPECT_EQ(tall.page_count, 3u);
    EXPECT_EQ(tall.locators[2], (AdjacencyLocator{2, 4092, 1}));
}

TEST(DiskAnnPagePlan, RefusesWhatAPageCannotHold) {
    // A 4096-byte vector plus even a one-byte list is larger than a page.
    const Lists lists = {{1}, {0, 2}};
    expect_error([&] { (void)plan_adjacency_pages(view_of(lists), 4096); },
                 "DiskANN vector and adjacency list do not fit in a logical page");
    // Adding a list's length to a vector size of u64 max overflows, and this is reported before
    // any page fitting.
    expect_error([&] { (void)plan_adjacency_pages(view_of(lists), ~uint64_t{0}); },
                 "DiskANN interleaved record size overflows usize");
    const Lists unsorted = {{2, 1}};
    expect_error([&] { (void)plan_adjacency_pages(view_of(unsorted), 0); },
                 "DiskANN adjacency neighbors must be strictly increasing");
    // An empty graph still plans one page, with no locators.
    const PagePlan empty = plan_adjacency_pages(view_of({}), 0);
    EXPECT_EQ(empty.page_count, 1u);
    EXPECT_TRUE(empty.locators.empty());
}

// ---- Index and pages written, decoded and checked --------------------------------------------

TEST(DiskAnnAdjacencyIndex, SingleNodeFile) {
    // A single node with degree 0: its index is 12 bytes, made up of one 8-byte block offset, a
    // 2-byte relative offset and 2-byte metadata, all zero.
    DiskAnnFileContents contents = ring_contents(1, 0);
    const auto file = tavren::testing::build_diskann_file(contents);
    const DiskAnnSection index = file.header.sections[kSectionAdjacencyIndex];
    EXPECT_EQ(index.length, 12u);
    // Node 0 sits at position 0 with an empty varint list, so every index byte is zero.
    for (uint64_t at = index.offset; at < index.offset + 12; ++at) EXPECT_EQ(file.bytes[at], 0);
    const DiskAnnSection pages = file.header.sections[kSectionAdjacencyPages];
    EXPECT_EQ(pages.length, 4096u);
    // The one page holds no bytes of data, so the whole 4096-byte page must be zero for the file
    // check to pass.
    for (uint64_t at = pages.offset; at < pages.offset + 4096; ++at) ASSERT_EQ(file.bytes[at], 0);
    EXPECT_EQ(check_diskann_file(file.bytes), "");
}

TEST(DiskAnnAdjacencyIndex, SeventeenNodesUseTwoBlocks) {
    // 17 nodes give two blocks, because node 16 starts the second block.
    const auto file = tavren::testing::build_diskann_file(ring_contents(17, 3));
    ASSERT_EQ(check_diskann_file(file.bytes), "");
    const DiskAnnSection s = file.header.sections[kSectionAdjacencyIndex];
    const auto bytes = std::span<const uint8_t>(file.bytes).subspan(s.offset, s.length);
    const AdjacencyIndex index = decode_adjacency_index(bytes, file.header);
    ASSERT_EQ(index.block_offsets.size(), 2u);
    EXPECT_EQ(index.block_offsets[0], 0u);
    EXPECT_EQ(index.relative_offsets[16], 0);
    // Node 16 starts a block, so its relative offset is 0 and its position is exactly that block's
    // offset.
    EXPECT_EQ(index.locator(16)->position(), index.block_offsets[1]);
    EXPECT_EQ(index.locator(16), file.plan.locators[16]);
    // Node 0 has a varint list of three neighbours at page 0, offset 0. Its metadata is the bare
    // degree 3.
    EXPECT_EQ(index.locator(0), (AdjacencyLocator{0, 0, 3}));
    // Asking for the locator of a node past the last one yields no locator rather than an error.
    EXPECT_EQ(index.locator(17), std::nullopt);

    // A non-zero relative offset for node 16.
    std::vector<uint8_t> forged(bytes.begin(), bytes.end());
    // After the two 8-byte block offsets, relative offsets take 2 bytes per node. Byte 16 + 2*16
    // is the low byte of node 16's relative offset, which must be 0 because node 16 starts a
    // block.
    forged[16 + 2 * 16] = 1;
    expect_error([&] { (void)decode_adjacency_index(forged, file.header); }, ErrorKind::InvalidData,
                 "DiskANN adjacency locator block must start at relative offset zero");
    // Lengths: the header's section length, then the bytes given.
    DiskAnnHeader wrong = file.header;
    // The section length in the header must equal the serialized size for the node count. This is
    // checked before the bytes themselves.
    wrong.sections[kSectionAdjacencyIndex].length += 1;
    expect_error([&] { (void)decode_adjacency_index(bytes, wrong); }, ErrorKind::InvalidData,
                 "DiskANN adjacency index has an invalid byte length");
    // When the header is right but one fewer byte is given, decoding reports truncation instead.
    expect_error([&] { (void)decode_adjacency_index(bytes.first(bytes.size() - 1), file.header); },
                 ErrorKind::InvalidData, "DiskANN adjacency index payload is truncated");
}

TEST(DiskAnnAdjacencyIndex, EveryIndexCheckInOrder) {
    // Each case breaks one rule. The expected messages show the order in which validation checks,
    // so a case that breaks two rules pins which check comes first.
    struct Case {
        const char* name;
        DiskAnnHeader header;
        AdjacencyIndex index;
        std::string message;
    };
    // Valid: node 0 varint degree 2 at 0, node 1 varint degree 2 at 10, node 2 on page 1.
    const DiskAnnHeader h = check_header(3, 8, 2);
    const std::vector<std::pair<uint64_t, uint16_t>> valid = {{0, 2}, {10, 2}, {4096, 1}};
    // Copies the valid node list, applies one change to it and rebuilds the index from the result.
    auto with = [&](std::function<void(std::vector<std::pair<uint64_t, uint16_t>>&)> change) {
        auto nodes = valid;
        change(nodes);
        return index_of(nodes);
    };
    // With one metadata entry fewer than the 3 locators, the count check fails before anything
    // else is read.
    AdjacencyIndex short_metadata = index_of(valid);
    short_metadata.metadata.pop_back();
    AdjacencyIndex rel = index_of(valid);
    rel.relative_offsets[0] = 5;
    // A block at 2^44 is refused as an invalid offset. This is a separate check from the page
    // range check.
    AdjacencyIndex far = index_of(valid);
    far.block_offsets[0] = uint64_t{1} << 44;
    // A section of 2^44 bytes holds 2^44 / 4096 = 2^32 pages, one more than a u32 can count.
    DiskAnnHeader huge = h;
    huge.sections[kSectionAdjacencyPages].length = uint64_t{1} << 44;
    // The same three nodes, with 16-byte interleaved vectors. A list position must leave room on
    // its page for the vector in front of it.
    const DiskAnnHeader interleaved = check_header(3, 8, 2, 16);
    const std::vector<Case> cases = {
        {"locator count", h, short_metadata, "DiskANN adjacency index has an invalid locator count"},
        {"pages beyond u32", huge, index_of(valid), "DiskANN adjacency page count exceeds u32"},
        {"block start", h, rel, "DiskANN adjacency locator block must start at relative offset zero"},
        {"position 2^44", h, far, "DiskANN adjacency locator offset is invalid"},
        {"page out of range", h, with([](auto& n) { n[2].first = 2 * 4096; }),
         "DiskANN adjacency locator page is out of range"},
        {"first on page 1", h, with([](auto& n) {
             // Node 0 on page 1 leaves page 0 with no records, which is refused.
             n[0].first = 4096;
             n[1].first = 4106;
         }),
         "DiskANN adjacency locator must start on page zero"},
        {"degree", h, with([](auto& n) { n[0].second = 9; }), "DiskANN adjacency degree exceeds maximum"},
        {"offset below the vector", interleaved, with([](auto& n) { n[0].first = 15; }),
         "DiskANN adjacency locator offset exceeds its page"},
        {"raw crosses", h, with([](auto& n) {
             // A raw list of 2 ids at 4090 runs to 4098, past the 4096-byte page.
             n[1] = {4090, kRaw | 2};
         }),
         "DiskANN adjacency locator crosses a page"},
        {"first offset", h, with([](auto& n) { n[0].first = 1; }),
         "DiskANN adjacency index has an invalid first record offset"},
        {"pages jump", check_header(3, 8, 3), with([](auto& n) {
             // With 3 pages, jumping from page 0 straight to page 2 skips page 1, and this counts
             // as non-monotonic.
             n[1].first = 2 * 4096;
             n[2].first = 2 * 4096 + 10;
         }),
         "DiskANN adjacency locator pages are not monotonic"},
        {"pages go back", h, with([](auto& n) {
             // Going back from page 1 to page 0 is refused by the same check.
             n[1].first = 4096;
             n[2].first = 0;
         }),
         "DiskANN adjacency locator pages are not monotonic"},
        {"raw gap", h, with([](auto& n) { n[0].second = kRaw | 2; }),
         "DiskANN adjacency locator ranges must be contiguous"},
        {"varint overlap", h, with([](auto& n) { n[1].first = 0; }), "DiskANN adjacency locator ranges overlap"},
        {"interleaved overlap", interleaved, with([](auto& n) {
             // Node 0's list starts at 16 and has 2 ids. Node 1's 16-byte vector would begin at
             // 32-16 = 16, the same byte.
             n[0].first = 16;
             n[1].first = 32;
         }),
         "DiskANN adjacency locator ranges overlap"},
        {"new page offset", h, with([](auto& n) { n[2].first = 4099; }),
         "DiskANN adjacency page has an invalid first record offset"},
        {"not fully indexed", check_header(3, 8, 3), index_of(valid), "DiskANN adjacency pages are not fully indexed"},
        {"degree before offset", interleaved, with([](auto& n) {
             // The offset 15 is too small for the vector and the degree 9 exceeds the maximum of
             // 8. The degree message wins, so degree is checked first.
             n[0] = {15, 9};
         }),
         "DiskANN adjacency degree exceeds maximum"},
    };
    // The unchanged index must pass, so each case fails only because of its own change.
    EXPECT_NO_THROW(validate_adjacency_index(h, index_of(valid)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { validate_adjacency_index(c.header, c.index); }, ErrorKind::InvalidData, c.message);
    }
    // An empty list may share its start with the next record.
    EXPECT_NO_THROW(validate_adjacency_index(h, index_of({{0, 0}, {0, 2}, {4096, 1}})));
    // Node 0's list runs from 16 to 18. Node 1's vector then fills 18..33 and its list starts at
    // 34. Node 2's list sits 16 bytes into page 1.
    EXPECT_NO_THROW(validate_adjacency_index(interleaved, index_of({{16, 2}, {34, 2}, {4096 + 16, 1}})));
}

TEST(DiskAnnAdjacencyIndex, PageCountNeedsWholePages) {
    // Two pages of 4096 bytes give a count of 2.
    DiskAnnHeader h = check_header(3, 8, 2);
    EXPECT_EQ(adjacency_page_count(h), 2u);
    // A page section of 4097 bytes is not a whole number of pages and is refused.
    h.sections[kSectionAdjacencyPages].length = 4097;
    expect_error([&] { (void)adjacency_page_count(h); }, ErrorKind::InvalidData,
                 "DiskANN adjacency section is not page-aligned");
}

namespace {

// One page holding `lists` (bytes given as stored) in node order, with a
// header of n nodes and an index placing each list after the previous one.
struct PageCase {
    // The header, the index over the page's nodes, and one 4096-byte page that starts zero-filled.
    DiskAnnHeader header;
    AdjacencyIndex index;
    std::vector<uint8_t> page;
};

// A list's bytes exactly as stored, with the metadata its locator should carry: the degree,
// optionally ORed with the raw flag.
struct StoredList {
    std::vector<uint8_t> bytes;
    uint16_t metadata;
};

PageCase page_with(uint64_t n, const std::vector<StoredList>& lists, uint32_t vector_bytes = 0,
                   const std::vector<uint8_t>& vector = {}) {
    // The maximum degree of 1023 leaves room for the large lists, and there is a single page. The
    // zero-filled page makes the tail check pass unless a case writes to it.
    PageCase c{check_header(n, 1023, 1, vector_bytes, 1), {}, std::vector<uint8_t>(4096)};
    std::vector<std::pair<uint64_t, uint16_t>> nodes;
    uint64_t at = 0;
    for (const StoredList& l : lists) {
        // Every listed node gets the same vector, which must hold at least vector_bytes bytes.
        if (vector_bytes > 0) std::memcpy(c.page.data() + at, vector.data(), vector_bytes);
        at += vector_bytes;
        // The position recorded is the list's start, after its vector, matching how locators point
        // past interleaved vectors.
        nodes.push_back({at, l.metadata});
        std::copy(l.bytes.begin(), l.bytes.end(), c.page.begin() + static_cast<std::ptrdiff_t>(at));
        at += l.bytes.size();
    }
    // Further nodes with empty lists share the page.
    for (uint64_t i = lists.size(); i < n; ++i) nodes.push_back({at + vector_bytes, 0});
    // Nodes after the given lists all record the same position, at+vector_bytes, with empty lists.
    // No vector is written for them.
    c.index = index_of(nodes);
    return c;
}

// Copies the ids as host-order 4-byte words, which matches the little-endian raw form only on a
// little-endian host.
std::vector<uint8_t> raw_bytes(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> b(4 * ids.size());
    std::memcpy(b.data(), ids.data(), b.size());
    return b;
}

}  // namespace

TEST(DiskAnnAdjacencyPage, EveryPageCheckInOrder) {
    struct Case {
        const char* name;
        PageCase page;
        std::string message;
    };
    // `finite` is two floats. Its bytes are copied in front of each list when a case uses 8-byte
    // vectors.
    const std::vector<uint8_t> finite = {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40};  // 1.0f, 2.0f
    std::vector<uint8_t> nan_vector = finite;
    // Bytes 2 and 3 become 0xC0 and 0x7F, so the first float becomes NaN: an all-ones exponent
    // with a non-zero fraction.
    nan_vector[3] = 0x7F;
    nan_vector[2] = 0xC0;
    // 1.0f, then -(2^56 + 2^33), the next f32 beyond the stored limit at d 2.
    const std::vector<uint8_t> huge_vector = {0, 0, 0x80, 0x3F, 1, 0, 0x80, 0xDB};
    PageCase gap = page_with(3, {{{1}, 1}, {{2}, 1}});
    // Node 0's 1-byte list ends at 1, but node 1 starts at 5, leaving four unaccounted bytes.
    gap.index.relative_offsets[1] = 5;  // the index check would allow it; the page does not
    // Moving the block to 4 makes the page's first record start at 4 instead of 0.
    PageCase shifted = page_with(2, {{{1}, 1}});
    shifted.index.block_offsets[0] = 4;
    // A list at 4 with an 8-byte vector in front of it would need the vector to start at 4-8,
    // below zero.
    PageCase underflow = page_with(2, {{{1}, 1}}, 8, finite);
    underflow.index.block_offsets[0] = 4;
    // The last byte of the page lies beyond every record, so it must stay zero.
    PageCase tail = page_with(3, {{{1}, 1}, {{0}, 1}});
    tail.page[4095] = 1;
    // In the self edge case, node 3's list is {3}. In "neighbor n", id 5 is refused in a graph of
    // 5 nodes. In "repeated neighbor", the bytes 2, 0 decode to 2, 2. "Raw where varint is
    // smaller" stores 8 raw bytes where 2 varint bytes would do. In the last case, the differences
    // 3, 1 give the ids 3 and 4, and 4 is out of range when n = 4.
    const std::vector<Case> cases = {
        {"self edge", page_with(5, {{{1}, 1}, {{2}, 1}, {{3}, 1}, {{3}, 1}}), "DiskANN adjacency contains a self edge"},
        {"neighbor n", page_with(5, {{{5}, 1}}), "DiskANN adjacency neighbor is out of range"},
        {"repeated neighbor", page_with(5, {{{2, 0}, 2}}), "DiskANN adjacency neighbors must be strictly increasing"},
        {"raw where varint is smaller", page_with(5, {{raw_bytes({1, 2}), kRaw | 2}}),
         "DiskANN adjacency list does not use its minimal encoding"},
        {"empty raw list", page_with(5, {{{}, kRaw}}), "DiskANN adjacency list does not use its minimal encoding"},
        {"records not contiguous", gap, "DiskANN adjacency locator ranges must be contiguous"},
        {"first record not at the start", shifted, "DiskANN adjacency page records must be contiguous"},
        {"vector underflow", underflow, "DiskANN interleaved vector offset underflows"},
        {"non-finite vector", page_with(2, {{{1}, 1}}, 8, nan_vector),
         "DiskANN interleaved raw vector contains a non-finite or malformed component"},
        {"vector beyond the stored limit", page_with(2, {{{1}, 1}, {{0}, 1}}, 8, huge_vector),
         "DiskANN interleaved raw vector of node 0 holds out-of-range value at component 1: -7.20576e+16 (magnitude "
         "limit 2^56 = 7.2057594e+16, beyond which f32 distances can overflow); rebuild the index with this version "
         "from rows it accepts"},
        {"list decode error", page_with(2, {{{0x80, 0x00}, 1}}), "DiskANN adjacency varint is not canonical"},
        {"tail", tail, "DiskANN adjacency page tail must be zero"},
        {"second neighbor beyond n", page_with(4, {{{3, 1}, 2}}), "DiskANN adjacency neighbor is out of range"},
    };
    // Each case checks page 0 and must fail as InvalidData with exactly its message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { validate_adjacency_page_payload(c.page.header, c.page.index, 0, c.page.page); },
                     ErrorKind::InvalidData, c.message);
    }
    // Three nodes with 8-byte vectors, two of them with one-neighbour lists. This is the baseline
    // that must pass.
    const PageCase ok = page_with(3, {{{1}, 1}, {{0}, 1}}, 8, finite);
    EXPECT_NO_THROW(validate_adjacency_page_payload(ok.header, ok.index, 0, ok.page));
    // A page one byte short of 4096 is refused before its records are read.
    expect_error([&] { validate_adjacency_page_payload(ok.header, ok.index, 0, std::span(ok.page).first(4095)); },
                 ErrorKind::InvalidData, "DiskANN adjacency page is truncated");
    // The header has one page, and no locator points at page 1.
    expect_error([&] { validate_adjacency_page_payload(ok.header, ok.index, 1, ok.page); }, ErrorKind::InvalidData,
                 "DiskANN adjacency page has no indexed nodes");
}

TEST(DiskAnnAdjacencyPage, TailAfterARecordEndingAt4090) {
    // Node 0's varint list of ids 1, 2, ..., 4090 ends at 4090; the other
    // nodes have empty lists there.
    const std::vector<uint8_t> list(4090, 0x01);
    // 4090 bytes of 0x01 decode as differences of 1, giving the ids 1 through 4090. With 5000
    // nodes, all of them are in range.
    PageCase c = page_with(5000, {{list, 4090}});
    // A degree of 4090 exceeds page_with's maximum of 1023, so the maximum is raised for this
    // test.
    c.header.max_degree = 4095;
    // The other 4999 nodes have empty lists at 4090. The six bytes from 4090 to 4095 are untouched
    // zeros.
    EXPECT_NO_THROW(validate_adjacency_page_payload(c.header, c.index, 0, c.page));
    // A non-zero byte in the tail, after the last record's end, must be refused.
    c.page[4095] = 7;
    expect_error([&] { validate_adjacency_page_payload(c.header, c.index, 0, c.page); }, ErrorKind::InvalidData,
                 "DiskANN adjacency page tail must be zero");
}

TEST(DiskAnnAdjacencyPage, EightVarintBytesForTwoNeighboursAreNotMinimal) {
    // Ids 2^21 and 2^22 take 4 + 4 varint bytes: 8 >= 4 x 2, so raw is minimal.
    // The graph has 2^22 + 1 nodes; all but node 0 have empty lists on page 1,
    // so checking page 0 looks at node 0 alone.
    const uint64_t n = (uint64_t{1} << 22) + 1;
    // The first id, 2^21, and then the difference 2^21 are each written in four varint bytes.
    const std::vector<uint8_t> varint = {0x80, 0x80, 0x80, 0x01, 0x80, 0x80, 0x80, 0x01};
    PageCase c = page_with(1, {{varint, 2}});
    // With 2^22 + 1 nodes, id 2^22 is in range. The header has two pages, so the other nodes can
    // sit on page 1.
    c.header = check_header(n, 1023, 2);
    // Every block except the first starts at 4096, the start of page 1.
    c.index.block_offsets.assign(div_ceil(n, 16), 4096);
    c.index.block_offsets[0] = 0;
    c.index.relative_offsets.assign(n, 0);
    // Nodes 1 to 15 share block 0, which starts at 0, so they reach page 1 through a relative
    // offset of 4096.
    for (uint64_t i = 1; i < 16; ++i) c.index.relative_offsets[i] = 4096;
    c.index.metadata.assign(n, 0);
    c.index.metadata[0] = 2;
    // The index must be valid on its own, so the failure below comes from the page check alone.
    ASSERT_NO_THROW(validate_adjacency_index(c.header, c.index));
    std::vector<uint32_t> out;
    // Decoding the list succeeds, so the page check refuses it only because raw would be no
    // larger.
    ASSERT_EQ(decode_adjacency_list(varint, 2, false, out), 8u);
    EXPECT_EQ(out, (std::vector<uint32_t>{1u << 21, 1u << 22}));
    expect_error([&] { validate_adjacency_page_payload(c.header, c.index, 0, c.page); }, ErrorKind::InvalidData,
                 "DiskANN adjacency list does not use its minimal encoding");
    // Stored raw it passes.
    std::memcpy(c.page.data(), raw_bytes({1u << 21, 1u << 22}).data(), 8);
    // The same two ids, now stored raw in 8 bytes and flagged raw, pass the check.
    c.index.metadata[0] = kRaw | 2;
    EXPECT_NO_THROW(validate_adjacency_page_payload(c.header, c.index, 0, c.page));
}

// ---- Whole files from hand-made graphs ------------------------------------------------------

TEST(DiskAnnFile, EveryConfigurationReadsBackWhatWasWritten) {
    // One file setup per entry: node count, degree, vector dimension, PQ m and bits, layout and
    // raw vector encoding.
    struct Config {
        const char* name;
        uint64_t n, degree, d, m, bits;
        options::diskann_limits::StorageLayout layout;
        RawVectorEncoding encoding;
        std::vector<int64_t> row_ids;  // empty: ring's 0..n-1
    };
    const std::vector<Config> configs = {
        {"compact f32 8-bit",
         300,
         12,
         8,
         4,
         8,
         options::diskann_limits::StorageLayout::Compact,
         RawVectorEncoding::F32,
         {}},
        {"interleaved f32",
         300,
         12,
         64,
         8,
         8,
         options::diskann_limits::StorageLayout::Interleaved,
         RawVectorEncoding::F32,
         {}},
        {"interleaved f16 4-bit odd m",
         200,
         7,
         24,
         5,
         4,
         options::diskann_limits::StorageLayout::Interleaved,
         RawVectorEncoding::F16,
         {}},
        {"compact f16 raw row IDs",
         40,
         39,
         4,
         3,
         4,
         options::diskann_limits::StorageLayout::Compact,
         RawVectorEncoding::F16,
         {}},
        {"full pages interleaved",
         60,
         24,
         1000,
         10,
         8,
         options::diskann_limits::StorageLayout::Interleaved,
         RawVectorEncoding::F32,
         {}},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        // Builds a ring graph of n nodes with the given degree and dimension. The fields set below
        // override its defaults.
        DiskAnnFileContents contents = ring_contents(c.n, c.degree, c.d);
        contents.pq_m = c.m;
        contents.pq_bits = c.bits;
        contents.config.storage_layout = c.layout;
        contents.config.raw_vector_encoding = c.encoding;
        contents.entry_node = static_cast<uint32_t>(c.n - 1);
        contents.metric = 2;
        // The setup named "raw row IDs" alternates row IDs near the int64 limits. Node 0 gets the
        // minimum, node 1 the maximum minus 1, node 2 the minimum plus 2, and so on.
        if (std::string(c.name).find("raw row IDs") != std::string::npos) {
            for (uint64_t i = 0; i < c.n; ++i) {
                contents.row_ids[i] = i % 2 == 0 ? std::numeric_limits<int64_t>::min() + int64_t(i)
                                                 : std::numeric_limits<int64_t>::max() - int64_t(i);
            }
        }
        const auto file = tavren::testing::build_diskann_file(contents);
        ASSERT_EQ(check_diskann_file(file.bytes), "");
        // The header decoded from the bytes must equal the one the builder wrote, and the file
        // length must match.
        const DiskAnnHeader h = DiskAnnHeader::decode(file.bytes);
        EXPECT_EQ(h, file.header);
        EXPECT_EQ(file.bytes.size(), h.file_length);

        // Returns the bytes of section s, using the offset and length from the decoded header.
        const auto section = [&](size_t s) {
            return std::span<const uint8_t>(file.bytes).subspan(h.sections[s].offset, h.sections[s].length);
        };
        const auto ids = section(kSectionRowIds);
        const RowIdStorage row_ids =
            decode_row_id_section_owned(std::vector<uint8_t>(ids.begin(), ids.end()), h.vector_count);
        const AdjacencyIndex index = decode_adjacency_index(section(kSectionAdjacencyIndex), h);
        const auto pages = section(kSectionAdjacencyPages);
        std::vector<uint32_t> list;
        std::vector<uint8_t> record;
        for (uint64_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(row_ids.get(i), contents.row_ids[i]);
            const auto locator = index.locator(i);
            ASSERT_TRUE(locator.has_value());
            EXPECT_EQ(*locator, file.plan.locators[i]);
            // A locator names a page and an offset within it. The list is decoded from that
            // offset, with the rest of the page available.
            const auto page = pages.subspan(locator->page * kPageBytes, kPageBytes);
            decode_adjacency_list(page.subspan(locator->offset), locator->degree(), locator->raw(), list);
            EXPECT_EQ(list, contents.neighbors[i]);
            // Re-encodes node i's vector with the setup's encoding to get the bytes the file
            // should hold.
            encode_raw_vector(std::span<const float>(contents.vectors).subspan(i * c.d, c.d), c.encoding, record);
            // In interleaved files, each vector sits immediately before its list on the same page.
            // In compact files, vectors are stored in their own section at i*record_bytes.
            const auto stored = h.interleaved()
                                    ? page.subspan(locator->offset - h.record_bytes, h.record_bytes)
                                    : section(kSectionRawVectors).subspan(i * h.record_bytes, h.record_bytes);
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), record.begin(), record.end())) << i;
        }
    }
}

TEST(DiskAnnFile, SectionCorruptionsFailWithTheirOwnMessages) {
    // Five 4-bit codes per node fill 20 bits, or 3 bytes, leaving the high nibble of each node's
    // third byte unused.
    DiskAnnFileContents contents = ring_contents(41, 5, 10);
    contents.pq_m = 5;
    contents.pq_bits = 4;
    const auto file = tavren::testing::build_diskann_file(contents);
    ASSERT_EQ(check_diskann_file(file.bytes), "");
    const DiskAnnHeader& h = file.header;
    // Maps a section number and an offset within that section to a position in the whole file.
    auto at = [&](size_t s, uint64_t offset) { return h.sections[s].offset + offset; };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"codebook magic", [&](auto& b) { b[at(0, 0)] ^= 1; }, "invalid DiskANN PQ codebook metadata"},
        {"codebook value",
         [&](auto& b) {
             // Writes two bytes into the codebook section, and the file check must report
             // non-finite centroids.
             b[at(0, 36 + 20 + 3)] = 0x7F;
             b[at(0, 36 + 20 + 2)] = 0x80;
         },
         "DiskANN PQ centroids must be finite"},
        {"row-ID reserved", [&](auto& b) { b[at(1, 31)] = 1; }, "DiskANN row-ID section reserved bytes must be zero"},
        {"row-ID width", [&](auto& b) { b[at(1, 4)] = 64; }, "invalid DiskANN FOR row-ID bit width"},
        {"row-ID tail", [&](auto& b) { b[at(1, h.sections[1].length - 1)] |= 0x80; },
         "DiskANN packed row-ID tail bits must be zero"},
        {"code padding", [&](auto& b) { b[at(2, 2)] |= 0x10; },
         "DiskANN odd 4-bit PQ codes must zero the unused high nibble"},
        {"order swapped", [&](auto& b) { std::swap(b[at(3, 0)], b[at(3, 4)]); },
         "DiskANN row-ID order must be globally strictly increasing"},
        {"order node", [&](auto& b) { b[at(3, 4)] = 41; }, "DiskANN row-ID order node is out of range"},
        {"index metadata", [&](auto& b) { b[at(4, 8 * 3 + 2 * 41)] = 6; }, "DiskANN adjacency degree exceeds maximum"},
        {"page neighbor", [&](auto& b) { b[at(5, 0)] = 41; }, "DiskANN adjacency neighbor is out of range"},
        {"page tail", [&](auto& b) { b[at(5, 4095)] = 1; }, "DiskANN adjacency page tail must be zero"},
    };
    // Each corruption is applied to a fresh copy of a file that checked clean. The file check must
    // return exactly the expected message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = file.bytes;
        c.corrupt(b);
        EXPECT_EQ(check_diskann_file(b), c.message);
    }
}

TEST(DiskAnnFile, WriterGuardsCatchAGraphThatChangedAfterPlanning) {
    Lists lists = {{1, 2}, {0}, {0, 1}};
    // The plan is made from the original lists, and the lists are changed afterwards.
    const PagePlan plan = plan_adjacency_pages(view_of(lists), 0);
    tavren::testing::MemorySink out;
    // A list that now needs raw ids.
    lists[0] = {1u << 28, 1u << 29};
    {
        // A fresh writer is made for each guard, over the same memory sink.
        ChunkedSectionWriter sink(out);
        // The plan recorded node 0 as varint, but {2^28, 2^29} now needs raw.
        expect_error([&] { write_adjacency_pages(view_of(lists), plan, 0, RawVectorEncoding::F32, sink); },
                     "DiskANN adjacency encoding changed after layout planning");
    }
    // A list that grew past the page end.
    Lists grown = {{1}, {0}, {0, 1}};
    // Node 2 is placed at 4095, where its 2-byte list would end at 4097, past the page.
    PagePlan late = plan_adjacency_pages(view_of(grown), 0);
    late.locators[2].offset = 4095;
    grown[2] = {0, 1};
    {
        ChunkedSectionWriter sink(out);
        expect_error([&] { write_adjacency_pages(view_of(grown), late, 0, RawVectorEncoding::F32, sink); },
                     "DiskANN adjacency list crosses a logical page");
    }
    // The index writer refuses a position before its block.
    std::vector<AdjacencyLocator> backwards = {{1, 0, 0}, {0, 0, 0}};
    {
        // Node 0 is on page 1, so the block begins at 4096. Node 1 on page 0 would need a relative
        // offset below zero.
        ChunkedSectionWriter sink(out);
        expect_error([&] { write_adjacency_index(backwards, sink); },
                     "DiskANN adjacency locator exceeds its block offset range");
    }
}
