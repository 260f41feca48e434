/*
 * Loads and generates the base and query matrices of ANN benchmark data sets. The gzip idx and
 * *vecs readers check sizes against the file before allocating, and they throw std::runtime_error
 * with the path prefixed. The writers emit the *vecs layout. The synthetic generators seed one
 * xoshiro256** Rng per 1,024-row block from (seed, stream, block): stream 0 draws centres, weights
 * and rotation, stream 1 the base and stream 2 the queries. Because of this, parallel_items can
 * hand blocks to any number of threads and the output bits stay the same. content_hash
 * fingerprints the shapes and the raw floats of both matrices.
 */
#include "dataset.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "parallel.hpp"

namespace tavren::ann {
namespace {

// Every error goes through here, so each message starts with the file or directory it concerns.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

// Decodes a big-endian word, as idx headers store them; bytes 00 00 08 03 give 0x00000803.
uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Lets GzFile close the gzip handle on every exit, including the throws from fail().
struct GzCloser {
    void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// Reads up to `len` bytes; returns the count read (short only at the end).
size_t gz_read_some(gzFile f, const std::string& path, unsigned char* dst, size_t len) {
    // Loops because one gzread may return fewer bytes than asked; the caller compares the total
    // with what it needed.
    size_t done = 0;
    while (done < len) {
        // Caps each request at 2^30 because gzread takes an unsigned length and reports its count
        // as an int.
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(len - done, 1u << 30));
        int got = gzread(f, dst + done, chunk);
        if (got < 0) {
            int errnum = 0;
            const char* msg = gzerror(f, &errnum);
            fail(path, std::string("gzip read failed: ") + (msg ? msg : "unknown"));
        }
        // Zero means end of stream, so a short total marks a truncated file rather than an error.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// SplitMix64: seeds every block's stream from (seed, stream, block).
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// xoshiro256**, with Box-Muller normals; deterministic across platforms that
// share libm's log/sin/cos.
class Rng {
public:
    explicit Rng(uint64_t seed) {
        // Fills the four state words with successive SplitMix64 outputs, each chained from the
        // previous one.
        for (auto& s : s_) s = seed = splitmix64(seed);
    }
    uint64_t next() {
        // The xoshiro256** scrambler: output is taken from s_[1] before the state is advanced.
        uint64_t result = rotl(s_[1] * 5, 7) * 9;
        uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in (0, 1].
    double uniform_open0() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
    // Maps a 64-bit draw to [0, n) by taking the high half of the 128-bit product, with no
    // division; a draw of 2^63 with n = 10 gives 5.
    size_t below(size_t n) { return static_cast<size_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }
    // Box-Muller makes two normals from two uniforms; the second is kept for the next call, so
    // results depend on the exact sequence of calls.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        // The uniform is in (0, 1], so log never sees zero and r is finite and non-negative.
        double r = std::sqrt(-2.0 * std::log(uniform_open0()));
        double theta = 2.0 * std::numbers::pi * uniform_open0();
        spare_ = r * std::sin(theta);
        has_spare_ = true;
        return r * std::cos(theta);
    }

private:
    // k must lie in 1..63 for both shifts to be defined; the callers pass 7 and 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// Mixes the stream into the seed first and then adds the block, so every (stream, block) pair
// starts its own sequence no matter which thread runs it.
uint64_t block_seed(uint64_t seed, uint64_t stream, uint64_t block) {
    return splitmix64(splitmix64(seed ^ splitmix64(stream)) + block);
}

// Mixes 8-byte words; a content fingerprint, not a cryptographic hash.
uint64_t hash_bytes(uint64_t h, const void* data, size_t len) {
    // FNV-style mixing over whole 8-byte words, then one step per leftover byte, finished by a
    // SplitMix64 avalanche.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t words = len / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        // memcpy reads each word without assuming alignment, in host byte order.
        std::memcpy(&w, p + i * 8, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (size_t i = words * 8; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return splitmix64(h);
}

// The error_code overload keeps stat failures on the fail() path instead of letting
// filesystem_error escape.
uint64_t file_size(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) fail(path, "cannot stat: " + ec.message());
    return size;
}

// Reads a whole *vecs file whose values are `elem` bytes each, after
// checking that its size is a whole number of rows of one dimension;
// convert(src, d, dst) turns one row's d values into the matrix row `dst`.
template <class M, class Convert>
M read_vecs_generic(const std::string& path, size_t elem, size_t max_rows, Convert&& convert) {
    // The size is taken before reading, so the row count comes from the file itself and not from
    // any value inside it.
    uint64_t size = file_size(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open");
    // An empty file and a file too short for one dimension word get separate messages.
    if (size == 0) fail(path, "empty file");
    if (size < 4) fail(path, "truncated dimension word");
    int32_t d = 0;
    // Reads the dimension word in host byte order; *vecs files are little-endian.
    in.read(reinterpret_cast<char*>(&d), 4);
    if (d <= 0) fail(path, "invalid dimension " + std::to_string(d));
    // One row on disk: for .fvecs with d = 128 that is 4 + 128 x 4 = 516 bytes, so a 5,160-byte
    // file holds exactly 10 rows.
    uint64_t record = 4 + static_cast<uint64_t>(d) * elem;
    // Checking divisibility before allocating bounds the allocation by the file size.
    if (size % record != 0) {
        fail(path, "size " + std::to_string(size) + " is not a multiple of the record size " + std::to_string(record));
    }
    size_t rows = static_cast<size_t>(size / record);
    if (max_rows != 0 && max_rows < rows) rows = max_rows;
    // Rewinds so that each row, the first included, is read as one whole record with its own
    // dimension word.
    in.seekg(0);
    std::vector<unsigned char> buf(record);
    M m;
    m.rows = rows;
    m.cols = static_cast<size_t>(d);
    m.data.resize(rows * m.cols);
    for (size_t r = 0; r < rows; ++r) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(record));
        if (!in) fail(path, "read failed at row " + std::to_string(r));
        int32_t dr;
        std::memcpy(&dr, buf.data(), 4);
        // Every row must repeat the first row's dimension; a mismatch means the records are
        // misaligned.
        if (dr != d) {
            fail(path, "row " + std::to_string(r) + " has dimension " + std::to_string(dr) + ", expected " +
                           std::to_string(d));
        }
        convert(buf.data() + 4, m.cols, m.data.data() + r * m.cols);
    }
    return m;
}

// .fvecs and .ivecs rows are both 4-byte values copied as they stand.
template <class M>
M read_vecs_4byte(const std::string& path, size_t max_rows) {
    // Serves both float and int32_t targets, since both hold 4-byte values.
    return read_vecs_generic<M>(path, 4, max_rows,
                                [](const unsigned char* src, size_t d, auto* dst) { std::memcpy(dst, src, d * 4); });
}

}  // namespace

uint64_t Dataset::content_hash() const {
    // The shapes are hashed first, so the same floats laid out as a different shape give a
    // different hash.
    uint64_t dims[4] = {base.rows, base.cols, queries.rows, queries.cols};
    // The start value is the FNV-1a 64-bit offset basis.
    uint64_t h = hash_bytes(0xCBF29CE484222325ull, dims, sizeof dims);
    h = hash_bytes(h, base.data.data(), base.data.size() * sizeof(float));
    return hash_bytes(h, queries.data.data(), queries.data.size() * sizeof(float));
}

Matrix read_idx_ubyte(const std::string& path, size_t max_rows) {
    // zlib's gzopen also reads uncompressed files, which is why plain idx files work too.
    GzFile f(gzopen(path.c_str(), "rb"));
    if (!f) fail(path, "cannot open");
    // A 1 MiB zlib buffer cuts down the number of read calls on large files.
    gzbuffer(f.get(), 1u << 20);
    unsigned char head[4];
    if (gz_read_some(f.get(), path, head, 4) != 4) fail(path, "truncated idx header");
    uint32_t magic = be32(head);
    // Accepts only magic 00 00 08 nn, where 08 is the unsigned-byte type and nn is the dimension
    // count in 1..4; 0x00000803 means three dimensions.
    if (head[0] != 0 || head[1] != 0 || head[2] != 0x08 || head[3] == 0 || head[3] > 4) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", magic);
        fail(path, std::string("not an idx file of unsigned bytes (magic ") + text + ")");
    }
    unsigned ndims = head[3];
    std::vector<uint32_t> dims(ndims);
    for (unsigned i = 0; i < ndims; ++i) {
        unsigned char w[4];
        if (gz_read_some(f.get(), path, w, 4) != 4) fail(path, "truncated idx header");
        dims[i] = be32(w);
    }
    // The first dimension counts items, and the rest multiply into one row; 60000 x 28 x 28 gives
    // 60,000 rows of 784.
    size_t items = dims[0];
    size_t per_item = 1;
    for (unsigned i = 1; i < ndims; ++i) {
        if (dims[i] == 0) fail(path, "idx dimension " + std::to_string(i) + " is 0");
        per_item *= dims[i];  // at most three u32 factors below 2^32 each: checked next
        // Caps a row at 16,777,216 values, which also limits the 4,096-row chunk buffer.
        if (per_item > (1u << 24)) fail(path, "idx item size is implausibly large");
    }
    size_t keep = (max_rows != 0 && max_rows < items) ? max_rows : items;
    Matrix m;
    m.rows = 0;
    m.cols = per_item;
    // The header's item count is not trusted for the allocation: deflate
    // expands at most 1032-fold, so the file's size bounds what it can hold.
    const uint64_t on_disk = file_size(path);
    // With 784-byte items and a 30,000,000-byte file, the bound is 38,265 x 1032 + 1032 =
    // 39,490,512 rows; min with keep then gives 60,000.
    const uint64_t bound_rows = std::min<uint64_t>(keep, on_disk / per_item * 1032 + 1032);
    m.data.resize(static_cast<size_t>(bound_rows) * per_item);
    // Decompresses 4,096 items at a time.
    std::vector<unsigned char> chunk(per_item * 4096);
    size_t filled = 0;  // rows stored in m.data
    // When every item is kept, the whole file is read so that truncation and trailing bytes are
    // found; otherwise the loop stops once keep rows are stored.
    while (m.rows < items) {
        size_t want_rows = std::min<size_t>(4096, items - m.rows);
        size_t got = gz_read_some(f.get(), path, chunk.data(), want_rows * per_item);
        // A short read reports how many whole items the file actually had.
        if (got != want_rows * per_item) {
            fail(path, "truncated: header promises " + std::to_string(items) + " items, file holds " +
                           std::to_string(m.rows + got / per_item));
        }
        // Rows to keep from this chunk: with keep 5,000 and 4,096 rows already read, 904 of the
        // next 4,096 are stored; once keep is reached it is 0.
        size_t take = std::min(want_rows, keep - std::min(keep, m.rows));
        if (filled + take > bound_rows) fail(path, "holds more data than its compressed size allows");
        float* dst = m.data.data() + filled * per_item;
        const unsigned char* src = chunk.data();
        for (size_t i = 0; i < take * per_item; ++i) dst[i] = static_cast<float>(src[i]);
        filled += take;
        // m.rows counts items read, not stored; filled tracks what was stored.
        m.rows += want_rows;
        if (m.rows >= keep && keep < items) break;  // the rest is not needed
    }
    // Trims the allocation down to the rows actually stored.
    m.data.resize(filled * per_item);
    // Trailing bytes can only be checked when the stream was read to its end.
    if (keep == items) {
        unsigned char extra;
        if (gz_read_some(f.get(), path, &extra, 1) != 0) fail(path, "trailing bytes after the last item");
    }
    // Here filled equals keep, so rows and data agree.
    m.rows = keep;
    return m;
}

Dataset load_fashion_mnist(const std::string& dir, size_t max_base, size_t max_queries) {
    Dataset ds;
    ds.base = read_idx_ubyte(dir + "/train-images-idx3-ubyte.gz", max_base);
    ds.queries = read_idx_ubyte(dir + "/t10k-images-idx3-ubyte.gz", max_queries);
    if (ds.base.cols != ds.queries.cols) throw std::runtime_error(dir + ": base and query dimensions differ");
    ds.name = "fashion-mnist";
    // The name only gets a suffix when a limit was given; 1,000 base rows and all queries give
    // "fashion-mnist-1000x10000".
    if (max_base != 0 || max_queries != 0) {
        // Appended piece by piece: GCC 12 reports a false -Wrestrict on the
        // chained operator+ form.
        ds.name += '-';
        ds.name += std::to_string(ds.base.rows);
        ds.name += 'x';
        ds.name += std::to_string(ds.queries.rows);
    }
    return ds;
}

Matrix read_fvecs(const std::string& path, size_t max_rows) { return read_vecs_4byte<Matrix>(path, max_rows); }

Matrix read_bvecs(const std::string& path, size_t max_rows) {
    // Each byte becomes one float in 0..255.
    return read_vecs_generic<Matrix>(path, 1, max_rows, [](const unsigned char* src, size_t d, float* dst) {
        for (size_t i = 0; i < d; ++i) dst[i] = static_cast<float>(src[i]);
    });
}

IntMatrix read_ivecs(const std::string& path, size_t max_rows) { return read_vecs_4byte<IntMatrix>(path, max_rows); }

// Dispatches on the suffix alone; .ivecs is refused because it does not produce a float Matrix.
Matrix read_vecs(const std::string& path, size_t max_rows) {
    if (path.ends_with(".fvecs")) return read_fvecs(path, max_rows);
    if (path.ends_with(".bvecs")) return read_bvecs(path, max_rows);
    throw std::runtime_error(path + ": expected a .fvecs or .bvecs file");
}

namespace {
template <class T>
void write_vecs(const std::string& path, size_t rows, size_t cols, const T* data) {
    // Writes in host byte order; each row repeats cols as an int32_t dimension word.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail(path, "cannot create");
    int32_t d = static_cast<int32_t>(cols);
    for (size_t r = 0; r < rows; ++r) {
        out.write(reinterpret_cast<const char*>(&d), 4);
        out.write(reinterpret_cast<const char*>(data + r * cols), static_cast<std::streamsize>(cols * sizeof(T)));
    }
    // Stream errors are sticky, so one check after the loop catches a failure on any row.
    if (!out) fail(path, "write failed");
}
}  // namespace

void write_fvecs(const std::string& path, const Matrix& m) { write_vecs(path, m.rows, m.cols, m.data.data()); }
void write_ivecs(const std::string& path, const IntMatrix& m) { write_vecs(path, m.rows, m.cols, m.data.data()); }

Dataset make_gaussian_mixture(const SyntheticSpec& spec, unsigned threads) {
    if (spec.dim == 0 || spec.clusters == 0)
        throw std::invalid_argument("synthetic set needs dim > 0 and clusters > 0");
    constexpr size_t kBlockRows = 1024;
    // Centres come from stream 0, block 0, so they are the same for base and queries.
    std::vector<float> centres(spec.clusters * spec.dim);
    {
        Rng rng(block_seed(spec.seed, 0, 0));
        for (auto& c : centres) c = static_cast<float>(rng.normal());
    }
    auto fill = [&](Matrix& m, size_t rows, uint64_t stream) {
        m.rows = rows;
        m.cols = spec.dim;
        m.data.assign(rows * spec.dim, 0.0f);
        // Rounds up: 2,500 rows make 3 blocks, and the last one covers rows 2,048..2,499.
        size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
        // Each block owns its Rng and a disjoint range of rows, so blocks can run in any order on
        // any thread.
        parallel_items(blocks, threads, [&](unsigned, size_t b) {
            Rng rng(block_seed(spec.seed, stream, b));
            size_t end = std::min(rows, (b + 1) * kBlockRows);
            for (size_t r = b * kBlockRows; r < end; ++r) {
                // The cluster is chosen uniformly, before that row's noise is drawn.
                const float* c = centres.data() + rng.below(spec.clusters) * spec.dim;
                float* out = m.data.data() + r * spec.dim;
                for (size_t i = 0; i < spec.dim; ++i) {
                    out[i] = c[i] + static_cast<float>(rng.normal() * spec.spread);
                }
            }
        });
    };
    Dataset ds;
    fill(ds.base, spec.nb, 1);
    fill(ds.queries, spec.nq, 2);
    char spread[32];
    // %g keeps the name short: 0.5 prints as "0.5", giving e.g.
    // "gm-s42-c1000-sp0.5-1000000x128-q10000".
    std::snprintf(spread, sizeof spread, "%g", static_cast<double>(spec.spread));
    ds.name = "gm-s" + std::to_string(spec.seed) + "-c" + std::to_string(spec.clusters) + "-sp" + spread + "-" +
              std::to_string(spec.nb) + "x" + std::to_string(spec.dim) + "-q" + std::to_string(spec.nq);
    return ds;
}

namespace {

// A random rotation of R^dim, row-major: modified Gram-Schmidt over the rows
// of a Gaussian matrix, in double precision.
std::vector<double> random_rotation(size_t dim, Rng& rng) {
    // Starts from i.i.d. normals, so the orthonormal rows come out in random directions.
    std::vector<double> q(dim * dim);
    for (auto& v : q) v = rng.normal();
    for (size_t r = 0; r < dim; ++r) {
        double* row = q.data() + r * dim;
        for (size_t p = 0; p < r; ++p) {
            const double* prev = q.data() + p * dim;
            double dot = 0.0;
            for (size_t i = 0; i < dim; ++i) dot += row[i] * prev[i];
            // Modified Gram-Schmidt: each projection is taken from the row as already updated,
            // which holds orthogonality better in floating point than the classical form.
            for (size_t i = 0; i < dim; ++i) row[i] -= dot * prev[i];
        }
        double norm = 0.0;
        for (size_t i = 0; i < dim; ++i) norm += row[i] * row[i];
        norm = std::sqrt(norm);
        // The negated test also catches a NaN norm.
        if (!(norm > 0.0)) throw std::runtime_error("random rotation: degenerate Gaussian matrix");
        for (size_t i = 0; i < dim; ++i) row[i] /= norm;
    }
    return q;
}

// Rows of a rotated mixture: per row a cluster c by weight (the first whose
// running sum reaches U x total), the point centres[c] + N(0, 1) x
// noise_sd[i] x cluster_scale[c] in coordinate i, then turned by `rotation`
// (row-major, d x d). Row blocks of 1,024 draw from their own streams.
struct RotatedMixture {
    // Dimension of every point, and the side of the rotation.
    size_t d;
    std::vector<double> rotation;
    std::vector<double> centres;     // before the rotation, clusters x d
    // Ascending running sum; its last value is the total weight, and its size is the cluster
    // count.
    std::vector<double> cumulative;  // running sum of the cluster weights
    std::vector<double> noise_sd;    // per coordinate
    // A multiplier on the noise for each cluster.
    std::vector<double> cluster_scale;

