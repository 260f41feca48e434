// The DiskANN file's codecs apart from the adjacency ones: the section
// lengths, the 256-byte header, the chunked section writer and the PQ
// codebook, row-ID, row-ID-order and raw-vector sections (the adjacency
// index and pages are in format_adjacency.cpp).
#include "diskann/format.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <tuple>

#include "base/numeric.hpp"
#include "base/value_limits.hpp"
#include "diskann/format_alloc.hpp"
#include "kernels/distance.hpp"

namespace tavren::diskann::format {
namespace {

// Row-ID deltas and narrowing checks compare against these bounds in u64 arithmetic.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The highest metric code the header accepts: codes 0, 1 and 2 are valid.
constexpr uint32_t kMaxMetric = 2;

template <class T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));  // little-endian host (x86-64)
}

// The message is passed as a format argument, so braces in it are printed as they stand.
uint32_t narrow_u32(uint64_t value, std::string_view message) {
    if (value > kU32Max) invalid_input("{}", message);
    return static_cast<uint32_t>(value);
}

uint64_t section_end(uint64_t offset, uint64_t length) {
    auto end = checked_add(offset, length);
    if (!end) invalid_input("DiskANN section end overflows u64");
    return *end;
}

// Rounds up to the next multiple of kPageBytes; a multiple, including 0, stays unchanged, and
// values within kPageBytes - 1 of 2^64 fail instead of wrapping.
uint64_t align_up(uint64_t value) {
    auto padded = checked_add(value, kPageBytes - 1);
    if (!padded) invalid_input("DiskANN section alignment overflows u64");
    return *padded / kPageBytes * kPageBytes;
}

uint64_t checked_mul_u64(std::string_view name, uint64_t a, uint64_t b) {
    auto product = checked_mul(a, b);
    if (!product) invalid_input("DiskANN {} length overflows u64", name);
    return *product;
}

uint64_t record_bytes_for(uint64_t dimension, options::diskann_limits::RawVectorEncoding encoding) {
    // F32 stores 4 bytes per value and the other encoding 2; the product is left unchecked here
    // and is narrowed to u32 by the caller.
    return dimension * (encoding == options::diskann_limits::RawVectorEncoding::F32 ? 4 : 2);
}

}  // namespace

// ---- Length functions --------------------------------------------------------------

uint64_t diskann_pq_ksub(uint64_t pq_bits) {
    // Rejects every width but 4 and 8 before deriving the codebook size, so the 4-bit and 8-bit
    // code layouts are the only ones that reach the other length functions.
    if (pq_bits != 4 && pq_bits != 8) invalid_input("DiskANN pq.bits must be 4 or 8");
    return saturating_code_count(pq_bits);
}

uint64_t diskann_pq_code_size(uint64_t pq_m, uint64_t pq_bits) {
    // Two 4-bit codes share a byte, so m = 7 takes 7 - 3 = 4 bytes, and for odd m the last high
    // nibble is unused.
    if (pq_bits == 4) return pq_m - pq_m / 2;
    if (pq_bits == 8) return pq_m;
    invalid_input("DiskANN pq.bits must be 4 or 8");
}

// Eight u32 header words plus m + 1 u32 offsets give 36 + 4m bytes, then 4 bytes per centroid
// value; d = 128, m = 16 and ksub = 256 give 36 + 64 + 131072 = 131172.
uint64_t pq_codebook_serialized_len(uint64_t dimension, uint64_t pq_m, uint64_t ksub) {
    auto values = checked_mul(dimension, ksub);
    // Capping the value count below 2^62 keeps the ×4 byte count below 2^64.
    if (!values || *values > kPow62 - 1) invalid_input("DiskANN PQ centroid size overflows usize");
    auto offsets = checked_mul(pq_m, 4);
    std::optional<uint64_t> total = offsets ? checked_add(36, *offsets) : std::nullopt;
    if (total) total = checked_add(*total, *values * 4);
    if (!total) invalid_input("DiskANN PQ codebook size overflows usize");
    return *total;
}

uint64_t adjacency_index_serialized_len(uint64_t vector_count) {
    if (vector_count > kPow62 - 1) invalid_input("DiskANN adjacency locator size overflows usize");
    // Eight bytes per block of kNodesPerBlock nodes plus four per node; the 2^62 cap keeps both
    // terms from wrapping.
    auto total = checked_add(8 * div_ceil(vector_count, kNodesPerBlock), 4 * vector_count);
    if (!total) invalid_input("DiskANN adjacency index size overflows usize");
    return *total;
}

// ---- Header ------------------------------------------------------------------------

