/*
 * Lays the password out as the 72-byte key, then scans its words for high bytes that break the
 * rule; meets_rule needs that scan to find none and a second scan to find one.
 */
#include "tests/interop/rule.hpp"

namespace interop {

namespace {

constexpr unsigned char high = 0x80;

bool any_inner_high(const std::array<unsigned char, key_bytes>& key) {
    for (std::size_t i = 0; i < key_bytes; ++i) {
        if (i % 4 != 0 && key[i] >= high) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::array<unsigned char, key_bytes> key_stream(std::string_view password) {
    std::array<unsigned char, key_bytes> key{};
    const std::size_t period = password.size() + 1;
    for (std::size_t i = 0; i < key_bytes; ++i) {
        const std::size_t at = i % period;
        // An empty password has period 1 and gives 72 zero bytes.
        key[i] = at < password.size() ? static_cast<unsigned char>(password[at]) : 0;
    }
    return key;
}

std::optional<std::size_t> spoiler(std::string_view password) {
    const auto key = key_stream(password);
    for (std::size_t i = 0; i < key_bytes; ++i) {
        if (i % 4 == 0 || key[i] < high) {
            continue;
        }
        for (std::size_t before = i - i % 4; before < i; ++before) {
            if (key[before] != 0xff) {
                // The modulus turns the stream position into a password index: ff a3 has period 3,
                // fails at i = 3 (ff after a3), and gives 0.
                return i % (password.size() + 1);
            }
        }
    }
    return std::nullopt;
}

bool meets_rule(std::string_view password) {
    return !spoiler(password) && any_inner_high(key_stream(password));
}

}  // namespace interop
