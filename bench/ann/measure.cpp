/*
 * Times searches on an exact index and on the library's readers, and turns the figures into
 * SearchRow records. time_single shares queries among threads through an atomic counter and stops
 * at a deadline, time_batch runs consecutive blocks on the calling thread, and time_passes and
 * warm_up_for repeat either kind of pass until a budget runs out. sweep_reader opens one Reader
 * per thread, then for each width it warms up, resets the source's I/O counters, times single and
 * batch searches, takes a counter snapshot, and computes recall against ground truth and
 * single-versus-batch mismatches. Rows round-trip through tab-separated text using one field order
 * shared by to_tsv and from_tsv.
 */
#include "measure.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "library.hpp"
#include "parallel.hpp"

namespace tavren::ann {
namespace {

// The recall cut-offs. Their order must match set_recall, which takes r[0], r[1] and r[2] as
// recall at 1, 10 and 100.
constexpr std::array<size_t, 3> kRecallAts = {1, 10, 100};

// Finds the line "Field:" in /proc/self/status. Requiring ':' right after the name stops a longer
// name with the same prefix from matching. strtoull skips the leading spaces and stops at " kB".
// The result is 0 when the file or the field is absent.
uint64_t status_field_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return 0;
}

void set_recall(SearchRow& row, const std::vector<double>& r) {
    row.recall1 = r[0];
    row.recall10 = r[1];
    row.recall100 = r[2];
}

// Zero queries gives 0 rather than a division by zero.
double per_query(uint64_t value, uint64_t queries) {
    return queries == 0 ? 0.0 : static_cast<double>(value) / static_cast<double>(queries);
}

// The fields of a SearchRow in their tab-separated order: fn(field) for each.
template <class Row, class Fn>
void for_each_tsv_field(Row& r, Fn&& fn) {
    // This is the only place the column order is set. to_tsv, the field count in from_tsv, and its
    // parsing all follow it, so reordering or adding a field here stops older result lines from
    // parsing.
    fn(r.index);
    fn(r.mode);
    fn(r.latency_us);
    fn(r.threads);
    fn(r.width_type);
    fn(r.width);
    fn(r.recall1);
    fn(r.recall10);
    fn(r.recall100);
    fn(r.single_qps);
    fn(r.single_queries);
    fn(r.batch_qps);
    fn(r.batch_queries);
    fn(r.recall_queries);
    fn(r.single_calls_per_query);
    fn(r.single_ranges_per_query);
    fn(r.single_bytes_per_query);
    fn(r.batch_calls_per_query);
    fn(r.batch_bytes_per_query);
    fn(r.single_batch_mismatches);
    fn(r.open_ms);
    fn(r.reader_rss_bytes);
    fn(r.single_p50_us);
    fn(r.single_p99_us);
    fn(r.read_profile);
    fn(r.beam_width);
    fn(r.window_bytes);
    fn(r.latency_hint_ns);
}

// One overload per field type, chosen by the member's type. stoull, stoul and stod throw on text
// that is not a number.
void get_tsv(const std::string& s, std::string& v) { v = s; }
void get_tsv(const std::string& s, uint64_t& v) { v = std::stoull(s); }
void get_tsv(const std::string& s, unsigned& v) { v = static_cast<unsigned>(std::stoul(s)); }
void get_tsv(const std::string& s, double& v) {
    // Accepts the "nan" spelling that to_tsv writes for NaN.
    v = s == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::stod(s);
}

}  // namespace

// Values match when they are equal or within a relative 1e-5 of the larger magnitude. 100 and
// 100.0005 differ by 5e-4, which is not more than 1e-3, so they match; 100 and 100.002 differ by
// 2e-3, so they do not.
bool results_differ(const float* a, const float* b, size_t k) {
    for (size_t i = 0; i < k; ++i) {
        const double x = a[i], y = b[i];
        if (x == y) continue;
        if (std::abs(x - y) > 1e-5 * std::max(std::abs(x), std::abs(y))) return true;
    }
    return false;
}

