// Small numeric helpers that keep float and integer conversions defined.
//
// C++ leaves float-to-integer casts of NaN or out-of-range values undefined and
// signed overflow undefined; the index formats and tuning rules need the
// saturating, checked and wrapping forms instead. Use these everywhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

namespace tavren {

// Float to integer with saturation: NaN -> 0, below the range -> min, above -> max,
// otherwise truncation towards zero.
template <class I, class F>
constexpr I saturating_cast(F value) noexcept {
    static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
    if (value != value) return 0;
    // Compare in long double so that the bounds are represented exactly enough:
    // 2^63 and 2^64 are exact in every floating type here.
    constexpr long double lo = static_cast<long double>(std::numeric_limits<I>::min());
    constexpr long double hi_excl = static_cast<long double>(std::numeric_limits<I>::max()) + 1.0L;
    long double v = static_cast<long double>(value);
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi_excl) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// The IEEE 754 totalOrder key of an f32: compare keys as signed integers.
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
constexpr int32_t total_order_key(float f) noexcept {
    int32_t bits = std::bit_cast<int32_t>(f);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}
constexpr bool total_order_less(float a, float b) noexcept { return total_order_key(a) < total_order_key(b); }

// The largest u64: the saturated value of the estimates and the bound of the
// overflow checks.
inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Powers of two the size checks and estimates compare against.
inline constexpr uint64_t kPow54 = uint64_t{1} << 54;
inline constexpr uint64_t kPow56 = uint64_t{1} << 56;
inline constexpr uint64_t kPow57 = uint64_t{1} << 57;
inline constexpr uint64_t kPow60 = uint64_t{1} << 60;
inline constexpr uint64_t kPow61 = uint64_t{1} << 61;
inline constexpr uint64_t kPow62 = uint64_t{1} << 62;

// The number of codes a `bits`-bit code can take (codewords per PQ
// subquantizer): 2^bits, absent when that does not fit a u64 (bits >= 64).
constexpr std::optional<uint64_t> checked_code_count(uint64_t bits) noexcept {
    if (bits >= 64) return std::nullopt;
    return uint64_t{1} << bits;
}
// The same count saturated at kU64Max, for plans and budget checks that must
// refuse a count too large to represent rather than see a wrapped one.
constexpr uint64_t saturating_code_count(uint64_t bits) noexcept { return checked_code_count(bits).value_or(kU64Max); }

// Checked u64 arithmetic: nullopt on overflow.
constexpr std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr std::optional<int64_t> checked_add_i64(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
// Ceiling division; `b` must not be 0.
constexpr uint64_t div_ceil(uint64_t a, uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// Sets of nodes or rows as words of 64 bits, bit i % 64 of word i / 64: the
// words n bits take, whether bit i is set (false past the words), setting it.
constexpr uint64_t bit_words(uint64_t n) noexcept { return div_ceil(n, 64); }
constexpr bool test_bit(std::span<const uint64_t> words, uint64_t i) noexcept {
    return i / 64 < words.size() && ((words[i / 64] >> (i % 64)) & 1) != 0;
}
constexpr void set_bit(std::span<uint64_t> words, uint64_t i) noexcept { words[i / 64] |= uint64_t{1} << (i % 64); }

// Sums and products of the estimates: every step checked, absent on overflow.
struct Checked {
    std::optional<uint64_t> v;
    Checked(uint64_t x) : v(x) {}                 // NOLINT: implicit on purpose, keeps formulas readable
    Checked(std::optional<uint64_t> x) : v(x) {}  // NOLINT
};
inline Checked operator+(Checked a, Checked b) {
    if (!a.v || !b.v) return Checked(std::nullopt);
    return Checked(checked_add(*a.v, *b.v));
}
inline Checked operator*(Checked a, Checked b) {
    if (!a.v || !b.v) return Checked(std::nullopt);
    return Checked(checked_mul(*a.v, *b.v));
}

// The largest finite f32 (3.4028235e38): padding distance of missing results.
inline constexpr float kF32Max = std::numeric_limits<float>::max();

}  // namespace tavren
