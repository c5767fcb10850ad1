#include "platform/random_source.hpp"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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
    .timer_create = ::timer_create,
    .timer_settime = ::timer_settime,
    .timer_delete = ::timer_delete,
    .setitimer = ::setitimer,
    .warn_after = std::chrono::seconds(60),
};

namespace {

// What failed, for the fatal report: the call or file, and its errno.
struct failure {
    const char* what;
    int error;
};

[[noreturn]] void die(failure f) { platform::fatal::die({"failed to read random data", f.what}, f.error); }

// The warning line for the source being read; switched when the fallback
// takes over, read by the signal handler.
constexpr std::string_view warn_getrandom = "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr std::string_view warn_device = "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n";
std::atomic<const std::string_view*> warning{&warn_getrandom};
static_assert(std::atomic<const std::string_view*>::is_always_lock_free);

// Which timer's signal is the warning's: none once the read is over, so that
// no warning can follow it even if the timer could not be cancelled.
enum class timer_kind { none, posix, interval };
std::atomic<timer_kind> armed{timer_kind::none};
static_assert(std::atomic<timer_kind>::is_always_lock_free);

void on_timer(int, siginfo_t* info, void*) {
    // Only our own timer counts, not a SIGALRM that was pending at start, nor
    // one sent by another process or left by a timer of the program that
    // exec'd us. A POSIX timer's signal carries our value; ITIMER_REAL's
    // comes from the kernel.
    timer_kind kind = armed.load();
    bool ours = (kind == timer_kind::posix && info->si_code == SI_TIMER &&
                 info->si_value.sival_ptr == static_cast<void*>(&warning)) ||
                (kind == timer_kind::interval && info->si_code == SI_KERNEL);
    if (!ours) {
        return;
    }
    int saved = errno;
    const std::string_view* text = warning.load();
    if (::write(STDERR_FILENO, text->data(), text->size()) < 0) {
        // Nothing to do: the warning is best effort and the read goes on.
    }
    errno = saved;
}

timespec monotonic_now() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return {};  // cannot fail for this clock; a zero time only skews a given-back timer
    }
    return now;
}

// The time left on an inherited ITIMER_REAL once `elapsed_us` have passed;
// one that would have run out meanwhile fires at once.
itimerval less_elapsed(itimerval timer, long long elapsed_us) {
    long long left = static_cast<long long>(timer.it_value.tv_sec) * 1'000'000 + timer.it_value.tv_usec;
    if (left == 0) {
        return timer;  // disarmed: stays so
    }
    left = left > elapsed_us ? left - elapsed_us : 1;
    timer.it_value.tv_sec = static_cast<time_t>(left / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
    return timer;
}

// A one-shot timer beside the read, which only adds the warning: whatever of
// it fails, the read goes on. It takes SIGALRM over, unblocked, so that it
// fires even when the process was started with the signal blocked or
// ignored, and gives back the inherited state when the read is done.
class warning_timer {
public:
    warning_timer(std::chrono::milliseconds after, const system_calls& sys) : sys_(sys) {
        warning.store(&warn_getrandom);
        struct sigaction action {};
        action.sa_sigaction = on_timer;
        action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the read sees EINTR and goes on
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGALRM, &action, &old_action_) != 0) {
            return;
        }
        handler_installed_ = true;
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        if (sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask_) != 0) {
            return;
        }
        mask_changed_ = true;
        if (!arm_posix(after)) {
            arm_interval(after);
        }
    }

    warning_timer(const warning_timer&) = delete;
    warning_timer& operator=(const warning_timer&) = delete;

    ~warning_timer() {
        timer_kind kind = armed.exchange(timer_kind::none);
        bool stopped = true;
        if (kind == timer_kind::posix) {
            stopped = stop_posix();
        } else if (kind == timer_kind::interval) {
            stopped = stop_interval();
        }
        // Both calls fail only for arguments that these are not. A timer
        // that could not be stopped may still fire: our handler, silent now,
        // stays in place rather than let the inherited action end the run.
        if (mask_changed_ && sigprocmask(SIG_SETMASK, &old_mask_, nullptr) != 0) {
            stopped = false;
        }
        if (handler_installed_ && stopped && sigaction(SIGALRM, &old_action_, nullptr) != 0) {
            // Our silent handler stays: harmless.
        }
    }

    static void reading_device() { warning.store(&warn_device); }

