/*
 * Out-of-line I/O helpers: a bounds-checked cursor over an in-memory buffer with its little-endian
 * field readers, and a batched positional read that groups requests under a byte limit and the
 * reader's range cap.
 */
#include "base/io.hpp"

#include <bit>
#include <optional>
#include <vector>

namespace tavren::base::io {

// Fields are copied as raw bytes, which yields little-endian values only on a little-endian host;
// other hosts fail to compile.
static_assert(std::endian::native == std::endian::little, "the file formats are little-endian");
void PreadCursor::read_exact(std::span<uint8_t> dest) {
    const uint64_t size = source_.size();
    // After set_position the position may lie past the end; remaining clamps to 0 so the read
    // fails as UnexpectedEof instead of wrapping.
    const uint64_t remaining = position_ < size ? size - position_ : 0;
    if (remaining < dest.size()) {
        fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
    std::optional<uint64_t> next = checked_add(position_, dest.size());
    if (!next) fail(ErrorKind::InvalidData, "read cursor overflow");
    // An empty destination skips memcpy, so a null data pointer never reaches it.
    if (!dest.empty()) std::memcpy(dest.data(), source_.data() + position_, dest.size());
    position_ = *next;
}

namespace {
template <class T>
T read_le(PreadCursor& cursor) {
    uint8_t bytes[sizeof(T)];
    cursor.read_exact(bytes);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}
}  // namespace

uint8_t PreadCursor::read_u8() { return read_le<uint8_t>(*this); }
uint16_t PreadCursor::read_u16() { return read_le<uint16_t>(*this); }
uint32_t PreadCursor::read_u32() { return read_le<uint32_t>(*this); }
int32_t PreadCursor::read_i32() { return read_le<int32_t>(*this); }
uint64_t PreadCursor::read_u64() { return read_le<uint64_t>(*this); }
int64_t PreadCursor::read_i64() { return read_le<int64_t>(*this); }
float PreadCursor::read_f32() { return read_le<float>(*this); }

void pread_batched_slices_with_limit(const SeekRead& reader, std::span<const uint64_t> offsets,
                                     std::span<const std::span<uint8_t>> buffers, uint64_t limit) {
    if (offsets.size() != buffers.size()) invalid_input("IVF batch offsets and payloads must have the same length");
    const size_t count = offsets.size();
    if (count == 0) return;
    const uint64_t cap = reader.capabilities().max_ranges_per_call;

    std::vector<ReadRequest> requests;
    requests.reserve(count);
    for (size_t i = 0; i < count; ++i)
        requests.push_back(ReadRequest{buffers[i].data(), buffers[i].size(), offsets[i]});

    // Example with limit 100 and lengths 60, 30, 50: the first call takes 60 + 30 = 90, adding 50
    // gives 140 and breaks, and the second call reads the 50 alone; a single request above the
    // limit is still read alone.
    size_t start = 0;
    while (start < count) {
        size_t end = start + 1;  // the first request of a call is always taken
        uint64_t sum = requests[start].len;
        while (end < count) {
            // end - start counts the requests already in this call.
            if (cap != 0 && end - start >= cap) break;
            std::optional<uint64_t> next = checked_add(sum, requests[end].len);
            if (!next) invalid_data("IVF batch payload size overflow");
            if (*next > limit) break;
            sum = *next;
            ++end;
        }
        reader.pread(std::span<ReadRequest>(requests.data() + start, end - start));
        start = end;
    }
}

}  // namespace tavren::base::io
