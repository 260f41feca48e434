// Parallel Vamana build time and greedy-search recall, at several pool sizes.
//
// Data: Fashion-MNIST (60,000 x 784 train images as the graph, 200 test images
// as queries; TD_FASHION_MNIST_DIR, default /usr/share/datasets/fashion-mnist)
// or a seeded Gaussian mixture of 200,000 x 128 (256 clusters, 200 extra rows
// as queries). Metric l2, R 64, L 100, alpha 1.2 unless given.
//
// Usage: vamana_build_bench fashion|gauss [threads...] [--r R] [--l L] [--alpha A] [--rows N]
// Prints one row per pool size: build seconds (with the four phases) and the
// mean recall@10 of greedy searches at L = 50, 100, 200 against brute force.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "dataset.hpp"
#include "graph/vamana.hpp"
#include "kernels/distance.hpp"
#include "options/diskann_limits.hpp"

namespace {

namespace va = tavren::graph::vamana;

// One loaded or generated dataset: base and queries are row-major with d floats per row, n base
// rows and nq query rows.
struct Data {
    std::string name;
    size_t n = 0, d = 0, nq = 0;
    std::vector<float> base, queries;
};

Data gaussian_mixture(size_t n, size_t d, size_t nq) {
    Data out;
    out.name = "gauss-mixture";
    out.n = n;
    out.d = d;
    out.nq = nq;
    // Fixed seed 42: every run with the same n and d draws the same centres, base rows and
    // queries, so build hashes can be compared across runs.
    std::mt19937_64 gen(42);
    const size_t clusters = 256;
    std::normal_distribution<float> centre(0.0f, 10.0f), noise(0.0f, 1.0f);
    std::vector<float> centres(clusters * d);
    for (float& c : centres) c = centre(gen);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    // Each row picks one of the 256 centres uniformly and adds unit Gaussian noise to every
    // coordinate; the buffer is resized once and written in place.
    auto fill = [&](std::vector<float>& rows, size_t count) {
        rows.resize(count * d);
        for (size_t i = 0; i < count; ++i) {
            const float* c = centres.data() + pick(gen) * d;
            for (size_t k = 0; k < d; ++k) rows[i * d + k] = c[k] + noise(gen);
        }
    };
    // Base rows are drawn before the queries from the same generator, so queries are new draws
    // from the same clusters, not copies of base rows; the generator state after the base depends
    // on n, so changing --rows also changes the queries.
    fill(out.base, n);
    fill(out.queries, nq);
    return out;
}

// The directory comes from TD_FASHION_MNIST_DIR or the default path; n, d and nq are taken from
// what the loader returned rather than from the requested counts.
Data fashion(size_t max_rows, size_t nq) {
    const char* env = std::getenv("TD_FASHION_MNIST_DIR");
    const std::string dir = env ? env : "/usr/share/datasets/fashion-mnist";
    tavren::ann::Dataset ds = tavren::ann::load_fashion_mnist(dir, max_rows, nq);
    Data out;
    out.name = "fashion-mnist";
    out.n = ds.base.rows;
    out.d = ds.base.cols;
    out.nq = ds.queries.rows;
    out.base = std::move(ds.base.data);
    out.queries = std::move(ds.queries.data);
    return out;
}

std::vector<std::vector<uint32_t>> ground_truth(const Data& data) {
    std::vector<std::vector<uint32_t>> truth(data.nq);
    // Brute force runs in parallel across queries; each task writes only its own truth[q] and
    // allocates its own n-entry list, so no locking is needed.
    tavren::base::pool::parallel_for_each_index(data.nq, [&](size_t q) {
        std::vector<va::ScoredNode> all(data.n);
        const std::span<const float> query(data.queries.data() + q * data.d, data.d);
        for (size_t i = 0; i < data.n; ++i) {
            all[i] = {static_cast<uint32_t>(i),
                      tavren::kernels::distance::fvec_l2sqr(
                          std::span<const float>(data.base.data() + i * data.d, data.d), query)};
        }
        // Only the 10 nearest are ordered, by scored_node_less, which also settles ties between
        // equal distances.
        std::partial_sort(all.begin(), all.begin() + 10, all.end(), va::scored_node_less);
        for (size_t k = 0; k < 10; ++k) truth[q].push_back(all[k].id);
    });
    return truth;
}

// Each query has 10 truth ids, so the denominator is 10 * nq; a search returning fewer than 10
// results counts the missing ones as misses. Example: 200 queries with 1,840 hits give 0.92.
double recall(const va::VamanaGraph& g, const Data& data, const std::vector<std::vector<uint32_t>>& truth, size_t l) {
    size_t hits = 0;
    for (size_t q = 0; q < data.nq; ++q) {
        const auto found = g.greedy_search_with_metric(
            data.base, data.d, 0, std::span<const float>(data.queries.data() + q * data.d, data.d), l);
        for (size_t k = 0; k < 10 && k < found.size(); ++k) {
            // Truth ids come from distinct rows, so each found id adds at most 1.
            hits += std::count(truth[q].begin(), truth[q].end(), found[k].id);
        }
    }
    return static_cast<double>(hits) / static_cast<double>(10 * data.nq);
}

// FNV-1a over the entry, every degree and every list: equal graphs, equal hashes.
uint64_t graph_hash(const va::VamanaGraph& g) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto add = [&](uint64_t x) {
        h ^= x;
        h *= 0x100000001B3ull;
    };
    // The entry is hashed first, so graphs with equal lists but different entry points hash
    // differently.
    add(g.entry());
    for (size_t v = 0; v < g.node_count(); ++v) {
        const auto list = g.adjacency()[v];
        // Each length goes in before its ids, so [1,2],[3] and [1],[2,3] hash differently.
        add(list.size());
        for (const uint32_t u : list) add(u);
    }
    return h;
}

