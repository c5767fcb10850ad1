#include "platform/random_source.hpp"

#include <fcntl.h>
#include <link.h>
#include <execinfo.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <string_view>

namespace platform::random {

namespace {

ssize_t sys_getrandom(void* buf, std::size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }
int sys_open(const char* path, int flags) { return ::open(path, flags); }

}  // namespace

const system_calls os = {
    .getrandom = sys_getrandom,
    .open = sys_open,
    .fstat = ::fstat,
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

// Where a frame's address lies: the loaded object and its load address, so
// that the trace prints offsets that addr2line resolves.
struct frame_origin {
    std::uintptr_t pc;
    std::uintptr_t base;
    const char* name;
};

int find_origin(dl_phdr_info* info, std::size_t, void* data) {
    auto* origin = static_cast<frame_origin*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && origin->pc >= start && origin->pc < start + ph.p_memsz) {
            origin->base = info->dlpi_addr;
            origin->name = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

void write_stderr(std::string_view text) {
    // The report and the warning are best effort: a closed or full standard
    // error must not change how the run ends.
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
        return;
    }
}

// One frame a line: its number, its offset in the object that holds it, and
// that object's path unless it is the program itself.
void write_trace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        // A return address can lie just past the end of the calling function
        // when the call does not return; step back into the call.
        frame_origin origin{.pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1, .base = 0, .name = nullptr};
        char line[512];
        int len = 0;
        if (dl_iterate_phdr(find_origin, &origin) != 0 && origin.name != nullptr && origin.name[0] != '\0') {
            len = std::snprintf(line, sizeof line, "    #%d 0x%zx %s\n", i, origin.pc - origin.base, origin.name);
        } else {
            len = std::snprintf(line, sizeof line, "    #%d 0x%zx\n", i, origin.pc - origin.base);
        }
        if (len > 0) {
            write_stderr(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1)));
        }
    }
}

[[noreturn]] void die(failure f) {
    char line[256];
    int len = std::snprintf(line, sizeof line, "fatal error: failed to read random data: %s: %s\n", f.what,
                            std::strerror(f.error));
    if (len > 0) {
        write_stderr(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1)));
    }
    // In secure mode the caller may not be the owner: show no addresses.
    if (getauxval(AT_SECURE) == 0) {
        write_trace();
    }
    _exit(2);
}

// The warning line for the source being read; switched when the fallback
// takes over, read by the signal handler.
constexpr std::string_view warn_getrandom = "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";
constexpr std::string_view warn_device = "/dev/random: blocked for 60 seconds waiting to read random data from the kernel\n";
std::atomic<const std::string_view*> warning{&warn_getrandom};
static_assert(std::atomic<const std::string_view*>::is_always_lock_free);

void on_timer(int, siginfo_t* info, void*) {
    // Only our own timer counts, not a SIGALRM that was pending at start,
    // nor one left by a timer of the program that exec'd us.
    if (info->si_code != SI_TIMER || info->si_value.sival_ptr != static_cast<void*>(&warning)) {
        return;
    }
    int saved = errno;
    const std::string_view* text = warning.load();
    if (::write(STDERR_FILENO, text->data(), text->size()) < 0) {
        // Nothing to do: the warning is best effort and the read goes on.
    }
    errno = saved;
}

// A one-shot timer beside the read. It takes SIGALRM over, unblocked, so that
// it fires even when the process was started with the signal blocked or
// ignored, and gives back the inherited state when the read is done.
class warning_timer {
public:
    explicit warning_timer(std::chrono::milliseconds after) {
        warning.store(&warn_getrandom);
        struct sigaction action {};
        action.sa_sigaction = on_timer;
        action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the read sees EINTR and goes on
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGALRM, &action, &old_action_) != 0) {
            die({"sigaction", errno});
        }
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        if (sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask_) != 0) {
            die({"sigprocmask", errno});
        }
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_ptr = static_cast<void*>(&warning);
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            die({"timer_create", errno});
        }
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
        itimerspec when{};
        when.it_value.tv_sec = secs.count();
        when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(after - secs).count();
        if (timer_settime(timer_, 0, &when, nullptr) != 0) {
            die({"timer_settime", errno});
        }
    }

    warning_timer(const warning_timer&) = delete;
    warning_timer& operator=(const warning_timer&) = delete;

    ~warning_timer() {
        if (timer_delete(timer_) != 0) {
            die({"timer_delete", errno});
        }
        if (sigprocmask(SIG_SETMASK, &old_mask_, nullptr) != 0) {
            die({"sigprocmask", errno});
        }
        if (sigaction(SIGALRM, &old_action_, nullptr) != 0) {
            die({"sigaction", errno});
        }
    }

    static void reading_device() { warning.store(&warn_device); }

private:
    timer_t timer_{};
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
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

// Opens a random device, refusing anything that is not a character device
// (a file planted at the path, for instance).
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
        warning_timer timer(sys.warn_after);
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
