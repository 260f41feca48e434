// The AVX2 kernels of the IVF-SQ scan against plain loops: the integer
// products of the scan's bound (one query and up to four at once, with
// AVX-VNNI too where the processor has it, every
// block size and dimension count around their 4-dimension and 32-row steps,
// weights at the +-64 limit), the exact kernels of
// any set of 8-row groups of a block and the cosine root norms (bit for bit:
// each row's operations are the portable kernel's), and the bound's
// single-precision l2 set-up. Skipped on a processor without AVX2.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/cpu.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace {

using namespace tavren::kernels::sq;

std::vector<uint8_t> random_codes(size_t n, std::mt19937& gen) {
    std::vector<uint8_t> v(n);
    for (uint8_t& c : v) c = static_cast<uint8_t>(gen());
    return v;
}

}  // namespace

TEST(SqKernelsAvx2, IntegerProductsOfOneAndSeveralQueriesAreExact) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(3);
    for (size_t d : {1, 2, 3, 4, 5, 8, 31, 128, 785}) {
        for (size_t r : {1, 7, 8, 15, 16, 17, 31, 32}) {
            const std::vector<uint8_t> block = random_codes(r * d, gen);
            std::vector<std::vector<int8_t>> qq(4, std::vector<int8_t>((d + 3) / 4 * 4, 0));
            for (auto& q : qq) {
                for (size_t j = 0; j < d; ++j) q[j] = static_cast<int8_t>(static_cast<int>(gen() % 129) - 64);
            }
            qq[0][0] = -64;  // the extremes: each pair of products still fits 16 bits
            if (d > 1) qq[0][1] = -64;
            std::vector<std::vector<int32_t>> want(4, std::vector<int32_t>(r, 0));
            for (size_t t = 0; t < 4; ++t) {
                for (size_t j = 0; j < d; ++j) {
                    for (size_t i = 0; i < r; ++i) want[t][i] += qq[t][j] * static_cast<int32_t>(block[j * r + i]);
                }
            }
            int32_t one[32];
            code_dots_avx2(qq[0].data(), block.data(), r, d, one);
            EXPECT_EQ(std::vector<int32_t>(one, one + r), want[0]) << d << " " << r;
            for (size_t q = 1; q <= 4; ++q) {
                int32_t out[4][32];
                const int8_t* weights[4] = {qq[0].data(), qq[1].data(), qq[2].data(), qq[3].data()};
                int32_t* outs[4] = {out[0], out[1], out[2], out[3]};
                code_dots_multi_avx2(weights, q, block.data(), r, d, outs);
                for (size_t t = 0; t < q; ++t) {
                    EXPECT_EQ(std::vector<int32_t>(out[t], out[t] + r), want[t]) << d << " " << r << " of " << q;
                }
                if (tavren::kernels::cpu::avx_vnni_enabled()) {
                    int32_t vnni[4][32];
                    int32_t* vnni_outs[4] = {vnni[0], vnni[1], vnni[2], vnni[3]};
                    code_dots_multi_vnni(weights, q, block.data(), r, d, vnni_outs);
                    for (size_t t = 0; t < q; ++t) {
                        EXPECT_EQ(std::vector<int32_t>(vnni[t], vnni[t] + r), want[t])
                            << "VNNI " << d << " " << r << " of " << q;
                    }
                }
            }
        }
    }
}

// AVX-VNNI sums four code-weight products straight into 32 bits, so its
// products take the wider copy (weights up to +-127, which would overflow
// the AVX2 kernel's 16-bit pairs): one query (its own one-pass kernel) and
// up to four, every block size and dimension count around their steps.
TEST(SqKernelsAvx2, VnniProductsTakeWeightsUpTo127) {
    if (!tavren::kernels::cpu::avx_vnni_enabled()) GTEST_SKIP() << "no AVX-VNNI";
    std::mt19937 gen(17);
    for (size_t d : {1, 2, 3, 4, 5, 8, 31, 128, 785}) {
        for (size_t r : {1, 7, 8, 15, 16, 17, 31, 32}) {
            std::vector<uint8_t> block = random_codes(r * d, gen);
            block[0] = 255;
            std::vector<std::vector<int8_t>> qq(4, std::vector<int8_t>((d + 3) / 4 * 4, 0));
            for (auto& q : qq) {
                for (size_t j = 0; j < d; ++j) q[j] = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
                q[0] = gen() % 2 == 0 ? 127 : -127;
            }
            for (size_t q = 1; q <= 4; ++q) {
                int32_t out[4][32];
                const int8_t* weights[4] = {qq[0].data(), qq[1].data(), qq[2].data(), qq[3].data()};
                int32_t* outs[4] = {out[0], out[1], out[2], out[3]};
                code_dots_multi_vnni(weights, q, block.data(), r, d, outs);
                for (size_t t = 0; t < q; ++t) {
                    std::vector<int32_t> want(r, 0);
                    for (size_t j = 0; j < d; ++j) {
                        for (size_t i = 0; i < r; ++i) want[i] += qq[t][j] * static_cast<int32_t>(block[j * r + i]);
                    }
                    EXPECT_EQ(std::vector<int32_t>(out[t], out[t] + r), want) << d << " " << r << " of " << q;
                }
            }
        }
    }
}

