// fault_launcher: starts a program under a seccomp filter through which the
// kernel fails, holds and reports the program's reads of random data and its
// opens of files, and fails any other system call asked for, so that tests
// see the real executable meet those faults. Run by a user other than root,
// it sets no_new_privs for the program, as the kernel then requires.
//
//   fault_launcher [OPTION...] -- PATH [ARG...]
//
// ARG... is the program's whole argument vector, argv[0] included; none at all
// starts it with an empty one. Options:
//   --getrandom-errno=E  every getrandom call fails with errno E (EIO, 5, ...)
//   --open-errno=E       open and openat fail with errno E ...
//   --open-prefix=P      ... but only for paths that begin with P
//   --hold=MS            each blocking getrandom call (no GRND_NONBLOCK) waits
//                        MS milliseconds in the kernel, then runs
//   --ignore=SIG         the program starts with SIG ignored (PIPE, ALRM, 13)
//   --block=SIG          the program starts with SIG blocked
//   --fail=CALL:E[:FD]   the system call CALL (a name such as timer_create, or
//                        its number) fails at once with errno E, in the
//                        kernel, before any rule above: such a call is not
//                        reported. E 0 makes it return 0 without running (a
//                        write that takes no byte). With FD, only calls whose
//                        first argument is FD. Repeatable. A call the launcher
//                        itself makes between filter and exec (sendmsg, read,
//                        close, setitimer, execve) makes the launch fail
//                        instead.
//   --alarm=MS           the program starts with ITIMER_REAL set to go off
//                        after MS milliseconds, as alarm(2) in a caller would
//   --report=FILE        one line for each call the filter sees, see below
//
// Report lines, times in seconds of CLOCK_MONOTONIC:
//   start pid=P t=T
//   getrandom pid=P len=N flags=0xF t=T action=run|fail|hold|resume
//   release pid=P t=T                 a held call is let run
//   open pid=P t=T action=run|fail path=PATH
//   end pid=P t=T exited=STATUS
//   end pid=P t=T signal=SIG core=0|1  killed; whether it dumped core
// "resume" is a held call that a signal interrupted coming back: it is held on
// until its time, counted from its first arrival, is up.
//
// The C library may draw random bytes without a system call, through the
// kernel's vDSO (Linux 6.11, glibc 2.41), once it has mapped a state for it of
// the type MAP_DROPPABLE; the launcher refuses such mappings (ENOMEM), so that
// every read the program asks for is a getrandom call that the rules see.
//
// The launcher ends as the program did: with its exit status, or by its signal
// (never with a core of its own, so the end line alone tells of the program's).
// Its own failures exit 125 with a line on standard error.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The filter's rules hold for the launcher's own architecture, which must be
// the program's: calls of another (a 64-bit valgrind starting its 32-bit
// tool, say) pass untouched, their numbers meaning other calls.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t audit_arch = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr std::uint32_t audit_arch = AUDIT_ARCH_MIPSEL64;
#else
#error "no AUDIT_ARCH known for this target"
#endif

// The low 32 bits of a call's argument, for BPF's 32-bit loads.
constexpr std::uint32_t argument_low_word(unsigned index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t) +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0));
}

// mmap's type field and the type of the C library's random state (not in
// older kernel headers).
constexpr std::uint32_t map_type_mask = 0x0f;
constexpr std::uint32_t map_droppable = 0x08;

// Where 32-bit targets have mmap2, glibc maps with it; their old mmap takes
// its arguments in memory, out of the filter's reach.
#ifdef SYS_mmap2
constexpr long mmap_call = SYS_mmap2;
#else
constexpr long mmap_call = SYS_mmap;
#endif

// Opens that name a path, and the argument that holds it.
constexpr long openat_call = SYS_openat;
#ifdef SYS_open
constexpr long legacy_open_call = SYS_open;
#else
constexpr long legacy_open_call = -1;
#endif

// A system call made to fail, and how.
struct failing_call {
    long nr;
    int error;
    std::optional<unsigned> first_argument;
};

struct options {
    std::optional<int> getrandom_errno;
    std::optional<int> open_errno;
    std::string open_prefix;
    std::optional<long> hold_ms;
    std::optional<long> alarm_ms;
    std::vector<int> ignore;
    std::vector<int> block;
    std::vector<failing_call> fail;
    std::string report;
    std::string path;
    std::vector<std::string> argv;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fault_launcher: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "fault_launcher: %s\nusage: fault_launcher [OPTION...] -- PATH [ARG...]\n", why.c_str());
    std::exit(125);
}

