// capi_fuzz's own reading of an index file, independent of the library:
// every row's ID for the five types, the rows of an IVF-FLAT file, the
// magnitudes that bound an IVF-PQ distance's rounding, and where the file
// keeps each row of IVF-SQ, IVF-PQ (8-bit codes) and DiskANN together with
// what decodes it (bounds, centroids, rotation, codebook, raw-vector
// encoding). Each layout is read as the file format describes it, leniently
// where the library is strict (a file the library refuses is never
// searched, so leniency costs nothing), and all or nothing: a file this
// reading cannot take whole, or one whose header disagrees with the
// reader's metadata, yields no facts and the checks built on them are
// skipped. Nothing is allocated from a count before the bytes behind it are
// known to exist.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tavren::fuzz_capi {

enum IndexType : uint32_t { kIvfFlat = 0, kIvfPq = 1, kIvfRq = 4, kDiskAnn = 5, kIvfSq = 6 };

// Where the file keeps one row: IVF-SQ and IVF-PQ rows by their list's
// codes, DiskANN rows by their raw-vector record.
struct StoredRow {
    int64_t id;
    uint32_t list;   // IVF: the row's list
    uint32_t row;    // IVF: its place among the list's rows (ascending IDs)
    uint32_t count;  // IVF: the list's rows
    uint64_t at;     // IVF: the list's first code byte; DiskANN: the record's first byte
};

struct FileFacts {
    // Every row's ID, sorted, with its multiplicity (IDs may repeat).
    bool ids_known = false;
    std::vector<int64_t> ids;
    // IVF-FLAT: the rows as stored, row_ids.size() x d values in file order.
    bool rows_known = false;
    std::vector<int64_t> row_ids;
    std::vector<float> rows;
    // IVF-PQ: the Frobenius norm of the OPQ rotation (1 without one), the
    // largest centroid norm, and the norm of the largest reconstruction the
    // codebook can give (sqrt of the sum over sub-quantizers of the largest
    // squared codeword norm).
    bool pq_known = false;
    double pq_rotation = 1.0;
    double pq_centroid = 0.0;
    double pq_code = 0.0;
    uint64_t pq_m = 0;
    // IVF-SQ, IVF-PQ with 8-bit codes and DiskANN: every row's stored form,
    // sorted by ID, and what decodes it, all finite. `file` is the bytes the
    // rows point into (the fuzz input, alive for the whole run).
    bool stored_known = false;
    std::span<const uint8_t> file;
    std::vector<StoredRow> stored;
    std::vector<float> centroids;         // IVF-SQ, IVF-PQ: nlist x d (IVF-PQ: rotated)
    std::vector<float> sq_bounds;         // IVF-SQ: per list its d minima, then its d maxima
    std::vector<float> pq_rotation_rows;  // IVF-PQ: y = R x, d x d row-major; empty without a rotation
    std::vector<float> pq_codebook;       // IVF-PQ: m x 256 x dsub
    uint64_t pq_dsub = 0;
    bool pq_residual = false;   // IVF-PQ: the codes are of residuals to the list centroid
    uint32_t raw_encoding = 0;  // DiskANN: 1 f32, 2 f16

    size_t multiplicity(int64_t id) const {
        const auto [lo, hi] = std::equal_range(ids.begin(), ids.end(), id);
        return static_cast<size_t>(hi - lo);
    }
    // The stored rows of this ID (as many as its multiplicity).
    std::span<const StoredRow> stored_rows(int64_t id) const {
        const auto [lo, hi] = std::equal_range(stored.begin(), stored.end(), id, ById{});
        return std::span<const StoredRow>(stored).subspan(static_cast<size_t>(lo - stored.begin()),
                                                          static_cast<size_t>(hi - lo));
    }
    struct ById {
        bool operator()(const StoredRow& a, const StoredRow& b) const { return a.id < b.id; }
        bool operator()(const StoredRow& a, int64_t id) const { return a.id < id; }
        bool operator()(int64_t id, const StoredRow& b) const { return id < b.id; }
    };
};

