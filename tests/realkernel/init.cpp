// The init of a virtual machine that the real-kernel test boots: it checks
// that the kernel's random pool is not ready yet, runs one program (a plain
// blocking getrandom, or the command on a password), and reports on a serial
// port how it ended, how long it took and what it printed, then powers the
// machine off. Linked statically: the initramfs holds no C library for it.
//
//   init baseline         a child that reads 16 bytes with getrandom(2), flags 0
//   init PATH             PATH <password>, its output and errors through pipes
//
// Report lines, each "realkernel KEY VALUE" in one write, bytes in hex:
//   pool ready|not-ready, password, status exited N|killed N, elapsed-ms,
//   stdout, stderr, stderr-first-ms (-1: none), end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The password the command hashes; the test verifies the hash against the
// one reported.
constexpr std::string_view password = "correct horse battery staple \xc3\xa9";
// Longer than the 60 s until the warning, so that a wait past it is seen, and
// short enough that a tree that waits too long fails in bounded time.
constexpr long long limit_ms = 75'000;

// The report's serial port: a PC's second, the report's alone; the one UART
// of QEMU's arm64 virt machine, shared with the console, whose kernel
// messages stop once init starts so that none cuts into a report line.
#if defined(__x86_64__)
constexpr const char* report_port = "/dev/ttyS1";
constexpr bool port_shared_with_kernel = false;
#elif defined(__aarch64__)
constexpr const char* report_port = "/dev/ttyAMA0";
constexpr bool port_shared_with_kernel = true;
#else
#error "no serial port for the report on this architecture"
#endif

// syslog(2)'s SYSLOG_ACTION_CONSOLE_OFF, which no C library header names.
constexpr int syslog_action_console_off = 6;

int report_fd = -1;

long long now_ms() {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        return -1;
    }
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void report(std::string_view key, std::string_view value) {
    std::string line = "realkernel ";
    line.append(key).append(" ").append(value).append("\n");
    if (report_fd < 0 || !write_all(report_fd, line)) {
        // The console then, where the test shows it when the report is short.
        write_all(STDERR_FILENO, line);
    }
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

[[noreturn]] void power_off() {
    if (report_fd >= 0) {
        while (tcdrain(report_fd) != 0 && errno == EINTR) {
        }
    }
    sync();
    reboot(RB_POWER_OFF);
    // Exiting makes the kernel panic, and panic=-1 with qemu's -no-reboot ends
    // the machine all the same.
    std::string line = "realkernel error reboot: ";
    line.append(std::strerror(errno)).append("\n");
    write_all(STDERR_FILENO, line);
    _exit(1);
}

[[noreturn]] void fail(std::string_view what) {
    std::string reason(what);
    reason.append(": ").append(std::strerror(errno));
    report("error", reason);
    power_off();
}

// The kernel gives init no descriptors when the initramfs has no
// /dev/console: the console from devtmpfs, for errors, and the report's
// port, raw.
void open_streams() {
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0 && errno != EBUSY) {
        fail("mount devtmpfs on /dev");
    }
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
        int console = open("/dev/console", O_RDWR | O_NOCTTY);
        if (console < 0) {
            fail("open /dev/console");
        }
        for (int fd = 0; fd <= 2; ++fd) {
            if (fd != console && dup2(console, fd) < 0) {
                fail("dup2 /dev/console");
            }
        }
    }
    // Emergencies still print: a panic is worth a cut line.
    if (port_shared_with_kernel && klogctl(syslog_action_console_off, nullptr, 0) != 0) {
        fail("klogctl SYSLOG_ACTION_CONSOLE_OFF");
    }
    std::string port = report_port;
    report_fd = open(report_port, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (report_fd < 0) {
        fail("open " + port);
    }
    termios raw{};
    if (tcgetattr(report_fd, &raw) != 0) {
        fail("tcgetattr " + port);
    }
    cfmakeraw(&raw);
    if (tcsetattr(report_fd, TCSANOW, &raw) != 0) {
        fail("tcsetattr " + port);
    }
}

