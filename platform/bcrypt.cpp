#include "platform/bcrypt.hpp"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/random_source.hpp"

namespace platform::bcrypt {

message::message(std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        text_.add(part);
    }
}

namespace {

// libcrypt's "$2a$" is crypt_blowfish's bug-compatible variant, which differs
// from published bcrypt on some passwords with the high bit set (runs of 0xff
// among them). "$2b$" computes published bcrypt; for passwords of at most 72
// bytes it is the same function as revision 2a, so only the label differs.
constexpr char library_prefix[] = "$2b$";

// The library's work area: the password, the setting and the key schedule.
// About 32 KiB, so it is kept off the stack; only the main thread hashes.
crypt_data work;

// Wipes the work area when the hash is done, on every path out.
class work_area {
public:
    work_area() = default;
    work_area(const work_area&) = delete;
    work_area& operator=(const work_area&) = delete;
    ~work_area() { explicit_bzero(&work, sizeof work); }
    crypt_data& data() { return work; }
};

message with_errno(std::string_view what) {
    return message({"bcrypt: ", what, ": ", std::strerror(errno)});
}

std::expected<void, message> check_password(std::span<const char> password) {
    if (password.size() > max_password_bytes) {
        return std::unexpected(message({"bcrypt: password length exceeds 72 bytes"}));
    }
    // The library reads a C string: a NUL would silently cut the password.
    if (std::find(password.begin(), password.end(), '\0') != password.end()) {
        return std::unexpected(message({"bcrypt: password contains a NUL byte"}));
    }
    return {};
}

// Hashes a password that has passed check_password.
std::expected<hash_string, message> compute(std::span<const char> password, int cost,
                                            std::span<const std::byte, salt_bytes> salt) {
    work_area area;
    crypt_data& data = area.data();
    std::memcpy(data.input, password.data(), password.size());
    data.input[password.size()] = '\0';

    if (crypt_gensalt_rn(library_prefix, static_cast<unsigned long>(cost),
                         reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()), data.setting,
                         sizeof data.setting) == nullptr) {
        return std::unexpected(with_errno("cannot make a setting"));
    }
    const char* out = crypt_rn(data.input, data.setting, &data, sizeof data);
    if (out == nullptr) {
        return std::unexpected(with_errno("cannot hash"));
    }
    std::string_view result(out);
    if (result.size() != hash_length || !result.starts_with(library_prefix)) {
        return std::unexpected(message({"bcrypt: the library returned a malformed hash"}));
    }
    hash_string hash{};
    std::copy(result.begin(), result.end(), hash.text.begin());
    hash.text[2] = 'a';
    return hash;
}

}  // namespace

std::expected<hash_string, message> hash_with_salt(std::span<const char> password, int cost,
                                                   std::span<const std::byte, salt_bytes> salt) {
    if (auto ok = check_password(password); !ok) {
        return std::unexpected(ok.error());
    }
    return compute(password, cost, salt);
}

std::expected<hash_string, message> hash(std::span<const char> password, int cost) {
    if (auto ok = check_password(password); !ok) {
        return std::unexpected(ok.error());
    }
    std::array<std::byte, salt_bytes> salt{};
    platform::random::fill(salt);
    return compute(password, cost, salt);
}

}  // namespace platform::bcrypt
