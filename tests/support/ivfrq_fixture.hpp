// IVF-RQ files for reader and search tests: a trained index over clustered
// random rows written to memory, readers opened over a counting source, and
// an exhaustive reference that scores every row with the reader's own
// estimate formula.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/row_id_filter.hpp"
#include "base/search_result.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/rq/reader.hpp"
#include "memory_source.hpp"

namespace tavren::testing {

struct RqFixture {
    std::vector<float> rows;  // n x d, as added
    std::vector<int64_t> ids;
    std::vector<uint8_t> file;
};

// Rows around five centres (sq_rows), sparse unordered IDs, exact coarse
// assignment, `bits`-bit codes.
RqFixture make_rq_fixture(size_t n, size_t d, size_t nlist, uint32_t metric, size_t bits, uint32_t seed);
// The same over given rows (n x d, n = ids.size()).
RqFixture make_rq_fixture_of(std::vector<float> rows, std::vector<int64_t> ids, size_t d, size_t nlist, uint32_t metric,
                             size_t bits);

ivf::rq::IVFRQIndexReader open_rq_reader(const std::vector<uint8_t>& file, MemorySource::Options options = {},
                                         MemorySource::Observer* observer = nullptr,
                                         uint64_t memory_budget = uint64_t{1} << 32);

// The list of a one-list file, read as a search reads it (the view stays
// valid: nothing else is read), and a query prepared for it with both kinds
// of tables and the list's terms.
struct RqOneList {
    RqFixture fixture;
    ivf::rq::IVFRQIndexReader reader;
    ivf::lists::ListView list;
    uint32_t metric = 0;
    quant::rabitq::RQQueryContext ctx;
    float q_term = 0.0f;
    float q_norm = 0.0f;

    RqOneList(size_t n, size_t d, uint32_t metric, size_t bits, uint32_t seed);
    // Normalises (cosine), rotates and prepares `query`, and sets the terms.
    void prepare(std::vector<float> query);
};

// The estimate of row j of a list with every plane read exactly (the 1-bit
// formula when bits = 1), for a query context and the list's q_term (the
// residual form), or its terms in either form.
float rq_row_estimate(const ivf::lists::ListView& list, size_t j, const quant::rabitq::RaBitQuantizer& quantizer,
                      const quant::rabitq::RQQueryContext& ctx, float q_term);
float rq_row_estimate(const ivf::lists::ListView& list, size_t j, const quant::rabitq::RaBitQuantizer& quantizer,
                      const quant::rabitq::RQQueryContext& ctx, const quant::rabitq::RQQueryTerms& terms);

// Every row of every list scored with rq_row_estimate and the terms a search
// takes (quant::rabitq::pair_terms), ascending in total order then by row ID,
// the first k (padded).
SearchResult rq_exhaustive(const std::vector<uint8_t>& file, std::span<const float> query, size_t k,
                           const base::row_id_filter::RowIdFilter* filter);

}  // namespace tavren::testing