DiskAnnHeader DiskAnnHeader::for_layout_with_adjacency_pages_and_pq_bits(
    uint64_t dimension, uint64_t vector_count, uint32_t entry_node, uint64_t pq_m, uint64_t pq_bits, uint32_t metric,
    const options::diskann_limits::DiskAnnBuildConfig& config, uint64_t row_id_section_length,
    uint64_t adjacency_page_count) {
    // Any non-zero layout code is the interleaved layout, for the limits too.
    options::diskann_limits::DiskAnnBuildConfig limits = config;
    // The limits are checked with the layout normalised to one of the two known values, so an
    // unknown code is validated as interleaved.
    const bool interleaved = config.storage_layout != options::diskann_limits::StorageLayout::Compact;
    limits.storage_layout = interleaved ? options::diskann_limits::StorageLayout::Interleaved
                                        : options::diskann_limits::StorageLayout::Compact;
    options::diskann_limits::validate_diskann_format_configuration(dimension, pq_m, pq_bits, limits);
    // The decoder opens metrics 0..2 and encodings 1 and 2 only; a header with
    // anything else would be written successfully and never open again.
    if (metric > kMaxMetric) invalid_input("unsupported DiskANN metric {}", metric);
    const auto encoding_code = static_cast<uint32_t>(config.raw_vector_encoding);
    if (encoding_code != 1 && encoding_code != 2) {
        invalid_input("unsupported DiskANN raw-vector encoding {}", encoding_code);
    }
    // Nodes are addressed as u32 elsewhere, so the count must fit.
    if (vector_count == 0 || vector_count > kU32Max) {
        invalid_input("DiskANN vector count must be between 1 and u32::MAX");
    }
    if (entry_node >= vector_count) invalid_input("DiskANN entry node is out of range");
    // The adjacency section's length is this count times kPageBytes, and the header stores the
    // count as u32.
    if (adjacency_page_count == 0 || adjacency_page_count > kU32Max) {
        invalid_input("DiskANN adjacency page count must be between 1 and u32::MAX");
    }
    // n <= u32::MAX here, so 8n + 32 cannot overflow.
    if (row_id_section_length < kRowIdHeaderBytes || row_id_section_length > 8 * vector_count + kRowIdHeaderBytes) {
        invalid_input("invalid DiskANN row-ID section length");
    }
    // Both values also reject a pq_bits other than 4 or 8.
    const uint64_t ksub = diskann_pq_ksub(pq_bits);
    const uint64_t code_size = diskann_pq_code_size(pq_m, pq_bits);

    DiskAnnHeader h;
    // Every field narrowed here is stored as u32 in the header, so an oversized input fails now
    // instead of being truncated on write.
    h.dimension = narrow_u32(dimension, "DiskANN dimension exceeds u32");
    h.pq_m = narrow_u32(pq_m, "DiskANN pq.m exceeds u32");
    h.pq_bits = narrow_u32(pq_bits, "DiskANN pq.bits exceeds u32");
    h.max_degree = narrow_u32(config.max_degree, "DiskANN maximum degree exceeds u32");
    h.build_search_list_size = narrow_u32(config.build_search_list_size, "DiskANN build search-list size exceeds u32");
    h.record_bytes =
        narrow_u32(record_bytes_for(dimension, config.raw_vector_encoding), "DiskANN vector record size overflows u32");

    DiskAnnSections& s = h.sections;
    // Sections follow each other without gaps from kFirstSectionOffset in index order, so each
    // offset is the previous section's end; the decoder recomputes this chain and demands an exact
    // match.
    s[kSectionCodebook] = {kFirstSectionOffset, pq_codebook_serialized_len(dimension, pq_m, ksub)};
    s[kSectionRowIds] = {section_end(s[0].offset, s[0].length), row_id_section_length};
    s[kSectionPqCodes] = {section_end(s[1].offset, s[1].length), checked_mul_u64("PQ codes", vector_count, code_size)};
    s[kSectionRowIdOrder] = {section_end(s[2].offset, s[2].length), checked_mul_u64("row-ID order", vector_count, 4)};
    s[kSectionAdjacencyIndex] = {section_end(s[3].offset, s[3].length), adjacency_index_serialized_len(vector_count)};
    // Only the adjacency pages are aligned up to a page boundary, which may leave a gap before
    // them.
    s[kSectionAdjacencyPages] = {align_up(section_end(s[4].offset, s[4].length)),
                                 checked_mul_u64("adjacency pages", adjacency_page_count, kPageBytes)};
    s[kSectionRawVectors] = {section_end(s[5].offset, s[5].length),
                             interleaved ? 0 : checked_mul_u64("raw vector", vector_count, h.record_bytes)};
    // The file ends exactly at the last section's end.
    h.file_length = section_end(s[6].offset, s[6].length);

    h.vector_count = vector_count;
    h.build_seed = config.seed;
    h.flags = interleaved ? kFlagsInterleaved : kFlagsCompact;
    h.metric = metric;
    h.entry_node = entry_node;
    h.alpha = config.alpha;
    h.page_size = static_cast<uint32_t>(kPageBytes);
    h.fixed_word_68 = kFixedWord68;
    h.fixed_word_72 = kFixedWord72;
    h.raw_vector_encoding = encoding_code;
    return h;
}

void DiskAnnHeader::encode_to(std::span<uint8_t, kHeaderBytes> bytes) const {
    uint8_t* p = bytes.data();
    // Zeroing first leaves the reserved bytes and every unwritten gap at zero, which decode
    // requires.
    std::memset(p, 0, kHeaderBytes);
    store(p + kMagicAt, kMagic);
    store(p + kVersionAt, kVersion);
    store(p + kHeaderSizeAt, static_cast<uint32_t>(kHeaderBytes));
    store(p + kFlagsAt, flags);
    store(p + kDimensionAt, dimension);
    store(p + kMetricAt, metric);
    store(p + kVectorCountAt, vector_count);
    store(p + kEntryNodeAt, entry_node);
    store(p + kMaxDegreeAt, max_degree);
    store(p + kBuildSearchListSizeAt, build_search_list_size);
    store(p + kAlphaAt, alpha);
    store(p + kBuildSeedAt, build_seed);
    store(p + kPqMAt, pq_m);
    store(p + kPqBitsAt, pq_bits);
    store(p + kPageSizeAt, page_size);
    store(p + kFixedWord68At, fixed_word_68);
    store(p + kFixedWord72At, fixed_word_72);
    store(p + kRawVectorEncodingAt, raw_vector_encoding);
    store(p + kRecordBytesAt, record_bytes);
    store(p + kSectionCountAt, kSectionCount);
    store(p + kFileLengthAt, file_length);
    for (size_t i = 0; i < kSectionCount; ++i) {
        // The section table holds 16 bytes per section: offset, then length.
        store(p + kSectionTableAt + 16 * i, sections[i].offset);
        store(p + kSectionTableAt + 16 * i + 8, sections[i].length);
    }
}

