#include "tests/support/hash_checks.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/process.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace test {

namespace {
constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

void expect_hash_layout(const std::string& hash) {
    ASSERT_EQ(hash.size(), 60U) << printable(hash);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(hash.find_first_not_of(alphabet, 7), std::string::npos) << hash;
    EXPECT_NE(std::string_view(".Oeu").find(hash[28]), std::string_view::npos) << hash;
    EXPECT_EQ(alphabet.find(hash[59]) % 4, 0U) << hash;
}

void expect_hash_of(const std::string& password, const std::string& hash) {
    expect_hash_layout(hash);
    EXPECT_TRUE(reference_accepts({{password, hash}})[0])
        << "the reference rejects " << hash << " for \"" << printable(password) << "\"";
}

}  // namespace test
