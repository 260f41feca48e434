// Option parsing: string key/value pairs to a build plan and its index
// configuration. Keys are read in a fixed order, so the first failure reported
// for a given map is always the same; keys that no parser reads are refused.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "cluster/kmeans.hpp"
#include "options/autotune.hpp"
#include "options/index_config.hpp"

namespace tavren::options::index_config {

namespace {

// The cap on training points per centroid for any `*.train.max-points-per-centroid` key that is
// absent; it is shared with the k-means module so both use the same default.
constexpr uint64_t kDefaultPointsPerCentroid = cluster::kmeans::kDefaultMaxPointsPerCentroid;
// The DiskANN build seed used when `diskann.seed` is absent, so builds without that key use one
// fixed seed.
constexpr uint64_t kDefaultDiskAnnSeed = 42;
// The memory budget passed to the DiskANN preset when `diskann.memory-budget-bytes` is absent.
constexpr uint64_t kDefaultDiskAnnMemoryBudget = 8589934592;  // 8 GiB
// Target ratio of PQ code bytes to raw f32 bytes (4 x d), the same quantity the byte-budget branch
// of parse_pq_m_options computes; e.g. d = 128 gives 512 raw bytes and a 32-byte target.
constexpr double kDefaultPqCodeRatio = 0.0625;
// Bytes of a row's persisted ID in the IVF files.
constexpr uint64_t kIvfRowIdBytes = 10;

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::string_view kWhitespace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                                                  // U+2028 line separator
    "\xE2\x80\xA9",                                                                  // U+2029 paragraph separator
    "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                                  // U+205F medium mathematical space
    "\xE3\x80\x80",                                                                  // U+3000 ideographic space
};

// ASCII-only case folding: bytes outside 'A'..'Z' compare exactly, so non-ASCII spellings of "inf"
// or "nan" never match.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// ASCII digits only, independent of locale, so other Unicode digits make a value fail to parse.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// After trimming: an optional single '+' then one or more ASCII digits whose
// value fits in 64 bits; absent for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view value) noexcept {
    // Example: " +42 " gives 42; "+" and "" give nothing; "-1", "++5" and "4 2" fail on a
    // non-digit; "0" is accepted and yields 0.
    std::string_view v = trim_unicode_whitespace(value);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t result = 0;
    for (char c : v) {
        if (!is_digit(c)) return std::nullopt;
        // Each digit computes result x 10 + digit through the checked helpers; an empty result
        // from either step rejects the value, so 18446744073709551616 fails instead of wrapping.
        auto next = checked_mul(result, 10);
        if (next) next = checked_add(*next, static_cast<uint64_t>(c - '0'));
        if (!next) return std::nullopt;
        result = *next;
    }
    return result;
}

// Accepts exactly: digits with an optional point (at least one digit in all)
// and an optional exponent of 'e' or 'E', an optional sign and digits. The
// sign of the whole literal is handled by the caller.
bool is_decimal_literal(std::string_view s) noexcept {
    // Examples: "5", ".5", "5." and "1.5e-3" are accepted; ".", "e5", "1e", "1e+" and "0x10" are
    // refused. A leading sign is never accepted here.
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // The count covers integer and fraction digits together, which is why a lone point fails.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Any character left after the number, such as a second point or a letter, refuses the whole
    // literal.
    return i == s.size();
}

// For a literal that from_chars found out of range: true when it overflowed
// (its first significant digit lies at or above the units place after the
// exponent is applied), false when it underflowed to zero.
bool literal_overflows(std::string_view s) noexcept {
    // Precondition: `s` already passed is_decimal_literal, so the exponent loop may treat every
    // remaining byte as a digit. `position` counts digits across the point; int_len minus
    // first_nonzero is one more than the power of ten of the first significant digit.
    int64_t int_len = 0, first_nonzero = -1, position = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++int_len, ++position) {
        if (first_nonzero < 0 && s[i] != '0') first_nonzero = position;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i, ++position) {
            if (first_nonzero < 0 && s[i] != '0') first_nonzero = position;
        }
    }
    int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        // Clamping keeps exponent x 10 inside int64; any exponent this long is far outside every
        // floating range, so the answer is unchanged.
        constexpr int64_t kClamp = int64_t{1} << 40;
        for (; i < s.size(); ++i) {
            exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), kClamp);
        }
        if (negative) exponent = -exponent;
    }
    // A literal of only zeros has no significant digit and is treated as underflow.
    if (first_nonzero < 0) return false;
    // Example: "1e400" gives 1 - 0 + 400 = 401 > 0, so overflow. "0.0001e-400" has first_nonzero
    // at position 4 and gives 1 - 4 - 400 = -403, so underflow.
    return int_len - first_nonzero + exponent > 0;
}

