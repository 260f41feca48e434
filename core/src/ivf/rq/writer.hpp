// The IVF-RQ file writer (layout in ivf/rq/format.hpp).
//
// write_ivfrq_index checks the in-memory index and settles every file field
// and limit (header fields, list counts, ID-section and code-section lengths,
// payload offsets) before the first byte goes out, so a refusal writes
// nothing. It then writes header, centroids and offset table, and the payloads
// of the non-empty lists with codes and factors re-laid into 32-row blocks one
// list at a time. Payload offsets count from the first byte this call writes
// (offset 0), wherever the output stood when the call began. A write error is
// passed through unchanged and leaves an incomplete file the caller must
// discard. Does not flush. The index is only read. Runs on the caller's thread.
//
// With TAVREN_LOG_VECTOR_INDEX_BUILD_TIMING present, the stages write.plan_lists,
// write.metadata, write.block_lists, write.output, write.lists and write.total
// are logged as the build's stages are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "ivf/ivf_writer.hpp"
#include "ivf/rq/format.hpp"
#include "ivf/rq/index.hpp"

namespace tavren::ivf::rq {

// The bounds the writer enforces. Production code uses the defaults; tests
// lower them to reach every refusal without multi-gigabyte fixtures.
struct WriteLimits {
    uint64_t max_i32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());  // i32 table and payload fields
    uint64_t max_i64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());  // payload offsets
};

void write_ivfrq_index(const IVFRQIndex& index, base::io::SeekWrite& out);
void write_ivfrq_index_with_limits(const IVFRQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits);

// The code and factor sections of list j in the file's blocked layout, rows
// taken in `row_order`.
struct BlockedList {
    std::vector<uint8_t> codes;
    std::vector<float> factors;
};
BlockedList block_list(const IVFRQIndex& index, size_t list, writer::RowOrder row_order);

}  // namespace tavren::ivf::rq