std::optional<long> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stol(std::string(text));
}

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

long parse_syscall(std::string_view text) {
    if (auto n = parse_number(text)) {
        return *n;
    }
    for (const syscall_name& s : syscall_names) {
        if (s.number >= 0 && text == s.name) {
            return s.number;
        }
    }
    usage("unknown system call: " + std::string(text));
}

failing_call parse_fail(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        usage("--fail takes CALL:ERRNO[:FD]");
    }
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

options parse(int argc, char** argv) {
    options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
                return a.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        if (auto v = value("--getrandom-errno")) {
            o.getrandom_errno = parse_errno(*v);
        } else if (auto v = value("--open-errno")) {
            o.open_errno = parse_errno(*v);
        } else if (auto v = value("--open-prefix")) {
            o.open_prefix = *v;
        } else if (auto v = value("--hold")) {
            o.hold_ms = parse_number(*v);
            if (!o.hold_ms) {
                usage("--hold takes milliseconds");
            }
        } else if (auto v = value("--alarm")) {
            o.alarm_ms = parse_number(*v);
            if (!o.alarm_ms || *o.alarm_ms == 0) {
                usage("--alarm takes milliseconds");
            }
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
    o.path = argv[i++];
    for (; i < argc; ++i) {
        o.argv.emplace_back(argv[i]);
    }
    return o;
}

double now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        fail("clock_gettime");
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The report: whole lines, each written at once so that a test reading the
// file while the program runs never sees half of one.
class report {
public:
    explicit report(const std::string& path) {
        if (!path.empty()) {
            do {
                fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            } while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0) {
                fail("open report");
            }
        }
    }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (fd_ < 0) {
            return;
        }
        char buf[8192];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf, sizeof buf - 1, format, args);
        va_end(args);
        if (n < 0) {
            fail("vsnprintf");
        }
        std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 2);
        buf[len++] = '\n';
        const char* p = buf;
        while (len > 0) {
            ssize_t w = write(fd_, p, len);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                fail("write report");
            }
            p += w;
            len -= static_cast<std::size_t>(w);
        }
    }

private:
    int fd_ = -1;
};

// The calls made to fail are answered first, by the kernel alone. Then
// getrandom always goes to the listener, which decides; open and openat only
// when their faults are asked for. Everything else runs untouched, so that
// the dynamic loader and a sanitizer runtime work as usual.
std::vector<sock_filter> filter_program(const std::vector<failing_call>& failing, bool watch_open) {
    auto number = [](long nr) { return static_cast<std::uint32_t>(nr); };
    std::vector<sock_filter> p = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const failing_call& f : failing) {
        sock_filter fails = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(f.error) & SECCOMP_RET_DATA));
        if (!f.first_argument) {
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(f.nr), 0, 1));
            p.push_back(fails);
            continue;
        }
        // The argument's low 32 bits, then the call's number again for the
        // rules that follow.
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(f.nr), 0, 3));
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(0)));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *f.first_argument, 0, 1));
        p.push_back(fails);
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(SYS_getrandom), 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    // The C library's random state is refused; any other mapping runs.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(mmap_call), 0, 5));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(3)));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, map_type_mask));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, map_droppable, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (watch_open) {
        if (legacy_open_call >= 0) {
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(legacy_open_call), 1, 0));
        }
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(openat_call), 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

// One byte with room for one descriptor beside it: how the listener travels
// from the child, which alone can create it, to the parent.
struct fd_message {
    char byte = 0;
    iovec iov{.iov_base = &byte, .iov_len = 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{.msg_name = nullptr, .msg_namelen = 0, .msg_iov = &iov, .msg_iovlen = 1,
               .msg_control = control, .msg_controllen = sizeof control, .msg_flags = 0};

    fd_message() = default;
    fd_message(const fd_message&) = delete;
    fd_message& operator=(const fd_message&) = delete;
};

// In the child, up to exec. Its failures are the launcher's: status 125.
[[noreturn]] void child_fail(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "fault_launcher: %s: %s\n", what, std::strerror(errno));
    if (n > 0 && write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)) < 0) {
        // Nothing more to tell.
    }
    _exit(125);
}

