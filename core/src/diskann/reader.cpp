/*
 * Opens a DiskANN index over a host SeekRead and keeps what searches need in memory under one byte
 * budget. open_with_options reads and times the header, picks a deployment profile from the
 * latency and resolves the cache budgets. ensure_resident then reads the resident sections once,
 * after checking their estimated peak against the budget; resident() and every accessor built on
 * it throw until it has run. optimize_for_search reads and validates an adjacency preload and
 * ensure_row_id_order loads the row-ID order once for all clones; each of them hands the budget
 * left over to the two shared window caches through resize_shared_cache_budgets. Clones share the
 * resident data, the preload, the order state and the input, and each gets its own query scratch.
 */
#include "diskann/reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "base/default_init.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pages.hpp"
#include "base/pool.hpp"

namespace tavren::diskann::reader {

namespace {

// The adjacency preload is sized in multiples of this many bytes unless it covers the whole
// section.
constexpr uint64_t kPreloadGranule = 65536;
// Upper bound of the staging buffer read_u32_section streams through; row_id_order_peak_bytes
// charges min(section, this) for it.
constexpr uint64_t kU32StreamBuffer = 1048576;
// The four resident sections plus the one-byte file-length probe, in the order of the ranges array
// in ensure_resident.
constexpr size_t kResidentRanges = 5;

uint64_t section_length(const format::DiskAnnHeader& h, size_t s) noexcept { return h.sections[s].length; }

// An addition that must not overflow, else InvalidData `message`.
uint64_t add_or(uint64_t a, uint64_t b, std::string_view message) {
    const std::optional<uint64_t> r = checked_add(a, b);
    if (!r) invalid_data("{}", message);
    return *r;
}

// The checks shared by the estimates and the quantities they use.
struct ResidentTerms {
    uint64_t quantizer = 0;  // P: codebook floats and m + 1 chunk offsets
    uint64_t row_ids = 0;    // R: decoded row IDs
    uint64_t codeword_norms = 0;
    uint64_t transposed_codebook = 0;  // the dimension-major copy the distance tables read
    uint64_t zero_row_marks = 0;       // cosine: a bit per node (DiskAnnResidentData::zero_rows)
};

constexpr std::string_view kSizeOverflow = "DiskANN resident size overflows usize";

// Rejects headers the estimates cannot size (PQ bits other than 4 or 8, a row-ID section shorter
// than its header, an adjacency section that is not page-aligned) before computing any term.
// Example with d = 128, m = 32 and ksub = 256: quantizer = 131072 + 264 = 131336 bytes, and since
// 128 = 4 * 32 the transposed codebook adds 131072.
ResidentTerms resident_terms(const format::DiskAnnHeader& h) {
    if (h.pq_bits != 4 && h.pq_bits != 8) invalid_input("DiskANN pq.bits must be 4 or 8");
    if (section_length(h, format::kSectionRowIds) < format::kRowIdHeaderBytes) {
        invalid_data("DiskANN row-ID section header is truncated");
    }
    if (section_length(h, format::kSectionAdjacencyPages) % format::kPageBytes != 0) {
        invalid_data("DiskANN adjacency section is not page-aligned");
    }
    const uint64_t ksub = saturating_code_count(h.pq_bits);
    const uint64_t m = h.pq_m;
    ResidentTerms t;
    // 4 d ksub + 8 (m + 1): all factors are u32-sized, so only the sum can overflow.
    t.quantizer = add_or(4 * uint64_t{h.dimension} * ksub, 8 * (m + 1), kSizeOverflow);
    t.row_ids = section_length(h, format::kSectionRowIds) - format::kRowIdHeaderBytes;
    t.codeword_norms = 4 * m * ksub;
    // Charged whenever the chunks can all be four wide (d = 4 m), whether or
    // not the stored plan and the machine end up building the copy.
    if (uint64_t{h.dimension} == 4 * m) t.transposed_codebook = 4 * uint64_t{h.dimension} * ksub;
    // Charged for every cosine file, whether or not a node turns out marked
    // (the words exist only then).
    if (h.metric == kMetricCosine) t.zero_row_marks = 8 * bit_words(h.vector_count);
    return t;
}

// Memory after warmup: decoded row IDs, quantizer, PQ codes and adjacency index at their section
// lengths, one byte per adjacency page, codeword norms and the optional transposed codebook and
// zero-row marks. Every addition is checked, so a hostile header fails with InvalidData instead of
// wrapping.
uint64_t steady_from(const format::DiskAnnHeader& h, const ResidentTerms& t) {
    uint64_t s = add_or(t.row_ids, t.quantizer, kSizeOverflow);
    s = add_or(s, section_length(h, format::kSectionPqCodes), kSizeOverflow);
    s = add_or(s, section_length(h, format::kSectionAdjacencyIndex), kSizeOverflow);
    s = add_or(s, section_length(h, format::kSectionAdjacencyPages) / format::kPageBytes, kSizeOverflow);
    s = add_or(s, t.codeword_norms, kSizeOverflow);
    s = add_or(s, t.transposed_codebook, kSizeOverflow);
    return add_or(s, t.zero_row_marks, kSizeOverflow);
}

// Index of the PQ codes among the ranges ensure_resident reads.
constexpr size_t kPqCodesRange = 2;

// zeroed_buffer on a cache line, with large pages where the system gives them.
LineAlignedVector<uint8_t> zeroed_line_aligned_buffer(uint64_t len, std::string_view name) {
    LineAlignedVector<uint8_t> v;
    try {
        // len is 64-bit while size_t may be narrower; routing the oversize case through bad_alloc
        // gives it the same InvalidData message as a failed allocation.
        if (len > v.max_size()) throw std::bad_alloc();
        v.reserve(static_cast<size_t>(len));
        base::pages::advise_large_pages_past_size(v);
        v.resize(static_cast<size_t>(len));
        // Zeroes the bytes explicitly, whatever the aligned vector's resize leaves in them.
        std::fill(v.begin(), v.end(), uint8_t{0});
    } catch (const std::bad_alloc&) {
        invalid_data("DiskANN {} allocation failed", name);
    }
    return v;
}

// A zero-filled buffer of `len` bytes, or InvalidData "DiskANN {name} allocation failed".
std::vector<uint8_t> zeroed_buffer(uint64_t len, std::string_view name) {
    std::vector<uint8_t> v;
    try {
        if (len > v.max_size()) throw std::bad_alloc();
        // Searches read the resident sections (the PQ codes above all) and
        // the preload at random: large pages spare them a page walk per
        // access. Advised before the zero fill first touches the pages.
        v.reserve(static_cast<size_t>(len));
        base::pages::advise_large_pages_past_size(v);
        v.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        invalid_data("DiskANN {} allocation failed", name);
    }
    return v;
}

}  // namespace

uint64_t resident_steady_bytes(const format::DiskAnnHeader& header) {
    return steady_from(header, resident_terms(header));
}

// The highest memory use across ensure_resident's stages, each stage modelled on the decode order
// there; the trailing 1 in stages 1 to 3 is the probe byte. Stage 3 counts l4 twice, once as raw
// bytes and once as the decoded index. Example l0 = 200, l1 = 1000, l2 = 5000, l4 = 800, quantizer
// 150, row IDs 992: s1 = 7151, s2 = 7943, s3 = 7743, and the result is the largest of these and
// s4.
uint64_t resident_peak_bytes(const format::DiskAnnHeader& h) {
    const ResidentTerms t = resident_terms(h);
    const uint64_t l0 = section_length(h, format::kSectionCodebook);
    const uint64_t l1 = section_length(h, format::kSectionRowIds);
    const uint64_t l2 = section_length(h, format::kSectionPqCodes);
    const uint64_t l4 = section_length(h, format::kSectionAdjacencyIndex);
    // Stage 1: every resident section as read, the probe byte and the quantizer.
    uint64_t s1 = add_or(l0, l1, kSizeOverflow);
    s1 = add_or(s1, l2, kSizeOverflow);
    s1 = add_or(s1, l4, kSizeOverflow);
    const std::optional<uint64_t> p1 = checked_add(t.quantizer, 1);
    if (!p1) invalid_data("DiskANN resident peak size overflows usize");
    s1 = add_or(s1, *p1, "DiskANN resident peak size overflows usize");
    // Stage 2: codebook bytes gone, decoded row IDs in.
    uint64_t s2 = add_or(l1, l2, kSizeOverflow);
    s2 = add_or(s2, l4, kSizeOverflow);
    s2 = add_or(s2, t.quantizer, kSizeOverflow);
    s2 = add_or(s2, t.row_ids, kSizeOverflow);
    s2 = add_or(s2, 1, kSizeOverflow);
    // Stage 3: row-ID bytes gone, decoded adjacency index in.
    uint64_t s3 = add_or(l2, l4, kSizeOverflow);
    s3 = add_or(s3, t.quantizer, kSizeOverflow);
    s3 = add_or(s3, t.row_ids, kSizeOverflow);
    s3 = add_or(s3, l4, kSizeOverflow);
    s3 = add_or(s3, 1, kSizeOverflow);
    const uint64_t s4 = steady_from(h, t);
    return std::max({s1, s2, s3, s4});
}

// Peak while the row-ID order loads: extra_bytes (the caller passes the preload size), the steady
// resident bytes, the decoded order (4 bytes per entry, so the section length) and the staging
// buffer.
uint64_t row_id_order_peak_bytes(const format::DiskAnnHeader& header, uint64_t extra_bytes) {
    const uint64_t steady = resident_steady_bytes(header);
    const uint64_t l3 = section_length(header, format::kSectionRowIdOrder);
    constexpr std::string_view kOverflow = "DiskANN row-ID lookup peak size overflows usize";
    uint64_t peak = add_or(extra_bytes, steady, kOverflow);
    peak = add_or(peak, l3, kOverflow);
    return add_or(peak, std::min(l3, kU32StreamBuffer), kOverflow);
}

// Builds the quantizer in three checked steps: a layout error text from try_with_chunk_offsets
// becomes InvalidData with that text, a failed centroid set becomes the norms-allocation error,
// and a final layout check rejects anything still inconsistent.
quant::pq::ProductQuantizer decode_pq_codebook(std::span<const uint8_t> bytes, const format::DiskAnnHeader& header) {
    const format::PqCodebookSection section = format::decode_pq_codebook_section(bytes, header);
    std::vector<size_t> offsets(section.chunk_offsets.begin(), section.chunk_offsets.end());
    auto made =
        quant::pq::ProductQuantizer::try_with_chunk_offsets(section.dimension, section.nbits, std::move(offsets));
    if (auto* text = std::get_if<std::string_view>(&made)) invalid_data("{}", *text);
    quant::pq::ProductQuantizer quantizer = std::move(std::get<quant::pq::ProductQuantizer>(made));
    if (!quantizer.try_set_centroids(format::decode_pq_centroids(section))) {
        invalid_data("DiskANN PQ norms allocation failed");
    }
    if (!quantizer.has_valid_layout()) invalid_data("invalid DiskANN PQ codebook layout");
    return quantizer;
}

// Decodes a section of little-endian-on-disk-as-native u32 values through a buffer of at most
// kU32StreamBuffer bytes, so a large section never needs its raw bytes and its values in memory at
// once. Example: a 3 MiB section takes three 1 MiB reads; a 12-byte section takes one read into a
// 12-byte buffer.
std::vector<uint32_t> read_u32_section(const base::io::SeekRead& input, uint64_t offset, uint64_t length,
                                       std::string_view name) {
    // Rejected before any allocation or read, so a partial value never reaches the decode loop.
    if (length % 4 != 0) invalid_data("DiskANN {} section is not u32-aligned", name);
    std::vector<uint32_t> values;
    try {
        if (length / 4 > values.max_size()) throw std::bad_alloc();
        values.reserve(static_cast<size_t>(length / 4));
    } catch (const std::bad_alloc&) {
        invalid_data("DiskANN {} allocation failed", name);
    }
    // A multiple of 4, so every chunk holds whole values.
    std::vector<uint8_t> buffer = zeroed_buffer(std::min(std::max<uint64_t>(length, 4), kU32StreamBuffer), name);
    uint64_t done = 0;
    while (done < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        base::io::ReadRequest request{buffer.data(), chunk, offset + done};
        load::pread_mapped(input, std::span<base::io::ReadRequest>(&request, 1), name);
        for (size_t i = 0; i < chunk; i += 4) {
            uint32_t v;
            // memcpy avoids an unaligned or type-punned load and takes the bytes in the machine's
            // own order.
            std::memcpy(&v, buffer.data() + i, 4);
            values.push_back(v);
        }
        done += chunk;
    }
    return values;
}

// ---- Reader -------------------------------------------------------------------------------

options::read_options::DeploymentProfile read_profile_for_latency(std::chrono::nanoseconds latency) noexcept {
    // Maps the measured or hinted read latency to a profile; e.g. 200 µs gives LocalStorage and 5
    // ms gives ObjectStore.
    const auto ns = latency.count();
    if (ns < 50'000) return options::read_options::DeploymentProfile::Memory;
    if (ns < 750'000) return options::read_options::DeploymentProfile::LocalStorage;
    if (ns < 3'000'000) return options::read_options::DeploymentProfile::RemoteStorage;
    return options::read_options::DeploymentProfile::ObjectStore;
}

DiskAnnIndexReader::~DiskAnnIndexReader() = default;

DiskAnnIndexReader DiskAnnIndexReader::open_with_options(
    std::shared_ptr<const base::io::SeekRead> input, const options::read_options::VectorIndexReaderOptions& options) {
    TD_ASSERT(input != nullptr, "DiskANN reader input must not be null");
    const auto start = std::chrono::steady_clock::now();
    std::array<uint8_t, format::kHeaderBytes> bytes{};
    base::io::ReadRequest request{bytes.data(), bytes.size(), 0};
    load::pread_mapped(*input, std::span<base::io::ReadRequest>(&request, 1), "header");
    // Only this single header read is timed; it becomes the latency when the host gives no hint.
    const uint64_t measured = load::elapsed_ns(start);

    DiskAnnIndexReader reader;
    reader.header_ = format::DiskAnnHeader::decode(bytes);
    reader.read_capabilities_ = input->capabilities();
    const uint64_t hint = reader.read_capabilities_.read_latency_ns;
    const uint64_t latency = hint != 0 ? hint : std::max<uint64_t>(measured, 1);
    reader.header_read_latency_ = std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<uint64_t>(latency, std::numeric_limits<int64_t>::max())));
    const options::read_options::DeploymentProfile profile = read_profile_for_latency(reader.header_read_latency_);
    const uint64_t steady = resident_steady_bytes(reader.header_);
    // Budgets are resolved from the header alone; no resident section is read until
    // ensure_resident.
    reader.cache_budgets_ =
        options.resolve_cache_budgets(profile, steady, section_length(reader.header_, format::kSectionAdjacencyPages),
                                      section_length(reader.header_, format::kSectionRawVectors));
    // The preload starts empty, which optimize_for_search tests to know it has not run yet.
    reader.adjacency_preload_ = std::make_shared<const std::vector<uint8_t>>();
    reader.row_id_order_ = std::make_shared<RowIdOrderState>();
    reader.scratch_ = search::DiskAnnQueryScratch::create();
    reader.input_ = std::move(input);
    return reader;
}

DiskAnnResidentData& DiskAnnIndexReader::resident() const {
    // Every accessor that reaches resident data goes through here, so all of them fail alike
    // before ensure_resident.
    if (!resident_) invalid_data("DiskANN resident sections are not loaded");
    return *resident_;
}

// Does nothing once resident data exists, and refuses up front, before reading anything, when the
// estimated peak exceeds the memory budget.
void DiskAnnIndexReader::ensure_resident() {
    if (resident_) return;
    const uint64_t peak = resident_peak_bytes(header_);
    const uint64_t budget = cache_budgets_.memory_budget_bytes;
    if (peak > budget) {
        invalid_data("DiskANN resident warmup requires {} bytes, exceeding reader budget {}", peak, budget);
    }
    struct Range {
        std::string_view name;
        uint64_t offset;
        uint64_t length;
    };
    const std::array<Range, kResidentRanges> ranges{{
        {"PQ codebook", header_.sections[format::kSectionCodebook].offset,
         section_length(header_, format::kSectionCodebook)},
        {"row IDs", header_.sections[format::kSectionRowIds].offset, section_length(header_, format::kSectionRowIds)},
        {"PQ codes", header_.sections[format::kSectionPqCodes].offset,
         section_length(header_, format::kSectionPqCodes)},
        {"adjacency index", header_.sections[format::kSectionAdjacencyIndex].offset,
         section_length(header_, format::kSectionAdjacencyIndex)},
        {"file length probe", header_.file_length - 1, 1},
    }};
    std::array<std::vector<uint8_t>, kResidentRanges> buffers;
    std::array<base::io::ReadRequest, kResidentRanges> requests{};
    // The PQ codes start on a cache line: a search reads one code per scored
    // node at random, and codes of a whole number of lines (128 bytes at
    // m = 128) then take exactly their own lines, not one more. Zeroed like
    // the other buffers before the read fills them.
    LineAlignedVector<uint8_t> pq_codes;
    // Every buffer is allocated before the first read, so an allocation failure costs no I/O;
    // buffers[2] stays empty because the PQ codes use pq_codes.
    for (size_t i = 0; i < kResidentRanges; ++i) {
        if (i == kPqCodesRange) {
            pq_codes = zeroed_line_aligned_buffer(ranges[i].length, ranges[i].name);
            requests[i] = base::io::ReadRequest{pq_codes.data(), pq_codes.size(), ranges[i].offset};
            continue;
        }
        buffers[i] = zeroed_buffer(ranges[i].length, ranges[i].name);
        requests[i] = base::io::ReadRequest{buffers[i].data(), buffers[i].size(), ranges[i].offset};
    }
    const uint64_t limit = read_capabilities_.max_ranges_per_call;
    // max_ranges_per_call of 0 means no limit; with a limit of 2 the five ranges go in calls of 2,
    // 2 and 1.
    const size_t group = limit == 0 || limit >= kResidentRanges ? kResidentRanges : static_cast<size_t>(limit);
    for (size_t at = 0; at < kResidentRanges; at += group) {
        const size_t count = std::min(group, kResidentRanges - at);
        load::pread_mapped(*input_, std::span<base::io::ReadRequest>(requests).subspan(at, count), "resident sections");
    }

    // Each raw buffer is released as soon as its decode finishes, in the order resident_peak_bytes
    // models; swapping with an empty vector frees the capacity, which clear would keep.
    quant::pq::ProductQuantizer quantizer = decode_pq_codebook(buffers[0], header_);
    std::vector<uint8_t>().swap(buffers[0]);
    // The row-ID bytes are handed over to the decoded storage rather than copied.
    format::RowIdStorage row_ids = format::decode_row_id_section_owned(std::move(buffers[1]), header_.vector_count);
    format::AdjacencyIndex adjacency_index = format::decode_adjacency_index(buffers[3], header_);
    std::vector<uint8_t>().swap(buffers[3]);
    std::vector<uint8_t>().swap(buffers[4]);  // the probe proved the file's length by being read
    format::validate_pq_code_padding(header_, pq_codes);
    std::vector<uint64_t> zero_rows;
    // Zero-row marks exist only for cosine files; an allocation failure while computing them
    // becomes InvalidData like the other resident allocations.
    if (header_.metric == kMetricCosine) {
        try {
            zero_rows = quant::pq::zero_row_marks(quantizer, pq_codes, static_cast<size_t>(header_.vector_count));
        } catch (const std::bad_alloc&) {
            invalid_data("DiskANN {} allocation failed", "zero-row marks");
        }
    }
    // One validation entry per adjacency page; the shared caches start with the resolved budgets,
    // which optimize_for_search and ensure_row_id_order later shrink.
    auto validation = std::make_unique<caches::AdjacencyValidationCache>(format::adjacency_page_count(header_));
    auto data = std::make_shared<DiskAnnResidentData>(DiskAnnResidentData{
        std::move(quantizer), std::move(row_ids), std::move(pq_codes), std::move(adjacency_index),
        std::move(validation), std::make_unique<caches::SharedWindowCache>(cache_budgets_.adjacency_cache_bytes),
        std::make_unique<caches::SharedWindowCache>(cache_budgets_.vector_cache_bytes), std::move(zero_rows)});
    // Assigned last, so an error anywhere above leaves the reader without resident data and a
    // later call starts over.
    resident_ = std::move(data);
}

// Splits `total` between the two shared caches in the ratio of their configured budgets, never
// above their sum. Example a = 300, r = 100, total 200: adjacency gets 300 * 200 / 400 = 150 and
// raw vectors 50. The 128-bit product keeps a * total from overflowing; a zero sum gives both
// caches 0.
void DiskAnnIndexReader::resize_shared_cache_budgets(uint64_t total) const {
    const uint64_t a = cache_budgets_.adjacency_cache_bytes;
    const uint64_t r = cache_budgets_.vector_cache_bytes;
    const uint64_t sum = saturating_add(a, r);
    total = std::min(total, sum);
    const uint64_t adjacency_share =
        sum == 0 ? 0 : static_cast<uint64_t>((static_cast<unsigned __int128>(a) * total) / sum);
    const uint64_t raw_share = total - adjacency_share;
    DiskAnnResidentData& data = resident();
    data.adjacency_cache->set_total_capacity(adjacency_share);
    data.raw_vector_cache->set_total_capacity(raw_share);
}

void DiskAnnIndexReader::optimize_for_search() {
    ensure_resident();
    const uint64_t bound = cache_budgets_.adjacency_preload_bytes;
    // Returns when the preload is disabled or already loaded; the shared caches then keep their
    // current budgets.
    if (bound == 0 || !adjacency_preload_->empty()) return;
    const uint64_t section = section_length(header_, format::kSectionAdjacencyPages);
    const uint64_t wanted = std::min(bound, section);
    // Rounds the wanted size up to a whole granule, taking u64 max on overflow before clamping to
    // the section. Example bound 100000, section 1000000: target 131072.
    const std::optional<uint64_t> rounded = checked_mul(div_ceil(wanted, kPreloadGranule), kPreloadGranule);
    const uint64_t target = std::min(rounded.value_or(kU64Max), section);
    const uint64_t order_bytes = loaded_row_id_order_bytes();
    const uint64_t steady = resident_steady_bytes(header_);
    const uint64_t available = saturating_sub(saturating_sub(cache_budgets_.memory_budget_bytes, steady), order_bytes);
    uint64_t t = std::min(available, target);
    // A preload short of the whole section is rounded down to a granule, so with 100000 bytes
    // available t becomes 65536; a preload of the whole section keeps its exact length.
    if (t < section) t = t / kPreloadGranule * kPreloadGranule;
    // No room for even one granule: no preload is read and the caches receive everything
    // available.
    if (t == 0) {
        resize_shared_cache_budgets(available);
        return;
    }
    resize_shared_cache_budgets(available - t);

    std::vector<uint8_t> block = zeroed_buffer(t, "adjacency preload");
    base::io::ReadRequest request{block.data(), block.size(), header_.sections[format::kSectionAdjacencyPages].offset};
    load::pread_mapped(*input_, std::span<base::io::ReadRequest>(&request, 1), "adjacency preload");
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(block));

