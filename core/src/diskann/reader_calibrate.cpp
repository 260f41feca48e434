// Search-width calibration of a DiskANN reader: the sample batch at three
// list sizes, and the stability measure that picks the smallest size whose
// results hardly change when the list is doubled.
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
    const uint64_t sizes[3] = {std::max<uint64_t>(top_k, 100), std::max<uint64_t>(top_k, 200),
                               std::max<uint64_t>(top_k, 400)};
    std::vector<int64_t> ids[3];
    std::vector<float> distances[3];
    for (size_t i = 0; i < 3; ++i) search_batch(queries, top_k, sizes[i], ids[i], distances[i]);
    stats_ = saved;

    const size_t k = static_cast<size_t>(top_k);
    const auto stable = [&](size_t a, size_t b) {
        return batch::topk_result_stability(ids[a], distances[a], ids[b], distances[b], k) >=
               batch::kCalibrationStabilityThreshold;
    };
    const uint64_t chosen = stable(0, 1) ? sizes[0] : stable(1, 2) ? sizes[1] : sizes[2];
    calibrated_l_search_ = chosen;
    for (DiskAnnIndexReader& worker : batch_workers_) worker.calibrated_l_search_ = chosen;
    return chosen;
}

}  // namespace tavren::diskann::reader