// The products over chosen dimensions (a list's live ones) against a plain
// loop: dimensions at the block's start and end (the 32-byte loads of the
// last ones pass the block), runs and scattered ones, none, one and all,
// padded with the last one under a zero weight as the scan pads them;
// weights at +-127; every block size around the 8-row steps.
TEST(SqKernelsAvx2, VnniProductsOverChosenDimensionsAreExact) {
    if (!tavren::kernels::cpu::avx_vnni_enabled()) GTEST_SKIP() << "no AVX-VNNI";
    std::mt19937 gen(29);
    for (size_t d : {1, 3, 4, 5, 31, 128, 785}) {
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<uint16_t> live;
            for (size_t j = 0; j < d; ++j) {
                const bool take = pattern == 0   ? false
                                  : pattern == 1 ? j + 1 == d
                                  : pattern == 2 ? j % 3 != 1
                                  : pattern == 3 ? (j < 7 || j + 9 >= d)
                                                 : true;
                if (take) live.push_back(static_cast<uint16_t>(j));
            }
            const size_t count = live.size();
            while (live.size() % 4 != 0) live.push_back(live.back());
            for (size_t r : {1, 7, 8, 17, 31, 32}) {
                std::vector<uint8_t> block = random_codes(r * d, gen);
                block[r * d - 1] = 255;
                std::vector<std::vector<int8_t>> packed(4, std::vector<int8_t>(live.size(), 0));
                for (auto& q : packed) {
                    for (size_t p = 0; p < count; ++p) q[p] = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
                    if (count > 0) q[count - 1] = gen() % 2 == 0 ? 127 : -127;
                }
                for (size_t q = 1; q <= 4; ++q) {
                    int32_t out[4][32];
                    const int8_t* weights[4] = {packed[0].data(), packed[1].data(), packed[2].data(), packed[3].data()};
                    int32_t* outs[4] = {out[0], out[1], out[2], out[3]};
                    code_dots_live_vnni(weights, q, block.data(), r, d, live.data(), live.size(), outs);
                    for (size_t t = 0; t < q; ++t) {
                        std::vector<int32_t> want(r, 0);
                        for (size_t p = 0; p < count; ++p) {
                            for (size_t i = 0; i < r; ++i) {
                                want[i] += packed[t][p] * static_cast<int32_t>(block[live[p] * r + i]);
                            }
                        }
                        EXPECT_EQ(std::vector<int32_t>(out[t], out[t] + r), want)
                            << "d " << d << " pattern " << pattern << " r " << r << " of " << q;
                    }
                }
            }
        }
    }
}

// Packing chosen bytes window by window keeps exactly the chosen ones, in
// order: none, all, the first or last of each window, scattered ones.
TEST(SqKernelsAvx2, PackedBytesAreTheChosenOnesInOrder) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(31);
    for (size_t windows : {1, 2, 5, 49}) {
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<int8_t> src(16 * windows);
            for (int8_t& v : src) v = static_cast<int8_t>(gen());
            std::vector<uint8_t> pick(16 * windows, 0x80), taken(windows, 0);
            std::vector<int8_t> want;
            for (size_t w = 0; w < windows; ++w) {
                for (size_t b = 0; b < 16; ++b) {
                    const bool take = pattern == 0   ? false
                                      : pattern == 1 ? true
                                      : pattern == 2 ? b == 0
                                      : pattern == 3 ? b == 15
                                                     : gen() % 3 == 0;
                    if (!take) continue;
                    pick[16 * w + taken[w]++] = static_cast<uint8_t>(b);
                    want.push_back(src[16 * w + b]);
                }
            }
            std::vector<int8_t> dst(want.size() + 16, 99);
            const size_t got = pack_bytes_avx2(src.data(), windows, pick.data(), taken.data(), dst.data());
            ASSERT_EQ(got, want.size()) << windows << " " << pattern;
            EXPECT_EQ(std::vector<int8_t>(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(got)), want)
                << windows << " " << pattern;
        }
    }
}

