// Scope guards for the process-wide test switches, so that a test that ends
// early (a failed ASSERT) leaves the next test the settings of the environment.
#pragma once

#include <cstddef>

#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::testing {

// Optionally sets the pool to `threads` threads; restores the environment's
// pool size when it goes out of scope.
struct PoolGuard {
    PoolGuard() = default;
    explicit PoolGuard(size_t threads) { base::pool::set_num_threads_for_testing(threads); }
    ~PoolGuard() { base::pool::set_num_threads_for_testing(0); }
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;
};

// Lets the distance kernels use AVX2 again (when the processor has it) when
// it goes out of scope, whatever path the test forced.
struct RestoreDetection {
    RestoreDetection() = default;
    ~RestoreDetection() {
        kernels::cpu::force_scalar_for_testing(false);
        kernels::cpu::force_no_fma_for_testing(false);
        kernels::cpu::force_no_avx_vnni_for_testing(false);
        kernels::cpu::force_code_loads_for_testing(kernels::cpu::CodeLoads::Detected);
    }
    RestoreDetection(const RestoreDetection&) = delete;
    RestoreDetection& operator=(const RestoreDetection&) = delete;
};

}  // namespace tavren::testing
