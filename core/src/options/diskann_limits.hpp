// DiskANN build settings, the version-1 file limits, the PQ training plan under
// a memory budget, and the peak-memory estimate of a one-piece DiskANN build
// (the graph builds' own estimates are in graph/build_settings.hpp).
//
// Everything here is pure integer arithmetic on build parameters: nothing
// allocates, nothing keeps state, and each function is cheap enough to run at
// option validation, trainer creation, training and build time. Every failure
// is an Error of kind InvalidInput. An estimate that cannot be represented in 64 bits is
// "absent" (std::nullopt) and never fits a budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/build_settings.hpp"

namespace tavren::options::diskann_limits {

// How raw vectors are stored in a DiskANN file.
enum class RawVectorEncoding : uint32_t { F32 = 1, F16 = 2 };
// Where raw vectors live: their own section, or next to each node's adjacency
// list in the adjacency pages.
enum class StorageLayout : uint8_t { Compact = 0, Interleaved = 1 };
// Which distance the greedy searches of the graph build use.
enum class BuildDistance : uint8_t { FullPrecision = 0, ProductQuantized = 1 };

// Bytes of one raw vector value under `encoding` (4 for F32, 2 otherwise).
constexpr uint64_t raw_bytes_per_value(RawVectorEncoding encoding) noexcept {
    return encoding == RawVectorEncoding::F32 ? 4 : 2;
}

// The DiskANN build settings: the Vamana build's (degree, list size, seed,
// budget, alpha), which the graph build reads, and what the DiskANN build and
// its file writer read besides.
struct DiskAnnBuildConfig : graph::build_settings::VamanaBuildConfig {
    RawVectorEncoding raw_vector_encoding = RawVectorEncoding::F32;
    StorageLayout storage_layout = StorageLayout::Compact;
    BuildDistance build_distance = BuildDistance::FullPrecision;

    friend bool operator==(const DiskAnnBuildConfig&, const DiskAnnBuildConfig&) = default;
};

// The DiskANN graph values the caller named: training may choose the others
// from the data (DiskAnnIndex::train_with_config). A preset that
// target-recall picks is not named: target-recall asks for an outcome, not for
// build values. `preset_alpha` is the preset row's alpha before diskann.alpha:
// the data-driven choices judge the rows against it, so that a given alpha
// replaces the alpha and nothing else.
struct DiskAnnNamedValues {
    bool preset = false;      // diskann.build-preset
    bool alpha = false;       // diskann.alpha
    bool build_list = false;  // diskann.build-search-list-size
    float preset_alpha = 0.0f;
    bool encoding = false;     // diskann.raw-vector-encoding f32 or f16 (not auto)
    bool layout = false;       // diskann.storage-layout compact or interleaved (not auto)
    bool byte_budget = false;  // max-bytes-per-vector, which may rest on f16 vectors

    bool alpha_open() const noexcept { return !preset && !alpha; }
    bool build_list_open() const noexcept { return !preset && !build_list; }
    bool encoding_open() const noexcept { return !preset && !encoding && !byte_budget; }
    friend bool operator==(const DiskAnnNamedValues&, const DiskAnnNamedValues&) = default;
};

// Version-1 file limits.
inline constexpr uint64_t kMaxDimension = 1024;
inline constexpr uint64_t kMaxDegree = 1023;
inline constexpr uint64_t kPageBytes = 4096;
// The PQ training sample never exceeds this many rows.
inline constexpr uint64_t kMaxPqTrainingRows = 50000;

// PQ code bytes per vector: m for 8-bit codes, m - floor(m / 2) for 4-bit codes.
constexpr uint64_t pq_code_bytes(uint64_t m, uint64_t nbits) noexcept { return nbits == 4 ? m - m / 2 : m; }

// Checks the version-1 format limits in a fixed order; throws the first violation.
void validate_diskann_format_configuration(uint64_t dim, uint64_t m, uint64_t nbits, const DiskAnnBuildConfig& config);

// How many rows PQ training samples and how many sub-quantizers it trains at once.
struct PqTrainingPlan {
    uint64_t sample_rows = 0;
    uint64_t workers = 0;
    friend bool operator==(const PqTrainingPlan&, const PqTrainingPlan&) = default;
};

// The largest sample between min(ksub, n) and min(n, 50000) rows, and the most
// workers (at most the pool size and m), whose estimated training peak fits
// `budget`. `sample_buffers` is 2 under the cosine metric (the sample and its
// normalised copy coexist), else 1. Throws when even the one-worker peak of
// the smallest sample does not fit. Uses the process-wide pool size.
PqTrainingPlan pq_training_plan_with_sample_buffers(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t n,
                                                    uint64_t budget, uint64_t sample_buffers);
// The same with an explicit pool size (deterministic for tests and planners).
PqTrainingPlan pq_training_plan_with_pool_threads(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t n, uint64_t budget,
                                                  uint64_t sample_buffers, uint64_t pool_threads);

// Estimated peak bytes of PQ training with `rows` sample rows and `workers`
// workers; absent when a term is not representable. Exposed for tests.
std::optional<uint64_t> pq_training_peak_bytes(uint64_t dim, uint64_t m, uint64_t ksub, uint64_t rows,
                                               uint64_t sample_buffers, uint64_t workers);

// Whether `budget` fits even the smallest PQ training (a sample of ksub rows).
void validate_diskann_training_budget(uint64_t dim, uint32_t metric, uint64_t m, uint64_t nbits, uint64_t budget);

// count * element_size, or "DiskANN {name} byte size overflows usize".
uint64_t checked_bytes(std::string_view name, uint64_t count, uint64_t element_size);

// What the one-piece build estimate reads of a DiskANN index.
struct BuildMemoryInputs {
    uint64_t vector_count = 0;           // n: stored row IDs
    uint64_t stored_values = 0;          // v: stored f32 values (n x dim)
    uint64_t code_bytes_per_vector = 0;  // cb of the product quantizer
    uint64_t codebook_values = 0;        // f32 values of the PQ codebook
    uint64_t m = 0;                      // PQ subspaces
    uint64_t ksub = 0;                   // codewords per subspace
    // A separate code guiding a PQ-guided graph build (0: the stored code guides).
    uint64_t guide_code_bytes_per_vector = 0;
    uint64_t guide_codebook_values = 0;
    uint64_t guide_m = 0;
    DiskAnnBuildConfig config;
    uint64_t workers = 1;  // pool size (at least 1 is used)
};

// Estimated peak bytes of a one-piece DiskANN build: vectors, row IDs, codes,
// codebook, PQ build tables, the Vamana build and the adjacency index; with a
// separate guiding code, its codes and codebook too, and the tables are its.
uint64_t estimate_build_memory_bytes(const BuildMemoryInputs& inputs);

}  // namespace tavren::options::diskann_limits
