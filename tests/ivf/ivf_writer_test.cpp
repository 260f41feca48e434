// The IVF writer plan (ivf/ivf_writer): row order and ID sections, the
// order of hooks and checks, offsets in both settling modes, and the lengths
// the plan holds a family to, through a toy family; then every real family
// pinned on one small index each: the length of every host write call in
// order and a digest of the bytes. The indexes hold what the plan has to get right: IDs out of order
// with ties and negative values, an empty list between full ones, a list of
// more than one 32-row block, and (IVF-PQ) a rotation; the output starts at
// a non-zero position so offsets must count from the index's first byte. A
// change to any byte or to how the bytes are cut into calls fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expect.hpp"
#include "ivf/flat/index.hpp"
#include "ivf/flat/writer.hpp"
#include "ivf/ivf_writer.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/writer.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/rq/writer.hpp"
#include "ivf/sq/index.hpp"
#include "ivf/sq/writer.hpp"
#include "memory_sink.hpp"

using tavren::ErrorKind;
using tavren::testing::MemorySink;
namespace iw = tavren::ivf::writer;
namespace util = tavren::ivf::io;

namespace {

using Ids = std::vector<std::vector<int64_t>>;

// Four lists: IDs out of order with ties and a negative one, empty, 33 IDs
// in descending order, one ID.
Ids list_ids() {
    // The long list has 33 IDs, one more than a 32-row block: 1000 down to 776 in steps of 7. The
    // last list holds a single ID far above 32 bits.
    std::vector<int64_t> long_list;
    for (int64_t i = 0; i < 33; ++i) long_list.push_back(1000 - 7 * i);
    return {{9, -4, 9, 2, 300}, {}, long_list, {1LL << 40}};
}

// Computes the 64-bit FNV-1a hash (standard offset basis and prime), so each expected digest pins
// every output byte in order.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// A recognisable value for element i of a section.
float value(size_t section, size_t i) { return static_cast<float>(section) + static_cast<float>(i % 97) / 64.0f; }

// Holds the observed write: the length of each host write call, the total byte count, and the
// FNV-1a digest of those bytes.
struct Written {
    std::vector<size_t> calls;
    uint64_t size = 0;
    uint64_t digest = 0;
};

// Runs one writer into a fresh in-memory sink. Per the opening comment, the sink starts at a
// non-zero position (12345), so offsets counted from the sink's start rather than the index's
// first byte would change the digest.
template <class Write>
Written written(Write&& write) {
    MemorySink sink(MemorySink::Options{12345, true, std::nullopt});
    write(sink);
    return {sink.calls(), sink.bytes().size(), fnv1a(sink.bytes())};
}

// Concatenates `times` copies of `v`, for call patterns that repeat, such as per-field table
// entries or fixed-size staging chunks.
std::vector<size_t> repeat(std::vector<size_t> v, size_t times) {
    std::vector<size_t> out;
    for (size_t t = 0; t < times; ++t) out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
    std::vector<size_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each offset-table entry goes out as three calls, offset (8), count (4) and ID-byte length (4),
// so four lists give 12 calls and 64 bytes.
const std::vector<size_t> kTable4 = repeat({8, 4, 4}, 4);  // four offset-table entries, field by field

// Builds a 3-dimensional flat index over the shared lists. List l's rows are value(l + 1, i), so
// every list's bytes differ from the centroids' and from each other's. Centroids are 4 × 3 floats,
// the single 48-byte call.
tavren::ivf::flat::IVFFlatIndex flat_index() {
    const size_t d = 3;
    const Ids ids = list_ids();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    std::vector<std::vector<float>> rows(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        // Three floats per ID, so list 0 writes 60 bytes, list 2 writes 396 and list 3 writes 12;
        // the empty list adds nothing.
        for (size_t i = 0; i < ids[l].size() * d; ++i) rows[l].push_back(value(l + 1, i));
    }
    return tavren::ivf::flat::IVFFlatIndex::from_parts(d, ids.size(), 1, std::move(centroids), ids, std::move(rows));
}

// Builds a 3-dimensional SQ index with one global and four per-list quantizers. Each quantizer
// goes out as two 12-byte calls (three floats of lower and upper bounds), which makes the ten
// 12-byte calls in the expected pattern. Per list, the codes (3 bytes per row) precede the ID
// block: 15, 99 and 3 bytes.
tavren::ivf::sq::IVFSQIndex sq_index() {
    using tavren::quant::sq::ScalarQuantizer;
    const size_t d = 3;
    const Ids ids = list_ids();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    const ScalarQuantizer global = ScalarQuantizer::with_dimension_bounds(d, {-1.0f, -2.0f, 0.0f}, {1.0f, 2.0f, 3.0f});
    std::vector<ScalarQuantizer> list_sqs;
    std::vector<std::vector<uint8_t>> codes(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        const float w = static_cast<float>(l);
        // Bounds depend on the list number, so a writer that emitted one list's quantizer for
        // another would change the digest.
        list_sqs.push_back(ScalarQuantizer::with_dimension_bounds(d, {-w, 0.5f, -1.0f}, {w, 0.75f, 2.0f * w}));
        // l * 50 + i stays below 256 here (list 2 reaches 198, list 3 reaches 152), so the
        // narrowing cast loses nothing.
        for (size_t i = 0; i < ids[l].size() * d; ++i) codes[l].push_back(static_cast<uint8_t>(l * 50 + i));
    }
    return tavren::ivf::sq::IVFSQIndex::from_parts(d, ids.size(), 2, std::move(centroids), global, std::move(list_sqs),
                                                   ids, std::move(codes));
}

// Builds a 4-dimensional PQ index with two sub-quantizers and a 4 × 4 rotation. With 8 bits the
// codebook is 2 × 256 × 2 floats, the 4096-byte call; with 4 bits it is 2 × 16 × 2 floats, 256
// bytes. The 64-byte calls are the centroids and the rotation.
tavren::ivf::pq::IVFPQIndex pq_index(size_t nbits) {
    const size_t d = 4, m = 2;
    const Ids ids = list_ids();
    tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, nbits);
    std::vector<float> codebook(m * pq.ksub() * (d / m));
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = value(7, i);
    pq.set_centroids(std::move(codebook));
    // The code size scales the per-list code bytes that follow each ID block: 2 bytes per row at 8
    // bits (10, 66, 2) and 1 byte at 4 bits (5, 33, 1).
    const size_t code_size = pq.code_size();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    std::vector<float> rotation(d * d);
    for (size_t i = 0; i < rotation.size(); ++i) rotation[i] = value(3, i);
    std::vector<std::vector<uint8_t>> codes(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        for (size_t i = 0; i < ids[l].size() * code_size; ++i) codes[l].push_back(static_cast<uint8_t>(l * 60 + i));
    }
    return tavren::ivf::pq::IVFPQIndex::from_parts(
        d, ids.size(), 0, std::move(centroids), std::move(pq),
        tavren::quant::opq::OPQMatrix::from_rotation(d, m, std::move(rotation)), ids, std::move(codes));
}

// Builds a 5-dimensional RQ index. Only the 4 × 5 float centroids appear in the expected output as
// the single 80-byte call; each list then writes a 16-byte head (8 + 4 + 4), its ID bytes, its
// codes and a second per-row section.
tavren::ivf::rq::IVFRQIndex rq_index(size_t bits) {
    tavren::ivf::rq::IVFRQIndex::Parts p;
    p.dimension = 5;
    p.padded_dimension = tavren::quant::rabitq::padded_dimension(p.dimension);
    p.list_ids = list_ids();
    p.nlist = p.list_ids.size();
    p.bits = bits;
    p.metric = 1;
    p.seed = 77;
    for (size_t i = 0; i < p.nlist * p.dimension; ++i) p.centroids.push_back(value(0, i));
    p.rotated_centroids.assign(p.nlist * p.padded_dimension, 0.5f);
    // Code bytes per row. The expected 1-bit output has 40 code bytes for list 0's five rows, so
    // each row takes 8 bytes there; at 4 bits the same list takes 160.
    const size_t row_bytes = bits * p.padded_dimension / 8;
    p.list_codes.resize(p.nlist);
    p.list_factors.resize(p.nlist);
    for (size_t l = 0; l < p.nlist; ++l) {
        const size_t n = p.list_ids[l].size();
        for (size_t i = 0; i < n * row_bytes; ++i) p.list_codes[l].push_back(static_cast<uint8_t>(l * 40 + i));
        for (size_t r = 0; r < n; ++r) {
            // Each row's six factors start at 100 * l + r, so every row across all lists carries
            // distinct values.
            const float b = static_cast<float>(100 * l + r);
            p.list_factors[l].push_back({b, b + 0.25f, b + 0.5f, b + 0.75f, b + 1.0f, b + 1.25f});
        }
    }
    return tavren::ivf::rq::IVFRQIndex::from_parts(std::move(p));
}

// One expectation per family: the observed write plus the call lengths, total size and digest it
// must match.
struct Case {
    std::string name;
    Written got;
    std::vector<size_t> calls;
    uint64_t size;
    uint64_t digest;
};

}  // namespace

