// The bounded block sums of PQ codes that the graph build and the DiskANN
// search share: every code's sum has the bits of that code summed alone in
// subspace order, a code whose sum passed the bound after a run may stop
// there with a partial sum above it, and both ways of taking the sums (into
// an array, or block by block) give the same bits.
#include "kernels/pq_block_sums.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "guards.hpp"
#include "kernels/cpu.hpp"

namespace pbs = tavren::kernels::pq_block_sums;

namespace {

// The code value of subspace j: a byte, or a nibble (low one first).
size_t code_at(const uint8_t* code, size_t j, uint32_t bits) {
    return bits == 8 ? code[j] : (code[j / 2] >> (j % 2 == 0 ? 0 : 4)) & 15u;
}

float alone(const std::vector<float>& table, const uint8_t* code, size_t m, uint32_t bits) {
    const size_t ksub = size_t{1} << bits;
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) s += table[ksub * j + code_at(code, j, bits)];
    return s;
}

template <uint32_t Bits>
void sums_both_ways(const std::vector<float>& table, const std::vector<const uint8_t*>& codes, size_t m, size_t run,
                    float bound, std::vector<float>& direct, std::vector<float>& blocks) {
    const size_t n = codes.size();
    const auto gather = [&](size_t b, size_t count, const uint8_t** c) {
        for (size_t k = 0; k < count; ++k) c[k] = codes[b + k];
    };
    direct.assign(n + 1, -7.0f);
    pbs::bounded_table_sums<Bits, 64>(table.data(), n, m, run, bound, gather, direct.data());
    blocks.assign(n + 1, -7.0f);
    size_t next = 0;
    pbs::bounded_table_sums<Bits, 64>(table.data(), n, m, run, bound, gather,
                                      [&](size_t b, size_t count, const float* sums) {
                                          EXPECT_EQ(b, next);
                                          EXPECT_LE(count, 64u);
                                          for (size_t k = 0; k < count; ++k) blocks[b + k] = sums[k];
                                          next = b + count;
                                      });
    EXPECT_EQ(next, n);
}

}  // namespace

TEST(PqBlockSums, EachCodeHasItsOwnSumOrAPartialSumAboveTheBound) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> entry(0.0f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto loads : {tavren::kernels::cpu::CodeLoads::Bytes, tavren::kernels::cpu::CodeLoads::Words}) {
        tavren::kernels::cpu::force_code_loads_for_testing(loads);
        for (uint32_t bits : {8u, 4u}) {
            for (size_t m : {1u, 7u, 33u, 70u}) {
                const size_t ksub = size_t{1} << bits;
                const size_t code_bytes = bits == 8 ? m : m - m / 2;
                std::vector<float> table(ksub * m);
                for (float& t : table) t = entry(rng);
                for (size_t n : {0u, 1u, 5u, 63u, 64u, 65u, 130u}) {
                    // Each code at exactly its own bytes, so that a read past
                    // one shows under AddressSanitizer.
                    std::vector<std::unique_ptr<uint8_t[]>> held;
                    std::vector<const uint8_t*> codes;
                    std::vector<float> exact;
                    for (size_t i = 0; i < n; ++i) {
                        held.push_back(std::make_unique<uint8_t[]>(code_bytes));
                        for (size_t b = 0; b < code_bytes; ++b) held.back()[b] = static_cast<uint8_t>(rng());
                        codes.push_back(held.back().get());
                        exact.push_back(alone(table, codes.back(), m, bits));
                    }
                    // Nothing, a third, all but the last: the bound leaves
                    // codes at the first run's check, later, or not at all.
                    for (const float bound : {inf, 0.0f, 0.33f * static_cast<float>(m), 0.5f * static_cast<float>(m)}) {
                        for (size_t run : {size_t{1}, size_t{16}, m}) {
                            SCOPED_TRACE(::testing::Message()
                                         << "bits " << bits << " m " << m << " n " << n << " bound " << bound << " run "
                                         << run << " loads " << static_cast<int>(loads));
                            std::vector<float> direct, blocks;
                            if (bits == 8) {
                                sums_both_ways<8>(table, codes, m, run, bound, direct, blocks);
                            } else {
                                sums_both_ways<4>(table, codes, m, run, bound, direct, blocks);
                            }
                            EXPECT_EQ(direct[n], -7.0f);
                            EXPECT_EQ(blocks[n], -7.0f);
                            for (size_t i = 0; i < n; ++i) {
                                ASSERT_EQ(std::bit_cast<uint32_t>(direct[i]), std::bit_cast<uint32_t>(blocks[i])) << i;
                                if (exact[i] > bound && direct[i] != exact[i]) {
                                    ASSERT_GT(direct[i], bound) << i;
                                    ASSERT_LT(direct[i], exact[i]) << i;
                                } else {
                                    ASSERT_EQ(std::bit_cast<uint32_t>(direct[i]), std::bit_cast<uint32_t>(exact[i]))
                                        << i;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
