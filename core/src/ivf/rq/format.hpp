// The IVF-RQ file, version 1: one place that knows its byte layout.
//
//   header        64 bytes at 0 (no reserved bytes)
//   centroids     4 * nlist * d bytes at 64 (row-major f32, unrotated)
//   offset table  16 * nlist bytes (one OffsetEntry per list)
//   payloads      one per non-empty list, in list order, back to back:
//                 i64 base ID, i32 ID-byte length, i32 code length,
//                 delta-varint IDs, blocked codes, blocked factors.
//
// Rows of a list are in ascending row-ID order (equal IDs in insertion order)
// and cut into blocks of 32 rows, the last block holding the rest. Codes of a
// block run plane by plane, byte by byte, row by row; factors field by field,
// row by row (bin_add, bin_rescale when B = 1; bin_add, bin_rescale,
// bin_error, ex_add, ex_rescale otherwise). The rotation is not stored: the
// reader rebuilds it from the dimension and the seed. All numbers
// little-endian; payload offsets address the file from its first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/ivf_format.hpp"

namespace tavren::ivf::rq {

inline constexpr uint32_t kMagic = 0x49565251;  // bytes 51 52 56 49 ("QRVI")
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlags = 7;
inline constexpr uint32_t kRotationRounds = 4;
inline constexpr uint32_t kRotationType = 2;
inline constexpr uint32_t kFactorLayout = 3;
inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kBlockRows = 32;
// The payload head in front of the delta-varint IDs: the shared ID-block
// header (i64 base ID, i32 ID-byte length) and the i32 code length.
inline constexpr size_t kPayloadHeadBytes = format::kIdBlockHeaderBytes + 4;

// Stored factor fields per row: 2 for one bit, 5 otherwise.
constexpr size_t factor_fields(size_t bits) noexcept { return bits == 1 ? 2 : 5; }

// Field offsets inside the header.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kDimensionAt = 8;
inline constexpr size_t kPaddedDimensionAt = 12;
inline constexpr size_t kNlistAt = 16;
inline constexpr size_t kMetricAt = 20;
inline constexpr size_t kFlagsAt = 24;
inline constexpr size_t kBitsAt = 28;
inline constexpr size_t kTotalAt = 32;
inline constexpr size_t kSeedAt = 40;
inline constexpr size_t kRoundsAt = 48;
inline constexpr size_t kPlaneSizeAt = 52;
inline constexpr size_t kRotationTypeAt = 56;
inline constexpr size_t kFactorLayoutAt = 60;

// The 64-byte header, field by field, without validation (the reader checks
// the fields in its own order and with its own messages).
struct Header {
    static constexpr size_t kBytes = kHeaderBytes;
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    int32_t dimension = 0;
    int32_t padded_dimension = 0;
    int32_t nlist = 0;
    uint32_t metric = 0;
    uint32_t flags = kFlags;
    uint32_t bits = 0;
    int64_t total = 0;
    uint64_t seed = 0;
    uint32_t rotation_rounds = kRotationRounds;
    int32_t plane_size = 0;
    uint32_t rotation_type = kRotationType;
    uint32_t factor_layout = kFactorLayout;

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(kMagicAt, h.magic);
        visit(kVersionAt, h.version);
        visit(kDimensionAt, h.dimension);
        visit(kPaddedDimensionAt, h.padded_dimension);
        visit(kNlistAt, h.nlist);
        visit(kMetricAt, h.metric);
        visit(kFlagsAt, h.flags);
        visit(kBitsAt, h.bits);
        visit(kTotalAt, h.total);
        visit(kSeedAt, h.seed);
        visit(kRoundsAt, h.rotation_rounds);
        visit(kPlaneSizeAt, h.plane_size);
        visit(kRotationTypeAt, h.rotation_type);
        visit(kFactorLayoutAt, h.factor_layout);
    }
    static Header decode_from(std::span<const uint8_t, kBytes> bytes) { return format::decode_record<Header>(bytes); }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { format::encode_record(*this, bytes); }
};

// The head of a non-empty list's payload: the shared ID-block header fields
// (i64 base ID, i32 ID-byte length), then the i32 byte length of the blocked
// codes.
struct PayloadHead {
    static constexpr size_t kBytes = kPayloadHeadBytes;
    int64_t base_id = 0;
    int32_t id_bytes_len = 0;
    int32_t code_bytes = 0;

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(0, h.base_id);
        visit(8, h.id_bytes_len);
        visit(format::kIdBlockHeaderBytes, h.code_bytes);
    }
    static PayloadHead decode_from(std::span<const uint8_t, kBytes> bytes) {
        return format::decode_record<PayloadHead>(bytes);
    }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { format::encode_record(*this, bytes); }
};

// ---- Sizes the writer and the reader check alike ---------------------------------------

// Most values of one header-described section (nlist x d, nlist x D').
inline constexpr uint64_t kSectionLimit = uint64_t{1} << 30;

// a * b when it neither overflows nor exceeds 2^30; else InvalidData "IVF-RQ section size overflow".
inline uint64_t checked_section_size(uint64_t a, uint64_t b) {
    const std::optional<uint64_t> product = checked_mul(a, b);
    if (!product || *product > kSectionLimit) invalid_data("IVF-RQ section size overflow");
    return *product;
}

// a * b; InvalidData "IVF-RQ list byte size overflow" on overflow.
inline uint64_t checked_list_bytes(uint64_t a, uint64_t b) {
    const std::optional<uint64_t> product = checked_mul(a, b);
    if (!product) invalid_data("IVF-RQ list byte size overflow");
    return *product;
}

}  // namespace tavren::ivf::rq
