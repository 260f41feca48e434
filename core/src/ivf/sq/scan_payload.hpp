// The IVF-SQ payload layout: how a list's payload lies in the file (codes in
// 32-row blocks, then the ID block), as the engine's list store reads it and
// as the list cache keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ivf/ivf_io.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/sq/scan_cache.hpp"

namespace tavren::ivf::sq {

// Decodes one payload read into `buffer` (length bytes) of a list of `count`
// rows whose table gives `id_bytes_len`: InvalidData "IVF-SQ list size
// overflow"; UnexpectedEof "IVF-SQ list payload length mismatch"; InvalidData
// "IVF-SQ list ID length does not match offset table"; then the delta-varint
// decoder's faults. The list index is left 0.
SqListData decode_list_payload(std::unique_ptr<uint8_t[]> buffer, size_t length, uint64_t count, uint64_t id_bytes_len,
                               size_t d);

// What the engine's list store needs to know of IVF-SQ payloads: d code
// bytes per row, codes first, streamed chunks of whole 32-row blocks.
lists::ListFormat list_format(size_t d);

// An owning copy of a list as read: its IDs, and its payload as the file
// holds it (the codes, then the ID block, which a layout view's side holds).
SqListData copy_of(const lists::ListView& view);

// How IVF-SQ payloads lie, for the engine's list store: the codes in 32-row
// blocks, then the ID block (i64 base ID, i32 ID-section length, the
// delta-varint IDs), which the view's side section holds so that the list
// cache can keep the payload as read. Refers to the reader's list store,
// which must outlive it.
class SqPayloadLayout final : public lists::ListPayloadLayout {
public:
    // `lists` holds the offset table; d code bytes per row.
    SqPayloadLayout(const lists::ListStore& lists, size_t d) noexcept : lists_(lists), d_(d) {}
    // Payload bytes of a list, 0 when empty. InvalidInput "list_id {} out of
    // range (nlist={})"; InvalidData "IVF-SQ list size overflow".
    uint64_t payload_len(size_t list) const override;
    // InvalidData "negative list offset {} at list {}".
    uint64_t payload_offset(size_t list) const override;
    uint64_t code_start(size_t) const override { return 0; }
    // The reader's budget is its list cache's; a group read holds at most 64 MiB.
    void admit_group(uint64_t) const override {}
    uint64_t read_piece() const override { return io::kReadBudgetBytes; }
    uint64_t max_rows(size_t list) const override;
    // decode_list_payload's checks, in its order.
    void parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
               lists::ListView& view) const override;

private:
    const lists::ListStore& lists_;
    size_t d_;
};

}  // namespace tavren::ivf::sq
