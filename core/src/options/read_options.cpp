/*
 * Turns a deployment profile into the byte caps, cache budgets and read plan that a DiskANN reader
 * opens with. resolve_cache_budgets draws on adjacency_preload_cap and cache_cap. It then splits
 * the memory left after resident data between the preload, the adjacency cache and the vector
 * cache, in that order. ReadPlan::default_for gives a profile's starting plan, which
 * with_capabilities then bends to the host's hints. Every step is noexcept arithmetic with
 * saturating subtraction and addition.
 */
#include "options/read_options.hpp"

#include <algorithm>
#include <limits>

#include "base/numeric.hpp"

namespace tavren::options::read_options {

namespace {
// 2^20; the profile caps below are whole multiples of it.
constexpr uint64_t kMiB = 1048576;
// The window bounds of with_capabilities: 4 KiB and 1 MiB, both multiples of the 4096-byte
// rounding step.
constexpr uint64_t kMinWindow = 4096;
constexpr uint64_t kMaxWindow = 1048576;
}  // namespace

// Auto, Memory and LocalStorage share the 16 MiB default; the two remote profiles get larger
// preloads.
uint64_t adjacency_preload_cap(DeploymentProfile profile) noexcept {
    switch (profile) {
        case DeploymentProfile::RemoteStorage: return 32 * kMiB;
        case DeploymentProfile::ObjectStore: return 64 * kMiB;
        case DeploymentProfile::Auto:
        case DeploymentProfile::Memory:
        case DeploymentProfile::LocalStorage: break;
    }
    return 16 * kMiB;
}

// The remote profiles get no cap, and resolve_cache_budgets reads that absence as the uint64
// maximum.
std::optional<uint64_t> cache_cap(DeploymentProfile profile) noexcept {
    if (profile == DeploymentProfile::RemoteStorage || profile == DeploymentProfile::ObjectStore) return std::nullopt;
    return 64 * kMiB;
}

CacheBudgets VectorIndexReaderOptions::resolve_cache_budgets(DeploymentProfile profile, uint64_t resident_bytes,
                                                             uint64_t adjacency_bytes,
                                                             uint64_t raw_vector_bytes) const noexcept {
    // Explicit budgets are taken as given, including their memory_budget_bytes; only the profile
    // is overwritten.
    if (explicit_cache_budgets) {
        CacheBudgets budgets = *explicit_cache_budgets;
        budgets.profile = profile;
        return budgets;
    }
    const uint64_t cap = cache_cap(profile).value_or(std::numeric_limits<uint64_t>::max());
    // When resident bytes exceed the budget, this leaves 0, and every budget derived below is then
    // 0.
    uint64_t remaining = saturating_sub(memory_budget_bytes, resident_bytes);

    CacheBudgets b;
    // The preload takes at most half of what is left, leaving at least the other half for the two
    // caches.
    b.adjacency_preload_bytes = std::min({adjacency_preload_cap(profile), remaining / 2, adjacency_bytes});
    remaining = saturating_sub(remaining, b.adjacency_preload_bytes);
    const uint64_t adjacency_left = saturating_sub(adjacency_bytes, b.adjacency_preload_bytes);

    b.adjacency_cache_bytes = std::min({cap, remaining / 2, adjacency_left});
    remaining = saturating_sub(remaining, b.adjacency_cache_bytes);
    b.vector_cache_bytes = std::min({cap, remaining, raw_vector_bytes});
    remaining = saturating_sub(remaining, b.vector_cache_bytes);

    // Second shares: what one cache left unused goes to the other, adjacency first.
    uint64_t extra = std::min({saturating_sub(cap, b.adjacency_cache_bytes), remaining,
                               saturating_sub(adjacency_left, b.adjacency_cache_bytes)});
    // Example for RemoteStorage (no cap), in MiB, with 160 remaining, 100 adjacency and 10 raw:
    // preload 32, adjacency cache 64, vector cache 10. That leaves 54 unused, so adjacency adds
    // min(54, 68 - 64) = 4 and ends at 68.
    b.adjacency_cache_bytes = saturating_add(b.adjacency_cache_bytes, extra);
    remaining = saturating_sub(remaining, extra);
    extra = std::min(
        {saturating_sub(cap, b.vector_cache_bytes), remaining, saturating_sub(raw_vector_bytes, b.vector_cache_bytes)});
    b.vector_cache_bytes = saturating_add(b.vector_cache_bytes, extra);

    // This records the caller's whole budget, not the part left after the resident bytes.
    b.memory_budget_bytes = memory_budget_bytes;
    b.profile = profile;
    return b;
}

ReadPlan ReadPlan::default_for(DeploymentProfile profile) noexcept {
    switch (profile) {
        // Reads from memory cost next to nothing, so the memory profile gains
        // nothing from sending a round of adjacency reads together; and since
        // a search goes on until no retained node is left unexpanded, a wide
        // round only expands nodes a best-first walk would never reach, which
        // costs distance work and gains next to no recall. One node per round.
        case DeploymentProfile::Memory: return {4096, 1, 4};
        case DeploymentProfile::RemoteStorage: return {32768, 16, 4};
        case DeploymentProfile::ObjectStore: return {65536, 16, 4};
        case DeploymentProfile::Auto:
        case DeploymentProfile::LocalStorage: break;
    }
    return {16384, 4, 4};
}

ReadPlan ReadPlan::with_capabilities(const base::io::ReadCapabilities& caps) const noexcept {
    ReadPlan plan = *this;
    // An io_block_size of 0 means no hint, so the profile's own window is only clamped and
    // rounded.
    const uint64_t w = caps.io_block_size != 0 ? caps.io_block_size : window_bytes;
    if (w <= kMinWindow) {
        plan.window_bytes = kMinWindow;
    } else if (w >= kMaxWindow) {
        plan.window_bytes = kMaxWindow;
    } else {
        // The window is rounded up to a whole 4 KiB page, so 6000 becomes 8192.
        plan.window_bytes = div_ceil(w, 4096) * 4096;
    }
    // A value of 0 means no per-call limit; otherwise both counts are capped by it but kept at
    // least 1.
    if (caps.max_ranges_per_call != 0) {
        plan.beam_width = std::max<uint64_t>(1, std::min(beam_width, caps.max_ranges_per_call));
        plan.ranges_per_read = std::max<uint64_t>(1, std::min(ranges_per_read, caps.max_ranges_per_call));
    }
    return plan;
}

}  // namespace tavren::options::read_options
