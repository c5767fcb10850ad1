// bcrypt password hashing, revision 2a, on the system's libcrypt.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/bounded_text.hpp"

namespace platform::bcrypt {

inline constexpr std::size_t max_password_bytes = 72;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t hash_length = 60;

// "$2a$", two cost digits, "$", 22 characters of salt, 31 of hash.
struct hash_string {
    std::array<char, hash_length> text;
    std::string_view view() const { return {text.data(), text.size()}; }
};

// A failure's message, fit to show the user. Held in place, so that a
// failure can be reported without memory from the heap; a long text is cut.
class message {
public:
    explicit message(std::initializer_list<std::string_view> parts);
    std::string_view view() const { return text_.view(); }

private:
    bounded_text<160> text_;
};

// Hashes `password` at `cost` with a fresh salt from the operating system's
// random source. The length is checked before the random source is touched,
// so a caller may pass one byte more than the limit to stand for any longer
// password.
std::expected<hash_string, message> hash(std::span<const char> password, int cost);

// The same with the caller's salt, for known answers. Never for real hashes.
std::expected<hash_string, message> hash_with_salt(std::span<const char> password, int cost,
                                                   std::span<const std::byte, salt_bytes> salt);

}  // namespace platform::bcrypt
