// Records that every IVF file (IVF-FLAT, IVF-PQ, IVF-SQ, IVF-RQ) shares: the
// 16-byte offset-table entry and the 12-byte header in front of each list's
// delta-varint row IDs, and the one codec of every fixed-size record of these
// files (the family headers too). Each record is encoded and decoded here and
// nowhere else. All numbers little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "base/io.hpp"

namespace tavren::ivf::format {

inline constexpr size_t kOffsetEntryBytes = 16;
inline constexpr size_t kIdBlockHeaderBytes = 12;  // i64 base ID + i32 ID-byte length

// ---- Fixed-size records ------------------------------------------------------------
//
// A record type R states its encoded length as R::kBytes and lists its fields
// once, in file order, in
//     template <class Self, class Visit> static constexpr void visit_fields(Self& r, Visit&& visit)
// which calls visit(offset, member) for each field (a std::array member holds
// raw bytes, such as reserved space). Decoding, encoding and the (offset,
// size) of every field, which the writers hand to the output one call each,
// all follow from that one list. The fields must tile the record exactly,
// which the codec checks at compile time.

// Where one field of a record lies.
struct FieldSpan {
    size_t at;
    size_t size;
};

template <class R>
constexpr size_t record_field_count() {
    R r{};
    size_t n = 0;
    R::visit_fields(r, [&](size_t, auto&) { ++n; });
    return n;
}

// The fields of R in file order.
template <class R>
constexpr std::array<FieldSpan, record_field_count<R>()> record_fields() {
    std::array<FieldSpan, record_field_count<R>()> spans{};
    R r{};
    size_t i = 0;
    R::visit_fields(r, [&](size_t at, auto& field) { spans[i++] = {at, sizeof(field)}; });
    return spans;
}

// Whether the fields of R follow each other without gap or overlap from
// offset 0 to R::kBytes.
template <class R>
constexpr bool record_fields_tile() {
    size_t end = 0;
    for (const FieldSpan& f : record_fields<R>()) {
        if (f.at != end) return false;
        end += f.size;
    }
    return end == R::kBytes;
}

template <class R>
R decode_record(std::span<const uint8_t, R::kBytes> bytes) {
    static_assert(record_fields_tile<R>(), "record fields must tile the record");
    R r{};
    R::visit_fields(
        r, [&](size_t at, auto& field) { field = base::io::load_le<std::remove_cvref_t<decltype(field)>>(bytes, at); });
    return r;
}

template <class R>
void encode_record(const R& r, std::span<uint8_t, R::kBytes> bytes) {
    static_assert(record_fields_tile<R>(), "record fields must tile the record");
    R::visit_fields(r, [&](size_t at, const auto& field) { base::io::store_le(bytes, at, field); });
}

// One offset-table entry: where a list's payload starts and what it holds.
struct OffsetEntry {
    static constexpr size_t kBytes = kOffsetEntryBytes;
    int64_t offset = 0;        // payload offset from the file's first byte
    int32_t count = 0;         // rows in the list
    int32_t id_bytes_len = 0;  // length of the delta-varint section

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& e, Visit&& visit) {
        visit(0, e.offset);
        visit(8, e.count);
        visit(12, e.id_bytes_len);
    }
    static OffsetEntry decode_from(std::span<const uint8_t, kBytes> bytes) { return decode_record<OffsetEntry>(bytes); }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { encode_record(*this, bytes); }
};

// The header in front of a list's delta-varint row IDs: the smallest row ID
// of the list and the byte length of the varint section that follows.
struct IdBlockHeader {
    static constexpr size_t kBytes = kIdBlockHeaderBytes;
    int64_t base_id = 0;
    int32_t id_bytes_len = 0;

    template <class Self, class Visit>
    static constexpr void visit_fields(Self& h, Visit&& visit) {
        visit(0, h.base_id);
        visit(8, h.id_bytes_len);
    }
    static IdBlockHeader decode_from(std::span<const uint8_t, kBytes> bytes) {
        return decode_record<IdBlockHeader>(bytes);
    }
    void encode_to(std::span<uint8_t, kBytes> bytes) const { encode_record(*this, bytes); }
    // Whether the stored ID-byte length is the offset table's (each reader
    // reports a mismatch with its own text).
    bool matches_table(uint64_t table_id_bytes_len) const {
        return id_bytes_len >= 0 && static_cast<uint64_t>(id_bytes_len) == table_id_bytes_len;
    }
};

// ---- The payload-length rule -------------------------------------------------------
//
// A non-empty list's payload is its ID block (kIdBlockHeaderBytes, then the
// ID section) followed by `count` codes of `code_size` bytes each (4 d for
// IVF-FLAT rows); IVF-SQ stores the same two parts codes first. Writers and
// readers compute lengths only through these two functions; each reports a
// nullopt with its own text.

// count x code_size; nullopt for a negative count or on u64 overflow.
inline std::optional<uint64_t> list_code_bytes(int64_t count, uint64_t code_size) {
    if (count < 0) return std::nullopt;
    uint64_t out = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), code_size, &out)) return std::nullopt;
    return out;
}

// kIdBlockHeaderBytes + id_bytes_len + code_bytes; nullopt for a negative
// ID length or on u64 overflow.
inline std::optional<uint64_t> list_payload_len(int64_t id_bytes_len, uint64_t code_bytes) {
    if (id_bytes_len < 0) return std::nullopt;
    uint64_t out = 0;
    if (__builtin_add_overflow(kIdBlockHeaderBytes + static_cast<uint64_t>(id_bytes_len), code_bytes, &out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace tavren::ivf::format
