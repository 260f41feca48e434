// The DiskANN adjacency codecs: one node's neighbour list (raw or
// varint-delta, whichever is shorter), the page plan and the writers of the
// adjacency index and pages, and their decoders and validators.
#include "diskann/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "base/numeric.hpp"
#include "base/value_limits.hpp"
#include "diskann/format_alloc.hpp"

namespace tavren::diskann::format {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

// ---- Adjacency lists ----------------------------------------------------------------------

namespace {

// Counts the 7-bit groups that `append_varint` emits for `value`. For example, 200 is at least 2^7
// but below 2^14, so it takes 2 bytes; any value of 2^28 or more takes 5.
constexpr uint64_t varint_size(uint32_t value) noexcept {
    return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
}

// Emits the low 7 bits first and sets the high bit on every byte except the last. For example, 300
// becomes 0xAC then 0x02. `decode_adjacency_list` reads this little-endian group order back.
void append_varint(uint32_t value, std::vector<uint8_t>& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// The varint-delta size of ascending neighbours (the first relative to 0).
uint64_t varint_delta_size(std::span<const uint32_t> neighbors) noexcept {
    // The caller passes an ascending list, so after the first element every `id - previous` is a
    // positive gap. The first element is measured as its full value, because `previous` starts at
    // 0.
    uint64_t size = 0;
    uint32_t previous = 0;
    for (uint32_t id : neighbors) {
        size += varint_size(id - previous);
        previous = id;
    }
    return size;
}

// Raw storage is 4 bytes per neighbour, and it is chosen whenever varint-delta is not strictly
// shorter, so ties go to raw. An empty list is never raw. For degree 3, a varint sum of 12 picks
// raw and a sum of 11 picks varint. The page validator applies this same rule, so each list has
// exactly one accepted encoding.
bool minimal_is_raw(uint64_t varint_size_sum, uint64_t degree) noexcept {
    return degree > 0 && varint_size_sum >= 4 * degree;
}

}  // namespace

// Rejecting equal or descending neighbours keeps every delta after the first at least 1 and
// prevents unsigned wrap in `varint_delta_size`. For example, [5, 200, 70000] gives deltas 5, 195
// and 69800. These take 1+2+3 = 6 bytes, which is below 12, so the result is varint with size 6.
ListPlan plan_adjacency_list(std::span<const uint32_t> neighbors) {
    for (size_t k = 1; k < neighbors.size(); ++k) {
        if (neighbors[k] <= neighbors[k - 1]) invalid_input("DiskANN adjacency neighbors must be strictly increasing");
    }
    const uint64_t varint = varint_delta_size(neighbors);
    const bool raw = minimal_is_raw(varint, neighbors.size());
    return {raw, raw ? 4 * uint64_t{neighbors.size()} : varint};
}

// Appends to `out` without clearing it, so the caller clears or positions the buffer first. The
// `raw` flag must come from `plan_adjacency_list` for the same neighbours.
void encode_adjacency_list(std::span<const uint32_t> neighbors, bool raw, std::vector<uint8_t>& out) {
    if (raw) {
        const size_t at = out.size();
        out.resize(at + 4 * neighbors.size());
        // The guard skips `memcpy` for an empty span, whose data pointer may be null.
        if (!neighbors.empty()) std::memcpy(out.data() + at, neighbors.data(), neighbors.size_bytes());
        return;
    }
    uint32_t previous = 0;
    for (uint32_t id : neighbors) {
        append_varint(id - previous, out);
        previous = id;
    }
}

// Returns the number of bytes consumed, so callers can check where the next record must start.
// `out` is cleared first and then refilled with exactly `degree` ids.
size_t decode_adjacency_list(std::span<const uint8_t> bytes, uint32_t degree, bool raw, std::vector<uint32_t>& out) {
    out.clear();
    if (out.capacity() < degree) {
        try {
            // Growth is at least double the current capacity, so a buffer reused across many lists
            // reallocates rarely. `degree` comes from file data, so an allocation failure is
            // reported as invalid data.
            out.reserve(std::max<size_t>({2 * out.capacity(), degree, 4}));
        } catch (const std::bad_alloc&) {
            invalid_data("DiskANN adjacency decode allocation failed");
        } catch (const std::length_error&) {
            invalid_data("DiskANN adjacency decode allocation failed");
        }
    }
    if (raw) {
        // Multiplying `degree` by 4 is checked so that a huge degree cannot wrap the required
        // length before the truncation test.
        const auto need = checked_mul(degree, 4);
        if (!need) invalid_data("DiskANN raw adjacency size overflows usize");
        if (bytes.size() < *need) invalid_data("DiskANN raw adjacency list is truncated");
        for (uint32_t k = 0; k < degree; ++k) out.push_back(base::io::load_le<uint32_t>(bytes, 4 * size_t{k}));
        return static_cast<size_t>(*need);
    }
    size_t at = 0;
    uint64_t previous = 0;
    for (uint32_t k = 0; k < degree; ++k) {
        uint64_t value = 0;
        // Reads one varint group by group. After four groups 28 bits are filled, so the fifth byte
        // may carry only 4 more bits.
        for (unsigned b = 0;; ++b) {
            if (at >= bytes.size()) invalid_data("DiskANN adjacency varint is truncated");
            const uint8_t byte = bytes[at++];
            // On the fifth byte, any value above 15 either sets the continuation bit or exceeds 32
            // bits, and both are refused.
            if (b == 4 && byte > 15) invalid_data("DiskANN adjacency varint exceeds u32");
            value |= uint64_t{byte & 0x7Fu} << (7 * b);
            if ((byte & 0x80) == 0) {
                // A zero final byte after earlier groups would be a padded encoding. Refusing it
                // keeps each value's byte length equal to what `varint_size` predicts.
                if (b > 0 && byte == 0) invalid_data("DiskANN adjacency varint is not canonical");
                break;
            }
        }
        // `previous` and `value` are 64-bit, so the sum cannot wrap, and the 32-bit range is
        // enforced explicitly. Zero deltas pass here, and strict ordering is checked later by the
        // page validator.
        const uint64_t id = previous + value;
        if (id > kU32Max) invalid_data("DiskANN adjacency delta overflows u32");
        out.push_back(static_cast<uint32_t>(id));
        previous = id;
    }
    return at;
}

// ---- Page planning and the writers of sections 4 and 5 --------------------------------------

PagePlan plan_adjacency_pages(const GraphView& graph, uint64_t vector_bytes) {
    // Packs records greedily in node order. Each record is the node's raw vector followed by its
    // list, and a record that does not fit in the current page starts the next one.
    PagePlan plan;
    try_resize(plan.locators, graph.node_count, ErrorKind::InvalidInput, "DiskANN adjacency locator allocation failed");
    uint64_t used = 0;
    uint64_t page = 0;
    for (uint64_t i = 0; i < graph.node_count; ++i) {
        const std::span<const uint32_t> neighbors = graph.neighbors(i);
        const ListPlan list = plan_adjacency_list(neighbors);
        const auto record = checked_add(vector_bytes, list.size);
        if (!record) invalid_input("DiskANN interleaved record size overflows usize");
        // A single record larger than a page could never be placed, so it is refused outright.
        if (*record > kPageBytes) invalid_input("DiskANN vector and adjacency list do not fit in a logical page");
        // For example, with 512 vector bytes and a 20-byte list, a 532-byte record that meets only
        // 100 free bytes moves to the next page, where its list offset becomes 512.
        if (used + *record > kPageBytes) {
            if (page == kU32Max) invalid_input("DiskANN adjacency page count exceeds u32");
            ++page;
            used = 0;
        }
        // The locator points at the list, not the vector. Its offset is therefore always at least
        // `vector_bytes`, and the vector sits just before it.
        const uint64_t offset = used + vector_bytes;
        if (offset > std::numeric_limits<uint16_t>::max()) invalid_input("DiskANN adjacency byte offset exceeds u16");
        // The metadata word packs the degree under `kLocatorDegreeMask` and the encoding flag as
        // `kLocatorRawBit`.
        if (neighbors.size() > kLocatorDegreeMask) invalid_input("DiskANN adjacency degree exceeds locator capacity");
        plan.locators[i] = {static_cast<uint32_t>(page), static_cast<uint16_t>(offset),
                            static_cast<uint16_t>((list.raw ? kLocatorRawBit : 0) | neighbors.size())};
        used += *record;
    }
    // Even a graph with no nodes reports one page, because `page` starts at 0.
    plan.page_count = page + 1;
    return plan;
}

// Writes three arrays back to back. First comes one block base per `kNodesPerBlock` nodes, taken
// from the block's first node. Next is one 16-bit offset per node relative to its block base. Last
// is one metadata word per node. `decode_adjacency_index` reads them at offsets 0, 8*blocks and
// 8*blocks + 2*n.
void write_adjacency_index(std::span<const AdjacencyLocator> locators, ChunkedSectionWriter& sink) {
    const uint64_t n = locators.size();
    for (uint64_t b = 0; b < div_ceil(n, kNodesPerBlock); ++b) {
        sink.write_le(locators[b * kNodesPerBlock].position());
    }
    for (uint64_t i = 0; i < n; ++i) {
        // Positions grow with node order because pages fill sequentially, so each node sits at or
        // after its block's first node. For example, a node 300 bytes past its block base writes
        // 300. A gap beyond 16 bits is refused.
        const uint64_t block = locators[i / kNodesPerBlock * kNodesPerBlock].position();
        const uint64_t position = locators[i].position();
        if (position < block || position - block > std::numeric_limits<uint16_t>::max()) {
            invalid_input("DiskANN adjacency locator exceeds its block offset range");
        }
        sink.write_le(static_cast<uint16_t>(position - block));
    }
    for (const AdjacencyLocator& locator : locators) sink.write_le(locator.metadata);
}

void write_adjacency_pages(const GraphView& graph, const PagePlan& plan, uint64_t vector_bytes,
                           options::diskann_limits::RawVectorEncoding encoding, ChunkedSectionWriter& sink) {
    TD_ASSERT(plan.locators.size() == graph.node_count, "DiskANN page plan does not match the graph");
    // The page buffer is zeroed before each use, so unused tails are zero, as
    // `validate_adjacency_page_payload` demands.
    std::array<uint8_t, kPageBytes> page{};
    uint64_t current = 0;
    std::vector<uint8_t> list;
    std::vector<uint8_t> record;
    auto flush_page = [&] {
        sink.write_bytes(page);
        page.fill(0);
        ++current;
    };
    for (uint64_t i = 0; i < graph.node_count; ++i) {
        const AdjacencyLocator& locator = plan.locators[i];
        while (current < locator.page) flush_page();
        const std::span<const uint32_t> neighbors = graph.neighbors(i);
        // The list encoding is re-planned from the graph and compared against the locator, so a
        // graph that changed since planning is refused instead of being written with mismatched
        // metadata.
        const ListPlan planned = plan_adjacency_list(neighbors);
        list.clear();
        try {
            encode_adjacency_list(neighbors, planned.raw, list);
        } catch (const std::bad_alloc&) {
            invalid_input("DiskANN adjacency allocation failed");
        }
        if (planned.raw != locator.raw()) invalid_input("DiskANN adjacency encoding changed after layout planning");
        if (vector_bytes > 0) {
            encode_raw_vector(graph.vector(i), encoding, record);
            // The vector occupies the `vector_bytes` directly before the list offset, mirroring
            // the layout from `plan_adjacency_pages`.
            if (locator.offset < vector_bytes) invalid_input("DiskANN interleaved vector offset underflows");
            if (record.size() != vector_bytes)
                invalid_input("DiskANN interleaved vector does not match its record size");
            std::memcpy(page.data() + locator.offset - vector_bytes, record.data(), record.size());
        }
        // Before copying, the list's end is checked against the page size, so the write stays
        // inside the page buffer.
        if (locator.offset + list.size() > kPageBytes) invalid_input("DiskANN adjacency list crosses a logical page");
        if (!list.empty()) std::memcpy(page.data() + locator.offset, list.data(), list.size());
    }
    while (current + 1 < plan.page_count) flush_page();
    // The final flush emits the last page, so exactly `plan.page_count` pages are written in
    // total.
    flush_page();
}

// ---- Reading sections 4 and 5 ----------------------------------------------------------------

uint64_t adjacency_page_count(const DiskAnnHeader& header) {
    // The page section must hold whole pages; a partial trailing page is refused.
    const uint64_t length = header.sections[kSectionAdjacencyPages].length;
    if (length % kPageBytes != 0) invalid_data("DiskANN adjacency section is not page-aligned");
    return length / kPageBytes;
}

namespace {

// A node's absolute byte position in the page section is its block base plus its relative offset.
// The function returns nullopt instead of throwing when an array is too short, the sum overflows,
// or the result reaches `kPositionLimit`, so it can be used on unvalidated indexes.
std::optional<uint64_t> list_position(const AdjacencyIndex& index, uint64_t node) noexcept {
    if (node >= index.relative_offsets.size() || node >= index.metadata.size() ||
        node / kNodesPerBlock >= index.block_offsets.size()) {
        return std::nullopt;
    }
    const auto position = checked_add(index.block_offsets[node / kNodesPerBlock], index.relative_offsets[node]);
    if (!position || *position >= kPositionLimit) return std::nullopt;
    return position;
}

}  // namespace

std::optional<AdjacencyLocator> AdjacencyIndex::locator(uint64_t node) const noexcept {
    const auto position = list_position(*this, node);
    if (!position) return std::nullopt;
    // Splits the absolute position by `kPageBytes` into a page number and an in-page offset to the
    // list.
    return AdjacencyLocator{static_cast<uint32_t>(*position / kPageBytes),
                            static_cast<uint16_t>(*position % kPageBytes), metadata[node]};
}

AdjacencyIndex decode_adjacency_index(std::span<const uint8_t> bytes, const DiskAnnHeader& header) {
    const uint64_t n = header.vector_count;
    std::optional<uint64_t> expected;
    try {
        // Errors from the length helper are swallowed, so an unrepresentable count leaves
        // `expected` empty and falls through to the invalid-length refusal below.
        expected = adjacency_index_serialized_len(n);
    } catch (const Error&) {
    }
    if (!expected || *expected != header.sections[kSectionAdjacencyIndex].length) {
        invalid_data("DiskANN adjacency index has an invalid byte length");
    }
    // The payload span must match the header exactly before any copy, which bounds every `memcpy`
    // below.
    if (bytes.size() != *expected) invalid_data("DiskANN adjacency index payload is truncated");
    // Every array below is smaller than `bytes`.
    const uint64_t blocks = div_ceil(n, kNodesPerBlock);
    AdjacencyIndex index;
    try_resize(index.block_offsets, blocks, ErrorKind::InvalidData, "DiskANN adjacency block-offset allocation failed");
    try_resize(index.relative_offsets, n, ErrorKind::InvalidData,
               "DiskANN adjacency relative-offset allocation failed");
    try_resize(index.metadata, n, ErrorKind::InvalidData, "DiskANN adjacency metadata allocation failed");
    const uint8_t* p = bytes.data();
    if (blocks != 0) std::memcpy(index.block_offsets.data(), p, 8 * blocks);
    if (n != 0) {
        std::memcpy(index.relative_offsets.data(), p + 8 * blocks, 2 * n);
        std::memcpy(index.metadata.data(), p + 8 * blocks + 2 * n, 2 * n);
    }
    // The decoded index is returned only after the structural checks pass, so later callers such
    // as the page validator may rely on its ordering.
    validate_adjacency_index(header, index);
    return index;
}

void validate_adjacency_index(const DiskAnnHeader& header, const AdjacencyIndex& index) {
    const uint64_t n = header.vector_count;
    if (index.relative_offsets.size() != n || index.metadata.size() != n ||
        index.block_offsets.size() != div_ceil(n, kNodesPerBlock)) {
        invalid_data("DiskANN adjacency index has an invalid locator count");
    }
    const uint64_t pages_length = header.sections[kSectionAdjacencyPages].length;
    // The page section length is kept below `kPositionLimit`, so any position inside it also fits.
    if (pages_length >= kPositionLimit) invalid_data("DiskANN adjacency page count exceeds u32");
    const uint64_t page_count = pages_length / kPageBytes;
    const uint64_t v = header.interleaved_vector_bytes();
    const uint64_t max_degree = header.max_degree;

    uint64_t previous_page = 0, previous_offset = 0, previous_degree = 0;
    bool previous_raw = false;
    for (uint64_t i = 0; i < n; ++i) {
        // The first node of each block must have relative offset 0, which makes the block base
        // equal that node's position.
        if (i % kNodesPerBlock == 0 && index.relative_offsets[i] != 0) {
            invalid_data("DiskANN adjacency locator block must start at relative offset zero");
        }
        const auto position = list_position(index, i);
        if (!position) invalid_data("DiskANN adjacency locator offset is invalid");
        const uint64_t page = *position / kPageBytes;
        const uint64_t offset = *position % kPageBytes;
        const uint64_t degree = index.metadata[i] & kLocatorDegreeMask;
        const bool raw = (index.metadata[i] & kLocatorRawBit) != 0;
        if (page >= page_count) invalid_data("DiskANN adjacency locator page is out of range");
        if (i == 0) {
            if (page != 0) invalid_data("DiskANN adjacency locator must start on page zero");
        } else if (page != previous_page && page != previous_page + 1) {
            invalid_data("DiskANN adjacency locator pages are not monotonic");
        }
        if (degree > max_degree) invalid_data("DiskANN adjacency degree exceeds maximum");
        if (offset < v) invalid_data("DiskANN adjacency locator offset exceeds its page");
        // Only raw lists have a known size here; varint lengths are checked when the page itself
        // is decoded.
        if (raw && offset + 4 * degree > kPageBytes) invalid_data("DiskANN adjacency locator crosses a page");
        if (i == 0) {
            if (offset != v) invalid_data("DiskANN adjacency index has an invalid first record offset");
        } else if (page == previous_page) {
            // After a raw list, the next record's list must begin exactly after it plus one
            // vector. For example, offset 64, degree 10 and v 32 require 136.
            if (previous_raw) {
                if (offset != previous_offset + 4 * previous_degree + v) {
                    invalid_data("DiskANN adjacency locator ranges must be contiguous");
                }
            } else if (offset < previous_offset + v + (previous_degree > 0 ? 1 : 0)) {
                invalid_data("DiskANN adjacency locator ranges overlap");
            }
        } else if (offset != v) {
            invalid_data("DiskANN adjacency page has an invalid first record offset");
        }
        previous_page = page;
        previous_offset = offset;
        previous_degree = degree;
        previous_raw = raw;
    }
    // The last node must land on the last page, so trailing empty pages are refused, and an index
    // with no nodes never validates.
    if (n == 0 || previous_page != page_count - 1) invalid_data("DiskANN adjacency pages are not fully indexed");
}

// Checks one page against an index that has already passed `validate_adjacency_index`. It finds
// the page's nodes, walks their records from offset 0, checks each vector and decoded list, and
// requires zeros after the last record.
void validate_adjacency_page_payload(const DiskAnnHeader& header, const AdjacencyIndex& index, uint64_t page,
                                     std::span<const uint8_t> bytes) {
    if (bytes.size() != kPageBytes) invalid_data("DiskANN adjacency page is truncated");
    const uint64_t nodes = index.relative_offsets.size();
    auto page_of = [&](uint64_t node) {
        const auto position = list_position(index, node);
        TD_ASSERT(position.has_value(), "validated DiskANN adjacency index");
        return *position / kPageBytes;
    };
    // Pages never decrease in node order in a validated index.
    auto first_at_least = [&](uint64_t target) {
        // Binary search for the first node on or after `target`; this relies on pages never
        // decreasing in node order.
        uint64_t lo = 0, hi = nodes;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (page_of(mid) < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    const uint64_t first = first_at_least(page);
    // When `page` is the largest u64, `page + 1` would wrap, so the range runs to the last node
    // instead.
    const uint64_t last = page == std::numeric_limits<uint64_t>::max() ? nodes : first_at_least(page + 1);
    // Every page must hold at least one node; an empty page has no place in a validated layout.
    if (first >= last) invalid_data("DiskANN adjacency page has no indexed nodes");

    const uint64_t v = header.interleaved_vector_bytes();
    const uint64_t n = header.vector_count;
    const auto encoding = static_cast<options::diskann_limits::RawVectorEncoding>(header.raw_vector_encoding);
    std::vector<uint32_t> list;
    uint64_t expected = 0;
    for (uint64_t i = first; i < last; ++i) {
        const auto locator = index.locator(i);
        if (!locator) invalid_data("DiskANN adjacency index is truncated");
        const uint64_t o = locator->offset;
        if (o < v) invalid_data("DiskANN interleaved vector offset underflows");
        // `expected` is the end of the previous list, or 0 for the page's first record, so records
        // must tile the page from its start.
        if (o - v != expected) invalid_data("DiskANN adjacency page records must be contiguous");
        if (v > 0) {
            // f16 holds nothing beyond the stored limit; an f32 value beyond
            // it would overflow a rerank distance. f32 records take one scan:
            // every non-finite value is beyond the limit too, and keeps its
            // own message.
            const std::span<const uint8_t> record = bytes.subspan(o - v, v);
            const bool f32 = encoding == options::diskann_limits::RawVectorEncoding::F32;
            // The range scan runs only for f32. The finiteness scan then runs for other encodings,
            // or for f32 once a component has been reported, so a non-finite value gets the
            // non-finite message ahead of the range message.
            const std::optional<size_t> at = f32 ? raw_vector_record_out_of_range(record) : std::nullopt;
            if ((!f32 || at) && !raw_vector_record_is_finite(record, encoding)) {
                invalid_data("DiskANN interleaved raw vector contains a non-finite or malformed component");
            }
            // The message names the node, the component index and the refusal text built from the
            // offending value and the stored limit.
            if (at) {
                invalid_data("DiskANN interleaved raw vector of node {} holds out-of-range value at component {}: {}",
                             i, *at,
                             base::value_limits::stored_refusal(
                                 base::io::load_le<float>(record, 4 * *at),
                                 std::bit_cast<float>(base::value_limits::stored_limit_bits(v / 4))));
            }
        }
        // Decoding runs over the rest of the page only, so a list running past the page end is
        // reported as truncated.
        const size_t consumed = decode_adjacency_list(bytes.subspan(o), locator->degree(), locator->raw(), list);
        const uint64_t end = o + consumed;  // both below 2^13
        if (i + 1 < last) {
            const auto next = index.locator(i + 1);
            if (!next) invalid_data("DiskANN adjacency index is truncated");
            // The next node's list must start one vector after this list ends, which fixes the
            // exact varint lengths that the index alone could not.
            if (next->offset != end + v) invalid_data("DiskANN adjacency locator ranges must be contiguous");
        }
        for (size_t k = 0; k < list.size(); ++k) {
            if (list[k] >= n) invalid_data("DiskANN adjacency neighbor is out of range");
            if (list[k] == i) invalid_data("DiskANN adjacency contains a self edge");
            if (k > 0 && list[k] <= list[k - 1])
                invalid_data("DiskANN adjacency neighbors must be strictly increasing");
        }
        // The encoding is recomputed from the decoded list with the writer's rule, so any list
        // stored in the non-minimal form is refused.
        if (locator->raw() != minimal_is_raw(varint_delta_size(list), list.size())) {
            invalid_data("DiskANN adjacency list does not use its minimal encoding");
        }
        expected = end;
    }
    // Bytes after the last record must all be zero, matching the zero-filled pages that
    // `write_adjacency_pages` emits.
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(expected), bytes.end(),
                    [](uint8_t b) { return b != 0; })) {
        invalid_data("DiskANN adjacency page tail must be zero");
    }
}

}  // namespace tavren::diskann::format