namespace file_detail {

struct Bytes {
    std::span<const uint8_t> b;
    // [at, at + len) lies in the file.
    bool has(uint64_t at, uint64_t len) const { return at <= b.size() && len <= b.size() - at; }
    template <class T>
    bool get(uint64_t at, T& v) const {
        if (!has(at, sizeof v)) return false;
        std::memcpy(&v, b.data() + at, sizeof v);
        return true;
    }
};

inline bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// `count` delta-varint IDs from [at, at + len): unsigned LEB128 gaps, the
// first taken against `base`, sums wrapping as u64. Bytes after the last
// gap are ignored.
inline bool read_delta_ids(const Bytes& f, uint64_t at, uint64_t len, int64_t base, uint64_t count,
                           std::vector<int64_t>& out) {
    if (!f.has(at, len) || count > len) return false;
    const uint8_t* p = f.b.data() + at;
    uint64_t pos = 0;
    uint64_t id = static_cast<uint64_t>(base);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t gap = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (pos == len || shift > 63) return false;
            const uint8_t byte = p[pos++];
            if (shift == 63 && byte > 1) return false;
            gap |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        id += gap;
        out.push_back(static_cast<int64_t>(id));
    }
    return true;
}

enum class Ivf { Flat, Pq, Sq, Rq };

// The lists of an IVF file whose offset table starts at `table`: their IDs,
// for IVF-FLAT their rows, and with `code_bytes` (the code bytes of a row:
// IVF-SQ's d, 8-bit IVF-PQ's m; 0: none) where each row's codes lie, in
// out.stored, which stays empty unless every list's codes are in the file.
inline bool read_ivf_lists(const Bytes& f, Ivf family, uint64_t table, uint64_t nlist, uint64_t d, uint64_t count,
                           FileFacts& out, uint64_t code_bytes = 0) {
    bool codes_whole = code_bytes != 0;
    uint64_t table_len = 0;
    if (!mul(nlist, 16, table_len) || !f.has(table, table_len)) return false;
    uint64_t total = 0;
    for (uint64_t list = 0; list < nlist; ++list) {
        int64_t offset = 0;
        int32_t rows = 0;
        int32_t id_len = 0;
        f.get(table + 16 * list, offset);
        f.get(table + 16 * list + 8, rows);
        f.get(table + 16 * list + 12, id_len);
        if (rows < 0 || id_len < 0 || offset < 0) return false;
        if (rows == 0) continue;
        const auto n = static_cast<uint64_t>(rows);
        uint64_t head = static_cast<uint64_t>(offset);
        if (family == Ivf::Sq) {
            uint64_t codes = 0;
            if (!mul(n, d, codes) || !add(head, codes, head)) return false;
        }
        int64_t base = 0;
        int32_t stored_len = 0;
        if (!f.get(head, base) || !f.get(head + 8, stored_len) || stored_len != id_len) return false;
        const uint64_t ids_at = head + (family == Ivf::Rq ? 16 : 12);
        const size_t first = out.ids.size();
        if (!read_delta_ids(f, ids_at, static_cast<uint64_t>(id_len), base, n, out.ids)) return false;
        total += n;
        if (codes_whole) {
            // IVF-SQ: the codes open the payload; IVF-PQ: they follow the IDs.
            const uint64_t codes_at = family == Ivf::Sq ? static_cast<uint64_t>(offset) : ids_at + id_len;
            uint64_t codes_len = 0;
            codes_whole = mul(n, code_bytes, codes_len) && f.has(codes_at, codes_len);
            for (uint64_t r = 0; r < n && codes_whole; ++r) {
                out.stored.push_back(StoredRow{out.ids[first + r], static_cast<uint32_t>(list),
                                               static_cast<uint32_t>(r), static_cast<uint32_t>(n), codes_at});
            }
        }
        if (family == Ivf::Flat) {
            uint64_t values = 0;
            uint64_t bytes = 0;
            const uint64_t rows_at = ids_at + static_cast<uint64_t>(id_len);
            if (!mul(n, d, values) || !mul(values, 4, bytes) || !f.has(rows_at, bytes)) return false;
            out.row_ids.insert(out.row_ids.end(), out.ids.begin() + static_cast<std::ptrdiff_t>(first), out.ids.end());
            const size_t at = out.rows.size();
            out.rows.resize(at + values);
            std::memcpy(out.rows.data() + at, f.b.data() + rows_at, bytes);
        }
    }
    if (!codes_whole) out.stored.clear();
    out.stored_known = codes_whole;
    return total == count;
}

