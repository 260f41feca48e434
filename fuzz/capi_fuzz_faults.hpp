// Mutants of capi_fuzz: built with -DCAPI_FUZZ_MUTANT, the target's calls of
// the plain single search, the plain and v2 batch searches and the filtered
// single search go through these wrappers, which corrupt a successful result
// the way fault N says, N being the environment's CAPI_FUZZ_FAULT (0 or
// unset: none). Each fault is one a wrong library could make and one check of
// the target must catch on the committed corpus (scripts/capi-fuzz-mutants
// builds the mutant once, runs it with every fault and expects each run to
// crash there):
//
//   1 single_repeats_first  the plain search's second pair repeats its first
//   2 batch_repeats_first   the same in every query of the plain batch
//   3 single_inf_last       the last pair of a full plain search gets +inf
//   4 batch_inf_last        the same in every query of the plain batch
//   5 single_drops_nearest  the plain search leaves out its nearest row, the
//                           rest move up and a pad is added at the end
//   6 batch_drops_nearest   the same in every query of the plain batch
//   7 filter_ignored        the filtered search returns the unfiltered result
//   8 drops_last            the plain search and batches pad the last place
//                           of a full result
//   9 batch_swaps_queries   the plain batch gives query 0 query 1's result
//                           and the reverse
//  10 skips_kth             the plain search and batches return the (k+1)-th
//                           row in place of the k-th
//  11 distances_scaled      the plain search and batches scale every distance
//                           by 1 + 2^-10 (order kept)
//  12 filter_undecodable    the filtered search takes bytes the filter
//                           decoder cannot read as no filter
//  13 ties_reversed         the plain search and batches order equal distances
//                           by descending row ID
//  14 ids_reversed          the plain search and batches give the real pairs'
//                           row IDs in reverse order, distances kept
//  15 distances_times_1001  on an IVF-SQ, IVF-PQ or DiskANN file, the plain
//                           search and batches multiply every distance by
//                           1.001 (order kept)
//  16 l2_minus_half         the same on such a file under l2, every distance
//                           minus 0.5
//  17 sq_nearest_id_swapped on an IVF-SQ file, the plain search and batches
//                           give the nearest place the (k+1)-th row's ID,
//                           its distance kept
//
// Faults 15 and 16 touch one family only when CAPI_FUZZ_FAULT_TYPE names it
// (ivf_sq, ivf_pq or diskann): the script runs them once per family, so that
// each family's check is seen to stop them, not only the first one met.
//
// "The plain search and batches": the plain single search and the plain and
// v2 batches alike, since the target compares a v2 batch's queries with plain
// single searches, and a fault put into one side only would be caught there
// rather than by the check it is meant to prove.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "capi_fuzz_file.hpp"
#include "capi_fuzz_filter.hpp"
#include "tavren_dadiza.h"