double now_seconds() {
    // The steady clock never goes backwards, but its epoch is arbitrary, so only differences
    // between two readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// VmHWM is the peak resident size and VmRSS the current one, both read in kB; each gives 0 when
// unreadable.
uint64_t peak_rss_bytes() { return status_field_kib("VmHWM") * 1024; }
uint64_t current_rss_bytes() { return status_field_kib("VmRSS") * 1024; }
uint64_t children_peak_rss_bytes() {
    rusage ru{};
    // On failure this gives 0. Otherwise ru_maxrss is the largest peak among waited-for children,
    // and it is scaled by 1024 like the kB figures above.
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

// Returns the text after the colon of the first "model name" line, with leading spaces dropped, or
// "" when there is none.
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto start = line.find_first_not_of(' ', line.find(':') + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::string SearchRow::to_tsv() const {
    std::ostringstream os;
    // 17 significant digits are enough for every double to read back to the same value.
    os.precision(17);  // doubles round-trip exactly
    const char* sep = "";
    for_each_tsv_field(*this, [&]<class T>(const T& v) {
        os << sep;
        sep = "\t";
        // Only floating-point fields are checked, so NaN is always written as "nan" and from_tsv
        // can read it back.
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                os << "nan";
                return;
            }
        }
        os << v;
    });
    return os.str();
}

SearchRow SearchRow::from_tsv(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    std::istringstream is(line);
    while (std::getline(is, cur, '\t')) f.push_back(cur);
    SearchRow r;
    size_t fields = 0;
    // Counts the columns by walking the same field list with a no-op.
    for_each_tsv_field(r, [&](const auto&) { ++fields; });
    if (f.size() != fields) throw std::runtime_error("malformed result row: " + line);
    size_t i = 0;
    for_each_tsv_field(r, [&](auto& v) { get_tsv(f[i++], v); });
    return r;
}

// Nearest rank: rank = ceil(p/100 * n), clamped to 1..n. With n = 10, p = 99 gives rank 10, the
// largest value; p = 50 gives rank 5; p = 0 is clamped to 1, the smallest. nth_element reorders
// the caller's vector.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0.0;
    const double n = static_cast<double>(values.size());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * n));
    rank = std::clamp<size_t>(rank, 1, values.size());
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

std::string read_profile_name(uint64_t window_bytes, uint64_t beam_width) {
    // Both zero means no read plan was taken. Otherwise a preset name is returned only when window
    // and beam both match it, so (16384, 4) is local_storage while (16384, 16) is custom.
    if (window_bytes == 0 && beam_width == 0) return "-";
    struct P {
        const char* name;
        uint64_t window, beam;
    };
    constexpr P kProfiles[] = {
        {"memory", 4096, 1}, {"local_storage", 16384, 4}, {"remote_storage", 32768, 16}, {"object_store", 65536, 16}};
    for (const P& p : kProfiles) {
        if (p.window == window_bytes && p.beam == beam_width) return p.name;
    }
    return "custom";
}

Timed time_single(size_t nq, unsigned threads, double budget_s, const std::function<void(unsigned, size_t)>& fn,
                  std::vector<double>* latencies_us) {
    Timed t;
    if (nq == 0) return t;
    // latencies_us, when given, must have nq entries, because each query writes its own slot.
    if (threads == 0) threads = hardware_threads();
    std::atomic<size_t> next{0};
    std::atomic<bool> out_of_time{false};
    const double start = now_seconds();
    const double deadline = start + budget_s;
    // Each worker pulls query numbers in ascending order, so the queries done
    // are always 0 .. done-1.
    parallel_items(threads, threads, [&](unsigned worker, size_t) {
        for (;;) {
            // The deadline is checked only before taking a new query, so a query already running
            // finishes past the deadline and its time is included in seconds.
            if (out_of_time.load(std::memory_order_relaxed)) return;
            if (now_seconds() >= deadline) {
                out_of_time.store(true, std::memory_order_relaxed);
                return;
            }
            size_t q = next.fetch_add(1, std::memory_order_relaxed);
            if (q >= nq) return;
            if (latencies_us == nullptr) {
                fn(worker, q);
                continue;
            }
            const double t0 = now_seconds();
            fn(worker, q);
            (*latencies_us)[q] = (now_seconds() - t0) * 1e6;
        }
    });
    t.seconds = now_seconds() - start;
    // Each worker's last fetch_add goes past the end, so next can end as high as nq + threads. The
    // min clamps it back; for example 104 becomes 100 for 100 queries on 4 threads.
    t.queries = std::min(next.load(), nq);
    t.covered = t.queries;
    return t;
}

