/*
 * Checks that text in a buffer of fixed capacity is cut at the end rather than overrun, and that
 * numbers and bytes come out in the expected digits.
 */
#include "platform/bounded_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

namespace {

TEST(BoundedText, WhatDoesNotFitIsCut) {
    platform::bounded_text<8> t;
    // The first five characters leave room for three, so "fghij" is taken in part, as "fgh".
    t.add("abcde").add("fghij");
    EXPECT_EQ(t.view(), "abcdefgh");
}

TEST(BoundedText, ALineEndsWithALineFeedEvenWhenFull) {
    platform::bounded_text<8> full;
    full.add("abcdefghij");
    // The buffer is full with "abcdefgh"; the h gives way to the line feed.
    EXPECT_EQ(full.end_line().view(), "abcdefg\n");
    platform::bounded_text<8> room;
    room.add("ab");
    EXPECT_EQ(room.end_line().view(), "ab\n");
}

TEST(BoundedText, Numbers) {
    struct number_case {
        unsigned long long value;
        std::string decimal, hex;
    };
    for (const number_case& c : {number_case{0, "0", "0"}, number_case{9, "9", "9"}, number_case{16, "16", "10"},
                                 number_case{3735928559ULL, "3735928559", "deadbeef"},
                                 number_case{ULLONG_MAX, "18446744073709551615", "ffffffffffffffff"}}) {
        platform::bounded_text<64> t;
        t.add_decimal(c.value).add(" ").add_hex_number(c.value);
        EXPECT_EQ(t.view(), c.decimal + " " + c.hex);
    }
    const std::array<unsigned char, 3> bytes = {0x00, 0xa5, 0xff};
    platform::bounded_text<64> t;
    // Bytes keep their leading zeros, two digits each, unlike the hex numbers above, where zero is
    // a single "0".
    EXPECT_EQ(t.add_hex(bytes).view(), "00a5ff");
}

}  // namespace
