/*
 * Builds a table of named passwords: fixed edge cases first, then strings from a seeded generator,
 * named by their index.
 */
#include "tests/support/passwords.hpp"

#include <random>

namespace test {

std::vector<sample_password> sample_passwords(std::uint32_t seed, int random_count) {
    std::vector<sample_password> table = {
        {"empty", ""},
        {"ascii", "correct horse battery staple"},
        {"one byte", "x"},
        {"72 ascii bytes", std::string(72, 'a')},
        {"72 mixed bytes", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
        {"utf8 two-byte", "p\xc3\xa4ssw\xc3\xb6rd"},
        {"utf8 36 two-byte characters", [] {
             // 36 characters of two bytes each make exactly 72 bytes.
             std::string s;
             for (int i = 0; i < 36; ++i) {
                 s += "\xc3\xa9";
             }
             return s;
         }()},
        {"utf8 four-byte", "\xf0\x9f\x94\x91 key"},
        {"invalid utf8", "\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc"},
        {"high bit then ascii", "\xff\xff\xa3"},
        {"single 0x80", "\x80"},
        {"4 bytes 0xff", std::string(4, '\xff')},
        {"71 bytes 0xff", std::string(71, '\xff')},
        {"72 bytes 0xff", std::string(72, '\xff')},
        {"0xff run then ascii", std::string(40, '\xff') + "abc"},
        {"ascii then 0xff run", "abc" + std::string(40, '\xff')},
        {"alternating 0x80 0xff", [] {
             std::string s;
             for (int i = 0; i < 36; ++i) {
                 s += "\x80\xff";
             }
             return s;
         }()},
        {"all byte values 1 to 72", [] {
             // Starts at 1 because a NUL would end an argv string early.
             std::string s;
             for (int i = 1; i <= 72; ++i) {
                 s += static_cast<char>(i);
             }
             return s;
         }()},
        {"bytes 184 to 255", [] {
             // The top 72 byte values, so every byte has its high bit set.
             std::string s;
             for (int i = 184; i <= 255; ++i) {
                 s += static_cast<char>(i);
             }
             return s;
         }()},
    };
    // The C++ standard fixes this engine's sequence but not the distributions' results, so another
    // standard library may draw other strings from the same seed.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> length(0, 72);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int i = 0; i < random_count; ++i) {
        // Each entry draws its length, then that many bytes, so a larger random_count adds entries
        // and leaves the earlier ones unchanged. Length 0 gives another empty password.
        std::string s(static_cast<std::size_t>(length(gen)), '\0');
        for (char& c : s) {
            c = static_cast<char>(byte(gen));
        }
        table.push_back({"random " + std::to_string(i), s});
    }
    return table;
}

}  // namespace test