    const DiskAnnResidentData& data = *resident_;
    // t is a whole number of 4096-byte pages: the section is page-aligned and the granule is 16
    // pages.
    const uint64_t pages = t / format::kPageBytes;
    const std::span<const uint8_t> bytes(*shared);
    // A few pages per task: one check is some microseconds.
    base::pool::parallel_for(0, static_cast<size_t>(pages), 8, [&](size_t lo, size_t hi) {
        for (size_t p = lo; p < hi; ++p) {
            data.adjacency_validation->validate_page(p, bytes.subspan(p * format::kPageBytes, format::kPageBytes),
                                                     header_, data.adjacency_index);
        }
    });
    // Published only after every page validated, so a failed check leaves the preload empty and a
    // later call tries again.
    adjacency_preload_ = std::move(shared);
}

// Shares the preload, order state, input and resident data through their shared pointers and does
// no I/O; only the query scratch is new.
DiskAnnIndexReader DiskAnnIndexReader::try_clone_with_shared_state() const {
    DiskAnnIndexReader clone;
    clone.calibrated_l_search_ = calibrated_l_search_;
    clone.header_read_latency_ = header_read_latency_;
    clone.cache_budgets_ = cache_budgets_;
    clone.adjacency_preload_ = adjacency_preload_;
    clone.row_id_order_ = row_id_order_;
    clone.scratch_ = search::DiskAnnQueryScratch::create();
    clone.input_ = input_;
    clone.header_ = header_;
    clone.resident_ = resident_;
    clone.read_capabilities_ = read_capabilities_;
    return clone;
}