namespace {

// The documented bound of one row, written out plainly.
bool open_row(uint32_t kind, const double* c, int32_t dot, uint32_t spread, float extra, float norm, float t) {
    double lower;
    if (kind == 0) {
        lower = c[0] - c[1] * dot - c[2] * spread + c[3] * extra;
    } else if (kind == 1) {
        lower = c[0] - c[1] * dot - c[2] * spread;
    } else {
        const double upper = c[0] + c[1] * dot + c[2] * spread;
        float up = static_cast<float>(upper);
        if (static_cast<double>(up) < upper) up = std::nextafter(up, std::numeric_limits<float>::infinity());
        const float den = extra * norm;
        lower = den > 0.0f ? static_cast<double>(1.0f - up / den) : 1.0;
    }
    return !(lower >= static_cast<double>(t));
}

}  // namespace

// The open-row mask against the bound written out plainly, for every metric,
// every block size, bounds crossing zero (the cosine upper bound rounded up
// from 0 and from negative values), zero and negative denominators,
// thresholds at a row's bound exactly, infinite and NaN bounds.
TEST(SqKernelsAvx2, OpenRowMaskIsThePlainBoundsRows) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    size_t open = 0, total = 0;
    for (uint32_t kind : {0u, 1u, 2u}) {
        for (int round = 0; round < 400; ++round) {
            const size_t r = 1 + gen() % 32;
            double c[4] = {uni(gen) * 1e3, std::abs(uni(gen)) * 1e-2, std::abs(uni(gen)) * 1e-3, 1.0};
            if (round % 7 == 0) c[0] = 0.0;
            if (round % 17 == 0) c[0] = 1e-50;  // rounds to 0 below it: one step up is the least subnormal
            if (round % 11 == 0) c[0] = std::numeric_limits<double>::infinity();
            if (round % 13 == 0) c[1] = std::numeric_limits<double>::quiet_NaN();
            int32_t dots[32];
            uint32_t spread[32];
            float extra[32];
            for (size_t i = 0; i < r; ++i) {
                dots[i] = static_cast<int32_t>(gen() % 200001) - 100000;
                spread[i] = static_cast<uint32_t>(gen() % 50000);
                extra[i] = static_cast<float>(uni(gen) * 10.0);
                if (i % 5 == 0) {
                    dots[i] = 0;
                    spread[i] = 0;  // the bound is c0 exactly
                }
                if (i % 9 == 3) extra[i] = 0.0f;
            }
            const float norm = round % 3 == 0 ? 0.0f : static_cast<float>(std::abs(uni(gen)) + 0.1);
            float t = static_cast<float>(uni(gen) * 1e3);
            if (round % 4 == 1) t = static_cast<float>(c[0]);  // at a bound exactly
            if (kind == 2 && round % 4 == 2) t = static_cast<float>(uni(gen));
            const uint32_t got = bound_open_mask_avx2(kind, c, dots, spread, kind == 1 ? nullptr : extra, norm, r, t);
            for (size_t i = 0; i < r; ++i) {
                const bool want = open_row(kind, c, dots[i], spread[i], extra[i], norm, t);
                EXPECT_EQ((got >> i) & 1u, want ? 1u : 0u) << kind << " round " << round << " row " << i;
                open += want ? 1 : 0;
                ++total;
            }
            if (r < 32) {
                EXPECT_EQ(got >> r, 0u);
            }
        }
    }
    EXPECT_GT(open, total / 10);
    EXPECT_LT(open, total - total / 10);
}

