// The projection's query side (module-internal to probe selection): a
// query's coordinates along a CentroidProjection's directions and its
// squared coordinate distance to every list, with the bounds of their
// rounding, and the two scans a selection makes over those distances.
#pragma once

#include <cstddef>
#include <vector>

#include "cluster/kmeans.hpp"
#include "kernels/projection_kernels.hpp"

namespace tavren::cluster::kmeans::projection {

// One query's coordinates, their squared norm and its own norm, as computed
// (f32 sums over the query's values with fused multiply-adds, any order).
struct ProjectedQuery {
    alignas(32) float coords[kProjectionDirections];
    double norm = 0.0;         // an upper bound of |query|
    double coords_norm = 0.0;  // the computed sum of coords^2
    bool usable = false;       // finite, within kProjectionMaxNorm
};
void project_query(const CentroidProjection& p, const float* query, ProjectedQuery& out);

// For each of nq <= 4 queries, s2[t * padded + c] = (coords_norm_t +
// norm of list c) - 2 <coords_t, list c>, for every c < padded. Each list's
// row of coordinates is read once for all the queries.
inline constexpr size_t kQueriesAtOnce = kernels::projection::kQueriesAtOnce;
void distances(const CentroidProjection& p, const ProjectedQuery* const* queries, size_t nq, float* s2);

// How far a computed s2 may lie from the exact squared distance between the
// query's and a list's stored coordinates.
double distance_error(const CentroidProjection& p, const ProjectedQuery& q) noexcept;
// How far a query's computed coordinates may lie (Euclidean) from the exact
// ones of the stored directions.
double query_error(const CentroidProjection& p, const ProjectedQuery& q) noexcept;

// `count` distinct lists c < n of small s2 (padded to a multiple of 8 with
// +inf): the nearest lists of the runs of eight with the smallest minima, or
// when the runs are few, the count smallest. `minima` is scratch.
void seeds(const float* s2, size_t n, size_t count, std::vector<float>& minima, std::vector<Candidate>& out);
// Appends every list c < n with s2[c] <= limit to `out`; false as soon as
// `out` would hold more than `most`.
bool within(const float* s2, size_t n, float limit, size_t most, std::vector<Candidate>& out);

}  // namespace tavren::cluster::kmeans::projection
