// The IVF-PQ file writer (layout in format.hpp): rows of each list in
// ascending row-ID order with delta-varint IDs and transposed codes.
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
#include "ivf/pq/index.hpp"

namespace tavren::ivf::pq {

// Resizes `out` to order.size() * code_size and stores code byte k of the row
// at sorted position r (source row order[r]) at k * count + r. Cache-blocked
// in 32 x 32 tiles; `out` is reused across lists.
void transpose_sorted_pq_codes(std::span<const uint8_t> codes, writer::RowOrder order, size_t code_size,
                               std::vector<uint8_t>& out);

// The bounds the writer enforces. Production code uses the defaults; tests
// lower them to reach every refusal without multi-gigabyte fixtures.
struct WriteLimits {
    uint64_t max_i32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());  // i32 header/table fields
    uint64_t max_i64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());  // payload offsets
};

// Checks the whole index and writes the file front to back through `out`.
// Everything that depends on the index alone (shapes, finite metadata, the
// section sizes a reader accepts, code lengths, counts and ID sections within
// i32) is settled before the first byte, so such a refusal writes nothing.
// Payload offsets count from the first byte this call writes (offset 0),
// wherever the output stood when the call began; out.pos() is not used. A
// refused offset or a write error leaves an incomplete file the caller must
// discard. Does not flush. The index is only read.
void write_ivfpq_index(const IVFPQIndex& index, base::io::SeekWrite& out);
void write_ivfpq_index_with_limits(const IVFPQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits);

}  // namespace tavren::ivf::pq
