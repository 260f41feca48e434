// Kernels of the centroid projection that probe selection rules lists out
// with: a query's coordinates along a few stored directions, the squared
// coordinate distances of up to four queries to every list, and the scans
// over those distances.
//
// Each AVX2 kernel has a scalar twin, chosen at run time by
// cpu::avx2_enabled() (the test switch forces the twin). The AVX2 products
// and sums are fused multiply-adds in an order of their own, the twin's
// separate operations in index order: each path gives the same bits on every
// run, and the callers' error bounds hold for either rounding. The scans
// only compare and take minima: both paths give the same results (for
// run_minima, over values without NaN). Nothing here allocates or checks
// lengths: the caller guarantees every size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavren::kernels::projection {

// Coordinates per projected vector (the number of stored directions).
inline constexpr size_t kDirections = 32;
// Most queries one distances() call takes.
inline constexpr size_t kQueriesAtOnce = 4;

// coords[i] = the sum over t < d of query[t] * basis_t[t * kDirections + i],
// for i < kDirections (basis_t: d rows of kDirections values); returns the
// query's squared norm, as computed (f32 sums over its values).
float project(const float* basis_t, size_t d, const float* query, float* coords) noexcept;

// For each of nq <= kQueriesAtOnce queries t (coords[t]: kDirections
// values, coords_norm[t] their squared norm) and every list c < padded (a
// multiple of 8): s2[t * padded + c] = (coords_norm[t] + list_norm[c]) - 2
// <coords[t], column c of lists>, where `lists` holds kDirections rows of
// `padded` values. Each row of `lists` is read once for all the queries.
// More than kQueriesAtOnce queries is an assertion.
void distances(const float* lists, const float* list_norm, size_t padded, const float* const* coords,
               const float* coords_norm, size_t nq, float* s2);

// out[r] = the smallest of v[8 r .. 8 r + 8), for r < runs.
void run_minima(const float* v, size_t runs, float* out) noexcept;

// How many of v[0 .. n) are at most x; n is a multiple of 8.
size_t count_at_most(const float* v, size_t n, float x) noexcept;

// Bit (i mod 64) of masks[i / 64] is set when v[i] < x (less_masks) or
// v[i] <= x (at_most_masks), for i < n; NaN compares false. Writes
// ceil(n / 64) words, their bits from n on clear.
void less_masks(const float* v, size_t n, float x, uint64_t* masks) noexcept;
void at_most_masks(const float* v, size_t n, float x, uint64_t* masks) noexcept;

}  // namespace tavren::kernels::projection
