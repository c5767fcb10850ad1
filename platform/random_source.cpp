#include "platform/random_source.hpp"

#include <fcntl.h>
#include <linux/random.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/bounded_text.hpp"
#include "platform/fatal_report.hpp"
#include "platform/stack_wipe.hpp"

namespace platform::random {

namespace {

ssize_t sys_getrandom(void* buf, std::size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }
int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_entropy_count(int fd, int* count) { return ::ioctl(fd, RNDGETENTCNT, count); }
int sys_now(timespec* t) { return ::clock_gettime(CLOCK_MONOTONIC, t); }
int sys_sleep_until(const timespec* deadline) {
    return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr);
}

}  // namespace

const system_calls os = {
    .getrandom = sys_getrandom,
    .open = sys_open,
    .fstat = ::fstat,
    .entropy_count = sys_entropy_count,
    .poll = ::poll,
    .read = ::read,
    .close = ::close,
    .create_thread = ::pthread_create,
    .now = sys_now,
    .sleep_until = sys_sleep_until,
    .stream = platform::stream::system_calls{.write = ::write, .poll = ::poll, .close = ::close},
    .warn_after = std::chrono::seconds(warning_seconds),
};

namespace {

// What failed, for the fatal report: the call or file, and its errno.
struct failure {
    const char* what;
    int error;
};

[[noreturn]] void die(failure f) { platform::fatal::die({"failed to read random data", f.what}, f.error); }

// What a wait waits on, as its warning names it.
enum class source : int { getrandom, random_device };

std::string_view name_of(source s) { return s == source::random_device ? "/dev/random" : "getrandom"; }

// What the main thread shares with its watchers. Nothing wakes a watcher: it
// sleeps out its time, or dies with the process. So each wait has a number,
// and a watcher speaks only while the wait it was started for goes on.
std::atomic<unsigned> waits_begun{0};
std::atomic<unsigned> waits_done{0};

// A watcher repeats an interrupted call this many times in a row, then gives
// up its line: the command handles no signal, so only a fault can be at work.
constexpr unsigned interruptions_repeated = 100;

// What a watcher is started with. Its own copy, which it frees: a wait may
// end, and the next begin, before the watcher has first run.
struct watch_order {
    unsigned wait;
    source on;
    timespec deadline;
    system_calls sys;
};

// Whole, as the command's other lines are written. Its failure changes
// nothing: the read goes on either way.
void write_warning(source on, const system_calls& sys) {
    bounded_text<128> line;
    line.add(name_of(on)).add(": blocked for ").add_decimal(warning_seconds);
    line.add(" seconds waiting to read random data from the kernel").end_line();
    (void)platform::stream::write_all(STDERR_FILENO, line.view(), sys.stream, interruptions_repeated);
}

void* watch(void* order_ptr) {
    const watch_order order = *static_cast<const watch_order*>(order_ptr);
    std::free(order_ptr);
    int slept = order.sys.sleep_until(&order.deadline);
    for (unsigned again = 0; slept == EINTR && again < interruptions_repeated; ++again) {
        slept = order.sys.sleep_until(&order.deadline);
    }
    if (slept == 0 && waits_done.load() < order.wait) {
        write_warning(order.on, order.sys);
    }
    return nullptr;
}

// The deadline `after` from now on the monotonic clock, if there is a clock.
std::optional<timespec> deadline_after(std::chrono::milliseconds after, const system_calls& sys) {
    timespec deadline{};
    if (sys.now(&deadline) != 0) {
        return std::nullopt;
    }
    const auto ms = after.count();
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    return deadline;
}

// Every signal blocked but SIGTTOU, which stays as the caller has it: the
// caller's signals reach the main thread as if there were no other, and a
// background job's line stops it, as one of the main thread's would.
std::optional<sigset_t> watcher_mask() {
    sigset_t callers;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &callers) != 0) {
        return std::nullopt;
    }
    sigset_t mask;
    sigfillset(&mask);
    if (sigismember(&callers, SIGTTOU) == 0) {
        sigdelset(&mask, SIGTTOU);
    }
    return mask;
}

// A small stack of its own: the watcher only sleeps and writes one line.
std::size_t watcher_stack_size() {
    constexpr std::size_t wanted = std::size_t{64} * 1024;
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    return least > 0 ? std::max(wanted, static_cast<std::size_t>(least)) : wanted;
}

// Starts a watcher for the wait numbered `wait`. Without a thread there is no
// warning: the hash matters more than the line.
void start_watcher(unsigned wait, source on, const system_calls& sys) {
    const std::optional<timespec> deadline = deadline_after(sys.warn_after, sys);
    const std::optional<sigset_t> mask = watcher_mask();
    if (!deadline || !mask) {
        return;
    }
    const watch_order order{.wait = wait, .on = on, .deadline = *deadline, .sys = sys};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_attr_setstacksize(&attr, watcher_stack_size()) == 0 &&
        pthread_attr_setsigmask_np(&attr, &*mask) == 0) {
        if (void* copy = std::malloc(sizeof order); copy != nullptr) {
            std::memcpy(copy, &order, sizeof order);
            pthread_t thread;
            if (sys.create_thread(&thread, &attr, watch, copy) != 0) {
                std::free(copy);  // as above: the read waits without a warning
            }
        }
    }
    (void)pthread_attr_destroy(&attr);
}

// A wait under watch, from its start to the end of its scope, where the read
// is complete (or has failed, which ends the process).
class watched_wait {
public:
    watched_wait(source on, const system_calls& sys) : number_(waits_begun.fetch_add(1) + 1) {
        start_watcher(number_, on, sys);
        // Creating the thread bound a call lazily, and the loader saved the
        // vector registers, bytes of the arguments among them, below us.
        platform::stack::wipe_below();
    }
    watched_wait(const watched_wait&) = delete;
    watched_wait& operator=(const watched_wait&) = delete;
    ~watched_wait() { waits_done.store(number_); }

private:
    unsigned number_;
};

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
        if (fd_ >= 0) {
            (void)close_(fd_);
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

constexpr const char* random_path = "/dev/random";
constexpr const char* urandom_path = "/dev/urandom";

// The fallback where getrandom(2) is missing. Both devices are checked before
// anything waits; /dev/urandom never waits, not even for the pool, so the
// wait is on /dev/random.
std::expected<void, failure> read_device(std::span<std::byte> out, const system_calls& sys) {
    auto random = open_device(random_path, sys);
    if (!random) {
        return std::unexpected(random.error());
    }
    auto urandom = open_device(urandom_path, sys);
    if (!urandom) {
        return std::unexpected(urandom.error());
    }
    watched_wait wait(source::random_device, sys);
    if (auto ready = wait_readable(*random, random_path, sys); !ready) {
        return ready;
    }
    while (!out.empty()) {
        ssize_t n = sys.read(urandom->get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) {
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

// A blocking getrandom(2), unlike a poll of /dev/random, lets the kernel
// make its pool ready: the wait is the read itself.
progress wait_in_getrandom(std::span<std::byte> out, const system_calls& sys) {
    watched_wait wait(source::getrandom, sys);
    return read_getrandom(out, 0, sys);
}

std::expected<void, failure> read_random(std::span<std::byte> out, const system_calls& sys) {
    auto first = read_getrandom(out, GRND_NONBLOCK, sys);
    if (first.error == ENOSYS) {
        return read_device(first.left, sys);
    }
    if (first.error == EAGAIN) {
        first = wait_in_getrandom(first.left, sys);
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
