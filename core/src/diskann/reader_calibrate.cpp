// Search-width calibration of a DiskANN reader: the sample batch at up to
// three list sizes, and the stability measure that picks the smallest size
// whose results hardly change at the next larger one.
#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "diskann/batch.hpp"
#include "diskann/reader.hpp"

namespace tavren::diskann::reader {

uint64_t DiskAnnIndexReader::calibrate_l_search(std::span<const float> queries, uint64_t top_k) {
    const uint64_t d = header_.dimension;
    if (queries.empty() || d == 0 || queries.size() % d != 0) {
        invalid_input("calibration queries must contain one or more complete vectors");
    }
    if (top_k == 0) invalid_input("calibration top_k must be greater than 0");
    for (const float v : queries) {
        if (!std::isfinite(v)) invalid_input("calibration query values must be finite");
    }
    optimize_for_search();
    // Calibration is not a search of the host's: its record is put back. A
    // failing batch returns at once, with that batch's record and the
    // previous calibrated size.
    const search::DiskAnnSearchStats saved = stats_;
    // The candidate sizes, each searched once: max(k, 100), max(k, 200),
    // max(k, 400) without the repeats that k from 200 on makes. Each is
    // compared with the next larger one, so a size is chosen only when its
    // rows were measured against a wider list (a size compared with itself
    // would keep all of its rows whatever they are worth); the largest is
    // chosen when none before it is stable.
    std::vector<uint64_t> sizes;
    for (const uint64_t floor : {uint64_t{100}, uint64_t{200}, uint64_t{400}}) {
        const uint64_t size = std::max<uint64_t>(top_k, floor);
        if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
    std::vector<std::vector<int64_t>> ids(sizes.size());
    std::vector<std::vector<float>> distances(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) search_batch(queries, top_k, sizes[i], ids[i], distances[i]);
    stats_ = saved;

    const size_t k = static_cast<size_t>(top_k);
    const auto stable = [&](size_t a, size_t b) {
        return batch::topk_result_stability(ids[a], distances[a], ids[b], distances[b], k) >=
               batch::kCalibrationStabilityThreshold;
    };
    size_t pick = 0;
    while (pick + 1 < sizes.size() && !stable(pick, pick + 1)) ++pick;
    const uint64_t chosen = sizes[pick];
    calibrated_l_search_ = chosen;
    for (DiskAnnIndexReader& worker : batch_workers_) worker.calibrated_l_search_ = chosen;
    return chosen;
}

}  // namespace tavren::diskann::reader
