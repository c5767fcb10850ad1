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

// The failed checks of the running test so far.
int failures_so_far() {
    const testing::TestInfo* running = testing::UnitTest::GetInstance()->current_test_info();
    if (running == nullptr) {
        return 0;
    }
    const testing::TestResult& result = *running->result();
    int failed = 0;
    for (int i = 0; i < result.total_part_count(); ++i) {
        failed += result.GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

}  // namespace

void expect_hash_layout(const std::string& hash) {
    ASSERT_EQ(hash.size(), 60U) << printable(hash);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(hash.find_first_not_of(alphabet, 7), std::string::npos) << hash;
    EXPECT_NE(std::string_view(".Oeu").find(hash[28]), std::string_view::npos) << hash;
    EXPECT_EQ(alphabet.find(hash[59]) % 4, 0U) << hash;
}

void expect_hash_of(const std::string& password, const std::string& hash) {
    expect_hashes_of(password, {{.hash = hash, .from = ""}});
}

void expect_hashes_of(const std::string& password, const std::vector<printed_hash>& hashes) {
    // A hash refused by its layout goes no further: the reference would throw
    // for it and give no verdict on the others.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<const printed_hash*> sent;
    for (const printed_hash& h : hashes) {
        std::optional<testing::ScopedTrace> trace;
        if (!h.from.empty()) {
            trace.emplace(__FILE__, __LINE__, h.from);
        }
        const int failures = failures_so_far();
        expect_hash_layout(h.hash);
        if (failures_so_far() == failures) {
            pairs.emplace_back(password, h.hash);
            sent.push_back(&h);
        }
    }
    if (pairs.empty()) {
        return;
    }
    std::vector<bool> verdicts = reference_accepts(pairs);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(verdicts[i]) << "the reference rejects " << sent[i]->hash
                                 << (sent[i]->from.empty() ? "" : " (" + sent[i]->from + ")") << " for \""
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
