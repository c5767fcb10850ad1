/*
 * Builds a repeatable set of test passwords, sorted by kind, and moves passwords with their hashes
 * to and from a tab-separated text file. corpus() mixes fixed strings with ones drawn from a
 * password_generator, whose draws share one random engine, so the order of calls decides what each
 * draw yields. For the rule's samples, meeting_rule repairs a random string until meets_rule
 * accepts it, and missing_rule changes one byte of such a string so that it fails. write_hashed
 * and read_hashed must agree on the field order and on passwords being hex.
 */
#include "tests/interop/corpus.hpp"

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/interop/rule.hpp"

namespace interop {

namespace {

constexpr std::size_t max_bytes = key_bytes;

// Picks the encoded length first, one to four bytes with equal chance, then a character of that
// length. A uniform draw over all code points would give four-byte characters about 94 times in
// 100.
std::uint32_t code_point(password_generator& gen) {
    switch (gen.between(0, 3)) {
    case 0:
        return static_cast<std::uint32_t>(gen.between(0x20, 0x7e));
    case 1:
        return static_cast<std::uint32_t>(gen.between(0x80, 0x7ff));
    case 2: {
        // The range is shorter by the 0x800 surrogates, and the upper part is moved past them:
        // 0xd800 becomes 0xe000 and 0xf7ff becomes 0xffff.
        const int c = gen.between(0x800, 0xffff - 0x800);
        return static_cast<std::uint32_t>(c < 0xd800 ? c : c + 0x800);  // no surrogates
    }
    default:
        return static_cast<std::uint32_t>(gen.between(0x10000, 0x10ffff));
    }
}

// Takes the shortest form that holds c: 0x20ac gives e2 82 ac. Surrogates and values above
// 0x10ffff are not checked for; code_point yields neither.
std::string encode(std::uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

// Both ends are included. The counter is an int so that last may be 0xff; an unsigned char would
// wrap to 0 and never end the loop.
std::string byte_range(int first, int last) {
    std::string s;
    for (int b = first; b <= last; ++b) {
        s += static_cast<char>(b);
    }
    return s;
}

std::string bytes_name(std::size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// Both ends are included, and low must not exceed high. The standard leaves the distribution's
// algorithm open, so the same seed may give other values with another standard library.
int password_generator::between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

char password_generator::byte(int low, int high) { return static_cast<char>(between(low, high)); }

std::string password_generator::printable(std::size_t n) {
    std::string s(n, ' ');
    for (char& c : s) {
        c = byte(0x20, 0x7e);
    }
    return s;
}

std::string password_generator::any_bytes(std::size_t n) {
    std::string s(n, ' ');
    for (char& c : s) {
        c = byte(0x01, 0xff);
    }
    return s;
}

// Stops at the first character that does not fit instead of cutting it, so the result may be up to
// three bytes shorter than n: with 6 of 8 bytes filled, a four-byte character ends it at 6.
std::string password_generator::utf8(std::size_t n) {
    std::string s;
    for (;;) {
        const std::string c = encode(code_point(*this));
        if (s.size() + c.size() > n) {
            return s;
        }
        s += c;
    }
}

// About 60 in 100 bytes are 0xff, 25 are other high bytes and 15 are ASCII.
std::string password_generator::high_rich(std::size_t n) {
    std::string s(n, ' ');
    for (char& c : s) {
        const int r = between(0, 99);
        c = r < 60 ? '\xff' : r < 85 ? byte(0x80, 0xfe) : byte(0x01, 0x7f);
    }
    return s;
}

std::string password_generator::meeting_rule(std::size_t n) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string s = high_rich(n);
        // Each step makes a high byte ASCII: n steps leave none to spoil.
        for (std::size_t step = 0; step < n; ++step) {
            const auto at = spoiler(s);
            if (!at) {
                break;
            }
            // The bound on the steps holds only if each one removes a high byte, so any other
            // answer from spoiler is an error here and not a reason to try again.
            if (*at >= s.size() || static_cast<unsigned char>(s[*at]) < 0x80) {
                throw std::logic_error("the rule's spoiler is no high byte of the password");
            }
            s[*at] = byte(0x01, 0x7f);
        }
        if (meets_rule(s)) {
            return s;
        }
    }
    throw std::logic_error("no password of " + std::to_string(n) + " bytes meets the rule");
}

// Changes a single 0xff to 0xfe, so the result differs from a password that meets the rule in one
// bit. An attempt that lands on another byte, or leaves the rule met, is dropped and a new
// password drawn. n must be at least 1, or the range for the position is empty.
std::string password_generator::missing_rule(std::size_t n) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string s = meeting_rule(n);
        const std::size_t at = static_cast<std::size_t>(between(0, static_cast<int>(n) - 1));
        if (s[at] == '\xff') {
            s[at] = '\xfe';
            if (!meets_rule(s)) {
                return s;
            }
        }
    }
    throw std::logic_error("no near miss of " + std::to_string(n) + " bytes");
}