// Whether a read that does not wait would get random bytes: GRND_NONBLOCK
// neither waits nor makes the kernel gather entropy.
bool pool_ready() {
    unsigned char byte = 0;
    ssize_t n = 0;
    do {
        n = getrandom(&byte, 1, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        return false;
    }
    if (n != 1) {
        fail("getrandom GRND_NONBLOCK");
    }
    return true;
}

[[noreturn]] void blocking_getrandom() {
    unsigned char buf[16];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
    _exit(0);
}

[[noreturn]] void exec_command(const char* path, int out, int err) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        _exit(126);
    }
    std::string arg(password);
    char* argv[] = {const_cast<char*>(path), arg.data(), nullptr};
    char* envp[] = {nullptr};
    execve(path, argv, envp);
    _exit(127);
}

struct pipe_fds {
    int read = -1;
    int write = -1;
};

pipe_fds make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {fds[0], fds[1]};
}

// Reads from `fd` into `into`; false at its end.
bool drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = 0;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail("read from the child's pipe");
    }
    into.append(buf, static_cast<std::size_t>(n));
    return n > 0;
}

void run(const char* what) {
    bool baseline = std::string_view(what) == "baseline";
    if (!baseline) {
        report("password", hex(password));
    }
    pipe_fds out = make_pipe();
    pipe_fds err = make_pipe();
    long long start = now_ms();
    if (start < 0) {
        fail("clock_gettime");
    }
    pid_t child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        if (baseline) {
            blocking_getrandom();
        }
        exec_command(what, out.write, err.write);
    }
    if (close(out.write) != 0 || close(err.write) != 0) {
        fail("close the pipes' write ends");
    }
    std::string stdout_bytes;
    std::string stderr_bytes;
    long long stderr_first = -1;
    bool killed = false;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        long long left = start + limit_ms - now_ms();
        if (left <= 0 && !killed) {
            if (kill(child, SIGKILL) != 0) {
                fail("kill");
            }
            killed = true;
        }
        int ready = poll(fds, 2, killed ? -1 : static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::string& into = i == 0 ? stdout_bytes : stderr_bytes;
            std::size_t before = into.size();
            if (!drain(fds[i].fd, into)) {
                if (close(fds[i].fd) != 0) {
                    fail("close a pipe");
                }
                fds[i].fd = -1;
            }
            if (i == 1 && stderr_first < 0 && into.size() > before) {
                stderr_first = now_ms() - start;
            }
        }
    }
    // A program may close both streams and go on: its end is awaited under
    // the same limit.
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, killed ? 0 : WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            fail("waitpid");
        }
        if (done == 0 && now_ms() - start >= limit_ms) {
            if (kill(child, SIGKILL) != 0) {
                fail("kill");
            }
            killed = true;
        } else if (done == 0) {
            timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
            if (nanosleep(&pause, nullptr) != 0 && errno != EINTR) {
                fail("nanosleep");
            }
        }
    }
    long long elapsed = now_ms() - start;
    if (WIFEXITED(status)) {
        report("status", "exited " + std::to_string(WEXITSTATUS(status)));
    } else {
        report("status", "killed " + std::to_string(WTERMSIG(status)));
    }
    report("elapsed-ms", std::to_string(elapsed));
    report("stdout", hex(stdout_bytes));
    report("stderr", hex(stderr_bytes));
    report("stderr-first-ms", std::to_string(stderr_first));
}

}  // namespace

int main(int argc, char** argv) {
    open_streams();
    if (argc != 2) {
        errno = EINVAL;
        fail("usage: init baseline|PATH");
    }
    // A pool already ready shows nothing of the wait: the test fails the boot.
    bool ready = pool_ready();
    report("pool", ready ? "ready" : "not-ready");
    if (!ready) {
        run(argv[1]);
    }
    report("end", "-");
    power_off();
}
