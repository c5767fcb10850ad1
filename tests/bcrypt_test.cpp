/*
 * Checks hash and hash_with_salt in three ways: against a table of published answers, against an
 * independent implementation, and on inputs that must be refused. The table's salts are stored as
 * text, so decode_salt turns them back into the bytes hash_with_salt takes, which makes the result
 * repeatable and lets whole strings be compared. Hashes from hash have a fresh salt and cannot be
 * predicted, so they go to the reference instead, or only their layout and salt are looked at.
 */
#include "platform/bcrypt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/passwords.hpp"
#include "tests/support/process.hpp"
#include "tests/support/reference_bcrypt.hpp"

namespace {

using platform::bcrypt::hash;
using platform::bcrypt::hash_with_salt;

// A character's position is its six-bit value, so the order matters: '.' is 0, 'A' is 2 and '9' is
// 63.
constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The span owns nothing. A temporary string passed here lives until the end of the full
// expression, which is long enough for the call to hash.
std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

// The inverse of bcrypt's base64: 22 characters back to the 16 salt bytes.
std::array<std::byte, 16> decode_salt(std::string_view text) {
    std::array<std::byte, 16> out{};
    std::uint32_t bits = 0;
    int have = 0;
    std::size_t n = 0;
    for (char c : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        have += 6;
        // After two characters 12 bits are held: the top 8 become a byte and 4 stay for the next.
        // 22 characters carry 132 bits, so the last 4 are left over and dropped.
        if (have >= 8 && n < out.size()) {
            have -= 8;
            out[n++] = static_cast<std::byte>((bits >> have) & 0xff);
        }
    }
    return out;
}

// Two digits make one byte, so "c3a9" gives two bytes. An empty field gives the empty password,
// and an odd last digit is ignored.
std::string from_hex(const std::string& hex) {
    std::string s;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return s;
}

struct known_answer {
    std::string password;
    int cost;
    std::string salt;  // 22 characters
    std::string expected;
};

void PrintTo(const known_answer& k, std::ostream* os) { *os << k.expected; }

std::vector<known_answer> load_known_answers() {
    std::ifstream file(TEST_DATA_DIR "/bcrypt-2a.tsv");
    std::vector<known_answer> table;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string hex, setting, expected;
        std::getline(fields, hex, '\t');
        std::getline(fields, setting, '\t');
        std::getline(fields, expected, '\t');
        // In a setting that starts "$2a$10$", the cost is the two digits at 4 and the 22 salt
        // characters start at 7.
        table.push_back({from_hex(hex), std::stoi(setting.substr(4, 2)), setting.substr(7, 22), expected});
    }
    return table;
}

class KnownAnswer : public testing::TestWithParam<known_answer> {};

TEST_P(KnownAnswer, MatchesPublishedBcrypt) {
    const known_answer& k = GetParam();
    auto h = hash_with_salt(bytes(k.password), k.cost, decode_salt(k.salt));
    ASSERT_TRUE(h.has_value()) << h.error().view();
    EXPECT_EQ(h->view(), k.expected) << "password \"" << test::printable(k.password) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswer, testing::ValuesIn(load_known_answers()));

TEST(KnownAnswerFile, IsThere) {
    // A missing or unreadable file would otherwise instantiate no case at all.
    EXPECT_GE(load_known_answers().size(), 10U);
}

