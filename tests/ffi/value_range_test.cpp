// Values whose f32 distances would overflow, driven through the C interface
// as a host drives it (trainer and writer exports into memory, reader
// exports over a read callback). For every index type, dimension and metric:
// rows at ordinary and huge magnitudes go to the writer, queries at those
// magnitudes to every search form of each file (single, batch in each
// table-reuse mode, filtered single and batch, automatic width, with and
// without optimize_for_search), and files whose stored values were scaled
// up after writing go to the reader. Each (file, query) must get one
// outcome on every path, and a success only distances the metric can give:
// finite, ascending, never below 0 under l2 where the distance is a sum of
// squares, from row IDs the file (and the filter) holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "ffi_params.hpp"
#include "tavren_dadiza.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

constexpr float kF32Max = std::numeric_limits<float>::max();
constexpr size_t kRows = 300;
constexpr size_t kQueries = 3;
constexpr size_t kTopK = 5;
constexpr uint32_t kL2 = 0;
constexpr uint32_t kCosine = 2;

enum class Family { Flat, Sq, Pq, Rq, DiskAnn };

// One index configuration besides its dimension and metric.
struct Kind {
    const char* name;
    Family family;
    Options options;   // besides index.type, dimension and metric
    bool f16 = false;  // DiskANN raw vectors in f16, which holds at most 65504
};

// The row and query limit as the README states it: 2^54 / 2^ceil(log2 d)
// under l2 and inner product, 2^62 / 2^ceil(ceil(log2 d) / 2) under cosine.
float row_limit(size_t d, uint32_t metric) {
    int e = 0;
    while ((size_t{1} << e) < d) ++e;
    return metric == kCosine ? std::ldexp(1.0f, 62 - (e + 1) / 2) : std::ldexp(1.0f, 54 - e);
}

std::string last_error() {
    const char* text = tavren_dadiza_last_error();
    return text == nullptr ? "<null>" : text;
}

// ---- Writing ---------------------------------------------------------------------------------

int write_bytes(void* user, const uint8_t* bytes, size_t len) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), bytes, bytes + len);
    return 0;
}
int flush_ok(void*) { return 0; }
int64_t position(void* user) { return static_cast<int64_t>(static_cast<Bytes*>(user)->size()); }

// kRows rows of magnitude m: components +-m times [0.5, 1], the first one
// exactly m (the limit itself is a value the writer must take).
std::vector<float> rows_at(float m, size_t d, uint64_t seed) {
    std::vector<float> rows(kRows * d);
    uint64_t s = seed;
    for (float& v : rows) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const float u = 0.5f + static_cast<float>((s >> 40) % 1024) / 2046.0f;
        v = ((s >> 20) & 1) != 0 ? m * u : -(m * u);
    }
    rows[0] = m;
    return rows;
}

std::vector<int64_t> row_ids() {
    std::vector<int64_t> ids(kRows);
    for (size_t i = 0; i < kRows; ++i) ids[i] = 1000 + static_cast<int64_t>((i * 7) % kRows);
    return ids;
}

// A file written through the exports, or the reason the writer refused.
struct Build {
    bool ok = false;
    std::string error;
    Bytes file;
};