std::array<uint8_t, kHeaderBytes> DiskAnnHeader::encode() const {
    std::array<uint8_t, kHeaderBytes> bytes{};
    encode_to(bytes);
    return bytes;
}

DiskAnnHeader DiskAnnHeader::decode(std::span<const uint8_t> bytes) {
    // Checking the size first keeps every later fixed-offset load inside the buffer.
    if (bytes.size() < kHeaderBytes) invalid_data("DiskANN header is truncated: {} bytes", bytes.size());
    const uint8_t* p = bytes.data();
    if (base::io::load_le<uint32_t>(bytes, kMagicAt) != kMagic) invalid_data("invalid DiskANN magic");
    if (base::io::load_le<uint32_t>(bytes, kVersionAt) != kVersion) invalid_data("unsupported DiskANN version");
    if (base::io::load_le<uint32_t>(bytes, kHeaderSizeAt) != kHeaderBytes) invalid_data("invalid DiskANN header size");

    DiskAnnHeader h;
    h.flags = base::io::load_le<uint32_t>(bytes, kFlagsAt);
    const bool compact_bit = (h.flags & kFlagCompact) != 0;
    const bool interleaved_bit = (h.flags & kFlagInterleaved) != 0;
    // Bits other than the two layout bits must equal kRequiredFlags exactly, and exactly one
    // layout bit must be set.
    if ((h.flags & ~(kFlagCompact | kFlagInterleaved)) != kRequiredFlags || compact_bit == interleaved_bit) {
        invalid_data("invalid DiskANN required flags");
    }
    if (base::io::load_le<uint32_t>(bytes, kSectionCountAt) != kSectionCount)
        invalid_data("invalid DiskANN section count");
    if (std::any_of(p + kReservedAt, p + kReservedAt + kReservedBytes, [](uint8_t b) { return b != 0; })) {
        invalid_data("DiskANN reserved header bytes must be zero");
    }

    h.dimension = base::io::load_le<uint32_t>(bytes, kDimensionAt);
    h.metric = base::io::load_le<uint32_t>(bytes, kMetricAt);
    h.vector_count = base::io::load_le<uint64_t>(bytes, kVectorCountAt);
    h.entry_node = base::io::load_le<uint32_t>(bytes, kEntryNodeAt);
    h.max_degree = base::io::load_le<uint32_t>(bytes, kMaxDegreeAt);
    h.build_search_list_size = base::io::load_le<uint32_t>(bytes, kBuildSearchListSizeAt);
    h.alpha = base::io::load_le<float>(bytes, kAlphaAt);
    h.build_seed = base::io::load_le<uint64_t>(bytes, kBuildSeedAt);
    h.pq_m = base::io::load_le<uint32_t>(bytes, kPqMAt);
    h.pq_bits = base::io::load_le<uint32_t>(bytes, kPqBitsAt);
    h.page_size = base::io::load_le<uint32_t>(bytes, kPageSizeAt);
    h.fixed_word_68 = base::io::load_le<uint32_t>(bytes, kFixedWord68At);
    h.fixed_word_72 = base::io::load_le<uint32_t>(bytes, kFixedWord72At);
    h.raw_vector_encoding = base::io::load_le<uint32_t>(bytes, kRawVectorEncodingAt);
    h.record_bytes = base::io::load_le<uint32_t>(bytes, kRecordBytesAt);
    h.file_length = base::io::load_le<uint64_t>(bytes, kFileLengthAt);
    for (size_t i = 0; i < kSectionCount; ++i) {
        h.sections[i].offset = base::io::load_le<uint64_t>(bytes, kSectionTableAt + 16 * i);
        h.sections[i].length = base::io::load_le<uint64_t>(bytes, kSectionTableAt + 16 * i + 8);
    }

    // These fields are checked before validate_layout because it rebuilds the header from them and
    // would otherwise reach the builder with codes it cannot describe.
    if (h.metric > kMaxMetric || (h.pq_bits != 4 && h.pq_bits != 8) || h.page_size != kPageBytes ||
        (h.raw_vector_encoding != 1 && h.raw_vector_encoding != 2)) {
        invalid_data("unsupported DiskANN v1 layout");
    }
    if (!std::isfinite(h.alpha)) invalid_data("DiskANN alpha must be finite");
    // Every remaining field is checked by rebuilding the expected layout from them.
    h.validate_layout();
    return h;
}

