// bcrypt password hashing, revision 2a, on the system's libcrypt.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::bcrypt {

inline constexpr std::size_t max_password_bytes = 72;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t hash_length = 60;

// "$2a$", two cost digits, "$", 22 characters of salt, 31 of hash.
struct hash_string {
    std::array<char, hash_length> text;
    std::string_view view() const { return {text.data(), text.size()}; }
};

// Hashes `password` at `cost` with a fresh salt from the operating system's
// random source. The length is checked before the random source is touched.
// Failures carry a message fit to show the user.
std::expected<hash_string, std::string> hash(std::span<const char> password, int cost);

// The same with the caller's salt, for known answers. Never for real hashes.
std::expected<hash_string, std::string> hash_with_salt(std::span<const char> password, int cost,
                                                       std::span<const std::byte, salt_bytes> salt);

}  // namespace platform::bcrypt