template <class T>
std::optional<T> parse_decimal_float(std::string_view text) noexcept {
    // The sign is removed once here and applied at the end, so "-inf" is negative infinity. A
    // second sign reaches is_decimal_literal and is refused.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    T value;
    // The special words are matched case-insensitively, so "Infinity" and "NaN" are accepted, but
    // forms such as "nan(1)" are not.
    if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
        value = std::numeric_limits<T>::infinity();
    } else if (ascii_iequals(text, "nan")) {
        value = std::numeric_limits<T>::quiet_NaN();
    } else {
        if (!is_decimal_literal(text)) return std::nullopt;
        // The grammar check runs first, so from_chars only sees plain decimal or scientific text,
        // never hex or the special words.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
        // On out-of-range, from_chars leaves `value` unmodified. It is set explicitly instead:
        // e.g. "1e39" becomes infinity for float, and "1e-50" becomes zero.
        if (ec == std::errc::result_out_of_range) {
            value = literal_overflows(text) ? std::numeric_limits<T>::infinity() : T(0);
        } else if (ec != std::errc() || ptr != text.data() + text.size()) {
            return std::nullopt;
        }
    }
    // Negation follows the special cases, so "-0" gives negative zero and "-nan" gives a NaN.
    return negative ? -value : value;
}

// Never returns: invalid_input reports the key and ends the parse.
[[noreturn]] void missing_required(std::string_view key) { invalid_input("missing required option '{}'", key); }

// Reading through options.optional marks the key as consumed, so reject_unknown does not report
// it. A present but malformed value fails instead of falling back to a default.
std::optional<uint64_t> optional_usize(ConfigOptions& options, std::string_view key) {
    auto value = options.optional(key);
    if (!value) return std::nullopt;
    return parse_usize_option(key, *value);
}

// The value is trimmed, then matched case-sensitively; the error message quotes the untrimmed
// value.
IndexType parse_index_type(const std::string& value) {
    const std::string_view v = trim_unicode_whitespace(value);
    if (v == "ivf_flat") return IndexType::IvfFlat;
    if (v == "ivf_pq") return IndexType::IvfPq;
    if (v == "ivf_rq") return IndexType::IvfRq;
    if (v == "ivf_sq") return IndexType::IvfSq;
    if (v == "diskann") return IndexType::DiskAnn;
    invalid_input("unknown index.type '{}'; expected ivf_flat, ivf_sq, ivf_pq, ivf_rq, or diskann", value);
}

// The metric is returned as the numeric value of MetricType, the form the config records store.
uint32_t parse_metric(const std::string& value) {
    const std::string_view v = trim_unicode_whitespace(value);
    if (v == "l2") return static_cast<uint32_t>(MetricType::L2);
    if (v == "inner_product") return static_cast<uint32_t>(MetricType::InnerProduct);
    if (v == "cosine") return static_cast<uint32_t>(MetricType::Cosine);
    invalid_input("unknown metric '{}'; expected l2, inner_product, or cosine", value);
}

// Absent means Auto; "local" and "remote" are accepted as short aliases.
read_options::DeploymentProfile parse_deployment_profile(std::optional<std::string> value) {
    if (!value) return read_options::DeploymentProfile::Auto;
    const std::string_view v = trim_unicode_whitespace(*value);
    if (v == "auto") return read_options::DeploymentProfile::Auto;
    if (v == "memory") return read_options::DeploymentProfile::Memory;
    if (v == "local_storage" || v == "local") return read_options::DeploymentProfile::LocalStorage;
    if (v == "remote_storage" || v == "remote") return read_options::DeploymentProfile::RemoteStorage;
    if (v == "object_store") return read_options::DeploymentProfile::ObjectStore;
    invalid_input("option '{}' must be auto, memory, local_storage, remote_storage, or object_store",
                  "deployment-profile");
}

