// The IVF-SQ payload checks: a payload decoded into its IDs and codes, and
// each refusal of a wrong length, a mismatched ID length or trailing bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "expect.hpp"
#include "ivf/sq/scan_payload.hpp"

using tavren::ErrorKind;
using tavren::ivf::sq::SqListData;

namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

TEST(SqListPayload, DecodeChecksLengthAndIdSection) {
    // Two rows of d = 2: 4 code bytes, base 7, ID length 2, gaps 0 and 3.
    const Bytes payload = {1, 2, 3, 4, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3};
    auto buffer_of = [](const Bytes& b) {
        auto p = std::make_unique<uint8_t[]>(b.size());
        std::memcpy(p.get(), b.data(), b.size());
        return p;
    };
    const SqListData ok = tavren::ivf::sq::decode_list_payload(buffer_of(payload), payload.size(), 2, 2, 2);
    EXPECT_EQ(ok.ids, (std::vector<int64_t>{7, 10}));
    EXPECT_EQ(Bytes(ok.codes().begin(), ok.codes().end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(ok.storage_bytes, payload.size());
    EXPECT_EQ(tavren::ivf::sq::cached_list_cost(ok), 16u + 18 + 72);
    tavren::testing::expect_error(
        [&] { tavren::ivf::sq::decode_list_payload(buffer_of(payload), payload.size() - 1, 2, 2, 2); },
        ErrorKind::UnexpectedEof, "IVF-SQ list payload length mismatch");
    Bytes wrong = payload;
    wrong[12] = 1;
    tavren::testing::expect_error(
        [&] { tavren::ivf::sq::decode_list_payload(buffer_of(wrong), wrong.size(), 2, 2, 2); }, ErrorKind::InvalidData,
        "IVF-SQ list ID length does not match offset table");
    Bytes trailing = payload;
    trailing.push_back(0);
    tavren::testing::expect_error(
        [&] { tavren::ivf::sq::decode_list_payload(buffer_of(trailing), trailing.size(), 2, 3, 2); },
        ErrorKind::InvalidData, "IVF-SQ list ID length does not match offset table");
}
