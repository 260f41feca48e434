// The IVF-PQ file, version 1: one place that knows its header layout.
//
//   header        64 bytes at 0
//   metadata      from 64, contiguous:
//                   rotation (flag bit 0 only)   4 * d * d bytes, row-major f32
//                   centroids                    4 * nlist * d bytes
//                   codebook                     4 * m * ksub * dsub bytes
//                   offset table                 16 * nlist bytes (one OffsetEntry per list)
//   payloads      one per non-empty list, in list order, back to back:
//                 the ID block (i64 base ID, i32 ID-byte length, delta-varint
//                 IDs), then count * code_size code bytes, transposed: code
//                 byte k of the row at sorted position r is at k * count + r.
// Rows are in ascending row-ID order (stable). All numbers little-endian.
// Payload offsets address the file from its first byte (offset 0), wherever
// the host's output started.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ivf/ivf_format.hpp"

namespace tavren::ivf::pq {

inline constexpr uint32_t kMagic = 0x49565051;  // bytes 51 50 56 49
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlagOpq = 1;
inline constexpr uint32_t kFlagByResidual = 2;
inline constexpr uint32_t kFlagDeltaIds = 4;
inline constexpr uint32_t kFlagTransposedCodes = 8;
inline constexpr uint32_t kKnownFlags = 0xF;
inline constexpr size_t kHeaderBytes = 64;

inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kDimensionAt = 8;
inline constexpr size_t kNlistAt = 12;
inline constexpr size_t kMAt = 16;
inline constexpr size_t kKsubAt = 20;
inline constexpr size_t kDsubAt = 24;
inline constexpr size_t kMetricAt = 28;
inline constexpr size_t kTotalAt = 32;
inline constexpr size_t kFlagsAt = 40;
inline constexpr size_t kReservedAt = 44;
inline constexpr size_t kReservedBytes = 20;

// The 64-byte header, field by field, without validation.
struct Header {
    static constexpr size_t kBytes = kHeaderBytes;
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    int32_t dimension = 0;
    int32_t nlist = 0;
    int32_t m = 0;
    int32_t ksub = 0;
    int32_t dsub = 0;
    uint32_t metric = 0;
    int64_t total = 0;
    uint32_t flags = kFlagDeltaIds | kFlagTransposedCodes;
    std::array<uint8_t, kReservedBytes> reserved{};

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(kMagicAt, h.magic);
        visit(kVersionAt, h.version);
        visit(kDimensionAt, h.dimension);
        visit(kNlistAt, h.nlist);
        visit(kMAt, h.m);
        visit(kKsubAt, h.ksub);
        visit(kDsubAt, h.dsub);
        visit(kMetricAt, h.metric);
        visit(kTotalAt, h.total);
        visit(kFlagsAt, h.flags);
        visit(kReservedAt, h.reserved);
    }
    static Header decode_from(std::span<const uint8_t, kBytes> bytes) { return format::decode_record<Header>(bytes); }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { format::encode_record(*this, bytes); }
};

}  // namespace tavren::ivf::pq