private:
    bool arm_posix(std::chrono::milliseconds after) {
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_ptr = static_cast<void*>(&warning);
        // Fails with EAGAIN when the user's queued-signal quota is spent.
        if (sys_.timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return false;
        }
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(secs.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - secs).count());
        armed.store(timer_kind::posix);
        if (sys_.timer_settime(timer_, 0, &when, nullptr) != 0) {
            armed.store(timer_kind::none);
            if (sys_.timer_delete(timer_) != 0) {
                // Never armed, so it cannot fire: only its slot is lost.
            }
            return false;
        }
        return true;
    }

    // ITIMER_REAL needs no queued signal. The process has only one, which an
    // exec keeps: the inherited one is given back afterwards.
    void arm_interval(std::chrono::milliseconds after) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
        itimerval when{};
        when.it_value.tv_sec = static_cast<time_t>(secs.count());
        when.it_value.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(after - secs).count());
        started_ = monotonic_now();
        armed.store(timer_kind::interval);
        if (sys_.setitimer(ITIMER_REAL, &when, &old_interval_) != 0) {
            armed.store(timer_kind::none);  // no timer at all: the read goes on without the warning
        }
    }

    bool stop_posix() {
        if (sys_.timer_delete(timer_) == 0) {
            return true;
        }
        itimerspec zero{};
        return sys_.timer_settime(timer_, 0, &zero, nullptr) == 0;
    }

    bool stop_interval() {
        timespec now = monotonic_now();
        long long elapsed_us = (static_cast<long long>(now.tv_sec) - started_.tv_sec) * 1'000'000 +
                               (now.tv_nsec - started_.tv_nsec) / 1000;
        itimerval inherited = less_elapsed(old_interval_, elapsed_us);
        if (sys_.setitimer(ITIMER_REAL, &inherited, nullptr) == 0) {
            return true;
        }
        itimerval zero{};
        return sys_.setitimer(ITIMER_REAL, &zero, nullptr) == 0;
    }

    const system_calls& sys_;
    timer_t timer_{};
    itimerval old_interval_{};
    timespec started_{};
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    bool handler_installed_ = false;
    bool mask_changed_ = false;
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
std::expected<descriptor, failure> open_device(const char* path, const system_calls& sys) {
    int raw = -1;
    do {
        raw = sys.open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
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

// Waits until the kernel's pool is ready, which /dev/random shows by turning
// readable.
std::expected<void, failure> wait_for_pool(const system_calls& sys) {
    auto fd = open_device("/dev/random", sys);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    for (;;) {
        pollfd p{.fd = fd->get(), .events = POLLIN, .revents = 0};
        int n = sys.poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(failure{"/dev/random", errno});
        }
        if ((p.revents & POLLIN) != 0) {
            return {};
        }
        if (n > 0) {
            return std::unexpected(failure{"/dev/random", EIO});  // POLLERR, POLLHUP or POLLNVAL
        }
    }
}

// The fallback where getrandom(2) is missing. /dev/urandom itself does not
// wait for the pool, so the wait comes first.
std::expected<void, failure> read_device(std::span<std::byte> out, const system_calls& sys) {
    if (auto ready = wait_for_pool(sys); !ready) {
        return ready;
    }
    auto fd = open_device("/dev/urandom", sys);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    while (!out.empty()) {
        ssize_t n = sys.read(fd->get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(failure{"/dev/urandom", errno});
        }
        if (n == 0) {
            return std::unexpected(failure{"/dev/urandom", EIO});  // end of file: no progress possible
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

void fill(std::span<std::byte> out, const system_calls& sys) {
    std::expected<void, failure> done;
    {
        warning_timer timer(sys.warn_after, sys);
        int err = read_getrandom(out, sys);
        if (err == ENOSYS) {
            warning_timer::reading_device();
            done = read_device(out, sys);
        } else if (err != 0) {
            done = std::unexpected(failure{"getrandom", err});
        }
    }
    if (!done) {
        die(done.error());
    }
}

}  // namespace platform::random