// True means approximate coarse assignment: absent or "auto" gives true, and only "exact" gives
// false.
bool parse_ivf_coarse_assignment_option(ConfigOptions& options) {
    auto value = options.optional("ivf.coarse-assignment");
    if (!value) return true;
    const std::string_view v = trim_unicode_whitespace(*value);
    if (v == "auto") return true;
    if (v == "exact") return false;
    invalid_input("option 'ivf.coarse-assignment' must be auto or exact");
}

// Any presence of the key for a non-PQ type fails, even "auto". Only "canonical" returns true.
bool parse_ivf_pq_encoding_option(ConfigOptions& options, IndexType type) {
    auto value = options.optional("ivf.pq-encoding");
    if (!value) return false;
    if (type != IndexType::IvfPq) invalid_input("option 'ivf.pq-encoding' is only valid for IVF-PQ");
    const std::string_view v = trim_unicode_whitespace(*value);
    if (v == "auto") return false;
    if (v == "canonical") return true;
    invalid_input("option 'ivf.pq-encoding' must be auto or canonical");
}

// Example: expected-vector-count 1,000,000 has sqrt 1000. The nearest power of two is 1024, and
// the cap (largest power of two not above 15625) is 8192, so nlist is 1024.
uint64_t parse_nlist_options(ConfigOptions& options, std::optional<uint64_t> expected_vector_count) {
    auto value = options.optional("nlist");
    if (!value || trim_unicode_whitespace(*value) == "auto") {
        if (!expected_vector_count) {
            invalid_input(
                "automatic nlist requires option 'expected-vector-count'; set nlist explicitly when the final row "
                "count is unknown");
        }
        return autotune::infer_ivf_nlist(*expected_vector_count);
    }
    return parse_usize_option("nlist", *value);
}

// An absent key takes the k-means default; a present key must parse as an unsigned integer.
uint64_t parse_training_max_points_per_centroid(ConfigOptions& options, std::string_view key) {
    return optional_usize(options, key).value_or(kDefaultPointsPerCentroid);
}

// The code budget of an IVF row under `max-bytes-per-vector`: what is left
// after the persisted row ID.
std::optional<uint64_t> ivf_code_budget(std::optional<uint64_t> max_bytes_per_vector, std::string_view type_name) {
    // Example: 64 bytes per vector leaves 54 bytes of code. Any budget of 10 bytes or less fails,
    // because the row ID alone takes 10 bytes.
    if (!max_bytes_per_vector) return std::nullopt;
    if (*max_bytes_per_vector <= kIvfRowIdBytes) {
        invalid_input("max-bytes-per-vector {} cannot fit the persisted row-ID encoding for {}", *max_bytes_per_vector,
                      type_name);
    }
    return *max_bytes_per_vector - kIvfRowIdBytes;
}

// NearestDivisor serves IVF-PQ, where m must divide d. Rounded serves DiskANN, which rounds the
// target and clamps it to d.
enum class PqMChoice { NearestDivisor, Rounded };