void DiskAnnHeader::validate_layout() const {
    if (dimension == 0 || dimension > options::diskann_limits::kMaxDimension) invalid_data("invalid DiskANN dimension");
    if (vector_count == 0 || vector_count > kU32Max) invalid_data("invalid DiskANN vector count");
    if (entry_node >= vector_count) invalid_data("invalid DiskANN entry node");
    // The subspace count may not exceed the dimension and must be non-zero.
    if (pq_m == 0 || pq_m > dimension) invalid_data("invalid DiskANN PQ shape");
    if (max_degree == 0 || max_degree > options::diskann_limits::kMaxDegree || build_search_list_size < max_degree) {
        invalid_data("invalid DiskANN build parameters");
    }
    // Written as a negation so that a NaN alpha fails as well.
    if (!(alpha >= 1.0f)) invalid_data("invalid DiskANN alpha");
    const uint64_t pages_length = sections[kSectionAdjacencyPages].length;
    // Must be a whole, non-zero number of pages, because the page count given to the builder is
    // length / kPageBytes.
    if (pages_length < kPageBytes || pages_length % kPageBytes != 0) {
        invalid_data("invalid DiskANN adjacency section length");
    }

    options::diskann_limits::DiskAnnBuildConfig config;
    config.max_degree = max_degree;
    config.build_search_list_size = build_search_list_size;
    config.seed = build_seed;
    config.alpha = alpha;
    config.raw_vector_encoding = static_cast<options::diskann_limits::RawVectorEncoding>(raw_vector_encoding);
    config.storage_layout = interleaved() ? options::diskann_limits::StorageLayout::Interleaved
                                          : options::diskann_limits::StorageLayout::Compact;
    DiskAnnHeader expected;
    // Builder errors are InvalidInput; a file that fails them is bad data, so they are rethrown as
    // InvalidData with the same message.
    try {
        expected = for_layout_with_adjacency_pages_and_pq_bits(dimension, vector_count, entry_node, pq_m, pq_bits,
                                                               metric, config, sections[kSectionRowIds].length,
                                                               pages_length / kPageBytes);
    } catch (const Error& e) {
        invalid_data("invalid DiskANN layout: {}", e.message());
    }
    // Any offset, length, record size, fixed word or file length that differs from the recomputed
    // layout is rejected, so a decoded header describes exactly one layout.
    if (fixed_word_68 != expected.fixed_word_68 || fixed_word_72 != expected.fixed_word_72 ||
        raw_vector_encoding != expected.raw_vector_encoding || record_bytes != expected.record_bytes ||
        sections != expected.sections || file_length != expected.file_length) {
        invalid_data("invalid DiskANN section layout");
    }
}

uint32_t DiskAnnHeader::metric_type() const {
    TD_ASSERT(metric <= kMaxMetric, "validated DiskANN metric");
    return metric;
}

options::diskann_limits::RawVectorEncoding DiskAnnHeader::raw_vector_encoding_type() const {
    TD_ASSERT(raw_vector_encoding == 1 || raw_vector_encoding == 2, "validated DiskANN raw-vector encoding");
    return static_cast<options::diskann_limits::RawVectorEncoding>(raw_vector_encoding);
}

// ---- ChunkedSectionWriter ------------------------------------------------------------

ChunkedSectionWriter::ChunkedSectionWriter(base::io::SeekWrite& output) : output_(&output) {
    // The buffer is allocated once, at its full size, and reused for every chunk.
    buffer_.resize(kChunkBytes);
}

void ChunkedSectionWriter::write_bytes(std::span<const uint8_t> bytes) {
    TD_ASSERT(!finished_, "ChunkedSectionWriter used after finish");
    while (!bytes.empty()) {
        // A full buffer is written only when more bytes arrive, so a write that ends exactly on a
        // chunk boundary leaves its bytes for the next call or for finish.
        if (fill_ == kChunkBytes) {
            output_->write_all(buffer_);
            fill_ = 0;
        }
        const size_t n = std::min(kChunkBytes - fill_, bytes.size());
        std::memcpy(buffer_.data() + fill_, bytes.data(), n);
        fill_ += n;
        bytes = bytes.subspan(n);
    }
}

// Call exactly once, after the last write; it flushes the partial chunk.
void ChunkedSectionWriter::finish() {
    TD_ASSERT(!finished_, "ChunkedSectionWriter used after finish");
    if (fill_ > 0) output_->write_all(std::span<const uint8_t>(buffer_.data(), fill_));
    fill_ = 0;
    finished_ = true;
    // Swapping with an empty vector releases the chunk buffer's memory, which clear() would keep.
    std::vector<uint8_t>().swap(buffer_);
}

// ---- Section 0 ---------------------------------------------------------------------------

void write_pq_codebook(const PqCodebookView& codebook, ChunkedSectionWriter& sink) {
    const auto values = checked_mul(codebook.dimension, codebook.ksub);
    // The offsets must number m + 1 and the centroids d × ksub, matching what the decoder expects.
    if (codebook.chunk_offsets.empty() || codebook.chunk_offsets.size() - 1 != codebook.m || !values ||
        *values != codebook.centroids.size()) {
        invalid_input("DiskANN PQ codebook layout is invalid");
    }
    const uint32_t d = narrow_u32(codebook.dimension, "DiskANN PQ dimension exceeds u32");
    const uint32_t m = narrow_u32(codebook.m, "DiskANN PQ m exceeds u32");
    const uint32_t nbits = narrow_u32(codebook.nbits, "DiskANN PQ bits exceeds u32");
    const uint32_t ksub = narrow_u32(codebook.ksub, "DiskANN PQ ksub exceeds u32");
    const uint32_t offsets = narrow_u32(codebook.chunk_offsets.size(), "DiskANN PQ chunk-offset count exceeds u32");
    // The eight words fill the 32 bytes the decoder reads at offsets 0 through 28, the last one
    // reserved and zero.
    for (uint32_t word : {kCodebookMagic, kCodebookVersion, d, m, nbits, ksub, offsets, uint32_t{0}}) {
        sink.write_le(word);
    }
    for (uint64_t offset : codebook.chunk_offsets) {
        sink.write_le(narrow_u32(offset, "DiskANN PQ chunk offset exceeds u32"));
    }
    // Centroids are written as raw float bytes in host order, 4 × d × ksub bytes, ending the
    // section at pq_codebook_serialized_len.
    sink.write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(codebook.centroids.data()),
                                              codebook.centroids.size_bytes()));
}

