/*
 * Checks the byte layout of EBML elements, which is the ID, then a variable-length size field,
 * then the data. It also checks that unsigned integers are stored big-endian in the fewest bytes,
 * with at least one byte for zero.
 */
#include "core/media/ebml.h"

#include <gtest/gtest.h>

#include <limits>

namespace orlavine::core {
namespace {

const Bytes id = {0x42, 0x86};

TEST(Ebml, SizeFieldIsTheShortestThatIsNotAllOnes) {
    struct Case {
        std::size_t length;
        Bytes size_field;
    };
    // A size field of n bytes has a leading marker bit and 7n value bits. The all-ones value is
    // reserved, so 127 cannot use the single byte 0xFF and takes two bytes, 0x40 0x7F. Likewise
    // 16383 needs three bytes and 2^21-1 needs four.
    const Case cases[] = {
        {0, {0x80}},
        {1, {0x81}},
        {126, {0xFE}},
        {127, {0x40, 0x7F}},  // 0xFF would mean "unknown size"
        {16382, {0x7F, 0xFE}},
        {16383, {0x20, 0x3F, 0xFF}},
        {(std::size_t{1} << 21) - 2, {0x3F, 0xFF, 0xFE}},
        {(std::size_t{1} << 21) - 1, {0x10, 0x1F, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data(c.length, 0xAB);
        const Bytes element = ebml_element(id, data);
        ASSERT_EQ(element.size(), id.size() + c.size_field.size() + c.length);
        EXPECT_EQ(Bytes(element.begin(), element.begin() + 2), id);
        EXPECT_EQ(Bytes(element.begin() + 2, element.begin() + 2 + static_cast<long>(c.size_field.size())),
                  c.size_field);
        EXPECT_EQ(Bytes(element.end() - static_cast<long>(c.length), element.end()), data);
    }
}

TEST(Ebml, UnsignedIntegersDropLeadingZeroBytes) {
    struct Case {
        std::uint64_t value;
        Bytes data;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {255, {0xFF}},
        {256, {0x01, 0x00}},
        {1000000, {0x0F, 0x42, 0x40}},
        {6500000, {0x63, 0x2E, 0xA0}},
        {std::numeric_limits<std::uint64_t>::max(), Bytes(8, 0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes want = id;
        // The expected element's size field is one byte, 0x80 | length, since the data never
        // exceeds 8 bytes. For example, 256 gives 0x82 followed by 0x01 0x00.
        want.push_back(static_cast<std::uint8_t>(0x80 | c.data.size()));
        want.insert(want.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(ebml_uint(id, c.value), want);
    }
}

}  // namespace
}  // namespace orlavine::core
