/*
 * Implements the seeded ChaCha generator. The seeding functions fill only the eight key words.
 * refill encrypts four consecutive counter blocks into the 64-word buffer and advances the
 * counter. next_u32 and next_u64 consume buffer words and call refill when it runs out. The range,
 * float and index helpers draw only through those two, so the exact number of words consumed per
 * call is fixed.
 */
#include "base/rng.hpp"

#include <bit>
#include <type_traits>

#include "base/error.hpp"

namespace tavren::base::rng {
namespace {

// The four constant words that refill writes into input words 0 to 3 of every block.
constexpr std::array<uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Adds, xors and rotates four state words chosen by index, with rotations of 16, 12, 8 and 7 bits,
// all wrapping mod 2^32.
inline void quarter_round(std::array<uint32_t, 16>& s, int a, int b, int c, int d) noexcept {
    s[a] += s[b];
    s[d] = std::rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = std::rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = std::rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, unsigned rounds) noexcept {
    std::array<uint32_t, 16> s = input;
    // Each pass is a column round then a diagonal round, so 12 rounds take six passes; an odd
    // count runs one extra round, since r steps by two.
    for (unsigned r = 0; r < rounds; r += 2) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    // Feed-forward: the original input is added back word by word, wrapping mod 2^32.
    for (size_t i = 0; i < 16; ++i) s[i] += input[i];
    return s;
}

StdRng StdRng::from_seed(const std::array<uint8_t, 32>& key) noexcept {
    StdRng g;
    for (size_t i = 0; i < 8; ++i) {
        // Byte 4i is the lowest byte of key word i, so the 32 bytes are read little-endian.
        g.key_[i] = static_cast<uint32_t>(key[4 * i]) | (static_cast<uint32_t>(key[4 * i + 1]) << 8) |
                    (static_cast<uint32_t>(key[4 * i + 2]) << 16) | (static_cast<uint32_t>(key[4 * i + 3]) << 24);
    }
    return g;
}

StdRng StdRng::seed_from_u64(uint64_t seed) noexcept {
    constexpr uint64_t kMul = 0x5851F42D4C957F2Dull;
    constexpr uint64_t kInc = 0xA17654E46FBE17F3ull;
    StdRng g;
    uint64_t state = seed;
    for (size_t i = 0; i < 8; ++i) {
        state = state * kMul + kInc;  // unsigned: wraps mod 2^64
        // XSH-RR output: the top five bits of the state (state >> 59, 0 to 31) choose the
        // rotation.
        uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
        int rot = static_cast<int>(state >> 59);
        // The key bytes are the little-endian bytes of each word, so key word i is the word itself.
        g.key_[i] = std::rotr(xorshifted, rot);
    }
    return g;
}

void StdRng::refill() noexcept {
    std::array<uint32_t, 16> input{};
    for (size_t i = 0; i < 4; ++i) input[i] = kSigma[i];
    for (size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
    // The stream fills words 14 and 15 and the counter words 12 and 13, low half first in both.
    input[14] = static_cast<uint32_t>(stream_);
    input[15] = static_cast<uint32_t>(stream_ >> 32);
    // Block b, with counter counter_ + b, fills buffer words 16b to 16b + 15.
    for (uint64_t b = 0; b < 4; ++b) {
        uint64_t c = counter_ + b;
        input[12] = static_cast<uint32_t>(c);
        input[13] = static_cast<uint32_t>(c >> 32);
        std::array<uint32_t, 16> out = chacha_block(input, kRounds);
        for (size_t i = 0; i < 16; ++i) buffer_[16 * b + i] = out[i];
    }
    counter_ += 4;
    index_ = 0;
}

uint32_t StdRng::next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
}

uint64_t StdRng::next_u64() noexcept {
    // Two words remain only while index_ is at most 62.
    if (index_ + 1 < kBufferWords) {
        uint64_t lo = buffer_[index_];
        uint64_t hi = buffer_[index_ + 1];
        index_ += 2;
        return lo | (hi << 32);
    }
    if (index_ >= kBufferWords) {
        refill();
        // The refilled buffer's words 0 and 1 are used here, so the next draw starts at word 2.
        index_ = 2;
        return static_cast<uint64_t>(buffer_[0]) | (static_cast<uint64_t>(buffer_[1]) << 32);
    }
    // Exactly one word left: it is the low half, the refilled buffer's first word the high half.
    uint64_t lo = buffer_[kBufferWords - 1];
    refill();
    index_ = 1;
    return lo | (static_cast<uint64_t>(buffer_[0]) << 32);
}

namespace {

// Uniform in [0, w) for w > 0 by widening multiplication with rejection, one
// draw of a W-bit word per attempt.
template <class W, class Draw>
W sample_below(W w, Draw&& draw) {
    using Wide = std::conditional_t<sizeof(W) == 8, unsigned __int128, uint64_t>;
    // w shifted until its top bit is set, minus one; for W = u32 and w = 3, 3 << 30 = 0xC0000000,
    // so zone = 0xBFFFFFFF. A draw is accepted when the low half of draw * w is at most zone, and
    // the high half is the result.
    const W zone = static_cast<W>(w << std::countl_zero(w)) - 1;
    for (;;) {
        const Wide p = static_cast<Wide>(draw()) * w;
        if (static_cast<W>(p) <= zone) return static_cast<W>(p >> (8 * sizeof(W)));
    }
}

}  // namespace

uint64_t StdRng::gen_range(uint64_t lo, uint64_t hi) {
    TD_ASSERT(lo < hi, "cannot sample empty range");
    return lo + sample_below(hi - lo, [this] { return next_u64(); });
}

uint64_t StdRng::gen_range_inclusive(uint64_t lo, uint64_t hi) {
    TD_ASSERT(lo <= hi, "cannot sample empty range");
    // Wraps to 0 only for lo = 0 and hi = UINT64_MAX.
    uint64_t w = hi - lo + 1;  // 0 means the full 64-bit range
    if (w == 0) return next_u64();
    return lo + sample_below(w, [this] { return next_u64(); });
}

uint32_t StdRng::gen_range_u32(uint32_t lo, uint32_t hi) {
    TD_ASSERT(lo < hi, "cannot sample empty range");
    return lo + sample_below(static_cast<uint32_t>(hi - lo), [this] { return next_u32(); });
}

float StdRng::gen_f32() noexcept {
    constexpr float kScale = 1.0f / 16777216.0f;  // 2^-24, exact
    // The top 24 bits convert to float exactly, so the largest result is 1 - 2^-24 and 1.0 never
    // occurs.
    return static_cast<float>(next_u32() >> 8) * kScale;
}

size_t StdRng::uniform_index(size_t upper_exclusive) {
    // Bounds that fit 32 bits draw with next_u32, so the words a shuffle consumes depend on each
    // bound.
    if (upper_exclusive <= 0xFFFFFFFFull) return gen_range_u32(0, static_cast<uint32_t>(upper_exclusive));
    return static_cast<size_t>(gen_range(0, upper_exclusive));
}

}  // namespace tavren::base::rng