int64_t DiskAnnIndexReader::row_id(uint64_t node) const {
    const std::optional<int64_t> id = resident().row_ids.get(node);
    if (!id) invalid_data("DiskANN row-ID node is out of range");
    return *id;
}

void DiskAnnIndexReader::try_for_each_row_id(const std::function<void(uint64_t, int64_t)>& f) const {
    resident().row_ids.try_for_each(f);
}

// Decodes into a reused 1024-entry stack block, so the span given to f is valid only during that
// call. Example: 2500 IDs give calls at 0, 1024 and 2048 with lengths 1024, 1024 and 452.
void DiskAnnIndexReader::try_for_each_row_id_block(
    const std::function<void(uint64_t, std::span<const int64_t>)>& f) const {
    const format::RowIdStorage& ids = resident().row_ids;
    std::array<int64_t, 1024> block{};
    for (uint64_t first = 0; first < ids.count(); first += block.size()) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(block.size(), ids.count() - first));
        const std::span<int64_t> out(block.data(), len);
        ids.try_decode_range(first, out);
        f(first, out);
    }
}

format::AdjacencyLocator DiskAnnIndexReader::adjacency_locator(uint64_t node) const {
    const std::optional<format::AdjacencyLocator> locator = resident().adjacency_index.locator(node);
    if (!locator) invalid_data("DiskANN adjacency index is truncated");
    return *locator;
}