PqCodebookSection decode_pq_codebook_section(std::span<const uint8_t> bytes, const DiskAnnHeader& header) {
    if (bytes.size() < kCodebookHeaderBytes) invalid_data("DiskANN PQ codebook header is truncated");
    PqCodebookSection s;
    s.dimension = base::io::load_le<uint32_t>(bytes, 8);
    s.m = base::io::load_le<uint32_t>(bytes, 12);
    s.nbits = base::io::load_le<uint32_t>(bytes, 16);
    s.ksub = base::io::load_le<uint32_t>(bytes, 20);
    const uint32_t offset_count = base::io::load_le<uint32_t>(bytes, 24);
    // The metadata must agree with the file header and be internally consistent before any length
    // is trusted.
    const bool known_bits = s.nbits == 4 || s.nbits == 8;
    if (base::io::load_le<uint32_t>(bytes, 0) != kCodebookMagic ||
        base::io::load_le<uint32_t>(bytes, 4) != kCodebookVersion || s.dimension != header.dimension ||
        s.m != header.pq_m || s.nbits != header.pq_bits || !known_bits || s.ksub != diskann_pq_ksub(s.nbits) ||
        uint64_t{offset_count} != uint64_t{s.m} + 1 || base::io::load_le<uint32_t>(bytes, 28) != 0) {
        invalid_data("invalid DiskANN PQ codebook metadata");
    }
    uint64_t expected = 0;
    try {
        expected = pq_codebook_serialized_len(s.dimension, s.m, s.ksub);
    } catch (const Error&) {
        invalid_data("invalid DiskANN PQ codebook length");
    }
    // The section length must match exactly; this also fixes the centroid bytes at 4 × d × ksub.
    if (bytes.size() != expected) invalid_data("invalid DiskANN PQ codebook length");
    // The offsets and the values fit in `bytes` now, so neither allocation
    // below can be larger than the section.
    try_resize(s.chunk_offsets, offset_count, ErrorKind::InvalidData, "DiskANN PQ chunk-offset allocation failed");
    for (uint64_t i = 0; i < offset_count; ++i) {
        s.chunk_offsets[i] = base::io::load_le<uint32_t>(bytes, kCodebookHeaderBytes + 4 * i);
    }
    // Offsets start right after the 32-byte metadata, so values start at 36 + 4m, the same point
    // the serialized length assumes.
    const size_t values_at = kCodebookHeaderBytes + 4 * size_t{offset_count};
    // A view into `bytes`: it stays valid only as long as the caller's buffer does.
    s.centroid_bytes = bytes.subspan(values_at);
    return s;
}

std::vector<float> decode_pq_centroids(const PqCodebookSection& section) {
    std::vector<float> values;
    try_resize(values, section.centroid_bytes.size() / 4, ErrorKind::InvalidData,
               "DiskANN PQ centroid allocation failed");
    // The bytes are copied in host order, the same order the writer used.
    if (!values.empty()) std::memcpy(values.data(), section.centroid_bytes.data(), values.size() * 4);
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
        invalid_data("DiskANN PQ centroids must be finite");
    }
    // Beyond the stored limit a PQ table entry could overflow.
    base::value_limits::check_stored(
        values, std::bit_cast<float>(base::value_limits::stored_limit_bits(section.dimension)), "DiskANN PQ codebook");
    return values;
}

// ---- Section 1 --------------------------------------------------------------------------

namespace {

// base + value as a row ID, none beyond i64::MAX; value < 2^64.
std::optional<int64_t> add_to_base(int64_t base, uint64_t value) noexcept {
    // Headroom is i64::MAX - base, at most 2^64 - 1, exact in wrapping u64.
    const uint64_t headroom = kI64Max - static_cast<uint64_t>(base);
    // Example: base -5 with value 10 gives 5; base i64::MAX with value 1 gives none.
    if (value > headroom) return std::nullopt;
    return static_cast<int64_t>(static_cast<uint64_t>(base) + value);
}

// ORs a value of at most 63 bits into the payload at `bit_offset`; the
// payload has room (checked by the caller's length).
void pack_row_id_delta(std::span<uint8_t> payload, uint64_t bit_offset, uint32_t width, uint64_t value) {
    // A value starting at bit 5 of its first byte with width 63 spans 68 bits, so the 128-bit
    // register holds the shifted value without losing high bits.
    const uint64_t first = bit_offset / 8;
    const uint32_t shift = static_cast<uint32_t>(bit_offset % 8);
    const uint64_t k = div_ceil(shift + width, 8);
    unsigned __int128 bits = static_cast<unsigned __int128>(value) << shift;
    for (uint64_t b = 0; b < k; ++b) {
        // Bits are ORed in, so the payload bytes must start cleared and every delta must fit its
        // width.
        payload[first + b] |= static_cast<uint8_t>(bits);
        bits >>= 8;
    }
}

}  // namespace