// Flat adds up as 64 header + 48 centroids + 64 table + 78 (list 0) + 441 (list 2) + 25 (list 3) =
// 720. Staging at 10 bytes only re-cuts the large sections into 10-byte calls plus a remainder: 48
// becomes 10 × 4 + 8, 396 becomes 39 × 10 + 6, and 12 becomes 10 + 2. The size and digest
// therefore stay those of the unstaged write.
TEST(IvfWriterPlan, EveryFamilyKeepsItsCallsAndBytes) {
    // Per list with rows: flat/SQ/PQ write the ID block header as 8 + 4, then
    // the ID bytes; IVF-RQ a 16-byte head as 8 + 4 + 4. ID bytes: list 0
    // (-4, 2, 9, 9, 300) 6, list 2 (776 ... 1000 by 7) 33, list 3 1.
    const std::vector<Case> cases = {
        {"IVF-FLAT", written([](MemorySink& s) { tavren::ivf::flat::write_ivfflat_index(flat_index(), s); }),
         join({{4, 4, 4, 4, 4, 8, 4, 32}, {48}, kTable4, {8, 4, 6, 60}, {8, 4, 33, 396}, {8, 4, 1, 12}}), 720,
         0x9fb48c4831362a17},
        {"IVF-FLAT staged in 10 bytes",
         written([](MemorySink& s) { tavren::ivf::flat::write_ivfflat_index_with_buffer_limit(flat_index(), s, 10); }),
         join({{4, 4, 4, 4, 4, 8, 4, 32},
               {10, 10, 10, 10, 8},
               kTable4,
               {8, 4, 6},
               repeat({10}, 6),
               {8, 4, 33},
               repeat({10}, 39),
               {6},
               {8, 4, 1, 10, 2}}),
         720, 0x9fb48c4831362a17},
        {"IVF-SQ", written([](MemorySink& s) { tavren::ivf::sq::write_ivfsq_index(sq_index(), s); }),
         join({{4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 20},
               repeat({12}, 10),
               {48},
               kTable4,
               {15, 8, 4, 6},
               {99, 8, 4, 33},
               {3, 8, 4, 1}}),
         489, 0x502478875f6c432a},
        {"IVF-PQ 8-bit with a rotation",
         written([](MemorySink& s) { tavren::ivf::pq::write_ivfpq_index(pq_index(8), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 20},
               {64, 64, 4096},
               kTable4,
               {8, 4, 6, 10},
               {8, 4, 33, 66},
               {8, 4, 1, 2}}),
         4506, 0x78a5230adc01afa5},
        {"IVF-PQ 4-bit with a rotation",
         written([](MemorySink& s) { tavren::ivf::pq::write_ivfpq_index(pq_index(4), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 20}, {64, 64, 256}, kTable4, {8, 4, 6, 5}, {8, 4, 33, 33}, {8, 4, 1, 1}}),
         627, 0x84f68ffb357374b5},
        {"IVF-RQ 1 bit", written([](MemorySink& s) { tavren::ivf::rq::write_ivfrq_index(rq_index(1), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4},
               {80},
               kTable4,
               {8, 4, 4, 6, 40, 40},
               {8, 4, 4, 33, 264, 264},
               {8, 4, 4, 1, 8, 8}}),
         920, 0xdf0a5de254d6f384},
        {"IVF-RQ 4 bits", written([](MemorySink& s) { tavren::ivf::rq::write_ivfrq_index(rq_index(4), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4},
               {80},
               kTable4,
               {8, 4, 4, 6, 160, 100},
               {8, 4, 4, 33, 1056, 660},
               {8, 4, 4, 1, 32, 20}}),
         2324, 0xa5b6d2d5e93a808d},
    };
    // SCOPED_TRACE tags any failure with the case name, since all seven families share the same
    // three checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.calls, c.calls);
        EXPECT_EQ(c.got.size, c.size);
        EXPECT_EQ(c.got.digest, c.digest);
    }
}