    void fill(Matrix& m, size_t rows, uint64_t seed, uint64_t stream, unsigned threads) const {
        constexpr size_t kBlockRows = 1024;
        const size_t clusters = cumulative.size();
        m.rows = rows;
        m.cols = d;
        m.data.assign(rows * d, 0.0f);
        const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
        parallel_items(blocks, threads, [&](unsigned, size_t b) {
            Rng rng(block_seed(seed, stream, b));
            std::vector<double> point(d);
            const size_t end = std::min(rows, (b + 1) * kBlockRows);
            for (size_t r = b * kBlockRows; r < end; ++r) {
                // pick lies in (0, total]; lower_bound finds the first running sum that reaches
                // it.
                const double pick = rng.uniform_open0() * cumulative.back();
                // With running sums {1, 3, 6} and pick 3, this gives cluster 1; the min stops
                // rounding from running past the last cluster.
                const size_t c =
                    std::min<size_t>(static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), pick) -
                                                         cumulative.begin()),
                                     clusters - 1);
                const double* centre = centres.data() + c * d;
                // The point is built in the unrotated frame, where noise_sd follows the axes.
                for (size_t i = 0; i < d; ++i) point[i] = centre[i] + rng.normal() * noise_sd[i] * cluster_scale[c];
                float* out = m.data.data() + r * d;
                // Output coordinate o is row o of the rotation dotted with the point, i.e.
                // rotation x point.
                for (size_t o = 0; o < d; ++o) {
                    const double* q = rotation.data() + o * d;
                    double s = 0.0;
                    for (size_t i = 0; i < d; ++i) s += q[i] * point[i];
                    out[o] = static_cast<float>(s);
                }
            }
        });
    }
};

}  // namespace

