// The timed form of the IVF-PQ batch search: the same search with the
// reader's host reads measured and its phases timed, then the timing line
// logged. Apart from the search's own path so that the diagnostics, which
// are off unless their environment variable exists, stay out of it.
#include <algorithm>

#include "base/io.hpp"
#include "base/logging.hpp"
#include "base/metric.hpp"
#include "base/search_result.hpp"
#include "ivf/pq/batch_log.hpp"
#include "ivf/pq/reader.hpp"

namespace tavren::ivf::pq {
namespace {

double ms(BatchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The host input, borrowed for the measured reads of one call.
struct BorrowedRead final : base::io::SeekRead {
    const base::io::SeekRead* inner;
    explicit BorrowedRead(const base::io::SeekRead& r) : inner(&r) {}
    void pread(std::span<base::io::ReadRequest> requests) const override { inner->pread(requests); }
    base::io::ReadCapabilities capabilities() const override { return inner->capabilities(); }
};

// queries_below_k and min_hits_per_query of a padded result.
void count_hits(const SearchResult& out, size_t nq, size_t k, BatchTiming& t) {
    t.min_hits_per_query = k;
    for (size_t i = 0; i < nq; ++i) {
        uint64_t hits = 0;
        for (size_t j = 0; j < k; ++j) hits += out.ids[i * k + j] != -1 || out.distances[i * k + j] != kF32Max;
        if (hits < k) ++t.queries_below_k;
        t.min_hits_per_query = std::min<uint64_t>(t.min_hits_per_query, hits);
    }
}

}  // namespace

SearchResult IVFPQIndexReader::search_batch_timed(const PqScanner& scanner, std::span<const float> q, size_t nq,
                                                  size_t k, size_t probe_start, size_t probe_end,
                                                  std::span<const int64_t> seed_ids,
                                                  std::span<const float> seed_distances,
                                                  const base::row_id_filter::RowIdFilter* filter, BatchTiming& t,
                                                  BatchClock::time_point load_start, BatchClock::time_point load_end) {
    base::io::MeasuredSeekRead<BorrowedRead> measured(BorrowedRead{*input_});
    measured.begin_measurement();
    search::WalkTimes walk;
    const search::ReaderView v = view(kMetricL2);
    // The reader's own view with the measured input and the phase clocks:
    // every other field (the coded centroids of probe selection among them)
    // as an untimed search has it, so the line times the path that runs.
    const search::ReaderView measured_view{v.lists, measured, v.scratch, v.centroids, v.d,
                                           v.nlist, v.metric, v.visit,   &walk,       v.coded};
    SearchResult out;
    try {
        out = search::search_batch(measured_view, scanner, q, nq, k, probe_start, probe_end, seed_ids, seed_distances,
                                   filter);
    } catch (...) {
        (void)measured.take_measurement();
        throw;
    }
    const base::io::ReadMeasurement reads = measured.take_measurement();
    const BatchClock::time_point t2 = BatchClock::now();
    t.read_calls = reads.read_calls;
    t.requested_bytes = reads.read_bytes;
    count_hits(out, nq, k, t);
    const BatchClock::time_point t3 = BatchClock::now();
    t.load_ms = ms(load_end - load_start);
    t.coarse_ms = ms(walk.coarse);
    t.prepare_ms += ms(walk.plan);  // plus the scanner's per-group and per-stream share
    t.io_read_ms = ms(reads.read_time);
    t.decode_ms = std::max(0.0, t.decode_ms - t.io_read_ms);  // the reads inside the groups and streams
    t.finalize_ms = ms(walk.finalize) + ms(t3 - t2);
    t.total_ms = ms(t3 - load_start);
    base::logging::emit_log(3, timing_line(t, nq, probe_end - probe_start, pq_.nbits(), k, filter != nullptr));
    return out;
}

}  // namespace tavren::ivf::pq