// A run of `count` f32 values at `at`, all finite; calls visit(index, value).
template <class F>
bool visit_f32(const Bytes& f, uint64_t at, uint64_t count, F&& visit) {
    uint64_t bytes = 0;
    if (!mul(count, 4, bytes) || !f.has(at, bytes)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, f.b.data() + at + 4 * i, 4);
        if (!std::isfinite(v)) return false;
        visit(i, static_cast<double>(v));
    }
    return true;
}

// `count` f32 values at `at` into `out`: false when the bytes end first or
// a value is not finite.
inline bool copy_f32(const Bytes& f, uint64_t at, uint64_t count, std::vector<float>& out) {
    uint64_t bytes = 0;
    if (!mul(count, 4, bytes) || !f.has(at, bytes)) return false;
    out.resize(count);
    if (count != 0) std::memcpy(out.data(), f.b.data() + at, bytes);
    return std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); });
}

inline bool read_ivfpq(const Bytes& f, uint64_t d, uint64_t nlist, uint64_t count, FileFacts& out) {
    int32_t m = 0, ksub = 0, dsub = 0;
    uint32_t flags = 0;
    f.get(16, m);
    f.get(20, ksub);
    f.get(24, dsub);
    f.get(40, flags);
    if (m <= 0 || ksub <= 0 || dsub <= 0 || static_cast<uint64_t>(m) * static_cast<uint64_t>(dsub) != d) return false;
    uint64_t at = 64;
    double frobenius = 0.0;
    if ((flags & 1) != 0) {
        if (d > (uint64_t{1} << 15) || !visit_f32(f, at, d * d, [&](uint64_t, double v) { frobenius += v * v; }))
            return false;
        at += 4 * d * d;
        out.pq_rotation = std::sqrt(frobenius);
    }
    uint64_t centroid_values = 0;
    if (!mul(nlist, d, centroid_values)) return false;
    double norm = 0.0;
    double largest = 0.0;
    if (!visit_f32(f, at, centroid_values, [&](uint64_t i, double v) {
            norm += v * v;
            if ((i + 1) % d == 0) {
                largest = std::max(largest, norm);
                norm = 0.0;
            }
        }))
        return false;
    out.pq_centroid = std::sqrt(largest);
    at += 4 * centroid_values;
    const auto um = static_cast<uint64_t>(m), uk = static_cast<uint64_t>(ksub), ud = static_cast<uint64_t>(dsub);
    std::vector<double> widest(um, 0.0);
    norm = 0.0;
    if (!visit_f32(f, at, um * uk * ud, [&](uint64_t i, double v) {
            norm += v * v;
            if ((i + 1) % ud == 0) {
                double& w = widest[i / (uk * ud)];
                w = std::max(w, norm);
                norm = 0.0;
            }
        }))
        return false;
    double code = 0.0;
    for (double w : widest) code += w;
    out.pq_code = std::sqrt(code);
    out.pq_m = um;
    // The stored rows of 8-bit codes only: beyond its first rows a 4-bit
    // list is scored from a quantised table, whose error no rounding bound
    // covers. Every value below was read once already, so the copies hold.
    const bool stored = ksub == 256;
    if (stored) {
        if ((flags & 1) != 0) copy_f32(f, 64, d * d, out.pq_rotation_rows);
        copy_f32(f, at - 4 * centroid_values, centroid_values, out.centroids);
        copy_f32(f, at, um * uk * ud, out.pq_codebook);
        out.pq_dsub = ud;
        out.pq_residual = (flags & 2) != 0;
    }
    at += 4 * um * uk * ud;
    if (!read_ivf_lists(f, Ivf::Pq, at, nlist, d, count, out, stored ? um : 0)) return false;
    out.pq_known = true;
    return true;
}

