// The integer products of the 8-bit probe selection on every kernel path
// (AVX-VNNI where the processor has it, AVX2, scalar) against a plain loop:
// one to four weight rows, code-row counts that leave every tile tail, the
// extreme values (codes 0 and 255, weights -64 and 64) and long rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "guards.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"

namespace {

enum class Path { Detected, Avx2, Scalar };

std::vector<int32_t> run(Path path, const std::vector<std::vector<int8_t>>& w, const std::vector<uint8_t>& codes,
                         size_t n, size_t stride) {
    tavren::testing::RestoreDetection restore;
    if (path == Path::Avx2) tavren::kernels::cpu::force_no_avx_vnni_for_testing(true);
    if (path == Path::Scalar) tavren::kernels::cpu::force_scalar_for_testing(true);
    std::vector<const int8_t*> rows;
    for (const auto& r : w) rows.push_back(r.data());
    std::vector<int32_t> out(w.size() * n, -1);
    tavren::kernels::distance::coded_dots(rows, codes.data(), n, stride, out.data());
    return out;
}

// A random case: n code rows of `stride` bytes and q weight rows within
// [-limit, limit], a quarter of the values at the extremes (codes 0 and 255,
// weights -limit and limit), with the plain sums.
struct Case {
    std::vector<uint8_t> codes;
    std::vector<std::vector<int8_t>> w;
    std::vector<int32_t> want;
};

Case random_case(std::mt19937& rng, size_t n, size_t stride, size_t q, int limit) {
    std::uniform_int_distribution<int> byte(0, 255), weight(-limit, limit), pick(0, 3);
    Case c;
    c.codes.resize(n * stride);
    for (uint8_t& v : c.codes) v = static_cast<uint8_t>(pick(rng) == 0 ? 255 * (byte(rng) & 1) : byte(rng));
    c.w.assign(q, std::vector<int8_t>(stride));
    for (auto& row : c.w) {
        for (int8_t& v : row) v = static_cast<int8_t>(pick(rng) == 0 ? (byte(rng) & 1 ? limit : -limit) : weight(rng));
    }
    c.want.resize(q * n);
    for (size_t t = 0; t < q; ++t) {
        for (size_t r = 0; r < n; ++r) {
            int32_t sum = 0;
            for (size_t j = 0; j < stride; ++j) sum += c.w[t][j] * static_cast<int32_t>(c.codes[r * stride + j]);
            c.want[t * n + r] = sum;
        }
    }
    return c;
}

TEST(CodedDots, EveryPathEqualsThePlainSums) {
    std::mt19937 rng(11);
    for (size_t stride : {32, 64, 800}) {
        for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 13, 22, 980}) {
            for (size_t q = 1; q <= 4; ++q) {
                const auto [codes, w, want] = random_case(rng, n, stride, q, 64);
                const std::string where =
                    "stride " + std::to_string(stride) + " n " + std::to_string(n) + " q " + std::to_string(q);
                EXPECT_EQ(run(Path::Detected, w, codes, n, stride), want) << where << " (detected path)";
                EXPECT_EQ(run(Path::Avx2, w, codes, n, stride), want) << where << " (AVX2)";
                EXPECT_EQ(run(Path::Scalar, w, codes, n, stride), want) << where << " (scalar)";
            }
        }
    }
}

// One weight row against code rows picked anywhere in the copy (as the
// lists in doubt are), on every path: every count around the tiles of 4 and
// 7 rows, rows repeated and out of order.
TEST(CodedDots, PickedRowsEqualThePlainSums) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> byte(0, 255), weight(-64, 64);
    for (size_t stride : {32, 800}) {
        const size_t total = 40;
        std::vector<uint8_t> codes(total * stride);
        for (uint8_t& c : codes) c = static_cast<uint8_t>(byte(rng));
        std::vector<int8_t> w(stride);
        for (int8_t& v : w) v = static_cast<int8_t>(weight(rng));
        w[0] = 64;
        w[stride - 1] = -64;
        for (size_t n : {0, 1, 3, 4, 5, 7, 8, 13, 14, 15, 29}) {
            std::vector<const uint8_t*> rows;
            std::vector<int32_t> want;
            for (size_t i = 0; i < n; ++i) {
                const size_t c = (i * 17 + 5) % total;
                rows.push_back(codes.data() + c * stride);
                int32_t sum = 0;
                for (size_t j = 0; j < stride; ++j) sum += w[j] * static_cast<int32_t>(codes[c * stride + j]);
                want.push_back(sum);
            }
            for (Path path : {Path::Detected, Path::Avx2, Path::Scalar}) {
                tavren::testing::RestoreDetection restore;
                if (path == Path::Avx2) tavren::kernels::cpu::force_no_avx_vnni_for_testing(true);
                if (path == Path::Scalar) tavren::kernels::cpu::force_scalar_for_testing(true);
                std::vector<int32_t> got(n, -1);
                tavren::kernels::distance::coded_dots_rows(w.data(), rows, stride, got.data());
                EXPECT_EQ(got, want) << "stride " << stride << " n " << n << " path " << static_cast<int>(path);
            }
        }
    }
}

// All 255 codes against all +64 weights: the largest sum the assertion
// admits per dimension, over a long row.
TEST(CodedDots, LargestSumsDoNotOverflow) {
    const size_t stride = 4096, n = 5;
    const std::vector<uint8_t> codes(n * stride, 255);
    const std::vector<std::vector<int8_t>> w = {std::vector<int8_t>(stride, 64), std::vector<int8_t>(stride, -64)};
    for (Path p : {Path::Detected, Path::Avx2, Path::Scalar}) {
        const std::vector<int32_t> out = run(p, w, codes, n, stride);
        for (size_t c = 0; c < n; ++c) {
            EXPECT_EQ(out[c], 255 * 64 * 4096);
            EXPECT_EQ(out[n + c], -255 * 64 * 4096);
        }
    }
}

// Weights up to +-127, which the probe selection gives where AVX-VNNI (or
// the portable loop) takes the products: those paths against the plain
// sums, one to four rows, every tile tail, the extremes included.
TEST(CodedDots, WideWeightsOnTheVnniAndPortablePaths) {
    std::mt19937 rng(17);
    const bool vnni = tavren::kernels::cpu::avx_vnni_enabled();
    for (size_t stride : {32, 800}) {
        for (size_t n : {1, 2, 3, 5, 7, 8, 22}) {
            for (size_t q = 1; q <= 4; ++q) {
                const auto [codes, w, want] = random_case(rng, n, stride, q, 127);
                const std::string where =
                    "stride " + std::to_string(stride) + " n " + std::to_string(n) + " q " + std::to_string(q);
                if (vnni) {
                    EXPECT_EQ(run(Path::Detected, w, codes, n, stride), want) << where << " (AVX-VNNI)";
                }
                EXPECT_EQ(run(Path::Scalar, w, codes, n, stride), want) << where << " (scalar)";
            }
        }
    }
}

}  // namespace
