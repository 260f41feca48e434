// One AVX-VNNI vpdpbusd (acc plus, per 32-bit lane, the four products of
// u's unsigned bytes with w's signed bytes) for the kernels compiled with
// target("avx2,avxvnni"). Through the assembler, not the intrinsic: GCC 12
// copies the intrinsic's accumulator into a spare register and back on
// every use, and a kernel holding many sums then stores each to the stack
// after every product. Include only from such kernel modules.
#pragma once

#include <immintrin.h>

namespace tavren::kernels::vnni_dpbusd {

__attribute__((target("avx2,avxvnni"), always_inline)) inline __m256i dpbusd_vnni(__m256i acc, __m256i u,
                                                                                  __m256i w) noexcept {
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(w));
    return acc;
}

}  // namespace tavren::kernels::vnni_dpbusd
