/*
 * Caches each list's per-row terms. The first caller to claim a list's entry reserves bytes
 * against a shared cap, gathers every row's terms from the list's table and copies the codes.
 * Later calls return the held terms when the row count matches, and row_terms also compares the
 * codes byte for byte. An atomic state moves each entry 0 to 1 to 2 or 3, so only one caller fills
 * it; other callers get null and fall back.
 */
#include "ivf/pq/row_terms.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "ivf/pq/scan_terms.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

// Terms and codes each hold rows * m values, sub-quantizer j's block at j * rows.
struct ListTermsCache::Entry {
    // 0 empty, 1 being filled, 2 filled, 3 never (over the cap, no memory).
    std::atomic<uint8_t> state{0};
    size_t rows = 0;
    std::unique_ptr<float[]> terms;
    std::unique_ptr<uint8_t[]> codes;
};

ListTermsCache::ListTermsCache(size_t nlist, size_t m, uint64_t cap_bytes)
    : entries_(std::make_unique<Entry[]>(nlist)), nlist_(nlist), m_(m), cap_(cap_bytes) {}

ListTermsCache::~ListTermsCache() = default;

const float* ListTermsCache::row_terms(size_t list, std::span<const uint8_t> codes, size_t rows,
                                       const float* list_terms) noexcept {
    const uint8_t* held_codes = nullptr;
    const float* terms = unchecked_row_terms(list, codes, rows, list_terms, held_codes);
    if (terms == nullptr || held_codes == nullptr) return terms;
    // Held terms are only returned for identical codes; a mismatch yields null.
    return std::memcmp(held_codes, codes.data(), rows * m_) == 0 ? terms : nullptr;
}

const float* ListTermsCache::unchecked_row_terms(size_t list, std::span<const uint8_t> codes, size_t rows,
                                                 const float* list_terms, const uint8_t*& held_codes) noexcept {
    held_codes = nullptr;
    if (list >= nlist_ || rows == 0 || rows > kMaxRows || m_ == 0 || codes.size() / m_ < rows) return nullptr;
    const size_t n = rows * m_;  // no overflow: the codes hold n bytes
    Entry& e = entries_[list];
    uint8_t state = e.state.load(std::memory_order_acquire);
    if (state == 2) {
        // A different row count returns null and leaves the filled entry as it is.
        if (e.rows != rows) return nullptr;
        held_codes = e.codes.get();
        return e.terms.get();
    }
    // Only the caller that moves the state from 0 to 1 fills the entry; callers meeting state 1 or
    // 3 get null.
    if (state != 0 || !e.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) return nullptr;
    // Each of the n values takes a float term plus one code byte: rows 1000, m 16 gives 80000
    // bytes.
    const uint64_t bytes = static_cast<uint64_t>(n) * (sizeof(float) + 1);
    const uint64_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
    // Reserve first, then roll back; comparing bytes with cap_ - before avoids unsigned wrap.
    if (before > cap_ || bytes > cap_ - before) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        e.state.store(3, std::memory_order_release);
        return nullptr;
    }
    e.terms.reset(new (std::nothrow) float[n]);
    e.codes.reset(new (std::nothrow) uint8_t[n]);
    if (e.terms == nullptr || e.codes == nullptr) {
        e.terms.reset();
        e.codes.reset();
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        e.state.store(3, std::memory_order_release);
        return nullptr;
    }
    for (size_t j = 0; j < m_; ++j) {
        // Each sub-quantizer's table has 256 entries, one per 8-bit code.
        kernels::ivfpq_scan::gather_terms_row(list_terms + j * 256, codes.data() + j * rows, rows,
                                              e.terms.get() + j * rows);
    }
    std::memcpy(e.codes.get(), codes.data(), n);
    e.rows = rows;
    // The release store publishes rows, terms and codes to acquire loads.
    e.state.store(2, std::memory_order_release);
    return e.terms.get();
}

void ListTermsCache::prefetch(size_t list) const noexcept {
    if (list >= nlist_) return;
    const Entry& e = entries_[list];
    if (e.state.load(std::memory_order_acquire) != 2) return;
    kernels::ivfpq_scan::prefetch_bytes(e.codes.get(), e.rows * std::min(m_, kTermsTile));
    kernels::ivfpq_scan::prefetch_bytes(e.terms.get(), e.rows * std::min(m_, kTermsTile) * sizeof(float));
}

}  // namespace tavren::ivf::pq