[[noreturn]] void run_child(const options& o, int sock, const std::vector<sock_filter>& program, char** argv) {
    for (int s : o.ignore) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(s, &ignore, nullptr) != 0) {
            child_fail("sigaction");
        }
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : o.block) {
        sigaddset(&blocked, s);
    }
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
        child_fail("sigprocmask");
    }
    // Installing a filter needs CAP_SYS_ADMIN or no_new_privs. Root does
    // without the latter, so that a set-user-ID program still changes its
    // user and runs in secure mode.
    if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        child_fail("prctl(PR_SET_NO_NEW_PRIVS)");
    }
    sock_fprog prog{.len = static_cast<unsigned short>(program.size()), .filter = const_cast<sock_filter*>(program.data())};
    long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) {
        child_fail("seccomp");
    }
    // The listener goes to the parent; the program must not hold it.
    fd_message m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = static_cast<int>(listener);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = sendmsg(sock, &m.msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        child_fail("sendmsg");
    }
    if (close(fd) != 0) {
        child_fail("close listener");
    }
    // Exec only once the parent holds the listener: had it failed, the
    // program's calls would find nobody to answer and fail with ENOSYS,
    // which looks like a missing system call rather than a broken test.
    ssize_t got;
    do {
        got = read(sock, &m.byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        child_fail("wait for the listener");
    }
    if (close(sock) != 0) {
        child_fail("close socket");
    }
    if (o.alarm_ms) {
        itimerval alarm{};
        alarm.it_value.tv_sec = static_cast<time_t>(*o.alarm_ms / 1000);
        alarm.it_value.tv_usec = static_cast<suseconds_t>(*o.alarm_ms % 1000 * 1000);
        if (setitimer(ITIMER_REAL, &alarm, nullptr) != 0) {
            child_fail("setitimer");
        }
    }
    execve(o.path.c_str(), argv, environ);
    child_fail(("execve " + o.path).c_str());
}

int receive_listener(int sock) {
    fd_message m;
    ssize_t got;
    do {
        got = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        fail("recvmsg");
    }
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (got == 0 || c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        return -1;  // the child failed before it could send; its status says why
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// A string in the child's memory, read page by page so that a string that
// ends just before an unmapped page is still read.
std::optional<std::string> read_child_string(pid_t pid, std::uint64_t address) {
    std::string s;
    const std::uint64_t page = 4096;
    while (s.size() < 4096) {
        std::size_t chunk = page - address % page;
        char buf[4096];
        iovec local{.iov_base = buf, .iov_len = chunk};
        iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = chunk};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (auto end = got.find('\0'); end != std::string_view::npos) {
            s.append(got.substr(0, end));
            return s;
        }
        s.append(got);
        address += static_cast<std::uint64_t>(n);
    }
    return s;
}

class supervisor {
public:
    supervisor(const options& o, int listener, report& out) : o_(o), listener_(listener), report_(out) {
        seccomp_notif_sizes sizes{};
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
            fail("seccomp(SECCOMP_GET_NOTIF_SIZES)");
        }
        notif_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        resp_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    }

    // Answers the child's calls until it has exited.
    void run(int pidfd) {
        for (;;) {
            release_due();
            pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                             {.fd = pidfd, .events = POLLIN, .revents = 0}};
            int n = poll(fds, 2, poll_timeout());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail("poll");
            }
            if ((fds[0].revents & POLLIN) != 0) {
                receive();
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;  // exited: no call of it is left to answer
            }
        }
    }