std::string_view name_of(kind k) {
    switch (k) {
    case kind::ascii:
        return "ASCII";
    case kind::utf8:
        return "UTF-8";
    case kind::bytes:
        return "random bytes";
    case kind::rule:
        return "meets the rule";
    case kind::near_rule:
        return "near the rule";
    }
    // Reached only by a value that is no enumerator, which read_hashed can produce from a number
    // in the file.
    return "?";
}

std::vector<sample> corpus() {
    // The seed is fixed, so runs repeat. A draw added or removed in the middle shifts the
    // generated samples after it.
    password_generator gen(20261220);
    std::vector<sample> all;
    const auto add = [&](kind k, std::string name, std::string password) {
        all.push_back({.name = std::move(name), .of = k, .password = std::move(password)});
    };

    add(kind::ascii, "ascii empty", "");
    for (std::size_t n : {1, 2, 3, 4, 7, 8, 31, 32, 55, 56, 71, 72}) {
        add(kind::ascii, "ascii " + bytes_name(n), gen.printable(n));
    }
    add(kind::ascii, "ascii control bytes", byte_range(0x01, 0x1f) + "\x7f ~");
    // What a channel that reads lines or trims may lose.
    add(kind::ascii, "ascii blanks at both ends", " \t both ends \t ");
    add(kind::ascii, "ascii line break last", "last\r\n");

    add(kind::utf8, "utf8 two-byte", "p\xc3\xa4ssw\xc3\xb6rd");
    add(kind::utf8, "utf8 three-byte", "\xe3\x83\x91\xe3\x82\xb9\xe3\x83\xaf\xe3\x83\xbc\xe3\x83\x89");
    add(kind::utf8, "utf8 four-byte", "\xf0\x9f\x94\x91 key \xf0\x9f\x97\x9d");
    add(kind::utf8, "utf8 combining accent", "Cafe\xcc\x81 cre\xcc\x80me");
    add(kind::utf8, "utf8 byte order mark first", "\xef\xbb\xbfpassword");
    add(kind::utf8, "utf8 72 bytes of two-byte", repeated("\xc3\xa9", 36));
    add(kind::utf8, "utf8 72 bytes of three-byte", repeated("\xe2\x82\xac", 24));
    add(kind::utf8, "utf8 72 bytes of four-byte", repeated("\xf0\x9f\x98\x80", 18));
    add(kind::utf8, "utf8 71 bytes", repeated("\xe2\x82\xac", 23) + "ab");
    for (int i = 0; i < 4; ++i) {
        add(kind::utf8, "utf8 random " + std::to_string(i), gen.utf8(static_cast<std::size_t>(gen.between(8, 72))));
    }

    for (int i = 0; i < 8; ++i) {
        add(kind::bytes, "bytes random " + std::to_string(i),
            gen.any_bytes(static_cast<std::size_t>(gen.between(1, 71))));
    }
    for (int i = 0; i < 3; ++i) {
        add(kind::bytes, "bytes random 72 bytes " + std::to_string(i), gen.any_bytes(max_bytes));
    }
    // Every byte value once, so that a channel that loses one shows it.
    add(kind::bytes, "bytes 0x01 to 0x48", byte_range(0x01, 0x48));
    add(kind::bytes, "bytes 0x49 to 0x90", byte_range(0x49, 0x90));
    add(kind::bytes, "bytes 0x91 to 0xd8", byte_range(0x91, 0xd8));
    // The 39 values left over; the three ranges before hold 72 each, and 0x00 is in none.
    add(kind::bytes, "bytes 0xd9 to 0xff", byte_range(0xd9, 0xff));

    add(kind::rule, "rule ff ff a3", "\xff\xff\xa3");
    for (std::size_t n : {3, 7, 71, 72}) {
        add(kind::rule, "rule 0xff x" + std::to_string(n), std::string(n, '\xff'));
    }
    // Below 38 bytes only lengths of 3 mod 4 can meet it; from 38 on, any.
    for (std::size_t n : {11, 19, 27, 35, 38, 41, 46, 53, 60, 66, 72}) {
        add(kind::rule, "rule generated " + bytes_name(n), gen.meeting_rule(n));
    }

    for (std::size_t n : {1, 4, 70}) {
        add(kind::near_rule, "near 0xff x" + std::to_string(n), std::string(n, '\xff'));
    }
    // The bytes of "rule ff ff a3" in another order; the next two lower its second byte by one and
    // append an 0xff.
    add(kind::near_rule, "near a3 ff ff", "\xa3\xff\xff");
    add(kind::near_rule, "near ff fe a3", "\xff\xfe\xa3");
    add(kind::near_rule, "near ff ff a3 ff", "\xff\xff\xa3\xff");
    for (std::size_t n : {15, 39, 58, 72}) {
        add(kind::near_rule, "near generated " + bytes_name(n), gen.missing_rule(n));
    }
    return all;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The bytes that follow the lead, its bits of the code point, and
        // the least code point that needs this many bytes.
        std::size_t more = 0;
        std::uint32_t c = 0;
        std::uint32_t least = 0;
        if ((lead & 0xe0) == 0xc0) {
            more = 1;
            c = lead & 0x1fU;
            least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            more = 2;
            c = lead & 0x0fU;
            least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            more = 3;
            c = lead & 0x07U;
            least = 0x10000;
        } else {
            // A continuation byte with no lead, or a byte from 0xf8 up.
            return false;
        }
        // The count left includes the lead, so it must exceed more: e2 82 at the end leaves 2
        // where 3 are needed.
        if (bytes.size() - i <= more) {
            return false;
        }
        for (std::size_t j = 1; j <= more; ++j) {
            const auto next = static_cast<unsigned char>(bytes[i + j]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3fU);
        }
        // Refuses overlong forms (c0 80 gives 0), values past the last code point (f4 90 80 80
        // gives 0x110000) and surrogates (ed a0 80 gives 0xd800).
        if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

// Takes lower-case digits only: "c3" gives 12 * 16 + 3, the byte 0xc3, while "C3" throws.
std::string unhex(std::string_view text) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        throw std::invalid_argument("not a hex digit in a password");
    };
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("an odd number of hex digits in a password");
    }
    std::string s;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        s += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    }
    return s;
}