// ---- The plan through a toy family -------------------------------------------------

namespace {

// An 8-byte header of two fields.
struct ToyHeader {
    // The encoded record length, which fixes the span size that encode_to accepts.
    static constexpr size_t kBytes = 8;
    uint32_t magic = 0x594F5421;
    uint32_t lists = 0;

    // Lists each field with its byte offset. The record encoder walks these, and record_fields
    // derives its table from them the same way.
    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(0, h.magic);
        visit(4, h.lists);
    }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { tavren::ivf::format::encode_record(*this, bytes); }
};

// Lists of the given row counts, each payload `count` bytes of the list
// number; records every hook call. `lie_*` make a hook write other than it declared.
struct ToyFamily {
    // Row count per list. Zero makes a list empty, which gets no payload hook call.
    std::vector<int32_t> counts;
    uint64_t metadata = 5;
    // Added to every non-empty list's declared payload length, not to what write_payload writes,
    // so it only moves the planned offsets.
    uint64_t payload_extra = 0;  // declared payload length beyond the count (to overflow offsets)
    // When set, write_metadata writes 4 bytes while metadata_bytes still declares 5.
    bool lie_metadata = false;
    // When set, write_payload writes one byte more than the entry's count.
    bool lie_payload = false;
    // Records every hook call with its argument, so tests can check the order in which the plan
    // calls the hooks.
    std::vector<std::string> log;
    ToyHeader head;