Build build(const Kind& kind, size_t d, uint32_t metric, const std::vector<float>& rows) {
    static const char* const kMetrics[] = {"l2", "inner_product", "cosine"};
    Options options = {{"index.type", kind.family == Family::Flat ? "ivf_flat"
                                      : kind.family == Family::Sq ? "ivf_sq"
                                      : kind.family == Family::Pq ? "ivf_pq"
                                      : kind.family == Family::Rq ? "ivf_rq"
                                                                  : "diskann"},
                       {"dimension", std::to_string(d)},
                       {"metric", kMetrics[metric]}};
    options.insert(options.end(), kind.options.begin(), kind.options.end());
    if (kind.family == Family::Pq || kind.family == Family::DiskAnn) {
        options.emplace_back("pq.m", d == 4 ? "2" : "8");
    }
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    Build b;
    TavrenDadizaTrainerHandle* trainer = tavren_dadiza_trainer_open(keys.data(), values.data(), keys.size());
    if (trainer == nullptr) {
        b.error = last_error();
        return b;
    }
    if (tavren_dadiza_trainer_add_training_vectors(trainer, rows.data(), kRows) != 0) {
        b.error = last_error();
        tavren_dadiza_trainer_free(trainer);
        return b;
    }
    TavrenDadizaTrainingHandle* training = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    if (training == nullptr) {
        b.error = last_error();
        return b;
    }
    TavrenDadizaWriterHandle* writer = tavren_dadiza_writer_open(training);
    tavren_dadiza_training_free(training);
    if (writer == nullptr) {
        b.error = last_error();
        return b;
    }
    const std::vector<int64_t> ids = row_ids();
    if (tavren_dadiza_writer_add_vectors(writer, ids.data(), rows.data(), kRows) != 0 ||
        tavren_dadiza_writer_write_index(writer, FfiOutputCallbacks{&b.file, write_bytes, flush_ok, position}) != 0) {
        b.error = last_error();
        b.file.clear();
    } else {
        b.ok = true;
    }
    tavren_dadiza_writer_free(writer);
    return b;
}

// ---- Reading ---------------------------------------------------------------------------------

struct Host {
    const Bytes* bytes;

    static int read(void* user, const FfiReadRange* ranges, size_t count) {
        const Bytes& b = *static_cast<const Host*>(user)->bytes;
        for (size_t i = 0; i < count; ++i) {
            if (ranges[i].offset > b.size() || ranges[i].len > b.size() - ranges[i].offset) return 1;
            std::memcpy(ranges[i].buf, b.data() + ranges[i].offset, ranges[i].len);
        }
        return 0;
    }
    FfiInputFile input() {
        FfiInputFile in{};
        in.user_data = this;
        in.read_ranges_fn = &Host::read;
        return in;
    }
};

// A call's outcome: success, or the reason without the export's prefix,
// cut before the first colon and with its digits removed (single and batch
// name the same fault at other offsets and lists).
struct Outcome {
    bool ok = true;
    std::string reason;
    bool operator==(const Outcome&) const = default;
};