// `from_default_ratio`, when given, tells whether m came from the default
// code ratio alone (no pq.m, pq.code-ratio or byte budget).
uint64_t parse_pq_m_options(ConfigOptions& options, uint64_t dimension, uint64_t bits, PqMChoice choice,
                            std::optional<uint64_t> code_budget, bool* from_default_ratio = nullptr) {
    // Both keys are read before any early return. This marks both consumed, and a malformed
    // `pq.code-ratio` still fails even when `pq.m` is given.
    const std::optional<uint64_t> explicit_m = optional_usize(options, "pq.m");
    const std::optional<std::string> ratio_value = options.optional("pq.code-ratio");
    if (from_default_ratio != nullptr) *from_default_ratio = !explicit_m && !ratio_value && !code_budget;
    double ratio = kDefaultPqCodeRatio;
    if (ratio_value) {
        ratio = parse_f64_option("pq.code-ratio", *ratio_value);
    } else if (code_budget) {
        // Raw size is 4 x d bytes, at least 1 to avoid dividing by zero. Example: d = 128 and a
        // budget of 54 give 54/512 ≈ 0.105, below the cap of 8/32 = 0.25 for 8 bits.
        const double raw_bytes = static_cast<double>(std::max<uint64_t>(saturating_mul(4, dimension), 1));
        ratio = std::min(static_cast<double>(*code_budget) / raw_bytes, static_cast<double>(bits) / 32.0);
    }
    // The ratio is validated even when an explicit `pq.m` will be used.
    validate_pq_code_ratio(bits, ratio);
    if (explicit_m) return *explicit_m;
    // DiskANN always rounds the ratio-derived target, even under a byte budget.
    if (choice == PqMChoice::Rounded) return autotune::infer_rounded_pq_m(dimension, bits, ratio);
    // Example: d = 128, 8 bits, 54-byte budget: the divisors of 128 with m x 8 / 8 <= 54 end at
    // 32, so m = 32.
    if (code_budget && !ratio_value) {
        return autotune::infer_uniform_pq_m_within_budget(dimension, bits, *code_budget);
    }
    return autotune::infer_uniform_pq_m(dimension, bits, ratio);
}

// An enumerated DiskANN option over the preset's `field`: "auto" keeps it, a
// listed name replaces it, anything else fails with `message`. Returns whether
// the key was present.
template <class T>
bool override_preset_choice(ConfigOptions& options, std::string_view key, T& field,
                            std::initializer_list<std::pair<std::string_view, T>> choices, std::string_view message) {
    // The value is trimmed, then matched case-sensitively. "auto" leaves `field` as the preset set
    // it but still counts as present.
    auto value = options.optional(key);
    if (!value) return false;
    const std::string_view v = trim_unicode_whitespace(*value);
    if (v == "auto") return true;
    for (const auto& [name, choice] : choices) {
        if (v == name) {
            field = choice;
            return true;
        }
    }
    // The message goes through "{}" so it is never read as a format string.
    invalid_input("{}", message);
}

