#include "platform/random_source.hpp"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/fatal_report.hpp"

namespace platform::random {

namespace {

ssize_t sys_getrandom(void* buf, std::size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }
int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_entropy_count(int fd, int* count) { return ::ioctl(fd, RNDGETENTCNT, count); }

}  // namespace

const system_calls os = {
    .getrandom = sys_getrandom,
    .open = sys_open,
    .fstat = ::fstat,
    .entropy_count = sys_entropy_count,
    .poll = ::poll,
    .read = ::read,
    .close = ::close,
    .warn_after = std::chrono::seconds(60),
};

namespace {

// What failed, for the fatal report: the call or file, and its errno.
struct failure {
    const char* what;
    int error;
};

[[noreturn]] void die(failure f) { platform::fatal::die({"failed to read random data", f.what}, f.error); }

// The warning, naming what the read waits on.
constexpr std::string_view warn_getrandom = "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr std::string_view warn_random = "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr std::string_view warn_urandom = "/dev/urandom: blocked for 60 seconds waiting to read random data from the kernel\n";

// A descriptor closed when it goes out of scope. Only read-only descriptors
// are held, so a failed close loses nothing.
class descriptor {
public:
    descriptor(int fd, int (*close)(int)) : fd_(fd), close_(close) {}
    descriptor(descriptor&& other) noexcept : fd_(other.fd_), close_(other.close_) { other.fd_ = -1; }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor& operator=(descriptor&&) = delete;
    ~descriptor() {
        if (fd_ >= 0 && close_(fd_) != 0) {
            // Read-only: nothing was written that could be lost.
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
    int (*close_)(int);
};

// How far a run of getrandom(2) calls got: what is still to fill, and the
// errno of the call that stopped it (0: nothing is left).
struct progress {
    std::span<std::byte> left;
    int error;
};

progress read_getrandom(std::span<std::byte> out, unsigned flags, const system_calls& sys) {
    while (!out.empty()) {
        ssize_t n = sys.getrandom(out.data(), out.size(), flags);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {out, errno};
        }
        if (n == 0) {
            return {out, EIO};  // a read that makes no progress would spin forever
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {out, 0};
}

// Milliseconds of the monotonic clock, asked of the C library: the C++
// library's clocks would bring in a shared library of their own, whose lazily
// bound calls leave register contents on the stack. Nothing, should the
// clock fail.
std::optional<long long> monotonic_ms() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return std::nullopt;
    }
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The warning's clock: one line once the read has waited `after` since it
// began, whichever wait it is in by then, and never a second. Without a clock
// there is no warning; the waits go on without a limit.
class warning_deadline {
public:
    explicit warning_deadline(std::chrono::milliseconds after) {
        if (auto now = monotonic_ms()) {
            deadline_ = *now + after.count();
            timed_ = true;
        }
    }

    // The timeout for the next poll: what is left until the warning, or none
    // once it is given.
    int timeout_ms() const {
        auto now = timed_ ? monotonic_ms() : std::nullopt;
        if (!now) {
            return -1;
        }
        return static_cast<int>(std::clamp<long long>(deadline_ - *now, 0, INT_MAX));
    }

    // One write, so that the line is not split among other writers. Its
    // failure changes nothing: the read goes on either way.
    void warn(std::string_view line) {
        if (!timed_) {
            return;
        }
        timed_ = false;
        while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }

private:
    long long deadline_ = 0;
    bool timed_ = false;  // a warning is still to come
};

// Opens a random device, refusing anything but the kernel's own: a file
// planted at the path is no character device, and another device, such as
// /dev/zero mounted over it, does not answer the random driver's ioctl.
// Opened without waiting, so that a FIFO or the like at the path is refused
// instead of waited on.
std::expected<descriptor, failure> open_device(const char* path, const system_calls& sys) {
    int raw = -1;
    do {
        raw = sys.open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return std::unexpected(failure{path, errno});
    }
    descriptor fd(raw, sys.close);
    struct stat st {};
    if (sys.fstat(fd.get(), &st) != 0) {
        return std::unexpected(failure{path, errno});
    }
    if (!S_ISCHR(st.st_mode)) {
        return std::unexpected(failure{path, ENODEV});
    }
    int entropy = 0;
    int r = -1;
    do {
        r = sys.entropy_count(fd.get(), &entropy);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        return std::unexpected(failure{path, errno});
    }
    return fd;
}

// Waits until a device has bytes to give: /dev/random shows so that the
// kernel's pool is ready. The warning `line` goes out when the deadline passes.
std::expected<void, failure> wait_readable(const descriptor& fd, const char* path, std::string_view line,
                                           warning_deadline& deadline, const system_calls& sys) {
    for (;;) {
        pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
        int n = sys.poll(&p, 1, deadline.timeout_ms());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(failure{path, errno});
        }
        if (n == 0) {
            deadline.warn(line);
            continue;
        }
        if ((p.revents & POLLIN) != 0) {
            return {};
        }
        return std::unexpected(failure{path, EIO});  // POLLERR, POLLHUP or POLLNVAL
    }
}

constexpr const char* random_path = "/dev/random";
constexpr const char* urandom_path = "/dev/urandom";

// The fallback where getrandom(2) is missing. Both devices are checked before
// anything waits; /dev/urandom itself does not wait for the pool, so the wait
// is on /dev/random.
std::expected<void, failure> read_device(std::span<std::byte> out, warning_deadline& deadline, const system_calls& sys) {
    auto random = open_device(random_path, sys);
    if (!random) {
        return std::unexpected(random.error());
    }
    auto urandom = open_device(urandom_path, sys);
    if (!urandom) {
        return std::unexpected(urandom.error());
    }
    if (auto ready = wait_readable(*random, random_path, warn_random, deadline, sys); !ready) {
        return ready;
    }
    while (!out.empty()) {
        ssize_t n = sys.read(urandom->get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (auto ready = wait_readable(*urandom, urandom_path, warn_urandom, deadline, sys); !ready) {
                return ready;
            }
            continue;
        }
        if (n < 0) {
            return std::unexpected(failure{urandom_path, errno});
        }
        if (n == 0) {
            return std::unexpected(failure{urandom_path, EIO});  // end of file: no progress possible
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Waits, warning on time, until the kernel's pool is ready, which /dev/random
// shows by turning readable. Only the warning hangs on this: should the
// device not be the kernel's, or the wait fail, the blocking getrandom(2)
// that follows waits for the pool all the same, and nothing read from the
// device reaches the salt.
void wait_for_the_pool(warning_deadline& deadline, const system_calls& sys) {
    auto random = open_device(random_path, sys);
    if (!random) {
        return;
    }
    if (!wait_readable(*random, random_path, warn_getrandom, deadline, sys)) {
        // As above: the read waits instead.
    }
}

std::expected<void, failure> read_random(std::span<std::byte> out, const system_calls& sys) {
    auto first = read_getrandom(out, GRND_NONBLOCK, sys);
    // The call that does not wait took no time: the warning's time is
    // counted from here, and a ready pool never asks the clock.
    if (first.error == ENOSYS) {
        warning_deadline deadline(sys.warn_after);
        return read_device(first.left, deadline, sys);
    }
    if (first.error == EAGAIN) {
        warning_deadline deadline(sys.warn_after);
        wait_for_the_pool(deadline, sys);
        first = read_getrandom(first.left, 0, sys);
    }
    if (first.error != 0) {
        return std::unexpected(failure{"getrandom", first.error});
    }
    return {};
}

}  // namespace

void fill(std::span<std::byte> out, const system_calls& sys) {
    if (auto done = read_random(out, sys); !done) {
        die(done.error());
    }
}

}  // namespace platform::random
