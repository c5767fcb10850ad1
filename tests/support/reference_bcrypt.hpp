// An independent bcrypt check: tests/support/bcrypt-check, Debian's
// python3-bcrypt, which the shell tests run too.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test {

// For each (password bytes, hash string) pair, whether the reference accepts
// the hash for that password (no string it cannot read as a hash). Throws
// when the reference cannot be run.
std::vector<bool> reference_accepts(const std::vector<std::pair<std::string, std::string>>& pairs);

// The hash the reference makes of `password` with `setting` ("$2a$10$" and a
// salt of 22 characters). Throws when the reference cannot be run.
std::string reference_hash(const std::string& password, const std::string& setting);

}  // namespace test
