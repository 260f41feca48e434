// Seeded test data: rows of independent standard normal values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavren::testing {

// n rows of d values drawn from N(0, 1) with std::mt19937(seed).
inline std::vector<float> gaussian_rows(size_t n, size_t d, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> out(n * d);
    for (float& v : out) v = nd(g);
    return out;
}

// n rows around `clusters` centres ~ N(0, 4^2) in a `latent`-dimensional
// space, mapped to d dimensions by a fixed random matrix, plus noise of
// standard deviation 0.05: data of low intrinsic dimension, like real
// embeddings. One std::mt19937(seed) stream draws centres, map, then rows.
inline std::vector<float> latent_clustered_rows(size_t n, size_t d, size_t clusters, size_t latent, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> centres(clusters * latent);
    for (float& c : centres) c = 4.0f * nd(g);
    std::vector<float> map(latent * d);
    for (float& m : map) m = nd(g) / std::sqrt(static_cast<float>(latent));
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    std::vector<float> out(n * d);
    std::vector<float> point(latent);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = pick(g);
        for (size_t k = 0; k < latent; ++k) point[k] = centres[c * latent + k] + nd(g);
        for (size_t j = 0; j < d; ++j) {
            float x = 0.05f * nd(g);
            for (size_t k = 0; k < latent; ++k) x += point[k] * map[k * d + j];
            out[i * d + j] = x;
        }
    }
    return out;
}

}  // namespace tavren::testing

namespace tavren::testing {

// Rows of dense Gaussian clusters that a coarse PQ code cannot tell apart:
// `clusters` centres ~ N(0, 4^2) per coordinate, Pareto(1.5) cluster weights,
// noise of standard deviation 3 / sqrt(1 + i) in coordinate i, then one
// random rotation (Gram-Schmidt over a Gaussian matrix). `rows` base rows,
// then `queries` query rows from the same mixture, all in one array.
inline std::vector<float> clustered_rows(size_t rows, size_t queries, size_t d, size_t clusters, uint32_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> centres(clusters * d);
    for (double& c : centres) c = 4.0 * normal(g);
    std::vector<double> cumulative(clusters);
    double total = 0.0;
    for (size_t c = 0; c < clusters; ++c) {
        total += std::pow(1.0 - uniform(g), -1.0 / 1.5);
        cumulative[c] = total;
    }
    std::vector<double> rotation(d * d);
    for (double& v : rotation) v = normal(g);
    for (size_t r = 0; r < d; ++r) {
        double* row = rotation.data() + r * d;
        for (size_t p = 0; p < r; ++p) {
            const double* prev = rotation.data() + p * d;
            double dot = 0.0;
            for (size_t i = 0; i < d; ++i) dot += row[i] * prev[i];
            for (size_t i = 0; i < d; ++i) row[i] -= dot * prev[i];
        }
        double norm = 0.0;
        for (size_t i = 0; i < d; ++i) norm += row[i] * row[i];
        for (size_t i = 0; i < d; ++i) row[i] /= std::sqrt(norm);
    }
    std::vector<float> out((rows + queries) * d);
    std::vector<double> point(d);
    for (size_t r = 0; r < rows + queries; ++r) {
        const double pick = uniform(g) * total;
        const size_t c = std::min<size_t>(
            static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin()),
            clusters - 1);
        for (size_t i = 0; i < d; ++i) {
            point[i] = centres[c * d + i] + normal(g) * 3.0 / std::sqrt(1.0 + static_cast<double>(i));
        }
        for (size_t o = 0; o < d; ++o) {
            double s = 0.0;
            for (size_t i = 0; i < d; ++i) s += rotation[o * d + i] * point[i];
            out[r * d + o] = static_cast<float>(s);
        }
    }
    return out;
}

// Isotropic clusters in many dimensions: every row's nearest neighbours are
// nearly equally near. `clusters` centres N(0, 1) per coordinate, rows one
// standard deviation (or `noise`) around them; one std::mt19937_64(seed)
// stream draws the centres, then each row's cluster and values.
inline std::vector<float> isotropic_clusters(size_t n, size_t d, size_t clusters, uint32_t seed, float noise = 1.0f) {
    std::mt19937_64 g(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * d);
    for (float& c : centres) c = normal(g);
    std::vector<float> rows(n * d);
    for (size_t r = 0; r < n; ++r) {
        const size_t c = g() % clusters;
        for (size_t i = 0; i < d; ++i) rows[r * d + i] = centres[c * d + i] + noise * normal(g);
    }
    return rows;
}

}  // namespace tavren::testing
