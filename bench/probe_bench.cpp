// Probe selection on real centroids: the exact selection (find_topk), the
// selection through the 8-bit copy (find_topk_coded), and for a batch the
// matrix-product path (find_topk_batch) against the coded batch
// (find_topk_batch_coded) and what select_probes_batch chooses. Every path's
// probe orders are checked equal to find_topk's (lists and distance bits).
//
//   TD_PROBE_INDEX=F [TD_PROBE_DATA=fashion-mnist|synthetic] [TD_PROBE_WIDTHS=4,16]
//   [TD_PROBE_NQ=1000] [TD_PROBE_REPEAT=5] [TD_PROBE_ONLY=single|batch|coded] probe_bench
//
// F is an IVF-FLAT or IVF-RQ file (its centroids follow the 64-byte header;
// the dimension is the i32 at byte 8, nlist the i32 at byte 12 for IVF-FLAT
// and at byte 16 for IVF-RQ, told apart by the magic). Queries: the first
// TD_PROBE_NQ Fashion-MNIST test images, or the harness's synthetic queries
// (seed 42, 1,000 clusters, spread 0.5) at the file's dimension. Prints queries
// per second by the process's CPU time, the best of TD_PROBE_REPEAT passes
// (run it with RAYON_NUM_THREADS=1: with more pool threads CPU time counts
// them all). TD_PROBE_ONLY=coded runs the coded batch alone, for profiles
// of it.
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cluster/kmeans.hpp"
#include "dataset.hpp"

namespace {

namespace km = tavren::cluster::kmeans;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The best of `repeat` passes by the process's CPU time (at one pool thread
// the least disturbed figure on a shared machine).
template <class F>
double best_seconds(int repeat, F&& f) {
    double best = 0.0;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = cpu_seconds();
        f();
        const double t = cpu_seconds() - t0;
        if (r == 0 || t < best) best = t;
    }
    return best;
}

bool same(const km::TopK& a, const std::vector<size_t>& lists, const std::vector<float>& distances) {
    if (a.lists != lists || a.distances.size() != distances.size()) return false;
    for (size_t i = 0; i < distances.size(); ++i) {
        if (std::bit_cast<uint32_t>(a.distances[i]) != std::bit_cast<uint32_t>(distances[i])) return false;
    }
    return true;
}

}  // namespace