// The preset's build configuration with the caller's overrides; `given`
// records which graph values the caller named.
diskann_limits::DiskAnnBuildConfig parse_diskann_options(ConfigOptions& options, uint64_t dimension,
                                                         read_options::DeploymentProfile profile,
                                                         std::optional<float> target_recall,
                                                         std::optional<uint64_t> max_bytes_per_vector,
                                                         diskann_limits::DiskAnnNamedValues* given) {
    // Balanced is used when neither the preset key nor target-recall is given.
    DiskAnnBuildPreset preset = DiskAnnBuildPreset::Balanced;
    if (auto value = options.optional("diskann.build-preset")) {
        given->preset = true;
        // Compared as given: no trimming for this key.
        if (*value == "fast_build") {
            preset = DiskAnnBuildPreset::FastBuild;
        } else if (*value == "balanced") {
            preset = DiskAnnBuildPreset::Balanced;
        } else if (*value == "high_recall") {
            preset = DiskAnnBuildPreset::HighRecall;
        } else {
            invalid_input("diskann.build-preset must be fast_build, balanced, or high_recall, got '{}'", *value);
        }
    } else if (target_recall) {
        // Example: recall 0.97 gives HighRecall, 0.9 gives Balanced, and 0.85 gives FastBuild,
        // since the lower bound is exclusive.
        if (*target_recall >= 0.97f) {
            preset = DiskAnnBuildPreset::HighRecall;
        } else if (*target_recall > 0.85f) {
            preset = DiskAnnBuildPreset::Balanced;
        } else {
            preset = DiskAnnBuildPreset::FastBuild;
        }
    }

    uint64_t seed = kDefaultDiskAnnSeed;
    if (auto value = options.optional("diskann.seed")) {
        // The seed is parsed here rather than through parse_usize_option, so it gets its own error
        // message.
        const std::optional<uint64_t> parsed = parse_unsigned(*value);
        if (!parsed) invalid_input("option '{}' must be a non-negative integer", "diskann.seed");
        seed = *parsed;
    }
    const uint64_t budget =
        optional_usize(options, "diskann.memory-budget-bytes").value_or(kDefaultDiskAnnMemoryBudget);

    diskann_limits::DiskAnnBuildConfig config =
        autotune::diskann_build_preset(preset, dimension, profile, budget, seed);
    // The preset's list size is saved before any degree override, so the default list size can be
    // raised to the final degree.
    const uint64_t preset_list_size = config.build_search_list_size;
    // The preset's alpha is kept so later steps can tell it apart from a `diskann.alpha` override.
    given->preset_alpha = config.alpha;

    if (auto degree = optional_usize(options, "diskann.max-degree")) config.max_degree = *degree;
    if (auto list_size = optional_usize(options, "diskann.build-search-list-size")) {
        config.build_search_list_size = *list_size;
        given->build_list = true;
    } else {
        // Example: with a preset list size of 75 and `diskann.max-degree` 96, the list becomes 96.
        // A smaller list size given explicitly is kept as is.
        config.build_search_list_size = std::max(preset_list_size, config.max_degree);
    }
    const std::optional<std::string> alpha = options.optional("diskann.alpha");
    if (alpha) config.alpha = parse_f32_option("diskann.alpha", *alpha);
    given->alpha = alpha.has_value();

    // Whether a key present names a value rather than "auto" (read again
    // after override_preset_choice has checked it).
    const auto names_value = [&](std::string_view key) {
        const std::optional<std::string> value = options.optional(key);
        return value && trim_unicode_whitespace(*value) != "auto";
    };
    override_preset_choice(options, "diskann.storage-layout", config.storage_layout,
                           {{"compact", diskann_limits::StorageLayout::Compact},
                            {"interleaved", diskann_limits::StorageLayout::Interleaved}},
                           "diskann.storage-layout must be auto, compact, or interleaved");
    // An explicit "auto" does not count as naming the layout.
    given->layout = names_value("diskann.storage-layout");
    const bool encoding_given = override_preset_choice(
        options, "diskann.raw-vector-encoding", config.raw_vector_encoding,
        {{"f32", diskann_limits::RawVectorEncoding::F32}, {"f16", diskann_limits::RawVectorEncoding::F16}},
        "diskann.raw-vector-encoding must be auto, f32, or f16");
    given->encoding = names_value("diskann.raw-vector-encoding");
    given->byte_budget = max_bytes_per_vector.has_value();
    // Only an absent key gives way to a tight byte budget; an explicit "auto" keeps the preset's encoding.
    if (!encoding_given && max_bytes_per_vector &&
        *max_bytes_per_vector < saturating_add(saturating_mul(4, config.max_degree), saturating_mul(4, dimension))) {
        // Example: d = 128, degree 64: f32 vectors and edges need 512 + 256 = 768 bytes, so a
        // 700-byte budget switches the encoding to f16.
        config.raw_vector_encoding = diskann_limits::RawVectorEncoding::F16;
    }
    override_preset_choice(options, "diskann.build-distance", config.build_distance,
                           {{"full_precision", diskann_limits::BuildDistance::FullPrecision},
                            {"product_quantized", diskann_limits::BuildDistance::ProductQuantized}},
                           "diskann.build-distance must be auto, full_precision, or product_quantized");
    return config;
}

}  // namespace

// ---- option map ---------------------------------------------------------------

ConfigOptions ConfigOptions::build(const OptionPairs& options) {
    // Keys are trimmed and values stored as given, since each parser trims its own value. "nlist"
    // and " nlist" collide as duplicates.
    ConfigOptions result;
    for (const auto& [key, value] : options) {
        const std::string_view trimmed = trim_unicode_whitespace(key);
        if (trimmed.empty()) invalid_input("option key must not be empty");
        auto [it, inserted] = result.values_.emplace(std::string(trimmed), value);
        if (!inserted) invalid_input("duplicate option key '{}'", trimmed);
    }
    return result;
}

// The lookup is exact on the trimmed key, so it is case-sensitive. Any read, even one whose value
// later fails, marks the key as consumed.
std::optional<std::string> ConfigOptions::optional(std::string_view key) {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    consumed_.insert(it->first);
    return it->second;
}