TEST(SqKernelsAvx2, GroupKernelsOfAnySetOfGroupsAndRootNormsGiveThePortableBits) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> uni(-3.0f, 3.0f);
    for (size_t d : {1, 3, 9, 64, 130}) {
        std::vector<float> q(d), a(d), s(d);
        for (size_t j = 0; j < d; ++j) {
            q[j] = uni(gen);
            a[j] = uni(gen);
            s[j] = std::abs(uni(gen)) / 255.0f;
        }
        for (size_t n : {1, 2, 3, 8, 9, 12, 32, 33, 61, 70}) {
            const std::vector<uint8_t> codes = random_codes(n * d, gen);
            std::vector<float> roots(n);
            root_norms_avx2(a.data(), s.data(), codes.data(), n, d, roots.data());
            for (size_t first = 0; first < n; first += 32) {
                const size_t r = std::min<size_t>(32, n - first);
                const uint8_t* block = codes.data() + first * d;
                // Every set of the block's groups, scored together.
                const size_t ngroups = (r + 7) / 8;
                for (uint32_t set = 1; set < (1u << ngroups); ++set) {
                    uint8_t groups[4];
                    size_t count = 0;
                    for (uint8_t g = 0; g < ngroups; ++g) {
                        if ((set >> g) & 1u) groups[count++] = g;
                    }
                    float l2[32], dot[32];
                    l2_groups_avx2(a.data(), s.data(), block, r, groups, count, d, l2);
                    dot_groups_avx2(q.data(), a.data(), s.data(), block, r, groups, count, d, dot);
                    for (size_t k = 0; k < count; ++k) {
                        const size_t g = size_t{8} * groups[k];
                        for (size_t t = 0; t < 8 && g + t < r; ++t) {
                            float want_l2 = 0.0f, want_dot = 0.0f, norm = 0.0f;
                            for (size_t j = 0; j < d; ++j) {
                                const float c = static_cast<float>(block[j * r + g + t]);
                                const float diff = a[j] - s[j] * c;
                                want_l2 += diff * diff;
                                const float v = c * s[j] + a[j];
                                want_dot = want_dot + q[j] * v;
                                norm = norm + v * v;
                            }
                            EXPECT_EQ(std::bit_cast<uint32_t>(l2[g + t]), std::bit_cast<uint32_t>(want_l2))
                                << d << " " << n << " set " << set;
                            EXPECT_EQ(std::bit_cast<uint32_t>(dot[g + t]), std::bit_cast<uint32_t>(want_dot))
                                << d << " " << n << " set " << set;
                            EXPECT_EQ(std::bit_cast<uint32_t>(roots[first + g + t]),
                                      std::bit_cast<uint32_t>(std::sqrt(norm)))
                                << d << " " << n;
                        }
                    }
                }
            }
        }
    }
}

// The packed kernels score any rows of a block, in any order, one to four
// jobs at once, each job's two halves for one query or two (rows from both
// halves of the 32 in one job, empty lanes, blocks of every size and the
// dimensions whose 32 bytes pass the block's end): each row's bits are
// those of the plain loop.
TEST(SqKernelsAvx2, PackedKernelsScoreAnyRowsWithThePortableBits) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(15);
    std::uniform_real_distribution<float> uni(-3.0f, 3.0f);
    for (size_t d : {1, 2, 7, 33, 130}) {
        for (size_t r : {1, 3, 9, 16, 17, 31, 32}) {
            const std::vector<uint8_t> block = random_codes(r * d, gen);
            std::vector<std::vector<float>> q(8, std::vector<float>(d)), a(8, std::vector<float>(d));
            std::vector<float> s(d);
            for (size_t j = 0; j < d; ++j) {
                s[j] = std::abs(uni(gen)) / 255.0f;
                for (size_t k = 0; k < 8; ++k) {
                    q[k][j] = uni(gen);
                    a[k][j] = uni(gen);
                }
            }
            for (size_t jobs = 1; jobs <= 4; ++jobs) {
                uint8_t rows[32];
                for (size_t i = 0; i < 32; ++i) rows[i] = gen() % 5 == 0 ? 0xFF : static_cast<uint8_t>(gen() % r);
                // Each half's vector: one of the eight, a job's two halves often the same.
                const float* av[8];
                const float* qv[8];
                size_t which[8];
                for (size_t h = 0; h < 2 * jobs; ++h) {
                    which[h] = h % 2 == 1 && gen() % 2 == 0 ? which[h - 1] : gen() % 8;
                    av[h] = a[which[h]].data();
                    qv[h] = q[which[h]].data();
                }
                float l2[32], dot[32];
                l2_packed_avx2(av, s.data(), block.data(), r, d, rows, jobs, l2);
                // The dot kernel shares the offsets: the first's.
                dot_packed_avx2(qv, a[0].data(), s.data(), block.data(), r, d, rows, jobs, dot);
                for (size_t lane = 0; lane < 8 * jobs; ++lane) {
                    if (rows[lane] == 0xFF) continue;
                    const size_t h = lane / 4;
                    float want_l2 = 0.0f, want_dot = 0.0f;
                    for (size_t j = 0; j < d; ++j) {
                        const float c = static_cast<float>(block[j * r + rows[lane]]);
                        const float diff = a[which[h]][j] - s[j] * c;
                        want_l2 += diff * diff;
                        const float v = c * s[j] + a[0][j];
                        want_dot = want_dot + q[which[h]][j] * v;
                    }
                    EXPECT_EQ(std::bit_cast<uint32_t>(l2[lane]), std::bit_cast<uint32_t>(want_l2))
                        << d << " " << r << " lane " << lane << " of " << jobs;
                    EXPECT_EQ(std::bit_cast<uint32_t>(dot[lane]), std::bit_cast<uint32_t>(want_dot))
                        << d << " " << r << " lane " << lane << " of " << jobs;
                }
            }
        }
    }
}