    size_t nlist() const { return counts.size(); }
    const ToyHeader& header() const { return head; }
    uint64_t metadata_bytes() const { return metadata; }
    // Declares the list's row count, an ID-byte length of 1 for a non-empty list (0 for an empty
    // one), and the payload length count + payload_extra. The offset table records the ID length,
    // as the check at byte 25 shows.
    iw::ListLengths list_lengths(size_t list) {
        log.push_back("lengths " + std::to_string(list));
        const int32_t n = counts[list];
        return {n, n == 0 ? 0 : 1, n == 0 ? 0 : static_cast<uint64_t>(n) + payload_extra};
    }
    void write_metadata(tavren::base::io::SeekWrite& out) {
        log.push_back("metadata");
        out.write_all(std::vector<uint8_t>(lie_metadata ? 4 : 5, 0xAA));
    }
    void write_payload(tavren::base::io::SeekWrite& out, size_t list, const tavren::ivf::format::OffsetEntry& entry) {
        log.push_back("payload " + std::to_string(list) + " at " + std::to_string(entry.offset));
        // The payload is the entry's count in bytes, each holding the list number, so the bytes
        // show which list went where.
        const size_t n = static_cast<size_t>(entry.count) + (lie_payload ? 1 : 0);
        out.write_all(std::vector<uint8_t>(n, static_cast<uint8_t>(list)));
    }
};

// Builds an offset rule with the toy's own overflow texts. The default maximum offset is unlimited
// and errors include the value, so each test changes only the part it exercises.
iw::OffsetRule rule(iw::OffsetRule::Settled settled, uint64_t max_offset = ~uint64_t{0},
                    util::RangeText text = util::RangeText::WithValue) {
    return {settled, max_offset, text, "toy start overflow", "toy offset overflow"};
}

// BeforeFirstByte settles all offsets before any output. AfterMetadata settles them once the
// header and metadata are written.
constexpr auto kEarly = iw::OffsetRule::Settled::BeforeFirstByte;
constexpr auto kLate = iw::OffsetRule::Settled::AfterMetadata;

}  // namespace