std::optional<uint64_t> unpack_row_id_delta_at_bit_offset(std::span<const uint8_t> bytes, uint64_t bit_offset,
                                                          uint32_t width) noexcept {
    // Width 0 reads no bytes, so an empty payload works for a constant row ID.
    if (width == 0) return 0;
    const uint64_t first = bit_offset / 8;
    const uint32_t shift = static_cast<uint32_t>(bit_offset % 8);
    const uint64_t k = (uint64_t{shift} + width + 7) / 8;
    // Shift at most 7 plus width at most 64 needs at most 9 bytes; a larger width or a field past
    // the buffer gives none.
    if (first > bytes.size() || bytes.size() - first < k || k > 9) return std::nullopt;
    unsigned __int128 bits = 0;
    // Bytes are assembled highest first, so byte first + b lands at bits 8b and up. Example: bit
    // offset 13 and width 5 read bytes 1 and 2, shift by 5 and keep 5 bits.
    for (uint64_t b = k; b-- > 0;) bits = (bits << 8) | bytes[first + b];
    bits >>= shift;
    const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    return static_cast<uint64_t>(bits) & mask;
}

// row_id_of is called twice per node, once for the range and once for packing, so it must return
// the same value each time.
RowIdStorage RowIdStorage::encode(uint64_t n, const std::function<int64_t(uint64_t)>& row_id_of) {
    if (n == 0) return RowIdStorage(PackedRowIds{});
    int64_t lo = row_id_of(0), hi = lo;
    for (uint64_t i = 1; i < n; ++i) {
        const int64_t r = row_id_of(i);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    // Computed in u64, so the difference cannot overflow even when lo is negative and hi is large.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span == 0) return RowIdStorage(PackedRowIds{{}, lo, n, 0});
    // A span of 2^63 or more would need a 64-bit delta, which the decoder rejects (width of 64 or
    // more), so such IDs are stored raw.
    if (span >> 63 != 0) {
        RawRowIds raw;
        try_resize(raw.ids, n, ErrorKind::InvalidInput, "DiskANN raw row-ID allocation failed");
        for (uint64_t i = 0; i < n; ++i) raw.ids[i] = row_id_of(i);
        return RowIdStorage(std::move(raw));
    }
    // Example: row IDs {100, 103, 101} give lo 100, span 3 and width 2, so deltas 0, 3, 1 sit at
    // bits 0, 2, 4 of a 1-byte payload.
    const auto width = static_cast<uint32_t>(std::bit_width(span));
    const auto bits = checked_mul(n, width);
    if (!bits) invalid_input("DiskANN packed row-ID length overflows usize");
    PackedRowIds packed{{}, lo, n, static_cast<uint8_t>(width)};
    try_resize(packed.payload, div_ceil(*bits, 8), ErrorKind::InvalidInput, "DiskANN packed row-ID allocation failed");
    for (uint64_t i = 0; i < n; ++i) {
        // i * width <= n * width, checked above.
        pack_row_id_delta(packed.payload, i * width, width,
                          static_cast<uint64_t>(row_id_of(i)) - static_cast<uint64_t>(lo));
    }
    return RowIdStorage(std::move(packed));
}

uint64_t RowIdStorage::count() const noexcept {
    if (const RawRowIds* r = raw()) return r->ids.size();
    return packed()->count;
}

uint64_t RowIdStorage::section_length() const noexcept {
    if (const RawRowIds* r = raw()) return kRowIdHeaderBytes + 8 * r->ids.size();
    return kRowIdHeaderBytes + packed()->payload.size();
}

std::optional<int64_t> RowIdStorage::get(uint64_t node) const noexcept {
    if (const RawRowIds* r = raw()) {
        if (node >= r->ids.size()) return std::nullopt;
        return r->ids[node];
    }
    const PackedRowIds& p = *packed();
    if (node >= p.count) return std::nullopt;
    // Width 0 means every node has the base row ID and nothing is read.
    if (p.width == 0) return p.base;
    const auto bit_offset = checked_mul(node, p.width);
    // None also covers a payload shorter than the count or a sum beyond i64::MAX.
    if (!bit_offset) return std::nullopt;
    const auto value = unpack_row_id_delta_at_bit_offset(p.payload, *bit_offset, p.width);
    if (!value) return std::nullopt;
    return add_to_base(p.base, *value);
}

namespace {

// sink(node, row ID) for `count` nodes from `first`, in order; the first
// decoding error is thrown before the node it concerns reaches the sink.
template <class Sink>
void walk_packed_row_ids(const PackedRowIds& p, uint64_t first, uint64_t count, Sink&& sink) {
    // Only the first offset is multiplied; later ones are reached by adding the width, each add
    // checked.
    auto start = checked_mul(first, uint64_t{p.width});
    if (!start) invalid_data("DiskANN packed row-ID offset overflows");
    uint64_t bit_offset = *start;
    for (uint64_t i = 0; i < count; ++i) {
        if (i > 0) {
            auto next = checked_add(bit_offset, p.width);
            if (!next) invalid_data("DiskANN packed row-ID offset overflows");
            bit_offset = *next;
        }
        const auto value = unpack_row_id_delta_at_bit_offset(p.payload, bit_offset, p.width);
        if (!value) invalid_data("DiskANN packed row-ID payload is truncated");
        const auto id = add_to_base(p.base, *value);
        if (!id) invalid_data("DiskANN packed row ID overflows i64");
        sink(first + i, *id);
    }
}

}  // namespace

void RowIdStorage::try_for_each(const std::function<void(uint64_t, int64_t)>& f) const {
    if (const RawRowIds* r = raw()) {
        for (uint64_t i = 0; i < r->ids.size(); ++i) f(i, r->ids[i]);
        return;
    }
    const PackedRowIds& p = *packed();
    walk_packed_row_ids(p, 0, p.count, f);
}

void RowIdStorage::try_decode_range(uint64_t first, std::span<int64_t> out) const {
    TD_ASSERT(first <= count() && out.size() <= count() - first, "row-ID range beyond the count");
    if (const RawRowIds* r = raw()) {
        std::copy_n(r->ids.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
        return;
    }
    // Nodes arrive as first, first + 1 and so on, so node - first indexes out directly.
    walk_packed_row_ids(*packed(), first, out.size(), [&](uint64_t node, int64_t id) { out[node - first] = id; });
}

void write_row_id_section(const RowIdStorage& row_ids, ChunkedSectionWriter& sink) {
    if (const RawRowIds* r = row_ids.raw()) {
        // Raw sections store base 0 and the fixed width; the decoder rejects anything else.
        sink.write_le(kRowIdEncodingRaw);
        sink.write_le(kRawRowIdWidth);
        sink.write_le(uint64_t{r->ids.size()});
        sink.write_le(uint64_t{0});
        sink.write_le(uint64_t{0});
        sink.write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r->ids.data()), 8 * r->ids.size()));
        return;
    }
    const PackedRowIds& p = *row_ids.packed();
    // Layout: u32 encoding, u32 width, u64 count, u64 base as unsigned bits, u64 reserved zero,
    // then the payload, 32 bytes of header in all.
    sink.write_le(kRowIdEncodingPacked);
    sink.write_le(uint32_t{p.width});
    sink.write_le(p.count);
    sink.write_le(static_cast<uint64_t>(p.base));
    sink.write_le(uint64_t{0});
    sink.write_bytes(p.payload);
}

