// tarnwick <password>: prints the bcrypt hash (revision 2a, cost 10, fresh
// salt) of its first argument, with no line ending, and nothing else.

#include <alloca.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/bcrypt.hpp"
#include "platform/stream_write.hpp"

namespace {

constexpr int cost = 10;
constexpr std::string_view usage = "Usage: tarnwick <password>\n";

// The password must reach no core file, and no other process of the same
// user through /proc/PID/mem or ptrace. Should either call fail, the hash
// matters more than this defence: the run goes on.
void keep_out_of_dumps() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        // Ignored, as above.
    }
    const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        // Ignored, as above.
    }
}

// The password's one copy: at most one byte more than bcrypt takes, which is
// enough for the hasher to refuse a longer one, so nothing in the run grows
// with the argument. Wiped when it goes out of scope.
class password_copy {
public:
    explicit password_copy(const char* argument) : size_(strnlen(argument, bytes_.size())) {
        std::memcpy(bytes_.data(), argument, size_);
    }
    password_copy(const password_copy&) = delete;
    password_copy& operator=(const password_copy&) = delete;
    ~password_copy() { explicit_bzero(bytes_.data(), bytes_.size()); }

    std::span<const char> bytes() const { return {bytes_.data(), size_}; }

private:
    std::array<char, platform::bcrypt::max_password_bytes + 1> bytes_;
    std::size_t size_;
};

// Blanks every argument after the command name, where the process table
// reads them. The kernel lays the arguments end to end; once the area's last
// byte is not NUL it shows the area only up to the first NUL, which is the
// name's own: the name alone, not even the password's length.
void leave_only_the_name(int argc, char** argv) {
    char* first = argv[1];
    char* last = argv[argc - 1] + std::strlen(argv[argc - 1]);
    explicit_bzero(first, static_cast<std::size_t>(last - first));
    *last = ' ';
}

auto hash_argument(int argc, char** argv) {
    password_copy password(argv[1]);
    leave_only_the_name(argc, argv);
    return platform::bcrypt::hash(password.bytes(), cost);
}

// How much stack below the caller's frame to overwrite: more than the
// deepest calls of the run reach.
constexpr std::size_t stack_to_wipe = std::size_t{24} * 1024;

// How much of that the stack can take below `here` without growing past its
// limit, which the kernel counts from the stack's top: the top ends just
// above the program's file name, the first thing the kernel put there. What
// cannot be measured is not wiped: a run that fits its stack must not be
// crashed by its own clean-up.
std::size_t wipe_room(std::uintptr_t here) {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return stack_to_wipe;
    }
    const auto* file_name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    const std::uintptr_t page = getauxval(AT_PAGESZ);
    if (file_name == nullptr || page == 0) {
        return 0;
    }
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(file_name) + std::strlen(file_name) + 1 + sizeof(void*);
    if (top < here) {
        return 0;
    }
    // The growth goes by pages, and the wipe's own call needs a little below.
    const std::uintptr_t in_use = top - here + 2 * page + 1024;
    if (in_use >= limit.rlim_cur) {
        return 0;
    }
    return std::min<std::uintptr_t>(stack_to_wipe, limit.rlim_cur - in_use);
}

// Overwrites the stack below the caller's frame, where calls that have
// returned leave their data. Before main, where libc reads the program's name
// from argv[0] and so bytes of the password next to it, the dynamic loader's
// first binding of one of libc's own calls saves the vector registers there.
// The space is taken on the stack, so that the stack pointer stays below
// everything written.
[[gnu::noinline]] void wipe_stack_below() {
    const std::size_t size = wipe_room(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    if (size == 0) {
        return;
    }
    void* below = alloca(size);
    explicit_bzero(below, size);
}

// "Error: ", the parts, and a line feed, written as one text. Past a vanished
// reader, a failure to write it is ignored: the status already says failure.
void write_error_line(std::initializer_list<std::string_view> parts) {
    std::array<char, 256> line{};
    std::size_t size = 0;
    auto add = [&](std::string_view text) {
        std::size_t n = std::min(text.size(), line.size() - 1 - size);
        std::memcpy(line.data() + size, text.data(), n);
        size += n;
    };
    add("Error: ");
    for (std::string_view part : parts) {
        add(part);
    }
    line[size++] = '\n';
    if (!platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, {line.data(), size})) {
        // Ignored, as above.
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_out_of_dumps();
    // A vanished reader and the file-size limit must come back from write as
    // errors: our own texts then end by SIGPIPE or report the failure, and
    // the random source's lines survive a closed pipe.
    platform::stream::see_write_failures();

    if (argc < 2) {
        if (!platform::stream::write_or_die_of_broken_pipe(STDERR_FILENO, usage)) {
            // Ignored: the status already says failure.
        }
        return 1;
    }

    auto hashed = hash_argument(argc, argv);
    wipe_stack_below();
    if (!hashed) {
        write_error_line({hashed.error().view()});
        return 1;
    }

    // A hash that did not get out must not pass for one that did.
    if (auto written = platform::stream::write_or_die_of_broken_pipe(STDOUT_FILENO, hashed->view()); !written) {
        write_error_line({"cannot write the hash: ", std::strerror(written.error())});
        return 1;
    }
    return 0;
}
