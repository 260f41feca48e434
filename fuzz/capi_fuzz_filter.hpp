// capi_fuzz's own decoder of the filter bytes a search is given: a u64
// count of 32-bit bitmaps, then per bitmap a u32 high key and a 32-bit
// Roaring bitmap in its portable form. Each bitmap's length is walked from
// its headers first (cookie, container count, keys and cardinalities, run
// counts), so that roaring_bitmap_portable_deserialize_safe is called only
// on bytes that exist and never allocates for a container count the bytes
// cannot hold.
//
// The framing is self-delimiting, so bytes that do not hold `count` bitmaps
// are no filter under any reading: a search that accepts them is wrong.
// Two things the framing leaves open are taken in every way a reader could:
// bytes after the last bitmap are ignored, and a high key that appears twice
// makes membership the union of its bitmaps (whichever one a reader keeps,
// its rows lie in the union) and the admitted rows unknown.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <roaring/roaring.h>

namespace tavren::fuzz_capi {

class DecodedFilter {
public:
    // Whether the bytes held `count` decodable bitmaps.
    bool ok() const { return ok_; }
    // Whether a high key appeared twice (then only membership is known).
    bool repeated_key() const { return repeated_key_; }

    // Whether `id` (as the u64 of its two's complement) is in some bitmap of its key.
    bool contains(int64_t id) const {
        const auto value = static_cast<uint64_t>(id);
        const auto key = static_cast<uint32_t>(value >> 32);
        auto e = std::lower_bound(entries_.begin(), entries_.end(), key,
                                  [](const Entry& entry, uint32_t k) { return entry.key < k; });
        for (; e != entries_.end() && e->key == key; ++e) {
            if (roaring_bitmap_contains(e->bitmap.get(), static_cast<uint32_t>(value))) return true;
        }
        return false;
    }

    static DecodedFilter decode(std::span<const uint8_t> bytes) {
        DecodedFilter out;
        uint64_t count = 0;
        if (bytes.size() < 8) return out;
        std::memcpy(&count, bytes.data(), 8);
        size_t pos = 8;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t key = 0;
            if (bytes.size() - pos < 4) return out;
            std::memcpy(&key, bytes.data() + pos, 4);
            pos += 4;
            const size_t len = portable_length(bytes.subspan(pos));
            if (len == 0) return out;
            roaring_bitmap_t* r =
                roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data() + pos), len);
            if (r == nullptr) return out;
            out.entries_.push_back(Entry{key, Bitmap(r)});
            pos += len;
        }
        std::stable_sort(out.entries_.begin(), out.entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (size_t i = 1; i < out.entries_.size(); ++i)
            out.repeated_key_ |= out.entries_[i - 1].key == out.entries_[i].key;
        out.ok_ = true;
        return out;
    }

private:
    struct Free {
        void operator()(roaring_bitmap_t* r) const { roaring_bitmap_free(r); }
    };
    using Bitmap = std::unique_ptr<roaring_bitmap_t, Free>;
    struct Entry {
        uint32_t key;
        Bitmap bitmap;
    };

    // The length of the portable 32-bit bitmap at the start of `b` as its
    // headers give it, or 0 when the bytes end first or the cookie is unknown.
    static size_t portable_length(std::span<const uint8_t> b) {
        size_t pos = 0;
        const auto u16 = [&](size_t at) {
            uint16_t v;
            std::memcpy(&v, b.data() + at, 2);
            return v;
        };
        const auto take = [&](size_t n) {
            if (b.size() - pos < n) return false;
            pos += n;
            return true;
        };
        if (!take(4)) return 0;
        uint32_t cookie;
        std::memcpy(&cookie, b.data(), 4);
        const bool runs = (cookie & 0xFFFF) == 12347;
        uint32_t containers = 0;
        if (runs) {
            containers = (cookie >> 16) + 1;
        } else if (cookie == 12346) {
            if (!take(4)) return 0;
            std::memcpy(&containers, b.data() + 4, 4);
            if (containers > (1u << 16)) return 0;
        } else {
            return 0;
        }
        const size_t flags_at = pos;
        if (runs && !take((containers + 7) / 8)) return 0;
        const size_t headers_at = pos;
        if (!take(4 * size_t{containers})) return 0;
        if ((!runs || containers >= 4) && !take(4 * size_t{containers})) return 0;
        for (size_t k = 0; k < containers; ++k) {
            const uint32_t cardinality = uint32_t{u16(headers_at + 4 * k + 2)} + 1;
            if (runs && ((b[flags_at + k / 8] >> (k % 8)) & 1) != 0) {
                if (b.size() - pos < 2) return 0;
                const size_t n_runs = u16(pos);
                if (!take(2 + 4 * n_runs)) return 0;
            } else if (!take(cardinality > 4096 ? 8192 : 2 * size_t{cardinality})) {
                return 0;
            }
        }
        return pos;
    }

    bool ok_ = false;
    bool repeated_key_ = false;
    std::vector<Entry> entries_;
};

}  // namespace tavren::fuzz_capi