// Must run after every parser has read its keys. Otherwise keys read later would be reported as
// unknown.
void ConfigOptions::reject_unknown() const {
    std::vector<std::string_view> unknown;
    for (const auto& [key, value] : values_) {
        if (!consumed_.contains(key)) unknown.push_back(key);
    }
    if (unknown.empty()) return;
    // std::string_view compares as unsigned bytes (char_traits<char>::compare
    // is memcmp-like), which is the byte order the message promises.
    std::sort(unknown.begin(), unknown.end());
    // All unknown keys are listed in one sorted message, not just the first.
    invalid_input("unknown vector index option(s): {}", fmt::join(unknown, ", "));
}

// ---- value parsers ------------------------------------------------------------

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    // The byte length of the white-space character `text` starts (ends) with, 0 when none.
    auto leading = [](std::string_view t) -> size_t {
        // Each pass strips one character; the loops repeat until none matches. Example: "\xC2\xA0
        // 8\t" trims to "8".
        for (std::string_view ws : kWhitespace) {
            if (t.starts_with(ws)) return ws.size();
        }
        return 0;
    };
    auto trailing = [](std::string_view t) -> size_t {
        for (std::string_view ws : kWhitespace) {
            if (t.ends_with(ws)) return ws.size();
        }
        return 0;
    };
    while (const size_t n = leading(text)) text.remove_prefix(n);
    while (const size_t n = trailing(text)) text.remove_suffix(n);
    return text;
}

// The message names the key but does not echo the value.
uint64_t parse_usize_option(std::string_view key, std::string_view value) {
    const std::optional<uint64_t> parsed = parse_unsigned(value);
    if (!parsed) invalid_input("option '{}' must be a positive integer", key);
    return *parsed;
}

// Out-of-range literals saturate rather than fail: "1e39" gives float infinity, and "1e-50" gives
// zero.
float parse_f32_option(std::string_view key, std::string_view value) {
    auto parsed = parse_decimal_float<float>(trim_unicode_whitespace(value));
    if (!parsed) invalid_input("option '{}' must be a number", key);
    return *parsed;
}

double parse_f64_option(std::string_view key, std::string_view value) {
    auto parsed = parse_decimal_float<double>(trim_unicode_whitespace(value));
    if (!parsed) invalid_input("option '{}' must be a number", key);
    return *parsed;
}

// Only lowercase "true" and "false" are accepted; "True", "1" and "yes" fail.
bool parse_bool_option(std::string_view key, std::string_view value) {
    const std::string_view v = trim_unicode_whitespace(value);
    if (v == "true") return true;
    if (v == "false") return false;
    invalid_input("option '{}' must be true or false", key);
}

// ---- the plan -------------------------------------------------------------------

