// The IVF-SQ file, version 1: one place that knows its byte layout.
//
//   header        64 bytes at 0
//   metadata      from 64, read in one range:
//                   global mins, global maxs      2 * 4 * d bytes
//                   per list: mins, then maxs     nlist * 2 * 4 * d bytes
//                   centroids                     4 * nlist * d bytes (row-major f32)
//                   offset table                  16 * nlist bytes (one OffsetEntry per list)
//   payloads      one per non-empty list, in list order, back to back:
//                 count * d code bytes in 32-row blocks, then the ID block
//                 (i64 base ID, i32 ID-byte length, delta-varint IDs).
// Inside a block of k rows the codes are dimension-major: for each dimension
// j, the k codes of the block's rows. Rows are in ascending row-ID order
// (stable). All numbers little-endian. Payload offsets address the file from
// its first byte (offset 0), wherever the host's output started.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/ivf_format.hpp"

namespace tavren::ivf::sq {

inline constexpr uint32_t kMagic = 0x49565351;  // bytes 51 53 56 49
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kBitWidth = 8;
// Both feature bits together: bit 0 delta-varint row IDs, bit 1 32-row blocked codes.
inline constexpr uint32_t kFlagDeltaIds = 1;
inline constexpr uint32_t kFlagBlockedCodes = 2;
inline constexpr uint32_t kFlags = kFlagDeltaIds | kFlagBlockedCodes;
inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kBlockRows = 32;

// Field offsets inside the header. The i64 total is not 8-byte aligned.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kDimensionAt = 8;
inline constexpr size_t kNlistAt = 12;
inline constexpr size_t kMetricAt = 16;
inline constexpr size_t kTotalAt = 20;
inline constexpr size_t kBitWidthAt = 28;
inline constexpr size_t kFlagsAt = 32;
inline constexpr size_t kSummaryMinAt = 36;
inline constexpr size_t kSummaryMaxAt = 40;
inline constexpr size_t kReservedAt = 44;
inline constexpr size_t kReservedBytes = 20;

// The 64-byte header, field by field, without validation (a reader checks
// the fields in its own order and with its own messages).
struct Header {
    static constexpr size_t kBytes = kHeaderBytes;
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    int32_t dimension = 0;
    int32_t nlist = 0;
    uint32_t metric = 0;
    int64_t total = 0;
    uint32_t bit_width = kBitWidth;
    uint32_t flags = kFlags;
    float summary_min = 0.0f;
    float summary_max = 0.0f;
    std::array<uint8_t, kReservedBytes> reserved{};

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(kMagicAt, h.magic);
        visit(kVersionAt, h.version);
        visit(kDimensionAt, h.dimension);
        visit(kNlistAt, h.nlist);
        visit(kMetricAt, h.metric);
        visit(kTotalAt, h.total);
        visit(kBitWidthAt, h.bit_width);
        visit(kFlagsAt, h.flags);
        visit(kSummaryMinAt, h.summary_min);
        visit(kSummaryMaxAt, h.summary_max);
        visit(kReservedAt, h.reserved);
    }
    static Header decode_from(std::span<const uint8_t, kBytes> bytes) { return format::decode_record<Header>(bytes); }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { format::encode_record(*this, bytes); }
};

// ---- Rules the writer and the reader share ------------------------------------------

// count * code_size + id_bytes_len + 12 (the shared payload-length rule of
// ivf_format.hpp; IVF-SQ's payloads hold the same bytes, codes first);
// InvalidData "IVF-SQ list size overflow" when that overflows.
inline uint64_t list_payload_len(uint64_t count, uint64_t code_size, uint64_t id_bytes_len) {
    std::optional<uint64_t> len;
    constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (count <= kMaxI64 && id_bytes_len <= kMaxI64) {
        len = format::list_code_bytes(static_cast<int64_t>(count), code_size);
        if (len) len = format::list_payload_len(static_cast<int64_t>(id_bytes_len), *len);
    }
    if (!len) invalid_data("IVF-SQ list size overflow");
    return *len;
}

// (smallest of the minima, largest of the maxima), NaN values ignored; (0, 0)
// when either is not finite (also for empty arrays).
inline std::pair<float, float> sq_global_bounds(std::span<const float> mins, std::span<const float> maxs) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float v : mins) lo = std::fmin(lo, v);  // fmin/fmax skip a NaN operand
    for (float v : maxs) hi = std::fmax(hi, v);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {0.0f, 0.0f};
    return {lo, hi};
}

// InvalidData "IVF-SQ bounds length does not match dimension" unless both
// arrays hold `dimension` values; then, for the first dimension j whose bounds
// are not finite or whose minimum exceeds its maximum, InvalidData "invalid
// IVF-SQ bounds at dimension {j}".
inline void validate_sq_bounds(size_t dimension, std::span<const float> mins, std::span<const float> maxs) {
    if (mins.size() != dimension || maxs.size() != dimension) {
        invalid_data("IVF-SQ bounds length does not match dimension");
    }
    for (size_t j = 0; j < dimension; ++j) {
        if (!std::isfinite(mins[j]) || !std::isfinite(maxs[j]) || mins[j] > maxs[j]) {
            invalid_data("invalid IVF-SQ bounds at dimension {}", j);
        }
    }
}

}  // namespace tavren::ivf::sq