Outcome failed(const std::string& text) {
    std::string reason = text;
    if (const size_t colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    if (const size_t colon = reason.find(':'); colon != std::string::npos) reason.resize(colon);
    reason.erase(std::remove_if(reason.begin(), reason.end(), [](char c) { return c >= '0' && c <= '9'; }),
                 reason.end());
    // A query names its input "query", a batch "queries".
    if (reason.rfind("queries ", 0) == 0) reason.replace(0, 7, "query");
    return Outcome{false, reason};
}

// What a file and a set of queries of one magnitude must satisfy.
struct Case {
    std::string what;
    Family family;
    uint32_t metric;
    size_t d;
    std::set<int64_t> ids;       // the file's row IDs
    std::set<int64_t> kept;      // those the filter keeps
    Bytes filter;                // Roaring bytes of `kept`
    uint64_t width;              // nprobe (IVF) or l_search (DiskANN)
    std::vector<float> queries;  // kQueries x d
};

struct Run {
    std::vector<std::pair<std::string, Outcome>> outcomes;  // one per search call
    std::vector<std::string> problems;                      // results a success must not hold
};

void check_results(const Case& c, const std::string& path, const std::vector<int64_t>& ids,
                   const std::vector<float>& distances, size_t first_query, size_t nq, bool filtered, bool optimized,
                   Run& run) {
    // RaBitQ's distances are estimates, which may fall below 0 under l2. The
    // precomputed tables of an optimised IVF-PQ reader give |q - c|^2 plus
    // terms of either sign, which round below 0 for a row at the query by up
    // to the rounding of those terms (|q|^2 times a few units of 2^-24).
    const bool non_negative = c.metric == kL2 && c.family != Family::Rq;
    const bool precomputed = c.metric == kL2 && c.family == Family::Pq && optimized;
    for (size_t q = 0; q < nq; ++q) {
        double norm = 0.0;
        const float* query = c.queries.data() + (first_query + q) * c.d;
        for (size_t j = 0; j < c.d; ++j) norm += static_cast<double>(query[j]) * query[j];
        const double below = precomputed ? std::ldexp(norm, -16) : 0.0;
        for (size_t i = 0; i < kTopK; ++i) {
            const int64_t id = ids[q * kTopK + i];
            const float dist = distances[q * kTopK + i];
            std::string fault;
            if (id == -1) {
                if (dist != kF32Max) fault = "padding with a distance";
            } else if (!(filtered ? c.kept : c.ids).count(id)) {
                fault = "row ID not in the file";
            } else if (!std::isfinite(dist) || dist == kF32Max) {
                fault = "distance not finite";
            } else if (non_negative && static_cast<double>(dist) < -below) {
                fault = "negative l2 distance";
            }
            if (i > 0 && !(distances[q * kTopK + i - 1] <= dist)) fault = "distances not ascending";
            if (!fault.empty()) {
                run.problems.push_back(path + ", query " + std::to_string(q) + ", place " + std::to_string(i) + ": " +
                                       fault + " (" + std::to_string(id) + ", " + std::to_string(dist) + ")");
            }
        }
    }
}

FfiSearchParamsEx params_ex(uint32_t width_type, uint64_t width) {
    return tavren::testing::search_params_ex(kTopK, width_type, width);
}

// Every search form on a fresh reader of `file`, optimised first or not.
Run search_everything(const Bytes& file, const Case& c) {
    Run run;
    const uint32_t explicit_width =
        c.family == Family::DiskAnn ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE;
    for (const bool optimize : {false, true}) {
        const std::string mode = optimize ? "optimized " : "";
        Host host{&file};
        TavrenDadizaReaderHandle* reader = tavren_dadiza_reader_open(host.input());
        if (reader == nullptr) {
            run.outcomes.emplace_back(mode + "open", failed(last_error()));
            continue;
        }
        // A failed optimisation leaves the reader as it was: its searches are
        // what must agree.
        if (optimize) (void)tavren_dadiza_reader_optimize_for_search(reader);
        std::vector<int64_t> ids(kQueries * kTopK);
        std::vector<float> dist(kQueries * kTopK);
        auto record = [&](const std::string& path, int rc, size_t first_query, size_t nq, bool filtered) {
            if (rc != 0) {
                run.outcomes.emplace_back(mode + path, failed(last_error()));
                return;
            }
            run.outcomes.emplace_back(mode + path, Outcome{});
            check_results(c, mode + path, ids, dist, first_query, nq, filtered, optimize, run);
        };
        for (size_t q = 0; q < kQueries; ++q) {
            const float* query = c.queries.data() + q * c.d;
            const std::string n = " " + std::to_string(q);
            const FfiSearchParamsEx p = params_ex(explicit_width, c.width);
            record("single" + n, tavren_dadiza_reader_search_ex(reader, query, &p, ids.data(), dist.data(), kTopK), q,
                   1, false);
            const FfiSearchParamsEx automatic = params_ex(TAVREN_DADIZA_WIDTH_AUTO, 0);
            record("single automatic" + n,
                   tavren_dadiza_reader_search_ex(reader, query, &automatic, ids.data(), dist.data(), kTopK), q, 1,
                   false);
            record("filtered single" + n,
                   tavren_dadiza_reader_search_with_roaring_filter_ex(reader, query, &p, c.filter.data(),
                                                                      c.filter.size(), ids.data(), dist.data(), kTopK),
                   q, 1, true);
        }
        std::vector<uint32_t> reuse = {TAVREN_DADIZA_TABLE_REUSE_AUTO};
        if (c.family == Family::Pq) reuse = {TAVREN_DADIZA_TABLE_REUSE_OFF, TAVREN_DADIZA_TABLE_REUSE_ON};
        for (const uint32_t r : reuse) {
            const std::string n = " reuse " + std::to_string(r);
            FfiSearchParamsV2 v2{};
            v2.top_k = kTopK;
            v2.width_type = explicit_width;
            v2.width = c.width;
            v2.ivfpq_table_reuse_mode = r;
            v2.ivfpq_table_reuse_max_bytes = 536870912;
            record("batch" + n,
                   tavren_dadiza_reader_search_batch_v2(reader, c.queries.data(), kQueries, v2, ids.data(), dist.data(),
                                                        kQueries * kTopK),
                   0, kQueries, false);
            record("filtered batch" + n,
                   tavren_dadiza_reader_search_batch_with_roaring_filter_v2(reader, c.queries.data(), kQueries, v2,
                                                                            c.filter.data(), c.filter.size(),
                                                                            ids.data(), dist.data(), kQueries * kTopK),
                   0, kQueries, true);
        }
        tavren_dadiza_reader_free(reader);
    }
    return run;
}

// The outcome every path gave, or a failure of the test naming the paths
// that disagree.
Outcome one_outcome(const Case& c, const Run& run) {
    EXPECT_FALSE(run.outcomes.empty());
    for (const std::string& p : run.problems) ADD_FAILURE() << c.what << ": " << p;
    const Outcome first = run.outcomes.front().second;
    for (const auto& [path, outcome] : run.outcomes) {
        EXPECT_TRUE(outcome == first) << c.what << ": " << path << " gives "
                                      << (outcome.ok ? "success" : "\"" + outcome.reason + "\"") << ", "
                                      << run.outcomes.front().first << " "
                                      << (first.ok ? "success" : "\"" + first.reason + "\"");
    }
    return first;
}

// kQueries queries of magnitude m, each holding m itself, the first equal to
// row 0 of rows of magnitude m when given.
std::vector<float> queries_at(float m, size_t d, const std::vector<float>* rows) {
    std::vector<float> q = rows_at(m, d, 99);
    q.resize(kQueries * d);
    for (size_t i = 0; i < kQueries; ++i) q[i * d + i % d] = m;
    if (rows != nullptr) std::copy(rows->begin(), rows->begin() + static_cast<ptrdiff_t>(d), q.begin());
    return q;
}

Case make_case(const std::string& what, const Kind& kind, size_t d, uint32_t metric) {
    Case c;
    c.what = what;
    c.family = kind.family;
    c.metric = metric;
    c.d = d;
    std::vector<uint64_t> kept;
    for (const int64_t id : row_ids()) {
        c.ids.insert(id);
        if (id % 3 == 0) c.kept.insert(id);
    }
    for (const int64_t id : c.kept) kept.push_back(static_cast<uint64_t>(id));
    c.filter = tavren::testing::roaring_filter_bytes(kept);
    c.width = kind.family == Family::DiskAnn ? 32 : 3;  // an nprobe above nlist is lowered to it
    return c;
}

// ---- Files scaled after writing ------------------------------------------------------------

template <class T>
T load(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// A run of `count` f32 values of a file from byte `at`.
struct Section {
    size_t at;
    size_t count;
};

// Scales the values of the sections so that the largest magnitude is m.
Bytes scaled(Bytes b, const std::vector<Section>& sections, float m) {
    std::vector<size_t> places;
    for (const Section& sec : sections)
        for (size_t i = 0; i < sec.count; ++i) places.push_back(sec.at + 4 * i);
    double largest = 0.0;
    for (const size_t p : places) largest = std::max(largest, std::fabs(static_cast<double>(load<float>(b, p))));
    const double factor = largest > 0.0 ? static_cast<double>(m) / largest : 1.0;
    for (const size_t p : places) {
        const float v = static_cast<float>(static_cast<double>(load<float>(b, p)) * factor);
        std::memcpy(b.data() + p, &v, 4);
    }
    return b;
}

// IVF-SQ stores the smallest minimum and the largest maximum in its header.
void refresh_sq_summary(Bytes& b, size_t d) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (size_t j = 0; j < d; ++j) {
        lo = std::min(lo, load<float>(b, 64 + 4 * j));
        hi = std::max(hi, load<float>(b, 64 + 4 * (d + j)));
    }
    std::memcpy(b.data() + 36, &lo, 4);
    std::memcpy(b.data() + 40, &hi, 4);
}

// The payloads of an IVF file's lists: (offset, count, ID length).
struct Payload {
    size_t offset, count, id_len;
};
std::vector<Payload> payloads(const Bytes& b, size_t table_at, size_t nlist) {
    std::vector<Payload> out;
    for (size_t l = 0; l < nlist; ++l) {
        const size_t e = table_at + 16 * l;
        const auto count = static_cast<size_t>(load<int32_t>(b, e + 8));
        if (count > 0) {
            out.push_back(
                {static_cast<size_t>(load<int64_t>(b, e)), count, static_cast<size_t>(load<int32_t>(b, e + 12))});
        }
    }
    return out;
}

// A group of stored values a crafted file scales: its name, where it lies,
// and what the refusal names.
struct Group {
    std::string name;
    std::vector<Section> sections;
    std::string refusal;
};

std::vector<Group> stored_groups(const Bytes& b, Family family) {
    const auto d = static_cast<size_t>(load<int32_t>(b, 8));
    std::vector<Group> g;
    switch (family) {
        case Family::Flat: {
            const auto nlist = static_cast<size_t>(load<int32_t>(b, 12));
            // The centroids only choose lists: no result is computed from them.
            g.push_back({"centroids", {{64, nlist * d}}, ""});
            std::vector<Section> rows;
            for (const Payload& p : payloads(b, 64 + 4 * nlist * d, nlist))
                rows.push_back({p.offset + 12 + p.id_len, p.count * d});
            g.push_back({"rows", rows, "IVF-FLAT list  holds out-of-range value"});
            break;
        }
        case Family::Pq: {
            const auto nlist = static_cast<size_t>(load<int32_t>(b, 12));
            const auto m = static_cast<size_t>(load<int32_t>(b, 16));
            const auto ksub = static_cast<size_t>(load<int32_t>(b, 20));
            const auto dsub = static_cast<size_t>(load<int32_t>(b, 24));
            const bool opq = (load<uint32_t>(b, 40) & 1) != 0;
            size_t at = 64;
            if (opq) {
                g.push_back({"rotation", {{at, d * d}}, "IVFPQ rotation row  has norm "});
                at += 4 * d * d;
            }
            g.push_back({"centroids", {{at, nlist * d}}, "IVFPQ centroids holds out-of-range value"});
            at += 4 * nlist * d;
            g.push_back({"codebook", {{at, m * ksub * dsub}}, "IVFPQ codebook holds out-of-range value"});
            break;
        }
        case Family::Sq: {
            const auto nlist = static_cast<size_t>(load<int32_t>(b, 12));
            g.push_back({"bounds", {{64, 2 * d * (nlist + 1)}}, "IVF-SQ bounds holds out-of-range value"});
            g.push_back(
                {"centroids", {{64 + 8 * d * (nlist + 1), nlist * d}}, "IVF-SQ centroids holds out-of-range value"});
            break;
        }
        case Family::Rq: {
            const auto padded = static_cast<size_t>(load<int32_t>(b, 12));
            const auto nlist = static_cast<size_t>(load<int32_t>(b, 16));
            const auto bits = static_cast<size_t>(load<uint32_t>(b, 28));
            const size_t fields = bits == 1 ? 2 : 5;
            g.push_back({"centroids", {{64, nlist * d}}, "IVF-RQ centroids holds out-of-range value"});
            std::vector<Section> factors;
            for (const Payload& p : payloads(b, 64 + 4 * nlist * d, nlist)) {
                factors.push_back({p.offset + 16 + p.id_len + p.count * bits * (padded / 8), p.count * fields});
            }
            g.push_back({"factors", factors, "IVF-RQ list  factors hold out-of-range value"});
            break;
        }
        case Family::DiskAnn: {
            const auto dim = static_cast<size_t>(load<uint32_t>(b, 16));
            const auto n = static_cast<size_t>(load<uint64_t>(b, 24));
            const auto m = static_cast<size_t>(load<uint32_t>(b, 56));
            const size_t ksub = load<uint32_t>(b, 60) == 4 ? 16 : 256;
            const bool f32 = load<uint32_t>(b, 76) == 1;
            const auto record = static_cast<size_t>(load<uint32_t>(b, 80));
            auto section = [&](size_t s) { return static_cast<size_t>(load<uint64_t>(b, 96 + 16 * s)); };
            g.push_back(
                {"codebook", {{section(0) + 36 + 4 * m, dim * ksub}}, "DiskANN PQ codebook holds out-of-range value"});
            if (!f32) break;
            if (load<uint32_t>(b, 12) == 0x1F) {
                g.push_back({"vectors", {{section(6), n * dim}}, "DiskANN raw vector holds out-of-range value"});
                break;
            }
            // Interleaved: node i's vector lies just before its list, at
            // block offset + relative offset within the pages.
            std::vector<Section> vectors;
            const size_t blocks = (n + 15) / 16;
            for (size_t i = 0; i < n; ++i) {
                const auto block = static_cast<size_t>(load<uint64_t>(b, section(4) + 8 * (i / 16)));
                const auto relative = static_cast<size_t>(load<uint16_t>(b, section(4) + 8 * blocks + 2 * i));
                vectors.push_back({section(5) + block + relative - record, dim});
            }
            g.push_back({"vectors", vectors, "DiskANN interleaved raw vector of node  holds out-of-range value"});
            break;
        }
    }
    return g;
}

Bytes crafted(const Bytes& file, Family family, const std::vector<Section>& sections, float m) {
    Bytes b = scaled(file, sections, m);
    if (family == Family::Sq) refresh_sq_summary(b, static_cast<size_t>(load<int32_t>(b, 8)));
    return b;
}

// ---- The table ---------------------------------------------------------------------------------

const float kHuge[] = {1e17f, 1e19f, 1e30f, 3e38f};

void check_kind(const Kind& kind) {
    for (const size_t d : {size_t{4}, size_t{64}}) {
        for (const uint32_t metric : {0u, 1u, 2u}) {
            const float limit = row_limit(d, metric);
            const std::string where =
                std::string(kind.name) + " d " + std::to_string(d) + " metric " + std::to_string(metric);
            std::vector<float> magnitudes = {1.0f, limit, std::nextafter(limit, kF32Max)};
            magnitudes.insert(magnitudes.end(), std::begin(kHuge), std::end(kHuge));
            Bytes ordinary;
            for (const float rows_m : magnitudes) {
                const std::vector<float> rows = rows_at(rows_m, d, 7);
                const Build b = build(kind, d, metric, rows);
                const std::string file = where + " rows " + std::to_string(rows_m);
                if (rows_m > limit) {
                    // Refused at the door, naming the row and component,
                    // with the remedy of the index's metric.
                    EXPECT_FALSE(b.ok) << file;
                    EXPECT_NE(b.error.find("training data contains out-of-range value at offset 0: "),
                              std::string::npos)
                        << file << ": " << b.error;
                    const char* remedy = metric == kCosine
                                             ? "; scale this vector down, which leaves its cosine distances unchanged"
                                             : "; scale all rows and queries down by one common factor, which keeps "
                                               "their ranking";
                    EXPECT_TRUE(b.error.ends_with(remedy)) << file << ": " << b.error;
                    continue;
                }
                // f16 cannot hold rows beyond 65504: the writer refuses them.
                if (kind.f16 && metric != kCosine && rows_m > 65504.0f) {
                    EXPECT_FALSE(b.ok) << file;
                    continue;
                }
                ASSERT_TRUE(b.ok) << file << ": " << b.error;
                if (rows_m == 1.0f) ordinary = b.file;
                for (const float query_m : magnitudes) {
                    Case c = make_case(file + " queries " + std::to_string(query_m), kind, d, metric);
                    c.queries = queries_at(query_m, d, query_m == rows_m ? &rows : nullptr);
                    const Outcome o = one_outcome(c, search_everything(b.file, c));
                    EXPECT_EQ(o.ok, query_m <= limit) << c.what << ": " << o.reason;
                    if (!o.ok) {
                        EXPECT_EQ(o.reason, "query contains out-of-range value at offset ") << c.what;
                    }
                }
            }
            // Stored values beyond what f32 distances hold: every path refuses.
            ASSERT_FALSE(ordinary.empty()) << where;
            for (const Group& group : stored_groups(ordinary, kind.family)) {
                for (const float m : kHuge) {
                    Case c = make_case(where + " " + group.name + " scaled to " + std::to_string(m), kind, d, metric);
                    c.queries = queries_at(1.0f, d, nullptr);
                    const Outcome o =
                        one_outcome(c, search_everything(crafted(ordinary, kind.family, group.sections, m), c));
                    // RaBitQ's factors have limits of their own; scaled to
                    // 1e17 they may all stay within them.
                    if (group.name == "factors" && m == 1e17f && o.ok) continue;
                    if (group.refusal.empty()) {
                        EXPECT_TRUE(o.ok) << c.what << ": " << o.reason;
                        continue;
                    }
                    EXPECT_FALSE(o.ok) << c.what;
                    EXPECT_EQ(o.reason.rfind(group.refusal, 0), 0u) << c.what << ": " << o.reason;
                }
            }
        }
    }
}

}  // namespace

