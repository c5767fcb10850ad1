// tarnwick <password>: prints the bcrypt hash (revision 2a, cost 10, fresh
// salt) of its first argument, with no line ending, and nothing else.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/bcrypt.hpp"
#include "platform/bounded_text.hpp"
#include "platform/fatal_report.hpp"
#include "platform/stack_wipe.hpp"
#include "platform/stream_write.hpp"

namespace {

constexpr int cost = 10;
constexpr std::string_view usage = "Usage: tarnwick <password>\n";

// No core file, no /proc/PID/mem or ptrace by the same user. Should either
// call fail, the hash matters more: the run goes on.
void keep_out_of_dumps() {
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
}

// The password's one copy, wiped on every way out. One byte more than bcrypt
// takes is enough for it to refuse a longer one.
class password_copy {
public:
    explicit password_copy(const char* argument) : size_(strnlen(argument, bytes_.size())) {
        std::memcpy(bytes_.data(), argument, size_);
        platform::fatal::wipe_at_death(bytes_);
    }
    password_copy(const password_copy&) = delete;
    password_copy& operator=(const password_copy&) = delete;
    ~password_copy() {
        explicit_bzero(bytes_.data(), bytes_.size());
        platform::fatal::wipe_at_death({});
    }

    std::span<const char> bytes() const { return {bytes_.data(), size_}; }

private:
    std::array<char, platform::bcrypt::max_password_bytes + 1> bytes_;
    std::size_t size_;
};

// Blanks every argument after the name, where the process table reads them.
// Once the area's last byte is not NUL, the kernel shows it only up to the
// first NUL: the name alone, not even the password's length. Arguments that
// do not lie end to end are blanked each on its own.
void leave_only_the_name(int argc, char** argv) {
    bool end_to_end = true;
    char* end = argv[1];
    for (int i = 1; i < argc; ++i) {
        end_to_end = end_to_end && argv[i] == end;
        const std::size_t size = std::strlen(argv[i]);
        explicit_bzero(argv[i], size);
        end = argv[i] + size + 1;
    }
    if (end_to_end) {
        end[-1] = ' ';
    }
}

std::expected<platform::bcrypt::hash_string, platform::bcrypt::message> hash_argument(int argc, char** argv) {
    password_copy password(argv[1]);
    leave_only_the_name(argc, argv);
    return platform::bcrypt::hash(password.bytes(), cost);
}

// One line, one write. A failure to write it is let be: the status says it.
void write_error_line(std::initializer_list<std::string_view> parts) {
    platform::bounded_text<256> line;
    line.add("Error: ");
    for (std::string_view part : parts) {
        line.add(part);
    }
    (void)platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, line.end_line().view());
}

// Closed too: a hash that did not get out must not pass for one that did.
std::expected<void, int> write_hash(std::string_view hash) {
    if (auto written = platform::stream::write_or_die_of_broken_pipe(STDOUT_FILENO, hash); !written) {
        return written;
    }
    return platform::stream::close_written(STDOUT_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    // What the start-up left there.
    platform::stack::wipe_below();
    keep_out_of_dumps();
    platform::stream::see_write_failures();

    if (argc < 2) {
        (void)platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, usage);
        return 1;
    }

    auto hashed = hash_argument(argc, argv);
    platform::stack::wipe_below();
    if (!hashed) {
        write_error_line({hashed.error().view()});
        return 1;
    }

    if (auto written = write_hash(hashed->view()); !written) {
        write_error_line({"cannot write the hash: ", std::strerror(written.error())});
        return 1;
    }
    return 0;
}