int main() {
    const char* index_env = std::getenv("TD_PROBE_INDEX");
    if (index_env == nullptr) {
        std::fprintf(stderr, "set TD_PROBE_INDEX to an IVF-FLAT or IVF-RQ file\n");
        return 1;
    }
    const char* data_env = std::getenv("TD_PROBE_DATA");
    const char* widths_env = std::getenv("TD_PROBE_WIDTHS");
    const char* nq_env = std::getenv("TD_PROBE_NQ");
    const char* repeat_env = std::getenv("TD_PROBE_REPEAT");
    const char* only_env = std::getenv("TD_PROBE_ONLY");
    const std::string only = only_env != nullptr ? only_env : "";
    const size_t nq = nq_env != nullptr ? std::strtoul(nq_env, nullptr, 10) : 1000;
    const int repeat = repeat_env != nullptr ? std::atoi(repeat_env) : 5;
    std::vector<size_t> widths;
    {
        std::string w = widths_env != nullptr ? widths_env : "4,16";
        size_t at = 0;
        while (at < w.size()) {
            widths.push_back(std::strtoul(w.c_str() + at, nullptr, 10));
            const size_t comma = w.find(',', at);
            at = comma == std::string::npos ? w.size() : comma + 1;
        }
    }

    std::ifstream in(index_env, std::ios::binary);
    std::vector<uint8_t> head(64);
    if (!in.read(reinterpret_cast<char*>(head.data()), 64)) {
        std::fprintf(stderr, "cannot read %s\n", index_env);
        return 1;
    }
    int32_t d32 = 0, nlist32 = 0;
    std::memcpy(&d32, head.data() + 8, 4);
    const bool rq = head[0] == 'Q' && head[1] == 'R' && head[2] == 'V';
    std::memcpy(&nlist32, head.data() + (rq ? 16 : 12), 4);
    if (d32 <= 0 || nlist32 <= 0) {
        std::fprintf(stderr, "bad header\n");
        return 1;
    }
    const size_t d = static_cast<size_t>(d32), nlist = static_cast<size_t>(nlist32);
    std::vector<float> centroids(nlist * d);
    if (!in.read(reinterpret_cast<char*>(centroids.data()), static_cast<std::streamsize>(centroids.size() * 4))) {
        std::fprintf(stderr, "short file\n");
        return 1;
    }

    tavren::ann::Dataset data;
    if (data_env != nullptr && std::string(data_env) == "synthetic") {
        tavren::ann::SyntheticSpec shape;
        shape.nq = nq;
        shape.nb = 1;
        shape.dim = d;
        data = tavren::ann::make_gaussian_mixture(shape);
    } else {
        data = tavren::ann::load_fashion_mnist(tavren::ann::kFashionMnistDir, 1, nq);
    }
    const std::vector<float>& queries = data.queries.data;
    if (data.queries.cols != d || data.queries.rows < nq) {
        std::fprintf(stderr, "queries do not match the file's dimension %zu\n", d);
        return 1;
    }
    const double made_at = cpu_seconds();
    const km::CodedCentroids coded = km::code_centroids(centroids, nlist, d);
    const double made = cpu_seconds() - made_at;
    const double directions_at = cpu_seconds();
    const km::CentroidProjection again = km::project_centroids(centroids, nlist, d);
    const double directions = cpu_seconds() - directions_at;
    std::printf(
        "d %zu nlist %zu nq %zu coded copy %zu bytes (usable %d), projection usable %d (captured %.3f), made in %.1f "
        "ms, of which directions %.1f ms\n",
        d, nlist, nq, coded.bytes(), coded.usable ? 1 : 0, again.usable ? 1 : 0, again.captured, made * 1e3,
        directions * 1e3);
    // The 8-bit copy alone, for the projection's gain.
    km::CodedCentroids plain = coded;
    plain.projection.usable = false;

    for (size_t w : widths) {
        km::TopKBatch want;
        for (size_t i = 0; i < nq; ++i) {
            km::TopK r = km::find_topk(std::span<const float>(queries).subspan(i * d, d), centroids, nlist, d, w);
            want.lists.push_back(std::move(r.lists));
            want.distances.push_back(std::move(r.distances));
        }
        bool ok = true;
        auto check = [&](const km::TopKBatch& got) {
            for (size_t i = 0; i < nq; ++i) {
                km::TopK one{got.lists[i], got.distances[i]};
                ok &= same(one, want.lists[i], want.distances[i]);
            }
        };
        if (only.empty() || only == "single") {
            const double exact = best_seconds(repeat, [&] {
                for (size_t i = 0; i < nq; ++i) {
                    km::TopK r =
                        km::find_topk(std::span<const float>(queries).subspan(i * d, d), centroids, nlist, d, w);
                    ok &= r.lists.size() == std::min(w, nlist);
                }
            });
            km::CodedScratch scratch;
            km::TopKBatch got;
            got.lists.resize(nq);
            got.distances.resize(nq);
            // Every query through one copy, the best of the passes; results checked.
            const auto singles = [&](const km::CodedCentroids& copy) {
                const double seconds = best_seconds(repeat, [&] {
                    for (size_t i = 0; i < nq; ++i) {
                        km::TopK r = km::find_topk_coded(copy, std::span<const float>(queries).subspan(i * d, d),
                                                         centroids, nlist, d, w, scratch);
                        got.lists[i] = std::move(r.lists);
                        got.distances[i] = std::move(r.distances);
                    }
                });
                check(got);
                return seconds;
            };
            const double fast = singles(coded);
            const double bare = singles(plain);
            std::printf("nprobe %zu single: exact %.0f QPS, coded %.0f QPS (x%.2f), without projection %.0f QPS\n", w,
                        nq / exact, nq / fast, exact / fast, nq / bare);
        }
        if (only == "coded") {
            // The coded batch alone (for profiles).
            km::TopKBatch b;
            const double fast = best_seconds(
                repeat, [&] { b = km::find_topk_batch_coded(coded, queries, nq, centroids, nlist, d, w); });
            check(b);
            std::printf("nprobe %zu batch: coded %.0f QPS\n", w, nq / fast);
        }
        if (only.empty() || only == "batch") {
            km::TopKBatch a, b, c;
            const double product =
                best_seconds(repeat, [&] { a = km::find_topk_batch(queries, nq, centroids, nlist, d, w); });
            const double fast = best_seconds(
                repeat, [&] { b = km::find_topk_batch_coded(coded, queries, nq, centroids, nlist, d, w); });
            const double chosen = best_seconds(
                repeat, [&] { c = km::select_probes_batch(&coded, queries, nq, centroids, {}, nlist, d, w); });
            const double bare = best_seconds(
                repeat, [&] { c = km::find_topk_batch_coded(plain, queries, nq, centroids, nlist, d, w); });
            check(a);
            check(b);
            check(c);
            std::printf(
                "nprobe %zu batch: product %.0f QPS, coded %.0f QPS (x%.2f), chosen %.0f QPS, without projection %.0f "
                "QPS\n",
                w, nq / product, nq / fast, product / fast, nq / chosen, nq / bare);
        }
        std::printf("nprobe %zu results %s\n", w, ok ? "identical" : "DIFFER");
        if (!ok) return 2;
    }
    return 0;
}
