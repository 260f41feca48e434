// The IVF-FLAT file, version 1: one place that knows its byte layout.
//
//   header        64 bytes at 0
//   centroids     4 * nlist * d bytes at 64 (row-major f32)
//   offset table  16 * nlist bytes (one OffsetEntry per list)
//   payloads      one per non-empty list, in list order, back to back:
//                 i64 base ID, i32 ID-byte length, delta-varint IDs, then the
//                 rows (count * d f32) in ascending row-ID order.
// All numbers little-endian. Payload offsets address the file from its first
// byte (offset 0), wherever the host's output started.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ivf/ivf_format.hpp"

namespace tavren::ivf::flat {

inline constexpr uint32_t kMagic = 0x4956464C;  // bytes 4C 46 56 49
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlagDeltaIds = 1;  // bit 0: row IDs are delta-varint encoded
inline constexpr size_t kHeaderBytes = 64;

// Field offsets inside the header. The u64 total is not 8-byte aligned.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kDimensionAt = 8;
inline constexpr size_t kNlistAt = 12;
inline constexpr size_t kMetricAt = 16;
inline constexpr size_t kTotalAt = 20;
inline constexpr size_t kFlagsAt = 28;
inline constexpr size_t kReservedAt = 32;
inline constexpr size_t kReservedBytes = 32;

// The 64-byte header, field by field, without validation (the reader checks
// the fields in its own order and with its own messages).
struct Header {
    static constexpr size_t kBytes = kHeaderBytes;
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    int32_t dimension = 0;
    int32_t nlist = 0;
    uint32_t metric = 0;
    uint64_t total = 0;
    uint32_t flags = kFlagDeltaIds;
    std::array<uint8_t, kReservedBytes> reserved{};

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(kMagicAt, h.magic);
        visit(kVersionAt, h.version);
        visit(kDimensionAt, h.dimension);
        visit(kNlistAt, h.nlist);
        visit(kMetricAt, h.metric);
        visit(kTotalAt, h.total);
        visit(kFlagsAt, h.flags);
        visit(kReservedAt, h.reserved);
    }
    static Header decode_from(std::span<const uint8_t, kBytes> bytes) { return format::decode_record<Header>(bytes); }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { format::encode_record(*this, bytes); }
};

}  // namespace tavren::ivf::flat
