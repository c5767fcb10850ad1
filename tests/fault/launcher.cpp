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
//   --pool-ready-after=MS|never
//                        the kernel's random pool is not ready until MS
//                        milliseconds after the launch, as on a machine that
//                        has just started: meanwhile a blocking getrandom
//                        waits until then; a GRND_NONBLOCK one fails EAGAIN;
//                        a poll, ppoll or ppoll_time64 that waits for POLLIN
//                        on /dev/random alone waits until then (and then
//                        runs) or until its own timeout (and then returns 0);
//                        a read of /dev/random fails EAGAIN if the descriptor
//                        is non-blocking, else waits until then. /dev/random
//                        is told by the device number of the descriptor, as
//                        /proc/PID/fd shows it. Other calls run.
//   --expire-poll-timeouts
//                        with --pool-ready-after: a poll held for the pool
//                        whose timeout is finite returns 0 at once, as if
//                        that timeout had run out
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
//   getrandom pid=P len=N flags=0xF t=T action=run|fail|again|hold|resume
//   poll pid=P nfds=N fd=F device=D timeout=MS t=T action=run|hold|resume
//   read pid=P fd=F device=D nonblock=0|1 t=T action=run|again|hold|resume
//   release pid=P t=T                 a held call is let run
//   expire pid=P t=T                  a held poll returns 0: its timeout ran out
//   open pid=P t=T action=run|fail path=PATH
//   end pid=P t=T exited=STATUS
//   end pid=P t=T signal=SIG core=0|1  killed; whether it dumped core
// "again" is a call failed with EAGAIN because the pool is not ready.
// "resume" is a held call that a signal interrupted coming back: it is held on
// until its time, counted from its first arrival, is up. Poll and read lines
// come only with --pool-ready-after: polls whatever they wait on, with the
// first descriptor's fd and device (random, urandom, other, or ? where the
// launcher may not look into the program: a program that is not dumpable, run
// by a user other than root); reads only of the random devices. A timeout of
// -1 is none.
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
#include <fstream>
#include <limits>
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

// The calls that wait for a descriptor to be readable, and the layout of the
// timeout each takes: ppoll's is a timespec of the target's own time_t (32
// bits on 32-bit targets), ppoll_time64's one of 64 bits.
#ifdef SYS_poll
constexpr long poll_call = SYS_poll;
#else
constexpr long poll_call = -1;
#endif
#ifdef SYS_ppoll
constexpr long ppoll_call = SYS_ppoll;
#else
constexpr long ppoll_call = -1;
#endif
#ifdef SYS_ppoll_time64
constexpr long ppoll_time64_call = SYS_ppoll_time64;
#else
constexpr long ppoll_time64_call = -1;
#endif
constexpr long read_call = SYS_read;

// The kernel's random devices, by device number.
const dev_t random_device = makedev(1, 8);
const dev_t urandom_device = makedev(1, 9);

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
    std::optional<double> pool_ready_ms;  // infinity: never
    bool expire_poll_timeouts = false;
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
        } else if (auto v = value("--pool-ready-after")) {
            std::optional<long> ms = parse_number(*v);
            if (*v == "never") {
                o.pool_ready_ms = std::numeric_limits<double>::infinity();
            } else if (ms) {
                o.pool_ready_ms = static_cast<double>(*ms);
            } else {
                usage("--pool-ready-after takes milliseconds or never");
            }
        } else if (a == "--expire-poll-timeouts") {
            o.expire_poll_timeouts = true;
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
    if (o.hold_ms && o.pool_ready_ms) {
        usage("--hold and --pool-ready-after are two ways of holding the same reads: give one");
    }
    if (o.expire_poll_timeouts && !o.pool_ready_ms) {
        usage("--expire-poll-timeouts acts on polls held for the pool: it needs --pool-ready-after");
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
std::vector<sock_filter> filter_program(const std::vector<failing_call>& failing, bool watch_open, bool watch_pool) {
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
    // Where the pool is made not ready, the waits on it and the reads of its
    // device go to the listener too.
    if (watch_pool) {
        for (long nr : {poll_call, ppoll_call, ppoll_time64_call, read_call}) {
            if (nr >= 0) {
                p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(nr), 0, 1));
                p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
            }
        }
    }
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

// `size` bytes of the child's memory, or nullopt where they cannot be read.
std::optional<std::vector<std::byte>> read_child_bytes(pid_t pid, std::uint64_t address, std::size_t size) {
    std::vector<std::byte> bytes(size);
    iovec local{.iov_base = bytes.data(), .iov_len = size};
    iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = size};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return std::nullopt;
    }
    return bytes;
}

