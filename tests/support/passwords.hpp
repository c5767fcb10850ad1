// Passwords that exercise bcrypt's handling of bytes: lengths at the limits,
// multi-byte and invalid UTF-8, the high bit set, and random bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct sample_password {
    std::string name;
    std::string bytes;  // never holds a NUL: it must pass through argv
};

// The fixed cases, then `random_count` random byte strings (1 to 255 each) of
// random lengths 0 to 72 drawn from `seed`.
std::vector<sample_password> sample_passwords(std::uint32_t seed, int random_count = 36);

}  // namespace test
