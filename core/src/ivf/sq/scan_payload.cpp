// The IVF-SQ payload checks and the layout the engine's list store reads
// payloads through; used by every list read and by the list cache's copies.

#include "ivf/sq/scan_payload.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "ivf/sq/format.hpp"

namespace tavren::ivf::sq {

namespace {

// The checks of one payload of a list of `count` rows whose table gives
// `id_bytes_len`, in order; appends its row IDs to `ids`.
void check_payload(std::span<const uint8_t> bytes, uint64_t count, uint64_t id_bytes_len, size_t d,
                   std::vector<int64_t>& ids) {
    const uint64_t expected = list_payload_len(count, d, id_bytes_len);
    if (bytes.size() != expected) fail(ErrorKind::UnexpectedEof, "IVF-SQ list payload length mismatch");
    const size_t code_bytes = static_cast<size_t>(count * d);
    const format::IdBlockHeader header =
        format::IdBlockHeader::decode_from(bytes.subspan(code_bytes).first<format::kIdBlockHeaderBytes>());
    if (!header.matches_table(id_bytes_len)) invalid_data("IVF-SQ list ID length does not match offset table");
    const std::span<const uint8_t> section = bytes.subspan(code_bytes + format::kIdBlockHeaderBytes);
    const size_t used = io::append_delta_varint_ids(header.base_id, section, count, io::kDeltaVarintMessages, ids);
    if (used != section.size()) invalid_data("trailing bytes in delta-varint ID section");
}

}  // namespace

SqListData decode_list_payload(std::unique_ptr<uint8_t[]> buffer, size_t length, uint64_t count, uint64_t id_bytes_len,
                               size_t d) {
    SqListData out;
    // Every gap takes at least one byte: the section bounds the IDs, whatever the count claims.
    out.ids.reserve(static_cast<size_t>(std::min<uint64_t>(count, length)));
    check_payload(std::span<const uint8_t>(buffer.get(), length), count, id_bytes_len, d, out.ids);
    out.storage = std::move(buffer);
    out.storage_bytes = length;
    out.code_bytes = static_cast<size_t>(count * d);
    return out;
}

// What the engine's list store needs to know of IVF-SQ payloads: d code
// bytes per row, codes first, streamed chunks of whole 32-row blocks.
lists::ListFormat list_format(size_t d) {
    lists::ListFormat f;
    f.family = "IVF-SQ";
    f.code_size = d;
    f.code_align = 1;
    f.batched_ids = lists::BatchedIds::Strict;
    f.ids_after_codes = true;
    f.chunk_rows = kScanBlockRows;
    return f;
}

// An owning copy of a list as read: its IDs, and its payload as the file
// holds it (the codes, then the ID block, which a layout view's side holds).
SqListData copy_of(const lists::ListView& view) {
    SqListData data;
    data.ids.assign(view.ids.begin(), view.ids.end());
    data.list = view.list;
    data.code_bytes = view.codes.size();
    data.storage_bytes = view.codes.size() + view.side.size();
    if (data.storage_bytes != 0) {
        data.storage = io::read_overwrite_buffer(data.storage_bytes, "IVF-SQ list payload");
        std::memcpy(data.storage.get(), view.codes.data(), view.codes.size());
        if (!view.side.empty()) std::memcpy(data.storage.get() + view.codes.size(), view.side.data(), view.side.size());
    }
    return data;
}

uint64_t SqPayloadLayout::payload_len(size_t list) const {
    if (list >= lists_.nlist()) invalid_input("list_id {} out of range (nlist={})", list, lists_.nlist());
    const int32_t count = lists_.count(list);
    if (count == 0) return 0;
    return list_payload_len(static_cast<uint64_t>(count), d_, static_cast<uint64_t>(lists_.id_bytes_len(list)));
}

uint64_t SqPayloadLayout::payload_offset(size_t list) const {
    return io::checked_list_offset(lists_.offset(list), list);
}

uint64_t SqPayloadLayout::max_rows(size_t list) const { return static_cast<uint64_t>(lists_.count(list)); }

void SqPayloadLayout::parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
                            lists::ListView& view) const {
    const uint64_t count = static_cast<uint64_t>(lists_.count(list));
    check_payload(payload, count, static_cast<uint64_t>(lists_.id_bytes_len(list)), d_, ids);
    const size_t code_bytes = static_cast<size_t>(count * d_);
    view.codes = payload.first(code_bytes);
    view.side = payload.subspan(code_bytes);
}

}  // namespace tavren::ivf::sq