// sort_list orders IDs with ties in their input order and stores them as gaps from the smallest
// ID.
TEST(IvfWriterPlan, SortedListsKeepTiesInOrderAndSkipTheOrderWhenSorted) {
    const std::vector<int64_t> ids{9, -4, 9, 2, -4};
    const iw::SortedList sorted = iw::sort_list(ids);
    // Sorted values are -4, -4, 2, 9, 9. The two -4s keep input order (1 then 4), as do the two 9s
    // (0 then 2).
    EXPECT_EQ(sorted.order, (std::vector<uint32_t>{1, 4, 3, 0, 2}));
    EXPECT_EQ(sorted.rows, 5u);
    EXPECT_EQ(sorted.ids.base, -4);
    // Gaps from base -4 are 0, 0, 6, 7, 0, one byte each.
    EXPECT_EQ(sorted.ids.bytes, (std::vector<uint8_t>{0, 0, 6, 7, 0}));
    const iw::RowOrder order = sorted.row_order();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(order[4], 2u);

    // An already sorted list records no order, and row_order then yields the identity.
    const std::vector<int64_t> in_order{-1, 3, 3, 200};
    const iw::SortedList kept = iw::sort_list(in_order);
    EXPECT_TRUE(kept.order.empty());
    EXPECT_EQ(kept.ids.base, -1);
    // Gaps are 0, 4, 0, 197. The 197 (3 to 200) takes two bytes, so an ID gap's byte length can
    // exceed its row count.
    EXPECT_EQ(kept.ids.bytes, (std::vector<uint8_t>{0, 4, 0, 0xC5, 0x01}));
    const iw::RowOrder identity = kept.row_order();
    ASSERT_EQ(identity.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(identity[i], i);

    // sort_lists gives each list the same result as sort_list. An empty list gets zero rows and no
    // ID bytes.
    const std::vector<std::vector<int64_t>> lists{ids, {}, in_order};
    const std::vector<iw::SortedList> all = iw::sort_lists(lists);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].order, sorted.order);
    EXPECT_EQ(all[1].rows, 0u);
    EXPECT_TRUE(all[1].ids.bytes.empty());
    EXPECT_EQ(all[2].ids.bytes, kept.ids.bytes);
}

// Both settling modes must give identical hook order and bytes for a write that passes all checks.
TEST(IvfWriterPlan, HooksRunInPlanOrderAndOffsetsCountFromTheFirstByte) {
    for (const auto settled : {kEarly, kLate}) {
        SCOPED_TRACE(settled == kEarly ? "before the first byte" : "after the metadata");
        ToyFamily toy;
        toy.counts = {2, 0, 3};
        // The sink starts at 777, yet the offsets below stay relative to the index's first byte.
        MemorySink sink(MemorySink::Options{777, true, std::nullopt});
        iw::write_file(sink, toy, rule(settled));
        // Header 8 + metadata 5 + table 48: list 0 at 61, list 1 (empty) and list 2 at 63.
        EXPECT_EQ(toy.log, (std::vector<std::string>{"lengths 0", "lengths 1", "lengths 2", "metadata",
                                                     "payload 0 at 61", "payload 2 at 63"}));
        // Header fields 4 + 4, metadata 5, three table entries of 8 + 4 + 4, then payloads of 2
        // and 3 bytes. List 1's empty payload makes no call.
        EXPECT_EQ(sink.calls(), (std::vector<size_t>{4, 4, 5, 8, 4, 4, 8, 4, 4, 8, 4, 4, 2, 3}));
        const std::vector<uint8_t>& b = sink.bytes();
        ASSERT_EQ(b.size(), 66u);
        // List 0's entry: offset 61, count 2, ID length 1, at bytes 13, 21 and 25.
        EXPECT_EQ(tavren::base::io::load_le<int64_t>(b, 13), 61);
        EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 21), 2);
        EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 25), 1);
        EXPECT_EQ(tavren::base::io::load_le<int64_t>(b, 29), 63);
        // List 1 is empty, so its count and ID length stay 0, and its offset of 63 equals list 2's
        // offset.
        EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 41), 0);  // an empty list's ID length stays 0
        EXPECT_EQ(tavren::base::io::load_le<int64_t>(b, 45), 63);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 61, b.end()), (std::vector<uint8_t>{0, 0, 2, 2, 2}));
    }
}

// A maximum offset rejects lists past it. The settling mode decides whether any bytes were already
// written when the error is raised.
TEST(IvfWriterPlan, OffsetRefusalsWriteNothingOrComeAfterTheMetadata) {
    struct Case {
        const char* name;
        iw::OffsetRule rule;
        std::string message;
        uint64_t written;
        std::vector<std::string> log;
    };
    // Header 8, metadata 5, table 32: list 1 starts at 47, which a limit of 46 refuses.
    const std::vector<Case> cases = {
        // Each offset is checked before its list's own checks: list 1's never run.
        {"before the first byte", rule(kEarly, 46), "list offset exceeds i64 offset limit: 47", 0, {"lengths 0"}},
        {"before the first byte, the type alone",
         rule(kEarly, 46, util::RangeText::TypeOnly),
         "list offset exceeds i64",
         0,
         {"lengths 0"}},
        // Every list's checks first; the offsets once header and metadata are out.
        {"after the metadata",
         rule(kLate, 46),
         "list offset exceeds i64 offset limit: 47",
         13,
         {"lengths 0", "lengths 1", "metadata"}},
    };
    // Lists of 2 and 1 rows put list 1 at 8 + 5 + 32 = 47, one past the limit of 46.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToyFamily toy;
        toy.counts = {2, 1};
        MemorySink sink;
        tavren::testing::expect_error([&] { iw::write_file(sink, toy, c.rule); }, c.message);
        // The early mode fails with nothing written. The late mode fails after the 8-byte header
        // and 5-byte metadata, 13 bytes.
        EXPECT_EQ(sink.bytes_accepted(), c.written);
        EXPECT_EQ(toy.log, c.log);
    }
}