// Runs on the calling thread. The budget is checked only after a block, so at least one block
// always runs. For example, nq = 1000 and batch = 300 gives blocks of 300, 300, 300 and 100; batch
// 0 means one block of all queries.
Timed time_batch(size_t nq, size_t batch, double budget_s, const std::function<void(size_t, size_t)>& fn) {
    Timed t;
    if (nq == 0) return t;
    if (batch == 0) batch = nq;
    const double start = now_seconds();
    size_t done = 0;
    while (done < nq) {
        const size_t n = std::min(batch, nq - done);
        fn(done, n);
        done += n;
        if (now_seconds() - start >= budget_s) break;
    }
    t.seconds = now_seconds() - start;
    t.queries = done;
    t.covered = done;
    return t;
}

size_t warm_up_for(double seconds, const std::function<uint64_t(double)>& pass) {
    // The negated test also turns away a NaN duration. Only the number of passes is returned; the
    // results are thrown away.
    if (!(seconds > 0)) return 0;
    size_t passes = 0;
    time_passes(seconds, [&](double left) {
        ++passes;
        Timed t;
        t.queries = t.covered = pass(left);
        return t;
    });
    return passes;
}

Timed time_passes(double budget_s, const std::function<Timed(double)>& pass) {
    const double start = now_seconds();
    // The first pass always gets the whole budget, and later passes get what is left. Queries are
    // summed, but covered keeps the first pass's value, because these callers' passes restart at
    // query 0. For example, a 2 s budget with passes covering 1000, 1000 and 500 queries gives
    // queries 2500 and covered 1000.
    Timed total = pass(budget_s);
    const uint64_t covered = total.covered;
    for (double left = budget_s - (now_seconds() - start); left > 0 && total.queries > 0;
         left = budget_s - (now_seconds() - start)) {
        const Timed more = pass(left);
        // A pass that did nothing ends the loop, so it cannot spin until the deadline; a first
        // pass of zero queries never enters it.
        if (more.queries == 0) break;
        total.queries += more.queries;
    }
    total.seconds = now_seconds() - start;
    total.covered = covered;
    return total;
}

SearchRow measure_exact(const ExactIndex& exact, const Dataset& ds, const Neighbors& gt, unsigned threads,
                        const MeasureConfig& cfg) {
    const size_t nq = ds.queries.rows, k = cfg.top_k;
    SearchRow row{.index = "exact", .mode = "-", .threads = threads, .width_type = "-"};
    std::vector<int64_t> ids(nq * k);
    std::vector<float> dist(nq * k);
    // Each worker has its own scratch, indexed by the worker number that time_single passes in.
    std::vector<ExactIndex::Scratch> scratch(threads);
    Timed single = time_single(nq, threads, cfg.time_budget_s, [&](unsigned w, size_t q) {
        exact.search_one(ds.queries.row(q), k, ids.data() + q * k, dist.data() + q * k, scratch[w]);
    });
    std::vector<int64_t> batch_ids(nq * k);
    // One 128-query block per thread and batch: every thread busy, and the
    // time budget checked often enough.
    const size_t chunk = std::min<size_t>(cfg.batch_size, size_t{128} * std::max(1u, threads));
    Timed batch = time_batch(nq, chunk, cfg.time_budget_s, [&](size_t first, size_t n) {
        Neighbors r = exact.search(ds.queries.row(first), n, k, threads);
        std::copy(r.ids.begin(), r.ids.end(), batch_ids.begin() + static_cast<ptrdiff_t>(first * k));
    });
    row.single_qps = single.qps();
    row.single_queries = single.queries;
    row.batch_qps = batch.qps();
    row.batch_queries = batch.queries;
    row.recall_queries = batch.queries;
    set_recall(row, recall(exact, ds.queries.data.data(), gt, batch_ids.data(), k, batch.queries, kRecallAts));
    // Exact ids are compared, only for queries that both timings covered.
    for (size_t q = 0; q < std::min(single.queries, batch.queries); ++q) {
        if (!std::equal(ids.begin() + q * k, ids.begin() + (q + 1) * k, batch_ids.begin() + q * k)) {
            ++row.single_batch_mismatches;
        }
    }
    return row;
}