// What a descriptor of the child is, as /proc shows it: which random device
// it is, if any, and whether it was opened non-blocking. nullopt where the
// launcher may not look.
struct descriptor_kind {
    const char* device;  // "random", "urandom" or "other"
    bool nonblocking;
};

std::optional<descriptor_kind> inspect_descriptor(pid_t pid, long fd) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (stat((base + "/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
        return std::nullopt;
    }
    descriptor_kind k{.device = "other", .nonblocking = false};
    if (S_ISCHR(st.st_mode) && st.st_rdev == random_device) {
        k.device = "random";
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == urandom_device) {
        k.device = "urandom";
    }
    std::ifstream info(base + "/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value) {
        if (key == "flags:") {
            k.nonblocking = (std::stoul(value, nullptr, 8) & O_NONBLOCK) != 0;
            return k;
        }
    }
    return std::nullopt;
}

class supervisor {
public:
    supervisor(const options& o, int listener, report& out, double launched)
        : o_(o), listener_(listener), report_(out) {
        seccomp_notif_sizes sizes{};
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
            fail("seccomp(SECCOMP_GET_NOTIF_SIZES)");
        }
        notif_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        resp_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        if (o.pool_ready_ms) {
            pool_ready_at_ = launched + *o.pool_ready_ms / 1000.0;
        }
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
    // A call kept waiting in the kernel: until `until`, when it runs, or, for
    // a poll whose own timeout comes first, returns 0.
    struct held {
        std::uint64_t id;
        long nr;
        double until;
        bool expires;
        bool waiting;  // false while a signal has taken the call away
    };

    static constexpr double never = std::numeric_limits<double>::infinity();

    seccomp_notif& notif() { return *reinterpret_cast<seccomp_notif*>(notif_.data()); }

    bool pool_ready(double t) const { return t >= pool_ready_at_; }

    int poll_timeout() const {
        double until = never;
        for (const auto& [pid, h] : held_) {
            if (h.waiting) {
                until = std::min(until, h.until);
            }
        }
        if (until == never) {
            return -1;
        }
        double ms = (until - now()) * 1000.0;
        return ms <= 0 ? 0 : static_cast<int>(std::min(ms, 1e9)) + 1;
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
        long nr = n.data.nr;
        if (nr == SYS_getrandom) {
            on_getrandom(n);
        } else if (nr == poll_call || nr == ppoll_call || nr == ppoll_time64_call) {
            on_poll(n);
        } else if (nr == read_call) {
            on_read(n);
        } else {
            on_open(n);
        }
    }

    // Keeps the call waiting until `until`; a call of the same kind that a
    // signal took away comes back to its first deadline. "hold" or "resume".
    const char* hold(const seccomp_notif& n, double until, bool expires) {
        auto it = held_.find(n.pid);
        bool resumed = it != held_.end() && !it->second.waiting && it->second.nr == n.data.nr;
        if (resumed) {
            it->second.id = n.id;
            it->second.waiting = true;
        } else {
            held_.insert_or_assign(n.pid, held{.id = n.id, .nr = n.data.nr, .until = until, .expires = expires,
                                               .waiting = true});
        }
        return resumed ? "resume" : "hold";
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
        if (o_.pool_ready_ms) {
            // GRND_INSECURE never waits for the pool.
            if (pool_ready(t) || (flags & GRND_INSECURE) != 0) {
                line("run");
                answer(n.id, 0);
            } else if ((flags & GRND_NONBLOCK) != 0) {
                line("again");
                answer(n.id, -EAGAIN);
            } else {
                line(hold(n, pool_ready_at_, false));
                release_due();
            }
            return;
        }
        // A call that cannot wait in the kernel is no read that could block.
        if (!o_.hold_ms || (flags & GRND_NONBLOCK) != 0) {
            line("run");
            answer(n.id, 0);
            return;
        }
        line(hold(n, t + static_cast<double>(*o_.hold_ms) / 1000.0, false));
        release_due();
    }

    // The timeout a poll of the family asks for, in milliseconds, -1 for
    // none; nullopt where it cannot be read.
    std::optional<long long> poll_timeout_ms(const seccomp_notif& n) const {
        auto pid = static_cast<pid_t>(n.pid);
        if (n.data.nr == poll_call) {
            auto ms = static_cast<int>(static_cast<std::uint32_t>(n.data.args[2]));
            return ms < 0 ? -1 : ms;
        }
        if (n.data.args[2] == 0) {
            return -1;
        }
        long long sec = 0;
        long long nsec = 0;
        if (n.data.nr == ppoll_time64_call || sizeof(long) == 8) {
            auto ts = read_child_bytes(pid, n.data.args[2], 2 * sizeof(std::int64_t));
            if (!ts) {
                return std::nullopt;
            }
            std::int64_t v[2];
            std::memcpy(v, ts->data(), sizeof v);
            sec = v[0];
            nsec = v[1];
        } else {
            auto ts = read_child_bytes(pid, n.data.args[2], 2 * sizeof(std::int32_t));
            if (!ts) {
                return std::nullopt;
            }
            std::int32_t v[2];
            std::memcpy(v, ts->data(), sizeof v);
            sec = v[0];
            nsec = v[1];
        }
        return sec * 1000 + (nsec + 999'999) / 1'000'000;
    }

    // A poll that waits for the pool is one that asks POLLIN of /dev/random
    // and of no other descriptor; the kernel keeps it until the pool is
    // ready or its timeout runs out.
    void on_poll(const seccomp_notif& n) {
        double t = now();
        auto pid = static_cast<pid_t>(n.pid);
        auto nfds = static_cast<std::size_t>(n.data.args[1]);
        constexpr std::size_t most = 64;
        std::optional<std::vector<std::byte>> raw;
        if (nfds > 0 && nfds <= most) {
            raw = read_child_bytes(pid, n.data.args[0], nfds * sizeof(pollfd));
        }
        std::vector<pollfd> fds(raw ? nfds : 0);
        if (raw) {
            std::memcpy(fds.data(), raw->data(), raw->size());
        }
        std::optional<long long> timeout = poll_timeout_ms(n);
        bool for_the_pool = raw.has_value() && timeout.has_value();
        bool asks_random = false;
        const char* first_device = "?";
        int first_fd = fds.empty() ? -1 : fds[0].fd;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0) {
                continue;
            }
            std::optional<descriptor_kind> k = inspect_descriptor(pid, fds[i].fd);
            if (i == 0) {
                first_device = k ? k->device : "?";
            }
            bool random_for_reading =
                k && std::string_view(k->device) == "random" && (fds[i].events & (POLLIN | POLLRDNORM)) != 0;
            for_the_pool = for_the_pool && random_for_reading;
            asks_random = asks_random || random_for_reading;
        }
        for_the_pool = for_the_pool && asks_random;
        // What was read came from memory the child may change: trust it only
        // if the call is still the one we were told about.
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) {
            return;
        }
        auto line = [&](const char* action) {
            report_.line("poll pid=%d nfds=%zu fd=%d device=%s timeout=%lld t=%.6f action=%s", n.pid, nfds, first_fd,
                         first_device, timeout.value_or(-2), t, action);
        };
        if (!for_the_pool || pool_ready(t)) {
            line("run");
            answer(n.id, 0);
            return;
        }
        double until = pool_ready_at_;
        bool expires = false;
        if (*timeout >= 0) {
            double own = o_.expire_poll_timeouts ? t : t + static_cast<double>(*timeout) / 1000.0;
            if (own < until) {
                until = own;
                expires = true;
            }
        }
        line(hold(n, until, expires));
        release_due();
    }

    // Reads of /dev/random wait for the pool as the poll does, or fail
    // EAGAIN on a non-blocking descriptor; other reads run unreported.
    void on_read(const seccomp_notif& n) {
        double t = now();
        auto pid = static_cast<pid_t>(n.pid);
        auto fd = static_cast<int>(static_cast<std::uint32_t>(n.data.args[0]));
        std::optional<descriptor_kind> k = inspect_descriptor(pid, fd);
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) {
            return;
        }
        if (!k || std::string_view(k->device) == "other") {
            answer(n.id, 0);
            return;
        }
        auto line = [&](const char* action) {
            report_.line("read pid=%d fd=%d device=%s nonblock=%d t=%.6f action=%s", n.pid, fd, k->device,
                         k->nonblocking ? 1 : 0, t, action);
        };
        if (std::string_view(k->device) == "urandom" || pool_ready(t)) {
            line("run");
            answer(n.id, 0);
        } else if (k->nonblocking) {
            line("again");
            answer(n.id, -EAGAIN);
        } else {
            line(hold(n, pool_ready_at_, false));
            release_due();
        }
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

    // Lets held calls whose time is up run, or return 0 where their own
    // timeout ran out. One that a signal took away meanwhile stays on the
    // books until it comes back.
    void release_due() {
        double t = now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (!it->second.waiting || it->second.until > t) {
                ++it;
                continue;
            }
            bool expires = it->second.expires;
            if (expires ? answer_value(it->second.id, 0) : answer(it->second.id, 0)) {
                report_.line("%s pid=%d t=%.6f", expires ? "expire" : "release", it->first, t);
                it = held_.erase(it);
            } else {
                it->second.waiting = false;
                ++it;
            }
        }
    }

    bool send(seccomp_notif_resp& r) {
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

    seccomp_notif_resp& fresh_response(std::uint64_t id) {
        std::fill(resp_.begin(), resp_.end(), std::byte{0});
        auto& r = *reinterpret_cast<seccomp_notif_resp*>(resp_.data());
        r.id = id;
        return r;
    }

    // error 0 lets the call run as the program made it; a negative errno
    // makes it fail with that. False if the call is no longer waiting.
    bool answer(std::uint64_t id, int error) {
        seccomp_notif_resp& r = fresh_response(id);
        r.error = error;
        r.val = 0;
        r.flags = error == 0 ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        return send(r);
    }

    // The call returns `value` without running.
    bool answer_value(std::uint64_t id, long long value) {
        seccomp_notif_resp& r = fresh_response(id);
        r.error = 0;
        r.val = value;
        r.flags = 0;
        return send(r);
    }

    const options& o_;
    int listener_;
    report& report_;
    double pool_ready_at_ = 0;  // ready from the start unless told otherwise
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
    std::vector<sock_filter> program =
        filter_program(o.fail, o.open_errno.has_value() || !o.report.empty(), o.pool_ready_ms.has_value());

    int sock[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) {
        fail("socketpair");
    }
    double launched = now();  // the pool's time counts from here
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
    out.line("start pid=%d t=%.6f", pid, launched);

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        fail("pidfd_open");
    }
    int listener = receive_listener(sock[0]);
    if (listener >= 0) {
        supervisor watch(o, listener, out, launched);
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