caches::SharedWindowCache& DiskAnnIndexReader::adjacency_cache() const { return *resident().adjacency_cache; }
caches::SharedWindowCache& DiskAnnIndexReader::raw_vector_cache() const { return *resident().raw_vector_cache; }

namespace {

[[noreturn]] void poisoned_row_id_order() { invalid_data("DiskANN row-ID lookup state is poisoned"); }

// Runs f under the row-ID-order lock; an assertion failure escaping it
// poisons the state for good and wakes the waiters so they see it.
template <class F>
decltype(auto) with_order_lock(RowIdOrderState& state, std::unique_lock<std::mutex>& lock, F&& f) {
    if (state.poisoned) {
        lock.unlock();
        poisoned_row_id_order();
    }
    try {
        return f();
    } catch (const AssertionFailure&) {
        state.poisoned = true;
        state.ready.notify_all();
        throw;
    }
}

// The claim of one row-ID-order load: dropped before it stores the order, it
// puts the state back to NotLoaded and wakes the waiters, who try again.
class OrderLoadClaim {
public:
    explicit OrderLoadClaim(RowIdOrderState& state) noexcept : state_(state) {}
    OrderLoadClaim(const OrderLoadClaim&) = delete;
    OrderLoadClaim& operator=(const OrderLoadClaim&) = delete;
    // Runs when a load fails between claim and store (a read or validation error), so waiters
    // retry instead of waiting on Loading for ever.
    ~OrderLoadClaim() {
        if (done_) return;
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.status = RowIdOrderState::Status::NotLoaded;
        }
        state_.ready.notify_all();
    }
    // Marks itself done before waking the waiters, so the destructor then leaves the Loaded state
    // alone.
    void store(SharedOrder order) noexcept {
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.order = std::move(order);
            state_.status = RowIdOrderState::Status::Loaded;
        }
        done_ = true;
        state_.ready.notify_all();
    }