// The two overflow checks each raise the message the family passes in its rule.
TEST(IvfWriterPlan, OffsetOverflowsUseTheFamilysTexts) {
    // The first payload's offset past u64 (reachable only before the metadata is out).
    ToyFamily start;
    start.counts = {1};
    // 8 + (max − 20) + 16 wraps past u64 by 4, so the error comes before any call reaches the
    // sink.
    start.metadata = ~uint64_t{0} - 20;  // header 8 + this + table 16
    MemorySink a;
    tavren::testing::expect_error([&] { iw::write_file(a, start, rule(kEarly)); }, "toy start overflow");
    EXPECT_TRUE(a.calls().empty());

    // A payload whose end passes u64 while its start is a valid offset.
    for (const auto settled : {kEarly, kLate}) {
        ToyFamily offsets;
        offsets.counts = {1, 1};
        // List 0 starts at 45 and declares max − 4 bytes, so list 1's offset would wrap. The early
        // mode fails before writing anything; the late mode fails after the header and metadata.
        offsets.payload_extra = ~uint64_t{0} - 5;
        MemorySink b;
        tavren::testing::expect_error([&] { iw::write_file(b, offsets, rule(settled)); }, "toy offset overflow");
        EXPECT_EQ(b.bytes_accepted(), settled == kEarly ? 0u : 13u);
    }
}

// A hook that writes a length other than the one it declared raises an assertion, whose text names
// the section, the list, and both lengths.
TEST(IvfWriterPlan, AHookThatWritesOtherThanItDeclaredIsAnAssertion) {
    ToyFamily metadata;
    metadata.counts = {1};
    metadata.lie_metadata = true;
    MemorySink a;
    EXPECT_EQ(tavren::testing::assertion_text([&] { iw::write_file(a, metadata, rule(kEarly)); }),
              "IVF writer metadata of 4 bytes where 5 were planned");

    ToyFamily payload;
    // List 0 is empty and has no payload call, so the failure names list 1, writing 3 bytes
    // instead of 2.
    payload.counts = {0, 2};
    payload.lie_payload = true;
    MemorySink b;
    EXPECT_EQ(tavren::testing::assertion_text([&] { iw::write_file(b, payload, rule(kLate)); }),
              "IVF writer payload of list 1: 3 bytes where 2 were planned");
}

// write_fields sends each record field as its own call, in field order, little-endian.
TEST(IvfWriterPlan, RecordsGoOutOneCallPerField) {
    MemorySink sink;
    iw::write_fields(sink, tavren::ivf::format::OffsetEntry{-3, 7, 9});
    iw::write_fields(sink, tavren::ivf::format::IdBlockHeader{5, 6});
    // OffsetEntry is offset (8), count (4) and ID length (4). IdBlockHeader is 8 then 4.
    EXPECT_EQ(sink.calls(), (std::vector<size_t>{8, 4, 4, 8, 4}));
    const std::vector<uint8_t>& b = sink.bytes();
    EXPECT_EQ(tavren::base::io::load_le<int64_t>(b, 0), -3);
    EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 8), 7);
    EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 12), 9);
    EXPECT_EQ(tavren::base::io::load_le<int64_t>(b, 16), 5);
    EXPECT_EQ(tavren::base::io::load_le<int32_t>(b, 24), 6);
    // record_fields is usable at compile time. Its positions and sizes match the bytes written
    // above, so decode_from reads back what write_fields wrote.
    constexpr auto fields = tavren::ivf::format::record_fields<tavren::ivf::format::OffsetEntry>();
    static_assert(fields.size() == 3 && fields[1].at == 8 && fields[2].size == 4);
    const auto back = tavren::ivf::format::OffsetEntry::decode_from(std::span<const uint8_t, 16>(b.data(), 16));
    EXPECT_EQ(back.offset, -3);
    EXPECT_EQ(back.id_bytes_len, 9);
}