// IVF-SQ's bounds (the global pair, then each list's d minima and d
// maxima) and centroids, which lie between the header and the offset table.
inline bool read_ivfsq_decoding(const Bytes& f, uint64_t d, uint64_t nlist, FileFacts& out) {
    uint64_t list_bounds = 0, centroid_values = 0;
    return mul(nlist, 2 * d, list_bounds) && mul(nlist, d, centroid_values) &&
           copy_f32(f, 64 + 8 * d, list_bounds, out.sq_bounds) &&
           copy_f32(f, 64 + 8 * d + 4 * list_bounds, centroid_values, out.centroids);
}

// DiskANN's row-ID section (section 1): raw i64 values or packed offsets
// from a base, in node order.
inline bool read_diskann_ids(const Bytes& f, uint64_t n, FileFacts& out) {
    uint64_t at = 0;
    uint32_t encoding = 0, width = 0;
    uint64_t count = 0, base = 0;
    if (!f.get(96 + 16, at) || !f.get(at, encoding) || !f.get(at + 4, width) || !f.get(at + 8, count) ||
        !f.get(at + 16, base) || count != n || n > f.b.size()) {
        return false;
    }
    const uint64_t payload = at + 32;
    if (encoding == 0 && width == 64) {
        if (!f.has(payload, 8 * n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            int64_t id;
            f.get(payload + 8 * i, id);
            out.ids.push_back(id);
        }
        return true;
    }
    if (encoding != 1 || width > 63) return false;
    uint64_t bits = 0;
    if (!mul(n, width, bits) || !f.has(payload, (bits + 7) / 8)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t value = 0;
        for (uint32_t b = 0; b < width; ++b) {
            const uint64_t bit = i * width + b;
            value |= static_cast<uint64_t>((f.b[payload + bit / 8] >> (bit % 8)) & 1) << b;
        }
        out.ids.push_back(static_cast<int64_t>(base + value));
    }
    return true;
}

// Where DiskANN keeps node i's raw vector (r = the header's record bytes,
// 4 d for f32 and 2 d for f16): record i of section 6 in the compact layout
// (flag bit 1); interleaved (bit 5), the r bytes in front of the node's
// adjacency list in section 5, which lies at the node's block offset plus
// its relative offset in the adjacency index (section 4). `node_ids` are the
// row IDs in node order.
inline bool read_diskann_records(const Bytes& f, uint64_t d, uint64_t n, std::span<const int64_t> node_ids,
                                 FileFacts& out) {
    uint32_t flags = 0, encoding = 0, record = 0;
    uint64_t index_at = 0, pages_at = 0, raw_at = 0;
    if (!f.get(12, flags) || !f.get(76, encoding) || !f.get(80, record) || !f.get(96 + 16 * 4, index_at) ||
        !f.get(96 + 16 * 5, pages_at) || !f.get(96 + 16 * 6, raw_at)) {
        return false;
    }
    const bool compact = (flags & 0x02) != 0;
    if (compact == ((flags & 0x20) != 0) || (encoding != 1 && encoding != 2) || record != (encoding == 1 ? 4 : 2) * d ||
        node_ids.size() != n || index_at > f.b.size() || pages_at > f.b.size()) {
        return false;
    }
    const uint64_t blocks = n / 16 + (n % 16 != 0 ? 1 : 0);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t at = 0;
        if (compact) {
            if (!mul(i, record, at) || !add(raw_at, at, at)) return false;
        } else {
            uint64_t block = 0;
            uint16_t relative = 0;
            if (!f.get(index_at + 8 * (i / 16), block) || !f.get(index_at + 8 * blocks + 2 * i, relative) ||
                !add(block, relative, at) || at < record || !add(pages_at, at - record, at)) {
                return false;
            }
        }
        if (!f.has(at, record)) return false;
        out.stored.push_back(StoredRow{node_ids[i], 0, 0, 0, at});
    }
    out.raw_encoding = encoding;
    return true;
}

}  // namespace file_detail