RowIdStorage decode_row_id_section_owned(std::vector<uint8_t>&& bytes, uint64_t node_count) {
    std::vector<uint8_t> section = std::move(bytes);
    if (section.size() < kRowIdHeaderBytes) invalid_data("DiskANN row-ID section header is truncated");
    const uint8_t* p = section.data();
    // The reserved word is checked before anything is parsed, so a non-zero value rejects the
    // section whatever its encoding.
    if (base::io::load_le<uint64_t>(section, 24) != 0)
        invalid_data("DiskANN row-ID section reserved bytes must be zero");
    const uint32_t encoding = base::io::load_le<uint32_t>(section, 0);
    const uint32_t width = base::io::load_le<uint32_t>(section, 4);
    const uint64_t count = base::io::load_le<uint64_t>(section, 8);
    const uint64_t base = base::io::load_le<uint64_t>(section, 16);
    if (count != node_count) invalid_data("DiskANN row-ID count does not match header");
    uint64_t payload_length = 0;
    if (encoding == kRowIdEncodingPacked) {
        // A 64-bit width is what encode avoids by going raw, so it is invalid in a packed section.
        if (width >= 64) invalid_data("invalid DiskANN FOR row-ID bit width");
        const auto bits = checked_mul(count, width);
        if (!bits) invalid_data("DiskANN packed row-ID length overflows usize");
        payload_length = div_ceil(*bits, 8);
    } else if (encoding == kRowIdEncodingRaw) {
        // A raw section must carry base 0 and the fixed width the writer uses.
        if (base != 0 || width != kRawRowIdWidth) invalid_data("invalid DiskANN raw row-ID metadata");
        const auto len = checked_mul(count, 8);
        if (!len) invalid_data("DiskANN raw row-ID length overflows usize");
        payload_length = *len;
    } else {
        invalid_data("unsupported DiskANN row-ID encoding");
    }
    // Safe to subtract: the size was checked to be at least the header.
    if (section.size() - kRowIdHeaderBytes != payload_length) invalid_data("invalid DiskANN row-ID payload length");

    if (encoding == kRowIdEncodingRaw) {
        RawRowIds raw;
        // count * 8 bytes exist: the allocation is bounded by the section.
        try_resize(raw.ids, count, ErrorKind::InvalidData, "DiskANN raw row-ID allocation failed");
        if (count != 0) std::memcpy(raw.ids.data(), p + kRowIdHeaderBytes, 8 * count);
        return RowIdStorage(std::move(raw));
    }
    // The payload moves to the front of the section's own allocation.
    section.erase(section.begin(), section.begin() + kRowIdHeaderBytes);
    // Example: count 3 and width 2 fill 6 bits, so bits 6 and 7 of the last byte must be 0.
    const uint64_t tail_bits = (count * width) % 8;  // count * width was checked
    if (!section.empty() && tail_bits != 0 && (section.back() >> tail_bits) != 0) {
        invalid_data("DiskANN packed row-ID tail bits must be zero");
    }
    RowIdStorage storage(
        PackedRowIds{std::move(section), static_cast<int64_t>(base), count, static_cast<uint8_t>(width)});
    // A full walk with a no-op sink rejects any node whose base + delta passes i64::MAX, so later
    // reads of any node cannot fail on that.
    if (width > 0) storage.try_for_each([](uint64_t, int64_t) {});
    return storage;
}

// ---- Section 2 --------------------------------------------------------------------------

void validate_pq_code_padding(const DiskAnnHeader& header, std::span<const uint8_t> codes) {
    // Only 4-bit codes with odd m leave a spare nibble; every other shape has none to check.
    if (header.pq_bits != 4 || header.pq_m % 2 == 0) return;
    const uint64_t c = diskann_pq_code_size(header.pq_m, header.pq_bits);
    // Example: m = 5 gives 3-byte codes, so bytes 2, 5, 8 and so on hold the unused high nibble
    // that must be zero.
    for (uint64_t end = c; end <= codes.size(); end += c) {
        if (codes[end - 1] >= 16) invalid_data("DiskANN odd 4-bit PQ codes must zero the unused high nibble");
    }
}

