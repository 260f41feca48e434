// What the translation units of the IVF-SQ row scan share: the 8-row
// groups of the exact kernels, the portable block kernels and the terms
// a list's quantizer and centroid give the kernels. Internal to ivf/sq/scan*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quant/sq.hpp"

namespace tavren::ivf::sq {

// Rows per group of the exact kernels.
inline constexpr size_t kGroupRows = 8;

// One block of r rows of squared L2, starting at `block` (r * d codes) into
// out[0..r). The same operations, in the same order per row, as the AVX2
// block kernel.
void l2_block_scalar(const float* a, const float* s, const uint8_t* block, float threshold, size_t r, size_t d,
                     float* out) noexcept;

// Inner product (cosine = false) or cosine of one block of r rows; the dot
// products accumulate in out, the decoded rows' squared norms in `norm` (r
// values, cosine only). A row whose root norm is not above zero_root reads
// 1 (zero_row_root).
void dot_block(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t d,
               float query_norm, bool cosine, float zero_root, float* norm, float* out) noexcept;

// The kernel's terms of a list: s[j], and a[j] = (q[j] - c[j]) - min[j] for
// l2 (q may be null for the aids), else c[j] + min[j].
void list_terms(const quant::sq::ScalarQuantizer& quantizer, const float* q, std::span<const float> centroid,
                uint32_t metric, float* a, float* s);

}  // namespace tavren::ivf::sq
