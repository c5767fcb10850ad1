// What every hash the command prints must be, for tests of the executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

// 60 bytes, no line ending, "$2a$10$", bcrypt's alphabet, and zero padding
// bits where the salt (offset 28) and the hash (offset 59) end.
void expect_hash_layout(const std::string& hash);

// The layout, and the reference bcrypt accepts `hash` for `password`.
void expect_hash_of(const std::string& password, const std::string& hash);

// A hash the command printed, and where from, for the failure messages
// ("run 3 with the wipe").
struct printed_hash {
    std::string hash;
    std::string from;
};

// As expect_hash_of for each hash, the reference run once for them all.
void expect_hashes_of(const std::string& password, const std::vector<printed_hash>& hashes);

// The 22 characters of a bcrypt setting that stand for a salt of 16 bytes:
// bcrypt's own base64, without padding.
std::string bcrypt_salt_text(std::string_view salt);

// Each hash is `expected`, byte for byte; each that is not is named.
void expect_each_is(const std::string& expected, const std::vector<printed_hash>& hashes);

}  // namespace test
