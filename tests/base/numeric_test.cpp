// The code-count rule: 2^bits codes, absent or saturated where 2^bits does
// not fit a u64.
#include "base/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using tavren::checked_code_count;
using tavren::kU64Max;
using tavren::saturating_code_count;

TEST(CodeCount, PowersOfTwoBelowSixtyFourBitsThenAbsentOrSaturated) {
    struct Case {
        uint64_t bits;
        std::optional<uint64_t> count;
    };
    // Below 64 bits the count is 1 << bits. From 64 up it does not fit a u64: checked gives
    // nullopt and saturating gives kU64Max.
    const Case cases[] = {
        {0, 1},
        {1, 2},
        {4, 16},
        {8, 256},
        {32, uint64_t{1} << 32},
        {63, uint64_t{1} << 63},
        {64, std::nullopt},
        {65, std::nullopt},
        {128, std::nullopt},
        {kU64Max, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(checked_code_count(c.bits), c.count);
        EXPECT_EQ(saturating_code_count(c.bits), c.count.value_or(kU64Max));
    }
    // Both functions are evaluated at compile time here, so they are usable in constant
    // expressions.
    static_assert(saturating_code_count(8) == 256 && !checked_code_count(64));
}

}  // namespace