Dataset make_clustered_mixture(const ClusteredSpec& spec, unsigned threads) {
    if (spec.dim == 0 || spec.clusters == 0)
        throw std::invalid_argument("clustered set needs dim > 0 and clusters > 0");
    const size_t d = spec.dim;
    // Aggregate order follows the fields: the rotation is filled later, and every cluster_scale is
    // 1.
    RotatedMixture mix{d,
                       {},
                       std::vector<double>(spec.clusters * d),
                       std::vector<double>(spec.clusters),
                       std::vector<double>(d),
                       std::vector<double>(spec.clusters, 1.0)};
    {
        Rng rng(block_seed(spec.seed, 0, 0));
        // Centres, weights and rotation all come from this one stream in a fixed order, so
        // reordering any of these draws changes every generated set.
        for (auto& c : mix.centres) c = rng.normal() * kClusteredCentreSd;
        double total = 0.0;
        for (size_t c = 0; c < spec.clusters; ++c) {
            // A Pareto weight of at least 1: U = 0.125 gives 0.125^(-2/3) = 4.
            total += std::pow(rng.uniform_open0(), -1.0 / kClusteredParetoShape);
            mix.cumulative[c] = total;
        }
        mix.rotation = random_rotation(d, rng);
    }
    // For example, coordinate 0 gets noise sd 3 and coordinate 3 gets 1.5.
    for (size_t i = 0; i < d; ++i) mix.noise_sd[i] = kClusteredNoiseSd / std::sqrt(1.0 + static_cast<double>(i));
    Dataset ds;
    mix.fill(ds.base, spec.nb, spec.seed, 1, threads);
    mix.fill(ds.queries, spec.nq, spec.seed, 2, threads);
    ds.name = "cl-s" + std::to_string(spec.seed) + "-c" + std::to_string(spec.clusters) + "-" +
              std::to_string(spec.nb) + "x" + std::to_string(spec.dim) + "-q" + std::to_string(spec.nq);
    return ds;
}

