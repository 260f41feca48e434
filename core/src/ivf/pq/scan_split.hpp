// The split path of a batch: 8-bit l2 residual codes without precomputed
// terms, whose pair tables are combined from a stable table per list and an
// ephemeral one per query (BatchReuse::split) instead of being built from
// each residual. Taken per read group when the group's tables fit the reuse
// budget (and, under Auto, when the group's pairs repay them); streamed
// lists never split.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quant/pq.hpp"

namespace tavren::ivf::pq {

// The split's arithmetic, in f64 from f32 inputs, sums in ascending dimension
// order. Norms: |y(j, c)|^2.
std::vector<double> compute_stable_ephemeral_pq_norms(const quant::pq::ProductQuantizer& pq);
// out[j * ksub + c] = 2 <C_j, y(j, c)> + norms[j * ksub + c]; resized to m x ksub.
void fill_stable_ephemeral_list_table(std::span<const float> centroid, size_t d, const quant::pq::ProductQuantizer& pq,
                                      std::span<const double> norms, std::vector<double>& out);
// out[j * ksub + c] = <q_j, y(j, c)>; resized to m x ksub.
void fill_stable_ephemeral_query_table(std::span<const float> query, size_t d, const quant::pq::ProductQuantizer& pq,
                                       std::vector<double>& out);
// out = f32(max((stable + |q_j - C_j|^2) - 2 ephemeral, 0)), NaN as 0;
// resized to m x ksub.
void combine_stable_ephemeral_tables(std::span<const double> stable, std::span<const double> ephemeral,
                                     std::span<const float> query, std::span<const float> centroid,
                                     const quant::pq::ProductQuantizer& pq, std::vector<float>& out);

// The codebook with each sub-quantizer's codewords transposed (dimension-
// major: entry offsets[j] * ksub + t * ksub + c), so the f64 dot rows load
// eight codewords' values at once.
std::vector<float> transposed_codebook(const quant::pq::ProductQuantizer& pq);
// out[j * ksub + c] = <v_j, y(j, c)> in f64, from the transposed codebook.
void dot_table(std::span<const float> v, const quant::pq::ProductQuantizer& pq, std::span<const float> book_t,
               std::vector<double>& out);
// The stable table of a list: out[j * ksub + c] = 2 <C_j, y(j, c)> + norms[j * ksub + c].
void list_table(std::span<const float> centroid, const quant::pq::ProductQuantizer& pq, std::span<const float> book_t,
                std::span<const double> norms, std::vector<double>& out);

}  // namespace tavren::ivf::pq
