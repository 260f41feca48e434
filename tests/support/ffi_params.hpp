// Search parameter records as a host fills them: every field zeroed, the
// record's size set, and the IVF-PQ table reuse left to the library.
#pragma once

#include <cstdint>
#include <cstring>

#include "tavren_dadiza.h"

namespace tavren::testing {

inline FfiSearchParamsEx search_params_ex(uint64_t top_k, uint32_t width_type, uint64_t width) {
    FfiSearchParamsEx p;
    std::memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.top_k = top_k;
    p.width_type = width_type;
    p.width = width;
    p.ivfpq_table_reuse_mode = TAVREN_DADIZA_TABLE_REUSE_AUTO;
    p.ivfpq_table_reuse_max_bytes = 536870912;
    return p;
}

}  // namespace tavren::testing
