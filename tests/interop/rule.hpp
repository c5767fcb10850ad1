// Which passwords the checks built on crypt_blowfish reject under the "$2a$"
// label. Their "$2a$" keeps a safeguard from the days of an old
// sign-extension bug: for a key that the bug would have read just as
// published bcrypt does, although it has bytes of 0x80 and above where the
// bug could change it, the safeguard flips one bit of the key, so the hash is
// not published bcrypt's. "$2b$" and "$2y$" have no safeguard.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace interop {

inline constexpr std::size_t key_bytes = 72;

// What bcrypt's key setup reads: the password and its NUL, again and again,
// to 72 bytes, taken as eighteen 4-byte words.
std::array<unsigned char, key_bytes> key_stream(std::string_view password);

// The rule fails at a byte of 0x80 or above at position 1, 2 or 3 of its
// word that comes after a byte other than 0xff in that word (the bug would
// have read it differently). The index in the password of the first such
// byte, or nullopt.
std::optional<std::size_t> spoiler(std::string_view password);

// The rule: some word has a byte of 0x80 or above at position 1, 2 or 3, and
// in every word each such byte comes only after 0xff bytes.
bool meets_rule(std::string_view password);

}  // namespace interop
