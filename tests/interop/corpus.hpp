// The passwords every verifier is asked about, and the file in which the
// command's hashes of them go from the fixture that makes them to the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace interop {

enum class kind {
    ascii,
    utf8,
    bytes,      // any of 0x01 to 0xff
    rule,       // meets the rule
    near_rule,  // rich in 0xff, but does not meet it
};
std::string_view name_of(kind k);

struct sample {
    std::string name;
    kind of;
    std::string password;  // at most 72 bytes, never a NUL
};

// The same cases on every run: ASCII of lengths 0 to 72, UTF-8, random bytes,
// each byte value, 72-byte cases of each kind, the rule's own examples and
// passwords generated from it, and some that narrowly miss it.
std::vector<sample> corpus();

// Random passwords of `n` bytes (at most, for utf8), the same for the same seed.
class password_generator {
public:
    explicit password_generator(std::uint32_t seed) : rng_(seed) {}

    int between(int low, int high);
    char byte(int low, int high);

    std::string printable(std::size_t n);
    std::string any_bytes(std::size_t n);  // 0x01 to 0xff
    // Characters of every length of UTF-8 encoding.
    std::string utf8(std::size_t n);
    // Rich in 0xff and other high bytes.
    std::string high_rich(std::size_t n);
    // One that meets the rule: a high-rich one whose spoiling bytes are made
    // ASCII one by one until none is left. Throws for a length that cannot.
    std::string meeting_rule(std::size_t n);
    // One that would meet it, but for a single 0xff made 0xfe.
    std::string missing_rule(std::size_t n);

private:
    std::mt19937 rng_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view bytes);

using test::hex;
// Throws on anything but pairs of hex digits.
std::string unhex(std::string_view text);

struct hashed {
    sample what;
    std::string hash;
};
void write_hashed(const std::filesystem::path& file, const std::vector<hashed>& all);
// Throws when the file is missing or malformed.
std::vector<hashed> read_hashed(const std::filesystem::path& file);

}  // namespace interop
