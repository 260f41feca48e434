// Build phases of DiskANN (default options) and IVF-PQ through the facade, on
// Fashion-MNIST and on the ANN harness's synthetic mixture: seconds and peak
// RSS per phase, CPU seconds, and a hash of every byte of the file, so that
// builds at different thread counts (or of different commits) can be checked
// for identical output.
//
//   build_phases_bench [--sets fashion,synthetic] [--nb 200000] [--dim 128]
//                      [--threads 1,2,8] [--types diskann,ivf_pq] [--repeat 1]
//                      [--train-only]   (DiskANN: stop after PQ training)
//
// Phases. DiskANN: train (reservoir sample and PQ training), add, encode (PQ
// codes of every row), graph (random graph, two passes, repair), locality
// (breadth-first relabelling), file (the bytes). IVF-PQ: train (coarse k-means,
// residuals, PQ training), add (assignment and encoding), file. Peak RSS is
// the largest resident size seen by a 2 ms sampler during the phase, so the
// process's data (base vectors) are part of every figure.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "build_bench_common.hpp"
#include "dataset.hpp"
#include "diskann/writer.hpp"

using namespace tavren;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set size of this process in bytes (0 when unreadable).
uint64_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * 4096;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Samples the RSS every 2 ms; peak(a, b) is the largest sample in [a, b].
class RssSampler {
public:
    RssSampler() : thread_([this] { loop(); }) {}
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    uint64_t peak(Clock::time_point a, Clock::time_point b) {
        std::lock_guard lock(mutex_);
        uint64_t p = 0;
        for (const auto& [t, r] : samples_) {
            if (t >= a && t <= b) p = std::max(p, r);
        }
        return p;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }

private:
    void loop() {
        while (!stop_) {
            const uint64_t r = rss_bytes();
            {
                std::lock_guard lock(mutex_);
                samples_.emplace_back(Clock::now(), r);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, uint64_t>> samples_;
    std::thread thread_;
};

// FNV-1a over every byte written, and the count.
class HashingSink final : public base::io::SeekWrite {
public:
    void write_all(std::span<const uint8_t> bytes) override {
        for (uint8_t b : bytes) hash_ = (hash_ ^ b) * 0x100000001B3ull;
        bytes_ += bytes.size();
    }
    uint64_t pos() override { return bytes_; }
    uint64_t hash() const { return hash_; }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t hash_ = 0xCBF29CE484222325ull;
    uint64_t bytes_ = 0;
};

struct Phase {
    std::string name;
    double seconds = 0;
    uint64_t peak = 0;
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = std::min(s.find(',', at), s.size());
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void print_row(const std::string& set, const std::string& type, size_t threads, const std::vector<Phase>& phases,
               double total, double cpu, uint64_t hash) {
    std::printf("%-24s %-8s %3zu |", set.c_str(), type.c_str(), threads);
    for (const Phase& p : phases) std::printf(" %8.2f %6.0f |", p.seconds, double(p.peak) / 1048576.0);
    std::printf(" %8.2f %8.1f | %016llx\n", total, cpu, static_cast<unsigned long long>(hash));
}

void header(const std::vector<std::string>& names) {
    std::printf("%-24s %-8s %3s |", "data", "type", "thr");
    for (const auto& n : names) std::printf(" %8s %6s |", (n + " s").c_str(), "MiB");
    std::printf(" %8s %8s | %s\n", "total s", "cpu s", "file hash (FNV-1a 64)");
}

// The settings the build chose from the data (and its budget): they set the
// graph's work per node, so two sizes' build times compare only where these
// agree.
void print_settings(const diskann::index::DiskAnnIndex& index) {
    const size_t code = index.choose_code(base::pool::current_num_threads()).code;
    const options::diskann_limits::DiskAnnBuildConfig cfg = index.config_for_code(code);
    const size_t first_m = index.trained_code(0).m();
    std::printf("%-24s %-8s %3s   settings: R %llu, L %llu, alpha %.2f, code m %zu, first code m %zu\n", "", "", "",
                static_cast<unsigned long long>(cfg.max_degree),
                static_cast<unsigned long long>(cfg.build_search_list_size), double(cfg.alpha),
                index.trained_code(code).m(), first_m);
}

void run_diskann(const bench::DataSet& set, size_t threads, RssSampler& rss, bool train_only) {
    const options::index_config::OptionPairs options = {
        {"index.type", "diskann"}, {"dimension", std::to_string(set.d)}, {"metric", "l2"}};
    std::vector<Phase> phases;
    const double cpu0 = cpu_seconds();
    rss.clear();
    auto t0 = Clock::now();
    facade::index::VectorIndexTrainer trainer =
        facade::index::VectorIndexTrainer::create(options::index_config::VectorIndexConfig::from_options(options));
    trainer.add_training_vectors_mut(set.rows, set.n);
    facade::index::VectorIndexWriter writer = std::move(trainer).finish();
    auto t1 = Clock::now();
    phases.push_back({"train", secs(t1 - t0), rss.peak(t0, t1)});
    if (train_only) {
        print_row(set.name, "diskann", threads, phases, secs(t1 - t0), cpu_seconds() - cpu0, 0);
        print_settings(std::get<diskann::index::DiskAnnIndex>(writer.index()));
        return;
    }
    std::vector<int64_t> ids(set.n);
    for (size_t i = 0; i < set.n; ++i) ids[i] = static_cast<int64_t>(i);
    writer.add_vectors(ids, set.rows, set.n);
    auto t2 = Clock::now();
    phases.push_back({"add", secs(t2 - t1), rss.peak(t1, t2)});
    HashingSink sink;
    const auto& index = std::get<diskann::index::DiskAnnIndex>(writer.index());
    const diskann::writer::DiskAnnWriteStats stats = diskann::writer::write_diskann_index_with_stats(index, sink);
    auto t3 = Clock::now();
    // Phase boundaries from the writer's own durations, laid end to end from
    // the start of the write.
    const auto& p = stats.prepare;
    const auto graph = p.graph.initialization + p.graph.first_pass + p.graph.second_pass + p.graph.repair;
    const auto a = t2 + p.pq_encoding;
    const auto b = a + graph;
    const auto c = b + p.locality;
    phases.push_back({"encode", secs(p.pq_encoding), rss.peak(t2, a)});
    phases.push_back({"graph", secs(graph), rss.peak(a, b)});
    phases.push_back({"locality", secs(p.locality), rss.peak(b, c)});
    phases.push_back({"file", secs(stats.sections + stats.pages + stats.raw_vectors), rss.peak(c, t3)});
    print_row(set.name, "diskann", threads, phases, secs(t3 - t0), cpu_seconds() - cpu0, sink.hash());
    std::printf("%-24s %-8s %3s   graph: init %.2f s, pass 1 %.2f s, pass 2 %.2f s, repair %.2f s; %llu bytes\n", "",
                "", "", secs(p.graph.initialization), secs(p.graph.first_pass), secs(p.graph.second_pass),
                secs(p.graph.repair), static_cast<unsigned long long>(sink.bytes()));
    print_settings(index);
}

void run_ivfpq(const bench::DataSet& set, size_t threads, RssSampler& rss) {
    // m = d / 8 (98 for Fashion-MNIST, 16 at d = 128), nlist = 980 for
    // 60,000 rows, else the automatic list count.
    options::index_config::OptionPairs options = {{"index.type", "ivf_pq"},
                                                  {"dimension", std::to_string(set.d)},
                                                  {"metric", "l2"},
                                                  {"expected-vector-count", std::to_string(set.n)}};
    if (set.d % 8 == 0) options.push_back({"pq.m", std::to_string(set.d / 8)});
    if (set.n == 60000) options.push_back({"nlist", "980"});
    std::vector<Phase> phases;
    const double cpu0 = cpu_seconds();
    rss.clear();
    auto t0 = Clock::now();
    facade::index::VectorIndexTrainer trainer =
        facade::index::VectorIndexTrainer::create(options::index_config::VectorIndexConfig::from_options(options));
    trainer.add_training_vectors_mut(set.rows, set.n);
    facade::index::VectorIndexWriter writer = std::move(trainer).finish();
    auto t1 = Clock::now();
    phases.push_back({"train", secs(t1 - t0), rss.peak(t0, t1)});
    std::vector<int64_t> ids(set.n);
    for (size_t i = 0; i < set.n; ++i) ids[i] = static_cast<int64_t>(i);
    writer.add_vectors(ids, set.rows, set.n);
    auto t2 = Clock::now();
    phases.push_back({"add", secs(t2 - t1), rss.peak(t1, t2)});
    HashingSink sink;
    writer.write(sink);
    auto t3 = Clock::now();
    phases.push_back({"file", secs(t3 - t2), rss.peak(t2, t3)});
    print_row(set.name, "ivf_pq", threads, phases, secs(t3 - t0), cpu_seconds() - cpu0, sink.hash());
}

}  // namespace

int main(int argc, char** argv) {
    std::string sets = "fashion,synthetic", types = "diskann,ivf_pq", threads_list = "1,2,8";
    size_t nb = 200000, dim = 128, repeat = 1;
    bool train_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--sets") sets = next();
        else if (a == "--types") types = next();
        else if (a == "--threads") threads_list = next();
        else if (a == "--nb") nb = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--dim") dim = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--repeat") repeat = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--train-only") train_only = true;
        else {
            const bool help = a == "--help" || a == "-h";
            std::fprintf(help ? stdout : stderr,
                         "usage: build_phases_bench [--sets fashion,synthetic] [--nb N] [--dim D] "
                         "[--threads 1,2,8] [--types diskann,ivf_pq] [--repeat R] [--train-only]\n");
            return help ? 0 : 2;
        }
    }
    std::vector<bench::DataSet> data;
    for (const std::string& s : split(sets)) {
        if (s == "fashion") {
            bench::DataSet set = bench::read_fashion_mnist(ann::kFashionMnistDir, 0);
            if (set.n == 0) {
                std::fprintf(stderr, "Fashion-MNIST not found in %s; skipped\n", ann::kFashionMnistDir);
                continue;
            }
            set.name = "fashion-mnist-60000x784";
            data.push_back(std::move(set));
        } else if (s == "synthetic") {
            // The harness's mixture: 1,000 clusters, spread 0.5, seed 42.
            ann::SyntheticSpec spec;
            spec.nb = nb;
            spec.nq = 0;
            spec.dim = dim;
            ann::Dataset ds = ann::make_gaussian_mixture(spec);
            bench::DataSet set;
            set.name = "synthetic-" + std::to_string(nb) + "x" + std::to_string(dim);
            set.n = ds.base.rows;
            set.d = ds.base.cols;
            set.rows = std::move(ds.base.data);
            data.push_back(std::move(set));
        }
    }
    RssSampler rss;
    std::printf("build phases: seconds and peak RSS (MiB, the data included) per phase; cpu s = user + system\n");
    for (const std::string& type : split(types)) {
        if (type == "diskann") {
            header({"train", "add", "encode", "graph", "locality", "file"});
        } else {
            header({"train", "add", "file"});
        }
        for (const bench::DataSet& set : data) {
            for (const std::string& t : split(threads_list)) {
                const size_t threads = std::strtoull(t.c_str(), nullptr, 10);
                for (size_t r = 0; r < repeat; ++r) {
                    base::pool::run_with_thread_cap(threads, [&] {
                        if (type == "diskann") {
                            run_diskann(set, threads, rss, train_only);
                        } else {
                            run_ivfpq(set, threads, rss);
                        }
                    });
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
