/*
 * Checks how VectorIndexReaderOptions splits a memory budget into adjacency preload, adjacency
 * cache and vector cache for each DeploymentProfile, and that explicitly given CacheBudgets are
 * kept. It also checks how ReadPlan::default_for picks a read plan per profile, which
 * with_capabilities then adjusts to the reported ReadCapabilities. The table-driven cases each run
 * the same call in a loop against their expected result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/numeric.hpp"
#include "options/read_options.hpp"

using namespace tavren;
using options::read_options::CacheBudgets;
using options::read_options::ReadPlan;
using options::read_options::VectorIndexReaderOptions;
using options::read_options::DeploymentProfile;

namespace {
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
}  // namespace

TEST(CacheBudgets, DerivedFromTheMemoryBudget) {
    struct Case {
        uint64_t budget;
        DeploymentProfile profile;
        uint64_t resident, adjacency, raw;
        uint64_t preload, adjacency_cache, vector_cache;
    };
    // As the expected values show, the resident bytes come off the budget first. The preload then
    // takes the least of the profile's preload cap, the adjacency section and half of what
    // remains. The rest splits in two: the adjacency cache takes the lower half, up to the
    // adjacency bytes not preloaded and any cache cap, and the vector cache takes the other half,
    // up to the raw section. A share one side cannot use passes to the other.
    const Case cases[] = {
        {4 * kGiB, DeploymentProfile::LocalStorage, 100 * kMiB, kGiB, 512 * kMiB, 16 * kMiB, 64 * kMiB, 64 * kMiB},
        {4 * kGiB, DeploymentProfile::Memory, 100 * kMiB, kGiB, 512 * kMiB, 16 * kMiB, 64 * kMiB, 64 * kMiB},
        {4 * kGiB, DeploymentProfile::Auto, 100 * kMiB, kGiB, 512 * kMiB, 16 * kMiB, 64 * kMiB, 64 * kMiB},
        // Preload and adjacency cache then cover the whole adjacency section.
        {4 * kGiB, DeploymentProfile::ObjectStore, 100 * kMiB, kGiB, 512 * kMiB, 64 * kMiB, 960 * kMiB, 512 * kMiB},
        // 59 MiB first, then 9 MiB more from the second share.
        {200 * kMiB, DeploymentProfile::RemoteStorage, 50 * kMiB, 100 * kMiB, 10 * kMiB, 32 * kMiB, 68 * kMiB,
         10 * kMiB},
        // Below the resident bytes nothing is left for caches.
        {10 * kMiB, DeploymentProfile::ObjectStore, 11 * kMiB, kGiB, kGiB, 0, 0, 0},
        // Interleaved vectors: no raw-vector section, the adjacency cache takes the rest up to its cap.
        {kGiB, DeploymentProfile::LocalStorage, 0, kGiB, 0, 16 * kMiB, 64 * kMiB, 0},
        // A small adjacency section is all preloaded; the vector cache takes what is left.
        {100 * kMiB, DeploymentProfile::RemoteStorage, 0, 2 * kMiB, kGiB, 2 * kMiB, 0, 98 * kMiB},
        // Halves round down.
        {7, DeploymentProfile::RemoteStorage, 0, 100, 100, 3, 2, 2},
        // The largest budget: nothing wraps.
        {kU64Max, DeploymentProfile::ObjectStore, 0, kU64Max, kU64Max, 64 * kMiB, kU64Max / 2 - 32 * kMiB,
         kU64Max / 2 - 32 * kMiB + 1},
    };
    // In the last case 2^64 − 1 − 64 MiB remain after the preload. That odd amount splits into
    // kU64Max/2 − 32 MiB for the adjacency cache and one byte more for the vector cache, summing
    // back to the budget without wrapping. Budget and profile come back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        const VectorIndexReaderOptions options{c.budget, std::nullopt};
        const CacheBudgets b = options.resolve_cache_budgets(c.profile, c.resident, c.adjacency, c.raw);
        EXPECT_EQ(b.adjacency_preload_bytes, c.preload);
        EXPECT_EQ(b.adjacency_cache_bytes, c.adjacency_cache);
        EXPECT_EQ(b.vector_cache_bytes, c.vector_cache);
        EXPECT_EQ(b.memory_budget_bytes, c.budget);
        EXPECT_EQ(b.profile, c.profile);
    }
}

TEST(CacheBudgets, ExplicitBudgetsStandAsGiven) {
    // The given budgets return field for field, but the profile becomes the one passed to
    // resolve_cache_budgets; the 1 GiB budget and the section sizes have no effect.
    const CacheBudgets given{1, 2, 3, 4, DeploymentProfile::Memory};
    const VectorIndexReaderOptions options{kGiB, given};
    const CacheBudgets b = options.resolve_cache_budgets(DeploymentProfile::ObjectStore, 0, kGiB, kGiB);
    EXPECT_EQ(b, (CacheBudgets{1, 2, 3, 4, DeploymentProfile::ObjectStore}));
    EXPECT_EQ(VectorIndexReaderOptions{}.memory_budget_bytes, 4294967296u);
}

// Memory reads 4096-byte blocks with a second value of 1, remote and object stores 32 KiB and 64
// KiB blocks with 16, and Auto matches LocalStorage. Preload caps rise from 16 to 64 MiB;
// LocalStorage caps caches at 64 MiB where RemoteStorage has no cap.
TEST(ReadPlan, DefaultsPerProfile) {
    EXPECT_EQ(ReadPlan::default_for(DeploymentProfile::Auto), (ReadPlan{16384, 4, 4}));
    EXPECT_EQ(ReadPlan::default_for(DeploymentProfile::Memory), (ReadPlan{4096, 1, 4}));
    EXPECT_EQ(ReadPlan::default_for(DeploymentProfile::LocalStorage), (ReadPlan{16384, 4, 4}));
    EXPECT_EQ(ReadPlan::default_for(DeploymentProfile::RemoteStorage), (ReadPlan{32768, 16, 4}));
    EXPECT_EQ(ReadPlan::default_for(DeploymentProfile::ObjectStore), (ReadPlan{65536, 16, 4}));
    EXPECT_EQ(options::read_options::adjacency_preload_cap(DeploymentProfile::Auto), 16 * kMiB);
    EXPECT_EQ(options::read_options::adjacency_preload_cap(DeploymentProfile::RemoteStorage), 32 * kMiB);
    EXPECT_EQ(options::read_options::adjacency_preload_cap(DeploymentProfile::ObjectStore), 64 * kMiB);
    EXPECT_EQ(options::read_options::cache_cap(DeploymentProfile::LocalStorage), 64 * kMiB);
    EXPECT_EQ(options::read_options::cache_cap(DeploymentProfile::RemoteStorage), std::nullopt);
}

TEST(ReadPlan, WithCapabilities) {
    struct Case {
        DeploymentProfile profile;
        base::io::ReadCapabilities caps;
        ReadPlan plan;
    };
    // A nonzero io_block_size replaces the plan's block size, rounded up to a power of two and
    // held between 4096 and 1048576: 1 gives 4096, 4097 and 5000 give 8192, and 2,000,000 gives
    // 1048576, while 0 keeps the plan's own. A nonzero third capability lowers the plan's second
    // and third values to at most itself, so under 8 RemoteStorage's 16 and 4 become 8 and 4.
    const Case cases[] = {
        {DeploymentProfile::RemoteStorage, {0, 0, 0}, {32768, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 1, 0}, {4096, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 4096, 0}, {4096, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 4097, 0}, {8192, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 5000, 0}, {8192, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 1048575, 0}, {1048576, 16, 4}},
        {DeploymentProfile::RemoteStorage, {0, 2000000, 0}, {1048576, 16, 4}},
        {DeploymentProfile::Memory, {0, 0, 2}, {4096, 1, 2}},
        {DeploymentProfile::Memory, {0, 0, 1}, {4096, 1, 1}},
        {DeploymentProfile::Memory, {0, 0, 8}, {4096, 1, 4}},
        {DeploymentProfile::RemoteStorage, {0, 0, 2}, {32768, 2, 2}},
        {DeploymentProfile::RemoteStorage, {0, 0, 1}, {32768, 1, 1}},
        {DeploymentProfile::RemoteStorage, {0, 0, 8}, {32768, 8, 4}},
        {DeploymentProfile::LocalStorage, {0, 0, 100}, {16384, 4, 4}},
        // The latency hint plays no part here.
        {DeploymentProfile::ObjectStore, {123456789, 0, 0}, {65536, 16, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps.io_block_size);
        EXPECT_EQ(ReadPlan::default_for(c.profile).with_capabilities(c.caps), c.plan);
    }
    // A plan whose own values are 0 still never yields 0 under a cap.
    EXPECT_EQ((ReadPlan{0, 0, 0}).with_capabilities({0, 0, 3}), (ReadPlan{4096, 1, 1}));
}
