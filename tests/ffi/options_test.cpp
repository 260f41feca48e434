/*
 * Checks collect_option_pairs, which turns parallel C arrays of key and value strings into an
 * ordered list of string pairs or a single error text, and is_valid_utf8, which that conversion
 * depends on. The tests expect keys and values to be copied byte for byte, and the count to decide
 * whether the array pointers are read at all. Pairs are checked in index order, so the first bad
 * pair decides the message. The error_of helper runs one call and also asserts that a failure
 * returns no partial pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

using tavren::ffi::collect_option_pairs;
using tavren::ffi::is_valid_utf8;

namespace {

// Returns the error text of one call, or "<ok>" on success. keys.size() is passed as the pair
// count, so each case must give at least as many values as keys.
std::string error_of(const std::vector<const char*>& keys, const std::vector<const char*>& values) {
    auto result = collect_option_pairs(keys.data(), values.data(), keys.size());
    if (result.ok()) return "<ok>";
    // A failing call must come back with an empty pair list, not with the pairs collected before
    // the failing index.
    EXPECT_TRUE(result.pairs.empty());
    return *result.error;
}

}  // namespace

TEST(FfiOptions, CollectsPairsInOrder) {
    const char* keys[] = {"index.type", " nlist", "nlist", "metric"};
    const char* values[] = {" ivf_flat ", "4", "8", "l2"};
    // Neither side is trimmed: the value keeps its spaces, and " nlist" and "nlist" count as
    // different keys, so no duplicate is reported.
    auto result = collect_option_pairs(keys, values, 4);
    ASSERT_TRUE(result.ok());
    // Exact copies: keys differing only in surrounding spaces pass here.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"index.type", " ivf_flat "}, {" nlist", "4"}, {"nlist", "8"}, {"metric", "l2"}};
    EXPECT_EQ(result.pairs, expected);
}

// With a count of 0, both null array pointers are accepted, so the null check applies only when at
// least one pair has to be read.
TEST(FfiOptions, ZeroCountIgnoresPointers) {
    auto result = collect_option_pairs(nullptr, nullptr, 0);
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.pairs.empty());
}

TEST(FfiOptions, Failures) {
    const char* one[] = {"k"};
    // A null keys array and a null values array give the same text, so the message does not say
    // which one was null.
    EXPECT_EQ(*collect_option_pairs(nullptr, one, 1).error, "option keys or values pointer is null");
    EXPECT_EQ(*collect_option_pairs(one, nullptr, 1).error, "option keys or values pointer is null");

    struct Case {
        std::vector<const char*> keys, values;
        std::string message;
    };
    // Messages give the zero-based index of the failing pair. Duplicates quote the repeated key's
    // bytes instead, and are reported at the second occurrence. Within one pair, both null checks
    // come before either UTF-8 check.
    const Case cases[] = {
        {{"index.type", nullptr}, {"ivf_flat", "x"}, "option key 1 is null"},
        {{"index.type", "dimension"}, {"ivf_flat", nullptr}, "option value 1 is null"},
        // A null value is reported before an invalid key of the same pair.
        {{"a", "\xFF"}, {"1", nullptr}, "option value 1 is null"},
        {{"a", "\xFF"}, {"1", "\xFF"}, "option key 1 contains invalid UTF-8"},
        {{"a"}, {"\xFF"}, "option value 0 contains invalid UTF-8"},
        {{"a", "b", "a"}, {"1", "2", "3"}, "duplicate option key 'a'"},
        // The first failing pair ends the walk.
        {{"a", "a", nullptr}, {"1", "2", "3"}, "duplicate option key 'a'"},
        {{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, {"1", "2"}, "duplicate option key '\xC3\xA9t\xC3\xA9'"},
    };
    // SCOPED_TRACE labels any mismatch with the expected message, since the cases carry no other
    // name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of(c.keys, c.values), c.message);
    }
}

TEST(FfiOptions, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The valid cases sit at the edges of each sequence length, and the invalid ones follow the
    // existing labels. The cut-short sequence inside ASCII text shows that a bad sequence fails
    // the whole string, wherever it appears.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC2\xA0", true},          // U+00A0
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xFF", false},
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong '/'
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x80\x80\xAF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xED\x9F\xBF", true},       // U+D7FF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},  // truncated
        {"a\xE2\x82"
         "b",
         false},
        {"\xC3", false},
    };
    for (const Case& c : cases) {
        // PrintToString shows the failing bytes escaped, because raw invalid sequences would not
        // print readably in the failure output.
        EXPECT_EQ(is_valid_utf8(c.bytes.data(), c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
    }
}
