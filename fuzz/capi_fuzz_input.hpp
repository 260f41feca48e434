// The input of capi_fuzz, shared with the program that writes its seeds:
// kControlBytes control bytes, then the filter segment (its length is the
// u16 at kFilterLenAt, cut to the bytes that follow), then the index file;
// and the framing of the filters both of them make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <roaring/roaring.h>

namespace tavren::fuzz_capi {

// Byte offsets in the control block.
enum : size_t {
    kHostAt = 0,        // max ranges per call (low 3 bits % 5), latency hint (bits 3-4), io block size (bits 5-6),
                        // bit 7: the host fails its calls from the one numbered by kFailCallAt on
    kBudgetAt = 1,      // memory budget: one of kBudgets (low 3 bits)
    kTopKAt = 2,        // top_k = value % 17 (0 is refused by the reader)
    kWidthAt = 3,       // width type = low 2 bits (3 is refused); width = value >> 3, kept 0 for
                        // automatic unless bit 2 is set
    kQueriesAt = 4,     // nq = 1 + (low 2 bits) % 3; bits 2-3: values within 1, 100 or 10^6 of 0, or
                        // within 1 with one NaN or infinity; bits 4-7 seed them
    kReuseAt = 5,       // IVF-PQ table reuse mode = low 2 bits (3 is refused); max bytes = (value >> 2) x 64 KiB
    kCallsAt = 6,       // bit 0 optimize_for_search, bit 1 warm-up, bit 2 calibration, bit 3 the
                        // filter is built from kMaskAt (else the filter segment), bits 4-5 the
                        // single search form, bit 6 the read plan after the searches (else
                        // before), bit 7 an empty filter segment passed as NULL
    kBatchAt = 7,       // batch search form (low 3 bits % 6), bits 3-5 the Ex record's size (kExSizes),
                        // bit 6 output arrays one element short, bit 7 a NULL output array
                        // (out_ids of the single search, out_distances of the batch)
    kFactorAt = 8,      // Ex record: maximum initial filter expansion factor
    kSampleAt = 9,      // warm-up l_search = value; calibration top_k = 1 + value % 8
    kMaskAt = 10,       // u16 seed of the filter built in the target
    kFilterLenAt = 12,  // u16 length of the filter segment
    kFailCallAt = 14,   // first failing host call (1-based) when kHostAt bit 7 is set
    kControlBytes = 16,
};

inline constexpr uint64_t kLatencies[4] = {1000, 100000, 1000000, 5000000};
inline constexpr uint64_t kBlockSizes[4] = {0, 512, 4096, 5000};
inline constexpr uint64_t kBudgets[8] = {
    1024, 8192, 65536, 262144, uint64_t{1} << 20, uint64_t{8} << 20, uint64_t{64} << 20, uint64_t{4} << 30};
inline constexpr uint64_t kExSizes[8] = {24, 32, 40, 44, 48, 56, 64, 4096};

// A filter's bytes as the search exports take them: a 64-bit Roaring bitmap
// of one 32-bit bitmap, the one of the high half 0, in portable form.
inline std::vector<uint8_t> low_filter_bytes(const roaring_bitmap_t* low) {
    std::vector<uint8_t> bytes(12 + roaring_bitmap_portable_size_in_bytes(low));
    const uint64_t count = 1;
    const uint32_t high = 0;
    std::memcpy(bytes.data(), &count, 8);
    std::memcpy(bytes.data() + 8, &high, 4);
    roaring_bitmap_portable_serialize(low, reinterpret_cast<char*>(bytes.data() + 12));
    return bytes;
}

}  // namespace tavren::fuzz_capi