// The facts of `file`, whose reader reported this type, dimension, list
// count, metric and row count.
inline FileFacts read_file_facts(std::span<const uint8_t> file, uint32_t type, uint64_t d, uint64_t nlist,
                                 uint32_t metric, int64_t count) {
    using namespace file_detail;
    FileFacts out;
    const Bytes f{file};
    uint32_t magic = 0;
    if (!f.get(0, magic) || d == 0 || count < 0) return out;
    const auto n = static_cast<uint64_t>(count);
    // The header fields every IVF type shares in meaning (at its own offsets).
    const auto ivf_header = [&](uint64_t d_at, uint64_t nlist_at, uint64_t metric_at, uint64_t count_at) {
        int32_t hd = 0, hn = 0;
        uint32_t hm = 0;
        uint64_t hc = 0;
        return f.get(d_at, hd) && f.get(nlist_at, hn) && f.get(metric_at, hm) && f.get(count_at, hc) &&
               static_cast<uint64_t>(hd) == d && static_cast<uint64_t>(hn) == nlist && hm == metric && hc == n;
    };
    uint64_t centroid_bytes = 0;
    if (!mul(nlist, d, centroid_bytes) || !mul(centroid_bytes, 4, centroid_bytes)) return out;
    bool ok = false;
    switch (type) {
        case kIvfFlat:
            ok = magic == 0x4956464C && ivf_header(8, 12, 16, 20) &&
                 read_ivf_lists(f, Ivf::Flat, 64 + centroid_bytes, nlist, d, n, out);
            out.rows_known = ok;
            break;
        case kIvfPq: ok = magic == 0x49565051 && ivf_header(8, 12, 28, 32) && read_ivfpq(f, d, nlist, n, out); break;
        case kIvfSq: {
            uint64_t bounds = 0;
            ok = magic == 0x49565351 && ivf_header(8, 12, 16, 20) && mul(nlist + 1, 8 * d, bounds) &&
                 read_ivf_lists(f, Ivf::Sq, 64 + bounds + centroid_bytes, nlist, d, n, out, d);
            out.stored_known = out.stored_known && read_ivfsq_decoding(f, d, nlist, out);
            break;
        }
        case kIvfRq:
            ok = magic == 0x49565251 && ivf_header(8, 16, 20, 32) &&
                 read_ivf_lists(f, Ivf::Rq, 64 + centroid_bytes, nlist, d, n, out);
            break;
        case kDiskAnn: {
            uint32_t hd = 0, hm = 0;
            uint64_t hc = 0;
            ok = magic == 0x4E4E4144 && nlist == 1 && f.get(16, hd) && f.get(20, hm) && f.get(24, hc) && hd == d &&
                 hm == metric && hc == n && read_diskann_ids(f, n, out);
            out.stored_known = ok && read_diskann_records(f, d, n, out.ids, out);
            break;
        }
        default: break;
    }
    if (!ok) return FileFacts{};
    std::sort(out.ids.begin(), out.ids.end());
    out.ids_known = true;
    if (!out.stored_known) out.stored.clear();
    std::sort(out.stored.begin(), out.stored.end(), FileFacts::ById{});
    out.file = file;
    return out;
}

}  // namespace tavren::fuzz_capi
