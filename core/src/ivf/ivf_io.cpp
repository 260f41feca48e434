/*
 * Shared helpers of the IVF readers and writers: narrowing conversions that raise InvalidInput
 * when a value exceeds its field type or a caller's limit, size and header checks that raise
 * InvalidData, raw f32 section copies, search-argument checks, the delta-varint row-ID codec, and
 * reads bounded by the read and chunk budgets. The functions keep no shared state.
 * read_delta_varint_ids_at chains the pieces: it reads a list's ID block header and section in one
 * request, checks the header against the offset table, and then decodes with trailing bytes
 * refused.
 */
#include "ivf/ivf_io.hpp"

#include "ivf/ivf_format.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/ivf_format.hpp"

namespace tavren::ivf::io {

// ---- Conversions and size checks -------------------------------------------

namespace {

// `value` as T when it is at most `limit` and T's maximum; else InvalidInput
// "{what} exceeds {type}" with `detail` and the value appended for WithValue.
template <class T>
T narrow(uint64_t value, std::string_view what, uint64_t limit, RangeText text, std::string_view type,
         std::string_view detail) {
    // The bound is the smaller of limit and T's maximum, so with limit 100 a value of 101 is
    // refused; TypeOnly gives just "list count exceeds i32", while WithValue also appends the
    // detail and the value.
    if (value > std::min(limit, static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        if (text == RangeText::TypeOnly) invalid_input("{} exceeds {}", what, type);
        invalid_input("{} exceeds {} {}: {}", what, type, detail, value);
    }
    return static_cast<T>(value);
}

}  // namespace

int64_t u64_to_i64(uint64_t value, std::string_view what, uint64_t limit, RangeText text) {
    return narrow<int64_t>(value, what, limit, text, "i64", "offset limit");
}

int32_t usize_to_i32(uint64_t value, std::string_view what, uint64_t limit, RangeText text) {
    return narrow<int32_t>(value, what, limit, text, "i32", "length limit");
}

uint32_t usize_to_u32(uint64_t value, std::string_view what) {
    // The limit passed is the type's own maximum, so only the u32 range applies.
    return narrow<uint32_t>(value, what, std::numeric_limits<uint32_t>::max(), RangeText::TypeOnly, "u32", "");
}

uint64_t checked_list_bytes(uint64_t a, uint64_t b) {
    std::optional<uint64_t> product = checked_mul(a, b);
    // Overflow here comes from sizes read from a file, so it is reported as InvalidData.
    if (!product) invalid_data("list byte size overflow");
    return *product;
}

uint64_t checked_list_offset(int64_t offset, uint64_t list) {
    // A negative stored offset is refused and its list index is named; any other value converts
    // unchanged.
    if (offset < 0) invalid_data("negative list offset {} at list {}", offset, list);
    return static_cast<uint64_t>(offset);
}

uint64_t checked_section_size(uint64_t a, uint64_t b, std::string_view overflow_message) {
    std::optional<uint64_t> product = checked_mul(a, b);
    if (!product) invalid_data("{}", overflow_message);
    // Beyond overflow, the product must stay within kSectionElementLimit, which lets callers
    // multiply it by a small element size without another check, as the IVF-FLAT writer does for
    // centroid bytes.
    if (*product > kSectionElementLimit)
        invalid_data("section size {} exceeds maximum {}", *product, kSectionElementLimit);
    return *product;
}

int32_t validate_positive_i32(int32_t value, std::string_view name) {
    // Zero is refused along with negative values.
    if (value <= 0) invalid_data("invalid header field {}: {} (must be positive)", name, value);
    return value;
}

void validate_reserved_zero(std::span<const uint8_t> bytes, std::string_view what) {
    // A single non-zero byte refuses the whole reserved range.
    if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) {
        invalid_data("{} reserved bytes must be zero", what);
    }
}

// ---- Sections ----------------------------------------------------------------

void write_f32_slice(base::io::SeekWrite& writer, std::span<const float> values) {
    // The floats' in-memory bytes are copied into one temporary buffer and handed to the writer in
    // one call; for an empty span the copy is skipped and an empty buffer is written.
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    writer.write_all(bytes);
}

std::vector<float> bytes_to_f32_vec(std::span<const uint8_t> bytes) {
    // 12 bytes give 3 floats, while 10 bytes are refused rather than truncated.
    if (bytes.size() % sizeof(float) != 0) invalid_data("f32 byte section is not 4-byte aligned");
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// ---- Search argument checks ------------------------------------------------------

void validate_batch_queries(std::span<const float> queries, uint64_t nq, uint64_t dimension, uint64_t k) {
    // The checks run in this order, so nq 0 is reported before any length mismatch; the product is
    // checked so that a huge nq cannot wrap into a matching length.
    if (nq == 0) invalid_input("nq must be greater than 0");
    std::optional<uint64_t> expected = checked_mul(nq, dimension);
    if (!expected) invalid_input("nq * dimension overflows usize");
    if (queries.size() != *expected) {
        invalid_input("queries length {} does not match nq * dimension {}", queries.size(), *expected);
    }
    if (k == 0) invalid_input("k must be greater than 0");
}

void validate_search_inputs(std::span<const float> queries, uint64_t nq, uint64_t dimension, uint64_t k,
                            uint64_t nprobe) {
    validate_batch_queries(queries, nq, dimension, k);
    if (nprobe == 0) invalid_input("nprobe must be greater than 0");
}

void validate_search_inputs(std::span<const float> query, uint64_t dimension, uint64_t k, uint64_t nprobe) {
    if (query.size() != dimension) {
        invalid_input("query length {} does not match index dimension {}", query.size(), dimension);
    }
    if (k == 0) invalid_input("k must be greater than 0");
    if (nprobe == 0) invalid_input("nprobe must be greater than 0");
}

void validate_batch_seed(std::span<const int64_t> seed_ids, std::span<const float> seed_distances, uint64_t nq,
                         uint64_t k) {
    // Seeds are optional: both spans empty means none. Otherwise each span needs nq*k entries, 20
    // for nq 2 and k 10, and one empty span with the other full is refused.
    std::optional<uint64_t> total = checked_mul(nq, k);
    if (!total) invalid_input("nq * k overflows usize");
    const bool both_empty = seed_ids.empty() && seed_distances.empty();
    if (!both_empty && (seed_ids.size() != *total || seed_distances.size() != *total)) {
        invalid_input("seed result lengths must both equal nq * k");
    }
}

void validate_search_inputs(std::span<const float> queries, uint64_t nq, uint64_t dimension, uint64_t k,
                            ProbeRange probes, std::span<const int64_t> seed_ids, std::span<const float> seed_distances,
                            ZeroProbeEnd zero_end) {
    validate_batch_queries(queries, nq, dimension, k);
    // With ZeroNprobe an end of 0 gets the nprobe text; otherwise it falls to the range check
    // below, which also refuses start 3 with end 3.
    if (zero_end == ZeroProbeEnd::ZeroNprobe && probes.end == 0) invalid_input("nprobe must be greater than 0");
    if (probes.start >= probes.end) invalid_input("probe range must be non-empty");
    validate_batch_seed(seed_ids, seed_distances, nq, k);
}

// ---- Delta-varint row IDs ----------------------------------------------------------

EncodedIds encode_delta_varint_ids(std::span<const int64_t> ids) {
    EncodedIds out;
    // An empty list encodes to base 0 and no bytes.
    if (ids.empty()) return out;
    // The base is the first ID, so the first gap is 0 and the section starts with a 0 byte: IDs
    // 100, 101, 300 give base 100 and bytes 00 01 C7 01, where the gap 199 takes two bytes, 71
    // with the continuation bit and then 1.
    out.base = ids.front();
    out.bytes.reserve(ids.size() * 2);
    uint64_t previous = static_cast<uint64_t>(out.base);
    for (int64_t id : ids) {
        uint64_t gap = static_cast<uint64_t>(id) - previous;  // wrapping, as the format defines
        // Seven bits go into each byte, low bits first, and the high bit marks that another byte
        // follows.
        while (gap >= 0x80) {
            out.bytes.push_back(static_cast<uint8_t>((gap & 0x7F) | 0x80));
            gap >>= 7;
        }
        out.bytes.push_back(static_cast<uint8_t>(gap));
        previous = static_cast<uint64_t>(id);
    }
    return out;
}

// Appends count IDs to out, each being the previous ID plus its decoded gap, starting from base,
// and returns the section bytes they used; any bytes left over are for the caller to judge.
size_t append_delta_varint_ids(int64_t base, std::span<const uint8_t> section, uint64_t count,
                               const DeltaVarintMessages& messages, std::vector<int64_t>& out) {
    const uint8_t* p = section.data();
    const size_t size = section.size();
    size_t pos = 0;
    auto next_byte = [&] {
        // Running out of section before count IDs are decoded raises InvalidData with the caller's
        // truncation text.
        if (pos == size) invalid_data("{}", messages.truncated);
        return p[pos++];
    };
    uint64_t previous = static_cast<uint64_t>(base);
    for (uint64_t i = 0; i < count; ++i) {
        // Gaps below 2^14, the common case of a list's sorted IDs, take one or
        // two bytes and are taken apart here without a branch on which (it
        // follows the gaps' sizes, so it would often be mispredicted). The
        // section's last byte and longer gaps go through the full decoder,
        // which reports the same first fault.
        if (pos + 2 <= size) {
            // Both bytes are loaded even when the gap takes only one, which is what the two-byte
            // room check above covers.
            const uint64_t b0 = p[pos];
            const uint64_t b1 = p[pos + 1];
            // For bytes C7 01, b0's high bit makes second all ones and b1 has no continuation bit,
            // so the gap is 0x47 | 1<<7 = 199 and pos advances by 2; for 05 followed by anything,
            // second is 0, b1 is masked out, the gap is 5 and pos advances by 1.
            const uint64_t second = 0 - (b0 >> 7);  // all ones when a second byte follows
            // Only a second byte that itself continues, meaning a gap of 2^14 or more, falls
            // through to the full decoder.
            if ((b1 & 0x80 & second) == 0) {
                const uint64_t id = previous + ((b0 & 0x7F) | ((b1 << 7) & second));  // wrapping
                // The signed comparison refuses a decrease and also a sum that wraps past the i64
                // maximum, such as previous 2^63 - 2 plus a gap of 5.
                if (static_cast<int64_t>(id) < static_cast<int64_t>(previous)) {
                    invalid_data("decoded ID sequence is not monotonically non-decreasing");
                }
                pos += 1 + (b0 >> 7);
                previous = id;
                out.push_back(static_cast<int64_t>(previous));
                continue;
            }
        }
        // next_delta_varint_id reads through next_byte, so a truncation it meets carries the
        // caller's message.
        previous = next_delta_varint_id(previous, messages, next_byte);
        out.push_back(static_cast<int64_t>(previous));
    }
    // pos may be less than section.size(); decode_delta_varint_ids decides whether that is
    // allowed.
    return pos;
}

std::vector<int64_t> decode_delta_varint_ids(int64_t base, std::span<const uint8_t> section, uint64_t count,
                                             const DeltaVarintMessages& messages, TrailingBytes trailing) {
    std::vector<int64_t> ids;
    // Every gap takes at least one byte, so a count beyond the section's bytes
    // cannot be decoded; reserving it would let a corrupt field size the
    // allocation. The decode below still reports the first fault it meets.
    ids.reserve(static_cast<size_t>(std::min<uint64_t>(count, section.size())));
    const size_t used = append_delta_varint_ids(base, section, count, messages, ids);
    // Refused requires the IDs to use every byte, which makes the section length in the table
    // exact.
    if (trailing == TrailingBytes::Refused && used != section.size()) {
        invalid_data("trailing bytes in delta-varint ID section");
    }
    return ids;
}

std::vector<int64_t> decode_delta_varint_ids(int64_t base, std::span<const uint8_t> section, uint64_t count) {
    // Uses the default messages and refuses trailing bytes.
    return decode_delta_varint_ids(base, section, count, kDeltaVarintMessages, TrailingBytes::Refused);
}

std::vector<int64_t> read_delta_varint_ids_at(const base::io::SeekRead& reader, uint64_t offset, uint64_t count,
                                              uint64_t id_bytes_len, std::string_view what) {
    // Checked before the addition below, so header plus section length cannot wrap.
    if (id_bytes_len > std::numeric_limits<uint64_t>::max() - kIdBlockHeaderBytes) {
        invalid_data("{} ID prefix size overflows usize", what);
    }
    const uint64_t read_len = kIdBlockHeaderBytes + id_bytes_len;
    std::optional<uint64_t> decoded_bytes = checked_mul(count, sizeof(int64_t));
    if (!decoded_bytes) invalid_data("{} decoded ID size overflows usize", what);
    std::optional<uint64_t> total = checked_add(read_len, *decoded_bytes);
    // The raw bytes and the decoded IDs at 8 bytes each must fit the read budget together: an ID
    // length of 4 with 3 IDs means 16 bytes read and 24 decoded, 40 in all. Both figures come from
    // the offset table, so this bounds what a corrupt table can allocate.
    if (!total || *total > kReadBudgetBytes) {
        invalid_data("{} ID section and decoded IDs exceed the bounded streaming allocation", what);
    }

    std::vector<uint8_t> block(static_cast<size_t>(read_len), 0);
    base::io::ReadRequest request{block.data(), block.size(), offset};
    // One request reads the 12-byte header and the section together, starting at offset.
    reader.pread(std::span<base::io::ReadRequest>(&request, 1));

    const format::IdBlockHeader header = format::IdBlockHeader::decode_from(
        std::span<const uint8_t, format::kIdBlockHeaderBytes>(block.data(), format::kIdBlockHeaderBytes));
    // The header's stored length must equal the table's; a negative stored length never matches.
    if (!header.matches_table(id_bytes_len)) invalid_data("{} ID length does not match the offset table", what);
    // Decoding refuses trailing bytes, so the section must hold exactly count IDs.
    return decode_delta_varint_ids(header.base_id, std::span<const uint8_t>(block).subspan(kIdBlockHeaderBytes), count);
}

// ---- Bounded batched reads ------------------------------------------------------------

void pread_batched_payloads(const base::io::SeekRead& reader, std::span<const uint64_t> offsets,
                            std::span<std::vector<uint8_t>> payloads) {
    std::vector<std::span<uint8_t>> buffers;
    buffers.reserve(payloads.size());
    // Each span covers its vector's current size, so the caller sizes every payload vector to the
    // bytes wanted before the call; the batch is passed kReadBudgetBytes as its limit.
    for (std::vector<uint8_t>& p : payloads) buffers.emplace_back(p);
    base::io::pread_batched_slices_with_limit(reader, offsets, buffers, kReadBudgetBytes);
}

size_t bounded_ivf_payload_batch_end(std::span<const uint64_t> payload_lengths, uint64_t max_ranges_per_call) {
    // Same rule as the template overload, reading each length from the span by index.
    return bounded_ivf_payload_batch_end(payload_lengths.size(), max_ranges_per_call,
                                         [&](size_t i) { return payload_lengths[i]; });
}

uint64_t bounded_ivf_stream_chunk_rows(uint64_t remaining_rows, uint64_t bytes_per_row, uint64_t fixed_bytes,
                                       uint64_t row_multiple) {
    // An empty remainder needs no chunk and skips the shape checks.
    if (remaining_rows == 0) return 0;
    if (bytes_per_row == 0 || row_multiple == 0) invalid_data("IVF streaming row shape must be greater than zero");
    if (fixed_bytes > kChunkBudgetBytes) invalid_data("IVF decoded row IDs exceed the bounded streaming allocation");
    // fit counts the rows the budget holds after the fixed part; with fit 1000, 5000 rows left and
    // a multiple of 64, the chunk is 1000 - 1000 % 64 = 960 rows.
    const uint64_t fit = (kChunkBudgetBytes - fixed_bytes) / bytes_per_row;
    uint64_t rows = std::min(remaining_rows, fit);
    // Rounding applies only when this chunk does not finish the rows, so a last chunk of 500 is
    // returned whole even though it is not a multiple of 64.
    if (row_multiple >= 2 && fit < remaining_rows) rows -= rows % row_multiple;
    // This happens when not even one row, or one whole multiple, fits the budget.
    if (rows == 0) invalid_data("one IVF streaming block exceeds the bounded allocation");
    return rows;
}

// ---- Buffers for what a read overwrites ----------------------------------------------------

std::unique_ptr<uint8_t[]> read_overwrite_buffer(uint64_t bytes, std::string_view what) {
    // A size beyond ptrdiff_t's maximum is refused without attempting the allocation, with the
    // same OutOfMemory error that a failed allocation gets.
    if (bytes > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        fail(ErrorKind::OutOfMemory, "{} of {} bytes does not fit in memory", what, bytes);
    }
    try {
        // The bytes are left uninitialised; the caller must fill them, by a read, before using
        // them.
        return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        fail(ErrorKind::OutOfMemory, "{} of {} bytes does not fit in memory", what, bytes);
    }
}

std::unique_ptr<uint8_t[]> read_section_grown(const base::io::SeekRead& input, uint64_t start, uint64_t total,
                                              uint64_t piece, std::string_view what) {
    // A zero piece would leave pos unchanged and loop forever.
    TD_ASSERT(piece >= 1, "read piece must be at least one byte");
    // Memory grows with the bytes read instead of being sized to total at once; a total of 0
    // allocates nothing and reads nothing.
    uint64_t capacity = std::min(total, piece);
    std::unique_ptr<uint8_t[]> data = read_overwrite_buffer(capacity, what);
    for (uint64_t pos = 0; pos < total;) {
        const uint64_t n = std::min(piece, total - pos);
        if (pos + n > capacity) {
            // Doubles the capacity, but to at least the end of this piece and at most total: total
            // 10 with piece 4 grows 4, 8, 10.
            const uint64_t grown = std::min(total, std::max(pos + n, saturating_mul(capacity, 2)));
            std::unique_ptr<uint8_t[]> bigger = read_overwrite_buffer(grown, what);
            // Only the pos bytes already read are copied; this read and later ones overwrite the
            // rest of bigger.
            std::memcpy(bigger.get(), data.get(), static_cast<size_t>(pos));
            data = std::move(bigger);
            capacity = grown;
        }
        base::io::ReadRequest request{data.get() + pos, static_cast<size_t>(n), start + pos};
        input.pread(std::span<base::io::ReadRequest>(&request, 1));
        pos += n;
    }
    return data;
}

}  // namespace tavren::ivf::io