namespace {

// The key is marked consumed, and the value is moved out of the optional copy.
std::string required(ConfigOptions& options, std::string_view key) {
    std::optional<std::string> value = options.optional(key);
    if (!value) missing_required(key);
    return std::move(*value);
}

// The build objectives after the metric, in this order: target-recall,
// max-bytes-per-vector, max-build-seconds, deployment-profile.
void parse_objectives(ConfigOptions& options, VectorIndexBuildPlan& plan) {
    // Infinity is also refused by the range check.
    if (auto value = options.optional("target-recall")) {
        const float recall = parse_f32_option("target-recall", *value);
        // NaN fails both comparisons; -0.0 passes.
        if (!(recall >= 0.0f && recall <= 1.0f)) invalid_input("target-recall must be finite and in [0, 1]");
        plan.target_recall = recall;
    }

    // No range check happens here; a value of 10 or less fails later in the IVF code budget.
    plan.max_bytes_per_vector = optional_usize(options, "max-bytes-per-vector");

    if (auto value = options.optional("max-build-seconds")) {
        const double seconds = parse_f64_option("max-build-seconds", *value);
        // Zero, negative values, infinity and NaN are all refused.
        if (!(std::isfinite(seconds) && seconds > 0.0)) {
            invalid_input("max-build-seconds must be finite and greater than 0");
        }
        plan.max_build_seconds = seconds;
    }

    // Read even when absent, so the plan always has a profile; absent gives Auto.
    plan.deployment_profile = parse_deployment_profile(options.optional("deployment-profile"));
}

// What every type's configuration starts from.
struct CommonChoices {
    // Shared fields copied into each type's record; `approximate` is always false for DiskANN.
    uint64_t dimension;
    uint32_t metric;
    bool approximate;            // IVF coarse assignment
    bool canonical_pq_encoding;  // IVF-PQ
};

// IVF-PQ always uses 8-bit codes here. Keys are read in this order: nlist, the PQ keys, use-opq,
// then the two training caps.
IvfPqConfig ivf_pq_config(ConfigOptions& options, const VectorIndexBuildPlan& plan, const CommonChoices& common) {
    IvfPqConfig c;
    c.dimension = common.dimension;
    c.metric = common.metric;
    c.approximate_coarse_assignment = common.approximate;
    c.canonical_pq_encoding = common.canonical_pq_encoding;
    c.nlist = parse_nlist_options(options, plan.expected_vector_count);
    const auto code_budget = ivf_code_budget(plan.max_bytes_per_vector, "IVF-PQ");
    c.m = parse_pq_m_options(options, common.dimension, 8, PqMChoice::NearestDivisor, code_budget);
    auto opq = options.optional("use-opq");
    if (!opq || trim_unicode_whitespace(*opq) == "auto") {
        // Automatic OPQ is enabled only when target-recall is at least 0.9; with no target it
        // stays off.
        c.use_opq = plan.target_recall && *plan.target_recall >= 0.9f;
    } else {
        c.use_opq = parse_bool_option("use-opq", *opq);
    }
    c.max_points_per_centroid = parse_training_max_points_per_centroid(options, "ivf.train.max-points-per-centroid");
    c.pq_max_points_per_centroid = parse_training_max_points_per_centroid(options, "pq.train.max-points-per-centroid");
    return c;
}

IvfRqConfig ivf_rq_config(ConfigOptions& options, const VectorIndexBuildPlan& plan, const CommonChoices& common) {
    IvfRqConfig c;
    c.dimension = common.dimension;
    c.metric = common.metric;
    c.approximate_coarse_assignment = common.approximate;
    // An explicit `rq.bits` skips ivf_code_budget, so a byte budget of 10 or less is not refused
    // at this point.
    if (auto bits = optional_usize(options, "rq.bits")) {
        c.bits = *bits;
    } else if (auto code_budget = ivf_code_budget(plan.max_bytes_per_vector, "IVF-RQ")) {
        c.bits = autotune::infer_rq_bits(common.dimension, *code_budget);
    } else {
        // The default width of 4 bits applies when neither `rq.bits` nor a byte budget is given.
        c.bits = 4;
    }
    c.nlist = parse_nlist_options(options, plan.expected_vector_count);
    c.max_points_per_centroid = parse_training_max_points_per_centroid(options, "ivf.train.max-points-per-centroid");
    return c;
}

DiskAnnConfig diskann_config(ConfigOptions& options, const VectorIndexBuildPlan& plan, const CommonChoices& common) {
    const uint64_t dimension = common.dimension;
    DiskAnnConfig c;
    c.dimension = dimension;
    c.metric = common.metric;
    if (auto bits = optional_usize(options, "pq.bits")) {
        c.pq_bits = *bits;
    } else {
        // Example: d = 128 gives 512 + 256 = 768. A 700-byte budget is tight and gets 4-bit codes;
        // 800 gets 8-bit codes.
        const bool tight =
            plan.max_bytes_per_vector && *plan.max_bytes_per_vector < saturating_add(saturating_mul(4, dimension), 256);
        c.pq_bits = tight ? 4 : 8;
    }
    // The graph configuration must be settled first, because the bytes before PQ depend on its
    // degree and encoding.
    c.diskann = parse_diskann_options(options, dimension, plan.deployment_profile, plan.target_recall,
                                      plan.max_bytes_per_vector, &c.named);
    std::optional<uint64_t> code_budget;
    if (plan.max_bytes_per_vector) {
        // Example: 600 bytes before PQ under a 700-byte budget leaves 100 bytes for the PQ code.
        const uint64_t before = diskann_bytes_before_pq(dimension, c.diskann);
        if (*plan.max_bytes_per_vector < before) {
            invalid_input(
                "max-bytes-per-vector {} cannot fit DiskANN raw vectors, graph edges, and row-ID metadata "
                "({} bytes before PQ)",
                *plan.max_bytes_per_vector, before);
        }
        code_budget = *plan.max_bytes_per_vector - before;
    }
    // A preset's row names no code: only the code options fix it.
    c.m = parse_pq_m_options(options, dimension, c.pq_bits, PqMChoice::Rounded, code_budget, &c.pq_m_from_data);
    c.pq_max_points_per_centroid = parse_training_max_points_per_centroid(options, "pq.train.max-points-per-centroid");
    return c;
}

// The configuration of `type` from its options (which read the plan's objectives).
VectorIndexConfig::Variant type_config(IndexType type, ConfigOptions& options, const VectorIndexBuildPlan& plan,
                                       const CommonChoices& common) {
    // IVF-Flat and IVF-SQ share the same keys. Their records take dimension, nlist, points, metric
    // and approximate in that order.
    switch (type) {
        case IndexType::IvfFlat:
        case IndexType::IvfSq: {
            const uint64_t nlist = parse_nlist_options(options, plan.expected_vector_count);
            const uint64_t points =
                parse_training_max_points_per_centroid(options, "ivf.train.max-points-per-centroid");
            if (type == IndexType::IvfFlat) {
                return IvfFlatConfig{common.dimension, nlist, points, common.metric, common.approximate};
            }
            return IvfSqConfig{common.dimension, nlist, points, common.metric, common.approximate};
        }
        case IndexType::IvfPq: return ivf_pq_config(options, plan, common);
        case IndexType::IvfRq: return ivf_rq_config(options, plan, common);
        case IndexType::DiskAnn: return diskann_config(options, plan, common);
    }
    // Reached only for an IndexType value outside the listed cases.
    panic("unknown index type");
}

}  // namespace

