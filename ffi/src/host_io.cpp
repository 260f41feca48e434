/*
 * Implements the two host I/O adapters by forwarding to the callbacks in the host's C records.
 * Every failure is raised through fail with kind Other. On the input side, a batch of read
 * requests becomes one array of FfiReadRange records, passed to a single callback call. On the
 * output side, each slice goes to write_fn, and the adapter keeps its own byte count as the
 * fallback position.
 */
#include "host_io.hpp"

#include <bit>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"

namespace tavren::ffi {

static_assert(std::endian::native == std::endian::little, "the C records are little-endian");
static_assert(sizeof(void*) == 8, "the C records assume 8-byte pointers");
// These sizes pin the records' layout. A build whose field sizes or padding differ from the header
// stops here, instead of passing misread records to the host.
static_assert(sizeof(::FfiReadRange) == 24 && sizeof(::FfiInputFile) == 40 && sizeof(::FfiOutputCallbacks) == 32);

void HostInputFile::pread(std::span<base::io::ReadRequest> requests) const {
    if (requests.empty()) return;
    if (record_.read_ranges_fn == nullptr) fail(ErrorKind::Other, "read_ranges_fn is null");
    std::vector<::FfiReadRange> ranges;
    ranges.reserve(requests.size());
    for (const base::io::ReadRequest& r : requests) ranges.push_back(::FfiReadRange{r.offset, r.buf, r.len});
    if (record_.read_ranges_fn(record_.user_data, ranges.data(), ranges.size()) != 0) {
        fail(ErrorKind::Other, "read_ranges callback failed");
    }
}

base::io::ReadCapabilities HostInputFile::capabilities() const {
    return base::io::ReadCapabilities{record_.read_latency_ns, record_.io_block_size, record_.max_ranges_per_call};
}

void HostOutputFile::write_all(std::span<const uint8_t> bytes) {
    if (callbacks_.write_fn == nullptr) fail(ErrorKind::Other, "write_fn is null");
    if (callbacks_.write_fn(callbacks_.user_data, bytes.data(), bytes.size()) != 0) {
        fail(ErrorKind::Other, "write callback failed");
    }
    // The count grows only after the host accepted the bytes, so a failed write leaves it
    // unchanged. For example, 2^64-8 bytes already written plus a 16-byte slice fails here.
    std::optional<uint64_t> total = checked_add(bytes_written_, bytes.size());
    if (!total) fail(ErrorKind::Other, "output position overflow");
    bytes_written_ = *total;
}

uint64_t HostOutputFile::pos() {
    if (callbacks_.position_fn != nullptr) {
        int64_t host = callbacks_.position_fn(callbacks_.user_data);
        if (host >= 0) return static_cast<uint64_t>(host);
    }
    return bytes_written_;
}

void HostOutputFile::flush() {
    if (callbacks_.flush_fn == nullptr) return;
    if (callbacks_.flush_fn(callbacks_.user_data) != 0) fail(ErrorKind::Other, "flush callback failed");
}

}  // namespace tavren::ffi
