/*
 * Turns the launcher's command line into one options value, before main forks. parse walks the
 * arguments up to "--", passes each value to a small text parser for its kind (number, errno,
 * signal, system call, limit, hex bytes) and stores the result. It then checks the combinations,
 * and takes what follows "--" as the path and the program's own argument vector. Bad input goes to
 * usage, which prints a line and exits with 125, so the parsers have no error value to hand back
 * and the caller sees only accepted options.
 */
#include "tests/fault/launcher/options.hpp"

#include <asm/unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <limits>
#include <string_view>

#include "tests/fault/launcher/launcher.hpp"

namespace launcher {

namespace {

// The system calls of the target, named as its <asm/unistd.h> names them; the
// build lists the names, the header gives the numbers.
struct syscall_name {
    std::string_view name;
    long number;
};
constexpr syscall_name syscall_names[] = {
#include "syscall_names.inc"
};

// Takes plain decimal digits only: a sign, a space or an empty text gives nullopt, and each caller
// decides what that means. The limit of nine digits keeps the value at 999999999 or below, so
// std::stol cannot throw for range and the result also fits an int.
std::optional<long> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stol(std::string(text));
}

// 4095 is the largest errno a Linux system call can return. A number outside 1 to 4095 falls
// through to the name search, matches nothing there and ends in usage; so does 0, which parse_fail
// therefore handles itself.
int parse_errno(std::string_view text) {
    if (auto n = parse_number(text); n && *n > 0 && *n < 4096) {
        return static_cast<int>(*n);
    }
    for (int e = 1; e < 4096; ++e) {
        const char* name = strerrorname_np(e);
        if (name != nullptr && text == name) {
            return e;
        }
    }
    usage("unknown errno: " + std::string(text));
}

// PIPE, SIGPIPE and 13 all give 13. Signals for which sigabbrev_np has no name, such as the
// real-time ones, can be given by number only.
int parse_signal(std::string_view text) {
    if (text.starts_with("SIG")) {
        text.remove_prefix(3);
    }
    if (auto n = parse_number(text); n && *n > 0 && *n < NSIG) {
        return static_cast<int>(*n);
    }
    for (int s = 1; s < NSIG; ++s) {
        const char* name = sigabbrev_np(s);
        if (name != nullptr && text == name) {
            return s;
        }
    }
    usage("unknown signal: " + std::string(text));
}

// A number is taken as it stands, without a look at the table, so a call the table does not list
// can still be given.
long parse_syscall(std::string_view text) {
    if (auto n = parse_number(text)) {
        return *n;
    }
    for (const syscall_name& s : syscall_names) {
        // An entry with a negative number never matches, so its name is reported as unknown.
        if (s.number >= 0 && text == s.name) {
            return s.number;
        }
    }
    usage("unknown system call: " + std::string(text));
}

// Bytes, or "unlimited".
rlim_t parse_limit(std::string_view text) {
    if (text == "unlimited") {
        return RLIM_INFINITY;
    }
    std::optional<long> n = parse_number(text);
    if (!n) {
        usage("--stack-limit takes bytes or unlimited, as SOFT or SOFT:HARD");
    }
    return static_cast<rlim_t>(*n);
}

// Without a colon, substr(0, npos) is the whole text and the hard limit equals the soft one: 65536
// gives 65536 for both. With a colon both sides must parse, so "65536:" is refused.
rlimit parse_stack_limit(std::string_view text) {
    std::size_t colon = text.find(':');
    rlim_t soft = parse_limit(text.substr(0, colon));
    rlim_t hard = colon == std::string_view::npos ? soft : parse_limit(text.substr(colon + 1));
    return rlimit{.rlim_cur = soft, .rlim_max = hard};
}

// Hex digits, two a byte, at least one byte.
std::vector<std::byte> parse_hex(std::string_view text) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        std::size_t high = digits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        std::size_t low = digits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1]))));
        if (high == std::string_view::npos || low == std::string_view::npos) {
            // Stopping early leaves fewer bytes than the text has pairs, and the size check below
            // then refuses the whole value. An odd digit at the end is caught the same way: "abc"
            // yields one byte, and 2 is not 3.
            break;
        }
        bytes.push_back(static_cast<std::byte>(high * 16 + low));
    }
    if (text.empty() || bytes.size() * 2 != text.size()) {
        usage("--random-bytes takes bytes in hex, two digits each");
    }
    return bytes;
}

