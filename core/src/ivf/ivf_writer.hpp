// The plan every IVF writer follows, written once; a family (IVF-FLAT,
// IVF-SQ, IVF-PQ, IVF-RQ) plugs in its header, metadata sections and list
// payloads.
//
//   1. checks       the family's own, in its own order, before the first byte
//                   (its constructor); then its rows sorted (sort_lists)
//   2. lengths      per list, in list order, the family's table fields and
//                   payload length (list_lengths); payload offsets follow
//                   from them, counted from the index's first byte
//   3. header       the family's header record, one write per field
//   4. metadata     the family's sections between header and offset table
//   5. offset table one entry per list, one write per field
//   6. payloads     the non-empty lists in list order (write_payload)
//
// Offsets are settled with the lengths (before the first byte) or right
// after the metadata, as each family's writer has always refused them (see
// OffsetRule). Offsets never come from the host's position: a reader serves
// the index from its own first byte, so a file is the same bytes wherever
// the host's output stood. The plan checks that the metadata and every
// payload hand over exactly the bytes the family declared (an assertion
// failure otherwise, never a file whose table is wrong). A write error
// propagates unchanged and leaves an incomplete file the caller must
// discard. Nothing here flushes. Runs on the caller's thread, except that
// sort_lists sorts lists on the pool.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/numeric.hpp"
#include "ivf/ivf_format.hpp"
#include "ivf/ivf_io.hpp"

namespace tavren::ivf::writer {

// ---- Records and ID blocks -----------------------------------------------------------

// Hands a record to the output one write call per field, in file order: the
// call pattern hosts have always seen for headers, table entries and the
// heads of payloads.
template <class R>
void write_fields(base::io::SeekWrite& out, const R& record) {
    std::array<uint8_t, R::kBytes> bytes{};
    record.encode_to(bytes);
    const std::span<const uint8_t> encoded(bytes);
    for (const format::FieldSpan& field : format::record_fields<R>()) {
        out.write_all(encoded.subspan(field.at, field.size));
    }
}

// ---- Row order -----------------------------------------------------------------------

// The rows of one list in the order the file stores them: explicit row
// positions, or every row in place.
class RowOrder {
public:
    // Rows 0 .. count-1 in place.
    static RowOrder identity(size_t count) noexcept { return RowOrder(count); }
    // The rows at these positions, in this order (the span must outlive the view).
    RowOrder(std::span<const uint32_t> positions) noexcept  // NOLINT: implicit, a view of positions
        : positions_(positions), count_(positions.size()), in_place_(false) {}
    RowOrder(const std::vector<uint32_t>& positions) noexcept  // NOLINT: implicit, as the span
        : RowOrder(std::span<const uint32_t>(positions)) {}

    size_t size() const noexcept { return count_; }
    // The row stored at sorted position i (i < size()).
    size_t operator[](size_t i) const noexcept { return in_place_ ? i : positions_[i]; }

private:
    explicit RowOrder(size_t count) noexcept : count_(count), in_place_(true) {}
    std::span<const uint32_t> positions_;
    size_t count_ = 0;
    bool in_place_ = false;
};

// One list planned for the file: its rows in ascending row-ID order (equal
// IDs keep their positions) and their delta-varint ID section.
struct SortedList {
    std::vector<uint32_t> order;  // row positions in ID order; empty when the rows already are
    io::EncodedIds ids;
    size_t rows = 0;

