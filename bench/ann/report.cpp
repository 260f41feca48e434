/*
 * Turns one run's results, a RunResult and its list of SearchRow, into text tables on a FILE
 * stream and into a JSON file, and reads the exact-baseline rows of an earlier JSON file back. The
 * table printers split index rows into sections by I/O mode and injected latency, list widths in
 * the order they first appear, and give each thread count its own pair of columns, finding every
 * cell by a linear scan over the rows. The JSON writer and reader go through one shared field list
 * per row, so a field added there is written and read under the same key. Reading back rejects a
 * file whose data set name, sizes, metric, content hash or top_k differ from this run's.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "json_read.hpp"

namespace tavren::ann {
namespace {

// FfiIndexMetadata::index_type of a DiskANN file.
constexpr uint32_t kDiskAnnIndexType = 5;

// NaN, which a recall deeper than top_k holds, prints as "-". The format must take exactly one
// double, and snprintf cuts output longer than 63 characters.
std::string fmt(const char* f, double v) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Zero or negative means nothing was measured and prints as "-". From 100 up no decimals are
// shown, below that one: 1234.56 gives "1235", 42.37 gives "42.4".
std::string fmt_qps(double v) {
    if (v <= 0 || std::isnan(v)) return "-";
    char buf[32];
    if (v >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Distinct thread counts of either the exact rows or the index rows, sorted ascending so that
// callers can take back() as the largest.
std::vector<unsigned> thread_counts(const std::vector<SearchRow>& rows, bool exact) {
    std::vector<unsigned> t;
    for (const auto& r : rows) {
        if ((r.index == "exact") == exact && std::find(t.begin(), t.end(), r.threads) == t.end())
            t.push_back(r.threads);
    }
    std::sort(t.begin(), t.end());
    return t;
}

// Returns the first matching index row or null. The index label is not part of the key, so rows of
// two indexes that share mode, latency, threads and width resolve to whichever comes first.
const SearchRow* find_row(const std::vector<SearchRow>& rows, const std::string& mode, uint64_t lat, unsigned threads,
                          uint64_t width) {
    for (const auto& r : rows) {
        if (r.index != "exact" && r.mode == mode && r.latency_us == lat && r.threads == threads && r.width == width) {
            return &r;
        }
    }
    return nullptr;
}

// The mode and latency are not compared here: the baseline row is found by its label and thread
// count alone.
const SearchRow* exact_row(const std::vector<SearchRow>& rows, unsigned threads) {
    for (const auto& r : rows) {
        if (r.index == "exact" && r.threads == threads) return &r;
    }
    return nullptr;
}

// Distinct (mode, latency) pairs in order of first appearance, unsorted, so sections print in the
// order the rows were produced.
std::vector<std::pair<std::string, uint64_t>> groups(const std::vector<SearchRow>& rows) {
    std::vector<std::pair<std::string, uint64_t>> g;
    for (const auto& r : rows) {
        if (r.index == "exact") continue;
        auto key = std::make_pair(r.mode, r.latency_us);
        if (std::find(g.begin(), g.end(), key) == g.end()) g.push_back(key);
    }
    return g;
}

// Widths across every thread count of one section, in order of first appearance rather than
// sorted.
std::vector<uint64_t> widths_of(const std::vector<SearchRow>& rows, const std::string& mode, uint64_t lat) {
    std::vector<uint64_t> w;
    for (const auto& r : rows) {
        if (r.index != "exact" && r.mode == mode && r.latency_us == lat &&
            std::find(w.begin(), w.end(), r.width) == w.end()) {
            w.push_back(r.width);
        }
    }
    return w;
}

// Single-query QPS of `x` over that of the exact baseline `bf`, "-" when
// either is missing.
std::string speedup(const SearchRow* x, const SearchRow* bf) {
    // The bf->single_qps > 0 test keeps the division defined; a row whose own single QPS is 0
    // prints "0.0".
    return (bf && x && bf->single_qps > 0) ? fmt("%.1f", x->single_qps / bf->single_qps) : "-";
}

// Zero when nb is 0; for example 12,000,000 file bytes over 60,000 vectors gives 200.0.
double bytes_per_vector(const RunResult& r) {
    return r.nb ? static_cast<double>(r.build.file_bytes) / static_cast<double>(r.nb) : 0.0;
}

// An "auto" row's width is the library's choice, so the stored number is not shown for it.
std::string width_label(const SearchRow& r) {
    if (r.width_type == "auto") return "auto";
    return std::to_string(r.width);
}

// Prints nothing without build figures. A negative write time leaves that write out of the first
// line.
void print_build(const RunResult& r, std::FILE* out) {
    const BuildInfo& b = r.build;
    if (!b.present) return;
    std::fprintf(out, "build: train %.2f s, add %.2f s", b.train_s, b.add_s);
    if (b.write_file_s >= 0) std::fprintf(out, ", write %.3f s (file)", b.write_file_s);
    if (b.write_memory_s >= 0) std::fprintf(out, ", write %.3f s (memory)", b.write_memory_s);
    std::fprintf(out, "; total %.2f s\n", b.total_s());
    std::fprintf(out,
                 "index: type %u, nlist %llu, %lld vectors, %s (%llu bytes), %.1f bytes/vector, %llu write calls\n",
                 b.index_type, static_cast<unsigned long long>(b.nlist), static_cast<long long>(b.vector_count),
                 human_bytes(static_cast<double>(b.file_bytes)).c_str(), static_cast<unsigned long long>(b.file_bytes),
                 bytes_per_vector(r), static_cast<unsigned long long>(b.write_calls));
    std::fprintf(out,
                 "memory: RSS after data and ground truth %s, peak after build %s, peak %s, search processes peak %s\n",
                 human_bytes(static_cast<double>(r.rss_after_data)).c_str(),
                 human_bytes(static_cast<double>(r.peak_rss_after_build)).c_str(),
                 human_bytes(static_cast<double>(r.peak_rss)).c_str(),
                 human_bytes(static_cast<double>(r.children_peak_rss)).c_str());
}

// A tiny JSON emitter: enough for flat objects, arrays and numbers.
class Json {
public:
    // The stream is held by reference and must outlive the emitter. first_ and after_key_ together
    // decide whether the next item needs a comma.
    explicit Json(std::ostream& os) : os_(os) {}
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Setting after_key_ makes the value or bracket that follows skip the comma, since the key has
    // already paid for it.
    void key(const std::string& k) {
        comma();
        string(k);
        os_ << ':';
        after_key_ = true;
    }
    void value(const std::string& s) {
        comma();
        string(s);
    }
    // Without this overload a string literal would convert to bool, a standard conversion
    // preferred over the user-defined one to std::string, and print as true.
    void value(const char* s) { value(std::string(s)); }
    // JSON has no NaN or infinity, so non-finite values become null; from_json turns null back
    // into NaN. Ten significant digits are kept.
    void value(double v) {
        comma();
        if (std::isfinite(v)) {
            std::ostringstream t;
            t.precision(10);
            t << v;
            os_ << t.str();
        } else {
            os_ << "null";
        }
    }
    // Integers get their own overloads so they print exactly rather than through a double.
    void value(uint64_t v) {
        comma();
        os_ << v;
    }
    void value(int64_t v) {
        comma();
        os_ << v;
    }
    void value(unsigned v) { value(static_cast<uint64_t>(v)); }
    void null() {
        comma();
        os_ << "null";
    }
    void value(bool v) {
        comma();
        os_ << (v ? "true" : "false");
    }
    // Overload resolution on T picks the value call, so a field's C++ type alone decides its JSON
    // form.
    template <class T>
    void field(const std::string& k, const T& v) {
        key(k);
        value(v);
    }

private:
    // The bracket is itself an element, so it takes a comma when a sibling precedes it; first_
    // then spares the first member inside.
    void open(char c) {
        comma();
        os_ << c;
        first_ = true;
    }
    // After a close the container counts as a finished element, so the next sibling gets a comma.
    void close(char c) {
        os_ << c;
        first_ = false;
    }
    // Writes the separator before an item: none right after a key, none for the first item of a
    // container, a comma otherwise.
    void comma() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_) os_ << ',';
        first_ = false;
    }
    void string(const std::string& s) {
        os_ << '"';
        for (unsigned char c : s) {
            switch (c) {
                case '"': os_ << "\\\""; break;
                case '\\': os_ << "\\\\"; break;
                case '\n': os_ << "\\n"; break;
                case '\t': os_ << "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        os_ << buf;
                    } else {
                        os_ << c;
                    }
            }
        }
        os_ << '"';
    }
    std::ostream& os_;
    bool first_ = true;
    bool after_key_ = false;
};

// The fields of a row in the JSON file, in their written order: fn(name,
// field) for each. One list serves the writer and the reader.
template <class Row, class Fn>
void for_each_json_field(Row& r, Fn&& fn) {
    // Row is const for the writer and mutable for the reader; each field's type selects the
    // matching Json::value and from_json overloads, so both directions stay in step.
    fn("index", r.index);
    fn("mode", r.mode);
    fn("latency_us", r.latency_us);
    fn("threads", r.threads);
    fn("width_type", r.width_type);
    fn("width", r.width);
    fn("recall_at_1", r.recall1);
    fn("recall_at_10", r.recall10);
    fn("recall_at_100", r.recall100);
    fn("single_qps", r.single_qps);
    fn("single_queries", r.single_queries);
    fn("batch_qps", r.batch_qps);
    fn("batch_queries", r.batch_queries);
    fn("recall_queries", r.recall_queries);
    fn("single_read_calls_per_query", r.single_calls_per_query);
    fn("single_read_ranges_per_query", r.single_ranges_per_query);
    fn("single_read_bytes_per_query", r.single_bytes_per_query);
    fn("batch_read_calls_per_query", r.batch_calls_per_query);
    fn("batch_read_bytes_per_query", r.batch_bytes_per_query);
    fn("single_batch_mismatches", r.single_batch_mismatches);
    fn("open_ms", r.open_ms);
    fn("reader_rss_bytes", r.reader_rss_bytes);
    fn("single_p50_us", r.single_p50_us);
    fn("single_p99_us", r.single_p99_us);
    fn("read_profile", r.read_profile);
    fn("latency_hint_ns", r.latency_hint_ns);
    fn("beam_width", r.beam_width);
    fn("window_bytes", r.window_bytes);
}

// A JSON value back into a row's field; null stands for a double that was
// not a number (recall above top_k).
void from_json(const JsonValue& v, std::string& out) { out = v.string(); }
// Null comes back as a quiet NaN, the inverse of value(double) writing non-finite numbers as null.
void from_json(const JsonValue& v, double& out) {
    out = v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.number();
}
template <class Int>
void from_json(const JsonValue& v, Int& out) {
    // JSON numbers arrive as doubles. The test rejects NaN and negatives through !(x >= 0),
    // fractions, and anything above the target type's maximum: -1, 3.5 or 70000 for a 16-bit field
    // all throw.
    const double x = v.number();
    if (!(x >= 0) || x != std::floor(x) || x > static_cast<double>(std::numeric_limits<Int>::max()))
        throw std::runtime_error("JSON: expected a non-negative integer");
    out = static_cast<Int>(x);
}

// What the host told the readers about its read latency.
std::string latency_hint_text(uint64_t hint_ns) {
    // The hint is held in nanoseconds and shown in microseconds: 250000 gives "read latency hint
    // 250 us".
    if (hint_ns == 0) return "no read latency hint";
    return fmt("read latency hint %.0f us", static_cast<double>(hint_ns) / 1000.0);
}

// The same with the DiskANN read profile that followed from it.
std::string latency_hint_note(const SearchRow& row) {
    // A read profile of "-" marks a reader without one, so only the hint is reported.
    std::string note = latency_hint_text(row.latency_hint_ns);
    if (row.read_profile == "-") return note;
    if (row.latency_hint_ns == 0) return note + ": each DiskANN reader times its first read to choose its read profile";
    return note + " (DiskANN read profile " + row.read_profile + ")";
}

// The footnote under the short table: what each column means, measured how,
// and why a batch trails single queries where it does.
void print_summary_notes(const RunResult& r, const std::vector<const SearchRow*>& shown, const std::string& mode,
                         uint64_t lat, unsigned threads, std::FILE* out) {
    // An empty mode means no index row was shown, and the header then names only the thread count.
    std::fprintf(out, "\nColumns (%u threads", threads);
    if (!mode.empty()) {
        std::fprintf(out, "; the index is read %s", mode == "file" ? "from its file with pread(2)" : "from memory");
        if (lat) std::fprintf(out, ", %llu us injected per read call", static_cast<unsigned long long>(lat));
        if (!shown.empty()) std::fprintf(out, ";\n%s", latency_hint_note(*shown.front()).c_str());
    }
    std::fprintf(out, "):\n");
    // The explanation of the hint appears only when the first shown row carried one.
    if (!shown.empty() && shown.front()->latency_hint_ns != 0) {
        std::fprintf(
            out, "  The hint is what the host tells each reader to expect per read call: %s\n",
            lat ? "the injected latency; it picks a DiskANN reader's read profile."
                : "no read waits for it (none is\n  injected); it only picks a DiskANN reader's read profile.");
    }
    // Records which width kinds occur among the shown rows, so only their explanations are
    // printed.
    bool nprobe = false, automatic = false, l_search = false;
    for (const SearchRow* x : shown) {
        nprobe |= x->width_type == "nprobe";
        automatic |= x->width_type == "auto";
        l_search |= x->width_type == "l_search";
    }
    // The first line of the width explanation carries the column name.
    const char* width_column = "  width           ";
    // The first call prints the column name, every later one blank padding of the same width, so
    // continuation lines align under it.
    auto width_line = [&](const std::string& text) {
        std::fprintf(out, "%s  %s\n", width_column, text.c_str());
        width_column = "                  ";
    };
    // The exact line appears only when a baseline row exists at this thread count.
    if (exact_row(r.rows, threads))
        width_line("exact: brute force in this program, the reference for recall and speed");
    if (nprobe) {
        width_line("nprobe=N: each query scans the N of the index's " + std::to_string(r.build.nlist) +
                   " lists nearest to it");
    }
    if (automatic) width_line("auto: the library picks nprobe and widens it until every query has its top_k");
    if (l_search) width_line("l_search=N: the graph search keeps N candidates");
    // The %zu here is the run's query count, which the text claims recall covers.
    std::fprintf(
        out,
        "  recall@10         share of each query's 10 true nearest neighbours found among its first 10 results\n"
        "                    (a result as near as the 10th true neighbour counts too), over all %zu queries\n",
        r.nq);
    std::fprintf(
        out, "  QPS single        queries per second, one query per call, %u host threads each with its own reader\n",
        threads);
    std::fprintf(
        out,
        "  QPS batch         queries per second, batch calls of %zu queries on one reader, run by the library's\n"
        "                    pool of %u threads\n",
        r.cfg.batch_size, threads);
    // Both %g take the same time budget: single queries stop at it, while a batch that starts
    // before it runs to its end.
    std::fprintf(out,
                 "  x exact (single)  QPS single over the exact search's QPS single at the same thread count\n"
                 "  Single queries run for at most %g s, batches until the one that crosses %g s ends; other work\n"
                 "  on the machine shows in every QPS figure.\n",
                 r.cfg.time_budget_s, r.cfg.time_budget_s);
    // A non-empty baseline_from means the exact rows were read from that file rather than measured
    // in this run.
    if (!r.baseline_from.empty() && exact_row(r.rows, threads)) {
        std::fprintf(out, "  Exact figures measured once, by the run that wrote %s.\n", r.baseline_from.c_str());
    }
    if (r.cfg.warmup_s > 0) {
        std::fprintf(out, "  Warm readers: %g s of untimed single queries, then of batches, before each width.\n",
                     r.cfg.warmup_s);
    } else {
        std::fprintf(
            out,
            "  Cold readers (no --warmup): each reader's first queries fill its caches and buffers; a cold\n"
            "  DiskANN query can cost several times a warm one, so these QPS are below a long-running host's.\n");
    }
    // Only a gap beyond the run-to-run noise of QPS, and only where the batch
    // reader fetched its lists from the host: the explanation below is about
    // those reads, and says nothing of a reader that serves its own cache.
    std::string slower;
    // Collects nprobe widths whose batch QPS is under 90% of single QPS and whose batch made read
    // calls: with single at 10000, batch at 8500 is listed and 9500 is not.
    for (const SearchRow* x : shown) {
        if (x->width_type == "nprobe" && x->batch_qps > 0 && x->batch_qps < 0.9 * x->single_qps &&
            x->batch_calls_per_query > 0) {
            slower += (slower.empty() ? "" : ", ") + std::to_string(x->width);
        }
    }
    // Printed only with more than one thread, since the text contrasts parallel single-query
    // readers with one batch reader.
    if (!slower.empty() && threads > 1) {
        std::fprintf(
            out,
            "Batch below single at nprobe %s: a batch on one reader gets its lists from the host one read call\n"
            "at a time, in windows of up to 64 MiB that no processor cache holds, while %u single-query readers\n"
            "read in parallel and scan what they have just read while it is still cached. Batches pay off where\n"
            "each list read serves many queries: wider nprobe, or fewer threads.\n",
            slower.c_str(), threads);
    }
}

}  // namespace

// Divides by 1024 until below it or at TiB; bytes print without decimals, larger units with one.
// 1023 gives "1023 B", 1536 gives "1.5 KiB", and anything past TiB stays in TiB.
std::string human_bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// Prints the run header, build figures, an exact table per thread count, then one table per (mode,
// latency) section with a column pair per thread count, and the warnings last.
void print_full(const RunResult& r, std::FILE* out) {
    std::fprintf(out,
                 "\n== %s | %s: %zu base, %zu queries, dim %zu, metric %s | top_k %zu | %u cores, pool %u threads\n",
                 r.label.c_str(), r.dataset.c_str(), r.nb, r.nq, r.dim, metric_name(r.metric), r.cfg.top_k, r.cores,
                 r.pool_threads);
    print_build(r, out);
    const auto exact_threads = thread_counts(r.rows, true);
    if (!exact_threads.empty()) {
        std::fprintf(
            out,
            "\nexact search (harness brute force: dot products with every base vector, double-precision re-rank)\n");
        if (!r.baseline_from.empty())
            std::fprintf(out, "measured once, by the run that wrote %s\n", r.baseline_from.c_str());
        std::fprintf(out, "%8s %12s %12s %9s\n", "threads", "single QPS", "batch QPS", "recall@10");
        for (unsigned t : exact_threads) {
            // Never null: every count in exact_threads came from an exact row of the same list.
            const SearchRow* e = exact_row(r.rows, t);
            std::fprintf(out, "%8u %12s %12s %9s\n", t, fmt_qps(e->single_qps).c_str(), fmt_qps(e->batch_qps).c_str(),
                         fmt("%.4f", e->recall10).c_str());
        }
    }
    const auto threads = thread_counts(r.rows, false);
    if (threads.empty()) return;
    // Speedups compare at the largest index thread count; bf is null when no baseline ran at that
    // count, and speedup then prints "-".
    const unsigned tmax = threads.back();
    const SearchRow* bf = exact_row(r.rows, tmax);
    for (const auto& [mode, lat] : groups(r.rows)) {
        const auto widths = widths_of(r.rows, mode, lat);
        // widths is never empty, as each section comes from at least one row. first is null when
        // the first width has no row at tmax, and open time then prints as 0.
        const SearchRow* first = find_row(r.rows, mode, lat, tmax, widths.front());
        std::fprintf(out, "\n%s | %s mode, injected read latency %llu us | open+optimize %.1f ms", r.label.c_str(),
                     mode.c_str(), static_cast<unsigned long long>(lat), first ? first->open_ms : 0.0);
        if (first) std::fprintf(out, " | %s", latency_hint_text(first->latency_hint_ns).c_str());
        if (first && first->read_profile != "-") {
            std::fprintf(out, " | read profile %s, beam width %llu, window %llu bytes", first->read_profile.c_str(),
                         static_cast<unsigned long long>(first->beam_width),
                         static_cast<unsigned long long>(first->window_bytes));
        }
        std::fprintf(out, "\n");
        // The header grows by one single/batch column pair per thread count, matching the loop
        // over threads in each data line.
        std::string head = "  width    R@1    R@10   R@100 |";
        for (unsigned t : threads) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " %9s %9s |", (std::to_string(t) + "t single").c_str(),
                          (std::to_string(t) + "t batch").c_str());
            head += buf;
        }
        head += "  x exact | calls/q ranges/q   KiB/q | p50 us  p99 us";
        std::fprintf(out, "%s\n", head.c_str());
        for (uint64_t w : widths) {
            // Recall and the per-query read figures come from the row at the largest thread count,
            // else from the one at the smallest.
            const SearchRow* ref = find_row(r.rows, mode, lat, tmax, w);
            if (!ref) ref = find_row(r.rows, mode, lat, threads.front(), w);
            std::fprintf(out, "%7s %6s %7s %7s |", width_label(*ref).c_str(), fmt("%.4f", ref->recall1).c_str(),
                         fmt("%.4f", ref->recall10).c_str(), fmt("%.4f", ref->recall100).c_str());
            for (unsigned t : threads) {
                const SearchRow* x = find_row(r.rows, mode, lat, t, w);
                std::fprintf(out, " %9s %9s |", x ? fmt_qps(x->single_qps).c_str() : "-",
                             x ? fmt_qps(x->batch_qps).c_str() : "-");
            }
            // Speedup is taken at the largest thread count only, against bf at that same count.
            const SearchRow* top = find_row(r.rows, mode, lat, tmax, w);
            std::fprintf(out, " %8s | %7.2f %8.2f %7.1f | %6.0f %7.0f%s\n", speedup(top, bf).c_str(),
                         ref->single_calls_per_query, ref->single_ranges_per_query,
                         ref->single_bytes_per_query / 1024.0, ref->single_p50_us, ref->single_p99_us,
                         ref->single_batch_mismatches ? "  (single != batch on some queries)" : "");
        }
    }
    for (const auto& w : r.warnings) std::fprintf(out, "warning: %s\n", w.c_str());
}

// Shows only the first (mode, latency) section at the largest thread count, as one short table
// plus explanatory notes.
void print_summary(const RunResult& r, std::FILE* out) {
    const auto threads = thread_counts(r.rows, false);
    const auto g = groups(r.rows);
    std::fprintf(out, "\n%s on %s (%zu x %zu, %zu queries, %s)\n", r.label.c_str(), r.dataset.c_str(), r.nb, r.dim,
                 r.nq, metric_name(r.metric));
    std::fprintf(out, "every search asks for top_k %zu results; recall@10 scores the first 10 of them\n", r.cfg.top_k);
    unsigned tmax = threads.empty() ? 0 : threads.back();
    const auto exact_threads = thread_counts(r.rows, true);
    // With no index rows, the largest exact thread count stands in, so the baseline line still
    // prints.
    if (tmax == 0 && !exact_threads.empty()) tmax = exact_threads.back();
    const SearchRow* bf = exact_row(r.rows, tmax);
    std::fprintf(out, "%-14s %10s %14s %14s %16s\n", "width", "recall@10", "QPS single", "QPS batch",
                 "x exact (single)");
    if (bf) {
        std::fprintf(out, "%-14s %10s %14s %14s %16s\n", "exact", fmt("%.4f", bf->recall10).c_str(),
                     fmt_qps(bf->single_qps).c_str(), fmt_qps(bf->batch_qps).c_str(), "1.0");
    }
    // The rows printed here are handed to the notes, which explain only what the table shows.
    std::vector<const SearchRow*> shown;
    std::string mode;
    uint64_t lat = 0;
    if (!g.empty()) {
        std::tie(mode, lat) = g.front();
        for (uint64_t w : widths_of(r.rows, mode, lat)) {
            const SearchRow* x = find_row(r.rows, mode, lat, tmax, w);
            if (!x) continue;
            shown.push_back(x);
            std::string label = x->width_type + "=" + width_label(*x);
            std::fprintf(out, "%-14s %10s %14s %14s %16s\n", label.c_str(), fmt("%.4f", x->recall10).c_str(),
                         fmt_qps(x->single_qps).c_str(), fmt_qps(x->batch_qps).c_str(), speedup(x, bf).c_str());
        }
    }
    if (r.build.present) {
        // A DiskANN index has no lists, and its writer builds the graph.
        const bool graph = r.build.index_type == kDiskAnnIndexType;
        // The file figure and nlist are omitted for DiskANN, whose write step also builds the
        // graph; the write time shown is the file write's when one was timed, else the memory
        // write's.
        std::fprintf(out, "index file %s (%.1f bytes/vector)",
                     human_bytes(static_cast<double>(r.build.file_bytes)).c_str(), bytes_per_vector(r));
        if (!graph) std::fprintf(out, ", nlist %llu", static_cast<unsigned long long>(r.build.nlist));
        std::fprintf(out, "; build %.2f s (train %.2f, add %.2f, %s %.3f)\n", r.build.total_s(), r.build.train_s,
                     r.build.add_s, graph ? "graph and write" : "write",
                     r.build.write_file_s >= 0 ? r.build.write_file_s : r.build.write_memory_s);
    }
    print_summary_notes(r, shown, mode, lat, tmax, out);
    for (const auto& w : r.warnings) std::fprintf(out, "warning: %s\n", w.c_str());
}

// Truncates any earlier file. Keys appear in a fixed order, and every row's fields come from
// for_each_json_field.
void write_json(const RunResult& r, const std::string& path) {
    std::ofstream os(path, std::ios::trunc);
    if (!os) throw std::runtime_error(path + ": cannot create");
    Json j(os);
    j.begin_object();
    j.field("tool", "ann_bench");
    j.field("command", r.command);
    j.field("label", r.label);
    j.key("dataset");
    j.begin_object();
    j.field("name", r.dataset);
    j.field("nb", static_cast<uint64_t>(r.nb));
    j.field("nq", static_cast<uint64_t>(r.nq));
    j.field("dim", static_cast<uint64_t>(r.dim));
    j.field("metric", metric_name(r.metric));
    // Sixteen hex digits plus the terminator fit in 20 bytes; exact_rows_from_json formats its own
    // hash the same way to compare.
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(r.content_hash));
    j.field("content_hash", hash);
    j.end_object();
    j.key("machine");
    j.begin_object();
    j.field("cpu", r.cpu);
    j.field("cores", r.cores);
    j.field("pool_threads", r.pool_threads);
    j.end_object();
    j.key("options");
    j.begin_object();
    for (const auto& [k, v] : r.options) j.field(k, v);
    j.end_object();
    j.field("top_k", static_cast<uint64_t>(r.cfg.top_k));
    j.field("time_budget_s", r.cfg.time_budget_s);
    j.field("repeat", r.cfg.repeat);
    j.field("warmup_s", r.cfg.warmup_s);
    j.field("batch_size", static_cast<uint64_t>(r.cfg.batch_size));
    j.key("ground_truth");
    j.begin_object();
    j.field("path", r.gt_path);
    j.field("from_cache", r.gt_from_cache);
    j.field("seconds", r.gt_seconds);
    j.end_object();
    j.field("data_seconds", r.data_seconds);
    j.key("build");
    if (r.build.present) {
        const BuildInfo& b = r.build;
        j.begin_object();
        j.field("train_s", b.train_s);
        j.field("add_s", b.add_s);
        j.field("write_file_s", b.write_file_s);
        j.field("write_memory_s", b.write_memory_s);
        j.field("total_s", b.total_s());
        j.field("file_bytes", b.file_bytes);
        j.field("bytes_per_vector", bytes_per_vector(r));
        j.field("write_calls", b.write_calls);
        j.field("file_and_memory_identical", b.file_and_memory_identical);
        j.field("index_type", static_cast<uint64_t>(b.index_type));
        j.field("nlist", b.nlist);
        j.field("vector_count", b.vector_count);
        j.end_object();
    } else {
        // A missing build is written as null rather than as an object of zeros.
        j.null();
    }
    j.key("memory");
    j.begin_object();
    j.field("rss_after_data_bytes", r.rss_after_data);
    j.field("peak_rss_after_build_bytes", r.peak_rss_after_build);
    j.field("peak_rss_bytes", r.peak_rss);
    j.field("children_peak_rss_bytes", r.children_peak_rss);
    j.end_object();
    j.field("baseline_from", r.baseline_from);
    j.key("rows");
    j.begin_array();
    for (const auto& row : r.rows) {
        j.begin_object();
        // A generic lambda, so each field reaches the Json::field overload of its own type.
        for_each_json_field(row, [&](const char* key, const auto& v) { j.field(key, v); });
        j.end_object();
    }
    j.end_array();
    j.key("warnings");
    j.begin_array();
    for (const auto& w : r.warnings) j.value(w);
    j.end_array();
    j.end_object();
    os << '\n';
    // Stream errors persist in its state, so this one check after the last write catches a failure
    // at any earlier step.
    if (!os) throw std::runtime_error(path + ": write failed");
}

// Returns only the exact rows of an earlier result file, after checking that it measured the same
// data under the same top_k.
std::vector<SearchRow> exact_rows_from_json(const std::string& path, const RunResult& r) {
    const JsonValue doc = read_json_file(path);
    std::vector<SearchRow> rows;
    try {
        // Any JSON that is not an object whose "tool" is "ann_bench" is refused before other
        // fields are read.
        if (doc.kind() != JsonValue::Kind::Object || !doc.find("tool") || doc.at("tool").string() != "ann_bench")
            throw std::runtime_error("not an ann_bench result");
        const JsonValue& ds = doc.at("dataset");
        char hash[20];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(r.content_hash));
        uint64_t nb = 0, nq = 0, dim = 0, top_k = 0;
        from_json(ds.at("nb"), nb);
        from_json(ds.at("nq"), nq);
        from_json(ds.at("dim"), dim);
        from_json(doc.at("top_k"), top_k);
        // Both sides are rendered as one line of text and compared as strings, so any difference
        // in name, sizes, metric, content hash or top_k rejects the file, and the message shows
        // both lines.
        const std::string theirs = ds.at("name").string() + " " + std::to_string(nb) + " x " + std::to_string(dim) +
                                   ", " + std::to_string(nq) + " queries, " + ds.at("metric").string() + ", content " +
                                   ds.at("content_hash").string() + ", top_k " + std::to_string(top_k);
        const std::string ours = r.dataset + " " + std::to_string(r.nb) + " x " + std::to_string(r.dim) + ", " +
                                 std::to_string(r.nq) + " queries, " + metric_name(r.metric) + ", content " + hash +
                                 ", top_k " + std::to_string(r.cfg.top_k);
        if (theirs != ours) throw std::runtime_error("measured on " + theirs + ", this run searches " + ours);
        // Index rows of the other run are skipped; only its baseline rows are reused.
        for (const JsonValue& v : doc.at("rows").array()) {
            if (v.at("index").string() != "exact") continue;
            SearchRow row;
            // Each listed key is read into the field of the same name, with NaN for null doubles
            // and range checks for integers.
            for_each_json_field(row, [&](const char* key, auto& field) { from_json(v.at(key), field); });
            rows.push_back(row);
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    return rows;
}

}  // namespace tavren::ann
