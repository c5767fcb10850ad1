#include "platform/random_source.hpp"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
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
    .timer = platform::warning::os,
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

// 0 on success, else the errno of the failed call.
int read_getrandom(std::span<std::byte> out, const system_calls& sys) {
    while (!out.empty()) {
        ssize_t n = sys.getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;  // a read that makes no progress would spin forever
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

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
// kernel's pool is ready.
std::expected<void, failure> wait_readable(const descriptor& fd, const char* path, const system_calls& sys) {
    for (;;) {
        pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
        int n = sys.poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(failure{path, errno});
        }
        if ((p.revents & POLLIN) != 0) {
            return {};
        }
        if (n > 0) {
            return std::unexpected(failure{path, EIO});  // POLLERR, POLLHUP or POLLNVAL
        }
    }
}

// The fallback where getrandom(2) is missing. Both devices are checked before
// anything waits; /dev/urandom itself does not wait for the pool, so the wait
// is on /dev/random.
std::expected<void, failure> read_device(std::span<std::byte> out, const system_calls& sys,
                                         platform::warning::timer& warning) {
    constexpr const char* random_path = "/dev/random";
    constexpr const char* urandom_path = "/dev/urandom";
    auto random = open_device(random_path, sys);
    if (!random) {
        return std::unexpected(random.error());
    }
    auto urandom = open_device(urandom_path, sys);
    if (!urandom) {
        return std::unexpected(urandom.error());
    }
    warning.say(warn_random);
    if (auto ready = wait_readable(*random, random_path, sys); !ready) {
        return ready;
    }
    warning.say(warn_urandom);
    while (!out.empty()) {
        ssize_t n = sys.read(urandom->get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (auto ready = wait_readable(*urandom, urandom_path, sys); !ready) {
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

}  // namespace

void fill(std::span<std::byte> out, const system_calls& sys) {
    std::expected<void, failure> done;
    {
        platform::warning::timer warning(sys.warn_after, warn_getrandom, sys.timer);
        int err = read_getrandom(out, sys);
        if (err == ENOSYS) {
            done = read_device(out, sys, warning);
        } else if (err != 0) {
            done = std::unexpected(failure{"getrandom", err});
        }
    }
    if (!done) {
        die(done.error());
    }
}

}  // namespace platform::random