// Every sample password, hashed with a fresh salt, is accepted by an
// independent implementation: bcrypt 2a as published, not a variant.
TEST(Bcrypt, ReferenceAcceptsFreshHashes) {
    // Traced with each failure, so that the same random passwords can be made again.
    std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("random passwords from seed " + std::to_string(seed));
    auto samples = test::sample_passwords(seed);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& s : samples) {
        auto h = hash(bytes(s.bytes), 4);
        // Stopping here keeps pairs[i] in step with samples[i]. The cost 10 pair comes after them
        // all and has no sample of its own, hence the index check in the loop below.
        ASSERT_TRUE(h.has_value()) << s.name << ": " << h.error().view();
        pairs.emplace_back(s.bytes, std::string(h->view()));
    }
    // And the cost the command uses, once.
    auto h10 = hash(bytes(samples[1].bytes), 10);
    ASSERT_TRUE(h10.has_value()) << h10.error().view();
    EXPECT_TRUE(h10->view().starts_with("$2a$10$"));
    pairs.emplace_back(samples[1].bytes, std::string(h10->view()));

    auto verdicts = test::reference_accepts(pairs);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_TRUE(verdicts[i]) << (i < samples.size() ? samples[i].name : "cost 10") << ": \""
                                 << test::printable(pairs[i].first) << "\" -> " << pairs[i].second;
    }
    // The reference must also say no: a hash of one password is not another's.
    auto wrong = test::reference_accepts({{samples[1].bytes + "!", pairs[1].second}});
    EXPECT_FALSE(wrong[0]);
}

TEST(Bcrypt, HashLayout) {
    auto h = hash(bytes(std::string("layout")), 4);
    ASSERT_TRUE(h.has_value()) << h.error().view();
    std::string_view s = h->view();
    // 60 is 7 characters of prefix, 22 of salt and 31 of digest.
    ASSERT_EQ(s.size(), 60U);
    EXPECT_EQ(s.substr(0, 7), "$2a$04$");
    EXPECT_EQ(s.substr(7).find_first_not_of(alphabet), std::string_view::npos) << s;
}

TEST(Bcrypt, FreshSaltEachCall) {
    std::string pw = "same";
    auto a = hash(bytes(pw), 4);
    auto b = hash(bytes(pw), 4);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->view().substr(7, 22), b->view().substr(7, 22));
}

struct rejected {
    std::string name;
    std::string password;
    int cost;
    std::string message;
};

void PrintTo(const rejected& r, std::ostream* os) { *os << r.name; }

class Rejected : public testing::TestWithParam<rejected> {};

TEST_P(Rejected, FailsWithMessage) {
    const rejected& r = GetParam();
    // An ASSERT inside the lambda returns from the lambda alone, so the second entry point is
    // still checked when the first one fails.
    auto check = [&](const std::expected<platform::bcrypt::hash_string, platform::bcrypt::message>& h) {
        ASSERT_FALSE(h.has_value()) << "hashed to " << h->view();
        EXPECT_EQ(h.error().view(), r.message);
    };
    check(hash(bytes(r.password), r.cost));
    check(hash_with_salt(bytes(r.password), r.cost, decode_salt("......................")));
}

const std::string too_long = "bcrypt: password length exceeds 72 bytes";

// Each name becomes part of a test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Rejected,
    testing::Values(rejected{"bytes73", std::string(73, 'a'), 10, too_long},
                    rejected{"twobyte37", [] {
                                 // 37 characters but 74 bytes: the limit counts bytes.
                                 std::string s;
                                 for (int i = 0; i < 37; ++i) {
                                     s += "\xc3\xa9";
                                 }
                                 return s;
                             }(),
                             10, too_long},
                    rejected{"bytes4096", std::string(4096, 'x'), 10, too_long},
                    // Too long wins over any other fault: it is checked first.
                    rejected{"longAndBadCost", std::string(100, 'x'), 99, too_long},
                    rejected{"embeddedNul", std::string("ab\0cd", 5), 10, "bcrypt: password contains a NUL byte"},
                    // What failed, and the library's reason for it: every part.
                    rejected{"cost3", "pw", 3, "bcrypt: cannot make a setting: Invalid argument"},
                    rejected{"cost32", "pw", 32, "bcrypt: cannot make a setting: Invalid argument"},
                    rejected{"costNegative", "pw", -1, "bcrypt: cannot make a setting: Invalid argument"}),
    [](const testing::TestParamInfo<rejected>& info) { return info.param.name; });

TEST(Bcrypt, SeventyTwoBytesAccepted) {
    auto h = hash(bytes(std::string(72, 'a')), 4);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a hash.
    EXPECT_TRUE(h.has_value()) << h.error().view();
}

}  // namespace
