// IVF-RQ search cost in CPU time of the calling thread (steadier than wall
// time on a shared machine): a synthetic Gaussian mixture (200,000 x 128,
// 1,000 centres, spread 0.5, the ANN harness's generator and seed), nlist
// 1789, rq.bits 4 (TD_RQ_BITS to change), l2, k 10, pool of one thread. For
// each nprobe: one query per call over the 1,000 queries, then batches of
// 1,000, each repeated (TD_RQ_REPEAT, default 5); prints the best and the
// median QPS of CPU time. Not a Google Benchmark: the index is built once.
//
// Usage: ivfrq_search_bench [nprobe ...]   (default 16 32 64)
//
// With TD_RQ_INDEX=PATH it searches that IVF-RQ file instead (as the ANN
// harness writes it with --index-file), with the queries of TD_RQ_DATA:
// "fashion-mnist" (the first 1,000 test images) or "synthetic" (the harness's
// default mixture, 1,000 queries). TD_RQ_ONLY=single or batch times one form
// only (for profilers); TD_RQ_THREADS sets the pool size (default 1). A
// digest of the results goes to standard error unless TD_RQ_NODIGEST is set.
// TD_RQ_NOBOUNDS=1 sums every refinement candidate's planes (the scan
// without its bounds), for comparisons within one build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "bench_memory_io.hpp"
#include "build_bench_common.hpp"
#include "dataset.hpp"
#include "facade/index.hpp"
#include "ivf/rq/reader.hpp"
#include "ivf/rq/scan.hpp"

using tavren::bench::VectorSink;