TEST(ValueRange, IvfFlat) { check_kind({"ivf_flat", Family::Flat, {{"nlist", "2"}}}); }
TEST(ValueRange, IvfSq) { check_kind({"ivf_sq", Family::Sq, {{"nlist", "2"}}}); }
TEST(ValueRange, IvfPq) { check_kind({"ivf_pq", Family::Pq, {{"nlist", "2"}, {"use-opq", "false"}}}); }
TEST(ValueRange, IvfPqOpq) { check_kind({"ivf_pq opq", Family::Pq, {{"nlist", "2"}, {"use-opq", "true"}}}); }
TEST(ValueRange, IvfRq) { check_kind({"ivf_rq", Family::Rq, {{"nlist", "2"}, {"rq.bits", "4"}}}); }
TEST(ValueRange, IvfRqOneBit) { check_kind({"ivf_rq 1 bit", Family::Rq, {{"nlist", "2"}, {"rq.bits", "1"}}}); }
TEST(ValueRange, DiskAnnF32) {
    check_kind({"diskann f32",
                Family::DiskAnn,
                {{"diskann.max-degree", "8"},
                 {"diskann.build-search-list-size", "16"},
                 {"diskann.storage-layout", "compact"},
                 {"diskann.raw-vector-encoding", "f32"}}});
}
TEST(ValueRange, DiskAnnF32Interleaved) {
    check_kind({"diskann f32 interleaved",
                Family::DiskAnn,
                {{"diskann.max-degree", "8"},
                 {"diskann.build-search-list-size", "16"},
                 {"diskann.storage-layout", "interleaved"},
                 {"diskann.raw-vector-encoding", "f32"}}});
}
TEST(ValueRange, DiskAnnF16) {
    check_kind({"diskann f16",
                Family::DiskAnn,
                {{"diskann.max-degree", "8"},
                 {"diskann.build-search-list-size", "16"},
                 {"diskann.raw-vector-encoding", "f16"}},
                true});
}