// The single-precision l2 set-up of the scan's bound against a plain loop of
// the same f32 operations, for every dimension count around the 8-lane step:
// offsets, weights and the three maxima bit for bit, the sum of squares
// (added lane by lane, in another order) within its rounding; then the
// weights' 8-bit copy exactly, weights on half steps (rounded to even)
// and at the limit included.
TEST(SqKernelsAvx2, SinglePrecisionL2SetUpIsThePlainLoops) {
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(31);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (size_t d : {1, 7, 8, 9, 15, 16, 17, 100, 784}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<float> q(d), c(d), mins(d), s(d);
            std::vector<uint8_t> center = random_codes(d, gen);
            for (size_t j = 0; j < d; ++j) {
                q[j] = uni(gen) * 10.0f;
                c[j] = uni(gen);
                mins[j] = uni(gen);
                s[j] = j % 5 == 2 ? 0.0f : std::abs(uni(gen)) * 0.02f;
                if (shape == 1 && j % 3 == 0) q[j] = uni(gen) * 1e-39f;  // subnormal terms
                if (shape == 2) s[j] = -s[j];                            // the largest |w| of a negative step
            }
            std::vector<float> a(d), w(d);
            double out[4];
            coarse_setup_l2_f32_avx2(q.data(), c.data(), mins.data(), s.data(), center.data(), d, a.data(), w.data(),
                                     out);
            double squares = 0.0;
            float maxima[3] = {0.0f, 0.0f, 0.0f};
            for (size_t j = 0; j < d; ++j) {
                const float aj = (q[j] - c[j]) - mins[j];
                const float b = aj - s[j] * static_cast<float>(center[j]);
                const float wj = b * s[j];
                EXPECT_EQ(std::bit_cast<uint32_t>(a[j]), std::bit_cast<uint32_t>(aj)) << d << " " << j;
                EXPECT_EQ(std::bit_cast<uint32_t>(w[j]), std::bit_cast<uint32_t>(wj)) << d << " " << j;
                squares += static_cast<double>(b * b);
                maxima[0] = std::max(maxima[0], std::abs(wj));
                maxima[1] = std::max(maxima[1], std::abs(aj));
                maxima[2] = std::max(maxima[2], std::abs(s[j]));
            }
            EXPECT_NEAR(out[0], squares, squares * static_cast<double>(d + 2) * 0x1p-24) << d;
            for (int m = 0; m < 3; ++m) EXPECT_EQ(out[m + 1], static_cast<double>(maxima[m])) << d << " " << m;

            const int32_t limit = shape == 0 ? 127 : 64;
            const float inv = maxima[0] > 0.0f ? static_cast<float>(limit / static_cast<double>(maxima[0])) : 1.0f;
            if (d > 3) {
                w[1] = 2.5f / inv;  // a half step: to even
                w[2] = -3.5f / inv;
            }
            std::vector<int8_t> qq(d, 99);
            int64_t sums[2];
            coarse_quantize_f32_avx2(w.data(), center.data(), d, inv, limit, qq.data(), sums);
            int64_t center_dot = 0, absolute = 0;
            for (size_t j = 0; j < d; ++j) {
                const float v =
                    std::clamp(std::nearbyint(w[j] * inv), static_cast<float>(-limit), static_cast<float>(limit));
                EXPECT_EQ(qq[j], static_cast<int8_t>(v)) << d << " " << j;
                center_dot += static_cast<int64_t>(v) * center[j];
                absolute += static_cast<int64_t>(std::abs(v));
            }
            EXPECT_EQ(sums[0], center_dot) << d;
            EXPECT_EQ(sums[1], absolute) << d;
        }
    }
}
