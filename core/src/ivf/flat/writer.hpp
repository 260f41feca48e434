// The writer of the IVF-FLAT file (layout in ivf/flat/format.hpp): checks a
// built index and writes it front to back through the host's output, staged
// in buffers of a bounded size. The index is only read.
#pragma once

#include <cstdint>
#include <limits>

#include "base/io.hpp"
#include "ivf/flat/index.hpp"

namespace tavren::ivf::flat {

// Bytes the writer stages before passing them to the output in one call.
inline constexpr uint64_t kStagingBytes = 67108864;

// The bounds the writer enforces. Production code uses the defaults; tests
// lower them to reach every refusal without multi-gigabyte fixtures.
struct WriteLimits {
    uint64_t staging_bytes = kStagingBytes;                                         // > 0
    uint64_t max_i32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());  // i32 header/table fields
    uint64_t max_i64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());  // payload offsets
};

// Checks the index and writes the whole file front to back through `out`.
// Every check and every limit (list counts, ID-section lengths, payload
// offsets) is settled before the first byte goes out, so a refusal writes
// nothing. Payload offsets count from the first byte this call writes (offset
// 0), wherever the output stood when the call began; out.pos() is not used.
// A write error is passed through unchanged and leaves an incomplete file the
// caller must discard. Does not flush. The index is only read.
void write_ivfflat_index(const IVFFlatIndex& index, base::io::SeekWrite& out);
// The same with a staging buffer of `staging_bytes` bytes (> 0).
void write_ivfflat_index_with_buffer_limit(const IVFFlatIndex& index, base::io::SeekWrite& out, uint64_t staging_bytes);
// The same with explicit bounds.
void write_ivfflat_index_with_limits(const IVFFlatIndex& index, base::io::SeekWrite& out, const WriteLimits& limits);

}  // namespace tavren::ivf::flat