namespace {

// CPU time of the calling thread on one thread; wall time on more (the
// pool's workers then do the work).
bool g_wall = false;
double thread_seconds() {
    timespec ts{};
    clock_gettime(g_wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> widths;
    for (int i = 1; i < argc; ++i) widths.push_back(static_cast<size_t>(std::strtoul(argv[i], nullptr, 10)));
    if (widths.empty()) widths = {16, 32, 64};
    const char* bits_env = std::getenv("TD_RQ_BITS");
    const char* repeat_env = std::getenv("TD_RQ_REPEAT");
    const char* index_env = std::getenv("TD_RQ_INDEX");
    const char* data_env = std::getenv("TD_RQ_DATA");
    const char* only_env = std::getenv("TD_RQ_ONLY");
    const char* threads_env = std::getenv("TD_RQ_THREADS");
    std::string bits = bits_env != nullptr ? bits_env : "4";
    const int repeat = repeat_env != nullptr ? std::atoi(repeat_env) : 5;
    const std::string only = only_env != nullptr ? only_env : "";
    const size_t threads = threads_env != nullptr ? std::strtoul(threads_env, nullptr, 10) : 1;
    g_wall = threads > 1;
    if (std::getenv("TD_RQ_NOBOUNDS") != nullptr) tavren::ivf::rq::disable_refine_bounds_for_testing(true);

    tavren::ann::Dataset data;
    std::shared_ptr<const std::vector<uint8_t>> file;
    if (index_env != nullptr) {
        const std::string which = data_env != nullptr ? data_env : "fashion-mnist";
        if (which == "synthetic") {
            tavren::ann::SyntheticSpec shape;
            shape.nq = 1'000;
            shape.nb = 1;  // the queries do not depend on the base size
            data = tavren::ann::make_gaussian_mixture(shape);
        } else {
            data = tavren::ann::load_fashion_mnist(tavren::ann::kFashionMnistDir, 1, 1'000);
        }
        std::ifstream in(index_env, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot open %s\n", index_env);
            return 1;
        }
        file = std::make_shared<const std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                            std::istreambuf_iterator<char>());
        bits = "file";
    } else {
        tavren::ann::SyntheticSpec shape;
        shape.nb = 200'000;
        shape.nq = 1'000;
        shape.dim = 128;
        data = tavren::ann::make_gaussian_mixture(shape);
        tavren::bench::DataSet set;
        set.name = data.name;
        set.n = data.base.rows;
        set.d = data.base.cols;
        set.rows = data.base.data;
        const tavren::options::index_config::OptionPairs options = {
            {"index.type", "ivf_rq"}, {"dimension", "128"}, {"metric", "l2"}, {"nlist", "1789"}, {"rq.bits", bits}};
        tavren::bench::TimedBuild build = tavren::bench::timed_build(set, options);
        VectorSink sink;
        build.writer->write(sink);
        file = std::make_shared<const std::vector<uint8_t>>(std::move(sink.bytes));
    }

    std::printf("| bits | nprobe | single QPS best | single QPS median | batch QPS best | batch QPS median |\n");
    std::printf("|-----:|-------:|----------------:|-----------------:|---------------:|-----------------:|\n");
    tavren::base::pool::run_with_thread_cap(threads, [&] {
        using tavren::ivf::rq::IVFRQIndexReader;
        IVFRQIndexReader reader = IVFRQIndexReader::open_with_header(std::make_unique<tavren::bench::BytesFile>(file),
                                                                     std::span<const uint8_t, 64>(file->data(), 64));
        reader.ensure_loaded();
        const size_t nq = data.queries.rows, d = data.queries.cols, k = 10;
        const std::span<const float> queries(data.queries.data);
        for (size_t nprobe : widths) {
            std::vector<double> single, batch;
            // One untimed pass of each first: the read arena and the
            // contexts are grown once per reader.
            (void)reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
            for (int r = 0; r < repeat; ++r) {
                double t = thread_seconds();
                if (only != "batch") {
                    for (size_t q = 0; q < nq; ++q) {
                        (void)reader.search_with_filter(queries.subspan(q * d, d), k, nprobe, nullptr);
                    }
                }
                single.push_back(static_cast<double>(nq) / (thread_seconds() - t));
                t = thread_seconds();
                if (only != "single") (void)reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
                batch.push_back(static_cast<double>(nq) / (thread_seconds() - t));
            }
            std::sort(single.begin(), single.end());
            std::sort(batch.begin(), batch.end());
            std::printf("| %4s | %6zu | %15.0f | %16.0f | %14.0f | %15.0f |\n", bits.c_str(), nprobe, single.back(),
                        single[single.size() / 2], batch.back(), batch[batch.size() / 2]);
            // A digest of the batch's and the single queries' results (row IDs
            // and distance bits), to compare builds (TD_RQ_NODIGEST skips it).
            if (std::getenv("TD_RQ_NODIGEST") == nullptr) {
                uint64_t h = 1469598103934665603ULL;
                const auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
                const tavren::SearchResult all = reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
                for (size_t i = 0; i < all.ids.size(); ++i) {
                    mix(static_cast<uint64_t>(all.ids[i]));
                    uint32_t bits_of = 0;
                    std::memcpy(&bits_of, &all.distances[i], 4);
                    mix(bits_of);
                }
                uint64_t hs = 1469598103934665603ULL;
                for (size_t q = 0; q < nq; ++q) {
                    const tavren::SearchResult one =
                        reader.search_with_filter(queries.subspan(q * d, d), k, nprobe, nullptr);
                    for (size_t i = 0; i < one.ids.size(); ++i) {
                        uint32_t bits_of = 0;
                        std::memcpy(&bits_of, &one.distances[i], 4);
                        hs = (hs ^ static_cast<uint64_t>(one.ids[i])) * 1099511628211ULL;
                        hs = (hs ^ bits_of) * 1099511628211ULL;
                    }
                }
                std::fprintf(stderr, "nprobe %zu digest batch %016llx single %016llx\n", nprobe,
                             static_cast<unsigned long long>(h), static_cast<unsigned long long>(hs));
            }
            const tavren::ivf::rq::IVFRQSearchStats st = reader.last_search_stats();
            std::fprintf(stderr, "nprobe %zu batch: rows %llu, refine candidates %llu, extended %llu, pushes %llu\n",
                         nprobe, static_cast<unsigned long long>(st.rows_scanned),
                         static_cast<unsigned long long>(st.refine_candidates),
                         static_cast<unsigned long long>(st.extended_estimates),
                         static_cast<unsigned long long>(st.heap_pushes));
            std::fflush(stdout);
        }
    });
    return 0;
}
