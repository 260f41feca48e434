/*
 * Checks the version-1 DiskANN format limits and turns build parameters into memory figures: the
 * peak bytes of PQ training, a plan of sample rows and workers that fits a byte budget, and the
 * peak bytes of a one-piece build. The planner probes pq_training_peak_bytes repeatedly, and an
 * absent peak never fits the budget. validate_diskann_training_budget runs the planner with one
 * pool thread only to see whether it throws. Every rejection goes through invalid_input.
 */
#include "options/diskann_limits.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "graph/build_settings.hpp"

namespace tavren::options::diskann_limits {

namespace {}  // namespace

// The checks run in a fixed order and the first failure throws, so a config with several faults
// reports the earliest: dimension, pq.m, pq.bits, degree, list size, alpha, then the interleaved
// page fit.
void validate_diskann_format_configuration(uint64_t dim, uint64_t m, uint64_t nbits, const DiskAnnBuildConfig& config) {
    if (dim == 0) invalid_input("DiskANN dimension must be greater than 0");
    if (dim > kMaxDimension) invalid_input("DiskANN v1 dimension must be at most 1024");
    if (m == 0) invalid_input("DiskANN pq.m must be greater than 0");
    // Refusing m above dim means every subspace has at least one dimension.
    if (m > dim) invalid_input("DiskANN pq.m {} must not exceed dimension {}", m, dim);
    if (nbits != 4 && nbits != 8) invalid_input("DiskANN pq.bits must be 4 or 8");
    const uint64_t r = config.max_degree;
    if (r == 0) invalid_input("DiskANN maximum degree must be greater than 0");
    if (r > kMaxDegree) {
        invalid_input("DiskANN adjacency list size {} exceeds the v1 1023-neighbor page limit", saturating_mul(4, r));
    }
    const uint64_t l = config.build_search_list_size;
    if (l < r) invalid_input("DiskANN build search-list size {} must be at least maximum degree {}", l, r);
    if (l > std::numeric_limits<uint32_t>::max()) invalid_input("DiskANN build search-list size exceeds u32");
    // The isfinite test comes first because NaN compares false against 1.0f and would otherwise
    // pass the lower bound.
    if (!std::isfinite(config.alpha) || config.alpha < 1.0f) {
        invalid_input("DiskANN alpha must be at least 1 and finite");
    }
    if (config.storage_layout == StorageLayout::Interleaved) {
        // dim <= 1024 and r <= 1023 here, so neither product can overflow.
        if (dim * raw_bytes_per_value(config.raw_vector_encoding) + 4 * r > kPageBytes) {
            invalid_input("DiskANN interleaved raw vector and maximum adjacency list must fit in one page");
        }
    }
}

std::optional<uint64_t> pq_training_peak_bytes(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t rows,
                                               uint64_t sample_buffers, uint64_t workers) {
    // h is the widest subspace, dim over m rounded up; m is clamped to 1 so a zero m cannot divide
    // by zero. Example: dim 100, m 8 gives h 13.
    const uint64_t h = div_ceil(dim, std::max<uint64_t>(m, 1));
    // Guards of the sample and codebook products and the per-worker k-means state.
    auto r_dim = checked_mul(rows, dim);
    // The bounds on these products keep the later multiplications by 4 and 8 in range; factors
    // taken from the caller, such as sample_buffers and workers, go through Checked instead.
    if (!r_dim || *r_dim >= kPow62) return std::nullopt;
    auto dim_ksub = checked_mul(dim, ksub);
    if (!dim_ksub || *dim_ksub >= kPow62) return std::nullopt;
    auto r_h = checked_mul(rows, h);
    if (!r_h || *r_h >= kPow61) return std::nullopt;

    // Saturating is enough here because the value is only used after clamping to
    // kMaxKmeansDistanceBlock.
    const uint64_t r_ksub = saturating_mul(rows, ksub);
    // Memory shared by all workers: sample_buffers f32 copies of the rows x dim sample, plus the
    // f32 codebook of dim x ksub values.
    Checked fixed = Checked(sample_buffers) * 4 * *r_dim + Checked(4) * *dim_ksub;
    // Charged once for each worker: terms per row, per row-by-subspace-width value, a distance
    // block capped at kMaxKmeansDistanceBlock, and per-codeword state of width h.
    Checked per_worker = Checked(12) * rows + Checked(8) * *r_h +
                         Checked(4) * std::min(r_ksub, cluster::kmeans::kMaxKmeansDistanceBlock) +
                         Checked(12) * ksub * h;
    // An overflow in any Checked step leaves v empty, which the planner treats as not fitting.
    return (fixed + Checked(workers) * per_worker).v;
}

PqTrainingPlan pq_training_plan_with_pool_threads(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t n, uint64_t budget,
                                                  uint64_t sample_buffers, uint64_t pool_threads) {
    // cap bounds the sample by the data and by kMaxPqTrainingRows; r0 is one row per codeword, or
    // all n rows when there are fewer.
    const uint64_t cap = std::min(n, kMaxPqTrainingRows);
    const uint64_t ksub_at_least_one = std::max<uint64_t>(ksub, 1);
    const uint64_t r0 = std::min(ksub_at_least_one, n);
    // At most m sub-quantizers can train at once, so workers are capped by m as well as by the
    // pool size, both taken as at least 1.
    const uint64_t wmax = std::min(std::max<uint64_t>(pool_threads, 1), std::max<uint64_t>(m, 1));

    auto fits = [&](uint64_t rows, uint64_t workers) {
        auto peak = pq_training_peak_bytes(dim, m, ksub, rows, sample_buffers, workers);
        return peak && *peak <= budget;
    };

    // This is the planner's only throw, and validate_diskann_training_budget relies on it.
    if (!fits(r0, 1)) invalid_input("{} bytes is below the estimated one-worker PQ training peak", budget);

    uint64_t rows = r0;
    // Every peak term is nondecreasing in rows, so fits is monotone and a binary search over [r0,
    // cap] finds the largest fitting sample; otherwise rows stays r0.
    if (ksub_at_least_one < cap) {
        uint64_t lo = r0, hi = cap;
        while (lo < hi) {
            // mid rounds up so that lo = mid always moves; rounding down would loop forever when
            // hi = lo + 1. Example: lo 256, hi 257 gives mid 257.
            const uint64_t mid = lo + div_ceil(hi - lo, 2);
            if (fits(mid, 1)) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        rows = lo;
    }

    // fits(rows, 1) holds, so only the extra workers can fail to fit.
    uint64_t workers = 1;
    // The first fitting count going down from wmax is the largest. The loop stops at 2 because one
    // worker is known to fit, which also keeps the unsigned w from wrapping.
    for (uint64_t w = wmax; w >= 2; --w) {
        if (fits(rows, w)) {
            workers = w;
            break;
        }
    }
    return PqTrainingPlan{rows, workers};
}

PqTrainingPlan pq_training_plan_with_sample_buffers(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t n,
                                                    uint64_t budget, uint64_t sample_buffers) {
    return pq_training_plan_with_pool_threads(dim, m, ksub, n, budget, sample_buffers,
                                              static_cast<uint64_t>(base::pool::current_num_threads()));
}

void validate_diskann_training_budget(uint64_t dim, uint32_t metric, uint64_t m, uint64_t nbits, uint64_t budget) {
    // Metric code 2 is given two sample buffers, all others one.
    const uint64_t ksub = saturating_code_count(nbits);
    const uint64_t buffers = metric == 2 ? 2 : 1;
    // Whether the plan exists depends only on the one-worker peak, so the pool
    // size does not matter here (and the pool need not be created for it).
    try {
        (void)pq_training_plan_with_pool_threads(dim, m, ksub, ksub, budget, buffers, 1);
    } catch (const Error& e) {
        // The call above passes ksub as n, so only the smallest sample is tested; the planner's
        // message is kept and prefixed with the DiskANN budget context.
        invalid_input("DiskANN memory budget cannot fit minimum PQ training: {}", e.message());
    }
}

uint64_t checked_bytes(std::string_view name, uint64_t count, uint64_t element_size) {
    auto bytes = checked_mul(count, element_size);
    // A zero count or size gives 0 bytes; only overflow throws.
    if (!bytes) invalid_input("DiskANN {} byte size overflows usize", name);
    return *bytes;
}

uint64_t estimate_build_memory_bytes(const BuildMemoryInputs& in) {
    const uint64_t n = in.vector_count;
    const uint64_t codes = checked_bytes("PQ codes", n, in.code_bytes_per_vector);
    // The codebook count is held below kPow62, a tighter bound than overflow of the bare 4-byte
    // product.
    if (in.codebook_values >= kPow62) invalid_input("DiskANN {} byte size overflows usize", "PQ codebook");
    const uint64_t codebook = checked_bytes("PQ codebook", in.codebook_values, 4);
    // With no separate guiding code these counts are 0 and the guide terms add nothing.
    const uint64_t guide_codes = checked_bytes("PQ codes", n, in.guide_code_bytes_per_vector);
    if (in.guide_codebook_values >= kPow62) invalid_input("DiskANN {} byte size overflows usize", "PQ codebook");
    const uint64_t guide_codebook = checked_bytes("PQ codebook", in.guide_codebook_values, 4);

    uint64_t tables = 0;
    if (in.config.build_distance == BuildDistance::ProductQuantized) {
        // One ksub x ksub f32 table per subspace of the guiding code, or of the stored code when
        // guide_m is 0. Example: m 32, ksub 256 gives 2,097,152 entries, 8 MiB.
        auto entries = (Checked(in.guide_m != 0 ? in.guide_m : in.m) * in.ksub * in.ksub).v;
        if (!entries || *entries > kPow62 - 1) invalid_input("DiskANN PQ build-distance table size overflows");
        tables = 4 * *entries;
    }

    // A worker count of 0 is estimated as one worker.
    auto vamana = graph::build_settings::estimate_vamana_memory_bytes(
        n, in.config.max_degree, in.config.build_search_list_size, std::max<uint64_t>(in.workers, 1));
    if (!vamana) invalid_input("DiskANN Vamana memory estimate overflows usize");

    // The last two terms are the file's adjacency index: a 16-bit offset and a
    // 16-bit metadata word per node, one 64-bit position per block of 16 nodes.
    Checked total = Checked(std::max(vamana->parallel_peak, vamana->finish_peak)) + Checked(4) * in.stored_values +
                    Checked(16) * n + codes + codebook + guide_codes + guide_codebook + tables + Checked(4) * n +
                    Checked(4) * n + Checked(8) * div_ceil(n, 16);
    // Only the larger of the Vamana parallel and finish peaks is counted; any overflow in the sum
    // leaves total.v empty.
    if (!total.v) invalid_input("DiskANN memory estimate overflows usize");
    return *total.v;
}

}  // namespace tavren::options::diskann_limits