double secs(std::chrono::nanoseconds ns) { return std::chrono::duration<double>(ns).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s fashion|gauss [threads...] [--r R] [--l L] [--alpha A] [--rows N]\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    std::vector<size_t> threads;
    tavren::options::diskann_limits::DiskAnnBuildConfig config;
    config.max_degree = 64;
    config.build_search_list_size = 100;
    config.alpha = 1.2f;
    config.seed = 42;
    // 2^36 bytes (64 GiB) as the build's memory budget.
    config.memory_budget_bytes = uint64_t{1} << 36;
    // 0 means --rows was not given: the Gaussian mixture then uses 200,000 rows, while the Fashion
    // loader receives the 0 as is.
    size_t rows = 0;
    // Any argument that is not a recognised flag with a value is parsed as a thread count; a
    // trailing "--r" with nothing after it therefore becomes thread count 0, since strtoull
    // returns 0 for it.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--r" && i + 1 < argc) {
            config.max_degree = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--l" && i + 1 < argc) {
            config.build_search_list_size = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--alpha" && i + 1 < argc) {
            config.alpha = std::strtof(argv[++i], nullptr);
        } else if (a == "--rows" && i + 1 < argc) {
            rows = std::strtoull(argv[++i], nullptr, 10);
        } else {
            threads.push_back(std::strtoull(a.c_str(), nullptr, 10));
        }
    }
    // With no counts given there is a single run at 0; the table prints whatever pool size that
    // yields.
    if (threads.empty()) threads.push_back(0);
    // Any first argument other than "fashion" selects the Gaussian mixture of dimension 128.
    const Data data = which == "fashion" ? fashion(rows, 200) : gaussian_mixture(rows ? rows : 200000, 128, 200);
    // Ground truth is computed once, before the loop, and shared by every pool size.
    const auto truth = ground_truth(data);

    std::printf("%s %zu x %zu, R %llu, L %llu, alpha %.2f\n", data.name.c_str(), data.n, data.d,
                static_cast<unsigned long long>(config.max_degree),
                static_cast<unsigned long long>(config.build_search_list_size), static_cast<double>(config.alpha));
    std::printf(
        "| threads | build s | init s | pass 1 s | pass 2 s | repair s | recall@10 L50 | L100 | L200 | graph hash |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    // Every pool size rebuilds from the same config and seed, so the hash column shows whether the
    // graph depends on the thread count.
    for (const size_t t : threads) {
        tavren::base::pool::set_num_threads_for_testing(t);
        const auto start = std::chrono::steady_clock::now();
        const va::BuiltGraph built = va::VamanaGraph::build_with_search_distance(
            data.base, data.n, data.d, 0, config, va::FullPrecisionSearch{data.base, data.d, 0});
        // Total covers only the build; the recall searches run after it is taken.
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // current_num_threads is printed instead of t, so the row shows the pool size actually in
        // effect.
        std::printf("| %zu | %.2f | %.2f | %.2f | %.2f | %.3f | %.4f | %.4f | %.4f | %016llx |\n",
                    tavren::base::pool::current_num_threads(), total, secs(built.timings.initialization),
                    secs(built.timings.first_pass), secs(built.timings.second_pass), secs(built.timings.repair),
                    recall(built.graph, data, truth, 50), recall(built.graph, data, truth, 100),
                    recall(built.graph, data, truth, 200), static_cast<unsigned long long>(graph_hash(built.graph)));
        // Each row appears as soon as its build and recall finish.
        std::fflush(stdout);
    }
    return 0;
}