// ---- Section 3 --------------------------------------------------------------------------

std::vector<uint32_t> row_id_order(const RowIdStorage& row_ids) {
    const uint64_t n = row_ids.count();
    // Node ids are u32, so at most 2^32 nodes (0 to 2^32 - 1) can be ordered.
    TD_ASSERT(n <= kU32Max + 1, "DiskANN row-ID order has more than 2^32 nodes");
    std::vector<uint32_t> order;
    try_resize(order, n, ErrorKind::InvalidInput, "DiskANN row-ID order allocation failed");
    std::iota(order.begin(), order.end(), uint32_t{0});
    auto key = [&](uint32_t node) {
        const auto id = row_ids.get(node);
        TD_ASSERT(id.has_value(), "DiskANN row ID of node {} is unreadable", node);
        return std::pair(*id, node);
    };
    // (row ID, node) is unique, so the unstable sort is deterministic.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    return order;
}

void write_row_id_order(std::span<const uint32_t> order, ChunkedSectionWriter& sink) {
    // Node ids are written as raw u32 bytes in host order, 4 bytes per node, matching the section
    // length the header reserves.
    sink.write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(order.data()), order.size_bytes()));
}

void validate_row_id_order(const RowIdStorage& row_ids, std::span<const uint32_t> order) {
    const uint64_t n = row_ids.count();
    if (order.size() != n) invalid_data("DiskANN row-ID order has an invalid node count");
    std::optional<std::pair<int64_t, uint32_t>> previous;
    for (uint32_t node : order) {
        // A node at or past the count is rejected before it is looked up.
        const auto id = node < n ? row_ids.get(node) : std::nullopt;
        if (!id) invalid_data("DiskANN row-ID order node is out of range");
        const std::pair key(*id, node);
        // Strictly increasing (row ID, node) pairs also forbid a repeated node, so n entries drawn
        // from [0, n) form a permutation, and it must be exactly the order row_id_order builds.
        if (previous && !(*previous < key)) invalid_data("DiskANN row-ID order must be globally strictly increasing");
        previous = key;
    }
}

// ---- Section 6 --------------------------------------------------------------------------

void encode_raw_vector(std::span<const float> values, options::diskann_limits::RawVectorEncoding encoding,
                       std::vector<uint8_t>& out) {
    // out is cleared and resized on every call, so one buffer can be reused across records.
    out.clear();
    const bool f32 = encoding == options::diskann_limits::RawVectorEncoding::F32;
    try_resize(out, values.size() * (f32 ? 4 : 2), ErrorKind::InvalidInput,
               "DiskANN raw-vector encoding allocation failed");
    if (f32) {
        if (!values.empty()) std::memcpy(out.data(), values.data(), values.size_bytes());
        return;
    }
    constexpr size_t kBlock = 256;
    // Converting in 256-value blocks keeps the f16 scratch on the stack.
    uint16_t halves[kBlock];
    for (size_t at = 0; at < values.size(); at += kBlock) {
        const size_t n = std::min(kBlock, values.size() - at);
        kernels::distance::f32_to_f16(values.subspan(at, n), std::span<uint16_t>(halves, n));
        for (size_t i = 0; i < n; ++i) {
            // An f16 with all exponent bits set is infinite or NaN, so any value that rounded out
            // of range is rejected.
            if ((halves[i] & 0x7C00u) == 0x7C00u) invalid_input("DiskANN vector value is outside the finite f16 range");
        }
        std::memcpy(out.data() + 2 * at, halves, 2 * n);
    }
}

std::optional<size_t> raw_vector_record_out_of_range(std::span<const uint8_t> record) noexcept {
    // The record is read as f32 values and its dimension taken as size / 4.
    const uint32_t limit = base::value_limits::stored_limit_bits(record.size() / 4);
    for (size_t at = 0; at + 4 <= record.size(); at += 4) {
        // With the sign bit cleared, larger f32 bit patterns are larger magnitudes, and infinities
        // and NaNs lie above any finite limit; the index of the first offending value is returned.
        if ((base::io::load_le<uint32_t>(record, at) & 0x7FFFFFFFu) > limit) return at / 4;
    }
    return std::nullopt;
}

bool raw_vector_record_is_finite(std::span<const uint8_t> record,
                                 options::diskann_limits::RawVectorEncoding encoding) noexcept {
    if (encoding == options::diskann_limits::RawVectorEncoding::F32) {
        // A length that is not a whole number of values counts as not finite.
        if (record.size() % 4 != 0) return false;
        for (size_t at = 0; at < record.size(); at += 4) {
            if (!std::isfinite(base::io::load_le<float>(record, at))) return false;
        }
        return true;
    }
    if (record.size() % 2 != 0) return false;
    for (size_t at = 0; at < record.size(); at += 2) {
        if ((base::io::load_le<uint16_t>(record, at) & 0x7C00u) == 0x7C00u) return false;
    }
    return true;
}

void write_vector_records(uint64_t n, const std::function<std::span<const float>(uint64_t)>& vector_of,
                          options::diskann_limits::RawVectorEncoding encoding, base::io::SeekWrite& output) {
    ChunkedSectionWriter sink(output);
    std::vector<uint8_t> record;
    for (uint64_t i = 0; i < n; ++i) {
        // One record buffer is reused for every vector; the writer's chunking turns these small
        // writes into chunk-sized output.
        encode_raw_vector(vector_of(i), encoding, record);
        sink.write_bytes(record);
    }
    sink.finish();
}

}  // namespace tavren::diskann::format