namespace tavren::fuzz_capi::api {

// Read once, before the first search: one build serves every fault.
inline const int kFault = [] {
    const char* n = std::getenv("CAPI_FUZZ_FAULT");
    return n != nullptr ? std::atoi(n) : 0;
}();

// The family faults 15 and 16 are limited to, or null (unset or empty) for
// all three.
inline const char* const kFaultType = [] {
    const char* t = std::getenv("CAPI_FUZZ_FAULT_TYPE");
    return t != nullptr && *t != '\0' ? t : nullptr;
}();

namespace fault_detail {

// Whether fault `f` touches the file `reader` opened: faults 15 to 17 only
// the families (and metric) they name.
inline bool touches(TavrenDadizaReaderHandle* reader, int f) {
    if (f < 15) return true;
    FfiIndexMetadata meta;
    if (tavren_dadiza_reader_metadata(reader, &meta) != 0) return false;
    const uint32_t t = meta.index_type;
    if (f == 17) return t == kIvfSq;
    const char* name = t == kIvfSq ? "ivf_sq" : t == kIvfPq ? "ivf_pq" : t == kDiskAnn ? "diskann" : nullptr;
    if (name == nullptr || (f == 16 && meta.metric != 0)) return false;
    return kFaultType == nullptr || std::strcmp(kFaultType, name) == 0;
}

inline bool pad(int64_t id, float distance) { return id == -1 && distance == 3.4028234663852886e38f; }

// The real pairs at the front of one query's k places.
inline size_t real_pairs(const int64_t* ids, const float* distances, size_t k) {
    size_t n = 0;
    while (n < k && !pad(ids[n], distances[n])) ++n;
    return n;
}

// Fault `f` applied to one query's k pairs.
inline void corrupt(int f, int64_t* ids, float* distances, size_t k) {
    const size_t n = real_pairs(ids, distances, k);
    switch (f) {
        case 1:
        case 2:
            if (n >= 2) {
                ids[1] = ids[0];
                distances[1] = distances[0];
            }
            break;
        case 3:
        case 4:
            if (n == k && k > 0) distances[k - 1] = INFINITY;
            break;
        case 5:
        case 6:
            if (n > 0) {
                for (size_t j = 1; j < k; ++j) {
                    ids[j - 1] = ids[j];
                    distances[j - 1] = distances[j];
                }
                ids[k - 1] = -1;
                distances[k - 1] = 3.4028234663852886e38f;
            }
            break;
        case 8:
            if (n == k && k > 0) {
                ids[k - 1] = -1;
                distances[k - 1] = 3.4028234663852886e38f;
            }
            break;
        case 11:
            for (size_t j = 0; j < n; ++j) distances[j] *= 1.0f + 0x1p-10f;
            break;
        case 13:
            for (size_t j = 1; j < n; ++j) {
                if (distances[j - 1] == distances[j] && ids[j - 1] < ids[j]) std::swap(ids[j - 1], ids[j]);
            }
            break;
        case 14:
            for (size_t j = 0; j < n / 2; ++j) std::swap(ids[j], ids[n - 1 - j]);
            break;
        case 15:
            for (size_t j = 0; j < n; ++j) distances[j] *= 1.001f;
            break;
        case 16:
            for (size_t j = 0; j < n; ++j) distances[j] -= 0.5f;
            break;
        default: break;
    }
}

// The (k+1)-th row of each of nq queries, from the same search asked for
// k + 1 rows: fault 10 puts it, ID and distance, in the k-th place; fault 17
// puts its ID in the first place, whose distance it keeps.
template <class Call>
void take_next(int f, Call&& call, size_t nq, size_t k, int64_t* ids, float* distances) {
    if (k == 0) return;
    std::vector<int64_t> more_ids(nq * (k + 1));
    std::vector<float> more_distances(nq * (k + 1));
    if (call(k + 1, more_ids.data(), more_distances.data(), nq * (k + 1)) != 0) return;
    for (size_t q = 0; q < nq; ++q) {
        const size_t from = q * (k + 1);
        if (pad(more_ids[from + k], more_distances[from + k])) continue;
        if (f == 17) {
            ids[q * k] = more_ids[from + k];
            continue;
        }
        ids[q * k + k - 1] = more_ids[from + k];
        distances[q * k + k - 1] = more_distances[from + k];
    }
}

}  // namespace fault_detail

inline int search(TavrenDadizaReaderHandle* reader, const float* query, FfiSearchParams params, int64_t* ids,
                  float* distances, size_t capacity) {
    const int rc = tavren_dadiza_reader_search(reader, query, params, ids, distances, capacity);
    if (rc != 0 || params.top_k == 0 || !fault_detail::touches(reader, kFault)) return rc;
    const size_t k = params.top_k;
    if (kFault == 10 || kFault == 17) {
        fault_detail::take_next(
            kFault,
            [&](uint64_t top_k, int64_t* i, float* d, size_t cap) {
                FfiSearchParams more = params;
                more.top_k = top_k;
                return tavren_dadiza_reader_search(reader, query, more, i, d, cap);
            },
            1, k, ids, distances);
    } else if (kFault != 2 && kFault != 4 && kFault != 6 && kFault != 9) {
        fault_detail::corrupt(kFault, ids, distances, k);
    }
    return rc;
}

inline int search_batch(TavrenDadizaReaderHandle* reader, const float* queries, size_t nq, FfiSearchParams params,
                        int64_t* ids, float* distances, size_t capacity) {
    const int rc = tavren_dadiza_reader_search_batch(reader, queries, nq, params, ids, distances, capacity);
    if (rc != 0 || params.top_k == 0 || !fault_detail::touches(reader, kFault)) return rc;
    const size_t k = params.top_k;
    if (kFault == 9) {
        if (nq >= 2) {
            for (size_t j = 0; j < k; ++j) {
                std::swap(ids[j], ids[k + j]);
                std::swap(distances[j], distances[k + j]);
            }
        }
    } else if (kFault == 10 || kFault == 17) {
        fault_detail::take_next(
            kFault,
            [&](uint64_t top_k, int64_t* i, float* d, size_t cap) {
                FfiSearchParams more = params;
                more.top_k = top_k;
                return tavren_dadiza_reader_search_batch(reader, queries, nq, more, i, d, cap);
            },
            nq, k, ids, distances);
    } else if (kFault != 1 && kFault != 3 && kFault != 5) {
        for (size_t q = 0; q < nq; ++q) fault_detail::corrupt(kFault, ids + q * k, distances + q * k, k);
    }
    return rc;
}

inline int search_batch_v2(TavrenDadizaReaderHandle* reader, const float* queries, size_t nq, FfiSearchParamsV2 params,
                           int64_t* ids, float* distances, size_t capacity) {
    const int rc = tavren_dadiza_reader_search_batch_v2(reader, queries, nq, params, ids, distances, capacity);
    if (rc != 0 || params.top_k == 0 || !fault_detail::touches(reader, kFault)) return rc;
    const size_t k = params.top_k;
    if (kFault == 10 || kFault == 17) {
        fault_detail::take_next(
            kFault,
            [&](uint64_t top_k, int64_t* i, float* d, size_t cap) {
                FfiSearchParamsV2 more = params;
                more.top_k = top_k;
                return tavren_dadiza_reader_search_batch_v2(reader, queries, nq, more, i, d, cap);
            },
            nq, k, ids, distances);
    } else if (kFault == 8 || kFault == 11 || kFault == 13 || kFault == 14 || kFault == 15 || kFault == 16) {
        for (size_t q = 0; q < nq; ++q) fault_detail::corrupt(kFault, ids + q * k, distances + q * k, k);
    }
    return rc;
}

inline int search_with_roaring_filter(TavrenDadizaReaderHandle* reader, const float* query, FfiSearchParams params,
                                      const uint8_t* filter, size_t filter_len, int64_t* ids, float* distances,
                                      size_t capacity) {
    if (kFault == 12 &&
        !DecodedFilter::decode(std::span<const uint8_t>(filter, filter != nullptr ? filter_len : 0)).ok()) {
        return tavren_dadiza_reader_search(reader, query, params, ids, distances, capacity);
    }
    const int rc = tavren_dadiza_reader_search_with_roaring_filter(reader, query, params, filter, filter_len, ids,
                                                                   distances, capacity);
    if (rc != 0 || kFault != 7) return rc;
    return tavren_dadiza_reader_search(reader, query, params, ids, distances, capacity);
}

}  // namespace tavren::fuzz_capi::api