VectorIndexBuildPlan VectorIndexBuildPlan::from_options(const OptionPairs& pairs) {
    // Required keys are read in a fixed order: index.type, dimension, then metric, so a missing
    // index.type is reported first.
    ConfigOptions options = ConfigOptions::build(pairs);
    VectorIndexBuildPlan plan;

    const IndexType type = parse_index_type(required(options, "index.type"));
    const uint64_t dimension = parse_usize_option("dimension", required(options, "dimension"));
    plan.expected_vector_count = optional_usize(options, "expected-vector-count");
    // An absent count is allowed, but automatic nlist later requires one.
    if (plan.expected_vector_count && *plan.expected_vector_count == 0) {
        invalid_input("expected-vector-count must be greater than 0");
    }
    const uint32_t metric = parse_metric(required(options, "metric"));
    parse_objectives(options, plan);

    // DiskANN never reads `ivf.coarse-assignment`, so that key is reported by reject_unknown.
    const bool approximate = type == IndexType::DiskAnn ? false : parse_ivf_coarse_assignment_option(options);
    // The key is read for every type so that a non-PQ index reports the specific error rather than
    // "unknown option".
    const bool canonical_pq_encoding = parse_ivf_pq_encoding_option(options, type);
    plan.config.value = type_config(type, options, plan, {dimension, metric, approximate, canonical_pq_encoding});

    // Unknown keys are reported only after every value parsed, so a malformed value is reported
    // before a misspelled key.
    options.reject_unknown();
    validate_config(plan.config);
    if (plan.max_bytes_per_vector) {
        // The persisted-size check runs only when a byte budget was given.
        validate_persisted_size_objective(plan.config, plan.expected_vector_count, *plan.max_bytes_per_vector);
    }
    return plan;
}

VectorIndexConfig VectorIndexConfig::from_options(const OptionPairs& options) {
    // The full plan is parsed first, so every other error takes precedence over the
    // max-build-seconds refusal.
    VectorIndexBuildPlan plan = VectorIndexBuildPlan::from_options(options);
    if (plan.max_build_seconds) {
        invalid_input(
            "max-build-seconds requires measured offline calibration through VectorIndexBuildPlan and "
            "select_calibrated_candidate");
    }
    return std::move(plan.config);
}

}  // namespace tavren::options::index_config
