// The rule, against its own examples and against the system's crypt_blowfish
// (libcrypt), whose "$2a$" and "$2b$" give different hashes for exactly the
// passwords that meet it. The verifiers are then asked in interop_test.cpp.
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/interop/corpus.hpp"
#include "tests/interop/rule.hpp"
#include "tests/support/process.hpp"

namespace {

struct example {
    std::string password;
    bool meets;
};

TEST(Rule, FixedExamples) {
    std::vector<example> table = {
        {"\xff\xff\xa3", true},                   // words ff ff a3 00
        {"\xff\xa3", false},                      // ff a3 00 ff, then a3 00 ff a3: a3 after 00
        {"\xa3\xff\xff", false},                  // ff after a3
        {"\xff\xfe\xa3", false},                  // a3 after fe
        {"\xff\xff\xff\x80", false},              // 80 ends the word, then 00 ff ff ff
        {"\x80", false},                          // 80 00 80 00: the second 80 after 00
        {"", false},
        {"correct horse battery staple", false},  // no byte of 0x80 or above at all
        {"p\xc3\xa4ssw\xc3\xb6rd", false},        // high bytes, but no 0xff before them
        {std::string(71, '\xff'), true},          // seventeen words ff ff ff ff, then ff ff ff 00
        {std::string(72, '\xff'), true},          // no NUL within the 72 bytes
    };
    // 0xff repeated n times meets it for n = 3 mod 4 (the NUL at the end of
    // every word) and for n = 72.
    for (std::size_t n = 1; n <= 72; ++n) {
        table.push_back({std::string(n, '\xff'), n % 4 == 3 || n == 72});
    }
    for (const example& e : table) {
        EXPECT_EQ(interop::meets_rule(e.password), e.meets) << "\"" << test::printable(e.password) << "\"";
    }
}

TEST(Rule, KeyStreamIsThePasswordAndItsNulRepeated) {
    const auto key = interop::key_stream("abc");
    const std::string expected = std::string("abc\0", 4);
    for (std::size_t i = 0; i < key.size(); ++i) {
        ASSERT_EQ(key[i], static_cast<unsigned char>(expected[i % 4])) << i;
    }
    const std::string full(72, 'z');
    EXPECT_EQ(interop::key_stream(full).back(), 'z');
}

// The hash of `password` at cost 4 (the least), with the salt and label given.
std::string crypt_hash(const std::string& password, const std::string& setting) {
    crypt_data data{};
    std::strncpy(data.input, password.c_str(), sizeof data.input - 1);
    const char* out = crypt_rn(data.input, setting.c_str(), &data, sizeof data);
    if (out == nullptr || out[0] == '*') {
        throw std::runtime_error("crypt_rn refused the setting " + setting);
    }
    return std::string(out).substr(7);
}

TEST(Rule, IsWhereTheSystemsCryptBlowfishDiffersBetweenLabels) {
    const std::array<char, 16> salt_bytes{'i', 'n', 't', 'e', 'r', 'o', 'p', ' ', 's', 'a', 'l', 't', ' ', 'f', 'o', 'r'};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, salt_bytes.data(), salt_bytes.size(), setting, sizeof setting), nullptr);
    const std::string tail = std::string(setting).substr(3);  // "$04$" and the salt

    interop::password_generator gen(72);
    std::vector<std::string> passwords;
    for (const interop::sample& s : interop::corpus()) {
        passwords.push_back(s.password);
    }
    // One that meets the rule at every length that can: from 38 bytes on,
    // and 3 mod 4 below.
    for (std::size_t n = 1; n <= interop::key_bytes; ++n) {
        if (n >= 38 || n % 4 == 3) {
            passwords.push_back(gen.meeting_rule(n));
        }
    }
    // High-rich passwords of random lengths, and as many made to meet the rule.
    for (int i = 0; i < 200; ++i) {
        const auto n = static_cast<std::size_t>(gen.between(1, 72));
        passwords.push_back(gen.high_rich(n));
        if (n >= 38 || n % 4 == 3) {
            passwords.push_back(gen.meeting_rule(n));
        }
    }
    int meeting = 0;
    for (const std::string& p : passwords) {
        const bool differs = crypt_hash(p, "$2a" + tail) != crypt_hash(p, "$2b" + tail);
        meeting += interop::meets_rule(p) ? 1 : 0;
        EXPECT_EQ(differs, interop::meets_rule(p)) << "\"" << test::printable(p) << "\"";
    }
    std::printf("%zu passwords compared, %d of them meet the rule\n", passwords.size(), meeting);
    // Enough of each for the comparison to mean something.
    EXPECT_GT(meeting, 100);
    EXPECT_GT(static_cast<int>(passwords.size()) - meeting, 200);
    // "$2y$" is "$2b$" for every one of them.
    for (std::size_t i = 0; i < passwords.size(); i += 10) {
        EXPECT_EQ(crypt_hash(passwords[i], "$2y" + tail), crypt_hash(passwords[i], "$2b" + tail));
    }
}

// Meeting the rule takes a 0xff byte before a high byte in its word, and
// UTF-8 has no 0xff byte.
TEST(Rule, NoValidUtf8PasswordMeetsIt) {
    interop::password_generator gen(8);
    for (int i = 0; i < 20000; ++i) {
        const std::string s = gen.utf8(static_cast<std::size_t>(gen.between(1, 72)));
        ASSERT_TRUE(interop::valid_utf8(s)) << test::printable(s);
        ASSERT_FALSE(interop::meets_rule(s)) << test::printable(s);
    }
    for (int i = 0; i < 2000; ++i) {
        std::string s = gen.meeting_rule(72);
        std::replace(s.begin(), s.end(), '\xff', '\xfe');
        ASSERT_FALSE(interop::meets_rule(s)) << test::printable(s);
    }
}

TEST(Rule, Utf8CheckIsStrict) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"", true},
        {"plain", true},
        {"p\xc3\xa4ss", true},
        {"\xef\xbb\xbf", true},
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xf4\x90\x80\x80", false},     // past U+10FFFF
        {"\xc0\xaf", false},             // overlong
        {"\xe0\x80\xaf", false},         // overlong
        {"\xed\xa0\x80", false},         // surrogates
        {"\xed\xbf\xbf", false},
        {"\xc3", false},                 // cut short
        {"\xe2\x82", false},
        {"\x80", false},                 // a lone continuation byte
        {"\xff", false},
    };
    for (const auto& [bytes, valid] : table) {
        EXPECT_EQ(interop::valid_utf8(bytes), valid) << test::printable(bytes);
    }
}

}  // namespace