private:
    struct held {
        std::uint64_t id;
        double until;
        bool waiting;  // false while a signal has taken the call away
    };

    seccomp_notif& notif() { return *reinterpret_cast<seccomp_notif*>(notif_.data()); }

    int poll_timeout() const {
        double until = -1;
        for (const auto& [pid, h] : held_) {
            if (h.waiting && (until < 0 || h.until < until)) {
                until = h.until;
            }
        }
        if (until < 0) {
            return -1;
        }
        double ms = (until - now()) * 1000.0;
        return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
    }

    void receive() {
        std::fill(notif_.begin(), notif_.end(), std::byte{0});
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notif_.data()) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                return;  // interrupted, or the call went away before we took it
            }
            fail("ioctl(SECCOMP_IOCTL_NOTIF_RECV)");
        }
        const seccomp_notif& n = notif();
        if (n.data.nr == SYS_getrandom) {
            on_getrandom(n);
        } else {
            on_open(n);
        }
    }

    void on_getrandom(const seccomp_notif& n) {
        auto len = static_cast<unsigned long long>(n.data.args[1]);
        auto flags = static_cast<unsigned>(n.data.args[2]);
        double t = now();
        auto line = [&](const char* action) {
            report_.line("getrandom pid=%d len=%llu flags=%#x t=%.6f action=%s", n.pid, len, flags, t, action);
        };
        if (o_.getrandom_errno) {
            line("fail");
            answer(n.id, -*o_.getrandom_errno);
            return;
        }
        // A call that cannot wait in the kernel is no read that could block.
        if (!o_.hold_ms || (flags & GRND_NONBLOCK) != 0) {
            line("run");
            answer(n.id, 0);
            return;
        }
        auto [it, first] = held_.try_emplace(n.pid, held{n.id, t + static_cast<double>(*o_.hold_ms) / 1000.0, true});
        it->second.id = n.id;
        it->second.waiting = true;
        line(first ? "hold" : "resume");
        release_due();
    }

    void on_open(const seccomp_notif& n) {
        std::uint64_t address = n.data.nr == openat_call ? n.data.args[1] : n.data.args[0];
        std::optional<std::string> path = read_child_string(static_cast<pid_t>(n.pid), address);
        // The path was read from memory the child may change: trust it only
        // if the call is still the one we were told about.
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) {
            return;
        }
        bool matches = path && path->starts_with(o_.open_prefix);
        bool failing = o_.open_errno && matches;
        report_.line("open pid=%d t=%.6f action=%s path=%s", n.pid, now(), failing ? "fail" : "run",
                     path ? path->c_str() : "?");
        answer(n.id, failing ? -*o_.open_errno : 0);
    }

    // Lets held calls whose time is up run. One that a signal took away
    // meanwhile stays on the books until it comes back.
    void release_due() {
        double t = now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (!it->second.waiting || it->second.until > t) {
                ++it;
                continue;
            }
            if (answer(it->second.id, 0)) {
                report_.line("release pid=%d t=%.6f", it->first, t);
                it = held_.erase(it);
            } else {
                it->second.waiting = false;
                ++it;
            }
        }
    }

    // error 0 lets the call run as the program made it; a negative errno
    // makes it fail with that. False if the call is no longer waiting.
    bool answer(std::uint64_t id, int error) {
        std::fill(resp_.begin(), resp_.end(), std::byte{0});
        auto& r = *reinterpret_cast<seccomp_notif_resp*>(resp_.data());
        r.id = id;
        r.error = error;
        r.val = 0;
        r.flags = error == 0 ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        for (;;) {
            if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &r) == 0) {
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOENT) {
                return false;  // interrupted by a signal, or the child is gone
            }
            fail("ioctl(SECCOMP_IOCTL_NOTIF_SEND)");
        }
    }

    const options& o_;
    int listener_;
    report& report_;
    std::vector<std::byte> notif_;
    std::vector<std::byte> resp_;
    std::map<std::uint32_t, held> held_;  // by thread: one call at a time each
};

// Ends the launcher the way the child ended.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) {
        std::exit(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        int s = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, s);
        // No core file of ours: the child's death is the news, not ours.
        if (sigaction(s, &dfl, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &only, nullptr) != 0) {
            fail("restore signal");
        }
        if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            fail("prctl(PR_SET_DUMPABLE)");
        }
        if (raise(s) != 0) {
            fail("raise");
        }
        std::exit(128 + s);  // a signal that does not end a process
    }
    std::exit(125);
}

}  // namespace

int main(int argc, char** argv) {
    options o = parse(argc, argv);
    report out(o.report);

    std::vector<char*> child_argv;
    for (std::string& a : o.argv) {
        child_argv.push_back(a.data());
    }
    child_argv.push_back(nullptr);
    std::vector<sock_filter> program = filter_program(o.fail, o.open_errno.has_value() || !o.report.empty());

    int sock[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) {
        fail("socketpair");
    }
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        if (close(sock[0]) != 0) {
            child_fail("close");
        }
        run_child(o, sock[1], program, child_argv.data());
    }
    if (close(sock[1]) != 0) {
        fail("close");
    }
    out.line("start pid=%d t=%.6f", pid, now());

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        fail("pidfd_open");
    }
    int listener = receive_listener(sock[0]);
    if (listener >= 0) {
        supervisor watch(o, listener, out);
        char go = 1;
        ssize_t sent;
        do {
            sent = send(sock[0], &go, 1, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) {
            fail("send");
        }
        watch.run(pidfd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFSIGNALED(status)) {
        out.line("end pid=%d t=%.6f signal=%d core=%d", pid, now(), WTERMSIG(status), WCOREDUMP(status) ? 1 : 0);
    } else {
        out.line("end pid=%d t=%.6f exited=%d", pid, now(), WEXITSTATUS(status));
    }
    end_like(status);
}
