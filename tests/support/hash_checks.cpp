/*
 * Checks printed hashes in two stages: first the shape of the string, then a reference bcrypt's
 * verdict on the password. Mismatches become GoogleTest failures, while a reference that cannot
 * run throws. A single hash takes the same path as a list, which goes to the reference in one
 * call.
 */
#include "tests/support/hash_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tests/support/process.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace test {

namespace {

constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

void expect_hash_layout(const std::string& hash) {
    // Fatal, because the offsets below need all 60 characters. It leaves only this function, so
    // the caller carries on.
    ASSERT_EQ(hash.size(), 60U) << printable(hash);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(hash.find_first_not_of(alphabet, 7), std::string::npos) << hash;
    // 22 characters carry 132 bits for a 128-bit salt, so the last one ends in four zero bits:
    // values 0, 16, 32 and 48, which are . O e u.
    EXPECT_NE(std::string_view(".Oeu").find(hash[28]), std::string_view::npos) << hash;
    // 31 characters carry 186 bits for 184 of hash, so the last value is a multiple of 4. A
    // character outside the alphabet gives npos, which is 3 modulo 4, and fails too.
    EXPECT_EQ(alphabet.find(hash[59]) % 4, 0U) << hash;
}

void expect_hash_of(const std::string& password, const std::string& hash) {
    expect_hashes_of(password, {{.hash = hash, .from = ""}});
}

void expect_hashes_of(const std::string& password, const std::vector<printed_hash>& hashes) {
    if (hashes.empty()) {
        return;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const printed_hash& h : hashes) {
        std::optional<testing::ScopedTrace> trace;
        if (!h.from.empty()) {
            trace.emplace(__FILE__, __LINE__, h.from);
        }
        expect_hash_layout(h.hash);
        pairs.emplace_back(password, h.hash);
    }
    std::vector<bool> verdicts = reference_accepts(pairs);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        EXPECT_TRUE(verdicts[i]) << "the reference rejects " << hashes[i].hash
                                 << (hashes[i].from.empty() ? "" : " (" + hashes[i].from + ")") << " for \""
                                 << printable(password) << "\"";
    }
}

std::string bcrypt_salt_text(std::string_view salt) {
    std::string text;
    for (std::size_t i = 0; i < salt.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, salt.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(salt[i + k]) : 0U);
        }
        // n bytes give n + 1 characters: 16 bytes make five full groups, 20 characters, and the
        // one byte left makes 2 more.
        for (std::size_t k = 0; k <= n; ++k) {
            text += alphabet[group >> (18 - 6 * k) & 63];
        }
    }
    return text;
}

void expect_each_is(const std::string& expected, const std::vector<printed_hash>& hashes) {
    for (const printed_hash& h : hashes) {
        EXPECT_EQ(h.hash, expected) << h.from;
    }
}

}  // namespace test
