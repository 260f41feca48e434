#include "diskann/code_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/metric.hpp"
#include "base/pool.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance.hpp"

namespace tavren::diskann::code_fit {

namespace {

// Rows of the sample compared with every probe in one matrix product.
constexpr size_t kNeighbourBlockRows = 1024;

struct Near {
    float distance = std::numeric_limits<float>::infinity();
    size_t row = std::numeric_limits<size_t>::max();
};

bool nearer(const Near& a, const Near& b) noexcept {
    return a.distance != b.distance ? a.distance < b.distance : a.row < b.row;
}

// Offers `c` to an ascending list of at most k entries.
void offer(std::span<Near> list, const Near& c) noexcept {
    if (!nearer(c, list.back())) return;
    size_t at = list.size() - 1;
    for (; at > 0 && nearer(c, list[at - 1]); --at) list[at] = list[at - 1];
    list[at] = c;
}

float exact_distance(std::span<const float> a, std::span<const float> b, uint32_t metric) {
    if (metric == kMetricInnerProduct) return -kernels::distance::fvec_inner_product(a, b);
    return kernels::distance::fvec_l2sqr(a, b);
}

}  // namespace

SampleNeighbours sample_neighbours(std::span<const float> sample, size_t rows, size_t d, uint32_t metric) {
    SampleNeighbours out;
    if (rows < 2 || d == 0) return out;
    const size_t k = std::min(kCodeFitNeighbours, rows - 1);
    const size_t p = std::min(kCodeFitProbes, rows);
    out.k = k;
    out.probe_rows.resize(p);
    std::vector<float> probes(p * d);
    for (size_t i = 0; i < p; ++i) {
        out.probe_rows[i] = i * rows / p;
        std::copy_n(sample.begin() + static_cast<std::ptrdiff_t>(out.probe_rows[i] * d), d,
                    probes.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    const bool inner_product = metric == kMetricInnerProduct;
    const std::vector<float> probe_norms = kernels::distance::row_norms_l2sqr(probes, d);

    // Per block and probe, the k nearest rows of the block by the expanded
    // distance, the probe's own row left out. Each block is its own task and
    // the blocks are merged in order afterwards.
    const size_t blocks = (rows + kNeighbourBlockRows - 1) / kNeighbourBlockRows;
    std::vector<Near> found(blocks * p * k);
    base::pool::parallel_for_each_index(blocks, [&](size_t b) {
        const size_t lo = b * kNeighbourBlockRows;
        const size_t n = std::min(rows, lo + kNeighbourBlockRows) - lo;
        const std::span<const float> block = sample.subspan(lo * d, n * d);
        const std::vector<float> norms =
            inner_product ? std::vector<float>() : kernels::distance::row_norms_l2sqr(block, d);
        std::vector<float> dots(p * n);
        kernels::blas::sgemm_a_bt(p, n, d, 1.0f, probes, block, 0.0f, dots);
        for (size_t i = 0; i < p; ++i) {
            const std::span<Near> list(found.data() + (b * p + i) * k, k);
            for (size_t j = 0; j < n; ++j) {
                if (lo + j == out.probe_rows[i]) continue;
                const float dot = dots[i * n + j];
                const float dist = inner_product ? -dot : (probe_norms[i] + norms[j]) - 2.0f * dot;
                offer(list, Near{dist, lo + j});
            }
        }
    });

    out.rows.resize(p * k);
    out.distances.resize(p * k);
    const float width_factor = kernels::distance::expanded_cost_width_factor(d);
    base::pool::parallel_for_each_index(p, [&](size_t i) {
        std::vector<Near> list(k);
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t j = 0; j < k; ++j) offer(list, found[(b * p + i) * k + j]);
        }
        // The expanded form loses precision between near rows: measure the
        // kept ones directly and order them by that.
        const std::span<const float> probe(probes.data() + i * d, d);
        float largest_norm = 0.0f;
        for (Near& c : list) {
            const std::span<const float> row = sample.subspan(c.row * d, d);
            c.distance = exact_distance(probe, row, metric);
            largest_norm = std::fmax(largest_norm, kernels::distance::fvec_norm_l2sqr(row));
        }
        std::sort(list.begin(), list.end(), nearer);
        // Rows far from the origin against the distance to their neighbours:
        // the expanded form did not even keep the right ones. Such a probe
        // measures every row directly.
        if (!inner_product && kernels::distance::expanded_cost_loses(width_factor * (probe_norms[i] + largest_norm),
                                                                     list.back().distance)) {
            std::fill(list.begin(), list.end(), Near{});
            for (size_t r = 0; r < rows; ++r) {
                if (r != out.probe_rows[i])
                    offer(list, Near{exact_distance(probe, sample.subspan(r * d, d), metric), r});
            }
        }
        for (size_t j = 0; j < k; ++j) {
            out.rows[i * k + j] = list[j].row;
            out.distances[i * k + j] = list[j].distance;
        }
    });
    return out;
}

namespace {

// The median over probes of (noise of `distance_error` over the probe's
// neighbours) / (the probe's exact gap); a zero gap counts as in
// code_noise_to_neighbour_gap.
template <class Error>
double median_noise_to_gap(const SampleNeighbours& neighbours, Error&& distance_error) {
    const size_t k = neighbours.k;
    const size_t p = neighbours.probe_rows.size();
    if (k == 0 || p == 0) return 0.0;
    std::vector<double> errors(k);
    std::vector<double> ratios(p);
    for (size_t i = 0; i < p; ++i) {
        double mean = 0.0;
        for (size_t j = 0; j < k; ++j) {
            errors[j] = distance_error(i, j);
            mean += errors[j];
        }
        mean /= static_cast<double>(k);
        double variance = 0.0;
        for (size_t j = 0; j < k; ++j) variance += (errors[j] - mean) * (errors[j] - mean);
        const double noise = std::sqrt(variance / static_cast<double>(k));
        const double gap = double{neighbours.distances[i * k + k - 1]} - double{neighbours.distances[i * k]};
        ratios[i] = gap > 0.0 ? noise / gap : (noise > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[p / 2];
}

}  // namespace

double code_noise_to_neighbour_gap(const quant::pq::ProductQuantizer& quantizer, std::span<const float> sample,
                                   const SampleNeighbours& neighbours, uint32_t metric) {
    const size_t k = neighbours.k;
    const size_t p = neighbours.probe_rows.size();
    if (k == 0 || p == 0) return 0.0;
    const size_t d = quantizer.d();
    const size_t code_bytes = quantizer.code_size();
    // The codes of every probe's neighbours, encoded together.
    std::vector<float> gathered(p * k * d);
    for (size_t r = 0; r < p * k; ++r) {
        std::copy_n(sample.begin() + static_cast<std::ptrdiff_t>(neighbours.rows[r] * d), d,
                    gathered.begin() + static_cast<std::ptrdiff_t>(r * d));
    }
    std::vector<uint8_t> codes(p * k * code_bytes);
    quantizer.encode_batch(gathered, p * k, codes);

    const size_t m = quantizer.m();
    const size_t ksub = quantizer.ksub();
    std::vector<float> table(m * ksub);
    size_t tabled = p;  // the probe whose table `table` holds
    // The median: most rows lie in the densest regions, where the gaps are
    // small; a mean would be ruled by the few rows far from the rest.
    return median_noise_to_gap(neighbours, [&](size_t i, size_t j) {
        if (tabled != i) {
            quantizer.compute_distance_table(sample.subspan(neighbours.probe_rows[i] * d, d), metric, table);
            tabled = i;
        }
        const std::span<const uint8_t> code(codes.data() + (i * k + j) * code_bytes, code_bytes);
        float pq_distance = 0.0f;
        for (size_t c = 0; c < m; ++c) pq_distance += table[c * ksub + quantizer.code_value(code, c)];
        return double{pq_distance} - double{neighbours.distances[i * k + j]};
    });
}

double f16_noise_to_neighbour_gap(std::span<const float> sample, size_t d, const SampleNeighbours& neighbours,
                                  uint32_t metric) {
    const bool inner_product = metric == kMetricInnerProduct;
    // Both distances in double from the same probe: the difference is f16's.
    auto distance = [&](std::span<const float> probe, std::span<const float> row, bool rounded) {
        double sum = 0.0;
        for (size_t t = 0; t < d; ++t) {
            const double x =
                rounded ? double{kernels::distance::f16_bits_to_f32(kernels::distance::f32_to_f16_bits(row[t]))}
                        : double{row[t]};
            sum += inner_product ? -double{probe[t]} * x : (double{probe[t]} - x) * (double{probe[t]} - x);
        }
        return sum;
    };
    const size_t k = neighbours.k;
    return median_noise_to_gap(neighbours, [&](size_t i, size_t j) {
        const std::span<const float> probe = sample.subspan(neighbours.probe_rows[i] * d, d);
        const std::span<const float> row = sample.subspan(neighbours.rows[i * k + j] * d, d);
        return distance(probe, row, true) - distance(probe, row, false);
    });
}

bool fits_f16(std::span<const float> values) noexcept {
    bool fits = true;
    for (const float v : values) fits &= std::fabs(v) < 65520.0f;
    return fits;
}

double neighbour_distance_spread(const SampleNeighbours& neighbours) {
    const size_t k = neighbours.k;
    const size_t p = neighbours.probe_rows.size();
    if (k == 0 || p == 0) return 0.0;
    std::vector<double> ratios(p);
    for (size_t i = 0; i < p; ++i) {
        const double nearest = neighbours.distances[i * k];
        const double farthest = neighbours.distances[i * k + k - 1];
        ratios[i] = nearest > 0.0 ? farthest / nearest : std::numeric_limits<double>::infinity();
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[p / 2];
}

}  // namespace tavren::diskann::code_fit