// Passwords go out as hex because some hold tabs and line breaks, which separate fields and lines
// here. Names are written as they are and must hold neither. The kind is stored as its number, so
// reordering the enumerators changes what an existing file means.
void write_hashed(const std::filesystem::path& file, const std::vector<hashed>& all) {
    // Written whole and then renamed: a test never reads half a corpus.
    const std::filesystem::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        for (const hashed& h : all) {
            out << static_cast<int>(h.what.of) << '\t' << h.what.name << '\t' << hex(h.what.password) << '\t'
                << h.hash << '\n';
        }
        // Closing flushes, so a write that fails only then still shows in the check below and the
        // rename is not reached.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + part.string());
        }
    }
    std::filesystem::rename(part, file);
}

std::vector<hashed> read_hashed(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("no corpus at " + file.string() + " (the interop.corpus test makes it)");
    }
    std::vector<hashed> all;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string k, name, password, hash;
        // An empty password passes, since its closing tab is still read; a line that ends right
        // after that tab has no hash and is refused.
        if (!std::getline(fields, k, '\t') || !std::getline(fields, name, '\t') ||
            !std::getline(fields, password, '\t') || !std::getline(fields, hash)) {
            throw std::runtime_error("malformed corpus line: " + line);
        }
        all.push_back({.what = {.name = name, .of = static_cast<kind>(std::stoi(k)), .password = unhex(password)},
                       .hash = hash});
    }
    return all;
}

}  // namespace interop
