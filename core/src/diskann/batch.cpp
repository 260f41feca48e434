// The pure helpers of DiskANN batches: window-buffer limits, the streaming
// rerank's window chunks and pair grouping, and the stability measure of
// search-width calibration.
#include "diskann/batch.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"

namespace tavren::diskann::batch {

uint64_t window_buffer_limit_per_worker(size_t workers) noexcept {
    const uint64_t w = std::max<uint64_t>(workers, 1);
    if (w > kBatchWindowBuffersTotal) return 0;
    return std::min(kBatchWindowBuffersTotal / w, kBatchWindowBuffersPerWorker);
}

std::vector<WindowChunk> plan_streaming_window_chunks(std::span<const windows::ReadWindow> windows) {
    std::vector<WindowChunk> chunks;
    size_t j = 0;
    while (j < windows.size()) {
        uint64_t bytes = windows[j].len;
        size_t k = j + 1;
        while (k < windows.size() && k - j < kStreamingChunkWindows) {
            const uint64_t next = saturating_add(bytes, windows[k].len);
            if (next > kStreamingChunkBytes) break;
            bytes = next;
            ++k;
        }
        chunks.push_back({j, k});
        j = k;
    }
    return chunks;
}

WindowGroups group_pairs_by_window(const windows::VectorWindowPlanner& planner,
                                   std::span<const std::vector<size_t>* const> slots, uint64_t dense_per_pair) {
    // A window's offset grows with its index (node / records per window), so
    // the pairs are counted per window index and placed by counting: no hash
    // table and no sort, unless the indices in use are sparse.
    const size_t m = slots.size();
    const uint64_t per_window = planner.records_per_window();
    WindowGroups g;
    g.query_start.assign(m + 1, 0);
    for (size_t q = 0; q < m; ++q) g.query_start[q + 1] = g.query_start[q] + slots[q]->size();
    const size_t pairs = g.query_start[m];
    std::vector<uint64_t> pair_window(pairs);
    // A node's record offset grows with the node, so a node has a window
    // exactly when every smaller node has: checking the greatest checks all.
    // Records are usually a power of two per window: a shift, not a division.
    uint64_t max_node = 0;
    const auto index_pairs = [&](auto window_of) {
        for (size_t q = 0, i = 0; q < m; ++q) {
            for (const size_t node : *slots[q]) {
                max_node = std::max<uint64_t>(max_node, node);
                pair_window[i++] = window_of(node);
            }
        }
    };
    if (std::has_single_bit(per_window)) {
        const int shift = std::countr_zero(per_window);
        index_pairs([shift](uint64_t node) { return node >> shift; });
    } else {
        index_pairs([per_window](uint64_t node) { return node / per_window; });
    }
    if (pairs > 0 && !planner.window_for_node(max_node)) invalid_data("DiskANN raw-vector record is out of range");
    const uint64_t max_window = max_node / per_window;
    g.place.resize(pairs);
    const std::optional<uint64_t> dense_bound = checked_mul(dense_per_pair, pairs);
    const bool dense =
        dense_per_pair > 0 && (!dense_bound || max_window <= saturating_add(*dense_bound, kDenseWindowGroupingSlack));
    // The greatest window exists, so the windows are listed by number
    // (a rerank lists some 10,000) without the per-node checks.
    if (pairs > 0 && dense) {
        std::vector<size_t> cursor(static_cast<size_t>(max_window) + 1, 0);
        for (const uint64_t wi : pair_window) ++cursor[wi];
        const auto distinct =
            static_cast<size_t>(std::count_if(cursor.begin(), cursor.end(), [](size_t n) { return n != 0; }));
        g.windows.reserve(distinct);
        g.group_start.reserve(distinct + 1);
        size_t at = 0;
        for (size_t wi = 0; wi < cursor.size(); ++wi) {
            if (cursor[wi] == 0) continue;
            g.windows.push_back(planner.window_at_index(wi));
            g.group_start.push_back(at);
            const size_t n = cursor[wi];
            cursor[wi] = at;
            at += n;
        }
        for (size_t i = 0; i < pairs; ++i) g.place[i] = cursor[pair_window[i]]++;
    } else if (pairs > 0) {
        std::vector<size_t> order(pairs);
        for (size_t i = 0; i < pairs; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return pair_window[a] < pair_window[b]; });
        for (size_t at = 0; at < pairs; ++at) {
            const size_t i = order[at];
            if (at == 0 || pair_window[i] != pair_window[order[at - 1]]) {
                g.windows.push_back(planner.window_at_index(pair_window[i]));
                g.group_start.push_back(at);
            }
            g.place[i] = at;
        }
    }
    g.group_start.push_back(pairs);
    return g;
}

float topk_result_stability(std::span<const int64_t> ids_a, std::span<const float> distances_a,
                            std::span<const int64_t> ids_b, std::span<const float> distances_b, size_t k) {
    const size_t len = ids_a.size();
    if (distances_a.size() != len || ids_b.size() != len || distances_b.size() != len || k == 0) return 0.0f;
    if (len % k != 0) return 0.0f;
    if (len == 0) return 1.0f;
    // Padding is exactly f32::MAX; a NaN distance is a (strange) valid entry.
    const auto valid = [](float distance) { return distance != kF32Max; };
    uint64_t total = 0;
    uint64_t matches = 0;
    std::unordered_map<int64_t, uint64_t> occurrences;
    for (size_t at = 0; at < len; at += k) {
        occurrences.clear();
        bool b_has_valid = false;
        for (size_t i = at; i < at + k; ++i) {
            if (valid(distances_b[i])) {
                ++occurrences[ids_b[i]];
                b_has_valid = true;
            }
        }
        for (size_t i = at; i < at + k; ++i) {
            if (!valid(distances_a[i])) continue;
            ++total;
            if (!b_has_valid) continue;
            const auto it = occurrences.find(ids_a[i]);
            if (it != occurrences.end() && it->second > 0) {
                --it->second;
                ++matches;
            }
        }
    }
    if (total == 0) return 1.0f;
    return static_cast<float>(matches) / static_cast<float>(total);
}

}  // namespace tavren::diskann::batch
