// What every hash the command prints must be, for tests of the executable.
#pragma once

#include <string>

namespace test {

// 60 bytes, no line ending, "$2a$10$", bcrypt's alphabet, and zero padding
// bits where the salt (offset 28) and the hash (offset 59) end.
void expect_hash_layout(const std::string& hash);

// The layout, and the reference bcrypt accepts `hash` for `password`.
void expect_hash_of(const std::string& password, const std::string& hash);

}  // namespace test