    RowOrder row_order() const noexcept {
        return order.empty() ? RowOrder::identity(rows) : RowOrder(std::span<const uint32_t>(order));
    }
};

// REQUIRES: ids.size() fits u32 (every writer refuses a longer list).
SortedList sort_list(std::span<const int64_t> ids);
// Every list sorted, on the pool. A list beyond the u32 range gets an empty
// plan: its count check refuses it before any plan is used.
std::vector<SortedList> sort_lists(std::span<const std::vector<int64_t>> list_ids);

// The ID block of a payload: the 12-byte header (base ID, then ID-byte
// length, one write each) and the ID section in one write.
void write_id_block(base::io::SeekWrite& out, const SortedList& list, int32_t id_bytes_len);

// The sum of the list lengths as i64; InvalidInput `overflow_message` beyond it.
int64_t total_rows(std::span<const std::vector<int64_t>> list_ids, std::string_view overflow_message);

// ---- The plan ------------------------------------------------------------------------

// What a family states for one list: its offset-table fields and the length
// of its payload (0 for an empty list, which takes no bytes).
struct ListLengths {
    int32_t count = 0;
    int32_t id_bytes_len = 0;
    uint64_t payload_bytes = 0;
};

// When offsets are settled, and the texts of their refusals.
struct OffsetRule {
    enum class Settled {
        // With the lengths, list by list, each offset checked before the
        // list's lengths: a refused offset writes nothing.
        BeforeFirstByte,
        // After the metadata, when the lengths of every list are known: a
        // refused offset comes after header and metadata.
        AfterMetadata,
    };
    Settled settled;
    uint64_t max_offset;               // above it: the "list offset" range error (tests lower it)
    io::RangeText range_text;          // the wording of that error
    std::string_view start_overflow;   // InvalidInput when the first payload's offset passes u64
    std::string_view offset_overflow;  // InvalidInput when a later offset passes u64
};

// What a family provides. Hooks are called in plan order, each list's in list order.
template <class F>
concept FileFamily = requires(F& f, const F& cf, base::io::SeekWrite& out, size_t list,
                              const format::OffsetEntry& entry) {
    { cf.nlist() } -> std::convertible_to<size_t>;
    // The header record (a type with kBytes, encode_to and visit_fields).
    cf.header();
    // Bytes write_metadata writes.
    { cf.metadata_bytes() } -> std::convertible_to<uint64_t>;
    // The checks of one list's fields, in the family's order.
    { f.list_lengths(list) } -> std::same_as<ListLengths>;
    f.write_metadata(out);
    // The payload of a non-empty list: exactly its payload_bytes.
    f.write_payload(out, list, entry);
};

namespace detail {

// Forwards every write and counts the bytes, so the plan can check what a
// family declared against what it wrote.
class CountingWrite final : public base::io::SeekWrite {
public:
    explicit CountingWrite(base::io::SeekWrite& out) : out_(out) {}
    void write_all(std::span<const uint8_t> bytes) override {
        out_.write_all(bytes);
        written_ += bytes.size();
    }
    uint64_t pos() override { return out_.pos(); }
    uint64_t written() const noexcept { return written_; }

private:
    base::io::SeekWrite& out_;
    uint64_t written_ = 0;
};

// Table entries with counts and ID lengths set, and the payload lengths.
struct TablePlan {
    std::vector<format::OffsetEntry> entries;
    std::vector<uint64_t> payload_bytes;
};

// The first payload's offset: header, metadata and table; rule.start_overflow past u64.
uint64_t data_start(uint64_t header_bytes, uint64_t metadata_bytes, size_t nlist, const OffsetRule& rule);
// The offset after list `list`'s payload, which starts at `running`;
// rule.offset_overflow past u64.
uint64_t next_offset(const TablePlan& plan, size_t list, uint64_t running, const OffsetRule& rule);
// Every entry's offset, in list order, from the first payload's: each
// checked against rule.max_offset before the list's length is added.
void place_lists(TablePlan& plan, uint64_t start, const OffsetRule& rule);
// The offset table, entry by entry, one write per field.
void write_table(base::io::SeekWrite& out, const TablePlan& plan);

template <class F>
void record_lengths(TablePlan& plan, F& family, size_t list) {
    const ListLengths lengths = family.list_lengths(list);
    plan.entries[list].count = lengths.count;
    plan.entries[list].id_bytes_len = lengths.id_bytes_len;
    plan.payload_bytes[list] = lengths.count == 0 ? 0 : lengths.payload_bytes;
}

}  // namespace detail

// Runs steps 2 to 6 of the plan for a family whose checks have passed.
template <FileFamily F>
void write_file(base::io::SeekWrite& out, F& family, const OffsetRule& rule) {
    using HeaderRecord = std::remove_cvref_t<decltype(family.header())>;
    const size_t nlist = family.nlist();
    const uint64_t metadata_bytes = family.metadata_bytes();
    detail::TablePlan plan{std::vector<format::OffsetEntry>(nlist), std::vector<uint64_t>(nlist, 0)};
    if (rule.settled == OffsetRule::Settled::BeforeFirstByte) {
        uint64_t running = detail::data_start(HeaderRecord::kBytes, metadata_bytes, nlist, rule);
        for (size_t list = 0; list < nlist; ++list) {
            plan.entries[list].offset = io::u64_to_i64(running, "list offset", rule.max_offset, rule.range_text);
            detail::record_lengths(plan, family, list);
            running = detail::next_offset(plan, list, running, rule);
        }
    } else {
        for (size_t list = 0; list < nlist; ++list) detail::record_lengths(plan, family, list);
    }

    detail::CountingWrite counted(out);
    write_fields(counted, family.header());
    family.write_metadata(counted);
    TD_ASSERT(counted.written() == HeaderRecord::kBytes + metadata_bytes,
              "IVF writer metadata of {} bytes where {} were planned", counted.written() - HeaderRecord::kBytes,
              metadata_bytes);
    if (rule.settled == OffsetRule::Settled::AfterMetadata) {
        detail::place_lists(plan, detail::data_start(HeaderRecord::kBytes, metadata_bytes, nlist, rule), rule);
    }
    detail::write_table(counted, plan);

    if constexpr (requires { family.begin_payloads(); }) family.begin_payloads();
    for (size_t list = 0; list < nlist; ++list) {
        const format::OffsetEntry& entry = plan.entries[list];
        if (entry.count == 0) continue;
        const uint64_t before = counted.written();
        family.write_payload(counted, list, entry);
        TD_ASSERT(counted.written() - before == plan.payload_bytes[list],
                  "IVF writer payload of list {}: {} bytes where {} were planned", list, counted.written() - before,
                  plan.payload_bytes[list]);
    }
    if constexpr (requires { family.end_payloads(); }) family.end_payloads();
}

}  // namespace tavren::ivf::writer
