#include "base/pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "guards.hpp"

namespace {

using tavren::testing::PoolGuard;

constexpr size_t kPage = 4096;

// Large-page advice is a hint: whatever the system grants, the bytes already
// written stay, the rest stays writable, and null, small or unaligned ranges
// are fine.
TEST(Pages, AdviceKeepsTheBytes) {
    std::vector<uint8_t> buffer(9u << 20);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
    tavren::base::pages::advise_large_pages(nullptr, 1u << 30);
    tavren::base::pages::advise_large_pages(buffer.data(), 4096);
    tavren::base::pages::advise_large_pages(buffer.data() + 3, buffer.size() - 5);
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(i * 7 + 3)) << i;
    for (size_t i = 0; i < buffer.size(); i += 4099) buffer[i] = 1;
}

// Prefaulting writes a zero byte at the start of every page of the range
// (from its start) and nothing else; small ranges and a one-thread pool are
// left alone.
TEST(Pages, PrefaultTouchesOneBytePerPage) {
    struct Case {
        size_t threads;
        size_t bytes;
        bool touched;
    };
    for (const Case c : {Case{4, (8u << 20) + 100, true}, Case{4, 3u << 20, false}, Case{1, 8u << 20, false}}) {
        PoolGuard guard(c.threads);
        std::vector<uint8_t> buffer(c.bytes + 64, 0xAB);
        uint8_t* const p = buffer.data() + 5;  // not page-aligned
        tavren::base::pages::prefault_pages(p, c.bytes);
        size_t zeros = 0;
        for (size_t i = 0; i < buffer.size(); ++i) {
            const bool page_start = i >= 5 && i - 5 < c.bytes && (i - 5) % kPage == 0;
            const uint8_t want = c.touched && page_start ? 0 : 0xAB;
            ASSERT_EQ(buffer[i], want) << "threads " << c.threads << " bytes " << c.bytes << " at " << i;
            zeros += buffer[i] == 0 ? 1 : 0;
        }
        EXPECT_EQ(zeros, c.touched ? (c.bytes + kPage - 1) / kPage : 0u);
    }
}

}  // namespace
