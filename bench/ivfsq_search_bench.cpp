// IVF-SQ search cost: single queries (one per call) and batches (all queries
// in one call) over Fashion-MNIST (60,000 x 784, 1,000 queries) or the
// harness's synthetic Gaussian mixture (1,000,000 x 128, 1,000 centres,
// spread 0.5, seed 42, 1,000 queries), nlist 980, k 10, on a pool of the
// given size. With one thread the figures are CPU time of the calling thread
// (steadier than wall time on a shared machine), otherwise wall time. Each
// (width, form) is repeated and the best and median QPS printed. The index is
// built once and kept in the file given by --index when it does not exist
// yet (the caller vouches that an existing file matches the options). Not a
// Google Benchmark: the index is built once, and a profiler can be pointed at
// one form alone (--form single or batch). Under callgrind
// (valgrind --tool=callgrind --instr-atstart=no), --callgrind yes counts the
// timed searches only: the data load, the build and each width's untimed
// pass run uninstrumented.
//
// Usage: ivfsq_search_bench [--data fashion|synthetic] [--metric l2|inner_product|cosine]
//        [--widths 4,16] [--threads 1] [--repeat 5] [--form both|single|batch] [--index PATH]
//        [--callgrind yes] [--warm-passes 2]
#include <algorithm>
#include <chrono>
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
#include "ivf/sq/reader.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TD_CALLGRIND_START() CALLGRIND_START_INSTRUMENTATION
#define TD_CALLGRIND_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define TD_CALLGRIND_START() ((void)0)
#define TD_CALLGRIND_STOP() ((void)0)
#endif

using tavren::bench::VectorSink;

namespace {

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// FNV-1a 64 over every result's row ID and distance bits: two builds whose
// digests agree returned the same results.
uint64_t digest(const tavren::SearchResult& r) {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    };
    mix(r.ids.data(), r.ids.size() * sizeof(int64_t));
    mix(r.distances.data(), r.distances.size() * sizeof(float));
    return h;
}

std::vector<size_t> parse_list(const std::string& s) {
    std::vector<size_t> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t comma = s.find(',', at);
        out.push_back(static_cast<size_t>(std::strtoul(s.substr(at, comma - at).c_str(), nullptr, 10)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_name = "fashion", metric = "l2", form = "both", index_path;
    std::vector<size_t> widths = {4, 16};
    size_t threads = 1;
    int repeat = 5;
    bool callgrind = false;
    int warm_passes = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--data") {
            data_name = value;
        } else if (key == "--metric") {
            metric = value;
        } else if (key == "--widths") {
            widths = parse_list(value);
        } else if (key == "--threads") {
            threads = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--repeat") {
            repeat = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--form") {
            form = value;
        } else if (key == "--warm-passes") {
            warm_passes = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--callgrind") {
            callgrind = value == "yes";
        } else if (key == "--index") {
            index_path = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }

    tavren::ann::Dataset data;
    if (data_name == "synthetic") {
        tavren::ann::SyntheticSpec shape;
        shape.nq = 1'000;
        data = tavren::ann::make_gaussian_mixture(shape);
    } else {
        data = tavren::ann::load_fashion_mnist(tavren::ann::kFashionMnistDir, 0, 1'000);
    }
    const size_t nq = data.queries.rows, d = data.queries.cols, k = 10;

    std::vector<uint8_t> bytes;
    if (!index_path.empty()) {
        std::ifstream in(index_path, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.empty()) {
        tavren::bench::DataSet set;
        set.name = data.name;
        set.n = data.base.rows;
        set.d = data.base.cols;
        set.rows = data.base.data;
        const tavren::options::index_config::OptionPairs options = {
            {"index.type", "ivf_sq"}, {"dimension", std::to_string(d)}, {"metric", metric}, {"nlist", "980"}};
        tavren::bench::TimedBuild build = tavren::bench::timed_build(set, options);
        VectorSink sink;
        build.writer->write(sink);
        bytes = std::move(sink.bytes);
        if (!index_path.empty())
            std::ofstream(index_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto file = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));

    std::printf("%s, %s, %zu thread(s)\n", data.name.c_str(), metric.c_str(), threads);
    std::printf("| nprobe | single QPS best | single QPS median | batch QPS best | batch QPS median |\n");
    std::printf("|-------:|----------------:|-----------------:|---------------:|-----------------:|\n");
    tavren::base::pool::run_with_thread_cap(threads, [&] {
        using tavren::ivf::sq::IVFSQIndexReader;
        IVFSQIndexReader reader = IVFSQIndexReader::open_with_header(std::make_unique<tavren::bench::BytesFile>(file),
                                                                     std::span<const uint8_t, 64>(file->data(), 64));
        const std::span<const float> queries(data.queries.data);
        const auto now = [&] { return threads == 1 ? thread_seconds() : wall_seconds(); };
        for (size_t nprobe : widths) {
            std::vector<double> single, batch;
            // Untimed passes first (--warm-passes, default 2): the list cache,
            // its lists' scan aids and the scratch fill on them.
            const tavren::SearchResult first = reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
            for (int w = 1; w < warm_passes; ++w)
                (void)reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
            std::fprintf(stderr, "nprobe %zu digest batch %016llx\n", nprobe,
                         static_cast<unsigned long long>(digest(first)));
            if (callgrind) TD_CALLGRIND_START();
            for (int r = 0; r < repeat; ++r) {
                if (form != "batch") {
                    const double t = now();
                    for (size_t q = 0; q < nq; ++q) {
                        (void)reader.search_with_filter(queries.subspan(q * d, d), k, nprobe, nullptr);
                    }
                    single.push_back(static_cast<double>(nq) / (now() - t));
                }
                if (form != "single") {
                    const double t = now();
                    (void)reader.search_batch_range(queries, nq, k, 0, nprobe, {}, {}, nullptr);
                    batch.push_back(static_cast<double>(nq) / (now() - t));
                }
            }
            if (callgrind) TD_CALLGRIND_STOP();
            std::sort(single.begin(), single.end());
            std::sort(batch.begin(), batch.end());
            const auto best = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
            const auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
            std::printf("| %6zu | %15.0f | %16.0f | %14.0f | %15.0f |\n", nprobe, best(single), median(single),
                        best(batch), median(batch));
            std::fflush(stdout);
        }
    });
    return 0;
}
