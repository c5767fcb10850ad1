// Text built in place: what does not fit is cut, so building it needs no
// memory from the heap and cannot fail.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace platform {

template <std::size_t capacity>
class bounded_text {
public:
    bounded_text& add(std::string_view text) {
        std::size_t n = std::min(text.size(), capacity - size_);
        std::copy_n(text.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += n;
        return *this;
    }

    bounded_text& add_decimal(unsigned long long value) {
        std::array<char, 20> digits{};
        std::size_t n = 0;
        do {
            digits[digits.size() - ++n] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return add({digits.data() + digits.size() - n, n});
    }

    bounded_text& add_hex_number(unsigned long long value) {
        constexpr std::string_view digits = "0123456789abcdef";
        std::array<char, 16> out{};
        std::size_t n = 0;
        do {
            out[out.size() - ++n] = digits[value & 0xf];
            value >>= 4;
        } while (value != 0);
        return add({out.data() + out.size() - n, n});
    }

    bounded_text& add_hex(std::span<const unsigned char> bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        for (unsigned char b : bytes) {
            const char pair[2] = {digits[b >> 4], digits[b & 0xf]};
            add({pair, 2});
        }
        return *this;
    }

    // Ends the text with a line feed, cutting the text if that is what it
    // takes: a cut line still ends as a line.
    bounded_text& end_line() {
        size_ = std::min(size_, capacity - 1);
        return add("\n");
    }

    std::string_view view() const { return {buffer_.data(), size_}; }

private:
    std::array<char, capacity> buffer_{};
    std::size_t size_ = 0;
};

}  // namespace platform