failing_call parse_fail(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        usage("--fail takes CALL:ERRNO[:FD]");
    }
    // For write:0:1 this takes "write", leaving "0:1" as the rest, which splits into error 0 and
    // descriptor 1. A further colon stays in the descriptor's text, which is then no number and is
    // refused.
    failing_call f{.nr = parse_syscall(text.substr(0, colon)), .error = 0, .first_argument = std::nullopt};
    std::string_view rest = text.substr(colon + 1);
    std::size_t second = rest.find(':');
    std::string_view error = rest.substr(0, second);
    f.error = error == "0" ? 0 : parse_errno(error);
    if (second != std::string_view::npos) {
        std::optional<long> fd = parse_number(rest.substr(second + 1));
        if (!fd) {
            usage("--fail takes CALL:ERRNO[:FD]");
        }
        f.first_argument = static_cast<unsigned>(*fd);
    }
    return f;
}

}  // namespace

options parse(int argc, char** argv) {
    options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        // Gives the text after "=" only if the argument is exactly this name followed by "=". An
        // empty value still counts as given, so it reaches the option's own parser instead of
        // being an unknown option.
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
                return a.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        if (auto v = value("--getrandom-errno")) {
            o.getrandom_errno = parse_errno(*v);
        } else if (auto v = value("--random-bytes")) {
            o.random_bytes = parse_hex(*v);
        } else if (auto v = value("--open-errno")) {
            o.open_errno = parse_errno(*v);
        } else if (auto v = value("--open-prefix")) {
            o.open_prefix = *v;
        } else if (auto v = value("--pool-ready-after")) {
            std::optional<long> ms = parse_number(*v);
            if (*v == "never") {
                // An infinite time needs no separate flag: no clock reading ever reaches it.
                o.pool_ready_ms = std::numeric_limits<double>::infinity();
            } else if (ms) {
                o.pool_ready_ms = static_cast<double>(*ms);
            } else {
                usage("--pool-ready-after takes milliseconds or never");
            }
        } else if (auto v = value("--pool-read-errno")) {
            o.pool_read_errno = parse_errno(*v);
        } else if (auto v = value("--urandom-read-errno")) {
            o.urandom_read_errno = parse_errno(*v);
        } else if (a == "--expire-timed-waits" || a == "--expire-timed-waits-after-read") {
            // Refuses a second option of this pair, even the same one twice. Elsewhere a repeated
            // option replaces the earlier value, except --ignore, --block and --fail, which add to
            // their lists.
            if (o.sleeps != timed_waits::run) {
                usage("--expire-timed-waits and --expire-timed-waits-after-read: give one");
            }
            o.sleeps = a == "--expire-timed-waits" ? timed_waits::expire : timed_waits::expire_after_read;
        } else if (auto v = value("--alarm")) {
            o.alarm_ms = parse_number(*v);
            // Zero is refused because setitimer takes a zero value as an order to disarm the
            // timer, so no alarm would ever come.
            if (!o.alarm_ms || *o.alarm_ms == 0) {
                usage("--alarm takes milliseconds");
            }
        } else if (auto v = value("--stack-limit")) {
            o.stack_limit = parse_stack_limit(*v);
        } else if (auto v = value("--ignore")) {
            o.ignore.push_back(parse_signal(*v));
        } else if (auto v = value("--block")) {
            o.block.push_back(parse_signal(*v));
        } else if (auto v = value("--fail")) {
            o.fail.push_back(parse_fail(*v));
        } else if (auto v = value("--report")) {
            o.report = *v;
        } else {
            usage("unknown option: " + std::string(a));
        }
    }
    if (i > argc || i == argc || std::string_view(argv[i - 1]) != "--") {
        usage("no program given");
    }
    // The combinations are checked only after the loop, so the options may come in either order.
    if (o.sleeps == timed_waits::expire_after_read && !o.pool_ready_ms) {
        usage("--expire-timed-waits-after-read waits for the pool's held read: it needs --pool-ready-after");
    }
    if (o.pool_read_errno && !o.pool_ready_ms) {
        usage("--pool-read-errno fails the pool's held read: it needs --pool-ready-after");
    }
    // parse_hex never returns an empty vector, so an empty one here means that the option was not
    // given.
    if (!o.random_bytes.empty() && (o.getrandom_errno || o.pool_ready_ms)) {
        usage("--random-bytes answers every getrandom: it takes neither --getrandom-errno nor --pool-ready-after");
    }
    // For "-- /bin/true true" the path is /bin/true and the argument vector holds just "true"; the
    // path is not added to it.
    o.path = argv[i++];
    for (; i < argc; ++i) {
        o.argv.emplace_back(argv[i]);
    }
    return o;
}

}  // namespace launcher