private:
    RowIdOrderState& state_;
    bool done_ = false;
};

}  // namespace

// 0 unless the order is Loaded; 4 bytes per entry otherwise, with the product checked.
uint64_t DiskAnnIndexReader::loaded_row_id_order_bytes() const {
    RowIdOrderState& state = *row_id_order_;
    std::unique_lock<std::mutex> lock(state.mutex);
    return with_order_lock(state, lock, [&]() -> uint64_t {
        if (state.status != RowIdOrderState::Status::Loaded) return 0;
        const std::optional<uint64_t> bytes = checked_mul(state.order->size(), 4);
        if (!bytes) invalid_data("DiskANN row-ID order size overflows usize");
        return *bytes;
    });
}

// Loads the row-ID order at most once across all clones sharing the state. Loaded returns the
// shared order; Unavailable returns an empty SharedOrder; Loading waits for a wake-up and looks
// again; NotLoaded either marks the order Unavailable for good when its peak exceeds the budget or
// claims the load for this caller. A failed load returns the state to NotLoaded, so a woken waiter
// may claim it next.
SharedOrder DiskAnnIndexReader::ensure_row_id_order() const {
    RowIdOrderState& state = *row_id_order_;
    uint64_t peak = 0;
    bool claimed = false;
    {
        // Claim the load under the lock; read without it.
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            const std::optional<SharedOrder> settled =
                with_order_lock(state, lock, [&]() -> std::optional<SharedOrder> {
                    switch (state.status) {
                        case RowIdOrderState::Status::Loaded: return state.order;
                        case RowIdOrderState::Status::Unavailable: return SharedOrder{};
                        case RowIdOrderState::Status::Loading: return std::nullopt;
                        case RowIdOrderState::Status::NotLoaded: break;
                    }
                    // The current preload counts toward the peak, so a larger preload can make the
                    // order Unavailable.
                    peak = row_id_order_peak_bytes(header_, adjacency_preload_->size());
                    if (cache_budgets_.memory_budget_bytes < peak) {
                        state.status = RowIdOrderState::Status::Unavailable;
                        state.ready.notify_all();
                        return SharedOrder{};
                    }
                    state.status = RowIdOrderState::Status::Loading;
                    claimed = true;
                    return std::nullopt;
                });
            if (settled) return *settled;
            if (claimed) break;
            state.ready.wait(lock);
        }
    }
    OrderLoadClaim claim(state);
    // No row-ID-order lock is held from here: the shard locks below and the
    // host reads run without it.
    const uint64_t budget = cache_budgets_.memory_budget_bytes;
    // Cannot wrap: the claim was made only with budget >= peak. Shrinking the caches first leaves
    // room for the order and its staging buffer while they are read.
    resize_shared_cache_budgets(budget - peak);
    const format::DiskAnnSection& section = header_.sections[format::kSectionRowIdOrder];
    std::vector<uint32_t> order = read_u32_section(*input_, section.offset, section.length, "row-ID order");
    // Fails with InvalidData when resident data is missing; the claim then resets the state.
    format::validate_row_id_order(resident().row_ids, order);
    auto shared = std::make_shared<const std::vector<uint32_t>>(std::move(order));
    // Published before the final resize, so waiters can use the order while the caches are
    // adjusted.
    claim.store(shared);

    constexpr std::string_view kOverflow = "DiskANN filtered resident size overflows usize";
    uint64_t used = add_or(resident_steady_bytes(header_), adjacency_preload_->size(), kOverflow);
    const std::optional<uint64_t> order_bytes = checked_mul(shared->size(), 4);
    if (!order_bytes) invalid_data("{}", kOverflow);
    used = add_or(used, *order_bytes, kOverflow);
    // With the staging buffer freed, the caches get what the steady data, the preload and the
    // order leave, or 0 when they leave nothing.
    resize_shared_cache_budgets(saturating_sub(budget, used));
    return shared;
}

}  // namespace tavren::diskann::reader