const char* width_type_name(uint32_t width_type) {
    switch (width_type) {
        case TAVREN_DADIZA_WIDTH_AUTO: return "auto";
        case TAVREN_DADIZA_WIDTH_NPROBE: return "nprobe";
        case TAVREN_DADIZA_WIDTH_L_SEARCH: return "l_search";
    }
    return "?";
}

std::vector<SearchRow> sweep_reader(InputSource& source, const Dataset& ds, const ExactIndex& exact,
                                    const Neighbors& gt, const SweepSpec& spec, const MeasureConfig& cfg,
                                    const std::function<void(const SearchRow&)>& on_row) {
    const size_t nq = ds.queries.rows, d = ds.dim(), k = cfg.top_k;
    const unsigned threads = std::max(1u, spec.threads);
    // Taken before any reader opens, so reader_rss_bytes reports growth across the whole sweep.
    const uint64_t rss_before = current_rss_bytes();
    std::vector<std::unique_ptr<Reader>> readers;
    const double t_open = now_seconds();
    // open_ms times only this first reader's open and optimize_for_search; the other readers open
    // after it.
    readers.push_back(std::make_unique<Reader>(source.record(), spec.memory_budget));
    readers[0]->optimize_for_search();
    const double open_ms = (now_seconds() - t_open) * 1e3;
    const FfiIndexMetadata meta = readers[0]->metadata();
    if (meta.dimension != d) {
        throw std::runtime_error("index dimension " + std::to_string(meta.dimension) +
                                 " does not match data dimension " + std::to_string(d));
    }
    std::string read_profile = "-";
    uint64_t beam_width = 0, window_bytes = 0;
    // Only index_type 5 asks for a read plan; other types keep "-" and zeros.
    if (meta.index_type == 5) {
        const FfiReadPlan plan = readers[0]->read_plan();
        beam_width = plan.beam_width;
        window_bytes = plan.window_bytes;
        read_profile = read_profile_name(window_bytes, beam_width);
    }
    std::vector<double> latencies(nq);
    // One more reader per thread, each from its own source.record(), so worker w always searches
    // readers[w].
    for (unsigned t = 1; t < threads; ++t) {
        readers.push_back(std::make_unique<Reader>(source.record(), spec.memory_budget));
        readers.back()->optimize_for_search();
    }
    std::vector<int64_t> single_ids(nq * k), batch_ids(nq * k);
    std::vector<float> single_dist(nq * k), batch_dist(nq * k);
    std::vector<SearchRow> rows;
    for (uint64_t width : spec.widths) {
        const FfiSearchParams params =
            search_params(k, spec.width_type, spec.width_type == TAVREN_DADIZA_WIDTH_AUTO ? 0 : width);
        SearchRow row;
        row.index = spec.index_label;
        row.mode = spec.mode;
        row.latency_us = source.latency_ns() / 1000;
        row.threads = threads;
        row.width_type = width_type_name(spec.width_type);
        row.width = params.width;
        row.open_ms = open_ms;
        row.read_profile = read_profile;
        row.beam_width = beam_width;
        row.window_bytes = window_bytes;
        row.latency_hint_ns = source.latency_hint_ns();

        auto one_single = [&](unsigned w, size_t q) {
            readers[w]->search(ds.queries.row(q), params, single_ids.data() + q * k, single_dist.data() + q * k);
        };
        warm_up_for(cfg.warmup_s, [&](double left) { return time_single(nq, threads, left, one_single).queries; });
        // Reset after warm-up so the per-query I/O figures count only the timed passes.
        source.counters().reset();
        const auto timed = [&](const std::function<Timed(double)>& pass) {
            return cfg.repeat ? time_passes(cfg.time_budget_s, pass) : pass(cfg.time_budget_s);
        };
        Timed single = timed([&](double left) { return time_single(nq, threads, left, one_single, &latencies); });
        const IoSnapshot s_io = source.counters().snapshot();
        {
            // Only slots 0..covered-1 have been written (later passes overwrite part of them), and
            // the copy protects latencies from percentile's reordering.
            std::vector<double> done(latencies.begin(), latencies.begin() + static_cast<ptrdiff_t>(single.covered));
            row.single_p50_us = percentile(done, 50.0);
            row.single_p99_us = percentile(done, 99.0);
        }

        // Batch search always runs on readers[0].
        auto search_batch = [&](size_t first, size_t n) {
            readers[0]->search_batch(ds.queries.row(first), n, params, cfg.pq_table_reuse, batch_ids.data() + first * k,
                                     batch_dist.data() + first * k);
        };
        // The batch reader warms as the single readers did: its first batches
        // allocate and first touch its read buffers, which a long-running host
        // pays once, not per second of searching.
        warm_up_for(cfg.warmup_s,
                    [&](double left) { return time_batch(nq, cfg.batch_size, left, search_batch).queries; });
        source.counters().reset();
        Timed batch = timed([&](double left) { return time_batch(nq, cfg.batch_size, left, search_batch); });
        // Snapshot taken before the untimed completion below, so that work's I/O stays out of the
        // batch figures.
        const IoSnapshot b_io = source.counters().snapshot();
        size_t recall_queries = batch.covered;
        if (cfg.complete_recall) {
            // The queries the budget left out, untimed, in batches of the same size.
            const size_t from = batch.covered;
            // Finishes the remaining queries with no deadline, in blocks of the same size; when
            // the timed run covered everything, nq - from is 0 and this returns at once.
            time_batch(nq - from, cfg.batch_size, std::numeric_limits<double>::infinity(),
                       [&](size_t first, size_t n) { search_batch(from + first, n); });
            recall_queries = nq;
        }

        row.single_qps = single.qps();
        row.single_queries = single.queries;
        row.batch_qps = batch.qps();
        row.batch_queries = batch.queries;
        row.recall_queries = recall_queries;
        row.single_calls_per_query = per_query(s_io.calls, single.queries);
        row.single_ranges_per_query = per_query(s_io.ranges, single.queries);
        row.single_bytes_per_query = per_query(s_io.bytes, single.queries);
        row.batch_calls_per_query = per_query(b_io.calls, batch.queries);
        row.batch_bytes_per_query = per_query(b_io.bytes, batch.queries);
        set_recall(row, recall(exact, ds.queries.data.data(), gt, batch_ids.data(), k, recall_queries, kRecallAts));
        // Compares distances within tolerance rather than ids, for queries covered by both the
        // single timing and recall.
        for (size_t q = 0; q < std::min<size_t>(single.covered, recall_queries); ++q) {
            if (results_differ(single_dist.data() + q * k, batch_dist.data() + q * k, k)) ++row.single_batch_mismatches;
        }
        rows.push_back(row);
        if (on_row) on_row(row);
    }
    const uint64_t rss_after = current_rss_bytes();
    // Measured once after every width, so each row carries the same figure, and a drop in RSS is
    // reported as 0.
    for (auto& r : rows) r.reader_rss_bytes = rss_after > rss_before ? rss_after - rss_before : 0;
    return rows;
}

}  // namespace tavren::ann