// The fuzzed file: IVF-PQ, d 4, l2, residual codes, 2 lists, its centroids
// and codebook finite but huge. Query all 1.0, top_k 2, nprobe 3: every path
// refuses the file, optimised or not.
TEST(ValueRange, HugeIvfPqCentroidsAndCodebook) {
    const Kind kind{"ivf_pq", Family::Pq, {{"nlist", "2"}, {"use-opq", "false"}}};
    const Build b = build(kind, 4, kL2, rows_at(1.0f, 4, 3));
    ASSERT_TRUE(b.ok) << b.error;
    Bytes file = b.file;
    ASSERT_EQ(load<uint32_t>(file, 40) & 3u, 2u);  // residual codes, no rotation
    const size_t m = load<int32_t>(file, 16), ksub = load<int32_t>(file, 20), dsub = load<int32_t>(file, 24);
    const float centroids[] = {2.0e34f, 2.0e34f, 2.0e34f, 2.0e34f, 1.27e19f, 1.27e19f, 1.27e19f, 1.27e19f};
    std::memcpy(file.data() + 64, centroids, sizeof centroids);
    for (size_t i = 0; i < m * ksub * dsub; ++i) {
        const float v = i % 2 == 0 ? 3.7e19f : -3.7e19f;
        std::memcpy(file.data() + 64 + sizeof centroids + 4 * i, &v, 4);
    }
    Case c = make_case("fuzzed IVF-PQ file", kind, 4, kL2);
    c.queries.assign(kQueries * 4, 1.0f);
    const Outcome o = one_outcome(c, search_everything(file, c));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.reason, "IVFPQ centroids holds out-of-range value at offset ");
}
