// The IVF-SQ file writer (layout and the rules it shares with the reader in
// format.hpp): rows of each list in ascending row-ID order, their codes in
// 32-row dimension-major blocks, delta-varint IDs.
//
// Every failure throws tavren::Error; the writer keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/io.hpp"
#include "ivf/ivf_writer.hpp"
#include "ivf/sq/format.hpp"
#include "ivf/sq/index.hpp"

namespace tavren::ivf::sq {

// The codes of one list (row-major, d bytes per row) in 32-row blocks, rows
// taken in `order`: byte 32 * b * d + j * k + i of the result is code j of row
// order[32 * b + i], k being the row count of block b.
std::vector<uint8_t> blocked_codes(std::span<const uint8_t> codes, writer::RowOrder order, size_t d);

// Code bytes of the payload groups the writer blocks at once.
inline constexpr uint64_t kGroupCodeBytes = 16777216;

// The end (exclusive) of the group of lists that starts at `first` (<
// code_bytes.size()): `first` always, then each next list while the group's
// code bytes stay at or below `limit`.
size_t payload_group_end(std::span<const uint64_t> code_bytes, size_t first, uint64_t limit = kGroupCodeBytes);

// The bounds the writer enforces. Production code uses the defaults; tests
// lower them to reach every refusal without multi-gigabyte fixtures.
struct WriteLimits {
    uint64_t group_code_bytes = kGroupCodeBytes;
    uint64_t max_i32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());  // i32 header/table fields
    uint64_t max_i64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());  // payload offsets
};

// Checks the whole index and writes the file front to back through `out`.
// Every check that depends on the index alone (shapes, bounds, sizes the file
// format and its reader accept, list counts and ID-section lengths within
// i32) is settled before the first byte, so such a refusal writes nothing.
// Payload offsets count from the first byte this call writes (offset 0),
// wherever the output stood when the call began; out.pos() is not used. A
// refusal of an offset (beyond i64) or a write error comes after the metadata
// and leaves an incomplete file the caller must discard. Does not flush. The
// index is only read.
void write_ivfsq_index(const IVFSQIndex& index, base::io::SeekWrite& out);
// The same with explicit bounds.
void write_ivfsq_index_with_limits(const IVFSQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits);

}  // namespace tavren::ivf::sq
