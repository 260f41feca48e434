// How well a DiskANN product-quantizer code ranks the rows it navigates by:
// the spread of the code's distance error over a row's nearest neighbours,
// against the spread of those neighbours' exact distances, on the training
// sample.
//
// The beam search orders its kept list by PQ distance. A constant error
// shifts every candidate alike and costs nothing; what reorders candidates
// is the part of the error that differs from one neighbour to the next. When
// that part approaches the distance gap between a row's first and tenth
// neighbour, the code no longer tells the true neighbours from the rows
// around them, and as a data set grows denser those rows multiply: a wider
// search then visits the true neighbours and drops them again. The trainer
// uses this measure to choose the number of sub-quantizers when the caller
// did not fix it.
//
// Everything here depends only on the sample and the quantizer (never on the
// pool size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quant/pq.hpp"

namespace tavren::diskann::code_fit {

// Rows of the sample that probe their nearest neighbours, and how many
// neighbours each keeps.
inline constexpr size_t kCodeFitProbes = 256;
inline constexpr size_t kCodeFitNeighbours = 10;

// The nearest other rows of some probe rows of a sample.
struct SampleNeighbours {
    size_t k = 0;                    // neighbours per probe (0: too few rows)
    std::vector<size_t> probe_rows;  // the probes, spread evenly over the sample
    std::vector<size_t> rows;        // probe i's neighbours at [i * k, (i + 1) * k), nearest first
    std::vector<float> distances;    // their exact distances, ascending per probe
};

// The kCodeFitNeighbours (at most rows - 1) nearest other rows of
// kCodeFitProbes rows spread evenly over the sample (at most `rows`), under
// the index metric: squared L2 for l2 and cosine (the sample is normalised
// for cosine), minus the dot product for inner product. Ties go to the
// smaller row. `sample` holds rows x d values.
SampleNeighbours sample_neighbours(std::span<const float> sample, size_t rows, size_t d, uint32_t metric);

// Per probe, the standard deviation over its neighbours of (PQ distance -
// exact distance), with the quantizer's distance table of the probe under
// the metric, divided by the probe's exact distance gap (farthest kept
// neighbour minus nearest; a zero gap gives 0 without noise and infinity
// with it); the median over the probes. 0 without neighbours.
double code_noise_to_neighbour_gap(const quant::pq::ProductQuantizer& quantizer, std::span<const float> sample,
                                   const SampleNeighbours& neighbours, uint32_t metric);

// Per probe, its farthest kept neighbour's distance over its nearest one's
// (infinity when the nearest is at distance 0); the median over the probes;
// 0 without neighbours. For squared L2 distances: how far a row's nearest
// neighbours are from being equally near. A graph prune with an alpha above
// it keeps nearly all of them (see DiskAnnIndex::train_with_config).
double neighbour_distance_spread(const SampleNeighbours& neighbours);

// Per probe, the standard deviation over its neighbours of (distance to the
// neighbour rounded to f16 - exact distance), the probe as it is (a query
// stays f32), for a sample of rows of d values, divided by the probe's exact distance gap as in
// code_noise_to_neighbour_gap; the median over the probes; 0 without
// neighbours. Computed in double, so that it measures f16 alone.
double f16_noise_to_neighbour_gap(std::span<const float> sample, size_t d, const SampleNeighbours& neighbours,
                                  uint32_t metric);

// Whether every value rounds to a finite f16 (magnitude below 65520).
bool fits_f16(std::span<const float> values) noexcept;

}  // namespace tavren::diskann::code_fit
