// Lists' precomputed terms held by row, for the precomputed-terms path of
// 8-bit codes whose table exceeds the first-level cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavren::ivf::pq {

// The precomputed terms of each list's rows as its codes select them, kept
// from the first scan of the list (a lone query's or a batch block's) for
// the next ones: stripe j holds P[list][j][code of row r] for the list's
// rows r in order, so a scan reads m x rows floats of a list instead of its
// m x ksub table entries or computing them from the codebook (the table is
// memory traffic, and the codes pick few of its entries).
// Each list's terms are held with a copy of the codes they were taken for:
// codes that read differently later are scored from the table, so results
// never depend on what was held. Lists beyond `cap_bytes` in all (terms and
// codes), and lists of more than kMaxRows rows, are always scored from the
// table. Safe for concurrent scans: a list is filled by the first scan that
// claims it; the others meanwhile use the table.
class ListTermsCache {
public:
    // Lists of more rows are always scored from the table: their held terms
    // and codes (5 bytes a row per sub-quantizer) would cost more reading
    // than the table's 1 KiB rows.
    static constexpr size_t kMaxRows = 128;

    ListTermsCache(size_t nlist, size_t m, uint64_t cap_bytes);
    ~ListTermsCache();
    ListTermsCache(const ListTermsCache&) = delete;
    ListTermsCache& operator=(const ListTermsCache&) = delete;

    // The row terms of `list` (rows x m floats, stripe j at j * rows) for
    // these codes (rows x m, transposed), taken from `list_terms` (the
    // list's m x 256 table terms) when first asked for; null when the list
    // is not held (over the cap, being filled, out of memory, other codes).
    const float* row_terms(size_t list, std::span<const uint8_t> codes, size_t rows, const float* list_terms) noexcept;
    // The same without comparing: a list held before gives its terms and,
    // in held_codes, the codes they were taken for (rows x m), which the
    // caller compares with its codes before using the terms; a list filled
    // now (from these codes) or not held gives null held_codes.
    const float* unchecked_row_terms(size_t list, std::span<const uint8_t> codes, size_t rows, const float* list_terms,
                                     const uint8_t*& held_codes) noexcept;
    // Asks for the held codes and row terms of the first tile of
    // sub-quantizers of `list`, when held (a hint, no effect on results): a
    // lone query starts every list's first tile at once, and these lines
    // come from memory.
    void prefetch(size_t list) const noexcept;
    // Bytes held (terms and codes of the filled lists, and those claimed).
    uint64_t held_bytes() const noexcept { return held_.load(std::memory_order_relaxed); }
    uint64_t cap_bytes() const noexcept { return cap_; }

private:
    struct Entry;
    std::unique_ptr<Entry[]> entries_;
    size_t nlist_;
    size_t m_;
    uint64_t cap_;
    std::atomic<uint64_t> held_{0};
};

}  // namespace tavren::ivf::pq
