// tarnwick <password>: prints the bcrypt hash (revision 2a, cost 10, fresh
// salt) of its first argument, with no line ending, and nothing else.

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>

#include "platform/bcrypt.hpp"
#include "platform/stream_write.hpp"

namespace {

constexpr int cost = 10;
constexpr std::string_view usage = "Usage: tarnwick <password>\n";

// The password, moved out of the argument vector: the argument is blanked so
// that the process table no longer shows it while bcrypt runs, and this copy
// is wiped when it goes out of scope.
class password_copy {
public:
    explicit password_copy(char* argument)
        : size_(std::strlen(argument)), bytes_(std::make_unique_for_overwrite<char[]>(size_ + 1)) {
        std::memcpy(bytes_.get(), argument, size_ + 1);
        explicit_bzero(argument, size_);
    }
    password_copy(const password_copy&) = delete;
    password_copy& operator=(const password_copy&) = delete;
    ~password_copy() { explicit_bzero(bytes_.get(), size_ + 1); }

    std::span<const char> bytes() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

auto hash_argument(char* argument) {
    password_copy password(argument);
    return platform::bcrypt::hash(password.bytes(), cost);
}

}  // namespace

int main(int argc, char** argv) {
    // Our own texts must see a vanished reader as EPIPE, to end by SIGPIPE
    // under its default action; the random source's lines must survive it.
    platform::stream::see_broken_pipes();

    if (argc < 2) {
        platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, usage);
        return 1;
    }

    auto hashed = hash_argument(argv[1]);
    if (!hashed) {
        std::string line = "Error: " + hashed.error() + "\n";
        platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, line);
        return 1;
    }

    platform::stream::write_or_die_of_broken_pipe(STDOUT_FILENO, hashed->view());
    return 0;
}
