/*
 * Decides which instruction-set paths the kernels may take, from CPUID leaves and the XCR0
 * register, and lets tests override each answer. Each feature keeps a cached state byte that is 0
 * until the first query, which runs detection and stores 1 or 2. The test switches are separate
 * flags, read before the cached state or together with it, so clearing a switch brings back the
 * detected answer without detecting again. Every access is relaxed: threads racing on a first
 * query each run the same detection and store the same value. The FMA and AVX-VNNI answers both
 * require avx2_enabled, so forcing scalar turns them off too.
 */
#include "kernels/cpu.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <cpuid.h>

namespace tavren::kernels::cpu {
namespace {

// 0 = not yet detected, 1 = no AVX2, 2 = AVX2 usable.
std::atomic<uint8_t> g_avx2_state{0};
std::atomic<bool> g_force_scalar{false};

bool detect_avx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 is read below, so a processor whose highest standard leaf is below 7 reports no AVX2.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    constexpr unsigned kXsave = 1u << 26;
    constexpr unsigned kOsxsave = 1u << 27;
    // xgetbv faults unless OSXSAVE is set, so both bits must be checked before the assembly below
    // runs.
    if ((ecx & kXsave) == 0 || (ecx & kOsxsave) == 0) return false;
    // XCR0 bits 1 (SSE state) and 2 (AVX state): the OS saves the 256-bit registers.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    // Leaf 7, sub-leaf 0, EBX bit 5 is the AVX2 flag.
    return (ebx & (1u << 5)) != 0;
}

// 0 = not yet detected, 1 = no FMA, 2 = FMA usable.
std::atomic<uint8_t> g_fma_state{0};
std::atomic<bool> g_force_no_fma{false};

bool detect_fma() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kFma = 1u << 12;
    constexpr unsigned kOsxsave = 1u << 27;
    // OSXSAVE is checked here too, because the xgetbv below needs it.
    if ((ecx & kFma) == 0 || (ecx & kOsxsave) == 0) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return (xcr0_lo & 0x6u) == 0x6u;
}

// 0 = not yet detected, 1 = no AVX-VNNI, 2 = AVX-VNNI usable.
std::atomic<uint8_t> g_vnni_state{0};
std::atomic<bool> g_force_no_vnni{false};

bool detect_avx_vnni() noexcept {
    // AVX-VNNI works on 256-bit registers, so all of the AVX2 checks, including the test that the
    // OS saves those registers, must pass first.
    if (!detect_avx2()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (eax < 1) return false;  // no sub-leaf 1
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    // Sub-leaf 1, EAX bit 4 is the AVX-VNNI flag.
    return (eax & (1u << 4)) != 0;
}

// 0 = not yet detected, else a CodeLoads value.
std::atomic<uint8_t> g_code_loads{0};
std::atomic<uint8_t> g_code_loads_forced{0};

CodeLoads detect_code_loads() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // When leaf 0 cannot be read the vendor is unknown, and Words is chosen, as it is for any
    // vendor that is not AMD or Hygon.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return CodeLoads::Words;
    char vendor[12];
    // CPUID returns the vendor string in EBX, EDX, ECX order, not EBX, ECX, EDX.
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    const bool amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0 || std::memcmp(vendor, "HygonGenuine", 12) == 0;
    return amd ? CodeLoads::Bytes : CodeLoads::Words;
}

}  // namespace

CodeLoads code_loads() noexcept {
    const uint8_t forced = g_code_loads_forced.load(std::memory_order_relaxed);
    // A forced Bytes or Words wins; forcing Detected (0) falls through to detection.
    if (forced != 0) return static_cast<CodeLoads>(forced);
    uint8_t state = g_code_loads.load(std::memory_order_relaxed);
    // Detected (0) doubles as the not-yet-detected mark, which works only because
    // detect_code_loads never returns it.
    if (state == 0) {
        state = static_cast<uint8_t>(detect_code_loads());
        g_code_loads.store(state, std::memory_order_relaxed);
    }
    return static_cast<CodeLoads>(state);
}

void force_code_loads_for_testing(CodeLoads loads) noexcept {
    g_code_loads_forced.store(static_cast<uint8_t>(loads), std::memory_order_relaxed);
}

bool avx2_available() noexcept {
    uint8_t state = g_avx2_state.load(std::memory_order_relaxed);
    if (state == 0) {
        state = detect_avx2() ? 2 : 1;
        g_avx2_state.store(state, std::memory_order_relaxed);
    }
    return state == 2;
}

// The short-circuit means detection never runs while scalar is forced.
bool avx2_enabled() noexcept { return !g_force_scalar.load(std::memory_order_relaxed) && avx2_available(); }

void force_scalar_for_testing(bool force) noexcept { g_force_scalar.store(force, std::memory_order_relaxed); }

bool scalar_forced_for_testing() noexcept { return g_force_scalar.load(std::memory_order_relaxed); }

bool fma_available() noexcept {
    uint8_t state = g_fma_state.load(std::memory_order_relaxed);
    if (state == 0) {
        state = detect_fma() ? 2 : 1;
        g_fma_state.store(state, std::memory_order_relaxed);
    }
    return state == 2;
}

bool fma_enabled() noexcept {
    // The cheap flag loads come before fma_available, so a forced answer never triggers CPUID.
    return avx2_enabled() && !g_force_no_fma.load(std::memory_order_relaxed) && fma_available();
}

void force_no_fma_for_testing(bool force) noexcept { g_force_no_fma.store(force, std::memory_order_relaxed); }

bool avx_vnni_available() noexcept {
    uint8_t state = g_vnni_state.load(std::memory_order_relaxed);
    if (state == 0) {
        state = detect_avx_vnni() ? 2 : 1;
        g_vnni_state.store(state, std::memory_order_relaxed);
    }
    return state == 2;
}

bool avx_vnni_enabled() noexcept {
    return avx2_enabled() && !g_force_no_vnni.load(std::memory_order_relaxed) && avx_vnni_available();
}

void force_no_avx_vnni_for_testing(bool force) noexcept { g_force_no_vnni.store(force, std::memory_order_relaxed); }

}  // namespace tavren::kernels::cpu