Dataset make_overlapping_mixture(const OverlappingSpec& spec, unsigned threads) {
    if (spec.dim == 0 || spec.clusters == 0)
        throw std::invalid_argument("overlapping set needs dim > 0 and clusters > 0");
    const size_t d = spec.dim;
    RotatedMixture mix{d,
                       {},
                       std::vector<double>(spec.clusters * d),
                       std::vector<double>(spec.clusters),
                       std::vector<double>(d),
                       std::vector<double>(spec.clusters)};
    // s_i = (1 + i)^-0.5, scaled so that the mean of s_i^2 is 1.
    double mean_sq = 0.0;
    // For d = 2, mean_sq = (1 + 0.5) / 2 = 0.75, so s = 1.1547 and 0.8165, whose squares average
    // to 1.
    for (size_t i = 0; i < d; ++i) mean_sq += 1.0 / (1.0 + static_cast<double>(i));
    mean_sq /= static_cast<double>(d);
    for (size_t i = 0; i < d; ++i) mix.noise_sd[i] = 1.0 / std::sqrt((1.0 + static_cast<double>(i)) * mean_sq);
    {
        Rng rng(block_seed(spec.seed, 0, 0));
        for (size_t c = 0; c < spec.clusters; ++c) {
            // Centres use the same per-coordinate scales as the noise.
            for (size_t i = 0; i < d; ++i) mix.centres[c * d + i] = rng.normal() * mix.noise_sd[i];
        }
        double total = 0.0;
        for (size_t c = 0; c < spec.clusters; ++c) {
            // Since the uniform is in (0, 1], spreads fall in (0.8, 1.2].
            mix.cluster_scale[c] =
                kOverlappingSpreadLow + (kOverlappingSpreadHigh - kOverlappingSpreadLow) * rng.uniform_open0();
            // The weights are log-normal; spread and weight draws alternate per cluster, which
            // fixes the stream order.
            total += std::exp(kOverlappingWeightSigma * rng.normal());
            mix.cumulative[c] = total;
        }
        mix.rotation = random_rotation(d, rng);
    }
    Dataset ds;
    mix.fill(ds.base, spec.nb, spec.seed, 1, threads);
    mix.fill(ds.queries, spec.nq, spec.seed, 2, threads);
    ds.name = "ov-s" + std::to_string(spec.seed) + "-c" + std::to_string(spec.clusters) + "-" +
              std::to_string(spec.nb) + "x" + std::to_string(spec.dim) + "-q" + std::to_string(spec.nq);
    return ds;
}

Dataset load_vecs_dataset(const std::string& base_path, const std::string& query_path, size_t max_base,
                          size_t max_queries) {
    Dataset ds;
    ds.base = read_vecs(base_path, max_base);
    ds.queries = read_vecs(query_path, max_queries);
    if (ds.base.cols != ds.queries.cols) {
        throw std::runtime_error(base_path + " and " + query_path + " have different dimensions");
    }
    // Characters other than letters, digits, '-' and '_' become '_', so "sift base.fvecs" yields
    // the name "vecs-sift_base-<base rows>x<query rows>".
    std::string stem = std::filesystem::path(base_path).stem().string();
    for (char& c : stem) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    }
    ds.name = "vecs-" + stem + "-" + std::to_string(ds.base.rows) + "x" + std::to_string(ds.queries.rows);
    return ds;
}

}  // namespace tavren::ann
